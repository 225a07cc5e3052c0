#pragma once

// Small pictures of every slide of a deck, 960 pixels wide, drawn by Tressel
// itself on a QImage: background, pictures, ordinary shapes with fill,
// outline and text, and SmartArt through its saved drawing. Everything else
// on a slide is skipped. A fault of the deck gives nothing; a deck that needs
// more work than one run may spend gets the slides that fit and stand-ins for
// the rest.

#include "foundation/testing_override.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tressel {

// What one preview run may spend, as steps of a `WorkMeter` (about a
// nanosecond of the build machine's work each; docs/powerpoint.md gives the
// weights). A slide whose drawing does not fit in what is left gets a
// stand-in: an empty entry in `slides`.
// A hundred slides each filled by its own phone photograph (5 MB, 12
// megapixels) charge 11,800 million.
inline constexpr std::uint64_t kPowerPointPreviewBudget = 14'000'000'000;
// The processor time of the run's thread past which every slide still to
// draw gets a stand-in: the backstop for work the weights did not foresee
// (the budget is spent in 10 to 15 s of the build machine's processor). Tests
// lower it through PowerPointPreviewCpuLimitForTesting.
inline constexpr std::chrono::nanoseconds kPowerPointPreviewCpuLimit = std::chrono::seconds(16);
struct PowerPointPreviewCpuLimitTag;
using PowerPointPreviewCpuLimitForTesting = TestingOverride<std::chrono::nanoseconds, PowerPointPreviewCpuLimitTag>;
// The clock the run's thread reads its processor time from, for tests that
// step it by hand (the helpers' time is still the operating system's).
struct PowerPointPreviewCpuClockTag;
using PowerPointPreviewCpuClockForTesting =
    TestingOverride<std::function<std::chrono::nanoseconds()>, PowerPointPreviewCpuClockTag>;
// An SVG picture's text (inflated, when it is gzipped) is read up to this
// many bytes; a larger one gets its slide a stand-in, inflated no further.
// Tests lower it through PowerPointPreviewSvgBytesForTesting.
inline constexpr qint64 kPowerPointPreviewSvgBytes = 64 * 1024 * 1024;
struct PowerPointPreviewSvgBytesTag;
using PowerPointPreviewSvgBytesForTesting = TestingOverride<qint64, PowerPointPreviewSvgBytesTag>;
// The previews' PNG bytes kept at most; past it, stand-ins.
inline constexpr qint64 kPowerPointPreviewBytes = 256 * 1024 * 1024;

struct PowerPointPreviewDocument {
    QList<QByteArray> slides;  // PNG, one per slide in presentation order; empty: not drawn (past the work limit)
    double aspectRatio = 0;    // slide width / slide height
    qsizetype notDrawn = 0;    // listings given a stand-in
    std::uint64_t workSteps = 0;  // what the run charged its meter
};

// What a run tells as it goes, for a caller that passes each preview on as
// soon as it is made (the drawing process, `powerpoint_preview_process.h`).
// Slide parts are numbered from 0 in the order the presentation first lists
// them.
struct PowerPointPreviewProgress {
    // Before any slide is drawn: the preview's height in pixels (it is 960
    // wide), the aspect ratio, how many slide parts, and each listing's part.
    std::function<void(int height, double aspectRatio, std::uint32_t parts, const std::vector<std::uint32_t>& listings)>
        started;
    // A part's preview (PNG), or an empty one for a stand-in. Called one at
    // a time, in no set order, on the run's thread or a helper's.
    std::function<void(std::uint32_t part, const QByteArray& png)> drawn;
};

// The application's screens draw previews in a process of their own under
// the kernel's processor-time limit (`PowerPointPreviewProcess`); these run
// in the calling process, for the drawing process itself, tests and the bench.
class PowerPointPreviewRenderer {
public:
    PowerPointPreviewRenderer() = delete;

    // Reads, unzips, parses, draws and encodes in a one-shot worker; nothing
    // when the deck lists no slide or anything fails. Never throws.
    static QCoro::Task<std::optional<PowerPointPreviewDocument>> render(QString path);

    // The same on the calling thread (a worker's).
    static std::optional<PowerPointPreviewDocument> renderNow(const QString& path);
    static std::optional<PowerPointPreviewDocument> renderBytes(const QByteArray& deck,
                                                                const PowerPointPreviewProgress& progress = {});
};

}  // namespace tressel
