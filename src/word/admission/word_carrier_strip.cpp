#include "word/admission/word_carrier_strip.h"

#include "foundation/testing_override.h"
#include "foundation/work_meter.h"
#include "office/office_namespaces.h"
#include "word/word_xml_part.h"
#include "word/admission/word_field_cache.h"
#include "word/admission/word_fields.h"
#include "word/admission/word_fields_xml.h"
#include "word/docx_duzi_exception.h"
#include "word/word_part_names.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tressel {

namespace {

using namespace wordxml;

const QString kDocumentPart = QStringLiteral("word/document.xml");
const std::initializer_list<std::string_view> kFieldElements = {"fldSimple", "fldChar", "instrText"};
const QString kDocumentRels = QStringLiteral("word/_rels/document.xml.rels");
const QString kContentTypes = QStringLiteral("[Content_Types].xml");
const QString kContentTypesNs = QStringLiteral("http://schemas.openxmlformats.org/package/2006/content-types");
const QString kExtendedPropertiesNs =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/extended-properties");
const QString kRelTypeBase = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/");

const QRegularExpression& anchored(const char* pattern) {
    // Compiled once per thread and pattern; the patterns are constants.
    thread_local QHash<const char*, QRegularExpression> cache;
    auto it = cache.find(pattern);
    if (it == cache.end()) {
        it = cache.insert(pattern, QRegularExpression(QRegularExpression::anchoredPattern(QString::fromUtf8(pattern))));
    }
    return *it;
}

bool matches(const char* pattern, const QString& name) {
    return anchored(pattern).match(name).hasMatch();
}

// The root element each Word part must have; the first matching pattern decides.
struct RootRule {
    const char* pattern;
    const char* root;
};
const RootRule kWordPartRootElements[] = {
    {R"(word/document\.xml)", "document"},
    {R"(word/header[1-9][0-9]*\.xml)", "hdr"},
    {R"(word/footer[1-9][0-9]*\.xml)", "ftr"},
    {R"(word/footnotes\.xml)", "footnotes"},
    {R"(word/endnotes\.xml)", "endnotes"},
    {R"(word/settings[0-9]*\.xml)", "settings"},
};

struct CommentShape {
    QString type;
    const char* pattern;
};
const std::vector<CommentShape>& commentPartShapes() {
    static const std::vector<CommentShape> shapes = {
        {kRelTypeBase + QStringLiteral("comments"), R"(word/comments[0-9]*\.xml)"},
        {QStringLiteral("http://schemas.microsoft.com/office/2011/relationships/commentsExtended"),
         R"(word/commentsExtended[0-9]*\.xml)"},
        {QStringLiteral("http://schemas.microsoft.com/office/2011/relationships/people"), R"(word/people[0-9]*\.xml)"},
        {QStringLiteral("http://schemas.microsoft.com/office/2016/09/relationships/commentsIds"),
         R"(word/commentsIds[0-9]*\.xml)"},
        {QStringLiteral("http://schemas.microsoft.com/office/2018/08/relationships/commentsExtensible"),
         R"(word/commentsExtensible[0-9]*\.xml)"},
    };
    return shapes;
}

const QStringList kCanonicalCommentParts = {
    QStringLiteral("word/comments.xml"), QStringLiteral("word/commentsExtended.xml"),
    QStringLiteral("word/commentsIds.xml"), QStringLiteral("word/commentsExtensible.xml"),
    QStringLiteral("word/people.xml"),
};

void addOnce(QStringList& set, const QString& value) {
    if (!set.contains(value)) {
        set.append(value);
    }
}

// Adds to a list only what it does not hold yet, with a set beside it, so
// that a loop over many offenders stays linear (addOnce searches the list).
class DistinctList {
public:
    explicit DistinctList(QStringList& list) : list_(list), seen_(list.begin(), list.end()) {}
    void add(const QString& value) {
        if (!seen_.contains(value)) {
            seen_.insert(value);
            list_.append(value);
        }
    }

private:
    QStringList& list_;
    QSet<QString> seen_;
};

[[noreturn]] void refuse(const QString& message, const QStringList& details) {
    throw DocxDuziException(docx::unsupportedFeature, message, details);
}

// Every element below (and including) `root` in document order, without
// recursion, for a visit that reads and changes nothing: its namespace lookups
// remember what they learn, so that elements deep in a tree cost no more than
// shallow ones.
template <typename Visit>
void forEachElement(pugi::xml_node root, Visit&& visit) {
    const NamespaceLookupCache namespaces;
    forEachElementIn(root, std::forward<Visit>(visit));
}

std::vector<pugi::xml_node> elementsWhere(pugi::xml_node root, const std::function<bool(pugi::xml_node)>& test) {
    std::vector<pugi::xml_node> found;
    forEachElement(root, [&](pugi::xml_node e) {
        if (test(e)) {
            found.push_back(e);
        }
    });
    return found;
}

// Removes every element that `test` picks and that is still attached when it
// is reached; a match inside a removed element is neither removed nor counted.
// A look at each subtree the strip takes away, just before it goes.
using BeforeRemoving = std::function<void(pugi::xml_node)>;

int removeElements(pugi::xml_node root, const std::function<bool(pugi::xml_node)>& test,
                   const BeforeRemoving& beforeRemoving = {}) {
    std::vector<pugi::xml_node> matched;
    {
        const NamespaceLookupCache namespaces;  // the matches are found before anything goes
        for (pugi::xml_node e = nextElementIn(root, root); e;) {
            const bool match = test(e);
            if (match) {
                matched.push_back(e);
            }
            e = nextElementIn(e, root, !match);  // everything below a match goes with it
        }
    }
    for (pugi::xml_node e : matched) {
        if (beforeRemoving) {
            beforeRemoving(e);
        }
        e.parent().remove_child(e);
    }
    return static_cast<int>(matched.size());
}

// Removes the given elements from their parents. An element that lies inside
// another one of them goes with that one and is not touched again: a removed
// element's subtree no longer exists.
void removeAll(const std::vector<pugi::xml_node>& elements, const BeforeRemoving& beforeRemoving = {}) {
    std::unordered_set<pugi::xml_node_struct*> removing;
    for (pugi::xml_node e : elements) {
        removing.insert(e.internal_object());
    }
    std::vector<pugi::xml_node> outermost;
    for (pugi::xml_node e : elements) {
        bool inside = false;
        for (pugi::xml_node n = e.parent(); n && !inside; n = n.parent()) {
            inside = removing.count(n.internal_object()) > 0;
        }
        if (!inside) {
            outermost.push_back(e);
        }
    }
    for (pugi::xml_node e : outermost) {
        if (beforeRemoving) {
            beforeRemoving(e);
        }
        e.parent().remove_child(e);
    }
}

// Replaces every matching element by its children, innermost first.
int unwrapAll(pugi::xml_node root, const std::function<bool(pugi::xml_node)>& test) {
    const std::vector<pugi::xml_node> found = elementsWhere(root, test);
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        pugi::xml_node e = *it;
        pugi::xml_node parent = e.parent();
        while (pugi::xml_node child = e.first_child()) {
            parent.insert_move_before(child, e);
        }
        parent.remove_child(e);
    }
    return static_cast<int>(found.size());
}

// The bookmark starts and ends of a part, each in document order.
struct Bookmarks {
    std::vector<pugi::xml_node> starts;
    std::vector<pugi::xml_node> ends;

    void note(pugi::xml_node e) {
        const std::string_view local = writtenLocal(e.name());
        if (local == "bookmarkStart" && isWordElement(e)) {
            starts.push_back(e);
        } else if (local == "bookmarkEnd" && isWordElement(e)) {
            ends.push_back(e);
        }
    }
};

// Threads a changed story is written with (one for a short story).
constexpr int kWritingPieces = 4;

XmlPieceVisitor noPieceVisitor(int, pugi::xml_node) {
    return {};
}

// The local names a survey notes: every name the strip asks about. A name
// outside this list is not asked about (`PartSurvey::hasAny` refuses to).
constexpr std::array<std::string_view, 32> kSurveyedNames = {
    "fldSimple",       "fldChar",          "instrText",          "moveFrom",        "moveTo",
    "moveFromRangeStart", "moveFromRangeEnd", "moveToRangeStart", "moveToRangeEnd",  "trPr",
    "commentRangeStart", "commentRangeEnd", "commentReference",   "annotationRef",   "AlternateContent",
    "del",             "ins",              "rPrChange",          "pPrChange",       "tblPrChange",
    "tblPrExChange",   "trPrChange",       "tcPrChange",         "sectPrChange",    "tblGridChange",
    "numberingChange", "proofErr",         "lastRenderedPageBreak", "tblCaption",   "tblDescription",
    "bookmarkStart",   "bookmarkEnd",
};
static_assert(kSurveyedNames.size() <= 64, "a survey keeps its names as bits of one word");

// Which surveyed names a local name may be, told by its length and first
// character: most names of a part are none of them, and are passed over
// without comparing.
class SurveyedNames {
public:
    SurveyedNames() {
        for (std::size_t i = 0; i < kSurveyedNames.size(); ++i) {
            const std::string_view name = kSurveyedNames[i];
            candidates_[slotOf(name)] |= std::uint64_t(1) << i;
        }
    }

    // The bit of `local` among kSurveyedNames; 0 for any other name.
    std::uint64_t bitOf(std::string_view local) const {
        std::uint64_t candidates = candidates_[slotOf(local)];
        while (candidates) {
            const int i = std::countr_zero(candidates);
            if (kSurveyedNames[std::size_t(i)] == local) {
                return std::uint64_t(1) << i;
            }
            candidates &= candidates - 1;
        }
        return 0;
    }

private:
    static std::size_t slotOf(std::string_view name) {
        const std::size_t length = std::min<std::size_t>(name.size(), 31);
        const auto first = name.empty() ? 0u : unsigned(static_cast<unsigned char>(name.front()) & 0x3F);
        return length * 64 + first;
    }

    std::array<std::uint64_t, 32 * 64> candidates_{};
};

const SurveyedNames& surveyedNames() {
    static const SurveyedNames names;
    return names;
}

constexpr std::uint64_t surveyedBit(std::string_view local) {
    for (std::size_t i = 0; i < kSurveyedNames.size(); ++i) {
        if (kSurveyedNames[i] == local) {
            return std::uint64_t(1) << i;
        }
    }
    return 0;
}

// The first element among `node` and its following siblings, or null.
pugi::xml_node elementFrom(pugi::xml_node node) {
    while (node && node.type() != pugi::node_element) {
        node = node.next_sibling();
    }
    return node;
}

// Every element of `document` in document order, with its depth (how many
// element ancestors it has), without recursion; charges nothing.
template <typename Visit>
void forEachElementWithDepth(const pugi::xml_document& document, Visit&& visit) {
    std::size_t depth = 0;
    pugi::xml_node e = elementFrom(document.first_child());
    while (e) {
        visit(e, depth);
        if (pugi::xml_node child = elementFrom(e.first_child())) {
            e = child;
            ++depth;
            continue;
        }
        // Past the subtree: the next element sibling of the element or of
        // its nearest ancestor that has one.
        pugi::xml_node next = elementFrom(e.next_sibling());
        while (!next && depth > 0) {
            e = e.parent();
            --depth;
            next = elementFrom(e.next_sibling());
        }
        e = next;
    }
}

// The bookmarks of one part as the strip leaves it: those its survey found,
// less those inside the subtrees the strip takes away (each looked through
// just before it goes, when the part has bookmarks at all: what is removed
// is removed once, so this costs what the strip removes). The strip moves no
// element out of document order, so what is left stays in it, as a walk of
// the stripped part (or its writer) would meet them.
class BookmarksLeft {
public:
    explicit BookmarksLeft(const Bookmarks& surveyed) : surveyed_(surveyed) {
        for (const std::vector<pugi::xml_node>* list : {&surveyed.starts, &surveyed.ends}) {
            for (pugi::xml_node e : *list) {
                surveyedNodes_.insert(e.internal_object());
            }
        }
    }

    // Notes the surveyed bookmarks in `subtree`, which is about to go.
    void beforeRemoving(pugi::xml_node subtree) {
        if (surveyedNodes_.empty()) {
            return;
        }
        forEachXmlElement(subtree, [&](pugi::xml_node e) {
            if (surveyedNodes_.count(e.internal_object())) {
                removed_.insert(e.internal_object());
            }
        });
    }

    BeforeRemoving watch() {
        return [this](pugi::xml_node subtree) { beforeRemoving(subtree); };
    }

    Bookmarks left() const {
        Bookmarks left;
        const auto kept = [&](pugi::xml_node e) { return !removed_.count(e.internal_object()); };
        std::copy_if(surveyed_.starts.begin(), surveyed_.starts.end(), std::back_inserter(left.starts), kept);
        std::copy_if(surveyed_.ends.begin(), surveyed_.ends.end(), std::back_inserter(left.ends), kept);
        return left;
    }

private:
    const Bookmarks& surveyed_;
    std::unordered_set<pugi::xml_node_struct*> surveyedNodes_;
    std::unordered_set<pugi::xml_node_struct*> removed_;
};

// One walk over a part before the strip changes it: which of the surveyed
// local names its elements have, whether any attribute's local name begins
// with "rsid", its bookmarks and its comment anchors. The strip only takes
// elements and attributes away (and marks fields dirty), so a name missing
// here stays missing: a pass that looks only for missing names would find
// nothing and is skipped. The bookmarks and comment anchors hold while the
// part is not changed.
class PartSurvey {
public:
    // The field scan rides along: the strip needs it, before it changes
    // anything, for every part that holds field markup.
    // `mayHoldRevisionIds`: false when no attribute's local name can begin
    // with "rsid" (then the attributes are not looked at).
    PartSurvey(const pugi::xml_document& document, const QString& partName, bool mayHoldRevisionIds) {
        const NamespaceLookupCache namespaces;  // nothing changes the tree during the survey
        WorkChargeBatch charges;                // a step per element
        FieldScanner fields(partName);
        const SurveyedNames& surveyed = surveyedNames();
        constexpr std::uint64_t kBookmarkStart = surveyedBit("bookmarkStart");
        constexpr std::uint64_t kBookmarkEnd = surveyedBit("bookmarkEnd");
        constexpr std::uint64_t kCommentAnchor = surveyedBit("commentRangeStart") | surveyedBit("commentReference");
        forEachElementWithDepth(document, [&](pugi::xml_node e, std::size_t depth) {
            // A step for the walk and one for the field scan's visit, counted
            // in this walk's batch (where chargeWork would count them).
            charges.charge(2);
            // The name is read once and handed on.
            const std::string_view local = writtenLocal(e.name());
            fields.visitInWalk(e, local, depth);
            const std::uint64_t bit = surveyed.bitOf(local);
            names_ |= bit;
            if (mayHoldRevisionIds && !rsidAttribute_) {
                for (pugi::xml_attribute a = e.first_attribute(); a && !rsidAttribute_; a = a.next_attribute()) {
                    rsidAttribute_ = writtenLocal(a.name()).substr(0, 4) == "rsid";
                }
            }
            if ((bit & (kBookmarkStart | kBookmarkEnd | kCommentAnchor)) && isWordElement(e)) {
                if (bit == kBookmarkStart) {
                    bookmarks_.starts.push_back(e);
                } else if (bit == kBookmarkEnd) {
                    bookmarks_.ends.push_back(e);
                } else {
                    commentAnchors_.push_back(e);
                }
            }
        });
        if (hasAny(kFieldElements)) {
            fieldScan_ = fields.finish();
        }
        charges.settle();
    }

    // The field scan taken during the survey; only for a part with field markup.
    FieldScan takeFieldScan() { return std::move(*fieldScan_); }

    const Bookmarks& bookmarks() const { return bookmarks_; }
    // The comment range starts and comment references, as surveyed.
    const std::vector<pugi::xml_node>& commentAnchors() const { return commentAnchors_; }

    // Whether an element of the part has one of `locals` (each one of
    // kSurveyedNames) as its local name.
    bool hasAny(std::initializer_list<std::string_view> locals) const {
        for (std::string_view local : locals) {
            const std::uint64_t bit = surveyedBit(local);
            if (!bit) {
                throw std::logic_error("a survey was asked about a name it does not note");
            }
            if (names_ & bit) {
                return true;
            }
        }
        return false;
    }

    bool hasRsidAttribute() const { return rsidAttribute_; }

private:
    std::uint64_t names_ = 0;
    bool rsidAttribute_ = false;
    Bookmarks bookmarks_;
    std::vector<pugi::xml_node> commentAnchors_;
    std::optional<FieldScan> fieldScan_;
};

// WordprocessingML attributes of the strip: an unprefixed one counts as
// being in the default namespace in scope.
std::optional<QString> wordAttribute(pugi::xml_node e, const char* local) {
    const pugi::xml_attribute a = attributeIn(e, ns::w, local, true);
    return a ? std::optional<QString>(QString::fromUtf8(a.value())) : std::nullopt;
}

// The `w:id` of each element, in their order.
std::vector<std::optional<QString>> wordIdsOf(const std::vector<pugi::xml_node>& elements) {
    const NamespaceLookupCache namespaces;  // reads only
    std::vector<std::optional<QString>> ids;
    ids.reserve(elements.size());
    for (pugi::xml_node e : elements) {
        ids.push_back(wordAttribute(e, "id"));
    }
    return ids;
}

struct Relationship {
    pugi::xml_node element;
    std::optional<QString> id, type, target, targetMode;
    bool external() const { return targetMode == QLatin1String("External"); }
};

std::vector<Relationship> relationshipsOf(const pugi::xml_document* rels) {
    std::vector<Relationship> out;
    if (!rels) {
        return out;
    }
    const pugi::xml_node root = rels->document_element();
    for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) {
            continue;
        }
        forEachElement(c, [&](pugi::xml_node e) {
            if (isElement(e, ns::packageRelationships, "Relationship")) {
                out.push_back({e, plainAttribute(e, "Id"), plainAttribute(e, "Type"), plainAttribute(e, "Target"),
                               plainAttribute(e, "TargetMode")});
            }
        });
    }
    return out;
}

// The internal target of a relationship from `base`, when it resolves.
std::optional<QString> internalTarget(const Relationship& r, const QString& base) {
    if (r.external() || !r.target) {
        return std::nullopt;
    }
    return resolveOpcTarget(base, *r.target);
}

QString relsBaseFor(const QString& relsName) {
    const qsizetype at = relsName.lastIndexOf(QLatin1String("_rels/"));
    return at <= 0 ? QString() : relsName.left(at);
}

struct StaleAnchor {
    QString name;
    pugi::xml_node start;
    pugi::xml_node end;
};

QString idText(const std::optional<QString>& id) {
    return id ? *id : QStringLiteral("null");
}

class Strip {
public:
    Strip(pugi::xml_document& main, const QStringList& names, const QHash<QString, QByteArray>& parts,
          StripWrites writes, const std::optional<MainDocumentByteFacts>& facts)
        : main_(main), names_(names), parts_(parts), writes_(writes),
          mainFacts_(facts ? *facts : mainDocumentByteFacts(parts.value(kDocumentPart))) {}

    StripReport run();

private:
    bool present(const QString& name) const { return parts_.contains(name); }

    XmlDocument parsePart(const QString& name) const {
        return present(name) ? parseXmlBytes(parts_.value(name), name) : nullptr;
    }

    void refuseIllegalDocumentRelationshipTargets();
    void findSettingsParts();
    void findStories();
    void requireRootElement(const QString& name, const pugi::xml_document& doc) const;
    void scanMovesAndRowRevisions(const pugi::xml_document& doc, QStringList& lines) const;
    void findStaleAnchors(QStringList& lines);
    int countAnchoredComments() const;
    int countOpaqueTextRuns() const;
    void findCommentParts();
    int countComments(int anchored) const;
    void requireBookmarksPaired(const QString& name, const Bookmarks& bookmarks) const;
    void stripSettings();
    void stripExtendedProperties();
    void findDataBearingStores();
    void rewriteRels();
    void rewriteContentTypes();
    QStringList disclosureLines() const;

    pugi::xml_document& main_;
    const QStringList& names_;
    const QHash<QString, QByteArray>& parts_;
    const StripWrites writes_;
    const MainDocumentByteFacts mainFacts_;

    XmlDocument documentRels_;
    XmlDocument contentTypes_;
    std::vector<std::pair<QString, XmlDocument>> settings_;
    std::map<QString, XmlDocument> settingsRels_;
    std::vector<std::pair<QString, XmlDocument>> siblings_;
    std::vector<std::pair<QString, pugi::xml_document*>> stories_;
    std::vector<StaleAnchor> anchors_;
    std::unordered_map<const pugi::xml_document*, PartSurvey> surveys_;

    const PartSurvey& surveyOf(const pugi::xml_document& doc) const { return surveys_.at(&doc); }

    QStringList commentParts_;
    std::optional<QString> commentsPart_;
    StripReport report_;

    // Totals of the strip.
    int insertions_ = 0, deletions_ = 0, formatting_ = 0, captions_ = 0, fieldsCleared_ = 0;
    int comments_ = 0, docVars_ = 0;
    bool rsidsRemoved_ = false, templateRemoved_ = false, propertyCachesRemoved_ = false;
    bool customProperties_ = false, sensitivityLabel_ = false, glossary_ = false, thumbnail_ = false;
    int customXmlItems_ = 0;
    QHash<QString, QString> templateIdForRels_;
};

void Strip::refuseIllegalDocumentRelationshipTargets() {
    QStringList lines;
    DistinctList distinct(lines);
    for (const Relationship& r : relationshipsOf(documentRels_.get())) {
        const auto target = internalTarget(r, QStringLiteral("word/"));
        if (!target) {
            continue;
        }
        QString what;
        if (*target == kDocumentPart) {
            what = QStringLiteral("the main document part");
        } else if (*target == kContentTypes) {
            what = QStringLiteral("the content-type stream, which is not a part");
        } else if (target->endsWith(QLatin1String(".rels"))) {
            what = QStringLiteral("a relationships part");
        } else {
            continue;
        }
        distinct.add(QStringLiteral("relationship `%1` in word/_rels/document.xml.rels targets %2 (%3) — no "
                                      "relationship of that part may name it")
                           .arg(r.id.value_or(QStringLiteral("(no Id)")), what, *target));
    }
    if (!lines.isEmpty()) {
        refuse(docx::cannotBeSafelyRedacted, lines);
    }
}

void Strip::findSettingsParts() {
    QStringList names;
    DistinctList distinct(names);
    for (const Relationship& r : relationshipsOf(documentRels_.get())) {
        if (r.type != reltype::settings) {
            continue;
        }
        const auto target = internalTarget(r, QStringLiteral("word/"));
        if (target && present(*target) && matches(R"(word/settings[0-9]*\.xml)", *target)) {
            distinct.add(*target);
        }
    }
    if (present(QStringLiteral("word/settings.xml"))) {
        distinct.add(QStringLiteral("word/settings.xml"));
    }
    for (const QString& name : names) {
        settings_.emplace_back(name, parsePart(name));
        if (const auto rels = relsPathFor(name); rels && present(*rels)) {
            settingsRels_.emplace(*rels, parsePart(*rels));
        }
    }
}

void Strip::findStories() {
    static const QStringList storyTypes = {reltype::header, reltype::footer, reltype::footnotes, reltype::endnotes};
    QStringList names;
    DistinctList distinct(names);
    for (const Relationship& r : relationshipsOf(documentRels_.get())) {
        if (!r.type || !storyTypes.contains(*r.type)) {
            continue;
        }
        const auto target = internalTarget(r, QStringLiteral("word/"));
        if (target && present(*target) && isCanonicalSiblingPart(*r.type, *target)) {
            distinct.add(*target);
        }
    }
    for (const QString& name : names) {
        siblings_.emplace_back(name, parsePart(name));
    }
    for (auto& [name, doc] : siblings_) {
        stories_.emplace_back(name, doc.get());
    }
    stories_.emplace_back(kDocumentPart, &main_);
}

void Strip::requireRootElement(const QString& name, const pugi::xml_document& doc) const {
    for (const RootRule& rule : kWordPartRootElements) {
        if (!matches(rule.pattern, name)) {
            continue;
        }
        const pugi::xml_node root = doc.document_element();
        if (!isWordElement(root, QString::fromUtf8(rule.root))) {
            refuse(docx::notValidDocx,
                   {QStringLiteral("%1: the root element is `%2`, not `w:%3` in the WordprocessingML main namespace")
                        .arg(name, QString::fromUtf8(root.name()), QString::fromUtf8(rule.root))});
        }
        return;
    }
}

void Strip::scanMovesAndRowRevisions(const pugi::xml_document& doc, QStringList& lines) const {
    DistinctList distinct(lines);
    if (!surveyOf(doc).hasAny({"moveFrom", "moveTo", "moveFromRangeStart", "moveFromRangeEnd", "moveToRangeStart",
                               "moveToRangeEnd", "trPr"})) {
        return;
    }
    forEachElement(doc, [&](pugi::xml_node e) {
        if (isWord(e, {"moveFrom", "moveTo", "moveFromRangeStart", "moveFromRangeEnd", "moveToRangeStart",
                       "moveToRangeEnd"})) {
            distinct.add(QStringLiteral("tracked move: `w:%1` — accepting or rejecting a move is ambiguous, so "
                                          "Tressel will not guess. Accept or reject the tracked changes in Word, then "
                                          "duzi again")
                               .arg(localOf(e.name())));
        } else if (isWord(e, {"trPr"})) {
            for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
                if (isWord(c, {"del", "ins"})) {
                    distinct.add(QStringLiteral("revision-marked table row: `w:trPr` contains `w:%1`. Accept or "
                                                  "reject the tracked changes in Word, then duzi again")
                                       .arg(localOf(c.name())));
                }
            }
        }
    });
}

void Strip::findStaleAnchors(QStringList& lines) {
    DistinctList distinct(lines);
    const std::vector<pugi::xml_node>& starts = surveyOf(main_).bookmarks().starts;
    const std::vector<pugi::xml_node>& ends = surveyOf(main_).bookmarks().ends;
    const std::vector<std::optional<QString>> startIds = wordIdsOf(starts);
    const std::vector<std::optional<QString>> endIds = wordIdsOf(ends);
    QHash<QString, int> startsPerId;
    for (const std::optional<QString>& id : startIds) {
        if (id) {
            ++startsPerId[*id];
        }
    }
    QHash<QString, std::vector<pugi::xml_node>> endsById;
    for (size_t j = 0; j < ends.size(); ++j) {
        if (endIds[j]) {
            endsById[*endIds[j]].push_back(ends[j]);
        }
    }
    for (size_t i = 0; i < starts.size(); ++i) {
        const pugi::xml_node s = starts[i];
        const pugi::xml_attribute nameAttribute = attributeIn(s, ns::w, "name", true);
        if (!nameAttribute || std::strncmp(nameAttribute.value(), "_trSection", 10) != 0) {
            continue;
        }
        const QString name = QString::fromUtf8(nameAttribute.value());
        const std::optional<QString>& id = startIds[i];
        if (id && startsPerId.value(*id) != 1) {
            distinct.add(QStringLiteral("malformed Tressel redaction anchor `%1`: `w:id=\"%2\"` is carried by %3 "
                                          "`w:bookmarkStart` elements, and an anchor has exactly one")
                               .arg(name, *id, QString::number(startsPerId.value(*id))));
            continue;
        }
        const std::vector<pugi::xml_node> matching = id ? endsById.value(*id) : std::vector<pugi::xml_node>();
        if (matching.size() != 1) {
            distinct.add(QStringLiteral("malformed Tressel redaction anchor `%1`: expected exactly one "
                                          "`w:bookmarkEnd` with `w:id=\"%2\"`, found %3")
                               .arg(name, idText(id), QString::number(matching.size())));
            continue;
        }
        if (matching.front().parent() != s.parent()) {
            distinct.add(QStringLiteral("malformed Tressel redaction anchor `%1`: its `w:bookmarkEnd` is not a "
                                          "sibling of its `w:bookmarkStart`")
                               .arg(name));
            continue;
        }
        anchors_.push_back({name, s, matching.front()});
    }
    for (const std::optional<QString>& id : endIds) {
        if (id && !startsPerId.contains(*id)) {
            distinct.add(QStringLiteral("unpaired `w:bookmarkEnd` with `w:id=\"%1\"`: no `w:bookmarkStart` carries "
                                          "that id")
                               .arg(*id));
        }
    }
}

int Strip::countAnchoredComments() const {
    if (!surveyOf(main_).hasAny({"commentRangeStart", "commentReference"})) {
        return 0;
    }
    QSet<QString> ids;
    for (pugi::xml_node e : surveyOf(main_).commentAnchors()) {
        if (const auto id = wordAttribute(e, "id")) {
            ids.insert(*id);
        }
    }
    return static_cast<int>(ids.size());
}

int Strip::countOpaqueTextRuns() const {
    if (!surveyOf(main_).hasAny({"AlternateContent"})) {
        return 0;
    }
    int count = 0;
    forEachElement(main_, [&](pugi::xml_node e) {
        if (localOf(e.name()) != QLatin1String("AlternateContent")) {
            return;
        }
        pugi::xml_node fallback;
        for (pugi::xml_node c = e.first_child(); c && !fallback; c = c.next_sibling()) {
            if (c.type() == pugi::node_element && localOf(c.name()) == QLatin1String("Fallback")) {
                fallback = c;
            }
        }
        pugi::xml_node first;
        for (pugi::xml_node c = fallback.first_child(); c && !first; c = c.next_sibling()) {
            if (c.type() == pugi::node_element) {
                first = c;
            }
        }
        if (!first || !isWord(first, {"pict"})) {
            ++count;
        }
    });
    return count;
}

void Strip::findCommentParts() {
    DistinctList distinct(commentParts_);
    for (const Relationship& r : relationshipsOf(documentRels_.get())) {
        for (const CommentShape& shape : commentPartShapes()) {
            if (r.type != shape.type) {
                continue;
            }
            const auto target = internalTarget(r, QStringLiteral("word/"));
            if (!target || !present(*target) || !matches(shape.pattern, *target)) {
                continue;
            }
            distinct.add(*target);
            if (!commentsPart_ && shape.type == commentPartShapes().front().type) {
                commentsPart_ = *target;
            }
        }
    }
    for (const QString& name : kCanonicalCommentParts) {
        if (present(name)) {
            distinct.add(name);
        }
    }
    if (!commentsPart_ && present(QStringLiteral("word/comments.xml"))) {
        commentsPart_ = QStringLiteral("word/comments.xml");
    }
}

int Strip::countComments(int anchored) const {
    if (!commentsPart_) {
        return anchored;
    }
    try {
        const XmlDocument doc = parsePart(*commentsPart_);
        return static_cast<int>(
            elementsWhere(*doc, [](pugi::xml_node e) { return isWord(e, {"comment"}); }).size());
    } catch (const DocxDuziException&) {
        return anchored;
    }
}

void Strip::requireBookmarksPaired(const QString& name, const Bookmarks& bookmarks) const {
    const std::vector<pugi::xml_node>& starts = bookmarks.starts;
    const std::vector<pugi::xml_node>& ends = bookmarks.ends;
    const std::vector<std::optional<QString>> startIds = wordIdsOf(starts);
    const std::vector<std::optional<QString>> endIds = wordIdsOf(ends);
    QHash<QString, int> startsPerId;
    QHash<QString, int> endsPerId;
    for (const std::optional<QString>& id : startIds) {
        if (id) {
            ++startsPerId[*id];
        }
    }
    for (const std::optional<QString>& id : endIds) {
        if (id) {
            ++endsPerId[*id];
        }
    }
    const QString in = QStringLiteral(" (in %1)").arg(name);
    QStringList lines;
    DistinctList distinct(lines);
    for (size_t i = 0; i < starts.size(); ++i) {
        // Named only for a line.
        auto label = [&] {
            const auto bookmarkName = wordAttribute(starts[i], "name");
            return bookmarkName ? QStringLiteral("bookmark `%1`").arg(*bookmarkName) : QStringLiteral("a bookmark");
        };
        const std::optional<QString>& id = startIds[i];
        if (!id) {
            distinct.add(label() + QStringLiteral(" has a `w:bookmarkStart` with no `w:id`") + in);
        } else if (startsPerId.value(*id) != 1) {
            distinct.add(QStringLiteral("%1: `w:id=\"%2\"` is carried by %3 `w:bookmarkStart` elements, and a "
                                          "bookmark has exactly one")
                                   .arg(label(), *id, QString::number(startsPerId.value(*id))) +
                               in);
        } else if (endsPerId.value(*id) != 1) {
            distinct.add(QStringLiteral("%1: expected exactly one `w:bookmarkEnd` with `w:id=\"%2\"`, found %3")
                                   .arg(label(), *id, QString::number(endsPerId.value(*id))) +
                               in);
        }
    }
    for (const std::optional<QString>& id : endIds) {
        if (!id) {
            distinct.add(QStringLiteral("a `w:bookmarkEnd` has no `w:id`") + in);
        } else if (!startsPerId.contains(*id)) {
            distinct.add(QStringLiteral("unpaired `w:bookmarkEnd` with `w:id=\"%1\"`: no `w:bookmarkStart` carries "
                                          "that id")
                                   .arg(*id) +
                               in);
        }
    }
    if (!lines.isEmpty()) {
        refuse(docx::cannotBeSafelyRedacted, lines);
    }
}

void Strip::stripSettings() {
    for (auto& [name, doc] : settings_) {
        int vars = 0;
        forEachElement(*doc, [&](pugi::xml_node e) {
            if (isWord(e, {"docVars"})) {
                for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
                    vars += isWord(c, {"docVar"}) ? 1 : 0;
                }
            }
        });
        docVars_ += vars;
        removeElements(*doc, [](pugi::xml_node e) { return isWord(e, {"docVars"}); });
        std::optional<QString> templateId;
        const int templates = removeElements(*doc, [&](pugi::xml_node e) {
            if (!isWord(e, {"attachedTemplate"})) {
                return false;
            }
            if (!templateId) {
                if (const pugi::xml_attribute id = attributeIn(e, ns::r, "id", false)) {
                    templateId = QString::fromUtf8(id.value());
                }
            }
            return true;
        });
        const int rsids = removeElements(*doc, [](pugi::xml_node e) { return isWord(e, {"rsids"}); });
        templateRemoved_ = templateRemoved_ || templates > 0;
        rsidsRemoved_ = rsidsRemoved_ || rsids > 0;
        if (vars > 0 || templates > 0 || rsids > 0) {
            report_.rewrittenParts.insert(name, serializeXmlPart(*doc));
        }
        if (templateId) {
            if (const auto rels = relsPathFor(name)) {
                templateIdForRels_.insert(*rels, *templateId);
            }
        }
    }
}

void Strip::stripExtendedProperties() {
    const QString name = QStringLiteral("docProps/app.xml");
    if (!present(name)) {
        return;
    }
    const XmlDocument doc = parsePart(name);
    const int removed = removeElements(*doc, [](pugi::xml_node e) {
        return isElement(e, kExtendedPropertiesNs, "TitlesOfParts") ||
               isElement(e, kExtendedPropertiesNs, "HeadingPairs") || isElement(e, kExtendedPropertiesNs, "HLinks");
    });
    if (removed > 0) {
        propertyCachesRemoved_ = true;
        report_.rewrittenParts.insert(name, serializeXmlPart(*doc));
    }
}

void Strip::findDataBearingStores() {
    DistinctList distinct(report_.excludedParts);
    for (const QString& name : names_) {
        bool store = true;
        if (name == QLatin1String("docProps/custom.xml")) {
            customProperties_ = true;
        } else if (name.startsWith(QLatin1String("customXml/"))) {
            customXmlItems_ += matches(R"(customXml/item[0-9]*\.xml)", name) ? 1 : 0;
        } else if (name == QLatin1String("docMetadata/LabelInfo.xml")) {
            sensitivityLabel_ = true;
        } else if (name.startsWith(QLatin1String("word/glossary/"))) {
            glossary_ = true;
        } else if (matches(R"(docProps/thumbnail\.[^/]+)", name)) {
            thumbnail_ = true;
        } else if (!name.startsWith(QLatin1String("[trash]/")) &&
                   name != QLatin1String("word/customizations.xml")) {
            store = false;
        }
        if (store) {
            distinct.add(name);
        }
    }
}

void Strip::rewriteRels() {
    const QString attachedTemplate = kRelTypeBase + QStringLiteral("attachedTemplate");
    const QSet<QString> excluded(report_.excludedParts.begin(), report_.excludedParts.end());
    for (const QString& name : names_) {
        if (!name.endsWith(QLatin1String(".rels")) || excluded.contains(name)) {
            continue;
        }
        XmlDocument parsedHere;
        pugi::xml_document* doc = nullptr;
        if (name == kDocumentRels && documentRels_) {
            doc = documentRels_.get();
        } else if (const auto it = settingsRels_.find(name); it != settingsRels_.end() && it->second) {
            doc = it->second.get();
        } else {
            parsedHere = parsePart(name);
            doc = parsedHere.get();
        }
        const QString base = relsBaseFor(name);
        const std::optional<QString> templateId =
            templateIdForRels_.contains(name) ? std::optional<QString>(templateIdForRels_.value(name)) : std::nullopt;
        std::vector<pugi::xml_node> dropped;
        for (const Relationship& r : relationshipsOf(doc)) {
            bool drop = (templateId && r.id == templateId) || r.type == attachedTemplate;
            if (!drop) {
                const auto target = internalTarget(r, base);
                drop = target && report_.excludedParts.contains(*target);
            }
            if (drop) {
                dropped.push_back(r.element);
            }
        }
        removeAll(dropped);
        if (!dropped.empty()) {
            report_.rewrittenParts.insert(name, serializeXmlPart(*doc));
        }
    }
}

void Strip::rewriteContentTypes() {
    if (report_.excludedParts.isEmpty() || !contentTypes_) {
        return;
    }
    const int removed = removeElements(*contentTypes_, [&](pugi::xml_node e) {
        if (!isElement(e, kContentTypesNs, "Override")) {
            return false;
        }
        QString partName = plainAttribute(e, "PartName").value_or(QString());
        if (partName.startsWith(QLatin1Char('/'))) {
            partName.remove(0, 1);
        }
        return report_.excludedParts.contains(partName);
    });
    if (removed > 0) {
        report_.rewrittenParts.insert(kContentTypes, serializeXmlPart(*contentTypes_));
    }
}

QStringList Strip::disclosureLines() const {
    QStringList lines;
    auto counted = [&](int n, const char* text) {
        if (n > 0) {
            lines.append(QStringLiteral("%1 (%2)").arg(QString::fromUtf8(text)).arg(n));
        }
    };
    auto flagged = [&](bool on, const char* text) {
        if (on) {
            lines.append(QString::fromUtf8(text));
        }
    };
    counted(insertions_, "tracked insertion accepted");
    counted(deletions_, "tracked deletion removed");
    counted(formatting_, "formatting revision records removed");
    counted(comments_, "comments removed");
    counted(captions_, "table captions and descriptions removed");
    counted(fieldsCleared_, "cached field results removed");
    flagged(rsidsRemoved_, "revision identifiers removed");
    counted(static_cast<int>(anchors_.size()), "stale redaction anchors removed");
    counted(docVars_, "document variables removed");
    flagged(templateRemoved_, "attached template reference removed");
    flagged(propertyCachesRemoved_, "document property heading and hyperlink caches removed");
    flagged(customProperties_, "custom document properties removed");
    counted(customXmlItems_, "custom XML data stores removed");
    flagged(sensitivityLabel_, "sensitivity label metadata removed");
    flagged(glossary_, "glossary building blocks removed");
    flagged(thumbnail_, "document thumbnail removed");
    return lines;
}

StripReport Strip::run() {
    // Phase A: gather and refuse; nothing changes yet.
    documentRels_ = parsePart(kDocumentRels);
    refuseIllegalDocumentRelationshipTargets();
    contentTypes_ = parsePart(kContentTypes);
    findSettingsParts();
    findStories();
    for (const auto& [name, doc] : stories_) {
        requireRootElement(name, *doc);
        surveys_.emplace(doc, PartSurvey(*doc, name, doc != &main_ || mainFacts_.mayHoldRevisionIds));
    }
    for (const auto& [name, doc] : settings_) {
        requireRootElement(name, *doc);
    }
    QStringList refusals;
    for (const auto& [name, doc] : stories_) {
        scanMovesAndRowRevisions(*doc, refusals);
    }
    findStaleAnchors(refusals);
    if (!refusals.isEmpty()) {
        refuse(docx::cannotBeSafelyRedacted, refusals);
    }

    // Phase B: measure before changing.
    const int anchoredComments = countAnchoredComments();
    std::unordered_map<const pugi::xml_document*, FieldScan> fieldScans;
    for (const auto& [name, doc] : stories_) {
        if (!surveyOf(*doc).hasAny(kFieldElements)) {
            continue;  // no field markup: nothing to scan or clear
        }
        const FieldScan& scan = fieldScans[doc] = surveys_.at(doc).takeFieldScan();
        if (!scan.offenders.isEmpty()) {
            report_.preStripFieldParts.append(name);
            report_.preStripFieldOffenders.insert(name, scan.offenders);
        }
    }
    report_.bodyOpaqueTextRuns = countOpaqueTextRuns();
    findCommentParts();
    report_.excludedParts = commentParts_;

    // Phase C: strip the story parts.
    std::vector<pugi::xml_node> anchorElements;
    for (const StaleAnchor& anchor : anchors_) {
        anchorElements.push_back(anchor.start);
        anchorElements.push_back(anchor.end);
    }
    // Taking away a bookmark element that holds nothing leaves the main
    // document's field scan as it was: a bookmark is neither field markup
    // nor a story, it holds no instruction text, and every other element
    // keeps its ancestors. Only where the scan found offenders could it
    // read differently (inside a field's instruction or result a bookmark is
    // itself an offence, and offender lines name element paths), and there
    // nothing is cleared either way. An anchor holding markup of its own
    // takes that markup with it, and the part is scanned again.
    const bool anchorsLeaveFieldScan = std::all_of(anchorElements.begin(), anchorElements.end(),
                                                   [](pugi::xml_node e) { return !e.first_child(); });
    // What each story's bookmarks will be once it is stripped.
    std::unordered_map<const pugi::xml_document*, BookmarksLeft> bookmarksLeft;
    for (const auto& [name, doc] : stories_) {
        bookmarksLeft.emplace(doc, BookmarksLeft(surveyOf(*doc).bookmarks()));
    }
    removeAll(anchorElements, bookmarksLeft.at(&main_).watch());
    QStringList changedStories;
    for (const auto& [name, doc] : stories_) {
        const PartSurvey& survey = surveyOf(*doc);
        const BeforeRemoving watch = bookmarksLeft.at(doc).watch();
        // Each pass removes (or unwraps) the WordprocessingML elements of the
        // given local names, skipped when the part holds none of them.
        auto removeNamed = [&](std::initializer_list<std::string_view> locals) {
            if (!survey.hasAny(locals)) {
                return 0;
            }
            return removeElements(*doc, [&](pugi::xml_node e) { return isWord(e, locals); }, watch);
        };
        const int deletions = removeNamed({"del"});
        const int insertions =
            survey.hasAny({"ins"}) ? unwrapAll(*doc, [](pugi::xml_node e) { return isWord(e, {"ins"}); }) : 0;
        const int formatting = removeNamed({"rPrChange", "pPrChange", "tblPrChange", "tblPrExChange", "trPrChange",
                                            "tcPrChange", "sectPrChange", "tblGridChange", "numberingChange"});
        const int commentAnchors =
            removeNamed({"commentRangeStart", "commentRangeEnd", "commentReference", "annotationRef"});
        const int proofing = removeNamed({"proofErr", "lastRenderedPageBreak"});
        const int captions = removeNamed({"tblCaption", "tblDescription"});
        std::vector<std::pair<pugi::xml_node, pugi::xml_attribute>> revisionIds;
        if (survey.hasRsidAttribute()) {
            forEachElement(*doc, [&](pugi::xml_node e) {
                for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute()) {
                    if (writtenLocal(a.name()).substr(0, 4) == "rsid" && attributeNamespace(e, a, true) == ns::w) {
                        revisionIds.emplace_back(e, a);
                    }
                }
            });
        }
        for (auto& [element, attribute] : revisionIds) {
            element.remove_attribute(attribute);
        }
        const bool rsidWent = !revisionIds.empty();
        const bool hadOffenders = report_.preStripFieldParts.contains(name);
        FieldCacheResult fields;
        if (const auto scan = fieldScans.find(doc); scan != fieldScans.end()) {
            // Nothing above took an element away but empty anchors: the scan
            // taken before still describes the part (the revision identifiers
            // are not read by it).
            const bool unchanged = deletions + insertions + formatting + commentAnchors + proofing + captions == 0 &&
                                   (doc != &main_ || anchorsLeaveFieldScan);
            fields = unchanged ? clearFieldCaches(*doc, scan->second, hadOffenders, watch)
                               : clearFieldCaches(*doc, name, hadOffenders, watch);
            if (doc == &main_) {
                // Clearing a clean scan's cached results leaves every field
                // markup element, attribute read by the scan and instruction
                // in place: it takes away only what lies in those results
                // (runs, and what the runs of a separator and an end hold
                // between the two), where a clean scan met no field markup
                // and no story.
                report_.mainFieldScanClean = unchanged && scan->second.offenders.isEmpty();
            }
        } else if (doc == &main_) {
            report_.mainFieldScanClean = true;  // no field markup, and the strip adds none
        }

        if (deletions > 0 || insertions > 0) {
            report_.trackedChangeParts.append(name);
        }
        const bool changed = deletions + insertions + formatting + commentAnchors + proofing + captions > 0 ||
                             rsidWent || fields.changes > 0;
        if (changed) {
            changedStories.append(name);
        }
        deletions_ += deletions;
        insertions_ += insertions;
        formatting_ += formatting;
        captions_ += captions;
        fieldsCleared_ += fields.cleared;
        rsidsRemoved_ = rsidsRemoved_ || rsidWent;
        if (name == kDocumentPart) {
            report_.bodyFieldResults = fields.drewText;
        }
    }
    comments_ = countComments(anchoredComments);
    if (!anchors_.empty()) {
        addOnce(changedStories, kDocumentPart);
    }
    // A changed story is written now (but the main document, for a reader
    // that writes it only when asked); an unchanged one has the bookmarks of
    // its survey, a changed one those its passes left.
    std::map<QString, QByteArray> writtenStories;
    const bool fromTree = TestingOverride<bool, StripBookmarksFromTreeTag>::current(false);
    for (const auto& [name, doc] : stories_) {
        if (!changedStories.contains(name)) {
            requireBookmarksPaired(name, surveyOf(*doc).bookmarks());
            continue;
        }
        Bookmarks fromWalk;
        const auto note = [&](pugi::xml_node e) { fromWalk.note(e); };
        if (doc == &main_ && writes_ == StripWrites::AllButMainDocument) {
            if (fromTree) {
                forEachXmlElement(doc->document_element(), note);  // as the writer would, charging nothing
            }
            report_.unwrittenMainDocument = UnwrittenMainDocument{mainFacts_.mayHoldInertNodes};
        } else {
            // A long story is written in pieces side by side (the same bytes
            // as one writer's).
            writtenStories[name] = fromTree ? serializeXmlPart(*doc, note) : writeStrippedStory(*doc);
        }
        requireBookmarksPaired(name, fromTree ? fromWalk : bookmarksLeft.at(doc).left());
    }

    // Phase D: settings, properties, relationships and content types.
    stripSettings();
    stripExtendedProperties();
    for (const auto& [name, doc] : stories_) {
        if (const auto written = writtenStories.find(name); written != writtenStories.end()) {
            report_.rewrittenParts.insert(name, written->second);
        }
    }
    findDataBearingStores();
    rewriteRels();
    rewriteContentTypes();
    report_.strippedCarriers = disclosureLines();
    return std::move(report_);
}

}  // namespace

// Whether a tree read from `bytes` may hold a comment, a processing
// instruction or a document type declaration. In UTF-8 each of them is
// written from a "<!" or a "<?"; a leading XML declaration is no such node.
// A part in UTF-16 is not looked into. Nothing the strip does adds a node, so
// a tree whose bytes hold none of these holds none of those nodes.
bool mayHoldInertNodes(const QByteArray& bytes) {
    const char* const begin = bytes.constData();
    const char* const end = begin + bytes.size();
    const char* start = begin;
    if (bytes.size() >= 2) {
        const auto first = static_cast<unsigned char>(bytes[0]);
        const auto second = static_cast<unsigned char>(bytes[1]);
        if ((first == 0xFF && second == 0xFE) || (first == 0xFE && second == 0xFF)) {
            return true;
        }
    }
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        start += 3;
    }
    if (end - start > 6 && std::memcmp(start, "<?xml", 5) == 0 &&
        (start[5] == ' ' || start[5] == '\t' || start[5] == '\r' || start[5] == '\n')) {
        start += 5;
    }
    for (const char mark : {'!', '?'}) {
        for (const char* p = start; p < end;) {
            const auto* hit = static_cast<const char*>(std::memchr(p, mark, size_t(end - p)));
            if (!hit) {
                break;
            }
            if (hit > begin && hit[-1] == '<') {
                return true;
            }
            p = hit + 1;
        }
    }
    return false;
}

MainDocumentByteFacts mainDocumentByteFacts(const QByteArray& bytes) {
    // A name is written as it is (no reference stands for a character of
    // one), so an attribute named "w:rsidR" puts "rsid" in UTF-8 bytes.
    const bool utf16 = bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF");
    const bool rsid = utf16 || memmem(bytes.constData(), size_t(bytes.size()), "rsid", 4) != nullptr;
    return {rsid, mayHoldInertNodes(bytes)};
}

QByteArray writeStrippedStory(const pugi::xml_document& story) {
    return serializeXmlPartInPieces(story, kWritingPieces, noPieceVisitor);
}

StripReport stripCarriers(pugi::xml_document& mainDocument, const QStringList& partNames,
                          const QHash<QString, QByteArray>& parts, StripWrites writes,
                          const std::optional<MainDocumentByteFacts>& facts) {
    return Strip(mainDocument, partNames, parts, writes, facts).run();
}

}  // namespace tressel
