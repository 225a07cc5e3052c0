#include "excel/xlsx_taint.h"

#include "excel/xlsx_taint_internal.h"
#include "excel/xlsx_work.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace tressel::taint {

namespace {

template <typename Range>
bool containsField(const Range& fields, int field) {
    return std::find(fields.begin(), fields.end(), field) != fields.end();
}

}  // namespace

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

namespace {

// A contribution of one formula cell: a field and its reason, either the
// selected column `reason` (an index into the column reasons) or, with
// `reason` below 0, the tainted cell whose position key is at -1 - `reason`
// in the pass's sources (8 bytes: a pass over millions of formula cells
// holds one for each).
struct Contribution {
    std::int32_t field;
    std::int32_t reason;
};

// A selected column's contribution to the cells that reference it.
struct ColumnContribution {
    int field;
    int reason;  // into the column reasons
};

// Every contribution of one cell that adds a field it lacks at the start of
// the pass, in the order of the full walk; each field's first one only.
void examine(const Scan& scan, const FormulaCell& cell, std::vector<Contribution>& found,
             std::vector<std::uint64_t>& sources, std::vector<int>& lacking, XlsxWorkTally& tally) {
    const size_t firstFound = found.size();
    const Position own{cell.sheetIndex(), cell.column(), cell.row()};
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
    scan.forEachRef(cell, [&](const ResolvedRef& packed, std::uint32_t) {
        tally.add();
        scan.forEachColumnReason(packed, [&](int field, int reason) {
            if (!has(field)) {
                found.push_back({field, reason});
            }
        });
        const struct {
            int sheet;
            ColumnExtent columns;
            Extent rows;
        } ref{scan.sheetOf(packed), packed.columns(), scan.rowsOf(packed)};
        if (ref.sheet < 0) {
            return;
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
                    if (sources.size() >= size_t(std::numeric_limits<std::int32_t>::max())) {
                        throw std::length_error("too many contributions in one pass");
                    }
                    found.push_back({field, -1 - std::int32_t(sources.size())});
                    sources.push_back(keyOf({ref.sheet, number, row}));
                }
            };
            if (ref.rows.bounded() && column.cellCount() >= ref.rows.high - ref.rows.low + 1) {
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
    });
}

// A formula cell reading a range: the cell, and the reference (its number in
// the cell's list, as Scan::forEachRef numbers them) that gives the range.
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
    const std::uint64_t wanted = FormulaCell::at(sheet, column, row).order();
    const auto before = [&](const FormulaCell& cell) { return cell.order() < wanted; };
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
    if (at != cells.end() && at->order() == wanted) {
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

// The references in use, copied down to one pool when the pool also holds
// lists left behind (a cell given references twice, spans joined). (Every
// reference in use was charged to the work meter, whose budgets are below
// 2^32: the readers number them in 32 bits.)
void compactReferences(Scan& scan) {
    size_t used = 0;
    for (const RefList& list : scan.refLists) {
        used += list.count;
    }
    if (used == scan.refPool->size()) {
        return;
    }
    auto compact = std::make_shared<std::vector<ResolvedRef>>();
    compact->reserve(used);
    for (const FormulaCell& cell : scan.formulaCells) {
        if (cell.refList != 0) {
            const RefRange list = scan.pooledRefsOf(cell);
            scan.refLists[cell.refList - 1].offset = std::uint32_t(compact->size());
            compact->insert(compact->end(), list.begin(), list.end());
        }
    }
    scan.refPool = std::move(compact);
}

// The reverse index of the formula cells' readings: single cells, column
// bands, wide references per sheet. What changes in a pass is always a
// formula cell, so a single-cell reader is filed under the formula cell it
// reads (by its index), and one that reads a plain value is not filed at
// all: its column's reason reaches it through the contributions.
struct ReaderIndex {
    explicit ReaderIndex(size_t cells) : singles(cells) {}

    SingleReaders singles;
    BandReaders bands;
    std::unordered_map<int, std::vector<Reader>> wide;
};

void indexReaders(const Scan& scan, ReaderIndex& index) {
    const size_t count = scan.formulaCells.size();
    // Counted first, then filled at their size: the arrays are the largest
    // of the propagation, and a doubling one holds both copies for a moment.
    for (const bool fill : {false, true}) {
        size_t bandCount = 0;
        for (size_t i = 0; i < count; ++i) {
            scan.forEachRef(scan.formulaCells[i], [&](const ResolvedRef& packed, std::uint32_t k) {
                const int sheet = scan.sheetOf(packed);
                if (sheet < 0) {
                    return;
                }
                const ColumnExtent columns = packed.columns();
                const Extent rows = scan.rowsOf(packed);
                const Reader reader{std::uint32_t(i), k};
                if (columns.bounded() && rows.bounded() && columns.low == columns.high && rows.low == rows.high) {
                    const std::int64_t read = formulaCellNear(scan.formulaCells, i, sheet, rows.low, columns.low);
                    if (read >= 0) {
                        if (fill) {
                            index.singles.fill(std::uint32_t(read), std::uint32_t(i));
                        } else {
                            index.singles.count(std::uint32_t(read));
                        }
                    }
                } else if (columns.bounded() && columns.width() <= kBandWidth) {
                    for (std::int64_t c = std::max<std::int64_t>(columns.low, 0); c <= columns.high && c < 0x8000;
                         ++c) {
                        ++bandCount;
                        if (fill) {
                            index.bands.add(keyOf({sheet, c, 0}), reader, rows.low, rows.high);
                        }
                    }
                } else if (fill) {
                    index.wide[sheet].push_back(reader);
                }
            });
        }
        if (!fill) {
            index.singles.seal();
            index.bands.reserve(bandCount);
        }
    }
    index.bands.seal();
}

// What one pass found: the cells that found contributions, in cell order
// (what changed), each one's contributions following the ones before it in
// `found`.
struct PassFindings {
    struct Collected {
        std::uint32_t cell;
        std::uint32_t count;
    };
    std::vector<Collected> collected;
    std::vector<Contribution> found;
    std::vector<std::uint64_t> foundSources;

    std::uint64_t changedKey(const Scan& scan, const Collected& entry) const {
        const FormulaCell& cell = scan.formulaCells[entry.cell];
        return keyOf({cell.sheetIndex(), cell.column(), cell.row()});
    }
};

// Adds the pass's contributions to the taint, in sorted cell order.
void applyFindings(Scan& scan, const PassFindings& pass) {
    size_t first = 0;
    for (const PassFindings::Collected& entry : pass.collected) {
        const FormulaCell& cell = scan.formulaCells[size_t(entry.cell)];
        const Position p{cell.sheetIndex(), cell.column(), cell.row()};
        auto reasons = scan.taint.reasons[keyOf(p)];
        const size_t end = first + entry.count;
        for (size_t k = first; k < end; ++k) {
            const Contribution& contribution = pass.found[k];
            if (!scan.taint.add(p, contribution.field)) {
                continue;
            }
            if (contribution.reason >= 0) {
                reasons.column(contribution.field, contribution.reason);
            } else {
                reasons.taintedCell(contribution.field, pass.foundSources[size_t(-1 - std::int64_t(contribution.reason))]);
            }
        }
        first = end;
    }
}

// Marks the wide readers whose ranges hold a changed cell of their sheet;
// first lets go of those whose cells hold every field.
template <typename Full, typename Mark>
void markWideReaders(const Scan& scan, std::unordered_map<int, std::vector<Reader>>& wide, const PassFindings& pass,
                     Full&& full, Mark&& mark, XlsxWorkTally& tally) {
    for (auto& [sheet, readers] : wide) {
        tally.add(readers.size());
        readers.erase(std::remove_if(readers.begin(), readers.end(),
                                     [&](const Reader& reader) { return full(reader.cell); }),
                      readers.end());
    }
    const auto& collected = pass.collected;
    for (size_t at = 0; at < collected.size();) {
        const int sheet = scan.formulaCells[collected[at].cell].sheetIndex();
        size_t end = at;
        while (end < collected.size() && scan.formulaCells[collected[end].cell].sheetIndex() == sheet) {
            ++end;
        }
        const auto readers = wide.find(sheet);
        if (readers != wide.end()) {
            for (const Reader& reader : readers->second) {
                const ResolvedRef range = scan.refAt(scan.formulaCells[reader.cell], reader.ref);
                const ColumnExtent columns = range.columns();
                const Extent rows = scan.rowsOf(range);
                tally.add();
                for (size_t k = at; k < end; ++k) {
                    tally.add();
                    const Position p = positionOf(pass.changedKey(scan, collected[k]));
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

// The references go with the propagation (a copy of the scan made before
// keeps them).
void releaseReferences(Scan& scan) {
    for (FormulaCell& cell : scan.formulaCells) {
        cell.refList = 0;
    }
    std::vector<RefList>().swap(scan.refLists);
    scan.refPool = std::make_shared<std::vector<ResolvedRef>>();
}

}  // namespace

void propagate(Scan& scan) {
    const size_t count = scan.formulaCells.size();
    // The references stay where the scan put them.
    compactReferences(scan);
    const std::shared_ptr<const std::vector<ResolvedRef>> pool = scan.refPool;
    ReaderIndex index(count);
    indexReaders(scan, index);

    scan.taint.reasons.reserve(count);
    // The first pass looks at every cell; each later one at the cells
    // listed (each once: `marked` while it is listed).
    bool everyCell = true;
    std::vector<std::uint32_t> examineNow;
    std::vector<bool> marked(count, false);
    std::vector<int> lacking;
    PassFindings pass;
    XlsxWorkTally tally;
    // A cell that holds every field can gain nothing: its readings need not
    // be looked at again.
    const size_t fieldCount = scan.fieldNames.size();
    const auto full = [&](std::uint32_t cell) {
        const FormulaCell& c = scan.formulaCells[cell];
        const TaintState::Fields* fields = scan.taint.fieldsAt({c.sheetIndex(), c.column(), c.row()});
        return fields && fields->size() >= fieldCount;
    };
    while (everyCell || !examineNow.empty()) {
        pass.collected.clear();
        pass.found.clear();
        pass.foundSources.clear();
        const auto examineCell = [&](std::uint32_t i) {
            const size_t first = pass.found.size();
            examine(scan, scan.formulaCells[i], pass.found, pass.foundSources, lacking, tally);
            if (pass.found.size() > first) {
                pass.collected.push_back({i, std::uint32_t(pass.found.size() - first)});
            }
        };
        if (everyCell) {
            for (size_t i = 0; i < count; ++i) {
                examineCell(std::uint32_t(i));
            }
            everyCell = false;
        } else {
            for (const std::uint32_t i : examineNow) {
                examineCell(i);
            }
        }
        applyFindings(scan, pass);
        // The next pass looks again only at the readers of what changed.
        examineNow.clear();
        const auto mark = [&](std::uint32_t reader) {
            if (!marked[size_t(reader)]) {
                marked[size_t(reader)] = true;
                examineNow.push_back(reader);
            }
        };
        // The band readers taken in the pass before have been looked at since.
        index.bands.putBack(full);
        for (const PassFindings::Collected& entry : pass.collected) {
            const Position p = positionOf(pass.changedKey(scan, entry));
            index.singles.forEach(entry.cell, [&](std::uint32_t reader) {
                tally.add();
                mark(reader);
            });
            index.bands.take(keyOf({p.sheet, p.column, 0}), p.row, tally,
                             [&](size_t, const Reader& reader) { mark(reader.cell); });
        }
        if (!index.wide.empty()) {
            markWideReaders(scan, index.wide, pass, full, mark, tally);
        }
        for (const std::uint32_t reader : examineNow) {
            marked[size_t(reader)] = false;
        }
        std::sort(examineNow.begin(), examineNow.end());
        // A wide pass is mostly followed by narrow ones: its scratch goes
        // back rather than staying at its size while the taint grows.
        const auto fit = [](auto& scratch) {
            if (scratch.capacity() > 4096 && scratch.size() * 8 < scratch.capacity()) {
                std::remove_reference_t<decltype(scratch)>().swap(scratch);
            }
        };
        fit(pass.found);
        fit(pass.foundSources);
        fit(pass.collected);
    }
    releaseReferences(scan);
}

}  // namespace tressel::taint
