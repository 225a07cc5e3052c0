/*
 * Empties the stored results of a part's fields and sets the dirty attribute on them, which tells
 * Word to work the results out again. One scan yields the field spans, and one ElementOrder taken
 * before any edit turns the stretch between separator and end into a range of positions. For each
 * field the text check comes first, then the clearing, then the marking. Positions are not
 * renumbered as runs go, so they keep describing the tree as it was at the start. If offenders
 * were reported, before the strip or by the scan, the part is left untouched.
 */
#include "word/word_field_cache.h"

#include "word/docx_duzi_exception.h"
#include "word/word_fields.h"
#include "word/word_fields_xml.h"
#include "word/word_namespaces.h"
#include "word/word_xml_part.h"

#include <cstring>
#include <unordered_map>
#include <vector>

namespace tressel {

namespace {

using namespace wordxml;

// Every element of a part in document order, with the position of each and
// the position of its last descendant.
class ElementOrder {
public:
    // Lists the elements in document order with an explicit stack, so deep nesting costs no call
    // depth. Children are pushed last to first, so the first child is popped next. A body holding
    // p1 with one run, then p2, gives body 0, p1 1, run 2, p2 3, with last descendants 3, 2, 2 and
    // 3.
    explicit ElementOrder(const pugi::xml_document& document) {
        std::vector<pugi::xml_node> stack;
        for (pugi::xml_node n = document.last_child(); n; n = n.previous_sibling()) {
            if (n.type() == pugi::node_element) {
                stack.push_back(n);
            }
        }
        while (!stack.empty()) {
            const pugi::xml_node e = stack.back();
            stack.pop_back();
            position_[e.internal_object()] = elements_.size();
            elements_.push_back(e);
            for (pugi::xml_node c = e.last_child(); c; c = c.previous_sibling()) {
                if (c.type() == pugi::node_element) {
                    stack.push_back(c);
                }
            }
        }
        lastDescendant_.resize(elements_.size());
        // Runs backwards because a child stands after its parent: the last child's entry is
        // already filled when the parent copies it.
        for (size_t i = elements_.size(); i-- > 0;) {
            size_t last = i;
            if (pugi::xml_node child = lastElementChild(elements_[i])) {
                last = lastDescendant_[position_.at(child.internal_object())];
            }
            lastDescendant_[i] = last;
        }
    }

    // Empty for a null handle and for an element that was not in the document when the order was
    // built.
    std::optional<size_t> positionOf(pugi::xml_node e) const {
        const auto it = position_.find(e.internal_object());
        return it == position_.end() ? std::nullopt : std::optional<size_t>(it->second);
    }
    pugi::xml_node at(size_t i) const { return elements_[i]; }
    // The subtree of element i fills exactly the positions i to this one; without child elements
    // the answer is i itself.
    size_t lastDescendantOf(size_t i) const { return lastDescendant_[i]; }

private:
    static pugi::xml_node lastElementChild(pugi::xml_node e) {
        for (pugi::xml_node c = e.last_child(); c; c = c.previous_sibling()) {
            if (c.type() == pugi::node_element) {
                return c;
            }
        }
        return {};
    }

    std::vector<pugi::xml_node> elements_;
    std::vector<size_t> lastDescendant_;
    std::unordered_map<pugi::xml_node_struct*, size_t> position_;
};

// The element that bounds a field's result on one side: the run holding the
// w:fldChar, or the w:fldChar itself when it stands outside a run.
pugi::xml_node fieldBoundary(pugi::xml_node fldChar) {
    const pugi::xml_node parent = fldChar.parent();
    return isWord(parent, {"r"}) ? parent : fldChar;
}

// A text element counts only when it holds characters, while a symbol, a no-break hyphen or a tab
// draws something without any text below it.
bool drawsText(pugi::xml_node e) {
    if (isWord(e, {"t", "delText"})) {
        return !textBelow(e).isEmpty();
    }
    return isWord(e, {"sym", "noBreakHyphen", "tab"});
}

bool fieldResultHasText(const FieldSpan& field, const ElementOrder& order) {
    if (field.simple) {
        // A simple field keeps its result as its own children. The traversal starts below the
        // field element, and returning false from for_each ends it at the first hit.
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
    // Without a separator the field has no result part, so there is nothing that could draw.
    if (!field.separate) {
        return false;
    }
    const auto from = order.positionOf(fieldBoundary(field.separate));
    const auto to = order.positionOf(fieldBoundary(field.end));
    if (!from || !to) {
        return false;
    }
    // The end boundary is excluded. The start is the element after the separator's boundary, which
    // is that run's first child element when the boundary is a run.
    for (size_t i = *from + 1; i < *to; ++i) {
        if (drawsText(order.at(i))) {
            return true;
        }
    }
    return false;
}

// Removes the runs between a field's separator and its end; answers whether
// any went. Containers between the two (paragraphs, hyperlinks) stay.
bool clearSplitFieldCache(const FieldSpan& field, const ElementOrder& order) {
    if (!field.separate) {
        return false;
    }
    // Both sides are taken at run level where possible, so the runs holding the separator and the
    // end lie outside what is removed.
    const auto from = order.positionOf(fieldBoundary(field.separate));
    const auto to = order.positionOf(fieldBoundary(field.end));
    if (!from || !to || *from >= *to) {
        return false;
    }
    bool removed = false;
    for (size_t i = *from + 1; i < *to; ++i) {
        const pugi::xml_node e = order.at(i);
        // A run that holds the end itself is never removed with it.
        if (!isWord(e, {"r"}) || order.lastDescendantOf(i) >= *to || !e.parent()) {
            continue;
        }
        // Read before the removal, since the handles of the whole subtree are dead afterwards.
        // With the separator's run at 5, a run at 7 with its text at 8 and the end's run at 9,
        // removing 7 sets i to 8 and the loop stops at 9.
        const size_t skipTo = order.lastDescendantOf(i);
        e.parent().remove_child(e);
        removed = true;
        i = skipTo;  // its descendants went with it
    }
    return removed;
}

}  // namespace

// Answers whether the element was changed, so a field already marked is not counted again. An
// existing attribute with another spelling, such as "1", is rewritten to "true" and does count.
bool markFieldDirty(pugi::xml_node begin) {
    if (pugi::xml_attribute dirty = attributeIn(begin, ns::w, "dirty", true)) {
        if (std::strcmp(dirty.value(), "true") == 0) {
            return false;
        }
        dirty.set_value("true");
        return true;
    }
    // A new attribute needs a prefix bound to the WordprocessingML namespace, as an unprefixed one
    // belongs to no namespace under the XML rules. If none can be had, the call throws rather than
    // leave the field unmarked.
    const std::optional<WordPrefixes> prefixes = WordPrefixes::resolve(begin);
    if (!prefixes) {
        throw DocxDuziException(docx::unsupportedFeature, docx::cannotBeSafelyRedacted,
                                {QStringLiteral("a field at %1 sits under markup that binds WordprocessingML to no "
                                                "prefix and no default namespace")
                                     .arg(pathOf(begin))});
    }
    // The chosen prefix is not yet declared here, so the element binds it itself; otherwise the
    // attribute added below would have an unbound prefix.
    if (prefixes->declaresAttributePrefix) {
        begin.append_attribute(toXml(QStringLiteral("xmlns:") + prefixes->attributePrefix).constData())
            .set_value(toXml(ns::w).constData());
    }
    begin.append_attribute(toXml(prefixes->attributePrefix + QStringLiteral(":dirty")).constData()).set_value("true");
    return true;
}

FieldCacheResult clearFieldCaches(pugi::xml_document& part, const QString& partName, bool hadOffendersBeforeStrip) {
    FieldCacheResult result;
    if (hadOffendersBeforeStrip) {
        return result;
    }
    const FieldScan scan = parseFields(part, partName);
    if (!scan.offenders.isEmpty()) {
        return result;
    }
    const ElementOrder order(part);
    for (const FieldSpan& field : scan.fields) {
        // Has to be asked before clearing, because the elements it looks at may be gone
        // afterwards.
        const bool hasText = fieldResultHasText(field, order);
        bool cleared = false;
        if (field.simple) {
            pugi::xml_node begin = field.begin;
            if (begin.first_child()) {
                // Fetches the first child anew each turn, since the removed handle can't lead to
                // its sibling. Nodes of every kind go, not just runs.
                while (pugi::xml_node child = begin.first_child()) {
                    begin.remove_child(child);
                }
                cleared = true;
            }
        } else {
            cleared = clearSplitFieldCache(field, order);
        }
        // A field that is emptied and newly marked adds one to cleared and two to changes. It adds
        // to drewText only if its old result drew something.
        if (cleared) {
            ++result.cleared;
            ++result.changes;
            result.drewText += hasText ? 1 : 0;
        }
        // Marking doesn't depend on clearing: a field with no stored result is marked as well.
        if (markFieldDirty(field.begin)) {
            ++result.changes;
        }
    }
    return result;
}

}  // namespace tressel
