#pragma once

// Reading one XML part of a workbook: strict UTF-8 only (a UTF-16 part is not
// read, and a declaration may name no other encoding), no document type
// declaration, nesting capped, well-formed and namespace-well-formed XML as
// every Office engine reads it (office/xml_screen.h): an undeclared
// prefix, one attribute named twice through two prefixes of one namespace or
// an unlawful declaration is malformed, in every part Excel reads.

#include "office/xml_part.h"

#include <QByteArray>
#include <QString>

#include <stdexcept>
#include <string_view>

namespace tressel {

class XlsxPartError : public std::runtime_error {
public:
    enum class Kind { NotUtf8, Malformed };
    XlsxPartError(Kind kind, const char* what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Parses `bytes` into a pugixml document (full parse, white-space text kept).
// Throws XlsxPartError.
XmlDocument parseXlsxPart(const QByteArray& bytes);

// The same, parsing inside `bytes` itself rather than a copy of them: the
// document points into `bytes`, which it rewrites, so they must not be shared
// and must outlive the document unchanged. For large parts whose bytes are
// not needed afterwards.
XmlDocument parseXlsxPartInPlace(QByteArray& bytes);

// The checks parseXlsxPart makes before pugixml sees the bytes (strict UTF-8,
// well-formed XML), without parsing them: for a caller that parses the part
// piece by piece. Gives the number of bytes of byte-order mark to skip.
// Throws XlsxPartError.
qsizetype screenXlsxPart(const QByteArray& bytes);

// The same checks of text past any byte-order mark, without charging them:
// for a caller that screens a part a piece at a time (each piece a document
// of its own that holds the part's text). Throws XlsxPartError.
void screenXlsxText(std::string_view text);

// The line that names a part's fault: "<path>: malformed XML" or
// "<path>: not valid UTF-8 text".
QString xlsxPartFaultLine(const QString& path, const XlsxPartError& error);

// The options every part is parsed with.
inline constexpr unsigned int kXlsxPartParseOptions = pugi::parse_full | pugi::parse_ws_pcdata;

}  // namespace tressel
