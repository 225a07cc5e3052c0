#pragma once

// A clock for tests: time moves only when the test says so, and the timers
// started on it fire as it passes them. Nothing sleeps.
#include "auth/auth_clock.h"

#include <QDateTime>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace tressel::test {

// A clock that moves only when told; its timers fire as it passes them.
class ManualClock : public AuthClock {
public:
    explicit ManualClock(QDateTime start = QDateTime::currentDateTimeUtc()) : now_(std::move(start)) {}

    QDateTime now() const override { return now_; }
    void setNow(QDateTime now) { now_ = std::move(now); }

    std::unique_ptr<TimerHandle> startTimer(std::chrono::milliseconds delay, std::function<void()> fire) override {
        auto entry = std::make_shared<Entry>(Entry{now_.addMSecs(delay.count()), std::move(fire), true});
        entries_.push_back(entry);
        delays_.push_back(delay);
        return std::make_unique<Handle>(entry);
    }

    void advanceSeconds(qint64 seconds) { advance(std::chrono::seconds(seconds)); }

    // Moves on by `step`, firing every timer that falls due, in the order
    // they were started; a timer started by one that fires waits for the
    // next advance.
    void advance(std::chrono::milliseconds step) {
        now_ = now_.addMSecs(step.count());
        for (auto& entry : std::vector<std::shared_ptr<Entry>>(entries_)) {
            if (entry->active && entry->due <= now_) {
                entry->active = false;
                entry->fire();
            }
        }
    }

    // The delay of every timer started so far, in order.
    const std::vector<std::chrono::milliseconds>& startedDelays() const { return delays_; }

    int activeTimers() const {
        int n = 0;
        for (const auto& e : entries_) {
            n += e->active ? 1 : 0;
        }
        return n;
    }

private:
    struct Entry {
        QDateTime due;
        std::function<void()> fire;
        bool active;
    };
    struct Handle : TimerHandle {
        explicit Handle(std::shared_ptr<Entry> e) : entry(std::move(e)) {}
        ~Handle() override { entry->active = false; }
        bool active() const override { return entry->active; }
        std::shared_ptr<Entry> entry;
    };

    QDateTime now_;
    std::vector<std::shared_ptr<Entry>> entries_;
    std::vector<std::chrono::milliseconds> delays_;
};

}  // namespace tressel::test
