/*
 * Replaces the worker's timers with ones that only record what was armed, and runs an expiry
 * callback when a test calls fire(). Each timer shares its Slot with the list kept here, so the
 * slot and its arm count outlast the timer. Tests pick a timer by the interval it was last armed
 * with.
 */
#pragma once

// Timers for the guarded worker that fire only when a test says so.
#include "sealing/guarded_worker.h"

#include <memory>
#include <vector>

namespace tressel::test {

class ManualTimers {
public:
    struct Slot {
        std::chrono::milliseconds interval{0};
        std::function<void()> onExpiry;
        bool armed = false;
        bool alive = true;
        int armCount = 0;
    };

    WorkerTimerFactory factory() {
        return [this] { return std::make_unique<Timer>(add()); };
    }

    // The armed timer with this interval, or null.
    std::shared_ptr<Slot> armed(std::chrono::milliseconds interval) const {
        for (const auto& slot : slots_) {
            if (slot->alive && slot->armed && slot->interval == interval) {
                return slot;
            }
        }
        return nullptr;
    }

    // Fires the armed timer with this interval; false when there is none.
    bool fire(std::chrono::milliseconds interval) {
        auto slot = armed(interval);
        if (!slot) {
            return false;
        }
        // The slot is disarmed and the callback copied out first, because the callback may arm the
        // same timer again and so replace onExpiry while it runs.
        slot->armed = false;
        auto callback = slot->onExpiry;
        callback();
        return true;
    }

    // Destroyed timers count too, under their latest interval: a slot armed at 5 ms and then at 10
    // ms adds 2 for 10 ms.
    int armCount(std::chrono::milliseconds interval) const {
        int count = 0;
        for (const auto& slot : slots_) {
            if (slot->interval == interval) {
                count += slot->armCount;
            }
        }
        return count;
    }

private:
    class Timer : public WorkerTimer {
    public:
        explicit Timer(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
        ~Timer() override { slot_->alive = false; }
        void arm(std::chrono::milliseconds interval, std::function<void()> onExpiry) override {
            slot_->interval = interval;
            slot_->onExpiry = std::move(onExpiry);
            slot_->armed = true;
            ++slot_->armCount;
        }
        void cancel() override { slot_->armed = false; }

    private:
        std::shared_ptr<Slot> slot_;
    };

    std::shared_ptr<Slot> add() {
        slots_.push_back(std::make_shared<Slot>());
        return slots_.back();
    }

    std::vector<std::shared_ptr<Slot>> slots_;
};

}  // namespace tressel::test
