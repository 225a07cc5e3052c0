#pragma once

// The spans of shared and array formulas as the taint scan meets them, and
// what their expansion may cost (the Scanner's span members are in
// xlsx_taint_spans.cpp).

#include "excel/xlsx_taint.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tressel::taint {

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

}  // namespace tressel::taint
