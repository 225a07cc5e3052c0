#pragma once

// The one model of a deck's part names and links: which entries are parts,
// what each relationships part says, the slides in presentation order, and
// which parts stay with a redacted deck or travel with one sealed slide.
// Wherever a name could denote two entries, or two entries answer to one
// name, the deck is refused rather than one reading picked.

#include "office/xml_part.h"
#include "powerpoint/pptx_archive.h"
#include "powerpoint/pptx_part_names.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace tressel {

namespace pptx {
inline const QString slideRelationshipType =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide");
inline const QString strictSlideRelationshipType =
    QStringLiteral("http://purl.oclc.org/ooxml/officeDocument/relationships/slide");
inline const QString relationshipsNamespace =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships");
inline const QString strictRelationshipsNamespace =
    QStringLiteral("http://purl.oclc.org/ooxml/officeDocument/relationships");
}  // namespace pptx

struct PptxRelationship {
    QString id;
    QString type;
    QString target;                      // as written
    std::optional<QString> targetMode;   // "Internal", "External" or nothing
    std::optional<QString> targetPart;   // nothing for an External relationship
    bool resolved = false;               // targetPart names an entry
};

class PptxPartGraph {
public:
    static PptxPartGraph fromArchive(const PptxArchive& archive);

    // Entry names, folders excluded, in archive order.
    const QStringList& entryNames() const { return entryNames_; }
    const QHash<QString, QList<PptxRelationship>>& relationshipsByPart() const { return relationshipsByPart_; }
    const QSet<std::pair<QString, QString>>& danglingTargets() const { return danglingTargets_; }
    // The presentation part's bytes and entry name.
    const std::optional<std::pair<QByteArray, QString>>& presentation() const { return presentation_; }

    std::optional<QString> lookup(const QString& name) const;
    QList<PptxRelationship> relsOf(const QString& part) const;
    QStringList slidePartsInOrder() const;
    // Ordered sets: each name once, in the order found.
    QStringList keep(const QStringList& selectedSlides) const;
    QStringList closure(const QString& slide) const;
    QStringList exclusive(const QString& slide, const QStringList& selectedSlides) const;

private:
    QStringList entriesNamedBy(const QString& name, bool decode = true) const;
    QStringList reachable(const QString& start, const std::function<bool(const QString&)>& follow) const;

    QStringList entryNames_;
    QSet<QString> entrySet_;
    QHash<QString, QString> foldedNames_;
    QHash<QString, QList<PptxRelationship>> relationshipsByPart_;
    QSet<std::pair<QString, QString>> danglingTargets_;
    std::optional<std::pair<QByteArray, QString>> presentation_;
};

// The root element's sldIdLst/sldId children, in order (namespaces not compared).
QList<pugi::xml_node> pptxRootSlideList(const pugi::xml_document& presentation);

// The local part of an element's or attribute's written name.
QString pptxLocalName(const char* writtenName);

// All text and character data inside `element`, joined in document order.
QString pptxTextContent(pugi::xml_node element);

}  // namespace tressel
