/*
 * Reads page sizes from a PDF with qpdf, and hashes and classifies the variant that tells where a
 * thumbnail's picture comes from. The file reader and the in-memory reader differ only in how they
 * load the document and both end in layoutOf(); the coroutine runs the file reader in a background
 * worker and hands out the result as a shared, read-only layout. The hash follows the equality
 * operators: documents and slide lists count by pointer, not by content.
 */
#include "viewers/thumbnail_source.h"

#include "pdf/pdf_file_helpers.h"
#include "sealing/guarded_worker.h"

#include <QHashFunctions>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <cmath>
#include <functional>

namespace tressel {

namespace {

PdfPageLayout layoutOf(const std::shared_ptr<QPDF>& document) {
    PdfPageLayout layout;
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(*document).getAllPages()) {
        const QPDFObjectHandle::Rectangle box = page.getMediaBox().getArrayAsRectangle();
        double width = std::abs(box.urx - box.llx);
        double height = std::abs(box.ury - box.lly);
        QPDFObjectHandle rotate = page.getAttribute("/Rotate", false);
        // A quarter turn swaps the sides. 90 and 270 both leave 90, and -90 leaves -90, hence the
        // abs; 180 leaves 0. A page of 612 by 792 with a rotation of 90 is listed as 792 by 612.
        if (rotate.isInteger() && std::abs(rotate.getIntValue() % 180) == 90) {
            std::swap(width, height);
        }
        layout.pageSizes.append(QSizeF(width, height));
    }
    return layout;
}

}  // namespace

PdfPageLayout readPdfPageLayout(const QString& path) { return layoutOf(loadPdfDocument(path)); }

PdfPageLayout readPdfPageLayoutFromBytes(const QByteArray& bytes) { return layoutOf(parsePdfBytes(bytes)); }

QCoro::Task<PdfDocumentHandle> openPdfPageLayout(QString path) {
    auto work = runInBackground([path] { return std::make_shared<const PdfPageLayout>(readPdfPageLayout(path)); });
    co_return co_await std::move(work);
}

size_t qHash(const PdfThumbnailSource& source, size_t seed) {
    return std::visit(
        [seed](const auto& kind) -> size_t {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, PdfPathThumbnailSource>) {
                return qHashMulti(seed, kind.path, std::hash<const void*>()(kind.document.get()));
            } else if constexpr (std::is_same_v<Kind, PowerPointThumbnailSource>) {
                return qHashMulti(seed, std::hash<const void*>()(kind.slides.get()), kind.aspectRatio);
            } else if constexpr (std::is_same_v<Kind, PowerPointThumbnailUnavailable>) {
                // All values of this kind are equal, so a constant is enough; it differs from the
                // one used for the empty source below.
                return ::qHash(3, seed);
            } else {
                return ::qHash(0, seed);
            }
        },
        source);
}

bool isSlideSource(const PdfThumbnailSource& source) {
    return std::holds_alternative<PowerPointThumbnailSource>(source) ||
           std::holds_alternative<PowerPointThumbnailUnavailable>(source);
}

double slideAspectRatio(const PdfThumbnailSource& source) {
    if (const auto* deck = std::get_if<PowerPointThumbnailSource>(&source)) {
        return deck->aspectRatio;
    }
    return 16.0 / 9.0;
}

}  // namespace tressel
