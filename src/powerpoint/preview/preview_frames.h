#pragma once

// Where a shape sits on a slide: its own frame, or, for a placeholder
// without one, the frame it inherits from its slide's layout (by type and
// index, then by index) or from that layout's master (by kind: title, body,
// date, footer, slide number). A layout's and master's frames are read once
// per layout.

#include "office/xml_part.h"
#include "powerpoint/preview/preview_page.h"

#include <QHash>
#include <QRectF>
#include <QString>

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace tressel::preview {

class PreviewDeck;

// The frames a placeholder may inherit, each kind of lookup indexed by its
// key and holding the first frame in document order.
struct InheritedGeometry {
    std::map<std::pair<std::optional<QString>, int>, QRectF> layoutByTypeAndIndex;
    std::map<int, QRectF> layoutByIndex;
    std::map<QString, QRectF> masterByCategory;
};

// The frame of a shape in EMU: its own xfrm, else nothing.
std::optional<QRectF> ownFrame(pugi::xml_node shape);

// The frame of a shape in preview pixels: its own, else the one its
// placeholder inherits; nothing when it has neither.
std::optional<QRectF> shapeFrame(pugi::xml_node shape, const std::optional<InheritedGeometry>& inherited,
                                 const PageScale& page);

class PlaceholderFrames {
public:
    explicit PlaceholderFrames(const PreviewDeck& deck) : deck_(deck) {}

    // The frames `slide`'s placeholders may inherit; nothing when its layout
    // is missing or cannot be read (logged; only OverBudget passes).
    std::optional<InheritedGeometry> inheritedGeometry(const QString& slide);

private:
    struct PlaceholderGeometry {
        std::optional<QString> type;
        int index = 0;
        QRectF frame;  // EMU
    };

    std::vector<PlaceholderGeometry> placeholderFrames(const QString& part) const;

    const PreviewDeck& deck_;
    QHash<QString, InheritedGeometry> geometry_;  // by layout part
};

}  // namespace tressel::preview
