#pragma once

// The reference scanner of worksheet formulas: every cell and range one
// formula reads, or the one reason it cannot say (structured and external
// references, spilled ranges, 3-D spans, names its caller does not follow,
// computed ranges, functions off the reviewed list). One left-to-right pass.

#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace tressel {

// A closed interval of column or row numbers; an absent end is open.
struct RefExtent {
    std::optional<std::int64_t> low;
    std::optional<std::int64_t> high;

    static RefExtent normalized(std::int64_t a, std::int64_t b) { return {std::min(a, b), std::max(a, b)}; }
    static RefExtent all() { return {}; }
    bool contains(std::int64_t n) const { return (!low || n >= *low) && (!high || n <= *high); }
    bool bounded() const { return low && high; }

    bool operator==(const RefExtent&) const = default;
};

struct FormulaRef {
    std::optional<QString> sheet;  // without quotes
    QString col;                   // capitals; empty for a whole-row reference
    std::optional<std::int64_t> row;
    std::optional<QString> endCol;
    std::optional<std::int64_t> endRow;
    bool wholeRow = false;
    bool colAbsolute = false;
    bool rowAbsolute = false;
    bool endColAbsolute = false;
    bool endRowAbsolute = false;

    // A = 1, Z = 26, AA = 27; the empty string gives 0.
    static std::int64_t colNumber(QStringView letters);

    RefExtent columns() const;
    RefExtent rows() const;

    bool operator==(const FormulaRef&) const = default;
};

struct FormulaParseResult {
    std::vector<FormulaRef> refs;
    QStringList problems;  // at most one
    bool isClean() const { return problems.isEmpty(); }
};

// Scans one formula as a cell stores it (no leading "=").
FormulaParseResult parseFormulaRefs(const QString& formula);

// A reference as numbers: column numbers for the letters, the sheet prefix
// as an id the caller hands out. What the taint analysis keeps per formula.
struct PackedRef {
    enum Flag : std::uint16_t {
        kHasRow = 1,
        kHasEndCol = 2,
        kHasEndRow = 4,
        kWholeRow = 8,
        kColAbsolute = 16,
        kRowAbsolute = 32,
        kEndColAbsolute = 64,
        kEndRowAbsolute = 128,
    };
    std::int64_t row = 0;     // with kHasRow
    std::int64_t endRow = 0;  // with kHasEndRow
    std::int32_t col = 0;     // 0 for a whole-row reference
    std::int32_t endCol = 0;  // with kHasEndCol
    std::int32_t sheet = -1;  // -1: no sheet prefix
    std::uint16_t flags = 0;

    RefExtent columns() const;
    RefExtent rows() const;
    bool operator==(const PackedRef&) const = default;
};

// What a scan does with the names a formula uses (identifiers other than
// TRUE and FALSE not followed by "("), and what it tells of functions.
struct FormulaNames {
    // Takes each name; the name is followed (it may add references) when it
    // answers true, else the scan stops there. Without it every name stops it.
    std::function<bool(std::string_view identifier)> onName;
    // Set when the formula calls a function.
    bool callsFunction = false;
};

// The same scan over the UTF-8 bytes of a formula, keeping the references
// packed; each sheet prefix (without quotes, as written) goes through
// `sheetId`. False when the formula is not clean: parseFormulaRefs on its
// text then gives the problem (for a name, that it cannot be resolved).
bool scanFormulaRefs(std::string_view utf8, std::vector<PackedRef>& refs,
                     const std::function<std::int32_t(std::string_view)>& sheetId, FormulaNames* names = nullptr);

// The reviewed function names (503) and the future-function names (152) that
// may follow "_XLFN.".
const QSet<QString>& xlsxAllowedFunctionNames();
const QSet<QString>& xlsxFutureFunctionNames();

// The canonical name of a function identifier, or nothing.
std::optional<QString> canonicalFunctionName(const QString& identifier);

}  // namespace tressel
