/*
 * Shows a single PDF page and turns drags or key presses over it into marked rectangles.
 * PdfPageView switches between a spinner, a failure box and a RedactionOverlay; its renderPage
 * coroutine gets a PNG from the shared renderer, or draws one through PdfRasterDocument, and loads
 * that file into the overlay. The overlay keeps marks in page points and maps them to the widget
 * through pageGeometry while painting, so they follow a resize. A new mark is not stored by the
 * overlay itself: it goes out through a callback and returns through setRedactions. Renders are
 * numbered, and a result with an outdated number is thrown away.
 */
#include "viewers/pdf_page_view.h"

#include "shell/theme.h"
#include "viewers/view_parts.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMouseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPdfDocument>
#include <QPointer>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tressel {

namespace {

// Compared strictly and in page points, so an area exactly 5 points wide is still dropped. A plain
// click gives a size of zero and is filtered out by the same test.
constexpr double kMinAreaPoints = 5.0;

// The tool's exception type is tested first because it has its own text form; other exceptions
// give their what() text, read as UTF-8.
QString failureTextOf(const std::exception& error) {
    if (const auto* tool = dynamic_cast<const PdfRedactToolException*>(&error)) {
        return tool->toString();
    }
    return QString::fromUtf8(error.what());
}

// A picture frame with a slash: the page picture is missing.
class BrokenImageIcon : public QWidget {
public:
    // The size is pinned because paintEvent draws at fixed coordinates that only fit a 36 by 32
    // box.
    explicit BrokenImageIcon(QWidget* parent = nullptr) : QWidget(parent) { setFixedSize(36, 32); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(palette::muted), 2));
        painter.drawRoundedRect(QRectF(3, 3, 30, 26), 3, 3);
        painter.drawPolyline(QPolygonF({QPointF(7, 24), QPointF(14, 15), QPointF(19, 20), QPointF(23, 16),
                                        QPointF(29, 24)}));
        painter.setPen(QPen(QColor(palette::error), 2));
        painter.drawLine(QPointF(6, 6), QPointF(30, 28));
    }
};

}  // namespace

// ---- the in-process rasteriser ----

PdfRasterDocument::PdfRasterDocument() = default;

// Closing comes first so the document lets go of the buffer. The members then go in reverse order
// of declaration, document_, buffer_, bytes_, so nothing is freed while something still reads from
// it. document_ is null until open() has created it.
PdfRasterDocument::~PdfRasterDocument() {
    if (document_) {
        document_->close();
    }
}

// The bytes are taken by value and moved into the object, so the caller's array need not outlive
// the wait. When loading fails, the half-built object is freed as the exception leaves.
QCoro::Task<std::shared_ptr<PdfRasterDocument>> PdfRasterDocument::open(QByteArray bytes) {
    // The constructor is private, which puts it out of reach of std::make_shared, so the pointer
    // is wrapped by hand.
    std::shared_ptr<PdfRasterDocument> raster(new PdfRasterDocument);
    raster->bytes_ = std::move(bytes);
    // The buffer refers to bytes_ in place and does not copy it: bytes_ must not change for as
    // long as the document is open.
    raster->buffer_ = std::make_unique<QBuffer>(&raster->bytes_);
    raster->buffer_->open(QIODevice::ReadOnly);
    raster->document_ = std::make_unique<QPdfDocument>(nullptr);
    QPdfDocument* document = raster->document_.get();
    document->load(raster->buffer_.get());
    // The status is read before each wait, because a load that has already finished would send no
    // further signal and the wait would not end. The loop also covers a status change that still
    // leaves the document loading.
    while (document->status() == QPdfDocument::Status::Loading) {
        co_await qCoro(document, &QPdfDocument::statusChanged);
    }
    // A document that opens but has no pages is refused too, so holders of a handle can count on
    // at least one page.
    if (document->status() != QPdfDocument::Status::Ready || document->pageCount() <= 0) {
        throw std::runtime_error("Failed to load PDF: the page rasteriser could not open the document (error " +
                                 std::to_string(int(document->error())) + ")");
    }
    co_return raster;
}

int PdfRasterDocument::pageCount() const { return document_->pageCount(); }

QSizeF PdfRasterDocument::pageSize(int pageIndex) const { return document_->pagePointSize(pageIndex); }

QImage PdfRasterDocument::render(int pageIndex, QSize pixels) const {
    // A bad page number or an empty size gives a null image, the same answer as a failed drawing,
    // so callers need a single isNull() test.
    if (pageIndex < 0 || pageIndex >= pageCount() || pixels.isEmpty()) {
        return {};
    }
    // Parts of the page that nothing paints can come back transparent. Laying the drawing over
    // opaque white keeps them from showing through in the saved picture.
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    const QImage drawn = document_->render(pageIndex, pixels);
    if (drawn.isNull()) {
        return {};
    }
    QPainter painter(&image);
    painter.drawImage(0, 0, drawn);
    return image;
}

// ---- geometry ----

namespace pageGeometry {

// The scale is the smallest of the two side ratios and 1. A 612 by 792 page in a space of 306 by
// 792 has ratios 0.5 and 1, so it is drawn at 306 by 396; in 1000 by 1000 it stays at 612 by 792.
// A page without a size gives 0 by 0, which callers must test for before they divide by it.
QSizeF displaySize(const QSizeF& space, const QSizeF& pageSize) {
    if (pageSize.width() <= 0 || pageSize.height() <= 0) {
        return {0, 0};
    }
    const double scale = std::min({space.width() / pageSize.width(), space.height() / pageSize.height(), 1.0});
    return {pageSize.width() * std::max(scale, 0.0), pageSize.height() * std::max(scale, 0.0)};
}

// Half of the spare room goes on each side: a canvas 800 wide with a picture 612 wide gives 94.
// The lower limit of 0 keeps the corner inside the canvas if the picture is larger.
QPointF imageOffset(const QSizeF& canvas, const QSizeF& display) {
    return {std::max(0.0, (canvas.width() - display.width()) / 2), std::max(0.0, (canvas.height() - display.height()) / 2)};
}

// Divides by the display size, so that must not be zero. The result is not limited to the page: a
// point in the margin maps to a value below 0 or beyond the page size. With a 612 by 792 page
// shown at 306 by 396 in a 306 by 792 canvas, the offset is (0, 198) and the point (153, 396) maps
// to (306, 396), the page's middle.
QPointF screenToPdf(const QPointF& point, const QSizeF& canvas, const QSizeF& display, const QSizeF& pageSize) {
    const QPointF offset = imageOffset(canvas, display);
    return {(point.x() - offset.x()) * pageSize.width() / display.width(),
            (point.y() - offset.y()) * pageSize.height() / display.height()};
}

// The reverse of screenToPdf. sx and sy are page points per screen unit, hence the divisions: for
// a page shown at half size sx is 2, and an area at x 100 with width 50 lands 50 from the
// picture's left edge and is 25 wide.
QRectF pdfToScreenRect(const RedactionArea& area, const QSizeF& canvas, const QSizeF& display,
                       const QSizeF& pageSize) {
    const QPointF offset = imageOffset(canvas, display);
    const double sx = pageSize.width() / display.width();
    const double sy = pageSize.height() / display.height();
    const double left = area.x / sx + offset.x();
    const double top = area.y / sy + offset.y();
    return QRectF(QPointF(left, top), QPointF(left + area.width / sx, top + area.height / sy));
}

std::optional<RedactionArea> areaFromDrag(int pageIndex, const QPointF& start, const QPointF& end,
                                          const QSizeF& canvas, const QSizeF& pageSize) {
    const QSizeF display = displaySize(canvas, pageSize);
    if (display.width() <= 0 || display.height() <= 0) {
        return std::nullopt;
    }
    // A drag may begin or end in the margin or outside the widget. Each end is pulled to the
    // nearest page edge, so a drag that stays in one side margin collapses to no width and is
    // dropped below.
    auto clamped = [&](const QPointF& point) {
        const QPointF mapped = screenToPdf(point, canvas, display, pageSize);
        return QPointF(std::clamp(mapped.x(), 0.0, pageSize.width()), std::clamp(mapped.y(), 0.0, pageSize.height()));
    };
    const QPointF a = clamped(start);
    const QPointF b = clamped(end);
    RedactionArea area;
    area.page = pageIndex;
    // Taking the smaller corner and the absolute differences makes the direction of the drag
    // irrelevant: from (200, 300) to (100, 150) gives x 100, y 150, width 100, height 150.
    area.x = std::min(a.x(), b.x());
    area.y = std::min(a.y(), b.y());
    area.width = std::abs(a.x() - b.x());
    area.height = std::abs(a.y() - b.y());
    if (area.width > kMinAreaPoints && area.height > kMinAreaPoints) {
        return area;
    }
    return std::nullopt;
}

}  // namespace pageGeometry

// ---- overlay ----

RedactionOverlay::RedactionOverlay(int pageIndex, QSizeF pageSize, QWidget* parent)
    : QWidget(parent), pageIndex_(pageIndex), pageSize_(pageSize) {
    setObjectName(QStringLiteral("pdf_redaction_overlay"));
    // Without tracking, move events arrive only while a button is held, which is all a drag needs.
    setMouseTracking(false);
    setCursor(Qt::CrossCursor);
    // The page must be reachable both by Tab and by a click, since keyboardOutline() is empty
    // without the focus.
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Page %1: arrows move the outline, Shift and the arrows size it, Enter marks it")
                          .arg(pageIndex + 1));
    // For a 612 by 792 page this is an outline of 122.4 by 158.4 points at (244.8, 316.8).
    outline_ = QRectF(pageSize.width() * 0.4, pageSize.height() * 0.4, pageSize.width() * 0.2, pageSize.height() * 0.2);
}

// Both the painting and the Enter key take the outline from here, so what is marked is exactly
// what is shown. There is none in browsing mode or while another widget has the focus.
std::optional<RedactionArea> RedactionOverlay::keyboardOutline() const {
    if (!drawMode_ || !hasFocus()) {
        return std::nullopt;
    }
    RedactionArea area;
    area.page = pageIndex_;
    area.x = outline_.x();
    area.y = outline_.y();
    area.width = outline_.width();
    area.height = outline_.height();
    return area;
}

// Keys that are not used here go to the base class, which leaves them unaccepted, so they travel
// on to the parent widgets; that is how Ctrl+Z and Ctrl+S still work while the page has the focus.
void RedactionOverlay::keyPressEvent(QKeyEvent* event) {
    // The keypad flag is removed so that the arrows and Enter on the numeric keypad count like the
    // main ones.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const int key = event->key();
    const bool arrow = key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down;
    if (!drawMode_ || (modifiers != Qt::NoModifier && !(arrow && modifiers == Qt::ShiftModifier))) {
        QWidget::keyPressEvent(event);
        return;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        // Enter marks the outline once: an area already marked where the
        // outline stands is not marked again (a held or repeated Enter).
        const std::optional<RedactionArea> area = keyboardOutline();
        const auto same = [&area](const RedactionArea& marked) {
            return marked.page == area->page && marked.x == area->x && marked.y == area->y &&
                   marked.width == area->width && marked.height == area->height;
        };
        // The area is tested first because the comparison dereferences it. Comparing doubles
        // exactly is enough, since a mark made here is a plain copy of the outline's numbers. The
        // check relies on the host handing new marks back through setRedactions.
        if (area && onAdded_ && std::none_of(redactions_.begin(), redactions_.end(), same)) {
            onAdded_(*area);
        }
        return;
    }
    if (!arrow) {
        QWidget::keyPressEvent(event);
        return;
    }
    // A step of 2 % of the page; the outline stays on the page and at least
    // 10 points across.
    const double dx = (key == Qt::Key_Left ? -1 : key == Qt::Key_Right ? 1 : 0) * pageSize_.width() * 0.02;
    // Page coordinates grow downwards here, as on the screen, so Up is the negative step. On a
    // page 792 points high one step is 15.84 points.
    const double dy = (key == Qt::Key_Up ? -1 : key == Qt::Key_Down ? 1 : 0) * pageSize_.height() * 0.02;
    constexpr double kSmallest = 10;
    QRectF next = outline_;
    if (modifiers == Qt::ShiftModifier) {
        // The top-left corner stays put and the size may grow to the page edge: from x 244.8 on a
        // 612-point page the width can reach 367.2. The inner std::max keeps the upper limit from
        // dropping under the lower one, which std::clamp does not allow.
        next.setWidth(std::clamp(next.width() + dx, kSmallest, std::max(kSmallest, pageSize_.width() - next.x())));
        next.setHeight(std::clamp(next.height() + dy, kSmallest, std::max(kSmallest, pageSize_.height() - next.y())));
    } else {
        // moveLeft and moveTop shift the outline with its size unchanged, where setLeft and setTop
        // would stretch it.
        next.moveLeft(std::clamp(next.x() + dx, 0.0, std::max(0.0, pageSize_.width() - next.width())));
        next.moveTop(std::clamp(next.y() + dy, 0.0, std::max(0.0, pageSize_.height() - next.height())));
    }
    outline_ = next;
    update();
}

void RedactionOverlay::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // The ring and the outline are drawn only with the focus, so gaining or losing it needs a
    // repaint.
    update();
}

void RedactionOverlay::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

void RedactionOverlay::setImage(QImage image) {
    image_ = std::move(image);
    update();
}

// Replaces the whole list. The host owns the marks; this copy serves the painting and the check
// for an area already marked.
void RedactionOverlay::setRedactions(QList<RedactionArea> redactions) {
    redactions_ = std::move(redactions);
    update();
}

// Leaving marking mode also drops a drag in progress; otherwise its rectangle would stay painted
// and isDragging() would go on answering true.
void RedactionOverlay::setDrawMode(bool drawMode) {
    drawMode_ = drawMode;
    setCursor(drawMode ? Qt::CrossCursor : Qt::OpenHandCursor);
    if (!drawMode) {
        dragStart_.reset();
        dragEnd_.reset();
    }
    update();
}

QSizeF RedactionOverlay::displaySize() const { return pageGeometry::displaySize(size(), pageSize_); }

void RedactionOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QSizeF canvas = size();
    const QSizeF display = displaySize();
    // A widget or page without a size leaves nothing to draw on, and the mapping below divides by
    // the display size.
    if (display.isEmpty()) {
        return;
    }
    const QRectF page(pageGeometry::imageOffset(canvas, display), display);
    painter.fillRect(page, Qt::white);
    if (!image_.isNull()) {
        painter.drawImage(page, image_);
    }
    painter.setPen(QPen(QColor(palette::line), 1));
    painter.setBrush(Qt::NoBrush);
    // Moving the frame out by half a pixel puts the one-pixel line just outside the picture
    // instead of over its edge.
    painter.drawRect(page.adjusted(-0.5, -0.5, 0.5, 0.5));
    for (const RedactionArea& area : redactions_) {
        const QRectF box = pageGeometry::pdfToScreenRect(area, canvas, display, pageSize_);
        // The alpha values 179, 128 and 64 out of 255 make stored marks about 70 percent black, a
        // running drag half and the keyboard outline a quarter, so the page stays visible
        // underneath and the kinds can be told apart.
        painter.fillRect(box, QColor(0, 0, 0, 179));
        painter.setPen(QPen(QColor(palette::muted), 2));
        painter.drawRect(box);
    }
    if (dragStart_ && dragEnd_) {
        // The drag is painted in widget coordinates just as the mouse gave them and is limited to
        // the page only on release. It is normalized because the second corner may lie above or
        // left of the first.
        const QRectF box = QRectF(*dragStart_, *dragEnd_).normalized();
        painter.fillRect(box, QColor(0, 0, 0, 128));
        painter.setPen(QPen(QColor(palette::accent), 2));
        painter.drawRect(box);
    }
    if (hasFocus()) {
        // The page has the keyboard: the ring round its view, and the
        // outline Enter marks.
        painter.setPen(QPen(QColor::fromRgba(palette::focus), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
        if (const std::optional<RedactionArea> outline = keyboardOutline()) {
            const QRectF box = pageGeometry::pdfToScreenRect(*outline, canvas, display, pageSize_);
            painter.fillRect(box, QColor(0, 0, 0, 64));
            painter.setPen(QPen(QColor(palette::accent), 2, Qt::DashLine));
            painter.drawRect(box);
        }
    }
}

void RedactionOverlay::mousePressEvent(QMouseEvent* event) {
    if (!drawMode_ || event->button() != Qt::LeftButton) {
        event->ignore();  // browsing: the pager takes the drag
        return;
    }
    // Both ends are set at once, so a press without any movement is a complete drag of size zero.
    dragStart_ = event->position();
    dragEnd_ = event->position();
    update();
}

void RedactionOverlay::mouseMoveEvent(QMouseEvent* event) {
    if (!drawMode_ || !dragStart_) {
        event->ignore();
        return;
    }
    dragEnd_ = event->position();
    update();
}

void RedactionOverlay::mouseReleaseEvent(QMouseEvent* event) {
    if (!drawMode_ || !dragStart_) {
        event->ignore();
        return;
    }
    dragEnd_ = event->position();
    const std::optional<RedactionArea> area =
        pageGeometry::areaFromDrag(pageIndex_, *dragStart_, *dragEnd_, size(), pageSize_);
    // The drag is cleared before the callback runs, because the host may call setRedactions or
    // setDrawMode from inside it and should find no drag under way.
    dragStart_.reset();
    dragEnd_.reset();
    update();
    if (area && onAdded_) {
        onAdded_(*area);
    }
}

// ---- the page view ----

std::shared_ptr<ThumbnailRenderer> PdfPageView::defaultRenderer() {
    // Created on first use and then shared by the views that were given no renderer of their own.
    static const std::shared_ptr<ThumbnailRenderer> renderer = std::make_shared<HelperThumbnailRenderer>();
    return renderer;
}

// Builds the stacked loading, failure and page widgets and starts the first render at once. Either
// service may be null, in which case the shared renderer or the application's log takes its place.
PdfPageView::PdfPageView(Inputs inputs, Services services, QWidget* parent)
    : QWidget(parent),
      inputs_(std::move(inputs)),
      renderer_(services.renderer ? std::move(services.renderer) : defaultRenderer()),
      log_(services.log ? services.log : &log()) {
    setObjectName(QStringLiteral("pdf_page_view_%1").arg(inputs_.pageIndex));
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);

    loading_ = new QWidget;
    auto* loadingColumn = new QVBoxLayout(loading_);
    loadingColumn->addStretch();
    loadingColumn->addWidget(new LoadingRing(32), 0, Qt::AlignCenter);
    loadingColumn->addStretch();
    stack_->addWidget(loading_);

    failure_ = new QWidget;
    failure_->setObjectName(QStringLiteral("pdf_preview_failure"));
    auto* failureColumn = new QVBoxLayout(failure_);
    failureColumn->addStretch();
    auto* box = new QWidget;
    box->setFixedWidth(360);
    auto* boxColumn = new QVBoxLayout(box);
    boxColumn->setSpacing(10);
    boxColumn->addWidget(new BrokenImageIcon, 0, Qt::AlignHCenter);
    failureMessage_ = plainLabel(QString(), QStringLiteral("pdf_preview_failure_text"));
    failureMessage_->setWordWrap(true);
    failureMessage_->setAlignment(Qt::AlignCenter);
    setTextStyle(failureMessage_, TextStyle::bodyMedium);
    boxColumn->addWidget(failureMessage_);
    auto* retry = new QPushButton(QStringLiteral("Retry page"));
    retry->setObjectName(QStringLiteral("pdf_preview_retry_button"));
    setButtonKind(retry, ButtonKind::secondary);
    // The coroutine starts running when it is called, and dropping the returned task does not stop
    // it. Pressing the button again raises the generation, which makes the earlier render stale.
    connect(retry, &QPushButton::clicked, this, [this] { renderPage(); });
    boxColumn->addWidget(retry, 0, Qt::AlignHCenter);
    failureColumn->addWidget(box, 0, Qt::AlignHCenter);
    failureColumn->addStretch();
    stack_->addWidget(failure_);

    overlay_ = new RedactionOverlay(inputs_.pageIndex, inputs_.pageSize);
    overlay_->setRedactions(inputs_.redactions);
    overlay_->setDrawMode(inputs_.drawMode);
    // The callback is looked up in inputs_ at the time of the mark. Capturing this works because
    // the overlay is a child of the view and does not outlive it.
    overlay_->setOnRedactionAdded([this](const RedactionArea& area) {
        if (inputs_.onRedactionAdded) {
            inputs_.onRedactionAdded(area);
        }
    });
    stack_->addWidget(overlay_);

    refresh();
    renderPage();
}

PdfPageView::~PdfPageView() {
    ++renderGeneration_;  // a render still under way deletes its own picture
    // The view owns its picture on disk, so the file goes with it.
    if (imageFile_) {
        deleteImageFile(*imageFile_, *log_);
    }
}

// Both copies change together. No new render is needed, as marks are painted over the picture and
// are not part of it.
void PdfPageView::setRedactions(QList<RedactionArea> redactions) {
    inputs_.redactions = redactions;
    overlay_->setRedactions(std::move(redactions));
}

void PdfPageView::setDrawMode(bool drawMode) {
    inputs_.drawMode = drawMode;
    overlay_->setDrawMode(drawMode);
}

// Works the state out from the flags instead of storing it. Loading is tested first, because
// during a render there is no picture file yet and the second test would report a failure.
PdfPageView::Shown PdfPageView::shown() const {
    if (isLoading_) {
        return Shown::loading;
    }
    if (error_ || !imageFile_ || decodeFailed_) {
        return Shown::failure;
    }
    return Shown::page;
}

// A stored error comes first. Without one, a file that exists but cannot be decoded is a display
// failure, and the remaining case is a drawing failure.
QString PdfPageView::failureText() const {
    if (error_) {
        return *error_;
    }
    return decodeFailed_ && imageFile_ ? kDisplayFailure : kDrawFailure;
}

// Has to be called after a change to isLoading_, error_, imageFile_ or decodeFailed_, since the
// visible widget does not follow them by itself.
void PdfPageView::refresh() {
    switch (shown()) {
    case Shown::loading:
        stack_->setCurrentWidget(loading_);
        break;
    case Shown::failure:
        failureMessage_->setText(failureText());
        stack_->setCurrentWidget(failure_);
        break;
    case Shown::page:
        stack_->setCurrentWidget(overlay_);
        break;
    }
}

// A file that is already gone is not reported; only a removal that fails is logged.
void PdfPageView::deleteImageFile(const QString& file, const LogService& log) {
    QFile picture(file);
    if (picture.exists() && !picture.remove()) {
        log.w(QStringLiteral("Failed to delete page image file: ") + picture.errorString());
    }
}

// Clears the old picture, has a new PNG made and loads it. Failures end in the failure box and do
// not leave the coroutine from the drawing part. Several calls may overlap across the wait; only
// the latest one may change the view.
QCoro::Task<void> PdfPageView::renderPage() {
    const QPointer<PdfPageView> self(this);
    // If render 1 is waiting when Retry starts render 2, the counter stands at 2 when render 1
    // wakes up; 1 no longer matches, so it deletes its own file and leaves.
    const int generation = ++renderGeneration_;
    isLoading_ = true;
    error_.reset();
    decodeFailed_ = false;
    overlay_->setImage(QImage());
    // imageFile_ is emptied before the file is deleted, so the view does not name a picture that
    // no longer exists.
    if (const std::optional<QString> previous = std::exchange(imageFile_, std::nullopt)) {
        deleteImageFile(*previous, *log_);
    }
    refresh();

    // What the render needs after a wait is held here: the view may be gone.
    const std::shared_ptr<ThumbnailRenderer> renderer = renderer_;
    const PdfRasterHandle document = inputs_.document;
    const QString filePath = inputs_.filePath;
    const int pageIndex = inputs_.pageIndex;
    const LogService* log = log_;
    // Declared outside the try block so that the handler can remove a partly written file.
    QString output;
    try {
        output = ThumbnailFolder::newFile(QStringLiteral("pdf_preview_%1_%2_XXXXXX.png").arg(pageIndex).arg(generation));
        if (renderer->isAvailable()) {
            auto rendering = renderer->renderPageToPng(kHelperDpi, filePath, output, pageIndex);
            co_await std::move(rendering);
            // The size reads as 0 for a missing file as well as for an empty one, so this one test
            // covers both.
            if (QFileInfo(output).size() <= 0) {
                throw std::runtime_error("PDF renderer did not produce a preview image");
            }
        } else {
            log->w(QStringLiteral("The PDF helper is not installed; drawing page %1 in process").arg(pageIndex));
            if (!document) {
                throw std::runtime_error("PDF renderer returned no preview image");
            }
            const QSizeF points = document->pageSize(pageIndex);
            double scale = kFallbackPixelsPerPoint;
            // Limits the pixel count. A 612 by 792 page at 2 pixels per point has 1,938,816 pixels
            // and passes. A 7200 by 7200 page would have 207,360,000, so its scale drops to about
            // 0.878, or roughly 6325 pixels a side. The square root is needed because the scale
            // applies to both sides.
            const double pixels = points.width() * points.height() * scale * scale;
            if (pixels > kMaxFallbackPixels) {
                scale *= std::sqrt(kMaxFallbackPixels / pixels);
            }
            // A very thin page could round to 0 pixels on one side, which render() refuses, so
            // each side is at least 1.
            const QSize size(std::max(1, int(std::lround(points.width() * scale))),
                             std::max(1, int(std::lround(points.height() * scale))));
            const QImage image = document->render(pageIndex, size);
            if (image.isNull()) {
                throw std::runtime_error("PDF renderer returned no preview image");
            }
            QFile file(output);
            // The flush is checked as well, because a full disk may show up only when buffered
            // data is written out. The file closes at the end of this block, before the picture is
            // read back.
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || !image.save(&file, "PNG") || !file.flush()) {
                throw std::runtime_error(("Could not write the page image: " + file.errorString()).toStdString());
            }
        }
    } catch (const std::exception& error) {
        log->e(QStringLiteral("Failed to render PDF page %1: %2").arg(pageIndex).arg(failureTextOf(error)));
        // The name is still empty if making the file was itself what failed.
        if (!output.isEmpty()) {
            QFile::remove(output);
        }
        // A stale render still logs and removes its file, but the state now belongs to a newer
        // one.
        if (self && self->renderGeneration_ == generation) {
            self->isLoading_ = false;
            self->error_ = kDrawFailure;
            self->refresh();
        }
        co_return;
    }
    if (!self || self->renderGeneration_ != generation) {
        QFile::remove(output);  // a newer render or the view's end made this one stale
        co_return;
    }
    // From here on the view owns the file; the next render or the destructor deletes it.
    self->imageFile_ = output;
    const QImage image(output);
    // A file that cannot be decoded is kept as imageFile_, which is how failureText() tells a
    // display failure from a drawing failure.
    self->decodeFailed_ = image.isNull();
    self->overlay_->setImage(image);
    self->isLoading_ = false;
    self->refresh();
}

}  // namespace tressel
