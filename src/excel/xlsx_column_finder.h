#pragma once

// The data columns of a workbook with their header labels, the field name of
// a column, and the rule that decides which header cells are labels.

#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_workbook.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>
#include <utility>
#include <vector>

namespace tressel {

struct ColumnLocation {
    QString sheet;
    QString column;                     // letters, e.g. C or AB
    std::optional<QString> headerLabel; // trimmed row-1 text, when not empty

    bool operator==(const ColumnLocation&) const = default;
};

// "<sheet>!<letters>", e.g. Products!C.
QString xlsxFieldName(const QString& sheet, const QString& letters);

class XlsxColumnFinder {
public:
    // Sheet by sheet in workbook order, columns left to right. Throws
    // XlsxDuziException, or CellRefError for an address that does not split.
    static std::vector<ColumnLocation> columnLocations(const XlsxWorkbook& workbook);
    // Parses with the strip of unsafe constructs, then columnLocations.
    static std::vector<ColumnLocation> columnLocationsFromBytes(const QByteArray& bytes);
};

// The columns of the workbook file at `path`; reading and parsing run in a
// one-shot worker.
QCoro::Task<std::vector<ColumnLocation>> findColumnFields(QString path);
// Their field names, in the same order.
QCoro::Task<QStringList> findColumns(QString path);

enum class XlsxColumnClaim { none, redact, labelCandidate };

class XlsxColumnRowRule {
public:
    static XlsxColumnRowRule of(const XlsxWorkbook& workbook);
    static XlsxColumnRowRule of(const std::vector<ColumnLocation>& locations);

    // The header label of a column, which its redacted cells show in place
    // of the redaction mark when they keep one; absent when it has none.
    std::optional<QString> labelOf(const QString& sheet, const QString& letters) const;

    // 2 when the column has a header label, else 1.
    int minRow(const QString& sheet, const QString& letters) const;
    XlsxColumnClaim claim(const QString& sheet, const QString& letters, std::int64_t row, bool hasFormula) const;

    // sheet -> letters -> header label (absent when none).
    QHash<QString, QHash<QString, std::optional<QString>>> labels;
};

// The claim of a selected column (`field`, absent when the cell's column is
// not selected) on one cell: the claiming field, and whether its placeholder
// shows the column's label in place of the redaction mark.
std::pair<std::optional<QString>, bool> _columnClaim(bool hasFormula, const QString& letters, std::int64_t row,
                                                     const XlsxColumnRowRule& rowRule,
                                                     const std::optional<QString>& field, const QString& sheet,
                                                     bool isClearedCandidate);

// Whether a cell element holds a value, a formula or an inline string.
bool cellHasContent(pugi::xml_node cell);

// Calls `onRow` for every `row` element at any depth below `root`, in
// document order, without recursion.
template <typename Fn>
void forEachRow(pugi::xml_node root, Fn&& onRow) {
    walkXmlNodes(root, [&](pugi::xml_node current) {
        if (current != root && isNamed(current, "row")) {
            onRow(current);
        }
        return true;
    });
}

// A CellRefError of an address whose row number is beyond reading, worded as
// a refusal naming the sheet and the cell.
XlsxDuziException rowOutOfRangeRefusal(const QString& sheet, const QString& address);

}  // namespace tressel
