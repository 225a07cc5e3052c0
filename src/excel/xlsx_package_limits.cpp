#include "excel/xlsx_package_limits.h"

#include <atomic>

namespace tressel::xlsx_package {

namespace {

std::atomic<const OpenerLimits*>& testLimits() {
    static std::atomic<const OpenerLimits*> limits{nullptr};
    return limits;
}

}  // namespace

OpenerLimits openerLimits() {
    const OpenerLimits* limits = testLimits().load();
    return limits ? *limits : OpenerLimits{};
}

OpenerLimitsForTesting::OpenerLimitsForTesting(const OpenerLimits& limits)
    : limits_(limits), previous_(testLimits().exchange(&limits_)) {}

OpenerLimitsForTesting::~OpenerLimitsForTesting() {
    testLimits().store(previous_);
}

}  // namespace tressel::xlsx_package
