/*
 * Spreads shared and array formulas over the cells they cover, so that each covered cell ends up
 * holding the references its formula reads there. Followers are expanded first, because the span
 * sweep skips a cell whose follower entry already names the same master. The sweep then records
 * one join per further covered cell, and the joins are merged into the reference pool at the end.
 * Every reference given and every cell position looked at is charged against a running allowance,
 * and going over one throws a refusal. The scratch list `moved_` carries the shifted references
 * from the translation to whichever step uses them next.
 */
#include "excel/xlsx_taint_spans.h"

#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_taint_scan.h"

#include <algorithm>

namespace tressel {

namespace taint {

namespace {

// The worksheet grid's last row and column.
constexpr std::int64_t kMaxRow = 1048576;
constexpr std::int64_t kMaxColumn = 16384;

// What the propagation keeps for a reference: the reference, and one reader
// entry per column for a narrow range.
std::uint64_t referenceWeight(const PackedRef& ref) {
    const RefExtent columns = ref.columns();
    // Open columns give no width to count, so such a reference weighs 1.
    if (!columns.low || !columns.high) {
        return 1;
    }
    // Both ends are inclusive: columns A to C give 3 - 1 + 1 = 3, which weighs 4 if `kBandWidth`
    // admits that width. A single cell returns 1 below, without the extra entry for its one
    // column.
    const std::int64_t width = *columns.high - *columns.low + 1;
    const RefExtent rows = ref.rows();
    if (width == 1 && rows.low && rows.high && *rows.low == *rows.high) {
        return 1;
    }
    return width <= kBandWidth ? 1 + std::uint64_t(width) : 1;
}

// Adds up the weights with a floor of 1, so a formula without references still uses up some
// allowance for each cell it covers.
template <typename Refs>
std::uint64_t referencesWeight(const Refs& refs) {
    std::uint64_t weight = 0;
    for (const PackedRef& ref : refs) {
        weight += referenceWeight(ref);
    }
    return std::max<std::uint64_t>(weight, 1);
}

// A block of cells with inclusive bounds. `cellCount` relies on first not exceeding last, which
// `parseRect` ensures; A1:B10 gives 2 * 10 = 20.
struct Rect {
    std::int64_t firstColumn, lastColumn, firstRow, lastRow;
    std::int64_t cellCount() const { return (lastColumn - firstColumn + 1) * (lastRow - firstRow + 1); }
};

// Reads "A1" or "A1:B10". Without a colon both corners come from the same text, which makes a
// one-cell block. A second colon or an unreadable corner gives nullopt, and corners in any order
// are accepted: B10:A1 gives the same block as A1:B10.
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

}  // namespace

SpanCaps spanCaps() { return TestingOverride<SpanCaps>::current(); }

// Shifts the relative parts of a reference in place and returns false once a part leaves the grid.
// Parts shifted before the failure stay shifted, so a caller must pass a copy and drop it on
// false. `translateRef` applies the same rules to the unpacked form, and the two have to stay in
// step.
bool translatePacked(PackedRef& ref, std::int64_t columnDelta, std::int64_t rowDelta) {
    // A zero move returns before any bounds check, so a reference is accepted as it stands in its
    // own cell.
    if (columnDelta == 0 && rowDelta == 0) {
        return true;
    }
    const auto rowOk = [](std::int64_t row) { return row >= 1 && row <= kMaxRow; };
    if (ref.flags & PackedRef::kHasRow) {
        if (!(ref.flags & PackedRef::kRowAbsolute)) {
            ref.row += rowDelta;
        }
        // Tested for absolute rows too, although only relative ones were shifted. A relative row 1
        // moved by -1 becomes 0 and fails here.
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
        // A column of 0 is left alone: shifting it would turn the absent column into a real one.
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

// Classifies a master's reference once, so that all its followers can share the result. `rowsMove`
// and `columnsMove` say whether that part shifts with the follower; `slow` marks a reference for
// which one such flag per axis is not enough.
FollowedFormula::Reference followedReference(const PackedRef& ref, std::uint32_t target) {
    FollowedFormula::Reference reference;
    reference.ref = ref;
    reference.target = target;
    reference.resolved = resolvedRef(ref, target, nullptr);
    // Rows: bounded (open rows stay open) from a first row and, if any, a
    // last one that both move or both stay; a whole row's without a first
    // row starts at none.
    const bool hasRow = ref.flags & PackedRef::kHasRow;
    const bool hasEndRow = ref.flags & PackedRef::kHasEndRow;
    const RefExtent rows = ref.rows();
    bool rowsSimple = !rows.low || !rows.high;
    // The order matters: rows open at either end are already simple and keep `rowsMove` as it was
    // initialised, so only bounded rows are looked at here.
    if (!rowsSimple && hasRow && rowsFitResolved(ref)) {
        const bool moves = !(ref.flags & PackedRef::kRowAbsolute);
        // One flag has to describe both ends. In A1:A5 both rows move and in A$1:A$5 both stay,
        // but in A1:A$5 only the first moves, which leaves the reference slow.
        if (!hasEndRow || moves == !(ref.flags & PackedRef::kEndRowAbsolute)) {
            rowsSimple = true;
            reference.rowsMove = moves;
        }
    }
    // Columns: open for a whole row; else a first column and, if any, a
    // last one that both move or both stay.
    bool columnsSimple = (ref.flags & PackedRef::kWholeRow) != 0;
    if (!columnsSimple && ref.col != 0) {
        const bool moves = !(ref.flags & PackedRef::kColAbsolute);
        if (!(ref.flags & PackedRef::kHasEndCol) || moves == !(ref.flags & PackedRef::kEndColAbsolute)) {
            columnsSimple = true;
            reference.columnsMove = moves;
        }
    }
    reference.slow = !(rowsSimple && columnsSimple);
    return reference;
}

// Registers a follower without storing references for it: the first follower of a master builds
// one shared record from the master's references, and later ones reuse its source.
void Scanner::registerFollower(std::uint32_t position, std::int64_t column, std::int64_t row,
                               const SpanSource& master) {
    // Grown on demand and indexed by master id, with 0 meaning that no source has been made yet.
    // Sources are therefore stored plus one, and the lambda below takes the one off again.
    if (followerSources_.size() <= master.id) {
        followerSources_.resize(size_t(master.id) + 1, 0);
    }
    std::uint32_t& source = followerSources_[master.id];
    if (source == 0) {
        taint::FollowedFormula followed;
        followed.column = master.column;
        followed.row = master.row;
        for (const taint::Ref& ref : master.refs) {
            followed.refs.push_back(followedReference(ref, targetOf(ref)));
        }
        scan_.followed.push_back(std::move(followed));
        // Taken after the push, so the size is the new record's number counted from 1.
        // `visitInSpan` passes 0 for a source that has no such record.
        source = newSource(master.formula, std::uint32_t(scan_.followed.size())) + 1;
    }
    formulaCellAt(position, column, row, [&] { return source - 1; });
}

// Works in two passes over `followerMaster_`. On entry a waiting follower's tag holds an index
// into `followedIndexes_` plus the `kWaitingFollower` bit. Afterwards the entry is the master's id
// plus one, or 0 if the master is missing or the shift failed.
void Scanner::expandFollowers() {
    // The followers' references are counted before they are made, so
    // that a long formula shared over many cells is refused at once.
    std::uint64_t planned = 0;
    XlsxWorkTally tally;
    // Each index's master, looked up once.
    std::vector<const SpanSource*> masterOf(followedIndexes_.size(), nullptr);
    for (size_t i = 0; i < followedIndexes_.size(); ++i) {
        const auto master = masters_.find(followedIndexes_[i]);
        if (master != masters_.end()) {
            masterOf[i] = &master->second;
        }
    }
    if (followerCount_ == 0) {
        return;
    }
    for (const std::uint32_t tag : followerMaster_) {
        if (!(tag & kWaitingFollower)) {
            continue;
        }
        tally.add();
        if (const SpanSource* master = masterOf[tag & ~kWaitingFollower]) {
            // A lower bound, counting references rather than their weights: a master with 10
            // references and 1,000 followers plans 10,000. The real weights are charged in the
            // second pass.
            planned += std::max<std::uint64_t>(master->refs.size(), 1);
            writtenOut(master->formula.size());
            if (spanReferences_ + planned > referenceAllowance_) {
                // Charging the whole plan takes the total past the allowance, so this call throws
                // and the second pass is never reached.
                spend(*master, planned, false);
            }
        }
    }
    for (std::uint32_t position = 0; position < followerMaster_.size(); ++position) {
        const std::uint32_t tag = followerMaster_[position];
        if (!(tag & kWaitingFollower)) {
            continue;
        }
        // Cleared before the outcome is known, so that neither early exit below leaves the waiting
        // bit behind.
        followerMaster_[position] = 0;
        const std::uint32_t si = tag & ~kWaitingFollower;
        const Recorded& at = positions_[position];
        const SpanSource* master = masterOf[si];
        if (!master) {
            problems.add([&] {
                return QStringLiteral(
                           "sheet \"%1\" cell %2 continues shared formula si=\"%3\", whose master "
                           "expression is missing")
                    .arg(quotedInput(sheet_->name), quotedAddress(position),
                         quotedInput(followedIndexes_[si]));
            });
            continue;
        }
        if (translated(*master, position, at.column(), at.row())) {
            spend(*master, referencesWeight(moved_), false);
            // Marks the cell as taken, so that a different span reaching it later is charged as an
            // overlap.
            covered_[position] = 1;
            // The shared record serves only if every shifted row fits the resolved form; otherwise
            // the cell gets its own copy of the shifted references.
            if (std::all_of(moved_.begin(), moved_.end(), rowsFitResolved)) {
                registerFollower(position, at.column(), at.row(), *master);
            } else {
                registerCell(position, at.column(), at.row(), master->formula, moved_);
            }
            followerMaster_[position] = master->id + 1;
        }
    }
}

// Fills `moved_` with the source's references as seen from the target cell: for a source in B2 and
// a target in B5, the relative A1 becomes A4. Each call overwrites the previous result. On false a
// problem has been recorded and `moved_` is incomplete, so it must not be used.
bool Scanner::translated(const SpanSource& source, size_t targetPosition, std::int64_t column,
                         std::int64_t row) {
    moved_.clear();
    for (const taint::Ref& ref : source.refs) {
        taint::Ref moved = ref;
        if (!translatePacked(moved, column - source.column, row - source.row)) {
            problems.add([&] {
                return QStringLiteral(
                           "sheet \"%1\" cell %2 continues the formula at %3 (=%4), which shifts "
                           "a reference off the worksheet grid")
                    .arg(quotedInput(sheet_->name), quotedAddress(targetPosition),
                         quotedInput(source.address), quotedInput(source.formula));
            });
            return false;
        }
        moved_.push_back(moved);
    }
    return true;
}

// Adds the weight before testing, so the totals in the message include the formula that went over.
// Overlapping weight counts towards both totals, and its own allowance is tested first so that the
// refusal names the overlap as the cause.
void Scanner::spend(const SpanSource& source, std::uint64_t weight, bool overlap) {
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

// Has to be called before the pool grows. `joinSpans` passes the full number of references it is
// about to append, so a refusal comes before the memory is reserved.
void Scanner::requirePoolRoom(std::size_t more) const {
    if (scan_.refPool->size() + more > kMaxPooledRefs) [[unlikely]] {
        throw xlsxRefusal(xlsx::formulasUncheckable,
                          {QStringLiteral("the workbook's formulas hold more than %1, more than Tressel checks")
                               .arg(readableCount(qint64(kMaxPooledRefs), QStringLiteral("references")))});
    }
}

// Handles one recorded cell inside a span. `target` must be an element of `positions_` itself, not
// a copy, because its index is worked out from its address.
void Scanner::visitInSpan(std::uint32_t spanIndex, const Recorded& target) {
    const Span& span = spans_[spanIndex];
    // The cell that declares the span holds the formula already.
    if (target.column() == span.source.column && target.row() == span.source.row) {
        return;
    }
    std::uint64_t weight = 0;
    if (span.shared) {
        // A follower of this formula holds these references already.
        if (followerMaster_[size_t(&target - positions_.data())] == span.source.id + 1) {
            return;
        }
        // Translated here for the bounds check and the weight only; `joinSpans` shifts the
        // references again when it stores them.
        if (!translated(span.source, size_t(&target - positions_.data()), target.column(), target.row())) {
            return;
        }
        weight = referencesWeight(moved_);
    } else {
        // An array formula gives each cell the same unshifted references, so the weight that
        // `sweep` worked out once applies to all of them.
        weight = span.sourceWeight;
    }
    // A cell that took another span's references, or that holds a formula
    // of its own, is covered twice.
    const size_t index = size_t(&target - positions_.data());
    // Read before the cell is marked on the next line; the other way round, every cell would count
    // as covered twice.
    const bool overlap = covered_[index] != 0 || formulaOf_[index] != 0;
    covered_[index] = 1;
    // Only a first covering counts as formula text written out, and it is counted before the
    // charge below is tested. An overlap adds nothing here.
    if (!overlap) {
        writtenOut(span.source.formula.size());
    }
    spend(span.source, weight, overlap);
    joins_.push_back(
        {formulaCellAt(std::uint32_t(index), target.column(), target.row(),
                       [&] { return newSource(span.source.formula, 0); }),
         spanIndex});
}

// Finds the recorded cells inside one span and hands each to `visitInSpan`. An unreadable range
// becomes a recorded problem and the span is skipped.
void Scanner::sweep(std::uint32_t spanIndex) {
    Span& span = spans_[spanIndex];
    const std::optional<Rect> rect = parseRect(span.range);
    if (!rect) {
        problems.add([&] {
            return QStringLiteral("sheet \"%1\" cell %2 declares an unreadable span ref=\"%3\"")
                .arg(quotedInput(sheet_->name), quotedInput(span.source.address), quotedInput(span.range));
        });
        return;
    }
    // Set before any visit, since `visitInSpan` reads it for array spans.
    span.sourceWeight = referencesWeight(span.source.refs);
    // Takes the cheaper way to find the cells. With 500 recorded positions, a span over
    // A1:A1048576 filters those 500, while A1:B10 looks up its 20 addresses.
    const bool walkPositions = std::int64_t(positions_.size()) < rect->cellCount();
    const std::int64_t visits = walkPositions ? std::int64_t(positions_.size()) : rect->cellCount();
    // Counted and tested before the walk starts, so a span that is too large is refused without
    // being looked at.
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
            // The column's remaining rows are larger still, so the loop goes straight to the next
            // column.
            if (row > kMaxPackedRow) {
                break;
            }
            const std::int64_t found = positionAt(rowKey(column, row));
            if (found >= 0) {
                visitInSpan(spanIndex, positions_[size_t(found)]);
            }
        }
    }
}

// Gives each joined cell one contiguous list in the pool: its own references first, then those of
// its spans in the order they were joined. Runs after the sweeps, once `joins_` is complete.
void Scanner::joinSpans() {
    if (joins_.empty()) {
        return;
    }
    std::vector<taint::ResolvedRef>& pool = *scan_.refPool;
    const size_t cells = scan_.formulaCells.size() - sheetFirstCell_;
    // Groups the joins by cell with a counting sort. Joins to cells 0, 2 and 2 out of 3 give
    // counts 0, 1, 0, 2 and running sums 0, 1, 1, 3, so cell i owns the entries from `first[i]` up
    // to `first[i + 1]`.
    std::vector<std::uint32_t> first(cells + 1, 0);
    for (const Join& join : joins_) {
        ++first[join.cell - sheetFirstCell_ + 1];
    }
    for (size_t i = 0; i < cells; ++i) {
        first[i + 1] += first[i];
    }
    std::vector<std::uint32_t> spansInOrder(joins_.size());
    {
        // A separate write cursor per cell, because `first` is still needed unchanged as the group
        // bounds.
        std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
        for (const Join& join : joins_) {
            spansInOrder[next[join.cell - sheetFirstCell_]++] = join.span;
        }
    }
    // Swapping with an empty vector gives the memory back before the pool grows; `clear` would
    // keep it.
    std::vector<Join>().swap(joins_);
    size_t size = pool.size();
    for (size_t i = 0; i < cells; ++i) {
        if (first[i] == first[i + 1]) {
            continue;
        }
        // Own references are counted again because they are copied to the pool's end. This sum has
        // to match what the loop below appends, as both the room check and the reservation rest on
        // it.
        size += ownRefs(std::uint32_t(sheetFirstCell_ + i)).count;
        for (std::uint32_t k = first[i]; k < first[i + 1]; ++k) {
            size += spans_[spansInOrder[k]].source.refs.size();
        }
    }
    requirePoolRoom(size - pool.size());
    pool.reserve(size);
    for (size_t i = 0; i < cells; ++i) {
        if (first[i] == first[i + 1]) {
            continue;
        }
        const taint::FormulaCell& cell = scan_.formulaCells[sheetFirstCell_ + i];
        taint::RefList& list = ownRefs(std::uint32_t(sheetFirstCell_ + i));
        const size_t offset = pool.size();
        // A list is one offset and one count, so own references stored elsewhere in the pool must
        // be copied next to the new ones. The old entries stay where they are, no longer part of
        // this list.
        for (size_t k = list.offset; k < list.offset + list.count; ++k) {
            const taint::ResolvedRef own = pool[k];
            pool.push_back(own);
        }
        for (std::uint32_t k = first[i]; k < first[i + 1]; ++k) {
            const Span& span = spans_[spansInOrder[k]];
            if (span.shared) {
                // Checked when the span was swept (the position names the
                // cell only in the problem found then).
                translated(span.source, positions_.size(), cell.column(), cell.row());
                for (const taint::Ref& ref : moved_) {
                    pool.push_back(resolved(ref));
                }
            } else {
                for (const taint::Ref& ref : span.source.refs) {
                    pool.push_back(resolved(ref));
                }
            }
        }
        // Replaced only after the copy, which still reads the old offset and count. Both are
        // narrowed to 32 bits, so the pool's size must stay within that range.
        list.offset = std::uint32_t(offset);
        list.count = std::uint32_t(pool.size() - offset);
    }
}

}  // namespace taint

// Shifts a copy and leaves the caller's reference untouched; nullopt means a part left the grid.
// As in `translatePacked`, a zero move skips the checks, and absolute rows are tested but not
// shifted.
std::optional<FormulaRef> translateRef(const FormulaRef& ref, std::int64_t columnDelta, std::int64_t rowDelta) {
    if (columnDelta == 0 && rowDelta == 0) {
        return ref;
    }
    FormulaRef moved = ref;
    const auto rowOk = [](std::int64_t row) { return row >= 1 && row <= taint::kMaxRow; };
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
            // Columns are held as letters here, so they go through numbers and back: Z is 26, and
            // one column to the right is 27, or AA.
            const std::int64_t column = FormulaRef::colNumber(moved.col) + columnDelta;
            if (column < 1 || column > taint::kMaxColumn) {
                return std::nullopt;
            }
            moved.col = colLetters(column);
        }
        if (moved.endCol && !moved.endColAbsolute) {
            const std::int64_t column = FormulaRef::colNumber(*moved.endCol) + columnDelta;
            if (column < 1 || column > taint::kMaxColumn) {
                return std::nullopt;
            }
            moved.endCol = colLetters(column);
        }
    }
    return moved;
}

}  // namespace tressel
