/*
 * Builds small .xlsx packages in memory and reads the cells of a workbook back as text. Row XML
 * travels from SheetRows through worksheetXml into workbookBuilder, which hands back the builder
 * unbuilt so that a test can set further parts before build(). cellsOf goes the other way, from
 * package bytes to a map that two workbooks can be compared by. Names, rows and texts are put into
 * the XML as given, so callers pass them already escaped.
 */
#pragma once

// Small workbooks for the Excel tests: hand-written parts through the
// archive builder of tests/support, and the committed fixture files.

#include "excel/xlsx_workbook.h"
#include "support/docx_builder.h"

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

namespace tressel::test {

inline const char* const kSpreadsheetNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// A worksheet part whose sheetData holds `rowsXml`; `after` follows sheetData.
inline QByteArray worksheetXml(const QString& rowsXml, const QString& after = {}) {
    // The three values go through one arg() call, which fills the places in a single pass. Rows
    // that themselves hold "%2" therefore come through unchanged, which chained arg() calls would
    // not ensure.
    return (QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                           "<worksheet xmlns=\"%1\" "
                           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                           "<sheetData>%2</sheetData>%3</worksheet>")
                .arg(QLatin1String(kSpreadsheetNs), rowsXml, after))
        .toUtf8();
}

// A shared-string table of plain items.
inline QByteArray sharedStringsXml(const QStringList& items) {
    QString body;
    for (const QString& item : items) {
        // A bare '>' is legal in XML text and stays one byte here. An '&' or '<' has to arrive
        // escaped.
        body += QStringLiteral("<si><t>%1</t></si>").arg(item);
    }
    // Both counts are the number of items, repeats included. Cells refer to an item by its place,
    // so value 0 names the first.
    return (QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><sst xmlns=\"%1\" "
                           "count=\"%2\" uniqueCount=\"%2\">%3</sst>")
                .arg(QLatin1String(kSpreadsheetNs), QString::number(items.size()), body))
        .toUtf8();
}

// One worksheet of a test workbook: its name, the rows of its sheetData and
// what follows sheetData.
struct SheetRows {
    QString name;
    QString rowsXml;
    // The default lets a sheet be written as {name, rows}, with nothing after sheetData.
    QString after = {};
};

// A workbook with the given sheets at xl/worksheets/sheetN.xml; nothing else
// but content types and the package and workbook relationships.
inline DocxBuilder workbookBuilder(const std::vector<SheetRows>& sheets) {
    QString entries;
    QString relationships;
    QString overrides;
    DocxBuilder builder;
    for (size_t i = 0; i < sheets.size(); ++i) {
        // Numbers start at 1: sheets[0] gets sheetId 1, rId1 and sheet1.xml. The three lists and
        // the part names set below must agree on this number.
        const QString n = QString::number(i + 1);
        entries += QStringLiteral("<sheet name=\"%1\" sheetId=\"%2\" r:id=\"rId%2\"/>").arg(sheets[i].name, n);
        relationships += QStringLiteral(
                             "<Relationship Id=\"rId%1\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
                             "2006/relationships/worksheet\" Target=\"worksheets/sheet%1.xml\"/>")
                             .arg(n);
        // Each worksheet needs its own override, because the package's default for the xml
        // extension is plain application/xml.
        overrides += QStringLiteral("<Override PartName=\"/xl/worksheets/sheet%1.xml\" ContentType=\"application/"
                                    "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>")
                         .arg(n);
    }
    builder.set(QStringLiteral("[Content_Types].xml"),
                QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Types "
                               "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
                               "Extension=\"xml\" ContentType=\"application/xml\"/><Default Extension=\"rels\" "
                               "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Override "
                               "PartName=\"/xl/workbook.xml\" ContentType=\"application/"
                               "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>%1</Types>")
                    .arg(overrides)
                    .toUtf8());
    builder.set(QStringLiteral("_rels/.rels"),
                QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships "
                           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
                           "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                           "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"));
    builder.set(QStringLiteral("xl/workbook.xml"),
                QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><workbook xmlns=\"%1\" "
                               "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                               "<sheets>%2</sheets></workbook>")
                    .arg(QLatin1String(kSpreadsheetNs), entries)
                    .toUtf8());
    builder.set(QStringLiteral("xl/_rels/workbook.xml.rels"),
                QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships "
                               "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">%1"
                               "</Relationships>")
                    .arg(relationships)
                    .toUtf8());
    for (size_t i = 0; i < sheets.size(); ++i) {
        builder.set(QStringLiteral("xl/worksheets/sheet%1.xml").arg(i + 1),
                    worksheetXml(sheets[i].rowsXml, sheets[i].after));
    }
    return builder;
}

// A workbook part naming one sheet "Data" (relationship rId1), followed by
// the defined names `definedNamesXml` (definedName elements).
inline QByteArray workbookPartWithDefinedNames(const QString& definedNamesXml) {
    // rId1 is the id workbookBuilder gives its first sheet, so this part fits a package built
    // there with one sheet. The names are joined on, not passed through arg(), so percent signs in
    // them are harmless.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><workbook xmlns=\"" +
           QByteArray(kSpreadsheetNs) +
           "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets><sheet "
           "name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets><definedNames>" +
           definedNamesXml.toUtf8() + "</definedNames></workbook>";
}

inline QByteArray oneSheetWorkbook(const QString& rowsXml, const QString& name = QStringLiteral("Sheet1")) {
    return workbookBuilder({{name, rowsXml}}).build();
}

// A committed fixture file of tests/excel/data.
inline QByteArray excelFixture(const QString& name) {
    QFile file(QStringLiteral(TRESSEL_TEST_DATA_DIR "/excel/data/") + name);
    // A fixture that cannot be opened comes back as an empty array, so it shows up in the caller's
    // own checks.
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

// "Sheet!A1" -> display text of every cell of a workbook.
inline QMap<QString, QString> cellsOf(const QByteArray& bytes) {
    const XlsxWorkbook workbook = XlsxWorkbook::parse(bytes);
    QMap<QString, QString> cells;
    for (const XlsxSheet& sheet : workbook.sheets()) {
        forEachXmlElement(sheet.document->document_element(), [&](pugi::xml_node cell) {
            if (isNamed(cell, "c")) {
                // Cell A2 of sheet Data is keyed "Data!A2". A cell without a display string is
                // kept with an empty text, so a comparison of two maps also notices a cell that is
                // missing. A repeated address keeps the last text.
                cells.insert(sheet.name + "!" + cell.attribute("r").value(),
                             workbook.cellDisplayString(cell, sheet.name).value_or(QString()));
            }
        });
    }
    return cells;
}

}  // namespace tressel::test
