#pragma once

// What the phases of the formula taint analysis (excel/xlsx_taint.h) share:
// the packed positions, the keys of the flat indexes and the width of a band.

#include <QString>

#include <algorithm>
#include <charconv>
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

// Whether `address` is the cell's plain address: its column letters, then
// its row without leading zeros (not, e.g., "A02").
inline bool isPlainAddress(std::string_view address, std::int64_t column, std::int64_t row) {
    char plain[32];
    size_t letters = 0;
    for (std::int64_t number = column; number > 0 && letters < 8; number = (number - 1) / 26) {
        plain[letters++] = char('A' + (number - 1) % 26);
    }
    std::reverse(plain, plain + letters);
    const char* end = std::to_chars(plain + letters, plain + sizeof plain, row).ptr;
    return address == std::string_view(plain, size_t(end - plain));
}

inline QString utf8(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

}  // namespace tressel::taint
