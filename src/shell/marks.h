#pragma once

// The brand visuals: `Logo`, the coloured shield beside the product name;
// `SkeletalShield`, the same mark drawn as strokes (splash, session PIN
// dialog); `ZiraduBackdrop`, the faint hexagon grid behind the sign-in
// screen and the empty workbench; `LinkMark`, the secure-link step's marks.
// All are our own drawings.
#include <QColor>
#include <QImage>
#include <QList>
#include <QPainterPath>
#include <QTransform>
#include <QWidget>

namespace tressel {

// The shield in its design space (x 281.844…330.157, y 186.48…233.828).
struct ShieldPaths {
    QPainterPath outline;  // closed
    QPainterPath band;     // the wave across the upper shield
    QPainterPath strokes;  // the three straight strokes
};
const ShieldPaths& shieldPaths();
// Maps the design space into a box: scaled by its shorter side, at its left
// edge, centred vertically.
QTransform shieldTransform(const QSizeF& box);
// Stroke width in design units (scaled with the mark).
inline constexpr double kShieldStrokeWidth = 2.011;

// Paints the skeletal shield into `box` of `painter`.
void paintSkeletalShield(QPainter& painter, const QRectF& box, const QColor& color);

// The tick of a ticked box: a short stroke down to the lower left third and
// a long one up to the upper right, in a square of `box` (its shorter side,
// centred), with round ends. `corner` and `tip` are points on it (tests read
// the picture there).
struct CheckMark {
    static QPainterPath path(const QRectF& box);
    static double strokeWidth(const QRectF& box);
    static QPointF corner(const QRectF& box);
    static QPointF tip(const QRectF& box);
};
void paintCheckMark(QPainter& painter, const QRectF& box, const QColor& color);

class Logo : public QWidget {
    Q_OBJECT
public:
    explicit Logo(int size, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int size_;
};

class SkeletalShield : public QWidget {
    Q_OBJECT
public:
    SkeletalShield(int size, QColor color, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int size_;
    QColor color_;
};

// Fills its parent (the parent places it), clips to its box and lets mouse
// input through. The stops and alphas fade the grid from the top down.
class ZiraduBackdrop : public QWidget {
    Q_OBJECT
public:
    explicit ZiraduBackdrop(QList<double> stops = {0.0, 0.55, 0.85}, QList<double> alphas = {0.5, 0.18, 0.0},
                            QWidget* parent = nullptr);

    // The backdrop as an image of `size` (transparent where no grid shows).
    static QImage render(const QSize& size, const QList<double>& stops, const QList<double>& alphas);
    // The centres of the grid's cells for a box of `size`, row by row.
    static QList<QPointF> cellCentres(const QSizeF& size);

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QList<double> stops_;
    QList<double> alphas_;
    QImage cache_;
};

// The secure-link marks of the sign-in screen, outlined in one colour: a
// shield with a tick (a verified user) and a chain link broken in two.
enum class LinkMarkKind { verifiedUser, brokenLink };

// Paints the mark into the square centred in `box`.
void paintLinkMark(QPainter& painter, const QRectF& box, LinkMarkKind kind, const QColor& color);

// The mark as a decorative widget of `size` by `size` pixels.
class LinkMark : public QWidget {
    Q_OBJECT
public:
    LinkMark(LinkMarkKind kind, int size, QColor color, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {size_, size_}; }
    LinkMarkKind kind() const { return kind_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    LinkMarkKind kind_;
    int size_;
    QColor color_;
};

}  // namespace tressel
