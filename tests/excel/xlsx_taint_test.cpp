/*
 * Checks how selected columns spread to the formula cells that depend on them, through direct
 * reads, chains, ranges, defined names and shared or array spans, and when a workbook is refused
 * instead. The tests write small sheets as XML text, parse them, and compare tainted cells, their
 * fields and reasons, cleared header labels or refusal lines with exact expectations. The last
 * test generates workbooks from a fixed seed and lets two propagations work on copies of one scan.
 * The production one and a plain repeat-until-stable loop must then finish with equal results or
 * equal conflict lines. The copy has to be made before either runs, because both change the scan
 * in place.
 */
#include "excel/xlsx_taint.h"
#include "excel/xlsx_taint_scan.h"

#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_refusal_matchers.h"
#include "excel/xlsx_test_support.h"
#include "foundation/refusal_lines.h"

#include <QRandomGenerator>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include <gtest/gtest.h>

namespace tressel {
namespace xlsx_taint_tests {
namespace {

using test::SheetRows;
using test::workbookBuilder;
using test::xlsxRefusalOf;

// The propagation as whole passes over every formula cell until a pass adds
// nothing: the reference the level-by-level propagation must agree with.
void propagateByWholePasses(taint::Scan& scan) {
    using taint::Position;
    // Each turn reads the state as the turn before left it, so a taint travels one step per pass:
    // with C2 =B2 and B2 =A2, the first pass taints B2 and the second C2. The number of cells and
    // fields is finite and fields are not taken away here, so formulas that read one another in a
    // circle also come to an end.
    for (;;) {
        // A reason is a selected column's (its index in the selection's
        // order) or a tainted cell's (its position).
        struct Pending {
            // The formula cell that gains the field, not the cell it was read from.
            Position target;
            int field;
            int columnReason;  // -1: the tainted cell at `source`
            // Meaningful just when `columnReason` is -1; contributions that come from a column
            // leave it default-made.
            Position source;
        };
        // Gathered first and applied after the whole pass. Adding at once would let a later
        // formula see taints of the same pass, which would change the recorded reasons and alter
        // the maps while they are being walked.
        std::vector<Pending> contributions;
        for (const taint::FormulaCell& cell : scan.formulaCells) {
            const Position own{cell.sheetIndex(), cell.column(), cell.row()};
            scan.forEachRef(cell, [&](const taint::ResolvedRef& ref, std::uint32_t) {
                const taint::ColumnExtent columnExtent = ref.columns();
                const taint::Extent rowExtent = scan.rowsOf(ref);
                // The scan marks an open end with the lowest or highest value of the extent's own
                // number type; here that becomes a missing bound. The lambda is generic because
                // columns and rows come in different extent types, and the limits have to be taken
                // from the type at hand.
                const auto open = [](auto extent) {
                    return RefExtent{extent.low == std::numeric_limits<decltype(extent.low)>::min()
                                         ? std::nullopt
                                         : std::optional<std::int64_t>(extent.low),
                                     extent.high == std::numeric_limits<decltype(extent.high)>::max()
                                         ? std::nullopt
                                         : std::optional<std::int64_t>(extent.high)};
                };
                const RefExtent columns = open(columnExtent);
                const RefExtent rows = open(rowExtent);
                const taint::NameTarget& target = scan.targets[ref.target];
                int columnReason = 0;
                // Reads of a selected column count by column number and row is not looked at, so a
                // reference to an empty cell of that column contributes too. These contributions
                // come before those of tainted cells for the same reference, which gives the
                // column precedence as the reason.
                for (size_t s = 0; s < scan.selection.size(); ++s) {
                    const bool named = std::find(target.selectionSheets.begin(), target.selectionSheets.end(),
                                                 int(s)) != target.selectionSheets.end();
                    for (const taint::Scan::SelectedColumn& column : scan.selection[s].second) {
                        if (named && columns.contains(column.number)) {
                            contributions.push_back({own, column.field, columnReason, {}});
                        }
                        // Counts across the sheets of the selection and also past columns that do
                        // not match, since the number is a place in the whole selection. With
                        // columns A and C selected on the first sheet and B on the second, the
                        // second sheet's B has index 2.
                        ++columnReason;
                    }
                }
                const int sheet = target.sheet;
                // A target without a sheet has no cells to visit. The return leaves just this
                // reference; the cell's other references are still handled.
                if (sheet < 0) return;
                const auto& columnMap = scan.taint.sheets[size_t(sheet)];
                auto visitColumn = [&](std::int64_t number, const taint::TaintState::Column& data) {
                    auto visitRow = [&](std::int64_t row, const std::vector<int>& fields) {
                        // A range may cover the formula's own cell, as in B2 =SUM(B1:B3). The cell
                        // is left out so that it does not appear as the source of its own taint.
                        if (sheet == own.sheet && number == own.column && row == own.row) return;
                        for (int field : fields) {
                            contributions.push_back({own, field, -1, {sheet, number, row}});
                        }
                    };
                    // Takes the cheaper of two ways to the same cells. Rows 2 to 4 of a column
                    // holding 200 cells cost three lookups; rows 2 to 100000 of that column are
                    // found by walking its 200 entries and filtering. The check for bounds comes
                    // first because the arithmetic reads both ends, which an open range does not
                    // have.
                    if (rows.bounded() && data.cellCount() >= *rows.high - *rows.low + 1) {
                        for (std::int64_t row = *rows.low; row <= *rows.high; ++row) {
                            if (const auto* fields = data.rows.find(row)) visitRow(row, *fields);
                        }
                    } else {
                        for (const auto& [row, fields] : data.rows.entries) {
                            if (rows.contains(row)) visitRow(row, fields);
                        }
                    }
                };
                // The same choice one level up, between looking up each column number of the range
                // and walking the columns that hold something. A range open to the left or right
                // has to take the walk.
                if (columns.bounded() && columnMap.size() >= *columns.high - *columns.low + 1) {
                    for (std::int64_t number = *columns.low; number <= *columns.high; ++number) {
                        if (const auto* data = columnMap.find(number)) visitColumn(number, *data);
                    }
                } else {
                    for (const auto& [number, data] : columnMap.entries) {
                        if (columns.contains(number)) visitColumn(number, data);
                    }
                }
            });
        }
        bool changed = false;
        for (Pending& c : contributions) {
            // The first contribution of a field to a cell wins: later ones find the field present
            // and leave the reason alone. Contributions stand in the order of the formula's
            // references, so a cell that reads two tainted cells of one field names the one it
            // reads first.
            if (scan.taint.add(c.target, c.field)) {
                auto reasons = scan.taint.reasons[taint::keyOf(c.target)];
                if (c.columnReason >= 0) {
                    reasons.column(c.field, c.columnReason);
                } else {
                    reasons.taintedCell(c.field, taint::keyOf(c.source));
                }
                changed = true;
            }
        }
        // A pass that added nothing would find the same state again, so the next pass could not
        // add anything either.
        if (!changed) return;
    }
}

// Groups names of the form Sheet!Letters by sheet, keeping the order in which sheets and columns
// are first given. Data!A, Other!A, Data!B becomes Data with A and B, then Other with A. That
// order matters, because column reasons are indexes into it. Sheet names are compared exactly, and
// the split is at the first exclamation mark.
XlsxSelection selectionOf(const QStringList& fields) {
    XlsxSelection selection;
    for (const QString& field : fields) {
        const QString sheet = field.section(QLatin1Char('!'), 0, 0);
        const QString letters = field.section(QLatin1Char('!'), 1);
        auto it = std::find_if(selection.begin(), selection.end(), [&](const auto& s) { return s.sheet == sheet; });
        if (it == selection.end()) {
            selection.push_back({sheet, {}});
            // Found again after the push, since adding an element can move the others and the old
            // iterator stood at the end.
            it = selection.end() - 1;
        }
        it->columns.emplace_back(letters, field);
    }
    return selection;
}

// The whole way from file bytes to result, with refusals passing through to the caller as
// exceptions. The parsed workbook is gone on return, so the result has to stand on its own without
// it.
TaintResult taintOf(const QByteArray& bytes, const QStringList& fields) {
    const XlsxWorkbook workbook = XlsxWorkbook::parse(bytes, true);
    return computeTaint(workbook, selectionOf(fields), XlsxColumnRowRule::of(workbook));
}

QString v(const QString& address, const QString& value = QStringLiteral("1")) {
    return QStringLiteral("<c r=\"%1\"><v>%2</v></c>").arg(address, value);
}
// A formula cell whose stored result is 0. The formula is escaped, so quotes and comparison signs
// survive as XML text; `attributes` goes in raw and must begin with a blank to stand apart from
// the tag name. An empty formula gives the form in which a shared formula's followers are written.
// The three texts are filled in by one call, so a percent sign in one is not taken for a
// placeholder.
QString f(const QString& address, const QString& formula, const QString& attributes = {}) {
    return QStringLiteral("<c r=\"%1\"><f%3>%2</f><v>0</v></c>").arg(address, formula.toHtmlEscaped(), attributes);
}
// The cells go in last, after the number, so percent signs inside them are left as they are. The
// number does not have to agree with the cells' own addresses, and some tests below make them
// differ on purpose.
QString row(int number, const QString& cells) {
    return QStringLiteral("<row r=\"%1\">%2</row>").arg(number).arg(cells);
}

TEST(Taint, DirectReadsChainsAndReasons) {
    // Row 4's cells are written with a leading zero: the result keeps the
    // address as written, and a reason names the cell plainly.
    const QByteArray bytes = test::oneSheetWorkbook(row(2, v("A2") + f("B2", "A2") + f("C2", "B2")) +
                                                    row(3, v("A3") + f("D3", "1+1")) +
                                                    row(4, v("A4") + f("B04", "A4") + f("C04", "B4")));
    const TaintResult result = taintOf(bytes, {"Sheet1!A"});
    ASSERT_EQ(result.taintedCount(), 4u);
    // The list runs by row and then by column, here B2, C2, B04, C04, and the indexes below rely
    // on that.
    const std::vector<TaintedCell> cells = result.taintedCells();
    EXPECT_EQ(cells[0], (TaintedCell{"Sheet1", "B2", "Sheet1!A", "formula references Sheet1!A", {}}));
    EXPECT_EQ(cells[1].reason, QStringLiteral("formula references tainted cell Sheet1!B2 (Sheet1!A)"));
    EXPECT_EQ(cells[2], (TaintedCell{"Sheet1", "B04", "Sheet1!A", "formula references Sheet1!A", {}}));
    EXPECT_EQ(cells[3], (TaintedCell{"Sheet1", "C04", "Sheet1!A",
                                     "formula references tainted cell Sheet1!B4 (Sheet1!A)", {}}));
    EXPECT_EQ(*result.fieldAt("Sheet1", "C2"), QStringLiteral("Sheet1!A"));
    // The lookup goes by position: B4 finds the cell written as B04. A cell that reads nothing
    // selected and a sheet that does not exist both give null.
    EXPECT_EQ(*result.fieldAt("Sheet1", "B4"), QStringLiteral("Sheet1!A"));
    EXPECT_EQ(result.fieldAt("Sheet1", "D3"), nullptr);
    EXPECT_EQ(result.fieldAt("Other", "C2"), nullptr);
}

TEST(Taint, ReadsOfRowsPastThirtyTwoBitsAndColumnsPastTheGrid) {
    // Cells far down (row 2^32 + 4) and far right (ZZA, past Excel's XFD)
    // are read by single references and ranges like any other.
    const QString far = QStringLiteral("4294967300");
    // D2's range starts at B3, below the tainted B2, so the far cell alone can taint it. E2 reads
    // one row past that cell and H2 one column past ZZA; both must stay untainted. If row numbers
    // were cut to 32 bits, 4294967300 would turn into 4 and the far cell would be confused with
    // B4.
    const QByteArray bytes = test::oneSheetWorkbook(
        row(2, v("A2") + f("B2", "A2") + f("C2", "B" + far) + f("D2", "SUM(B3:B" + far + ")") +
                   f("E2", "B4294967301") + f("F2", "ZZA2") + f("G2", "SUM(ZZA1:ZZA9)") + f("H2", "ZZB2") +
                   f("ZZA2", "B2")) +
        QStringLiteral("<row r=\"%1\">%2</row>").arg(far, f("B" + far, "B2")));
    const TaintResult result = taintOf(bytes, {"Sheet1!A"});
    QStringList tainted;
    for (const TaintedCell& cell : result.taintedCells()) {
        tainted.append(cell.cell);
    }
    // ZZA2 comes after G2 because columns are ordered by number and not by text, and the far row
    // comes last. C2 is therefore the second entry, whose reason is checked next.
    EXPECT_EQ(tainted, QStringList({"B2", "C2", "D2", "F2", "G2", "ZZA2", "B" + far}));
    EXPECT_EQ(result.taintedCells()[1].reason,
              QStringLiteral("formula references tainted cell Sheet1!B4294967300 (Sheet1!A)"));
}

TEST(Taint, WhatDependsOnAProtectedColumn) {
    struct Case {
        const char* formula;
        bool tainted;
    };
    // A100 lies below the last value and row 5 holds no cells, yet both meet the selected column
    // A, which counts as a whole and not by its filled cells. Writing other!A1 shows that letter
    // case in sheet names does not matter. A sheet that does not exist is no dependency and no
    // refusal, and column B is selected on neither sheet.
    const Case cases[] = {
        {"SUM(A:A)", true}, {"A100", true}, {"SUM(5:5)", true}, {"other!A1", true},
        {"Other!B1", false}, {"Missing!A1", false}, {"B1*2", false},
    };
    for (const Case& c : cases) {
        const QByteArray bytes = workbookBuilder({{"Sheet1", row(2, v("A2") + f("C2", c.formula))},
                                                  {"Other", row(1, v("A1") + v("B1"))}})
                                     .build();
        const TaintResult result = taintOf(bytes, {"Sheet1!A", "Other!A"});
        // C2 is the only formula in the workbook, so a count other than zero can come from nothing
        // else.
        EXPECT_EQ(result.taintedCount() != 0, c.tainted) << c.formula;
    }
}

TEST(Taint, HeaderFormulasAndLabels) {
    // Every column has a label in row 1 (B1 and C1 show their cached values),
    // so row 1 of a selected column holds label candidates.
    const QByteArray bytes = test::oneSheetWorkbook(
        row(1, "<c r=\"A1\" t=\"inlineStr\"><is><t>Name</t></is></c>" + f("B1", "\"Total\"") + f("C1", "A2")) +
        row(2, v("A2") + v("B2") + v("C2")));
    const TaintResult result = taintOf(bytes, {"Sheet1!A", "Sheet1!B", "Sheet1!C"});
    ASSERT_NE(result.clearedCandidates.find("Sheet1"), nullptr);
    EXPECT_EQ(*result.clearedCandidates.find("Sheet1"), std::vector<QString>({"B1"}));
    ASSERT_EQ(result.taintedCount(), 1u);
    // The last member is the label the tainted header cell shows: the stored result 0 that the
    // helper f writes into each formula cell.
    EXPECT_EQ(result.taintedCells()[0],
              (TaintedCell{"Sheet1", "C1", "Sheet1!A", "formula references Sheet1!A", QStringLiteral("0")}));
}

TEST(Taint, ConflictsNameEveryFieldOfTheCell) {
    QString rows = row(1, "<c r=\"A1\" t=\"inlineStr\"><is><t>Item</t></is></c>");
    rows += row(7, v("B7", "2") + v("C7", "3") + f("D7", "B7*C7"));
    // D7 lies outside both selected columns and takes one field from each factor, so it ends with
    // two. The refusal names the cell, its formula and both fields, not just the first one found.
    const QByteArray bytes = test::oneSheetWorkbook(rows, "Budget");
    const XlsxDuziException error = xlsxRefusalOf([&] { (void)taintOf(bytes, {"Budget!B", "Budget!C"}); });
    EXPECT_EQ(error.code(), xlsx::multiFieldFormula);
    EXPECT_EQ(error.message(), xlsx::multiFieldMessage);
    EXPECT_EQ(error.details(), QStringList({"Budget!D7 =B7*C7 \u2192 fields: Budget!B, Budget!C"}));
}

TEST(Taint, ValuesOfSelectedColumnsAndTheFormulaCellsAmongThem) {
    // A selected column's values are its field by rule; its formula cells
    // (their own or an array formula's) are seeds that can gain a second
    // field. Each case gives the tainted cells and cleared labels, or the
    // conflicts.
    const QString name = "<c r=\"A1\" t=\"inlineStr\"><is><t>Name</t></is></c>";
    const QString pay = "<c r=\"B1\" t=\"inlineStr\"><is><t>Pay</t></is></c>";
    struct Case {
        const char* name;
        std::vector<SheetRows> sheets;
        QStringList fields;
        QStringList expected;
    };
    // In the first case B2 starts with the field of its own column and gains A's by reading A2.
    // The array span B2:B3 brings the same second field to the plain value B3, while B4 outside
    // the span is not reported. D3 gets B directly from B2 and A by way of C2. With the rows
    // written in the order 3, 2, 1 the results still come by row. On several sheets, A3 reads its
    // own column, which adds no second field, and it is not listed as tainted.
    const Case cases[] = {
        {"a formula among a selected column's values reads another field",
         {{"Data", row(1, name + pay) + row(2, v("A2") + f("B2", "A2")) + row(3, v("A3") + v("B3"))}},
         {"Data!A", "Data!B"},
         {"Data!B2 =A2 \u2192 fields: Data!A, Data!B"}},
        {"an array formula's span covers a value of a selected column",
         {{"Data", row(1, name + pay) + row(2, v("A2") + f("B2", "A2:A3", " t=\"array\" ref=\"B2:B3\"")) +
                       row(3, v("A3") + v("B3")) + row(4, v("A4") + v("B4"))}},
         {"Data!A", "Data!B"},
         {"Data!B2 =A2:A3 \u2192 fields: Data!A, Data!B", "Data!B3 =A2:A3 \u2192 fields: Data!A, Data!B"}},
        {"two selected columns read by one formula elsewhere",
         {{"Data", row(1, name + pay) + row(2, v("A2") + v("B2") + f("C2", "A2")) +
                       row(3, v("A3") + v("B3") + f("D3", "B2+C2"))}},
         {"Data!A", "Data!B"},
         {"Data!D3 =B2+C2 \u2192 fields: Data!A, Data!B"}},
        {"the header row written below the values",
         {{"Data", row(3, v("A3") + v("B3") + f("C3", "SUM(B2:B3)")) + row(2, v("A2") + v("B2") + f("C2", "A3")) +
                       row(1, f("A1", "\"Name\"") + f("B1", "A2"))}},
         {"Data!A", "Data!B"},
         {"Data!B1=Data!A formula references Data!A", "Data!C2=Data!A formula references Data!A",
          "Data!C3=Data!B formula references Data!B", "cleared Data!A1"}},
        {"several sheets, each with its selected column",
         {{"Data", row(1, name) + row(2, v("A2") + f("C2", "A2")) + row(3, f("A3", "A2*2"))},
          {"Other", row(2, v("A2") + f("B2", "Data!C2") + f("C2", "SUM(A:A)")) + row(3, f("A3", "A2"))}},
         {"Data!A", "Other!A"},
         {"Data!C2=Data!A formula references Data!A",
          "Other!B2=Data!A formula references tainted cell Data!C2 (Data!A)",
          "Other!C2=Other!A formula references Other!A"}},
    };
    for (const Case& c : cases) {
        const QByteArray bytes = workbookBuilder(c.sheets).build();
        QStringList got;
        try {
            const TaintResult result = taintOf(bytes, c.fields);
            for (const TaintedCell& cell : result.taintedCells()) {
                got.append(cell.sheet + "!" + cell.cell + "=" + cell.field + " " + cell.reason);
            }
            // Cleared labels follow the tainted cells in the list, so one comparison covers both
            // kinds of result.
            for (const auto& [sheet, addresses] : result.clearedCandidates.entries) {
                for (const QString& address : addresses) {
                    got.append("cleared " + sheet + "!" + address);
                }
            }
        } catch (const XlsxDuziException& error) {
            EXPECT_EQ(error.code(), xlsx::multiFieldFormula) << c.name;
            // The refusal's lines take the place of the listing. A case that refuses when it
            // should give a result then fails with those lines in its message.
            got = error.details();
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(Taint, CellsAtOneAddressOnASheetOfValuesAlone) {
    // A sheet without formulas lists its cells only from the first one out
    // of order: a repeat must still name the cell it repeats, as written.
    const struct {
        const char* what;
        QString rows;
        // Empty means the workbook must be accepted. Otherwise the lines name the earlier cell
        // first and then its repeat, as in B02 and B2, which are written differently but are one
        // position. The addresses decide, not the row elements: the second A1 stands inside row 2.
        QStringList problems;
    } cases[] = {
        {"a repeat of one of the rising cells before it",
         row(1, v("A1") + v("B1")) + row(2, v("A2") + v("B02") + v("A1")) + row(3, v("B2")),
         {"sheet \"Data\" has two cells at one address (A1 and A1)",
          "sheet \"Data\" has two cells at one address (B02 and B2)"}},
        {"cells out of order, none repeated", row(2, v("B2") + v("A2")) + row(1, v("C1") + v("A1")), {}},
        {"a repeat after the order broke", row(1, v("B1") + v("A1") + v("C1") + v("B1")),
         {"sheet \"Data\" has two cells at one address (B1 and B1)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray bytes = workbookBuilder({{"Data", c.rows}}).build();
        if (c.problems.isEmpty()) {
            // Cells out of order are accepted as long as no position occurs twice.
            EXPECT_NO_THROW((void)taintOf(bytes, {"Data!A"}));
            continue;
        }
        const XlsxDuziException error = xlsxRefusalOf([&] { (void)taintOf(bytes, {"Data!A"}); });
        EXPECT_EQ(error.message(), xlsx::formulasUncheckable);
        EXPECT_EQ(error.details(), c.problems);
    }
}

TEST(Taint, ScanProblemsAreCollected) {
    // One workbook with many faults shows that the scan goes on after the first. J2 continues K1
    // (=A1) one column to the left, which would move A to a column before the first. J1 continues
    // L2 (=A1) two columns to the left and one row up, which fails in both directions. J2 stands
    // in row element 1 and J1 in row element 2, which is why J2 is reported first.
    const QByteArray bytes =
        workbookBuilder(
            {{"Data",
              row(1, v("A1") + "<c r=\"A01\"><v>1</v></c>" + f("B1", "", " t=\"dataTable\" ref=\"B1:B2\"") +
                         f("C1", "", " t=\"shared\"") + f("D1", "", " t=\"shared\" si=\"9\"") +
                         f("E1", "INDIRECT(A1)") + f("F1", "A1", " t=\"weird\"") +
                         f("G1", "A1", " t=\"shared\" si=\"0\" ref=\"G1:G2\"") + f("H1", "A1", " t=\"shared\" si=\"0\"") +
                         f("I1", "A1", " t=\"shared\" si=\"1\" ref=\"I1:Q\"") + f("J2", "", " t=\"shared\" si=\"2\"") +
                         f("K1", "A1", " t=\"shared\" si=\"2\"")) +
                  row(2, f("J1", "", " t=\"shared\" si=\"3\"") + f("L2", "A1", " t=\"shared\" si=\"3\""))},
             {"DATA", ""}})
            .build();
    const XlsxDuziException error = xlsxRefusalOf([&] { (void)taintOf(bytes, {"Data!A"}); });
    EXPECT_EQ(error.message(), xlsx::formulasUncheckable);
    // The order is part of the check. The clash of sheet names comes first, then faults seen while
    // reading the cells in file order. Faults of followers come after those, since a master may be
    // written below its followers and a missing one is known at the end. The unreadable span comes
    // last.
    const QStringList expected = {
        "this workbook has two worksheets named \"Data\" and \"DATA\", which name the same sheet to Excel",
        "sheet \"Data\" has two cells at one address (A1 and A01)",
        "sheet \"Data\" cell B1 holds a data table formula, whose inputs cannot be resolved (remove the What-If data "
        "table and re-save)",
        "sheet \"Data\" cell C1 is a shared formula with no si index",
        "sheet \"Data\" cell E1 holds a formula whose dependencies cannot be determined (=INDIRECT(A1)): unknown or "
        "user-defined function: INDIRECT",
        "sheet \"Data\" cell F1 holds a formula of unsupported type t=\"weird\"",
        "sheet \"Data\" cell H1 is a second master expression for shared formula si=\"0\"",
        "sheet \"Data\" cell D1 continues shared formula si=\"9\", whose master expression is missing",
        "sheet \"Data\" cell J2 continues the formula at K1 (=A1), which shifts a reference off the worksheet grid",
        "sheet \"Data\" cell J1 continues the formula at L2 (=A1), which shifts a reference off the worksheet grid",
        "sheet \"Data\" cell I1 declares an unreadable span ref=\"I1:Q\"",
    };
    EXPECT_EQ(error.details(), expected);

    // A sheet that repeats one fault without end gives the first hundred
    // lines and the count of the rest.
    QString repeated;
    // Five cells past the limit, so the closing line must count 5. The numbers are taken from the
    // constant, and the test holds if the limit changes.
    for (int r = 1; r <= refusal::kListedPerKind + 5; ++r) {
        repeated += row(r, f(QStringLiteral("B%1").arg(r), "", " t=\"weird\""));
    }
    const XlsxDuziException flood = xlsxRefusalOf([&] { (void)taintOf(test::oneSheetWorkbook(repeated), {"Sheet1!A"}); });
    // Asserted and not just expected, because the lines below take the first and last entries of
    // the list.
    ASSERT_EQ(flood.details().size(), refusal::kListedPerKind + 1);
    EXPECT_EQ(flood.details().first(), "sheet \"Sheet1\" cell B1 holds a formula of unsupported type t=\"weird\"");
    EXPECT_EQ(flood.details().last(), "5 more formula problems of the same kinds");
}

// Defined names that stand for cells, ranges or other such names are read
// as the references they stand for; the others are refused by name with
// what to do. Data holds the values (D2 the rate), Calc the formula.
TEST(Taint, DefinedNamesAreFollowedToTheCellsTheyStandFor) {
    // Link<from> stands for Link<from + 1> and so on, Link<to> for Data!$D$2.
    const auto chain = [](int from, int to) {
        // chain(1, 3) gives Link1 as Link2, Link2 as Link3, and Link3 as Data!$D$2. The last name
        // is written outside the loop and is the only one that stands for cells.
        QString names;
        for (int i = from; i < to; ++i) {
            names += QStringLiteral("<definedName name=\"Link%1\">Link%2</definedName>").arg(i).arg(i + 1);
        }
        return names + QStringLiteral("<definedName name=\"Link%1\">Data!$D$2</definedName>").arg(to);
    };
    // The limit is tried from both sides: a chain from Link1 to Link<longest> is followed, while
    // one that starts at Link0 and runs one name further is refused. The expected text of that
    // refusal spells out 16 and Link16, so it has to change together with the constant.
    const int longest = taint::Scanner::kMaxNameChain;
    struct Case {
        QString names;    // definedName elements
        QString formula;  // in Calc!B1
        bool readsD;      // the formula reads column D of Data (sealing C leaves it alone)
        QString refusal;  // or the refusal's line, with either column
    };
    const QString calc = QStringLiteral("sheet \"Calc\" cell B1 holds a formula (=%1) that uses ");
    // The factor A1 is a cell of Calc, which is not selected, so a taint of B1 comes from the name
    // alone. A name scoped to sheet 0 belongs to Data and is unknown to a formula on Calc. When
    // one name leads to another, the refusal names the one that cannot be followed: the formula
    // uses Near, but the line speaks of Far.
    const std::vector<Case> cases = {
        {"<definedName name=\"TaxRate\">Data!$D$2</definedName>", "A1*TaxRate", true, {}},
        {"<definedName name=\"taxrate\">'Data'!$D$2</definedName>", "A1*TAXRATE", true, {}},
        {"<definedName name=\"Rates\">Data!$D$2:$D$9</definedName>", "SUM(Rates)", true, {}},
        {"<definedName name=\"Whole\">Data!$D:$D</definedName>", "SUM(Whole)", true, {}},
        {"<definedName name=\"Both\">Data!$A$1,Data!$D$2</definedName>", "SUM(Both)", true, {}},
        {"<definedName name=\"Other\">Data!$A$1:$B$9</definedName>", "SUM(Other)", false, {}},
        {"<definedName name=\"Fixed\">0.07</definedName>", "A1*Fixed", false, {}},
        {"<definedName name=\"Rate\">Data!$D$2</definedName><definedName name=\"Tax\">Rate*2</definedName>",
         "A1*Tax", true, {}},
        // A name scoped to the sheet of the formula hides the workbook's.
        {"<definedName name=\"Rate\">Data!$A$1</definedName>"
         "<definedName name=\"Rate\" localSheetId=\"1\">Data!$D$2</definedName>",
         "A1*Rate", true, {}},
        {"<definedName name=\"Rate\" localSheetId=\"1\">Data!$A$1</definedName>"
         "<definedName name=\"Rate\">Data!$D$2</definedName>",
         "A1*Rate", false, {}},
        {chain(1, longest), "A1*Link1", true, {}},
        {"<definedName name=\"Rate\" localSheetId=\"0\">Data!$D$2</definedName>", "A1*Rate", false,
         calc.arg("A1*Rate") + "the name \"Rate\", which this workbook does not define (names made by LET or LAMBDA "
                               "are not followed either): write the cells it stands for in its place, or seal the "
                               "whole file"},
        {"<definedName name=\"A\">B</definedName><definedName name=\"B\">A</definedName>", "A1*B", false,
         calc.arg("A1*B") + "the name \"B\", which stands for itself through other names: correct its definition "
                            "(Formulas > Name Manager)"},
        {"<definedName name=\"Moving\">Data!D2</definedName>", "A1*Moving", false,
         calc.arg("A1*Moving") + "the name \"Moving\" (=Data!D2), whose cells move with the cell that uses it or do "
                                 "not name their sheet: make its references fixed, with their sheet (e.g. "
                                 "Data!$D$2), in Formulas > Name Manager, or seal the whole file"},
        {"<definedName name=\"Near\">$D$2</definedName>", "A1*Near", false,
         calc.arg("A1*Near") + "the name \"Near\" (=$D$2), whose cells move with the cell that uses it or do not "
                               "name their sheet: make its references fixed, with their sheet (e.g. Data!$D$2), in "
                               "Formulas > Name Manager, or seal the whole file"},
        {"<definedName name=\"Shifted\">OFFSET(Data!$D$2,1,0)</definedName>", "A1*Shifted", false,
         calc.arg("A1*Shifted") + "the name \"Shifted\" (=OFFSET(Data!$D$2,1,0)), which is not a reference to cells "
                                  "of this workbook (a function, an external reference or a computed range): write "
                                  "the cells it stands for in its place, or seal the whole file"},
        {"<definedName name=\"Total\">SUM(Data!$D$2:$D$9)</definedName>", "Total", false,
         calc.arg("Total") + "the name \"Total\" (=SUM(Data!$D$2:$D$9)), which is not a reference to cells of this "
                             "workbook (a function, an external reference or a computed range): write the cells it "
                             "stands for in its place, or seal the whole file"},
        {"<definedName name=\"Far\">[1]Data!$D$2</definedName><definedName name=\"Near\">Far</definedName>",
         "A1*Near", false,
         calc.arg("A1*Near") + "the name \"Far\" (=[1]Data!$D$2), which is not a reference to cells of this workbook "
                               "(a function, an external reference or a computed range): write the cells it stands "
                               "for in its place, or seal the whole file"},
        {chain(0, longest + 1), "A1*Link0", false,
         calc.arg("A1*Link0") + "the name \"Link16\", which reaches its cells through more than 16 other names: "
                                "define it by the cells it stands for (Formulas > Name Manager)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formula.toStdString() + " with " + c.names.toStdString());
        // Replaces the workbook part the builder would write, to add the defined names. The sheets
        // must keep the order and relationship ids of the builder's list, or the names would lead
        // to the wrong sheets. The order also gives localSheetId its meaning, which counts from 0:
        // Data is 0 and Calc is 1.
        const QByteArray workbookPart =
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><workbook xmlns=\"" +
            QByteArray(test::kSpreadsheetNs) +
            "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
            "<sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Calc\" sheetId=\"2\" r:id=\"rId2\"/>"
            "</sheets><definedNames>" +
            c.names.toUtf8() + "</definedNames></workbook>";
        const QByteArray bytes =
            workbookBuilder({{"Data", row(1, v("A1") + v("B1") + v("C1") + v("D1")) +
                                          row(2, v("A2") + v("B2") + v("C2") + v("D2", "0.07"))},
                             {"Calc", row(1, v("A1") + f("B1", c.formula))}})
                .set("xl/workbook.xml", workbookPart)
                .build();
        // Selecting C is the counter-check. No name in the list reaches column C, so B1 has to
        // stay untainted then, which shows that the name was narrowed to its cells and not taken
        // as reading the whole sheet. Refusals must be the same whichever column is selected.
        for (const QString& column : {QStringLiteral("Data!D"), QStringLiteral("Data!C")}) {
            if (!c.refusal.isEmpty()) {
                const XlsxDuziException error = xlsxRefusalOf([&] { (void)taintOf(bytes, {column}); });
                EXPECT_EQ(error.message(), xlsx::formulasUncheckable);
                EXPECT_EQ(error.details(), QStringList{c.refusal});
                continue;
            }
            const TaintResult result = taintOf(bytes, {column});
            EXPECT_EQ(result.fieldAt("Calc", "B1") != nullptr, c.readsD && column == "Data!D") << column.toStdString();
        }
    }
}

TEST(Taint, SharedAndArraySpansReachEveryCellInTheirRange) {
    // A follower before its master, a constant inside the shared range, and
    // a constant inside an array formula's range.
    const QByteArray bytes = test::oneSheetWorkbook(
        row(1, v("A1") + v("B1")) +
        row(2, v("B2") + f("C2", "", " t=\"shared\" si=\"0\"") + f("D2", "B1", " t=\"shared\" si=\"0\" ref=\"C2:D3\"")) +
        row(3, v("D3")) + row(5, f("E5", "B1", " t=\"array\" ref=\"E5:E6\"")) + row(6, v("E6")));
    const TaintResult result = taintOf(bytes, {"Sheet1!A", "Sheet1!B"});
    QStringList cells;
    for (const TaintedCell& cell : result.taintedCells()) {
        cells.append(cell.cell + "=" + cell.field + " " + cell.reason);
    }
    EXPECT_EQ(cells, QStringList({"C2=Sheet1!A formula references Sheet1!A", "D2=Sheet1!B formula references Sheet1!B",
                                  "D3=Sheet1!B formula references Sheet1!B", "E5=Sheet1!B formula references Sheet1!B",
                                  "E6=Sheet1!B formula references Sheet1!B"}));
}

TEST(Taint, FollowersReadTheirMastersReferencesAsTheFormulasWrittenOut) {
    // Each case's shared formula taints exactly what the same formulas
    // written out in every cell do (a cell an array formula's span covers
    // too reads the array formula's references after its own). C2 (reading
    // the selected column B) is the only formula of C and Other!B3 the only
    // one of Other!B, so a follower is tainted only where its moved
    // references reach them.
    struct Cell {
        const char* address;
        const char* shared;   // the <f> attributes and text as the shared form writes them
        const char* written;  // the formula written out
    };
    struct Case {
        const char* name;
        std::vector<Cell> cells;
    };
    // In the first case F2 reads the tainted C2, while F3 moves on to C3 and stays untainted. In
    // the case that moves both ways, E2 lies one column left and one row above the master F3, so
    // D4 becomes C3 and B$1 becomes A$1. In the mixed range the fixed end stays as the other
    // passes it: $C4:C$2 is written upside down and still covers C2.
    const Case cases[] = {
        {"relative, down", {{"F2", R"( t="shared" si="0" ref="F2:F4">C2*2)", "C2*2"},
                            {"F3", R"( t="shared" si="0">)", "C3*2"},
                            {"F4", R"( t="shared" si="0">)", "C4*2"}}},
        {"absolute", {{"F2", R"( t="shared" si="0" ref="F2:F4">$C$2*2)", "$C$2*2"},
                      {"F3", R"( t="shared" si="0">)", "$C$2*2"},
                      {"F4", R"( t="shared" si="0">)", "$C$2*2"}}},
        {"row absolute, down", {{"F2", R"( t="shared" si="0" ref="F2:F3">C$2+D3)", "C$2+D3"},
                                {"F3", R"( t="shared" si="0">)", "C$2+D4"}}},
        {"column absolute, right", {{"F2", R"( t="shared" si="0" ref="F2:H2">$C2)", "$C2"},
                                    {"G2", R"( t="shared" si="0">)", "$C2"},
                                    {"H2", R"( t="shared" si="0">)", "$C2"}}},
        {"relative, right", {{"F2", R"( t="shared" si="0" ref="F2:H2">C2)", "C2"},
                             {"G2", R"( t="shared" si="0">)", "D2"},
                             {"H2", R"( t="shared" si="0">)", "E2"}}},
        {"both ways at once", {{"F3", R"( t="shared" si="0" ref="F3:H5">B$1+$D$1+D4)", "B$1+$D$1+D4"},
                               {"E2", R"( t="shared" si="0">)", "A$1+$D$1+C3"},
                               {"G4", R"( t="shared" si="0">)", "C$1+$D$1+E5"}}},
        {"mixed range", {{"F3", R"( t="shared" si="0" ref="F3:F5">SUM($C2:C$2))", "SUM($C2:C$2)"},
                         {"F4", R"( t="shared" si="0">)", "SUM($C3:C$2)"},
                         {"F5", R"( t="shared" si="0">)", "SUM($C4:C$2)"},
                         {"G3", R"( t="shared" si="1" ref="G3:G4">SUM(C3:C4))", "SUM(C3:C4)"},
                         {"G4", R"( t="shared" si="1">)", "SUM(C4:C5)"}}},
        {"whole columns and rows", {{"F2", R"( t="shared" si="0" ref="F2:H2">SUM(B:B))", "SUM(B:B)"},
                                    {"G2", R"( t="shared" si="0">)", "SUM(C:C)"},
                                    {"H2", R"( t="shared" si="0">)", "SUM(D:D)"},
                                    {"F5", R"( t="shared" si="1" ref="F5:F7">SUM(1:1)+SUM(C$2:C$2))", "SUM(1:1)+SUM(C$2:C$2)"},
                                    {"F6", R"( t="shared" si="1">)", "SUM(2:2)+SUM(C$2:C$2)"}}},
        {"another sheet", {{"F2", R"( t="shared" si="0" ref="F2:F4">Other!B2)", "Other!B2"},
                           {"F3", R"( t="shared" si="0">)", "Other!B3"},
                           {"F4", R"( t="shared" si="0">)", "Other!B4"}}},
        {"followers before their master", {{"F2", R"( t="shared" si="0">)", "C2"},
                                           {"F3", R"( t="shared" si="0">)", "C3"},
                                           {"F4", R"( t="shared" si="0" ref="F2:F4">C4)", "C4"}}},
        {"a follower inside an array formula's span",
         {{"F2", R"( t="shared" si="0" ref="F2:F4">C3)", "C3"},
          {"F3", R"( t="shared" si="0">)", "C4+$C$2"},
          {"F4", R"( t="shared" si="0">)", "C5"},
          {"G3", R"( t="array" ref="F3:G3">$C$2)", "$C$2"}}},
        {"followers reading followers", {{"F2", R"( t="shared" si="0" ref="F2:F4">$C$2)", "$C$2"},
                                         {"F3", R"( t="shared" si="0">)", "$C$2"},
                                         {"F4", R"( t="shared" si="0">)", "$C$2"},
                                         {"G2", R"( t="shared" si="1" ref="G2:G4">F3)", "F3"},
                                         {"G3", R"( t="shared" si="1">)", "F4"},
                                         {"G4", R"( t="shared" si="1">)", "F5"}}},
    };
    // Keys are row first, then column letter, so the map yields cells in the order a sheet lists
    // them. F2 becomes (2, F). This works for single-letter columns, which is what the cases use.
    const auto cellAt = [](const QString& address) {
        return std::make_pair(address.mid(1).toInt(), address.at(0).unicode());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> results[2];
        // The flag doubles as the index into `results`: 0 for the shared form, 1 for the formulas
        // written out.
        for (const bool written : {false, true}) {
            std::map<std::pair<int, char16_t>, QString> cells;
            for (int r = 1; r <= 7; ++r) {
                for (const char column : {'A', 'B', 'C', 'D', 'E'}) {
                    const QString address = QChar(column) + QString::number(r);
                    cells[cellAt(address)] = address == "C2" ? f(address, "B2") : v(address);
                }
            }
            for (const Cell& cell : c.cells) {
                const QString address = QString::fromLatin1(cell.address);
                if (written) {
                    // Replaces a cell of the common ground where the case names one; otherwise the
                    // cell is added beside it.
                    cells[cellAt(address)] = f(address, QString::fromLatin1(cell.written));
                } else {
                    const QString text = QString::fromLatin1(cell.shared);
                    // The text holds attributes and formula in one, parted by the first closing
                    // bracket. The attributes must stay as they are, while the formula part is
                    // escaped like that of the written form. A follower has nothing after the
                    // bracket and gets an empty formula.
                    const qsizetype close = text.indexOf('>');
                    cells[cellAt(address)] = QStringLiteral("<c r=\"%1\"><f%2</f><v>0</v></c>")
                                                 .arg(address, text.left(close) + '>' + text.mid(close + 1).toHtmlEscaped());
                }
            }
            QString rows;
            for (int r = 1; r <= 7; ++r) {
                QString xml;
                for (const auto& [at, cellXml] : cells) {
                    if (at.first == r) xml += cellXml;
                }
                rows += row(r, xml);
            }
            QString other;
            for (int r = 1; r <= 7; ++r) {
                other += row(r, v(QStringLiteral("A%1").arg(r)) +
                                    (r == 3 ? f("B3", "Sheet1!B4") : v(QStringLiteral("B%1").arg(r))));
            }
            const QByteArray bytes = workbookBuilder({{"Sheet1", rows}, {"Other", other}}).build();
            for (const TaintedCell& cell : taintOf(bytes, {"Sheet1!B"}).taintedCells()) {
                // Field, reason and header label are part of the comparison, so the two forms must
                // agree on why a cell is tainted and not just on which cells are.
                results[written].push_back((cell.sheet + "!" + cell.cell + " " + cell.field + ": " + cell.reason +
                                            (cell.headerLabel ? " [" + *cell.headerLabel + "]" : QString()))
                                               .toStdString());
            }
        }
        EXPECT_EQ(results[0], results[1]);
        // C2 and Other!B3 are tainted in every case and make two entries by themselves, so equal
        // but empty lists cannot pass.
        EXPECT_GT(results[0].size(), 1u);
    }
}

TEST(Taint, TranslateRef) {
    const FormulaRef ref = parseFormulaRefs("A1:$B2").refs.at(0);
    // Two columns to the right and three rows down turn A1:$B2 into C4:$B5. The fixed column B
    // stays, and the ends are not swapped although C now stands after B.
    const std::optional<FormulaRef> moved = translateRef(ref, 2, 3);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->col, QStringLiteral("C"));
    EXPECT_EQ(*moved->row, 4);
    EXPECT_EQ(*moved->endCol, QStringLiteral("B"));
    EXPECT_EQ(*moved->endRow, 5);
    // One end off the grid loses the whole reference: a step to the left has no column before A,
    // and a step up has no row before 1. With both parts fixed, $A$1 stays valid under the same
    // kind of move.
    EXPECT_FALSE(translateRef(ref, -1, 0));
    EXPECT_FALSE(translateRef(ref, 0, -1));
    EXPECT_TRUE(translateRef(parseFormulaRefs("$A$1").refs.at(0), -5, -5));
    const FormulaRef rows = parseFormulaRefs("2:3").refs.at(0);
    // A reference to whole rows has no columns to move, so a shift of 100 columns does nothing and
    // just the row goes from 2 to 3.
    EXPECT_EQ(*translateRef(rows, 100, 1)->row, 3);
    EXPECT_EQ(translateRef(ref, 0, 0), ref);
}

TEST(Taint, NoFormulasNothingTainted) {
    const TaintResult result = taintOf(test::oneSheetWorkbook(row(1, v("A1")) + row(2, v("A2"))), {"Sheet1!A"});
    // A1 and A2 are values of the selected column itself. Such values are not counted as tainted;
    // the count is of cells that got a field through a formula.
    EXPECT_EQ(result.taintedCount(), 0u);
}

// Random workbooks: chains, ranges, whole rows and columns, other sheets,
// shared and array spans, conflicts.
// Gives every value of a selected column (from its first claimed row) an
// entry of its column's field, as a state that keeps no rule would hold it.
void enterValues(taint::Scan& scan, const XlsxWorkbook& workbook, const XlsxColumnRowRule& rule) {
    for (const XlsxSheet& sheet : workbook.sheets()) {
        const pugi::xml_node data = sheet.document->document_element().child("sheetData");
        for (pugi::xml_node r = data.child("row"); r; r = r.next_sibling("row")) {
            for (pugi::xml_node c = r.child("c"); c; c = c.next_sibling("c")) {
                // Used without a check, which is sound for the workbooks of randomWorkbook, where
                // every cell is written with an address.
                const std::optional<CellPosition> at = readCellRef(c.attribute("r").value());
                const taint::Position p{sheet.index, at->column, at->row};
                // Cells that the scan has already given a field keep what they have.
                if (scan.taint.fieldsAt(p)) continue;
                for (const auto& [name, columns] : scan.selection) {
                    const auto claim = std::find_if(columns.begin(), columns.end(), [&](const auto& column) {
                        return column.number == p.column;
                    });
                    if (name == sheet.name && claim != columns.end()) {
                        // Rows above the first claimed one may hold labels and get no entry. The
                        // search stops at the matching column either way, as no other column of
                        // the selection can claim this cell.
                        if (p.row >= rule.minRow(name, claim->letters)) scan.taint.add(p, claim->field);
                        break;
                    }
                }
            }
        }
    }
    for (auto& columns : scan.taint.sheets) {
        // With the values now held as entries, the columns no longer describe any by rule. This
        // waits until the walk is done, so that columns which gained their first entry in it are
        // covered too.
        for (auto& [number, column] : columns.entries) column.described = 0;
    }
}

QByteArray randomWorkbook(QRandomGenerator& random, QStringList& fields) {
    const QStringList sheets = {"S1", "S2"};
    std::vector<SheetRows> sheetRows;
    // Everything stays within columns A to E and rows 1 to 10. On so small a grid references often
    // hit formulas and selected columns, which makes chains, circles and conflicts common.
    const auto letter = [&] { return QString(QChar(char16_t('A' + random.bounded(5)))); };
    const auto address = [&] { return letter() + QString::number(1 + random.bounded(10)); };
    // The ends of a range are drawn independently, so a range may be written backwards, as in
    // D8:B2. The last kind names the second sheet in lower case and so needs sheet names matched
    // without regard to case.
    const auto reference = [&]() -> QString {
        switch (random.bounded(7)) {
        case 0: return address();
        case 1: return address() + ":" + address();
        case 2: return letter() + ":" + letter();
        case 3: return QString::number(1 + random.bounded(10)) + ":" + QString::number(1 + random.bounded(10));
        case 4: return sheets[int(random.bounded(2))] + "!" + address();
        case 5: return "$" + letter() + "$" + QString::number(1 + random.bounded(10));
        default: return "s2!" + letter() + ":" + letter();
        }
    };
    for (const QString& sheet : sheets) {
        QString rows;
        // Starts again on each sheet, since the index of a shared formula belongs to its sheet.
        int si = 0;
        for (int r = 1; r <= 10; ++r) {
            QString cells;
            for (int c = 0; c < 5; ++c) {
                const QString at = QString(QChar(char16_t('A' + c))) + QString::number(r);
                // Out of ten, four draws give a value, four a plain formula, and the other two a
                // shared or array formula. A draw of 8 in row 9 falls through to the array branch,
                // because a shared span may reach two rows down and would leave the grid. In row
                // 10 both of these draws leave the cell out.
                const quint32 kind = random.bounded(10);
                if (kind < 4) {
                    cells += r == 1 && random.bounded(2) ? QStringLiteral("<c r=\"%1\" t=\"inlineStr\"><is><t>H</t></is></c>").arg(at)
                                                         : v(at);
                } else if (kind < 8) {
                    QString formula = reference();
                    if (random.bounded(2)) formula = "SUM(" + formula + ")+" + reference();
                    cells += f(at, formula);
                } else if (kind == 8 && r < 9) {
                    // The span ends one or two rows below its master. No follower elements are
                    // written for it; the cells it covers are drawn like others and may be
                    // formulas of their own.
                    const QString end = QString(QChar(char16_t('A' + c))) + QString::number(r + 1 + random.bounded(2));
                    cells += f(at, reference(), QStringLiteral(" t=\"shared\" si=\"%1\" ref=\"%2:%3\"").arg(si).arg(at, end));
                    ++si;
                } else if (r < 10) {
                    cells += f(at, reference(), QStringLiteral(" t=\"array\" ref=\"%1:%2\"")
                                                    .arg(at, QString(QChar(char16_t('A' + c))) + QString::number(r + 1)));
                }
            }
            rows += row(r, cells);
        }
        sheetRows.push_back({sheet, rows});
    }
    fields.clear();
    for (const QString& sheet : sheets) {
        for (int c = 0; c < 5; ++c) {
            // Each of the ten columns is chosen with a chance of one in four, so two or three are
            // usual. Having several is what produces conflicts.
            if (random.bounded(4) == 0) fields.append(sheet + "!" + QChar(char16_t('A' + c)));
        }
    }
    // Keeps the selection from being empty, which would leave nothing to propagate.
    if (fields.isEmpty()) fields.append("S1!A");
    return workbookBuilder(sheetRows).build();
}

TEST(Taint, LevelPropagationEqualsWholePassesOnRandomWorkbooks) {
    // The fixed seed makes a failing round repeatable by its number. An added or removed draw in
    // the generator changes the workbooks that follow it.
    QRandomGenerator random(424242);
    int compared = 0, conflicts = 0, refusals = 0;
    for (int round = 0; round < 300; ++round) {
        QStringList fields;
        const QByteArray bytes = randomWorkbook(random, fields);
        const XlsxWorkbook workbook = XlsxWorkbook::parse(bytes, true);
        const XlsxSelection selection = selectionOf(fields);
        const XlsxColumnRowRule rule = XlsxColumnRowRule::of(workbook);
        std::optional<taint::Scan> scan;
        try {
            // A workbook refused during the scan has no state to propagate, so it is counted and
            // left out of the comparison.
            scan.emplace(taint::scanWorkbook(workbook, selection, rule));
        } catch (const XlsxDuziException&) {
            ++refusals;
            continue;
        }
        // The reference also holds the selected columns' values as entries.
        taint::Scan reference = *scan;
        // Done on the copy alone: the reference loop finds tainted cells by their entries, while
        // the propagation under test starts from the scan as it came.
        enterValues(reference, workbook, rule);
        taint::propagate(*scan);
        propagateByWholePasses(reference);
        std::optional<TaintResult> fast, slow;
        QStringList fastError, slowError;
        // A conflict comes out here as an exception, and its lines are kept for the comparison.
        // Without a conflict the list stays empty, so equal lists also mean that both sides agreed
        // on having none.
        try { fast = taint::finishTaint(*scan, rule); } catch (const XlsxDuziException& e) { fastError = e.details(); }
        try { slow = taint::finishTaint(reference, rule); } catch (const XlsxDuziException& e) { slowError = e.details(); }
        ASSERT_EQ(fastError, slowError) << "round " << round;
        // Makes it enough to test `fast` below before both results are opened.
        ASSERT_EQ(fast.has_value(), slow.has_value());
        if (fast) {
            // The cells are compared first, as a difference there says most about the cause. The
            // next check covers the rest of the result.
            ASSERT_EQ(fast->taintedCells(), slow->taintedCells()) << "round " << round;
            ASSERT_TRUE(*fast == *slow) << "round " << round;
            ++compared;
        } else {
            ++conflicts;
        }
    }
    // Guards the sample itself: if a change to the generator made nearly every round a conflict,
    // or none, the comparisons above would pass while showing little.
    EXPECT_GT(compared, 30);
    EXPECT_GT(conflicts, 10);
    EXPECT_GE(refusals, 0);
}

}  // namespace
}  // namespace xlsx_taint_tests
}  // namespace tressel
