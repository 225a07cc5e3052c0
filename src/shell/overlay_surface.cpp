#include "shell/overlay_surface.h"

#include "shell/motion.h"
#include "shell/route_observer.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace tressel {

OverlaySurface::OverlaySurface(QWidget* window) : QWidget(window) {
    setObjectName(QStringLiteral("overlay_surface"));
    setProperty("hostedOverlay", true);
    setAttribute(Qt::WA_NoMousePropagation);
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Cards cross-fade when one replaces another.
    cards_ = new MotionCrossFade;
    cards_->setObjectName(QStringLiteral("overlay_cards"));
    layout->addWidget(cards_);
    window->installEventFilter(this);
    setGeometry(window->rect());
}

OverlaySurface* OverlaySurface::open(QWidget* context, QWidget* firstCard) {
    QWidget* window = context->window();
    auto* surface = new OverlaySurface(window);
    surface->setCard(firstCard);
    surface->show();
    surface->raise();
    surface->setFocus();
    motion::fadeInLive(surface);
    QPointer<OverlaySurface> guarded(surface);
    docxViewerRouteObserver().didPush(surface, [guarded](const QVariant&) {
        if (guarded) {
            guarded->close();
        }
    });
    return surface;
}

void OverlaySurface::setCard(QWidget* card) {
    card_ = card;
    cards_->setChild(card, QString::number(presentedCount_));
    if (card->focusPolicy() != Qt::NoFocus) {
        card->setFocus();
    }
}

void OverlaySurface::present(QWidget* card) {
    if (closed_) {
        delete card;
        return;
    }
    ++presentedCount_;
    setCard(card);
}

void OverlaySurface::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    if (parentWidget()) {
        parentWidget()->removeEventFilter(this);
    }
    motion::fadeAway(this);
    hide();
    docxViewerRouteObserver().didPop(this);
    emit closed();
    deleteLater();
}

bool OverlaySurface::hosts(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (w->property("hostedOverlay").toBool()) {
            return true;
        }
    }
    return false;
}

bool OverlaySurface::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
    }
    return QWidget::eventFilter(watched, event);
}

void OverlaySurface::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgba(scrim));
}

void OverlaySurface::keyPressEvent(QKeyEvent* event) {
    // The surface itself never closes on Escape; the cards decide.
    event->accept();
}

void OverlaySurface::mousePressEvent(QMouseEvent* event) {
    // The scrim swallows clicks so the page below takes none.
    event->accept();
}

}  // namespace tressel
