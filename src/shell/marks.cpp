#include "shell/marks.h"

#include "shell/theme.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QtMath>

#include <algorithm>
#include <cstring>
#include <deque>

namespace tressel {

namespace {

constexpr double kLeft = 281.844;
constexpr double kTop = 186.48;
constexpr double kWidth = 48.313;
constexpr double kHeight = 47.348;

// One step of the band's wave from `from` to `to` (x grows): a quarter
// curve of radius `r` leaving `from` level, a vertical line, a quarter curve
// arriving at `to` level.
void waveStep(QPainterPath& path, QPointF from, QPointF to) {
    const double w = to.x() - from.x();
    const double r = std::min(w / 2.0, std::abs(to.y() - from.y()) / 2.0);
    const double dir = to.y() < from.y() ? -1.0 : 1.0;
    const double mid = from.x() + w / 2.0;
    const double k = 0.5523 * r;  // cubic approximation of a quarter circle
    path.cubicTo(from.x() + k, from.y(), mid, from.y() + dir * (r - k), mid, from.y() + dir * r);
    path.lineTo(mid, to.y() - dir * r);
    path.cubicTo(mid, to.y() - dir * (r - k), to.x() - k, to.y(), to.x(), to.y());
}

ShieldPaths buildShield() {
    ShieldPaths s;
    QPainterPath& o = s.outline;
    o.moveTo(306.039, 231.828);
    o.cubicTo(319.758, 228.148, 325.582, 220.805, 328.156, 214.059);
    o.lineTo(328.156, 192.988);
    o.lineTo(306.039, 188.492);
    o.lineTo(283.926, 192.988);
    o.lineTo(283.926, 214.059);
    o.cubicTo(283.926, 220.805, 289.75, 228.148, 306.039, 231.828);
    o.closeSubpath();

    // The band: half-waves of 4.012 between trough and crest; the slot from
    // 312.023 to 316.035 is a deeper notch instead.
    constexpr double trough = 201.883;
    constexpr double crest = 196.785;
    constexpr double notchBottom = 209.73;
    constexpr double start = 283.926;
    constexpr double end = 328.078;
    constexpr double halfWave = 4.012;
    QPainterPath& b = s.band;
    b.moveTo(start, 199.938);
    QPointF at(start, 199.938);
    bool up = true;
    for (int slot = 0; at.x() < end - 0.01; ++slot) {
        const double nextX = std::min(end, start + (slot + 1) * halfWave);
        if (at.x() >= 312.0 && at.x() < 312.1) {
            // Down into the notch and back up to the level it left.
            const QPointF bottom((at.x() + nextX) / 2.0, notchBottom);
            waveStep(b, at, QPointF(bottom.x(), bottom.y()));
            waveStep(b, bottom, QPointF(nextX, at.y()));
            at = QPointF(nextX, at.y());
            continue;
        }
        const double y = nextX >= end ? 199.938 : (up ? crest : trough);
        waveStep(b, at, QPointF(nextX, y));
        at = QPointF(nextX, y);
        up = !up;
    }

    QPainterPath& t = s.strokes;
    t.moveTo(283.844, 207.781);
    t.lineTo(316.035, 207.781);
    t.moveTo(319.957, 207.781);
    t.lineTo(328.074, 207.781);
    t.moveTo(286.418, 220.793);
    t.lineTo(325.504, 220.793);
    return s;
}

}  // namespace

const ShieldPaths& shieldPaths() {
    static const ShieldPaths paths = buildShield();
    return paths;
}

QTransform shieldTransform(const QSizeF& box) {
    const double s = std::min(box.width(), box.height()) / kWidth;
    QTransform t;
    t.translate(0, (box.height() - kHeight * s) / 2.0);
    t.scale(s, s);
    t.translate(-kLeft, -kTop);
    return t;
}

void paintSkeletalShield(QPainter& painter, const QRectF& box, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.topLeft());
    painter.setTransform(shieldTransform(box.size()), true);
    QPen pen(color, kShieldStrokeWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const ShieldPaths& p = shieldPaths();
    painter.drawPath(p.outline);
    painter.drawPath(p.band);
    painter.drawPath(p.strokes);
    painter.restore();
}

namespace {

QRectF squareIn(const QRectF& box) {
    const double side = std::min(box.width(), box.height());
    return QRectF(box.center().x() - side / 2.0, box.center().y() - side / 2.0, side, side);
}

QPointF at(const QRectF& box, double x, double y) {
    const QRectF s = squareIn(box);
    return {s.left() + x * s.width(), s.top() + y * s.height()};
}

}  // namespace

QPointF CheckMark::corner(const QRectF& box) { return at(box, 0.42, 0.70); }
QPointF CheckMark::tip(const QRectF& box) { return at(box, 0.78, 0.30); }

QPainterPath CheckMark::path(const QRectF& box) {
    QPainterPath tick;
    tick.moveTo(at(box, 0.22, 0.50));
    tick.lineTo(corner(box));
    tick.lineTo(tip(box));
    return tick;
}

double CheckMark::strokeWidth(const QRectF& box) {
    return std::max(1.8, std::min(box.width(), box.height()) * 0.16);
}

void paintCheckMark(QPainter& painter, const QRectF& box, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, CheckMark::strokeWidth(box), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(CheckMark::path(box));
    painter.restore();
}

Logo::Logo(int size, QWidget* parent) : QWidget(parent), size_(size) {
    setObjectName(QStringLiteral("tressel_color_logo"));
    setAccessibleName(QStringLiteral("Tressel shield"));
    setFixedSize(size, size);
}

void Logo::paintEvent(QPaintEvent*) {
    // The coloured shield: an accent body with the skeletal mark in white.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, size_, size_);
    const QTransform t = shieldTransform(box.size());
    // Centre horizontally too: the mark is narrower than its box.
    const double markWidth = (330.157 - 281.844) * t.m11();
    painter.translate((size_ - markWidth) / 2.0, 0);
    painter.save();
    painter.setTransform(t, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(palette::accent));
    painter.drawPath(shieldPaths().outline);
    painter.restore();
    painter.save();
    painter.setTransform(t, true);
    QPen pen(Qt::white, kShieldStrokeWidth * 0.9, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    painter.setPen(pen);
    painter.drawPath(shieldPaths().band);
    painter.drawPath(shieldPaths().strokes);
    painter.restore();
}

SkeletalShield::SkeletalShield(int size, QColor color, QWidget* parent)
    : QWidget(parent), size_(size), color_(std::move(color)) {
    setObjectName(QStringLiteral("skeletal_shield"));
    setFixedSize(size, size);
    // Decorative: nothing for assistive technology to read.
    setAccessibleName(QString());
    setAccessibleDescription(QString());
    setFocusPolicy(Qt::NoFocus);
}

void SkeletalShield::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintSkeletalShield(painter, QRectF(0, 0, size_, size_), color_);
}

ZiraduBackdrop::ZiraduBackdrop(QList<double> stops, QList<double> alphas, QWidget* parent)
    : QWidget(parent), stops_(std::move(stops)), alphas_(std::move(alphas)) {
    setObjectName(QStringLiteral("ziradu_backdrop"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    if (parent) {
        setGeometry(parent->rect());
        parent->installEventFilter(this);
        lower();
    }
}

bool ZiraduBackdrop::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
    }
    return QWidget::eventFilter(watched, event);
}

QList<QPointF> ZiraduBackdrop::cellCentres(const QSizeF& size) {
    constexpr double radius = 28.0;
    const double w = radius * std::sqrt(3.0);
    QList<QPointF> centres;
    int row = 0;
    for (double y = 0; y < size.height() + radius; y += 42.0, ++row) {
        const double shift = (row % 2 == 1) ? w / 2.0 : 0.0;
        for (double x = -w; x < size.width() + w; x += w) {
            centres << QPointF(x + shift, y);
        }
    }
    return centres;
}

namespace {

constexpr double kCellRadius = 28.0;
constexpr double kRowStep = 42.0;
// How far a cell's antialiased stroke reaches past its corners, with room.
constexpr double kStrokeReach = 2.0;

// Strokes the grid's rows `from` to `to` (counted from the top, the first
// at y 0) into `image`, each cell its own antialiased path: neighbouring
// cells share edges, and a shared edge is stroked twice. Cells wholly
// outside the picture are left out (they would leave nothing).
void strokeRows(QImage& image, int from, int to) {
    const QSize size = image.size();
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor even = QColor::fromRgba(palette::amber);
    even.setAlphaF(0.35);
    QColor odd = QColor::fromRgba(palette::amber);
    odd.setAlphaF(0.20);
    const double w = kCellRadius * std::sqrt(3.0);
    int row = 0;
    for (double y = 0; y < size.height() + kCellRadius && row <= to; y += kRowStep, ++row) {
        if (row < from) {
            continue;
        }
        painter.setPen(QPen(row % 2 == 0 ? even : odd, 1.2));
        const double shift = (row % 2 == 1) ? w / 2.0 : 0.0;
        for (double x = -w; x < size.width() + w; x += w) {
            if (x + shift + w / 2.0 + kStrokeReach < 0 || x + shift - w / 2.0 - kStrokeReach > size.width()) {
                continue;
            }
            QPainterPath hexagon;
            for (int k = 0; k < 6; ++k) {
                const double theta = qDegreesToRadians(60.0 * k - 30.0);
                const QPointF corner(x + shift + kCellRadius * std::cos(theta), y + kCellRadius * std::sin(theta));
                k == 0 ? hexagon.moveTo(corner) : hexagon.lineTo(corner);
            }
            hexagon.closeSubpath();
            painter.drawPath(hexagon);
        }
    }
}

void copyRows(const QImage& from, int fromY, QImage& to, int toY, int rows) {
    if (rows > 0) {
        std::memcpy(to.scanLine(toY), from.constScanLine(fromY), size_t(to.bytesPerLine()) * size_t(rows));
    }
}

}  // namespace

QImage ZiraduBackdrop::render(const QSize& size, const QList<double>& stops, const QList<double>& alphas) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    if (size.isEmpty()) {
        return image;
    }
    // The fade: the grid keeps the gradient's alpha at each height.
    QLinearGradient fade(0, 0, 0, size.height());
    for (qsizetype i = 0; i < std::min(stops.size(), alphas.size()); ++i) {
        QColor c(Qt::white);
        c.setAlphaF(std::clamp(alphas[i], 0.0, 1.0));
        fade.setColorAt(std::clamp(stops[i], 0.0, 1.0), c);
    }
    // Below the last stop that leaves no alpha the fade clears every pixel
    // (with a margin for the gradient's table of 1,024 steps): rows wholly
    // there are not stroked.
    double clearFrom = size.height() + 2 * kCellRadius;
    const QGradientStops fadeStops = fade.stops();
    for (qsizetype i = fadeStops.size() - 1; i >= 0 && fadeStops[i].second.alpha() == 0; --i) {
        clearFrom = (fadeStops[i].first + 4.0 / 1024.0) * size.height() + 2.0;
    }
    int lastRow = -1;
    for (double y = 0; y < size.height() + kCellRadius && y - kCellRadius - kStrokeReach < clearFrom; y += kRowStep) {
        ++lastRow;
    }
    const int drawnTo = std::min(size.height(), int(std::ceil(lastRow * kRowStep + kCellRadius + kStrokeReach)));
    // Rows two apart are the same cells 84 px lower: a pixel row below the
    // first 126 is the one 84 px above it, until the rows not stroked (past
    // the picture or the fade) would have reached it. The first four rows are
    // stroked, the pixel rows from 42 to 126 copied down, and what the last
    // rows reach is stroked apart from the rows above and copied in.
    constexpr int top = 126;
    constexpr int period = 84;
    if (lastRow < 6) {
        strokeRows(image, 0, lastRow);
    } else {
        strokeRows(image, 0, 3);
        const int copyEnd =
            std::min(size.height(), int(std::floor((lastRow + 1) * kRowStep - kCellRadius - kStrokeReach)));
        int y = top;
        for (; y < copyEnd; y += period) {
            copyRows(image, top - period, image, y, std::min(period, copyEnd - y));
        }
        y = std::max(copyEnd, top);
        if (y < drawnTo) {
            QImage rest(size, QImage::Format_ARGB32_Premultiplied);
            rest.fill(Qt::transparent);
            strokeRows(rest, std::max(0, int(std::floor((y - kCellRadius - kStrokeReach) / kRowStep))), lastRow);
            copyRows(rest, y, image, y, drawnTo - y);
        }
    }
    // Nothing is stroked below `drawnTo`: those rows stay clear.
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    painter.fillRect(QRect(0, 0, size.width(), drawnTo), fade);
    return image;
}

void ZiraduBackdrop::paintEvent(QPaintEvent*) {
    if (cache_.size() != size()) {
        // Screens rebuild their backdrop often; the last few pictures are kept.
        struct Entry {
            QSize size;
            QList<double> stops;
            QList<double> alphas;
            QImage image;
        };
        static std::deque<Entry> recent;
        const auto hit = std::find_if(recent.begin(), recent.end(), [&](const Entry& e) {
            return e.size == size() && e.stops == stops_ && e.alphas == alphas_;
        });
        if (hit != recent.end()) {
            cache_ = hit->image;
        } else {
            cache_ = render(size(), stops_, alphas_);
            recent.push_front({size(), stops_, alphas_, cache_});
            if (recent.size() > 4) {
                recent.pop_back();
            }
        }
    }
    QPainter painter(this);
    painter.drawImage(0, 0, cache_);
}

void paintLinkMark(QPainter& painter, const QRectF& box, LinkMarkKind kind, const QColor& color) {
    // Drawn on a 24-unit grid, scaled to the box's shorter side.
    const double side = std::min(box.width(), box.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.center().x() - side / 2.0, box.center().y() - side / 2.0);
    painter.scale(side / 24.0, side / 24.0);
    painter.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    if (kind == LinkMarkKind::verifiedUser) {
        QPainterPath shield;
        shield.moveTo(12, 2.5);
        shield.lineTo(4.5, 5.5);
        shield.lineTo(4.5, 11);
        shield.cubicTo(4.5, 16, 7.7, 20.2, 12, 21.5);
        shield.cubicTo(16.3, 20.2, 19.5, 16, 19.5, 11);
        shield.lineTo(19.5, 5.5);
        shield.closeSubpath();
        painter.drawPath(shield);
        const QPointF tick[] = {{8.6, 12.0}, {11.0, 14.4}, {15.6, 9.6}};
        painter.drawPolyline(tick, 3);
    } else {
        // Two halves of a chain link pulled apart, with the break's sparks.
        QPainterPath left;
        left.moveTo(10, 8.5);
        left.lineTo(7, 8.5);
        left.arcTo(QRectF(3.5, 8.5, 7, 7), 90, 180);
        left.lineTo(10, 15.5);
        QPainterPath right;
        right.moveTo(14, 8.5);
        right.lineTo(17, 8.5);
        right.arcTo(QRectF(13.5, 8.5, 7, 7), 90, -180);
        right.lineTo(14, 15.5);
        painter.drawPath(left);
        painter.drawPath(right);
        painter.drawLine(QPointF(8.5, 12), QPointF(10, 12));
        painter.drawLine(QPointF(14, 12), QPointF(15.5, 12));
        painter.drawLine(QPointF(9, 3.5), QPointF(10, 5.5));
        painter.drawLine(QPointF(15, 3.5), QPointF(14, 5.5));
        painter.drawLine(QPointF(9, 20.5), QPointF(10, 18.5));
        painter.drawLine(QPointF(15, 20.5), QPointF(14, 18.5));
    }
    painter.restore();
}

LinkMark::LinkMark(LinkMarkKind kind, int size, QColor color, QWidget* parent)
    : QWidget(parent), kind_(kind), size_(size), color_(std::move(color)) {
    setObjectName(kind == LinkMarkKind::verifiedUser ? QStringLiteral("verified_user_mark")
                                                     : QStringLiteral("broken_link_mark"));
    setFixedSize(size, size);
    // Decorative: the texts beside it say what it shows.
    setAccessibleName(QString());
    setFocusPolicy(Qt::NoFocus);
}

void LinkMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintLinkMark(painter, QRectF(0, 0, size_, size_), kind_, color_);
}

}  // namespace tressel
