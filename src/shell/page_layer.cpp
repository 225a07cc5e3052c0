/*
 * Covers a window with a page and hands back one result when that page ends. `push` builds on
 * `open`, waiting on a promise that the `finished` signal fills. Closing and destruction share
 * `closed_`, so whichever comes first pops the layer from the route observer and emits the result.
 */
#include "shell/page_layer.h"

#include "shell/route_observer.h"

#include <QEvent>
#include <QVBoxLayout>

#include <QFuture>
#include <QPromise>

#include <qcoro/qcorofuture.h>

namespace tressel {

PageLayer::PageLayer(QWidget* window) : QWidget(window) {
    setObjectName(QStringLiteral("page_layer"));
    setProperty("surface", QStringLiteral("scaffold"));
    setAttribute(Qt::WA_StyledBackground);
    setAttribute(Qt::WA_NoMousePropagation);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    window->installEventFilter(this);
    setGeometry(window->rect());
}

PageLayer* PageLayer::open(QWidget* context, QWidget* page) {
    QWidget* window = context->window();
    auto* layer = new PageLayer(window);
    layer->page_ = page;
    layer->layout()->addWidget(page);
    layer->show();
    layer->raise();
    QPointer<PageLayer> guarded(layer);
    // Pushed before the page takes focus, since the observer remembers where the keys were.
    docxViewerRouteObserver().didPush(layer, [guarded](const QVariant& result) {
        if (guarded) {
            guarded->close(result);
        }
    });
    page->setFocus();
    return layer;
}

QCoro::Task<QVariant> PageLayer::push(QWidget* context, QWidget* page) {
    PageLayer* layer = open(context, page);
    auto promise = std::make_shared<QPromise<QVariant>>();
    promise->start();
    QObject::connect(layer, &PageLayer::finished, [promise](const QVariant& value) {
        if (!promise->future().isFinished()) {
            promise->addResult(value);
            promise->finish();
        }
    });
    QFuture<QVariant> done = promise->future();
    co_await done;
    // A future that ended without a result holds nothing to read, so an invalid QVariant stands
    // in.
    co_return done.resultCount() > 0 ? done.result() : QVariant();
}

// Emitting still works here: connections last until the QObject base is destroyed.
PageLayer::~PageLayer() {
    if (!closed_) {
        closed_ = true;
        docxViewerRouteObserver().didPop(this);
        emit finished(QVariant());  // the window went away first
    }
}

void PageLayer::close(const QVariant& result) {
    if (closed_) {
        return;
    }
    // Set before the calls below, so a nested `close` returns at once.
    closed_ = true;
    if (parentWidget()) {
        parentWidget()->removeEventFilter(this);
    }
    hide();
    docxViewerRouteObserver().didPop(this);
    emit finished(result);
    // Deferred, so a page may close its layer from its own handler.
    deleteLater();
}

bool PageLayer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace tressel
