/*
 * Starts the drawing process on a deck, reads its reply as it arrives and turns that reply into a
 * preview document. A byte-stream parser keeps unfinished records between reads and moves from
 * reading to ended, too large or malformed; that final state decides what the run yields, with the
 * exit status consulted for the ended and still-reading states. The record builders define the
 * layout the parser expects, so the two must change together. Render waits for a helper slot, sets
 * the kernel's processor limit, feeds output to the parser and kills the process once the parser
 * refuses more. Runs cut short can still give the previews that arrived, with empty pictures for
 * the rest.
 */
#include "powerpoint/powerpoint_preview_process.h"

#include "foundation/helper_process.h"
#include "foundation/helper_run_slots.h"
#include "foundation/log_service.h"
#include "foundation/work_meter.h"
#include "powerpoint/preview/preview_page.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include <csignal>
#include <sys/resource.h>

namespace tressel {

namespace {

constexpr char kProgramFolder[] = "tressel_preview";
constexpr char kProgramName[] = "tressel_preview";

constexpr char kKernelProcessorSetting[] = "TRESSEL_PREVIEW_KERNEL_CPU_SECONDS";

// The listings a reply may carry: a deck may list one slide very many times
// (a listing is four bytes of the reply and a list entry here).
constexpr std::uint32_t kMaxListings = 1u << 20;

// The limit for work of `steps` of the meter, at most its whole budget.
std::chrono::seconds kernelSecondsFor(double steps) {
    // The clamp keeps an estimate, however large the deck, between zero and the meter's whole
    // budget before it is turned into time.
    return kernelProcessorSeconds(processorTimeForSteps(std::clamp(steps, 0.0, double(kPowerPointPreviewBudget))),
                                  kKernelProcessorSetting);
}

void appendU32(QByteArray& out, std::uint32_t value) {
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

void appendU64(QByteArray& out, std::uint64_t value) {
    char bytes[8];
    qToLittleEndian(value, bytes);
    out.append(bytes, 8);
}

std::uint32_t readU32(const uchar* at) {
    return qFromLittleEndian<std::uint32_t>(at);
}

std::uint64_t readU64(const uchar* at) {
    return qFromLittleEndian<std::uint64_t>(at);
}

// The bits are copied rather than the pointer cast, because a number inside a record may start at
// any byte and need not be aligned for a double.
double readF64(const uchar* at) {
    const std::uint64_t bits = readU64(at);
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::uint32_t readU32BigEndian(const uchar* at) {
    return qFromBigEndian<std::uint32_t>(at);
}

// A PNG whose header gives the preview's size, 960 x `height`: the
// application decodes no picture larger than a preview from this reply.
bool isPreviewPng(const uchar* data, qsizetype size, int height) {
    static constexpr uchar kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Signature, chunk length, chunk type and the 13 bytes of header data make 29 bytes. Shorter
    // data is refused first, so the fixed offsets below, the last ending at byte 24, stay inside
    // the picture.
    constexpr qsizetype kHeaderEnd = 8 + 4 + 4 + 13;
    if (size < kHeaderEnd || std::memcmp(data, kSignature, sizeof kSignature) != 0) {
        return false;
    }
    // PNG numbers are big-endian, unlike the reply's own. The first chunk must be a 13-byte IHDR,
    // whose data starts at offset 16 with the width, followed by the height at 20.
    return readU32BigEndian(data + 8) == 13 && std::memcmp(data + 12, "IHDR", 4) == 0 &&
           readU32BigEndian(data + 16) == std::uint32_t(preview::kPreviewWidth) &&
           readU32BigEndian(data + 20) == std::uint32_t(height);
}

}  // namespace

std::chrono::seconds powerPointPreviewKernelCpuCeiling() {
    return kernelSecondsFor(double(kPowerPointPreviewBudget));
}

// Adds a cost for the deck's bytes to a cost for its drawn pixels; negative inputs count as zero.
// A deck of 10,000,000 bytes with 20 slide parts at 960 x 540 gives 240,000,000 + 20 * 518,400 *
// 72 = 986,496,000 steps. Working in doubles keeps large products from overflowing an integer.
std::chrono::seconds powerPointPreviewKernelCpuLimit(qint64 deckBytes, qint64 slideParts, int previewHeight) {
    const double pixels = double(preview::kPreviewWidth) * std::max(previewHeight, 0);
    return kernelSecondsFor(double(std::max<qint64>(deckBytes, 0)) * kPowerPointPreviewStepsPerDeckByte +
                            double(std::max<qint64>(slideParts, 0)) * pixels * kPowerPointPreviewStepsPerSlidePixel);
}

namespace previewreply {

QByteArray begin(int height, double aspectRatio, std::uint32_t parts, const std::vector<std::uint32_t>& listings) {
    QByteArray out;
    // The fixed head is 1 + 4 + 8 + 4 + 4 = 21 bytes, the same sum as kHead in the parser, and
    // each listing adds four.
    out.reserve(qsizetype(21 + 4 * listings.size()));
    out.append('B');
    appendU32(out, std::uint32_t(height));
    std::uint64_t bits = 0;
    std::memcpy(&bits, &aspectRatio, sizeof bits);
    appendU64(out, bits);
    appendU32(out, parts);
    appendU32(out, std::uint32_t(listings.size()));
    for (const std::uint32_t part : listings) {
        appendU32(out, part);
    }
    return out;
}

// An empty picture gives a nine-byte record with size zero, which the parser takes as a part told
// without a picture.
QByteArray slide(std::uint32_t part, const QByteArray& png) {
    QByteArray out;
    out.reserve(9 + png.size());
    out.append('S');
    appendU32(out, part);
    appendU32(out, std::uint32_t(png.size()));
    out.append(png);
    return out;
}

QByteArray end(std::uint64_t steps) {
    QByteArray out;
    out.append('E');
    appendU64(out, steps);
    return out;
}

}  // namespace previewreply

PowerPointPreviewReply::PowerPointPreviewReply() : PowerPointPreviewReply(kPowerPointPreviewBytes) {}

PowerPointPreviewReply::PowerPointPreviewReply(qint64 pictureBytesCap) : pictureBytesCap_(pictureBytesCap) {}

// Returns false so that a caller can return its result directly. The state is final: later bytes
// are not parsed, and document() gives nothing even if previews had been read.
bool PowerPointPreviewReply::malformed(const QString& why) {
    state_ = State::Malformed;
    fault_ = why;
    pending_.clear();
    return false;
}

bool PowerPointPreviewReply::take(const QByteArray& bytes) {
    if (state_ != State::Reading) {
        // An empty read after the end is harmless and still answers true; render can make one when
        // it collects leftover output after the process has finished. Any further byte makes the
        // finished reply malformed.
        if (state_ == State::Ended && !bytes.isEmpty()) {
            return malformed(QStringLiteral("the reply goes on after its end"));
        }
        return state_ == State::Ended;
    }
    pending_.append(bytes);
    return parse();
}

// Handles as many whole records as the buffer holds. A record cut off by the end of the buffer
// breaks the loop with `at` still at its first byte, so the next call reads it again from its
// start.
bool PowerPointPreviewReply::parse() {
    qsizetype at = 0;
    const auto* base = reinterpret_cast<const uchar*>(pending_.constData());
    while (state_ == State::Reading && at < pending_.size()) {
        const uchar* data = base + at;
        const qsizetype have = pending_.size() - at;
        const char kind = char(data[0]);
        // The kind byte alone is enough to refuse a wrong opening, without waiting for more. It
        // also guarantees that the height, the parts and the told flags are set before a picture
        // or end record uses them.
        if (!begun_ && kind != 'B') {
            return malformed(QStringLiteral("the reply does not begin with the slides' listings"));
        }
        if (kind == 'B') {
            if (begun_) {
                return malformed(QStringLiteral("the reply gives the listings twice"));
            }
            constexpr qsizetype kHead = 1 + 4 + 8 + 4 + 4;
            if (have < kHead) {
                break;
            }
            const std::uint32_t height = readU32(data + 1);
            const double aspectRatio = readF64(data + 5);
            const std::uint32_t parts = readU32(data + 13);
            const std::uint32_t listings = readU32(data + 17);
            // The ratio is checked to be finite and above zero before it divides. The height must
            // then agree with it to within one pixel, which leaves room for rounding: a ratio of
            // 1.5 gives 960 / 1.5 = 640, so 639 to 641 pass.
            if (height < 1 || height > std::uint32_t(preview::kMaxPreviewHeight) || !std::isfinite(aspectRatio) ||
                !(aspectRatio > 0) || std::abs(preview::kPreviewWidth / aspectRatio - double(height)) > 1) {
                return malformed(QStringLiteral("the reply gives a page size no preview has"));
            }
            // Checked before waiting for the listings themselves, so a huge count cannot make the
            // buffer grow: at most 4 * 1,048,576 bytes are awaited after the head.
            if (listings > kMaxListings) {
                return malformed(QStringLiteral("the reply lists more slides than previews are made for"));
            }
            // Each part must be listed at least once, so there can be no more parts than listings.
            // This also bounds the per-part lists allocated below.
            if (listings < 1 || parts < 1 || parts > listings) {
                return malformed(QStringLiteral("the reply lists %1 parts for %2 slides").arg(parts).arg(listings));
            }
            const qsizetype length = kHead + 4 * qsizetype(listings);
            if (have < length) {
                break;
            }
            std::vector<std::uint32_t> read;
            read.reserve(listings);
            // `next` is the lowest part number not yet seen. With three parts, the listings 0, 1,
            // 0, 2 pass, while 0, 2 is refused because 2 comes while 1 is still expected.
            std::uint32_t next = 0;
            for (std::uint32_t i = 0; i < listings; ++i) {
                const std::uint32_t part = readU32(data + kHead + 4 * qsizetype(i));
                // Parts are numbered in the order first listed.
                if (part > next || part >= parts) {
                    return malformed(QStringLiteral("the reply lists a slide part out of its order"));
                }
                if (part == next) {
                    ++next;
                }
                read.push_back(part);
            }
            // Catches parts that no listing names: three parts with listings 0, 1, 0, 1 leave
            // `next` at 2.
            if (next != parts) {
                return malformed(QStringLiteral("the reply lists fewer parts than it says"));
            }
            height_ = int(height);
            aspectRatio_ = aspectRatio;
            listings_ = std::move(read);
            parts_ = QList<QByteArray>(qsizetype(parts));
            told_.assign(parts, false);
            begun_ = true;
            at += length;
        } else if (kind == 'S') {
            constexpr qsizetype kHead = 1 + 4 + 4;
            if (have < kHead) {
                break;
            }
            const std::uint32_t part = readU32(data + 1);
            const std::uint32_t size = readU32(data + 5);
            // The told flags are kept apart from the pictures because an empty picture is a valid
            // answer; emptiness alone could not reveal a part told twice.
            if (part >= told_.size() || told_[part]) {
                return malformed(QStringLiteral("the reply tells a slide part it has not listed, or twice"));
            }
            // Judged from the announced size, before the picture's bytes are awaited, so the
            // buffer never has to hold a picture past the cap. Comparing with what remains avoids
            // an overflowing sum: with a cap of 100 and 90 used, 10 fits and 11 ends the reading.
            // Pictures already stored are kept.
            if (qint64(size) > pictureBytesCap_ - pictureBytes_) {
                state_ = State::TooLarge;
                pending_.clear();
                return false;
            }
            if (have < kHead + qsizetype(size)) {
                break;
            }
            if (size > 0 && !isPreviewPng(data + kHead, qsizetype(size), height_)) {
                return malformed(QStringLiteral("the reply holds a picture that is not a preview"));
            }
            // Makes a copy of its own, since the buffer's handled bytes are removed at the end of
            // the pass.
            parts_[qsizetype(part)] = QByteArray(reinterpret_cast<const char*>(data + kHead), qsizetype(size));
            pictureBytes_ += size;
            told_[part] = true;
            at += kHead + qsizetype(size);
        } else if (kind == 'E') {
            constexpr qsizetype kLength = 1 + 8;
            if (have < kLength) {
                break;
            }
            // A part with no picture must still have been told with size zero, so an ended reply
            // has accounted for each part.
            if (std::find(told_.begin(), told_.end(), false) != told_.end()) {
                return malformed(QStringLiteral("the reply ends before every slide part was told"));
            }
            steps_ = readU64(data + 1);
            at += kLength;
            state_ = State::Ended;
            // Bytes behind the end record in the same read are refused here; those arriving in a
            // later read are refused in take().
            if (at != pending_.size()) {
                return malformed(QStringLiteral("the reply goes on after its end"));
            }
        } else {
            return malformed(QStringLiteral("the reply holds a record of no known kind"));
        }
    }
    // Removal waits until the loop is done, because `base` points into this buffer and would no
    // longer match the offsets if it changed earlier.
    pending_.remove(0, at);
    return state_ == State::Reading || state_ == State::Ended;
}

std::optional<PowerPointPreviewDocument> PowerPointPreviewReply::document() const {
    // A reply that is too large or still being read passes this test, so a run that was cut short
    // gives what had arrived.
    if (!begun_ || state_ == State::Malformed) {
        return std::nullopt;
    }
    PowerPointPreviewDocument document;
    document.aspectRatio = aspectRatio_;
    document.workSteps = steps_;
    document.slides.reserve(qsizetype(listings_.size()));
    for (const std::uint32_t part : listings_) {
        const QByteArray& png = parts_[qsizetype(part)];
        if (png.isEmpty()) {
            ++document.notDrawn;
        }
        document.slides.append(png);
    }
    return document;
}

QString PowerPointPreviewProcess::executablePathForPlatform(const QString& executable) {
    return QDir(QFileInfo(executable).absolutePath())
        .filePath(QStringLiteral("%1/%2").arg(QLatin1String(kProgramFolder), QLatin1String(kProgramName)));
}

QString PowerPointPreviewProcess::executablePath() {
    // Qt can name the running program only once an application object exists; without one, the
    // kernel's link to the running executable is used.
    const QString running =
        QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QStringLiteral("/proc/self/exe");
    // Links are followed so that the helper is looked for beside the real program, not beside a
    // link to it. The canonical path is empty when the file no longer exists, and the unresolved
    // path then serves.
    const QString resolved = QFileInfo(running).canonicalFilePath();
    return executablePathForPlatform(resolved.isEmpty() ? running : resolved);
}

QCoro::Task<std::optional<PowerPointPreviewDocument>> PowerPointPreviewProcess::render(QString path) {
    return render(std::move(path), Options{});
}

QCoro::Task<std::optional<PowerPointPreviewDocument>> PowerPointPreviewProcess::render(QString path,
                                                                                       Options options) {
    if (options.executablePath.isEmpty()) {
        options.executablePath = executablePath();
    }
    // An absolute path does not depend on the working folder and starts with a slash, so a deck
    // named like an option is not mistaken for one.
    const QString deck = QFileInfo(path).absoluteFilePath();
    // A program argument ends at its first NUL, so the process would be given a shortened path
    // that may name another file.
    if (deck.contains(QChar(0))) {
        log().w(QStringLiteral("PowerPoint previews are unavailable: the deck's path holds a NUL character"));
        co_return std::nullopt;
    }
    auto acquiring = HelperRunSlots::shared().acquire();
    // The lease lives as long as this coroutine's frame. It is declared before the process and so
    // destroyed after it, which keeps the slot taken until the process object is gone.
    const HelperRunSlots::Lease lease = co_await acquiring;

    // The kernel's limit until the process knows the deck's slides (it then
    // lowers it to what they bring): what the meter's whole budget takes.
    const rlim_t soft = rlim_t(powerPointPreviewKernelCpuCeiling().count());
    HelperChildLimits limits;
    // The gap between the soft and hard limits gives the process time to answer the soft one with
    // its own exit code before the kernel kills it.
    limits.processor = rlimit{soft, soft + rlim_t(kKernelProcessorGrace.count())};

    auto process = std::make_unique<QProcess>();
    process->setProgram(options.executablePath);
    process->setArguments({deck});
    process->setStandardInputFile(QProcess::nullDevice());
    auto stoppedReading = std::make_shared<bool>(false);
    auto reply = std::make_shared<PowerPointPreviewReply>();
    // Its error output is its log.
    auto errorOutput = std::make_shared<HelperErrorOutput>();
    QProcess* running = process.get();
    // Connected before the run is awaited, so output is parsed while the process draws. The output
    // is taken from QProcess even after reading has stopped, then dropped, so it does not pile up
    // there until the kill takes effect.
    QObject::connect(running, &QProcess::readyReadStandardOutput, [stoppedReading, reply, running] {
        const QByteArray bytes = running->readAllStandardOutput();
        if (!*stoppedReading && !reply->take(bytes)) {
            // Past its cap or malformed: nothing more of it is read.
            *stoppedReading = true;
            running->kill();
        }
    });
    auto waiting = runHelperProcess(running, options.timeout, limits, errorOutput);
    const HelperProcessEnd end = co_await waiting;

    if (end.failedToStart) {
        log().w(QStringLiteral("PowerPoint previews are unavailable: the drawing process could not be started"),
                process->errorString());
        co_return std::nullopt;
    }
    // Collects what came after the last signal. The answer can be ignored, because the switch
    // below goes by the reply's state.
    if (!*stoppedReading) {
        reply->take(process->readAllStandardOutput());
    }
    const QByteArray errors = errorOutput->finish();
    if (!errors.isEmpty()) {
        log().d(QStringLiteral("tressel_preview error output: ") + QString::fromUtf8(errors).trimmed());
    }

    // For a process ended by a signal, Qt on Unix gives the signal's number as the exit code; the
    // comparisons with SIGXCPU and SIGKILL below rely on that.
    const bool crashed = process->exitStatus() == QProcess::CrashExit;
    const int code = process->exitCode();
    switch (reply->state()) {
    case PowerPointPreviewReply::State::Malformed:
        log().w(QStringLiteral("PowerPoint previews are unavailable: the drawing process's reply is malformed"),
                reply->fault());
        co_return std::nullopt;
    // The exit status is not consulted here: the kill came from this side once the cap was
    // reached, so a crash is expected.
    case PowerPointPreviewReply::State::TooLarge:
        log().w(QStringLiteral("PowerPoint previews: the previews reached the bytes one run may keep; the rest are "
                               "shown without a picture"));
        break;
    case PowerPointPreviewReply::State::Ended:
        // Even a complete reply is dropped unless the process also ended normally with code 0.
        if (crashed || code != 0) {
            log().w(QStringLiteral("PowerPoint previews are unavailable: the drawing process ended with %1 %2")
                        .arg(crashed ? QStringLiteral("signal") : QStringLiteral("code"))
                        .arg(code));
            co_return std::nullopt;
        }
        break;
    case PowerPointPreviewReply::State::Reading:
        // Tested before the signals, since a run killed at the time-out could otherwise be taken
        // for one that met the processor limit.
        if (end.timedOut) {
            log().w(QStringLiteral("PowerPoint previews: the drawing process was stopped after %1 ms")
                        .arg(options.timeout.count()));
        } else if ((!crashed && code == previewreply::kProcessorLimitExit) ||
                   (crashed && (code == SIGXCPU || code == SIGKILL))) {
            // The kernel's processor limit: its soft limit answered by the
            // process, its hard one (or the soft one unanswered) by a signal.
            log().w(QStringLiteral("PowerPoint previews: the run took the processor time one preview run may take"));
        } else if (!crashed && code == previewreply::kNoPreviewsExit) {
            co_return std::nullopt;  // the process has said why
        } else {
            // Reached also by an exit with code 0 but no end record: previews already received are
            // then given up, unlike after a time-out or a processor limit.
            log().w(QStringLiteral("PowerPoint previews are unavailable: the drawing process ended with %1 %2")
                        .arg(crashed ? QStringLiteral("signal") : QStringLiteral("code"))
                        .arg(code));
            co_return std::nullopt;
        }
        if (!reply->begun()) {
            log().w(QStringLiteral("PowerPoint previews are unavailable: ") +
                    QString::fromStdString(WorkLimitExceeded::text("slide preview run")));
        }
        break;
    }
    std::optional<PowerPointPreviewDocument> document = reply->document();
    if (document && document->notDrawn > 0) {
        log().w(QStringLiteral("PowerPoint previews: %1 of %2 slides need more work than one preview run may spend "
                               "and are shown without a picture")
                    .arg(document->notDrawn)
                    .arg(document->slides.size()));
    }
    co_return document;
}

}  // namespace tressel
