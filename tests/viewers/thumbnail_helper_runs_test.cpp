// Thumbnail renders through a stand-in helper program that waits on a pipe
// until the test lets it go: how many run at once, and the watchdog.
#include "viewers/pdf_page_thumbnail.h"

#include "foundation/helper_run_slots.h"
#include "support/async.h"
#include "viewers/viewers_test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace tressel {
namespace {

using namespace std::chrono_literals;
using test::spinUntil;

// Writes a picture to --output once the pipe "gate" is opened for writing and
// closed again; records each start in "started".
class GatedHelper {
public:
    GatedHelper() {
        QDir(dir_.path()).mkpath("tressel_pdf");
        gate_ = dir_.filePath("gate");
        EXPECT_EQ(mkfifo(gate_.toLocal8Bit().constData(), 0600), 0);
        QImage picture(20, 28, QImage::Format_RGB32);
        picture.fill(Qt::white);
        picture.save(dir_.filePath("page.png"));
        path_ = dir_.filePath("tressel_pdf/tressel_pdf");
        QFile script(path_);
        script.open(QIODevice::WriteOnly);
        script.write(QStringLiteral("#!/bin/sh\nout=\"\"\nwhile [ $# -gt 0 ]; do\n"
                                    "  if [ \"$1\" = --output ]; then out=\"$2\"; shift; fi\n  shift\ndone\n"
                                    "echo started >> '%1'\ncat '%2' > /dev/null\ncp '%3' \"$out\"\n"
                                    "echo '{\"success\": true, \"width\": 20, \"height\": 28}'\n")
                         .arg(dir_.filePath("started"), gate_, dir_.filePath("page.png"))
                         .toUtf8());
        script.close();
        QFile::setPermissions(path_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // A helper killed while it waited leaves its reader of the pipe behind:
    // let it go too.
    ~GatedHelper() { release(); }

    QString path() const { return path_; }

    int started() const {
        QFile file(dir_.filePath("started"));
        return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
    }

    // Lets every helper that waits on the pipe now go on.
    void release() const {
        const int fd = ::open(gate_.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
        }
    }

private:
    QTemporaryDir dir_;
    QString gate_;
    QString path_;
};

PdfThumbnailSource pdfSource() {
    auto layout = std::make_shared<PdfPageLayout>();
    layout->pageSizes = {QSizeF(595, 842)};
    return PdfPathThumbnailSource{"/docs/a.pdf", layout};
}

TEST(ThumbnailHelperRuns, AtMostFourRenderAtOnceAndTheRestQueue) {
    GatedHelper helper;
    auto renderer = std::make_shared<HelperThumbnailRenderer>(helper.path());
    std::vector<std::unique_ptr<PDFPageThumbnail>> thumbnails;
    for (int i = 0; i < 6; ++i) {
        thumbnails.push_back(std::make_unique<PDFPageThumbnail>(pdfSource(), i, std::function<void()>{},
                                                                ThumbnailServices{renderer}));
    }
    ASSERT_TRUE(spinUntil([&] { return helper.started() == 4; }));
    EXPECT_EQ(renderer->runGate().inUse(), 4);
    EXPECT_EQ(renderer->runGate().waiting(), 2);
    EXPECT_EQ(helper.started(), 4);

    ASSERT_TRUE(spinUntil([&] {
        helper.release();
        return std::all_of(thumbnails.begin(), thumbnails.end(), [](const auto& t) { return !t->isLoading(); });
    }, 30000));
    EXPECT_EQ(helper.started(), 6);
    for (const auto& thumbnail : thumbnails) {
        EXPECT_EQ(thumbnail->shownKind(), "picture");
    }
}

TEST(ThumbnailHelperRuns, AHelperThatHangsIsKilledAndTheSchematicPageShown) {
    GatedHelper helper;  // never released
    auto renderer = std::make_shared<HelperThumbnailRenderer>(helper.path(), 100ms);
    test::RecordedLog recorded;
    const int before = ThumbnailFolder::fileCount();
    PDFPageThumbnail thumbnail(pdfSource(), 0, {}, {renderer, &recorded.log});
    ASSERT_TRUE(spinUntil([&] { return !thumbnail.isLoading(); }, 30000));
    EXPECT_EQ(thumbnail.shownKind(), "schematic");
    ASSERT_EQ(recorded.errors.size(), 1);
    EXPECT_TRUE(recorded.errors[0].startsWith("Error generating thumbnail: ")) << recorded.errors[0].toStdString();
    EXPECT_EQ(ThumbnailFolder::fileCount(), before);
}

}  // namespace
}  // namespace tressel
