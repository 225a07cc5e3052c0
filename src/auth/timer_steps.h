#pragma once

// How the system clock's one-shot timers wait for their moment
// (`SystemAuthClock`, auth/auth_clock.h): a timer fires once, never before
// its delay, and never polls the clock on the way.
#include <chrono>
#include <optional>

namespace tressel {

// One wait of a system timer on its way to the moment it was armed for.
struct TimerStep {
    std::chrono::milliseconds wait;
    bool precise;  // a millisecond timer; otherwise a whole-second one
};

// How a system timer waits for a moment `left` away: a whole-second step while
// the moment is more than five seconds away (it may end a second early or
// late), then one precise step for the rest; nothing once the moment has come.
// A step that ended early is followed by the step for what is left, never by a
// wait of 0.
std::optional<TimerStep> nextTimerStep(std::chrono::milliseconds left);

}  // namespace tressel
