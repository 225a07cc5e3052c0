#pragma once

// Strict reading of the relationships parts of a Word package: the envelope
// (a Relationships root in the package relationships namespace holding empty
// Relationship entries and nothing else), each entry's attributes, duplicate
// ids, and the resolution of every internal target to a part name.

#include "word/word_part_names.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <pugixml.hpp>

#include <optional>

namespace tressel {


// One relationship as declared; the form in which relationships parts are
// written again.
struct DocxRelationship {
    QString id;
    QString type;
    QString target;                    // as written
    std::optional<QString> targetMode;  // as written; nothing when not given

    friend bool operator==(const DocxRelationship&, const DocxRelationship&) = default;
};

// One relationship with its target resolved.
struct ResolvedRelationship {
    QString id;
    QString type;
    QString target;                        // as written
    std::optional<QString> resolvedTarget;  // nothing when external or escaping the package root
    bool external = false;
};

// A relationships part that was read.
struct RelsPart {
    QString name;
    QList<DocxRelationship> relationships;   // in declaration order
    QList<ResolvedRelationship> resolved;    // the same, in declaration order
    QHash<QString, qsizetype> indexById;     // id -> index into `resolved`

    const ResolvedRelationship* find(const QString& id) const;
};

// The last segment of a relationship type URI (after the last "/").
QString relationshipKind(const QString& type);

// Checks the envelope of a parsed relationships part, appending one line per
// problem; true when it appended none.
bool validateRelsEnvelope(const pugi::xml_document& document, const QString& name, QStringList& offenders);

// Reads a relationships part strictly. A part that is not readable XML, fails
// its envelope or does not sit in a "_rels/" folder contributes its lines and
// gives nothing.
std::optional<RelsPart> readRelsPart(const QByteArray& bytes, const QString& name, QStringList& offenders);

// The path of an element of a relationships part: the names as written,
// "Relationships/Relationship[2]".
QString relsPathOf(pugi::xml_node element);

}  // namespace tressel
