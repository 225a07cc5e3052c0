#pragma once

// The reviewed allow-lists of the workbook admission: for each XML part the
// duzi reads, which elements may stand under which parents, which attributes
// each may carry and the shape of each value. Built once, shared read-only.

#include "excel/xlsx_value_shapes.h"

#include <QString>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tressel {

struct XlsxElementRule {
    std::string name;
    std::vector<int> children;                                        // element ids
    std::vector<std::pair<std::string, const XlsxValueShape*>> attributes;  // unprefixed
    bool textBearing = false;
    std::optional<QString> namespaceUri;  // document-property parts: the element's own namespace

    bool allowsChild(int id) const;
    const XlsxValueShape* attributeShape(std::string_view local) const;
};

struct XlsxAllowList {
    std::string root;
    std::vector<XlsxElementRule> elements;
    std::unordered_map<std::string, int> ids;
    // The namespace every element is in (workbook parts); absent for the
    // document-property parts, whose elements name their own.
    std::optional<QString> mainNamespace;
    // Allowed declarations: prefix ("" for the default namespace) -> URI.
    std::vector<std::pair<QString, QString>> prefixes;

    // Element id of a local name, or -1.
    int find(std::string_view local) const;
};

namespace xlsxns {
inline const QString main = QStringLiteral("http://schemas.openxmlformats.org/spreadsheetml/2006/main");
inline const QString r = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships");
inline const QString mc = QStringLiteral("http://schemas.openxmlformats.org/markup-compatibility/2006");
inline const QString x14ac = QStringLiteral("http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac");
inline const QString xr = QStringLiteral("http://schemas.microsoft.com/office/spreadsheetml/2014/revision");
inline const QString xr2 = QStringLiteral("http://schemas.microsoft.com/office/spreadsheetml/2015/revision2");
inline const QString x16r2 = QStringLiteral("http://schemas.microsoft.com/office/spreadsheetml/2015/02/main");
inline const QString xr3 = QStringLiteral("http://schemas.microsoft.com/office/spreadsheetml/2016/revision3");
inline const QString cp =
    QStringLiteral("http://schemas.openxmlformats.org/package/2006/metadata/core-properties");
inline const QString dc = QStringLiteral("http://purl.org/dc/elements/1.1/");
inline const QString dcterms = QStringLiteral("http://purl.org/dc/terms/");
inline const QString dcmitype = QStringLiteral("http://purl.org/dc/dcmitype/");
inline const QString xsi = QStringLiteral("http://www.w3.org/2001/XMLSchema-instance");
inline const QString extendedProperties =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/extended-properties");
inline const QString vt = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes");
inline const QString xml = QStringLiteral("http://www.w3.org/XML/1998/namespace");
}  // namespace xlsxns

const XlsxAllowList& xlsxWorksheetAllowList();
const XlsxAllowList& xlsxStylesAllowList();
const XlsxAllowList& xlsxSharedStringsAllowList();
const XlsxAllowList& xlsxCorePropertiesAllowList();
const XlsxAllowList& xlsxAppPropertiesAllowList();

// An attribute of another namespace that may stand on `elements` (any
// element when empty).
struct XlsxForeignAttribute {
    QString namespaceUri;
    std::string local;
    const XlsxValueShape* shape;
    std::vector<std::string> elements;
};
const std::vector<XlsxForeignAttribute>& xlsxKnownForeignAttributes();

// The remedy hint of an element, or an empty view.
QString xlsxRemedyHint(std::string_view local);

}  // namespace tressel
