#pragma once

// The taint scan: each worksheet's cells, formulas and references, resolved
// as they are met (taint::scanWorkbook). The members that expand shared and
// array formulas are in xlsx_taint_spans.cpp.

#include "excel/xlsx_position_index.h"
#include "excel/xlsx_taint.h"
#include "excel/xlsx_taint_internal.h"
#include "excel/xlsx_taint_spans.h"
#include "excel/xlsx_work.h"
#include "foundation/quoted_input.h"
#include "foundation/refusal_lines.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tressel::taint {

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

    // Scans the sheet's cells, then gives the cells that the sheet's
    // shared formulas and spans cover their references.
    void scanSheet(const XlsxSheet& sheet, const SheetSelection* selected);

    // The workbook's defined names: a formula that uses one reads what the
    // name stands for. They must outlive the scanner.
    void setDefinedNames(const std::vector<XlsxDefinedName>& names);

    // The most names one name may go through to reach its cells.
    static constexpr int kMaxNameChain = 16;

private:
    // A cell of the sheet: its position (row first, as rowKey packs it). Its
    // address as written is kept aside only when it is not the plain one.
    struct Recorded {
        std::uint64_t key;

        std::int64_t column() const { return std::int64_t(key & 0x7FFF); }
        std::int64_t row() const { return std::int64_t(key >> 15); }
    };

    // The address as written (inside the parsed worksheet) of the cell at a
    // position of the sheet when it is not the plain one (e.g. "A02"), or null.
    const char* unplainAt(size_t position) const {
        const auto at = std::lower_bound(unplain_.begin(), unplain_.end(), position,
                                         [](const auto& entry, size_t p) { return entry.first < p; });
        return at != unplain_.end() && at->first == position ? at->second : nullptr;
    }
    // The address of the cell at a position as written, quoted cut for a
    // problem's text (none past the sheet's positions).
    QString quotedAddress(size_t position) const {
        if (position >= positions_.size()) {
            return {};
        }
        if (const char* written = unplainAt(position)) {
            return quotedInput(written);
        }
        return colLetters(positions_[position].column()) + QString::number(positions_[position].row());
    }

    taint::Position position(std::int64_t column, std::int64_t row) const { return {sheet_->index, column, row}; }

    // The index in positions_ of the cell at `key`, or -1.
    std::int64_t positionAt(std::uint64_t key) const {
        if (!positionsInOrder_) {
            return positionIndex_.find(key);
        }
        const auto at = std::lower_bound(positions_.begin(), positions_.end(), key,
                                         [](const Recorded& recorded, std::uint64_t k) { return recorded.key < k; });
        return at != positions_.end() && at->key == key ? std::int64_t(at - positions_.begin()) : -1;
    }

    // The index of the cell already at `key`, or -1 when there is none: the
    // position is then the next one of positions_, which the caller adds.
    std::int64_t notePosition(std::uint64_t key) {
        if (!positionsListed_) {
            if (positionCount_ == 0 || key > lastKey_) {
                return -1;
            }
            listPositions();
        }
        if (positionsInOrder_) {
            if (positions_.empty() || key > positions_.back().key) {
                return -1;
            }
            if (const std::int64_t seen = positionAt(key); seen >= 0) {
                return seen;
            }
            positionsInOrder_ = false;
            positionIndex_.reserveHashed(positions_.capacity());
            for (size_t i = 0; i < positions_.size(); ++i) {
                positionIndex_.set(positions_[i].key, std::int64_t(i));
            }
        }
        return positionIndex_.insert(key, std::int64_t(positions_.size()));
    }

    QString at(std::string_view address) const {
        return QStringLiteral("sheet \"%1\" cell %2").arg(quotedInput(sheet_->name), quotedInput(address));
    }

    void scanCell(pugi::xml_node cell, const SheetSelection* selected);
    std::int32_t prefixId(std::string_view prefix);

    // The references of a formula into refs_; false (with the problem noted)
    // when the formula is not clean.
    bool parsed(std::string_view address, std::string_view text);

    // Adds to `refs` what the name stands for where a formula scoped to the
    // sheet `scope` (-1: the workbook) uses it: the references of a name
    // that stands for cells or ranges of named sheets, fixed ($D$2), or for
    // other such names, `depth` names deep. False, with the reason in
    // nameProblem_, for any other. Each name is read once.
    bool followName(std::string_view identifier, int scope, std::vector<taint::Ref>& refs, int depth);

    // A cell's own formula, or a follower's references from its master: each
    // position has at most one and gets it before any span is swept, so its
    // list is the pool's last.
    void registerCell(std::uint32_t position, std::int64_t column, std::int64_t row, std::string_view formula,
                      const std::vector<taint::Ref>& refs) {
        std::vector<taint::ResolvedRef>& pool = *scan_.refPool;
        taint::RefList& list =
            ownRefs(formulaCellAt(position, column, row, [&] { return newSource(formula, 0); }));
        requirePoolRoom(refs.size() + list.count);
        if (list.offset + list.count != pool.size()) {
            const std::vector<taint::ResolvedRef> earlier(pool.begin() + std::ptrdiff_t(list.offset),
                                                          pool.begin() + std::ptrdiff_t(list.offset + list.count));
            list.offset = std::uint32_t(pool.size());
            pool.insert(pool.end(), earlier.begin(), earlier.end());
        }
        for (const taint::Ref& ref : refs) {
            pool.push_back(resolved(ref));
        }
        list.count += std::uint32_t(refs.size());
    }

    // Where the references of its own of a formula cell (an index into the
    // scan's) lie in the pool; an empty list at the pool's end when it has
    // none yet.
    taint::RefList& ownRefs(std::uint32_t cell) {
        std::uint32_t& id = scan_.formulaCells[cell].refList;
        if (id == 0) {
            scan_.refLists.push_back({std::uint32_t(scan_.refPool->size()), 0});
            id = std::uint32_t(scan_.refLists.size());
        }
        return scan_.refLists[id - 1];
    }

    // A formula's text and the master whose references it takes (+ 1, or 0).
    std::uint32_t newSource(std::string_view formula, std::uint32_t followed) {
        scan_.sources.push_back({formula.data(), std::uint32_t(formula.size()), followed});
        return std::uint32_t(scan_.sources.size() - 1);
    }

    // Refuses a workbook whose references would pass what the pool numbers
    // when `more` are added (kMaxPooledRefs).
    void requirePoolRoom(std::size_t more) const;

    // A reference of the sheet being scanned, resolved: its sheet name (its
    // prefix, or the sheet's own) to a target, once per name.
    taint::ResolvedRef resolved(const taint::Ref& ref) {
        return resolvedRef(ref, targetOf(ref), &scan_.asideRows);
    }

    // The target of a reference's sheet name (its prefix, or the sheet's own).
    std::uint32_t targetOf(const taint::Ref& ref) {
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
        return *slot;
    }

    // The target of a sheet name; names that resolve alike share one.
    std::uint32_t target(const QString& name);

    // Spans and caps (xlsx_taint_spans.cpp).

    // A shared formula's followers take their master's references.
    void expandFollowers();

    // The source's references as seen from a target cell (at a position of
    // the sheet, for the problem's text), into moved_.
    bool translated(const SpanSource& source, size_t targetPosition, std::int64_t column, std::int64_t row);

    // The references a shared or array formula gives the cells it covers,
    // charged to the meter as the formulas written out would be; refuses the
    // workbook at once past the caps. `overlap`: the cell took references from
    // another span already. `source` is the formula that reaches a cap.
    void spend(const SpanSource& source, std::uint64_t weight, bool overlap);

    // A formula a span gives a cell, counted as though written out in it.
    void writtenOut(size_t formulaBytes) {
        writtenOutBytes_ += std::int64_t(formulaBytes);
        referenceAllowance_ = std::max<std::uint64_t>(
            referenceFloor_, std::uint64_t((worksheetBytes_ + writtenOutBytes_) / kXmlBytesPerSpanReference));
    }

    // A cell inside a span takes the span's references: noted here, joined
    // to the cell's own once the sheet's spans are swept (`joinSpans`).
    void visitInSpan(std::uint32_t spanIndex, const Recorded& target);

    // The formula cell at a position of the sheet (an index into its
    // cells), made without references when there is none yet, its formula
    // from `source()`.
    template <typename Source>
    std::uint32_t formulaCellAt(std::uint32_t position, std::int64_t column, std::int64_t row, Source&& source) {
        std::uint32_t& existing = formulaOf_[position];
        if (existing != 0) {
            return existing - 1;
        }
        existing = std::uint32_t(scan_.formulaCells.size() + 1);
        requirePoolRoom(0);
        taint::FormulaCell cell = taint::FormulaCell::at(sheet_->index, column, row);
        cell.source = source();
        if (const char* written = unplainAt(position)) {
            scan_.writtenAddresses.emplace_back(cell.order(), written);
        }
        scan_.formulaCells.push_back(cell);
        return std::uint32_t(scan_.formulaCells.size() - 1);
    }

    // A follower whose master's references, moved to it, stay on the grid:
    // it takes them from the master when they are read (`Scan::forEachRef`).
    void registerFollower(std::uint32_t position, std::int64_t column, std::int64_t row, const SpanSource& master);

    void sweep(std::uint32_t spanIndex);

    // Every cell a span covers gets the span's references after its own, in
    // the order of the spans: each cell's list is written once, at the
    // pool's end, at its final size.
    void joinSpans();

    // A defined name as followed: its references, or why it cannot be.
    struct FollowedName {
        enum class State { unread, reading, followed, refused };
        State state = State::unread;
        std::vector<taint::Ref> refs;
        QString problem;
    };
    const std::vector<XlsxDefinedName>* definedNames_ = nullptr;
    // Names (ASCII letters lower-cased) -> their entries in definedNames_.
    std::unordered_map<std::string, std::vector<std::uint32_t>> namesByFolded_;
    std::vector<FollowedName> followedNames_;
    QString nameProblem_;
    bool chainTooLong_ = false;  // nameProblem_ is a chain's length, which depends on where it started

    taint::Scan& scan_;
    taint::ScanTexts& texts_;
    const XlsxSheet* sheet_ = nullptr;
    std::vector<Recorded> positions_;
    // The positions whose address is not written plainly, in order, with
    // the address as written.
    std::vector<std::pair<std::uint32_t, const char*>> unplain_;
    // The positions by key: while the cells come in order (as a sheet
    // writes them), positions_ is searched itself; from the first cell out
    // of order on, a hash of every key (positionIndex_).
    bool positionsInOrder_ = true;
    PositionIndex positionIndex_;
    // Whether positions_ lists the cells recorded (else only their count
    // and the last key are kept, while the keys rise on a sheet without
    // formulas), and the sheet's cells as counted before the scan.
    bool positionsListed_ = true;
    size_t positionCount_ = 0;
    std::uint64_t lastKey_ = 0;
    size_t sheetCells_ = 0;
    // Lists the cells recorded so far in positions_.
    void listPositions();
    // Per position of the sheet (as positions_): its formula cell (an index
    // into the scan's, + 1), or 0. A second formula at one position joins
    // the first; the scan's cells are sorted after, and found by binary
    // search.
    std::vector<std::uint32_t> formulaOf_;
    std::unordered_map<std::string_view, SpanSource> masters_;
    // The sheet's followers, each waiting in followerMaster_ for the sheet's
    // masters (kWaitingFollower and the number of its formula's index).
    static constexpr std::uint32_t kWaitingFollower = std::uint32_t(1) << 31;
    size_t followerCount_ = 0;
    // The shared formula indexes the sheet's followers name, each once as
    // written, and the number of each.
    std::vector<std::string_view> followedIndexes_;
    std::unordered_map<std::string_view, std::uint32_t> followedIds_;
    std::vector<Span> spans_;
    // Per position of the sheet (as positions_): the master whose references
    // a follower there took (its id + 1), or 0; while the sheet is scanned,
    // a follower waiting for it.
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
    // Whether the sheet has formulas: the three lists by position are kept
    // only then (a sheet of values alone has no spans, followers or
    // formula cells).
    bool formulaPositions_ = true;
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
    // Per master of the sheet (by its id): the source its followers share
    // (+ 1), or 0 before the first.
    std::vector<std::uint32_t> followerSources_;
};

}  // namespace tressel::taint
