#pragma once

// Walking a pugixml tree in document order without recursion.
#include <pugixml.hpp>

namespace tressel {

// The element after `element` in document order within `root` (children
// first, then following siblings, then those of the ancestors below `root`);
// none at the end.
inline pugi::xml_node nextElementIn(pugi::xml_node element, pugi::xml_node root) {
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element) {
            return child;
        }
    }
    for (pugi::xml_node node = element; node && node != root; node = node.parent()) {
        for (pugi::xml_node sibling = node.next_sibling(); sibling; sibling = sibling.next_sibling()) {
            if (sibling.type() == pugi::node_element) {
                return sibling;
            }
        }
    }
    return {};
}

}  // namespace tressel
