#pragma once

// The taint analysis: every formula cell that depends on a protected column,
// directly or through other formula cells on any sheet, assigned to the one
// field whose key will seal it; and the header formulas of protected columns
// that depend on nothing protected (kept as labels).

#include "excel/xlsx_column_finder.h"
#include "foundation/testing_override.h"
#include "excel/xlsx_formula_refs.h"
#include "excel/xlsx_position_index.h"
#include "excel/xlsx_workbook.h"

#include <QHash>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <stdexcept>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tressel {

// The selected columns: per sheet (as the workbook spells it), column letters
// and field name, both in selection order.
struct XlsxSelectedSheet {
    QString sheet;
    std::vector<std::pair<QString, QString>> columns;  // letters, field
};
using XlsxSelection = std::vector<XlsxSelectedSheet>;

struct TaintedCell {
    QString sheet;
    QString cell;
    QString field;
    QString reason;
    std::optional<QString> headerLabel;

    bool operator==(const TaintedCell&) const = default;
};

// A map that keeps its keys in insertion order. Integer keys (rows and
// column numbers, never negative) are indexed without an allocation per
// entry; while they come in ascending order (rows in document order) the
// entries are searched themselves and no index is kept, and the first key
// out of order indexes those before it.
template <typename K, typename V>
struct OrderedMap {
    static constexpr bool kIntegerKeys = std::is_integral_v<K>;
    std::vector<std::pair<K, V>> entries;
    std::conditional_t<kIntegerKeys, PositionIndex, QHash<K, qsizetype>> index;
    bool ascending = true;  // integer keys: every key so far above the one before

    V* find(const K& key) { return const_cast<V*>(std::as_const(*this).find(key)); }
    const V* find(const K& key) const {
        if constexpr (kIntegerKeys) {
            if (ascending) {
                const auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                                 [](const std::pair<K, V>& entry, const K& k) { return entry.first < k; });
                return it != entries.end() && it->first == key ? &it->second : nullptr;
            }
            const std::int64_t at = index.find(std::uint64_t(key));
            return at < 0 ? nullptr : &entries[size_t(at)].second;
        } else {
            const auto it = index.constFind(key);
            return it == index.cend() ? nullptr : &entries[size_t(*it)].second;
        }
    }
    V& operator[](const K& key) {
        if constexpr (kIntegerKeys) {
            if (ascending && (entries.empty() || key > entries.back().first)) {
                entries.emplace_back(key, V{});
                return entries.back().second;
            }
        }
        if (V* found = find(key)) {
            return *found;
        }
        if constexpr (kIntegerKeys) {
            if (ascending) {
                ascending = false;
                index.reserve(entries.size());
                for (size_t i = 0; i < entries.size(); ++i) {
                    index.insert(std::uint64_t(entries[i].first), std::int64_t(i));
                }
            }
            index.insert(std::uint64_t(key), std::int64_t(entries.size()));
        } else {
            index.insert(key, qsizetype(entries.size()));
        }
        entries.emplace_back(key, V{});
        return entries.back().second;
    }
    qsizetype size() const { return qsizetype(entries.size()); }
    bool operator==(const OrderedMap& other) const { return entries == other.entries; }
};

// The tainted formula cells of a workbook, packed: a record per cell with the
// texts kept once in tables (a large workbook taints hundreds of thousands of
// cells); `taintedCell` and `taintedCells` give them as texts.
class TaintResult {
public:
    struct Cell {
        std::uint64_t position = 0;      // taint::keyOf: sheet, column, row
        std::uint64_t reasonSource = 0;  // with kTaintedCellReason: the tainted cell referenced
        std::uint32_t field = 0;         // into fieldNames
        std::int32_t reason = kNoReason;  // into reasonTexts, or one of the two below
        std::int32_t label = -1;         // into labels, or -1: no label
        std::int32_t written = -1;       // into writtenAddresses when not written plainly (e.g. "A02"), or -1
    };
    static constexpr std::int32_t kNoReason = -1;
    static constexpr std::int32_t kTaintedCellReason = -2;

    std::vector<QString> sheetNames;  // workbook order
    std::vector<QString> fieldNames;  // field id -> name
    std::vector<QString> reasonTexts;  // the selected columns' reasons
    std::vector<std::optional<QString>> labels;
    std::vector<QString> writtenAddresses;
    std::vector<Cell> cells;  // by sheet, then row, then column
    OrderedMap<QString, std::vector<QString>> clearedCandidates;  // sheet -> addresses

    std::size_t taintedCount() const { return cells.size(); }
    TaintedCell taintedCell(const Cell& cell) const;
    std::vector<TaintedCell> taintedCells() const;
    int sheetOf(const Cell& cell) const;
    // The address as the worksheet writes it.
    QString address(const Cell& cell) const;
    QString reason(const Cell& cell) const;
    const QString& field(const Cell& cell) const { return fieldNames[cell.field]; }
    // The cells of the sheet at `sheetIndex` (workbook order), in order.
    std::pair<const Cell*, const Cell*> cellsOfSheet(int sheetIndex) const;
    // The field of the tainted cell at a position of the sheet at
    // `sheetIndex`, or at `address` of `sheet`; null when it is not tainted.
    const QString* fieldAt(int sheetIndex, std::int64_t column, std::int64_t row) const;
    const QString* fieldAt(const QString& sheet, const QString& address) const;

    bool operator==(const TaintResult& other) const {
        return taintedCells() == other.taintedCells() && clearedCandidates == other.clearedCandidates;
    }
};

// Throws XlsxDuziException ("xlsx_unsupported_feature" or
// "xlsx_multi_field_formula").
TaintResult computeTaint(const XlsxWorkbook& workbook, const XlsxSelection& selection,
                         const XlsxColumnRowRule& rowRule);

// The reference as seen from a cell columnDelta columns right of and
// rowDelta rows below the one holding it; nothing when it leaves the grid.
std::optional<FormulaRef> translateRef(const FormulaRef& ref, std::int64_t columnDelta, std::int64_t rowDelta);

// Column letters of a column number (nothing for 0 or less).
QString colLetters(std::int64_t number);

namespace taint {

// What the scan of the worksheets gives the propagation; exposed so that
// the propagation can be checked against plain whole passes.
struct Position {
    int sheet = 0;
    std::int64_t column = 0;
    std::int64_t row = 0;
    bool operator==(const Position&) const = default;
};

// One reference of a formula cell as the scanner gives it (its sheet
// prefix, if any, an id into the scan's texts).
using Ref = PackedRef;

// A RefExtent without optionals: an open end is the extreme value.
template <typename T>
struct BasicExtent {
    T low = std::numeric_limits<T>::min();
    T high = std::numeric_limits<T>::max();

    BasicExtent() = default;
    explicit BasicExtent(const RefExtent& extent)
        : low(T(extent.low.value_or(std::numeric_limits<T>::min()))),
          high(T(extent.high.value_or(std::numeric_limits<T>::max()))) {}
    bool contains(std::int64_t n) const { return n >= low && n <= high; }
    bool bounded() const { return low != std::numeric_limits<T>::min() && high != std::numeric_limits<T>::max(); }
    // The count of numbers inside; only for a bounded extent.
    std::int64_t width() const { return std::int64_t(high) - std::int64_t(low) + 1; }
};
using Extent = BasicExtent<std::int64_t>;
using ColumnExtent = BasicExtent<std::int32_t>;

// One reference of a formula cell, resolved as the scan meets it, in 16
// bytes (a filled-down workbook holds millions): the sheet it names as a
// target (`Scan::targets`: its workbook sheet and the selected columns it
// may read there), its columns (at most three letters: 16 bits, 0 and 0xFFFF
// the open ends) and its rows in 32 bits (the open ends the extremes; rows
// past 32 bits are kept aside, `Scan::rowsOf`).
struct ResolvedRef {
    static constexpr std::int32_t kOpenLow = std::numeric_limits<std::int32_t>::min();
    static constexpr std::int32_t kOpenHigh = std::numeric_limits<std::int32_t>::max();
    static constexpr std::int32_t kAside = -2;  // rowLow: rowHigh is an index into Scan::asideRows
    static constexpr std::uint16_t kOpenColumnLow = 0;
    static constexpr std::uint16_t kOpenColumnHigh = 0xFFFF;

    std::int32_t rowLow = kOpenLow;
    std::int32_t rowHigh = kOpenHigh;
    std::uint32_t target = 0;
    std::uint16_t columnLow = kOpenColumnLow;
    std::uint16_t columnHigh = kOpenColumnHigh;

    ColumnExtent columns() const {
        ColumnExtent extent;
        if (columnLow != kOpenColumnLow) {
            extent.low = columnLow;
        }
        if (columnHigh != kOpenColumnHigh) {
            extent.high = columnHigh;
        }
        return extent;
    }
};
static_assert(sizeof(ResolvedRef) == 16);

// What a sheet name (a prefix, or a formula's own sheet) resolves to: the
// workbook's sheet and the selection sheets of that name, ignoring case.
struct NameTarget {
    int sheet = -1;  // -1: a sheet the workbook does not have
    std::vector<int> selectionSheets;
    bool operator<(const NameTarget& other) const {
        return std::tie(sheet, selectionSheets) < std::tie(other.sheet, other.selectionSheets);
    }
};

// Where the references of one formula cell lie in the scan's pool (one
// array for every cell, `Scan::refPool`); `Scan::refsOf` gives them. The
// pool is numbered in 32 bits (`kMaxPooledRefs`).
struct RefList {
    std::uint32_t offset = 0;  // into the pool
    std::uint32_t count = 0;
};
// The most references the pool holds: every reference in it was charged to
// the work meter, whose budgets are below 2^32, or is one such reference
// copied once; the scan refuses a workbook past it all the same.
inline constexpr std::size_t kMaxPooledRefs = std::numeric_limits<std::uint32_t>::max();

// The resolved references of one formula cell.
struct RefRange {
    const ResolvedRef* first = nullptr;
    const ResolvedRef* last = nullptr;

    const ResolvedRef* begin() const { return first; }
    const ResolvedRef* end() const { return last; }
};

// One formula cell of the workbook, in 16 bytes: a filled-down workbook
// holds millions. Its position packed (a workbook has fewer than 16,384
// sheets: its parts are capped far below; a cell address at most three
// column letters, 15 bits; a row 35 bits), its formula (`Scan::sources`: the
// text, and for a shared formula's follower the master whose references it
// takes, moved to the cell), and where the references of its own lie in the
// pool (`Scan::refLists`; a follower has none but those a span gives it
// besides its master's). Its address as written, when that is not the plain
// one (e.g. "A02"), is kept aside (`Scan::writtenAddressOf`).
struct FormulaCell {
    std::uint32_t rowLow = 0;
    std::uint32_t place = 0;  // sheet << 18 | column << 3 | the row's high bits
    std::uint32_t source = 0;  // into Scan::sources
    std::uint32_t refList = 0;  // into Scan::refLists + 1, or 0: none of its own

    static FormulaCell at(int sheet, std::int64_t column, std::int64_t row) {
        FormulaCell cell;
        cell.rowLow = std::uint32_t(row);
        cell.place = (std::uint32_t(sheet) << 18) | (std::uint32_t(column) << 3) | std::uint32_t(row >> 32);
        return cell;
    }
    int sheetIndex() const { return int(place >> 18); }
    std::int64_t column() const { return std::int64_t((place >> 3) & 0x7FFF); }
    std::int64_t row() const { return (std::int64_t(place & 7) << 32) | std::int64_t(rowLow); }
    // Sheet, then row, then column: the order of the scan's cells.
    std::uint64_t order() const {
        return (std::uint64_t(sheetIndex()) << 50) | (std::uint64_t(row()) << 15) | std::uint64_t(column());
    }
};
static_assert(sizeof(FormulaCell) == 16);

// The formula of one or more formula cells: its text (inside the parsed
// worksheet, or the scan's texts) and, for a shared formula's followers, the
// master whose references each takes moved by its offset from the master
// (`Scan::followed`, its index + 1; 0 for none).
struct FormulaSource {
    const char* data = "";
    std::uint32_t size = 0;
    std::uint32_t followed = 0;

    std::string_view text() const { return {data, size}; }
};

// A shared formula's master as its followers read it: its position and its
// references as written, each with the target of its sheet name.
struct FollowedFormula {
    struct Reference {
        PackedRef ref;
        std::uint32_t target = 0;
        // The master's own, resolved; whether both ends of its rows (of its
        // columns) move with the cell, so that a follower's is this one
        // shifted. A reference with one end fixed and the other moving
        // (`slow`) is moved as written and resolved again.
        ResolvedRef resolved;
        bool rowsMove = false;
        bool columnsMove = false;
        bool slow = true;
    };
    std::int64_t column = 0;
    std::int64_t row = 0;
    std::vector<Reference> refs;
};

// translateRef on a packed reference; false when it leaves the grid.
bool translatePacked(PackedRef& ref, std::int64_t columnDelta, std::int64_t rowDelta);

// A master's reference as its followers read it (FollowedFormula::Reference).
FollowedFormula::Reference followedReference(const PackedRef& ref, std::uint32_t target);

// A reference resolved to `target`: rows that do not fit 32 bits go to
// `aside` (Scan::asideRows); without one, the caller knows that they fit.
ResolvedRef resolvedRef(const PackedRef& ref, std::uint32_t target, std::vector<BasicExtent<std::int64_t>>* aside);
// Whether the reference's rows fit a ResolvedRef without going aside.
bool rowsFitResolved(const PackedRef& ref);

struct LabelCandidate {
    int sheetIndex = 0;
    QString sheetName;
    QString address;
    std::int64_t column = 0;
    std::int64_t row = 0;
};

// The reasons recorded for positions: one flat log in the order recorded,
// without an allocation per position and without a text. A reason is a
// selected column's (an index into the column reasons, `columnReasonTexts`)
// or a tainted cell's (its position; the text names it and the field).
// `log[key].column(field, index)` and `.taintedCell(field, source)` record
// one.
class ReasonLog {
public:
    // 16 bytes: most reasons are a selected column's, and a column read by
    // millions of formula cells records one for each; a tainted cell's
    // position is kept aside, in the order recorded.
    struct Entry {
        std::uint64_t key;
        std::int32_t field;
        std::int32_t reason;  // >= 0: column reason; else -1 - the tainted cell's place in `sources_`
    };
    class Appender {
    public:
        Appender(ReasonLog& log, std::uint64_t key) : log_(log), key_(key) {}
        void column(int field, int reason) { log_.entries_.push_back({key_, field, reason}); }
        void taintedCell(int field, std::uint64_t source) {
            if (log_.sources_.size() >= size_t(std::numeric_limits<std::int32_t>::max())) {
                throw std::length_error("too many tainted-cell reasons to record");
            }
            log_.entries_.push_back({key_, field, -1 - std::int32_t(log_.sources_.size())});
            log_.sources_.push_back(source);
        }

    private:
        ReasonLog& log_;
        std::uint64_t key_;
    };
    Appender operator[](std::uint64_t key) { return {*this, key}; }
    void reserve(size_t count) { entries_.reserve(count); }
    const std::vector<Entry>& entries() const { return entries_; }
    // An entry's reason as the result keeps it: the column reason's index,
    // or TaintResult::kTaintedCellReason.
    static std::int32_t reasonOf(const Entry& entry) {
        return entry.reason >= 0 ? entry.reason : TaintResult::kTaintedCellReason;
    }
    // The tainted cell's position key of a tainted-cell reason; 0 for a
    // column reason.
    std::uint64_t sourceOf(const Entry& entry) const {
        return entry.reason >= 0 ? 0 : sources_[size_t(-1 - std::int64_t(entry.reason))];
    }

private:
    std::vector<Entry> entries_;
    std::vector<std::uint64_t> sources_;
};

// The field ids at one position in the order added: two without an
// allocation (a position rarely holds more than one), in 16 bytes.
class FieldIds {
public:
    FieldIds() = default;
    FieldIds(const FieldIds& other) { *this = other; }
    FieldIds& operator=(const FieldIds& other) {
        if (this != &other) {
            release();
            size_ = other.size_;
            if (other.spilled()) {
                more_ = new std::vector<int>(*other.more_);
            } else {
                inline_[0] = other.inline_[0];
                inline_[1] = other.inline_[1];
            }
        }
        return *this;
    }
    FieldIds(FieldIds&& other) noexcept { *this = std::move(other); }
    FieldIds& operator=(FieldIds&& other) noexcept {
        if (this != &other) {
            release();
            size_ = other.size_;
            if (other.spilled()) {
                more_ = other.more_;
            } else {
                inline_[0] = other.inline_[0];
                inline_[1] = other.inline_[1];
            }
            other.size_ = 0;
        }
        return *this;
    }
    ~FieldIds() { release(); }

    const int* begin() const { return spilled() ? more_->data() : inline_; }
    const int* end() const { return begin() + size_; }
    std::uint32_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    int front() const { return *begin(); }
    void push_back(int field) {
        if (size_ < 2) {
            inline_[size_++] = field;
            return;
        }
        if (size_ == 2) {
            more_ = new std::vector<int>(inline_, inline_ + 2);
        }
        more_->push_back(field);
        ++size_;
    }
    operator std::vector<int>() const { return {begin(), end()}; }
    bool operator==(const FieldIds& other) const { return std::equal(begin(), end(), other.begin(), other.end()); }

private:
    bool spilled() const { return size_ > 2; }
    void release() {
        if (spilled()) {
            delete more_;
        }
        size_ = 0;
    }

    union {
        int inline_[2] = {0, 0};
        std::vector<int>* more_;
    };
    std::uint32_t size_ = 0;
};

// The taint of every position: sheet -> column -> row -> field ids, every
// map in insertion order. A selected column's values (its cells from its
// first claimed row on that hold no formula) hold its field by rule and
// have no entry: every reference that reaches one is given that field by
// the column's reason before its cells are looked at, and nothing adds a
// field to a value, so none can conflict or pass a field on. Its columns are
// entered in the order the sheet first meets them all the same, and each
// counts its values (`described`), so that walks take the same paths.
struct TaintState {
    using Fields = FieldIds;
    struct Column {
        OrderedMap<std::int64_t, Fields> rows;
        std::vector<int> fields;  // every field present in the column
        std::int64_t described = 0;  // values held by rule, without an entry

        // The positions the column holds, by entry or by rule.
        std::int64_t cellCount() const { return std::int64_t(rows.size()) + described; }
    };
    std::vector<OrderedMap<std::int64_t, Column>> sheets;
    // Reasons by position key; a position's first reason for a field stays.
    ReasonLog reasons;

    const Fields* fieldsAt(const Position& p) const;
    // Adds `field` at `p`; true when it was new there.
    bool add(const Position& p, int field);
};

// Texts the scan's records point into when the worksheet does not hold them
// in one piece: sheet prefixes (as names) and formula texts made of several
// text nodes. Shared by copies of a scan.
struct ScanTexts {
    std::deque<QString> prefixes;                  // by prefix id
    std::deque<std::string> prefixBytes;           // the same as written
    std::unordered_map<std::string_view, std::int32_t> prefixIds;
    std::deque<std::string> formulas;
};

struct Scan {
    std::vector<QString> sheetNames;           // workbook order
    QHash<QString, int> sheetIndexByName;      // lower-cased -> first index
    std::vector<QString> fieldNames;           // field id -> name
    std::vector<FormulaCell> formulaCells;     // sorted by sheet, row, column
    std::vector<FormulaSource> sources;        // the cells' formulas
    std::vector<FollowedFormula> followed;     // masters whose followers take their references
    // The cells' own references in the pool, a list per cell that has any.
    std::vector<RefList> refLists;
    // The addresses of the formula cells not written plainly (inside the
    // parsed worksheets), by the cells' order (FormulaCell::order).
    std::vector<std::pair<std::uint64_t, std::string_view>> writtenAddresses;
    // The cell's address as written when it is not the plain one, else empty.
    std::string_view writtenAddressOf(const FormulaCell& cell) const {
        const std::uint64_t order = cell.order();
        const auto at = std::lower_bound(writtenAddresses.begin(), writtenAddresses.end(), order,
                                         [](const auto& entry, std::uint64_t o) { return entry.first < o; });
        return at != writtenAddresses.end() && at->first == order ? at->second : std::string_view();
    }
    // The references of every formula cell, resolved; shared by copies of a
    // scan and not changed once the scan is complete.
    std::shared_ptr<std::vector<ResolvedRef>> refPool = std::make_shared<std::vector<ResolvedRef>>();
    std::vector<NameTarget> targets;  // distinct: at most one per sheet, and the names of none
    std::vector<Extent> asideRows;    // reference rows that do not fit 32 bits
    std::vector<std::uint32_t> firstReason;  // per selection sheet: its first column reason
    // The references of its own in the pool.
    RefRange pooledRefsOf(const FormulaCell& cell) const {
        if (cell.refList == 0) {
            return {};
        }
        const RefList& list = refLists[cell.refList - 1];
        const ResolvedRef* first = refPool->data() + list.offset;
        return {first, first + list.count};
    }
    // Every reference of the cell: a follower's master's moved to it, then
    // its own in the pool. `fn(reference, its number in the cell's list)`.
    template <typename Fn>
    void forEachRef(const FormulaCell& cell, Fn&& fn) const {
        std::uint32_t k = 0;
        if (const FollowedFormula* master = followedOf(cell)) {
            for (const FollowedFormula::Reference& reference : master->refs) {
                fn(movedRef(*master, reference, cell), k++);
            }
        }
        for (const ResolvedRef& ref : pooledRefsOf(cell)) {
            fn(ref, k++);
        }
    }
    // The cell's reference numbered `k` in its list (as forEachRef numbers them).
    ResolvedRef refAt(const FormulaCell& cell, std::uint32_t k) const {
        if (const FollowedFormula* master = followedOf(cell)) {
            if (k < master->refs.size()) {
                return movedRef(*master, master->refs[k], cell);
            }
            k -= std::uint32_t(master->refs.size());
        }
        return pooledRefsOf(cell).first[k];
    }
    const FollowedFormula* followedOf(const FormulaCell& cell) const {
        const std::uint32_t id = sources[cell.source].followed;
        return id == 0 ? nullptr : &followed[id - 1];
    }
    std::string_view formulaOf(const FormulaCell& cell) const { return sources[cell.source].text(); }
    // The master's reference as the follower `cell` reads it (the scan
    // checked that each stays on the grid with rows of 32 bits).
    static ResolvedRef movedRef(const FollowedFormula& master, const FollowedFormula::Reference& reference,
                                const FormulaCell& cell) {
        if (!reference.slow) {
            ResolvedRef moved = reference.resolved;
            if (reference.rowsMove) {
                const std::int32_t rows = std::int32_t(cell.row() - master.row);
                moved.rowLow += rows;
                moved.rowHigh += rows;
            }
            if (reference.columnsMove) {
                const auto columns = std::uint16_t(cell.column() - master.column);
                moved.columnLow = std::uint16_t(moved.columnLow + columns);
                moved.columnHigh = std::uint16_t(moved.columnHigh + columns);
            }
            return moved;
        }
        PackedRef moved = reference.ref;
        translatePacked(moved, cell.column() - master.column, cell.row() - master.row);
        return resolvedRef(moved, reference.target, nullptr);
    }
    int sheetOf(const ResolvedRef& ref) const { return targets[ref.target].sheet; }
    Extent rowsOf(const ResolvedRef& ref) const {
        if (ref.rowLow == ResolvedRef::kAside) {
            return asideRows[size_t(ref.rowHigh)];
        }
        Extent extent;
        if (ref.rowLow != ResolvedRef::kOpenLow) {
            extent.low = ref.rowLow;
        }
        if (ref.rowHigh != ResolvedRef::kOpenHigh) {
            extent.high = ref.rowHigh;
        }
        return extent;
    }
    // The selected columns the reference reads, in selection order:
    // `fn(field, column reason)`.
    template <typename Fn>
    void forEachColumnReason(const ResolvedRef& ref, Fn&& fn) const {
        const NameTarget& names = targets[ref.target];
        if (names.selectionSheets.empty()) {
            return;
        }
        const ColumnExtent columns = ref.columns();
        for (int s : names.selectionSheets) {
            const std::vector<SelectedColumn>& selected = selection[size_t(s)].second;
            for (size_t c = 0; c < selected.size(); ++c) {
                if (columns.contains(selected[c].number)) {
                    fn(selected[c].field, int(firstReason[size_t(s)] + c));
                }
            }
        }
    }
    std::vector<std::uint64_t> seeded;         // sorted keys of the seeded formula cells
    std::vector<LabelCandidate> labelCandidates;
    TaintState taint;                          // the seeds
    // Selection sheets with their columns as (column number, letters, field id).
    struct SelectedColumn {
        std::int64_t number;
        QString letters;
        int field;
    };
    std::vector<std::pair<QString, std::vector<SelectedColumn>>> selection;
    std::shared_ptr<ScanTexts> texts = std::make_shared<ScanTexts>();
};

std::uint64_t keyOf(const Position& p);
Position positionOf(std::uint64_t key);

// Scans the worksheets (steps up to the sort). Throws the scan's refusals.
Scan scanWorkbook(const XlsxWorkbook& workbook, const XlsxSelection& selection, const XlsxColumnRowRule& rowRule);

// The floors of what shared and array formula spans may cost a workbook: the
// references they give the cells they cover (which cells covered twice may
// not pass) and the cell positions their sweeps look at. Above the floors the
// caps follow the worksheets' XML.
struct SpanCaps {
    std::uint64_t references = std::uint64_t(1) << 22;
    std::int64_t visits = std::int64_t(1) << 24;
};
SpanCaps spanCaps();
// While one lives, the scan uses `caps` (tests reach the caps with small
// workbooks).
using SpanCapsForTesting = TestingOverride<SpanCaps>::Scope;

// The texts of the selected columns' reasons, in the order of the scan's
// selection.
std::vector<QString> columnReasonTexts(const Scan& scan);

// The conflicts and the result of a propagated state.
TaintResult finishTaint(const Scan& scan, const XlsxColumnRowRule& rowRule);

// Propagates the seeds of `scan` to a fixed point, level by level. The
// cells' references are let go at the end (a copy of the scan made before
// keeps them).
void propagate(Scan& scan);

}  // namespace taint

}  // namespace tressel
