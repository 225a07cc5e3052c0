/*
 * Lets the user mark rectangles on the pages of a PDF and hands them to a callback given by the
 * caller. The first show starts loadPdf, which reads and checks the file in the background and
 * opens the rasteriser; showPage then builds a PdfPageView for the current page alone. New marks
 * arrive in addRedaction, which files them by page and in a history that undo walks backwards,
 * while clearAll moves both into a snapshot that can be restored. State changes end in refresh,
 * which updates the widgets and rebuilds the summary. The coroutines hold a QPointer to the screen
 * and test it after a wait before they touch the screen again.
 */
#include "viewers/pdf_redaction_screen.h"

#include "foundation/name_helpers.h"
#include "pdf/pdf_file_helpers.h"
#include "pdf/pdf_redaction_service.h"
#include "shell/barrier_dialog.h"
#include "sealing/guarded_worker.h"
#include "shell/route_observer.h"
#include "shell/snack_bar.h"
#include "shell/theme.h"
#include "viewers/thumbnail_source.h"
#include "viewers/view_parts.h"

#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <stdexcept>

namespace tressel {

namespace {

constexpr std::chrono::milliseconds kBarDuration(4000);
// The sideways distance a browsing drag must cover to turn the page; exactly 48 is enough.
constexpr double kSwipeDistance = 48;
// 8.5 by 11 inches at 72 points per inch; pageSizeOf() falls back on it for a page whose size is
// not known.
const QSizeF kLetter(612, 792);

// Empties a layout, including the layouts nested in it. It takes item 0 each time because the
// remaining items move up.
void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // The widget may be the button whose click led here: it goes
            // once the click is over, and is no longer a child meanwhile.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        } else if (QLayout* inner = item->layout()) {
            clearLayout(inner);
        }
        // For a widget this frees only the layout's wrapper. For a nested layout the item is the
        // layout itself, already emptied by the recursive call, and a stretch goes here too.
        delete item;
    }
}

QLabel* colouredLabel(const QString& text, TextStyle style, QRgb colour, const QString& key = {}) {
    QLabel* label = styledLabel(text, style, key);
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(cssColor(colour)));
    return label;
}

QIcon dotIcon(bool filled) {
    QPixmap pixmap(12, 12);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(filled ? palette::accent : palette::muted), 1.5));
    painter.setBrush(filled ? QColor(palette::accent) : QColor(Qt::transparent));
    painter.drawEllipse(QRectF(2, 2, 8, 8));
    return QIcon(pixmap);
}

// The lock of "Tressel only" and the page of "Readable PDF".
QIcon formatIcon(PdfRedactionFormat format) {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(palette::ink), 1.4));
    if (format == PdfRedactionFormat::fullyBaked) {
        painter.drawRoundedRect(QRectF(3, 7, 10, 7), 1.5, 1.5);
        // Qt counts arc angles in sixteenths of a degree, so 180 * 16 is a half circle: the
        // shackle over the lock's body.
        painter.drawArc(QRectF(5, 2, 6, 9), 0, 180 * 16);
    } else {
        painter.drawPolygon(QPolygonF({QPointF(4, 2), QPointF(10, 2), QPointF(13, 5), QPointF(13, 14), QPointF(4, 14)}));
        painter.drawLine(QPointF(6, 8), QPointF(11, 8));
        painter.drawLine(QPointF(6, 11), QPointF(11, 11));
    }
    return QIcon(pixmap);
}

// A small document outline: the failure view's symbol.
class DocumentIcon : public QWidget {
public:
    DocumentIcon() { setFixedSize(40, 48); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(palette::muted), 2));
        QPolygonF outline({QPointF(6, 3), QPointF(26, 3), QPointF(36, 13), QPointF(36, 45), QPointF(6, 45)});
        painter.drawPolygon(outline);
        painter.drawPolyline(QPolygonF({QPointF(26, 3), QPointF(26, 13), QPointF(36, 13)}));
        painter.setPen(QPen(QColor(palette::error), 2));
        painter.drawLine(QPointF(14, 24), QPointF(28, 36));
        painter.drawLine(QPointF(28, 24), QPointF(14, 36));
    }
};

// The stretches above and below share the spare height equally. The child becomes part of the
// returned box, which the caller has to place in a layout or stack.
QWidget* centred(QWidget* child) {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->addStretch();
    column->addWidget(child, 0, Qt::AlignCenter);
    column->addStretch();
    return box;
}

// This text goes to the log; the screen itself shows the fixed kLoadFailure wording.
QString errorText(const std::exception& error) {
    if (const auto* tool = dynamic_cast<const PdfRedactToolException*>(&error)) {
        return tool->toString();
    }
    return QString::fromUtf8(error.what());
}

// What the background step hands back. The layout was read from these very bytes, so the two
// belong together.
struct LoadedPdf {
    QByteArray bytes;
    PdfPageLayout layout;
};

}  // namespace

// ---- derived texts ----

QString PdfRedactionScreen::formatHeader(const QByteArray& bytes) {
    if (bytes.isEmpty()) {
        return QStringLiteral("<empty>");
    }
    QStringList parts;
    // At most four bytes, each as two hex digits: a file that starts with %PDF gives "25 50 44
    // 46", and a two-byte file gives two pairs.
    for (qsizetype i = 0; i < std::min<qsizetype>(4, bytes.size()); ++i) {
        // The cast to quint8 matters for bytes of 0x80 and above: a signed char would turn
        // negative and print as a long run of f digits.
        parts << QStringLiteral("%1").arg(quint8(bytes[i]), 2, 16, QLatin1Char('0'));
    }
    return parts.join(QLatin1Char(' '));
}

bool PdfRedactionScreen::looksLikePdf(const QByteArray& bytes) {
    // The signature has to stand at the very first byte; a file with anything in front of it is
    // refused.
    return bytes.size() >= 4 && bytes.startsWith("%PDF");
}

QString PdfRedactionScreen::formatTTL(const QString& ttl) { return expiryText(ttl); }

QString PdfRedactionScreen::openersText(const QList<PermissionEntry>& entries, const QString& direction) {
    QStringList names;
    // Names appear in the order of the entries, and each appears once even if several entries
    // share it. The direction must match exactly; this screen asks for "+" and for "-".
    for (const PermissionEntry& entry : entries) {
        if (entry.direction() == direction && !names.contains(entry.displayName())) {
            names << entry.displayName();
        }
    }
    return names.join(QStringLiteral(", "));
}

QString PdfRedactionScreen::displayFileName() const {
    return inputs_.displayName.isEmpty() ? QFileInfo(inputs_.file).fileName() : inputs_.displayName;
}

QString PdfRedactionScreen::outputFileName(const QString& displayName, PdfRedactionFormat format) {
    QString base = displayName;
    // Only one ending is removed, in upper or lower case. "Report.PDF" becomes "Report.vovi.pdf"
    // for the dudIvivd format and "Report.pdf.vovi" otherwise; a name without the ending is kept
    // whole.
    if (base.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive)) {
        base.chop(4);
    }
    return base + (format == PdfRedactionFormat::dudIvivd ? QStringLiteral(".vovi.pdf") : QStringLiteral(".pdf.vovi"));
}

QString PdfRedactionScreen::outputFileName() const { return outputFileName(displayFileName(), selectedFormat_); }

// ---- construction ----

PdfRedactionScreen::PdfRedactionScreen(Inputs inputs, Services services, QWidget* parent)
    : QWidget(parent),
      inputs_(std::move(inputs)),
      renderer_(services.renderer ? std::move(services.renderer) : PdfPageView::defaultRenderer()),
      log_(services.log ? services.log : &log()),
      selectedFormat_(inputs_.initialFormat.value_or(PdfRedactionFormat::fullyBaked)) {
    setObjectName(QStringLiteral("pdf_redaction_screen"));
    // The screen needs the focus itself to receive its keyboard shortcuts.
    setFocusPolicy(Qt::StrongFocus);
    setProperty("surface", QStringLiteral("scaffold"));
    // A plain QWidget subclass does not paint a style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(24, 16, 24, 16);
    column_ = new QWidget;
    column_->setMaximumWidth(kMaxColumn);
    outer->addWidget(column_);
    auto* column = new QVBoxLayout(column_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    // The three parts must exist before refresh() runs, since it writes to widgets from each of
    // them. The file is not touched here: loading waits for the first show.
    buildHeader(column);
    buildToolbar(column);
    buildBody(column);
    refresh();
}

PdfRedactionScreen::~PdfRedactionScreen() {
    ++loadGeneration_;  // a load still running closes what it opened
    // The view goes before this screen gives up its own hold on the document, and its callback,
    // which points at this screen, goes with it.
    delete pageView_;   // its picture goes at once
    pageView_ = nullptr;
    document_.reset();
}

void PdfRedactionScreen::buildHeader(QVBoxLayout* column) {
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("pdf_redaction_header"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    backButton_ = new QPushButton(QStringLiteral("‹ Duzi setup"));
    backButton_->setObjectName(QStringLiteral("pdf_back_button"));
    setButtonKind(backButton_, ButtonKind::text);
    // Without a way back the button stays visible but cannot be pressed.
    backButton_->setEnabled(bool(inputs_.onBack));
    connect(backButton_, &QPushButton::clicked, this, [this] { leave(false); });
    row->addWidget(backButton_, 0, Qt::AlignTop);

    // True only if the caller fixed the readable format. An empty initialFormat compares unequal,
    // so the titles keep the general wording even when that format is picked later.
    const bool readable = inputs_.initialFormat == PdfRedactionFormat::dudIvivd;
    auto* titles = new QWidget;
    auto* titleColumn = new QVBoxLayout(titles);
    titleColumn->setContentsMargins(0, 0, 0, 0);
    titleColumn->setSpacing(4);
    title_ = styledLabel(readable ? QStringLiteral("Mark areas to hide") : QStringLiteral("Protect PDF areas"),
                         TextStyle::title, QStringLiteral("pdf_redaction_title"));
    subtitle_ = styledLabel(
        readable ? QStringLiteral("The PDF stays readable; allowed Tressel users can recover the original.")
                 : QStringLiteral("Mark the areas that should be separated into protected layers inside the Vovi."),
        TextStyle::bodySmall, QStringLiteral("pdf_redaction_subtitle"));
    subtitle_->setWordWrap(true);
    titleColumn->addWidget(title_);
    titleColumn->addWidget(subtitle_);

    fileBox_ = new QWidget;
    auto* fileRow = new QHBoxLayout(fileBox_);
    fileRow->setContentsMargins(0, 0, 0, 0);
    fileRow->setSpacing(8);
    fileName_ = styledLabel(QString(), TextStyle::labelLarge, QStringLiteral("pdf_file_name"));
    // The small minimum lets a long name give way in a narrow window; layoutBody() shortens the
    // text, and the tooltip keeps it in full.
    fileName_->setMinimumWidth(40);
    fileName_->setToolTip(displayFileName());
    fileRow->addWidget(fileName_, 1);
    changeButton_ = new QPushButton(QStringLiteral("Change"));
    changeButton_->setObjectName(QStringLiteral("pdf_change_file_button"));
    setButtonKind(changeButton_, ButtonKind::secondary);
    connect(changeButton_, &QPushButton::clicked, this, [this] { changeFile(); });
    fileRow->addWidget(changeButton_);

    // A QBoxLayout, because its direction can change: layoutBody() puts the file name below the
    // titles when the window is narrow.
    headerRow_ = new QBoxLayout(QBoxLayout::LeftToRight);
    headerRow_->setSpacing(12);
    headerRow_->addWidget(titles, 1);
    headerRow_->addWidget(fileBox_, 0);
    row->addLayout(headerRow_, 1);
    column->addWidget(header);
}

void PdfRedactionScreen::buildToolbar(QVBoxLayout* column) {
    toolbar_ = new QWidget;
    toolbar_->setObjectName(QStringLiteral("pdf_redaction_toolbar"));
    toolbarGrid_ = new QGridLayout(toolbar_);
    toolbarGrid_->setContentsMargins(0, 0, 0, 0);
    toolbarGrid_->setHorizontalSpacing(8);
    toolbarGrid_->setVerticalSpacing(8);

    modeButton_ = new QPushButton;
    modeButton_->setObjectName(QStringLiteral("pdf_mark_mode_control"));
    // A click flips the button's own checked state first; refresh() then sets it from drawMode_,
    // which is what counts.
    modeButton_->setCheckable(true);
    modeButton_->setToolTip(QStringLiteral("Toggle marking mode (Ctrl+S)"));
    setButtonKind(modeButton_, ButtonKind::secondary);
    connect(modeButton_, &QPushButton::clicked, this, [this] { toggleDrawMode(); });

    toolbarDivider_ = dividerLine();
    toolbarDivider_->setFixedSize(1, 24);
    toolbarDivider_->setStyleSheet(QStringLiteral("QFrame { background: %1; border: none; }").arg(cssColor(palette::line)));

    undoButton_ = new QPushButton(QStringLiteral("Undo"));
    undoButton_->setObjectName(QStringLiteral("pdf_undo_button"));
    setButtonKind(undoButton_, ButtonKind::secondary);
    connect(undoButton_, &QPushButton::clicked, this, [this] { undo(); });

    clearButton_ = new QPushButton(QStringLiteral("Clear"));
    clearButton_->setObjectName(QStringLiteral("pdf_clear_button"));
    setButtonKind(clearButton_, ButtonKind::secondary);
    connect(clearButton_, &QPushButton::clicked, this, [this] { clearAll(); });

    badge_ = plainLabel(QString(), QStringLiteral("pdf_marked_count"));
    badge_->setAlignment(Qt::AlignCenter);

    // The toolbar has this button only when the caller fixed the readable format. That is the case
    // in which buildBody() makes no summary panel, so the screen has one duzi button, here or in
    // the panel.
    if (inputs_.initialFormat == PdfRedactionFormat::dudIvivd) {
        toolbarDuzi_ = new QPushButton(QStringLiteral("Dudiviv PDF"));
        toolbarDuzi_->setObjectName(QStringLiteral("pdf_duzi_button"));
        setButtonKind(toolbarDuzi_, ButtonKind::primaryCompact);
        connect(toolbarDuzi_, &QPushButton::clicked, this, [this] { duzi(); });
    }
    layoutToolbar();
    column->addWidget(toolbar_);
}

// Arranges the same widgets for either width. The old arrangement has to be taken apart completely
// first, as the two use different cells and nested rows.
void PdfRedactionScreen::layoutToolbar() {
    for (QWidget* widget : {static_cast<QWidget*>(modeButton_), toolbarDivider_, static_cast<QWidget*>(undoButton_),
                            static_cast<QWidget*>(clearButton_), static_cast<QWidget*>(badge_),
                            static_cast<QWidget*>(toolbarDuzi_)}) {
        // toolbarDuzi_ is null unless the format was fixed to the readable one.
        if (widget) {
            toolbarGrid_->removeWidget(widget);
        }
    }
    // What is left are the nested rows of the narrow form. Deleting them frees the layouts but not
    // the widgets, which still belong to the toolbar.
    while (QLayoutItem* item = toolbarGrid_->takeAt(0)) {
        delete item;
    }
    // A column's stretch outlives the items in it, so the 1 that the wide form gives column 4
    // would otherwise still shape the narrow one.
    for (int c = 0; c < 8; ++c) {
        toolbarGrid_->setColumnStretch(c, 0);
    }
    if (toolbarWide_) {
        toolbarGrid_->addWidget(modeButton_, 0, 0);
        toolbarGrid_->addWidget(toolbarDivider_, 0, 1);
        toolbarGrid_->addWidget(undoButton_, 0, 2);
        toolbarGrid_->addWidget(clearButton_, 0, 3);
        // Column 4 holds nothing and takes the spare width, which pushes the badge and the button
        // after it to the right edge.
        toolbarGrid_->setColumnStretch(4, 1);
        toolbarGrid_->addWidget(badge_, 0, 5);
        if (toolbarDuzi_) {
            toolbarGrid_->addWidget(toolbarDuzi_, 0, 6);
        }
        toolbarDivider_->show();
    } else {
        // The narrow form has two rows: the controls centred in the first, the badge and button
        // pushed right in the second. The divider has no place here and is hidden, because it
        // remains a child of the toolbar.
        auto* controls = new QHBoxLayout;
        controls->addStretch();
        controls->addWidget(modeButton_);
        controls->addWidget(undoButton_);
        controls->addWidget(clearButton_);
        controls->addStretch();
        toolbarGrid_->addLayout(controls, 0, 0, 1, 3);
        auto* trailing = new QHBoxLayout;
        trailing->addStretch();
        trailing->addWidget(badge_);
        if (toolbarDuzi_) {
            trailing->addWidget(toolbarDuzi_);
        }
        toolbarGrid_->addLayout(trailing, 1, 0, 1, 3);
        toolbarDivider_->hide();
    }
}

QWidget* PdfRedactionScreen::buildFailureView() {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("pdf_load_failure"));
    auto* box = new QWidget;
    box->setFixedWidth(420);
    auto* column = new QVBoxLayout(box);
    column->setSpacing(10);
    column->addWidget(new DocumentIcon, 0, Qt::AlignHCenter);
    QLabel* title = styledLabel(QStringLiteral("This PDF couldn't be prepared"), TextStyle::title,
                                QStringLiteral("pdf_load_failure_title"));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    QLabel* text = styledLabel(kLoadFailure, TextStyle::bodyMedium, QStringLiteral("pdf_load_failure_text"));
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    column->addWidget(text);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* retry = new QPushButton(QStringLiteral("Retry"));
    retry->setObjectName(QStringLiteral("pdf_retry_button"));
    setButtonKind(retry, ButtonKind::primaryCompact);
    connect(retry, &QPushButton::clicked, this, [this] { loadPdf(); });
    buttons->addWidget(retry);
    // The label and the action both follow this flag, which is captured when the view is built, so
    // the button does what it says. With neither callback set, a click does nothing.
    const bool canChange = bool(inputs_.onChangeFile);
    auto* other = new QPushButton(canChange ? QStringLiteral("Change file") : QStringLiteral("Back"));
    other->setObjectName(QStringLiteral("pdf_failure_change_button"));
    setButtonKind(other, ButtonKind::secondary);
    connect(other, &QPushButton::clicked, this, [this, canChange] {
        if (canChange) {
            inputs_.onChangeFile();
        } else if (inputs_.onBack) {
            inputs_.onBack();
        }
    });
    buttons->addWidget(other);
    buttons->addStretch();
    column->addLayout(buttons);
    auto* outer = new QVBoxLayout(view);
    outer->addStretch();
    outer->addWidget(box, 0, Qt::AlignHCenter);
    outer->addStretch();
    return view;
}

void PdfRedactionScreen::buildBody(QVBoxLayout* column) {
    body_ = new QStackedWidget;
    body_->setObjectName(QStringLiteral("pdf_redaction_body"));
    loadingView_ = centred(new LoadingRing(32));
    loadingView_->setObjectName(QStringLiteral("pdf_loading"));
    body_->addWidget(loadingView_);
    failureView_ = buildFailureView();
    body_->addWidget(failureView_);

    documentScroll_ = new QScrollArea;
    documentScroll_->setObjectName(QStringLiteral("pdf_document_scroll"));
    // The document area fills the viewport and scrolls only once its minimum height, set in
    // layoutBody(), exceeds it.
    documentScroll_->setWidgetResizable(true);
    documentScroll_->setFrameShape(QFrame::NoFrame);
    documentScroll_->setFocusPolicy(Qt::NoFocus);  // the page is the Tab stop, with its ring
    documentScroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    documentArea_ = new QWidget;
    documentArea_->setObjectName(QStringLiteral("pdf_document_area"));
    documentRow_ = new QBoxLayout(QBoxLayout::LeftToRight, documentArea_);
    documentRow_->setContentsMargins(0, 0, 0, 0);
    documentRow_->setSpacing(16);

    documentPanel_ = new QWidget;
    documentPanel_->setObjectName(QStringLiteral("pdf_document_panel"));
    QVBoxLayout* panelColumn = cardColumn(documentPanel_, QStringLiteral("pdf_document_panel"), QMargins(12, 12, 12, 12));
    panelColumn->setSpacing(8);
    hint_ = styledLabel(QStringLiteral("Drag to mark an area. By keyboard: Tab to the page, move the outline with "
                                       "the arrows, size it with Shift and the arrows, mark it with Enter."),
                        TextStyle::bodySmall, QStringLiteral("pdf_draw_hint"));
    hint_->setWordWrap(true);
    hint_->setAlignment(Qt::AlignCenter);
    hint_->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 4px; padding: 4px; }")
                             .arg(cssColor(palette::sand)));
    panelColumn->addWidget(hint_);
    pager_ = new QWidget;
    pager_->setObjectName(QStringLiteral("pdf_pager"));
    // While browsing, the page leaves mouse presses unaccepted, so they pass up to the pager,
    // where eventFilter() reads them as swipes.
    pager_->installEventFilter(this);
    pagerLayout_ = new QVBoxLayout(pager_);
    pagerLayout_->setContentsMargins(0, 0, 0, 0);
    pagerLoading_ = centred(new LoadingRing(32));
    // The spinner stays in this layout for good; showPage() hides it when a page view takes the
    // room and shows it when there is no document.
    pagerLayout_->addWidget(pagerLoading_);
    panelColumn->addWidget(pager_, 1);

    auto* navigation = new QHBoxLayout;
    previousButton_ = new QPushButton(QStringLiteral("‹ Previous"));
    previousButton_->setObjectName(QStringLiteral("pdf_previous_page_button"));
    setButtonKind(previousButton_, ButtonKind::secondary);
    // No range test is needed here, as goToPage() ignores a number outside the document.
    connect(previousButton_, &QPushButton::clicked, this, [this] { goToPage(currentPage_ - 1); });
    nextButton_ = new QPushButton(QStringLiteral("Next ›"));
    nextButton_->setObjectName(QStringLiteral("pdf_next_page_button"));
    setButtonKind(nextButton_, ButtonKind::secondary);
    connect(nextButton_, &QPushButton::clicked, this, [this] { goToPage(currentPage_ + 1); });
    pageLabel_ = styledLabel(QString(), TextStyle::labelSmall, QStringLiteral("pdf_page_label"));
    pageLabel_->setAlignment(Qt::AlignCenter);
    navigation->addWidget(previousButton_);
    navigation->addStretch();
    navigation->addWidget(pageLabel_);
    navigation->addStretch();
    navigation->addWidget(nextButton_);
    panelColumn->addLayout(navigation);
    documentRow_->addWidget(documentPanel_, 7);

    // The panel offers the format choice and the duzi button. With the readable format fixed, the
    // toolbar has the button and summary_ stays null, which other methods test for.
    if (inputs_.initialFormat != PdfRedactionFormat::dudIvivd) {
        summary_ = new QWidget;
        summary_->setObjectName(QStringLiteral("pdf_output_panel"));
        summaryColumn_ = cardColumn(summary_, QStringLiteral("pdf_output_panel"), QMargins(16, 16, 16, 16));
        summaryColumn_->setSpacing(8);
        // With 7 to 4, the page gets about 64 percent of the shared width and the summary about 36
        // percent.
        documentRow_->addWidget(summary_, 4);
    }
    documentScroll_->setWidget(documentArea_);
    body_->addWidget(documentScroll_);
    column->addWidget(body_, 1);
}

// Builds the panel's contents anew from the current state on each refresh(), so nothing in it has
// to be updated singly. Pointers to its widgets must not be kept from one refresh to the next.
void PdfRedactionScreen::rebuildSummary() {
    if (!summary_) {
        return;
    }
    clearLayout(summaryColumn_);
    // clearLayout() has just scheduled the old button for deletion, so the pointer must not
    // survive it.
    summaryDuzi_ = nullptr;
    const bool readable = selectedFormat_ == PdfRedactionFormat::dudIvivd;
    const int marked = int(allRedactions().size());
    summaryColumn_->addWidget(styledLabel(QStringLiteral("OUTPUT BEHAVIOR"), TextStyle::caption));
    summaryColumn_->addWidget(styledLabel(readable ? QStringLiteral("One file, two views")
                                                   : QStringLiteral("Protected PDF areas"),
                                          TextStyle::title, QStringLiteral("pdf_output_title")));
    QLabel* lead = styledLabel(
        readable ? QStringLiteral("Dudiviv keeps the safe copy visible and carries the encrypted original inside it.")
                 : QStringLiteral("The marked areas are separated into protected layers inside the Vovi."),
        TextStyle::bodySmall);
    lead->setWordWrap(true);
    summaryColumn_->addWidget(lead);

    // The choice is offered only when the caller left the format open; selectFormat() applies the
    // same rule.
    if (!inputs_.initialFormat) {
        summaryColumn_->addWidget(styledLabel(QStringLiteral("Output format"), TextStyle::labelLarge));
        auto* choice = new QHBoxLayout;
        choice->setSpacing(8);
        const std::pair<PdfRedactionFormat, QString> options[] = {
            {PdfRedactionFormat::fullyBaked, QStringLiteral("Tressel only")},
            {PdfRedactionFormat::dudIvivd, QStringLiteral("Readable PDF")}};
        for (const auto& [format, label] : options) {
            auto* option = new QPushButton(label);
            option->setObjectName(format == PdfRedactionFormat::fullyBaked ? QStringLiteral("pdf_format_tressel_only")
                                                                          : QStringLiteral("pdf_format_readable"));
            option->setCheckable(true);
            option->setChecked(selectedFormat_ == format);
            option->setAccessibleName(label);
            option->setIcon(formatIcon(format));
            setButtonKind(option, selectedFormat_ == format ? ButtonKind::primaryCompact : ButtonKind::secondary);
            // The loop variable is a structured binding, and naming a fresh copy in the capture
            // avoids capturing the binding itself, which older C++ standards do not allow.
            connect(option, &QPushButton::clicked, this, [this, format = format] { selectFormat(format); });
            choice->addWidget(option, 1);
        }
        summaryColumn_->addLayout(choice);
    }

    if (readable) {
        const std::tuple<QString, QString, QString, bool> rows[] = {
            {QStringLiteral("PDF"), QStringLiteral("Opened anywhere"),
             QStringLiteral("Redacted PDF with the marked areas hidden."), false},
            {QStringLiteral("TR"), QStringLiteral("Opened with Tressel"),
             QStringLiteral("Authorized users receive the original PDF."), true}};
        for (const auto& [badgeText, title, text, accent] : rows) {
            auto* row = new QHBoxLayout;
            row->setSpacing(10);
            QLabel* badge = plainLabel(badgeText);
            badge->setFixedSize(32, 32);
            badge->setAlignment(Qt::AlignCenter);
            badge->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 4px; font-weight: 700; "
                                                "font-size: 11px; }")
                                     .arg(cssColor(accent ? palette::accent : palette::sand),
                                          cssColor(accent ? 0xFFFFFFFF : palette::ink)));
            row->addWidget(badge, 0, Qt::AlignTop);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(2);
            QLabel* heading = styledLabel(title, TextStyle::labelLarge);
            texts->addWidget(heading);
            QLabel* line = styledLabel(text, TextStyle::bodySmall);
            line->setWordWrap(true);
            texts->addWidget(line);
            row->addLayout(texts, 1);
            summaryColumn_->addLayout(row);
        }
    }

    auto addFact = [this](const QString& label, const QString& value, bool warning, const QString& key) {
        summaryColumn_->addWidget(styledLabel(label, TextStyle::caption));
        QLabel* text = warning ? colouredLabel(value, TextStyle::bodyMedium, palette::error, key)
                               : styledLabel(value, TextStyle::bodyMedium, key);
        text->setWordWrap(true);
        const QFontMetrics metrics(text->font());
        // Limits the value to three lines and 2 spare pixels, so a long list of names cannot push
        // the button far down: with a line spacing of 20 the limit is 62.
        text->setMaximumHeight(metrics.lineSpacing() * 3 + 2);
        summaryColumn_->addWidget(text);
    };
    const QString openers = openersText(inputs_.permissions, QStringLiteral("+"));
    // An empty list of openers is shown as "Owner only" so the line is not blank; the blocked list
    // below is left out altogether when empty.
    addFact(QStringLiteral("CAN RECOVER ORIGINAL"), openers.isEmpty() ? QStringLiteral("Owner only") : openers, false,
            QStringLiteral("pdf_fact_openers"));
    const QString blocked = openersText(inputs_.permissions, QStringLiteral("-"));
    if (!blocked.isEmpty()) {
        addFact(QStringLiteral("BLOCKED"), blocked, true, QStringLiteral("pdf_fact_blocked"));
    }
    summaryColumn_->addWidget(dividerLine());
    auto addPolicy = [this](const QString& label, const QString& value, const QString& key, bool mono) {
        auto* row = new QHBoxLayout;
        row->addWidget(styledLabel(label, TextStyle::bodySmall));
        row->addStretch();
        QLabel* text = styledLabel(value, mono ? TextStyle::labelSmall : TextStyle::labelLarge, key);
        text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(text);
        summaryColumn_->addLayout(row);
    };
    addPolicy(QStringLiteral("Expires"), formatTTL(inputs_.ttl), QStringLiteral("pdf_policy_expires"), false);
    addPolicy(QStringLiteral("Serve after"), inputs_.serveAfter, QStringLiteral("pdf_policy_serve_after"), false);
    addPolicy(QStringLiteral("Output"), outputFileName(), QStringLiteral("pdf_policy_output"), true);

    // A running job decides the label first, then the chosen format.
    summaryDuzi_ = new QPushButton(isBaking_   ? QStringLiteral("Baking…")
                                   : readable ? QStringLiteral("Dudiviv PDF")
                                              : QStringLiteral("Duzi PDF"));
    summaryDuzi_->setObjectName(QStringLiteral("pdf_duzi_button"));
    setButtonKind(summaryDuzi_, ButtonKind::primary);
    // The same condition as for the toolbar's button: at least one mark and no job running.
    summaryDuzi_->setEnabled(marked > 0 && !isBaking_);
    connect(summaryDuzi_, &QPushButton::clicked, this, [this] { duzi(); });
    summaryColumn_->addWidget(summaryDuzi_);
    if (marked == 0) {
        summaryColumn_->addWidget(colouredLabel(QStringLiteral("Mark at least one area before baking."),
                                                TextStyle::bodySmall, palette::focus, QStringLiteral("pdf_mark_first")));
    }
    QLabel* note = styledLabel(
        readable ? QStringLiteral("Dudiviv works with one PDF at a time. PDFs of 100 MB or more require confirmation.")
                 : QStringLiteral("PDFs of 100 MB or more require confirmation before processing."),
        TextStyle::bodySmall, QStringLiteral("pdf_size_note"));
    note->setWordWrap(true);
    summaryColumn_->addWidget(note);
    // The stretch keeps the contents at the top of a tall panel; clearLayout() removes it again
    // with the rest.
    summaryColumn_->addStretch();
}

// ---- state ----

QList<RedactionArea> PdfRedactionScreen::allRedactions() const {
    // The pages come in the order in which they were first marked, not by page number, and the
    // areas of one page in the order they were drawn.
    QList<RedactionArea> all;
    for (const auto& [page, areas] : redactionsByPage_) {
        all += areas;
    }
    return all;
}

QList<RedactionArea> PdfRedactionScreen::areasOf(int pageIndex) const {
    // A page without marks has no entry and gives an empty list.
    for (const auto& [page, areas] : redactionsByPage_) {
        if (page == pageIndex) {
            return areas;
        }
    }
    return {};
}

QSizeF PdfRedactionScreen::pageSizeOf(int pageIndex) const {
    // The sizes come from the page layout read in the background, while the page count comes from
    // the rasteriser. The index is therefore checked against this list, with kLetter as the
    // fallback.
    return pageIndex >= 0 && pageIndex < pageSizes_.size() ? pageSizes_[pageIndex] : kLetter;
}

void PdfRedactionScreen::forgetClearedRedactions() {
    // The snapshot and its message go together: once a new area is drawn, restoring the old lists
    // would overwrite it.
    if (cleared_) {
        cleared_.reset();
        hideCurrentSnackBar();
    }
}

void PdfRedactionScreen::addRedaction(int pageIndex, const RedactionArea& area) {
    // Runs before the new area is stored, which keeps the rule that both lists are empty as long
    // as a snapshot is held.
    forgetClearedRedactions();
    auto it = std::find_if(redactionsByPage_.begin(), redactionsByPage_.end(),
                           [pageIndex](const auto& entry) { return entry.first == pageIndex; });
    if (it == redactionsByPage_.end()) {
        redactionsByPage_.append({pageIndex, {area}});
    } else {
        it->second.append(area);
    }
    // The history runs across pages, so it notes the page with the area; undo() needs it to find
    // the right list.
    history_.append({pageIndex, area});
    refresh();
}

void PdfRedactionScreen::restoreCleared(const std::shared_ptr<Cleared>& cleared) {
    // The pointers are compared, not the contents, so an Undo that belongs to an older clearing
    // does nothing. The null test is needed too: a vanished snapshot and an empty cleared_ would
    // otherwise count as equal.
    if (!cleared || cleared != cleared_) {
        return;
    }
    redactionsByPage_ = cleared->redactionsByPage;
    history_ = cleared->history;
    // undo() passes cleared_ itself by reference, so this line also empties the argument. The
    // lists must be copied out before it and the argument not read after it.
    cleared_.reset();
    refresh();
}

void PdfRedactionScreen::undo() {
    // A clearing counts as the latest step, so it is undone first. The history is empty at that
    // point, and a further undo takes the restored marks back one at a time.
    if (cleared_) {
        restoreCleared(cleared_);
        return;
    }
    if (history_.isEmpty()) {
        return;
    }
    // The last mark goes even if it lies on another page: after one mark on page 1 and one on page
    // 2, undo removes the one on page 2 whichever page is showing.
    const HistoryEntry last = history_.takeLast();
    auto it = std::find_if(redactionsByPage_.begin(), redactionsByPage_.end(),
                           [&last](const auto& entry) { return entry.first == last.pageIndex; });
    if (it != redactionsByPage_.end()) {
        // The last drawn area of that page is the history's last entry.
        for (qsizetype i = it->second.size() - 1; i >= 0; --i) {
            // The search runs from the end so that the later of two equal areas is removed. Exact
            // comparison works because the history and the page list hold copies of the same
            // numbers.
            const RedactionArea& area = it->second[i];
            if (area.x == last.redaction.x && area.y == last.redaction.y && area.width == last.redaction.width &&
                area.height == last.redaction.height) {
                it->second.removeAt(i);
                break;
            }
        }
        if (it->second.isEmpty()) {
            // Pages without marks are dropped from the list. The iterator is invalid after this
            // and is not used again.
            redactionsByPage_.erase(it);
        }
    }
    refresh();
}

void PdfRedactionScreen::clearAll() {
    // With nothing marked the method leaves at once, so pressing it again does not replace a held
    // snapshot with an empty one.
    if (allRedactions().isEmpty()) {
        return;
    }
    // Both lists are copied before they are emptied. The local pointer ends with this method,
    // which leaves cleared_ as the lasting owner.
    auto cleared = std::make_shared<Cleared>(Cleared{redactionsByPage_, history_});
    cleared_ = cleared;
    redactionsByPage_.clear();
    history_.clear();
    refresh();
    hideCurrentSnackBar();
    QPointer<PdfRedactionScreen> self(this);
    // The message holds the snapshot only weakly: once it was restored or a new area was drawn,
    // lock() gives null and restoreCleared() does nothing. The QPointer covers a message that is
    // still up after the screen has gone.
    std::weak_ptr<Cleared> held = cleared;
    showSnackBar(this, QStringLiteral("All marked areas cleared."), barColor::accent, kBarDuration,
                 QStringLiteral("Undo"), [self, held] {
                     if (self) {
                         self->restoreCleared(held.lock());
                     }
                 });
}

void PdfRedactionScreen::toggleDrawMode() {
    drawMode_ = !drawMode_;
    // A press noted while browsing must not be completed as a swipe after the mode has changed.
    swipeStart_.reset();
    refresh();
}

void PdfRedactionScreen::selectFormat(PdfRedactionFormat format) {
    if (inputs_.initialFormat) {
        return;  // fixed by the caller
    }
    selectedFormat_ = format;
    // This rebuilds the panel that contains the clicked button. clearLayout() defers the deletion,
    // so the button outlives its own click.
    refresh();
}

void PdfRedactionScreen::goToPage(int pageIndex) {
    // Numbers outside the document are ignored, so a swipe on the last page or a step back from
    // the first has no effect.
    if (pageIndex < 0 || pageIndex >= pageCount_ || pageIndex == currentPage_) {
        return;
    }
    currentPage_ = pageIndex;
    // The view for the new page has to exist before refresh(), which passes the marks and the mode
    // to whatever pageView_ points at.
    showPage();
    refresh();
}

void PdfRedactionScreen::changeFile() { leave(true); }

// Asks before marks are lost; without marks it goes straight on. The callbacks come last, since
// they may close this screen.
QCoro::Task<void> PdfRedactionScreen::leave(bool toOtherFile) {
    const qsizetype marked = allRedactions().size();
    if (marked > 0) {
        QPointer<PdfRedactionScreen> self(this);
        // Made before the wait: a temporary of a conditional inside an awaited
        // call is destroyed twice by GCC 12.
        const QString text =
            marked == 1 ? QStringLiteral("The area you marked is not kept when you leave this screen.")
                        : QStringLiteral("The %1 areas you marked are not kept when you leave this screen.").arg(marked);
        const bool drop = co_await askDestructive(this, QStringLiteral("pdf_leave"),
                                                  QStringLiteral("Drop the marked areas?"), text,
                                                  QStringLiteral("Drop areas"));
        // The screen may have been closed while the question was open, so self is tested before
        // any member is used again.
        if (!drop || !self) {
            co_return;
        }
    }
    // Without an onChangeFile callback, a request for another file falls back to going back.
    if (toOtherFile && inputs_.onChangeFile) {
        inputs_.onChangeFile();
    } else if (inputs_.onBack) {
        inputs_.onBack();
    }
}

// ---- loading ----

void PdfRedactionScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Takes the keyboard at once, so the shortcuts work before the user has clicked anything.
    setFocus();
    // Show events come again each time the screen is hidden and shown; the file is loaded for the
    // first one only.
    if (!started_) {
        started_ = true;
        loadPdf();
    }
}

// Reads the file anew and swaps in the new document once it is open. The first show and the Retry
// button both come here, and the generation number decides which of two overlapping loads counts.
QCoro::Task<void> PdfRedactionScreen::loadPdf() {
    const QPointer<PdfRedactionScreen> self(this);
    const int generation = ++loadGeneration_;
    if (isVisible()) {
        isLoading_ = true;
        loadError_.reset();
        refresh();
    }
    // The page view holds its own handle to the document, so dropping document_ alone would not
    // let the old one close. pageView_ must be null afterwards because refresh() tests it.
    document_.reset();
    delete pageView_;
    pageView_ = nullptr;

    // The background step captures only this copy of the path and no pointer to the screen, which
    // may be closed while the step runs.
    const QString path = inputs_.file;
    const LogService* log = log_;
    try {
        auto reading = runInBackground([path] {
            // The size is tested before reading, so a file over the limit is not loaded into
            // memory. A file exactly at the limit is accepted.
            const qint64 size = QFileInfo(path).size();
            if (size > PdfRedactionService::kMaxPdfBytes) {
                throw std::runtime_error(QStringLiteral("PDF too large: %1 bytes (max: %2)")
                                             .arg(size)
                                             .arg(PdfRedactionService::kMaxPdfBytes)
                                             .toStdString());
            }
            LoadedPdf loaded;
            loaded.bytes = readFileBytes(path);
            // A cheap test before the page tree is read. The message carries the path and the
            // first bytes so that the log shows what the file really began with.
            if (!looksLikePdf(loaded.bytes)) {
                throw std::runtime_error(QStringLiteral("Selected file is not a readable PDF. Path: %1; header: %2")
                                             .arg(path, formatHeader(loaded.bytes))
                                             .toStdString());
            }
            // The page tree is walked by qpdf before the rasteriser sees the bytes.
            loaded.layout = readPdfPageLayoutFromBytes(loaded.bytes);
            return loaded;
        });
        LoadedPdf loaded = co_await std::move(reading);
        // The rasteriser belongs to the interface thread, so it is opened here, after the
        // background step, and not inside it.
        auto opening = PdfRasterDocument::open(loaded.bytes);
        PdfRasterHandle document = co_await std::move(opening);
        // If Retry started load 2 while load 1 was waiting, load 1 finds 2 in the counter and
        // leaves the screen to the newer one.
        if (!self || self->loadGeneration_ != generation) {
            co_return;  // the handle closes the document
        }
        self->document_ = std::move(document);
        self->pageCount_ = std::max(1, self->document_->pageCount());
        self->pageSizes_ = loaded.layout.pageSizes;
        // A reload stays on the same page where it can: with index 7 and a file that now has 3
        // pages, the index becomes 2.
        self->currentPage_ = std::min(self->currentPage_, self->pageCount_ - 1);
        self->isLoading_ = false;
        self->loadError_.reset();
        // showPage() reads document_, pageSizes_ and currentPage_, so it comes after they are set;
        // refresh() then reveals the finished page instead of an empty pager.
        self->showPage();
        self->refresh();
    } catch (const std::exception& error) {
        // Logged through the local copy of the pointer, since the screen may no longer exist. The
        // user sees only the general kLoadFailure text.
        log->e(QStringLiteral("Failed to load PDF for redaction: ") + errorText(error));
        if (self && self->loadGeneration_ == generation) {
            self->isLoading_ = false;
            self->loadError_ = kLoadFailure;
            self->refresh();
        }
    }
}

// Replaces the page view with one for currentPage_. Deleting the old view removes its picture file
// and makes a render still under way stale, so there is at most one page view at a time.
void PdfRedactionScreen::showPage() {
    delete pageView_;
    pageView_ = nullptr;
    if (!document_) {
        pagerLoading_->show();
        return;
    }
    pagerLoading_->hide();
    // The callback captures this copy and not currentPage_, so a mark is filed under the page its
    // view was made for.
    const int page = currentPage_;
    PdfPageView::Inputs inputs{document_,  inputs_.file, page, areasOf(page),
                               [this, page](const RedactionArea& area) { addRedaction(page, area); },
                               pageSizeOf(page), drawMode_};
    // The new view starts its render in its constructor. The renderer is shared, so turning pages
    // does not create a new one.
    pageView_ = new PdfPageView(std::move(inputs), {renderer_, log_});
    pagerLayout_->addWidget(pageView_, 1);
}

// ---- duzi ----

QCoro::Task<void> PdfRedactionScreen::duzi() {
    // A second click while a job is running ends here.
    if (isBaking_) {
        co_return;
    }
    // The list is taken before the wait, so the job works on the marks as they were at the click.
    const QList<RedactionArea> areas = allRedactions();
    if (areas.isEmpty()) {
        showSnackBar(this, QStringLiteral("Please mark at least one area to redact"), barColor::refusal, kBarDuration);
        co_return;
    }
    isBaking_ = true;
    // Shows "Baking…" and greys out the button before the wait begins.
    refresh();
    const QPointer<PdfRedactionScreen> self(this);
    const LogService* log = log_;
    // The copy lives in this coroutine, so the callable and what it captured stay alive through
    // the wait even if the screen, and inputs_ with it, is destroyed.
    const auto onDuzi = inputs_.onDuzi;
    bool done = false;
    try {
        // Without a callback done stays false, and the run ends like a failed one.
        if (onDuzi) {
            auto running = onDuzi(PdfRedactionSubmission(areas, inputs_.permissions, selectedFormat_));
            done = co_await std::move(running);
        }
    } catch (const std::exception& error) {
        // An exception is treated like a result of false: the detail goes to the log and the user
        // gets the fixed message below.
        log->e(QStringLiteral("PDF redaction duzi failed"), error);
        done = false;
    }
    if (!self) {
        co_return;
    }
    if (done) {
        // On success isBaking_ stays set, so the button remains disabled while the screen closes.
        completeOwningRoute(self, true);
        co_return;
    }
    // After a failure the marks are still there and the button works again, so the user can simply
    // retry.
    self->isBaking_ = false;
    self->refresh();
    showSnackBar(self, kDuziFailure, barColor::error, kBarDuration);
}

// ---- input ----

void PdfRedactionScreen::keyPressEvent(QKeyEvent* event) {
    // The keypad flag is ignored. What remains must be Ctrl or Meta alone, so Ctrl+Shift+Z does
    // not undo.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (modifiers == Qt::ControlModifier || modifiers == Qt::MetaModifier) {
        if (event->key() == Qt::Key_Z) {
            undo();
            event->accept();
            return;
        }
        if (event->key() == Qt::Key_S) {
            toggleDrawMode();
            event->accept();
            return;
        }
    }
    // Other keys keep their usual handling and may reach the parent widgets.
    QWidget::keyPressEvent(event);
}

bool PdfRedactionScreen::eventFilter(QObject* watched, QEvent* event) {
    // In marking mode nothing is intercepted, because the drag then belongs to the page's overlay.
    if (watched == pager_ && !drawMode_) {
        // Browsing: a horizontal drag across the page turns it.
        if (event->type() == QEvent::MouseButtonPress) {
            swipeStart_ = static_cast<QMouseEvent*>(event)->position();
            return true;
        }
        if (event->type() == QEvent::MouseButtonRelease && swipeStart_) {
            // Measured from the press: from x 300 to x 240 gives -60, which is at or beyond -48
            // and shows the next page; a move of 30 either way turns nothing. Vertical movement is
            // not considered.
            const double dx = static_cast<QMouseEvent*>(event)->position().x() - swipeStart_->x();
            // The start is cleared before the page turns, so one press turns at most one page.
            swipeStart_.reset();
            if (dx <= -kSwipeDistance) {
                goToPage(currentPage_ + 1);
            } else if (dx >= kSwipeDistance) {
                goToPage(currentPage_ - 1);
            }
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void PdfRedactionScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutBody();
}

void PdfRedactionScreen::layoutBody() {
    // The column may have no width before the first layout pass; the screen's own width stands in
    // until then.
    const int available = column_->width() > 0 ? std::min(column_->width(), kMaxColumn) : width();
    const bool wide = available >= kWideLayout;
    headerRow_->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    const bool toolbarWide = toolbar_->width() >= kWideToolbar || available >= kWideToolbar;
    // The toolbar is rearranged only when the form changes, as this method runs on each resize and
    // each refresh.
    if (toolbarWide != toolbarWide_) {
        toolbarWide_ = toolbarWide;
        layoutToolbar();
    }
    bodyWide_ = wide;
    if (summary_) {
        documentRow_->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
        // The 7 to 4 shares apply only side by side. Stacked, both factors are 0, so the height
        // follows the contents and the minimum set below.
        documentRow_->setStretchFactor(documentPanel_, wide ? 7 : 0);
        documentRow_->setStretchFactor(summary_, wide ? 4 : 0);
        const int height = documentScroll_->viewport()->height();
        // Stacked, the page keeps 70 percent of the visible height but at least 520: a viewport of
        // 900 gives 630, while one of 600 would give 420 and so gets 520. The scroll area takes up
        // the excess.
        documentPanel_->setMinimumHeight(wide ? 0 : std::max(520, int(height * 0.7)));
    } else {
        documentPanel_->setMinimumHeight(0);
    }
    // The name gets 360 pixels in the wide form. In the narrow one it gets the available width
    // less 120, but at least 80: 500 available leaves 380.
    fileName_->setText(fileName_->fontMetrics().elidedText(displayFileName(), Qt::ElideRight,
                                                             std::max(80, wide ? 360 : available - 120)));
}

// Writes the whole state into the widgets, so the methods that change state need no knowledge of
// single widgets. It can be repeated without harm and does not load or render anything.
void PdfRedactionScreen::refresh() {
    const int marked = int(allRedactions().size());
    modeButton_->setChecked(drawMode_);
    const QString mode = drawMode_ ? QStringLiteral("Marking areas") : QStringLiteral("Browse pages");
    modeButton_->setText(mode);
    modeButton_->setIcon(dotIcon(drawMode_));
    modeButton_->setAccessibleName(mode);
    // Right after a clearing the history is empty, yet undo can still bring the marks back, so a
    // held snapshot enables the button too.
    undoButton_->setEnabled(!history_.isEmpty() || cleared_);
    clearButton_->setEnabled(marked > 0);
    badge_->setText(QStringLiteral("%1 MARKED").arg(marked));
    badge_->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 10px; padding: 3px 10px; "
                                         "font-weight: 700; font-size: 11px; }")
                              .arg(cssColor(marked > 0 ? 0xFFDCEFE2 : palette::sand),
                                   cssColor(marked > 0 ? palette::success : palette::muted)));
    if (toolbarDuzi_) {
        toolbarDuzi_->setText(isBaking_ ? QStringLiteral("Baking…") : QStringLiteral("Dudiviv PDF"));
        toolbarDuzi_->setEnabled(marked > 0 && !isBaking_);
    }
    // Loading is tested before the error, so the spinner takes precedence whenever a load is under
    // way.
    if (isLoading_) {
        body_->setCurrentWidget(loadingView_);
    } else if (loadError_) {
        body_->setCurrentWidget(failureView_);
    } else {
        body_->setCurrentWidget(documentScroll_);
    }
    hint_->setVisible(drawMode_);
    // Pages are counted from 0 inside and from 1 on the label.
    pageLabel_->setText(QStringLiteral("PAGE %1 OF %2").arg(currentPage_ + 1).arg(pageCount_));
    previousButton_->setEnabled(currentPage_ >= 1);
    nextButton_->setEnabled(currentPage_ < pageCount_ - 1);
    // There is no page view while a document is loading or after a load has failed.
    if (pageView_) {
        // This closes the circle for a new mark: the overlay reports it, addRedaction() stores it,
        // and it is painted once it comes back here.
        pageView_->setRedactions(areasOf(currentPage_));
        pageView_->setDrawMode(drawMode_);
    }
    rebuildSummary();
    // Comes last because it sets the direction and sizes for the summary that was just rebuilt,
    // and it also fills in the shortened file name.
    layoutBody();
}

}  // namespace tressel
