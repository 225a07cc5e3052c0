#pragma once

// The PowerPoint engine's toolbox for reading, editing and writing a deck:
// the archive in memory, part edits by name, content-type Overrides, the
// relationship edits of a sealed slide and of the document thumbnail, the
// metadata strips, section relabelling, custom shows, and the two checks the
// duzi runs on the redacted deck it reads back.

#include "powerpoint/pptx_archive.h"
#include "powerpoint/pptx_part_graph.h"
#include "powerpoint/pptx_slide_bundle.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <utility>

namespace tressel {

namespace pptx {
inline const QString thumbnailRelationshipType =
    QStringLiteral("http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail");
inline const QString dublinCoreNamespace = QStringLiteral("http://purl.org/dc/elements/1.1/");
inline const QString p14Namespace = QStringLiteral("http://schemas.microsoft.com/office/powerpoint/2010/main");
inline const QString redactedSectionName = QStringLiteral("[REDACTED]");
}  // namespace pptx

using PptxSlideNumbers = QSet<std::int64_t>;

class PowerPointBaker {
public:
    // The deck of `bytes`; refusals name the file `fileName` ("source.pptx",
    // "original.pptx"). Read under the engine's caps.
    PptxArchive loadPptxBytes(const QByteArray& bytes, const QString& fileName) const;
    // Reads the file (at most the engine's whole-deck cap) and loads it.
    PptxArchive loadPptx(const QString& path) const;

    // The deck zipped: entries in archive order, UTF-8 names, pictures and
    // other compressed media stored, the rest deflated; folder entries are
    // not written. Throws std::runtime_error when the writer fails.
    QByteArray zipPptx(const PptxArchive& deck) const;
    // zipPptx written to the file at `path` as it is zipped (media the deck
    // stores is written from the deck's own bytes); returns its size.
    qint64 zipPptxTo(const PptxArchive& deck, const QString& path) const;
    // zipPptx written through "<path>.partial" and a rename.
    void repackPptx(const PptxArchive& deck, const QString& path) const;

    // A new deck with the edits applied; the given one is not changed.
    // A name given two edits throws std::invalid_argument.
    PptxArchive editParts(const PptxArchive& deck, const PptxNamedParts& replacing = {},
                          const PptxNamedParts& adding = {}, const QStringList& dropping = {}) const;

    QByteArray removeContentTypeOverrides(const QByteArray& contentTypes, const QStringList& removedParts) const;
    QList<PptxContentTypeOverride> contentTypeOverridesFor(const QByteArray& contentTypes,
                                                           const QStringList& parts) const;
    QByteArray addContentTypeOverrides(const QByteArray& contentTypes,
                                       const QList<PptxContentTypeOverride>& overrides) const;

    QByteArray layoutOnlyRels(const QByteArray& rels, const QString& name) const;
    QByteArray relsWithout(const QByteArray& rels, const QList<PptxRelationship>& relationships,
                           const QString& name) const;

    QByteArray stripAppTitles(const QByteArray& app) const;
    QByteArray blankCoreTitle(const QByteArray& core) const;

    QStringList customShowNames(const QByteArray& presentation) const;
    std::optional<QByteArray> redactSectionNames(const QByteArray& presentation,
                                                 const PptxSlideNumbers& sealedSlides) const;
};

// The slide ids of sealed slides and of slides that stay.
std::pair<QSet<QString>, QSet<QString>> pptxListedSlideIds(const pugi::xml_document& presentation,
                                                           const PptxSlideNumbers& sealedSlides);
QStringList pptxSectionSlideIds(pugi::xml_node section);
bool pptxSectionIsRedacted(pugi::xml_node section, const std::pair<QSet<QString>, QSet<QString>>& ids);

// The final check of a redacted deck read back.
void checkPptxStripInvariant(const PptxArchive& deck, const QStringList& removedParts,
                             const QStringList& selectedSlideParts, const PptxPartGraph& before);

// The metadata check of a redacted deck read back.
void checkStrippedMetadata(const PptxArchive& deck, const QStringList& removedParts,
                           const PptxSlideNumbers& sealedSlides);

// The local name of a written XML name.
QString pptxLocal(pugi::xml_node node);

}  // namespace tressel
