#include "run_limits.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace tressel::pdfhelper {
namespace {

std::atomic<bool> replyClaimed{false};

// Never destroyed: the watchdog still waits on it while the process exits
// (destroying a condition variable that has a waiter blocks).
struct Budget {
    std::mutex mutex;
    std::condition_variable changed;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point deadline;
};
Budget& budget = *new Budget;

// Written whole by a fault handler: nothing there may allocate.
const char kFaultReply[] =
    "{\"success\":false,\"error\":\"The helper stopped on a fault while reading the PDF\","
    "\"code\":\"INTERNAL_ERROR\"}\n";

void writeAll(const char* text, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, text, size);
        if (written <= 0) return;
        text += written;
        size -= static_cast<size_t>(written);
    }
}

void onFault(int) {
    if (!replyClaimed.exchange(true)) writeAll(kFaultReply, sizeof kFaultReply - 1);
    ::_exit(1);
}

void installFaultHandlers() {
    // The handlers run on a stack of their own, so that a stack overflow is
    // reported too.
    static char alternateStack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action{};
    action.sa_handler = onFault;
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) ::sigaction(signal, &action, nullptr);
}

long long settingOr(const char* name, long long fallback) {
    bool ok = false;
    const long long value = qEnvironmentVariable(name).toLongLong(&ok);
    return ok && value > 0 ? value : fallback;
}

void capMemory() {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer maps its shadow memory as data: a cap this size leaves
    // it none. Sanitized builds run without the cap.
    return;
#endif
    const rlim_t bytes = static_cast<rlim_t>(settingOr("TRESSEL_PDF_MEMORY_MB", kDefaultMemoryBytes >> 20)) << 20;
    rlimit limit{};
    if (::getrlimit(RLIMIT_DATA, &limit) != 0) return;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < bytes) return;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_DATA, &limit);
}

void watch() {
    std::unique_lock lock(budget.mutex);
    while (std::chrono::steady_clock::now() < budget.deadline) budget.changed.wait_until(lock, budget.deadline);
    if (replyClaimed.exchange(true)) return;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(budget.deadline - budget.started);
    const std::string reply = "{\"success\":false,\"error\":\"The PDF took longer than the helper's " +
                              std::to_string((spent.count() + 999) / 1000) + " seconds to process\",\"code\":\"" +
                              kTimeLimitCode + "\"}\n";
    writeAll(reply.data(), reply.size());
    ::_exit(1);
}

}  // namespace

void startRunLimits() {
    installFaultHandlers();
    capMemory();
    const std::chrono::milliseconds allowed(
        settingOr("TRESSEL_PDF_TIME_BUDGET_MS",
                  std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultTimeBudget).count()));
    {
        std::lock_guard lock(budget.mutex);
        budget.started = std::chrono::steady_clock::now();
        budget.deadline = budget.started + allowed;
    }
    std::thread(watch).detach();
}

void extendTimeBudget(std::chrono::milliseconds more) {
    std::lock_guard lock(budget.mutex);
    // A budget that has run out stays spent, whether or not the watchdog
    // has woken to say so yet.
    if (std::chrono::steady_clock::now() >= budget.deadline) return;
    budget.deadline += more;
    budget.changed.notify_all();
}

bool claimReply() { return !replyClaimed.exchange(true); }

}  // namespace tressel::pdfhelper
