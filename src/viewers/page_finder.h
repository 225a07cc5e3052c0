#pragma once

// The pages of a PDF ("Page n") and the slides of a deck ("Slide n" or
// "Slide n: title"), for the layered editor. Stateless.

#include "api/exchanged_models.h"
#include "foundation/log_service.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>

namespace tressel {

class PageFinder {
public:
    using SlideLister = std::function<QCoro::Task<QList<SlideInfo>>(QString path)>;
    using PageCounter = std::function<QCoro::Task<int>(QString path)>;

    // Defaults: the PowerPoint engine's slide finder and `countPdfPages`.
    explicit PageFinder(LogService& log = tressel::log(), SlideLister slides = {}, PageCounter pages = {});

    // `extension` (without the dot) is compared in any case with "pdf" and
    // "pptx". Every failure gives an empty list and an error line in the log.
    QCoro::Task<QStringList> select(QString path, QString extension) const;

private:
    LogService* log_;
    SlideLister slides_;
    PageCounter pages_;
};

// The page count of a PDF file, read with the structure reader in a one-shot
// worker. Throws "Failed to load PDF: …".
QCoro::Task<int> countPdfPages(QString path);

// "Slide n: title", or "Slide n" when the title is empty, begins with
// "Slide " or is "Untitled Slide".
QString slideItemName(const SlideInfo& slide);

}  // namespace tressel
