/*
 * Finds elements and attributes by the name left once the prefix is taken off, with isNamed as the
 * test that firstChild and firstDescendant share. A lookup that finds nothing gives back an empty
 * pugixml handle, and a lookup on an empty handle finds nothing either, so calls can be chained
 * without a check at each step.
 */
#include "powerpoint/preview/preview_xml.h"

#include "office/office_namespaces.h"

#include <cmath>
#include <string_view>

namespace tressel::preview {

QString localOf(pugi::xml_node node) {
    const std::string_view local = writtenLocal(node.name());
    return QString::fromUtf8(local.data(), qsizetype(local.size()));
}

bool isNamed(pugi::xml_node node, const char* local) {
    if (node.type() != pugi::node_element) {
        return false;
    }
    return writtenLocal(node.name()) == local;
}

pugi::xml_node firstChild(pugi::xml_node parent, const char* local) {
    for (pugi::xml_node child : parent.children()) {
        if (isNamed(child, local)) {
            return child;
        }
    }
    return {};
}

pugi::xml_node firstDescendant(pugi::xml_node parent, const char* local) {
    pugi::xml_node found;
    if (!parent) {
        return found;
    }
    struct Walker : pugi::xml_tree_walker {
        const char* local;
        pugi::xml_node* found;
        bool for_each(pugi::xml_node& node) override {
            if (isNamed(node, local)) {
                *found = node;
                // Returning false ends the whole traversal, so the first match stays in `found`
                // and no later one overwrites it.
                return false;
            }
            return true;
        }
    } walker;
    walker.local = local;
    walker.found = &found;
    parent.traverse(walker);
    return found;
}

pugi::xml_attribute attributeByLocalName(pugi::xml_node element, const char* local) {
    for (pugi::xml_attribute attribute : element.attributes()) {
        const std::string_view name(attribute.name());
        const size_t colon = name.find(':');
        // Asked for `embed`, this accepts both `embed` and `r:embed`; the earlier one in the
        // element wins.
        if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) == local) {
            return attribute;
        }
    }
    return {};
}

// Matches the attribute's name as written, prefix included. Blanks around the number are dropped,
// while "12pt", "nan" and an empty value all give nullopt, so a caller's value_or default applies.
std::optional<double> doubleAttribute(pugi::xml_node element, const char* name) {
    pugi::xml_attribute attribute = element.attribute(name);
    if (!attribute) {
        return std::nullopt;
    }
    bool ok = false;
    const double value = QString::fromUtf8(attribute.value()).trimmed().toDouble(&ok);
    return ok && std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

}  // namespace tressel::preview
