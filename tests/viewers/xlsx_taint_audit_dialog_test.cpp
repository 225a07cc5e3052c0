// The spreadsheet taint audit dialog: its texts for every kind of list, the
// grouping by sheet and column, and the answer.
#include "viewers/xlsx_taint_audit_dialog.h"

#include "excel/xlsx_layered_baker.h"
#include "excel/xlsx_test_support.h"
#include "support/async.h"
#include "support/screens.h"
#include "viewer_fixture.h"

#include <QScrollArea>

namespace tressel {
namespace {

// Builds one audit entry in which the third and fourth values are filler, so the cases differ by
// sheet, address and header alone. With no header given, the dialog has to name the column by its
// letter, as in "Column D" for D2.
TaintedCell cell(const QString& sheet, const QString& address, std::optional<QString> header = std::nullopt) {
    return TaintedCell{sheet, address, sheet + "!X", "reads a protected column", std::move(header)};
}

// Each row gives the two inputs of describe() and the wording expected back. The wording turns on
// two separate counts, cells and columns: D2, D3 and D4 on one sheet make "3 more cells" but "the
// column below" and "Redact 1 extra column", while C5 and D9 make two of both. Header labels are
// gathered per sheet in order of first appearance, so Sales B1, Costs A1, Sales C1 reads "Sales:
// B1, C1" and then "Costs: A1".
TEST(XlsxTaintAudit, TextsForEveryKindOfList) {
    const struct {
        const char* name;
        std::vector<TaintedCell> audit;
        std::vector<XlsxCellAddress> labels;
        QString title;
        QStringList paragraphs;
        QString headerSentence;
        QString headerList;
        QString confirm;
    } cases[] = {
        {"one header, no cells",
         {},
         {{"Sales", "B1"}},
         "Column headers will be kept as text",
         {},
         "1 column header will be kept visible as text; its formula travels encrypted.",
         "Sales: B1",
         "Continue"},
        {"one extra cell",
         {cell("Sales", "D7", "Margin")},
         {},
         "Formulas reference protected columns",
         {"1 more cell will also be redacted, in the column below. Its formula reads a column you protected, so its "
          "result would give that data away.",
          "Anyone you allow to open that column sees this cell restored."},
         "",
         "",
         "Redact 1 extra column and continue"},
        {"three cells in one column, headers on two sheets",
         {cell("Sales", "D2"), cell("Sales", "D3"), cell("Sales", "D4")},
         {{"Sales", "B1"}, {"Costs", "A1"}, {"Sales", "C1"}},
         "Formulas reference protected columns",
         {"3 more cells will also be redacted, in the column below. Their formulas read columns you protected, so "
          "their results would give that data away.",
          "Anyone you allow to open that column sees these cells restored."},
         "3 column headers will be kept visible as text; their formulas travel encrypted.",
         QString::fromUtf8("Sales: B1, C1 \xC2\xB7 Costs: A1"),
         "Redact 1 extra column and continue"},
        {"two columns on two sheets",
         {cell("Sales", "C5"), cell("Costs", "D9")},
         {},
         "Formulas reference protected columns",
         {"2 more cells will also be redacted, in the columns below. Their formulas read columns you protected, so "
          "their results would give that data away.",
          "Anyone you allow to open those columns sees these cells restored."},
         "",
         "",
         "Redact 2 extra columns and continue"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(XlsxTaintAuditDialog::isWarranted(c.audit, c.labels));
        const XlsxTaintAuditText text = XlsxTaintAuditDialog::describe(c.audit, c.labels);
        EXPECT_EQ(text.title, c.title);
        EXPECT_EQ(text.paragraphs, c.paragraphs);
        EXPECT_EQ(text.headerSentence, c.headerSentence);
        EXPECT_EQ(text.headerList, c.headerList);
        EXPECT_EQ(text.confirmLabel, c.confirm);
    }
    // With neither tainted cells nor kept headers there is nothing to ask, so no dialog is
    // warranted.
    EXPECT_FALSE(XlsxTaintAuditDialog::isWarranted({}, {}));
}

// C5, c9 and C12 on Sales fall into one column of 3 cells, because the letters are compared in
// upper case. The label is the first header met, "Total"; the later "Other label" does not replace
// it or split the group. The address "12" has no letters and becomes "Column 12". Sheets and
// columns keep the order in which they first appear.
TEST(XlsxTaintAudit, CellsGroupBySheetAndUpperCaseColumn) {
    const std::vector<TaintedCell> audit = {
        cell("Sales", "C5", "Total"), cell("Costs", "B2"), cell("Sales", "c9"), cell("Sales", "AA3"),
        cell("Sales", "C12", "Other label"), cell("Costs", "12"),
    };
    const QList<XlsxAuditSheet> expected = {
        {"Sales", {{"Total", 3}, {"Column AA", 1}}},
        {"Costs", {{"Column B", 1}, {"Column 12", 1}}},
    };
    EXPECT_EQ(XlsxTaintAuditDialog::bySheetColumn(audit), expected);
    const XlsxTaintAuditText text = XlsxTaintAuditDialog::describe(audit, {});
    // Two columns on Sales and two on Costs add up to 4, although the audit lists six cells.
    EXPECT_EQ(text.columns, 4);
    EXPECT_EQ(text.confirmLabel, "Redact 4 extra columns and continue");
}

class AuditDialog : public test::ViewerWindow {};

// The sheet name carries markup on purpose: it has to come back character for character, which
// together with the text format check below shows that names from a workbook are not rendered as
// rich text.
TEST_F(AuditDialog, ListsSheetsAndAnswersOnlyTheConfirmingButtonWithTrue) {
    const std::vector<TaintedCell> audit = {cell("Sales <b>2024</b>", "C5", "Total"), cell("Sales <b>2024</b>", "C9", "Total"),
                                            cell("Costs", "D2")};
    const std::vector<XlsxCellAddress> headers = {{"Sales <b>2024</b>", "C1"}, {"Costs", "D1"}};
    const struct {
        const char* name;
        // The fixture is passed in because press() and clickOutside() are its methods and the
        // table's lambdas capture nothing.
        std::function<void(AuditDialog*)> close;
        bool answer;
    } cases[] = {
        {"confirm", [](AuditDialog* t) { t->press("audit_confirm"); }, true},
        {"cancel", [](AuditDialog* t) { t->press("audit_cancel"); }, false},
        {"outside", [](AuditDialog* t) { t->clickOutside(); }, false},
    };
    for (const auto& c : cases) {
        // The dialog has to be open as soon as show() returns, since the next line looks for it
        // before anything awaits the answer. The pending answer is kept so that the contents can
        // be checked first.
        auto answer = XlsxTaintAuditDialog::show(window.get(), audit, headers);
        ASSERT_NE(dialog(), nullptr) << c.name;
        EXPECT_EQ(dialog()->titleLabel()->text(), "Formulas reference protected columns");
        EXPECT_EQ(labels(dialog(), "audit_sheet_name"), (QStringList{"Sales <b>2024</b>", "Costs"}));
        EXPECT_EQ(labels(dialog(), "audit_column_label"), (QStringList{"Total", "Column D"}));
        EXPECT_EQ(labels(dialog(), "audit_column_count"), (QStringList{"2 cells", "1 cell"}));
        EXPECT_EQ(labels(dialog(), "audit_header_list"),
                  QStringList{QString::fromUtf8("Sales <b>2024</b>: C1 \xC2\xB7 Costs: D1")});
        // Covers every label in the dialog, including those without an object name that the checks
        // above do not reach.
        for (const QLabel* label : dialog()->findChildren<QLabel*>()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
        }
        EXPECT_EQ(dialog()->findChild<QPushButton*>("audit_confirm")->text(), "Redact 2 extra columns and continue");
        // The three rounds open the same dialog, so one picture is enough.
        if (std::string(c.name) == "confirm") {
            test::saveScreen(window.get(), "xlsx_taint_audit_dialog");
        }
        // Closing has to come before the await: nothing else would answer the dialog, and the next
        // round expects dialog() to find its own new one.
        c.close(this);
        EXPECT_EQ(test::await(std::move(answer)), c.answer) << c.name;
    }
}

// Kept headers alone take no further cells away, so there is no list box, no paragraph and no
// column count on the button. Escape counts as a refusal, like cancel and a click outside.
TEST_F(AuditDialog, HeadersOnlyShowNoBox) {
    auto answer = XlsxTaintAuditDialog::show(window.get(), {}, {{"Sales", "B1"}});
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->findChild<QScrollArea*>("audit_box"), nullptr);
    EXPECT_TRUE(labels(dialog(), "audit_paragraph").isEmpty());
    EXPECT_EQ(dialog()->findChild<QPushButton*>("audit_confirm")->text(), "Continue");
    test::saveScreen(window.get(), "xlsx_taint_audit_dialog_headers");
    QTest::keyClick(dialog(), Qt::Key_Escape);
    EXPECT_FALSE(test::await(std::move(answer)));
}

// Runs the audit on a small workbook instead of hand-made entries. Column A is protected and B2
// holds A2*0.1, so its cached 8450 would give away 84500; B2 is the one tainted cell, and the text
// of B1, "Bonus", becomes its column label.
TEST_F(AuditDialog, TheRealTaintPassFeedsTheDialog) {
    const QByteArray workbook = test::oneSheetWorkbook(
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Salary</t></is></c>"
        "<c r=\"B1\" t=\"inlineStr\"><is><t>Bonus</t></is></c></row>"
        "<row r=\"2\"><c r=\"A2\"><v>84500</v></c><c r=\"B2\"><f>A2*0.1</f><v>8450</v></c></row>",
        "Staff");
    const XlsxTaintAudit audit = test::await(XlsxLayeredBaker::audit(workbook, {"Staff!A"}));
    // An assertion, because the dialog checks below mean nothing unless exactly one cell was
    // found.
    ASSERT_EQ(audit.taintedCells.size(), 1u);
    auto answer = XlsxTaintAuditDialog::show(window.get(), audit.taintedCells, audit.clearedCandidates);
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->findChild<QPushButton*>("audit_confirm")->text(), "Redact 1 extra column and continue");
    EXPECT_EQ(labels(dialog(), "audit_column_label"), QStringList{"Bonus"});
    press("audit_confirm");
    EXPECT_TRUE(test::await(std::move(answer)));
}

TEST_F(AuditDialog, ListsWhatTheRedactedCopyDoesNotKeepAsTheWordConfirmationListsWhatItStrips) {
    const QStringList notKept = {"the workbook's protection (and its password)",
                                 "the filter on sheet \"Data\" (the 2 rows it hid are shown)",
                                 "the extension list on sheet \"Data\", with its data validation lists"};
    // Alone: the dialog is warranted for it, under its own title.
    EXPECT_TRUE(XlsxTaintAuditDialog::isWarranted({}, {}, notKept));
    // The title is checked with the list of things not kept as the sole input, where neither cells
    // nor headers can supply another one.
    EXPECT_EQ(XlsxTaintAuditDialog::describe({}, {}, notKept).title, "Before baking this workbook");
    // The list of things not kept has to read the same with and without tainted cells beside it.
    // Both cells lie in column C, so the second round adds a box with a single column.
    for (const bool withCells : {false, true}) {
        SCOPED_TRACE(withCells);
        const std::vector<TaintedCell> audit =
            withCells ? std::vector<TaintedCell>{cell("Data", "C2", "Total"), cell("Data", "C3", "Total")}
                      : std::vector<TaintedCell>{};
        auto answer = XlsxTaintAuditDialog::show(window.get(), audit, {}, notKept);
        ASSERT_NE(dialog(), nullptr);
        EXPECT_EQ(labels(dialog(), "disclosure_heading"), QStringList{kXlsxNotKeptHeading});
        EXPECT_EQ(labels(dialog(), "disclosure_bullet"), notKept);
        for (const QLabel* label : dialog()->findChildren<QLabel*>()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
        }
        // The box belongs to the tainted cells and not to the disclosure, so it is present exactly
        // in the round that has cells.
        EXPECT_EQ(dialog()->findChild<QScrollArea*>("audit_box") != nullptr, withCells);
        test::saveScreen(window.get(), withCells ? "xlsx_taint_audit_dialog_not_kept_with_cells"
                                                 : "xlsx_taint_audit_dialog_not_kept");
        press("audit_confirm");
        EXPECT_TRUE(test::await(std::move(answer)));
    }
}

}  // namespace
}  // namespace tressel
