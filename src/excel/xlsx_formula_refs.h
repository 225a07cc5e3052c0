#pragma once

// The reference scanner of worksheet formulas: every cell and range one
// formula reads, or the one reason it cannot say (structured and external
// references, spilled ranges, 3-D spans, defined names, computed ranges,
// functions off the reviewed list). One left-to-right pass.

#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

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

// The reviewed function names (503) and the future-function names (152) that
// may follow "_XLFN.".
const QSet<QString>& xlsxAllowedFunctionNames();
const QSet<QString>& xlsxFutureFunctionNames();

// The canonical name of a function identifier, or nothing.
std::optional<QString> canonicalFunctionName(const QString& identifier);

}  // namespace tressel
