#pragma once

// How the previews look things up in a part's XML: elements and attributes
// by their local name, whatever prefix the deck gives them, and numbers read
// leniently (a value that is not a finite number counts as absent).

#include "office/office_namespaces.h"
#include "office/xml_part.h"

#include <QString>

#include <optional>

namespace tressel::preview {

QString localOf(pugi::xml_node node);
bool isNamed(pugi::xml_node node, const char* local);
pugi::xml_node firstChild(pugi::xml_node parent, const char* local);
// Below `parent`, depth first in document order (pugixml walks without
// recursion).
pugi::xml_node firstDescendant(pugi::xml_node parent, const char* local);
// An attribute by its local name (for r:embed and r:dm).
pugi::xml_attribute attributeByLocalName(pugi::xml_node element, const char* local);
std::optional<double> doubleAttribute(pugi::xml_node element, const char* name);

}  // namespace tressel::preview
