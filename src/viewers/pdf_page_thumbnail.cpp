#include "viewers/pdf_page_thumbnail.h"

#include "foundation/crash_reporter.h"
#include "sealing/guarded_worker.h"
#include "shell/theme.h"
#include "viewers/view_parts.h"

#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

#include <stdexcept>

namespace tressel {

namespace {

constexpr int kThumbnailDpi = 100;
constexpr double kBandHeight = 20;
constexpr int kMaxSchematicLines = 15;

QFont numberFont() { return AppTheme::font(10, QFont::Bold); }

void drawPageNumber(QPainter& painter, const QRectF& area, int pageIndex, bool onPanel) {
    const QString number = QString::number(pageIndex + 1);
    painter.setFont(numberFont());
    const QFontMetricsF metrics(painter.font());
    // The box is 8 px wider and 2 px higher than the digits, so the panel drawn behind them leaves
    // a small rim.
    const QSizeF text(metrics.horizontalAdvance(number) + 8, metrics.height() + 2);
    const QRectF box(area.center().x() - text.width() / 2, area.bottom() - 4 - text.height(), text.width(),
                     text.height());
    if (onPanel) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(palette::sand));
        painter.drawRoundedRect(box, 4, 4);
    }
    painter.setPen(QColor(palette::muted));
    painter.drawText(box, Qt::AlignCenter, number);
}

// A decoded page or slide picture with the page number under it.
class PictureView : public QWidget {
public:
    enum class Fit { width, contain };
    PictureView(QImage image, int pageIndex, Fit fit, QWidget* parent)
        : QWidget(parent), image_(std::move(image)), pageIndex_(pageIndex), fit_(fit) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF area = rect();
        if (fit_ == Fit::width) {
            painter.fillRect(area, QColor(palette::sand));
        }
        QSizeF size = image_.size();
        if (fit_ == Fit::width) {
            // An 800 x 1000 picture in an area of 160 x 220 becomes 160 x 200. The lower bound of
            // 1 avoids a division by zero for an empty image.
            size = QSizeF(area.width(), area.width() * size.height() / qMax(1.0, size.width()));
        }
        // A page taller than the area (and every slide) is scaled down whole.
        if (fit_ == Fit::contain || size.height() > area.height()) {
            // An 800 x 1600 page would be 160 x 320 at full width, so in an area of 160 x 220 it
            // shrinks to 110 x 220.
            size.scale(area.size(), Qt::KeepAspectRatio);
        }
        const QRectF target(area.center().x() - size.width() / 2, area.center().y() - size.height() / 2, size.width(),
                            size.height());
        painter.drawImage(target, image_);
        if (fit_ == Fit::width) {
            // A white page needs its edge to stand out from the panel.
            painter.setPen(QPen(QColor(palette::line), 1));
            painter.setBrush(Qt::NoBrush);
            // Moving in by half a pixel puts the whole 1 px line inside the picture's edge.
            painter.drawRect(target.adjusted(0.5, 0.5, -0.5, -0.5));
        }
        drawPageNumber(painter, area, pageIndex_, true);
    }

private:
    QImage image_;
    int pageIndex_;
    Fit fit_;
};

QLabel* grayLabel(const QString& text, int pixelSize, QFont::Weight weight, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Otherwise QLabel guesses the format and could show text that looks like markup as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(AppTheme::font(pixelSize, weight));
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, QColor(weight == QFont::Normal ? palette::muted : palette::body));
    label->setPalette(colours);
    return label;
}

// The slide-show mark of the "Preview unavailable" card.
class SlideShowIcon : public QWidget {
public:
    // The size is fixed because paintEvent() draws with coordinates made for 28 x 22 and does not
    // scale.
    explicit SlideShowIcon(QWidget* parent) : QWidget(parent) { setFixedSize(28, 22); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(palette::muted), 1.6));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(1, 1, 26, 16), 2, 2);
        painter.drawLine(QPointF(14, 17), QPointF(14, 21));
        painter.setBrush(QColor(palette::muted));
        QPolygonF play;
        play << QPointF(11, 5) << QPointF(11, 13) << QPointF(18, 9);
        painter.drawPolygon(play);
    }
};

// The card of a slide without a picture: the deck's pictures could not be
// made at all, or this slide was past the work one preview run may do
// (`note` then says so).
QWidget* unavailableCard(int pageIndex, QWidget* parent, const QString& heading = QStringLiteral("Preview unavailable"),
                         const QString& note = {}) {
    auto* card = new QWidget(parent);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(4, 4, 4, 4);
    column->setSpacing(4);
    // This stretch and the one after the labels share the spare height, which centres the group
    // vertically.
    column->addStretch();
    auto* icon = new SlideShowIcon(card);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    QLabel* title = grayLabel(heading, 12, QFont::DemiBold, card);
    title->setObjectName(QStringLiteral("thumbnail-unavailable-title"));
    column->addWidget(title);
    QLabel* slide = grayLabel(QStringLiteral("Slide %1").arg(pageIndex + 1), 11, QFont::Normal, card);
    slide->setObjectName(QStringLiteral("thumbnail-unavailable-slide"));
    column->addWidget(slide);
    if (!note.isEmpty()) {
        QLabel* detail = grayLabel(note, 11, QFont::Normal, card);
        detail->setObjectName(QStringLiteral("thumbnail-unavailable-note"));
        detail->setWordWrap(true);
        column->addWidget(detail);
    }
    column->addStretch();
    return card;
}

}  // namespace

SchematicPageLayout schematicPageLayout(const QSizeF& area, const QSizeF& pageSize, const QString& text) {
    SchematicPageLayout layout;
    // A page size with a zero or negative side is treated as square, which also avoids dividing by
    // zero.
    const double aspect = pageSize.height() > 0 && pageSize.width() > 0 ? pageSize.width() / pageSize.height() : 1.0;
    QSizeF box(area.width(), area.width() / aspect);
    // Full width is tried first, then full height. For a 595 x 842 page in an area of 200 x 200,
    // full width would need a height of 283, so the box becomes about 141 x 200.
    if (box.height() > area.height()) {
        box = QSizeF(aspect * area.height(), area.height());
    }
    layout.pageBox = QRectF((area.width() - box.width()) / 2, (area.height() - box.height()) / 2, box.width(),
                            box.height());
    layout.band = QRectF(layout.pageBox.left(), layout.pageBox.top(), box.width(), kBandHeight);
    double y = layout.band.bottom();
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Blank lines count towards the limit too, although they add a gap and no bar.
    for (int i = 0; i < lines.size() && i < kMaxSchematicLines; ++i) {
        const QString line = lines[i].trimmed();
        if (line.isEmpty()) {
            y += 4;
        } else if (line == line.toUpper() || line.size() < 20) {
            y += 4;
            layout.bars.append({QRectF(layout.pageBox.left(), y, box.width(), 8), true});
            y += 8 + 4;
        } else {
            y += 3;
            // Up to 40 characters the bar grows with the text: 20 characters give 150 px and 30
            // give 225. Longer lines take the full width, and the bar is cut to the box in either
            // case.
            const double width = line.size() <= 40 ? 300.0 * (double(line.size()) / 40.0) : box.width();
            layout.bars.append({QRectF(layout.pageBox.left(), y, qMin(width, box.width()), 4), false});
            y += 4 + 3;
        }
    }
    const QFontMetricsF metrics(numberFont());
    // paintEvent() draws the number through drawPageNumber(), which works out its own box, so a
    // change to the 4 px offset has to be made in both places.
    layout.number = QRectF(0, area.height() - 4 - metrics.height(), area.width(), metrics.height());
    return layout;
}

TextBasedPdfPreview::TextBasedPdfPreview(QSizeF pageSize, int pageIndex, QString pageText, QWidget* parent)
    : QWidget(parent), pageSize_(pageSize), pageIndex_(pageIndex), pageText_(std::move(pageText)) {}

SchematicPageLayout TextBasedPdfPreview::layoutFor(const QSizeF& area) const {
    return schematicPageLayout(area, pageSize_, pageText_);
}

void TextBasedPdfPreview::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), QColor(palette::sand));
    const SchematicPageLayout layout = layoutFor(size());
    QPainterPath page;
    page.addRoundedRect(layout.pageBox.adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    painter.fillPath(page, Qt::white);
    painter.save();
    // The layout does not stop at the page's lower edge: a band and 15 headings take 20 + 15 * 16
    // = 260 px. The clip cuts off what runs over and keeps the band inside the rounded corners.
    painter.setClipPath(page);
    painter.fillRect(layout.band, QColor(palette::rule));
    for (const SchematicPageLayout::Bar& bar : layout.bars) {
        painter.fillRect(bar.rect, QColor(bar.heading ? palette::line : palette::rule));
    }
    // The outline is centred on the path, so the clip must be gone before it is drawn or its outer
    // half would be lost.
    painter.restore();
    painter.setPen(QPen(QColor(palette::line), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(page);
    drawPageNumber(painter, rect(), pageIndex_, false);
}

PDFPageThumbnail::PDFPageThumbnail(PdfThumbnailSource source, int pageIndex, std::function<void()> onTap,
                                   Services services, QWidget* parent)
    : QWidget(parent),
      source_(std::move(source)),
      pageIndex_(pageIndex),
      onTap_(std::move(onTap)),
      renderer_(services.renderer ? std::move(services.renderer) : HelperThumbnailRenderer::shared()),
      log_(services.log ? services.log : &log()) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    rebuild();
    // The coroutine runs at once up to its first wait, so a slide image that is already there is
    // shown before the constructor returns. The returned task is dropped; the run itself checks
    // whether the thumbnail still exists.
    generateThumbnail();
}

PDFPageThumbnail::~PDFPageThumbnail() {
    ++generation_;  // a render still in flight finds itself stale
    // A file is stored here only once its run has finished; a run still waiting deletes its own
    // output.
    if (thumbnailFile_) {
        deleteThumbnail(*thumbnailFile_, *log_);
    }
}

void PDFPageThumbnail::setInputs(PdfThumbnailSource source, int pageIndex) {
    if (source == source_ && pageIndex == pageIndex_) {
        return;
    }
    source_ = std::move(source);
    pageIndex_ = pageIndex;
    generateThumbnail();
}

// Static, with the log passed in, because an overtaken run calls it when the thumbnail may no
// longer exist. A file that is already gone is no error, and a failed removal is only logged.
void PDFPageThumbnail::deleteThumbnail(const QString& file, LogService& log) {
    QFile picture(file);
    if (picture.exists() && !picture.remove()) {
        log.w(QStringLiteral("Failed to delete thumbnail file: ") + picture.errorString());
    }
}

QCoro::Task<void> PDFPageThumbnail::generateThumbnail() {
    const QPointer<PDFPageThumbnail> self(this);
    // If setInputs() starts run 3 while run 2 is rendering, generation_ is 3 when run 2 wakes, so
    // run 2 knows it is stale.
    const int g = ++generation_;
    // Taking the old file out of the member makes this run its owner, so neither the destructor
    // nor a later run deletes it as well. It is removed at the end of this run.
    const std::optional<QString> previous = std::exchange(thumbnailFile_, std::nullopt);
    thumbnailImage_ = QImage();
    slideImage_.reset();
    isLoading_ = true;
    rebuild();

    // Everything the preparation needs after a wait is held here, not in the
    // thumbnail, which may be gone by then.
    const PdfThumbnailSource source = source_;
    const int pageIndex = pageIndex_;
    const std::shared_ptr<ThumbnailRenderer> renderer = renderer_;
    LogService& log = *log_;
    // Ask again after each wait: the thumbnail can be deleted or given new inputs while the
    // coroutine is suspended.
    const auto current = [&self, g] { return self && self->generation_ == g; };
    // Uses `self` without a check, so call it only right after current() has returned true, with
    // no wait in between.
    const auto finish = [&](std::optional<QString> file, QImage image, std::optional<QByteArray> slide) {
        self->thumbnailFile_ = std::move(file);
        self->thumbnailImage_ = std::move(image);
        self->slideImage_ = std::move(slide);
        self->isLoading_ = false;
        self->rebuild();
    };

    try {
        const auto* deck = std::get_if<PowerPointThumbnailSource>(&source);
        const auto* pdf = std::get_if<PdfPathThumbnailSource>(&source);
        if (deck && deck->slides && pageIndex >= 0 && pageIndex < deck->slides->size()) {
            if (current()) {
                finish(std::nullopt, QImage(), deck->slides->at(pageIndex));
            }
        } else if (pdf && renderer->isAvailable()) {
            // The name is fixed before rendering starts so that each failure path below knows
            // which file to remove.
            const QString output = ThumbnailFolder::newPictureFile(pageIndex);
            QImage image;
            try {
                auto render = renderer->renderPageToPng(kThumbnailDpi, pdf->path, output, pageIndex);
                co_await std::move(render);
                // A run overtaken during rendering skips the decoding; its file is deleted by the
                // next check.
                if (current()) {
                    // Decoded off the interface thread; the helper wrote it just now.
                    auto decoding = runInBackground([output] { return QImage(output, "PNG"); });
                    image = co_await std::move(decoding);
                }
            } catch (...) {
                deleteThumbnail(output, log);
                throw;
            }
            // Decoding was a second wait, so the answer from before it no longer counts.
            if (current()) {
                if (image.isNull()) {
                    log.e(QStringLiteral("Error rendering thumbnail: ") +
                          QStringLiteral("the page picture could not be decoded"));
                }
                finish(output, std::move(image), std::nullopt);
            } else {
                deleteThumbnail(output, log);
            }
        } else if (current()) {
            finish(std::nullopt, QImage(), std::nullopt);
        }
    } catch (const std::exception& error) {
        log.e(QStringLiteral("Error generating thumbnail: ") + QString::fromUtf8(error.what()));
        reportToCrashReporter(QStringLiteral("Error generating thumbnail"), error);
        // Logging and reporting happen for an overtaken run too, but only the current one may
        // change what is shown.
        if (current()) {
            finish(std::nullopt, QImage(), std::nullopt);
        }
    }
    if (previous) {
        deleteThumbnail(*previous, log);
    }
}

// The prefix "thumbnail-" that rebuild() puts before the kind is 10 characters long, so
// "thumbnail-slide" gives "slide". Changing the prefix means changing this number.
QString PDFPageThumbnail::shownKind() const { return content_ ? content_->objectName().mid(10) : QString(); }

void PDFPageThumbnail::rebuild() {
    // Deleting the old child also takes it out of the layout. Until content_ is set again below it
    // points to a deleted widget, so nothing in between may use it.
    delete content_;
    QWidget* shown = nullptr;
    QString kind;
    Qt::Alignment alignment;
    const auto* pdf = std::get_if<PdfPathThumbnailSource>(&source_);
    // The order of these tests matters: loading comes before any picture, and a rendered file
    // before a slide image.
    if (isLoading_) {
        shown = new LoadingRing(24, this);
        kind = QStringLiteral("loading");
        // Only the ring sets an alignment, which keeps it at its own size in the middle; the other
        // widgets fill the whole cell.
        alignment = Qt::AlignCenter;
    } else if (thumbnailFile_ && !thumbnailImage_.isNull()) {
        shown = new PictureView(thumbnailImage_, pageIndex_, PictureView::Fit::width, this);
        kind = QStringLiteral("picture");
    } else if (slideImage_ && !thumbnailFile_ && slideImage_->isEmpty()) {
        // The deck's previews stopped short of this slide.
        shown = unavailableCard(pageIndex_, this, QStringLiteral("Preview not drawn"),
                                QStringLiteral("Past the preview work limit"));
        kind = QStringLiteral("not-drawn");
    } else if (slideImage_ && !thumbnailFile_) {
        QImage slide = QImage::fromData(*slideImage_, "PNG");
        if (!slide.isNull()) {
            shown = new PictureView(std::move(slide), pageIndex_, PictureView::Fit::contain, this);
            kind = QStringLiteral("slide");
        }
    }
    if (!shown) {
        if (pdf && pdf->document) {
            const QList<QSizeF>& sizes = pdf->document->pageSizes;
            // A page index outside the known sizes gets a default portrait size.
            const QSizeF size = pageIndex_ >= 0 && pageIndex_ < sizes.size() ? sizes[pageIndex_] : QSizeF(595, 842);
            // "Page 1" is shorter than 20 characters, so the schematic shows a single heading bar
            // under the band.
            shown = new TextBasedPdfPreview(size, pageIndex_, QStringLiteral("Page %1").arg(pageIndex_ + 1), this);
            kind = QStringLiteral("schematic");
        } else if (std::holds_alternative<PowerPointThumbnailUnavailable>(source_)) {
            shown = unavailableCard(pageIndex_, this);
            kind = QStringLiteral("unavailable");
        } else {
            shown = grayLabel(QStringLiteral("Slide %1").arg(pageIndex_ + 1), 12, QFont::Normal, this);
            kind = QStringLiteral("label");
        }
    }
    shown->setObjectName(QStringLiteral("thumbnail-") + kind);
    content_ = shown;
    static_cast<QVBoxLayout*>(layout())->addWidget(shown, 1, alignment);
    shown->show();
}

void PDFPageThumbnail::mouseReleaseEvent(QMouseEvent* event) {
    // A press that is dragged off and released outside the thumbnail does not count as a tap. The
    // callback must not delete the thumbnail directly, because the base handler still runs on it
    // afterwards.
    if (onTap_ && rect().contains(event->position().toPoint())) {
        onTap_();
    }
    QWidget::mouseReleaseEvent(event);
}

}  // namespace tressel
