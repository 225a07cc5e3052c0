#pragma once

// The walk of one story document (the main document, a header, a footer, the
// footnotes or the endnotes) against the element allow-list: every element,
// attribute and text, the top-level nodes, and the shapes of runs,
// hyperlinks, content controls and bookmarks. Problems become offender lines
// in a list shared with the rest of the admission; the walk also records the
// relationship references that the package checks need afterwards.

#include "word/admission/word_schema.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tressel {

// Relationship types that a picture reference may name.
enum class PictureTarget { imageOnly, imageOrHdPhoto };

// An r:embed of an inline picture.
struct PictureRef {
    QString id;
    PictureTarget allowedTypes = PictureTarget::imageOnly;
};

// A relationship id found inside a subtree that passes through untouched.
struct OpaqueRef {
    QString id;
    QString rootDisplay;
    QString rootPath;
};

// The human words for the kind of a node that is neither an element nor text
// ("comment", "processing instruction", ...).
QString xmlNodeKindName(pugi::xml_node node);

// The offender lines one walk writes at most. Each line names its element's
// path, so a deep tree with an offender on every element would otherwise
// give text quadratic in its size; the lines past the cap are only counted.
inline constexpr int kMaxWalkOffenderLines = 10'000;

class SchemaWalk {
public:
    // `offenders` is shared with the caller and must outlive the walk.
    SchemaWalk(QString partName, bool isNotePart, QStringList& offenders);
    ~SchemaWalk();
    SchemaWalk(SchemaWalk&&) noexcept;
    SchemaWalk(const SchemaWalk&) = delete;
    SchemaWalk& operator=(const SchemaWalk&) = delete;
    SchemaWalk& operator=(SchemaWalk&&) = delete;

    // The whole walk of one document: its top-level nodes, the root element
    // and everything below it, then the four structure checks.
    void walkDocument(const pugi::xml_document& document);

    // The steps of walkDocument, for callers that run them one by one.
    void validateDocumentNodes(const pugi::xml_document& document);
    void visitRoot(pugi::xml_node root);
    void checkRunHomogeneity();
    void checkHyperlinkContent();
    void checkContentControls();
    void checkBookmarkPairing();

    const QString& partName() const { return partName_; }
    bool isNotePart() const { return isNotePart_; }
    // Relationship ids in order of first reference.
    const QStringList& referencedIds() const { return referencedIds_; }
    const QList<PictureRef>& pictureRefs() const { return pictureRefs_; }
    const QList<OpaqueRef>& opaqueRefs() const { return opaqueRefs_; }
    int opaqueSubtrees() const { return opaqueSubtrees_; }
    // Offender lines past kMaxWalkOffenderLines, counted and not written.
    int droppedOffenders() const { return droppedOffenders_; }

    // A main document's body of many element children is walked in a few
    // contiguous shares of them on helper threads, each share into lists of
    // its own, joined in document order: every result is the one a walk on
    // one thread gives, and so are the steps charged and the refusal on the
    // budget (a walk whose shares would not fit walks the body again on one
    // thread). While one of these lives, a body of at least `minChildren`
    // element children is shared that way (tests walk small bodies so).
    class SharesForTesting {
    public:
        explicit SharesForTesting(int minChildren);
        ~SharesForTesting();
        SharesForTesting(const SharesForTesting&) = delete;
        SharesForTesting& operator=(const SharesForTesting&) = delete;

        // The bodies whose shares were joined (not walked again on one
        // thread) since this was made, by any walk.
        int joined() const;

    private:
        int previous_;
        int joinedBefore_;
    };

private:
    class Impl;
    void addOffender(const QString& line);

    QString partName_;
    bool isNotePart_ = false;
    QStringList* offenders_;
    QStringList referencedIds_;
    QList<PictureRef> pictureRefs_;
    QList<OpaqueRef> opaqueRefs_;
    int opaqueSubtrees_ = 0;
    int writtenOffenders_ = 0;
    int droppedOffenders_ = 0;
    std::unique_ptr<Impl> impl_;
};

// Whether the part is a notes part (its walk admits the note marks).
bool isNotesPartName(const QString& partName);

// Whether `text`, read as a 64-bit integer the way bookmark ids are (blanks at
// both ends ignored, an optional sign, decimal or "0x" hexadecimal), parses.
bool parsesAsBookmarkId(const QString& text);

// The value of a bookmark id read that way: its sign and magnitude (a
// hexadecimal id may use all 64 bits); nothing when it does not parse.
struct BookmarkIdValue {
    bool negative = false;
    std::uint64_t magnitude = 0;
};
std::optional<BookmarkIdValue> bookmarkIdValue(const QString& text);

}  // namespace tressel
