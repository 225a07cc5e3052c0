// The system clock's timers: they fire once, and a dropped handle never fires,
// even when the handle is dropped by its own callback.
#include "auth/auth_clock.h"
#include "auth/timer_steps.h"
#include "support/async.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace tressel;

TEST(SystemAuthClock, TimersFireOnceAndDroppedOnesNever) {
    SystemAuthClock clock;
    EXPECT_EQ(clock.now().timeSpec(), Qt::UTC);

    int fired = 0;
    std::unique_ptr<TimerHandle> handle;
    handle = clock.startTimer(std::chrono::milliseconds(0), [&] {
        ++fired;
        handle.reset();  // the owner drops the timer from inside its callback
    });
    ASSERT_TRUE(test::spinUntil([&] { return fired == 1; }));

    int dropped = 0;
    auto cancelled = clock.startTimer(std::chrono::milliseconds(0), [&] { ++dropped; });
    EXPECT_TRUE(cancelled->active());
    cancelled.reset();
    int later = 0;
    auto marker = clock.startTimer(std::chrono::milliseconds(1), [&] { ++later; });
    ASSERT_TRUE(test::spinUntil([&] { return later == 1; }));
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(marker->active());
}

// The system timers' steps, played against a whole-second timer that ends its
// wait a second early, a second late, on Qt's rounding (the nearest second, on
// a second's edge) or on time: the moment comes once and on time, nothing
// waits 0 ms, and a lease takes a handful of steps instead of polling the clock
// through its last second.
TEST(SystemAuthClock, StepsReachTheMomentOnceWhateverTheCoarseTimersRounding) {
    using std::chrono::milliseconds;
    enum class Coarse { early, late, qtRounding, exact };
    struct Case {
        qint64 startMs;  // the time the timer is armed, on the monotonic clock
        qint64 delayMs;
    };
    const std::vector<Case> cases = {
        {0, 0},          {0, 1},          {250, 400},           {900, 999},         {0, 1000},
        {999, 4999},     {400, 5000},     {600, 5001},          {10, 7600},         {123, 900'000},
        {501, 899'400},  {0, 86'400'000}, {7, 40LL * 86'400'000},
    };
    for (const Coarse coarse : {Coarse::early, Coarse::late, Coarse::qtRounding, Coarse::exact}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "coarse " << int(coarse) << " start " << c.startMs << " delay "
                                              << c.delayMs);
            const qint64 moment = c.startMs + c.delayMs;
            qint64 now = c.startMs;
            int steps = 0;
            int fired = 0;
            while (auto step = nextTimerStep(milliseconds(moment - now))) {
                ASSERT_GT(step->wait.count(), 0);
                ASSERT_LE(step->wait.count(), std::numeric_limits<int>::max());
                ASSERT_LT(++steps, 8);
                if (step->precise) {
                    now += step->wait.count();
                    continue;
                }
                // A whole-second wait is at least two seconds, so no rounding makes it 0.
                ASSERT_GE(step->wait.count(), 2000);
                switch (coarse) {
                case Coarse::early: now += step->wait.count() - 1000; break;
                case Coarse::late: now += step->wait.count() + 1000; break;
                case Coarse::exact: now += step->wait.count(); break;
                case Coarse::qtRounding: {
                    const qint64 seconds = (step->wait.count() + 500) / 1000;
                    qint64 edge = (now / 1000 + seconds) * 1000;
                    if (now % 1000 > 500) {
                        edge += 1000;
                    }
                    ASSERT_GT(edge, now);
                    now = edge;
                    break;
                }
                }
                // A coarse step never overshoots the moment.
                ASSERT_LT(now, moment);
            }
            ++fired;
            EXPECT_EQ(fired, 1);
            EXPECT_EQ(now, moment);  // the last step is precise: on time, not later
            EXPECT_LE(steps, c.delayMs > 24LL * 86'400'000 ? 4 : 3);
        }
    }
}

TEST(SystemAuthClock, ATimerDoesNotFireBeforeItsMoment) {
    SystemAuthClock clock;
    QElapsedTimer elapsed;
    elapsed.start();
    int fired = 0;
    qint64 firedAt = 0;
    auto handle = clock.startTimer(std::chrono::milliseconds(300), [&] {
        ++fired;
        firedAt = elapsed.elapsed();
    });
    ASSERT_TRUE(test::spinUntil([&] { return fired == 1; }));
    EXPECT_GE(firedAt, 300);
    EXPECT_FALSE(handle->active());
    // Nothing fires again.
    int later = 0;
    auto marker = clock.startTimer(std::chrono::milliseconds(20), [&] { ++later; });
    ASSERT_TRUE(test::spinUntil([&] { return later == 1; }));
    EXPECT_EQ(fired, 1);
}
