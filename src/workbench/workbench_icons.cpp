/*
 * Draws each icon of the set with plain painter strokes on a transparent pixmap and returns it as
 * a QIcon. Shapes are given as fractions of the icon's side, so one description serves every size.
 * The colour is fixed at the moment of drawing, so a control that changes colour has to ask for a
 * new icon.
 */
#include "workbench/workbench_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>

namespace tressel {

QIcon workbenchIcon(WorkbenchIcon kind, QRgb colour, int size) {
    // For size 16 the pixmap has 32 by 32 device pixels; with the ratio of 2 set below, the
    // painter still works in coordinates from 0 to 16.
    QPixmap pixmap(size * 2, size * 2);  // drawn at twice the size for sharp edges
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    const QColor colourOf = QColor::fromRgba(colour);
    // The stroke grows with the icon but never gets thinner than 1.4: size 16 gives about 1.45,
    // and sizes under 15.4 get the minimum. No brush is set, so closed shapes are outlined, not
    // filled.
    p.setPen(QPen(colourOf, std::max(1.4, s / 11.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Maps a point of the unit square to the icon, y pointing down: at size 16, (0.5, 0.22)
    // becomes (8, 3.52).
    auto pt = [s](double x, double y) { return QPointF(s * x, s * y); };
    switch (kind) {
    case WorkbenchIcon::person:
        p.drawEllipse(pt(0.5, 0.34), s * 0.16, s * 0.16);
        // Qt counts arc angles in sixteenths of a degree, so this is the upper half of the
        // ellipse. Its ends lie at the middle of the rectangle, at 0.83 of the height, so the
        // lower half of the rectangle stays empty.
        p.drawArc(QRectF(s * 0.22, s * 0.58, s * 0.56, s * 0.5), 0, 180 * 16);
        break;
    case WorkbenchIcon::group:
        p.drawEllipse(pt(0.38, 0.36), s * 0.13, s * 0.13);
        p.drawArc(QRectF(s * 0.14, s * 0.58, s * 0.48, s * 0.42), 0, 180 * 16);
        p.drawEllipse(pt(0.68, 0.4), s * 0.1, s * 0.1);
        p.drawArc(QRectF(s * 0.54, s * 0.6, s * 0.32, s * 0.32), 0, 180 * 16);
        break;
    case WorkbenchIcon::globe:
        p.drawEllipse(pt(0.5, 0.5), s * 0.34, s * 0.34);
        p.drawEllipse(pt(0.5, 0.5), s * 0.14, s * 0.34);
        p.drawLine(pt(0.16, 0.5), pt(0.84, 0.5));
        break;
    case WorkbenchIcon::close:
        p.drawLine(pt(0.3, 0.3), pt(0.7, 0.7));
        p.drawLine(pt(0.7, 0.3), pt(0.3, 0.7));
        break;
    case WorkbenchIcon::plus:
        p.drawLine(pt(0.5, 0.22), pt(0.5, 0.78));
        p.drawLine(pt(0.22, 0.5), pt(0.78, 0.5));
        break;
    // The braces give `path` its own scope; without them the later case labels would jump past its
    // initialisation, which C++ rejects.
    case WorkbenchIcon::file: {
        QPainterPath path;
        path.moveTo(pt(0.26, 0.14));
        path.lineTo(pt(0.58, 0.14));
        path.lineTo(pt(0.76, 0.32));
        path.lineTo(pt(0.76, 0.86));
        path.lineTo(pt(0.26, 0.86));
        path.closeSubpath();
        p.drawPath(path);
        p.drawLine(pt(0.58, 0.14), pt(0.58, 0.32));
        p.drawLine(pt(0.58, 0.32), pt(0.76, 0.32));
        break;
    }
    case WorkbenchIcon::calendar:
        p.drawRoundedRect(QRectF(s * 0.16, s * 0.24, s * 0.68, s * 0.6), s * 0.06, s * 0.06);
        p.drawLine(pt(0.16, 0.42), pt(0.84, 0.42));
        p.drawLine(pt(0.34, 0.14), pt(0.34, 0.3));
        p.drawLine(pt(0.66, 0.14), pt(0.66, 0.3));
        break;
    case WorkbenchIcon::chevronDown:
        p.drawLine(pt(0.28, 0.4), pt(0.5, 0.62));
        p.drawLine(pt(0.5, 0.62), pt(0.72, 0.4));
        break;
    case WorkbenchIcon::chevronUp:
        p.drawLine(pt(0.28, 0.6), pt(0.5, 0.38));
        p.drawLine(pt(0.5, 0.38), pt(0.72, 0.6));
        break;
    case WorkbenchIcon::bookmark: {
        QPainterPath path;
        path.moveTo(pt(0.3, 0.14));
        path.lineTo(pt(0.7, 0.14));
        path.lineTo(pt(0.7, 0.86));
        path.lineTo(pt(0.5, 0.68));
        path.lineTo(pt(0.3, 0.86));
        path.closeSubpath();
        p.drawPath(path);
        break;
    }
    case WorkbenchIcon::clock:
        p.drawEllipse(pt(0.5, 0.5), s * 0.34, s * 0.34);
        p.drawLine(pt(0.5, 0.5), pt(0.5, 0.28));
        p.drawLine(pt(0.5, 0.5), pt(0.66, 0.58));
        break;
    case WorkbenchIcon::padlockOpen:
        p.drawRoundedRect(QRectF(s * 0.2, s * 0.46, s * 0.6, s * 0.42), s * 0.06, s * 0.06);
        p.drawArc(QRectF(s * 0.32, s * 0.12, s * 0.36, s * 0.4), 0, 180 * 16);
        // The arc ends at 0.32 on both sides. The right leg stops at 0.34 while the left one runs
        // down to the body at 0.46, and that gap is what makes the lock look open.
        p.drawLine(pt(0.68, 0.32), pt(0.68, 0.34));
        p.drawLine(pt(0.32, 0.32), pt(0.32, 0.46));
        break;
    case WorkbenchIcon::back:
        p.drawLine(pt(0.22, 0.5), pt(0.8, 0.5));
        p.drawLine(pt(0.22, 0.5), pt(0.42, 0.3));
        p.drawLine(pt(0.22, 0.5), pt(0.42, 0.7));
        break;
    }
    // Painting ends before the icon copies the pixmap, so no painter is active on it by then.
    p.end();
    return QIcon(pixmap);
}

}  // namespace tressel
