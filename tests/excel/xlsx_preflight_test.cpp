/*
 * Hands workbooks, built in memory or read from fixtures, to the parser and the preflight, and
 * checks the lines in which they are refused. Most tests go through problemsOf, which parses the
 * bytes, runs the preflight on the result and turns a refusal into a list of strings; an empty
 * list means the workbook was admitted. Built cases start from a small valid package and replace
 * or add single parts, so a line can be traced to the part that caused it. Many tests compare the
 * whole list, so wording, order and number of lines are all fixed here.
 */
#include "excel/xlsx_preflight.h"

#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_refusal_matchers.h"
#include "excel/xlsx_test_support.h"
#include "foundation/refusal_lines.h"

#include <gtest/gtest.h>

#include <optional>

namespace tressel {
namespace {

using test::SheetRows;
using test::workbookBuilder;
using test::xlsxRefusalOf;

// The preflight's lines; a part the reader refuses before the preflight
// gives the reader's refusal as one line.
QStringList problemsOf(const QByteArray& bytes) {
    // Held in an optional because the workbook is made inside the try block and used after it.
    // That keeps a refusal by the parser apart from one by the preflight, which are turned into
    // lines differently.
    std::optional<XlsxWorkbook> parsed;
    try {
        parsed.emplace(XlsxWorkbook::parse(bytes, true));
    } catch (const XlsxDuziException& error) {
        // Only a refusal for an invalid workbook becomes a line here. The parser can also refuse
        // with another message, and rethrowing it makes the test fail instead of passing it off as
        // a preflight result. SheetsSharingOnePart therefore calls the parser itself.
        if (error.message() != xlsx::notValidWorkbook) {
            throw;
        }
        // Joins message and details, as in "Not a valid .xlsx workbook: xl/worksheets/sheet1.xml:
        // malformed XML". That prefix marks a refusal by the parser; lines from the preflight come
        // back without it.
        return {error.message() + ": " + error.details().join("; ")};
    }
    const XlsxWorkbook& workbook = *parsed;
    try {
        runPreflight(workbook);
    } catch (const XlsxDuziException& error) {
        // EXPECT and not ASSERT, because a fatal assertion returns void and this function returns
        // a list. A wrong code or message is recorded as a failure and the details are still
        // handed back for comparison.
        EXPECT_EQ(error.code(), xlsx::unsupportedFeature);
        EXPECT_EQ(error.message(), xlsx::featuresUnsupported);
        return error.details();
    }
    return {};
}

// Replaces the whole worksheet part of a workbook with the one sheet "S", which is why expected
// lines end in that name. The text is stored as given, so a case may pass malformed XML or another
// root element.
QByteArray sheetWith(const QString& worksheet) {
    return workbookBuilder({{"S", ""}}).set("xl/worksheets/sheet1.xml", worksheet.toUtf8()).build();
}

// Wraps the inner XML in a worksheet root in the spreadsheet namespace. The root attributes follow
// the namespace declaration directly, so a caller must begin them with a space; without it the XML
// would be malformed. Cases that need another root write the whole document themselves.
QString worksheet(const QString& inner, const QString& rootAttributes = {}) {
    return QStringLiteral("<worksheet xmlns=\"%1\"%2>%3</worksheet>")
        .arg(QLatin1String(test::kSpreadsheetNs), rootAttributes, inner);
}

TEST(XlsxPreflight, AdmitsWhatOpenpyxlWrites) {
    // The fixture name is streamed into the failure message because the three files share one
    // expectation.
    for (const char* name : {"products.xlsx", "single.xlsx", "budget.xlsx"}) {
        EXPECT_EQ(problemsOf(test::excelFixture(name)), QStringList()) << name;
    }
}

// Each row is one worksheet with the complete list of lines it must give. Some rows are stopped by
// the parser and others by the preflight; problemsOf hides the difference except for the prefix of
// the parser's line.
TEST(XlsxPreflight, WorksheetProblems) {
    // Begins with a space and no comma, because the wordings differ: lines on attributes and cells
    // read "..., in sheet", those on elements and text read "... in sheet". Rows add the comma
    // themselves.
    const QString s = QStringLiteral(" in sheet \"S\"");
    struct Case {
        const char* what;
        QString worksheet;
        // Left empty for a worksheet that must be admitted, which guards against the preflight
        // refusing too much.
        QStringList problems;
    };
    // Neighbouring rows mark where a rule ends. zoomScale passes at 400 but not at 0 or 5, while
    // zoomScaleNormal may be 0. Blank text between elements passes, the text "x" does not.
    // Addresses are compared by value and not by spelling, so rows "01" and "1" are both index 1
    // and cells "A01" and "A1" collide. Cells that merely come out of order are admitted, yet a
    // repeat must still be found after the order has broken.
    const Case cases[] = {
        {"zoom 5", worksheet("<sheetViews><sheetView workbookViewId=\"0\" zoomScale=\"5\"/></sheetViews><sheetData/>"),
         {"attribute zoomScale on <sheetView> has an unexpected value shape," + s}},
        {"zooms accepted",
         worksheet("<sheetViews><sheetView workbookViewId=\"0\" zoomScale=\"400\" zoomScaleNormal=\"0\" "
                   "zoomScalePageLayoutView=\"10\"/></sheetViews><sheetData/>"),
         {}},
        {"zoom 0", worksheet("<sheetViews><sheetView zoomScale=\"0\"/></sheetViews><sheetData/>"),
         {"attribute zoomScale on <sheetView> has an unexpected value shape," + s}},
        {"xml:space and xr:uid",
         worksheet("<sheetData><row r=\"1\" xr:uid=\"{01234567-89AB-CDEF-0123-456789ABCDEF}\"><c r=\"A1\" "
                   "t=\"inlineStr\"><is><t xml:space=\"preserve\"> a</t></is></c></row></sheetData>",
                   " xmlns:xr=\"http://schemas.microsoft.com/office/spreadsheetml/2014/revision\""),
         {}},
        {"mc:Ignorable on worksheet and on sheetData",
         worksheet("<sheetData mc:Ignorable=\"x14ac\"/>",
                   " xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
                   "mc:Ignorable=\"x14ac xr xr2 xr3\""),
         {"unsupported attribute mc:Ignorable on <sheetData>," + s}},
        {"comment inside and blank text",
         worksheet("<sheetData>\n  <!-- note --><row r=\"1\"/>\n</sheetData>"),
         {"unsupported XML node (comment) inside <sheetData>" + s}},
        {"text where none belongs", worksheet("<sheetData>x</sheetData>"), {"unexpected text inside <sheetData>" + s}},
        {"inline string without inlineStr, v and is",
         worksheet("<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><is><t>a</t></is></c>"
                   "<c r=\"B1\" t=\"inlineStr\"><v>1</v><is><t>b</t></is></c></row></sheetData>"),
         {"<c> at A1 holds an inline string without t=\"inlineStr\"," + s,
          "<c> at B1 is t=\"inlineStr\" but holds a <v>," + s, "<c> at B1 holds both a <v> and an <is>," + s}},
        {"two values, formula and inline string",
         worksheet("<sheetData><row><c><v>1</v><v>2</v></c><c t=\"inlineStr\"><f>1</f><is/></c></row></sheetData>"),
         {"<c> carries 2 <v> elements where only one is allowed," + s,
          "<c> holds both an <f> and an <is>," + s}},
        {"cell types", worksheet("<sheetData><row><c r=\"A1\" t=\"str\"/><c r=\"B1\" t=\"e\"/><c r=\"C1\" t=\"x\"/>"
                                 "</row></sheetData>"),
         {"attribute t on <c> has an unexpected value shape," + s}},
        {"hyperlinks with hint",
         worksheet("<sheetData/><hyperlinks/>"),
         {"unsupported element <hyperlinks> inside <worksheet>" + s + " - remove the hyperlinks and re-save"}},
        {"unknown without hint", worksheet("<sheetData/><phoneticPr/>"),
         {"unsupported element <phoneticPr> inside <worksheet>" + s}},
        {"filter and extension lists pass", worksheet("<sheetData/><autoFilter ref=\"A1:B2\"/><extLst><x/></extLst>"),
         {}},
        {"element of another namespace is not looked into", worksheet("<sheetData/><q:x xmlns:q=\"urn:q\"/>"),
         {"unsupported element <x> inside <worksheet>" + s}},
        {"declaration of another namespace", worksheet("<sheetData xmlns:q=\"urn:q\"/>"),
         {"unsupported namespace declaration xmlns:q=\"urn:q\" on <sheetData>, in sheet \"S\""}},
        {"foreign root", "<worksheet xmlns=\"urn:other\"><sheetData/></worksheet>",
         {"foreign-namespace element <worksheet> (urn:other) in sheet \"S\""}},
        {"undeclared prefix", "<q:worksheet><sheetData/></q:worksheet>",
         {"Not a valid .xlsx workbook: xl/worksheets/sheet1.xml: malformed XML"}},
        {"unknown root", QStringLiteral("<chartsheet xmlns=\"%1\"/>").arg(QLatin1String(test::kSpreadsheetNs)),
         {"unsupported worksheet construct <chartsheet> in sheet \"S\""}},
        {"unbound attribute prefix", worksheet("<sheetData q:a=\"1\"/>"),
         {"Not a valid .xlsx workbook: xl/worksheets/sheet1.xml: malformed XML"}},
        {"attribute of a declared foreign prefix", worksheet("<sheetData xmlns:q=\"urn:q\" q:a=\"1\"/>"),
         {"unsupported namespace declaration xmlns:q=\"urn:q\" on <sheetData>, in sheet \"S\"",
          "unsupported attribute q:a on <sheetData>," + s}},
        {"comment outside the root", "<!-- c --><worksheet/>",
         {"unsupported XML node (comment) outside the root element in sheet \"S\""}},
        {"declaration attributes", "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"maybe\"?><worksheet/>",
         {"Not a valid .xlsx workbook: xl/worksheets/sheet1.xml: malformed XML"}},
        {"rows and cells sharing an address",
         worksheet("<sheetData><row r=\"01\"><c r=\"A01\"/></row><row r=\"1\"><c r=\"A1\"/></row></sheetData>"),
         {"two rows share the index 1 (written \"01\" and \"1\") in sheet \"S\"; the workbook is ambiguous",
          "two cells share the address A1 (written \"A01\" and \"A1\") in sheet \"S\"; the workbook is ambiguous"}},
        {"a cell repeating one of the rising cells before it",
         worksheet("<sheetData><row r=\"1\"><c r=\"A1\"/><c r=\"B1\"/></row><row r=\"2\"><c r=\"A2\"/>"
                   "<c r=\"B01\"/></row></sheetData>"),
         {"two cells share the address B1 (written \"B1\" and \"B01\") in sheet \"S\"; the workbook is ambiguous"}},
        {"cells out of order, none repeated",
         worksheet("<sheetData><row r=\"2\"><c r=\"B2\"/><c r=\"A2\"/></row><row r=\"1\"><c r=\"C1\"/>"
                   "<c r=\"A1\"/></row></sheetData>"),
         {}},
        {"a cell repeated after the order broke",
         worksheet("<sheetData><row r=\"1\"><c r=\"B1\"/><c r=\"A1\"/><c r=\"C1\"/><c r=\"B1\"/></row>"
                   "</sheetData>"),
         {"two cells share the address B1 (written \"B1\" and \"B1\") in sheet \"S\"; the workbook is ambiguous"}},
        {"row number beyond reading",
         worksheet("<sheetData><row><c r=\"A99999999999999999999\"/></row></sheetData>"),
         {"cell A99999999999999999999 has a row number beyond the range Tressel can read, in sheet \"S\""}},
    };
    for (const Case& c : cases) {
        // The cases run in one loop, so the trace is what names the failing row in the output.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(problemsOf(sheetWith(c.worksheet)), c.problems);
    }
}

TEST(XlsxPreflight, RepeatedAddressesAreListedAHundredTimesThenCounted) {
    // A small sheet can repeat one address without end; the refusal stays
    // short. The same line is said once with its count; lines that differ
    // (rows 10, 11, … each written twice) are listed a hundred times.
    const qsizetype listed = refusal::kListedPerKind;
    // Two kinds of repeat are built side by side: rows whose lines differ from each other, and
    // cells that give the same line again and again.
    QString rows;
    QString cells;
    // Three more than the limit, so exactly three row lines are left over for the summary.
    for (qsizetype i = 0; i < listed + 3; ++i) {
        // Both %1 markers take the same number, which writes each row twice. Counting from 10
        // keeps these indexes clear of row 2, which holds the repeated cells below.
        rows += QStringLiteral("<row r=\"%1\"/><row r=\"%1\"/>").arg(10 + i);
        // The first A2 is not a repeat, so listed + 3 cells give listed + 2 repeats. With a limit
        // of 100 that is 103 cells and "(102 times)".
        cells += "<c r=\"A2\"/>";
    }
    const QStringList problems =
        problemsOf(sheetWith(worksheet("<sheetData>" + rows + "<row r=\"2\">" + cells + "</row></sheetData>")));
    // The total is the listed row lines, one summary of the remaining rows and one counted cell
    // line. It is fatal on a mismatch because the checks below index into the list.
    ASSERT_EQ(problems.size(), listed + 2);
    EXPECT_EQ(problems[0], "two rows share the index 10 (written \"10\" and \"10\") in sheet \"S\"; the workbook is ambiguous");
    // The listed lines fill positions 0 to listed - 1, so the summary stands at position listed
    // and the cell line follows it.
    EXPECT_EQ(problems[listed], "3 more rows share an index with an earlier row in sheet \"S\"");
    EXPECT_EQ(problems[listed + 1], QStringLiteral("two cells share the address A2 (written \"A2\" and \"A2\") in sheet "
                                                   "\"S\"; the workbook is ambiguous (%1 times)")
                                        .arg(listed + 2));
}

TEST(XlsxPreflight, PackageAndSheetIdentityProblemsAreAllCollected) {
    // Puts many unrelated faults into one package, to show that the preflight goes on after the
    // first. The relationships part of sheet2 is there to be admitted: it declares no relationship
    // and has no line below. The styles bytes are given with their length, 10, because they
    // contain zero bytes that would otherwise end the string early.
    const QByteArray bytes =
        workbookBuilder({{"Data", ""}, {"DATA", ""}, {"Caf\u00e9", ""}, {"", ""}})
            .set("xl/charts/chart1.xml", "<c/>")
            .set("xl/media/", "", test::DocxBuilder::Kind::Folder)
            .set("xl/worksheets/_rels/sheet1.xml.rels",
                 "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
                 "Id=\"rId1\" Type=\"t\" Target=\"x\"/></Relationships>")
            .set("xl/worksheets/_rels/sheet2.xml.rels",
                 "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>")
            .set("xl/styles.xml", QByteArray("\xFF\xFE<\0a\0/\0>\0", 10))
            .set("docProps/core.xml",
                 "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/"
                 "core-properties\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>T</dc:title>"
                 "<cp:title>x</cp:title><dc:language>en</dc:language></cp:coreProperties>")
            .build();
    // The order counts too: archive entries, sheet names, worksheet relationships, then the
    // contents of parts. In the core properties dc:title passes, while cp:title is foreign by its
    // namespace and dc:language is unsupported by its name.
    const QStringList expected = {
        xlsxUnsupportedPartLine("xl/charts/chart1.xml"),
        "unsupported archive entry: xl/media/ (the workbook contains a directory or link entry rather than a plain "
        "file; re-saving it from Excel will rebuild the package)",
        "sheets \"Data\" and \"DATA\" have the same name (Excel treats sheet names as case-insensitive; rename one of "
        "them and re-save)",
        "sheet name \"Caf\u00e9\" contains characters outside ASCII, which Tressel cannot yet compare the way Excel "
        "does (rename the sheet using plain ASCII characters and re-save)",
        "sheet name \"\" contains characters outside ASCII, which Tressel cannot yet compare the way Excel does "
        "(rename the sheet using plain ASCII characters and re-save)",
        "xl/worksheets/_rels/sheet1.xml.rels declares worksheet relationships; a redactable worksheet may not "
        "reference other parts (remove the drawings, comments, hyperlinks, or printer settings and re-save)",
        "xl/styles.xml: not valid UTF-8 text",
        "foreign-namespace element <title> (http://schemas.openxmlformats.org/package/2006/metadata/core-properties) "
        "in docProps/core.xml",
        "unsupported element <language> inside <coreProperties> in docProps/core.xml",
    };
    EXPECT_EQ(problemsOf(bytes), expected);
}

// Every XML part a workbook may carry is held to the check every part read
// is held to, those the seal rebuilds or only carries over among them, with
// one wording of the fault.
TEST(XlsxPreflight, EveryCarriedXmlPartIsWellFormed) {
    // Bound to both prefixes a and b in the second case. There a:name and b:name are spelled
    // differently but have the same expanded name, so they count as a repeated attribute, which
    // XML namespaces forbid.
    const QByteArray drawingNs = "http://schemas.openxmlformats.org/drawingml/2006/main";
    const struct {
        const char* part;
        QByteArray text;
    } cases[] = {
        {"xl/theme/theme1.xml", "<a:theme xmlns:a=\"" + drawingNs + "\" name=\"Office\" name=\"Other\"/>"},
        {"xl/theme/theme1.xml",
         "<a:theme xmlns:a=\"" + drawingNs + "\" xmlns:b=\"" + drawingNs + "\" a:name=\"x\" b:name=\"y\"/>"},
        {"xl/theme/theme1.xml", "<a:theme name=\"Office\"/>"},
        {"[Content_Types].xml", "<Types xmlns=\"urn:t\"><Default Extension=\"xml\" Extension=\"rels\"/></Types>"},
        {"_rels/.rels", "<Relationships xmlns=\"urn:r\"><Relationship Id=\"rId1\"></Relationships>"},
        {"xl/calcChain.xml", "<calcChain xmlns=\"urn:c\"><c r=\"A1\" r=\"A2\"/></calcChain>"},
        {"xl/styles.xml", "<styleSheet xmlns=\"" + QByteArray(test::kSpreadsheetNs) + "\" x=\"1\" x=\"2\"/>"},
    };
    // Several cases share a part name, so the trace shows the XML text to tell them apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const QByteArray bytes = workbookBuilder({{"S", ""}}).set(c.part, c.text).build();
        // The line has no "Not a valid .xlsx workbook" prefix, so the refusal comes from the
        // preflight and not from the parser, even for the content types and the package
        // relationships.
        EXPECT_EQ(problemsOf(bytes), QStringList({QString::fromLatin1(c.part) + ": malformed XML"}));
    }
    // The byte 0xFF cannot occur in UTF-8. The fault is then reported as one of encoding, in a
    // single line, and not as malformed XML.
    const QByteArray notUtf8 = workbookBuilder({{"S", ""}}).set("xl/theme/theme1.xml", "<a:theme n=\"\xff\"/>").build();
    EXPECT_EQ(problemsOf(notUtf8), QStringList({"xl/theme/theme1.xml: not valid UTF-8 text"}));
}

TEST(XlsxPreflight, SheetsSharingOnePart) {
    // One target is relative to the workbook part and the other is absolute, yet both lead to
    // xl/worksheets/sheet1.xml. The sheets must be compared by the resolved part and not by the
    // text of the target. The second worksheet is removed because nothing points at it any longer.
    const QByteArray bytes =
        workbookBuilder({{"A", ""}, {"B", ""}})
            .set("xl/_rels/workbook.xml.rels",
                 "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
                 "Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
                 "Target=\"/xl/worksheets/sheet1.xml\"/></Relationships>")
            .remove("xl/worksheets/sheet2.xml")
            .build();
    // Refused as the workbook is read, before any worksheet is parsed, with
    // the preflight's line.
    const XlsxDuziException refusal = xlsxRefusalOf([&] { (void)XlsxWorkbook::parse(bytes, true); });
    // The parser refuses here with the message for unsupported features, which problemsOf would
    // rethrow, so the exception is caught and examined directly.
    EXPECT_EQ(refusal.message(), xlsx::featuresUnsupported);
    EXPECT_EQ(refusal.details(),
              QStringList({"sheets \"A\" and \"B\" point at the same worksheet part (xl/worksheets/sheet1.xml)"}));
    // A workbook with no sheets at all gets through the parser and is refused by the preflight.
    EXPECT_EQ(problemsOf(workbookBuilder({}).build()), QStringList({"this workbook has no worksheets to redact"}));
}

TEST(XlsxPreflight, StylesAndSharedStrings) {
    // The font name is 32 characters long and the format code 256, and both are refused for their
    // values. The expected line for cellStyle names the element and attribute but not the value,
    // so a failure does not tell which of the three names was concerned.
    const QString styles = QStringLiteral(
        "<styleSheet xmlns=\"%1\"><fonts count=\"1\"><font><name val=\"%2\"/></font></fonts>"
        "<numFmts><numFmt numFmtId=\"1\" formatCode=\"%3\"/></numFmts>"
        "<cellStyles><cellStyle name=\"Heading 5\"/><cellStyle name=\"Comma [0]\"/><cellStyle name=\"RowLevel_7\"/>"
        "</cellStyles><tableStyles defaultTableStyle=\"TableStyleMedium9\"><tableStyle name=\"x\"/></tableStyles>"
        "</styleSheet>")
                               .arg(QLatin1String(test::kSpreadsheetNs), QString(32, 'f'), QString(256, '0'));
    // The second shared string has a formatted run and adds no line; only the comment inside the
    // first one is refused.
    const QByteArray bytes = workbookBuilder({{"S", ""}})
                                 .set("xl/styles.xml", styles.toUtf8())
                                 .set("xl/sharedStrings.xml",
                                      QByteArray("<sst xmlns=\"") + test::kSpreadsheetNs +
                                          "\"><si><t>a</t><!--c--></si><si><r><rPr><b/></rPr><t>b</t></r></si></sst>")
                                 .build();
    const QStringList expected = {
        "attribute val on <name> has an unexpected value shape, in xl/styles.xml",
        "attribute formatCode on <numFmt> has an unexpected value shape, in xl/styles.xml",
        "attribute name on <cellStyle> has an unexpected value shape, in xl/styles.xml",
        "unsupported element <tableStyle> inside <tableStyles> in xl/styles.xml - delete the custom table style and "
        "re-save",
        "unsupported XML node (comment) inside <si> in xl/sharedStrings.xml",
    };
    EXPECT_EQ(problemsOf(bytes), expected);
}

TEST(XlsxPreflight, WhatLibreOfficeWritesForChartsHyperlinksAndFilters) {
    // These fixtures are checked for particular lines and not for the whole list, so other lines
    // they give do not matter here.
    const QStringList chart = problemsOf(test::excelFixture("libreoffice/chart.xlsx"));
    EXPECT_TRUE(chart.contains(xlsxUnsupportedPartLine("xl/charts/chart1.xml")));
    EXPECT_TRUE(chart.contains("unsupported element <drawing> inside <worksheet> in sheet \"Data\" - remove the "
                               "pictures, shapes, and charts and re-save"));

    const QStringList links = problemsOf(test::excelFixture("libreoffice/hyperlink.xlsx"));
    EXPECT_TRUE(links.contains(
        "unsupported element <hyperlinks> inside <worksheet> in sheet \"Data\" - remove the hyperlinks and re-save"));
    EXPECT_TRUE(links.contains("xl/worksheets/_rels/sheet1.xml.rels declares worksheet relationships; a redactable "
                               "worksheet may not reference other parts (remove the drawings, comments, hyperlinks, "
                               "or printer settings and re-save)"));

    // The filter itself is stripped before the preflight looks; LibreOffice's
    // other additions are still named.
    const QStringList filter = problemsOf(test::excelFixture("libreoffice/filter.xlsx"));
    // Without this check an empty list would let the loop below pass without testing anything.
    EXPECT_FALSE(filter.isEmpty());
    for (const QString& line : filter) {
        EXPECT_FALSE(line.contains("autoFilter")) << line.toStdString();
    }
    // The exception itself is needed here, not its lines, because describeXlsxBlocker takes the
    // refusal as a whole.
    const XlsxDuziException folded = xlsxRefusalOf([] {
        runPreflight(XlsxWorkbook::parse(test::excelFixture("libreoffice/chart.xlsx"), true));
    });
    // Parts that have a line each in the details are folded into one bullet. The comma after
    // chart1.xml shows that at least one more part follows it.
    EXPECT_TRUE(describeXlsxBlocker(folded).contains("\u2022 unsupported parts: xl/charts/chart1.xml, "));
}

// A workbook another program wrote is refused in a few lines: one that names
// the program, counts what it adds that Excel does not write and says what
// goes through, then the features with remedies of their own, as they were.
// Excel's own (and a workbook that names no program) keep every line.
TEST(XlsxPreflight, AnotherProgramsAdditionsAreGroupedUnderItsName) {
    // This local string hides the helper function of the same name. The sheet carries two
    // attributes and a header element that the preflight refuses; with the custom properties part
    // added below, that makes four findings.
    const QString worksheet = QStringLiteral(
        "<worksheet xmlns=\"%1\"><sheetViews><sheetView showFormulas=\"false\" showZeros=\"true\" "
        "workbookViewId=\"0\"/></sheetViews><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>"
        "<headerFooter><oddHeader>&amp;A</oddHeader></headerFooter></worksheet>")
                                  .arg(QLatin1String(test::kSpreadsheetNs));
    // Builds the same workbook each time and varies only the program it names, so any difference
    // in the lines is due to that name.
    const auto written = [&](const QString& application) {
        test::DocxBuilder builder = workbookBuilder({{"Data", ""}});
        builder.set("xl/worksheets/sheet1.xml", worksheet.toUtf8());
        builder.set("docProps/custom.xml", "<Properties/>");
        // An empty name leaves out docProps/app.xml altogether, which is the case of a workbook
        // that names no program.
        if (!application.isEmpty()) {
            builder.set("docProps/app.xml",
                        "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
                        "<Application>" + application.toUtf8() + "</Application></Properties>");
        }
        return builder.build();
    };
    // Appears in both expectations: this element has a remedy of its own, so it keeps its line
    // even when other findings are grouped.
    const QString headerFooter = "unsupported element <headerFooter> inside <worksheet> in sheet \"Data\" - clear the "
                                 "custom header and footer (Page Layout > Print Titles > Header/Footer) and re-save";
    // The ungrouped form, with one line for each of the four findings, expected for both Excel
    // names and for no name.
    const QStringList asTheyWere = {
        xlsxUnsupportedPartLine("docProps/custom.xml"),
        "unsupported attribute showFormulas on <sheetView>, in sheet \"Data\"",
        "unsupported attribute showZeros on <sheetView>, in sheet \"Data\"",
        headerFooter,
    };
    // In the LibreOffice case the count of 3 covers the custom part, showFormulas and showZeros;
    // the header is not counted. Only the first two are named and the ellipsis stands for the
    // third. The line says just "LibreOffice", though the application string also carries a
    // version and a platform.
    const struct {
        QString application;
        QStringList lines;
    } cases[] = {
        {"LibreOffice/7.4.7.2$Linux_X86_64 LibreOffice_project/40$Build-2",
         {"this workbook was written by LibreOffice, and Tressel refuses 3 of what LibreOffice adds to a workbook "
          "that Microsoft Excel does not write (part docProps/custom.xml; attribute showFormulas on <sheetView>; "
          "\u2026); re-saving it from Microsoft Excel, whose workbooks Tressel knows, once what follows is changed "
          "too, or sealing the whole file goes through",
          headerFooter}},
        {"Microsoft Excel", asTheyWere},
        {"Microsoft Macintosh Excel", asTheyWere},
        {"", asTheyWere},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(problemsOf(written(c.application)), c.lines) << c.application.toStdString();
    }

    // What LibreOffice writes into a plain workbook: its additions in one line, its header and footer in another.
    const QStringList plain = problemsOf(test::excelFixture("libreoffice/plain.xlsx"));
    // Fatal on a mismatch, since both entries are read by index below.
    ASSERT_EQ(plain.size(), 2);
    // The count of 16 belongs to this fixture and to what the preflight admits now. Saving the
    // fixture anew or admitting one more of these additions can change it. Only the start of the
    // line is compared, which leaves the examples it names open.
    EXPECT_TRUE(plain[0].startsWith("this workbook was written by LibreOffice, and Tressel refuses 16 of what "
                                    "LibreOffice adds")) << plain[0].toStdString();
    EXPECT_TRUE(plain[1].startsWith("unsupported element <headerFooter>"));
}

}  // namespace
}  // namespace tressel
