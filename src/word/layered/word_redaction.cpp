#include "word/layered/word_redaction.h"

#include <QSet>

#include "foundation/work_meter.h"
#include "office/office_namespaces.h"
#include "sealing/text_redaction.h"
#include "word/admission/word_schema.h"
#include "word/admission/word_schema_walk.h"
#include "word/docx_duzi_exception.h"
#include "word/layered/word_name_writer.h"
#include "word/layered/word_text_mapping.h"
#include "word/layered/word_tree.h"
#include "word/word_graphemes.h"
#include "word/word_package.h"
#include "word/word_part_names.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tressel {

namespace {

DocxDuziException refusal(const QStringList& details) {
    return DocxDuziException(docx::unsupportedFeature, docx::cannotBeSafelyRedacted, details);
}

DocxDuziException refusal(const QString& detail) { return refusal(QStringList{detail}); }

using Key = NamespaceBindings::Key;

QString localOf(pugi::xml_node node) { return fromXml(writtenLocal(node.name()).data()); }

bool localIs(pugi::xml_node node, std::string_view local) { return writtenLocal(node.name()) == local; }

// Whether an attribute of `element` is in the markup-compatibility namespace:
// through its prefix, or, unprefixed, through the default namespace in scope.
bool isCompatibilityAttribute(pugi::xml_node element, pugi::xml_attribute attribute) {
    const std::string_view prefix = writtenPrefix(attribute.name());
    if (prefix == "xml" || prefix == "xmlns") {
        return false;
    }
    const char* bound = boundNamespace(element, prefix);
    return bound && utf8Equals(bound, ns::mc);
}

const std::vector<QString>& runPropertyOrder() {
    static const std::vector<QString> order = {
        "rStyle", "rFonts",  "b",         "bCs",      "i",       "iCs",    "caps",     "smallCaps", "strike", "dstrike",
        "outline", "shadow", "emboss",    "imprint",  "noProof", "snapToGrid", "vanish", "webHidden", "color", "spacing",
        "w",      "kern",    "position",  "sz",       "szCs",    "highlight", "u",      "effect",   "bdr",     "shd",
        "fitText", "vertAlign", "rtl",    "cs",       "em",      "lang",   "eastAsianLayout", "specVanish", "oMath"};
    return order;
}

int runPropertyRank(const QString& local) {
    static const QHash<QString, int> ranks = [] {
        QHash<QString, int> map;
        const auto& order = runPropertyOrder();
        for (size_t i = 0; i < order.size(); ++i) {
            map.insert(order[i], int(i));
        }
        return map;
    }();
    return ranks.value(local, int(runPropertyOrder().size()));
}

const QString kBarUnit = QStringLiteral("x\u200b");

// The bytes `element` takes as XML at the least (names, attributes, text;
// an element as `<name/>`, no escapes), counted no further than just past
// `cap`: the walk ends there.
qint64 xmlBytesOf(pugi::xml_node element, qint64 cap) {
    qint64 bytes = 0;
    for (pugi::xml_node node = element; node;) {
        if (node.type() == pugi::node_element) {
            bytes += qint64(std::strlen(node.name())) + 3;
            for (pugi::xml_attribute attribute : node.attributes()) {
                bytes += qint64(std::strlen(attribute.name())) + qint64(std::strlen(attribute.value())) + 4;
            }
        } else {
            bytes += qint64(std::strlen(node.value()));
        }
        if (bytes > cap) {
            return cap + 1;
        }
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node != element && !node.next_sibling()) {
            node = node.parent();
        }
        node = node == element ? pugi::xml_node() : node.next_sibling();
    }
    return bytes;
}

// Refuses a run's or paragraph's formatting in `document` past
// layered::maxFormattingBytes, naming the paragraph it is in. One walk, each
// node visited once; formatting is measured whole and not entered.
void checkFormattingSizes(const pugi::xml_document& document) {
    qint64 paragraph = 0;
    pugi::xml_node node = document.document_element();
    while (node) {
        chargeWork();
        bool enter = true;
        if (node.type() == pugi::node_element) {
            const std::string_view local = writtenLocal(node.name());
            if ((local == "rPr" || local == "pPr") && isWordElement(node)) {
                enter = false;
                if (xmlBytesOf(node, layered::maxFormattingBytes) > layered::maxFormattingBytes) {
                    const QString place = paragraph > 0 ? QStringLiteral("paragraph %1").arg(paragraph)
                                                        : QStringLiteral("the document before its first paragraph");
                    throw refusal(QStringLiteral("the formatting `w:%1` in %2 of the main document takes more than "
                                                 "the %3 bytes of XML Tressel accepts for one run's or paragraph's "
                                                 "formatting")
                                      .arg(QString::fromLatin1(local.data(), qsizetype(local.size())), place)
                                      .arg(layered::maxFormattingBytes));
                }
            } else if (local == "p" && isWordElement(node)) {
                ++paragraph;
            }
        }
        if (enter && node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && !node.next_sibling()) {
            node = node.parent();
        }
        if (node) {
            node = node.next_sibling();
        }
    }
}

QString sectionOfName(const std::optional<QString>& prefix) { return prefix ? *prefix : QStringLiteral("xmlns"); }

// Prefix-to-namespace bindings with a conflict check.
class BindingMap {
public:
    void bind(const Key& prefix, const QString& uri) {
        const auto found = entries_.find(prefix);
        if (found != entries_.end()) {
            if (found->second != uri) {
                throw refusal(QStringLiteral("the prefix `%1` is bound to two different namespaces inside one "
                                             "selection, which Tressel cannot seal")
                                  .arg(sectionOfName(prefix)));
            }
            return;
        }
        entries_.emplace(prefix, uri);
        order_.insertIfAbsent(prefix, uri);
    }
    const NamespaceBindings& bindings() const { return order_; }

private:
    std::map<Key, QString> entries_;
    NamespaceBindings order_;
};

struct Item {
    pugi::xml_node element;
    bool piece = false;  // a part of a w:t
    qsizetype from = 0;
    qsizetype to = 0;
};

struct Range;

struct Chunk {
    Range* range = nullptr;  // nothing for unselected pieces
    std::vector<Item> items;
    pugi::xml_node remainder;
};

struct Emit {
    bool keptBreak = false;
    pugi::xml_node rPr;        // a bar
    int count = 0;
    pugi::xml_node preserved;  // a kept break
};

struct Range {
    QString section;
    int sectionNumber = 0;
    QString bookmark;
    int index = 0;
    pugi::xml_node container;
    QList<SelectedSpan> spans;
    int firstChild = 0;
    int lastChild = 0;
    pugi::xml_node control;
    std::optional<WordSdtLabels> labels;
    QString runsXml;
    QList<WordFragmentRel> rels;
    std::uint64_t bookmarkId = 0;
    std::vector<pugi::xml_node> touched;
    std::vector<pugi::xml_node> sealed;
    std::vector<std::pair<Key, QString>> carriedBindings;
    std::vector<Emit> emits;
    std::unique_ptr<pugi::xml_document> fragment;  // holds the sealed copies while its wrapper is built
    // The chunks of cut runs this range owns, in document order: the run
    // and the chunk's index in that run's list.
    std::vector<std::pair<pugi::xml_node, size_t>> owned;
};

struct Container {
    pugi::xml_node element;
    std::vector<pugi::xml_node> children;  // every child node, in order
    std::unordered_map<pugi::xml_node_struct*, int> positions;
    std::vector<Range*> ranges;
};

struct Control {
    pugi::xml_node element;
    QStringList sections;
    QSet<QString> seen;  // `sections` as a set
};

// A value assigned exactly once.
template <typename T>
class SetOnce {
public:
    void set(T value) {
        if (value_) {
            throw std::logic_error("a value of the redaction pass was set twice");
        }
        value_ = std::move(value);
    }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return &*value_; }

private:
    std::optional<T> value_;
};

class Redactor {
public:
    Redactor(const pugi::xml_document& document, const QList<WordSelection>& selections,
             const WordRelationships& hyperlinkRels, const WordTextMapping* mappingOfDocument = nullptr)
        : document_(document), selections_(selections), hyperlinkRels_(hyperlinkRels),
          mappingOfDocument_(mappingOfDocument) {}

    WordRedactionResult run() {
        planStage();
        chunkAll();
        buildFragments();
        mutate();
        stripLabels();
        WordRedactionResult result;
        result.fragments = fragments();
        result.barRuns = barRuns_;
        workshop_.parent().remove_child(workshop_);
        result.redacted = std::move(redacted_);
        return result;
    }

    DocxRedactionPlan planOnly() {
        planStage();
        chunkAll();
        buildFragments();
        DocxRedactionPlan plan;
        for (const Control& control : controls_) {
            (control.sections.size() > 1 ? plan.droppedLabelControls : plan.sealedLabelControls) += 1;
        }
        return plan;
    }

private:
    // ---- planning ----------------------------------------------------------

    void planStage() {
        checkFormattingSizes(document_);
        auto copy = std::make_unique<pugi::xml_document>();
        copy->reset(document_);
        redacted_ = std::move(copy);
        // The copy maps as its source does: a mapping at hand is carried over
        // rather than the body walked and its text held a second time.
        mapping_ = mappingOfDocument_ ? WordTextMapper::retarget(*mappingOfDocument_, document_, *redacted_)
                                      : WordTextMapper::extract(*redacted_);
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

    QList<WordSelection> sortedSelections(bool byEndToo) const {
        QList<WordSelection> sorted = selections_;
        std::stable_sort(sorted.begin(), sorted.end(), [&](const WordSelection& a, const WordSelection& b) {
            return a.start != b.start ? a.start < b.start : (byEndToo && a.end < b.end);
        });
        return sorted;
    }

    void checkOverlaps() const {
        const QList<WordSelection> sorted = sortedSelections(true);
        for (qsizetype i = 1; i < sorted.size(); ++i) {
            if (sorted[i].start < sorted[i - 1].end) {
                throw refusal(QStringLiteral("the selections for %1 and %2 overlap — each character can belong to "
                                             "only one section")
                                  .arg(sorted[i - 1].section, sorted[i].section));
            }
        }
    }

    void checkOriginalText() const {
        QStringList details;
        const QString& flat = mapping_->flatText();
        for (const WordSelection& s : selections_) {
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
        if (!details.isEmpty()) {
            throw refusal(details);
        }
    }

    Container& containerOf(pugi::xml_node element) {
        const auto found = containerIndex_.find(element.internal_object());
        if (found != containerIndex_.end()) {
            return *containers_[found->second];
        }
        auto container = std::make_unique<Container>();
        container->element = element;
        for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
            container->positions.emplace(child.internal_object(), int(container->children.size()));
            container->children.push_back(child);
        }
        containerIndex_.emplace(element.internal_object(), containers_.size());
        containers_.push_back(std::move(container));
        return *containers_.back();
    }

    int positionOf(const Container& container, pugi::xml_node run) const {
        for (pugi::xml_node node = run; node; node = node.parent()) {
            if (node.parent() == container.element) {
                return container.positions.at(node.internal_object());
            }
        }
        throw std::logic_error("span is not under its own container");
    }

    void plan() {
        const QList<WordSelection> sorted = sortedSelections(false);
        QHash<QString, int> counters;
        QStringList sectionsInOrder;
        for (const WordSelection& selection : sorted) {
            const int number = sectionNumberOf(selection.section);
            if (!counters.contains(selection.section)) {
                counters.insert(selection.section, 0);
                sectionsInOrder.append(selection.section);
            }
            for (const SelectedRange& selected : mapping_->resolveSelection(selection.start, selection.end)) {
                auto range = std::make_unique<Range>();
                range->section = selection.section;
                range->sectionNumber = number;
                range->index = counters[selection.section]++;
                range->bookmark = anchorNameOf(number, range->index);
                range->container = selected.container;
                range->spans = selected.spans;
                ranges_.push_back(std::move(range));
            }
        }
        QStringList empty;
        for (const QString& section : sectionsInOrder) {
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
            range->firstChild = positionOf(container, range->spans.front().run);
            range->lastChild = positionOf(container, range->spans.back().run);
            container.ranges.push_back(range.get());
        }
    }

    void chooseWordPrefixes() {
        const QString w = QStringLiteral("w");
        bool canonical = rootBindings_->value(w) == ns::w;
        for (size_t i = 0; canonical && i < containers_.size(); ++i) {
            canonical = lookupNamespace(containers_[i]->element, w) == ns::w;
        }
        WordPrefixes choice = canonical ? WordPrefixes{w, w, false} : *sortedPrefixes_;
        names_.set(std::make_shared<WordNameWriter>(choice, *rootBindings_));
    }

    const WordNameWriter& names() const { return **names_; }

    const WordEffectiveText& textOf(pugi::xml_node element) const {
        auto& text = texts_[element.internal_object()];
        if (!text) {
            text = std::make_unique<WordEffectiveText>(element);
        }
        return *text;
    }

    void checkPrefixScopes() const {
        QStringList details;
        auto who = [](const std::optional<QString>& prefix) {
            return prefix ? QStringLiteral("`%1` prefix").arg(*prefix) : QStringLiteral("default namespace");
        };
        for (const auto& container : containers_) {
            const pugi::xml_node element = container->element;
            const auto& word = names().wordPrefix();
            if (lookupNamespace(element, word.value_or(QString())) != ns::w) {
                const QString line = QStringLiteral("the %1 is rebound inside this document, so Tressel cannot "
                                                    "write the redaction bars and bookmarks where the redaction needs "
                                                    "them")
                                         .arg(who(word));
                if (!details.contains(line)) {
                    details.append(line);
                }
            }
            const QString& attribute = names().attributePrefix();
            if (!names().declaresAttributePrefix() && std::optional<QString>(attribute) != word &&
                lookupNamespace(element, attribute) != ns::w) {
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

    void planLabels() {
        for (const auto& range : ranges_) {
            pugi::xml_node sdt;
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
            if (!control.seen.contains(range->section)) {
                control.seen.insert(range->section);
                control.sections.append(range->section);
            }
        }
    }

    // ---- chunking ----------------------------------------------------------

    void chunkAll() {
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
            std::stable_sort(covered.begin(), covered.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (size_t at = 0; at < covered.size();) {
                const int position = covered[at].first;
                std::vector<Range*> covering;
                for (; at < covered.size() && covered[at].first == position; ++at) {
                    covering.push_back(covered[at].second);
                }
                const pugi::xml_node child = container->children[size_t(position)];
                if (child.type() != pugi::node_element) {
                    continue;
                }
                std::vector<Chunk>& list = chunks_[child.internal_object()];
                if (isWordElement(child, QStringLiteral("hyperlink"))) {
                    if (covering.size() != 1) {
                        throw std::logic_error("a hyperlink is claimed by other than one range");
                    }
                    list.push_back({covering.front(), {}, {}});
                    continue;
                }
                list = chunkRun(child, covering);
                if (std::none_of(list.begin(), list.end(), [](const Chunk& c) { return c.range != nullptr; })) {
                    list.clear();
                }
                std::optional<QString> owner;
                for (size_t c = 0; c < list.size(); ++c) {
                    Range* range = list[c].range;
                    if (!range) {
                        continue;
                    }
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

    std::vector<Chunk> chunkRun(pugi::xml_node child, const std::vector<Range*>& covering) {
        std::vector<Chunk> chunks;
        auto add = [&](Range* owner, Item item) {
            if (chunks.empty() || chunks.back().range != owner) {
                chunks.push_back({owner, {}, {}});
            }
            chunks.back().items.push_back(item);
        };
        const std::unordered_set<const Range*> coveringSet(covering.begin(), covering.end());
        auto isCovering = [&](const Range* range) { return coveringSet.count(range) > 0; };
        for (pugi::xml_node element = child.first_child(); element; element = element.next_sibling()) {
            chargeWork();
            if (element.type() != pugi::node_element || WordNameWriter::is(element, QStringLiteral("rPr"))) {
                continue;
            }
            const auto found = spansByElement_.find(element.internal_object());
            if (!WordNameWriter::is(element, QStringLiteral("t"))) {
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
            const qsizetype length = textOf(element).size();
            qsizetype at = 0;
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

    // ---- bars --------------------------------------------------------------

    // Counts a copy of a run's formatting against layered::maxCopiedFormattingBytes.
    void chargeCopy(pugi::xml_node properties) const {
        if (!properties) {
            return;
        }
        copiedFormatting_ += xmlBytesOf(properties, layered::maxFormattingBytes);
        if (copiedFormatting_ > layered::maxCopiedFormattingBytes) {
            throw refusal(QStringLiteral("the selections cut the document's runs into so many pieces that their "
                                         "copies of their runs' formatting would take more than the %1 bytes "
                                         "Tressel copies for one document")
                              .arg(layered::maxCopiedFormattingBytes));
        }
    }

    pugi::xml_node barRPr(pugi::xml_node properties, pugi::xml_node container) const {
        chargeCopy(properties);
        pugi::xml_node rPr = names().w(workshop_, QStringLiteral("rPr"));
        if (properties) {
            for (pugi::xml_node child = properties.first_child(); child; child = child.next_sibling()) {
                if (child.type() == pugi::node_element) {
                    names().respelled(child, container, rPr);
                }
            }
        }
        std::vector<pugi::xml_node> kept;
        for (pugi::xml_node child = rPr.first_child(); child;) {
            const pugi::xml_node next = child.next_sibling();
            if (child.type() != pugi::node_element || localIs(child, "noProof") || localIs(child, "color") ||
                localIs(child, "highlight") || localIs(child, "u")) {
                rPr.remove_child(child);
            }
            child = next;
        }
        const std::pair<const char*, const char*> forced[] = {
            {"noProof", "true"}, {"color", "000000"}, {"highlight", "black"}, {"u", "none"}};
        for (const auto& [local, value] : forced) {
            names().setW(names().w(rPr, QString::fromLatin1(local)), QStringLiteral("val"), QString::fromLatin1(value));
        }
        for (pugi::xml_node child = rPr.first_child(); child; child = child.next_sibling()) {
            kept.push_back(child);
        }
        std::stable_sort(kept.begin(), kept.end(), [](pugi::xml_node a, pugi::xml_node b) {
            return runPropertyRank(localOf(a)) < runPropertyRank(localOf(b));
        });
        for (pugi::xml_node child : kept) {
            rPr.append_move(child);
        }
        return rPr;
    }

    pugi::xml_node preservedRun(pugi::xml_node run, pugi::xml_node brk, pugi::xml_node container) const {
        pugi::xml_node result = names().w(workshop_, QStringLiteral("r"));
        result.append_move(barRPr(WordNameWriter::soleChild(run, QStringLiteral("rPr")), container));
        const QString local = localOf(brk);
        pugi::xml_node kept = names().w(result, local);
        for (const QString& attribute : {QStringLiteral("type"), QStringLiteral("clear")}) {
            std::optional<QString> value;
            for (pugi::xml_attribute a : brk.attributes()) {
                const auto qname = qnameOfAttribute(brk, a);
                if (qname && qname->namespaceUri() == ns::w && qname->local() == attribute) {
                    value = fromXml(a.value());
                    break;
                }
            }
            if (!value) {
                continue;
            }
            const ElementRule* rule = docxSchemaRule(QName(ns::w, local));
            const auto shape = rule ? rule->attributes.constFind(QName(ns::w, attribute)) : decltype(rule->attributes.constFind(QName(ns::w, attribute))){};
            if (!rule || shape == rule->attributes.constEnd() || !shape->pattern() || !shape->fits(*value)) {
                throw refusal(QStringLiteral("a selected `w:%1` carries a `w:%2` that is not one of its fixed values, "
                                             "so Tressel cannot keep the break without carrying markup from the "
                                             "redacted run")
                                  .arg(local, attribute));
            }
            names().setW(kept, attribute, *value);
        }
        return result;
    }

    std::vector<Item> wholeRunItems(pugi::xml_node run) const {
        std::vector<Item> items;
        for (pugi::xml_node element = run.first_child(); element; element = element.next_sibling()) {
            if (element.type() != pugi::node_element || WordNameWriter::is(element, QStringLiteral("rPr"))) {
                continue;
            }
            if (WordNameWriter::is(element, QStringLiteral("t"))) {
                items.push_back({element, true, 0, textOf(element).size()});
            } else {
                items.push_back({element, false, 0, 0});
            }
        }
        return items;
    }

    void emitRun(Range& range, pugi::xml_node run, const std::vector<Item>& items) const {
        QString pending;
        int count = 0;
        auto flush = [&] {
            count += int(graphemeClusterCount(pending));
            pending.clear();
            if (count > 0) {
                Emit entry;
                entry.rPr = barRPr(WordNameWriter::soleChild(run, QStringLiteral("rPr")), range.container);
                entry.count = count;
                range.emits.push_back(entry);
            }
            count = 0;
        };
        for (const Item& item : items) {
            chargeWork();
            if (item.piece) {
                pending += textOf(item.element).mid(item.from, item.to);
            } else if (localIs(item.element, "br") || localIs(item.element, "cr")) {
                flush();
                Emit entry;
                entry.keptBreak = true;
                entry.preserved = preservedRun(run, item.element, range.container);
                range.emits.push_back(entry);
            } else if (localIs(item.element, "tab") || localIs(item.element, "sym") ||
                       localIs(item.element, "noBreakHyphen")) {
                count += int(graphemeClusterCount(pending)) + 1;
                pending.clear();
            }
        }
        flush();
    }

    // ---- fragments ---------------------------------------------------------

    // What a copy of `element` keeps: its attributes but namespace declarations
    // (recorded in `carried`) and markup-compatibility attributes.
    static pugi::xml_node shallowWithoutCarriers(pugi::xml_node element, pugi::xml_node parent,
                                                 std::vector<std::pair<Key, QString>>& carried) {
        pugi::xml_node copy = parent.append_child(element.name());
        for (pugi::xml_attribute attribute : element.attributes()) {
            if (isNamespaceDeclaration(attribute)) {
                const QString name = fromXml(attribute.name());
                carried.emplace_back(name == QLatin1String("xmlns") ? Key() : Key(declaredPrefix(attribute)),
                                     fromXml(attribute.value()));
                continue;
            }
            if (isCompatibilityAttribute(element, attribute)) {
                continue;
            }
            copy.append_attribute(attribute.name()).set_value(attribute.value());
        }
        return copy;
    }

    enum class CopyMode { Sealed, WithoutCarriers };

    // The sealed copy of `element` (Sealed: run properties lose their carriers
    // at every depth; a hyperlink and its runs lose their own; everything else
    // inside a run is copied as it is).
    static pugi::xml_node copySealed(pugi::xml_node element, pugi::xml_node parent,
                                     std::vector<std::pair<Key, QString>>& carried, CopyMode mode) {
        auto modeOf = [](pugi::xml_node e, CopyMode m) {
            return m == CopyMode::Sealed && WordNameWriter::is(e, QStringLiteral("rPr")) ? CopyMode::WithoutCarriers : m;
        };
        struct Frame {
            pugi::xml_node cursor;
            pugi::xml_node target;
            CopyMode mode;
        };
        const CopyMode rootMode = modeOf(element, mode);
        const pugi::xml_node root = shallowWithoutCarriers(element, parent, carried);
        std::vector<Frame> stack{{element.first_child(), root, rootMode}};
        while (!stack.empty()) {
            chargeWork();
            Frame& frame = stack.back();
            const pugi::xml_node source = frame.cursor;
            if (!source) {
                stack.pop_back();
                continue;
            }
            frame.cursor = source.next_sibling();
            pugi::xml_node target = frame.target;
            const CopyMode parentMode = frame.mode;
            if (source.type() != pugi::node_element) {
                target.append_copy(source);
                continue;
            }
            const bool descend = parentMode == CopyMode::WithoutCarriers ||
                                 WordNameWriter::is(source, QStringLiteral("rPr")) ||
                                 WordNameWriter::is(source, QStringLiteral("r"));
            if (!descend) {
                target.append_copy(source);
                continue;
            }
            const pugi::xml_node copy = shallowWithoutCarriers(source, target, carried);
            stack.push_back({source.first_child(), copy, modeOf(source, parentMode)});
        }
        return root;
    }

    static pugi::xml_node copySealedShell(pugi::xml_node run, pugi::xml_node parent,
                                          std::vector<std::pair<Key, QString>>& carried) {
        const pugi::xml_node shell = shallowWithoutCarriers(run, parent, carried);
        for (pugi::xml_node child = run.first_child(); child; child = child.next_sibling()) {
            if (WordNameWriter::is(child, QStringLiteral("rPr"))) {
                copySealed(child, shell, carried, CopyMode::WithoutCarriers);
            }
        }
        return shell;
    }

    // A cut piece of a w:t is written straight from the tree's own string:
    // a run of any length is copied once, as the piece it keeps.
    void buildItem(const Item& item, pugi::xml_node parent) const {
        if (!item.piece) {
            parent.append_copy(item.element);
            return;
        }
        const WordEffectiveText& text = textOf(item.element);
        if (item.from == 0 && item.to == text.size()) {
            parent.append_copy(item.element);
            return;
        }
        std::string storage;
        const pugi::xml_node node = names().textNode(parent, text.utf8(item.from, item.to, storage));
        names().anchorWordPrefixes(node, item.element.parent());
    }

    pugi::xml_node respelledRemainder(pugi::xml_node run, const std::vector<Item>& items,
                                      pugi::xml_node container) const {
        chargeCopy(WordNameWriter::soleChild(run, QStringLiteral("rPr")));
        const pugi::xml_node remainder = names().respelledShell(run, container, workshop_);
        for (const Item& item : items) {
            chargeWork();
            if (!item.piece) {
                names().respelled(item.element, container, remainder, true, true);
                continue;
            }
            const WordEffectiveText& text = textOf(item.element);
            if (item.from == 0 && item.to == text.size()) {
                names().respelled(item.element, container, remainder, true, true);
            } else {
                std::string storage;
                names().textNode(remainder, text.utf8(item.from, item.to, storage));
            }
        }
        return remainder;
    }

    void planRange(Range& range) {
        range.fragment = std::make_unique<pugi::xml_document>();
        const pugi::xml_node holder = range.fragment->append_child("holder");
        Container& container = *containers_[containerIndex_.at(range.container.internal_object())];
        auto touch = [&](pugi::xml_node node) {
            if (range.touched.empty() || range.touched.back() != node) {
                range.touched.push_back(node);
            }
        };
        size_t owned = 0;  // the next of range.owned
        for (int p = range.firstChild; p <= range.lastChild; ++p) {
            chargeWork();
            const pugi::xml_node child = container.children[size_t(p)];
            if (child.type() != pugi::node_element) {
                continue;
            }
            std::vector<Chunk>& chunks = chunks_[child.internal_object()];
            if (isWordElement(child, QStringLiteral("hyperlink"))) {
                touch(child);
                range.sealed.push_back(copySealed(child, holder, range.carriedBindings, CopyMode::Sealed));
                for (pugi::xml_node run = child.first_child(); run; run = run.next_sibling()) {
                    if (WordNameWriter::is(run, QStringLiteral("r"))) {
                        emitRun(range, run, wholeRunItems(run));
                    }
                }
                continue;
            }
            if (chunks.empty()) {
                touch(child);
                range.sealed.push_back(copySealed(child, holder, range.carriedBindings, CopyMode::Sealed));
                continue;
            }
            // The pieces no range owns are made once, by the first range to
            // reach the run.
            if (remaindersMade_.insert(child.internal_object()).second) {
                for (Chunk& chunk : chunks) {
                    if (!chunk.range && !chunk.remainder) {
                        chunk.remainder = respelledRemainder(child, chunk.items, range.container);
                    }
                }
            }
            const bool shared = sharedRuns_.count(child.internal_object()) > 0;
            for (; owned < range.owned.size() && range.owned[owned].first == child; ++owned) {
                const Chunk& chunk = chunks[range.owned[owned].second];
                touch(child);
                pugi::xml_node shell;
                chargeCopy(WordNameWriter::soleChild(child, QStringLiteral("rPr")));
                if (!shared) {
                    shell = copySealedShell(child, holder, range.carriedBindings);
                } else {
                    shell = names().respelledShell(child, child, holder);
                    names().anchorWordPrefixes(shell, child);
                }
                for (const Item& item : chunk.items) {
                    chargeWork();
                    buildItem(item, shell);
                }
                range.sealed.push_back(shell);
                emitRun(range, child, chunk.items);
            }
        }
    }

    void buildRunsXml(Range& range) {
        // Every touched node is a child of the range's container: what is in
        // scope at each is the container's scope under the node's own
        // declarations, so the container's is taken once.
        BindingMap map;
        std::map<Key, size_t> overridden;
        for (pugi::xml_node node : range.touched) {
            chargeWork();
            for (pugi::xml_attribute attribute : node.attributes()) {
                chargeWork();
                if (!isNamespaceDeclaration(attribute)) {
                    continue;
                }
                const Key prefix = fromXml(attribute.name()) == QLatin1String("xmlns") ? Key()
                                                                                       : Key(declaredPrefix(attribute));
                map.bind(prefix, fromXml(attribute.value()));
                overridden[prefix] += 1;
            }
        }
        const NamespaceBindings inContainer = inScopeBindings(range.container);
        for (const auto& [prefix, uri] : inContainer.entries()) {
            chargeWork();
            const auto found = overridden.find(prefix);
            if (found == overridden.end() || found->second < range.touched.size()) {
                map.bind(prefix, uri);
            }
        }
        for (const auto& [prefix, uri] : range.carriedBindings) {
            map.bind(prefix, uri);
        }
        const QList<Key> used = prefixesNamedBy(QList<pugi::xml_node>(range.sealed.begin(), range.sealed.end()),
                                                map.bindings());
        const QString wrapperPrefix = freshPrefix(layered::fragmentPrefixSeed, map.bindings());
        std::vector<std::pair<Key, QString>> kept;
        for (const Key& prefix : used) {
            kept.emplace_back(prefix, *map.bindings().value(prefix));
        }
        std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
            if (!a.first || !b.first) {
                return !a.first && b.first;
            }
            return *a.first < *b.first;
        });
        pugi::xml_node wrapper = range.fragment->append_child(toXml(wrapperPrefix + ":" + layered::fragmentRoot).constData());
        wrapper.append_attribute(toXml("xmlns:" + wrapperPrefix).constData())
            .set_value(toXml(layered::fragmentNamespace).constData());
        for (const auto& [prefix, uri] : kept) {
            wrapper.append_attribute(toXml(prefix ? "xmlns:" + *prefix : QStringLiteral("xmlns")).constData())
                .set_value(toXml(uri).constData());
        }
        for (pugi::xml_node copy : range.sealed) {
            wrapper.append_move(copy);
        }
        range.fragment->remove_child(range.fragment->child("holder"));
        struct Writer : pugi::xml_writer {
            std::string text;
            void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
        } writer;
        wrapper.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
        range.runsXml = QString::fromStdString(writer.text);
    }

    static std::set<QString> unboundPrefixesIn(const pugi::xml_document& parsed) {
        std::set<QString> unbound;
        auto check = [&](pugi::xml_node element, std::string_view prefix) {
            if (prefix == "xml" || prefix == "xmlns") {
                return;
            }
            if (!boundNamespace(element, prefix)) {
                unbound.insert(QString::fromUtf8(prefix.data(), qsizetype(prefix.size())));
            }
        };
        static const QStringList lists = {"Ignorable", "Requires", "MustUnderstand", "ProcessContent",
                                          "PreserveElements", "PreserveAttributes"};
        for (pugi::xml_node element = parsed.document_element(); element;) {
            chargeWork();
            check(element, writtenPrefix(element.name()));
            for (pugi::xml_attribute attribute : element.attributes()) {
                if (isNamespaceDeclaration(attribute)) {
                    continue;
                }
                const std::string_view prefix = writtenPrefix(attribute.name());
                if (!prefix.empty()) {
                    check(element, prefix);
                }
                if (isCompatibilityAttribute(element, attribute) &&
                    lists.contains(fromXml(writtenLocal(attribute.name()).data()))) {
                    for (const QString& token : prefixesNamedIn(fromXml(attribute.value()))) {
                        const QByteArray bytes = token.toUtf8();
                        check(element, std::string_view(bytes.constData(), size_t(bytes.size())));
                    }
                }
            }
            element = nextElementIn(element, parsed.document_element());
        }
        return unbound;
    }

    static bool misresolvedNamesIn(const pugi::xml_document& parsed) {
        const pugi::xml_node wrapper = parsed.document_element();
        for (pugi::xml_node element = nextElementIn(wrapper, wrapper); element; element = nextElementIn(element, wrapper)) {
            chargeWork();
            const ElementRule* rule = docxSchemaRule(qnameOfElement(element));
            if (!rule) {
                return true;
            }
            for (pugi::xml_attribute attribute : element.attributes()) {
                if (isNamespaceDeclaration(attribute)) {
                    continue;
                }
                const auto qname = qnameOfAttribute(element, attribute);
                if (qname && *qname == QName(ns::mc, QStringLiteral("Ignorable"))) {
                    continue;
                }
                if (!qname || !rule->attributes.contains(*qname)) {
                    return true;
                }
            }
        }
        return false;
    }

    static void checkFragment(const QString& runsXml) {
        const QByteArray bytes = runsXml.toUtf8();
        pugi::xml_document parsed;
        const bool readable = parsed.load_buffer(bytes.constData(), size_t(bytes.size()), pugi::parse_default,
                                                 pugi::encoding_utf8);
        if (!readable || !unboundPrefixesIn(parsed).empty() || misresolvedNamesIn(parsed)) {
            throw refusal(QStringLiteral(
                "a sealed selection names a namespace prefix that nothing in it binds, or binds to a namespace that "
                "is not the one it means, so it could not be restored as written — Tressel will not seal it"));
        }
    }

    QList<WordFragmentRel> relsFor(const Range& range) const {
        QList<WordFragmentRel> rels;
        QSet<QString> ids;
        for (pugi::xml_node node : range.touched) {
            chargeWork();
            if (!isWordElement(node, QStringLiteral("hyperlink"))) {
                continue;
            }
            std::optional<QString> id;
            for (pugi::xml_attribute attribute : node.attributes()) {
                const auto qname = qnameOfAttribute(node, attribute);
                if (qname && *qname == QName(ns::r, QStringLiteral("id"))) {
                    id = fromXml(attribute.value());
                    break;
                }
            }
            if (!id || ids.contains(*id)) {
                continue;
            }
            ids.insert(*id);
            const auto found = hyperlinkRels_.constFind(*id);
            if (found == hyperlinkRels_.constEnd()) {
                throw refusal(QStringLiteral("the link relationship `%1` is missing from "
                                             "`word/_rels/document.xml.rels`, so Tressel cannot seal where it points")
                                  .arg(*id));
            }
            rels.append({*id, found->target, found->targetMode});
        }
        return rels;
    }

    std::optional<WordSdtLabels> labelsFor(const Range& range) const {
        if (!range.control) {
            return std::nullopt;
        }
        const Control& control = controls_[controlIndex_.at(range.control.internal_object())];
        if (control.sections.size() > 1) {
            return std::nullopt;
        }
        const pugi::xml_node properties = WordNameWriter::soleChild(control.element, QStringLiteral("sdtPr"));
        auto label = [&](const QString& local) -> std::optional<QString> {
            if (!properties) {
                return std::nullopt;
            }
            for (pugi::xml_node child = properties.first_child(); child; child = child.next_sibling()) {
                if (!WordNameWriter::is(child, local)) {
                    continue;
                }
                for (pugi::xml_attribute attribute : child.attributes()) {
                    const auto qname = qnameOfAttribute(child, attribute);
                    if (qname && *qname == QName(ns::w, QStringLiteral("val"))) {
                        return fromXml(attribute.value());
                    }
                }
                return QString();
            }
            return std::nullopt;
        };
        return WordSdtLabels{label(QStringLiteral("alias")), label(QStringLiteral("tag"))};
    }

    void buildFragments() {
        for (const auto& range : ranges_) {
            planRange(*range);
            range->labels = labelsFor(*range);
            buildRunsXml(*range);
            // The wrapper is written: its tree goes at once, so the pass holds
            // one range's copies at a time, however many ranges there are.
            range->sealed = {};
            range->carriedBindings = {};
            range->fragment.reset();
            range->owned = {};
            checkFragment(range->runsXml);
            range->rels = relsFor(*range);
        }
    }

    void stripLabels() {
        for (const Control& control : controls_) {
            pugi::xml_node properties = WordNameWriter::soleChild(control.element, QStringLiteral("sdtPr"));
            if (!properties) {
                continue;
            }
            for (pugi::xml_node child = properties.first_child(); child;) {
                const pugi::xml_node next = child.next_sibling();
                if (WordNameWriter::is(child, QStringLiteral("alias")) || WordNameWriter::is(child, QStringLiteral("tag"))) {
                    properties.remove_child(child);
                }
                child = next;
            }
        }
    }

    QList<WordSectionFragment> fragments() const {
        QList<WordSectionFragment> fragments;
        QHash<QString, qsizetype> indexOf;
        for (const WordSelection& selection : selections_) {
            if (!indexOf.contains(selection.section)) {
                indexOf.insert(selection.section, fragments.size());
                fragments.append(WordSectionFragment{selection.section, {}});
            }
        }
        for (const auto& range : ranges_) {
            chargeWork();
            fragments[indexOf.value(range->section)].ranges.append(
                {range->bookmark, range->runsXml, range->rels, range->labels});
        }
        return fragments;
    }

    // ---- rewriting the copy ------------------------------------------------

    static QString semanticKey(pugi::xml_node node) {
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

    pugi::xml_node bookmarkStart(const Range& range) const {
        pugi::xml_node start = names().w(workshop_, QStringLiteral("bookmarkStart"));
        names().setW(start, QStringLiteral("id"), QString::number(range.bookmarkId));
        names().setW(start, QStringLiteral("name"), range.bookmark);
        return start;
    }

    pugi::xml_node bookmarkEnd(const Range& range) const {
        pugi::xml_node end = names().w(workshop_, QStringLiteral("bookmarkEnd"));
        names().setW(end, QStringLiteral("id"), QString::number(range.bookmarkId));
        return end;
    }

    std::vector<pugi::xml_node> close(Range& range) {
        std::vector<pugi::xml_node> nodes{bookmarkStart(range)};
        std::vector<Emit> taken;
        std::optional<QString> lastKey;
        for (const Emit& entry : range.emits) {
            chargeWork();
            if (entry.keptBreak) {
                taken.push_back(entry);
                lastKey.reset();
                continue;
            }
            const QString key = semanticKey(entry.rPr);
            if (lastKey && *lastKey == key && !taken.empty() && !taken.back().keptBreak) {
                taken.back().count += entry.count;
                continue;
            }
            taken.push_back(entry);
            lastKey = key;
        }
        for (const Emit& entry : taken) {
            if (entry.keptBreak) {
                nodes.push_back(entry.preserved);
                continue;
            }
            pugi::xml_node bar = names().w(workshop_, QStringLiteral("r"));
            bar.append_move(entry.rPr);
            names().textNode(bar, kBarUnit.repeated(entry.count));
            nodes.push_back(bar);
            barRuns_.append(bar);
        }
        nodes.push_back(bookmarkEnd(range));
        return nodes;
    }

    // The largest bookmark id of the copy, 0 at least.
    std::uint64_t maxBookmarkId() const {
        std::uint64_t largest = 0;
        const pugi::xml_node root = redacted_->document_element();
        for (pugi::xml_node element = root; element; element = nextElementIn(element, root)) {
            chargeWork();
            if (!(localIs(element, "bookmarkStart") || localIs(element, "bookmarkEnd")) || !isWordElement(element)) {
                continue;
            }
            for (pugi::xml_attribute attribute : element.attributes()) {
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

    void mutate() {
        const std::uint64_t largest = maxBookmarkId();
        const std::uint64_t room = std::uint64_t(std::numeric_limits<std::int64_t>::max());
        if (largest > room || room - largest < std::uint64_t(ranges_.size())) {
            throw refusal(QStringLiteral("the document's bookmark ids run up to %1, which leaves no room to number "
                                         "the redaction's %2 bookmarks")
                              .arg(largest)
                              .arg(ranges_.size()));
        }
        std::uint64_t next = largest;
        for (const auto& range : ranges_) {
            range->bookmarkId = ++next;
        }
        for (const auto& container : containers_) {
            rewrite(*container);
        }
    }

    void rewrite(Container& container) {
        std::vector<bool> covered(container.children.size(), false);
        for (const Range* range : container.ranges) {
            for (int p = range->firstChild; p <= range->lastChild; ++p) {
                covered[size_t(p)] = true;
            }
        }
        std::vector<pugi::xml_node> list;
        for (size_t p = 0; p < container.children.size(); ++p) {
            chargeWork();
            const pugi::xml_node child = container.children[p];
            if (!covered[p]) {
                list.push_back(child);
                continue;
            }
            if (child.type() != pugi::node_element) {
                continue;
            }
            std::vector<Chunk>& chunks = chunks_[child.internal_object()];
            // Each range's last chunk in this run, found from the end.
            std::vector<bool> lastOfRange(chunks.size(), false);
            std::unordered_set<const Range*> seen;
            for (size_t c = chunks.size(); c-- > 0;) {
                chargeWork();
                if (chunks[c].range && seen.insert(chunks[c].range).second) {
                    lastOfRange[c] = true;
                }
            }
            for (size_t c = 0; c < chunks.size(); ++c) {
                chargeWork();
                Chunk& chunk = chunks[c];
                if (!chunk.range) {
                    list.push_back(chunk.remainder);
                    continue;
                }
                if (chunk.range->lastChild == int(p) && lastOfRange[c]) {
                    for (pugi::xml_node node : close(*chunk.range)) {
                        list.push_back(node);
                    }
                }
            }
        }
        std::unordered_set<pugi::xml_node_struct*> keptOld;
        for (pugi::xml_node node : list) {
            container.element.append_move(node);
            keptOld.insert(node.internal_object());
        }
        for (pugi::xml_node child : container.children) {
            if (!keptOld.count(child.internal_object())) {
                container.element.remove_child(child);
            }
        }
    }

    const pugi::xml_document& document_;
    const QList<WordSelection>& selections_;
    const WordRelationships& hyperlinkRels_;
    const WordTextMapping* mappingOfDocument_;

    XmlDocument redacted_;
    std::unique_ptr<WordTextMapping> mapping_;
    pugi::xml_node workshop_;  // where new nodes wait before they are placed
    SetOnce<NamespaceBindings> rootBindings_;
    SetOnce<WordPrefixes> sortedPrefixes_;
    SetOnce<std::shared_ptr<WordNameWriter>> names_;

    std::vector<std::unique_ptr<Range>> ranges_;
    std::vector<std::unique_ptr<Container>> containers_;
    std::unordered_map<pugi::xml_node_struct*, size_t> containerIndex_;
    std::vector<Control> controls_;
    std::unordered_map<pugi::xml_node_struct*, size_t> controlIndex_;
    std::unordered_map<pugi::xml_node_struct*, std::vector<Chunk>> chunks_;
    mutable qint64 copiedFormatting_ = 0;  // chargeCopy
    std::unordered_map<pugi::xml_node_struct*, std::vector<std::pair<Range*, SelectedSpan>>> spansByElement_;
    std::unordered_set<pugi::xml_node_struct*> sharedRuns_;      // runs cut for two sections or more
    std::unordered_set<pugi::xml_node_struct*> remaindersMade_;  // planRange
    // The effective text of each w:t the pass cuts, measured once.
    mutable std::unordered_map<pugi::xml_node_struct*, std::unique_ptr<WordEffectiveText>> texts_;
    QList<pugi::xml_node> barRuns_;
};

}  // namespace

QString WordSelection::toString() const {
    return QStringLiteral("%1[%2,%3)").arg(section).arg(start).arg(end);
}

WordRedactionResult redactDocument(const pugi::xml_document& document, const QList<WordSelection>& selections,
                                   const WordRelationships& hyperlinkRels) {
    return Redactor(document, selections, hyperlinkRels).run();
}

WordRedactionResult redactDocument(const pugi::xml_document& document, const WordTextMapping& mapping,
                                   const QList<WordSelection>& selections, const WordRelationships& hyperlinkRels) {
    return Redactor(document, selections, hyperlinkRels, &mapping).run();
}

DocxRedactionPlan planRedaction(const pugi::xml_document& document, const QList<WordSelection>& selections,
                                const WordRelationships& hyperlinkRels) {
    return Redactor(document, selections, hyperlinkRels).planOnly();
}

QList<WordSelection> selectionsOf(const QList<TextRedaction>& redactions) {
    QList<WordSelection> selections;
    for (const TextRedaction& redaction : redactions) {
        selections.append({QStringLiteral("Section %1").arg(redaction.section()), redaction.startOffset(),
                           redaction.endOffset(), redaction.originalText()});
    }
    return selections;
}

WordRelationships parseHyperlinkRelationships(const pugi::xml_document& relationships) {
    WordRelationships map;
    const pugi::xml_node root = relationships.document_element();
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element || !localIs(child, "Relationship")) {
            continue;
        }
        const pugi::xml_attribute type = child.attribute("Type");
        const pugi::xml_attribute id = child.attribute("Id");
        const pugi::xml_attribute target = child.attribute("Target");
        if (!type || fromXml(type.value()) != reltype::hyperlink || !id || !target) {
            continue;
        }
        const pugi::xml_attribute mode = child.attribute("TargetMode");
        map.insert(fromXml(id.value()),
                   {fromXml(target.value()), mode ? fromXml(mode.value()) : QStringLiteral("Internal")});
    }
    return map;
}

WordRelationships documentHyperlinkRels(const WordPackage& package) {
    const QString name = QStringLiteral("word/_rels/document.xml.rels");
    if (!package.partNames().contains(name)) {
        return {};
    }
    const QByteArray bytes = decodeXmlPartBytes(package.partBytes(name)).toUtf8();
    pugi::xml_document relationships;
    relationships.load_buffer(bytes.constData(), size_t(bytes.size()), pugi::parse_default, pugi::encoding_utf8);
    return parseHyperlinkRelationships(relationships);
}

}  // namespace tressel
