#include "auth/auth_clock.h"

#include <QTimer>

#include <algorithm>
#include <limits>

namespace tressel {

namespace {

class QtTimerHandle : public TimerHandle {
public:
    QtTimerHandle(std::chrono::milliseconds delay, std::function<void()> fire) : timer_(new QTimer) {
        timer_->setSingleShot(true);
        timer_->setTimerType(Qt::VeryCoarseTimer);
        QObject::connect(timer_, &QTimer::timeout, [fire = std::move(fire)] { fire(); });
        // QTimer takes at most INT_MAX milliseconds (about 24 days); the
        // owner arms a longer wait again when this one fires.
        const auto capped = std::min<std::chrono::milliseconds::rep>(delay.count(), std::numeric_limits<int>::max());
        timer_->start(std::chrono::milliseconds(std::max<std::chrono::milliseconds::rep>(capped, 0)));
    }

    // The handle may be dropped by the very callback its timer runs, so the
    // timer is stopped at once and deleted later.
    ~QtTimerHandle() override {
        timer_->stop();
        timer_->deleteLater();
    }

    bool active() const override { return timer_->isActive(); }

private:
    QTimer* timer_;
};

}  // namespace

QDateTime SystemAuthClock::now() const { return QDateTime::currentDateTimeUtc(); }

std::unique_ptr<TimerHandle> SystemAuthClock::startTimer(std::chrono::milliseconds delay, std::function<void()> fire) {
    return std::make_unique<QtTimerHandle>(delay, std::move(fire));
}

}  // namespace tressel
