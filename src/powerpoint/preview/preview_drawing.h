#pragma once

// Drawing the elements of one slide's shape tree on its preview, each
// charged before it is drawn: shapes with their fill and outline and
// pictures (preview_shapes.cpp), text bodies (preview_text_body.cpp) and
// SmartArt through its saved drawing (preview_diagrams.cpp). Everything else
// on a slide is skipped.

#include "office/xml_part.h"
#include "powerpoint/preview/preview_colors.h"
#include "powerpoint/preview/preview_frames.h"
#include "powerpoint/preview/preview_page.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QString>

#include <map>
#include <optional>

namespace tressel::preview {

class Budget;
class PreviewDeck;
class PreviewPictures;

// What drawing one slide reads, and the SmartArt parts it has read.
struct SlideDrawing {
    Budget& budget;
    const PreviewDeck& deck;
    PreviewPictures& pictures;
    const PageScale& page;
    QString slide;
    QHash<QString, QString> rels;  // the slide's relationships by Id
    std::optional<InheritedGeometry> inherited;
    ColorScheme theme;
    // The SmartArt data and drawing parts, read once however many frames
    // show them.
    std::map<QString, XmlDocument> diagramParts;
};

// The part of `rect`, drawn through `painter`'s transformation, that falls
// on the picture, in its pixels.
QRectF visibleRect(const QPainter& painter, const QRectF& rect);
double visibleArea(const QPainter& painter, const QRectF& rect);

// A picture stretched over `frame`.
void drawImage(SlideDrawing& slide, QPainter& painter, const QImage& image, const QRectF& frame);
void drawPicture(SlideDrawing& slide, QPainter& painter, pugi::xml_node picture,
                 const std::optional<InheritedGeometry>& inherited);
// A shape's fill (rectangle, rounded rectangle or ellipse), outline and
// text; `inherited` gives a placeholder its frame.
void drawShape(SlideDrawing& slide, QPainter& painter, pugi::xml_node shape,
               const std::optional<InheritedGeometry>& inherited);
// The paragraphs of `body` laid out in `frame` by its insets and anchor.
void drawTextBody(SlideDrawing& slide, QPainter& painter, pugi::xml_node body, const QRectF& frame);
// A graphic frame showing SmartArt, drawn from the drawing part its data
// part names; anything else, or a SmartArt that cannot be read, is skipped.
void drawGraphicFrame(SlideDrawing& slide, QPainter& painter, pugi::xml_node frameElement);

}  // namespace tressel::preview
