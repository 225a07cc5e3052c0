#pragma once

// One page of a PDF or one slide of a deck as a small picture: a page
// rendered by the PDF helper program into the private thumbnail folder, a
// slide picture made beforehand, or a drawn stand-in when neither is there.
// The thumbnail owns the picture file it asked for and removes it when the
// picture is replaced, when an overtaken render finishes, and when the
// thumbnail goes away.

#include "foundation/log_service.h"
#include "viewers/thumbnail_renderer.h"
#include "viewers/thumbnail_source.h"

#include <QImage>
#include <QList>
#include <QRectF>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tressel {

// Where the schematic page puts its parts inside an area.
struct SchematicPageLayout {
    struct Bar {
        QRectF rect;
        bool heading = false;
    };
    QRectF pageBox;
    QRectF band;
    QList<Bar> bars;
    QRectF number;  // the page number's box, its bottom 4 px above the area's
};

// A page of `pageSize` (points) drawn into `area`: the page box as large as
// fits, centred; a 20 px band on top; one bar per line of `text` (15 at most).
SchematicPageLayout schematicPageLayout(const QSizeF& area, const QSizeF& pageSize, const QString& text);

// A schematic page with no readable text: the page's proportions, a band and
// bars shaped by the lines of `pageText`, and the page number.
class TextBasedPdfPreview : public QWidget {
    Q_OBJECT
public:
    TextBasedPdfPreview(QSizeF pageSize, int pageIndex, QString pageText, QWidget* parent = nullptr);
    SchematicPageLayout layoutFor(const QSizeF& area) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QSizeF pageSize_;
    int pageIndex_;
    QString pageText_;
};

// What thumbnails use: the renderer (empty: the helper program) and the log
// (empty: the application log).
struct ThumbnailServices {
    std::shared_ptr<ThumbnailRenderer> renderer;
    LogService* log = nullptr;
};

class PDFPageThumbnail : public QWidget {
    Q_OBJECT
public:
    using Services = ThumbnailServices;

    PDFPageThumbnail(PdfThumbnailSource source, int pageIndex, std::function<void()> onTap = {},
                     Services services = {}, QWidget* parent = nullptr);
    ~PDFPageThumbnail() override;

    // New inputs: prepares the picture again when the source is not equal to
    // the old one or the page index changed.
    void setInputs(PdfThumbnailSource source, int pageIndex);

    bool isLoading() const { return isLoading_; }
    const std::optional<QString>& thumbnailFile() const { return thumbnailFile_; }
    bool hasSlideImage() const { return slideImage_.has_value(); }
    int generation() const { return generation_; }
    // What is shown now: "loading", "picture", "slide", "schematic",
    // "unavailable" or "label".
    QString shownKind() const;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QCoro::Task<void> generateThumbnail();
    void rebuild();
    static void deleteThumbnail(const QString& file, LogService& log);

    PdfThumbnailSource source_;
    int pageIndex_;
    std::function<void()> onTap_;
    std::shared_ptr<ThumbnailRenderer> renderer_;
    LogService* log_;

    bool isLoading_ = true;
    std::optional<QString> thumbnailFile_;
    QImage thumbnailImage_;
    std::optional<QByteArray> slideImage_;
    int generation_ = 0;
    QWidget* content_ = nullptr;
};

}  // namespace tressel
