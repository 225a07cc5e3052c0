#pragma once

// Before a layered duzi of a workbook: the formula cells that will also be
// redacted because they read protected columns, the header cells of
// protected columns that stay readable as text, and what the redacted copy
// does not keep of the workbook. The sender accepts the extra
// redactions or stops.
#include "excel/xlsx_taint.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <utility>
#include <vector>

class QWidget;

namespace tressel {

class BarrierDialog;

// One column of the list: the text shown for it and how many of its cells
// are redacted.
struct XlsxAuditColumn {
    QString label;
    int count = 0;
    bool operator==(const XlsxAuditColumn&) const = default;
};

// The list block of one sheet, columns in first-seen order.
struct XlsxAuditSheet {
    QString sheet;
    QList<XlsxAuditColumn> columns;
    bool operator==(const XlsxAuditSheet&) const = default;
};

// Every text of the dialog for one pair of lists.
struct XlsxTaintAuditText {
    int cells = 0;
    int columns = 0;
    int headers = 0;
    QString title;
    QStringList paragraphs;  // the two paragraphs about extra cells, or none
    QString headerSentence;  // empty without header cells
    QString headerList;
    QList<XlsxAuditSheet> sheets;
    QStringList notKept;  // what the redacted copy does not keep, a bullet each
    QString confirmLabel;
};

using XlsxCellAddress = std::pair<QString, QString>;  // sheet, cell

// The heading over what the redacted copy does not keep.
inline const QString kXlsxNotKeptHeading =
    QStringLiteral("The redacted copy does not keep these, and opening it with keys does not bring them back:");

class XlsxTaintAuditDialog {
public:
    static constexpr int contentWidth = 460;

    // True when any list has anything.
    static bool isWarranted(const std::vector<TaintedCell>& audit, const std::vector<XlsxCellAddress>& substitutedLabels,
                            const QStringList& notKept = {});

    // The extra cells grouped by sheet, then by column letters (folded to
    // upper case), both in first-seen order.
    static QList<XlsxAuditSheet> bySheetColumn(const std::vector<TaintedCell>& audit);

    // "Sheet: A1, B1 · Other: C1".
    static QString frozenHeaderList(const std::vector<XlsxCellAddress>& substitutedLabels);

    static XlsxTaintAuditText describe(const std::vector<TaintedCell>& audit,
                                       const std::vector<XlsxCellAddress>& substitutedLabels,
                                       const QStringList& notKept = {});

    // The dialog over the window of `context`, not yet opened. Its answer is
    // 1 for the confirming button, 0 for "Cancel".
    static BarrierDialog* build(QWidget* context, const std::vector<TaintedCell>& audit,
                                const std::vector<XlsxCellAddress>& substitutedLabels,
                                const QStringList& notKept = {});

    // Opens the dialog; true for the confirming button, false for "Cancel",
    // an outside click or Escape. False at once when `context` is not on
    // screen.
    static QCoro::Task<bool> show(QWidget* context, std::vector<TaintedCell> audit,
                                  std::vector<XlsxCellAddress> substitutedLabels, QStringList notKept = {});
};

}  // namespace tressel
