#pragma once

// XML parts that are already in the form pugixml writes them (raw, UTF-8, no
// declaration added): for such a part the parsed bytes stand for the written
// document, and the bytes of one of its elements can be cut out of them
// instead of being written again. Parts Tressel wrote itself are in that form;
// anything else is written the ordinary way.

#include <QByteArray>

#include <pugixml.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tressel {

// The bytes `document` was parsed from (past a UTF-8 byte-order mark) when
// writing it gives exactly them; nothing otherwise. `source` is what was
// handed to parseXlsxPart.
std::optional<std::string_view> writtenAsParsed(const pugi::xml_document& document, const QByteArray& source);

// Whether writing `document` gives exactly `text`.
bool writesExactly(const pugi::xml_document& document, std::string_view text);

// The bytes of `element` within `text`, the bytes writtenAsParsed gave for
// its document: exactly what writing the element gives. Empty when the
// element's place cannot be told (the caller then writes it).
std::string_view writtenElement(pugi::xml_node element, std::string_view text);

// Appends the raw writing of `node` (an element and everything in it).
void appendWritten(std::string& out, pugi::xml_node node);

// The raw writing of the whole document, as the unbake has always written its
// worksheets.
QByteArray writeDocument(const pugi::xml_document& document, qsizetype sizeHint);

}  // namespace tressel
