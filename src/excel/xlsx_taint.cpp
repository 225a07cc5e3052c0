#include "excel/xlsx_taint.h"

#include "excel/xlsx_duzi_exception.h"
#include "word/word_namespaces.h"

#include <algorithm>

namespace tressel {

namespace {

constexpr std::int64_t kMaxRow = 1048576;
constexpr std::int64_t kMaxColumn = 16384;
// Positions pack into 64 bits: 14 bits of sheet, 15 of column, 35 of row.
constexpr std::int64_t kMaxPackedRow = (std::int64_t(1) << 35) - 1;

QString formulaText(pugi::xml_node formula) {
    std::string text;
    pugi::xml_node current = formula.first_child();
    while (current && current != formula) {
        if (current.type() == pugi::node_pcdata || current.type() == pugi::node_cdata) {
            text += current.value();
        }
        if (current.first_child()) {
            current = current.first_child();
            continue;
        }
        while (current != formula && !current.next_sibling()) {
            current = current.parent();
        }
        if (current == formula) {
            break;
        }
        current = current.next_sibling();
    }
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

struct SpanSource {
    QString address;
    std::int64_t column = 0;
    std::int64_t row = 0;
    QString formula;
    std::vector<FormulaRef> refs;
};

struct Span {
    SpanSource source;
    QString range;
    bool shared = false;
};

struct Follower {
    QString address;
    std::int64_t column = 0;
    std::int64_t row = 0;
    QString si;
};

struct Rect {
    std::int64_t firstColumn, lastColumn, firstRow, lastRow;
    std::int64_t cellCount() const { return (lastColumn - firstColumn + 1) * (lastRow - firstRow + 1); }
};

std::optional<Rect> parseRect(const QString& range) {
    const QStringList pieces = range.split(QLatin1Char(':'));
    if (pieces.size() >= 3) {
        return std::nullopt;
    }
    try {
        const CellRef first = splitCellRef(pieces.first());
        const CellRef last = splitCellRef(pieces.last());
        const std::int64_t c1 = columnNumber(first.letters);
        const std::int64_t c2 = columnNumber(last.letters);
        return Rect{std::min(c1, c2), std::max(c1, c2), std::min(first.row, last.row), std::max(first.row, last.row)};
    } catch (const CellRefError&) {
        return std::nullopt;
    }
}

class Scanner {
public:
    Scanner(taint::Scan& scan, const XlsxWorkbook& workbook, const XlsxColumnRowRule& rowRule)
        : scan_(scan), workbook_(workbook), rowRule_(rowRule) {}

    QStringList problems;

    void scanSheet(const XlsxSheet& sheet, const QHash<QString, int>* selected) {
        sheet_ = &sheet;
        positions_.clear();
        positionIndex_.clear();
        masters_.clear();
        followers_.clear();
        spans_.clear();
        forEachRow(sheet.document->document_element(), [&](pugi::xml_node row) {
            for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
                if (isNamed(cell, "c")) {
                    scanCell(cell, selected);
                }
            }
        });
        for (const Follower& follower : followers_) {
            const auto master = masters_.constFind(follower.si);
            if (master == masters_.cend()) {
                problems.append(QStringLiteral("sheet \"%1\" cell %2 continues shared formula si=\"%3\", whose master "
                                               "expression is missing")
                                    .arg(sheet.name, follower.address, follower.si));
                continue;
            }
            if (std::optional<std::vector<FormulaRef>> refs =
                    translated(*master, follower.address, follower.column, follower.row)) {
                registerCell(follower.address, follower.column, follower.row, master->formula, *refs);
            }
        }
        for (const Span& span : spans_) {
            sweep(span);
        }
    }

private:
    struct Recorded {
        std::int64_t column;
        std::int64_t row;
        QString address;
    };

    taint::Position position(std::int64_t column, std::int64_t row) const { return {sheet_->index, column, row}; }

    void scanCell(pugi::xml_node cell, const QHash<QString, int>* selected) {
        const pugi::xml_attribute r = cell.attribute("r");
        if (!r) {
            throw xlsxRefusal(xlsx::cellsWithoutAddresses, {QStringLiteral("sheet \"%1\"").arg(sheet_->name)});
        }
        const QString address = fromXml(r.value());
        CellRef ref;
        try {
            ref = splitCellRef(std::string_view(r.value()));
        } catch (const CellRefError&) {
            ref.row = -1;
        }
        if (ref.row < 0 || ref.row > kMaxPackedRow) {
            problems.append(QStringLiteral("sheet \"%1\" cell %2 has an address this build cannot read")
                                .arg(sheet_->name, address));
            return;
        }
        const std::int64_t column = columnNumber(ref.letters);
        const std::uint64_t key = taint::keyOf(position(column, ref.row));
        const auto seen = positionIndex_.constFind(key);
        if (seen != positionIndex_.cend()) {
            problems.append(QStringLiteral("sheet \"%1\" has two cells at one address (%2 and %3)")
                                .arg(sheet_->name, positions_[size_t(*seen)].address, address));
            return;
        }
        positionIndex_.insert(key, qsizetype(positions_.size()));
        positions_.push_back({column, ref.row, address});

        pugi::xml_node formula;
        for (pugi::xml_node child = cell.first_child(); child; child = child.next_sibling()) {
            if (isNamed(child, "f")) {
                formula = child;
                break;
            }
        }
        if (selected) {
            const auto field = selected->constFind(ref.letters);
            if (field != selected->cend()) {
                if (ref.row >= rowRule_.minRow(sheet_->name, ref.letters)) {
                    scan_.seeded.push_back(key);
                    scan_.taint.add(position(column, ref.row), *field);
                } else if (formula) {
                    scan_.labelCandidates.push_back({sheet_->index, sheet_->name, address, column, ref.row});
                }
            }
        }
        if (!formula) {
            return;
        }
        const pugi::xml_attribute typeAttribute = formula.attribute("t");
        const QString type = typeAttribute ? fromXml(typeAttribute.value()) : QStringLiteral("normal");
        const QString text = formulaText(formula);
        const QString at = QStringLiteral("sheet \"%1\" cell %2").arg(sheet_->name, address);
        if (type == QLatin1String("dataTable")) {
            problems.append(at + QStringLiteral(" holds a data table formula, whose inputs cannot be resolved (remove "
                                                "the What-If data table and re-save)"));
            return;
        }
        if (type == QLatin1String("shared")) {
            const pugi::xml_attribute si = formula.attribute("si");
            if (!si) {
                problems.append(at + QStringLiteral(" is a shared formula with no si index"));
                return;
            }
            const QString index = fromXml(si.value());
            if (text.trimmed().isEmpty()) {
                followers_.push_back({address, column, ref.row, index});
                return;
            }
            if (masters_.contains(index)) {
                problems.append(at + QStringLiteral(" is a second master expression for shared formula si=\"%1\"")
                                         .arg(index));
                return;
            }
            std::optional<std::vector<FormulaRef>> refs = parsed(at, text);
            if (!refs) {
                return;
            }
            SpanSource source{address, column, ref.row, text, *refs};
            masters_.insert(index, source);
            registerCell(address, column, ref.row, text, *refs);
            if (const pugi::xml_attribute range = formula.attribute("ref")) {
                spans_.push_back({source, fromXml(range.value()), true});
            }
            return;
        }
        if (type == QLatin1String("normal") || type == QLatin1String("array")) {
            std::optional<std::vector<FormulaRef>> refs = parsed(at, text);
            if (!refs) {
                return;
            }
            registerCell(address, column, ref.row, text, *refs);
            if (type == QLatin1String("array")) {
                if (const pugi::xml_attribute range = formula.attribute("ref")) {
                    spans_.push_back({{address, column, ref.row, text, *refs}, fromXml(range.value()), false});
                }
            }
            return;
        }
        problems.append(at + QStringLiteral(" holds a formula of unsupported type t=\"%1\"").arg(type));
    }

    std::optional<std::vector<FormulaRef>> parsed(const QString& at, const QString& text) {
        FormulaParseResult result = parseFormulaRefs(text);
        if (!result.isClean()) {
            problems.append(at + QStringLiteral(" holds a formula whose dependencies cannot be determined (=%1): %2")
                                     .arg(text, result.problems.join(QStringLiteral("; "))));
            return std::nullopt;
        }
        return std::move(result.refs);
    }

    std::optional<std::vector<FormulaRef>> translated(const SpanSource& source, const QString& targetAddress,
                                                      std::int64_t column, std::int64_t row) {
        std::vector<FormulaRef> refs;
        refs.reserve(source.refs.size());
        for (const FormulaRef& ref : source.refs) {
            std::optional<FormulaRef> moved = translateRef(ref, column - source.column, row - source.row);
            if (!moved) {
                problems.append(QStringLiteral("sheet \"%1\" cell %2 continues the formula at %3 (=%4), which shifts "
                                               "a reference off the worksheet grid")
                                    .arg(sheet_->name, targetAddress, source.address, source.formula));
                return std::nullopt;
            }
            refs.push_back(std::move(*moved));
        }
        return refs;
    }

    void registerCell(const QString& address, std::int64_t column, std::int64_t row, const QString& formula,
                      const std::vector<FormulaRef>& refs) {
        const std::uint64_t key = taint::keyOf(position(column, row));
        const auto existing = scan_.cellsByPosition.find(key);
        if (existing == scan_.cellsByPosition.end()) {
            scan_.cellsByPosition.emplace(key, qsizetype(scan_.formulaCells.size()));
            scan_.formulaCells.push_back({sheet_->index, sheet_->name, address, column, row, formula, refs});
            return;
        }
        std::vector<FormulaRef>& list = scan_.formulaCells[size_t(existing->second)].refs;
        list.insert(list.end(), refs.begin(), refs.end());
    }

    void visitInSpan(const Span& span, const Recorded& target) {
        if (target.column == span.source.column && target.row == span.source.row) {
            return;
        }
        if (span.shared) {
            if (std::optional<std::vector<FormulaRef>> refs =
                    translated(span.source, target.address, target.column, target.row)) {
                registerCell(target.address, target.column, target.row, span.source.formula, *refs);
            }
        } else {
            registerCell(target.address, target.column, target.row, span.source.formula, span.source.refs);
        }
    }

    void sweep(const Span& span) {
        const std::optional<Rect> rect = parseRect(span.range);
        if (!rect) {
            problems.append(QStringLiteral("sheet \"%1\" cell %2 declares an unreadable span ref=\"%3\"")
                                .arg(sheet_->name, span.source.address, span.range));
            return;
        }
        if (std::int64_t(positions_.size()) < rect->cellCount()) {
            for (const Recorded& recorded : positions_) {
                if (recorded.column >= rect->firstColumn && recorded.column <= rect->lastColumn &&
                    recorded.row >= rect->firstRow && recorded.row <= rect->lastRow) {
                    visitInSpan(span, recorded);
                }
            }
            return;
        }
        for (std::int64_t column = rect->firstColumn; column <= rect->lastColumn; ++column) {
            for (std::int64_t row = rect->firstRow; row <= rect->lastRow; ++row) {
                if (row > kMaxPackedRow) {
                    break;
                }
                const auto found = positionIndex_.constFind(taint::keyOf(position(column, row)));
                if (found != positionIndex_.cend()) {
                    visitInSpan(span, positions_[size_t(*found)]);
                }
            }
        }
    }

    taint::Scan& scan_;
    const XlsxWorkbook& workbook_;
    const XlsxColumnRowRule& rowRule_;
    const XlsxSheet* sheet_ = nullptr;
    std::vector<Recorded> positions_;
    QHash<std::uint64_t, qsizetype> positionIndex_;
    QHash<QString, SpanSource> masters_;
    std::vector<Follower> followers_;
    std::vector<Span> spans_;
};

bool containsField(const std::vector<int>& fields, int field) {
    return std::find(fields.begin(), fields.end(), field) != fields.end();
}

}  // namespace

QString colLetters(std::int64_t number) {
    QString letters;
    while (number > 0) {
        const std::int64_t remainder = (number - 1) % 26;
        letters.prepend(QChar(char16_t('A' + remainder)));
        number = (number - 1) / 26;
    }
    return letters;
}

std::optional<FormulaRef> translateRef(const FormulaRef& ref, std::int64_t columnDelta, std::int64_t rowDelta) {
    if (columnDelta == 0 && rowDelta == 0) {
        return ref;
    }
    FormulaRef moved = ref;
    const auto rowOk = [](std::int64_t row) { return row >= 1 && row <= kMaxRow; };
    if (moved.row) {
        if (!moved.rowAbsolute) {
            *moved.row += rowDelta;
        }
        if (!rowOk(*moved.row)) {
            return std::nullopt;
        }
    }
    if (moved.endRow) {
        if (!moved.endRowAbsolute) {
            *moved.endRow += rowDelta;
        }
        if (!rowOk(*moved.endRow)) {
            return std::nullopt;
        }
    }
    if (!moved.wholeRow) {
        if (!moved.colAbsolute && !moved.col.isEmpty()) {
            const std::int64_t column = FormulaRef::colNumber(moved.col) + columnDelta;
            if (column < 1 || column > kMaxColumn) {
                return std::nullopt;
            }
            moved.col = colLetters(column);
        }
        if (moved.endCol && !moved.endColAbsolute) {
            const std::int64_t column = FormulaRef::colNumber(*moved.endCol) + columnDelta;
            if (column < 1 || column > kMaxColumn) {
                return std::nullopt;
            }
            moved.endCol = colLetters(column);
        }
    }
    return moved;
}

namespace taint {

std::uint64_t keyOf(const Position& p) {
    return (std::uint64_t(p.sheet) << 50) | (std::uint64_t(p.column) << 35) | std::uint64_t(p.row);
}

Position positionOf(std::uint64_t key) {
    return {int(key >> 50), std::int64_t((key >> 35) & 0x7FFF), std::int64_t(key & ((std::uint64_t(1) << 35) - 1))};
}

const TaintState::Fields* TaintState::fieldsAt(const Position& p) const {
    if (p.sheet < 0 || size_t(p.sheet) >= sheets.size()) {
        return nullptr;
    }
    const Column* column = sheets[size_t(p.sheet)].find(p.column);
    return column ? column->rows.find(p.row) : nullptr;
}

bool TaintState::add(const Position& p, int field) {
    if (size_t(p.sheet) >= sheets.size()) {
        sheets.resize(size_t(p.sheet) + 1);
    }
    Column& column = sheets[size_t(p.sheet)][p.column];
    Fields& fields = column.rows[p.row];
    if (containsField(fields, field)) {
        return false;
    }
    fields.push_back(field);
    if (!containsField(column.fields, field)) {
        column.fields.push_back(field);
    }
    return true;
}

Scan scanWorkbook(const XlsxWorkbook& workbook, const XlsxSelection& selection, const XlsxColumnRowRule& rowRule) {
    Scan scan;
    QStringList problems;
    for (const XlsxSheet& sheet : workbook.sheets()) {
        scan.sheetNames.push_back(sheet.name);
        const QString folded = sheet.name.toLower();
        const auto first = scan.sheetIndexByName.constFind(folded);
        if (first != scan.sheetIndexByName.cend()) {
            problems.append(QStringLiteral("this workbook has two worksheets named \"%1\" and \"%2\", which name the "
                                           "same sheet to Excel")
                                .arg(scan.sheetNames[size_t(*first)], sheet.name));
        } else {
            scan.sheetIndexByName.insert(folded, sheet.index);
        }
    }
    scan.taint.sheets.resize(workbook.sheets().size());

    // Field ids, and the selected columns of each sheet.
    QHash<QString, int> fieldIds;
    QHash<QString, QHash<QString, int>> selectedBySheet;
    for (const XlsxSelectedSheet& selected : selection) {
        std::vector<Scan::SelectedColumn> columns;
        for (const auto& [letters, field] : selected.columns) {
            int id = fieldIds.value(field, -1);
            if (id < 0) {
                id = int(scan.fieldNames.size());
                fieldIds.insert(field, id);
                scan.fieldNames.push_back(field);
            }
            columns.push_back({FormulaRef::colNumber(letters), letters, id});
            QHash<QString, int>& sheetColumns = selectedBySheet[selected.sheet];
            if (!sheetColumns.contains(letters)) {
                sheetColumns.insert(letters, id);
            }
        }
        scan.selection.emplace_back(selected.sheet, std::move(columns));
    }

    Scanner scanner(scan, workbook, rowRule);
    scanner.problems = problems;
    for (const XlsxSheet& sheet : workbook.sheets()) {
        const auto selected = selectedBySheet.constFind(sheet.name);
        scanner.scanSheet(sheet, selected == selectedBySheet.cend() ? nullptr : &*selected);
    }
    if (!scanner.problems.isEmpty()) {
        throw xlsxRefusal(xlsx::formulasUncheckable, scanner.problems);
    }
    std::sort(scan.formulaCells.begin(), scan.formulaCells.end(), [](const FormulaCell& a, const FormulaCell& b) {
        return std::tie(a.sheetIndex, a.row, a.column) < std::tie(b.sheetIndex, b.row, b.column);
    });
    scan.cellsByPosition.clear();
    for (size_t i = 0; i < scan.formulaCells.size(); ++i) {
        const FormulaCell& cell = scan.formulaCells[i];
        scan.cellsByPosition.emplace(keyOf({cell.sheetIndex, cell.column, cell.row}), qsizetype(i));
    }
    std::sort(scan.seeded.begin(), scan.seeded.end());
    return scan;
}

namespace {

struct ResolvedRef {
    int sheet = -1;  // -1: a sheet the workbook does not have
    RefExtent columns;
    RefExtent rows;
    std::vector<Contribution> columnContributions;
};

// Every contribution of one cell that adds a field it lacks at the start of
// the pass, in the order of the full walk; each field's first one only.
void examine(const Scan& scan, const FormulaCell& cell, const std::vector<ResolvedRef>& refs,
             std::vector<Contribution>& found) {
    const Position own{cell.sheetIndex, cell.column, cell.row};
    const TaintState::Fields* owned = scan.taint.fieldsAt(own);
    const auto has = [&](int field) {
        if (owned && containsField(*owned, field)) {
            return true;
        }
        for (const Contribution& contribution : found) {
            if (contribution.field == field) {
                return true;
            }
        }
        return false;
    };
    std::vector<int> lacking;
    for (const ResolvedRef& ref : refs) {
        for (const Contribution& contribution : ref.columnContributions) {
            if (!has(contribution.field)) {
                found.push_back(contribution);
            }
        }
        if (ref.sheet < 0) {
            continue;
        }
        const OrderedMap<std::int64_t, TaintState::Column>& columns = scan.taint.sheets[size_t(ref.sheet)];
        const auto visitColumn = [&](std::int64_t number, const TaintState::Column& column) {
            lacking.clear();
            for (int field : column.fields) {
                if (!has(field)) {
                    lacking.push_back(field);
                }
            }
            if (lacking.empty()) {
                return;
            }
            const auto visitRow = [&](std::int64_t row, const TaintState::Fields& fields) {
                if (number == own.column && row == own.row && ref.sheet == own.sheet) {
                    return;
                }
                for (int field : fields) {
                    const auto it = std::find(lacking.begin(), lacking.end(), field);
                    if (it == lacking.end()) {
                        continue;
                    }
                    lacking.erase(it);
                    found.push_back({field, QStringLiteral("formula references tainted cell %1!%2%3 (%4)")
                                                .arg(scan.sheetNames[size_t(ref.sheet)], colLetters(number),
                                                     QString::number(row), scan.fieldNames[size_t(field)])});
                }
            };
            if (ref.rows.bounded() && column.rows.size() >= *ref.rows.high - *ref.rows.low + 1) {
                for (std::int64_t row = *ref.rows.low; row <= *ref.rows.high && !lacking.empty(); ++row) {
                    if (const TaintState::Fields* fields = column.rows.find(row)) {
                        visitRow(row, *fields);
                    }
                }
            } else {
                for (const auto& [row, fields] : column.rows.entries) {
                    if (lacking.empty()) {
                        break;
                    }
                    if (ref.rows.contains(row)) {
                        visitRow(row, fields);
                    }
                }
            }
        };
        if (ref.columns.bounded() && columns.size() >= *ref.columns.high - *ref.columns.low + 1) {
            for (std::int64_t number = *ref.columns.low; number <= *ref.columns.high; ++number) {
                if (const TaintState::Column* column = columns.find(number)) {
                    visitColumn(number, *column);
                }
            }
        } else {
            for (const auto& [number, column] : columns.entries) {
                if (ref.columns.contains(number)) {
                    visitColumn(number, column);
                }
            }
        }
    }
}

struct Reader {
    qsizetype cell;
    RefExtent columns;
    RefExtent rows;
};

}  // namespace

void propagate(Scan& scan) {
    const size_t count = scan.formulaCells.size();
    // References resolved once: their sheet, extents and column contributions.
    std::vector<std::vector<ResolvedRef>> resolved(count);
    // Reverse index: single cells, column bands, wide references per sheet.
    std::unordered_map<std::uint64_t, std::vector<qsizetype>> singles;
    std::unordered_map<std::uint64_t, std::vector<Reader>> bands;
    std::unordered_map<int, std::vector<Reader>> wide;
    constexpr std::int64_t kBandWidth = 64;
    for (size_t i = 0; i < count; ++i) {
        const FormulaCell& cell = scan.formulaCells[i];
        for (const FormulaRef& ref : cell.refs) {
            ResolvedRef r;
            r.columns = ref.columns();
            r.rows = ref.rows();
            const QString sheetName = ref.sheet ? *ref.sheet : cell.sheetName;
            const QString folded = sheetName.toLower();
            for (const auto& [selectedSheet, columns] : scan.selection) {
                if (selectedSheet.toLower() != folded) {
                    continue;
                }
                for (const Scan::SelectedColumn& column : columns) {
                    if (r.columns.contains(column.number)) {
                        r.columnContributions.push_back(
                            {column.field, QStringLiteral("formula references %1!%2").arg(selectedSheet, column.letters)});
                    }
                }
            }
            r.sheet = scan.sheetIndexByName.value(folded, -1);
            if (r.sheet >= 0) {
                const Reader reader{qsizetype(i), r.columns, r.rows};
                if (r.columns.bounded() && r.rows.bounded() && *r.columns.low == *r.columns.high &&
                    *r.rows.low == *r.rows.high) {
                    if (*r.rows.low >= 0 && *r.rows.low <= kMaxPackedRow && *r.columns.low >= 0 &&
                        *r.columns.low < 0x8000) {
                        singles[keyOf({r.sheet, *r.columns.low, *r.rows.low})].push_back(qsizetype(i));
                    }
                } else if (r.columns.bounded() && *r.columns.high - *r.columns.low < kBandWidth) {
                    for (std::int64_t c = std::max<std::int64_t>(*r.columns.low, 0);
                         c <= *r.columns.high && c < 0x8000; ++c) {
                        bands[keyOf({r.sheet, c, 0})].push_back(reader);
                    }
                } else {
                    wide[r.sheet].push_back(reader);
                }
            }
            resolved[i].push_back(std::move(r));
        }
    }

    std::vector<qsizetype> examineNow(count);
    for (size_t i = 0; i < count; ++i) {
        examineNow[i] = qsizetype(i);
    }
    std::vector<int> stamp(count, -1);
    std::vector<std::pair<qsizetype, std::vector<Contribution>>> collected;
    for (int pass = 0; !examineNow.empty(); ++pass) {
        collected.clear();
        for (qsizetype i : examineNow) {
            std::vector<Contribution> found;
            examine(scan, scan.formulaCells[size_t(i)], resolved[size_t(i)], found);
            if (!found.empty()) {
                collected.emplace_back(i, std::move(found));
            }
        }
        // Apply in sorted cell order; note what changed.
        std::vector<Position> changed;
        for (auto& [i, found] : collected) {
            const FormulaCell& cell = scan.formulaCells[size_t(i)];
            const Position p{cell.sheetIndex, cell.column, cell.row};
            auto& reasons = scan.taint.reasons[keyOf(p)];
            for (Contribution& contribution : found) {
                if (scan.taint.add(p, contribution.field)) {
                    reasons.emplace_back(contribution.field, std::move(contribution.reason));
                }
            }
            changed.push_back(p);
        }
        // The next pass looks again only at the readers of what changed.
        examineNow.clear();
        const auto mark = [&](qsizetype reader) {
            if (stamp[size_t(reader)] != pass) {
                stamp[size_t(reader)] = pass;
                examineNow.push_back(reader);
            }
        };
        std::unordered_map<std::uint64_t, std::vector<std::int64_t>> changedRowsByBand;
        std::unordered_map<int, std::vector<Position>> changedBySheet;
        for (const Position& p : changed) {
            const auto single = singles.find(keyOf(p));
            if (single != singles.end()) {
                for (qsizetype reader : single->second) {
                    mark(reader);
                }
            }
            changedRowsByBand[keyOf({p.sheet, p.column, 0})].push_back(p.row);
            changedBySheet[p.sheet].push_back(p);
        }
        for (auto& [band, rows] : changedRowsByBand) {
            const auto readers = bands.find(band);
            if (readers == bands.end()) {
                continue;
            }
            std::sort(rows.begin(), rows.end());
            for (const Reader& reader : readers->second) {
                const auto it = std::lower_bound(rows.begin(), rows.end(), reader.rows.low.value_or(INT64_MIN));
                if (it != rows.end() && reader.rows.contains(*it)) {
                    mark(reader.cell);
                }
            }
        }
        for (const auto& [sheet, positions] : changedBySheet) {
            const auto readers = wide.find(sheet);
            if (readers == wide.end()) {
                continue;
            }
            for (const Reader& reader : readers->second) {
                for (const Position& p : positions) {
                    if (reader.columns.contains(p.column) && reader.rows.contains(p.row)) {
                        mark(reader.cell);
                        break;
                    }
                }
            }
        }
        std::sort(examineNow.begin(), examineNow.end());
    }
}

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
        std::sort(conflicts.begin(), conflicts.end(), [](const Position& a, const Position& b) {
            return std::tie(a.sheet, a.row, a.column) < std::tie(b.sheet, b.row, b.column);
        });
        QStringList lines;
        for (const Position& p : conflicts) {
            QString address = colLetters(p.column) + QString::number(p.row);
            QString formula;
            const auto cell = scan.cellsByPosition.find(keyOf(p));
            if (cell != scan.cellsByPosition.end()) {
                address = scan.formulaCells[size_t(cell->second)].address;
                formula = scan.formulaCells[size_t(cell->second)].formula;
            }
            QStringList names;
            for (int field : *scan.taint.fieldsAt(p)) {
                names.append(scan.fieldNames[size_t(field)]);
            }
            std::sort(names.begin(), names.end());
            lines.append(scan.sheetNames[size_t(p.sheet)] + QLatin1Char('!') + address +
                         (formula.isEmpty() ? QString() : QStringLiteral(" =") + formula) +
                         QStringLiteral(" \u2192 fields: ") + names.join(QStringLiteral(", ")));
        }
        throw XlsxDuziException(xlsx::multiFieldFormula, xlsx::multiFieldMessage, lines);
    }

    TaintResult result;
    for (const FormulaCell& cell : scan.formulaCells) {
        const Position p{cell.sheetIndex, cell.column, cell.row};
        const TaintState::Fields* fields = scan.taint.fieldsAt(p);
        if (!fields || fields->empty() ||
            std::binary_search(scan.seeded.begin(), scan.seeded.end(), keyOf(p))) {
            continue;
        }
        const int field = fields->front();
        const QString& name = scan.fieldNames[size_t(field)];
        result.taintBySheet[cell.sheetName][cell.address] = name;
        QString reason;
        const auto reasons = scan.taint.reasons.find(keyOf(p));
        if (reasons != scan.taint.reasons.end()) {
            for (const auto& [id, text] : reasons->second) {
                if (id == field) {
                    reason = text;
                    break;
                }
            }
        }
        std::optional<QString> label;
        const auto sheetLabels = rowRule.labels.constFind(cell.sheetName);
        if (sheetLabels != rowRule.labels.cend()) {
            label = sheetLabels->value(colLetters(cell.column));
        }
        result.taintedCells.push_back({cell.sheetName, cell.address, name, reason, label});
    }
    for (const LabelCandidate& candidate : scan.labelCandidates) {
        const TaintState::Fields* fields = scan.taint.fieldsAt({candidate.sheetIndex, candidate.column, candidate.row});
        if (!fields || fields->empty()) {
            result.clearedCandidates[candidate.sheetName].push_back(candidate.address);
        }
    }
    return result;
}

}  // namespace taint

TaintResult computeTaint(const XlsxWorkbook& workbook, const XlsxSelection& selection,
                         const XlsxColumnRowRule& rowRule) {
    taint::Scan scan = taint::scanWorkbook(workbook, selection, rowRule);
    taint::propagate(scan);
    return taint::finishTaint(scan, rowRule);
}

}  // namespace tressel
