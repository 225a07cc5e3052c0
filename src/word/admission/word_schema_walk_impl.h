#pragma once

// The schema walk's own state (word/admission/word_schema_walk.h), shared by
// the files of its steps: the walk of the elements and their attributes
// (word_schema_walk.cpp), the walk of a long body in shares on helper
// threads (word_schema_walk_shares.cpp) and the checks of the structure
// once the walk is done (word_schema_walk_structure.cpp). Included by those
// files only.

#include "word/admission/word_schema_walk.h"

#include "foundation/work_meter.h"

#include "foundation/refusal_lines.h"
#include "office/office_namespaces.h"
#include "office/xml_part.h"
#include "word/admission/word_fields_xml.h"
#include "word/admission/word_opaque_subtrees.h"
#include "word/string_view_hash.h"

#include <QSet>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tressel {

namespace schema_walk {

// The WordprocessingML elements the structure checks look at.
enum class WordKind {
    other,  // any other element, WordprocessingML or not
    run,
    hyperlink,
    bookmarkStart,
    bookmarkEnd,
    sdt,
    sdtContent,
    runProperties,
    textLike,        // t, tab, br, cr, noBreakHyphen, sym
    fieldControl,    // fldChar, instrText
    singleRunChild,  // drawing, note references and marks, separators
};

inline WordKind wordKindOf(const QString& local) {
    static const QHash<QString, WordKind> kinds = {
        {QStringLiteral("r"), WordKind::run},
        {QStringLiteral("hyperlink"), WordKind::hyperlink},
        {QStringLiteral("bookmarkStart"), WordKind::bookmarkStart},
        {QStringLiteral("bookmarkEnd"), WordKind::bookmarkEnd},
        {QStringLiteral("sdt"), WordKind::sdt},
        {QStringLiteral("sdtContent"), WordKind::sdtContent},
        {QStringLiteral("rPr"), WordKind::runProperties},
        {QStringLiteral("t"), WordKind::textLike},
        {QStringLiteral("tab"), WordKind::textLike},
        {QStringLiteral("br"), WordKind::textLike},
        {QStringLiteral("cr"), WordKind::textLike},
        {QStringLiteral("noBreakHyphen"), WordKind::textLike},
        {QStringLiteral("sym"), WordKind::textLike},
        {QStringLiteral("fldChar"), WordKind::fieldControl},
        {QStringLiteral("instrText"), WordKind::fieldControl},
        {QStringLiteral("drawing"), WordKind::singleRunChild},
        {QStringLiteral("footnoteReference"), WordKind::singleRunChild},
        {QStringLiteral("endnoteReference"), WordKind::singleRunChild},
        {QStringLiteral("footnoteRef"), WordKind::singleRunChild},
        {QStringLiteral("endnoteRef"), WordKind::singleRunChild},
        {QStringLiteral("separator"), WordKind::singleRunChild},
        {QStringLiteral("continuationSeparator"), WordKind::singleRunChild},
    };
    return kinds.value(local, WordKind::other);
}

struct ElementInfo;
struct AttributeInfo;

// Whether the NUL-terminated `raw` spells exactly `name`; stops at the first
// difference, so it never reads past the end of either.
inline bool spells(const std::string& name, const char* raw) {
    const size_t size = name.size();
    for (size_t i = 0; i < size; ++i) {
        if (raw[i] != name[i]) {
            return false;
        }
    }
    return raw[size] == '\0';
}

// An element child name met under one element name in the root scope, with
// the answers about it that the parent's rule gives.
struct ChildEntry {
    std::string name;
    ElementInfo* info;
    bool allowed;   // the parent's rule lists it as a child
    bool onlyOnce;  // the parent's rule lets it occur at most once
};

using ShapeAnswers = std::unordered_map<std::string, bool, StringViewHash, std::equal_to<>>;

// An attribute name met on one element name in the root scope.
struct AttributeEntry {
    std::string name;
    const AttributeInfo* info;
    const ValueShape* shape;  // null when the rule does not list it
    ShapeAnswers* answers;    // the remembered answers of `shape`; null when it has no pattern
    // The value that fitted last time, a key of `answers`: a document writes
    // the same value over and over, and a compare is cheaper than a lookup.
    mutable const std::string* lastFit = nullptr;
};

// Up to this many names per element name are found by a scan of a short list
// instead of a hash lookup; most elements meet only a handful.
constexpr size_t kShortListNames = 24;

// What the walk needs to know of one element name.
struct ElementInfo {
    QName qname{std::nullopt, QString()};
    const ElementRule* rule = nullptr;
    int displayId = 0;
    bool isWord = false;  // in the WordprocessingML main namespace
    WordKind kind = WordKind::other;
    int qnameId = 0;
    // Only for names in the root scope: the children and attributes met so far.
    std::vector<ChildEntry> children;
    std::vector<AttributeEntry> attributes;
};

// A rule and an interned name: the key of the walk's answers about a rule.
using RuleAndName = std::pair<const ElementRule*, int>;

struct RuleAndNameHash {
    size_t operator()(const RuleAndName& key) const noexcept {
        return std::hash<const void*>{}(key.first) ^ (size_t(key.second) * 0x9E3779B97F4A7C15ull);
    }
};

// Marks of the few attribute names the walk treats specially.
enum class AttributeRole { plain, ignorable, relationshipId, relationshipEmbed };

struct AttributeInfo {
    bool isDeclaration = false;
    std::optional<QName> qname;
    int qnameId = -1;  // -1 when the name does not resolve
    AttributeRole role = AttributeRole::plain;
    QString written;
};

// One step of an element path: its parent step, display name and sibling index.
struct PathStep {
    int parent;
    int displayId;
    int index;
};

struct Located {
    pugi::xml_node element;
    int pathId;
    bool rootScope;  // no element between the root and this one declares a namespace
    // The walk whose steps `pathId` counts in (a share of the body); null for
    // the walk that holds the list.
    const void* steps = nullptr;
};

// A body of at least this many element children is walked in shares on
// helper threads, each of at least kMinShareChildren children.
constexpr int kMinSharedBodyChildren = 2048;
constexpr int kMinShareChildren = 1024;
constexpr int kMaxBodyShares = 4;
// Set while a SchemaWalk::SharesForTesting lives; 0 otherwise.
inline std::atomic<int> sharedBodyChildrenForTesting{0};
// The bodies whose shares were joined, for SchemaWalk::SharesForTesting.
inline std::atomic<int> joinedBodies{0};

inline bool declaresAnyNamespace(pugi::xml_node element) {
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute; attribute = attribute.next_attribute()) {
        if (isNamespaceDeclarationName(attribute.name())) {
            return true;
        }
    }
    return false;
}

// Blank without converting plain ASCII text.
inline bool isBlankUtf8(const char* text) {
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            return isBlankText(QString::fromUtf8(text));
        }
        if (!(c == ' ' || (c >= 0x09 && c <= 0x0D))) {
            return false;
        }
    }
    return true;
}

// Counts children by display name while they are visited; the first few
// names stay in a fixed array, so most elements allocate nothing.
class SiblingCounter {
public:
    int next(int displayId) {
        for (size_t i = 0; i < used_; ++i) {
            if (flat_[i].displayId == displayId) {
                return ++flat_[i].count;
            }
        }
        if (used_ < kFlat) {
            flat_[used_++] = {displayId, 1};
            return 1;
        }
        if (!overflow_) {
            overflow_ = std::make_unique<std::unordered_map<int, int>>();
        }
        return ++(*overflow_)[displayId];
    }

private:
    static constexpr size_t kFlat = 12;
    struct Slot {
        int displayId;
        int count;
    };
    Slot flat_[kFlat];  // only the first used_ are ever read
    size_t used_ = 0;
    std::unique_ptr<std::unordered_map<int, int>> overflow_;
};

inline QString quoted(const QString& text) {
    return QLatin1Char('`') + text + QLatin1Char('`');
}

}  // namespace schema_walk

using namespace schema_walk;

class SchemaWalk::Impl {
public:
    explicit Impl(SchemaWalk& walk) : walk_(&walk) {}

    SchemaWalk* walk_;
    std::unordered_map<std::string, ElementInfo, StringViewHash, std::equal_to<>> elementCache_;
    std::unordered_map<std::string, AttributeInfo, StringViewHash, std::equal_to<>> attributeCache_;
    std::deque<ElementInfo> scopedElements_;
    std::deque<QString> displays_;  // by display id; a deque keeps references to them valid
    QHash<QString, int> displayIds_;
    QHash<QName, int> qnameIds_;
    // Answers about rules, by rule and name: whether a child is allowed, the
    // shape of an attribute (null when not listed), whether a child name may
    // occur at most once. Resolved names are hashed once each, not per node.
    std::unordered_map<RuleAndName, bool, RuleAndNameHash> childAllowed_;
    std::unordered_map<RuleAndName, const ValueShape*, RuleAndNameHash> attributeShapes_;
    std::unordered_map<RuleAndName, bool, RuleAndNameHash> atMostOnce_;
    // Value-shape answers by shape and value as written.
    std::unordered_map<const ValueShape*, ShapeAnswers> shapeAnswers_;
    // The answers of the shape asked last: attributes of one name follow each
    // other closely, so this saves looking the shape up again.
    const ValueShape* lastShape_ = nullptr;
    ShapeAnswers* lastAnswers_ = nullptr;
    // Every visited element's path step; a path is built only for a line.
    // Kept in blocks of a fixed size, so that a step once stored is never
    // moved again however many elements the part holds.
    static constexpr size_t kStepBlock = 4096;
    std::vector<std::unique_ptr<PathStep[]>> stepBlocks_;
    size_t stepCount_ = 0;
    const PathStep& step(int id) const { return stepBlocks_[size_t(id) / kStepBlock][size_t(id) % kStepBlock]; }
    std::vector<Located> hyperlinks_, bookmarkStarts_, bookmarkEnds_, contentControls_;
    QStringList mixedRuns_;  // lines about runs that mix content, in visit order
    // The element children of the elements being visited, innermost last.
    struct Child {
        pugi::xml_node element;
        ElementInfo* info;
        bool rootScope;
        bool allowed;   // the parent's rule lists it as a child
        bool onlyOnce;  // the parent's rule lets it occur at most once
    };
    std::vector<Child> children_;
    // checkAtMostOnce's counts (by interned name), kept to spare an allocation per element.
    std::vector<std::pair<const ElementInfo*, int>> onceCounts_;
    QSet<QString> referenced_;
    // Room for the name of an attribute outside the root scope (checkAttributes).
    AttributeInfo scratchAttribute_;
    // Whether this walk is a share of a body walked on a helper thread.
    bool isShare_ = false;
    // Whether a body was walked in shares (only the first one is).
    bool sharedBody_ = false;
    // The shares of the body, kept while the walk lives: the located elements
    // they gave name paths in their steps.
    struct Share {
        QStringList lines;
        std::unique_ptr<SchemaWalk> walk;
        NamespaceLookupLog lookups;
    };
    std::deque<Share> shares_;
    // In a share: the log of its namespace lookups, and, for each name (in
    // the root scope) that the share named first, the lookups that named it.
    // The walk on one thread makes those only if neither it nor an earlier
    // share had named the name before; the other lookups it makes all the same.
    NamespaceLookupLog* lookups_ = nullptr;
    struct FirstUse {
        const char* raw;
        bool attribute;
        size_t from, to;  // the lookups in lookups_
    };
    std::vector<FirstUse> firstUses_;

    int qnameId(const QName& name);

    bool allowsChild(const ElementRule& rule, const ElementInfo& child);

    bool onlyOnce(const ElementRule& rule, const ElementInfo& child);

    const ValueShape* attributeShape(const ElementRule& rule, const AttributeInfo& attribute);


    // Adds the line `makeLine` gives; past kMaxWalkOffenderLines the line is
    // counted and never made.
    template <typename MakeLine>
    void add(MakeLine&& makeLine) {
        chargeWork();
        if (walk_->writtenOffenders_ < kMaxWalkOffenderLines) {
            walk_->addOffender(makeLine());
        } else {
            ++walk_->droppedOffenders_;
        }
    }
    const QString& part() const { return walk_->partName_; }

    int displayId(const QString& display);

    ElementInfo computeInfo(pugi::xml_node element);

    ElementInfo& infoOf(pugi::xml_node element, bool rootScope);

    // What the walk `owner` knows of a name, in this walk's own numbering;
    // no lookup.
    ElementInfo copyInfo(const ElementInfo& from, const Impl& owner);

    AttributeInfo copyAttribute(const AttributeInfo& from);

    // infoOf for an element that `owner` already named as `from`.
    ElementInfo& importInfo(pugi::xml_node element, bool rootScope, const ElementInfo& from, const Impl& owner);

    // The entry of a child named `raw` (in the root scope) of an element whose
    // name `parent` stands in the root scope and whose rule is `rule`; null
    // when the parent already holds too many names for the short list.
    const ChildEntry* childEntry(ElementInfo& parent, const ElementRule& rule, pugi::xml_node child, const char* raw);

    AttributeInfo computeAttribute(pugi::xml_node element, pugi::xml_attribute attribute);

    const AttributeInfo& attributeOf(pugi::xml_node element, pugi::xml_attribute attribute, bool rootScope,
                                     AttributeInfo& scratch);

    bool fits(const ValueShape& shape, const char* rawValue);

    QString pathString(int pathId) const;

    QString pathOf(const Located& located) const {
        const Impl* walk = located.steps ? static_cast<const Impl*>(located.steps) : this;
        return walk->pathString(located.pathId);
    }

    int pushStep(int parent, int displayId, int index);

    void reference(const QString& id) {
        if (!referenced_.contains(id)) {
            referenced_.insert(id);
            walk_->referencedIds_.append(id);
        }
    }

    QString at(const QString& display, int pathId) const {
        return quoted(display) + QStringLiteral(" at ") + pathString(pathId) + QStringLiteral(" in ") + part();
    }

    // `info` is infoOf(element, rootScope).
    void visit(pugi::xml_node element, ElementInfo& info, int pathId, bool rootScope);

    void visitChild(pugi::xml_node child, ElementInfo& childInfo, int childPath, bool childScope, bool allowed,
                    const QString& parentDisplay);

    // Whether the children of this element, the `w:body` below the root, are
    // many enough to be walked in shares.
    bool sharesBody(const ElementInfo& info, int pathId, size_t children) const;

    // A child of the body as a share walks it.
    struct ShareItem {
        pugi::xml_node element;
        const ElementInfo* info;  // the caller's
        bool rootScope;
        bool allowed;
        int index;  // among the siblings of its display name
    };

    // The walk of one share: the children items[begin, end) of the element
    // whose path, from the root down, is `chain` (display and index of each),
    // named by the walk `owner`.
    void walkShare(const std::vector<ShareItem>& items, size_t begin, size_t end,
                   const std::vector<std::pair<QString, int>>& chain, const Impl& owner);

    // The visits of the children in children_[first, last) of the body at
    // `pathId`, a few contiguous shares of them on helper threads, each into
    // a walk of its own; their results joined in document order are those of
    // the visits one after another here, and so are the steps charged: the
    // shares count their steps on a meter of their own, less those of their
    // namespace lookups, which cost what the cache has not learnt yet; those
    // lookups are made again here, in document order, under a copy of this
    // thread's cache, without the ones the walk on one thread would not make
    // (a name it or an earlier share named first). When a share stops (on the
    // budget or otherwise) or the steps do not fit in what is left of the
    // budget, the shares are dropped and nothing here has changed: answers
    // false, and the caller visits the children itself, so that the budget
    // refuses at the very step it would have. The work is then done twice
    // at most.
    bool visitBodyInShares(size_t first, size_t last, int pathId);

    // Takes the results of a share as if its visits had been made here.
    void join(Share& share);

    void record(WordKind kind, pugi::xml_node element, int pathId, bool rootScope);

    // The entry of an attribute named `raw` on an element in the root scope
    // whose name `owner` stands for; null when the owner already holds too
    // many names for the short list.
    const AttributeEntry* attributeEntry(ElementInfo& owner, const ElementRule& rule, pugi::xml_node element,
                                         pugi::xml_attribute attribute, const char* raw);

    void checkAttributes(pugi::xml_node element, ElementInfo& owner, const ElementRule& rule, const QString& display,
                         int pathId, bool rootScope);

    void checkTextChildren(pugi::xml_node element, const ElementRule& rule, const QString& display, int pathId);

    // Over the element children in children_[first, last).
    void checkAtMostOnce(const QString& display, int pathId, size_t first, size_t last);

    void collectOpaqueRefs(pugi::xml_node root, const QString& display, const QString& path);

    // The local name of a WordprocessingML element; "" for anything else.
    QString wordLocal(pugi::xml_node element, bool rootScope) {
        const ElementInfo& info = infoOf(element, rootScope);
        return info.isWord ? info.qname.local() : QString();
    }

    QString displayOf(pugi::xml_node element, bool rootScope) {
        return displays_[size_t(infoOf(element, rootScope).displayId)];
    }

    // The line for a run whose element children, in children_[first, last),
    // mix content that must not share a run; nothing for any other run.
    std::optional<QString> mixedRunLine(size_t first, size_t last, int pathId) const;

    // Reported after the walk, in the order the runs were visited.
    void checkRunHomogeneity();

    // Whether the run holds only text-like children besides its properties.
    bool isTextRun(pugi::xml_node run, bool rootScope);

    bool hasNonTextRunBelow(pugi::xml_node element, bool rootScope);

    void checkHyperlinkContent();

    // Ancestors of an element in the root scope are in it too; others are
    // resolved by the general helpers.
    QString ancestorWordLocal(pugi::xml_node element, bool rootScope);

    void checkContentControls();

    void checkBookmarkPairing();
};

}  // namespace tressel
