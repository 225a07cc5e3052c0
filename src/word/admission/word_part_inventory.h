#pragma once

// Which parts of a Word package are admitted: the story and singleton parts
// that the main document's relationships name under their canonical names,
// the images, shape targets and theme images that reviewed references lead
// to, and the parts every package carries. Every other part, every
// relationship to a part outside that set, every external relationship that
// is not a hyperlink and every reference to an undeclared id is an offender.

#include "word/word_relationships.h"
#include "word/admission/word_offender_lines.h"
#include "word/admission/word_schema_walk.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

namespace tressel {

// word/diagrams/<name>.xml
const QRegularExpression& diagramPartName();
// word/media/<name> with one of the eleven image extensions, in any letter case.
const QRegularExpression& mediaPartName();

// The names admitted whenever the package holds them, in their fixed order.
const QStringList& alwaysAdmittedPartNames();

// The relationships parts that were read, by name.
using RelsParts = QHash<QString, RelsPart>;

// One admitted singleton part: its relationship type and its name.
struct SingletonPart {
    QString type;
    QString part;
};

// The header, footer, footnotes and endnotes parts that `documentRels` names,
// in declaration order. `documentRels` may be null (not read).
QStringList admitStorySiblings(const RelsPart* documentRels, const QSet<QString>& packageParts, OffenderLines& offenders);

// One part each of styles, numbering, font table, settings, web settings and
// theme, in the order admitted.
QList<SingletonPart> admitSingletonSiblings(const RelsPart* documentRels, const QSet<QString>& packageParts,
                                            OffenderLines& offenders);

// The image targets of the walks' picture references.
QStringList checkPictureRefs(const QList<const SchemaWalk*>& walks, const RelsParts& rels,
                             const QSet<QString>& packageParts, OffenderLines& offenders);

// The image and diagram targets of the references inside opaque subtrees.
QStringList checkOpaqueRefs(const QList<const SchemaWalk*>& walks, const RelsParts& rels,
                            const QSet<QString>& packageParts, OffenderLines& offenders);

// The images that the admitted theme part references; `themePart` is empty
// when no theme was admitted.
QStringList checkThemeRelationships(const QString& themePart, const RelsParts& rels,
                                    const QSet<QString>& packageParts, OffenderLines& offenders);

// The admitted set built from the parts admitted above, with the
// relationships parts of its members; one unsupported-part line per other
// part. Returns the admitted parts in package order.
QStringList buildPartInventory(const QStringList& partNames, const QStringList& admittedByReference,
                               OffenderLines& offenders);

// One line per referenced id that the walked part's relationships part does
// not declare (or that part was not read).
void checkReferencedIds(const QList<const SchemaWalk*>& walks, const RelsParts& rels, OffenderLines& offenders);

// One line per relationship (relationships parts in package order) whose
// internal target is not admitted, or that is external and not a hyperlink.
void checkRelationshipTargets(const QStringList& partNames, const RelsParts& rels, const QSet<QString>& admitted,
                              OffenderLines& offenders);

}  // namespace tressel
