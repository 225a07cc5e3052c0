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

namespace tressel {

// What the strip removed from one package.
struct StripReport {
    // The disclosure lines shown before a duzi, in their fixed order.
    QStringList strippedCarriers;
    // Parts dropped from the package: the comment family first, then the
    // data-bearing stores in archive order.
    QStringList excludedParts;
    // Every part the pass changed, with its new bytes.
    QMap<QString, QByteArray> rewrittenParts;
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
};

// Strips the package whose parts are `parts` (name -> bytes as read; never
// changed), named in archive order by `partNames`. `mainDocument` is the
// parsed word/document.xml and is changed in place. Throws DocxDuziException
// on every refusal.
StripReport stripCarriers(pugi::xml_document& mainDocument, const QStringList& partNames,
                          const QHash<QString, QByteArray>& parts);

}  // namespace tressel
