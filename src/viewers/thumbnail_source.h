#pragma once

// Where a page or slide thumbnail takes its picture from: a PDF file (with
// the page sizes of the document the editor holds open), the slide pictures
// of a deck, or the mark that the deck's pictures could not be made.

#include <QByteArray>
#include <QList>
#include <QSizeF>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <variant>

namespace tressel {

// The open PDF document as the thumbnails need it: each page's size in
// points, after its rotation.
struct PdfPageLayout {
    QList<QSizeF> pageSizes;
};
using PdfDocumentHandle = std::shared_ptr<const PdfPageLayout>;

// Reads the page sizes of a PDF file in a one-shot worker. Throws
// "Failed to load PDF: …".
QCoro::Task<PdfDocumentHandle> openPdfPageLayout(QString path);
PdfPageLayout readPdfPageLayout(const QString& path);
// The same for a document held in memory; the parse failure is passed on.
PdfPageLayout readPdfPageLayoutFromBytes(const QByteArray& bytes);

struct PdfPathThumbnailSource {
    QString path;
    PdfDocumentHandle document;  // may be empty

    // Equal path text and the very same document object.
    bool operator==(const PdfPathThumbnailSource& other) const {
        return path == other.path && document == other.document;
    }
};

struct PowerPointThumbnailSource {
    std::shared_ptr<const QList<QByteArray>> slides;  // PNG, one per slide in deck order
    double aspectRatio = 16.0 / 9.0;                  // slide width / height

    // The very same list object and a numerically equal ratio (NaN never is).
    bool operator==(const PowerPointThumbnailSource& other) const {
        return slides == other.slides && aspectRatio == other.aspectRatio;
    }
};

// The deck's pictures could not be made; all of these are one and the same.
struct PowerPointThumbnailUnavailable {
    bool operator==(const PowerPointThumbnailUnavailable&) const { return true; }
};

// No picture at all (std::monostate) or one of the three sources.
using PdfThumbnailSource =
    std::variant<std::monostate, PdfPathThumbnailSource, PowerPointThumbnailSource, PowerPointThumbnailUnavailable>;

size_t qHash(const PdfThumbnailSource& source, size_t seed = 0);

// 16:9 for the unavailable deck and for anything that is not a deck.
double slideAspectRatio(const PdfThumbnailSource& source);
bool isSlideSource(const PdfThumbnailSource& source);

}  // namespace tressel
