/*
 * Turns the selections into a checked plan for the redaction pass: first ranges of text inside
 * their containers, then chunks of runs owned by a range or by none. Planning runs on a copy of
 * the document, or on a tree handed over with its mapping, and throws a refusal before anything is
 * rewritten when formatting, overlaps, changed text or namespace prefixes stand in the way. Its
 * steps share the ranges, containers and remembered lookups and depend on their order, since each
 * reads what an earlier one stored. Chunking comes after planning, consumes the spans the plan
 * collected and then drops them. The formatting check is one walk over the tree that keeps its own
 * stack of namespace scopes.
 */
#include "word/layered/word_redaction_pass.h"

#include "foundation/refusal_lines.h"
#include "word/layered/word_tree.h"
#include "word/word_graphemes.h"
#include "word/admission/word_schema.h"
#include "word/admission/word_schema_walk.h"
#include "foundation/work_meter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tressel::word_redaction {

qint64 xmlBytesOf(pugi::xml_node element, qint64 cap) {
    qint64 bytes = 0;
    for (pugi::xml_node node = element; node;) {
        if (node.type() == pugi::node_element) {
            // The 3 stands for the angle brackets and slash of `<name/>`. For an attribute the 4
            // below covers the space, the equals sign and two quotes, so `w:val="1"` adds 5 + 1 +
            // 4 = 10.
            bytes += qint64(std::strlen(node.name())) + 3;
            for (pugi::xml_attribute attribute : node.attributes()) {
                bytes += qint64(std::strlen(attribute.name())) + qint64(std::strlen(attribute.value())) + 4;
            }
        } else {
            bytes += qint64(std::strlen(node.value()));
        }
        // The answer past the cap is exactly cap + 1, so a caller may compare it with the cap but
        // must not report it as the real size.
        if (bytes > cap) {
            return cap + 1;
        }
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        // The climb stops at the element measured, so its own following siblings are not counted.
        // A node without children goes straight to its sibling or up.
        while (node != element && !node.next_sibling()) {
            node = node.parent();
        }
        node = node == element ? pugi::xml_node() : node.next_sibling();
    }
    return bytes;
}

namespace {

// The namespace lookups of a walk that goes down and up a tree one element
// at a time. Each element the walk is inside keeps, for the last prefix
// asked below it, where that prefix is declared as seen from it and how many
// attributes the plain lookup looks at from there up: a lookup answers and
// charges what boundNamespace would, without going up to a root of dozens of
// declarations every time.
class ScopedLookups {
public:
    // Must be paired with leave() as the walk goes down and up; an element left on the stack would
    // lend its declarations to nodes outside it.
    void enter(pugi::xml_node element) { frames_.push_back(Frame{element, false, {}, nullptr, 0, 0}); }
    void leave() { frames_.pop_back(); }

    // What boundNamespace(element, prefix) answers, for an element whose
    // parent is the element last entered (or the root, with none entered).
    const char* bound(pugi::xml_node element, std::string_view prefix) {
        std::uint64_t looked = 0;
        // The element asked about has no frame yet, so its own declarations are looked at first
        // and an answer found there is not remembered.
        const char* found = ownNamespaceDeclaration(element, prefix, looked);
        if (!found) {
            // Up the frames, innermost first, to one that knows the answer or
            // declares the prefix itself; then every frame passed learns it,
            // outermost first, with what the plain lookup looks at from there.
            size_t first = 0;
            // Attributes looked at from the frame that answers upwards; 0 when the search ends at
            // a declaration or runs out of frames, because the loop below then adds each frame's
            // own count.
            std::uint64_t sum = 0;
            for (size_t i = frames_.size(); i > 0; --i) {
                Frame& frame = frames_[i - 1];
                if (frame.known && frame.prefix == prefix) {
                    found = frame.found;
                    sum = frame.looked;
                    // The frame that knew the answer needs no update, so learning starts at the
                    // one below it. A frame that declares the prefix has yet to learn it, hence i
                    // - 1 there. When no frame answers, first stays 0 and every frame learns that
                    // the prefix is undeclared.
                    first = i;
                    break;
                }
                // Cleared because the frame may still hold the count of an earlier lookup for
                // another prefix.
                frame.own = 0;
                if ((found = ownNamespaceDeclaration(frame.node, prefix, frame.own))) {
                    first = i - 1;
                    break;
                }
            }
            // Sums grow from the outside in: if the outermost frame looked at 30 attributes and
            // the next at 2, they remember 30 and 32. A later lookup can then stop at either one
            // and still charge the full distance.
            for (size_t i = first; i < frames_.size(); ++i) {
                Frame& frame = frames_[i];
                sum += frame.own;
                frame.known = true;
                frame.prefix = prefix;
                frame.found = found;
                frame.looked = sum;
            }
            looked += sum;
        }
        // Sixteen attributes looked at make one unit of work, rounded down: 40 charge 2, 15 charge
        // nothing.
        chargeWork(looked / 16);
        // An empty declaration such as `xmlns=""` takes the binding away, so it is answered like
        // an undeclared prefix. It still ends the search above, since it hides any outer
        // declaration.
        return found && *found ? found : nullptr;
    }

private:
    struct Frame {
        pugi::xml_node node;
        // Tells a remembered "declared nowhere", where found is null, from a frame not asked yet.
        bool known = false;
        // A view, not a copy: the bytes it points at must stay in place while the frame is on the
        // stack, so the tree's names must not change during the walk.
        std::string_view prefix;
        const char* found = nullptr;
        std::uint64_t looked = 0;  // from this element up to the declaration
        std::uint64_t own = 0;     // on this element itself, in the lookup under way
    };

    std::vector<Frame> frames_;
};

}  // namespace

// Refuses a run's or paragraph's formatting in `document` past
// layered::maxFormattingBytes, naming the paragraph it is in. One walk, each
// node visited once; formatting is measured whole and not entered.
void checkFormattingSizes(const pugi::xml_document& document) {
    // Counts the `w:p` elements begun so far in document order, nested ones included; it is used
    // for the refusal's wording.
    qint64 paragraph = 0;
    ScopedLookups scopes;
    auto isWord = [&scopes](pugi::xml_node element) {
        const char* found = scopes.bound(element, writtenPrefix(element.name()));
        return found && utf8Equals(found, ns::w);
    };
    pugi::xml_node node = document.document_element();
    while (node) {
        chargeWork();
        bool enter = true;
        if (node.type() == pugi::node_element) {
            const std::string_view local = writtenLocal(node.name());
            // The local name is compared first, so the namespace is looked up just for the few
            // elements that could matter.
            if ((local == "rPr" || local == "pPr") && isWord(node)) {
                // A `w:rPr` inside a `w:pPr` is therefore measured as part of that `w:pPr` and not
                // a second time by itself.
                enter = false;
                if (xmlBytesOf(node, layered::maxFormattingBytes) > layered::maxFormattingBytes) {
                    const QString place = paragraph > 0 ? QStringLiteral("paragraph %1").arg(paragraph)
                                                        : QStringLiteral("the document before its first paragraph");
                    throw refusal(QStringLiteral("the formatting `w:%1` in %2 of the main document takes more than "
                                                 "the %3 of XML Tressel accepts for one run's or paragraph's "
                                                 "formatting")
                                      .arg(QString::fromLatin1(local.data(), qsizetype(local.size())), place,
                                           readableSize(layered::maxFormattingBytes)));
                }
            } else if (local == "p" && isWord(node)) {
                ++paragraph;
            }
        }
        if (enter && node.first_child()) {
            scopes.enter(node);
            node = node.first_child();
            continue;
        }
        while (node && !node.next_sibling()) {
            node = node.parent();
            // Each element climbed back to was entered on the way down, so one frame goes for
            // each. The document node above the root was not entered and is passed over, which
            // keeps the stack balanced.
            if (node.type() == pugi::node_element) {
                scopes.leave();
            }
        }
        if (node) {
            node = node.next_sibling();
        }
    }
}

// Runs once per Redactor: the values it sets are SetOnce and throw when set again. The order
// matters, as the prefix choice needs the containers plan() collects, and the scope check needs
// the names and lookups that choice creates.
void Redactor::planStage() {
    if (prelude_) {
        // A walk taken ahead still counts as work here, and the refusal it stored is thrown at the
        // point where the walk would have thrown it.
        chargeWork(prelude_->formattingSteps);
        if (prelude_->formattingRefusal) {
            std::rethrow_exception(prelude_->formattingRefusal);
        }
    } else {
        checkFormattingSizes(document_);
    }
    // A Redactor given its own tree already holds it together with its mapping; otherwise a deep
    // copy is made and the source document stays unchanged.
    if (!redacted_) {
        auto copy = std::make_unique<pugi::xml_document>();
        copy->reset(document_);
        redacted_ = std::move(copy);
        // The copy maps as its source does: a mapping at hand is carried over
        // rather than the body walked and its text held a second time.
        mapping_ = mappingOfDocument_ ? WordTextMapper::retarget(*mappingOfDocument_, document_, *redacted_)
                                      : WordTextMapper::extract(*redacted_);
    }
    // Appended beside the root and after it, so document_element() still finds the document's own
    // root. The mapping is made before this, and run() removes the node before handing the tree
    // over.
    workshop_ = redacted_->append_child("tressel-workshop");

    const pugi::xml_node root = redacted_->document_element();
    rootBindings_.set(inScopeBindings(root));
    const auto sorted = WordPrefixes::of(*rootBindings_);
    if (!sorted) {
        throw refusal(QStringLiteral("the document does not bind the WordprocessingML namespace, so it is not a "
                                     "Word document Tressel can redact"));
    }
    sortedPrefixes_.set(*sorted);
    checkOverlaps();
    checkOriginalText();
    plan();
    chooseWordPrefixes();
    checkPrefixScopes();
    planLabels();
}

// With byEndToo false, selections with the same start keep the order the caller gave them, because
// the sort is stable.
QList<WordSelection> Redactor::sortedSelections(bool byEndToo) const {
    QList<WordSelection> sorted = selections_;
    std::stable_sort(sorted.begin(), sorted.end(), [&](const WordSelection& a, const WordSelection& b) {
        return a.start != b.start ? a.start < b.start : (byEndToo && a.end < b.end);
    });
    return sorted;
}

// Comparing neighbours is enough once they are sorted by start. Ends are exclusive, so 10–20 and
// 20–30 may touch. Sorting by end as well puts an empty 5–5 before 5–9, which passes; the other
// way round, 5 < 9 would be refused.
void Redactor::checkOverlaps() const {
    const QList<WordSelection> sorted = sortedSelections(true);
    for (qsizetype i = 1; i < sorted.size(); ++i) {
        if (sorted[i].start < sorted[i - 1].end) {
            throw refusal(QStringLiteral("the selections for %1 and %2 overlap — each character can belong to "
                                         "only one section")
                              .arg(sorted[i - 1].section, sorted[i].section));
        }
    }
}

void Redactor::checkOriginalText() const {
    QStringList details;
    const QString& flat = mapping_->flatText();
    for (const WordSelection& s : selections_) {
        // Positions outside the text or reversed have no text to compare, so they add no detail to
        // this refusal.
        if (s.start < 0 || s.end < s.start || s.end > flat.size()) {
            continue;
        }
        if (QStringView(flat).mid(s.start, s.end - s.start) != s.originalText) {
            details.append(QStringLiteral("the selection for %1 no longer covers the text it was made over — "
                                          "characters %2–%3 of this document are not what was selected, so the "
                                          "document changed between the selection and the duzi; select the text "
                                          "again")
                               .arg(s.section)
                               .arg(s.start)
                               .arg(s.end));
        }
    }
    // Thrown after the loop so that one refusal names every selection whose text differs.
    if (!details.isEmpty()) {
        throw refusal(details);
    }
}

Container& Redactor::containerOf(pugi::xml_node element) {
    const auto found = containerIndex_.find(element.internal_object());
    if (found != containerIndex_.end()) {
        return *containers_[found->second];
    }
    // Held by pointer, so the reference returned stays valid while later containers make the
    // vector grow.
    auto container = std::make_unique<Container>();
    container->element = element;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        container->positions.emplace_back(child.internal_object(), int(container->children.size()));
        container->children.push_back(child);
    }
    // Sorted by node address, not document order, so that positionOf can search by halves;
    // children keeps the document order.
    std::sort(container->positions.begin(), container->positions.end());
    containerIndex_.emplace(element.internal_object(), containers_.size());
    containers_.push_back(std::move(container));
    return *containers_.back();
}

int Redactor::positionOf(const Container& container, pugi::xml_node run) const {
    // Climbs until the node is a direct child of the container: a run inside a hyperlink gets the
    // hyperlink's position, a run directly in the paragraph its own.
    for (pugi::xml_node node = run; node; node = node.parent()) {
        if (node.parent() == container.element) {
            // Positions start at 0, so the pair (node, 0) sorts at or just before the child's own
            // entry and the search lands on it: for a child at position 4 it finds (node, 4). This
            // relies on the container's children being unchanged since containerOf listed them.
            const auto found = std::lower_bound(container.positions.begin(), container.positions.end(),
                                                std::make_pair(node.internal_object(), 0));
            return found->second;
        }
    }
    throw std::logic_error("span is not under its own container");
}

void Redactor::plan() {
    const QList<WordSelection> sorted = sortedSelections(false);
    QHash<QString, int> counters;
    QStringList sectionsInOrder;
    for (const WordSelection& selection : sorted) {
        const int number = sectionNumberOf(selection.section);
        // The section is entered with 0 before its selections are resolved, so one that yields no
        // range can still be found and refused below.
        if (!counters.contains(selection.section)) {
            counters.insert(selection.section, 0);
            sectionsInOrder.append(selection.section);
        }
        for (const SelectedRange& selected : mapping_->resolveSelection(selection.start, selection.end)) {
            auto range = std::make_unique<Range>();
            range->section = selection.section;
            range->sectionNumber = number;
            // Numbered per section across its selections, in order of their starts: two selections
            // of one section giving 2 and 1 ranges get the indexes 0, 1 and 2. The bookmark name
            // is built from this index, which keeps the ranges of a section apart.
            range->index = counters[selection.section]++;
            range->bookmark = anchorNameOf(number, range->index);
            range->container = selected.container;
            range->spans = selected.spans;
            ranges_.push_back(std::move(range));
        }
    }
    QStringList empty;
    for (const QString& section : sectionsInOrder) {
        // A section is refused when none of its selections gave a range; one selection over a mere
        // paragraph break does no harm beside another that has text.
        if (counters.value(section) == 0) {
            empty.append(QStringLiteral("the selection for %1 contains no redactable text — it covers only a "
                                        "paragraph, row or cell break")
                             .arg(section));
        }
    }
    if (!empty.isEmpty()) {
        throw refusal(empty);
    }
    for (const auto& range : ranges_) {
        Container& container = containerOf(range->container);
        // The first and last span give the stretch of children the range covers, both ends
        // included, so a range must have at least one span and hold its spans in document order.
        // The container keeps a bare pointer, which ranges_ owns.
        range->firstChild = positionOf(container, range->spans.front().run);
        range->lastChild = positionOf(container, range->spans.back().run);
        container.ranges.push_back(range.get());
    }
}

// Whether `prefix` means the main namespace at `element`, as
// lookupNamespace(element, prefix) == ns::w says.
bool Redactor::bindsWord(pugi::xml_node element, const QString& prefix) const {
    // Holds the UTF-8 the view below points at, so it must live through the lookup. An empty
    // prefix asks for the default namespace. The lookups exist from chooseWordPrefixes on, so this
    // cannot be called earlier.
    const QByteArray raw = toXml(prefix);
    const char* bound = lookups_->boundNamespace(element, std::string_view(raw.constData(), size_t(raw.size())));
    return bound && utf8Equals(bound, ns::w);
}

void Redactor::chooseWordPrefixes() {
    // The tree is only read until the rewrite (new nodes wait in the
    // workshop, beside it): its lookups are remembered till then.
    lookups_ = std::make_shared<RememberedLookups>();
    const QString w = QStringLiteral("w");
    // Plain `w` is used if it means the main namespace at the root and in every container. One
    // container that rebinds it moves the whole pass to the prefixes found at the root, since a
    // single writer serves all places.
    bool canonical = rootBindings_->value(w) == ns::w;
    for (size_t i = 0; canonical && i < containers_.size(); ++i) {
        canonical = bindsWord(containers_[i]->element, w);
    }
    WordPrefixes choice = canonical ? WordPrefixes{w, w, false} : *sortedPrefixes_;
    names_.set(std::make_shared<WordNameWriter>(choice, *rootBindings_));
    names().rememberLookups(lookups_);
}

const WordEffectiveText& Redactor::textOf(pugi::xml_node element) const {
    // Measured at the first request and kept, so a `w:t` cut by many ranges is measured once. The
    // text sits behind a pointer and the reference stays valid as the map grows.
    auto& text = texts_[element.internal_object()];
    if (!text) {
        text = std::make_unique<WordEffectiveText>(element);
    }
    return *text;
}

void Redactor::checkPrefixScopes() const {
    QStringList details;
    auto who = [](const std::optional<QString>& prefix) {
        return prefix ? QStringLiteral("`%1` prefix").arg(*prefix) : QStringLiteral("default namespace");
    };
    for (const auto& container : containers_) {
        const pugi::xml_node element = container->element;
        const auto& word = names().wordPrefix();
        // No prefix means the names are written in the default namespace, which is looked up as
        // the empty prefix.
        if (!bindsWord(element, word.value_or(QString()))) {
            const QString line = QStringLiteral("the %1 is rebound inside this document, so Tressel cannot "
                                                "write the redaction bars and bookmarks where the redaction needs "
                                                "them")
                                     .arg(who(word));
            // Many containers may share the same trouble; the line is reported once.
            if (!details.contains(line)) {
                details.append(line);
            }
        }
        // Attributes need a prefix of their own check when it differs from the elements' prefix,
        // just tested, and when the writer does not declare it itself.
        const QString& attribute = names().attributePrefix();
        if (!names().declaresAttributePrefix() && std::optional<QString>(attribute) != word &&
            !bindsWord(element, attribute)) {
            const QString line = QStringLiteral("the %1 is rebound inside this document, so Tressel cannot "
                                                "write their attributes where the redaction needs them")
                                     .arg(who(attribute));
            if (!details.contains(line)) {
                details.append(line);
            }
        }
    }
    if (!details.isEmpty()) {
        throw refusal(details);
    }
}

void Redactor::planLabels() {
    for (const auto& range : ranges_) {
        pugi::xml_node sdt;
        // Goes up from the container, itself included, and stops at the nearest `w:sdt`, so in
        // nested controls a range belongs to the innermost one.
        for (pugi::xml_node node = range->container; node && node.type() == pugi::node_element;
             node = node.parent()) {
            if (localIs(node, "sdt") && isWordElement(node)) {
                sdt = node;
                break;
            }
        }
        if (!sdt) {
            continue;
        }
        range->control = sdt;
        auto found = controlIndex_.find(sdt.internal_object());
        if (found == controlIndex_.end()) {
            found = controlIndex_.emplace(sdt.internal_object(), controls_.size()).first;
            controls_.push_back({sdt, {}, {}});
        }
        Control& control = controls_[found->second];
        // Each section is listed once, in the order first met: ranges of A, B and A leave A and B.
        // planOnly() counts a control with more than one section as dropped and one with a single
        // section as sealed.
        if (!control.seen.contains(range->section)) {
            control.seen.insert(range->section);
            control.sections.append(range->section);
        }
    }
}

// Needs the containers, positions and names of planStage(), and works once, as it gives the spans
// away at the end.
void Redactor::chunkAll() {
    // The spans of every range by the element they select, once.
    for (const auto& range : ranges_) {
        for (const SelectedSpan& span : range->spans) {
            spansByElement_[span.element.internal_object()].push_back({range.get(), span});
        }
    }
    for (const auto& container : containers_) {
        // The ranges covering each child: selections do not overlap, so a
        // child lies under several ranges only when they cut the one run it
        // is, and this list is as long as the children and ranges together.
        std::vector<std::pair<int, Range*>> covered;
        for (Range* range : container->ranges) {
            for (int p = range->firstChild; p <= range->lastChild; ++p) {
                chargeWork();
                covered.emplace_back(p, range);
            }
        }
        // Stable, so ranges that meet in one child stay in the order the container lists them:
        // with X over children 2–4 and Y over 4–6, child 4 gets X and then Y.
        std::stable_sort(covered.begin(), covered.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t at = 0; at < covered.size();) {
            const int position = covered[at].first;
            std::vector<Range*> covering;
            for (; at < covered.size() && covered[at].first == position; ++at) {
                covering.push_back(covered[at].second);
            }
            const pugi::xml_node child = container->children[size_t(position)];
            // Text or comments standing between covered children have nothing to cut and get no
            // chunk list.
            if (child.type() != pugi::node_element) {
                continue;
            }
            std::vector<Chunk>& list = chunks_[child.internal_object()];
            if (isWordElement(child, QStringLiteral("hyperlink"))) {
                if (covering.size() != 1) {
                    throw std::logic_error("a hyperlink is claimed by other than one range");
                }
                // A hyperlink is taken whole by its one range: the chunk has no items, and it is
                // not entered in the range's owned list, which is for cut runs.
                list.push_back({covering.front(), {}, {}});
                continue;
            }
            list = chunkRun(child, covering);
            // A run can lie between a range's first and last child without any of its content
            // being selected. Its list is emptied, so it holds no chunk that belongs to a range.
            if (std::none_of(list.begin(), list.end(), [](const Chunk& c) { return c.range != nullptr; })) {
                list.clear();
            }
            std::optional<QString> owner;
            for (size_t c = 0; c < list.size(); ++c) {
                Range* range = list[c].range;
                if (!range) {
                    continue;
                }
                // Owned chunks are recorded by index, so the list must be final here; adding or
                // removing chunks later would shift what the index means.
                range->owned.emplace_back(child, c);
                if (!owner) {
                    owner = range->section;
                } else if (*owner != range->section) {
                    sharedRuns_.insert(child.internal_object());
                }
            }
        }
    }
    // Every span has found its chunk.
    spansByElement_ = {};
    for (const auto& range : ranges_) {
        range->spans = {};
    }
}

// Splits a run's content into chunks in document order, where neighbouring items of one owner
// share a chunk. A selected tab followed by selected text of the same range gives one chunk; an
// unselected piece between them would make three.
std::vector<Chunk> Redactor::chunkRun(pugi::xml_node child, const std::vector<Range*>& covering) {
    std::vector<Chunk> chunks;
    auto add = [&](Range* owner, Item item) {
        if (chunks.empty() || chunks.back().range != owner) {
            chunks.push_back({owner, {}, {}});
        }
        chunks.back().items.push_back(item);
    };
    // Most runs lie under one range or a few: a set only for many.
    constexpr size_t kFewRanges = 8;
    std::unordered_set<const Range*> coveringSet;
    if (covering.size() > kFewRanges) {
        coveringSet.insert(covering.begin(), covering.end());
    }
    auto isCovering = [&](const Range* range) {
        return covering.size() > kFewRanges ? coveringSet.count(range) > 0
                                            : std::find(covering.begin(), covering.end(), range) != covering.end();
    };
    for (pugi::xml_node element = child.first_child(); element; element = element.next_sibling()) {
        chargeWork();
        // Formatting is not content and stays out of the items, so it can neither be selected nor
        // split a chunk.
        if (element.type() != pugi::node_element || names().isWord(element, "rPr")) {
            continue;
        }
        const auto found = spansByElement_.find(element.internal_object());
        if (!names().isWord(element, "t")) {
            // A token is one character: at most one range selects it.
            Range* owner = nullptr;
            if (found != spansByElement_.end()) {
                for (const auto& [range, span] : found->second) {
                    if (span.kind == SelectedSpan::Kind::Token && isCovering(range)) {
                        owner = range;
                        break;
                    }
                }
            }
            // An unselected token is added too, with no owner, so that the chunks account for all
            // of the run's element content but its formatting.
            add(owner, {element, false, 0, 0});
            continue;
        }
        std::vector<std::pair<Range*, SelectedSpan>> spans;
        if (found != spansByElement_.end()) {
            for (const auto& entry : found->second) {
                if (entry.second.kind == SelectedSpan::Kind::Text && isCovering(entry.first)) {
                    spans.push_back(entry);
                }
            }
        }
        std::stable_sort(spans.begin(), spans.end(),
                         [](const auto& a, const auto& b) { return a.second.from < b.second.from; });
        chargeWork(spans.size());
        // The length of the effective text, which the spans' offsets are counted in, not of the
        // string as written in the XML.
        const qsizetype length = textOf(element).size();
        qsizetype at = 0;
        // Fills the gaps between spans with unowned pieces. For a text of 10 with spans 2–4 and
        // 7–9 the pieces are 0–2, 2–4, 4–7, 7–9 and, from the check after the loop, 9–10. A span
        // over 0–10 gives one piece and no rest. The spans must be sorted and apart for this to
        // cover each character once.
        for (const auto& [range, span] : spans) {
            if (at < span.from) {
                add(nullptr, {element, true, at, span.from});
            }
            add(range, {element, true, span.from, span.to});
            at = span.to;
        }
        if (at < length) {
            add(nullptr, {element, true, at, length});
        }
    }
    return chunks;
}

}  // namespace tressel::word_redaction
