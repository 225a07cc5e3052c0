// tressel_preview DECK: draws the slide previews of one deck for the
// application, in a process of its own, and sends them on standard output as
// each is made (the records of `powerpoint/powerpoint_preview_process.h`).
// The application starts it with a processor-time limit the kernel enforces
// (RLIMIT_CPU), at what the meter's whole budget takes; once the deck's
// slides are known it lowers that to what they bring. Past the soft limit it
// ends at once (the application gives the slides it has not sent stand-ins);
// past the hard limit the kernel kills it. It writes no file.
#include "foundation/file_helpers.h"
#include "foundation/helper_program.h"
#include "foundation/log_service.h"
#include "powerpoint/powerpoint_preview_process.h"
#include "powerpoint/powerpoint_preview_renderer.h"
#include "powerpoint/pptx_archive.h"

#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>

#include <sys/resource.h>
#include <unistd.h>

using namespace tressel;

namespace {

void onProcessorLimit(int) {
    ::_exit(previewreply::kProcessorLimitExit);
}

// The faces the previews set text in, as the build places them beside the
// application (bin/assets/fonts).
void registerFonts() {
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/../assets/fonts/");
    for (const char* name : {"Geist-Regular.ttf", "Geist-Medium.ttf", "Geist-SemiBold.ttf", "Geist-Bold.ttf"}) {
        const QString file = folder + QLatin1String(name);
        if (QFileInfo::exists(file)) {
            QFontDatabase::addApplicationFont(file);
        }
    }
}

void send(const QByteArray& record) {
    if (!writeAll(STDOUT_FILENO, record.constData(), std::size_t(record.size()))) {
        // The application no longer reads: nothing more to do.
        ::_exit(previewreply::kNoPreviewsExit);
    }
}

// The limit the slides bring, never above the one the process was started
// with (its own or one set from outside).
void lowerProcessorLimit(qint64 deckBytes, std::uint32_t parts, int height) {
    const rlim_t soft = rlim_t(powerPointPreviewKernelCpuLimit(deckBytes, parts, height).count());
    rlimit now{};
    if (::getrlimit(RLIMIT_CPU, &now) != 0) {
        return;
    }
    rlimit next{soft, soft + rlim_t(kKernelProcessorGrace.count())};
    if (now.rlim_max != RLIM_INFINITY) {
        next.rlim_max = std::min(next.rlim_max, now.rlim_max);
    }
    if (now.rlim_cur != RLIM_INFINITY) {
        next.rlim_cur = std::min(next.rlim_cur, now.rlim_cur);
    }
    next.rlim_cur = std::min(next.rlim_cur, next.rlim_max);
    ::setrlimit(RLIMIT_CPU, &next);
}

}  // namespace

int main(int argc, char** argv) {
    struct sigaction action {};
    action.sa_handler = onProcessorLimit;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGXCPU, &action, nullptr);
    if (argc != 2) {
        std::fputs("usage: tressel_preview DECK\n", stderr);
        return 2;
    }
    // The deck's path is taken before Qt reads the command line (a path such
    // as "-reverse" would be one of its options).
    const QString deck = QString::fromLocal8Bit(argv[1]);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int guiArgc = 1;
    char* guiArgv[] = {argv[0], nullptr};
    QGuiApplication app(guiArgc, guiArgv);
    registerFonts();

    QByteArray bytes;
    try {
        bytes = readPackageFile(deck, kPptxReadLimits.maxTotalBytes);
    } catch (const std::exception& e) {
        log().w(QStringLiteral("PowerPoint previews are unavailable"), e);
        return previewreply::kNoPreviewsExit;
    }
    PowerPointPreviewProgress progress;
    progress.started = [&bytes](int height, double aspectRatio, std::uint32_t parts,
                                const std::vector<std::uint32_t>& listings) {
        lowerProcessorLimit(bytes.size(), parts, height);
        send(previewreply::begin(height, aspectRatio, parts, listings));
    };
    progress.drawn = [](std::uint32_t part, const QByteArray& png) { send(previewreply::slide(part, png)); };
    const std::optional<PowerPointPreviewDocument> document = PowerPointPreviewRenderer::renderBytes(bytes, progress);
    if (!document) {
        return previewreply::kNoPreviewsExit;
    }
    send(previewreply::end(document->workSteps));
    // The reply is whole: nothing of the process's teardown may change how
    // it ends.
    std::fflush(stderr);
    ::_exit(0);
}
