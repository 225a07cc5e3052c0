#pragma once

// What the phases of the formula taint analysis (excel/xlsx_taint.h) share:
// the packed positions, the keys of the flat indexes and the width of a band.

#include <QString>

#include <cstdint>
#include <string_view>

namespace tressel::taint {

// Positions pack into 64 bits: 14 bits of sheet, 15 of column, 35 of row.
constexpr std::int64_t kMaxPackedRow = (std::int64_t(1) << 35) - 1;
// References at most this many columns wide are indexed once per column by
// the propagation.
constexpr std::int64_t kBandWidth = 64;

// Keys of the flat indexes, row first, so that cells in document order come
// in ascending order.
inline std::uint64_t rowKey(std::int64_t column, std::int64_t row) {
    return (std::uint64_t(row) << 15) | std::uint64_t(column);
}
inline std::uint64_t cellKey(int sheet, std::int64_t column, std::int64_t row) {
    return (std::uint64_t(sheet) << 50) | rowKey(column, row);
}

inline QString utf8(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

}  // namespace tressel::taint
