#pragma once

// One PDF page on the area-marking screen: its picture (from the PDF helper
// program at 150 dpi, or drawn in process at 2 pixels per point when the
// helper is not installed), fitted into the space given but never enlarged,
// with the page's marked areas laid over it. In marking mode a drag over the
// page becomes a new area in PDF points; by keyboard, the page with the
// keyboard shows an outline that the arrows move (Shift and the arrows size
// it) and Enter marks.
#include "foundation/log_service.h"
#include "pdf/pdf_redaction.h"
#include "viewers/thumbnail_renderer.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QBuffer;
class QLabel;
class QPdfDocument;
class QStackedLayout;

namespace tressel {

// The in-process page rasteriser's open document, read from bytes held in
// memory. Used on the interface thread only.
class PdfRasterDocument {
public:
    // Throws std::runtime_error "Failed to load PDF: …" when the bytes are
    // not a document the rasteriser can open.
    static QCoro::Task<std::shared_ptr<PdfRasterDocument>> open(QByteArray bytes);
    ~PdfRasterDocument();

    int pageCount() const;
    // The page's size in points (page counted from 0).
    QSizeF pageSize(int pageIndex) const;
    // The page drawn at `pixels`, on white; a null image when it fails.
    QImage render(int pageIndex, QSize pixels) const;

private:
    PdfRasterDocument();
    QByteArray bytes_;
    std::unique_ptr<QBuffer> buffer_;
    std::unique_ptr<QPdfDocument> document_;
};
using PdfRasterHandle = std::shared_ptr<PdfRasterDocument>;

// Where the page picture lies in the view and how view and page points map.
namespace pageGeometry {
// The size the page is drawn at in `space`: scaled down to fit, never up.
QSizeF displaySize(const QSizeF& space, const QSizeF& pageSize);
// The picture's top-left corner in a canvas of `canvas` (centred).
QPointF imageOffset(const QSizeF& canvas, const QSizeF& display);
QPointF screenToPdf(const QPointF& point, const QSizeF& canvas, const QSizeF& display, const QSizeF& pageSize);
QRectF pdfToScreenRect(const RedactionArea& area, const QSizeF& canvas, const QSizeF& display,
                       const QSizeF& pageSize);
// The area a drag from `start` to `end` (canvas points) marks on the page:
// both ends mapped and clamped to the page, ordered; nothing unless wider
// and taller than 5 points.
std::optional<RedactionArea> areaFromDrag(int pageIndex, const QPointF& start, const QPointF& end,
                                          const QSizeF& canvas, const QSizeF& pageSize);
}  // namespace pageGeometry

// The page picture with the areas over it; turns drags into areas.
class RedactionOverlay : public QWidget {
    Q_OBJECT
public:
    RedactionOverlay(int pageIndex, QSizeF pageSize, QWidget* parent = nullptr);

    void setImage(QImage image);
    void setRedactions(QList<RedactionArea> redactions);
    void setDrawMode(bool drawMode);
    void setOnRedactionAdded(std::function<void(const RedactionArea&)> onAdded) { onAdded_ = std::move(onAdded); }

    QSizeF displaySize() const;
    bool isDragging() const { return dragStart_.has_value(); }
    // The outline the keyboard moves (page points), while the page has it.
    std::optional<RedactionArea> keyboardOutline() const;
    const QList<RedactionArea>& redactions() const { return redactions_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    int pageIndex_;
    // The keyboard's outline in page points: a fifth of the page, centred, at first.
    QRectF outline_;
    QSizeF pageSize_;
    QImage image_;
    QList<RedactionArea> redactions_;
    bool drawMode_ = true;
    std::optional<QPointF> dragStart_;
    std::optional<QPointF> dragEnd_;
    std::function<void(const RedactionArea&)> onAdded_;
};

class PdfPageView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHelperDpi = 150;
    static constexpr double kFallbackPixelsPerPoint = 2.0;
    // The most pixels an in-process page picture may have (as the helper).
    static constexpr double kMaxFallbackPixels = 40'000'000;

    struct Inputs {
        PdfRasterHandle document;  // used only when the helper is missing
        QString filePath;
        int pageIndex = 0;
        QList<RedactionArea> redactions;
        std::function<void(const RedactionArea&)> onRedactionAdded;
        QSizeF pageSize{612, 792};
        bool drawMode = true;
    };
    struct Services {
        std::shared_ptr<ThumbnailRenderer> renderer;  // default: the helper, 60 s watchdog
        LogService* log = nullptr;                    // default: the application's
    };
    enum class Shown { loading, failure, page };

    static inline const QString kDrawFailure =
        QStringLiteral("Tressel couldn't draw this page preview. Your PDF has not been changed.");
    static inline const QString kDisplayFailure =
        QStringLiteral("Tressel couldn't display this page preview. Your PDF has not been changed.");

    PdfPageView(Inputs inputs, Services services, QWidget* parent = nullptr);
    ~PdfPageView() override;

    void setRedactions(QList<RedactionArea> redactions);
    void setDrawMode(bool drawMode);

    // Draws the page again (also "Retry page").
    QCoro::Task<void> renderPage();

    int pageIndex() const { return inputs_.pageIndex; }
    Shown shown() const;
    QString failureText() const;
    std::optional<QString> imageFile() const { return imageFile_; }
    int renderGeneration() const { return renderGeneration_; }
    RedactionOverlay* overlay() const { return overlay_; }

    // The helper renderer the page views share unless told otherwise.
    static std::shared_ptr<ThumbnailRenderer> defaultRenderer();

private:
    void refresh();
    static void deleteImageFile(const QString& file, const LogService& log);

    Inputs inputs_;
    std::shared_ptr<ThumbnailRenderer> renderer_;
    LogService* log_;
    std::optional<QString> imageFile_;
    bool isLoading_ = true;
    std::optional<QString> error_;
    bool decodeFailed_ = false;
    int renderGeneration_ = 0;

    QStackedLayout* stack_ = nullptr;
    QWidget* loading_ = nullptr;
    QWidget* failure_ = nullptr;
    QLabel* failureMessage_ = nullptr;
    RedactionOverlay* overlay_ = nullptr;
};

}  // namespace tressel
