#pragma once

// Walking a parsed XML tree by its own links, without recursion (so without a
// depth limit of its own).

#include <pugixml.hpp>

namespace tressel {

// Every node of `root` (itself included) in document order, without
// recursion; `visit(node)` answers whether to go into the node's children
// (false passes over its subtree).
template <typename Visit>
void walkXmlNodes(pugi::xml_node root, Visit&& visit) {
    pugi::xml_node node = root;
    while (node) {
        if (visit(node) && node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node != root && !node.next_sibling()) {
            node = node.parent();
        }
        if (node == root) {
            return;
        }
        node = node.next_sibling();
    }
}

}  // namespace tressel
