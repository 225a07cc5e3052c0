#include "run/run_limits.h"

#include <QString>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define TRESSEL_PDF_SANITIZED 1
#endif

namespace tressel::pdfhelper {
namespace {

std::atomic<bool> replyClaimed{false};

// The memory cap in bytes once set (0: none), and the reply a run out of
// memory prints, made ready before it is needed: nothing may allocate then.
std::atomic<unsigned long long> memoryCap{0};
struct OutOfMemoryReply {
    char text[256];
    size_t size;
};
OutOfMemoryReply outOfMemoryReplies[2];
std::atomic<const OutOfMemoryReply*> outOfMemoryReply{nullptr};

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
    // When that page's limit started, and the run's busy time then
    // (`busyTime`).
    Clock::time_point renderStarted;
    std::chrono::milliseconds renderBusyStart{0};
    // The processor-time backstop, once started: its budget and the reply
    // that refuses the run past it.
    bool processorWatched = false;
    std::chrono::milliseconds processorBudget{0};
    std::string processorRefusal;
};
Budget& budget = *new Budget;

// Written whole by a fault handler: nothing there may allocate.
const char kFaultReply[] =
    "{\"success\":false,\"error\":\"The helper stopped on a fault while reading the PDF\","
    "\"code\":\"INTERNAL_ERROR\"}\n";

// The drawing processes whose processor time counts (0: a free slot).
std::array<std::atomic<pid_t>, 32> watchedChildren{};

// Set by the first handler that ends the run, before it reads the slots: a
// slot cleared before this is set is never read by it
// (`releaseChildForReaping`).
std::atomic<bool> endingChildren{false};

// Kills the drawing processes still watched and waits for them (system
// calls only): a run that answers for itself leaves none of them behind.
void endWatchedChildren() {
    endingChildren.store(true);
    for (auto& slot : watchedChildren) {
        const pid_t pid = slot.load();
        if (pid <= 0) continue;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// The refusal a process past the kernel's processor limit prints: the
// backstop's, in the meter's words (made ready before it is needed).
struct ProcessorReply {
    char text[512];
    size_t size;
};
ProcessorReply processorReplies[2];
std::atomic<const ProcessorReply*> processorReply{nullptr};

void setProcessorReply(const std::string& reply) {
    static int next = 0;
    ProcessorReply& made = processorReplies[next];
    next = 1 - next;
    made.size = std::min(reply.size(), sizeof made.text);
    std::memcpy(made.text, reply.data(), made.size);
    processorReply.store(&made);
}

// The output being written, removed by an abnormal exit (system calls only).
char partialOutput[4096];
std::atomic<bool> hasPartialOutput{false};

// The private folder of finished outputs not yet in place, and those of
// them moved out so far (system calls only).
char scratchFolder[4096];
std::atomic<bool> hasScratchFolder{false};
std::atomic<const std::vector<std::string>*> movedTargets{nullptr};
std::atomic<const std::vector<std::string>*> keptFiles{nullptr};
std::atomic<std::size_t> movedCount{0};

void removeScratchFolder() {
    if (!hasScratchFolder.exchange(false)) return;
    // What the outputs moved out so far replaced goes back first (it waits
    // in the private folder under a second name); an output that replaced
    // nothing goes. Nothing can be moved out of the folder any more.
    if (const std::vector<std::string>* targets = movedTargets.load()) {
        const std::vector<std::string>* kept = keptFiles.load();
        const std::size_t count = std::min(movedCount.load(), targets->size());
        for (std::size_t i = 0; i < count; ++i) {
            if (kept != nullptr && i < kept->size() && !(*kept)[i].empty()) {
                ::rename((*kept)[i].c_str(), (*targets)[i].c_str());
            } else {
                ::unlink((*targets)[i].c_str());
            }
        }
    }
    // Its files, then the folder; a file the run places there meanwhile
    // keeps the folder, and the round goes again.
    for (int round = 0; round < 64; ++round) {
        const int folder = ::open(scratchFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) break;
        alignas(dirent64) char entries[8192];
        for (ssize_t size; (size = ::getdents64(folder, entries, sizeof entries)) > 0;) {
            for (ssize_t at = 0; at < size;) {
                const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
                const char* name = entry->d_name;
                if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) {
                    ::unlinkat(folder, name, 0);
                }
                at += entry->d_reclen;
            }
        }
        ::close(folder);
        if (::rmdir(scratchFolder) == 0) break;
    }
}

void removePartialOutput() {
    if (hasPartialOutput.exchange(false)) ::unlink(partialOutput);
    removeScratchFolder();
}

// The reply on standard output, whole (system calls only).
void writeReply(const char* text, size_t size) { writeAll(STDOUT_FILENO, text, size); }

[[noreturn]] void refuseOutOfMemory() {
    const OutOfMemoryReply* reply = outOfMemoryReply.load();
    removePartialOutput();
    endWatchedChildren();
    if (reply != nullptr && !replyClaimed.exchange(true)) writeReply(reply->text, reply->size);
    ::_exit(1);
}

// The process's private writable memory (data and stack) in bytes. Reads
// /proc with system calls only (a signal handler may call it).
unsigned long long privateBytes() {
    const int file = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (file < 0) return 0;
    char text[256];
    const ssize_t size = ::read(file, text, sizeof text - 1);
    ::close(file);
    if (size <= 0) return 0;
    // The sixth field: data and stack, in pages.
    int field = 0;
    unsigned long long pages = 0;
    for (ssize_t i = 0; i < size && field < 6; ++i) {
        if (text[i] == ' ' || text[i] == '\n') {
            ++field;
        } else if (field == 5 && text[i] >= '0' && text[i] <= '9') {
            pages = pages * 10 + static_cast<unsigned long long>(text[i] - '0');
        }
    }
    return pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
}

// Whether the process's private writable memory is within an eighth of the
// cap: a fault there is taken for a failed allocation.
bool nearMemoryCap() {
    const unsigned long long cap = memoryCap.load();
    return cap != 0 && privateBytes() + cap / 8 >= cap;
}

void onFault(int) {
    if (nearMemoryCap()) refuseOutOfMemory();
    removePartialOutput();
    endWatchedChildren();
    if (!replyClaimed.exchange(true)) writeReply(kFaultReply, sizeof kFaultReply - 1);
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
    for (int signal : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGTRAP}) ::sigaction(signal, &action, nullptr);
}

// Past the kernel's soft limit on processor time: the run answers as its
// backstop does and ends. Should the answer not come, the next signal a
// second on ends the process (the handler is reset once taken), and the
// hard limit kills it.
void onProcessorLimit(int) {
    removePartialOutput();
    endWatchedChildren();
    const ProcessorReply* reply = processorReply.load();
    if (reply != nullptr && !replyClaimed.exchange(true)) writeReply(reply->text, reply->size);
    ::_exit(1);
}

void installProcessorLimitHandler() {
    struct sigaction action{};
    action.sa_handler = onProcessorLimit;
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGXCPU, &action, nullptr);
}

void setOutOfMemoryReply(int page) {
    // Two buffers taking turns: a reader on another thread keeps a whole one.
    static int next = 0;
    OutOfMemoryReply& reply = outOfMemoryReplies[next];
    next = 1 - next;
    const int size = std::snprintf(reply.text, sizeof reply.text, "{\"success\":false,\"error\":\"%s\",\"code\":\"%s\"}\n",
                                   outOfMemoryText(page).c_str(), kTooComplexCode);
    reply.size = static_cast<size_t>(std::clamp(size, 0, static_cast<int>(sizeof reply.text) - 1));
    outOfMemoryReply.store(&reply);
}

void capMemory() {
    setOutOfMemoryReply(-1);
#if defined(TRESSEL_PDF_SANITIZED)
    // AddressSanitizer maps its shadow memory as data: a cap this size leaves
    // it none. Sanitized builds run without the cap.
    return;
#endif
    const rlim_t bytes = static_cast<rlim_t>(settingOr("TRESSEL_PDF_MEMORY_MB", kDefaultMemoryBytes >> 20)) << 20;
    rlimit limit{};
    if (::getrlimit(RLIMIT_DATA, &limit) != 0) return;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < bytes) {
        // A lower cap set from outside holds; a failed allocation still
        // ends the run with the helper's refusal.
        if (limit.rlim_cur != RLIM_INFINITY) memoryCap.store(limit.rlim_cur);
        return;
    }
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_DATA, &limit) == 0) memoryCap.store(bytes);
}

// How often the watchdog looks at the run's processor time.
constexpr std::chrono::milliseconds kProcessorPoll{100};

std::chrono::milliseconds sinceTimeval(const timeval& value) {
    return std::chrono::milliseconds(static_cast<long long>(value.tv_sec) * 1000 + value.tv_usec / 1000);
}

// A live process's user and system time from /proc/<pid>/stat (0 once it
// has ended).
std::chrono::milliseconds childProcessorTime(pid_t child) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(child));
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return std::chrono::milliseconds(0);
    char text[1024];
    const ssize_t size = ::read(file, text, sizeof text - 1);
    ::close(file);
    if (size <= 0) return std::chrono::milliseconds(0);
    text[size] = '\0';
    // The fields after the program's name (which may hold anything, so the
    // last parenthesis ends it), counted from 0 after it: the state is 1,
    // utime 12 and stime 13 (in clock ticks).
    const char* at = std::strrchr(text, ')');
    if (at == nullptr) return std::chrono::milliseconds(0);
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    int field = 0;
    for (++at; *at != '\0' && field <= 13; ++at) {
        if (*at == ' ') {
            ++field;
        } else if (*at >= '0' && *at <= '9') {
            if (field == 12) utime = utime * 10 + static_cast<unsigned long long>(*at - '0');
            if (field == 13) stime = stime * 10 + static_cast<unsigned long long>(*at - '0');
        }
    }
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (perSecond <= 0) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(static_cast<long long>((utime + stime) * 1000 / static_cast<unsigned long long>(perSecond)));
}

std::string refusal(const std::string& text) {
    return "{\"success\":false,\"error\":\"" + text + "\",\"code\":\"" + kTimeLimitCode + "\"}\n";
}

long long wholeSeconds(std::chrono::milliseconds span) { return (span.count() + 999) / 1000; }

// "1 second", "30 seconds": a span in whole seconds, rounded up.
std::string secondsInWords(std::chrono::milliseconds span) {
    const long long seconds = wholeSeconds(span);
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// The time this process's threads have waited, ready to run, for a
// processor (the scheduler's count, /proc/self/task/<id>/schedstat; nothing
// where the system keeps none). A draw that works all the while is running
// or waiting so whatever the machine's load; a stuck one is neither.
std::chrono::milliseconds readyTimeWaited() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return std::chrono::milliseconds(0);
    unsigned long long waited = 0;
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] < '0' || task->d_name[0] > '9') continue;
        char path[96];
        std::snprintf(path, sizeof path, "/proc/self/task/%.32s/schedstat", task->d_name);
        const int file = ::open(path, O_RDONLY | O_CLOEXEC);
        if (file < 0) continue;
        char text[128];
        const ssize_t size = ::read(file, text, sizeof text - 1);
        ::close(file);
        if (size <= 0) continue;
        text[size] = '\0';
        // "<time run> <time waited> <slices>", in nanoseconds.
        unsigned long long run = 0;
        unsigned long long ready = 0;
        if (std::sscanf(text, "%llu %llu", &run, &ready) == 2) waited += ready;
    }
    ::closedir(tasks);
    return std::chrono::milliseconds(static_cast<long long>(waited / 1'000'000));
}

// The time the run kept a processor busy or waited, ready, for one: its
// processor time (drawing processes' included) and its threads' wait.
std::chrono::milliseconds busyTime() { return processorTimeUsed() + readyTimeWaited(); }

// Whether the page whose render limit ran out kept working the while (busy
// or ready to be, at least a tenth of the limit's time): a draw that runs
// long rather than one stuck waiting, which neither runs nor waits to. A
// draw on a loaded machine waits for its turn rather than runs, and counts
// as working all the same. Times are read in clock ticks, so a limit
// shorter than a measure of them is taken as stuck; the limit is the window,
// however late the watchdog wakes to judge it.
constexpr std::chrono::milliseconds kShortestJudgedRender{250};
bool renderWasBusy() {
    const auto window =
        std::chrono::duration_cast<std::chrono::milliseconds>(budget.renderDeadline - budget.renderStarted);
    if (window < kShortestJudgedRender) return false;
    return (busyTime() - budget.renderBusyStart) * 10 >= window;
}

// The run's processor time past its backstop's budget (false while none).
bool processorSpent() {
    return budget.processorWatched && processorTimeUsed() > budget.processorBudget;
}

void watch() {
    std::unique_lock lock(budget.mutex);
    auto next = [] { return std::min(budget.deadline, budget.renderDeadline); };
    bool overProcessor = false;
    while (Budget::Clock::now() < next()) {
        // The processor time is looked at every so often while it is watched.
        const auto wake = budget.processorWatched ? std::min(next(), Budget::Clock::now() + kProcessorPoll) : next();
        budget.changed.wait_until(lock, wake);
        if (processorSpent()) {
            overProcessor = true;
            break;
        }
    }
    if (replyClaimed.exchange(true)) return;
    std::string reply;
    const bool rendering = budget.renderDeadline < budget.deadline;
    if (overProcessor || (rendering && !budget.processorRefusal.empty() && renderWasBusy())) {
        // A draw that ran out its time working is the backstop's to answer,
        // in the meter's words, whichever limit came first.
        reply = budget.processorRefusal;
    } else if (rendering) {
        reply = refusal("Page " + std::to_string(budget.renderedPage + 1) + " of the PDF took longer than the helper's " +
                        secondsInWords(budget.renderLimit) + " to render");
    } else {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(budget.deadline - budget.started);
        reply = refusal("The PDF took longer than the helper's " + secondsInWords(spent) + " to process");
    }
    removePartialOutput();
    endWatchedChildren();
    writeReply(reply.data(), reply.size());
    ::_exit(1);
}

}  // namespace

long long settingOr(const char* name, long long fallback, long long ceiling) {
    bool ok = false;
    const long long value = qEnvironmentVariable(name).toLongLong(&ok);
    return ok && value > 0 ? std::min(value, ceiling) : fallback;
}

void startRunLimits() {
    installFaultHandlers();
    installProcessorLimitHandler();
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
    // Read before the limit starts (it reads /proc): the time of the page's
    // own work is not spent on it.
    const std::chrono::milliseconds busy = busyTime();
    std::lock_guard lock(budget.mutex);
    previousPage_ = budget.renderedPage;
    previousDeadline_ = budget.renderDeadline;
    previousStarted_ = budget.renderStarted;
    previousBusy_ = budget.renderBusyStart;
    const auto now = Budget::Clock::now();
    const auto deadline = now + budget.renderLimit;
    if (deadline < budget.renderDeadline) {
        budget.renderedPage = page;
        budget.renderDeadline = deadline;
        budget.renderStarted = now;
        budget.renderBusyStart = busy;
    }
    budget.changed.notify_all();
}

PageRenderLimit::~PageRenderLimit() {
    std::lock_guard lock(budget.mutex);
    budget.renderedPage = previousPage_;
    budget.renderDeadline = previousDeadline_;
    budget.renderStarted = previousStarted_;
    budget.renderBusyStart = previousBusy_;
    budget.changed.notify_all();
}

RemovedOnAbnormalExit::RemovedOnAbnormalExit(const std::string& path) {
    const size_t size = std::min(path.size(), sizeof partialOutput - 1);
    std::memcpy(partialOutput, path.data(), size);
    partialOutput[size] = '\0';
    hasPartialOutput.store(size == path.size());
}

RemovedOnAbnormalExit::~RemovedOnAbnormalExit() { hasPartialOutput.store(false); }

ScratchRemovedOnAbnormalExit::ScratchRemovedOnAbnormalExit(const std::string& folder) {
    const size_t size = std::min(folder.size(), sizeof scratchFolder - 1);
    std::memcpy(scratchFolder, folder.data(), size);
    scratchFolder[size] = '\0';
    movedTargets.store(nullptr);
    keptFiles.store(nullptr);
    movedCount.store(0);
    hasScratchFolder.store(size == folder.size());
}

ScratchRemovedOnAbnormalExit::~ScratchRemovedOnAbnormalExit() {
    hasScratchFolder.store(false);
    movedTargets.store(nullptr);
    keptFiles.store(nullptr);
}

void ScratchRemovedOnAbnormalExit::moving(const std::vector<std::string>& targets, const std::vector<std::string>& kept,
                                          std::size_t count) {
    movedTargets.store(&targets);
    keptFiles.store(&kept);
    movedCount.store(count);
}

PageInWork::PageInWork(int page) { setOutOfMemoryReply(page); }

PageInWork::~PageInWork() { setOutOfMemoryReply(-1); }

long long memoryCapBytes() { return static_cast<long long>(memoryCap.load()); }

long long privateMemoryInUse() { return static_cast<long long>(privateBytes()); }

bool lowerMemoryCap(long long bytes) {
    if (memoryCap.load() == 0 || bytes <= 0 || static_cast<unsigned long long>(bytes) >= memoryCap.load()) return false;
    rlimit limit{};
    if (::getrlimit(RLIMIT_DATA, &limit) != 0) return false;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    if (::setrlimit(RLIMIT_DATA, &limit) != 0) return false;
    memoryCap.store(static_cast<unsigned long long>(bytes));
    return true;
}

std::string outOfMemoryText(int page) {
    return page < 0 ? std::string("The PDF needs more memory than the helper allows")
                    : "Page " + std::to_string(page + 1) + " of the PDF needs more memory than the helper allows";
}

namespace {

std::string workRefusal(const std::string& operation) {
    return std::string("{\"success\":false,\"error\":\"") + WorkLimitExceeded::text(operation) + "\",\"code\":\"" +
           kTooComplexCode + "\"}\n";
}

}  // namespace

namespace {

// The hard limit the run's processes keep, in seconds, once settled (0: the
// one they started with stands).
std::atomic<long long> settledHardSeconds{0};

// The kernel's processor limit for a process of a run whose budget is
// `budget`: the soft limit from it, the hard one as settled, neither above
// a hard limit set from outside.
rlimit kernelLimitFor(std::chrono::milliseconds budget) {
    rlimit limit{};
    ::getrlimit(RLIMIT_CPU, &limit);
    rlim_t hard = limit.rlim_max;
    if (const long long settled = settledHardSeconds.load(); settled > 0) {
        hard = hard == RLIM_INFINITY ? static_cast<rlim_t>(settled) : std::min(hard, static_cast<rlim_t>(settled));
    }
    rlim_t soft = static_cast<rlim_t>(kernelProcessorSecondsFor(budget));
    // The soft limit comes first, so that the process may answer in words.
    if (hard != RLIM_INFINITY) soft = std::min(soft, hard > 1 ? hard - 1 : hard);
    limit.rlim_cur = soft;
    limit.rlim_max = hard;
    return limit;
}

// Applies the kernel limit of the run's budget now to this process and the
// drawing processes watched (the caller holds the budget's lock).
void applyKernelLimit() {
    const rlimit limit = kernelLimitFor(budget.processorBudget);
    ::setrlimit(RLIMIT_CPU, &limit);
    for (const auto& child : watchedChildren) {
        if (const pid_t pid = child.load(); pid > 0) ::prlimit(pid, RLIMIT_CPU, &limit, nullptr);
    }
}

}  // namespace

long long kernelProcessorSecondsFor(std::chrono::milliseconds budget) {
    return kernelProcessorSeconds(budget, kKernelProcessorSetting).count();
}

void startProcessorBudget(const std::string& operation, bool grows) {
    const std::chrono::milliseconds allowed(
        settingOr("TRESSEL_PDF_CPU_BUDGET_MS",
                  std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultProcessorBudget).count()));
    std::lock_guard lock(budget.mutex);
    budget.processorRefusal = workRefusal(operation);
    setProcessorReply(budget.processorRefusal);
    budget.processorBudget = allowed;
    budget.processorWatched = true;
    if (!grows) settledHardSeconds.store(kernelProcessorSecondsFor(allowed) + kKernelProcessorGrace.count());
    applyKernelLimit();
    budget.changed.notify_all();
}

void settleProcessorCeiling(std::chrono::milliseconds most) {
    std::lock_guard lock(budget.mutex);
    settledHardSeconds.store(kernelProcessorSecondsFor(budget.processorBudget + most) + kKernelProcessorGrace.count());
    applyKernelLimit();
}

void answerBusyRendersWithTheMeter(const std::string& operation) {
    std::lock_guard lock(budget.mutex);
    budget.processorRefusal = workRefusal(operation);
    setProcessorReply(budget.processorRefusal);
}

void extendProcessorBudget(std::chrono::milliseconds more) {
    std::lock_guard lock(budget.mutex);
    budget.processorBudget += more;
    applyKernelLimit();
}

std::chrono::milliseconds processorTimeUsed() {
    timespec own{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own);
    auto used = std::chrono::milliseconds(static_cast<long long>(own.tv_sec) * 1000 + own.tv_nsec / 1'000'000);
    rusage waited{};
    if (::getrusage(RUSAGE_CHILDREN, &waited) == 0) used += sinceTimeval(waited.ru_utime) + sinceTimeval(waited.ru_stime);
    for (const auto& child : watchedChildren) {
        if (const pid_t pid = child.load(); pid > 0) used += childProcessorTime(pid);
    }
    return used;
}

void watchChildProcessor(pid_t child) {
    for (auto& slot : watchedChildren) {
        pid_t free = 0;
        if (slot.compare_exchange_strong(free, child)) return;
    }
}

void forgetChildProcessor(pid_t child) {
    for (auto& slot : watchedChildren) {
        pid_t watched = child;
        if (slot.compare_exchange_strong(watched, 0)) return;
    }
}

bool releaseChildForReaping(pid_t child) {
    // Cleared first, then the flag read: a handler either set its flag
    // before (and is seen here) or reads the slots after, finding it clear.
    forgetChildProcessor(child);
    return !endingChildren.load();
}

std::uint64_t workBudget() {
    return static_cast<std::uint64_t>(settingOr("TRESSEL_PDF_WORK_BUDGET", static_cast<long long>(kDefaultWorkBudget)));
}

bool claimReply() { return !replyClaimed.exchange(true); }

}  // namespace tressel::pdfhelper

#if !defined(TRESSEL_PDF_SANITIZED)
// Every allocation of the process (the renderer's, qpdf's, Qt's) goes through
// these. One that fails once the cap is set ends the run with the helper's
// refusal there and then: the caller might not survive the null or the
// exception (the renderer ends the process on it), and the reply would be
// "INTERNAL_ERROR" instead.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);

void* malloc(size_t size) {
    void* pointer = __libc_malloc(size);
    if (pointer == nullptr && tressel::pdfhelper::memoryCap.load() != 0) tressel::pdfhelper::refuseOutOfMemory();
    return pointer;
}

void* calloc(size_t count, size_t size) {
    void* pointer = __libc_calloc(count, size);
    if (pointer == nullptr && count != 0 && size != 0 && tressel::pdfhelper::memoryCap.load() != 0) {
        tressel::pdfhelper::refuseOutOfMemory();
    }
    return pointer;
}

void* realloc(void* pointer, size_t size) {
    void* moved = __libc_realloc(pointer, size);
    if (moved == nullptr && size != 0 && tressel::pdfhelper::memoryCap.load() != 0) {
        tressel::pdfhelper::refuseOutOfMemory();
    }
    return moved;
}
}
#endif
