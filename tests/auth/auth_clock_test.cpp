// The system clock's timers: they fire once, and a dropped handle never fires,
// even when the handle is dropped by its own callback.
#include "auth/auth_clock.h"
#include "support/async.h"

#include <gtest/gtest.h>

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
