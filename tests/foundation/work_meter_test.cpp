/*
 * Checks a step counter with a fixed budget, which work charges either directly or through the
 * meter that is current on its thread. Code deep in a call can thus charge without being handed a
 * meter, and outside such a scope it charges nothing. A batch gathers the charges made through the
 * current meter, and the last test holds it to the results of charging each step on its own.
 */
#include "foundation/work_meter.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tressel {
namespace {

TEST(WorkMeter, ChargesUpToItsBudgetThenRefusesWithTheOperationNamed) {
    // The budget itself may be used up: 4 + 6 = 10 is accepted, and the first step beyond it
    // throws.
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
    // 5 plus the largest value wraps round to 4, which a plain comparison with the budget of 10
    // would let through.
    EXPECT_THROW(wrap.charge(~WorkMeter::Steps{0}), WorkLimitExceeded);
}

TEST(WorkMeter, TryChargeTakesOnlyWhatFits) {
    WorkMeter meter(10, "slide previews");
    EXPECT_TRUE(meter.tryCharge(7));
    // 7 + 4 = 11 does not fit, and the refusal must leave the count at 7, so that the 3 steps
    // still free can be taken afterwards.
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
            // The new thread starts with no current meter, even while its parent has two in use.
            // It is joined at once, so the check runs inside both scopes.
            std::thread([] { EXPECT_EQ(WorkMeter::current(), nullptr); }).join();
        }
        // Lands on the outer meter again once the inner scope has ended: 3 + 2 = 5 there, and 5 on
        // the inner one.
        chargeWork(2);
    }
    EXPECT_EQ(WorkMeter::current(), nullptr);
    EXPECT_EQ(outer.used(), 5u);
    EXPECT_EQ(inner.used(), 5u);
}

TEST(WorkMeter, ThreadsShareOneBudgetAndTestsCanLowerIt) {
    {
        // While this object lives, a meter made with a budget of 1,000,000 gets 40; the meter made
        // after the block has its full budget again.
        WorkMeter::BudgetForTesting lower(40);
        WorkMeter meter(1'000'000, "PDF split");
        EXPECT_EQ(meter.budget(), 40u);
        std::vector<std::thread> threads;
        std::atomic<int> refused{0};
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                // Four threads make 4 * 20 = 80 charges of one step against 40, so exactly 40 are
                // refused, however the threads interleave. The catch sits inside the loop because
                // an exception that leaves a thread ends the program.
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

TEST(WorkMeter, ABatchRefusesAtTheStepAndKeepsTheTotalOfChargingEachStep) {
    // The step (and the total) at which each way of charging is refused, or
    // the total when the work ends first.
    struct Outcome {
        int refusedAt = -1;
        WorkMeter::Steps used = 0;
        bool operator==(const Outcome&) const = default;
    };
    const auto charge = [](WorkMeter::Steps budget, WorkMeter::Steps before, WorkMeter::Steps each, int count,
                           bool batched) {
        WorkMeter meter(budget, "test");
        meter.charge(before);
        Outcome outcome;
        {
            const WorkMeter::Use use(meter);
            // Declared after the use of the meter and so destroyed before it, while that meter is
            // still current. The total is read after the block, when the batch has handed over
            // what it held.
            std::optional<WorkChargeBatch> batch;
            if (batched) {
                batch.emplace();
            }
            try {
                for (int i = 0; i < count; ++i) {
                    // Set before the charge, so that a throw leaves the index of the refused step;
                    // it returns to -1 only when the loop and the settling both went through.
                    outcome.refusedAt = i;
                    chargeWork(each);
                }
                if (batch) {
                    batch->settle();
                }
                outcome.refusedAt = -1;
            } catch (const WorkLimitExceeded&) {
            }
        }
        outcome.used = meter.used();
        return outcome;
    };
    const struct {
        WorkMeter::Steps budget, before, each;
        int count;
    } cases[] = {
        {0, 0, 1, 3},          {1, 0, 1, 3},          {4095, 0, 1, 5000},   {4096, 0, 1, 5000},
        {4097, 0, 1, 5000},    {10000, 0, 1, 20000},  {10000, 7000, 1, 5000}, {10000, 0, 3, 5000},
        {10000, 0, 5000, 5},   {10000, 0, 0, 10},     {100000, 0, 1, 20000},  {10000, 10000, 1, 1},
    };
    // With a budget of 10000 and 7000 used before, steps 0 to 2999 fit and step 3000 is refused.
    // At 3 a step, 3333 steps make 9999 and step 3333 is refused. The batch has to stop at the
    // same step and leave the same total.
    for (const auto& c : cases) {
        const Outcome each = charge(c.budget, c.before, c.each, c.count, false);
        const Outcome batched = charge(c.budget, c.before, c.each, c.count, true);
        EXPECT_EQ(batched.refusedAt, each.refusedAt) << c.budget << " " << c.before << " " << c.each;
        EXPECT_EQ(batched.used, each.used) << c.budget << " " << c.before << " " << c.each;
    }

    // Cut short by something else, the steps counted are still charged; a
    // meter made current inside the batch is charged directly.
    WorkMeter meter(1'000'000, "test");
    WorkMeter other(1'000'000, "other");
    {
        const WorkMeter::Use use(meter);
        try {
            WorkChargeBatch batch;
            chargeWork(10);
            {
                const WorkMeter::Use inner(other);
                chargeWork(7);
            }
            // Leaves the batch without settle(), so its 10 steps reach the meter only through its
            // destructor.
            throw std::runtime_error("cut short");
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_EQ(meter.used(), 10u);
    EXPECT_EQ(other.used(), 7u);
}

}  // namespace
}  // namespace tressel
