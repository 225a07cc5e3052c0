#pragma once

// The helper's own bounds on one run, so that a crafted PDF ends it promptly
// with a refusal on standard output rather than a hang, a signal or gigabytes
// of memory. The bridge's time-out stays the outer limit.
#include "foundation/helper_program.h"
#include "foundation/work_meter.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tressel::pdfhelper {

// A setting a run takes from a TRESSEL_PDF_* variable (every one is read
// here): the positive whole number `name` holds, at most `ceiling`;
// `fallback` when it holds none.
long long settingOr(const char* name, long long fallback,
                    long long ceiling = std::numeric_limits<long long>::max());

// Refusal code of a PDF that is over one of the helper's limits.
inline constexpr const char* kTooComplexCode = "PDF_TOO_COMPLEX";
// Refusal code of a run that took longer than its time budget.
inline constexpr const char* kTimeLimitCode = "TIME_LIMIT";

// The time budget of a run unless TRESSEL_PDF_TIME_BUDGET_MS sets another.
inline constexpr std::chrono::seconds kDefaultTimeBudget{60};

// The text check of a PDF cover adds this to its run's budget: fixed, as
// its processor time is (the backstop below), whatever the pages a file
// declares. A run that draws every page gets a time of its own
// (`redacted_copy::helperTimeFor`: a fixed part and a part for each KiB of
// its input).
inline constexpr std::chrono::seconds kCoverTextCheckTime{60};

// How long the renderer may work on one page unless TRESSEL_PDF_RENDER_LIMIT_MS
// sets another. An ordinary page takes well under a second, a heavy one a
// few on a busy machine; a page that makes the renderer spin is refused at
// this limit rather than at the end of the whole run's budget.
inline constexpr std::chrono::seconds kDefaultPageRenderLimit{15};

// The private writable memory (RLIMIT_DATA: heap, anonymous mappings,
// thread stacks) a run may use; TRESSEL_PDF_MEMORY_MB sets another. With the
// libraries' own pages beside it a run stays under 1 GiB resident.
inline constexpr long long kDefaultMemoryBytes = 768LL << 20;

// The work of one run, counted in steps rather than time (so that a file is
// accepted or refused the same on every machine): every inner loop charges
// the run's meter (`chargeWork`), and a run whose budget is spent ends with
// "PDF_TOO_COMPLEX" and the meter's text. TRESSEL_PDF_WORK_BUDGET sets
// another budget. A step is about a nanosecond of this kind of work on an
// ordinary machine: the budget is a few seconds of it, and the kinds of work
// are weighed below by what they cost the helper and its libraries. The time
// budget and the render limit stay behind it for what no estimate sees.
inline constexpr std::uint64_t kDefaultWorkBudget = 6'000'000'000;
// A run that renders every page (redact-attach) gives each page, as it is
// drawn, a share of what the document brings rather than what it declares:
// for each pixel of the page as drawn (at the resolution asked, within the
// pixel cap), and for each byte of the file (spread over the pages); a page
// is charged beyond its share, and the run's processor time grows by the
// share's (`processorTimeFor`). A page count buys nothing ahead of the pages
// drawn, and a count of fills, uses or glyphs buys nothing: they are charged.
inline constexpr std::uint64_t kWorkBudgetPerDrawnPixel = 50;
inline constexpr std::uint64_t kWorkBudgetPerInputByte = 20'000;
//   - an object qpdf reads, copies or the helper walks;
inline constexpr std::uint64_t kWorkPerObject = 2'000;
//   - a byte of content the check reads, and each operator it counts;
inline constexpr std::uint64_t kWorkPerContentByte = 10;
inline constexpr std::uint64_t kWorkPerOperator = 50;
//   - a token (an operand or an operator) that qpdf's content parser reads
//     (split-pages' resource pass reads each content and form once, a token
//     at a time), and each byte of a string or name among them: the parser
//     copies a long one over and over, so a byte of it costs more the longer
//     it is (a byte of a 100 KB string about 30 ns, of a 15 MB one 165 ns),
//     one step more for each kTokenizedBytesPerStep of its length;
inline constexpr std::uint64_t kWorkPerTokenizedObject = 700;
inline constexpr std::uint64_t kWorkPerTokenizedByte = 40;
inline constexpr std::uint64_t kTokenizedBytesPerStep = 128 * 1024;
//   - an operator the renderer draws, or reads the text of (a form's counted
//     each time it is drawn), charged before the page is rendered or read;
inline constexpr std::uint64_t kWorkPerRenderedOperator = 2'500;
//   - a byte of the content the renderer reads for a page (its streams and
//     what they draw, each once for the page), or reads the text of;
inline constexpr std::uint64_t kWorkPerRenderedByte = 15;
//   - an operation of a shading's function the renderer works out, for
//     each pixel a function-based shading covers (the page at most), or
//     for each step of an axial or radial one's table;
inline constexpr std::uint64_t kWorkPerShadingOperation = 4;
//   - a pixel of a rendered page (drawn, made white, encoded);
inline constexpr std::uint64_t kWorkPerPixel = 30;
//   - each pixel a painting operator touches (content_scan.h, `Painting`:
//     a fill's or stroke's box, a picture's square, a Type 3 glyph's box; a
//     full-page fill costs a page of them), more under a blend mode other
//     than Normal or a soft mask (the renderer draws the mask's group under
//     each operation), a picture laid over its square, and a mesh shading's
//     patches and triangles where they lie (each set up besides);
inline constexpr std::uint64_t kWorkPerPaintedPixel = 1;
inline constexpr std::uint64_t kWorkPerBlendedPixel = 48;
inline constexpr std::uint64_t kWorkPerMaskedPixel = 32;
inline constexpr std::uint64_t kWorkPerImagePixel = 1;
inline constexpr std::uint64_t kWorkPerMeshPixel = 2;
inline constexpr std::uint64_t kWorkPerMeshPatch = 10'000;
//   - each pixel of a picture decoded (each time it is drawn), by its
//     filter: a fax (CCITT, JBIG2) picture's pixel, a photograph's (JPEG,
//     JPEG 2000), any other's (zlib, LZW, none);
inline constexpr std::uint64_t kWorkPerDecodedFaxPixel = 5;
inline constexpr std::uint64_t kWorkPerDecodedPhotoPixel = 40;
inline constexpr std::uint64_t kWorkPerDecodedPixel = 10;
//   - each glyph shown (its box painted as above: a Type 3 font's box, else
//     the em square), more for a glyph of a Type 3 font (the renderer runs
//     its procedure), and each byte of the font's largest procedure for each;
inline constexpr std::uint64_t kWorkPerGlyph = 4'000;
inline constexpr std::uint64_t kWorkPerType3GlyphPixel = 7;
inline constexpr std::uint64_t kWorkPerType3Glyph = 10'000;
inline constexpr std::uint64_t kWorkPerType3GlyphByte = 15;
//   - a byte that qpdf's writer decodes and deflates again (a stream of
//     LZW, ASCII85 or hexadecimal data, or none: `writePdf`), counted by
//     decoding it once before the writer decodes it and deflates it;
inline constexpr std::uint64_t kWorkPerRecodedByte = 8;
//   - a byte of a page file that split-pages writes;
inline constexpr std::uint64_t kWorkPerWrittenByte = 1;
//   - bytes read from a file, per this many.
inline constexpr std::uint64_t kBytesPerWork = 16;

// The run's work budget (TRESSEL_PDF_WORK_BUDGET, else the default).
std::uint64_t workBudget();

// The work meter's backstop: the processor time one run may take, its
// drawing processes' summed in (`watchChildProcessor`), unless
// TRESSEL_PDF_CPU_BUDGET_MS sets another. The meter answers first for every
// kind of work it weighs (its answer does not move with load); this stops
// what no weight foresaw, with the meter's own refusal ("PDF_TOO_COMPLEX",
// "This document needs more work than Tressel allows for one <operation>.
// Nothing was written."), as processor time rather than wall time, so that
// a busy machine's waiting counts for nothing. Ordinary files take a few
// seconds of it at most (the work budget is a few seconds of work).
inline constexpr std::chrono::seconds kDefaultProcessorBudget{20};

// The processor time that goes with `steps` more work budget (a run whose
// work budget grows gets time with it): `processorTimeForSteps` (a step is
// about a nanosecond of work, and half as much again is room for a busy
// machine; the fixed backstop keeps its own room for the run's fixed budget).
inline std::chrono::milliseconds processorTimeFor(std::uint64_t steps) {
    return processorTimeForSteps(static_cast<double>(steps));
}

// Behind the backstop, the kernel's own limit on each process's processor
// time (RLIMIT_CPU), on the helper and on each of its drawing processes:
// a generous multiple of the run's processor budget (which grows with what
// the document brings), never under a floor. Past its soft limit the kernel
// signals the process (SIGXCPU), which answers with the backstop's refusal
// in the meter's words and ends; past its hard limit, a few seconds on, the
// kernel kills it (`kernelProcessorSeconds` and the grace in
// `foundation/helper_program.h`, as for the slides' drawing process). A
// lower limit set from outside (`ulimit -t`) holds.
// TRESSEL_PDF_KERNEL_CPU_SECONDS sets the soft limit (for tests).
inline constexpr const char* kKernelProcessorSetting = "TRESSEL_PDF_KERNEL_CPU_SECONDS";

// Starts the backstop for the run's subcommand, named as the work meter
// names it ("page split"), and the kernel's limit with it. A drawing process
// runs without a backstop of its own (its parent counts its time) under the
// kernel limit its parent gives it. `grows`: the run's budget grows as it
// works (`extendProcessorBudget`), up to what `settleProcessorCeiling`
// says; until then the kernel's hard limit is left as it stands.
void startProcessorBudget(const std::string& operation, bool grows = false);

// The most the processor budget of a run that grows may come to beyond the
// budget it started with (redact-attach: what all its pages bring): the
// kernel's hard limit on the run's processes is set from it, once.
void settleProcessorCeiling(std::chrono::milliseconds most);

// The soft limit on a process's processor time that the kernel enforces
// for a run whose processor budget is `budget`, in seconds.
long long kernelProcessorSecondsFor(std::chrono::milliseconds budget);

// A drawing process's answer for a page whose render limit runs out while
// it draws (its processor time, its own, busy as `PageRenderLimit` says):
// the meter's refusal, as its parent's backstop answers, rather than
// "TIME_LIMIT", which stays the answer of a draw that was stuck.
void answerBusyRendersWithTheMeter(const std::string& operation);

// Gives the run more processor time (runs whose work grows with the pages).
void extendProcessorBudget(std::chrono::milliseconds more);

// The processor time of the run so far: this process's, and that of the
// processes watched (live, as the system reports them; ended and waited
// for, from the system's count of waited-for children).
std::chrono::milliseconds processorTimeUsed();

// Sums a drawing process's processor time into the run's while it lives;
// `forgetChildProcessor` once it has been waited for (its time then counts
// among the waited-for children's). A process watched is also killed and
// waited for before the watchdog, the memory refusal, the kernel's processor
// limit or a fault answer for the run, so none outlives the answer; and its
// kernel processor limit follows the run's as that grows.
void watchChildProcessor(pid_t child);
void forgetChildProcessor(pid_t child);
// Before a watched process that has ended is reaped: forgets it, so that no
// handler that ends the run kills its pid once it may be another process's.
// False when such a handler has begun (it kills and waits for the processes
// it found watched, then ends the process): the caller must not reap it.
bool releaseChildForReaping(pid_t child);

// Starts the budget's watchdog and the fault handlers, and caps memory.
// When the budget is spent, or the process takes a fatal signal, the
// refusal is printed (unless the reply was already claimed) and the process
// exits with code 1. An allocation that fails (the cap reached) ends the run
// at once with "PDF_TOO_COMPLEX", naming the page in work if there is one;
// so does a fault near the cap (the renderer's own allocator ends the
// process on a failed allocation).
void startRunLimits();

// Gives the running subcommand more time (for runs whose work grows with
// the document's page count, within the caps on pages).
void extendTimeBudget(std::chrono::milliseconds more);

// While one lives, the renderer's work on one page (index from 0) is
// bounded by the render limit as well as by the run's budget; past it the
// watchdog refuses the run with "TIME_LIMIT", naming the page, when the run
// was stuck; when its processor time and its threads' wait for a processor
// show it drawing the while (at least a tenth of the limit's time: a draw on
// a loaded machine waits for its turn rather than runs, and still counts),
// with the processor-time backstop's own
// refusal (the meter's words), where the backstop runs, and in a drawing
// process (`answerBusyRendersWithTheMeter`). One inside
// another keeps the outer one's deadline (and page) when that comes first,
// and gives it back when it ends.
class PageRenderLimit {
public:
    explicit PageRenderLimit(int page);
    ~PageRenderLimit();
    PageRenderLimit(const PageRenderLimit&) = delete;
    PageRenderLimit& operator=(const PageRenderLimit&) = delete;

private:
    int previousPage_ = 0;
    std::chrono::steady_clock::time_point previousDeadline_;
    std::chrono::steady_clock::time_point previousStarted_;
    std::chrono::milliseconds previousBusy_{0};
};

// While one lives, a failed allocation or a fault at the memory cap is
// answered as page `page` (index from 0) needing more memory than the helper
// allows. Covers the checks, the renderer's reading and drawing of the page
// and the reading of its text. One at a time.
class PageInWork {
public:
    explicit PageInWork(int page);
    ~PageInWork();
    PageInWork(const PageInWork&) = delete;
    PageInWork& operator=(const PageInWork&) = delete;
};

// While one lives, a run ended by its time or memory limit or by a fault
// removes the file at `path` (an output being written) before it exits.
// One at a time.
class RemovedOnAbnormalExit {
public:
    explicit RemovedOnAbnormalExit(const std::string& path);
    ~RemovedOnAbnormalExit();
    RemovedOnAbnormalExit(const RemovedOnAbnormalExit&) = delete;
    RemovedOnAbnormalExit& operator=(const RemovedOnAbnormalExit&) = delete;
};

// While one lives, a run ended by its time or memory limit or by a fault
// puts back what the outputs moved out so far replaced (or removes those
// outputs where they replaced nothing), then removes the folder at `folder`
// and every file in it (a private folder where a run's outputs wait until
// all are written: `ScratchFolder` in `output_file.h`). One at a time.
class ScratchRemovedOnAbnormalExit {
public:
    explicit ScratchRemovedOnAbnormalExit(const std::string& folder);
    ~ScratchRemovedOnAbnormalExit();
    ScratchRemovedOnAbnormalExit(const ScratchRemovedOnAbnormalExit&) = delete;
    ScratchRemovedOnAbnormalExit& operator=(const ScratchRemovedOnAbnormalExit&) = delete;

    // The folder's files are being moved to `targets` (kept by the caller
    // while this lives), in order: the first `count` of them may stand
    // there now. `kept[i]`, when not empty, is the second name in the
    // private folder of the file that stood at `targets[i]` before.
    void moving(const std::vector<std::string>& targets, const std::vector<std::string>& kept, std::size_t count);
};

// The memory cap in force on this process, in bytes (0: none).
long long memoryCapBytes();

// The private writable memory this process holds now (what the cap counts),
// in bytes.
long long privateMemoryInUse();

// Lowers this process's memory cap to `bytes` (a run that hands its work to
// other processes shares its cap with them). False where there is no cap.
bool lowerMemoryCap(long long bytes);

// The refusal text of a run out of memory: "Page N of the PDF needs more
// memory than the helper allows" (page from 0; none: "The PDF needs …").
std::string outOfMemoryText(int page);

// Claims standard output for the reply. Returns false when the watchdog or
// a fault handler has claimed it already (the caller then prints nothing).
bool claimReply();

}  // namespace tressel::pdfhelper
