/*
 * Turns the findings about a workbook (cells whose formulas read protected columns, headers kept
 * as text, and lines on what is not kept) into a dialog, and reports whether the user chose to go
 * on. describe() does the grouping, counting and wording without touching a widget; build() lays
 * out that text; show() runs the dialog and reduces the answer to a bool. The counts in the
 * described text decide which sections appear, so wording and layout rest on the same numbers.
 */
#include "viewers/xlsx_taint_audit_dialog.h"

#include "shell/barrier_dialog.h"
#include "shell/theme.h"
#include "viewers/docx_strip_disclosure_dialog.h"
#include "viewers/view_parts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tressel {

namespace {

// The column letters of an address: its leading ASCII letters in upper
// case, or the whole address when it has none.
QString columnLettersOf(const QString& address) {
    // "ab12" gives n = 2 and so "AB"; "12" and "$A$1" begin with no letter and come back whole.
    // The test against 128 keeps out letters beyond ASCII, which isLetter() alone would accept.
    qsizetype n = 0;
    while (n < address.size() && address[n].unicode() < 128 && address[n].isLetter()) {
        ++n;
    }
    return n == 0 ? address : address.left(n).toUpper();
}

// Unlike the shared styledLabel(), this overload takes raw CSS declarations in place of a theme
// style and lets the text wrap. The type of the second argument decides which of the two a call
// reaches.
QLabel* styledLabel(const QString& text, const QString& key, const QString& css) {
    QLabel* label = plainLabel(text, key);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("QLabel { %1 }").arg(css));
    return label;
}

QWidget* gap(int pixels) { return fixedGap(pixels, QStringLiteral("audit_gap")); }

QString cellCount(int count) {
    return count == 1 ? QStringLiteral("1 cell") : QString::number(count) + QStringLiteral(" cells");
}

QWidget* sheetList(const QList<XlsxAuditSheet>& sheets) {
    const QString grey = QStringLiteral("color: %1; font-size: 13px;").arg(cssColor(palette::muted));
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("audit_sheet_list"));
    auto* column = new QVBoxLayout(list);
    // No bottom margin, because each sheet's block already ends with a gap of 10 pixels.
    column->setContentsMargins(12, 10, 12, 0);
    column->setSpacing(0);
    for (const XlsxAuditSheet& sheet : sheets) {
        column->addWidget(styledLabel(sheet.sheet, QStringLiteral("audit_sheet_name"),
                                     QStringLiteral("color: %1; font-size: 14px; font-weight: 700;")
                                         .arg(cssColor(palette::ink))));
        column->addWidget(gap(4));
        for (const XlsxAuditColumn& entry : sheet.columns) {
            auto* row = new QWidget;
            row->setObjectName(QStringLiteral("audit_column_row"));
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 3, 0, 3);
            line->setSpacing(8);
            line->addWidget(styledLabel(entry.label, QStringLiteral("audit_column_label"),
                                       QStringLiteral("color: %1; font-size: 14px;").arg(cssColor(palette::body))),
                            1);
            auto* count = styledLabel(cellCount(entry.count), QStringLiteral("audit_column_count"), grey);
            // The count stays on one line while the label beside it, which has the stretch, takes
            // the remaining width and wraps. Aligned to the top, the count stays level with the
            // first line of a long label.
            count->setWordWrap(false);
            line->addWidget(count, 0, Qt::AlignTop);
            column->addWidget(row);
        }
        column->addWidget(gap(10));
    }
    // The scroll area enlarges this widget when the list is shorter than the box; the stretch
    // takes up the slack, so the rows stay together at the top.
    column->addStretch(1);
    return list;
}

}  // namespace

// One non-empty list is enough. show() does not ask this itself: called with three empty lists it
// would still open a dialog, with a title and buttons but no text.
bool XlsxTaintAuditDialog::isWarranted(const std::vector<TaintedCell>& audit,
                                       const std::vector<XlsxCellAddress>& substitutedLabels,
                                       const QStringList& notKept) {
    return !audit.empty() || !substitutedLabels.empty() || !notKept.isEmpty();
}

// Groups the cells by sheet and then by column letters. B2, B3 and C2 on one sheet become one
// block with two columns, counting 2 and 1.
QList<XlsxAuditSheet> XlsxTaintAuditDialog::bySheetColumn(const std::vector<TaintedCell>& audit) {
    OrderedMap<QString, OrderedMap<QString, XlsxAuditColumn>> grouped;
    for (const TaintedCell& cell : audit) {
        const QString letters = columnLettersOf(cell.cell);
        OrderedMap<QString, XlsxAuditColumn>& columns = grouped[cell.sheet];
        XlsxAuditColumn* column = columns.find(letters);
        // Looked up before it is inserted, so that the label is set only once: the first cell met
        // in a column names it, and header labels of later cells are ignored. With no header
        // label, the letters B give "Column B".
        if (!column) {
            column = &columns[letters];
            column->label = cell.headerLabel ? *cell.headerLabel : QStringLiteral("Column ") + letters;
        }
        ++column->count;
    }
    QList<XlsxAuditSheet> sheets;
    for (const auto& [sheet, columns] : grouped.entries) {
        XlsxAuditSheet block{sheet, {}};
        for (const auto& entry : columns.entries) {
            block.columns.append(entry.second);
        }
        sheets.append(block);
    }
    return sheets;
}

// A1 and B1 on Sheet1 with C1 on Sheet2 read "Sheet1: A1, B1 · Sheet2: C1". An empty input gives
// an empty string.
QString XlsxTaintAuditDialog::frozenHeaderList(const std::vector<XlsxCellAddress>& substitutedLabels) {
    OrderedMap<QString, QStringList> bySheet;
    for (const auto& [sheet, cell] : substitutedLabels) {
        bySheet[sheet].append(cell);
    }
    QStringList groups;
    for (const auto& [sheet, cells] : bySheet.entries) {
        groups.append(sheet + QStringLiteral(": ") + cells.join(QStringLiteral(", ")));
    }
    return groups.join(QStringLiteral(" \u00B7 "));
}

XlsxTaintAuditText XlsxTaintAuditDialog::describe(const std::vector<TaintedCell>& audit,
                                                  const std::vector<XlsxCellAddress>& substitutedLabels,
                                                  const QStringList& notKept) {
    XlsxTaintAuditText text;
    text.notKept = notKept;
    text.sheets = bySheetColumn(audit);
    // Cells are counted per audit entry, but columns per sheet: column B on two sheets counts as
    // two. The singular and plural forms below depend on these counts, so they are settled first.
    text.cells = int(audit.size());
    for (const XlsxAuditSheet& sheet : text.sheets) {
        text.columns += int(sheet.columns.size());
    }
    text.headers = int(substitutedLabels.size());
    // Formula cells take precedence over headers, and both over the not-kept lines, which on their
    // own get the neutral title.
    text.title = text.cells > 0     ? QStringLiteral("Formulas reference protected columns")
                 : text.headers > 0 ? QStringLiteral("Column headers will be kept as text")
                                    : QStringLiteral("Before baking this workbook");
    // One cell can only lie in one column, so the singular sentence names "the column" outright.
    // Several cells may still share a column, which is why the plural sentence checks the column
    // count separately.
    if (text.cells > 0) {
        text.paragraphs.append(
            text.cells == 1
                ? QStringLiteral("1 more cell will also be redacted, in the column below. Its formula reads a column "
                                 "you protected, so its result would give that data away.")
                : QString::number(text.cells) + QStringLiteral(" more cells will also be redacted, in the ") +
                      (text.columns == 1 ? QStringLiteral("column") : QStringLiteral("columns")) +
                      QStringLiteral(" below. Their formulas read columns you protected, so their results would "
                                     "give that data away."));
        text.paragraphs.append(QStringLiteral("Anyone you allow to open ") +
                               (text.columns == 1 ? QStringLiteral("that column") : QStringLiteral("those columns")) +
                               QStringLiteral(" sees ") +
                               (text.cells == 1 ? QStringLiteral("this cell") : QStringLiteral("these cells")) +
                               QStringLiteral(" restored."));
    }
    if (text.headers >= 1) {
        text.headerSentence =
            text.headers == 1
                ? QStringLiteral("1 column header will be kept visible as text; its formula travels encrypted.")
                : QString::number(text.headers) +
                      QStringLiteral(" column headers will be kept visible as text; their formulas travel encrypted.");
        text.headerList = frozenHeaderList(substitutedLabels);
    }
    // The button counts columns, not cells: five cells in two columns give "Redact 2 extra columns
    // and continue". Headers and not-kept lines redact nothing further, so without formula cells
    // it just says "Continue". With cells there is at least one column, so the last branch starts
    // at two.
    if (text.cells == 0) {
        text.confirmLabel = QStringLiteral("Continue");
    } else if (text.columns == 1) {
        text.confirmLabel = QStringLiteral("Redact 1 extra column and continue");
    } else {
        text.confirmLabel = QStringLiteral("Redact ") + QString::number(text.columns) +
                            QStringLiteral(" extra columns and continue");
    }
    return text;
}

// Builds the dialog without running it. Each optional section adds the gap above itself only when
// an earlier section is present, so a dialog with a single section does not open with empty space.
BarrierDialog* XlsxTaintAuditDialog::build(QWidget* context, const std::vector<TaintedCell>& audit,
                                           const std::vector<XlsxCellAddress>& substitutedLabels,
                                           const QStringList& notKept) {
    const XlsxTaintAuditText text = describe(audit, substitutedLabels, notKept);
    auto* dialog = new BarrierDialog(context, QStringLiteral("xlsx_taint_audit_dialog"), text.title);
    dialog->setContentWidth(contentWidth);
    QVBoxLayout* column = dialog->content();
    const QString body = QStringLiteral("color: %1; font-size: 14px;").arg(cssColor(palette::body));
    for (qsizetype i = 0; i < text.paragraphs.size(); ++i) {
        if (i > 0) {
            column->addWidget(gap(6));
        }
        column->addWidget(styledLabel(text.paragraphs[i], QStringLiteral("audit_paragraph"), body));
    }
    if (text.headers >= 1) {
        // Paragraphs exist exactly when there are formula cells, so this separates the header
        // sentence from them.
        if (text.cells > 0) {
            column->addWidget(gap(10));
        }
        column->addWidget(styledLabel(text.headerSentence, QStringLiteral("audit_header_sentence"), body));
        column->addWidget(gap(4));
        column->addWidget(styledLabel(text.headerList, QStringLiteral("audit_header_list"),
                                     QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(palette::muted))));
    }
    if (text.cells > 0) {
        column->addWidget(gap(14));
        auto* box = new QScrollArea;
        box->setObjectName(QStringLiteral("audit_box"));
        // The list follows the width of the box, so long labels wrap; with the horizontal bar
        // switched off, a wider list could not be scrolled into view.
        box->setWidgetResizable(true);
        box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        box->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        box->setStyleSheet(QStringLiteral("QScrollArea#audit_box { border: 1px solid %1; border-radius: 6px; "
                                          "background: %2; }")
                               .arg(cssColor(palette::line), cssColor(palette::paper)));
        // The box takes ownership of the list here.
        box->setWidget(sheetList(text.sheets));
        box->setMinimumHeight(80);
        // The stretch gives spare height to the box, and the minimum of 80 set above keeps some
        // rows in view when space is short; what does not fit is scrolled.
        column->addWidget(box, 1);
    }
    if (!text.notKept.isEmpty()) {
        // Listed as the Word confirmation lists what its admission strips.
        if (text.cells > 0 || text.headers > 0) {
            column->addWidget(gap(14));
        }
        column->addWidget(disclosureLineWidget({DisclosureLine::Kind::heading, kXlsxNotKeptHeading, 0}));
        column->addWidget(gap(6));
        for (const QString& line : text.notKept) {
            column->addWidget(disclosureLineWidget({DisclosureLine::Kind::bullet, line, 0}));
        }
    }
    dialog->addAction(QStringLiteral("Cancel"), QStringLiteral("audit_cancel"), DialogAction::text, 0);
    // show() compares the answer with this 1, so the two numbers must change together.
    dialog->addAction(text.confirmLabel, QStringLiteral("audit_confirm"), DialogAction::confirm, 1);
    return dialog;
}

// The lists are taken by value, so the coroutine keeps its own copies while it is suspended,
// whatever happens to the caller's.
QCoro::Task<bool> XlsxTaintAuditDialog::show(QWidget* context, std::vector<TaintedCell> audit,
                                             std::vector<XlsxCellAddress> substitutedLabels, QStringList notKept) {
    // Without a visible widget to ask from, the answer is no, so that nothing goes ahead unasked.
    if (!context || !context->isVisible()) {
        co_return false;
    }
    BarrierDialog* dialog = build(context, audit, substitutedLabels, notKept);
    const int answer = co_await dialog->exec();
    // Only the confirm answer counts as consent; whatever else exec() returns means no.
    co_return answer == 1;
}

}  // namespace tressel
