#pragma once

// redact-attach's pages drawn side by side in processes of their own. The
// renderer does all its work behind one lock, so threads of one process
// draw one page at a time; each drawing process is this program again, run
// with the internal subcommand draw-pages, under the same limits as any run
// (memory cap, render limit, time budget: `run_limits.h`).
//
// The parent hands out the pages in turn (page p to process p mod N), a few
// ahead of the one it writes, and charges each page's rendering to its own
// work meter before handing it out, so the run keeps one budget and one
// refusal. A process draws its pages in order, lays the areas over them,
// encodes each picture and sends it back; the parent takes them in page
// order. Channels: the page numbers come on the child's standard input, the
// encoded pages go out on descriptor 3, and its one JSON reply (a refusal:
// a page over a limit) stays on standard output.
//
// The children end with the parent: they are killed and waited for when the
// parent refuses or fails, and the system kills them when the parent ends
// any other way (its time budget, its memory cap, a fault, killed from
// outside). Nothing of theirs is written to disk.
#include "commands/redacted_copy.h"
#include "input/input_file.h"
#include "input/pdf_files.h"
#include "pictures/scan_pages.h"

#include <QSize>
#include <QSizeF>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <csignal>

#include <sys/types.h>

namespace tressel::pdfhelper {

// How many drawing processes a redaction of `pageCount` pages uses: the
// processor threads less one (the parent's), at most kMaxDrawingProcesses, no
// more than half the pages; TRESSEL_PDF_DRAWING_PROCESSES sets another
// number (within half the pages).
// One means the pages are drawn in the helper's own process.
inline constexpr int kMaxDrawingProcesses = 4;
int drawingProcessCount(int pageCount);

// One run, one memory cap: the helper and its drawing processes together
// never hold more than the run's cap (`run_limits.h`). The helper keeps
// what it holds when the drawing starts and room for the pages it takes and
// writes; each process gets an equal share of the rest, at least what the
// heaviest page of the document needs to be drawn (estimated below, as it
// would be drawn in one process); fewer processes when the rest does not go
// round, and none (every page drawn in the helper, under the whole cap) when
// not even two do.
struct DrawingShares {
    int processes = 1;
    long long parentBytes = 0;  // the helper's own cap while they draw
    long long eachBytes = 0;    // each process's cap (0: none)
};
DrawingShares shareMemory(int processes, long long cap, long long parentBytes, long long drawingNeed);

// What a drawing process needs to draw a page of `pixels` pixels whose
// content holds `operators` operators in `contentBytes` decoded bytes and
// whose pictures the renderer keeps `imageBytes` of (`PageContent`): the
// process itself (the libraries, the document opened), the page's pictures
// (rendered, laid onto white and encoded), what the renderer builds of its
// content and what it holds of the pictures (`rendererNeed`).
long long drawingNeed(double pixels, long long operators, long long contentBytes, long long imageBytes);
// What the renderer itself must be able to allocate to draw such a page:
// the page's raster (4 bytes a pixel), and 2.5 times the pictures' data
// (the buffer of the one being decoded grows by half at a time, old and new
// held together while it moves: a buffer of 1.5 times the data at most
// beside one of its size). Checked against the memory left under the
// cap before the renderer starts: its allocator ends the process on a
// failed allocation.
long long rendererNeed(double pixels, long long imageBytes);
// The room the helper keeps besides what it holds, while its processes draw
// pages of at most `pixels` pixels: a few encoded pages in hand, the writer.
long long parentRoom(double pixels);

// Where a drawing process finds the input: the parent's checked descriptor,
// inherited (draw-pages' --input names it, --input-stamp tells what the
// parent's first read found).
inline constexpr int kDrawingInputDescriptor = 4;

struct DrawingRequest {
    std::shared_ptr<CheckedInput> input;
    QString sections;  // the areas, as redact-attach was given them
    int dpi = 150;
    int pageCount = 0;
    int processes = 2;
    // Charges a page's rendering to the run's work meter before the page is
    // handed out (throws `WorkLimitExceeded`).
    std::function<void(int page)> charge;
    // A page whose encoded picture alone is longer than this is refused as
    // a copy over its cap.
    std::int64_t maxPageBytes = 0;
    // The order the pages are handed out and taken in; empty: page order.
    std::vector<int> order;
    // Each process's memory cap (`shareMemory`; 0: the run's own).
    long long memoryBytes = 0;
    // The pages that are scans (`scan_pages.h`), handed out with their page
    // numbers; empty: none.
    std::vector<ScanPage> scans;
};

// A page as the parent hands it to a drawing process: its number, and where
// its JPEG lies when it is a scan page.
struct PageToDraw {
    std::int32_t page = 0;
    ScanPage scan;
};

class DrawingProcesses {
public:
    // Starts the processes; refuses with "INTERNAL_ERROR" when one cannot be
    // started.
    explicit DrawingProcesses(DrawingRequest request);
    // Kills the processes that are still running and waits for them.
    ~DrawingProcesses();
    DrawingProcesses(const DrawingProcesses&) = delete;
    DrawingProcesses& operator=(const DrawingProcesses&) = delete;

    // Page `page` drawn, covered and encoded; pages are taken in the
    // request's order. A process's refusal (its code and text) is thrown as
    // the parent's; a work refusal comes when the page it was charged for is
    // taken, after the pages before it, as a run drawing every page itself
    // would give it.
    CopyPage take(int page);

private:
    struct Child {
        pid_t pid = -1;
        int pages = -1;    // the page numbers, to the child
        int drawn = -1;    // the encoded pages, from the child
        int reply = -1;    // its standard output
    };

    void start(const std::vector<std::string>& arguments);
    void handOutUpTo(int page);
    [[noreturn]] void refuseFor(Child& child, int page);
    void stop(Child& child);
    // Waits for the process to end (`status`: how, when not null); answers
    // the processor time it took.
    std::chrono::milliseconds waitFor(Child& child, int* status);

    DrawingRequest request_;
    std::vector<Child> children_;
    int pageAt(int turn) const;

    int handedOut_ = 0;  // turns, in the request's order
    int taken_ = 0;
    // The first turn whose page's rendering the work meter refused, and that
    // refusal.
    std::optional<int> unchargedPage_;
    std::exception_ptr workRefusal_;
    // Each ended process's peak resident memory, in KiB.
    std::vector<long> peakKilobytes_;
    struct sigaction previousPipeAction_ {};
};

// The drawing process's ends of its channels (draw-pages, `page_images.h`).
class DrawnPageChannel {
public:
    // Refuses with "INVALID_ARGUMENTS" when the process was not started by
    // redact-attach (descriptor 3 is not open).
    DrawnPageChannel();

    // The next page to draw, or none once the parent has no more.
    std::optional<PageToDraw> next();
    // Sends page `page` encoded.
    void send(int page, QSize pixels, QSizeF points, bool fromPicture, const StoredPicture& stored);
};

}  // namespace tressel::pdfhelper
