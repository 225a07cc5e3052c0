#pragma once

// Checks of admitted parts that the schema walk does not visit: the document
// properties and web settings hold one root element and nothing beside it,
// and no admitted XML part carries comments, processing instructions or a
// document type declaration, whose text no reader shows.

#include <QString>
#include <QStringList>

#include <pugixml.hpp>

namespace tressel {

// Appends the structure lines of a parsed metadata part.
void validateMetadataStructure(const pugi::xml_document& document, const QString& partName, QStringList& offenders);

// Appends the inert-node lines of a parsed part. With `rootElementOnly`, the
// nodes beside the root element are not counted (for a document held in
// memory whose bytes are written without them).
void refuseInertNodes(const pugi::xml_document& document, const QString& partName, QStringList& offenders,
                      bool rootElementOnly = false);

}  // namespace tressel
