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

namespace {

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

WordKind wordKindOf(const QString& local) {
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
bool spells(const std::string& name, const char* raw) {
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
std::atomic<int> sharedBodyChildrenForTesting{0};
// The bodies whose shares were joined, for SchemaWalk::SharesForTesting.
std::atomic<int> joinedBodies{0};

bool declaresAnyNamespace(pugi::xml_node element) {
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute; attribute = attribute.next_attribute()) {
        if (isNamespaceDeclarationName(attribute.name())) {
            return true;
        }
    }
    return false;
}

// Blank without converting plain ASCII text.
bool isBlankUtf8(const char* text) {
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

std::string_view rawLocalOf(const char* name) {
    const std::string_view view(name);
    const size_t colon = view.find(':');
    return colon == std::string_view::npos ? view : view.substr(colon + 1);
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

QString quoted(const QString& text) {
    return QLatin1Char('`') + text + QLatin1Char('`');
}

}  // namespace

QString xmlNodeKindName(pugi::xml_node node) {
    switch (node.type()) {
    case pugi::node_comment:
        return QStringLiteral("comment");
    case pugi::node_pi:
        return QStringLiteral("processing instruction");
    case pugi::node_doctype:
        return QStringLiteral("document type declaration");
    case pugi::node_pcdata:
        return QStringLiteral("text node");
    case pugi::node_cdata:
        return QStringLiteral("CDATA section");
    case pugi::node_declaration:
        return QStringLiteral("XML declaration");
    case pugi::node_element:
        return QStringLiteral("element");
    default:
        return QStringLiteral("node");
    }
}

bool isNotesPartName(const QString& partName) {
    return partName == QLatin1String("word/footnotes.xml") || partName == QLatin1String("word/endnotes.xml");
}

std::optional<BookmarkIdValue> bookmarkIdValue(const QString& text) {
    const QString trimmed = wordxml::trimmedBlank(text);
    qsizetype i = 0;
    bool negative = false;
    if (i < trimmed.size() && (trimmed[i] == QLatin1Char('+') || trimmed[i] == QLatin1Char('-'))) {
        negative = trimmed[i] == QLatin1Char('-');
        ++i;
    }
    const QStringView digits = QStringView(trimmed).mid(i);
    if (digits.size() > 2 && digits[0] == QLatin1Char('0') &&
        (digits[1] == QLatin1Char('x') || digits[1] == QLatin1Char('X'))) {
        QStringView hex = digits.mid(2);
        while (hex.size() > 1 && hex[0] == QLatin1Char('0')) {
            hex = hex.mid(1);
        }
        if (hex.size() > 16) {
            return std::nullopt;
        }
        std::uint64_t value = 0;
        for (QChar c : hex) {
            int digit = -1;
            if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
                digit = c.unicode() - '0';
            } else if (c >= QLatin1Char('a') && c <= QLatin1Char('f')) {
                digit = c.unicode() - 'a' + 10;
            } else if (c >= QLatin1Char('A') && c <= QLatin1Char('F')) {
                digit = c.unicode() - 'A' + 10;
            }
            if (digit < 0) {
                return std::nullopt;
            }
            value = value * 16 + std::uint64_t(digit);
        }
        return BookmarkIdValue{negative && value != 0, value};
    }
    if (digits.isEmpty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const std::uint64_t limit = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
    for (QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return std::nullopt;
        }
        const std::uint64_t digit = std::uint64_t(c.unicode() - '0');
        if (value > (limit - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return BookmarkIdValue{negative && value != 0, value};
}

bool parsesAsBookmarkId(const QString& text) {
    return bookmarkIdValue(text).has_value();
}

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

    int qnameId(const QName& name) {
        const auto it = qnameIds_.constFind(name);
        if (it != qnameIds_.constEnd()) {
            return *it;
        }
        const int id = int(qnameIds_.size());
        qnameIds_.insert(name, id);
        return id;
    }

    bool allowsChild(const ElementRule& rule, const ElementInfo& child) {
        const RuleAndName key{&rule, child.qnameId};
        const auto it = childAllowed_.find(key);
        if (it != childAllowed_.end()) {
            return it->second;
        }
        return childAllowed_.emplace(key, rule.children.contains(child.qname)).first->second;
    }

    bool onlyOnce(const ElementRule& rule, const ElementInfo& child) {
        const RuleAndName key{&rule, child.qnameId};
        const auto it = atMostOnce_.find(key);
        if (it != atMostOnce_.end()) {
            return it->second;
        }
        return atMostOnce_.emplace(key, rule.atMostOnce.contains(child.qname)).first->second;
    }

    const ValueShape* attributeShape(const ElementRule& rule, const AttributeInfo& attribute) {
        const RuleAndName key{&rule, attribute.qnameId};
        const auto it = attributeShapes_.find(key);
        if (it != attributeShapes_.end()) {
            return it->second;
        }
        const auto found = rule.attributes.constFind(*attribute.qname);
        const ValueShape* shape = found == rule.attributes.constEnd() ? nullptr : &*found;
        return attributeShapes_.emplace(key, shape).first->second;
    }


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

    int displayId(const QString& display) {
        const auto it = displayIds_.constFind(display);
        if (it != displayIds_.constEnd()) {
            return *it;
        }
        const int id = int(displays_.size());
        displays_.push_back(display);
        displayIds_.insert(display, id);
        return id;
    }

    ElementInfo computeInfo(pugi::xml_node element) {
        ElementInfo info;
        info.qname = qnameOfElement(element);
        info.rule = docxSchemaRule(info.qname);
        info.displayId = displayId(displayName(element));
        info.isWord = info.qname.namespaceUri() == ns::w;
        info.kind = info.isWord ? wordKindOf(info.qname.local()) : WordKind::other;
        info.qnameId = qnameId(info.qname);
        return info;
    }

    ElementInfo& infoOf(pugi::xml_node element, bool rootScope) {
        if (!rootScope) {
            scopedElements_.push_back(computeInfo(element));
            return scopedElements_.back();
        }
        const char* raw = element.name();
        const auto it = elementCache_.find(std::string_view(raw));
        if (it != elementCache_.end()) {
            return it->second;
        }
        const size_t from = lookups_ ? lookups_->size() : 0;
        ElementInfo& info = elementCache_.emplace(std::string(raw), computeInfo(element)).first->second;
        if (lookups_) {
            firstUses_.push_back({raw, false, from, lookups_->size()});
        }
        return info;
    }

    // What the walk `owner` knows of a name, in this walk's own numbering;
    // no lookup.
    ElementInfo copyInfo(const ElementInfo& from, const Impl& owner) {
        ElementInfo info;
        info.qname = from.qname;
        info.rule = from.rule;
        info.displayId = displayId(owner.displays_[size_t(from.displayId)]);
        info.isWord = from.isWord;
        info.kind = from.kind;
        info.qnameId = qnameId(from.qname);
        return info;
    }

    AttributeInfo copyAttribute(const AttributeInfo& from) {
        AttributeInfo info = from;
        if (info.qname) {
            info.qnameId = qnameId(*info.qname);
        }
        return info;
    }

    // infoOf for an element that `owner` already named as `from`.
    ElementInfo& importInfo(pugi::xml_node element, bool rootScope, const ElementInfo& from, const Impl& owner) {
        if (!rootScope) {
            scopedElements_.push_back(copyInfo(from, owner));
            return scopedElements_.back();
        }
        const char* raw = element.name();
        const auto it = elementCache_.find(std::string_view(raw));
        if (it != elementCache_.end()) {
            return it->second;
        }
        return elementCache_.emplace(std::string(raw), copyInfo(from, owner)).first->second;
    }

    // The entry of a child named `raw` (in the root scope) of an element whose
    // name `parent` stands in the root scope and whose rule is `rule`; null
    // when the parent already holds too many names for the short list.
    const ChildEntry* childEntry(ElementInfo& parent, const ElementRule& rule, pugi::xml_node child, const char* raw) {
        for (const ChildEntry& entry : parent.children) {
            if (spells(entry.name, raw)) {
                return &entry;
            }
        }
        if (parent.children.size() >= kShortListNames) {
            return nullptr;
        }
        ElementInfo& info = infoOf(child, true);
        const bool allowed = allowsChild(rule, info);
        const bool once = !rule.atMostOnce.isEmpty() && onlyOnce(rule, info);
        parent.children.push_back({std::string(raw), &info, allowed, once});
        return &parent.children.back();
    }

    AttributeInfo computeAttribute(pugi::xml_node element, pugi::xml_attribute attribute) {
        AttributeInfo info;
        info.isDeclaration = isNamespaceDeclarationName(attribute.name());
        if (!info.isDeclaration) {
            static const QName ignorable(ns::mc, QStringLiteral("Ignorable"));
            static const QName relationshipId(ns::r, QStringLiteral("id"));
            static const QName relationshipEmbed(ns::r, QStringLiteral("embed"));
            info.qname = qnameOfAttribute(element, attribute);
            if (info.qname) {
                info.qnameId = qnameId(*info.qname);
                info.role = *info.qname == ignorable          ? AttributeRole::ignorable
                            : *info.qname == relationshipId    ? AttributeRole::relationshipId
                            : *info.qname == relationshipEmbed ? AttributeRole::relationshipEmbed
                                                               : AttributeRole::plain;
            }
        }
        info.written = fromXml(attribute.name());
        return info;
    }

    const AttributeInfo& attributeOf(pugi::xml_node element, pugi::xml_attribute attribute, bool rootScope,
                                     AttributeInfo& scratch) {
        if (!rootScope) {
            scratch = computeAttribute(element, attribute);
            return scratch;
        }
        const char* raw = attribute.name();
        const auto it = attributeCache_.find(std::string_view(raw));
        if (it != attributeCache_.end()) {
            return it->second;
        }
        const size_t from = lookups_ ? lookups_->size() : 0;
        const AttributeInfo& info =
            attributeCache_.emplace(std::string(raw), computeAttribute(element, attribute)).first->second;
        if (lookups_) {
            firstUses_.push_back({raw, true, from, lookups_->size()});
        }
        return info;
    }

    bool fits(const ValueShape& shape, const char* rawValue) {
        if (!shape.pattern()) {
            return true;
        }
        // Values such as sizes and revision ids repeat a lot: the answer for
        // each value of each shape is remembered for the walk.
        if (lastShape_ != &shape) {
            lastShape_ = &shape;
            lastAnswers_ = &shapeAnswers_[&shape];
        }
        ShapeAnswers& answers = *lastAnswers_;
        const auto it = answers.find(std::string_view(rawValue));
        if (it != answers.end()) {
            return it->second;
        }
        const bool ok = shape.fits(fromXml(rawValue));
        if (answers.size() < 65536) {
            answers.emplace(std::string(rawValue), ok);
        }
        return ok;
    }

    QString pathString(int pathId) const {
        QStringList parts;
        for (int id = pathId; id >= 0; id = step(id).parent) {
            const PathStep& at = step(id);
            const QString& display = displays_[size_t(at.displayId)];
            parts.prepend(at.index > 1 ? display + QLatin1Char('[') + QString::number(at.index) + QLatin1Char(']') : display);
        }
        return parts.join(QLatin1Char('/'));
    }

    QString pathOf(const Located& located) const {
        const Impl* walk = located.steps ? static_cast<const Impl*>(located.steps) : this;
        return walk->pathString(located.pathId);
    }

    int pushStep(int parent, int displayId, int index) {
        if (stepCount_ % kStepBlock == 0) {
            stepBlocks_.push_back(std::make_unique_for_overwrite<PathStep[]>(kStepBlock));
        }
        stepBlocks_.back()[stepCount_ % kStepBlock] = {parent, displayId, index};
        return int(stepCount_++);
    }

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
    void visit(pugi::xml_node element, ElementInfo& info, int pathId, bool rootScope) {
        chargeWork();
        const QString& display = displays_[size_t(info.displayId)];
        const ElementRule* rule = info.rule;
        if (!rule) {
            add([&] { return QStringLiteral("unsupported element ") + at(display, pathId); });
            return;
        }
        if (rule->blockReason || rule->fate == ContentFate::block) {
            add([&] { return at(display, pathId) + QStringLiteral(": ") +
                rule->blockReason.value_or(QStringLiteral("not supported in this version")); });
            return;
        }
        if (rule->notePartsOnly && !walk_->isNotePart_) {
            add([&] { return at(display, pathId) + QStringLiteral(": a note mark belongs inside a footnotes or endnotes part"); });
            return;
        }
        const bool opaque = rule->fate == ContentFate::opaque ||
                            (info.isWord && info.qname.local() == QLatin1String("drawing") && isOpaqueDrawing(element));
        if (opaque) {
            ++walk_->opaqueSubtrees_;
            collectOpaqueRefs(element, display, pathString(pathId));
            return;
        }
        // The element children, each named once for every check below; they
        // stand in children_ from `first` on until this visit ends.
        const size_t first = children_.size();
        bool otherNodes = false;  // children that checkTextChildren may report
        for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
            const pugi::xml_node_type type = child.type();
            if (type == pugi::node_element) {
                const bool childScope = rootScope && !declaresAnyNamespace(child);
                const ChildEntry* entry = childScope ? childEntry(info, *rule, child, child.name()) : nullptr;
                if (entry) {
                    children_.push_back({child, entry->info, true, entry->allowed, entry->onlyOnce});
                } else {
                    ElementInfo& childInfo = infoOf(child, childScope);
                    children_.push_back({child, &childInfo, childScope, allowsChild(*rule, childInfo),
                                         !rule->atMostOnce.isEmpty() && onlyOnce(*rule, childInfo)});
                }
            } else if (!rule->allowsText || (type != pugi::node_pcdata && type != pugi::node_cdata)) {
                otherNodes = true;
            }
        }
        const size_t last = children_.size();
        checkAttributes(element, info, *rule, display, pathId, rootScope);
        if (otherNodes) {
            checkTextChildren(element, *rule, display, pathId);
        }
        record(info.kind, element, pathId, rootScope);
        if (info.kind == WordKind::run) {
            if (std::optional<QString> line = mixedRunLine(first, last, pathId)) {
                mixedRuns_.append(*line);
            }
        }
        if (!rule->atMostOnce.isEmpty()) {
            checkAtMostOnce(display, pathId, first, last);
        }
        if (first == last) {
            return;  // children_ holds nothing of this visit
        }
        if (sharesBody(info, pathId, last - first) && visitBodyInShares(first, last, pathId)) {
            children_.resize(first);
            return;
        }
        SiblingCounter counter;
        for (size_t i = first; i < last; ++i) {
            // By index: the visits below add to children_.
            const pugi::xml_node child = children_[i].element;
            ElementInfo& childInfo = *children_[i].info;
            const int childPath = pushStep(pathId, childInfo.displayId, counter.next(childInfo.displayId));
            visitChild(child, childInfo, childPath, children_[i].rootScope, children_[i].allowed, display);
        }
        children_.resize(first);
    }

    void visitChild(pugi::xml_node child, ElementInfo& childInfo, int childPath, bool childScope, bool allowed,
                    const QString& parentDisplay) {
        const ElementRule* childRule = childInfo.rule;
        if (!childRule || childRule->blockReason || childRule->fate == ContentFate::block || allowed) {
            visit(child, childInfo, childPath, childScope);
        } else {
            add([&] { return quoted(displays_[size_t(childInfo.displayId)]) + QStringLiteral(" is not allowed inside ") +
                quoted(parentDisplay) + QStringLiteral(" (at ") + pathString(childPath) + QStringLiteral(" in ") +
                part() + QLatin1Char(')'); });
        }
    }

    // Whether the children of this element, the `w:body` below the root, are
    // many enough to be walked in shares.
    bool sharesBody(const ElementInfo& info, int pathId, size_t children) const {
        if (isShare_ || sharedBody_ || !info.isWord || info.kind != WordKind::other) {
            return false;
        }
        const int parent = step(pathId).parent;
        if (parent < 0 || step(parent).parent >= 0 || info.qname.local() != QLatin1String("body")) {
            return false;
        }
        const int forTesting = sharedBodyChildrenForTesting.load(std::memory_order_relaxed);
        return children >= size_t(forTesting > 0 ? forTesting : kMinSharedBodyChildren);
    }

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
                   const std::vector<std::pair<QString, int>>& chain, const Impl& owner) {
        int parentPath = -1;
        for (const auto& [display, index] : chain) {
            parentPath = pushStep(parentPath, displayId(display), index);
        }
        const QString& parentDisplay = chain.back().first;
        for (size_t i = begin; i < end; ++i) {
            const ShareItem& item = items[i];
            ElementInfo& childInfo = importInfo(item.element, item.rootScope, *item.info, owner);
            const int childPath = pushStep(parentPath, childInfo.displayId, item.index);
            visitChild(item.element, childInfo, childPath, item.rootScope, item.allowed, parentDisplay);
        }
    }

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
    bool visitBodyInShares(size_t first, size_t last, int pathId) {
        sharedBody_ = true;
        std::vector<ShareItem> items;
        items.reserve(last - first);
        SiblingCounter counter;
        for (size_t i = first; i < last; ++i) {
            const Child& child = children_[i];
            items.push_back(
                {child.element, child.info, child.rootScope, child.allowed, counter.next(child.info->displayId)});
        }
        std::vector<std::pair<QString, int>> chain;
        for (int id = pathId; id >= 0; id = step(id).parent) {
            chain.emplace_back(displays_[size_t(step(id).displayId)], step(id).index);
        }
        std::reverse(chain.begin(), chain.end());

        const int forTesting = sharedBodyChildrenForTesting.load(std::memory_order_relaxed);
        const size_t count = items.size();
        const size_t shares = forTesting > 0 ? std::min<size_t>(kMaxBodyShares, count)
                                             : std::clamp<size_t>(count / kMinShareChildren, 1, kMaxBodyShares);
        const size_t firstShare = shares_.size();
        for (size_t s = 0; s < shares; ++s) {
            Share& share = shares_.emplace_back();
            share.walk = std::make_unique<SchemaWalk>(walk_->partName_, walk_->isNotePart_, share.lines);
            share.walk->impl_->isShare_ = true;
            share.walk->impl_->lookups_ = &share.lookups;
        }
        // The shares count their steps together on a meter of their own that
        // holds what is left of this thread's budget (each in batches, so
        // they seldom wait on each other): together they stop once they pass
        // it, and the body is then walked at most twice over.
        WorkMeter* const meter = WorkMeter::current();
        WorkChargeBatch* const batch = meter ? WorkChargeBatch::of(meter) : nullptr;
        if (batch) {
            batch->settle();  // what this thread counted so far, so that the meter knows what is left
        }
        std::optional<WorkMeter> sharesMeter;
        if (meter) {
            sharesMeter.emplace(meter->remaining(), meter->operation());
        }
        auto runShare = [&](size_t s) -> std::exception_ptr {
            Share& share = shares_[firstShare + s];
            Impl& impl = *share.walk->impl_;
            const size_t begin = count * s / shares;
            const size_t end = count * (s + 1) / shares;
            try {
                std::optional<WorkMeter::Use> use;
                if (sharesMeter) {
                    use.emplace(*sharesMeter);
                }
                const NamespaceLookupCache namespaces;
                const NamespaceLookupLog::Recording recording(share.lookups);
                WorkChargeBatch charges;
                impl.walkShare(items, begin, end, chain, *this);
                charges.settle();
            } catch (...) {
                return std::current_exception();
            }
            return nullptr;
        };
        bool stopped = false;
        {
            // Started on helpers (or here, when no thread can be started);
            // every one is waited for before this scope ends.
            std::vector<std::future<std::exception_ptr>> helpers;
            for (size_t s = 1; s < shares; ++s) {
                helpers.push_back(std::async(std::launch::async | std::launch::deferred, runShare, s));
            }
            stopped = runShare(0) != nullptr;
            for (size_t s = 1; s < shares; ++s) {
                stopped = (helpers[s - 1].get() != nullptr) || stopped;
            }
        }
        const auto dropShares = [&] {
            while (shares_.size() > firstShare) {
                shares_.pop_back();
            }
        };
        if (stopped) {
            dropShares();
            return false;
        }

        // The steps of the walk on one thread: the shares' own, and their
        // lookups made again in its order.
        WorkMeter::Steps steps = sharesMeter ? sharesMeter->used() : 0;
        for (size_t s = 0; s < shares && sharesMeter; ++s) {
            steps -= shares_[firstShare + s].lookups.steps();
        }
        std::optional<NamespaceLookupCache> namespaces;
        if (NamespaceLookupCache::active()) {
            namespaces.emplace(NamespaceLookupCache::CopyOfCurrent{});
        }
        std::unordered_set<std::string_view> newElements;
        std::unordered_set<std::string_view> newAttributes;
        std::vector<std::pair<const Impl*, const FirstUse*>> named;  // the names met first in a share
        for (size_t s = 0; s < shares; ++s) {
            const Impl& impl = *shares_[firstShare + s].walk->impl_;
            const NamespaceLookupLog& log = shares_[firstShare + s].lookups;
            size_t at = 0;
            for (const FirstUse& use : impl.firstUses_) {
                steps += log.repeat(at, use.from);
                at = use.to;
                const std::string_view raw(use.raw);
                const bool known = use.attribute ? attributeCache_.contains(raw) || !newAttributes.insert(raw).second
                                                 : elementCache_.contains(raw) || !newElements.insert(raw).second;
                if (!known) {
                    named.emplace_back(&impl, &use);
                    steps += log.repeat(use.from, use.to);
                }
            }
            steps += log.repeat(at, log.size());
        }
        if (meter) {
            if (!meter->fits(steps)) {
                namespaces.reset();
                dropShares();
                return false;
            }
        }
        if (namespaces) {
            namespaces->handToPrevious();
            namespaces.reset();
        }
        // The names as the walk on one thread would know them from here on.
        for (const auto& [impl, use] : named) {
            const std::string_view raw(use->raw);
            if (use->attribute) {
                attributeCache_.emplace(raw, copyAttribute(impl->attributeCache_.find(raw)->second));
            } else {
                elementCache_.emplace(raw, copyInfo(impl->elementCache_.find(raw)->second, *impl));
            }
        }
        chargeWork(steps);
        for (size_t s = 0; s < shares; ++s) {
            join(shares_[firstShare + s]);
        }
        joinedBodies.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    // Takes the results of a share as if its visits had been made here.
    void join(Share& share) {
        SchemaWalk& from = *share.walk;
        for (const QString& line : share.lines) {
            if (walk_->writtenOffenders_ < kMaxWalkOffenderLines) {
                ++walk_->writtenOffenders_;
                walk_->offenders_->append(line);  // made short by the share
            } else {
                ++walk_->droppedOffenders_;
            }
        }
        walk_->droppedOffenders_ += from.droppedOffenders_;
        share.lines.clear();
        for (const QString& id : std::as_const(from.referencedIds_)) {
            reference(id);
        }
        walk_->pictureRefs_.append(from.pictureRefs_);
        walk_->opaqueRefs_.append(from.opaqueRefs_);
        walk_->opaqueSubtrees_ += from.opaqueSubtrees_;
        Impl& impl = *from.impl_;
        mixedRuns_.append(impl.mixedRuns_);
        const auto take = [&impl](std::vector<Located>& into, const std::vector<Located>& list) {
            for (const Located& located : list) {
                into.push_back(located);
                into.back().steps = &impl;
            }
        };
        take(hyperlinks_, impl.hyperlinks_);
        take(bookmarkStarts_, impl.bookmarkStarts_);
        take(bookmarkEnds_, impl.bookmarkEnds_);
        take(contentControls_, impl.contentControls_);
    }

    void record(WordKind kind, pugi::xml_node element, int pathId, bool rootScope) {
        std::vector<Located>* list = nullptr;
        switch (kind) {
        case WordKind::hyperlink:
            list = &hyperlinks_;
            break;
        case WordKind::bookmarkStart:
            list = &bookmarkStarts_;
            break;
        case WordKind::bookmarkEnd:
            list = &bookmarkEnds_;
            break;
        case WordKind::sdt:
            list = &contentControls_;
            break;
        default:
            break;
        }
        if (list) {
            list->push_back({element, pathId, rootScope});
        }
    }

    // The entry of an attribute named `raw` on an element in the root scope
    // whose name `owner` stands for; null when the owner already holds too
    // many names for the short list.
    const AttributeEntry* attributeEntry(ElementInfo& owner, const ElementRule& rule, pugi::xml_node element,
                                         pugi::xml_attribute attribute, const char* raw) {
        for (const AttributeEntry& entry : owner.attributes) {
            if (spells(entry.name, raw)) {
                return &entry;
            }
        }
        if (owner.attributes.size() >= kShortListNames) {
            return nullptr;
        }
        AttributeInfo scratch;
        const AttributeInfo& info = attributeOf(element, attribute, true, scratch);
        const ValueShape* shape = nullptr;
        if (!info.isDeclaration && info.role != AttributeRole::ignorable && info.qname) {
            shape = attributeShape(rule, info);
        }
        ShapeAnswers* answers = shape && shape->pattern() ? &shapeAnswers_[shape] : nullptr;
        owner.attributes.push_back({std::string(raw), &info, shape, answers});
        return &owner.attributes.back();
    }

    void checkAttributes(pugi::xml_node element, ElementInfo& owner, const ElementRule& rule, const QString& display,
                         int pathId, bool rootScope) {
        AttributeInfo& scratch = scratchAttribute_;
        for (pugi::xml_attribute attribute = element.first_attribute(); attribute;
             attribute = attribute.next_attribute()) {
            chargeWork();
            const AttributeEntry* entry =
                rootScope ? attributeEntry(owner, rule, element, attribute, attribute.name()) : nullptr;
            if (entry && entry->answers && entry->info->role == AttributeRole::plain) {
                // The common case, a listed attribute whose value was seen before.
                const char* value = attribute.value();
                if (entry->lastFit && std::strcmp(value, entry->lastFit->c_str()) == 0) {
                    continue;
                }
                const auto known = entry->answers->find(std::string_view(value));
                if (known != entry->answers->end() && known->second) {
                    entry->lastFit = &known->first;
                    continue;
                }
            }
            const AttributeInfo& info = entry ? *entry->info : attributeOf(element, attribute, rootScope, scratch);
            if (info.isDeclaration) {
                continue;
            }
            auto onElement = [&] {
                return quoted(info.written) + QStringLiteral(" on ") + at(display, pathId);
            };
            if (info.role == AttributeRole::ignorable) {
                if (!docxIgnorableShape().fits(fromXml(attribute.value()))) {
                    add([&] { return QStringLiteral("attribute ") + onElement() + QStringLiteral(" has an unexpected value shape"); });
                }
                continue;
            }
            const ValueShape* shape = entry ? entry->shape : info.qname ? attributeShape(rule, info) : nullptr;
            if (!shape) {
                add([&] { return QStringLiteral("unsupported attribute ") + onElement(); });
                continue;
            }
            if (!fits(*shape, attribute.value())) {
                add([&] { return QStringLiteral("attribute ") + onElement() + QStringLiteral(" has an unexpected value shape"); });
                continue;
            }
            if (info.role == AttributeRole::relationshipId) {
                reference(fromXml(attribute.value()));
            } else if (info.role == AttributeRole::relationshipEmbed) {
                const QString id = fromXml(attribute.value());
                reference(id);
                const bool layer = rawLocalOf(element.name()) == "imgLayer";
                walk_->pictureRefs_.append({id, layer ? PictureTarget::imageOrHdPhoto : PictureTarget::imageOnly});
            }
        }
    }

    void checkTextChildren(pugi::xml_node element, const ElementRule& rule, const QString& display, int pathId) {
        for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
            switch (child.type()) {
            case pugi::node_element:
                break;
            case pugi::node_pcdata:
            case pugi::node_cdata:
                if (!rule.allowsText && !isBlankUtf8(child.value())) {
                    add([&] { return QStringLiteral("unexpected text inside ") + at(display, pathId); });
                }
                break;
            default:
                add([&] { return QStringLiteral("unsupported XML node (") + xmlNodeKindName(child) + QStringLiteral(") inside ") +
                    at(display, pathId); });
                break;
            }
        }
    }

    // Over the element children in children_[first, last).
    void checkAtMostOnce(const QString& display, int pathId, size_t first, size_t last) {
        // Counted in the order in which the names first occur; few names, no hashing.
        std::vector<std::pair<const ElementInfo*, int>>& counts = onceCounts_;
        counts.clear();
        for (size_t i = first; i < last; ++i) {
            const ElementInfo& info = *children_[i].info;
            if (!children_[i].onlyOnce) {
                continue;
            }
            auto counted = std::find_if(counts.begin(), counts.end(),
                                        [&](const auto& entry) { return entry.first->qnameId == info.qnameId; });
            if (counted == counts.end()) {
                counts.emplace_back(&info, 1);
            } else {
                ++counted->second;
            }
        }
        for (const auto& [name, count] : counts) {
            if (count > 1) {
                add([&] { return at(display, pathId) + QStringLiteral(" carries ") + QString::number(count) + QLatin1Char(' ') +
                    quoted(name->qname.toString()) + QStringLiteral(" children — it may carry at most one"); });
            }
        }
    }

    void collectOpaqueRefs(pugi::xml_node root, const QString& display, const QString& path) {
        std::vector<pugi::xml_node> stack{root};
        while (!stack.empty()) {
            const pugi::xml_node element = stack.back();
            stack.pop_back();
            for (pugi::xml_attribute attribute : element.attributes()) {
                const std::string_view local = rawLocalOf(attribute.name());
                if (!(local == "embed" || local == "id" || local == "link" || local == "dm" || local == "lo" ||
                      local == "qs" || local == "cs")) {
                    continue;
                }
                if (isNamespaceDeclarationName(attribute.name()) ||
                    wordxml::attributeNamespace(element, attribute, true) != ns::r) {
                    continue;
                }
                const QString id = fromXml(attribute.value());
                reference(id);
                walk_->opaqueRefs_.append({id, display, path});
            }
            for (pugi::xml_node child = element.last_child(); child; child = child.previous_sibling()) {
                if (child.type() == pugi::node_element) {
                    stack.push_back(child);
                }
            }
        }
    }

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
    std::optional<QString> mixedRunLine(size_t first, size_t last, int pathId) const {
        // The children besides the run properties: how many, and the first.
        size_t shared = 0;
        const Child* firstShared = nullptr;
        bool allText = true;
        bool allField = true;
        for (size_t i = first; i < last; ++i) {
            const WordKind kind = children_[i].info->kind;
            if (kind == WordKind::runProperties) {
                continue;
            }
            allText = allText && kind == WordKind::textLike;
            allField = allField && kind == WordKind::fieldControl;
            if (shared++ == 0) {
                firstShared = &children_[i];
            }
        }
        if (shared == 0 || allText || allField) {
            return std::nullopt;
        }
        if (shared == 1 &&
            (firstShared->info->kind == WordKind::singleRunChild || isOpaquePassthroughRoot(firstShared->element))) {
            return std::nullopt;
        }
        QStringList shown;
        for (size_t i = first; i < last; ++i) {
            if (children_[i].info->kind != WordKind::runProperties) {
                shown.append(quoted(displays_[size_t(children_[i].info->displayId)]));
            }
        }
        return QStringLiteral("the run at ") + pathString(pathId) + QStringLiteral(" in ") + part() +
               QStringLiteral(" mixes content that must not share a run: ") + shown.join(QStringLiteral(", "));
    }

    // Reported after the walk, in the order the runs were visited.
    void checkRunHomogeneity() {
        for (const QString& line : mixedRuns_) {
            add([&] { return line; });
        }
    }

    // Whether the run holds only text-like children besides its properties.
    bool isTextRun(pugi::xml_node run, bool rootScope) {
        for (pugi::xml_node child = run.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) {
                continue;
            }
            const WordKind kind = infoOf(child, rootScope && !declaresAnyNamespace(child)).kind;
            if (kind != WordKind::runProperties && kind != WordKind::textLike) {
                return false;
            }
        }
        return true;
    }

    bool hasNonTextRunBelow(pugi::xml_node element, bool rootScope) {
        for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) {
                continue;
            }
            const bool scope = rootScope && !declaresAnyNamespace(child);
            if (infoOf(child, scope).kind == WordKind::run && !isTextRun(child, scope)) {
                return true;
            }
            if (hasNonTextRunBelow(child, scope)) {
                return true;
            }
        }
        return false;
    }

    void checkHyperlinkContent() {
        for (const Located& link : hyperlinks_) {
            if (hasNonTextRunBelow(link.element, link.rootScope)) {
                add([&] { return QStringLiteral("the `w:hyperlink` at ") + pathOf(link) + QStringLiteral(" in ") +
                    part() +
                    QStringLiteral(" contains a run that is not a text run — a link is redacted whole, so v1 will "
                                   "not seal anything else with it"); });
            }
        }
    }

    // Ancestors of an element in the root scope are in it too; others are
    // resolved by the general helpers.
    QString ancestorWordLocal(pugi::xml_node element, bool rootScope) {
        if (rootScope) {
            return wordLocal(element, true);
        }
        return isWordElement(element) ? qnameOfElement(element).local() : QString();
    }

    void checkContentControls() {
        static const QHash<QString, QStringList> forms = {
            {QStringLiteral("p"),
             {QStringLiteral("r"), QStringLiteral("hyperlink"), QStringLiteral("bookmarkStart"),
              QStringLiteral("bookmarkEnd"), QStringLiteral("sdt")}},
            {QStringLiteral("body"), {QStringLiteral("p"), QStringLiteral("tbl"), QStringLiteral("bookmarkStart"),
                                      QStringLiteral("bookmarkEnd"), QStringLiteral("sdt")}},
            {QStringLiteral("tc"), {QStringLiteral("p"), QStringLiteral("tbl"), QStringLiteral("bookmarkStart"),
                                    QStringLiteral("bookmarkEnd"), QStringLiteral("sdt")}},
            {QStringLiteral("hdr"), {QStringLiteral("p"), QStringLiteral("tbl"), QStringLiteral("bookmarkStart"),
                                     QStringLiteral("bookmarkEnd"), QStringLiteral("sdt")}},
            {QStringLiteral("ftr"), {QStringLiteral("p"), QStringLiteral("tbl"), QStringLiteral("bookmarkStart"),
                                     QStringLiteral("bookmarkEnd"), QStringLiteral("sdt")}},
            {QStringLiteral("tbl"),
             {QStringLiteral("tr"), QStringLiteral("bookmarkStart"), QStringLiteral("bookmarkEnd"), QStringLiteral("sdt")}},
            {QStringLiteral("tr"),
             {QStringLiteral("tc"), QStringLiteral("bookmarkStart"), QStringLiteral("bookmarkEnd"), QStringLiteral("sdt")}},
        };
        for (const Located& control : contentControls_) {
            const QString where = pathOf(control) + QStringLiteral(" in ") + part();
            bool nested = false;
            for (pugi::xml_node up = control.element.parent(); up && up.type() == pugi::node_element;
                 up = up.parent()) {
                if (ancestorWordLocal(up, control.rootScope) == QLatin1String("sdt")) {
                    nested = true;
                    break;
                }
            }
            if (nested) {
                add([&] { return QStringLiteral("the content control at ") + where +
                    QStringLiteral(" is nested inside another content control — v1 admits only the measured, "
                                   "unnested shape"); });
                continue;
            }
            const pugi::xml_node parent = control.element.parent();
            const QString form =
                parent.type() == pugi::node_element ? ancestorWordLocal(parent, control.rootScope) : QString();
            const auto admitted = forms.constFind(form);
            if (form.isEmpty() || admitted == forms.constEnd()) {
                add([&] { return QStringLiteral("the content control (`w:sdt`) at ") + where +
                    QStringLiteral(" sits where no contextual form puts one — a control is a child of `w:p`, "
                                   "`w:body`, `w:tc`, `w:hdr`, `w:ftr`, `w:tbl` or `w:tr`"); });
                continue;
            }
            for (pugi::xml_node content = control.element.first_child(); content;
                 content = content.next_sibling()) {
                if (content.type() != pugi::node_element) {
                    continue;
                }
                const bool contentScope = control.rootScope && !declaresAnyNamespace(content);
                if (wordLocal(content, contentScope) != QLatin1String("sdtContent")) {
                    continue;
                }
                for (pugi::xml_node child = content.first_child(); child; child = child.next_sibling()) {
                    if (child.type() != pugi::node_element) {
                        continue;
                    }
                    const bool scope = contentScope && !declaresAnyNamespace(child);
                    const QString local = wordLocal(child, scope);
                    if (!local.isEmpty() && admitted->contains(local)) {
                        continue;
                    }
                    add([&] { return QStringLiteral("the content control at ") + where + QStringLiteral(" holds ") +
                        quoted(displayOf(child, scope)) +
                        QStringLiteral(" in its `w:sdtContent`, which its contextual form (inside `w:") + form +
                        QStringLiteral("`) does not admit"); });
                }
            }
        }
    }

    void checkBookmarkPairing() {
        auto wordAttribute = [](pugi::xml_node element, const char* local) -> std::optional<QString> {
            const pugi::xml_attribute attribute = wordxml::attributeIn(element, ns::w, local, false);
            if (!attribute) {
                return std::nullopt;
            }
            return fromXml(attribute.value());
        };
        QStringList startIds;
        QStringList endIds;
        for (const Located& start : bookmarkStarts_) {
            const std::optional<QString> name = wordAttribute(start.element, "name");
            const QString lead = name ? QStringLiteral("bookmark ") + quoted(*name) : QStringLiteral("a bookmark");
            const std::optional<QString> id = wordAttribute(start.element, "id");
            if (!id) {
                add([&] { return lead + QStringLiteral(" in ") + part() + QStringLiteral(" has a `w:bookmarkStart` with no `w:id`"); });
            } else if (!parsesAsBookmarkId(*id)) {
                add([&] { return lead + QStringLiteral(" in ") + part() + QStringLiteral(" has a non-integer `w:id` \"") + *id +
                    QLatin1Char('"'); });
            } else {
                startIds.append(*id);
            }
        }
        for (const Located& end : bookmarkEnds_) {
            const std::optional<QString> id = wordAttribute(end.element, "id");
            if (!id) {
                add([&] { return QStringLiteral("a `w:bookmarkEnd` in ") + part() + QStringLiteral(" has no `w:id`"); });
            } else if (!parsesAsBookmarkId(*id)) {
                add([&] { return QStringLiteral("a `w:bookmarkEnd` in ") + part() + QStringLiteral(" has a non-integer `w:id` \"") +
                    *id + QLatin1Char('"'); });
            } else {
                endIds.append(*id);
            }
        }
        QHash<QString, int> startCounts;
        QHash<QString, int> endCounts;
        for (const QString& id : startIds) {
            ++startCounts[id];
        }
        for (const QString& id : endIds) {
            ++endCounts[id];
        }
        QSet<QString> done;
        for (const QString& id : startIds) {
            if (done.contains(id)) {
                continue;
            }
            done.insert(id);
            if (startCounts.value(id) > 1) {
                add([&] { return part() + QStringLiteral(": expected exactly one `w:bookmarkStart` with `w:id=\"%1\"`, found %2")
                                 .arg(id, QString::number(startCounts.value(id))); });
            }
            if (endCounts.value(id) != 1) {
                add([&] { return part() + QStringLiteral(": expected exactly one `w:bookmarkEnd` with `w:id=\"%1\"`, found %2")
                                 .arg(id, QString::number(endCounts.value(id))); });
            }
        }
        QSet<QString> unpaired;
        for (const QString& id : endIds) {
            if (startCounts.contains(id) || unpaired.contains(id)) {
                continue;
            }
            unpaired.insert(id);
            add([&] { return part() + QStringLiteral(": unpaired `w:bookmarkEnd` with `w:id=\"%1\"` — no `w:bookmarkStart` "
                                        "carries that id")
                             .arg(id); });
        }
    }
};

SchemaWalk::SchemaWalk(QString partName, bool isNotePart, QStringList& offenders)
    : partName_(std::move(partName)), isNotePart_(isNotePart), offenders_(&offenders),
      impl_(std::make_unique<Impl>(*this)) {}

SchemaWalk::~SchemaWalk() = default;

void SchemaWalk::addOffender(const QString& line) {
    if (writtenOffenders_ < kMaxWalkOffenderLines) {
        ++writtenOffenders_;
        // A line names its element's path, as long as the tree is deep.
        offenders_->append(boundedRefusalLine(line));
    } else {
        ++droppedOffenders_;
    }
}

SchemaWalk::SchemaWalk(SchemaWalk&& other) noexcept
    : partName_(std::move(other.partName_)), isNotePart_(other.isNotePart_), offenders_(other.offenders_),
      referencedIds_(std::move(other.referencedIds_)), pictureRefs_(std::move(other.pictureRefs_)),
      opaqueRefs_(std::move(other.opaqueRefs_)), opaqueSubtrees_(other.opaqueSubtrees_),
      writtenOffenders_(other.writtenOffenders_), droppedOffenders_(other.droppedOffenders_),
      impl_(std::move(other.impl_)) {
    if (impl_) {
        impl_->walk_ = this;
    }
}

void SchemaWalk::walkDocument(const pugi::xml_document& document) {
    // The walk names every element and attribute: its lookups share what
    // they learn of the tree's namespaces (the tree does not change meanwhile).
    const NamespaceLookupCache namespaces;
    WorkChargeBatch charges;  // a step per element and attribute
    validateDocumentNodes(document);
    const pugi::xml_node root = document.document_element();
    if (root) {
        visitRoot(root);
    }
    checkRunHomogeneity();
    checkHyperlinkContent();
    checkContentControls();
    checkBookmarkPairing();
    charges.settle();
}

void SchemaWalk::validateDocumentNodes(const pugi::xml_document& document) {
    const pugi::xml_node root = document.document_element();
    for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
        switch (node.type()) {
        case pugi::node_element:
            if (node == root) {
                break;
            }
            // A second top-level element would never be visited.
            addOffender(QStringLiteral("unsupported XML node (") + xmlNodeKindName(node) +
                               QStringLiteral(") outside the root element of ") + partName_);
            break;
        case pugi::node_declaration:
            break;
        case pugi::node_pcdata:
            if (isBlankUtf8(node.value())) {
                break;
            }
            [[fallthrough]];
        default:
            addOffender(QStringLiteral("unsupported XML node (") + xmlNodeKindName(node) +
                               QStringLiteral(") outside the root element of ") + partName_);
            break;
        }
    }
}

void SchemaWalk::visitRoot(pugi::xml_node root) {
    ElementInfo& info = impl_->infoOf(root, true);
    impl_->visit(root, info, impl_->pushStep(-1, info.displayId, 1), true);
}

SchemaWalk::SharesForTesting::SharesForTesting(int minChildren)
    : previous_(sharedBodyChildrenForTesting.exchange(minChildren)), joinedBefore_(joinedBodies.load()) {}

int SchemaWalk::SharesForTesting::joined() const { return joinedBodies.load() - joinedBefore_; }

SchemaWalk::SharesForTesting::~SharesForTesting() { sharedBodyChildrenForTesting.store(previous_); }

void SchemaWalk::checkRunHomogeneity() { impl_->checkRunHomogeneity(); }
void SchemaWalk::checkHyperlinkContent() { impl_->checkHyperlinkContent(); }
void SchemaWalk::checkContentControls() { impl_->checkContentControls(); }
void SchemaWalk::checkBookmarkPairing() { impl_->checkBookmarkPairing(); }

}  // namespace tressel
