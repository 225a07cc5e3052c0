/*
 * Checks the formula scanner that extracts cell references and reports whatever it cannot resolve
 * to fixed cells. A parse returns both the references and a list of problems, and a formula is
 * clean when that list is empty. The cases cover the function name lists, the row and column
 * extents of each reference form, and a table pairing formulas with their first problem.
 */
#include "excel/xlsx_formula_refs.h"

#include <gtest/gtest.h>

namespace tressel {
namespace {

// An empty result means clean. Later problems are dropped, so expectations depend on the scanner's
// left-to-right order.
QString problemOf(const QString& formula) {
    const FormulaParseResult result = parseFormulaRefs(formula);
    return result.problems.isEmpty() ? QString() : result.problems.first();
}

TEST(FormulaRefs, NameListsHoldTheReviewedCounts) {
    EXPECT_EQ(xlsxAllowedFunctionNames().size(), 503);
    EXPECT_EQ(xlsxFutureFunctionNames().size(), 152);
    // These names are known as future functions but left out of the allowed list, so the _xlfn.
    // prefix must not get them accepted.
    for (const char* refused : {"FIELDVALUE", "PQSOURCE", "PYTHON_STR", "PYTHON_TYPE", "PYTHON_TYPENAME",
                                "QUERYSTRING", "WEBSERVICE"}) {
        EXPECT_TRUE(xlsxFutureFunctionNames().contains(refused)) << refused;
        EXPECT_FALSE(xlsxAllowedFunctionNames().contains(refused)) << refused;
        EXPECT_EQ(problemOf(QStringLiteral("_xlfn.%1(1)").arg(QLatin1String(refused))),
                  QStringLiteral("unknown or user-defined function: _xlfn.%1").arg(QLatin1String(refused)));
    }
}

TEST(FormulaRefs, ReferencesAndTheirExtents) {
    const FormulaParseResult sum = parseFormulaRefs("SUM(A1:B3)");
    ASSERT_TRUE(sum.isClean());
    ASSERT_EQ(sum.refs.size(), 1u);
    // Extents are 1-based and include both ends: A1:B3 covers columns 1 to 2 and rows 1 to 3.
    EXPECT_EQ(sum.refs[0].columns(), (RefExtent{1, 2}));
    EXPECT_EQ(sum.refs[0].rows(), (RefExtent{1, 3}));

    const FormulaRef abs = parseFormulaRefs("$A$1").refs.at(0);
    EXPECT_TRUE(abs.colAbsolute && abs.rowAbsolute);
    const FormulaRef rowOnly = parseFormulaRefs("A$1").refs.at(0);
    EXPECT_TRUE(!rowOnly.colAbsolute && rowOnly.rowAbsolute);

    const FormulaRef column = parseFormulaRefs("Sheet2!C:C").refs.at(0);
    EXPECT_EQ(column.sheet, QStringLiteral("Sheet2"));
    // A whole-column reference has no row bounds, so it must overlap every row.
    EXPECT_EQ(column.rows(), RefExtent::all());
    EXPECT_EQ(column.columns(), (RefExtent{3, 3}));

    EXPECT_EQ(parseFormulaRefs("'Q1 Data'!B2").refs.at(0).sheet, QStringLiteral("Q1 Data"));
    for (const char* rows : {"3:5", "$3:$5"}) {
        const FormulaRef whole = parseFormulaRefs(rows).refs.at(0);
        EXPECT_TRUE(whole.wholeRow);
        EXPECT_EQ(whole.columns(), RefExtent::all());
        EXPECT_EQ(whole.rows(), (RefExtent{3, 5}));
    }
    // Corners may come in any order and are sorted, so B3:A1 gives rows 1 to 3. In A1:C one end
    // has no row, which opens the whole row range.
    EXPECT_EQ(parseFormulaRefs("B3:A1").refs.at(0).rows(), (RefExtent{1, 3}));
    EXPECT_EQ(parseFormulaRefs("A1:C").refs.at(0).rows(), RefExtent::all());
    // Letters are base-26 digits from A=1: 24*676 + 6*26 + 4 = 16384, the last column of the grid.
    EXPECT_EQ(FormulaRef::colNumber(u"XFD"), 16384);
    EXPECT_EQ(FormulaRef::colNumber(u""), 0);

    // Doubled quotes are an escaped quote inside the literal, so A1 is text here and C1 is the one
    // reference.
    const FormulaParseResult quoted = parseFormulaRefs("\"say \"\"A1\"\" \"&C1");
    ASSERT_TRUE(quoted.isClean());
    ASSERT_EQ(quoted.refs.size(), 1u);
    EXPECT_EQ(quoted.refs[0].col, QStringLiteral("C"));
}

TEST(FormulaRefs, CleanAndRefusedFormulas) {
    struct Case {
        const char* formula;
        const char* problem;  // empty: clean
    };
    // LOG10 would also fit a cell address, so the following parenthesis has to make it a function.
    // The plus in 1.5E+3 belongs to the number, and TRUE is matched in any case. A bare SUM passed
    // as an argument is treated as a name, since nothing calls it. GROUPBY is accepted bare but
    // refused with the prefix. Table1[Amount] reports the name because it comes before the
    // bracket. Quoted sheet names are inspected too, which exposes external books and 3-D spans.
    const Case cases[] = {
        {"", ""},
        {"LOG10(A1)", ""},
        {"TRUE+false", ""},
        {".5+1.5E+3", ""},
        {"SUM({1,2;3,4})", ""},
        {"_XLFN.XLOOKUP(A1,B:B,C:C)", ""},
        {"_xlfn._xlws.sort(A1:A3)", ""},
        {"GROUPBY(A1:A2,B1:B2,SUM)", "unresolvable name: SUM"},
        {"GROUPBY(A1,B1,C1)", ""},
        {"_XLFN.GROUPBY(A1)", "unknown or user-defined function: _XLFN.GROUPBY"},
        {"A1B", "unresolvable name: A1B"},
        {"Sales*2", "unresolvable name: Sales"},
        {"\"open", "unterminated string literal"},
        {"Table1[Amount]", "unresolvable name: Table1"},
        {"[@Amount]*2", "structured or external reference"},
        {"[1]Sheet1!A1", "structured or external reference"},
        {"A1#", "spilled range or error literal"},
        {"#REF!", "spilled range or error literal"},
        {"'[Book.xlsx]Prices'!A1", "external workbook reference: '[Book.xlsx]Prices'!A1"},
        {"'Jan:Mar'!A1", "3-D sheet span: 'Jan:Mar'!A1"},
        {"INDIRECT(B1)", "unknown or user-defined function: INDIRECT"},
        {"OFFSET(A1,1,1)", "unknown or user-defined function: OFFSET"},
        {"_XLFN._XLWS.PY(1)", "unknown or user-defined function: _XLFN._XLWS.PY"},
        {"_XLFN.WEBSERVICE(A1)", "unknown or user-defined function: _XLFN.WEBSERVICE"},
        {"@A1", "unrecognized character: @"},
        {"!", "unrecognized character: !"},
        {"A1:(B2)", "range operator with non-literal endpoints"},
        {"3:5x", "malformed row reference: 3:5"},
        {"$", "unrecognized token: $"},
        {"A99999999999999999999", "row number beyond the worksheet grid: A99999999999999999999"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(problemOf(QString::fromUtf8(c.formula)), QString::fromUtf8(c.problem)) << c.formula;
    }
    // References before the problem are kept.
    const FormulaParseResult partial = parseFormulaRefs("A1+B2+Name");
    // A1 and B2 are kept and Name is the problem, so callers must check isClean before taking refs
    // as the full list.
    EXPECT_EQ(partial.refs.size(), 2u);
    EXPECT_FALSE(partial.isClean());
}

}  // namespace
}  // namespace tressel
