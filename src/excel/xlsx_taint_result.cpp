/*
 * Turns the state of a taint scan into a compact result, or refuses by exception when a position
 * holds two or more fields. Result cells carry a packed position and indices into string tables
 * held once, and the accessors rebuild addresses, reasons and labels from those on request. Cells
 * are emitted in the order of the scan's formula cells, and the lookups binary-search them by
 * sheet, then row, then column, so neither side's order can change alone.
 */
#include "excel/xlsx_taint.h"

#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_taint_internal.h"
#include "foundation/refusal_lines.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace tressel {

namespace {

// Appends in place, without a temporary string. The longest 64-bit value, -9223372036854775808,
// has 20 characters, so the conversion always fits the buffer. to_chars writes no terminator,
// which is why the length comes from the end pointer.
void appendNumber(QString& text, std::int64_t number) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    text.append(QLatin1String(digits, qsizetype(end - digits)));
}

}  // namespace

namespace taint {

// Relies on two sorted inputs: formulaCells ascending by order(), and seeded ascending by position
// key. Both are binary-searched here, so unsorted input would silently miss cells.
TaintResult finishTaint(const Scan& scan, const XlsxColumnRowRule& rowRule) {
    // Conflicts: positions holding two or more fields.
    std::vector<Position> conflicts;
    for (size_t sheet = 0; sheet < scan.taint.sheets.size(); ++sheet) {
        for (const auto& [column, data] : scan.taint.sheets[sheet].entries) {
            for (const auto& [row, fields] : data.rows.entries) {
                if (fields.size() >= 2) {
                    conflicts.push_back({int(sheet), column, row});
                }
            }
        }
    }
    if (!conflicts.empty()) {
        // The walk above goes column by column, while the refusal should read row by row: with
        // conflicts at A3 and B2 of one sheet, B2 is listed first.
        std::sort(conflicts.begin(), conflicts.end(), [](const Position& a, const Position& b) {
            return std::tie(a.sheet, a.row, a.column) < std::tie(b.sheet, b.row, b.column);
        });
        // A shared formula's followers all quote their master's text: each
        // formula is quoted cut, and the lines past the listed ones counted.
        RefusalLines lines;
        const QString more = QStringLiteral(" more cells depend on more than one protected field");
        for (const Position& p : conflicts) {
            // The line is handed over as a callable, not a ready string, so the lookups and
            // quoting inside happen only if add calls it.
            lines.add(
                [&] {
                    QString address = colLetters(p.column) + QString::number(p.row);
                    QString formula;
                    const std::uint64_t wanted = FormulaCell::at(p.sheet, p.column, p.row).order();
                    const auto cell = std::lower_bound(
                        scan.formulaCells.begin(), scan.formulaCells.end(), wanted,
                        [](const FormulaCell& c, std::uint64_t at) { return c.order() < at; });
                    // lower_bound gives the first cell not below the wanted order, so equality
                    // must still be checked. A position without a formula keeps its plain address,
                    // and the " =" part is left out.
                    if (cell != scan.formulaCells.end() && cell->order() == wanted) {
                        if (const std::string_view written = scan.writtenAddressOf(*cell); !written.empty()) {
                            address = quotedInput(written);
                        }
                        formula = quotedInput(scan.formulaOf(*cell));
                    }
                    QStringList names;
                    // The dereference needs no null check, since p was collected from this same
                    // taint state with at least two fields.
                    for (int field : *scan.taint.fieldsAt(p)) {
                        names.append(quotedInput(scan.fieldNames[size_t(field)]));
                    }
                    // Sorting by name makes the message independent of how the fields are
                    // numbered.
                    std::sort(names.begin(), names.end());
                    return quotedInput(scan.sheetNames[size_t(p.sheet)]) + QLatin1Char('!') + address +
                           (formula.isEmpty() ? QString() : QStringLiteral(" =") + formula) +
                           QStringLiteral(" \u2192 fields: ") + names.join(QStringLiteral(", "));
                },
                more);
        }
        throw XlsxDuziException(xlsx::multiFieldFormula, xlsx::multiFieldMessage, lines.lines());
    }

    // The reason log by position, each position's in the order recorded.
    const std::vector<ReasonLog::Entry>& reasonEntries = scan.taint.reasons.entries();
    // Sorts indices, leaving the log itself untouched. Entries with keys 9, 4, 9 give the order 1,
    // 0, 2.
    std::vector<std::uint32_t> reasonOrder(reasonEntries.size());
    for (size_t i = 0; i < reasonOrder.size(); ++i) {
        reasonOrder[i] = std::uint32_t(i);
    }
    // Stability matters: the search below takes the first matching entry of a position, which must
    // be the earliest recorded.
    std::stable_sort(reasonOrder.begin(), reasonOrder.end(), [&](std::uint32_t a, std::uint32_t b) {
        return reasonEntries[a].key < reasonEntries[b].key;
    });

    // A formula cell's field when it is tainted (and not a seed), else -1.
    // The tainted cells are counted first, so that the result is built at
    // its size rather than grown, and no list of them is held beside it
    // and the taint state (a column read by millions of formula cells).
    const auto taintedField = [&](const FormulaCell& cell) {
        const Position p{cell.sheetIndex(), cell.column(), cell.row()};
        const TaintState::Fields* fields = scan.taint.fieldsAt(p);
        if (!fields || fields->empty() ||
            std::binary_search(scan.seeded.begin(), scan.seeded.end(), keyOf(p))) {
            return -1;
        }
        // One field is all there can be, because positions with more have already led to the
        // throw.
        return fields->front();
    };
    size_t taintedCount = 0;
    for (const FormulaCell& cell : scan.formulaCells) {
        if (taintedField(cell) >= 0) {
            ++taintedCount;
        }
    }

    TaintResult result;
    result.sheetNames = scan.sheetNames;
    result.fieldNames = scan.fieldNames;
    // A cell's reason number indexes this list, so its order must agree with the numbers in the
    // reason log.
    result.reasonTexts = columnReasonTexts(scan);
    result.cells.reserve(taintedCount);
    // The header label of each column, looked up once per sheet and column.
    std::unordered_map<std::uint64_t, std::int32_t> labels;
    for (const FormulaCell& cell : scan.formulaCells) {
        const int field = taintedField(cell);
        if (field < 0) {
            continue;
        }
        const Position p{cell.sheetIndex(), cell.column(), cell.row()};
        TaintResult::Cell packed;
        packed.position = keyOf(p);
        packed.field = std::uint32_t(field);
        // The address as written, kept only when it is not the plain one.
        if (const std::string_view written = scan.writtenAddressOf(cell); !written.empty()) {
            // The index is read before the push, so it is the slot the new string takes.
            packed.written = std::int32_t(result.writtenAddresses.size());
            result.writtenAddresses.push_back(utf8(written));
        }
        const std::uint64_t key = packed.position;
        // Walks the run of entries that share this position and stops at the first one for the
        // cell's own field.
        for (auto at = std::lower_bound(reasonOrder.begin(), reasonOrder.end(), key,
                                        [&](std::uint32_t entry, std::uint64_t k) { return reasonEntries[entry].key < k; });
             at != reasonOrder.end() && reasonEntries[*at].key == key; ++at) {
            const ReasonLog::Entry& reason = reasonEntries[*at];
            if (reason.field == field) {
                packed.reason = ReasonLog::reasonOf(reason);
                packed.reasonSource = scan.taint.reasons.sourceOf(reason);
                break;
            }
        }
        // Row 0 stands for the whole column here, so all cells of a column share one key.
        const std::uint64_t labelKey = keyOf({cell.sheetIndex(), cell.column(), 0});
        auto label = labels.find(labelKey);
        if (label == labels.end()) {
            std::optional<QString> text =
                rowRule.labelOf(scan.sheetNames[size_t(cell.sheetIndex())], colLetters(cell.column()));
            // A missing label is cached as -1 too, so a column without one is not looked up again.
            std::int32_t index = -1;
            if (text) {
                index = std::int32_t(result.labels.size());
                result.labels.push_back(std::move(text));
            }
            label = labels.emplace(labelKey, index).first;
        }
        packed.label = label->second;
        result.cells.push_back(packed);
    }
    // A candidate is cleared when its position ended up with no field.
    for (const LabelCandidate& candidate : scan.labelCandidates) {
        const TaintState::Fields* fields = scan.taint.fieldsAt({candidate.sheetIndex, candidate.column, candidate.row});
        if (!fields || fields->empty()) {
            result.clearedCandidates[candidate.sheetName].push_back(candidate.address);
        }
    }
    return result;
}

// One text per selected column, numbered straight through the sheets: if the first sheet has two
// columns, the next sheet's first column is 2. Both values go into a single arg call, so a "%2"
// inside a sheet name is not replaced.
std::vector<QString> columnReasonTexts(const Scan& scan) {
    std::vector<QString> texts;
    for (const auto& [selectedSheet, columns] : scan.selection) {
        for (const Scan::SelectedColumn& column : columns) {
            texts.push_back(QStringLiteral("formula references %1!%2").arg(selectedSheet, column.letters));
        }
    }
    return texts;
}

}  // namespace taint

int TaintResult::sheetOf(const Cell& cell) const {
    return taint::positionOf(cell.position).sheet;
}

QString TaintResult::address(const Cell& cell) const {
    if (cell.written >= 0) {
        return writtenAddresses[size_t(cell.written)];
    }
    const taint::Position p = taint::positionOf(cell.position);
    QString text = colLetters(p.column);
    appendNumber(text, p.row);
    return text;
}

// Zero and above index the column texts, kTaintedCellReason builds a text from the source cell,
// and other values mean no reason. That constant must stay negative, or the first test would take
// it as an index.
QString TaintResult::reason(const Cell& cell) const {
    if (cell.reason >= 0) {
        return reasonTexts[size_t(cell.reason)];
    }
    if (cell.reason != kTaintedCellReason) {
        return {};
    }
    const taint::Position source = taint::positionOf(cell.reasonSource);
    const QString& sheet = sheetNames[size_t(source.sheet)];
    const QString& name = field(cell);
    QString text;
    // The fixed wording takes 36 characters, leaving 12 for the address; XFD1048576 needs 10.
    text.reserve(48 + sheet.size() + name.size());
    text.append(QLatin1String("formula references tainted cell "));
    text.append(sheet);
    text.append(QLatin1Char('!'));
    text.append(colLetters(source.column));
    appendNumber(text, source.row);
    text.append(QLatin1String(" ("));
    text.append(name);
    text.append(QLatin1Char(')'));
    return text;
}

// A negative label index becomes nullopt.
TaintedCell TaintResult::taintedCell(const Cell& cell) const {
    return {sheetNames[size_t(sheetOf(cell))], address(cell), field(cell), reason(cell),
            cell.label >= 0 ? labels[size_t(cell.label)] : std::nullopt};
}

std::vector<TaintedCell> TaintResult::taintedCells() const {
    std::vector<TaintedCell> list;
    list.reserve(cells.size());
    for (const Cell& cell : cells) {
        list.push_back(taintedCell(cell));
    }
    return list;
}

// Returns a half-open range into cells, valid while cells is unchanged. With cells on sheets 0, 0,
// 2, 2, 2, index 2 gives elements 2 up to 5, and index 1 gives an empty range at 2.
std::pair<const TaintResult::Cell*, const TaintResult::Cell*> TaintResult::cellsOfSheet(int sheetIndex) const {
    const auto first = std::partition_point(cells.begin(), cells.end(),
                                            [&](const Cell& cell) { return sheetOf(cell) < sheetIndex; });
    const auto last =
        std::partition_point(first, cells.end(), [&](const Cell& cell) { return sheetOf(cell) == sheetIndex; });
    return {cells.data() + (first - cells.begin()), cells.data() + (last - cells.begin())};
}

// Null means no tainted formula cell is there; seeded cells were left out of the result, so they
// give null as well.
const QString* TaintResult::fieldAt(int sheetIndex, std::int64_t column, std::int64_t row) const {
    const auto [first, last] = cellsOfSheet(sheetIndex);
    const auto order = [](const Cell& cell) {
        const taint::Position p = taint::positionOf(cell.position);
        // Row comes before column, matching the order of cells within a sheet; swapping them would
        // break the search.
        return std::make_pair(p.row, p.column);
    };
    const Cell* at = std::lower_bound(first, last, std::make_pair(row, column),
                                      [&](const Cell& cell, const auto& wanted) { return order(cell) < wanted; });
    return at != last && order(*at) == std::make_pair(row, column) ? &field(*at) : nullptr;
}

// The address is parsed to a position, not compared with the written addresses. An unknown sheet
// and an unreadable address give the same null as an untainted cell.
const QString* TaintResult::fieldAt(const QString& sheet, const QString& address) const {
    const auto named = std::find(sheetNames.begin(), sheetNames.end(), sheet);
    const std::optional<CellPosition> position = readCellRef(address.toStdString());
    if (named == sheetNames.end() || !position) {
        return nullptr;
    }
    return fieldAt(int(named - sheetNames.begin()), position->column, position->row);
}

}  // namespace tressel
