#pragma once

// The time source of the authentication service: the current time and
// one-shot timers on the interface thread. Tests give a clock they move by
// hand, so leases and flow expiry are checked without waiting.
#include <QDateTime>

#include <chrono>
#include <functional>
#include <memory>

namespace tressel {

// A running one-shot timer; destroying the handle cancels it.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
    // True until the timer fired.
    virtual bool active() const = 0;
};

class AuthClock {
public:
    virtual ~AuthClock() = default;

    // The current time in UTC.
    virtual QDateTime now() const = 0;

    // Runs `fire` once after `delay` unless the handle is destroyed first.
    virtual std::unique_ptr<TimerHandle> startTimer(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
};

// The system clock and QTimer.
class SystemAuthClock : public AuthClock {
public:
    QDateTime now() const override;
    std::unique_ptr<TimerHandle> startTimer(std::chrono::milliseconds delay, std::function<void()> fire) override;
};

}  // namespace tressel
