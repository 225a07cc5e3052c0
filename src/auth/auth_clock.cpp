#include "auth/auth_clock.h"

#include "auth/timer_steps.h"

#include <QDeadlineTimer>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace tressel {

namespace {

using std::chrono::milliseconds;

// A whole-second timer rounds its wait to the nearest second and ends on a
// second's edge: it may end up to a second before or after its wait. A coarse
// step leaves this much to the precise step, so it ends before the moment even
// when it ends late, and it waits for at least two seconds, so its rounding
// never makes it a wait of 0.
constexpr milliseconds kPreciseTail{3000};
constexpr milliseconds kShortestCoarseStep{2000};
// QTimer takes at most INT_MAX milliseconds (about 24 days).
constexpr milliseconds kLongestStep{std::numeric_limits<int>::max()};

// Fires once when its deadline (on the monotonic clock) has passed; the wall
// clock may be set meanwhile without moving it.
class QtTimerHandle : public TimerHandle {
public:
    QtTimerHandle(milliseconds delay, std::function<void()> fire)
        : timer_(new QTimer), deadline_(std::max<milliseconds::rep>(delay.count(), 0), Qt::PreciseTimer),
          fire_(std::move(fire)) {
        timer_->setSingleShot(true);
        QObject::connect(timer_, &QTimer::timeout, [this] { step(); });
        // Always from the event loop, also for a delay of 0: the owner has
        // the handle before its callback runs.
        arm(nextTimerStep(milliseconds(deadline_.remainingTime())).value_or(TimerStep{milliseconds(0), true}));
    }

    // The handle may be dropped by the very callback its timer runs, so the
    // timer is stopped at once and deleted later.
    ~QtTimerHandle() override {
        timer_->stop();
        timer_->disconnect();
        timer_->deleteLater();
    }

    bool active() const override { return !fired_; }

private:
    void step() {
        const auto next = nextTimerStep(milliseconds(deadline_.remainingTime()));
        if (!next) {
            fired_ = true;
            // `fire` may destroy this handle: nothing of it is touched after.
            auto fire = fire_;
            fire();
            return;
        }
        arm(*next);
    }

    void arm(const TimerStep& next) {
        timer_->setTimerType(next.precise ? Qt::PreciseTimer : Qt::VeryCoarseTimer);
        timer_->start(next.wait);
    }

    QTimer* timer_;
    QDeadlineTimer deadline_;
    std::function<void()> fire_;
    bool fired_ = false;
};

}  // namespace

std::optional<TimerStep> nextTimerStep(milliseconds left) {
    if (left <= milliseconds::zero()) {
        return std::nullopt;
    }
    if (left < kPreciseTail + kShortestCoarseStep) {
        return TimerStep{left, true};
    }
    return TimerStep{std::min(left - kPreciseTail, kLongestStep), false};
}

QDateTime SystemAuthClock::now() const { return QDateTime::currentDateTimeUtc(); }

std::unique_ptr<TimerHandle> SystemAuthClock::startTimer(milliseconds delay, std::function<void()> fire) {
    return std::make_unique<QtTimerHandle>(delay, std::move(fire));
}

}  // namespace tressel
