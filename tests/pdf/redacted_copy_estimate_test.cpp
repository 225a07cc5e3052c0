// The redacted copy's early refusal: the order its pages are drawn in and
// when the pages drawn so far show that it will not fit.
#include "pdf/redacted_copy_estimate.h"
#include "pdf/redacted_copy_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>

namespace tressel {
namespace {

using redacted_copy::clearlyPastCap;
using redacted_copy::drawingOrder;

// Every page once; page order unless sampled; a sampled order is the same
// for the same page count (every process draws by it) and follows neither
// the pages' order nor a stride of it (a picture on every other page).
TEST(RedactedCopyEstimate, SampledOrderHoldsEveryPageOnceAndNoPattern) {
    for (const int pages : {1, 2, 17, 200, 10000}) {
        SCOPED_TRACE(pages);
        std::vector<int> inOrder(static_cast<size_t>(pages));
        std::iota(inOrder.begin(), inOrder.end(), 0);
        EXPECT_EQ(drawingOrder(pages, false), inOrder);
        const std::vector<int> sampled = drawingOrder(pages, true);
        EXPECT_EQ(sampled, drawingOrder(pages, true));
        std::vector<int> sorted = sampled;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, inOrder);
        if (pages < 200) continue;
        EXPECT_NE(sampled, inOrder);
        // The first 32 pages drawn: about as many odd pages as even ones,
        // and from every tenth of the document but at most two.
        const auto first = sampled.begin() + 32;
        const auto odd = std::count_if(sampled.begin(), first, [](int page) { return page % 2 == 1; });
        EXPECT_GT(odd, 8);
        EXPECT_LT(odd, 24);
        std::vector<bool> tenths(10, false);
        for (auto page = sampled.begin(); page != first; ++page) tenths[static_cast<size_t>(*page * 10 / pages)] = true;
        EXPECT_GE(std::count(tenths.begin(), tenths.end(), true), 8);
    }
}

// The projection refuses only when it passes the cap by more than the
// sample could be wrong by, never on too few pages, and exactly at the cap
// once every page is drawn.
TEST(RedactedCopyEstimate, RefusesOnlyWhatClearlyPassesTheCap) {
    constexpr std::int64_t kMiB = 1 << 20;
    struct Case {
        const char* name;
        std::int64_t pagesBytes;
        int pagesDone;
        int pageCount;
        std::int64_t otherBytes;
        bool refused;
    };
    const Case cases[] = {
        // 3,000 pages at 100 KB project to about 290 MiB of a 640 MiB cap.
        {"ordinary long document", 16 * 100'000, 16, 3000, kMiB, false},
        // 10,000 pages at 100 KB: 954 MiB, 1.5 times the cap; the error
        // allowed shrinks as the sample grows.
        {"1.5 times the cap, 16 pages", 16 * 100'000, 16, 10000, kMiB, false},
        {"1.5 times the cap, 64 pages", 64 * 100'000, 64, 10000, kMiB, true},
        // Three times the cap: at the first pages the projection trusts,
        // but not before.
        {"three times, 15 pages", 15 * 200'000, 15, 10000, kMiB, false},
        {"three times, 16 pages", 16 * 200'000, 16, 10000, kMiB, true},
        // Just over (1.05 and 1.1 times): only once the sample is large.
        {"1.05 times, 500 pages", 500 * 70'500, 500, 10000, 0, false},
        {"1.1 times, 2,000 pages", 2000 * 74'000, 2000, 10000, 0, true},
        // Every page drawn: the projection is the copy.
        {"all drawn, at the cap", 640 * kMiB - kMiB, 100, 100, kMiB, false},
        {"all drawn, a byte over", 640 * kMiB - kMiB + 1, 100, 100, kMiB, true},
        // A short document is never projected before its end.
        {"short document", 8 * 100 * kMiB, 8, 10, 0, false},
        {"nothing drawn", 0, 0, 10000, 700 * kMiB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clearlyPastCap(c.pagesBytes, c.pagesDone, c.pageCount, c.otherBytes, 640 * kMiB), c.refused);
    }
}

// The helper's time for a redaction, and the bridge's after it, follow the
// input's bytes, never the pages it declares: a fixed part and a part for
// each KiB, with room for ordinary long files on a loaded machine (the
// bench's 2,000-page text PDF, 2.7 MB, was drawn in up to 280 s at load 23;
// its 5,000 dense text pages, 16.7 MB, in 460 s at load 20-27).
TEST(RedactedCopyTime, FollowsTheInputsBytes) {
    using namespace std::chrono_literals;
    using redacted_copy::bridgeTimeFor;
    using redacted_copy::helperTimeFor;
    EXPECT_EQ(helperTimeFor(0), 600s);
    EXPECT_EQ(helperTimeFor(-5), 600s);
    EXPECT_EQ(helperTimeFor(1), 600'200ms);
    EXPECT_EQ(helperTimeFor(1024), 600'200ms);
    EXPECT_EQ(helperTimeFor(1025), 600'400ms);
    for (const std::int64_t bytes : {0LL, 2'752'718LL, 16'665'436LL, 209'715'200LL, 1LL << 30}) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(bridgeTimeFor(bytes), helperTimeFor(bytes) + 60s);
    }
    EXPECT_GE(helperTimeFor(2'752'718), 4 * 280s);
    EXPECT_GE(helperTimeFor(16'665'436), 4 * 460s);
    // The largest input a redaction takes is bounded too.
    EXPECT_LT(helperTimeFor(redacted_copy::kMaxInputBytes), 12h);
}

}  // namespace
}  // namespace tressel
