#include "powerpoint/preview/preview_budget.h"

#include "powerpoint/powerpoint_preview_renderer.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace tressel::preview {

void fail(const QString& message) {
    throw Failure(message.toStdString());
}

Budget::Budget()
    : meter_(kPowerPointPreviewBudget, "slide preview run"),
      cpuLimit_(PowerPointPreviewCpuLimitForTesting::current(kPowerPointPreviewCpuLimit)),
      cpuStart_(runCpuTime()) {}

void Budget::charge(double steps) {
    if (!tryCharge(steps)) {
        throw OverBudget("the deck needs more work than one slide preview run may spend");
    }
}

bool Budget::tryCharge(double steps) {
    const double bounded = std::min(std::max(steps, 0.0), 1e18);
    // The processor time the run has taken (this thread's and that of its
    // decoding and encoding helpers) is the backstop for work no weight
    // foresaw: past it, every slide still to draw gets a stand-in.
    if (drawing_ && runCpuTime() - cpuStart_ + std::chrono::nanoseconds(helpersCpu_->load()) >= cpuLimit_) {
        cpuSpent_ = true;
    }
    return !cpuSpent_ && meter_.tryCharge(WorkMeter::Steps(std::ceil(bounded)));
}

std::chrono::nanoseconds Budget::runCpuTime() const {
    if (const std::function<std::chrono::nanoseconds()> testClock = PowerPointPreviewCpuClockForTesting::current()) {
        return testClock();
    }
    return threadCpuTime();
}

std::chrono::nanoseconds Budget::threadCpuTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace tressel::preview
