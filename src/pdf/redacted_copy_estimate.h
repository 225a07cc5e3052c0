#pragma once

// How the helper tells, part way through a redacted copy, that the copy will
// not fit its cap: the pages of a long document are drawn in a shuffled
// order, so that the pages written so far are a fair sample of the whole,
// and the copy is refused once the sample's average over every page passes
// the cap by more than the sample could be wrong by. Plain functions, so the
// helper program (which links nothing of the application) uses them too.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

namespace tressel::redacted_copy {

// The fewest pages whose average the projection trusts.
inline constexpr int kMinSampledPages = 16;
// How many times the sample's relative error the projection may pass the cap
// by before the copy is refused (three standard errors of a page set whose
// page sizes vary by about their mean; pages far more uneven than that, a
// few photographs among blank pages, pass more often).
inline constexpr double kProjectionErrors = 3.0;

// The order in which the pages of a copy are drawn and written (the page
// tree keeps the pages' order): page order when `sampled` is false; else
// every page once in an order fixed by the page count (the same in every
// process), with no relation to the document's layout (a picture on every
// other page, sections, front matter), so that any first pages of it are a
// fair sample.
inline std::vector<int> drawingOrder(int pageCount, bool sampled) {
    std::vector<int> order(static_cast<std::size_t>(std::max(0, pageCount)));
    std::iota(order.begin(), order.end(), 0);
    if (!sampled) return order;
    // splitmix64: the same sequence on every platform, unlike the standard
    // library's distributions.
    std::uint64_t state = 0x9e3779b97f4a7c15ULL ^ static_cast<std::uint64_t>(pageCount);
    const auto next = [&state] {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    };
    for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[next() % i]);
    return order;
}

// Whether a copy of `pageCount` pages clearly passes `maxBytes`, when the
// first `pagesDone` pages of a sampled order took `pagesBytes` and the rest
// of the copy (the attachment, the page tree, the cross-reference table)
// takes `otherBytes`: the projection (the pages' average over every page)
// passes the cap by more than kProjectionErrors of the sample's relative
// error, which shrinks as the sample grows and is nothing once every page
// is drawn.
inline bool clearlyPastCap(std::int64_t pagesBytes, int pagesDone, int pageCount, std::int64_t otherBytes,
                           std::int64_t maxBytes) {
    if (pagesDone < std::min(kMinSampledPages, pageCount) || pagesDone <= 0 || pageCount <= 0) return false;
    const double done = pagesDone;
    const double projected = double(pagesBytes) / done * pageCount + double(otherBytes);
    const double unseen = std::max(0.0, 1.0 - done / pageCount);
    return projected > double(maxBytes) * (1.0 + kProjectionErrors * std::sqrt(unseen / done));
}

}  // namespace tressel::redacted_copy
