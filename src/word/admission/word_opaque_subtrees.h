#pragma once

// Subtrees the Word code carries through untouched: markup-compatibility
// alternatives, VML pictures, and every drawing that is not a plain inline
// picture. And the one rewrite of namespace declarations that leaves them alone.

#include <pugixml.hpp>

namespace tressel {

// A WordprocessingML drawing that is anchored, or whose graphic is anything
// but a DrawingML picture.
bool isOpaqueDrawing(pugi::xml_node element);

// An opaque drawing, or an element whose allow-list row has the fate `opaque`
// (mc:AlternateContent, w:pict).
bool isOpaquePassthroughRoot(pugi::xml_node element);

// Removes, from the element and its subtree, every namespace declaration that
// nothing beneath it uses; opaque subtrees are left exactly as they are (their
// uses still count for the declarations above them).
void stripUnusedNamespaceDeclarations(pugi::xml_node element);

}  // namespace tressel
