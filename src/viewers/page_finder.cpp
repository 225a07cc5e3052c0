/*
 * Turns a PDF or PowerPoint file into a list of display names, one per page or slide. select()
 * chooses by the lower-cased extension and awaits a helper coroutine, which awaits the page
 * counter or slide lister and formats the names. The helpers turn a std::exception into a log line
 * and an empty list, so the result alone does not tell a failure from a file without pages. The
 * constructor fills in default functions where empty ones are passed.
 */
#include "viewers/page_finder.h"

#include "pdf/pdf_file_helpers.h"
#include "powerpoint/powerpoint_slide_finder.h"
#include "sealing/guarded_worker.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

namespace tressel {

namespace {

// `path` and `pages` are taken by value so that the coroutine keeps its own copies across the
// wait; `log` is a bare pointer and must outlive it.
QCoro::Task<QStringList> pdfPageNames(QString path, PageFinder::PageCounter pages, LogService* log) {
    try {
        auto counting = pages(path);
        const int count = co_await std::move(counting);
        QStringList names;
        names.reserve(count);
        for (int page = 1; page <= count; ++page) {
            names.append(QStringLiteral("Page %1").arg(page));
        }
        co_return names;
    } catch (const std::exception& error) {
        log->e(QStringLiteral("Error loading PDF file: ") + QString::fromUtf8(error.what()));
    }
    co_return QStringList{};
}

QCoro::Task<QStringList> slideNames(QString path, PageFinder::SlideLister slides, LogService* log) {
    try {
        auto listing = slides(path);
        const QList<SlideInfo> found = co_await std::move(listing);
        QStringList names;
        names.reserve(found.size());
        for (const SlideInfo& slide : found) {
            names.append(slideItemName(slide));
        }
        co_return names;
    } catch (const std::exception& error) {
        log->e(QStringLiteral("Error loading PowerPoint file: ") + QString::fromUtf8(error.what()));
    }
    co_return QStringList{};
}

}  // namespace

QString slideItemName(const SlideInfo& slide) {
    const QString title = slide.title.value_or(QString());
    const QString number = QStringLiteral("Slide %1").arg(slide.index);
    // Slide 3 titled "Budget" gives "Slide 3: Budget", while one titled "Slide 3" gives "Slide 3"
    // and not the number twice. The comparison is case-sensitive.
    if (title.isEmpty() || title.startsWith(QLatin1String("Slide ")) || title == QLatin1String("Untitled Slide")) {
        return number;
    }
    return number + QStringLiteral(": ") + title;
}

QCoro::Task<int> countPdfPages(QString path) {
    // The document is opened, counted and released inside the worker; only the number comes back.
    auto work = runInBackground([path] {
        auto document = loadPdfDocument(path);
        return int(QPDFPageDocumentHelper(*document).getAllPages().size());
    });
    co_return co_await std::move(work);
}

PageFinder::PageFinder(LogService& log, SlideLister slides, PageCounter pages)
    : log_(&log), slides_(std::move(slides)), pages_(std::move(pages)) {
    if (!slides_) {
        slides_ = [](QString path) { return PowerPointSlideFinder().findSlides(path); };
    }
    if (!pages_) {
        pages_ = [](QString path) { return countPdfPages(std::move(path)); };
    }
}

QCoro::Task<QStringList> PageFinder::select(QString path, QString extension) const {
    const QString type = extension.toLower();
    if (type == QLatin1String("pdf")) {
        auto names = pdfPageNames(path, pages_, log_);
        co_return co_await std::move(names);
    }
    if (type == QLatin1String("pptx")) {
        auto names = slideNames(path, slides_, log_);
        co_return co_await std::move(names);
    }
    log_->e(QStringLiteral("Unsupported file type: ") + extension);
    co_return QStringList{};
}

}  // namespace tressel
