/*
 * Paints pictures and shapes in the frames shapeFrame gives, charging the budget ahead of each
 * paint. Paint is charged by the area that lands on the device after the painter's transform, so
 * parts off the page add nothing to it. A shape goes down as fill, outline, then text, each over
 * the one before.
 */
#include "powerpoint/preview/preview_drawing.h"

#include "powerpoint/preview/preview_budget.h"
#include "powerpoint/preview/preview_pictures.h"
#include "powerpoint/preview/preview_xml.h"

#include <QPen>

#include <algorithm>

namespace tressel::preview {

// The result is in device pixels, and empty when nothing shows. Untransformed, a 100 x 100
// rectangle at x = -50 leaves 50 x 100.
QRectF visibleRect(const QPainter& painter, const QRectF& rect) {
    const QRectF device = painter.transform().mapRect(rect.normalized()).intersected(
        QRectF(QPointF(0, 0), QSizeF(painter.device()->width(), painter.device()->height())));
    return device.isValid() ? device : QRectF();
}

double visibleArea(const QPainter& painter, const QRectF& rect) {
    const QRectF device = visibleRect(painter, rect);
    return device.width() * device.height();
}

void drawImage(SlideDrawing& slide, QPainter& painter, const QImage& image, const QRectF& frame) {
    slide.budget.painted(visibleArea(painter, frame));
    painter.save();
    // The image may still have its natural size, so drawing it into the frame can rescale it; save
    // and restore confine the hint to this call.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(frame, image);
    painter.restore();
}

void drawPicture(SlideDrawing& slide, QPainter& painter, pugi::xml_node picture,
                 const std::optional<InheritedGeometry>& inherited) {
    slide.budget.items();
    const std::optional<QRectF> frame = shapeFrame(picture, inherited, slide.page);
    // toAlignedRect rounds outward to whole pixels: a span from 10.2 to 20.7 becomes 10 to 21, 11
    // wide.
    const QSize drawn = frame ? frame->toAlignedRect().size() : QSize();
    const std::optional<QImage> image = slide.pictures.imageFromElement(picture, drawn, slide.rels);
    if (image && frame) {
        drawImage(slide, painter, *image, *frame);
    }
}

void drawShape(SlideDrawing& slide, QPainter& painter, pugi::xml_node shape,
               const std::optional<InheritedGeometry>& inherited) {
    slide.budget.items();
    const std::optional<QRectF> frame = shapeFrame(shape, inherited, slide.page);
    if (!frame) {
        return;
    }
    const pugi::xml_node properties = firstChild(shape, "spPr");
    if (const std::optional<QColor> fill = fillColor(properties, slide.theme)) {
        slide.budget.painted(visibleArea(painter, *frame));
        const pugi::xml_node geometry = firstDescendant(properties, "prstGeom");
        // A shape without a preset geometry is filled as a plain rectangle, as are presets other
        // than the two handled below.
        const QString preset = geometry ? fromXml(geometry.attribute("prst").value()) : QStringLiteral("rect");
        painter.save();
        painter.setPen(Qt::NoPen);
        painter.setBrush(*fill);
        if (preset == QLatin1String("roundRect")) {
            painter.drawRoundedRect(*frame, 8, 8);
        } else if (preset == QLatin1String("ellipse")) {
            painter.drawEllipse(*frame);
        } else {
            painter.fillRect(*frame, *fill);
        }
        painter.restore();
    }
    const pugi::xml_node line = firstChild(properties, "ln");
    if (const std::optional<QColor> stroke = fillColor(line, slide.theme)) {
        // The default of 12700 EMU is one point: at 960 pixels for 12,192,000 EMU it gives a width
        // of 1.
        const double width = std::clamp(doubleAttribute(line, "w").value_or(12700) * slide.page.sx, 0.5, 4.0);
        // The ring along the frame's edge that is on the picture.
        const QRectF ring = visibleRect(painter, frame->adjusted(-width, -width, width, width));
        const double pen = painter.transform().mapRect(QRectF(0, 0, width, width)).width() + 2;
        // Charges perimeter times pen, capped by the whole area: a 200 x 100 ring with pen 3 costs
        // 1800, not 20000, but a 4 x 4 one costs 16, not 48.
        slide.budget.painted(std::min(ring.width() * ring.height(), 2 * (ring.width() + ring.height()) * pen));
        painter.save();
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(*stroke, width));
        painter.drawRect(*frame);
        painter.restore();
    }
    // Independent of fill and outline, so a shape with neither still shows its text.
    if (const pugi::xml_node body = firstChild(shape, "txBody")) {
        drawTextBody(slide, painter, body, *frame);
    }
}

}  // namespace tressel::preview
