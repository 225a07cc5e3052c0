#include "shell/route_observer.h"

#include "foundation/log_service.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>

#include <algorithm>

namespace tressel {

RouteObserver::RouteObserver() {
    qApp->installEventFilter(this);
}

RouteObserver::~RouteObserver() {
    if (qApp) {
        qApp->removeEventFilter(this);
    }
}

const QObject* RouteObserver::topIdentity() const {
    return layers_.empty() ? nullptr : layers_.back().identity;
}

QWidget* RouteObserver::top() const {
    return layers_.empty() ? nullptr : layers_.back().widget.data();
}

bool RouteObserver::isActive(const QWidget* layer) const {
    return layer && std::any_of(layers_.begin(), layers_.end(), [layer](const Layer& l) { return l.identity == layer; });
}

QWidget* RouteObserver::layerOf(const QWidget* view) const {
    for (const QWidget* w = view; w; w = w->parentWidget()) {
        if (isActive(w)) {
            return const_cast<QWidget*>(w);
        }
    }
    return nullptr;
}

void RouteObserver::notify(const QObject* layer, bool covered) {
    // A callback may subscribe or unsubscribe: walk a copy.
    const std::vector<Subscription> now = subscriptions_;
    for (const Subscription& s : now) {
        if (s.layer != layer || !s.view) {
            continue;
        }
        const auto& call = covered ? s.aware.covered : s.aware.uncovered;
        if (call) {
            call();
        }
    }
}

void RouteObserver::didPush(QWidget* layer, Closer close) {
    if (!layer || isActive(layer)) {
        return;
    }
    const QObject* below = topIdentity();
    std::optional<bool> belowIsPage;
    if (!layers_.empty()) {
        belowIsPage = layers_.back().page;
    }
    const bool page = layer->inherits("tressel::PageLayer");
    layers_.push_back({layer, layer, std::move(close), page});
    connect(layer, &QObject::destroyed, this, [this, identity = static_cast<const QObject*>(layer)] {
        forget(identity);
    });
    notify(below, true);
    emit layerChanged({LayerChange::Kind::push, page, belowIsPage});
}

void RouteObserver::didPop(QWidget* layer) {
    forget(layer);
}

void RouteObserver::forget(const QObject* identity) {
    auto it = std::find_if(layers_.begin(), layers_.end(), [identity](const Layer& l) { return l.identity == identity; });
    if (it == layers_.end()) {
        return;
    }
    const bool wasTop = std::next(it) == layers_.end();
    const bool page = it->page;
    std::optional<bool> belowIsPage;
    if (it != layers_.begin()) {
        belowIsPage = std::prev(it)->page;
    }
    if (it->widget) {
        disconnect(it->widget, &QObject::destroyed, this, nullptr);
    }
    layers_.erase(it);
    subscriptions_.erase(std::remove_if(subscriptions_.begin(), subscriptions_.end(),
                                        [identity](const Subscription& s) { return s.layer == identity; }),
                         subscriptions_.end());
    if (wasTop) {
        notify(topIdentity(), false);
    }
    // After a pop the layer below is the top one.
    emit layerChanged({wasTop ? LayerChange::Kind::pop : LayerChange::Kind::remove, page, belowIsPage});
}

int RouteObserver::subscribe(QWidget* view, Aware aware) {
    const int id = nextId_++;
    subscriptions_.push_back({id, view, layerOf(view), std::move(aware)});
    connect(view, &QObject::destroyed, this, [this, id] { unsubscribe(id); });
    return id;
}

void RouteObserver::unsubscribe(int id) {
    subscriptions_.erase(std::remove_if(subscriptions_.begin(), subscriptions_.end(),
                                        [id](const Subscription& s) { return s.id == id; }),
                         subscriptions_.end());
}

void RouteObserver::close(QWidget* layer, const QVariant& result) {
    auto it = std::find_if(layers_.begin(), layers_.end(), [layer](const Layer& l) { return l.identity == layer; });
    if (it == layers_.end() || !it->widget) {
        return;
    }
    if (it->close) {
        Closer close = it->close;
        close(result);
    }
}

bool RouteObserver::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if ((type == QEvent::Show || type == QEvent::Hide) && watched->isWidgetType()) {
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (dialog && dialog->isWindow()) {
            if (type == QEvent::Show) {
                QPointer<QDialog> guarded(dialog);
                didPush(dialog, [guarded](const QVariant& result) {
                    if (!guarded) {
                        return;
                    }
                    const int code = result.userType() == QMetaType::Bool
                                         ? (result.toBool() ? QDialog::Accepted : QDialog::Rejected)
                                         : (result.isValid() ? result.toInt() : int(QDialog::Rejected));
                    guarded->done(code);
                });
            } else {
                didPop(dialog);
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

RouteObserver& docxViewerRouteObserver() {
    static auto* observer = new RouteObserver;
    return *observer;
}

void completeOwningRoute(QWidget* view, const QVariant& result) {
    RouteObserver& routes = docxViewerRouteObserver();
    QWidget* layer = routes.layerOf(view);
    if (!layer) {
        log().d(QStringLiteral("completeOwningRoute: the view belongs to no open layer"));
        return;
    }
    routes.close(layer, result);
}

}  // namespace tressel
