#include "word/admission/word_field_cache.h"

#include "office/office_namespaces.h"
#include "office/xml_part.h"
#include "word/admission/word_fields.h"
#include "word/admission/word_fields_xml.h"
#include "word/docx_duzi_exception.h"

#include <algorithm>
#include <cstddef>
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

// The elements that hold `to` and follow `from` in document order, outermost
// first, into `holders`: the ancestors of `to` below the nearest element that
// holds `from` too (or is `from`). `scratch` is room for the ancestors of
// `from`.
void holdersAfter(pugi::xml_node from, pugi::xml_node to, std::vector<pugi::xml_node_struct*>& holders,
                  std::vector<pugi::xml_node_struct*>& scratch) {
    holders.clear();
    scratch.clear();
    for (pugi::xml_node n = to.parent(); n; n = n.parent()) {
        holders.push_back(n.internal_object());
    }
    for (pugi::xml_node n = from; n; n = n.parent()) {
        scratch.push_back(n.internal_object());
    }
    // Both from the root down: what they share holds both.
    std::reverse(holders.begin(), holders.end());
    std::reverse(scratch.begin(), scratch.end());
    std::size_t shared = 0;
    while (shared < holders.size() && shared < scratch.size() && holders[shared] == scratch[shared]) {
        ++shared;
    }
    holders.erase(holders.begin(), holders.begin() + std::ptrdiff_t(shared));
}

// What goes with a field's result, outermost first in document order: its
// runs, and what the runs holding its separator and its end hold between the
// two but their properties. Nothing that holds the end goes; containers
// between the two (paragraphs, hyperlinks) stay. Changes nothing. `holders`
// and `scratch` are room, reused from field to field.
std::vector<pugi::xml_node> goingWithResult(const FieldSpan& field, std::vector<pugi::xml_node_struct*>& holders,
                                            std::vector<pugi::xml_node_struct*>& scratch) {
    std::vector<pugi::xml_node> going;
    if (!field.separate) {
        return going;
    }
    const ElementsBetween between = resultOf(field);
    if (between.empty()) {
        return going;
    }
    // What holds the end is met on the way to it, outermost first, and
    // never passed over: only what goes is passed over, with what it holds.
    holdersAfter(between.from, between.to, holders, scratch);
    std::size_t nextHolder = 0;
    for (pugi::xml_node e = nextElement(between.from); e != between.to;) {
        if (nextHolder < holders.size() && e.internal_object() == holders[nextHolder]) {
            ++nextHolder;
            e = nextElement(e);
            continue;
        }
        const bool goes = isWord(e, {"r"}) ||
                          (localIs(e.parent(), {"r"}) && !isWord(e, {"rPr"}) && isWord(e.parent(), {"r"}));
        if (goes) {
            going.push_back(e);
        }
        e = nextElement(e, !goes);  // what it holds goes with it
    }
    return going;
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
    // Every result is read before anything changes: the results lie apart
    // and none holds another's (the scan refuses nested fields), so what is
    // taken from one field changes nothing read of the next.
    struct Read {
        bool hasText = false;
        std::vector<pugi::xml_node> going;
    };
    std::vector<Read> reads(std::size_t(scan.fields.size()));
    {
        const NamespaceLookupCache namespaces;
        std::vector<pugi::xml_node_struct*> holders;
        std::vector<pugi::xml_node_struct*> scratch;
        for (std::size_t i = 0; i < reads.size(); ++i) {
            const FieldSpan& field = scan.fields[qsizetype(i)];
            reads[i].hasText = fieldResultHasText(field);
            if (!field.simple) {
                reads[i].going = goingWithResult(field, holders, scratch);
            }
        }
    }
    PrefixesByScope scopes;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const FieldSpan& field = scan.fields[qsizetype(i)];
        const bool hasText = reads[i].hasText;
        const std::vector<pugi::xml_node>& going = reads[i].going;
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
            for (pugi::xml_node e : going) {
                if (beforeRemoving) {
                    beforeRemoving(e);
                }
                e.parent().remove_child(e);
            }
            cleared = !going.empty();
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
