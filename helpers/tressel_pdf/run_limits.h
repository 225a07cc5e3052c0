#pragma once

// The helper's own bounds on one run, so that a crafted PDF ends it promptly
// with a refusal on standard output rather than a hang, a signal or gigabytes
// of memory. The bridge's time-out stays the outer limit.
#include "foundation/work_meter.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace tressel::pdfhelper {

// Refusal code of a PDF that is over one of the helper's limits.
inline constexpr const char* kTooComplexCode = "PDF_TOO_COMPLEX";
// Refusal code of a run that took longer than its time budget.
inline constexpr const char* kTimeLimitCode = "TIME_LIMIT";

// The time budget of a run unless TRESSEL_PDF_TIME_BUDGET_MS sets another.
inline constexpr std::chrono::seconds kDefaultTimeBudget{60};

// Each page adds this to the budget of a run that renders every page, or
// reads the text of every page.
inline constexpr std::chrono::seconds kTimePerRenderedPage{4};
inline constexpr std::chrono::seconds kTimePerTextPage{1};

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
// A run that renders every page (redact-attach) gets this share of the
// budget more for each page, as its time budget grows with the pages.
inline constexpr std::uint64_t kWorkBudgetShareForEachRenderedPage = 12;
//   - an object qpdf reads, copies or the helper walks;
inline constexpr std::uint64_t kWorkPerObject = 2'000;
//   - a byte of content the check reads, and each operator it counts;
inline constexpr std::uint64_t kWorkPerContentByte = 10;
inline constexpr std::uint64_t kWorkPerOperator = 50;
//   - a token (an operand or an operator) that qpdf's content parser reads
//     (split-pages' resource pass reads each content and form once, a token
//     at a time);
inline constexpr std::uint64_t kWorkPerTokenizedObject = 700;
//   - an operator the renderer draws, or reads the text of (a form's counted
//     each time it is drawn), charged before the page is rendered or read;
inline constexpr std::uint64_t kWorkPerRenderedOperator = 2'500;
//   - a pixel of a rendered page (drawn, made white, encoded);
inline constexpr std::uint64_t kWorkPerPixel = 100;
//   - a byte of a page file that split-pages writes;
inline constexpr std::uint64_t kWorkPerWrittenByte = 1;
//   - bytes read from a file, per this many.
inline constexpr std::uint64_t kBytesPerWork = 16;

// The run's work budget (TRESSEL_PDF_WORK_BUDGET, else the default).
std::uint64_t workBudget();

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
// watchdog refuses the run with "TIME_LIMIT", naming the page. One at a
// time.
class PageRenderLimit {
public:
    explicit PageRenderLimit(int page);
    ~PageRenderLimit();
    PageRenderLimit(const PageRenderLimit&) = delete;
    PageRenderLimit& operator=(const PageRenderLimit&) = delete;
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

// The refusal text of a run out of memory: "Page N of the PDF needs more
// memory than the helper allows" (page from 0; none: "The PDF needs …").
std::string outOfMemoryText(int page);

// Claims standard output for the reply. Returns false when the watchdog or
// a fault handler has claimed it already (the caller then prints nothing).
bool claimReply();

}  // namespace tressel::pdfhelper
