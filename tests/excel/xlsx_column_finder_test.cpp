/*
 * Feeds small workbooks, written as raw sheet XML, to the column finder and checks which columns
 * count as holding data, what header label each gets and which sheets are refused. The in-memory
 * cases go through one helper, and their results are compared as whole vectors, so column order is
 * part of what is checked. The row-rule case parses a workbook first and queries the rule derived
 * from it, while the last case writes real files and awaits the asynchronous calls.
 */
#include "excel/xlsx_column_finder.h"

#include "excel/xlsx_refusal_matchers.h"
#include "excel/xlsx_test_support.h"
#include "support/async.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tressel {
namespace {

using test::oneSheetWorkbook;
using test::xlsxRefusalOf;

std::vector<ColumnLocation> locationsOf(const QByteArray& bytes) {
    return XlsxColumnFinder::columnLocationsFromBytes(bytes);
}

TEST(XlsxColumnFinder, ListsDataColumnsWithTheirLabels) {
    // B1 carries a style but no value, so column B must be missing from the result. C1 holds index
    // 0 into the shared string table, which resolves to "Price".
    QString rows = QStringLiteral("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Name</t></is></c>"
                                  "<c r=\"B1\" s=\"1\"/><c r=\"C1\" t=\"s\"><v>0</v></c></row>");
    for (int i = 2; i <= 5; ++i) {
        // One arg call fills every %1, so the row number, both addresses and both values share i.
        rows += QStringLiteral("<row r=\"%1\"><c r=\"A%1\"><v>%1</v></c><c r=\"C%1\"><v>%1</v></c></row>").arg(i);
    }
    // AA7 is written before Z7 on purpose: the result must follow column position (Z is 26, AA is
    // 27), not document order or text order. Z7 has a formula without a stored result and still
    // counts as data.
    rows += QStringLiteral("<row r=\"7\"><c r=\"AA7\"><v>1</v></c><c r=\"Z7\"><f>1+1</f></c></row>");
    const QByteArray bytes = test::workbookBuilder({{"Products", rows}})
                                 .set("xl/sharedStrings.xml", test::sharedStringsXml({"Price"}))
                                 .build();
    const std::vector<ColumnLocation> expected = {
        {"Products", "A", QStringLiteral("Name")},
        {"Products", "C", QStringLiteral("Price")},
        {"Products", "Z", std::nullopt},
        {"Products", "AA", std::nullopt},
    };
    EXPECT_EQ(locationsOf(bytes), expected);
    EXPECT_EQ(xlsxFieldName("Products", "C"), QStringLiteral("Products!C"));
}

TEST(XlsxColumnFinder, HeaderLabelsFromEachKindOfCell) {
    const QByteArray bytes = oneSheetWorkbook(
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>   </t></is></c><c r=\"B1\"><f>1</f><v>2</v></c>"
        "<c r=\"C1\"><f>1</f></c><c r=\"D1\" t=\"inlineStr\"><is><t> Padded </t></is></c></row>"
        "<row r=\"7\"><c r=\"E7\"><v>1</v></c></row>");
    // Having a label and being listed are separate: whitespace in A1 and a formula without a
    // stored result in C1 give no label, yet both columns appear. B1 takes its label from the
    // stored result 2, D1 is trimmed, and E has data in row 7 but no header cell.
    const std::vector<ColumnLocation> expected = {
        {"Sheet1", "A", std::nullopt}, {"Sheet1", "B", QStringLiteral("2")}, {"Sheet1", "C", std::nullopt},
        {"Sheet1", "D", QStringLiteral("Padded")}, {"Sheet1", "E", std::nullopt}};
    EXPECT_EQ(locationsOf(bytes), expected);
    // A cell with nothing but a style is not data, so a sheet made of such cells yields an empty
    // list instead of a refusal.
    EXPECT_TRUE(locationsOf(oneSheetWorkbook("<row r=\"1\"><c r=\"A1\" s=\"2\"/></row>")).empty());
}

TEST(XlsxColumnFinder, Refusals) {
    // The sheet is named "Data" so that the details can be seen to carry the actual sheet name.
    const XlsxDuziException noAddress =
        xlsxRefusalOf([] { (void)locationsOf(oneSheetWorkbook("<row><c><v>1</v></c></row>", "Data")); });
    EXPECT_EQ(noAddress.message(), xlsx::cellsWithoutAddresses);
    EXPECT_EQ(noAddress.details(), QStringList({"sheet \"Data\""}));

    // The row digits exceed any 64-bit integer, so this must end in a refusal naming the cell, not
    // in a wrapped row number.
    const XlsxDuziException huge = xlsxRefusalOf(
        [] { (void)locationsOf(oneSheetWorkbook("<row><c r=\"A99999999999999999999\"><v>1</v></c></row>", "Data")); });
    EXPECT_EQ(huge.details(),
              QStringList({"sheet \"Data\" cell A99999999999999999999 has a row number beyond the range Tressel can read"}));

    // A lowercase column letter surfaces as CellRefError, a different failure from the refusals
    // above.
    EXPECT_THROW((void)locationsOf(oneSheetWorkbook("<row><c r=\"a1\"><v>1</v></c></row>")), CellRefError);
}

TEST(XlsxColumnFinder, RowRuleAndClaims) {
    const XlsxWorkbook workbook = XlsxWorkbook::parse(oneSheetWorkbook(
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Name</t></is></c></row><row r=\"2\"><c r=\"A2\"><v>1</v></c>"
        "<c r=\"B2\"><v>1</v></c></row>"));
    const XlsxColumnRowRule rule = XlsxColumnRowRule::of(workbook);
    // A has a text header in row 1, so its data starts at row 2. B has no header, so row 1 already
    // belongs to the data, and an unknown sheet falls back to 1 as well.
    EXPECT_EQ(rule.minRow("Sheet1", "A"), 2);
    EXPECT_EQ(rule.minRow("Sheet1", "B"), 1);
    EXPECT_EQ(rule.minRow("Other", "A"), 1);
    // Row 1 of A lies below the minimum of 2, so the last flag decides between no claim and a
    // label candidate. From the minimum row on the claim is redact, which for B includes row 1.
    EXPECT_EQ(rule.claim("Sheet1", "A", 1, false), XlsxColumnClaim::none);
    EXPECT_EQ(rule.claim("Sheet1", "A", 1, true), XlsxColumnClaim::labelCandidate);
    EXPECT_EQ(rule.claim("Sheet1", "A", 2, false), XlsxColumnClaim::redact);
    EXPECT_EQ(rule.claim("Sheet1", "B", 1, false), XlsxColumnClaim::redact);

    const std::optional<QString> field = QStringLiteral("Sheet1!A");
    using Claim = std::pair<std::optional<QString>, bool>;
    // Without a field nothing is claimed. With one, row 3 of A returns the field, while row 1
    // returns it just when both flags are true, and then the second half of the pair is true too.
    EXPECT_EQ(_columnClaim(false, "A", 1, rule, std::nullopt, "Sheet1", false), Claim(std::nullopt, false));
    EXPECT_EQ(_columnClaim(false, "A", 1, rule, field, "Sheet1", false), Claim(std::nullopt, false));
    EXPECT_EQ(_columnClaim(false, "A", 3, rule, field, "Sheet1", false), Claim(field, false));
    EXPECT_EQ(_columnClaim(true, "A", 1, rule, field, "Sheet1", true), Claim(field, true));
    EXPECT_EQ(_columnClaim(true, "A", 1, rule, field, "Sheet1", false), Claim(std::nullopt, false));
}

TEST(XlsxColumnFinder, FindColumnsReadsAndParsesOffTheCallingThread) {
    QTemporaryDir dir;
    const QString path = dir.filePath("book.xlsx");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(test::excelFixture("products.xlsx"));
    // Closing flushes the buffered bytes to disk before findColumns opens the same path.
    file.close();
    EXPECT_EQ(test::await(findColumns(path)),
              QStringList({"Products!A", "Products!C", "Products!D", "Summary!A", "Summary!B", "Summary!C"}));
    const std::vector<ColumnLocation> locations = test::await(findColumnFields(path));
    // Index 1 is Products!C, matching the second name in the list above.
    EXPECT_EQ(locations.at(1).headerLabel, QStringLiteral("Price"));

    EXPECT_ANY_THROW(test::await(findColumns(dir.filePath("missing.xlsx"))));
    QFile bad(dir.filePath("bad.xlsx"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("not a zip");
    bad.close();
    try {
        (void)test::await(findColumns(bad.fileName()));
        // Reached when nothing was thrown; an exception of another type would escape the catch and
        // fail the test too.
        ADD_FAILURE();
    } catch (const XlsxDuziException& error) {
        EXPECT_EQ(error.message(), xlsx::notValidWorkbook);
    }
}

}  // namespace
}  // namespace tressel
