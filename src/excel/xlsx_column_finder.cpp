/*
 * Finds the columns of each sheet that hold content, reads their labels from row 1, and decides
 * which cells a selected column claims. findColumns and findColumnFields read and parse the file
 * in a background worker and end in columnLocations. Its result also feeds XlsxColumnRowRule,
 * whose stored labels set the first row to redact, and _columnClaim turns that rule's answer into
 * the claiming field for one cell.
 */
#include "excel/xlsx_column_finder.h"

#include "excel/xlsx_work.h"
#include "foundation/refusal_lines.h"
#include "office/office_namespaces.h"
#include "sealing/guarded_worker.h"

#include <map>

namespace tressel {

QString xlsxFieldName(const QString& sheet, const QString& letters) {
    return sheet + QLatin1Char('!') + letters;
}

// Looks at direct children only. A cell that carries just a style, such as one with r and s but no
// child, has no content, so formatting alone does not make a column appear.
bool cellHasContent(pugi::xml_node cell) {
    for (pugi::xml_node child = cell.first_child(); child; child = child.next_sibling()) {
        if (isNamed(child, "v") || isNamed(child, "f") || isNamed(child, "is")) {
            return true;
        }
    }
    return false;
}

XlsxDuziException rowOutOfRangeRefusal(const QString& sheet, const QString& address) {
    return xlsxRefusal(xlsx::notValidWorkbook,
                       {QStringLiteral("sheet \"%1\" cell %2 has a row number beyond the range Tressel can read")
                            .arg(quotedInput(sheet), address)});
}

std::vector<ColumnLocation> XlsxColumnFinder::columnLocations(const XlsxWorkbook& workbook) {
    std::vector<ColumnLocation> locations;
    for (const XlsxSheet& sheet : workbook.sheets()) {
        // column number -> (letters, label)
        std::map<int, std::pair<QString, std::optional<QString>>> columns;
        // The same entries by column number.
        std::vector<std::pair<QString, std::optional<QString>>*> byNumber;
        XlsxWorkTally tally;
        forEachRow(sheet.document->document_element(), [&](pugi::xml_node row) {
            for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
                // Counted before anything is skipped, so cells without content add to the work
                // too.
                tally.add();
                if (!isNamed(cell, "c") || !cellHasContent(cell)) {
                    continue;
                }
                // The address is demanded only once the cell is known to hold content; an empty
                // cell without one has already been passed over.
                const pugi::xml_attribute r = cell.attribute("r");
                if (!r) {
                    throw xlsxRefusal(xlsx::cellsWithoutAddresses, {QStringLiteral("sheet \"%1\"").arg(quotedInput(sheet.name))});
                }
                std::optional<CellPosition> split = readCellRef(std::string_view(r.value()));
                if (!split) {
                    // The split's own refusal, worded for the sheet when the row is too large.
                    try {
                        const CellRef ref = splitCellRef(std::string_view(r.value()));
                        split = CellPosition{columnNumber(ref.letters), ref.row};
                    } catch (const CellRefError& error) {
                        if (error.rowOutOfRange()) {
                            throw rowOutOfRangeRefusal(sheet.name, error.address());
                        }
                        throw;
                    }
                }
                // byNumber gives direct access by column number, sparing a map search per cell.
                // Its pointers stay valid while columns grows, because std::map does not move its
                // entries.
                if (size_t(split->column) >= byNumber.size()) {
                    byNumber.resize(size_t(split->column) + 1, nullptr);
                }
                auto*& entry = byNumber[size_t(split->column)];
                if (!entry) {
                    entry = &columns[split->column];
                    // The letters come from the number, not from the cell's own address, so a
                    // column has one spelling however its cells write it.
                    entry->first = columnLetters(split->column);
                }
                auto& column = *entry;
                if (split->row == 1) {
                    const std::optional<QString> text = workbook.cellDisplayString(cell, sheet.name);
                    const QString label = text ? text->trimmed() : QString();
                    // Text that is only white space leaves the column without a label. If row 1
                    // holds the same column twice, the last text that is not empty wins.
                    if (!label.isEmpty()) {
                        column.second = label;
                    }
                }
            }
        });
        // The map runs in ascending column number, which puts B before AA; sorting by letters
        // would not.
        for (auto& [number, column] : columns) {
            locations.push_back({sheet.name, column.first, column.second});
        }
    }
    return locations;
}

std::vector<ColumnLocation> XlsxColumnFinder::columnLocationsFromBytes(const QByteArray& bytes) {
    // One meter spans both the parsing and the column scan, so they draw on the same budget.
    return withXlsxWorkMeter(xlsx_work::kAdmissionBudget, "Excel admission", [&] {
        const XlsxWorkbook workbook = XlsxWorkbook::parse(bytes, true);
        return columnLocations(workbook);
    });
}

QCoro::Task<std::vector<ColumnLocation>> findColumnFields(QString path) {
    // The path is captured by copy because the work runs on another thread, and the file is read
    // there as well.
    auto work = [path] { return XlsxColumnFinder::columnLocationsFromBytes(readXlsxWorkbookFile(path)); };
    co_return co_await runInBackground(std::move(work));
}

QCoro::Task<QStringList> findColumns(QString path) {
    const std::vector<ColumnLocation> locations = co_await findColumnFields(std::move(path));
    QStringList names;
    for (const ColumnLocation& location : locations) {
        names.append(xlsxFieldName(location.sheet, location.column));
    }
    co_return names;
}

XlsxColumnRowRule XlsxColumnRowRule::of(const std::vector<ColumnLocation>& locations) {
    XlsxColumnRowRule rule;
    for (const ColumnLocation& location : locations) {
        // Columns without a label are stored too, with an absent value, so labels lists every
        // column found.
        rule.labels[location.sheet].insert(location.column, location.headerLabel);
    }
    return rule;
}

XlsxColumnRowRule XlsxColumnRowRule::of(const XlsxWorkbook& workbook) {
    return of(XlsxColumnFinder::columnLocations(workbook));
}

// An unknown sheet, an unknown column and a column without a label all give the same absent
// result.
std::optional<QString> XlsxColumnRowRule::labelOf(const QString& sheet, const QString& letters) const {
    const auto sheetLabels = labels.constFind(sheet);
    if (sheetLabels == labels.cend()) {
        return std::nullopt;
    }
    const auto label = sheetLabels->constFind(letters);
    return label != sheetLabels->cend() ? *label : std::nullopt;
}

// With a label in C1, redaction of column C starts at C2; without one, C1 is data and is redacted
// as well.
int XlsxColumnRowRule::minRow(const QString& sheet, const QString& letters) const {
    return labelOf(sheet, letters).has_value() ? 2 : 1;
}

XlsxColumnClaim XlsxColumnRowRule::claim(const QString& sheet, const QString& letters, std::int64_t row,
                                         bool hasFormula) const {
    if (row >= minRow(sheet, letters)) {
        return XlsxColumnClaim::redact;
    }
    // Reached for the header cell of a labelled column. Plain header text is left alone, while a
    // header computed by a formula is only a candidate, which _columnClaim settles.
    return hasFormula ? XlsxColumnClaim::labelCandidate : XlsxColumnClaim::none;
}

std::pair<std::optional<QString>, bool> _columnClaim(bool hasFormula, const QString& letters, std::int64_t row,
                                                     const XlsxColumnRowRule& rowRule,
                                                     const std::optional<QString>& field, const QString& sheet,
                                                     bool isClearedCandidate) {
    if (!field) {
        return {std::nullopt, false};
    }
    switch (rowRule.claim(sheet, letters, row, hasFormula)) {
    case XlsxColumnClaim::none:
        return {std::nullopt, false};
    case XlsxColumnClaim::redact:
        return {field, false};
    case XlsxColumnClaim::labelCandidate:
        // A formula header is claimed only if the caller has cleared it. If C1 on Products is a
        // labelled formula cell, the result is Products!C with true when cleared, and no claim
        // otherwise.
        if (isClearedCandidate) {
            return {field, true};
        }
        return {std::nullopt, false};
    }
    // The switch handles all three claims, so only a value outside the enum would come here.
    return {std::nullopt, false};
}

}  // namespace tressel
