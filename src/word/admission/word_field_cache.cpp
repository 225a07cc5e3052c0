#include "word/admission/word_field_cache.h"

#include "office/office_namespaces.h"
#include "office/xml_part.h"
#include "word/admission/word_fields.h"
#include "word/admission/word_fields_xml.h"
#include "word/docx_duzi_exception.h"

#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tressel {

namespace {

using namespace wordxml;

pugi::xml_node nextElement(pugi::xml_node e, bool intoChildren = true) {
    return nextElementIn(e, pugi::xml_node(), intoChildren);
}

bool isAncestorOrSelf(pugi::xml_node ancestor, pugi::xml_node e) {
    for (pugi::xml_node n = e; n; n = n.parent()) {
        if (n == ancestor) {
            return true;
        }
    }
    return false;
}

// The elements strictly between two elements in document order, as a range
// for `for`; empty unless `from` comes first. `to` always follows `from` unless
// it is `from` or one of its ancestors: the two are the bounds of one field's
// result, met in this order by the field scan.
struct ElementsBetween {
    pugi::xml_node from;
    pugi::xml_node to;

    bool empty() const { return isAncestorOrSelf(to, from); }
};

// A field's result: everything after its separator, up to its end. It
// starts after the separator itself, not at the start of the run that holds
// it: what that run holds before the separator (in a crafted part, runs
// nested in it, the field's own start among them) is not the result. It ends
// at the end itself, not at the run that holds it: what that run holds before
// the end is the result.
ElementsBetween resultOf(const FieldSpan& field) {
    return {field.separate, field.end};
}

bool drawsText(pugi::xml_node e) {
    if (isWord(e, {"t", "delText"})) {
        return !textBelow(e).isEmpty();
    }
    return isWord(e, {"sym", "noBreakHyphen", "tab"});
}

bool fieldResultHasText(const FieldSpan& field) {
    if (field.simple) {
        struct Walker : pugi::xml_tree_walker {
            bool found = false;
            bool for_each(pugi::xml_node& n) override {
                found = n.type() == pugi::node_element && drawsText(n);
                return !found;
            }
        } walker;
        pugi::xml_node begin = field.begin;
        begin.traverse(walker);
        return walker.found;
    }
    if (!field.separate) {
        return false;
    }
    const ElementsBetween between = resultOf(field);
    if (between.empty()) {
        return false;
    }
    for (pugi::xml_node e = nextElement(between.from); e != between.to; e = nextElement(e)) {
        if (drawsText(e)) {
            return true;
        }
    }
    return false;
}

// Whether an element of a field's result goes with it: a run, or anything
// but the properties that a run left standing holds there (the run of a
// separator or an end that shares its run with the result). Nothing that
// holds the end goes.
bool goesWithResult(pugi::xml_node e, const ElementsBetween& result) {
    const bool goes = isWord(e, {"r"}) ||
                      (localIs(e.parent(), {"r"}) && !isWord(e, {"rPr"}) && isWord(e.parent(), {"r"}));
    return goes && !isAncestorOrSelf(e, result.to);
}

// Removes the runs between a field's separator and its end, and what the
// runs holding the separator and the end hold between the two but their
// properties; answers whether anything went. Containers between the two
// (paragraphs, hyperlinks) stay.
bool clearSplitFieldCache(const FieldSpan& field, const std::function<void(pugi::xml_node)>& beforeRemoving) {
    if (!field.separate) {
        return false;
    }
    const ElementsBetween between = resultOf(field);
    if (between.empty()) {
        return false;
    }
    bool removed = false;
    for (pugi::xml_node e = nextElement(between.from); e != between.to;) {
        if (!goesWithResult(e, between)) {
            e = nextElement(e);
            continue;
        }
        const pugi::xml_node next = nextElement(e, false);  // its descendants go with it
        if (beforeRemoving) {
            beforeRemoving(e);
        }
        e.parent().remove_child(e);
        removed = true;
        e = next;
    }
    return removed;
}

// The WordprocessingML prefixes in scope at an element, kept for the nearest
// element at or above it that declares a namespace: every element below that
// one without declarations of its own has the same bindings in scope. The
// fields of a part mostly share a few such scopes; the bindings are made
// once for each. Keys are elements that hold declarations now (a field
// newly given one becomes a scope of its own); the clearing adds no element,
// so no key can come to stand for another element.
// The prefixes of a scope, with the names of the attributes the clearing
// writes there made once.
struct ScopePrefixes {
    explicit ScopePrefixes(std::optional<WordPrefixes> found) : prefixes(std::move(found)) {
        if (prefixes) {
            declaration = toXml(QStringLiteral("xmlns:") + prefixes->attributePrefix);
            dirty = toXml(prefixes->attributePrefix + QStringLiteral(":dirty"));
        }
    }

    std::optional<WordPrefixes> prefixes;
    QByteArray declaration;  // declares the attribute prefix (when prefixes->declaresAttributePrefix)
    QByteArray dirty;        // the dirty attribute
};

class PrefixesByScope {
public:
    const ScopePrefixes& of(pugi::xml_node e) {
        pugi::xml_node scope;
        for (pugi::xml_node n = e; n && n.type() == pugi::node_element && !scope; n = n.parent()) {
            for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
                if (isNamespaceDeclaration(a)) {
                    scope = n;
                    break;
                }
            }
        }
        const auto known = known_.find(scope.internal_object());
        if (known != known_.end()) {
            return known->second;
        }
        return known_.emplace(scope.internal_object(), WordPrefixes::resolve(e)).first->second;
    }

private:
    std::unordered_map<pugi::xml_node_struct*, ScopePrefixes> known_;
};

bool markDirty(pugi::xml_node begin, PrefixesByScope* scopes) {
    if (pugi::xml_attribute dirty = attributeIn(begin, ns::w, "dirty", true)) {
        if (std::strcmp(dirty.value(), "true") == 0) {
            return false;
        }
        dirty.set_value("true");
        return true;
    }
    std::optional<ScopePrefixes> own;
    const ScopePrefixes& names = scopes ? scopes->of(begin) : own.emplace(WordPrefixes::resolve(begin));
    const std::optional<WordPrefixes>& prefixes = names.prefixes;
    if (!prefixes) {
        throw DocxDuziException(docx::unsupportedFeature, docx::cannotBeSafelyRedacted,
                                {QStringLiteral("a field at %1 sits under markup that binds WordprocessingML to no "
                                                "prefix and no default namespace")
                                     .arg(pathOf(begin))});
    }
    if (prefixes->declaresAttributePrefix) {
        begin.append_attribute(names.declaration.constData()).set_value(toXml(ns::w).constData());
    }
    begin.append_attribute(names.dirty.constData()).set_value("true");
    return true;
}

}  // namespace

bool markFieldDirty(pugi::xml_node begin) {
    return markDirty(begin, nullptr);
}

FieldCacheResult clearFieldCaches(pugi::xml_document& part, const QString& partName, bool hadOffendersBeforeStrip,
                                  const std::function<void(pugi::xml_node)>& beforeRemoving) {
    if (hadOffendersBeforeStrip) {
        return {};
    }
    return clearFieldCaches(part, parseFields(part, partName), false, beforeRemoving);
}

FieldCacheResult clearFieldCaches(pugi::xml_document&, const FieldScan& scan, bool hadOffendersBeforeStrip,
                                  const std::function<void(pugi::xml_node)>& beforeRemoving) {
    FieldCacheResult result;
    if (hadOffendersBeforeStrip || !scan.offenders.isEmpty()) {
        return result;
    }
    PrefixesByScope scopes;
    for (const FieldSpan& field : scan.fields) {
        const bool hasText = fieldResultHasText(field);
        bool cleared = false;
        if (field.simple) {
            pugi::xml_node begin = field.begin;
            if (begin.first_child()) {
                while (pugi::xml_node child = begin.first_child()) {
                    if (beforeRemoving && child.type() == pugi::node_element) {
                        beforeRemoving(child);
                    }
                    begin.remove_child(child);
                }
                cleared = true;
            }
        } else {
            cleared = clearSplitFieldCache(field, beforeRemoving);
        }
        if (cleared) {
            ++result.cleared;
            ++result.changes;
            result.drewText += hasText ? 1 : 0;
        }
        if (markDirty(field.begin, &scopes)) {
            ++result.changes;
        }
    }
    return result;
}

}  // namespace tressel
