#include "excel/xlsx_taint.h"

#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_work.h"
#include "foundation/refusal_lines.h"
#include "office/office_namespaces.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <tuple>

namespace tressel {

namespace {

constexpr std::int64_t kMaxRow = 1048576;
constexpr std::int64_t kMaxColumn = 16384;
// Positions pack into 64 bits: 14 bits of sheet, 15 of column, 35 of row.
constexpr std::int64_t kMaxPackedRow = (std::int64_t(1) << 35) - 1;
// What the shared and array formulas of one workbook may cost to expand
// (taint::SpanCaps): the references they give the cells they cover (each
// weighed as what the propagation keeps for it), and the cell positions their
// spans look at.
// Spans that cover one another, which Excel never writes, or a long formula
// shared over many cells would otherwise take memory and time in proportion
// to their product.
//
// A shared formula's followers and the cells of spans that cover no cell
// twice cost what the same formulas written out in every cell would: their
// references are charged to the work meter one by one, and all the
// references spans give are capped in proportion to the worksheets' XML with
// each such cell's formula counted as though written out in it (one reference
// per 8 bytes), never below the fixed floor. Cells that a second span covers
// again (which Excel does not write) multiply the references without the
// file growing: what they take is capped at the floor alone.
constexpr std::int64_t kXmlBytesPerSpanReference = 8;
constexpr std::int64_t kXmlBytesPerSpanVisit = 4;
// References at most this many columns wide are indexed once per column by
// the propagation.
constexpr std::int64_t kBandWidth = 64;

// Keys of the flat indexes, row first, so that cells in document order come
// in ascending order.
std::uint64_t rowKey(std::int64_t column, std::int64_t row) {
    return (std::uint64_t(row) << 15) | std::uint64_t(column);
}
std::uint64_t cellKey(int sheet, std::int64_t column, std::int64_t row) {
    return (std::uint64_t(sheet) << 50) | rowKey(column, row);
}

QString utf8(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The text and character data inside a formula element, joined; a view
// into the worksheet when it is one piece, else kept in `store`.
std::string_view formulaText(pugi::xml_node formula, std::deque<std::string>& store) {
    std::string_view single;
    std::string* joined = nullptr;
    int pieces = 0;
    walkXmlNodes(formula, [&](pugi::xml_node current) {
        if (current.type() == pugi::node_pcdata || current.type() == pugi::node_cdata) {
            const std::string_view value(current.value());
            if (pieces == 0) {
                single = value;
            } else {
                if (!joined) {
                    joined = &store.emplace_back(single);
                }
                joined->append(value);
            }
            ++pieces;
        }
        return true;
    });
    return joined ? std::string_view(*joined) : single;
}

// Whether the text is empty once white space is trimmed from both ends.
bool isBlankFormula(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return utf8(text).trimmed().isEmpty();
        }
        if (c != ' ' && (c < 0x09 || c > 0x0D)) {
            return false;
        }
    }
    return true;
}

// translateRef on a packed reference.
bool translatePacked(PackedRef& ref, std::int64_t columnDelta, std::int64_t rowDelta) {
    if (columnDelta == 0 && rowDelta == 0) {
        return true;
    }
    const auto rowOk = [](std::int64_t row) { return row >= 1 && row <= kMaxRow; };
    if (ref.flags & PackedRef::kHasRow) {
        if (!(ref.flags & PackedRef::kRowAbsolute)) {
            ref.row += rowDelta;
        }
        if (!rowOk(ref.row)) {
            return false;
        }
    }
    if (ref.flags & PackedRef::kHasEndRow) {
        if (!(ref.flags & PackedRef::kEndRowAbsolute)) {
            ref.endRow += rowDelta;
        }
        if (!rowOk(ref.endRow)) {
            return false;
        }
    }
    if (!(ref.flags & PackedRef::kWholeRow)) {
        if (!(ref.flags & PackedRef::kColAbsolute) && ref.col != 0) {
            const std::int64_t column = std::int64_t(ref.col) + columnDelta;
            if (column < 1 || column > kMaxColumn) {
                return false;
            }
            ref.col = std::int32_t(column);
        }
        if ((ref.flags & PackedRef::kHasEndCol) && !(ref.flags & PackedRef::kEndColAbsolute)) {
            const std::int64_t column = std::int64_t(ref.endCol) + columnDelta;
            if (column < 1 || column > kMaxColumn) {
                return false;
            }
            ref.endCol = std::int32_t(column);
        }
    }
    return true;
}

struct SpanSource {
    std::uint32_t id = 0;  // a shared formula's master: its number in the sheet
    std::string_view address;
    std::int64_t column = 0;
    std::int64_t row = 0;
    std::string_view formula;
    std::vector<taint::Ref> refs;
};

struct Span {
    SpanSource source;
    std::string_view range;
    bool shared = false;
    std::string_view si;  // a shared formula's index
    std::uint64_t sourceWeight = 1;  // referencesWeight of the source's
};

// What the propagation keeps for a reference: the reference, and one reader
// entry per column for a narrow range.
std::uint64_t referenceWeight(const PackedRef& ref) {
    const RefExtent columns = ref.columns();
    if (!columns.low || !columns.high) {
        return 1;
    }
    const std::int64_t width = *columns.high - *columns.low + 1;
    const RefExtent rows = ref.rows();
    if (width == 1 && rows.low && rows.high && *rows.low == *rows.high) {
        return 1;
    }
    return width <= kBandWidth ? 1 + std::uint64_t(width) : 1;
}

template <typename Refs>
std::uint64_t referencesWeight(const Refs& refs) {
    std::uint64_t weight = 0;
    for (const PackedRef& ref : refs) {
        weight += referenceWeight(ref);
    }
    return std::max<std::uint64_t>(weight, 1);
}

// A cell continuing a shared formula: its position (an index into the
// sheet's cells) and the formula's index as written (inside the parsed
// worksheet). A filled-down sheet holds one per formula cell.
struct Follower {
    std::uint32_t position = 0;
    const char* si = "";
};

struct Rect {
    std::int64_t firstColumn, lastColumn, firstRow, lastRow;
    std::int64_t cellCount() const { return (lastColumn - firstColumn + 1) * (lastRow - firstRow + 1); }
};

std::optional<Rect> parseRect(std::string_view range) {
    const size_t colon = range.find(':');
    std::string_view first = range;
    std::string_view last = range;
    if (colon != std::string_view::npos) {
        if (range.find(':', colon + 1) != std::string_view::npos) {
            return std::nullopt;
        }
        first = range.substr(0, colon);
        last = range.substr(colon + 1);
    }
    const std::optional<CellPosition> a = readCellRef(first);
    const std::optional<CellPosition> b = readCellRef(last);
    if (!a || !b) {
        return std::nullopt;
    }
    const std::int64_t c1 = a->column;
    const std::int64_t c2 = b->column;
    return Rect{std::min(c1, c2), std::max(c1, c2), std::min(a->row, b->row), std::max(a->row, b->row)};
}

// The selected columns of one sheet by column number: field id and the
// first row a column claims.
struct SheetSelection {
    struct Column {
        int field;
        int minRow;
    };
    std::vector<std::int32_t> byNumber;  // column number -> index into columns, or -1
    std::vector<Column> columns;

    const Column* find(std::int64_t number) const {
        if (number < 0 || number >= std::int64_t(byNumber.size()) || byNumber[size_t(number)] < 0) {
            return nullptr;
        }
        return &columns[size_t(byNumber[size_t(number)])];
    }
};

bool isColumnLetters(const QString& letters) {
    if (letters.isEmpty() || letters.size() > 3) {
        return false;
    }
    for (QChar c : letters) {
        if (c < QLatin1Char('A') || c > QLatin1Char('Z')) {
            return false;
        }
    }
    return true;
}

class Scanner {
public:
    // `worksheetBytes`: the unpacked XML of the workbook's worksheets, which
    // the caps of the spans follow.
    Scanner(taint::Scan& scan, std::int64_t worksheetBytes, const taint::SpanCaps& caps)
        : scan_(scan), texts_(*scan.texts), worksheetBytes_(worksheetBytes), overlapAllowance_(caps.references),
          referenceFloor_(caps.references),
          referenceAllowance_(
              std::max<std::uint64_t>(caps.references, std::uint64_t(worksheetBytes / kXmlBytesPerSpanReference))),
          visitAllowance_(std::max<std::int64_t>(caps.visits, worksheetBytes / kXmlBytesPerSpanVisit)) {
        for (const auto& [selectedSheet, columns] : scan.selection) {
            foldedSelection_.push_back(selectedSheet.toLower());
        }
    }

    // What keeps the workbook's formulas from being checked.
    RefusalLines problems{QStringLiteral(" more formula problems of the same kinds")};

    void scanSheet(const XlsxSheet& sheet, const SheetSelection* selected) {
        sheet_ = &sheet;
        positions_.clear();
        positionIndex_.clear();
        masters_.clear();
        followers_.clear();
        spans_.clear();
        followerMaster_.clear();
        joins_.clear();
        covered_.clear();
        sheetFirstCell_ = scan_.formulaCells.size();
        // Room for the sheet's cells and formulas up front.
        size_t cells = 0;
        size_t formulas = 0;
        forEachRow(sheet.document->document_element(), [&](pugi::xml_node row) {
            for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
                if (isNamed(cell, "c")) {
                    ++cells;
                    for (pugi::xml_node child = cell.first_child(); child; child = child.next_sibling()) {
                        if (isNamed(child, "f")) {
                            ++formulas;
                            break;
                        }
                    }
                }
            }
        });
        positions_.reserve(cells);
        positionIndex_.reserve(cells);
        covered_.reserve(cells);
        followerMaster_.reserve(cells);
        cellsByPosition_.reserve(scan_.formulaCells.size() + formulas);
        scan_.formulaCells.reserve(scan_.formulaCells.size() + formulas);
        // Room for a few references per formula: pages of it that stay
        // unused are never touched, and a pool that grows is copied whole.
        scan_.refPool->reserve(scan_.refPool->size() + formulas * 4);
        forEachRow(sheet.document->document_element(), [&](pugi::xml_node row) {
            for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
                if (isNamed(cell, "c")) {
                    scanCell(cell, selected);
                }
            }
        });
        // The followers' references are counted before they are made, so
        // that a long formula shared over many cells is refused at once.
        std::uint64_t planned = 0;
        XlsxWorkTally tally;
        for (const Follower& follower : followers_) {
            tally.add();
            const auto master = masters_.find(std::string_view(follower.si));
            if (master != masters_.end()) {
                planned += std::max<std::uint64_t>(master->second.refs.size(), 1);
                writtenOut(master->second.formula.size());
                if (spanReferences_ + planned > referenceAllowance_) {
                    spend(master->second, planned, false);
                }
            }
        }
        for (const Follower& follower : followers_) {
            const Recorded& at = positions_[follower.position];
            const auto master = masters_.find(std::string_view(follower.si));
            if (master == masters_.end()) {
                problems.add([&] {
                    return QStringLiteral(
                               "sheet \"%1\" cell %2 continues shared formula si=\"%3\", whose master "
                               "expression is missing")
                        .arg(quotedInput(sheet.name), quotedInput(at.address()), quotedInput(follower.si));
                });
                continue;
            }
            if (translated(master->second, at.address(), at.column(), at.row())) {
                spend(master->second, referencesWeight(moved_), false);
                covered_[follower.position] = 1;
                registerCell(at.address(), at.column(), at.row(), master->second.formula, moved_);
                followerMaster_[follower.position] = master->second.id + 1;
            }
        }
        std::vector<Follower>().swap(followers_);
        for (size_t i = 0; i < spans_.size(); ++i) {
            sweep(std::uint32_t(i));
        }
        joinSpans();
    }

private:
    // A cell of the sheet: its position (row first, as rowKey packs it) and
    // its address as written (inside the parsed worksheet).
    struct Recorded {
        std::uint64_t key;
        const char* written;

        std::int64_t column() const { return std::int64_t(key & 0x7FFF); }
        std::int64_t row() const { return std::int64_t(key >> 15); }
        std::string_view address() const { return written; }
    };

    taint::Position position(std::int64_t column, std::int64_t row) const { return {sheet_->index, column, row}; }

    QString at(std::string_view address) const {
        return QStringLiteral("sheet \"%1\" cell %2").arg(quotedInput(sheet_->name), quotedInput(address));
    }

    void scanCell(pugi::xml_node cell, const SheetSelection* selected) {
        tally_.add();
        const pugi::xml_attribute r = cell.attribute("r");
        if (!r) {
            throw xlsxRefusal(xlsx::cellsWithoutAddresses, {QStringLiteral("sheet \"%1\"").arg(sheet_->name)});
        }
        const std::string_view address(r.value());
        const std::optional<CellPosition> split = readCellRef(address);
        if (!split || split->row > kMaxPackedRow) {
            problems.add([&] {
                return QStringLiteral("sheet \"%1\" cell %2 has an address this build cannot read")
                    .arg(quotedInput(sheet_->name), quotedInput(address));
            });
            return;
        }
        const std::int64_t column = split->column;
        const std::int64_t rowNumber = split->row;
        const std::int64_t seen = positionIndex_.insert(rowKey(column, rowNumber), std::int64_t(positions_.size()));
        if (seen >= 0) {
            problems.add([&] {
                return QStringLiteral("sheet \"%1\" has two cells at one address (%2 and %3)")
                    .arg(quotedInput(sheet_->name), quotedInput(positions_[size_t(seen)].address()), quotedInput(address));
            });
            return;
        }
        positions_.push_back({rowKey(column, rowNumber), r.value()});
        covered_.push_back(0);
        followerMaster_.push_back(0);

        pugi::xml_node formula;
        for (pugi::xml_node child = cell.first_child(); child; child = child.next_sibling()) {
            if (isNamed(child, "f")) {
                formula = child;
                break;
            }
        }
        if (selected) {
            if (const SheetSelection::Column* field = selected->find(column)) {
                if (rowNumber >= field->minRow) {
                    scan_.seeded.push_back(taint::keyOf(position(column, rowNumber)));
                    scan_.taint.add(position(column, rowNumber), field->field);
                } else if (formula) {
                    scan_.labelCandidates.push_back({sheet_->index, sheet_->name, utf8(address), column, rowNumber});
                }
            }
        }
        if (!formula) {
            return;
        }
        const pugi::xml_attribute typeAttribute = formula.attribute("t");
        const std::string_view type = typeAttribute ? std::string_view(typeAttribute.value()) : "normal";
        const std::string_view text = formulaText(formula, texts_.formulas);
        if (type == "dataTable") {
            problems.add([&] {
                return at(address) + QStringLiteral(
                                         " holds a data table formula, whose inputs cannot be resolved "
                                         "(remove the What-If data table and re-save)");
            });
            return;
        }
        if (type == "shared") {
            const pugi::xml_attribute si = formula.attribute("si");
            if (!si) {
                problems.add([&] { return at(address) + QStringLiteral(" is a shared formula with no si index"); });
                return;
            }
            const std::string_view index(si.value());
            if (isBlankFormula(text)) {
                followers_.push_back({std::uint32_t(positions_.size() - 1), si.value()});
                return;
            }
            if (masters_.count(index)) {
                problems.add([&] {
                    return at(address) + QStringLiteral(" is a second master expression for shared formula si=\"%1\"")
                                             .arg(quotedInput(index));
                });
                return;
            }
            if (!parsed(address, text)) {
                return;
            }
            SpanSource& source = masters_[index];
            source = {std::uint32_t(masters_.size() - 1), address, column, rowNumber, text, refs_};
            registerCell(address, column, rowNumber, text, refs_);
            if (const pugi::xml_attribute range = formula.attribute("ref")) {
                spans_.push_back({source, std::string_view(range.value()), true, index, 1});
            }
            return;
        }
        if (type == "normal" || type == "array") {
            if (!parsed(address, text)) {
                return;
            }
            registerCell(address, column, rowNumber, text, refs_);
            if (type == "array") {
                if (const pugi::xml_attribute range = formula.attribute("ref")) {
                    spans_.push_back(
                        {{0, address, column, rowNumber, text, refs_}, std::string_view(range.value()), false, {}, 1});
                }
            }
            return;
        }
        problems.add([&] {
            return at(address) + QStringLiteral(" holds a formula of unsupported type t=\"%1\"").arg(quotedInput(type));
        });
    }

    std::int32_t prefixId(std::string_view prefix) {
        const auto found = texts_.prefixIds.find(prefix);
        if (found != texts_.prefixIds.end()) {
            return found->second;
        }
        const std::int32_t id = std::int32_t(texts_.prefixes.size());
        const std::string& bytes = texts_.prefixBytes.emplace_back(prefix);
        texts_.prefixes.push_back(utf8(bytes));
        texts_.prefixIds.emplace(std::string_view(bytes), id);
        return id;
    }

    // The references of a formula into refs_; false (with the problem noted)
    // when the formula is not clean.
    bool parsed(std::string_view address, std::string_view text) {
        packed_.clear();
        if (!scanFormulaRefs(text, packed_, [this](std::string_view prefix) { return prefixId(prefix); })) {
            problems.add([&] {
                const QString formula = utf8(text);
                const FormulaParseResult result = parseFormulaRefs(formula);
                return at(address) +
                       QStringLiteral(" holds a formula whose dependencies cannot be determined (=%1): %2")
                           .arg(quotedInput(formula), quotedInput(result.problems.join(QStringLiteral("; "))));
            });
            return false;
        }
        tally_.add(packed_.size());
        refs_.assign(packed_.begin(), packed_.end());
        return true;
    }

    // The source's references as seen from a target cell, into moved_.
    bool translated(const SpanSource& source, std::string_view targetAddress, std::int64_t column, std::int64_t row) {
        moved_.clear();
        for (const taint::Ref& ref : source.refs) {
            taint::Ref moved = ref;
            if (!translatePacked(moved, column - source.column, row - source.row)) {
                problems.add([&] {
                    return QStringLiteral(
                               "sheet \"%1\" cell %2 continues the formula at %3 (=%4), which shifts "
                               "a reference off the worksheet grid")
                        .arg(quotedInput(sheet_->name), quotedInput(targetAddress), quotedInput(source.address), quotedInput(source.formula));
                });
                return false;
            }
            moved_.push_back(moved);
        }
        return true;
    }

    // A cell's own formula, or a follower's references from its master: each
    // position has at most one and gets it before any span is swept, so its
    // list is the pool's last.
    void registerCell(std::string_view address, std::int64_t column, std::int64_t row, std::string_view formula,
                      const std::vector<taint::Ref>& refs) {
        std::vector<taint::ResolvedRef>& pool = *scan_.refPool;
        taint::RefList& list = scan_.formulaCells[formulaCellAt(address, column, row, formula)].refs;
        if (list.offset + list.count != pool.size()) {
            const std::vector<taint::ResolvedRef> earlier(pool.begin() + std::ptrdiff_t(list.offset),
                                                          pool.begin() + std::ptrdiff_t(list.offset + list.count));
            list.offset = pool.size();
            pool.insert(pool.end(), earlier.begin(), earlier.end());
        }
        for (const taint::Ref& ref : refs) {
            pool.push_back(resolved(ref));
        }
        list.count += std::uint32_t(refs.size());
    }

    // A reference of the sheet being scanned, resolved: its sheet name (its
    // prefix, or the sheet's own) to a target, once per name.
    taint::ResolvedRef resolved(const taint::Ref& ref) {
        std::uint32_t* slot = nullptr;
        if (ref.sheet >= 0) {
            if (targetByPrefix_.size() <= size_t(ref.sheet)) {
                targetByPrefix_.resize(texts_.prefixes.size(), kUnresolved);
            }
            slot = &targetByPrefix_[size_t(ref.sheet)];
        } else {
            if (targetBySheet_.size() <= size_t(sheet_->index)) {
                targetBySheet_.resize(scan_.sheetNames.size(), kUnresolved);
            }
            slot = &targetBySheet_[size_t(sheet_->index)];
        }
        if (*slot == kUnresolved) {
            *slot = target(ref.sheet >= 0 ? texts_.prefixes[size_t(ref.sheet)] : scan_.sheetNames[size_t(sheet_->index)]);
        }
        taint::ResolvedRef r;
        r.target = *slot;
        const RefExtent columns = ref.columns();
        if (columns.low) {
            r.columnLow = std::uint16_t(*columns.low);
        }
        if (columns.high) {
            r.columnHigh = std::uint16_t(*columns.high);
        }
        const RefExtent rows = ref.rows();
        const auto fits = [](const std::optional<std::int64_t>& row) {
            return !row || (*row >= 0 && *row < taint::ResolvedRef::kOpenHigh);
        };
        if (fits(rows.low) && fits(rows.high)) {
            if (rows.low) {
                r.rowLow = std::int32_t(*rows.low);
            }
            if (rows.high) {
                r.rowHigh = std::int32_t(*rows.high);
            }
        } else {
            r.rowLow = taint::ResolvedRef::kAside;
            r.rowHigh = std::int32_t(scan_.asideRows.size());
            scan_.asideRows.push_back(taint::Extent(rows));
        }
        return r;
    }

    // The target of a sheet name; names that resolve alike share one.
    std::uint32_t target(const QString& name) {
        taint::NameTarget t;
        const QString folded = name.toLower();
        for (size_t s = 0; s < foldedSelection_.size(); ++s) {
            if (foldedSelection_[s] == folded) {
                t.selectionSheets.push_back(int(s));
            }
        }
        t.sheet = scan_.sheetIndexByName.value(folded, -1);
        const auto [at, added] = targetIds_.emplace(t, std::uint32_t(scan_.targets.size()));
        if (added) {
            scan_.targets.push_back(std::move(t));
        }
        return at->second;
    }

    // The references a shared or array formula gives the cells it covers,
    // charged to the meter as the formulas written out would be; refuses the
    // workbook at once past the caps. `overlap`: the cell took references from
    // another span already. `source` is the formula that reaches a cap.
    void spend(const SpanSource& source, std::uint64_t weight, bool overlap) {
        tally_.add(weight);
        spanReferences_ += weight;
        if (overlap) {
            overlapReferences_ += weight;
        }
        if (overlapReferences_ > overlapAllowance_) {
            throw xlsxRefusal(
                xlsx::formulasUncheckable,
                {at(source.address) +
                 QStringLiteral(" holds a shared or array formula over cells that other shared or array formulas "
                                "cover too; the cells covered more than once would take %1 to check, more than the "
                                "%2 Tressel checks for such cells (Excel writes each cell into one formula's span "
                                "only: save the workbook again from Excel)")
                     .arg(readableCount(qint64(overlapReferences_), QStringLiteral("references")),
                          readableCount(qint64(overlapAllowance_), QStringLiteral("references")))});
        }
        if (spanReferences_ > referenceAllowance_) {
            throw xlsxRefusal(
                xlsx::formulasUncheckable,
                {at(source.address) +
                 QStringLiteral(" holds a shared or array formula of %1 (=%2); with the workbook's other shared and "
                                "array formulas the cells they cover would take %3 to check, more than the %4 "
                                "Tressel checks for %5 of worksheets with those formulas written out")
                     .arg(readableCount(qint64(source.refs.size()), QStringLiteral("references")),
                          quotedInput(source.formula),
                          readableCount(qint64(spanReferences_), QStringLiteral("references")),
                          readableCount(qint64(referenceAllowance_), QStringLiteral("references")),
                          readableSize(worksheetBytes_ + writtenOutBytes_))});
        }
    }

    // A formula a span gives a cell, counted as though written out in it.
    void writtenOut(size_t formulaBytes) {
        writtenOutBytes_ += std::int64_t(formulaBytes);
        referenceAllowance_ = std::max<std::uint64_t>(
            referenceFloor_, std::uint64_t((worksheetBytes_ + writtenOutBytes_) / kXmlBytesPerSpanReference));
    }

    // A cell inside a span takes the span's references: noted here, joined
    // to the cell's own once the sheet's spans are swept (`joinSpans`).
    void visitInSpan(std::uint32_t spanIndex, const Recorded& target) {
        const Span& span = spans_[spanIndex];
        if (target.column() == span.source.column && target.row() == span.source.row) {
            return;
        }
        std::uint64_t weight = 0;
        if (span.shared) {
            // A follower of this formula holds these references already.
            if (followerMaster_[size_t(&target - positions_.data())] == span.source.id + 1) {
                return;
            }
            if (!translated(span.source, target.address(), target.column(), target.row())) {
                return;
            }
            weight = referencesWeight(moved_);
        } else {
            weight = span.sourceWeight;
        }
        // A cell that took another span's references, or that holds a formula
        // of its own, is covered twice.
        const size_t index = size_t(&target - positions_.data());
        const bool overlap =
            covered_[index] != 0 || cellsByPosition_.find(cellKey(sheet_->index, target.column(), target.row())) >= 0;
        covered_[index] = 1;
        if (!overlap) {
            writtenOut(span.source.formula.size());
        }
        spend(span.source, weight, overlap);
        joins_.push_back({formulaCellAt(target.address(), target.column(), target.row(), span.source.formula),
                          spanIndex});
    }

    // The formula cell at a position of the sheet, made without references
    // when there is none yet.
    std::uint32_t formulaCellAt(std::string_view address, std::int64_t column, std::int64_t row,
                                std::string_view formula) {
        const std::int64_t existing =
            cellsByPosition_.insert(cellKey(sheet_->index, column, row), std::int64_t(scan_.formulaCells.size()));
        if (existing >= 0) {
            return std::uint32_t(existing);
        }
        taint::RefList list;
        list.offset = scan_.refPool->size();
        taint::FormulaCell cell;
        cell.sheetIndex = std::int16_t(sheet_->index);
        cell.column = std::uint16_t(column);
        cell.formulaSize = std::uint32_t(formula.size());
        cell.row = row;
        cell.address = address.data();
        cell.formulaData = formula.data();
        cell.refs = list;
        scan_.formulaCells.push_back(cell);
        return std::uint32_t(scan_.formulaCells.size() - 1);
    }

    void sweep(std::uint32_t spanIndex) {
        Span& span = spans_[spanIndex];
        const std::optional<Rect> rect = parseRect(span.range);
        if (!rect) {
            problems.add([&] {
                return QStringLiteral("sheet \"%1\" cell %2 declares an unreadable span ref=\"%3\"")
                    .arg(quotedInput(sheet_->name), quotedInput(span.source.address), quotedInput(span.range));
            });
            return;
        }
        span.sourceWeight = referencesWeight(span.source.refs);
        const bool walkPositions = std::int64_t(positions_.size()) < rect->cellCount();
        const std::int64_t visits = walkPositions ? std::int64_t(positions_.size()) : rect->cellCount();
        spanVisits_ += visits;
        if (spanVisits_ > visitAllowance_) {
            throw xlsxRefusal(
                xlsx::formulasUncheckable,
                {at(span.source.address) +
                 QStringLiteral(" declares a span over %1 (ref=\"%2\"); with the workbook's other shared and array "
                                "formula spans that is %3 to look at, more than the %4 Tressel looks at for %5 of "
                                "worksheets")
                     .arg(readableCount(rect->cellCount(), QStringLiteral("cells")), quotedInput(span.range),
                          readableCount(spanVisits_, QStringLiteral("cell positions")),
                          readableCount(visitAllowance_, QStringLiteral("cell positions")),
                          readableSize(worksheetBytes_))});
        }
        chargeWork(WorkMeter::Steps(visits));
        if (walkPositions) {
            for (const Recorded& recorded : positions_) {
                if (recorded.column() >= rect->firstColumn && recorded.column() <= rect->lastColumn &&
                    recorded.row() >= rect->firstRow && recorded.row() <= rect->lastRow) {
                    visitInSpan(spanIndex, recorded);
                }
            }
            return;
        }
        for (std::int64_t column = rect->firstColumn; column <= rect->lastColumn; ++column) {
            for (std::int64_t row = rect->firstRow; row <= rect->lastRow; ++row) {
                if (row > kMaxPackedRow) {
                    break;
                }
                const std::int64_t found = positionIndex_.find(rowKey(column, row));
                if (found >= 0) {
                    visitInSpan(spanIndex, positions_[size_t(found)]);
                }
            }
        }
    }

    // Every cell a span covers gets the span's references after its own, in
    // the order of the spans: each cell's list is written once, at the
    // pool's end, at its final size.
    void joinSpans() {
        if (joins_.empty()) {
            return;
        }
        std::vector<taint::ResolvedRef>& pool = *scan_.refPool;
        const size_t cells = scan_.formulaCells.size() - sheetFirstCell_;
        std::vector<std::uint32_t> first(cells + 1, 0);
        for (const Join& join : joins_) {
            ++first[join.cell - sheetFirstCell_ + 1];
        }
        for (size_t i = 0; i < cells; ++i) {
            first[i + 1] += first[i];
        }
        std::vector<std::uint32_t> spansInOrder(joins_.size());
        {
            std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
            for (const Join& join : joins_) {
                spansInOrder[next[join.cell - sheetFirstCell_]++] = join.span;
            }
        }
        std::vector<Join>().swap(joins_);
        size_t size = pool.size();
        for (size_t i = 0; i < cells; ++i) {
            if (first[i] == first[i + 1]) {
                continue;
            }
            size += scan_.formulaCells[sheetFirstCell_ + i].refs.count;
            for (std::uint32_t k = first[i]; k < first[i + 1]; ++k) {
                size += spans_[spansInOrder[k]].source.refs.size();
            }
        }
        pool.reserve(size);
        for (size_t i = 0; i < cells; ++i) {
            if (first[i] == first[i + 1]) {
                continue;
            }
            taint::FormulaCell& cell = scan_.formulaCells[sheetFirstCell_ + i];
            const size_t offset = pool.size();
            for (size_t k = cell.refs.offset; k < cell.refs.offset + cell.refs.count; ++k) {
                const taint::ResolvedRef own = pool[k];
                pool.push_back(own);
            }
            for (std::uint32_t k = first[i]; k < first[i + 1]; ++k) {
                const Span& span = spans_[spansInOrder[k]];
                if (span.shared) {
                    // Checked when the span was swept.
                    translated(span.source, cell.address, cell.column, cell.row);
                    for (const taint::Ref& ref : moved_) {
                        pool.push_back(resolved(ref));
                    }
                } else {
                    for (const taint::Ref& ref : span.source.refs) {
                        pool.push_back(resolved(ref));
                    }
                }
            }
            cell.refs.offset = offset;
            cell.refs.count = std::uint32_t(pool.size() - offset);
        }
    }

    taint::Scan& scan_;
    taint::ScanTexts& texts_;
    const XlsxSheet* sheet_ = nullptr;
    std::vector<Recorded> positions_;
    PositionIndex positionIndex_;
    // Sheet, row, column -> formula cell, over every sheet (a second formula
    // at one position joins the first); the scan's cells are sorted after,
    // and found by binary search.
    PositionIndex cellsByPosition_;
    std::unordered_map<std::string_view, SpanSource> masters_;
    std::vector<Follower> followers_;
    std::vector<Span> spans_;
    // Per position of the sheet (as positions_): the master whose references
    // a follower there took (its id + 1), or 0.
    std::vector<std::uint32_t> followerMaster_;
    // A span's references noted for a cell it covers.
    struct Join {
        std::uint32_t cell;  // into the scan's formula cells
        std::uint32_t span;  // into spans_
    };
    std::vector<Join> joins_;
    size_t sheetFirstCell_ = 0;  // the sheet's first formula cell
    // Per position of the sheet (as positions_): whether a span or a
    // follower's master gave it references.
    std::vector<std::uint8_t> covered_;
    std::int64_t worksheetBytes_ = 0;
    std::uint64_t overlapAllowance_ = 0;
    std::uint64_t referenceFloor_ = 0;
    std::uint64_t referenceAllowance_ = 0;
    std::int64_t writtenOutBytes_ = 0;  // the formulas spans give, written out
    std::int64_t visitAllowance_ = 0;
    std::uint64_t spanReferences_ = 0;  // the workbook's, so far
    std::uint64_t overlapReferences_ = 0;  // of cells covered twice
    std::int64_t spanVisits_ = 0;
    XlsxWorkTally tally_;
    std::vector<PackedRef> packed_;
    static constexpr std::uint32_t kUnresolved = std::numeric_limits<std::uint32_t>::max();
    std::vector<QString> foldedSelection_;
    std::map<taint::NameTarget, std::uint32_t> targetIds_;
    std::vector<std::uint32_t> targetByPrefix_;  // by prefix id
    std::vector<std::uint32_t> targetBySheet_;   // by sheet index
    std::vector<taint::Ref> refs_;
    std::vector<taint::Ref> moved_;
};

template <typename Range>
bool containsField(const Range& fields, int field) {
    return std::find(fields.begin(), fields.end(), field) != fields.end();
}

void appendNumber(QString& text, std::int64_t number) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    text.append(QLatin1String(digits, qsizetype(end - digits)));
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

SpanCaps spanCaps() { return TestingOverride<SpanCaps>::current(); }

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
                                .arg(quotedInput(scan.sheetNames[size_t(*first)]), quotedInput(sheet.name)));
        } else {
            scan.sheetIndexByName.insert(folded, sheet.index);
        }
    }
    scan.taint.sheets.resize(workbook.sheets().size());

    // Field ids, and the selected columns of each sheet (the first field
    // named for a column claims it).
    QHash<QString, int> fieldIds;
    QHash<QString, SheetSelection> selectedBySheet;
    for (const XlsxSelectedSheet& selected : selection) {
        std::vector<Scan::SelectedColumn> columns;
        SheetSelection& sheetColumns = selectedBySheet[selected.sheet];
        for (const auto& [letters, field] : selected.columns) {
            int id = fieldIds.value(field, -1);
            if (id < 0) {
                id = int(scan.fieldNames.size());
                fieldIds.insert(field, id);
                scan.fieldNames.push_back(field);
            }
            columns.push_back({FormulaRef::colNumber(letters), letters, id});
            // Only letters a cell address can spell ever meet a cell.
            if (!isColumnLetters(letters)) {
                continue;
            }
            const std::int64_t number = FormulaRef::colNumber(letters);
            if (std::int64_t(sheetColumns.byNumber.size()) <= number) {
                sheetColumns.byNumber.resize(size_t(number) + 1, -1);
            }
            if (sheetColumns.byNumber[size_t(number)] < 0) {
                sheetColumns.byNumber[size_t(number)] = std::int32_t(sheetColumns.columns.size());
                sheetColumns.columns.push_back({id, rowRule.minRow(selected.sheet, letters)});
            }
        }
        scan.selection.emplace_back(selected.sheet, std::move(columns));
    }
    // Column reasons, one per selected column of each selection sheet.
    std::uint32_t reasons = 0;
    for (const auto& selected : scan.selection) {
        scan.firstReason.push_back(reasons);
        reasons += std::uint32_t(selected.second.size());
    }

    std::int64_t worksheetBytes = 0;
    for (const XlsxSheet& sheet : workbook.sheets()) {
        const QByteArray* entry = workbook.entry(sheet.path);
        worksheetBytes += std::max<std::int64_t>(sheet.source.size(), entry ? entry->size() : 0);
    }
    Scanner scanner(scan, worksheetBytes, spanCaps());
    for (const XlsxSheet& sheet : workbook.sheets()) {
        const auto selected = selectedBySheet.constFind(sheet.name);
        scanner.scanSheet(sheet, selected == selectedBySheet.cend() ? nullptr : &*selected);
    }
    scanner.problems.appendTo(problems);
    if (!problems.isEmpty()) {
        throw xlsxRefusal(xlsx::formulasUncheckable, problems);
    }
    std::sort(scan.formulaCells.begin(), scan.formulaCells.end(), [](const FormulaCell& a, const FormulaCell& b) {
        return std::tie(a.sheetIndex, a.row, a.column) < std::tie(b.sheetIndex, b.row, b.column);
    });
    std::sort(scan.seeded.begin(), scan.seeded.end());
    return scan;
}

namespace {

// A contribution of one formula cell: a field and its reason, either the
// selected column `reason` (an index into the column reasons) or, with
// `reason` -1, the tainted cell at `source` (its position key).
struct Contribution {
    std::int32_t field;
    std::int32_t reason;
    std::uint64_t source;
};

// A selected column's contribution to the cells that reference it.
struct ColumnContribution {
    int field;
    int reason;  // into the column reasons
};

// Every contribution of one cell that adds a field it lacks at the start of
// the pass, in the order of the full walk; each field's first one only.
void examine(const Scan& scan, const FormulaCell& cell, const ResolvedRef* refs,
             std::vector<Contribution>& found, std::vector<int>& lacking, XlsxWorkTally& tally) {
    const size_t firstFound = found.size();
    const Position own{cell.sheetIndex, cell.column, cell.row};
    const TaintState::Fields* owned = scan.taint.fieldsAt(own);
    const auto has = [&](int field) {
        if (owned && containsField(*owned, field)) {
            return true;
        }
        for (size_t i = firstFound; i < found.size(); ++i) {
            if (found[i].field == field) {
                return true;
            }
        }
        return false;
    };
    tally.add();
    for (const ResolvedRef* at = refs + cell.refs.offset; at != refs + cell.refs.offset + cell.refs.count; ++at) {
        tally.add();
        const ResolvedRef& packed = *at;
        scan.forEachColumnReason(packed, [&](int field, int reason) {
            if (!has(field)) {
                found.push_back({field, reason, 0});
            }
        });
        const struct {
            int sheet;
            ColumnExtent columns;
            Extent rows;
        } ref{scan.sheetOf(packed), packed.columns(), scan.rowsOf(packed)};
        if (ref.sheet < 0) {
            continue;
        }
        const OrderedMap<std::int64_t, TaintState::Column>& columns = scan.taint.sheets[size_t(ref.sheet)];
        const auto visitColumn = [&](std::int64_t number, const TaintState::Column& column) {
            tally.add();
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
                tally.add();
                if (number == own.column && row == own.row && ref.sheet == own.sheet) {
                    return;
                }
                for (int field : fields) {
                    const auto it = std::find(lacking.begin(), lacking.end(), field);
                    if (it == lacking.end()) {
                        continue;
                    }
                    lacking.erase(it);
                    found.push_back({field, -1, keyOf({ref.sheet, number, row})});
                }
            };
            if (ref.rows.bounded() && column.rows.size() >= ref.rows.high - ref.rows.low + 1) {
                for (std::int64_t row = ref.rows.low; row <= ref.rows.high && !lacking.empty(); ++row) {
                    tally.add();
                    if (const TaintState::Fields* fields = column.rows.find(row)) {
                        visitRow(row, *fields);
                    }
                }
            } else {
                for (const auto& [row, fields] : column.rows.entries) {
                    if (lacking.empty()) {
                        break;
                    }
                    tally.add();
                    if (ref.rows.contains(row)) {
                        visitRow(row, fields);
                    }
                }
            }
        };
        if (ref.columns.bounded() && columns.size() >= ref.columns.width()) {
            for (std::int64_t number = ref.columns.low; number <= ref.columns.high; ++number) {
                tally.add();
                if (const TaintState::Column* column = columns.find(number)) {
                    visitColumn(number, *column);
                }
            }
        } else {
            for (const auto& [number, column] : columns.entries) {
                tally.add();
                if (ref.columns.contains(number)) {
                    visitColumn(number, column);
                }
            }
        }
    }
}

// A formula cell reading a range: the cell, and the reference (into the
// resolved references) that gives the range.
struct Reader {
    std::uint32_t cell;
    std::uint32_t ref;
};

// The single-cell readers of each formula cell (by the cell's index), in
// one array: counted, then filled in place.
class SingleReaders {
public:
    explicit SingleReaders(size_t cells) : first_(cells + 1, 0) {}
    void count(std::uint32_t cell) { ++first_[cell + 1]; }
    // After counting: room for the readers.
    void seal() {
        for (size_t i = 1; i < first_.size(); ++i) {
            first_[i] += first_[i - 1];
        }
        readers_.resize(first_.back());
    }
    // Filled in the order counted: the cell's next reader.
    void fill(std::uint32_t cell, std::uint32_t reader) { readers_[first_[cell]++] = reader; }
    template <typename Fn>
    void forEach(std::uint32_t cell, Fn&& fn) const {
        // Each cell's start moved up to the next cell's while filling.
        for (std::uint32_t at = cell == 0 ? 0 : first_[cell - 1]; at < first_[cell]; ++at) {
            fn(readers_[at]);
        }
    }

private:
    std::vector<std::uint32_t> first_;
    std::vector<std::uint32_t> readers_;
};

// The formula cell at a position (its index), or -1: the cells are sorted by
// sheet, row and column, and a reference mostly reads a cell near its own,
// so the search gallops outward from `near`.
std::int64_t formulaCellNear(const std::vector<FormulaCell>& cells, size_t near, int sheet, std::int64_t row,
                             std::int64_t column) {
    // A cell's column has at most three letters.
    if (column < 1 || column >= 0x8000) {
        return -1;
    }
    const auto before = [&](const FormulaCell& cell) {
        return std::tie(cell.sheetIndex, cell.row, cell.column) < std::make_tuple(sheet, row, std::uint16_t(column));
    };
    size_t low = 0;
    size_t high = cells.size();
    if (near < cells.size()) {
        if (before(cells[near])) {
            // The cell lies after `near`.
            size_t step = 1;
            low = near + 1;
            while (low + step - 1 < cells.size() && before(cells[low + step - 1])) {
                low += step;
                step *= 2;
            }
            high = std::min(cells.size(), low + step);
        } else {
            size_t step = 1;
            high = near + 1;
            while (high > step && !before(cells[high - step - 1])) {
                high -= step;
                step *= 2;
            }
            low = high > step ? high - step - 1 : 0;
        }
    }
    const auto at = std::partition_point(cells.begin() + std::ptrdiff_t(low), cells.begin() + std::ptrdiff_t(high),
                                         before);
    if (at != cells.end() && at->sheetIndex == sheet && at->row == row && at->column == column) {
        return at - cells.begin();
    }
    return -1;
}

// The band readers (references at most kBandWidth columns wide), each
// filed under every column it reads: per column sorted by first row, over one
// tree of the highest last row below each node, so that the readers whose rows
// hold a changed row are found in time of the readers found, not of all the
// readers of the column. A reader found is taken out until its cell has been
// looked at again (a pass finds it once, however many of its rows changed); a
// reader whose cell holds every field can gain nothing and stays out.
class BandReaders {
public:
    void reserve(size_t count) { entries_.reserve(count); }
    void add(std::uint64_t key, Reader reader, std::int64_t low, std::int64_t high) {
        entries_.push_back({key, low, high, reader});
    }

    void seal() {
        std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return std::tie(a.key, a.low) < std::tie(b.key, b.low);
        });
        leaves_ = 1;
        while (leaves_ < entries_.size()) {
            leaves_ *= 2;
        }
        highest_.assign(2 * leaves_, kOut);
        for (size_t i = 0; i < entries_.size(); ++i) {
            highest_[leaves_ + i] = entries_[i].high;
        }
        for (size_t node = leaves_ - 1; node >= 1; --node) {
            highest_[node] = std::max(highest_[2 * node], highest_[2 * node + 1]);
        }
    }

    // Every reader filed under `key` whose rows hold `row` and that is not
    // out: `found(entry index, reader)`, and the reader is taken out.
    template <typename Fn>
    void take(std::uint64_t key, std::int64_t row, XlsxWorkTally& tally, Fn&& found) {
        const auto first = std::lower_bound(entries_.begin(), entries_.end(), key,
                                            [](const Entry& e, std::uint64_t k) { return e.key < k; });
        const auto last = std::partition_point(first, entries_.end(),
                                               [&](const Entry& e) { return e.key == key && e.low <= row; });
        if (first == last) {
            return;
        }
        const size_t begin = size_t(first - entries_.begin());
        const size_t end = size_t(last - entries_.begin());
        // Nodes covering [begin, end) whose highest last row reaches `row`.
        stack_.clear();
        stack_.push_back({1, 0, leaves_});
        while (!stack_.empty()) {
            const Node node = stack_.back();
            stack_.pop_back();
            tally.add();
            if (node.to <= begin || node.from >= end || highest_[node.index] < row) {
                continue;
            }
            if (node.to - node.from == 1) {
                found(node.from, entries_[node.from].reader);
                setHigh(node.from, kOut);
                taken_.push_back(node.from);
                continue;
            }
            const size_t middle = (node.from + node.to) / 2;
            stack_.push_back({2 * node.index + 1, middle, node.to});
            stack_.push_back({2 * node.index, node.from, middle});
        }
    }

    // Puts back the readers taken since the last call, except those `full`
    // says can gain nothing more.
    template <typename Full>
    void putBack(Full&& full) {
        for (const size_t entry : taken_) {
            if (!full(entries_[entry].reader.cell)) {
                setHigh(entry, entries_[entry].high);
            }
        }
        taken_.clear();
    }

private:
    static constexpr std::int64_t kOut = std::numeric_limits<std::int64_t>::min();
    struct Entry {
        std::uint64_t key;
        std::int64_t low;
        std::int64_t high;
        Reader reader;
    };
    struct Node {
        size_t index;
        size_t from;
        size_t to;
    };

    void setHigh(size_t entry, std::int64_t high) {
        size_t node = leaves_ + entry;
        highest_[node] = high;
        for (node /= 2; node >= 1; node /= 2) {
            highest_[node] = std::max(highest_[2 * node], highest_[2 * node + 1]);
        }
    }

    std::vector<Entry> entries_;
    std::vector<std::int64_t> highest_;
    size_t leaves_ = 1;
    std::vector<Node> stack_;
    std::vector<size_t> taken_;
};

}  // namespace

void propagate(Scan& scan) {
    const size_t count = scan.formulaCells.size();
    // The references stay where the scan put them. A pool that holds lists
    // left behind (a cell given references twice, spans joined) is first
    // copied down to the lists in use. (Every reference in use was charged
    // to the work meter, whose budgets are below 2^32: the readers number
    // them in 32 bits.)
    size_t used = 0;
    for (const FormulaCell& cell : scan.formulaCells) {
        used += cell.refs.count;
    }
    if (used != scan.refPool->size()) {
        auto compact = std::make_shared<std::vector<ResolvedRef>>();
        compact->reserve(used);
        for (FormulaCell& cell : scan.formulaCells) {
            const RefRange list = scan.refsOf(cell);
            cell.refs.offset = compact->size();
            compact->insert(compact->end(), list.begin(), list.end());
        }
        scan.refPool = std::move(compact);
    }
    const std::shared_ptr<const std::vector<ResolvedRef>> pool = scan.refPool;
    const ResolvedRef* const refs = pool->data();
    // Reverse index: single cells, column bands, wide references per sheet.
    // What changes in a pass is always a formula cell, so a single-cell
    // reader is filed under the formula cell it reads (by its index), and
    // one that reads a plain value is not filed at all: its column's reason
    // reaches it through the contributions.
    SingleReaders singles(count);
    BandReaders bands;
    std::unordered_map<int, std::vector<Reader>> wide;
    // Counted first, then filled at their size: the arrays are the largest
    // of the propagation, and a doubling one holds both copies for a moment.
    for (const bool fill : {false, true}) {
        size_t bandCount = 0;
        for (size_t i = 0; i < count; ++i) {
            const RefList& list = scan.formulaCells[i].refs;
            for (std::uint32_t k = std::uint32_t(list.offset); k < list.offset + list.count; ++k) {
                const ResolvedRef& packed = refs[k];
                const int sheet = scan.sheetOf(packed);
                if (sheet < 0) {
                    continue;
                }
                const ColumnExtent columns = packed.columns();
                const Extent rows = scan.rowsOf(packed);
                const Reader reader{std::uint32_t(i), k};
                if (columns.bounded() && rows.bounded() && columns.low == columns.high && rows.low == rows.high) {
                    const std::int64_t read = formulaCellNear(scan.formulaCells, i, sheet, rows.low, columns.low);
                    if (read >= 0) {
                        if (fill) {
                            singles.fill(std::uint32_t(read), std::uint32_t(i));
                        } else {
                            singles.count(std::uint32_t(read));
                        }
                    }
                } else if (columns.bounded() && columns.width() <= kBandWidth) {
                    for (std::int64_t c = std::max<std::int64_t>(columns.low, 0); c <= columns.high && c < 0x8000;
                         ++c) {
                        ++bandCount;
                        if (fill) {
                            bands.add(keyOf({sheet, c, 0}), reader, rows.low, rows.high);
                        }
                    }
                } else if (fill) {
                    wide[sheet].push_back(reader);
                }
            }
        }
        if (!fill) {
            singles.seal();
            bands.reserve(bandCount);
        }
    }
    bands.seal();

    scan.taint.reasons.reserve(count);
    std::vector<std::uint32_t> examineNow(count);
    for (size_t i = 0; i < count; ++i) {
        examineNow[i] = std::uint32_t(i);
    }
    std::vector<int> stamp(count, -1);
    std::vector<Contribution> found;
    std::vector<int> lacking;
    // The cells that found contributions in a pass, in cell order: what
    // changed.
    struct Collected {
        std::uint32_t cell;
        std::uint32_t count;
        std::uint32_t first;  // into found
    };
    std::vector<Collected> collected;
    const auto changedKey = [&](const Collected& entry) {
        const FormulaCell& cell = scan.formulaCells[entry.cell];
        return keyOf({cell.sheetIndex, cell.column, cell.row});
    };
    XlsxWorkTally tally;
    // A cell that holds every field can gain nothing: its readings need not
    // be looked at again.
    const size_t fieldCount = scan.fieldNames.size();
    const auto full = [&](std::uint32_t cell) {
        const FormulaCell& c = scan.formulaCells[cell];
        const TaintState::Fields* fields = scan.taint.fieldsAt({c.sheetIndex, c.column, c.row});
        return fields && fields->size() >= fieldCount;
    };
    for (int pass = 0; !examineNow.empty(); ++pass) {
        collected.clear();
        found.clear();
        for (const std::uint32_t i : examineNow) {
            const size_t first = found.size();
            examine(scan, scan.formulaCells[i], refs, found, lacking, tally);
            if (found.size() > first) {
                collected.push_back({i, std::uint32_t(found.size() - first), std::uint32_t(first)});
            }
        }
        // Apply in sorted cell order.
        for (const Collected& entry : collected) {
            const FormulaCell& cell = scan.formulaCells[size_t(entry.cell)];
            const Position p{cell.sheetIndex, cell.column, cell.row};
            auto reasons = scan.taint.reasons[keyOf(p)];
            for (size_t k = entry.first; k < entry.first + entry.count; ++k) {
                const Contribution& contribution = found[k];
                if (!scan.taint.add(p, contribution.field)) {
                    continue;
                }
                if (contribution.reason >= 0) {
                    reasons.column(contribution.field, contribution.reason);
                } else {
                    reasons.taintedCell(contribution.field, contribution.source);
                }
            }
        }
        // The next pass looks again only at the readers of what changed.
        examineNow.clear();
        const auto mark = [&](std::uint32_t reader) {
            if (stamp[size_t(reader)] != pass) {
                stamp[size_t(reader)] = pass;
                examineNow.push_back(reader);
            }
        };
        // The band readers taken in the pass before have been looked at since.
        bands.putBack(full);
        for (const Collected& entry : collected) {
            const std::uint64_t key = changedKey(entry);
            const Position p = positionOf(key);
            singles.forEach(entry.cell, [&](std::uint32_t reader) {
                tally.add();
                mark(reader);
            });
            bands.take(keyOf({p.sheet, p.column, 0}), p.row, tally,
                       [&](size_t, const Reader& reader) { mark(reader.cell); });
        }
        if (!wide.empty()) {
            // Wide readers whose cells hold every field go.
            for (auto& [sheet, readers] : wide) {
                tally.add(readers.size());
                readers.erase(std::remove_if(readers.begin(), readers.end(),
                                             [&](const Reader& reader) { return full(reader.cell); }),
                              readers.end());
            }
            for (size_t at = 0; at < collected.size();) {
                const int sheet = scan.formulaCells[collected[at].cell].sheetIndex;
                size_t end = at;
                while (end < collected.size() && scan.formulaCells[collected[end].cell].sheetIndex == sheet) {
                    ++end;
                }
                const auto readers = wide.find(sheet);
                if (readers != wide.end()) {
                    for (const Reader& reader : readers->second) {
                        const ResolvedRef& range = refs[reader.ref];
                        const ColumnExtent columns = range.columns();
                        const Extent rows = scan.rowsOf(range);
                        tally.add();
                        for (size_t k = at; k < end; ++k) {
                            tally.add();
                            const Position p = positionOf(changedKey(collected[k]));
                            if (columns.contains(p.column) && rows.contains(p.row)) {
                                mark(reader.cell);
                                break;
                            }
                        }
                    }
                }
                at = end;
            }
        }
        std::sort(examineNow.begin(), examineNow.end());
        // A wide pass is mostly followed by narrow ones: its scratch goes
        // back rather than staying at its size while the taint grows.
        const auto fit = [](auto& scratch) {
            if (scratch.capacity() > 4096 && scratch.size() * 8 < scratch.capacity()) {
                std::remove_reference_t<decltype(scratch)>().swap(scratch);
            }
        };
        fit(found);
        fit(collected);
    }
    // The references go with the propagation (a copy of the scan made
    // before keeps them).
    for (FormulaCell& cell : scan.formulaCells) {
        cell.refs = {};
    }
    scan.refPool = std::make_shared<std::vector<ResolvedRef>>();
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
        // A shared formula's followers all quote their master's text: each
        // formula is quoted cut, and the lines past the listed ones counted.
        RefusalLines lines;
        const QString more = QStringLiteral(" more cells depend on more than one protected field");
        for (const Position& p : conflicts) {
            lines.add(
                [&] {
                    QString address = colLetters(p.column) + QString::number(p.row);
                    QString formula;
                    const auto cell = std::lower_bound(
                        scan.formulaCells.begin(), scan.formulaCells.end(), std::make_tuple(p.sheet, p.row, p.column),
                        [](const FormulaCell& c, const auto& at) {
                            return std::make_tuple(c.sheetIndex, c.row, std::int64_t(c.column)) < at;
                        });
                    if (cell != scan.formulaCells.end() && cell->sheetIndex == p.sheet && cell->row == p.row &&
                        cell->column == p.column) {
                        address = quotedInput(cell->address);
                        formula = quotedInput(cell->formula());
                    }
                    QStringList names;
                    for (int field : *scan.taint.fieldsAt(p)) {
                        names.append(quotedInput(scan.fieldNames[size_t(field)]));
                    }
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
    std::vector<std::uint32_t> reasonOrder(reasonEntries.size());
    for (size_t i = 0; i < reasonOrder.size(); ++i) {
        reasonOrder[i] = std::uint32_t(i);
    }
    std::stable_sort(reasonOrder.begin(), reasonOrder.end(), [&](std::uint32_t a, std::uint32_t b) {
        return reasonEntries[a].key < reasonEntries[b].key;
    });

    // The tainted formula cells first, so that the result is built at its
    // size rather than grown.
    struct Tainted {
        std::uint32_t cell;
        int field;
    };
    std::vector<Tainted> tainted;
    for (size_t i = 0; i < scan.formulaCells.size(); ++i) {
        const FormulaCell& cell = scan.formulaCells[i];
        const Position p{cell.sheetIndex, cell.column, cell.row};
        const TaintState::Fields* fields = scan.taint.fieldsAt(p);
        if (!fields || fields->empty() ||
            std::binary_search(scan.seeded.begin(), scan.seeded.end(), keyOf(p))) {
            continue;
        }
        tainted.push_back({std::uint32_t(i), fields->front()});
    }

    TaintResult result;
    result.sheetNames = scan.sheetNames;
    result.fieldNames = scan.fieldNames;
    result.reasonTexts = columnReasonTexts(scan);
    result.cells.reserve(tainted.size());
    // The header label of each column, looked up once per sheet and column.
    std::unordered_map<std::uint64_t, std::int32_t> labels;
    for (const Tainted& entry : tainted) {
        const FormulaCell& cell = scan.formulaCells[entry.cell];
        const Position p{cell.sheetIndex, cell.column, cell.row};
        TaintResult::Cell packed;
        packed.position = keyOf(p);
        packed.field = std::uint32_t(entry.field);
        // The address as written, kept only when it is not the plain one.
        char plain[32];
        size_t letters = 0;
        for (std::int64_t number = cell.column; number > 0; number = (number - 1) / 26) {
            plain[letters++] = char('A' + (number - 1) % 26);
        }
        std::reverse(plain, plain + letters);
        const char* plainEnd = std::to_chars(plain + letters, plain + sizeof plain, cell.row).ptr;
        if (std::string_view(cell.address) != std::string_view(plain, size_t(plainEnd - plain))) {
            packed.written = std::int32_t(result.writtenAddresses.size());
            result.writtenAddresses.push_back(utf8(cell.address));
        }
        const std::uint64_t key = packed.position;
        for (auto at = std::lower_bound(reasonOrder.begin(), reasonOrder.end(), key,
                                        [&](std::uint32_t entry, std::uint64_t k) { return reasonEntries[entry].key < k; });
             at != reasonOrder.end() && reasonEntries[*at].key == key; ++at) {
            const ReasonLog::Entry& reason = reasonEntries[*at];
            if (reason.field == entry.field) {
                packed.reason = reason.reason;
                packed.reasonSource = reason.source;
                break;
            }
        }
        const std::uint64_t labelKey = keyOf({cell.sheetIndex, cell.column, 0});
        auto label = labels.find(labelKey);
        if (label == labels.end()) {
            std::optional<QString> text;
            const auto sheetLabels = rowRule.labels.constFind(scan.sheetNames[size_t(cell.sheetIndex)]);
            if (sheetLabels != rowRule.labels.cend()) {
                text = sheetLabels->value(colLetters(cell.column));
            }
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
    for (const LabelCandidate& candidate : scan.labelCandidates) {
        const TaintState::Fields* fields = scan.taint.fieldsAt({candidate.sheetIndex, candidate.column, candidate.row});
        if (!fields || fields->empty()) {
            result.clearedCandidates[candidate.sheetName].push_back(candidate.address);
        }
    }
    return result;
}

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

std::pair<const TaintResult::Cell*, const TaintResult::Cell*> TaintResult::cellsOfSheet(int sheetIndex) const {
    const auto first = std::partition_point(cells.begin(), cells.end(),
                                            [&](const Cell& cell) { return sheetOf(cell) < sheetIndex; });
    const auto last =
        std::partition_point(first, cells.end(), [&](const Cell& cell) { return sheetOf(cell) == sheetIndex; });
    return {cells.data() + (first - cells.begin()), cells.data() + (last - cells.begin())};
}

const QString* TaintResult::fieldAt(int sheetIndex, std::int64_t column, std::int64_t row) const {
    const auto [first, last] = cellsOfSheet(sheetIndex);
    const auto order = [](const Cell& cell) {
        const taint::Position p = taint::positionOf(cell.position);
        return std::make_pair(p.row, p.column);
    };
    const Cell* at = std::lower_bound(first, last, std::make_pair(row, column),
                                      [&](const Cell& cell, const auto& wanted) { return order(cell) < wanted; });
    return at != last && order(*at) == std::make_pair(row, column) ? &field(*at) : nullptr;
}

const QString* TaintResult::fieldAt(const QString& sheet, const QString& address) const {
    const auto named = std::find(sheetNames.begin(), sheetNames.end(), sheet);
    const std::optional<CellPosition> position = readCellRef(address.toStdString());
    if (named == sheetNames.end() || !position) {
        return nullptr;
    }
    return fieldAt(int(named - sheetNames.begin()), position->column, position->row);
}

TaintResult computeTaint(const XlsxWorkbook& workbook, const XlsxSelection& selection,
                         const XlsxColumnRowRule& rowRule) {
    taint::Scan scan = taint::scanWorkbook(workbook, selection, rowRule);
    taint::propagate(scan);
    return taint::finishTaint(scan, rowRule);
}

}  // namespace tressel
