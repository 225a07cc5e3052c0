#include "run/drawing_processes.h"

#include "command_line/helper_error.h"
#include "run/run_limits.h"

#include "foundation/helper_program.h"
#include "foundation/work_meter.h"

#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tressel::pdfhelper {
namespace {

// Pages handed to each process ahead of the one the parent writes: one being
// drawn and one waiting, so a process never idles while the parent writes.
constexpr int kPagesAheadPerProcess = 2;
constexpr int kMinPagesPerProcess = 2;
// TRESSEL_PDF_DRAWING_PROCESSES is taken up to this.
constexpr int kMaxChosenProcesses = 16;
constexpr const char* kThisProgram = "/proc/self/exe";
// What a drawing process holds before it draws: the libraries' private
// memory, the GUI library and the document opened by the renderer.
constexpr long long kDrawingProcessBytes = 64LL << 20;
// A page's pixels (4 bytes each) are held about five times over while it is
// drawn, laid onto white and encoded.
constexpr double kDrawnBytesPerPixel = 20;
// The renderer's raster of a page, and what it holds for each byte it keeps
// of a picture's data (`image_sizes.h`): at most the data, while the last
// picture decodes, as a buffer grown by half beside the one it moves from
// (1.5 + 1 times as much as that buffer held).
constexpr double kRasterBytesPerPixel = 4;
constexpr double kHeldBytesPerImageByte = 2.5;
// What the renderer builds of each operator of a page's content (its page
// objects and paths).
constexpr long long kDrawnBytesPerOperator = 160;
// The helper's room while the processes draw: the page writer's thread, its
// buffers and the sealed original's chunk, and three encoded pages in hand
// (at most about 4 bytes a pixel each).
constexpr long long kParentRoomBytes = 48LL << 20;
constexpr double kHeldBytesPerPixel = 12;
// The drawing process's channel for its encoded pages.
constexpr int kDrawnChannel = 3;
constexpr int kDrawnChannelBytes = 1 << 20;
// A drawing process's reply is one small object.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;
// An image dictionary's entries (a palette of 256 colours at most).
constexpr std::uint32_t kMaxEntriesBytes = 64 * 1024;

// What precedes a page's entries and data on the drawn channel.
struct DrawnPageHeader {
    std::int32_t page = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t entriesBytes = 0;
    std::int32_t fromPicture = 0;
    double pointsWidth = 0;
    double pointsHeight = 0;
    std::uint64_t dataBytes = 0;
};

// Handed over as it lies in memory.
static_assert(std::is_trivially_copyable_v<PageToDraw>);

// Reads exactly `size` bytes; false when the channel ends first.
bool readAll(int descriptor, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t read = ::read(descriptor, bytes, size);
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) return false;
        bytes += read;
        size -= static_cast<std::size_t>(read);
    }
    return true;
}

void closeDescriptor(int& descriptor) {
    if (descriptor >= 0) ::close(descriptor);
    descriptor = -1;
}

// A pipe whose ends lie above the standard descriptors and descriptor 3, so
// that placing them in the child never overwrites one another; both close
// on exec.
bool highPipe(int ends[2]) {
    int made[2];
    if (::pipe2(made, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        ends[i] = ::fcntl(made[i], F_DUPFD_CLOEXEC, 10);
        ::close(made[i]);
    }
    if (ends[0] >= 0 && ends[1] >= 0) return true;
    closeDescriptor(ends[0]);
    closeDescriptor(ends[1]);
    return false;
}

}  // namespace

int drawingProcessCount(int pageCount) {
    const int count = static_cast<int>(settingOr("TRESSEL_PDF_DRAWING_PROCESSES",
                                                 std::min(kMaxDrawingProcesses, QThread::idealThreadCount() - 1),
                                                 kMaxChosenProcesses));
    // The processes are this program, started through /proc (drawn here
    // where it is not mounted).
    if (count > 1 && ::access(kThisProgram, X_OK) != 0) return 1;
    // A process takes about a fifth of a second to start: each draws two
    // pages at least, so a short document is drawn here.
    return std::clamp(count, 1, std::max(1, pageCount / kMinPagesPerProcess));
}

DrawingShares shareMemory(int processes, long long cap, long long parentBytes, long long drawingNeed) {
    DrawingShares shares;
    if (processes < 2) return shares;
    if (cap <= 0) {
        shares.processes = processes;
        return shares;
    }
    const long long rest = cap - parentBytes;
    const long long fit = drawingNeed > 0 && rest > 0 ? rest / drawingNeed : 0;
    const int count = static_cast<int>(std::min<long long>(processes, fit));
    if (count < 2) return shares;
    shares.processes = count;
    shares.parentBytes = parentBytes;
    shares.eachBytes = rest / count;
    return shares;
}

long long drawingNeed(double pixels, long long operators, long long contentBytes, long long imageBytes) {
    return kDrawingProcessBytes + static_cast<long long>(pixels * kDrawnBytesPerPixel) +
           operators * kDrawnBytesPerOperator + contentBytes +
           static_cast<long long>(static_cast<double>(imageBytes) * kHeldBytesPerImageByte);
}

long long rendererNeed(double pixels, long long imageBytes) {
    return static_cast<long long>(pixels * kRasterBytesPerPixel +
                                  static_cast<double>(imageBytes) * kHeldBytesPerImageByte);
}

long long parentRoom(double pixels) {
    return kParentRoomBytes + static_cast<long long>(pixels * kHeldBytesPerPixel);
}

DrawingProcesses::DrawingProcesses(DrawingRequest request) : request_(std::move(request)) {
    // A process that ends early closes its end of the page channel: writing
    // there must be an error to look into, not the parent's end.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &previousPipeAction_);
    const std::vector<std::string> arguments = {"tressel_pdf",
                                                "draw-pages",
                                                "--input",
                                                request_.input->name(),
                                                "--input-stamp",
                                                request_.input->stamp(),
                                                "--sections",
                                                request_.sections.toLocal8Bit().toStdString(),
                                                "--dpi",
                                                std::to_string(request_.dpi)};
    try {
        for (int i = 0; i < request_.processes; ++i) start(arguments);
    } catch (...) {
        for (Child& child : children_) stop(child);
        ::sigaction(SIGPIPE, &previousPipeAction_, nullptr);
        throw;
    }
}

DrawingProcesses::~DrawingProcesses() {
    for (Child& child : children_) stop(child);
    ::sigaction(SIGPIPE, &previousPipeAction_, nullptr);
    // For measuring how the run's memory is shared.
    if (qEnvironmentVariableIsSet("TRESSEL_PDF_WORK_REPORT")) {
        std::string peaks;
        for (const long peak : peakKilobytes_) peaks += " " + std::to_string(peak);
        rusage own{};
        ::getrusage(RUSAGE_SELF, &own);
        std::fprintf(stderr,
                     "drawing processes: %d, memory cap %lld KB each, the helper's %lld KB; peak %ld KB, theirs (KB):%s\n",
                     static_cast<int>(children_.size()), request_.memoryBytes >> 10, memoryCapBytes() >> 10,
                     own.ru_maxrss, peaks.c_str());
    }
}

void DrawingProcesses::start(const std::vector<std::string>& arguments) {
    Child child;
    int pages[2] = {-1, -1};
    int drawn[2] = {-1, -1};
    int reply[2] = {-1, -1};
    const auto closeAll = [&] {
        for (int* ends : {pages, drawn, reply}) {
            closeDescriptor(ends[0]);
            closeDescriptor(ends[1]);
        }
    };
    if (!highPipe(pages) || !highPipe(drawn) || !highPipe(reply)) {
        closeAll();
        throw HelperError("INTERNAL_ERROR", "Could not start a drawing process: " + std::string(std::strerror(errno)));
    }
    // Everything the child needs is made before it is forked: between fork
    // and exec it may only make system calls (another thread of this
    // process may hold the allocator's lock).
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const int input = request_.input->descriptor();
    // Its share of the run's memory, as a cap it keeps (one set from outside
    // holds: `run_limits.h`).
    HelperChildLimits limits;
    if (request_.memoryBytes > 0) {
        const auto share = static_cast<rlim_t>(request_.memoryBytes);
        limits.memory = rlimit{share, share};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Ends with this thread, the one that runs the subcommand (and the
        // process with it, however it ends).
        if (!setUpHelperChild(parent, limits)) ::_exit(127);
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        ::sigaction(SIGPIPE, &byDefault, nullptr);
        // The input lies above the descriptors placed here (`highPipe`,
        // `CheckedInput`): dup2 leaves it open across exec.
        if (::dup2(pages[0], STDIN_FILENO) < 0 || ::dup2(reply[1], STDOUT_FILENO) < 0 ||
            ::dup2(drawn[1], kDrawnChannel) < 0 || ::dup2(input, kDrawingInputDescriptor) < 0) {
            ::_exit(127);
        }
        ::execv(kThisProgram, argv.data());
        ::_exit(127);
    }
    if (pid < 0) {
        const int error = errno;
        closeAll();
        throw HelperError("INTERNAL_ERROR", "Could not start a drawing process: " + std::string(std::strerror(error)));
    }
    closeDescriptor(pages[0]);
    closeDescriptor(drawn[1]);
    closeDescriptor(reply[1]);
    child.pid = pid;
    watchChildProcessor(pid);
    child.pages = pages[1];
    child.drawn = drawn[0];
    child.reply = reply[0];
    children_.push_back(child);
}

int DrawingProcesses::pageAt(int turn) const {
    return request_.order.empty() ? turn : request_.order[static_cast<std::size_t>(turn)];
}

void DrawingProcesses::handOutUpTo(int page) {
    const int processes = static_cast<int>(children_.size());
    const int last = std::min(request_.pageCount, page + kPagesAheadPerProcess * processes);
    while (handedOut_ < last && !unchargedPage_) {
        try {
            request_.charge(pageAt(handedOut_));
        } catch (const WorkLimitExceeded&) {
            unchargedPage_ = handedOut_;
            workRefusal_ = std::current_exception();
            return;
        }
        Child& child = children_[static_cast<std::size_t>(handedOut_ % processes)];
        PageToDraw next;
        next.page = pageAt(handedOut_);
        if (static_cast<std::size_t>(next.page) < request_.scans.size()) {
            next.scan = request_.scans[static_cast<std::size_t>(next.page)];
        }
        // A process that has ended takes no more: its refusal comes when its
        // page is taken.
        if (child.pages >= 0 && !writeAll(child.pages, &next, sizeof next)) closeDescriptor(child.pages);
        ++handedOut_;
    }
}

CopyPage DrawingProcesses::take(int page) {
    const int turn = taken_++;
    if (page != pageAt(turn)) throw HelperError("INTERNAL_ERROR", "Pages were taken out of their order");
    handOutUpTo(turn);
    if (unchargedPage_ && turn >= *unchargedPage_) std::rethrow_exception(workRefusal_);
    Child& child = children_[static_cast<std::size_t>(turn % static_cast<int>(children_.size()))];
    DrawnPageHeader header;
    if (child.drawn < 0 || !readAll(child.drawn, &header, sizeof header)) refuseFor(child, page);
    if (header.page != page || header.width <= 0 || header.height <= 0 || header.entriesBytes > kMaxEntriesBytes ||
        !std::isfinite(header.pointsWidth) || !std::isfinite(header.pointsHeight)) {
        throw HelperError("INTERNAL_ERROR", "A drawing process sent page " + std::to_string(page + 1) + " garbled");
    }
    // Longer than the whole copy may be: refused before it is read.
    if (header.dataBytes > static_cast<std::uint64_t>(request_.maxPageBytes)) throw copyTooLarge(request_.maxPageBytes);
    CopyPage made;
    made.points = QSizeF(header.pointsWidth, header.pointsHeight);
    made.pixels = QSize(header.width, header.height);
    made.fromPicture = header.fromPicture != 0;
    StoredPicture stored;
    stored.entries.resize(header.entriesBytes);
    stored.data.resize(static_cast<std::size_t>(header.dataBytes));
    if (!readAll(child.drawn, stored.entries.data(), stored.entries.size()) ||
        !readAll(child.drawn, stored.data.data(), stored.data.size())) {
        refuseFor(child, page);
    }
    made.stored = std::move(stored);
    // The last page: the processes are done.
    if (turn + 1 == request_.pageCount) {
        for (Child& done : children_) stop(done);
    }
    return made;
}

void DrawingProcesses::refuseFor(Child& child, int page) {
    // Its pages ended early: the process has refused (its reply says why)
    // or died. Either way it is ending; its reply is read once it has.
    closeDescriptor(child.pages);
    closeDescriptor(child.drawn);
    int status = 0;
    // The processor limit the run gives its processes (its own: `run_limits.h`
    // sets the same on each). The child's own soft limit is no guide: the
    // kernel raises it a second at each SIGXCPU it sends, up to the hard one.
    rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
    ::getrlimit(RLIMIT_CPU, &limit);
    std::chrono::milliseconds processor{0};
    if (child.pid > 0) processor = waitFor(child, &status);
    std::string text;
    char piece[4096];
    while (text.size() < kMaxReplyBytes) {
        const ssize_t read = ::read(child.reply, piece, std::min(sizeof piece, kMaxReplyBytes - text.size()));
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) break;
        text.append(piece, static_cast<std::size_t>(read));
    }
    closeDescriptor(child.reply);
    const Json reply = Json::parse(text, nullptr, false);
    if (reply.is_object() && reply.value("success", true) == false && reply.contains("error") &&
        reply["error"].is_string() && reply.contains("code") && reply["code"].is_string()) {
        throw HelperError(reply["code"].get<std::string>(), reply["error"].get<std::string>());
    }
    // Ended by the kernel at its processor limit without a word (the
    // signal's handler did not get to answer, or the hard limit killed it):
    // the run's refusal all the same. The kernel kills at the time it samples
    // by ticks, which may run ahead of the time the process is reported to
    // have taken: a tenth of the limit (a second at most) of slack.
    const auto soft = std::chrono::milliseconds(static_cast<long long>(limit.rlim_cur) * 1000);
    const bool pastProcessorLimit =
        WIFSIGNALED(status) &&
        (WTERMSIG(status) == SIGXCPU ||
         (WTERMSIG(status) == SIGKILL && limit.rlim_cur != RLIM_INFINITY &&
          processor + std::min(soft / 10, std::chrono::milliseconds(1000)) >= soft));
    if (pastProcessorLimit) {
        const WorkMeter* meter = WorkMeter::current();
        throw HelperError(kTooComplexCode, WorkLimitExceeded::text(meter != nullptr ? meter->operation() : "area redaction"));
    }
    const std::string how = WIFSIGNALED(status) ? " (signal " + std::to_string(WTERMSIG(status)) + " after " +
                                                      std::to_string(processor.count()) + " ms of processor time)"
                                                : "";
    throw HelperError("INTERNAL_ERROR",
                      "A drawing process of the helper ended before page " + std::to_string(page + 1) + " was drawn" + how);
}

void DrawingProcesses::stop(Child& child) {
    closeDescriptor(child.pages);
    closeDescriptor(child.drawn);
    closeDescriptor(child.reply);
    if (child.pid > 0) {
        ::kill(child.pid, SIGKILL);
        waitFor(child, nullptr);
    }
}

std::chrono::milliseconds DrawingProcesses::waitFor(Child& child, int* status) {
    // Waited for without reaping it first: until it is reaped its pid is its
    // own, so a handler that ends the run (and kills the processes watched)
    // may still kill it. Its slot is cleared before it is reaped, so that no
    // handler kills its pid once the system may give it to another process.
    siginfo_t ended{};
    while (::waitid(P_PID, static_cast<id_t>(child.pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    if (!releaseChildForReaping(child.pid)) {
        // A handler is ending the run: it waits for the process itself.
        for (;;) ::pause();
    }
    rusage usage{};
    while (::wait4(child.pid, status, 0, &usage) < 0 && errno == EINTR) {
    }
    child.pid = -1;
    peakKilobytes_.push_back(usage.ru_maxrss);
    const auto span = [](const timeval& value) {
        return std::chrono::milliseconds(static_cast<long long>(value.tv_sec) * 1000 + value.tv_usec / 1000);
    };
    return span(usage.ru_utime) + span(usage.ru_stime);
}

DrawnPageChannel::DrawnPageChannel() {
    if (::fcntl(kDrawnChannel, F_GETFD) < 0) {
        throw HelperError("INVALID_ARGUMENTS", "draw-pages is started by redact-attach, which reads what it draws",
                          kUsageExitCode);
    }
    // Room in the channel for a whole encoded page, so that the process
    // goes on to its next page while the parent still takes another's
    // (the system's largest pipe, where it allows less).
    ::fcntl(kDrawnChannel, F_SETPIPE_SZ, kDrawnChannelBytes);
}

std::optional<PageToDraw> DrawnPageChannel::next() {
    PageToDraw page;
    if (!readAll(STDIN_FILENO, &page, sizeof page)) return std::nullopt;
    return page;
}

void DrawnPageChannel::send(int page, QSize pixels, QSizeF points, bool fromPicture, const StoredPicture& stored) {
    DrawnPageHeader header;
    header.page = page;
    header.width = pixels.width();
    header.height = pixels.height();
    header.entriesBytes = static_cast<std::uint32_t>(stored.entries.size());
    header.fromPicture = fromPicture ? 1 : 0;
    header.pointsWidth = points.width();
    header.pointsHeight = points.height();
    header.dataBytes = stored.data.size();
    if (!writeAll(kDrawnChannel, &header, sizeof header) ||
        !writeAll(kDrawnChannel, stored.entries.data(), stored.entries.size()) ||
        !writeAll(kDrawnChannel, stored.data.data(), stored.data.size())) {
        throw HelperError("INTERNAL_ERROR", "Could not hand over page " + std::to_string(page + 1));
    }
}

}  // namespace tressel::pdfhelper
