#pragma once

// The modal surface every long operation of the workbench runs under: a dark
// scrim over the window with one card in its middle, replaced in place by
// `present`. Clicks on the scrim do nothing; only the cards close it. The
// first card fades in with the scrim; a card that fills the surface around a
// smaller visible part marks that part (property "overlayFace") so that only
// it is drawn through the fade.
#include <QPixmap>
#include <QPointer>
#include <QWidget>

namespace tressel {

class Fade;
class MotionCrossFade;

class OverlaySurface : public QWidget {
    Q_OBJECT
public:
    static constexpr QRgb scrim = 0x94111111;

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
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    explicit OverlaySurface(QWidget* window);
    void setCard(QWidget* card);
    void fitWindow();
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
    double scrimOpacity_ = 1;
    QPixmap below_;
    int presentedCount_ = 0;
};

}  // namespace tressel
