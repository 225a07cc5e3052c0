/*
 * Pins down how an .xlsx archive becomes a workbook model, and how bad input is turned away. Most
 * tests build an archive in memory, replace or remove a part, and pass the bytes to
 * XlsxWorkbook::parse. They then read the resulting sheets or compare the message and details of
 * the XlsxDuziException. Later tests take cell nodes from a parsed sheet and ask the same workbook
 * for their display strings, since shared string cells need its table. The last test covers the
 * cell reference and column number helpers without using a workbook.
 */
#include "excel/xlsx_workbook.h"

#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_test_support.h"
#include "excel/xlsx_refusal_matchers.h"

#include <gtest/gtest.h>

namespace tressel {
namespace {

using test::excelFixture;
using test::oneSheetWorkbook;
using test::workbookBuilder;
using test::xlsxRefusalOf;

const QString kRelsType =
    QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet");

// The argument is inserted as raw XML, so callers must pass complete Relationship elements. Two
// results of rel() can be concatenated to give one part several relationships.
QByteArray relsWith(const QString& relationships) {
    return (QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
                           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">%1"
                           "</Relationships>")
                .arg(relationships))
        .toUtf8();
}

// The type is the worksheet type whatever the target, so the chart sheet and macro sheet cases
// below can be recognised only by their target path. Neither argument is escaped, so they must not
// hold XML special characters.
QString rel(const QString& id, const QString& target) {
    return QStringLiteral("<Relationship Id=\"%1\" Type=\"%2\" Target=\"%3\"/>").arg(id, kRelsType, target);
}

TEST(XlsxWorkbook, ReadsAnOpenpyxlWorkbookInWorkbookOrder) {
    const XlsxWorkbook workbook = XlsxWorkbook::parse(excelFixture("products.xlsx"));
    // Fatal on purpose: the lines below index the list and would read past its end if a sheet were
    // missing.
    ASSERT_EQ(workbook.sheets().size(), 2u);
    EXPECT_EQ(workbook.sheets()[0].name, QStringLiteral("Products"));
    EXPECT_EQ(workbook.sheets()[0].path, QStringLiteral("xl/worksheets/sheet1.xml"));
    EXPECT_EQ(workbook.sheets()[1].name, QStringLiteral("Summary"));
    // The index counts from zero in workbook order, so the second sheet has 1.
    EXPECT_EQ(workbook.sheets()[1].index, 1);
    EXPECT_TRUE(workbook.sharedStrings().empty());
    // Parts that are not worksheets stay reachable by their archive path.
    EXPECT_NE(workbook.entry("xl/theme/theme1.xml"), nullptr);
}

// Each row breaks one thing in an otherwise readable workbook, except the first, which is no
// archive at all. An empty detail means the exact text is not pinned.
TEST(XlsxWorkbook, RefusalsOfTheModel) {
    struct Case {
        const char* what;
        QByteArray bytes;
        QString message;
        QString detail;
    };
    // Every call makes a new builder, so an edit made for one case cannot leak into the next.
    auto base = [] { return workbookBuilder({{"Sheet1", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"}}); };
    // The bytes FF and FE cannot occur in UTF-8, so this part must fail the encoding check before
    // its XML is judged. The rest is plain ASCII markup.
    const QByteArray utf16 = QByteArray("\xFF\xFE") + QString("<worksheet/>").toUtf8();
    // All 600 tags are closed again, so the nesting depth is what sets this input apart from
    // acceptable XML, not an unbalanced tag.
    QByteArray deep;
    for (int i = 0; i < 600; ++i) deep += "<a>";
    for (int i = 0; i < 600; ++i) deep += "</a>";
    // Several rows fix a less obvious rule. A repeated relationship id is refused even when both
    // entries name the same target. In the unresolved case the relationship is rId9, which the
    // sheet entry does not use. In the prefix case q:id has the right local name and value but is
    // bound to urn:q, so an id counts only in the proper namespace.
    const Case cases[] = {
        {"not a zip", QByteArray("PK\x03\x04garbage"), xlsx::notValidWorkbook, {}},
        {"missing workbook part", base().remove("xl/workbook.xml").build(), xlsx::notValidWorkbook,
         "missing part: xl/workbook.xml"},
        {"missing worksheet", base().remove("xl/worksheets/sheet1.xml").build(), xlsx::notValidWorkbook,
         "missing part: xl/worksheets/sheet1.xml"},
        {"utf-16 worksheet", base().set("xl/worksheets/sheet1.xml", utf16).build(), xlsx::notValidWorkbook,
         "xl/worksheets/sheet1.xml: not valid UTF-8 text"},
        {"malformed worksheet", base().set("xl/worksheets/sheet1.xml", "<worksheet>").build(), xlsx::notValidWorkbook,
         "xl/worksheets/sheet1.xml: malformed XML"},
        {"doctype", base().set("xl/worksheets/sheet1.xml", "<!DOCTYPE worksheet><worksheet/>").build(),
         xlsx::notValidWorkbook, "xl/worksheets/sheet1.xml: malformed XML"},
        {"too deep", base().set("xl/worksheets/sheet1.xml", deep).build(), xlsx::notValidWorkbook,
         "xl/worksheets/sheet1.xml: malformed XML"},
        {"duplicate attribute", base().set("xl/worksheets/sheet1.xml", "<worksheet a=\"1\" a=\"2\"/>").build(),
         xlsx::notValidWorkbook, "xl/worksheets/sheet1.xml: malformed XML"},
        {"duplicate id", base().set("xl/_rels/workbook.xml.rels",
                                    relsWith(rel("rId1", "worksheets/sheet1.xml") + rel("rId1", "worksheets/sheet1.xml")))
                             .build(),
         xlsx::duplicateRelationshipId, "Id=\"rId1\""},
        {"parent target", base().set("xl/_rels/workbook.xml.rels", relsWith(rel("rId1", "../worksheets/sheet1.xml"))).build(),
         xlsx::unverifiableWorksheetTarget, "sheet \"Sheet1\" points at \"../worksheets/sheet1.xml\""},
        {"sub folder target",
         base().set("xl/_rels/workbook.xml.rels", relsWith(rel("rId1", "xl/worksheets/sub/sheet1.xml"))).build(),
         xlsx::unverifiableWorksheetTarget, "sheet \"Sheet1\" points at \"xl/worksheets/sub/sheet1.xml\""},
        {"chart sheet", base().set("xl/_rels/workbook.xml.rels", relsWith(rel("rId1", "chartsheets/sheet1.xml"))).build(),
         xlsx::featuresUnsupported,
         "this workbook holds a chart sheet \"Sheet1\"; Tressel seals the columns of worksheets only: move the chart "
         "onto a worksheet (Chart Design > Move Chart) or delete the chart sheet, and re-save, or seal the whole file"},
        {"macro sheet", base().set("xl/_rels/workbook.xml.rels", relsWith(rel("rId1", "/xl/macrosheets/sheet1.xml"))).build(),
         xlsx::featuresUnsupported,
         "this workbook holds a macro sheet \"Sheet1\"; Tressel seals the columns of worksheets only: delete that "
         "sheet and re-save, or seal the whole file"},
        {"unresolved id", base().set("xl/_rels/workbook.xml.rels", relsWith(rel("rId9", "worksheets/sheet1.xml"))).build(),
         xlsx::cannotResolveWorksheet, "sheet entry 0 in workbook.xml"},
        {"other prefix on id",
         base().set("xl/workbook.xml", QByteArray("<workbook xmlns=\"") + test::kSpreadsheetNs +
                                           "\" xmlns:q=\"urn:q\"><sheets><sheet name=\"S\" q:id=\"rId1\"/></sheets></workbook>")
             .build(),
         xlsx::cannotResolveWorksheet, "sheet entry 0 in workbook.xml"},
        {"duplicate entry", base().add("xl/workbook.xml", "<workbook/>").build(), xlsx::notValidWorkbook,
         "the file is not a readable .xlsx archive \u2014 re-save it from Excel and try again (the archive holds two "
         "entries named \"xl/workbook.xml\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Stripping is switched on here, which shows that it does not rescue any of these inputs,
        // chart and macro sheets included.
        const XlsxDuziException error = xlsxRefusalOf([&] { (void)XlsxWorkbook::parse(c.bytes, true); });
        // The code is the same for every case, so only the message and the detail tell the
        // refusals apart.
        EXPECT_EQ(error.code(), xlsx::unsupportedFeature);
        EXPECT_EQ(error.message(), c.message);
        // Must stop the test on failure, because first() below needs a non-empty list.
        ASSERT_EQ(error.details().size(), 1);
        // Without a pinned detail only the fixed opening is compared, leaving the reason in the
        // parentheses free to vary. The text must also not speak of .docx to someone who opened a
        // workbook.
        if (!c.detail.isEmpty()) {
            EXPECT_EQ(error.details().first(), c.detail);
        } else {
            EXPECT_TRUE(error.details().first().startsWith(
                "the file is not a readable .xlsx archive \u2014 re-save it from Excel and try again ("));
            EXPECT_FALSE(error.details().first().contains(".docx"));
        }
    }
}

TEST(XlsxWorkbook, ArchiveOverTheEntryCapIsRefusedWithItsCountAndTheCap) {
    test::DocxBuilder builder = workbookBuilder({{"S", ""}});
    // The loop adds 10,001 parts and the builder contributes 5 of its own, which gives the 10,006
    // in the message. The count reported is thus the full total, not the point at which the cap
    // was passed.
    for (int i = 0; i < 10001; ++i) {
        builder.add(QStringLiteral("x/%1").arg(i), "x");
    }
    const XlsxDuziException error = xlsxRefusalOf([&] { (void)XlsxWorkbook::parse(builder.stored().build()); });
    EXPECT_EQ(error.message(), xlsx::tooLargeToRead);
    EXPECT_EQ(error.details(), QStringList({"the workbook holds 10,006 parts; Tressel reads at most 10,000 (remove "
                                            "what the workbook does not need, or split it, and try again)"}));
}

TEST(XlsxWorkbook, TargetsNormaliseAndUndeclaredPrefixesAreMalformed) {
    // All three spellings must give one path. The first is relative to the xl folder and the
    // second starts at the package root. The third has no leading slash, yet it must not resolve
    // to xl/xl/worksheets/sheet1.xml.
    for (const char* target : {"worksheets/sheet1.xml", "/xl/worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"}) {
        const QByteArray bytes = workbookBuilder({{"S", ""}})
                                     .set("xl/_rels/workbook.xml.rels", relsWith(rel("rId1", target)))
                                     .build();
        EXPECT_EQ(XlsxWorkbook::parse(bytes).sheets().at(0).path, QStringLiteral("xl/worksheets/sheet1.xml")) << target;
    }
    // The prefix q is never declared. pugixml does not check namespaces, so this refusal depends
    // on a check beyond its own parsing.
    const QByteArray odd = workbookBuilder({{"S", ""}})
                               .set("xl/worksheets/sheet1.xml", "<worksheet><q:x/><sheetData/></worksheet>")
                               .build();
    const XlsxDuziException error = xlsxRefusalOf([&] { (void)XlsxWorkbook::parse(odd); });
    EXPECT_EQ(error.message(), xlsx::notValidWorkbook);
    EXPECT_EQ(error.details(), QStringList({"xl/worksheets/sheet1.xml: malformed XML"}));
}

TEST(XlsxWorkbook, StripRemovesUnsafeConstructsOnlyWhenAsked) {
    // The mc prefix is declared on the element itself; otherwise parsing would refuse the sheet as
    // malformed before anything could be stripped.
    const QString after = QStringLiteral(
        "<autoFilter ref=\"A1:A2\"/><extLst><ext uri=\"x\"/></extLst>"
        "<mc:AlternateContent xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\"/>");
    // The set call replaces the whole sheet part, so the row given to the builder does not reach
    // the parser. It is needed to put a sheetPr element into the sheet.
    QByteArray bytes = workbookBuilder({{"S", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>", after}})
                           .set("xl/worksheets/sheet1.xml",
                                QByteArray("<worksheet xmlns=\"") + test::kSpreadsheetNs +
                                    "\"><sheetPr codeName=\"Sheet1\" filterMode=\"0\"/><sheetData/>" + after.toUtf8() +
                                    "</worksheet>")
                           .build();
    const XlsxWorkbook stripped = XlsxWorkbook::parse(bytes, true);
    // A pugixml node is only a handle into its document, so the workbook has to stay alive while
    // the node is used.
    const pugi::xml_node root = stripped.sheets()[0].document->document_element();
    EXPECT_FALSE(root.child("autoFilter"));
    EXPECT_FALSE(root.child("extLst"));
    EXPECT_FALSE(root.child("mc:AlternateContent"));
    // Only the codeName attribute goes; the sheetPr element and its filterMode must survive.
    EXPECT_FALSE(root.child("sheetPr").attribute("codeName"));
    EXPECT_STREQ(root.child("sheetPr").attribute("filterMode").value(), "0");

    // The same bytes without the flag keep the filter, so its absence above is due to stripping.
    const XlsxWorkbook kept = XlsxWorkbook::parse(bytes, false);
    EXPECT_TRUE(kept.sheets()[0].document->document_element().child("autoFilter"));
}

TEST(XlsxWorkbook, DisplayStrings) {
    const QByteArray bytes =
        workbookBuilder({{"S",
                          "<row r=\"1\">"
                          "<c r=\"A1\" t=\"s\"><v>1</v></c>"
                          "<c r=\"B1\" t=\"inlineStr\"><is><r><t>Ab</t></r><r><t>c</t></r><rPh><t>x</t></rPh>"
                          "<extLst><t>hidden</t></extLst></is></c>"
                          "<c r=\"C1\" t=\"str\"><f>A1</f><v>cached</v></c>"
                          "<c r=\"D1\"><f>A1</f></c>"
                          "<c r=\"E1\"><v> 12 </v></c>"
                          "<c t=\"s\"><v>x</v></c>"
                          "<c r=\"G1\" t=\"s\"><v>7</v></c>"
                          "</row>"}})
            .set("xl/sharedStrings.xml", test::sharedStringsXml({"zero", "one"}))
            .build();
    const XlsxWorkbook workbook = XlsxWorkbook::parse(bytes);
    const pugi::xml_node row = workbook.sheets()[0].document->document_element().child("sheetData").child("row");
    // Collected by position because the sixth cell has no r attribute to look it up by.
    std::vector<pugi::xml_node> cells(row.children("c").begin(), row.children("c").end());
    // Shared string indexes count from zero, so 1 selects "one" from the two entries.
    EXPECT_EQ(workbook.cellDisplayString(cells[0], "S"), QStringLiteral("one"));
    // Text is joined across the runs, "Ab" and "c", and the rPh text "x" is included, while text
    // under extLst is left out.
    EXPECT_EQ(workbook.cellDisplayString(cells[1], "S"), QStringLiteral("Abcx"));
    // For a formula cell the cached value is returned, not the formula text.
    EXPECT_EQ(workbook.cellDisplayString(cells[2], "S"), QStringLiteral("cached"));
    // A formula without a cached value yields no string at all, which callers must tell apart from
    // an empty one.
    EXPECT_EQ(workbook.cellDisplayString(cells[3], "S"), std::nullopt);
    // Surrounding spaces belong to the value and are not trimmed.
    EXPECT_EQ(workbook.cellDisplayString(cells[4], "S"), QStringLiteral(" 12 "));

    // The index "x" is not a number. As the cell has no reference either, the detail shows a
    // question mark in its place.
    const XlsxDuziException unparseable = xlsxRefusalOf([&] { (void)workbook.cellDisplayString(cells[5], "S"); });
    EXPECT_EQ(unparseable.message(), xlsx::unparseableSharedStringIndex);
    EXPECT_EQ(unparseable.details(), QStringList({"sheet \"S\" cell ?"}));
    // Index 7 is a valid number but the table holds two strings, so this gets a different message
    // from the case above.
    const XlsxDuziException outOfRange = xlsxRefusalOf([&] { (void)workbook.cellDisplayString(cells[6], "S"); });
    EXPECT_EQ(outOfRange.message(), xlsx::outOfRangeSharedStringIndex);
    EXPECT_EQ(outOfRange.details(), QStringList({"sheet \"S\" cell G1"}));
}

// Parsing succeeds without a shared string table; the refusal comes only when the cell is read.
// Even index 0 is then out of range.
TEST(XlsxWorkbook, SharedStringCellWithoutTableIsOutOfRange) {
    const XlsxWorkbook workbook = XlsxWorkbook::parse(oneSheetWorkbook("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"));
    const pugi::xml_node cell =
        workbook.sheets()[0].document->document_element().child("sheetData").child("row").child("c");
    EXPECT_EQ(xlsxRefusalOf([&] { (void)workbook.cellDisplayString(cell, "Sheet1"); }).message(),
              xlsx::outOfRangeSharedStringIndex);
}

TEST(XlsxWorkbook, SplitCellRef) {
    const CellRef ab12 = splitCellRef(QStringLiteral("AB12"));
    EXPECT_EQ(ab12.letters, QStringLiteral("AB"));
    EXPECT_EQ(ab12.row, 12);
    // Row 0 is accepted here although sheet rows start at 1, so a caller that needs a real row
    // must check for it. Leading zeros are dropped.
    EXPECT_EQ(splitCellRef(QStringLiteral("A0")).row, 0);
    EXPECT_EQ(splitCellRef(QStringLiteral("A01")).row, 1);
    // In order: lower case, no row, four letters, a range, empty, no letters, and a trailing
    // space.
    for (const char* bad : {"ab12", "A", "ABCD1", "A1:B2", "", "1", "A1 "}) {
        try {
            (void)splitCellRef(QString::fromLatin1(bad));
            // Reached only when nothing was thrown. It does not end the test, so the remaining
            // inputs are still tried.
            ADD_FAILURE() << bad;
        } catch (const CellRefError& error) {
            EXPECT_EQ(QString::fromUtf8(error.what()), QStringLiteral("Bad cell ref: ") + QLatin1String(bad));
            EXPECT_FALSE(error.rowOutOfRange());
        }
    }
    // The shape is right but the number does not fit the row type. rowOutOfRange() separates this
    // from the malformed references above.
    try {
        (void)splitCellRef(QStringLiteral("A99999999999999999999"));
        ADD_FAILURE();
    } catch (const CellRefError& error) {
        EXPECT_TRUE(error.rowOutOfRange());
    }
    // Letters act as base 26 digits from 1 to 26 with no zero. AA is 1*26 + 1 = 27, and XFD is
    // 24*676 + 6*26 + 4 = 16384.
    EXPECT_EQ(columnNumber(u"A"), 1);
    EXPECT_EQ(columnNumber(u"AA"), 27);
    EXPECT_EQ(columnNumber(u"XFD"), 16384);
    // The values sit where the letters roll over: 26 to 27 is Z to AA, and 702 to 703 is ZZ to
    // AAA. A slip in handling the missing zero digit would show there first.
    for (int n : {1, 26, 27, 52, 702, 703, 16384}) {
        EXPECT_EQ(columnNumber(columnLetters(n)), n);
    }
}

}  // namespace
}  // namespace tressel
