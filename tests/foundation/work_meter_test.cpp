#include "foundation/work_meter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tressel {
namespace {

TEST(WorkMeter, ChargesUpToItsBudgetThenRefusesWithTheOperationNamed) {
    WorkMeter meter(10, "Excel analysis");
    meter.charge(4);
    meter.charge(6);
    EXPECT_TRUE(meter.spent());
    EXPECT_EQ(meter.remaining(), 0u);
    try {
        meter.charge();
        FAIL() << "a spent meter took more";
    } catch (const WorkLimitExceeded& e) {
        EXPECT_EQ(e.operation(), "Excel analysis");
        EXPECT_STREQ(e.what(),
                     "This document needs more work than Tressel allows for one Excel analysis. Nothing was written.");
    }
    // A charge so large that the total wraps is refused too.
    WorkMeter wrap(10, "x");
    wrap.charge(5);
    EXPECT_THROW(wrap.charge(~WorkMeter::Steps{0}), WorkLimitExceeded);
}

TEST(WorkMeter, TryChargeTakesOnlyWhatFits) {
    WorkMeter meter(10, "slide previews");
    EXPECT_TRUE(meter.tryCharge(7));
    EXPECT_FALSE(meter.tryCharge(4));
    EXPECT_EQ(meter.used(), 7u);
    EXPECT_TRUE(meter.fits(3));
    EXPECT_TRUE(meter.tryCharge(3));
    EXPECT_FALSE(meter.tryCharge(1));
    EXPECT_FALSE(meter.tryCharge(~WorkMeter::Steps{0}));
}

TEST(WorkMeter, TheCurrentMeterIsPerThreadAndNests) {
    chargeWork(1000);  // no meter: nothing to charge
    WorkMeter outer(100, "outer");
    WorkMeter inner(100, "inner");
    {
        WorkMeter::Use useOuter(outer);
        chargeWork(3);
        {
            WorkMeter::Use useInner(inner);
            chargeWork(5);
            std::thread([] { EXPECT_EQ(WorkMeter::current(), nullptr); }).join();
        }
        chargeWork(2);
    }
    EXPECT_EQ(WorkMeter::current(), nullptr);
    EXPECT_EQ(outer.used(), 5u);
    EXPECT_EQ(inner.used(), 5u);
}

TEST(WorkMeter, ThreadsShareOneBudgetAndTestsCanLowerIt) {
    {
        WorkMeter::BudgetForTesting lower(40);
        WorkMeter meter(1'000'000, "PDF split");
        EXPECT_EQ(meter.budget(), 40u);
        std::vector<std::thread> threads;
        std::atomic<int> refused{0};
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 20; ++i) {
                    try {
                        meter.charge();
                    } catch (const WorkLimitExceeded&) {
                        ++refused;
                    }
                }
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(refused.load(), 40);
    }
    WorkMeter normal(1'000'000, "x");
    EXPECT_EQ(normal.budget(), 1'000'000u);
}

}  // namespace
}  // namespace tressel
