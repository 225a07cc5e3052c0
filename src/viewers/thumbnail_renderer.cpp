/*
 * Page pictures are drawn by running the helper program behind a gate that belongs to the
 * renderer, and land in one temporary folder kept for the life of the process. A render waits for
 * a lease, builds a tool from the stored path and timeout, and keeps the lease until the tool's
 * task ends. The folder functions all go through path(), so they share its lazy creation and its
 * exception when there is no folder.
 */
#include "viewers/thumbnail_renderer.h"

#include "foundation/helper_run_slots.h"
#include "pdf/pdf_redact_tool.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <mutex>
#include <stdexcept>

namespace tressel {

HelperThumbnailRenderer::HelperThumbnailRenderer(QString helperPath, std::chrono::milliseconds timeout)
    : helperPath_(helperPath.isEmpty() ? PdfRedactTool::executablePath() : std::move(helperPath)),
      timeout_(timeout),
      slots_(std::make_unique<HelperRunSlots>(kMaxConcurrentRenders)) {}

HelperThumbnailRenderer::~HelperThumbnailRenderer() = default;

bool HelperThumbnailRenderer::isAvailable() const { return PdfRedactTool({helperPath_, timeout_}).isAvailable(); }

QCoro::Task<void> HelperThumbnailRenderer::renderPageToPng(int dpi, QString pdfPath, QString outputPath,
                                                           int pageIndex) {
    // Thumbnails queue among themselves first, so a long grid never holds
    // more than a few of the process-wide helper slots.
    auto acquiring = slots_->acquire();
    // The lease is a local of the coroutine and stays alive across the render below, so it is let
    // go only once the render has finished or thrown.
    HelperRunSlots::Lease lease = co_await acquiring;
    const PdfRedactTool tool({helperPath_, timeout_});
    auto render = tool.renderPageToPng(dpi, pdfPath, outputPath, pageIndex);
    co_await std::move(render);
}

std::shared_ptr<ThumbnailRenderer> HelperThumbnailRenderer::shared() {
    static const std::shared_ptr<ThumbnailRenderer> renderer = std::make_shared<HelperThumbnailRenderer>();
    return renderer;
}

namespace {

QTemporaryDir& folder() {
    // QTemporaryDir makes the folder with mode 0700 and a random name.
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tressel-thumbnails-XXXXXX"));
    return dir;
}

}  // namespace

QString ThumbnailFolder::path() {
    static std::mutex guard;
    std::lock_guard lock(guard);
    QTemporaryDir& dir = folder();
    // The static folder is built once, so a failed creation is not tried again: later calls find
    // the same invalid object and throw too.
    if (!dir.isValid()) {
        throw std::runtime_error("Cannot create the thumbnail folder: " + dir.errorString().toStdString());
    }
    return dir.path();
}

QString ThumbnailFolder::newPictureFile(int pageIndex) {
    return newFile(QStringLiteral("pdf_thumb_%1_XXXXXX.png").arg(pageIndex));
}

QString ThumbnailFolder::newFile(const QString& pattern) {
    QTemporaryFile file(path() + QLatin1Char('/') + pattern);
    // Otherwise the destructor would delete the file on return, and the caller would hold the name
    // of a file that is gone.
    file.setAutoRemove(false);
    if (!file.open()) {
        throw std::runtime_error("Cannot create a temporary file: " + file.errorString().toStdString());
    }
    return file.fileName();
}

QString ThumbnailFolder::newFolder(const QString& prefix) {
    QTemporaryDir dir(path() + QLatin1Char('/') + prefix + QStringLiteral("XXXXXX"));
    if (!dir.isValid()) {
        throw std::runtime_error("Cannot create a temporary folder: " + dir.errorString().toStdString());
    }
    dir.setAutoRemove(false);
    return dir.path();
}

int ThumbnailFolder::fileCount() {
    // Counts direct entries only; folders made by newFolder() and the files inside them are left
    // out.
    return int(QDir(path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size());
}

}  // namespace tressel
