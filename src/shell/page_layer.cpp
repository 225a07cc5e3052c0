#include "shell/page_layer.h"

#include "shell/route_observer.h"

#include <QEvent>
#include <QVBoxLayout>

namespace tressel {

PageLayer::PageLayer(QWidget* window) : QWidget(window) {
    setObjectName(QStringLiteral("page_layer"));
    setAttribute(Qt::WA_NoMousePropagation);
    setAttribute(Qt::WA_StyledBackground);
    setProperty("surface", QStringLiteral("scaffold"));
    window->installEventFilter(this);
    setGeometry(window->rect());
}

PageLayer* PageLayer::open(QWidget* context, QWidget* page) {
    QWidget* window = context->window();
    auto* layer = new PageLayer(window);
    auto* column = new QVBoxLayout(layer);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(page);
    layer->page_ = page;
    layer->show();
    layer->raise();
    QPointer<PageLayer> guarded(layer);
    docxViewerRouteObserver().didPush(layer, [guarded](const QVariant& result) {
        if (guarded) {
            guarded->close(result);
        }
    });
    return layer;
}

void PageLayer::close(const QVariant& result) {
    if (closed_) {
        return;
    }
    closed_ = true;
    if (parentWidget()) {
        parentWidget()->removeEventFilter(this);
    }
    hide();
    docxViewerRouteObserver().didPop(this);
    emit closed(result);
    deleteLater();
}

bool PageLayer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace tressel
