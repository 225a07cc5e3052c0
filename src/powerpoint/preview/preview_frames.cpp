/*
 * Works in two stages that meet in shapeFrame. inheritedGeometry follows a slide's relationships
 * to its layout and on to the master, gathers their placeholder rectangles into lookup maps and
 * caches these under the layout's part name. shapeFrame tries the shape's own transform, then
 * those maps, and converts to pixels last, so everything before that stays in EMU. An unreadable
 * part costs a slide inherited frames, while OverBudget goes through to the caller.
 */
#include "powerpoint/preview/preview_frames.h"

#include "foundation/log_service.h"
#include "powerpoint/preview/preview_budget.h"
#include "powerpoint/preview/preview_deck.h"
#include "powerpoint/preview/preview_xml.h"

namespace tressel::preview {

namespace {

// A missing or non-numeric idx counts as 0, so a title without idx has the same key on the slide
// and on its layout.
int placeholderIndex(pugi::xml_node ph) {
    bool ok = false;
    const int index = QString::fromUtf8(ph.attribute("idx").value()).toInt(&ok);
    return ok ? index : 0;
}

// A missing type stays distinct from "body" in the map key: a slide's untyped idx 1 misses a
// layout's body at idx 1 by pair and finds it by index alone.
std::optional<QString> placeholderType(pugi::xml_node ph) {
    pugi::xml_attribute type = ph.attribute("type");
    return type ? std::optional<QString>(fromXml(type.value())) : std::nullopt;
}

// Folds types into the master's keys: ctrTitle finds the title frame, while subTitle, pic or no
// type at all fall to body.
QString placeholderCategory(const std::optional<QString>& type) {
    if (type == QLatin1String("title") || type == QLatin1String("ctrTitle")) {
        return QStringLiteral("title");
    }
    if (type == QLatin1String("dt") || type == QLatin1String("ftr") || type == QLatin1String("sldNum")) {
        return *type;
    }
    return QStringLiteral("body");
}

std::optional<QRectF> inheritedBounds(pugi::xml_node ph, const std::optional<InheritedGeometry>& inherited) {
    const std::optional<QString> type = placeholderType(ph);
    const int index = placeholderIndex(ph);
    if (inherited) {
        if (const auto found = inherited->layoutByTypeAndIndex.find(std::pair(type, index));
            found != inherited->layoutByTypeAndIndex.end()) {
            return found->second;
        }
        if (const auto found = inherited->layoutByIndex.find(index); found != inherited->layoutByIndex.end()) {
            return found->second;
        }
        if (const auto found = inherited->masterByCategory.find(placeholderCategory(type));
            found != inherited->masterByCategory.end()) {
            return found->second;
        }
    }
    log().d(QStringLiteral("No inherited frame for placeholder type=%1 idx=%2")
                .arg(type.value_or(QStringLiteral("none")))
                .arg(index));
    return std::nullopt;
}

}  // namespace

std::optional<QRectF> ownFrame(pugi::xml_node shape) {
    pugi::xml_node properties = firstChild(shape, "spPr");
    // Covers elements that hold their spPr deeper than a direct child.
    if (!properties) {
        properties = firstDescendant(shape, "spPr");
    }
    const pugi::xml_node transform = firstChild(properties, "xfrm");
    const pugi::xml_node off = firstChild(transform, "off");
    const pugi::xml_node ext = firstChild(transform, "ext");
    // Both elements must be present, but a missing attribute in them reads as 0, so a returned
    // frame can have no size.
    if (!off || !ext) {
        return std::nullopt;
    }
    return QRectF(doubleAttribute(off, "x").value_or(0), doubleAttribute(off, "y").value_or(0),
                  doubleAttribute(ext, "cx").value_or(0), doubleAttribute(ext, "cy").value_or(0));
}

std::optional<QRectF> shapeFrame(pugi::xml_node shape, const std::optional<InheritedGeometry>& inherited,
                                 const PageScale& page) {
    std::optional<QRectF> frame = ownFrame(shape);
    if (!frame) {
        const pugi::xml_node ph = firstDescendant(shape, "ph");
        if (!ph) {
            return std::nullopt;
        }
        frame = inheritedBounds(ph, inherited);
        if (!frame) {
            return std::nullopt;
        }
    }
    return page.toPixels(*frame);
}

std::vector<PlaceholderFrames::PlaceholderGeometry> PlaceholderFrames::placeholderFrames(const QString& part) const {
    std::vector<PlaceholderGeometry> frames;
    if (!deck_.contains(part)) {
        return frames;
    }
    // Held through the walk, since pugi nodes are only handles into their document.
    const XmlDocument document = deck_.xml(part);
    forEachXmlElement(document->document_element(), [&](pugi::xml_node element) {
        if (!isNamed(element, "sp")) {
            return;
        }
        const pugi::xml_node ph = firstDescendant(element, "ph");
        const std::optional<QRectF> frame = ownFrame(element);
        // Frames without area are dropped here, so they cannot take a key ahead of a usable one.
        if (ph && frame && frame->width() > 0 && frame->height() > 0) {
            frames.push_back({placeholderType(ph), placeholderIndex(ph), *frame});
        }
    });
    return frames;
}

std::optional<InheritedGeometry> PlaceholderFrames::inheritedGeometry(const QString& slide) {
    try {
        const std::optional<QString> layout = deck_.relatedPartByType(slide, QStringLiteral("slideLayout"));
        if (!layout || !deck_.contains(*layout)) {
            return std::nullopt;
        }
        const auto cached = geometry_.constFind(*layout);
        if (cached != geometry_.constEnd()) {
            return *cached;
        }
        InheritedGeometry geometry;
        for (const PlaceholderGeometry& frame : placeholderFrames(*layout)) {
            // emplace leaves an existing key alone: if a title and then a body both lack idx,
            // index 0 keeps the title's frame.
            geometry.layoutByTypeAndIndex.emplace(std::pair(frame.type, frame.index), frame.frame);
            geometry.layoutByIndex.emplace(frame.index, frame.frame);
        }
        try {
            if (const std::optional<QString> master =
                    deck_.relatedPartByType(*layout, QStringLiteral("slideMaster"))) {
                for (const PlaceholderGeometry& frame : placeholderFrames(*master)) {
                    geometry.masterByCategory.emplace(placeholderCategory(frame.type), frame.frame);
                }
            }
        } catch (const OverBudget&) {
            // Caught ahead of the general handler so that a spent budget is not logged and
            // skipped; nothing is cached then.
            throw;
        } catch (const std::exception& e) {
            log().w(QStringLiteral("Skipping slide master geometry for %1").arg(*layout), e);
            geometry.masterByCategory.clear();
        }
        // Also reached after a master failed, so other slides of this layout reuse the layout
        // frames without retrying the master.
        geometry_.insert(*layout, geometry);
        return geometry;
    } catch (const OverBudget&) {
        throw;
    } catch (const std::exception& e) {
        log().w(QStringLiteral("Skipping placeholder geometry inheritance for %1").arg(slide), e);
        // Nothing is cached on this path, so the next slide with the same layout tries again.
        return std::nullopt;
    }
}

}  // namespace tressel::preview
