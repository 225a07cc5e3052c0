/*
 * Keeps a stack of the layers open over the application's pages, and decides from it who is told
 * of being covered and where the keyboard goes. Dialog windows enter and leave through an
 * application-wide event filter on show and hide; other layers are reported with `didPush` and
 * `didPop`. A layer drawn inside a window remembers the focus it took, and removal hands that
 * focus back or passes it to the layer above. Keys aimed at a page under a layer are redirected to
 * that layer. The free functions at the end return the keyboard to the window below a closed
 * dialog.
 */
#include "shell/route_observer.h"

#include "foundation/log_service.h"
#include "shell/dialog_return.h"
#include "shell/keyboard_focus.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QKeyEvent>

#include <algorithm>
#include <utility>

namespace tressel {

// A filter on the application object sees the events of its widgets, so the application must exist
// before an observer is made.
RouteObserver::RouteObserver() {
    qApp->installEventFilter(this);
}

RouteObserver::~RouteObserver() {
    if (qApp) {
        qApp->removeEventFilter(this);
    }
}

// The identity is a plain address used for comparing. Unlike the guarded pointer behind `top`, it
// still matches while the widget is being destroyed.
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
    // Starts at the view itself, so a layer is its own answer, and the innermost open layer wins.
    // Null means the view lies on the routed page.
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
        // Null is a valid layer here: views on the routed page subscribed with a null layer, and
        // an empty stack has a null top. Pushing the first layer therefore tells exactly those
        // views that they are covered.
        if (s.layer != layer || !s.view) {
            continue;
        }
        const auto& call = covered ? s.aware.covered : s.aware.uncovered;
        if (call) {
            call();
        }
    }
}

namespace {

// Innermost widget first, the window itself left out. The ancestors are kept so that focus can go
// back nearby when the focused widget has been deleted meanwhile; no focus gives an empty path.
std::vector<QPointer<QWidget>> focusPathOf(QWidget* focused) {
    std::vector<QPointer<QWidget>> path;
    for (QWidget* w = focused; w && !w->isWindow(); w = w->parentWidget()) {
        path.emplace_back(w);
    }
    return path;
}

// Layers drawn inside a window (not windows of their own) of `window`.
bool drawnIn(const QWidget* layer, const QWidget* window) {
    return layer && !layer->isWindow() && layer->window() == window;
}

}  // namespace

void RouteObserver::didPush(QWidget* layer, Closer close, std::function<void()> takeKeys) {
    if (!layer || isActive(layer)) {
        return;
    }
    // Read before the push, while the layer about to be covered is still on top.
    const QObject* below = topIdentity();
    std::optional<bool> belowIsPage;
    if (!layers_.empty()) {
        belowIsPage = layers_.back().page;
    }
    // Matched by class name as a string, so renaming that class would make this false without a
    // compile error.
    const bool page = layer->inherits("tressel::PageLayer");
    Layer entry{layer, layer, std::move(close), page, std::move(takeKeys), {}};
    if (!layer->isWindow()) {
        QWidget* focused = windowFocus(layer->window());
        // When the new layer already holds the focus, a path would lead back into the layer
        // itself, so it stays empty.
        if (focused != layer && !layer->isAncestorOf(focused)) {
            entry.focusPath = focusPathOf(focused);
        }
    }
    layers_.push_back(std::move(entry));
    // By the time `destroyed` arrives the widget part is gone, so only the address is captured and
    // compared.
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
    // A layer can be reported gone twice, by `didPop` and by its destruction; the later report
    // finds no entry and ends here.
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
    // The guard is already null when this runs because of the destruction. Otherwise the
    // connection is cut, or pushing the same widget again would leave two.
    if (it->widget) {
        disconnect(it->widget, &QObject::destroyed, this, nullptr);
    }
    // The copy keeps the focus path and widget usable after the erase below.
    const Layer gone = *it;
    // A layer above it that took the keys from it gives them back where this
    // one took them from.
    if (gone.widget && !gone.widget->isWindow()) {
        for (auto above = std::next(it); above != layers_.end(); ++above) {
            if (!drawnIn(above->widget, gone.widget->window())) {
                continue;
            }
            QWidget* from = nullptr;
            for (const QPointer<QWidget>& w : above->focusPath) {
                if (w) {
                    from = w;
                    break;
                }
            }
            // Example: card A opened over field F, and prompt B over a button in A. B's path
            // starts at that button, inside A, so when A goes first B inherits A's path and later
            // returns the keys to F. A path starting elsewhere is left alone.
            if (!from || from == gone.widget || gone.widget->isAncestorOf(from)) {
                above->focusPath = gone.focusPath;
            }
            break;
        }
    }
    layers_.erase(it);
    subscriptions_.erase(std::remove_if(subscriptions_.begin(), subscriptions_.end(),
                                        [identity](const Subscription& s) { return s.layer == identity; }),
                         subscriptions_.end());
    if (wasTop) {
        // The focus moves before the callbacks run, so an uncovered view that sets its own focus
        // has the last word.
        giveBackFocus(gone);
        notify(topIdentity(), false);
    } else {
        keepKeysOnTop(gone);
    }
    // After a pop the layer below is the top one.
    emit layerChanged({wasTop ? LayerChange::Kind::pop : LayerChange::Kind::remove, page, belowIsPage});
}

std::vector<RouteObserver::Layer>::const_iterator RouteObserver::layerAbove(const QWidget* widget) const {
    const QWidget* own = layerOf(widget);
    auto it = layers_.begin();
    if (own) {
        it = std::find_if(layers_.begin(), layers_.end(), [own](const Layer& l) { return l.identity == own; });
        ++it;
    }
    // With layers A and B in one window, a widget on the page gets A, a widget in A gets B, and a
    // widget in B gets the end. The layer found is the one whose `focusPath` stands for what it
    // covered. Dialog windows are skipped because they are not drawn in the window.
    return std::find_if(it, layers_.end(), [widget](const Layer& l) { return drawnIn(l.widget, widget->window()); });
}

std::vector<RouteObserver::Layer>::iterator RouteObserver::layerAbove(const QWidget* widget) {
    // `as_const` picks the const overload; without it this would call itself. The distance then
    // turns the result into a mutable iterator.
    const auto found = std::as_const(*this).layerAbove(widget);
    return layers_.begin() + (found - layers_.cbegin());
}

void RouteObserver::focusWhenUncovered(QWidget* widget) {
    if (!widget) {
        return;
    }
    const auto above = layerAbove(widget);
    if (above == layers_.end()) {
        focusWhenShown(widget, widget->window());
    } else {
        // The covering layer keeps the keys for now; its return path is replaced, so closing it
        // leads to this widget.
        above->focusPath = focusPathOf(widget);
    }
}

bool RouteObserver::isCovered(const QWidget* widget) const {
    return widget && layerAbove(widget) != layers_.end();
}

QWidget* RouteObserver::coveredFocus(const QWidget* widget) const {
    if (!widget) {
        return nullptr;
    }
    const auto above = layerAbove(widget);
    if (above == layers_.end()) {
        return nullptr;
    }
    // The first survivor may be an ancestor of the widget that had the focus, if that one was
    // deleted.
    for (const QPointer<QWidget>& w : above->focusPath) {
        if (w) {
            return w;
        }
    }
    return nullptr;
}

void RouteObserver::giveBackFocus(const Layer& gone) {
    QWidget* window = nullptr;
    for (const QPointer<QWidget>& w : gone.focusPath) {
        if (w) {
            window = w->window();
            break;
        }
    }
    if (!window && gone.widget) {
        window = gone.widget->window();
    }
    if (!window || !gone.widget || gone.widget->isWindow() || !window->isVisible()) {
        // A dialog window (Qt gives the keys back to the window below it), a
        // layer deleted, or a window going away.
        return;
    }
    // The layer now on top in that window, or the routed page.
    const Layer* top = topIn(window);
    // With a layer still open, only that layer and its contents qualify; with none, only widgets
    // outside all layers.
    const auto onTop = [&](const QWidget* w) {
        return top ? (w == top->widget || top->widget->isAncestorOf(w)) : layerOf(w) == nullptr;
    };
    for (const QPointer<QWidget>& w : gone.focusPath) {
        if (!w || w->window() != window) {
            continue;
        }
        if (!onTop(w)) {
            break;  // the path left the layer on top: that layer decides
        }
        // Tried from the innermost widget outwards, so a widget that cannot take the focus passes
        // the chance to its parent.
        if (focusFirstInside(w)) {
            // Drawn where it went back to, also where no window manager
            // tells Qt the window is active.
            takeKeyboard(w);
            return;
        }
    }
    // Nothing on the path took the focus. A remaining layer gets the keys; on the bare page the
    // focus is left as it is.
    if (top) {
        top->giveKeys();
    }
}

void RouteObserver::Layer::giveKeys() const {
    if (takeKeys) {
        takeKeys();
    } else {
        focusFirstInside(widget);
    }
}

// The pointer leads into `layers_` and holds only until the next push or erase.
const RouteObserver::Layer* RouteObserver::topIn(const QWidget* window) const {
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
        if (drawnIn(it->widget, window)) {
            return &*it;
        }
    }
    return nullptr;
}

void RouteObserver::keepKeysOnTop(const Layer& gone) {
    // A layer removed from below the top one may have held the keys (a card
    // under a prompt that opened while the window was not active): the top
    // one takes them.
    QWidget* window = gone.widget && !gone.widget->isWindow() ? gone.widget->window() : nullptr;
    const Layer* top = window && window->isVisible() ? topIn(window) : nullptr;
    if (!top) {
        return;
    }
    QWidget* focused = windowFocus(window);
    // The top layer already has the keys, so its current focus is not disturbed.
    if (focused && (focused == top->widget || top->widget->isAncestorOf(focused))) {
        return;
    }
    top->giveKeys();
}

bool RouteObserver::redirectKey(QObject* receiver, QEvent* event) {
    // The cast relies on the caller having checked `isWidgetType`.
    auto* target = static_cast<QWidget*>(receiver);
    QWidget* window = target->window();
    const Layer* top = topIn(window);
    if (!top || top->widget == target || top->widget->isAncestorOf(target) ||
        target->isAncestorOf(top->widget)) {
        return false;  // inside the layer, or a key of the layer climbing to its window
    }
    // A key meant for the page under the top layer: the layer takes the
    // keyboard and the key.
    top->giveKeys();
    QWidget* now = windowFocus(window);
    // A ShortcutOverride only moves the focus and then takes its normal course. A key is not
    // resent either if the layer failed to take the focus.
    if (event->type() == QEvent::ShortcutOverride || !now || !(now == top->widget || top->widget->isAncestorOf(now))) {
        return false;
    }
    // The resent event passes this filter again, but its target now lies in the top layer, so it
    // is not redirected a second time.
    QCoreApplication::sendEvent(now, event);
    return true;
}

int RouteObserver::subscribe(QWidget* view, Aware aware) {
    const int id = nextId_++;
    // The layer is looked up once, here. A view should already sit in its layer, and that layer be
    // pushed, or it counts as a view of the page.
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
        // Copied because closing may remove the entry, and with it the stored closer, during the
        // call. The entry itself goes through `forget`, not here.
        Closer close = it->close;
        close(result);
    }
}

bool RouteObserver::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if ((type == QEvent::KeyPress || type == QEvent::KeyRelease || type == QEvent::ShortcutOverride) &&
        !layers_.empty() && watched->isWidgetType() && redirectKey(watched, event)) {
        return true;
    }
    if ((type == QEvent::Show || type == QEvent::Hide) && watched->isWidgetType()) {
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (dialog && dialog->isWindow()) {
            if (type == QEvent::Show) {
                QPointer<QDialog> guarded(dialog);
                didPush(dialog, [guarded](const QVariant& result) {
                    if (!guarded) {
                        return;
                    }
                    // A bool `true` gives Accepted and `false` Rejected, a valid value of another
                    // type is converted to int, so 5 ends the dialog with 5, and no result counts
                    // as Rejected.
                    const int code = result.userType() == QMetaType::Bool
                                         ? (result.toBool() ? QDialog::Accepted : QDialog::Rejected)
                                         : (result.isValid() ? result.toInt() : int(QDialog::Rejected));
                    guarded->done(code);
                });
            } else {
                // The entry goes first, so focus and subscribers are settled before the window
                // below is activated.
                didPop(dialog);
                returnToWindowBelow(dialog);
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

namespace {

// The window a dialog window was laid over: its parent's window, else the
// application's one plain window that shows.
QWidget* windowBelow(const QWidget* dialog) {
    if (QWidget* parent = dialog->parentWidget()) {
        return parent->window();
    }
    QWidget* found = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w == dialog || !w->isVisible() || w->windowType() != Qt::Window || qobject_cast<QDialog*>(w)) {
            continue;
        }
        if (found) {
            return nullptr;  // several: none is the one below for sure
        }
        found = w;
    }
    return found;
}

struct WindowReturnState {
    DialogWindowReturn settings;
    std::unique_ptr<TimerHandle> activation;
    std::vector<std::unique_ptr<TimerHandle>> checks;
};

WindowReturnState& windowReturnState() {
    // Deliberately not deleted: its clock and timer handles are not torn down during static
    // destruction at exit.
    static auto* state = new WindowReturnState;
    return *state;
}

}  // namespace

void setDialogWindowReturn(DialogWindowReturn windowReturn) {
    WindowReturnState& state = windowReturnState();
    // Pending timers came from the old clock, so they are dropped before the settings that hold it
    // are replaced.
    state.activation.reset();
    state.checks.clear();
    state.settings = std::move(windowReturn);
}

void returnToWindowBelow(QWidget* dialog) { takeKeyboard(windowBelow(dialog), dialog); }

// Works in up to three steps: a timer of 0 ms asks for activation once control is back in the
// event loop, and two later checks step in if still no window has the keyboard. With a `settle` of
// 50 ms those checks would run after 50 and 200 ms.
void takeKeyboard(QWidget* target, QWidget* leaving) {
    QPointer<QWidget> window(target ? target->window() : nullptr);
    if (!window || !window->isVisible()) {
        return;
    }
    WindowReturnState& state = windowReturnState();
    if (!state.settings.clock) {
        state.settings.clock = std::make_shared<SystemAuthClock>();
    }
    QPointer<QWidget> gone(leaving);
    // Nothing else of the application holds the keyboard: no window is
    // active but the one that went, and no other dialog came meanwhile.
    const auto unclaimed = [window, gone] {
        if (!window || !window->isVisible() || QApplication::activeModalWidget()) {
            return false;
        }
        QWidget* active = QApplication::activeWindow();
        // The leaving dialog may still be reported as active, and so may a hidden window; neither
        // counts as a claim.
        return !active || (gone && active == gone.data()) || !active->isVisible();
    };
    if (!leaving && QApplication::activeWindow() == window) {
        return;  // already drawn as the one with the keyboard
    }
    std::function<void(QWidget*)> activate = state.settings.activate;
    state.activation = state.settings.clock->startTimer(std::chrono::milliseconds(0), [window, unclaimed, activate] {
        if (!unclaimed()) {
            return;
        }
        if (activate) {
            activate(window);
        } else {
            window->activateWindow();
        }
    });
    // Only the latest call counts: checks left from an earlier one would pull the keyboard to the
    // wrong window.
    state.checks.clear();
    for (const auto after : {state.settings.settle, state.settings.settle * 4}) {
        state.checks.push_back(state.settings.clock->startTimer(after, [window, unclaimed] {
            if (!unclaimed()) {
                return;
            }
            log().d(QStringLiteral("No window took the keyboard: the window that should have it takes it"));
            // The first timer asks for activation; this sets the active window within Qt itself.
            QApplication::setActiveWindow(window);
        }));
    }
}

RouteObserver& docxViewerRouteObserver() {
    // Made on first use, which must come after the application object exists, and kept until the
    // process ends.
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
    // Goes through the layer's own closer; a layer pushed without one stays open.
    routes.close(layer, result);
}

}  // namespace tressel
