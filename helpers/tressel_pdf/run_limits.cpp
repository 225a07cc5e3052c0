#include "run_limits.h"

#include <QString>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace tressel::pdfhelper {
namespace {

std::atomic<bool> replyClaimed{false};

// Never destroyed: the watchdog still waits on it while the process exits
// (destroying a condition variable that has a waiter blocks).
struct Budget {
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::condition_variable changed;
    Clock::time_point started;
    Clock::time_point deadline;
    // The render limit of the page being rendered (none: the far future).
    std::chrono::milliseconds renderLimit{0};
    Clock::time_point renderDeadline = Clock::time_point::max();
    int renderedPage = 0;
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

std::string refusal(const std::string& text) {
    return "{\"success\":false,\"error\":\"" + text + "\",\"code\":\"" + kTimeLimitCode + "\"}\n";
}

long long wholeSeconds(std::chrono::milliseconds span) { return (span.count() + 999) / 1000; }

void watch() {
    std::unique_lock lock(budget.mutex);
    auto next = [] { return std::min(budget.deadline, budget.renderDeadline); };
    while (Budget::Clock::now() < next()) budget.changed.wait_until(lock, next());
    if (replyClaimed.exchange(true)) return;
    std::string reply;
    if (budget.renderDeadline < budget.deadline) {
        reply = refusal("Page " + std::to_string(budget.renderedPage + 1) + " of the PDF took longer than the helper's " +
                        std::to_string(wholeSeconds(budget.renderLimit)) + " seconds to render");
    } else {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(budget.deadline - budget.started);
        reply = refusal("The PDF took longer than the helper's " + std::to_string(wholeSeconds(spent)) +
                        " seconds to process");
    }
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
    const std::chrono::milliseconds renderLimit(
        settingOr("TRESSEL_PDF_RENDER_LIMIT_MS",
                  std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultPageRenderLimit).count()));
    {
        std::lock_guard lock(budget.mutex);
        budget.started = Budget::Clock::now();
        budget.deadline = budget.started + allowed;
        budget.renderLimit = renderLimit;
    }
    std::thread(watch).detach();
}

void extendTimeBudget(std::chrono::milliseconds more) {
    std::lock_guard lock(budget.mutex);
    // A budget that has run out stays spent, whether or not the watchdog
    // has woken to say so yet.
    if (Budget::Clock::now() >= budget.deadline) return;
    budget.deadline += more;
    budget.changed.notify_all();
}

PageRenderLimit::PageRenderLimit(int page) {
    std::lock_guard lock(budget.mutex);
    budget.renderedPage = page;
    budget.renderDeadline = Budget::Clock::now() + budget.renderLimit;
    budget.changed.notify_all();
}

PageRenderLimit::~PageRenderLimit() {
    std::lock_guard lock(budget.mutex);
    budget.renderDeadline = Budget::Clock::time_point::max();
    budget.changed.notify_all();
}

bool claimReply() { return !replyClaimed.exchange(true); }

}  // namespace tressel::pdfhelper
