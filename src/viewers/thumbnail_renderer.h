#pragma once

// Renders PDF pages for thumbnails through the PDF helper program, and the
// private folder their pictures live in.

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

namespace tressel {

class HelperRunSlots;

// What a thumbnail asks to have a page drawn.
class ThumbnailRenderer {
public:
    virtual ~ThumbnailRenderer() = default;
    // Whether pages can be rendered at all (the helper program is installed).
    virtual bool isAvailable() const = 0;
    // Renders page `pageIndex` (from 0) of `pdfPath` at `dpi` into the PNG file
    // `outputPath`; throws on failure.
    virtual QCoro::Task<void> renderPageToPng(int dpi, QString pdfPath, QString outputPath, int pageIndex) = 0;
};

// The helper program, each run killed after `timeout`, at most `slots`
// capacity at once (later renders queue).
class HelperThumbnailRenderer : public ThumbnailRenderer {
public:
    static constexpr std::chrono::milliseconds kTimeout = std::chrono::seconds(60);
    static constexpr int kMaxConcurrentRenders = 4;

    // `helperPath` empty: the helper beside the running executable.
    explicit HelperThumbnailRenderer(QString helperPath = {}, std::chrono::milliseconds timeout = kTimeout);
    ~HelperThumbnailRenderer() override;

    bool isAvailable() const override;
    QCoro::Task<void> renderPageToPng(int dpi, QString pdfPath, QString outputPath, int pageIndex) override;

    // The gate of this renderer's runs (tests look at how many wait).
    HelperRunSlots& runGate() { return *slots_; }

    // The renderer the thumbnails use unless told otherwise.
    static std::shared_ptr<ThumbnailRenderer> shared();

private:
    QString helperPath_;
    std::chrono::milliseconds timeout_;
    std::unique_ptr<HelperRunSlots> slots_;
};

// The process's own folder for page pictures and scratch work: created on
// first use in the system temporary folder, readable by this user only
// (0700), removed with everything in it when the process ends.
class ThumbnailFolder {
public:
    // The folder's path; throws std::runtime_error when it cannot be made.
    static QString path();
    // A new, empty, randomly named file "pdf_thumb_<page>_XXXXXX.png" in the
    // folder, owned by the caller. Throws std::runtime_error.
    static QString newPictureFile(int pageIndex);
    // A new, empty file named after `pattern` (its "XXXXXX" made random) in
    // the folder, owned by the caller. Throws std::runtime_error.
    static QString newFile(const QString& pattern);
    // A new, empty folder "<prefix>XXXXXX" (random, mode 0700) in the folder,
    // owned by the caller. Throws std::runtime_error.
    static QString newFolder(const QString& prefix);
    // How many files the folder holds now.
    static int fileCount();
};

}  // namespace tressel
