#pragma once

// The redaction pass (word/layered/word_redaction.h) as its files share it:
// the ranges, containers and chunks it plans, and the Redactor, whose members
// live by stage in word_redaction_plan.cpp (planning and chunking),
// word_redaction_bars.cpp, word_redaction_fragments.cpp and
// word_redaction_rewrite.cpp (rewriting the copy).

#include "word/layered/word_redaction.h"

#include <QSet>

#include "word/docx_duzi_exception.h"
#include "word/layered/word_name_writer.h"
#include "word/layered/word_text_mapping.h"
#include "office/office_namespaces.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tressel {
struct ElementRule;
}

namespace tressel::word_redaction {

inline DocxDuziException refusal(const QStringList& details) {
    return DocxDuziException(docx::unsupportedFeature, docx::cannotBeSafelyRedacted, details);
}

inline DocxDuziException refusal(const QString& detail) { return refusal(QStringList{detail}); }

using Key = NamespaceBindings::Key;

inline QString localOf(pugi::xml_node node) { return fromXml(writtenLocal(node.name()).data()); }

inline bool localIs(pugi::xml_node node, std::string_view local) { return writtenLocal(node.name()) == local; }

// The bytes `element` takes as XML at the least (names, attributes, text;
// an element as `<name/>`, no escapes), counted no further than just past
// `cap`: the walk ends there.
qint64 xmlBytesOf(pugi::xml_node element, qint64 cap);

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
    // Each child's position, sorted by the child (one block for them all).
    std::vector<std::pair<pugi::xml_node_struct*, int>> positions;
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

// The keys of `bindings` the sealed copies name, as prefixesNamedBy gives
// them, in one walk over the copies: a prefix counts where an element or
// attribute name is written with it and no element from the copy down to
// there declares it. Nothing when a copy carries an attribute that may name
// prefixes in its value (those are resolved where they stand, by
// prefixesNamedBy itself).
std::optional<QList<Key>> writtenPrefixesOf(const std::vector<pugi::xml_node>& copies,
                                            const NamespaceBindings& bindings);

// Refuses a run's or paragraph's formatting of the main document past
// layered::maxFormattingBytes.
void checkFormattingSizes(const pugi::xml_document& document);
// The largest bookmark id below `root`, 0 at least.
std::uint64_t largestBookmarkId(pugi::xml_node root);

class Redactor {
public:
    Redactor(const pugi::xml_document& document, const QList<WordSelection>& selections,
             const WordRelationships& hyperlinkRels, const WordTextMapping* mappingOfDocument = nullptr)
        : document_(document), selections_(selections), hyperlinkRels_(hyperlinkRels),
          mappingOfDocument_(mappingOfDocument) {}
    // Over `owned` itself (`document` is that tree), with its mapping.
    Redactor(const pugi::xml_document& document, const QList<WordSelection>& selections,
             const WordRelationships& hyperlinkRels, XmlDocument owned, std::unique_ptr<WordTextMapping> mapping)
        : document_(document), selections_(selections), hyperlinkRels_(hyperlinkRels), mappingOfDocument_(nullptr),
          redacted_(std::move(owned)), mapping_(std::move(mapping)) {}

    // The walks the pass begins with, taken ahead of it (walkPassPrelude).
    void takePrelude(const WordPassPrelude* prelude) { prelude_ = prelude; }
    // The copies of run formatting the pass may make; 0: the least any
    // document may make.
    void limitCopiedFormatting(qint64 cap) {
        maxCopiedFormatting_ = cap > 0 ? cap : layeredPackageLimits().minCopiedFormattingBytes;
    }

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

    void planStage();
    QList<WordSelection> sortedSelections(bool byEndToo) const;
    void checkOverlaps() const;
    void checkOriginalText() const;
    Container& containerOf(pugi::xml_node element);
    int positionOf(const Container& container, pugi::xml_node run) const;
    void plan();
    void chooseWordPrefixes();
    bool bindsWord(pugi::xml_node element, const QString& prefix) const;

    const WordNameWriter& names() const { return **names_; }

    const WordEffectiveText& textOf(pugi::xml_node element) const;
    void checkPrefixScopes() const;
    void planLabels();

    // ---- chunking ----------------------------------------------------------

    void chunkAll();
    std::vector<Chunk> chunkRun(pugi::xml_node child, const std::vector<Range*>& covering);

    // ---- bars --------------------------------------------------------------

    // Counts a copy of a run's formatting against the copies the pass may make.
    void chargeCopy(pugi::xml_node properties) const;

    pugi::xml_node barRPr(pugi::xml_node properties, pugi::xml_node container) const;
    pugi::xml_node preservedRun(pugi::xml_node run, pugi::xml_node brk, pugi::xml_node container) const;
    std::vector<Item> wholeRunItems(pugi::xml_node run) const;
    void emitRun(Range& range, pugi::xml_node run, const std::vector<Item>& items) const;

    // ---- fragments ---------------------------------------------------------

    // What a copy of `element` keeps: its attributes but namespace declarations
    // (recorded in `carried`) and markup-compatibility attributes.
    pugi::xml_node shallowWithoutCarriers(pugi::xml_node element, pugi::xml_node parent,
                                          std::vector<std::pair<Key, QString>>& carried) const;

    enum class CopyMode { Sealed, WithoutCarriers };

    // The sealed copy of `element` (Sealed: run properties lose their carriers
    // at every depth; a hyperlink and its runs lose their own; everything else
    // inside a run is copied as it is).
    pugi::xml_node copySealed(pugi::xml_node element, pugi::xml_node parent,
                              std::vector<std::pair<Key, QString>>& carried, CopyMode mode) const;

    pugi::xml_node copySealedShell(pugi::xml_node run, pugi::xml_node parent,
                                   std::vector<std::pair<Key, QString>>& carried) const;

    // A cut piece of a w:t is written straight from the tree's own string:
    // a run of any length is copied once, as the piece it keeps.
    void buildItem(const Item& item, pugi::xml_node parent) const;

    pugi::xml_node respelledRemainder(pugi::xml_node run, const std::vector<Item>& items,
                                      pugi::xml_node container) const;

    void planRange(Range& range);
    // What inScopeBindings(container) gives, remembered while the tree is only read.
    const NamespaceBindings& bindingsAt(pugi::xml_node container);
    // Writes the range's wrapper into runsXml; its UTF-8 as written.
    std::string buildRunsXml(Range& range);
    static std::set<QString> unboundPrefixesIn(const pugi::xml_document& parsed, RememberedLookups& lookups);
    // The schema's answers for the names fragments use, by their UTF-8:
    // fragments name the same few elements and attributes again and again.
    class SchemaNames {
    public:
        // The rule of the element `local` in `uri` (none: no namespace).
        const ElementRule* element(const char* uri, std::string_view local);
        // Whether `rule` allows the attribute `local` in `uri`.
        bool allows(const ElementRule* rule, const char* uri, std::string_view local);

    private:
        std::string key_;  // reused for each lookup
        std::unordered_map<std::string, const ElementRule*> elements_;
        std::unordered_map<std::string, bool> attributes_;
    };

    static bool misresolvedNamesIn(const pugi::xml_document& parsed, SchemaNames& names, RememberedLookups& lookups);
    // Reads the wrapper's UTF-8 back (parsed in place) and refuses what
    // would not be restored as written.
    static void checkFragment(std::string& written, SchemaNames& names);
    QList<WordFragmentRel> relsFor(const Range& range) const;
    std::optional<WordSdtLabels> labelsFor(const Range& range) const;
    void buildFragments();
    void stripLabels();
    QList<WordSectionFragment> fragments() const;

    // ---- rewriting the copy ------------------------------------------------

    // What two bars' formatting must share to merge: the subtree's names,
    // attributes (in sorted order) and text. Written as bytes when they are
    // all ASCII (where byte order is code-unit order), as UTF-16 otherwise;
    // a key of either kind equals only one of its own kind.
    struct SemanticKey {
        bool ascii = true;
        std::string bytes;
        QString text;
        friend bool operator==(const SemanticKey&, const SemanticKey&) = default;
    };
    static SemanticKey semanticKey(pugi::xml_node node);
    static QString semanticText(pugi::xml_node node);
    pugi::xml_node bookmarkStart(const Range& range) const;
    pugi::xml_node bookmarkEnd(const Range& range) const;
    std::vector<pugi::xml_node> close(Range& range);

    // The largest bookmark id of the copy, 0 at least (the prelude's, when
    // it was walked ahead).
    std::uint64_t maxBookmarkId() const;

    void mutate();
    void rewrite(Container& container);

    const pugi::xml_document& document_;
    const QList<WordSelection>& selections_;
    const WordRelationships& hyperlinkRels_;
    const WordTextMapping* mappingOfDocument_;

    XmlDocument redacted_;
    std::unique_ptr<WordTextMapping> mapping_;
    const WordPassPrelude* prelude_ = nullptr;  // the walks taken ahead, if any
    pugi::xml_node workshop_;  // where new nodes wait before they are placed
    SetOnce<NamespaceBindings> rootBindings_;
    SetOnce<WordPrefixes> sortedPrefixes_;
    SetOnce<std::shared_ptr<WordNameWriter>> names_;
    // The lookups of the planning and of the writer, remembered while the
    // tree is only read (till the rewrite).
    std::shared_ptr<RememberedLookups> lookups_;

    std::vector<std::unique_ptr<Range>> ranges_;
    std::vector<std::unique_ptr<Container>> containers_;
    std::unordered_map<pugi::xml_node_struct*, size_t> containerIndex_;
    std::vector<Control> controls_;
    std::unordered_map<pugi::xml_node_struct*, size_t> controlIndex_;
    std::unordered_map<pugi::xml_node_struct*, std::vector<Chunk>> chunks_;
    mutable qint64 copiedFormatting_ = 0;  // chargeCopy
    qint64 maxCopiedFormatting_ = layeredPackageLimits().minCopiedFormattingBytes;
    std::unordered_map<pugi::xml_node_struct*, std::vector<std::pair<Range*, SelectedSpan>>> spansByElement_;
    std::unordered_set<pugi::xml_node_struct*> sharedRuns_;      // runs cut for two sections or more
    std::unordered_set<pugi::xml_node_struct*> remaindersMade_;  // planRange
    // The effective text of each w:t the pass cuts, measured once.
    mutable std::unordered_map<pugi::xml_node_struct*, std::unique_ptr<WordEffectiveText>> texts_;
    QList<pugi::xml_node> barRuns_;
    SchemaNames schemaNames_;  // checkFragment
    std::optional<std::pair<pugi::xml_node, NamespaceBindings>> lastScope_;  // bindingsAt
};

}  // namespace tressel::word_redaction
