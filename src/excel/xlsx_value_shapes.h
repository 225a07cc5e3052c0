#pragma once

// The value shapes of the workbook admission: each a pattern that the whole
// attribute value must match ("." is any character but a line break; lengths
// count UTF-16 code units). The frequent ones are hand-written matchers, so a
// large sheet costs no regular-expression match per attribute.

#include <QString>

#include <string_view>
#include <vector>

namespace tressel {

struct XlsxValueShape {
    QString label;    // "Int", "Decimal", ...
    QString pattern;  // as reviewed, "^...$"
    bool handWritten = false;

    // Whether the whole UTF-8 value has this shape.
    bool matches(std::string_view utf8) const;

    // Index into xlsxValueShapes().
    int id = -1;
};

// Every shape, in the reviewed order.
const std::vector<XlsxValueShape>& xlsxValueShapes();
// The shape with this label; throws std::out_of_range for an unknown label.
const XlsxValueShape& xlsxValueShape(std::string_view label);

// The shapes of the XML declaration's attributes; null for another name.
const XlsxValueShape* xlsxDeclarationShape(std::string_view attribute);

// The regular-expression form of a shape (anchored, "." excluding line
// breaks), for checking the hand-written matchers.
bool xlsxShapeMatchesByPattern(const XlsxValueShape& shape, const QString& value);

}  // namespace tressel
