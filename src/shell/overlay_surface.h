#pragma once

// The modal layers of the screens. `ModalLayer` is what every one of them is:
// a dark scrim over the window, taking every click, that fits the window and
// reports itself to the route observer. The two kinds built on it are the
// overlay surface below and the modal dialog (shell/barrier_dialog.h).
//
// The modal surface every long operation of the workbench runs under: a dark
// scrim over the window with one card in its middle, replaced in place by
// `present`. Clicks on the scrim do nothing; only the cards close it. The
// first card fades in with the scrim; a card that fills the surface around a
// smaller visible part marks that part (property "overlayFace") so that only
// it is drawn through the fade.
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace tressel {

class Fade;
class MotionCrossFade;

class ModalLayer : public QWidget {
    Q_OBJECT
public:
    static constexpr QRgb scrim = 0x94111111;

protected:
    // A layer over `window`, hidden until `layOver`.
    explicit ModalLayer(QWidget* window);

    // Reports the layer to the route observer; call it before the layer
    // takes the keys (it remembers where they were and they go back there
    // when it goes). `close` is how the route observer closes it with a
    // result; `takeKeys` how it takes the keys back when it is on top again
    // (none: its first control).
    void pushLayer(std::function<void(const QVariant&)> close, std::function<void()> takeKeys = {});
    // Stops following the window and takes the layer off the route
    // observer's layers; the caller hides it.
    void takeOff();

    // How much of the scrim is drawn (0..1).
    void setScrimOpacity(double opacity);
    // The window was resized and the layer fitted to it again.
    virtual void windowResized() {}
    // The window was activated again.
    virtual void windowActivated() {}

    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void fitWindow();

    double scrimOpacity_ = 1;
};

class OverlaySurface : public ModalLayer {
    Q_OBJECT
public:

    // Lays a new surface over the window of `context` showing `firstCard`
    // (which it takes). Returns at once; the caller owns the surface's
    // lifetime through `close`.
    static OverlaySurface* open(QWidget* context, QWidget* firstCard);

    // Replaces the card shown (the surface takes `card`). Ignored once closed.
    void present(QWidget* card);

    // Removes the surface; any other dialog opened above it stays. Safe to
    // call any number of times.
    void close();

    bool isClosed() const { return closed_; }
    int presentedCount() const { return presentedCount_; }
    int cardId() const { return presentedCount_; }
    QWidget* card() const { return card_; }

    // True when `widget` is drawn inside a surface.
    static bool hosts(const QWidget* widget);

signals:
    void closed();

protected:
    void windowResized() override;
    void windowActivated() override;
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    explicit OverlaySurface(QWidget* window);
    void setCard(QWidget* card);
    // Gives the card the keyboard when the focus went below the surface
    // while it is the top layer.
    void keepFocus();
    void focusCard();
    void fadeIn();
    void endFadeIn();

    MotionCrossFade* cards_ = nullptr;
    QPointer<QWidget> card_;
    bool closed_ = false;
    // The scrim's fade-in and, while it runs, the picture of the page below.
    QPointer<Fade> entering_;
    QPixmap below_;
    int presentedCount_ = 0;
};

}  // namespace tressel
