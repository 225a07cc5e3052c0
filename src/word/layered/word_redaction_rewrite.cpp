/*
 * Replaces the covered children of each container with bar runs wrapped in bookmarks. mutate
 * drives it: it drops cached lookups, finds the largest bookmark id in use, numbers the ranges
 * after it, and only then rewrites container by container. rewrite moves remainders out of a
 * covered run and, at a range's last chunk, inserts the nodes that close builds. close joins
 * neighbouring emits whose formatting has the same semantic key, so it depends on semanticKey and
 * semanticText describing formatting identically. New nodes are built under workshop_ and then
 * moved, which pugixml allows only within one document.
 */
#include "word/layered/word_redaction_pass.h"

#include "word/layered/word_tree.h"
#include "word/word_graphemes.h"
#include "word/admission/word_schema.h"
#include "word/admission/word_schema_walk.h"
#include "foundation/work_meter.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tressel::word_redaction {

namespace {

// A bar's unit, "x" and a zero-width space, in UTF-8.
constexpr std::string_view kBarUnit = "x\xE2\x80\x8B";

// Appends ASCII text; false at its first byte past ASCII.
bool appendAscii(std::string& key, const char* text) {
    // On failure the bytes before the offending one stay in `key`, so a caller has to discard what
    // it built.
    for (const char* p = text; *p; ++p) {
        if (static_cast<unsigned char>(*p) >= 0x80) {
            return false;
        }
        key.push_back(*p);
    }
    return true;
}

}  // namespace

// Walks the subtree without recursion and builds a comparison key from local names, attributes and
// text. Formatting with bold and a size of 24 gives "<rPr|><b|><sz|val=24>". A null node gives an
// empty key, so two bars without formatting compare equal. The piece layout has to stay in step
// with semanticText.
Redactor::SemanticKey Redactor::semanticKey(pugi::xml_node node) {
    // The bytes of what semanticText writes, piece for piece.
    SemanticKey key;
    key.bytes.reserve(256);  // a run's formatting, mostly
    std::vector<std::string> attributes;
    for (pugi::xml_node at = node; at;) {
        bool ascii = true;
        if (at.type() == pugi::node_pcdata || at.type() == pugi::node_cdata) {
            key.bytes += "t:";
            ascii = appendAscii(key.bytes, at.value());
        } else if (at.type() == pugi::node_element) {
            attributes.clear();
            for (pugi::xml_attribute attribute : at.attributes()) {
                // Namespace declarations and prefixes stay out of the key, so the same formatting
                // written with another prefix still matches.
                if (!isNamespaceDeclaration(attribute)) {
                    std::string& entry = attributes.emplace_back();
                    ascii = ascii && appendAscii(entry, writtenLocal(attribute.name()).data());
                    entry.push_back('=');
                    ascii = ascii && appendAscii(entry, attribute.value());
                }
            }
            // Attribute order carries no meaning in XML; sorting makes two elements that differ
            // only in that order give one key.
            std::sort(attributes.begin(), attributes.end());
            key.bytes.push_back('<');
            ascii = ascii && appendAscii(key.bytes, writtenLocal(at.name()).data());
            key.bytes.push_back('|');
            for (size_t i = 0; i < attributes.size(); ++i) {
                if (i > 0) {
                    key.bytes.push_back(',');
                }
                key.bytes += attributes[i];
            }
            key.bytes.push_back('>');
        }
        if (!ascii) {
            // One non-ASCII byte anywhere discards the partial bytes and keys the whole node as
            // text, so a key is never half of each form.
            return {false, {}, semanticText(node)};
        }
        pugi::xml_node next = at.first_child();
        // Climbs until an ancestor has a next sibling, but stops at `node`, so the walk never
        // strays into the siblings of the node being keyed.
        for (pugi::xml_node up = at; !next && up && up != node; up = up.parent()) {
            next = up.next_sibling();
        }
        at = next;
    }
    return key;
}

QString Redactor::semanticText(pugi::xml_node node) {
    QString key;
    for (pugi::xml_node at = node; at;) {
        if (at.type() == pugi::node_pcdata || at.type() == pugi::node_cdata) {
            key += QStringLiteral("t:") + fromXml(at.value());
        } else if (at.type() == pugi::node_element) {
            QStringList attributes;
            for (pugi::xml_attribute attribute : at.attributes()) {
                if (!isNamespaceDeclaration(attribute)) {
                    attributes.append(fromXml(writtenLocal(attribute.name()).data()) + QLatin1Char('=') +
                                      fromXml(attribute.value()));
                }
            }
            std::sort(attributes.begin(), attributes.end());
            key += QLatin1Char('<') + localOf(at) + QLatin1Char('|') + attributes.join(QLatin1Char(',')) +
                   QLatin1Char('>');
        }
        // Pre-order: the key of a node is its own part followed by its children's keys.
        pugi::xml_node next = at.first_child();
        for (pugi::xml_node up = at; !next && up && up != node; up = up.parent()) {
            next = up.next_sibling();
        }
        at = next;
    }
    return key;
}

// The range's bookmarkId must already be assigned; the matching end element carries the same id,
// which is what pairs the two.
pugi::xml_node Redactor::bookmarkStart(const Range& range) const {
    pugi::xml_node start = names().wUtf8(workshop_, "bookmarkStart");
    names().setWUtf8(start, "id", std::to_string(range.bookmarkId).c_str());
    names().setWUtf8(start, "name", toXml(range.bookmark).constData());
    return start;
}

pugi::xml_node Redactor::bookmarkEnd(const Range& range) const {
    pugi::xml_node end = names().wUtf8(workshop_, "bookmarkEnd");
    names().setWUtf8(end, "id", std::to_string(range.bookmarkId).c_str());
    return end;
}

// Builds a range's replacement in order: bookmark start, bars and kept breaks, bookmark end. Call
// it once per range, because it moves each used rPr out of its emit's place. A range without emits
// still yields its two bookmark elements.
std::vector<pugi::xml_node> Redactor::close(Range& range) {
    std::vector<pugi::xml_node> nodes{bookmarkStart(range)};
    std::vector<Emit> taken;
    std::optional<SemanticKey> lastKey;
    for (const Emit& entry : range.emits) {
        chargeWork();
        if (entry.keptBreak) {
            taken.push_back(entry);
            // A kept break separates bars: forgetting the key stops the next emit from joining one
            // before the break, which would shift bar units across it.
            lastKey.reset();
            continue;
        }
        SemanticKey key = semanticKey(entry.rPr);
        if (lastKey && *lastKey == key && !taken.empty() && !taken.back().keptBreak) {
            // Equal formatting extends the previous bar, which keeps its first rPr. Counts of 3
            // and 2 become one bar of 5 units, 20 bytes of text.
            taken.back().count += entry.count;
            continue;
        }
        taken.push_back(entry);
        lastKey = std::move(key);
    }
    for (const Emit& entry : taken) {
        if (entry.keptBreak) {
            nodes.push_back(entry.preserved);
            continue;
        }
        pugi::xml_node bar = names().wUtf8(workshop_, "r");
        // The formatting goes in before the text because WordprocessingML wants rPr first in a
        // run.
        bar.append_move(entry.rPr);
        std::string text;
        text.reserve(kBarUnit.size() * size_t(entry.count));
        for (int i = 0; i < entry.count; ++i) {
            text += kBarUnit;
        }
        names().textNode(bar, text);
        nodes.push_back(bar);
        barRuns_.append(bar);
    }
    nodes.push_back(bookmarkEnd(range));
    return nodes;
}

std::uint64_t Redactor::maxBookmarkId() const {
    if (prelude_) {
        // The recorded steps are charged before a stored refusal is rethrown, so using the prelude
        // still counts the work of the scan.
        chargeWork(prelude_->bookmarkSteps);
        if (prelude_->bookmarkRefusal) {
            std::rethrow_exception(prelude_->bookmarkRefusal);
        }
        return prelude_->largestBookmarkId;
    }
    return largestBookmarkId(redacted_->document_element());
}

// Returns 0 when no usable id exists. Starts and ends both count, so an unpaired end also reserves
// its id; negative or unreadable values are passed over.
std::uint64_t largestBookmarkId(pugi::xml_node root) {
    std::uint64_t largest = 0;
    for (pugi::xml_node element = root; element; element = nextElementIn(element, root)) {
        chargeWork();
        if (!(localIs(element, "bookmarkStart") || localIs(element, "bookmarkEnd")) || !isWordElement(element)) {
            continue;
        }
        for (pugi::xml_attribute attribute : element.attributes()) {
            // Matching the resolved name finds the id under whatever prefix the document binds to
            // the Word namespace.
            const auto qname = qnameOfAttribute(element, attribute);
            if (!qname || *qname != QName(ns::w, QStringLiteral("id"))) {
                continue;
            }
            const auto value = bookmarkIdValue(fromXml(attribute.value()));
            if (value && !value->negative) {
                largest = std::max(largest, value->magnitude);
            }
        }
    }
    return largest;
}

void Redactor::mutate() {
    // The tree changes from here on.
    names().forgetLookups();
    lookups_.reset();
    const std::uint64_t largest = maxBookmarkId();
    const std::uint64_t room = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    // The first test guards the subtraction, which is unsigned and would wrap. Refusing here
    // leaves the containers untouched.
    if (largest > room || room - largest < std::uint64_t(ranges_.size())) {
        throw refusal(QStringLiteral("the document's bookmark ids run up to %1, which leaves no room to number "
                                     "the redaction's %2 bookmarks")
                          .arg(largest)
                          .arg(ranges_.size()));
    }
    std::uint64_t next = largest;
    // Every range is numbered before any rewriting, since close writes the ids out. With a largest
    // id of 7, three ranges get 8, 9 and 10.
    for (const auto& range : ranges_) {
        range->bookmarkId = ++next;
    }
    for (const auto& container : containers_) {
        rewrite(*container);
    }
}

// Works from the stored list of children, so the indexes in firstChild and lastChild stay valid
// while nodes are inserted and removed.
void Redactor::rewrite(Container& container) {
    std::vector<bool> covered(container.children.size(), false);
    for (const Range* range : container.ranges) {
        // Both ends are inclusive, and ranges may share a child: setting its flag twice does no
        // harm.
        for (int p = range->firstChild; p <= range->lastChild; ++p) {
            covered[size_t(p)] = true;
        }
    }
    // Each covered child gives way to what replaces it, in place; the
    // children around it stay where they are.
    for (size_t p = 0; p < container.children.size(); ++p) {
        chargeWork();
        if (!covered[p]) {
            continue;
        }
        const pugi::xml_node child = container.children[p];
        if (child.type() == pugi::node_element) {
            // The list is looked up by node identity while the child still exists. A child with no
            // chunks is simply removed.
            std::vector<Chunk>& chunks = chunks_[child.internal_object()];
            // Each range's last chunk in this run, found from the end.
            // (Most runs hold a few chunks: a set only for many.)
            constexpr size_t kFewChunks = 8;
            std::vector<bool> lastOfRange(chunks.size(), false);
            std::unordered_set<const Range*> seen;
            std::vector<const Range*> seenFew;
            // Going backwards, the first sight of a range is its last chunk. For chunks A,
            // remainder, A, B the flags fall on indexes 3 and 2, and index 0 stays unset.
            for (size_t c = chunks.size(); c-- > 0;) {
                chargeWork();
                const Range* owner = chunks[c].range;
                if (!owner) {
                    continue;
                }
                if (chunks.size() > kFewChunks) {
                    lastOfRange[c] = seen.insert(owner).second;
                } else if (std::find(seenFew.begin(), seenFew.end(), owner) == seenFew.end()) {
                    seenFew.push_back(owner);
                    lastOfRange[c] = true;
                }
            }
            for (size_t c = 0; c < chunks.size(); ++c) {
                chargeWork();
                Chunk& chunk = chunks[c];
                if (!chunk.range) {
                    // Moved rather than copied, and before the child is removed, so that the
                    // remainder survives it.
                    container.element.insert_move_before(chunk.remainder, child);
                    continue;
                }
                // Both tests are needed: a range over children 2 to 4 emits nothing at 2 or 3, and
                // its whole replacement once, at its last chunk in 4. The last child therefore has
                // to be an element.
                if (chunk.range->lastChild == int(p) && lastOfRange[c]) {
                    for (pugi::xml_node node : close(*chunk.range)) {
                        container.element.insert_move_before(node, child);
                    }
                }
            }
        }
        // Removed last, because the child is the anchor that keeps the inserted nodes in order.
        container.element.remove_child(child);
    }
}

}  // namespace tressel::word_redaction
