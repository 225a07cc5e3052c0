#pragma once

// The carrier strip: before a Word document is admitted to redaction,
// everything that could carry content beyond its visible, reviewed text is
// removed (revision history, comments, cached field results, document
// variables, the attached template, property caches and whole data-bearing
// parts), and the relationships and content-type overrides that pointed at
// what went are rewritten. Where removal would change the document's meaning
// or cannot be trusted, the pass refuses instead.
#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>

#include <pugixml.hpp>

#include "foundation/testing_override.h"

#include <optional>

namespace tressel {

// Whether a tree read from `bytes` may hold a comment, a processing
// instruction or a document type declaration (see the definition).
bool mayHoldInertNodes(const QByteArray& bytes);

// What the bytes a main document was read from tell of the tree parsed from
// them, found without the tree (one look through the bytes, which may go
// beside the parse).
struct MainDocumentByteFacts {
    // Whether an attribute's local name may begin with "rsid": the bytes
    // hold "rsid", or are UTF-16.
    bool mayHoldRevisionIds = true;
    // mayHoldInertNodes of the bytes.
    bool mayHoldInertNodes = true;
};
MainDocumentByteFacts mainDocumentByteFacts(const QByteArray& bytes);

// A main document the strip changed without writing it.
struct UnwrittenMainDocument {
    // mayHoldInertNodes of the bytes it was read from: the strip adds no
    // node, so when they hold none, neither does the stripped tree.
    bool mayHoldInertNodes = false;
};

// What the strip removed from one package.
struct StripReport {
    // The disclosure lines shown before a duzi, in their fixed order.
    QStringList strippedCarriers;
    // Parts dropped from the package: the comment family first, then the
    // data-bearing stores in archive order.
    QStringList excludedParts;
    // Every part the pass changed, with its new bytes (but a main document
    // left unwritten, below).
    QMap<QString, QByteArray> rewrittenParts;
    // Set when the pass changed the main document and was asked not to
    // write it (`StripWrites::AllButMainDocument`).
    std::optional<UnwrittenMainDocument> unwrittenMainDocument;
    // Fields of the main document whose cleared result drew text.
    int bodyFieldResults = 0;
    // Alternate-content blocks of the main document whose fallback is not a VML picture.
    int bodyOpaqueTextRuns = 0;
    // Story parts whose field scan before the strip found offenders, with those lines.
    QStringList preStripFieldParts;
    QMap<QString, QStringList> preStripFieldOffenders;
    // Whether a field scan of the stripped main document is known to find
    // nothing: the part holds no field markup, or its scan before the strip
    // found nothing and the strip since took away only cached field results
    // (and revision identifiers and empty stale redaction anchors, which
    // cannot change what the scan finds).
    bool mainFieldScanClean = false;
    // Story parts in which a tracked deletion was removed or an insertion accepted.
    QStringList trackedChangeParts;

    // Whether the pass changed the part `name` (written or not).
    bool rewrote(const QString& name) const {
        return rewrittenParts.contains(name) ||
               (unwrittenMainDocument && name == QLatin1String("word/document.xml"));
    }
};

// Whether the strip writes every part it changes, or leaves the main
// document to be written from its tree when its bytes are asked for (a reader
// that only reads the tree saves writing it).
enum class StripWrites { Everything, AllButMainDocument };

// Strips the package whose parts are `parts` (name -> bytes as read; never
// changed), named in archive order by `partNames`. `mainDocument` is the
// parsed word/document.xml and is changed in place; `facts`, when given, are
// mainDocumentByteFacts of its bytes (else found here). Throws
// DocxDuziException on every refusal.
// While one lives, the strip gathers the bookmarks of a story it changed by
// walking the stripped tree (or writing it), as it once did, rather than
// from its survey and what its passes took away: tests compare the two.
struct StripBookmarksFromTreeTag {};
using StripBookmarksFromTreeForTesting = TestingOverride<bool, StripBookmarksFromTreeTag>::Scope;

StripReport stripCarriers(pugi::xml_document& mainDocument, const QStringList& partNames,
                          const QHash<QString, QByteArray>& parts, StripWrites writes = StripWrites::Everything,
                          const std::optional<MainDocumentByteFacts>& facts = std::nullopt);

// Writes a story the strip changed as the strip writes it (a long one in
// pieces side by side): the bytes of a main document it left unwritten.
// Only reads the tree, and charges no work.
QByteArray writeStrippedStory(const pugi::xml_document& story);

}  // namespace tressel
