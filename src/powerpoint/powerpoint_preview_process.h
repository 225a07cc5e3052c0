#pragma once

// Slide previews drawn in a process of their own: the drawing process
// `tressel_preview` (helpers/tressel_preview/), started as the application
// starts the PDF helper, runs `PowerPointPreviewRenderer` on the deck under a
// processor-time limit the kernel enforces (RLIMIT_CPU), and sends each
// preview back as soon as it is made. The work meter inside it stays the
// first, precise bound; the kernel's limit stops the work no weight foresaw,
// and its answer is the meter's: the slides not drawn by then get stand-ins.

#include "foundation/helper_program.h"
#include "powerpoint/powerpoint_preview_renderer.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace tressel {

// The kernel's processor-time limit on a drawing process, sized from the
// ordinary cost of what the deck brings: its bytes (a deck of phone
// photographs charges the meter about 24 steps a byte) and its slide parts
// as drawn at the preview's size (72 steps a pixel: the page and a picture
// covering it), at 1.5 ns of processor time a step (the build machine's
// figures: 0.7 to 1.1 ns), three times over, at least the floor and at most
// what the meter's whole budget takes (63 s). Past the soft limit the
// process ends and the slides it has not sent get stand-ins; past the hard
// limit, a few seconds on, the kernel kills it (`kernelProcessorSeconds`
// and the grace in `foundation/helper_program.h`, as for the PDF helper).
// TRESSEL_PREVIEW_KERNEL_CPU_SECONDS sets the soft limit (for tests).
inline constexpr double kPowerPointPreviewStepsPerDeckByte = 24;
inline constexpr double kPowerPointPreviewStepsPerSlidePixel = 72;
std::chrono::seconds powerPointPreviewKernelCpuLimit(qint64 deckBytes, qint64 slideParts, int previewHeight);
// The limit before the slides are known: what the whole budget takes.
std::chrono::seconds powerPointPreviewKernelCpuCeiling();

// The drawing process's reply on its standard output, a record at a time
// (little-endian numbers):
//   'B' height u32, aspect ratio f64, parts u32, listings u32, each listing's part u32
//   'S' part u32, bytes u32, the PNG (no bytes: a stand-in)
//   'E' steps u64 (every part told before it)
// The caller reads it as it comes, bounded, and believes none of it: every
// length is checked against what was read, every part number against the
// parts, every picture's header against the preview's size.
namespace previewreply {
// How the process ends besides 0 (its reply ended): no previews (the deck
// cannot be read or lists no slide; its log says why), or past the kernel's
// soft limit on its processor time.
inline constexpr int kNoPreviewsExit = 1;
inline constexpr int kProcessorLimitExit = 3;
QByteArray begin(int height, double aspectRatio, std::uint32_t parts, const std::vector<std::uint32_t>& listings);
QByteArray slide(std::uint32_t part, const QByteArray& png);
QByteArray end(std::uint64_t steps);
}  // namespace previewreply

// Reads a drawing process's reply as it comes. `take` answers false once the
// reply is past its cap (`kPowerPointPreviewBytes` of pictures: what was read
// until then stays, the rest are stand-ins) or malformed (nothing of it is
// believed; more than a million listings count so).
class PowerPointPreviewReply {
public:
    enum class State { Reading, Ended, TooLarge, Malformed };

    PowerPointPreviewReply();
    explicit PowerPointPreviewReply(qint64 pictureBytesCap);

    bool take(const QByteArray& bytes);
    State state() const { return state_; }
    bool begun() const { return begun_; }
    // What the reply says so far: the listings whose part's preview came,
    // with stand-ins for the others (past a limit, or not drawn); nothing
    // before its listings came or once it is malformed.
    std::optional<PowerPointPreviewDocument> document() const;
    QString fault() const { return fault_; }

private:
    bool malformed(const QString& why);
    bool parse();

    qint64 pictureBytesCap_;
    qint64 pictureBytes_ = 0;
    QByteArray pending_;
    State state_ = State::Reading;
    bool begun_ = false;
    int height_ = 0;
    double aspectRatio_ = 0;
    std::vector<std::uint32_t> listings_;
    QList<QByteArray> parts_;
    std::vector<bool> told_;
    std::uint64_t steps_ = 0;
    QString fault_;
};

class PowerPointPreviewProcess {
public:
    // A run that is still drawing after this is killed; its slides not sent
    // by then get stand-ins.
    static constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::minutes(5);

    struct Options {
        QString executablePath;  // empty: executablePath()
        std::chrono::milliseconds timeout = kDefaultTimeout;
    };

    PowerPointPreviewProcess() = delete;

    // "<folder of executable>/tressel_preview/tressel_preview".
    static QString executablePathForPlatform(const QString& executable);
    // The drawing process's program beside the running executable.
    static QString executablePath();

    // The previews of the deck at `path`, drawn in a drawing process that
    // ends with the caller (the system kills it when the thread that started
    // it ends), is killed and waited for at the time-out or when the wait is
    // dropped, and writes no file. Nothing when the deck cannot be read,
    // lists no slide, or the process gives a malformed reply or none.
    // Never throws. At most as many helpers of any kind run at once as the
    // machine has cores (`HelperRunSlots::shared()`).
    static QCoro::Task<std::optional<PowerPointPreviewDocument>> render(QString path, Options options);
    static QCoro::Task<std::optional<PowerPointPreviewDocument>> render(QString path);
};

}  // namespace tressel
