#pragma once

// What the steps of the carrier strip (word/admission/word_carrier_strip.h)
// share: the parts' names and rules, the walks and edits of a part's tree
// and its survey (word_carrier_tree.cpp), and the strip itself, whose
// findings before any change are made in word_carrier_findings.cpp and whose
// changes in word_carrier_strip.cpp. Included by those files only.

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

namespace tressel::carrier_strip {

using namespace wordxml;

inline const QString kDocumentPart = QStringLiteral("word/document.xml");
inline const std::initializer_list<std::string_view> kFieldElements = {"fldSimple", "fldChar", "instrText"};
inline const QString kDocumentRels = QStringLiteral("word/_rels/document.xml.rels");
inline const QString kContentTypes = QStringLiteral("[Content_Types].xml");
inline const QString kContentTypesNs = QStringLiteral("http://schemas.openxmlformats.org/package/2006/content-types");
inline const QString kExtendedPropertiesNs =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/extended-properties");
inline const QString kRelTypeBase = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/");

const QRegularExpression& anchored(const char* pattern);

bool matches(const char* pattern, const QString& name);

// The root element each Word part must have; the first matching pattern decides.
struct RootRule {
    const char* pattern;
    const char* root;
};
inline const RootRule kWordPartRootElements[] = {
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
const std::vector<CommentShape>& commentPartShapes();

inline const QStringList kCanonicalCommentParts = {
    QStringLiteral("word/comments.xml"), QStringLiteral("word/commentsExtended.xml"),
    QStringLiteral("word/commentsIds.xml"), QStringLiteral("word/commentsExtensible.xml"),
    QStringLiteral("word/people.xml"),
};

void addOnce(QStringList& set, const QString& value);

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

[[noreturn]] void refuse(const QString& message, const QStringList& details);

// Every element below (and including) `root` in document order, without
// recursion, for a visit that reads and changes nothing: its namespace lookups
// remember what they learn, so that elements deep in a tree cost no more than
// shallow ones.
template <typename Visit>
void forEachElement(pugi::xml_node root, Visit&& visit) {
    const NamespaceLookupCache namespaces;
    forEachElementIn(root, std::forward<Visit>(visit));
}

std::vector<pugi::xml_node> elementsWhere(pugi::xml_node root, const std::function<bool(pugi::xml_node)>& test);

// Removes every element that `test` picks and that is still attached when it
// is reached; a match inside a removed element is neither removed nor counted.
// A look at each subtree the strip takes away, just before it goes.
using BeforeRemoving = std::function<void(pugi::xml_node)>;

int removeElements(pugi::xml_node root, const std::function<bool(pugi::xml_node)>& test,
                   const BeforeRemoving& beforeRemoving = {});

// Removes the given elements from their parents. An element that lies inside
// another one of them goes with that one and is not touched again: a removed
// element's subtree no longer exists.
void removeAll(const std::vector<pugi::xml_node>& elements, const BeforeRemoving& beforeRemoving = {});

// Replaces every matching element by its children, innermost first.
int unwrapAll(pugi::xml_node root, const std::function<bool(pugi::xml_node)>& test);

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
inline constexpr int kWritingPieces = 4;

XmlPieceVisitor noPieceVisitor(int, pugi::xml_node);

// The local names a survey notes: every name the strip asks about. A name
// outside this list is not asked about (`PartSurvey::hasAny` refuses to).
inline constexpr std::array<std::string_view, 32> kSurveyedNames = {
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

const SurveyedNames& surveyedNames();

constexpr std::uint64_t surveyedBit(std::string_view local) {
    for (std::size_t i = 0; i < kSurveyedNames.size(); ++i) {
        if (kSurveyedNames[i] == local) {
            return std::uint64_t(1) << i;
        }
    }
    return 0;
}

// The first element among `node` and its following siblings, or null.
pugi::xml_node elementFrom(pugi::xml_node node);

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
std::optional<QString> wordAttribute(pugi::xml_node e, const char* local);

// The `w:id` of each element, in their order.
std::vector<std::optional<QString>> wordIdsOf(const std::vector<pugi::xml_node>& elements);

struct Relationship {
    pugi::xml_node element;
    std::optional<QString> id, type, target, targetMode;
    bool external() const { return targetMode == QLatin1String("External"); }
};

std::vector<Relationship> relationshipsOf(const pugi::xml_document* rels);

// The internal target of a relationship from `base`, when it resolves.
std::optional<QString> internalTarget(const Relationship& r, const QString& base);

QString relsBaseFor(const QString& relsName);

struct StaleAnchor {
    QString name;
    pugi::xml_node start;
    pugi::xml_node end;
};

QString idText(const std::optional<QString>& id);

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
    // The steps of `run`.
    void gatherAndRefuse();
    std::unordered_map<const pugi::xml_document*, FieldScan> scanFields();
    bool stripStory(const QString& name, pugi::xml_document* doc, const FieldScan* scan, bool anchorsLeaveFieldScan,
                    const BeforeRemoving& watch);
    // A changed story written now (but the main document, for a reader that
    // writes it only when asked), each story's bookmarks checked paired.
    std::map<QString, QByteArray> writeStories(
        const QStringList& changedStories,
        const std::unordered_map<const pugi::xml_document*, BookmarksLeft>& bookmarksLeft);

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

}  // namespace tressel::carrier_strip
