/*
 * Turns a page and the names its streams use into entries on a work list. A scan starts from the
 * resources, content streams and annotation appearances found here; after each drawing is read,
 * its names are looked up in the resources it was drawn with, and what they lead to is queued.
 * Nothing is read recursively: a form inside a form waits on the list until the caller takes it.
 * The resources travel with each drawing, because a stream without its own borrows those of
 * whatever draws it.
 */
#include "content/content_resources.h"

#include <set>

namespace tressel::pdfhelper::contentcheck {
namespace {

// A dictionary written inline has no object number, so it goes by its holder's: inline in page 7 0
// its key is 7 0, while one referenced as 5 0 R has the key 5 0.
Resources resourcesOf(QPDFObjectHandle dictionary, QPDFObjGen holder) {
    return {dictionary, dictionary.isIndirect() ? dictionary.getObjGen() : holder};
}

// A stream drawn with its own resources, else with `fallback` (those of
// what draws it: the renderer does the same).
Drawing drawingOf(QPDFObjectHandle stream, const Resources& fallback) {
    QPDFObjectHandle own = stream.getDict().getKey("/Resources");
    // The extent is 0 when the stream has no usable /BBox, which the lexer's painting takes as the
    // largest page, not as nothing.
    return {{stream}, own.isDictionary() ? resourcesOf(own, stream.getObjGen()) : fallback, extentOf(stream)};
}

const char* categoryOf(Use kind) {
    switch (kind) {
    case Use::XObject: return "/XObject";
    case Use::Font: return "/Font";
    case Use::Pattern: return "/Pattern";
    case Use::ExtGState: return "/ExtGState";
    case Use::Shading: return "/Shading";
    }
    return "";
}

// What a resource draws when it is used: a form, a tiling pattern, the
// glyphs of a Type 3 font, the group of a soft mask.
void addDrawn(Use kind, QPDFObjectHandle entry, const Resources& resources, WorkList& pending, int parent,
              long long times, double scale) {
    switch (kind) {
    case Use::XObject:
        if (entry.isStream() && entry.getDict().getKey("/Subtype").isNameAndEquals("/Form")) {
            pending.add(drawingOf(entry, resources), parent, times, scale);
        } else if (entry.isStream() && entry.getDict().getKey("/Subtype").isNameAndEquals("/Image")) {
            // Queued without `times`: the lexer has already charged the decoding at each `Do`.
            pending.addImage(entry);
        }
        return;
    case Use::Pattern:
        if (entry.isStream() && entry.getDict().getKey("/PatternType").isInteger() &&
            entry.getDict().getKey("/PatternType").getIntValue() == 1) {
            // A tile goes in with no parent and a count of 1, whatever `times` says.
            pending.add(drawingOf(entry, resources), -1, 1);
        } else if (entry.isDictionary() && entry.getKey("/PatternType").isInteger() &&
                   entry.getKey("/PatternType").getIntValue() == 2) {
            pending.addShading(entry.getKey("/Shading"), times);
            // The lexer measures a mesh when `sh` paints it, but not when a pattern fills with it,
            // so the pattern's mesh is handed over here.
            pending.addPatternMesh(entry.getKey("/Shading"), times);
        }
        return;
    case Use::Shading:
        pending.addShading(entry, times);
        return;
    case Use::Font: {
        if (!entry.isDictionary() || !entry.getKey("/Subtype").isNameAndEquals("/Type3")) return;
        QPDFObjectHandle own = entry.getKey("/Resources");
        // A font written inline with its own resources falls back to the key of the resources it
        // was found in.
        const Resources glyphResources =
            own.isDictionary() ? resourcesOf(own, entry.isIndirect() ? entry.getObjGen() : resources.key) : resources;
        QPDFObjectHandle procedures = entry.getKey("/CharProcs");
        if (!procedures.isDictionary()) return;
        for (auto& [glyph, procedure] : procedures.ditems()) {
            // The lexer counts the bytes shown, not which glyphs they select, so the whole of
            // /CharProcs is queued. The parent goes in the last argument, apart from the form
            // parent, which is -1.
            if (procedure.isStream()) pending.add({{procedure}, glyphResources}, -1, 1, 0, parent);
        }
        return;
    }
    case Use::ExtGState: {
        // An /SMask of /None is a name, not a dictionary, so it ends as null and queues nothing.
        QPDFObjectHandle group = entry.isDictionary() ? entry.getKey("/SMask") : QPDFObjectHandle::newNull();
        group = group.isDictionary() ? group.getKey("/G") : QPDFObjectHandle::newNull();
        if (group.isStream()) pending.add(drawingOf(group, resources), -1, 1);
        return;
    }
    }
}

}  // namespace

Resources pageResources(QPDFObjectHandle page) {
    std::set<QPDFObjGen> seen;
    for (QPDFObjectHandle node = page; node.isDictionary() && seen.size() <= 1024;
         node = node.getKey("/Parent")) {
        // A /Parent chain such as 7 0, 3 0, 7 0 stops at the second 7 0. The nearest dictionary
        // wins whole; it is not merged with those above it.
        if (node.isIndirect() && !seen.insert(node.getObjGen()).second) break;
        QPDFObjectHandle resources = node.getKey("/Resources");
        if (resources.isDictionary()) return resourcesOf(resources, node.getObjGen());
    }
    // None: the same for every page that has none.
    return {QPDFObjectHandle::newNull(), QPDFObjGen()};
}

std::vector<QPDFObjectHandle> contentStreams(QPDFObjectHandle page) {
    QPDFObjectHandle contents = page.getKey("/Contents");
    if (contents.isStream()) return {contents};
    std::vector<QPDFObjectHandle> streams;
    if (contents.isArray()) {
        for (auto& item : contents.aitems()) {
            if (item.isStream()) streams.push_back(item);
        }
    }
    return streams;
}

void addAppearances(QPDFObjectHandle page, const Resources& resources, WorkList& pending) {
    QPDFObjectHandle annotations = page.getKey("/Annots");
    if (!annotations.isArray()) return;
    for (auto& annotation : annotations.aitems()) {
        if (!annotation.isDictionary()) continue;
        QPDFObjectHandle normal = annotation.getKey("/AP").getKey("/N");
        if (normal.isStream()) {
            pending.add(drawingOf(normal, resources), -1, 1);
        } else if (normal.isDictionary()) {
            // The annotation's current state is not consulted, so each state's stream counts.
            for (auto& [state, appearance] : normal.ditems()) {
                if (appearance.isStream()) pending.add(drawingOf(appearance, resources), -1, 1);
            }
        }
    }
}

void addUses(const Scanned& scanned, Resources resources, WorkList& pending, int parent) {
    if (!resources.dictionary.isDictionary()) return;
    if (scanned.tooManyNames) {
        for (Use kind : {Use::XObject, Use::Font, Use::Pattern, Use::ExtGState, Use::Shading}) {
            QPDFObjectHandle entries = resources.dictionary.getKey(categoryOf(kind));
            if (!entries.isDictionary()) continue;
            // Each form as if drawn once over the page.
            for (auto& [name, entry] : entries.ditems()) addDrawn(kind, entry, resources, pending, parent, 1, 1);
        }
        return;
    }
    for (const auto& [use, times] : scanned.uses) {
        const auto& [kind, name] = use;
        QPDFObjectHandle entries = resources.dictionary.getKey(categoryOf(kind));
        if (entries.isDictionary() && entries.hasKey(name)) {
            // The scale is the summed area factor of the form's draws: two under a matrix of 0.5 0
            // 0 0.5 give 0.25 + 0.25 = 0.5, with `times` 2. A use with no sum kept counts as 1.
            const auto scale = scanned.scales.find(use);
            addDrawn(kind, entries.getKey(name), resources, pending, parent,
                     kind == Use::XObject || kind == Use::Shading || kind == Use::Pattern ? times : 1,
                     scale == scanned.scales.end() ? 1.0 : scale->second);
        }
    }
}

}  // namespace tressel::pdfhelper::contentcheck
