/*
 * Draws a line icon with QPainter and returns it as a QIcon. Coordinates are fractions of the
 * logical size, so the same strokes serve any size, while the pixmap underneath has twice as many
 * pixels each way. The kinds share one pen and differ only in the shapes the switch picks.
 */
#include "viewers/view_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tressel {

QIcon viewIcon(ViewIcon kind, QRgb colour, int size) {
    QPixmap pixmap(size * 2, size * 2);  // drawn at twice the size for sharp edges
    // Must be set before the painter opens: from then on coordinates run from 0 to `size`, not to
    // twice that. At size 16 the pixmap is 32 pixels wide and s / 2 falls on pixel 16.
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    // A tenth of the size, but never below 1.5: size 16 gives 1.6, and size 12 gives 1.5 instead
    // of 1.2.
    QPen pen(QColor::fromRgba(colour), std::max(1.5, s / 10.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    switch (kind) {
    case ViewIcon::add:
        painter.drawLine(QPointF(s / 2, s * 0.2), QPointF(s / 2, s * 0.8));
        painter.drawLine(QPointF(s * 0.2, s / 2), QPointF(s * 0.8, s / 2));
        break;
    case ViewIcon::sweep:
        painter.drawLine(QPointF(s * 0.75, s * 0.15), QPointF(s * 0.45, s * 0.55));
        painter.drawRect(QRectF(s * 0.2, s * 0.55, s * 0.45, s * 0.3));
        break;
    case ViewIcon::edit:
        painter.drawLine(QPointF(s * 0.25, s * 0.75), QPointF(s * 0.72, s * 0.28));
        painter.drawLine(QPointF(s * 0.2, s * 0.82), QPointF(s * 0.35, s * 0.8));
        break;
    case ViewIcon::remove:
        painter.drawLine(QPointF(s * 0.2, s * 0.28), QPointF(s * 0.8, s * 0.28));
        painter.drawRect(QRectF(s * 0.3, s * 0.28, s * 0.4, s * 0.55));
        painter.drawLine(QPointF(s * 0.42, s * 0.18), QPointF(s * 0.58, s * 0.18));
        break;
    case ViewIcon::people:
        painter.drawEllipse(QPointF(s * 0.38, s * 0.35), s * 0.13, s * 0.13);
        // Qt counts arcs in sixteenths of a degree, counter-clockwise from three o'clock, so this
        // is the upper half of the ellipse.
        painter.drawArc(QRectF(s * 0.15, s * 0.55, s * 0.46, s * 0.4), 0, 180 * 16);
        painter.drawEllipse(QPointF(s * 0.68, s * 0.38), s * 0.1, s * 0.1);
        painter.drawArc(QRectF(s * 0.55, s * 0.58, s * 0.3, s * 0.3), 0, 180 * 16);
        break;
    case ViewIcon::selectAll: {
        QPen dashed = pen;
        dashed.setStyle(Qt::DashLine);
        painter.setPen(dashed);
        painter.drawRect(QRectF(s * 0.15, s * 0.15, s * 0.7, s * 0.7));
        painter.setPen(pen);
        painter.drawRect(QRectF(s * 0.35, s * 0.35, s * 0.3, s * 0.3));
        break;
    }
    }
    painter.end();
    return QIcon(pixmap);
}

}  // namespace tressel
