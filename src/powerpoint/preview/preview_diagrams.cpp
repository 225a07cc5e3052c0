/*
 * Draws SmartArt from the drawing saved in the deck rather than laying the diagram out.
 * drawGraphicFrame follows the frame's ids to the data part and from there to the drawing part,
 * clips to the frame, and hands the shape tree to drawDiagramGroup, which passes each shape to
 * drawShape. Painter state is saved and restored in pairs on success and on error alike, so the
 * caller's painter comes back unchanged. Parts read on the way stay in the slide's diagramParts.
 */
#include "powerpoint/preview/preview_drawing.h"

#include "foundation/log_service.h"
#include "powerpoint/preview/preview_budget.h"
#include "powerpoint/preview/preview_deck.h"
#include "powerpoint/preview/preview_xml.h"

#include <vector>

namespace tressel::preview {

namespace {

// Moves the origin and scale to a SmartArt group's children.
void enterDiagramGroup(const PageScale& page, QPainter& painter, pugi::xml_node group) {
    const pugi::xml_node transform = firstChild(firstChild(group, "grpSpPr"), "xfrm");
    if (!transform) {
        return;
    }
    const pugi::xml_node off = firstChild(transform, "off");
    const pugi::xml_node ext = firstChild(transform, "ext");
    const pugi::xml_node chOff = firstChild(transform, "chOff");
    const pugi::xml_node chExt = firstChild(transform, "chExt");
    const double extCx = doubleAttribute(ext, "cx").value_or(0);
    const double extCy = doubleAttribute(ext, "cy").value_or(0);
    // Without chExt the child extent equals the group's own, so the scale comes out as 1.
    const double chCx = chExt ? doubleAttribute(chExt, "cx").value_or(0) : extCx;
    const double chCy = chExt ? doubleAttribute(chExt, "cy").value_or(0) : extCy;
    // QPainter applies the last transformation to a point first, so a child is shifted by chOff,
    // scaled, then moved to off. With a page scale of 1, off 100, ext 400, chOff 50 and chExt 200,
    // a child at x 150 lands at 100 + (150 - 50) * 2 = 300.
    painter.translate(doubleAttribute(off, "x").value_or(0) * page.sx, doubleAttribute(off, "y").value_or(0) * page.sy);
    // A zero child extent leaves that axis unscaled instead of dividing by zero.
    painter.scale(chCx == 0 ? 1 : extCx / chCx, chCy == 0 ? 1 : extCy / chCy);
    painter.translate(-doubleAttribute(chOff, "x").value_or(0) * page.sx,
                      -doubleAttribute(chOff, "y").value_or(0) * page.sy);
}

// A SmartArt shape tree and the groups inside it, each drawn in its group's
// coordinates: an explicit stack of open groups (the next child of each),
// not recursion, whatever their nesting.
void drawDiagramGroup(SlideDrawing& slide, QPainter& painter, pugi::xml_node tree) {
    // Its size equals the number of painter saves still to be undone, which both the loop and the
    // error path rely on.
    std::vector<pugi::xml_node> open;
    const auto enter = [&](pugi::xml_node group) {
        painter.save();
        open.push_back(group.first_child());
        enterDiagramGroup(slide.page, painter, group);
    };
    try {
        enter(tree);
        while (!open.empty()) {
            const pugi::xml_node child = open.back();
            // A null child means the group is finished; restoring brings back its parent's
            // coordinates.
            if (!child) {
                open.pop_back();
                painter.restore();
                continue;
            }
            // Must come before enter, which pushes a new entry on the stack: the parent's place
            // has to be past this child by then, or the group would be entered again.
            open.back() = child.next_sibling();
            if (isNamed(child, "sp")) {
                drawShape(slide, painter, child, std::nullopt);
            } else if (isNamed(child, "grpSp")) {
                // Pays for the nested group before it is opened. Children that are neither shapes
                // nor groups are passed over without charge.
                slide.budget.items();
                enter(child);
            }
        }
    } catch (...) {
        // Undoes one save for each group still open, so the painter is back in the state it was
        // handed over in.
        for (size_t i = 0; i < open.size(); ++i) {
            painter.restore();
        }
        throw;
    }
}

// A SmartArt part of the slide being drawn, read once however many frames
// show it.
const pugi::xml_document& diagramPart(SlideDrawing& slide, const QString& part) {
    auto found = slide.diagramParts.find(part);
    if (found == slide.diagramParts.end()) {
        // If the read throws, nothing is stored, and another frame showing the same part will try
        // again.
        found = slide.diagramParts.emplace(part, slide.deck.xml(part)).first;
    }
    return *found->second;
}

}  // namespace

void drawGraphicFrame(SlideDrawing& slide, QPainter& painter, pugi::xml_node frameElement) {
    // Charged before the frame is looked at, so one that turns out to show something else costs
    // the same.
    slide.budget.items();
    try {
        const pugi::xml_node transform = firstChild(frameElement, "xfrm");
        const pugi::xml_node off = firstChild(transform, "off");
        const pugi::xml_node ext = firstChild(transform, "ext");
        if (!off || !ext) {
            return;
        }
        const pugi::xml_node relIds = firstDescendant(frameElement, "relIds");
        // No relIds element means the frame holds no SmartArt, and it is left undrawn without a
        // log entry.
        if (!relIds) {
            return;
        }
        const QRectF frame(doubleAttribute(off, "x").value_or(0) * slide.page.sx,
                           doubleAttribute(off, "y").value_or(0) * slide.page.sy,
                           doubleAttribute(ext, "cx").value_or(0) * slide.page.sx,
                           doubleAttribute(ext, "cy").value_or(0) * slide.page.sy);
        const QString dm = fromXml(attributeByLocalName(relIds, "dm").value());
        const auto data = slide.rels.constFind(dm);
        if (data == slide.rels.constEnd() || !slide.deck.contains(*data)) {
            log().d(QStringLiteral("SmartArt diagram data part missing on %1 (dm=%2)").arg(slide.slide, dm));
            return;
        }
        const pugi::xml_document& model = diagramPart(slide, *data);
        const pugi::xml_node extension = firstDescendant(model.document_element(), "dataModelExt");
        // The drawing part is named inside the data part, but its id is looked up among the
        // slide's relationships, just like dm above.
        const auto drawingPart = slide.rels.constFind(fromXml(extension.attribute("relId").value()));
        if (!extension || drawingPart == slide.rels.constEnd() || !slide.deck.contains(*drawingPart)) {
            log().d(QStringLiteral("SmartArt on %1 has no pre-baked drawing part").arg(slide.slide));
            return;
        }
        const pugi::xml_node tree = firstDescendant(diagramPart(slide, *drawingPart).document_element(), "spTree");
        if (!tree) {
            return;
        }
        painter.save();
        try {
            // The clip is given in current coordinates, so it has to precede the translation. For
            // a frame at (100, 50), clipping afterwards would put the clip at (200, 100).
            painter.setClipRect(frame);
            painter.translate(frame.topLeft());
            drawDiagramGroup(slide, painter, tree);
        } catch (...) {
            // Pairs only with the save above; drawDiagramGroup has already undone its own.
            painter.restore();
            throw;
        }
        painter.restore();
    } catch (const OverBudget&) {
        throw;
    } catch (const std::exception& e) {
        // Shapes drawn before the error stay on the picture, and the rest of the slide goes on.
        log().w(QStringLiteral("Skipping SmartArt drawing on %1").arg(slide.slide), e);
    }
}

}  // namespace tressel::preview
