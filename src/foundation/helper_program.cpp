/*
 * Bounds a helper process and writes its output. Step counts become expected processor time, that
 * time becomes a limit in seconds, and the child setup applies the limits it is handed; a separate
 * loop writes a buffer whole.
 */
#include "foundation/helper_program.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

namespace tressel {

bool setUpHelperChild(pid_t parent, const HelperChildLimits& limits) noexcept {
    const rlimit noCore{0, 0};
    // The death signal is requested before the parent is checked; the other way round, a parent
    // ending in between would go unnoticed.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent || ::setrlimit(RLIMIT_CORE, &noCore) != 0) {
        return false;
    }
    if (limits.processor && ::setrlimit(RLIMIT_CPU, &*limits.processor) != 0) {
        return false;
    }
    return !limits.memory || ::setrlimit(RLIMIT_DATA, &*limits.memory) == 0;
}

std::chrono::milliseconds processorTimeForSteps(double steps) {
    const double milliseconds = std::clamp(steps, 0.0, 1e20) * kProcessorNanosecondsPerStep / 1e6;
    // Capped so that the cast fits a long long; 2e9 steps give 3000 ms.
    return std::chrono::milliseconds(static_cast<long long>(std::min(milliseconds, 1e15)));
}

std::chrono::seconds kernelProcessorSeconds(std::chrono::milliseconds expected, const char* setting) {
    constexpr long long kDay = 24 * 3600;
    bool ok = false;
    const long long chosen = qEnvironmentVariable(setting).toLongLong(&ok);
    if (ok && chosen > 0) {
        return std::chrono::seconds(std::min(chosen, kDay));
    }
    const long long milliseconds = std::clamp<long long>(expected.count(), 0, 1'000'000'000'000LL);
    // Rounded up: 20001 ms tripled is 60003 ms, so 61 s; 5000 ms gives 15 s, which the floor
    // raises to 30.
    const long long seconds = (milliseconds * kKernelProcessorMultiple + 999) / 1000;
    return std::max(kKernelProcessorFloor, std::chrono::seconds(seconds));
}

bool writeAll(int descriptor, const void* data, std::size_t size) noexcept {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(descriptor, bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as failure, so the loop cannot spin without progress.
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace tressel
