#include "shell/overlay_surface.h"

#include "shell/motion.h"
#include "shell/route_observer.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace tressel {

// ---- ModalLayer ----

ModalLayer::ModalLayer(QWidget* window) : QWidget(window) {
    setAttribute(Qt::WA_NoMousePropagation);
    setFocusPolicy(Qt::StrongFocus);
    window->installEventFilter(this);
    fitWindow();
}

void ModalLayer::pushLayer(std::function<void(const QVariant&)> close, std::function<void()> takeKeys) {
    docxViewerRouteObserver().didPush(this, std::move(close), std::move(takeKeys));
}

void ModalLayer::takeOff() {
    if (parentWidget()) {
        parentWidget()->removeEventFilter(this);
    }
    docxViewerRouteObserver().didPop(this);
}

void ModalLayer::setScrimOpacity(double opacity) {
    scrimOpacity_ = opacity;
    update();
}

void ModalLayer::fitWindow() {
    // A fixed size: the window lays its own page out, never the layer, so
    // a new card or status text here must not send the window's layout
    // through the whole page again.
    setFixedSize(parentWidget()->size());
    move(0, 0);
}

bool ModalLayer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::WindowActivate) {
        windowActivated();
    }
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        fitWindow();
        windowResized();
    }
    return QWidget::eventFilter(watched, event);
}

void ModalLayer::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor color = QColor::fromRgba(scrim);
    color.setAlphaF(color.alphaF() * scrimOpacity_);
    painter.fillRect(rect(), color);
}

void ModalLayer::mousePressEvent(QMouseEvent* event) {
    // The scrim swallows clicks so the page below takes none.
    event->accept();
}

// ---- OverlaySurface ----

OverlaySurface::OverlaySurface(QWidget* window) : ModalLayer(window) {
    setObjectName(QStringLiteral("overlay_surface"));
    setProperty("hostedOverlay", true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Cards cross-fade when one replaces another.
    cards_ = new MotionCrossFade;
    cards_->setObjectName(QStringLiteral("overlay_cards"));
    layout->addWidget(cards_);
    // The keyboard belongs to the top layer: a focus that lands on the page
    // below (a window activated again after a file dialog closed, a page
    // rebuilt under the surface) comes back to the card.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now && now->window() == this->window()) {
            keepFocus();
        }
    });
}

void OverlaySurface::keepFocus() {
    if (closed_ || docxViewerRouteObserver().top() != this) {
        return;
    }
    // A window being activated has no focus widget yet: Qt gives the keys
    // back to the one it remembers right after this, which may be the card's.
    QWidget* focused = QApplication::focusWidget() ? QApplication::focusWidget() : window()->focusWidget();
    if (focused == this || isAncestorOf(focused)) {
        return;
    }
    if (focused && focused->window() != window()) {
        return;  // another window has the keyboard
    }
    focusCard();
}

void OverlaySurface::focusCard() {
    if (card_ && (card_->focusPolicy() != Qt::NoFocus || card_->focusProxy())) {
        card_->setFocus(Qt::OtherFocusReason);
    } else {
        setFocus(Qt::OtherFocusReason);
    }
}

OverlaySurface* OverlaySurface::open(QWidget* context, QWidget* firstCard) {
    QWidget* window = context->window();
    auto* surface = new OverlaySurface(window);
    // Pushed before the card takes the keys: the layer remembers where they
    // were, and they go back there when it closes.
    QPointer<OverlaySurface> guarded(surface);
    surface->pushLayer(
        [guarded](const QVariant&) {
            if (guarded) {
                guarded->close();
            }
        },
        [guarded] {
            if (guarded) {
                guarded->focusCard();
            }
        });
    surface->setCard(firstCard);
    surface->fadeIn();
    surface->show();
    surface->raise();
    // The card takes the keys (the surface itself swallows them): a card
    // handed to `open` was not shown yet when it was set.
    surface->focusCard();
    return surface;
}

void OverlaySurface::setCard(QWidget* card) {
    card_ = card;
    cards_->setChild(card, QString::number(presentedCount_));
    if (card->focusPolicy() != Qt::NoFocus || card->focusProxy()) {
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
    motion::fadeAway(this);
    // Off the layers first: the layer below (or the place the keys came
    // from) takes the keyboard before hiding would hand it to the next
    // control of the window.
    takeOff();
    hide();
    emit closed();
    deleteLater();
}

void OverlaySurface::fadeIn() {
    setScrimOpacity(0);
    // Pages with web or GL views in them are not drawn into a picture (their
    // content is composed apart from the widgets): they stay live.
    const QList<QWidget*> onPage = parentWidget()->findChildren<QWidget*>();
    const bool composedApart = std::any_of(onPage.begin(), onPage.end(), [](const QWidget* w) {
        return w->inherits("QQuickWidget") || w->inherits("QOpenGLWidget") || w->testAttribute(Qt::WA_NativeWindow);
    });
    if (motion::fadeClock() != motion::FadeClock::instant && !composedApart) {
        // While the scrim fades in, the page below is drawn from one picture
        // of it and the surface is opaque: a card that changes at frame rate
        // (a progress card on short tasks) then repaints the surface alone,
        // never the page below it.
        below_ = parentWidget()->grab();
        setAttribute(Qt::WA_OpaquePaintEvent, true);
    }
    entering_ = new Fade(this);
    connect(entering_, &Fade::valueChanged, this, [this](double v) { setScrimOpacity(v); });
    connect(entering_, &Fade::finished, this, &OverlaySurface::endFadeIn);
    // The card fades in with the scrim, on its own: the part of it marked
    // as its face, or all of it.
    QWidget* face = card_;
    for (QWidget* part : card_->findChildren<QWidget*>()) {
        if (part->property("overlayFace").toBool()) {
            face = part;
            break;
        }
    }
    motion::fadeInLive(face);
    entering_->start(0.0, 1.0, Motion::of(this).standard(), motion::enterCurve());
}

void OverlaySurface::endFadeIn() {
    if (entering_) {
        entering_->stop();
        entering_->deleteLater();
        entering_ = nullptr;
    }
    below_ = QPixmap();
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setScrimOpacity(1);
}

bool OverlaySurface::hosts(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (w->property("hostedOverlay").toBool()) {
            return true;
        }
    }
    return false;
}

void OverlaySurface::windowActivated() { keepFocus(); }

void OverlaySurface::windowResized() {
    // The picture of the page no longer fits: the page shows live.
    if (entering_) {
        endFadeIn();
    }
}

void OverlaySurface::paintEvent(QPaintEvent* event) {
    if (!below_.isNull()) {
        QPainter painter(this);
        painter.drawPixmap(0, 0, below_);
    }
    ModalLayer::paintEvent(event);
}

void OverlaySurface::keyPressEvent(QKeyEvent* event) {
    // The surface itself never closes on Escape; the cards decide.
    event->accept();
}

}  // namespace tressel
