#pragma once

// Small XML helpers of the field scan, the field-cache clearing and the
// carrier strip: name tests by resolved namespace, attribute lookups and the
// namespace URIs these passes speak.
#include <QString>

#include <pugixml.hpp>

#include <optional>

namespace tressel::wordxml {

inline constexpr const char* kMainNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr const char* kOfficeRelsNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr const char* kPackageRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr const char* kContentTypesNs = "http://schemas.openxmlformats.org/package/2006/content-types";
inline constexpr const char* kExtendedPropertiesNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/extended-properties";
inline constexpr const char* kRelTypeBase = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// The namespace bound to `prefix` (the empty text for the default namespace)
// at `element`, by the nearest declaration on it or its ancestors.
std::optional<QString> namespaceOfPrefix(pugi::xml_node element, const QString& prefix);

// The prefix and the local part of an element's or attribute's name.
QString prefixOf(const char* name);
QString localOf(const char* name);

// Whether `element` resolves to `local` (any local name when null) in the
// WordprocessingML main namespace.
bool isWord(pugi::xml_node element, const char* local = nullptr);

// Whether `element` resolves to `local` in the namespace `ns`.
bool isElement(pugi::xml_node element, const char* ns, const char* local);

// The attribute of `element` whose name resolves to `local` in the namespace
// `ns`. With `unprefixedInDefault`, an unprefixed attribute counts as being
// in the default namespace in scope at the element; otherwise it is in none.
pugi::xml_attribute attributeIn(pugi::xml_node element, const char* ns, const char* local,
                                bool unprefixedInDefault);

// An unprefixed attribute (as relationship and content-type attributes are).
std::optional<QString> plainAttribute(pugi::xml_node element, const char* name);

// The element path of `element` and the display name of an element, as
// offender lines print them.
QString pathOf(pugi::xml_node element);
QString displayOf(pugi::xml_node element);

// Whether `element` roots content that passes through untouched (alternate
// content, VML pictures, drawings other than plain inline pictures).
bool isOpaqueRoot(pugi::xml_node element);

// `text` without blanks at both ends.
QString trimmedBlank(const QString& text);
bool isBlankChar(char16_t c);

// All text below `node`, concatenated.
QString textBelow(pugi::xml_node node);

}  // namespace tressel::wordxml
