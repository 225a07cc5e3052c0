#pragma once

// Small XML helpers of the field scan, the field-cache clearing and the
// carrier strip, beside the shared name helpers of office/office_namespaces.h.
#include "office/xml_part.h"

#include <QString>

#include <pugixml.hpp>

#include "foundation/work_meter.h"

#include <initializer_list>
#include <unordered_map>
#include <optional>
#include <string_view>
#include <utility>

namespace tressel::wordxml {

// The local part of a written name ("w:p" -> "p").
QString localOf(const char* name);

// Whether the element's local part is one of `names` (its namespace is not
// looked at; callers test that with isWordElement).
bool localIs(pugi::xml_node element, std::initializer_list<std::string_view> names);

// Whether `element` is a WordprocessingML element (with one of `names`, when given).
bool isWord(pugi::xml_node element);
bool isWord(pugi::xml_node element, std::initializer_list<std::string_view> names);

// Whether `element` resolves to `local` in the namespace `ns`.
bool isElement(pugi::xml_node element, const QString& ns, const char* local);

// The attribute of `element` whose name resolves to `local` in the namespace
// `ns`. With `unprefixedInDefault`, an unprefixed attribute counts as being
// in the default namespace in scope at the element; otherwise it is in none.
pugi::xml_attribute attributeIn(pugi::xml_node element, const QString& ns, const char* local,
                                bool unprefixedInDefault);

// The namespace of an attribute of `element` (nothing for a namespace
// declaration or an unbound prefix), with the same rule for unprefixed ones.
std::optional<QString> attributeNamespace(pugi::xml_node element, pugi::xml_attribute attribute,
                                          bool unprefixedInDefault);

// The value of an unprefixed attribute (as relationship and content-type
// attributes are); nothing when absent.
std::optional<QString> plainAttribute(pugi::xml_node element, const char* name);

// `text` without blanks at both ends, and the blank test of one character.
QString trimmedBlank(const QString& text);
bool isBlankChar(char16_t c);

// Element paths of one tree, as pathOf() writes them. Each step ("w:p[3]")
// is remembered, so that a scan that names many elements of a long part does
// not count the same siblings again for every line; a path is put together
// from its steps when a line asks for it and never kept. A path longer than
// a refusal line keeps its end ("…/w:tc/w:p[2]"). The tree must not change
// while it is used.
class ElementPaths {
public:
    QString pathOf(pugi::xml_node element);

private:
    const QString& stepOf(pugi::xml_node element);

    std::unordered_map<pugi::xml_node_struct*, QString> steps_;  // "w:p[3]" of each indexed child
};

// The element after `e` in document order within `root`'s subtree: its
// first element child (unless `intoChildren` is false), else the first
// element after its own subtree; a null node past the last one. A null
// `root` stands for the whole document.
pugi::xml_node nextElementIn(pugi::xml_node e, pugi::xml_node root, bool intoChildren = true);

// The shared walk of word_xml_part.h (every element of `root`'s subtree, `root`
// too, in document order, without recursion) under the admission's name.
// `visit` must not remove the element it is given.
// Each element is a step of the admission's work meter.
template <typename Visit>
void forEachElementIn(pugi::xml_node root, Visit&& visit) {
    forEachXmlElement(root, [&visit](pugi::xml_node e) {
        chargeWork();
        visit(e);
    });
}

// All text below `node`, concatenated.
QString textBelow(pugi::xml_node node);

}  // namespace tressel::wordxml
