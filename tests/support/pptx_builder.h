#pragma once

// Builds .pptx decks in memory: a presentation with its slide master,
// layout and theme and any number of slides whose shapes hold given texts,
// so that a test of the PowerPoint engine needs only the parts its case is
// about. Relationships and content-type overrides are added per case; the
// archive comes from support/zip_archive_builder.h, so duplicate names, links
// and bad checksums are at hand too.
#include "support/zip_archive_builder.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tressel::test {

// The namespace declarations of a PresentationML part (p, a, r).
extern const char* const kPresentationNamespaces;

// A slide part with one text shape per entry of `texts` (each its own
// p:sp/p:txBody/a:p/a:r/a:t) and `extraShapesXml` after them.
QByteArray pptxSlideXml(const QStringList& texts, const QString& extraShapesXml = {});

// A relationship of a PresentationML type given by its last segment
// ("slide", "slideLayout", "image", ...) or a whole type URI.
QString pptxRelationship(const QString& id, const QString& type, const QString& target, bool external = false);

// A relationships part holding `relationshipsXml`.
QByteArray pptxRelsXml(const QString& relationshipsXml);

class PptxBuilder : public ZipArchiveBuilderBase<PptxBuilder> {
public:
    // A deck of one slide per title: ppt/slides/slide<N>.xml, each linking
    // the one layout, listed in the presentation as rId<100+N>.
    static PptxBuilder withSlides(const QStringList& titles);

    PptxBuilder() = default;

    // Appends a Relationship element to the relationships part `relsPart`
    // (created when absent).
    PptxBuilder& relationship(const QString& relsPart, const QString& relationshipXml);
    // Appends an Override to "[Content_Types].xml".
    PptxBuilder& contentTypeOverride(const QString& partName, const QString& contentType);
    // Replaces the sldIdLst of the presentation with these sldId elements.
    PptxBuilder& slideList(const QString& sldIdElementsXml);
    // Inserts `xml` just before the closing tag of the root of `part`.
    PptxBuilder& appendToRoot(const QString& part, const QString& xml);
};

}  // namespace tressel::test
