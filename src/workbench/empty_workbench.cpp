/*
 * Builds the screen shown while no file is selected: a drop pad above a switchable list of recent
 * files. Clicks and drops travel from the pad, the header and the rows to the callbacks in
 * inputs_, each of which may be empty and is then ignored. The chosen kind, kind_, is shared by
 * the header and the list, and chooseKind keeps both in step with it. New inputs or another kind
 * throw the list's widgets away and build them again, while the pad and the header live as long as
 * the screen. The header positions its two children by hand, so it has to be placed again when
 * their texts change.
 */
#include "workbench/empty_workbench.h"

#include "shell/file_share.h"
#include "shell/marks.h"
#include "shell/theme.h"
#include "workbench/workbench_widgets.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QFile>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSvgRenderer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace tressel {

namespace {

constexpr int kPadMinHeight = 236;
constexpr int kColumnMaxWidth = 960;
// The header's two parts share one row from this width on; at 319 they are stacked.
constexpr int kHeaderBreakpoint = 320;

// Looks beside the executable first and then in the asset folder fixed at build time, so an
// installed copy wins. An empty result means neither place has the file, and the caller has to
// cope with that.
QString assetPath(const QString& relative) {
    for (const QString& candidate : {QCoreApplication::applicationDirPath() + QStringLiteral("/assets/") + relative,
                                     QStringLiteral(TRESSEL_ASSET_DIR "/") + relative}) {
        if (QFile::exists(candidate)) {
            return candidate;
        }
    }
    return QString();
}

// The pad's 48 x 48 file illustration.
class FileIllustration : public QWidget {
public:
    explicit FileIllustration(QWidget* parent = nullptr) : QWidget(parent) {
        setObjectName(QStringLiteral("dropper_file_icon"));
        setFixedSize(48, 48);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // Decoration only: nothing for assistive technology to read.
        setAccessibleName(QString());
        // The picture is parsed once here and only rendered later. With no file found the renderer
        // stays invalid, which paintEvent takes as the sign to draw its own sheet.
        const QString path = assetPath(QStringLiteral("images/file_gold.svg"));
        if (!path.isEmpty()) {
            renderer_.load(path);
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (renderer_.isValid()) {
            renderer_.render(&p, QRectF(rect()));
            return;
        }
        QPainterPath sheet;
        sheet.moveTo(10, 4);
        sheet.lineTo(30, 4);
        sheet.lineTo(40, 14);
        sheet.lineTo(40, 44);
        sheet.lineTo(10, 44);
        sheet.closeSubpath();
        p.setPen(QPen(QColor(palette::amber), 2));
        p.setBrush(QColor(0xFFFBE7C6));
        p.drawPath(sheet);
    }

private:
    QSvgRenderer renderer_;
};

// A one-line label that cuts its text with an ellipsis.
class ElidedLabel : public QWidget {
public:
    ElidedLabel(const QString& text, QRgb colour, bool bold, QWidget* parent = nullptr)
        : QWidget(parent), text_(text), colour_(colour) {
        QFont f = font();
        f.setBold(bold);
        f.setPixelSize(bold ? 14 : 12);
        setFont(f);
        // Ignored makes the layout disregard the full text width from sizeHint, so a long file
        // name cannot widen the row. The label gets whatever width is left and cuts its text to
        // that.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        // Clicks fall through to the RecentTapArea below, so the whole area acts as one button.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(text_), fontMetrics().height()}; }
    QSize minimumSizeHint() const override { return {20, fontMetrics().height()}; }
    // Worked out from the current width on each call, so after a resize the next paint shows more
    // or less of the text with nothing to keep up to date.
    QString shownText() const { return fontMetrics().elidedText(text_, Qt::ElideRight, width()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(QColor(colour_));
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
    }

private:
    QString text_;
    QRgb colour_;
};

// The accent document icon of a recent file.
class DocumentIcon : public QWidget {
public:
    explicit DocumentIcon(QWidget* parent = nullptr) : QWidget(parent) {
        setFixedSize(24, 24);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(palette::accent), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath sheet;
        sheet.moveTo(6, 3);
        sheet.lineTo(14, 3);
        sheet.lineTo(19, 8);
        sheet.lineTo(19, 21);
        sheet.lineTo(6, 21);
        sheet.closeSubpath();
        p.drawPath(sheet);
        p.drawLine(QPointF(14, 3), QPointF(14, 8));
        p.drawLine(QPointF(14, 8), QPointF(19, 8));
        p.drawLine(QPointF(9, 13), QPointF(16, 13));
        p.drawLine(QPointF(9, 17), QPointF(16, 17));
    }
};

// A recent file's tappable area: icon, name, subtitle and, for baked files,
// the word "Open".
class RecentTapArea : public QAbstractButton {
public:
    RecentTapArea(const WorkbenchRecentFile& file, QWidget* parent = nullptr) : QAbstractButton(parent) {
        setObjectName(QStringLiteral("recent_file_open_area_") + file.path);
        // The name and subtitle are painted by child widgets, so the button itself has no text;
        // this gives assistive technology both in one phrase.
        setAccessibleName(file.name + QStringLiteral(", ") + file.subtitle);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(4, 8, 8, 8);
        row->setSpacing(12);
        row->addWidget(new DocumentIcon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* name = new ElidedLabel(file.name, palette::ink, true);
        name->setObjectName(QStringLiteral("recent_file_name"));
        texts->addWidget(name);
        auto* subtitle = new ElidedLabel(file.subtitle, palette::muted, false);
        subtitle->setObjectName(QStringLiteral("recent_file_subtitle"));
        texts->addWidget(subtitle);
        // The texts take all the spare width, which keeps the icon at the left and the word "Open"
        // at the right edge.
        row->addLayout(texts, 1);
        // Rows of received files have a separate "Open" button next to this area (see
        // EmptyWorkbench::row), so the word would appear twice there.
        if (file.kind == WorkbenchRecentKind::baked) {
            auto* open = plainLabel(QStringLiteral("Open"));
            open->setObjectName(QStringLiteral("recent_file_open_word"));
            open->setStyleSheet(QStringLiteral("QLabel { color: %1; font-weight: 600; }").arg(cssColor(palette::accent)));
            open->setAttribute(Qt::WA_TransparentForMouseEvents);
            row->addWidget(open);
        }
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        if (underMouse() || hasFocus()) {
            QPainter p(this);
            p.fillRect(rect(), QColor(palette::sand));
        }
    }
};

QFrame* thinLine() {
    auto* line = new QFrame;
    line->setProperty("divider", true);
    return line;
}

QPushButton* textButton(const QString& text, const QString& key) {
    auto* button = new QPushButton(text);
    button->setObjectName(key);
    button->setCursor(Qt::PointingHandCursor);
    // Keys carry paths, which are no selector: the sheet is the button's own.
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-weight: 600; padding: 8px 12px; }")
                              .arg(cssColor(palette::accent)));
    return button;
}

// A widget's size as a layout would give it: its hint within its limits.
QSize effectiveSize(const QWidget* w) { return w->sizeHint().expandedTo(w->minimumSize()).boundedTo(w->maximumSize()); }

// The header of the list: the kind toggle at the left and the folder button
// at the right end of one row, or under the toggle when narrow.
class RecentHeader : public QWidget {
public:
    // Takes both widgets as children without a layout. Their geometry therefore comes from place()
    // alone, and their sizes from effectiveSize().
    RecentHeader(QWidget* toggle, QWidget* folder, QWidget* parent = nullptr)
        : QWidget(parent), toggle_(toggle), folder_(folder) {
        setObjectName(QStringLiteral("recent_files_header"));
        toggle_->setParent(this);
        folder_->setParent(this);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    bool hasHeightForWidth() const override { return true; }
    // With a toggle 46 high and a folder button 44 high this gives 46 from width 320 on, and 46 +
    // 4 + 44 = 94 below it. The breakpoint and the gap of 4 must match stacked() and place(), or
    // the parts would not fit the height granted.
    int heightForWidth(int width) const override {
        const QSize t = effectiveSize(toggle_);
        const QSize f = effectiveSize(folder_);
        return width >= kHeaderBreakpoint ? std::max(t.height(), f.height()) : t.height() + 4 + f.height();
    }
    QSize sizeHint() const override {
        const QSize t = effectiveSize(toggle_);
        const QSize f = effectiveSize(folder_);
        return {t.width() + 8 + f.width(), std::max(t.height(), f.height())};
    }
    // Width 0 is always below the breakpoint, so this asks for the stacked height, the tallest
    // form the header can take. The width covers the toggle alone because the folder button may go
    // underneath.
    QSize minimumSizeHint() const override { return {effectiveSize(toggle_).width(), heightForWidth(0)}; }
    bool stacked() const { return width() < kHeaderBreakpoint; }

    // Runs on each resize and again from rebuildHeader, since another button text changes the
    // children's sizes without resizing the header itself.
    void place() {
        const QSize t = effectiveSize(toggle_);
        const QSize f = effectiveSize(folder_);
        // This position is final when stacked; in one row the toggle is moved once more to centre
        // it vertically.
        toggle_->setGeometry(0, 0, t.width(), t.height());
        if (!stacked()) {
            const int rowHeight = std::max(t.height(), f.height());
            toggle_->move(0, (rowHeight - t.height()) / 2);
            // Aligned to the right edge and centred on the taller part: in a row 46 high, a button
            // 44 high sits at y = 1.
            folder_->setGeometry(width() - f.width(), (rowHeight - f.height()) / 2, f.width(), f.height());
        } else {
            folder_->setGeometry(width() - f.width(), t.height() + 4, f.width(), f.height());
        }
    }

protected:
    void resizeEvent(QResizeEvent*) override { place(); }

private:
    QWidget* toggle_;
    QWidget* folder_;
};

}  // namespace

// ---- the drop pad ----

DropPad::DropPad(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("file_select_button"));
    setAccessibleName(QStringLiteral("Drop anything here or click to browse"));
    setAcceptDrops(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    auto* backdrop = new ZiraduBackdrop({0.0, 0.55, 0.85}, {0.5, 0.18, 0.0}, this);
    backdrop->setObjectName(QStringLiteral("duzi_pad_ziradu_backdrop"));
    // Created after the backdrop, so it is stacked above it. It belongs to no layout of the pad;
    // resizeEvent gives it its size.
    content_ = new QWidget(this);
    // Lets presses and hovering on the picture and the texts reach the pad, which is the actual
    // button.
    content_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(0);
    // This stretch and the one at the end of the column share the spare height, keeping the
    // content in the middle of a tall pad.
    column->addStretch();
    column->addWidget(new FileIllustration, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    auto* title = plainLabel(QStringLiteral("Drop anything here"));
    title->setObjectName(QStringLiteral("drop_pad_title"));
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 18px; font-weight: 700; }")
                             .arg(cssColor(palette::ink)));
    column->addWidget(title);
    column->addSpacing(6);
    auto* line = plainLabel(QStringLiteral("A file gets baked. A vovi gets opened. We know what to do."));
    line->setObjectName(QStringLiteral("drop_pad_line"));
    line->setAlignment(Qt::AlignCenter);
    // Wrapping makes the content's height depend on its width, which is why heightForWidth asks
    // the layout instead of returning a constant.
    line->setWordWrap(true);
    setTextStyle(line, TextStyle::bodySmall);
    column->addWidget(line);
    column->addStretch();
    connect(this, &QAbstractButton::pressed, this, [this] { setFlag(pressed_, true); });
    connect(this, &QAbstractButton::released, this, [this] { setFlag(pressed_, false); });
}

QSize DropPad::sizeHint() const { return {480, minimumSizeHint().height()}; }

// The height is at least 236 and grows with the content, for instance when a large font makes the
// column 260 high.
QSize DropPad::minimumSizeHint() const {
    return {200, std::max(kPadMinHeight, content_->layout()->sizeHint().height())};
}

// A narrow pad wraps its line of text into more rows. Content that needs 210 still gives 236,
// content that needs 270 at this width gives 270.
int DropPad::heightForWidth(int width) const {
    return std::max(kPadMinHeight, content_->layout()->hasHeightForWidth()
                                       ? content_->layout()->heightForWidth(width)
                                       : content_->layout()->sizeHint().height());
}

// `flag` is a reference to one of the pad's state members. Repainting only on a real change keeps
// repeated events from causing needless paints.
void DropPad::setFlag(bool& flag, bool value) {
    if (flag != value) {
        flag = value;
        update();
    }
}

void DropPad::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool on = active();
    const qreal border = on ? 2.0 : 1.0;
    // A pen is centred on the outline it draws. Moving the box in by half the border, 1 for the
    // active border of 2 and 0.5 for the plain one, keeps the line inside the widget instead of
    // clipped at its edge.
    const QRectF box = QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
    p.setBrush(QColor(on ? 0xFFF6E6D2 : 0xFFFDFAF4));
    QPen pen(QColor(on ? palette::accent : palette::line), border, Qt::DotLine);
    p.setPen(pen);
    p.drawRoundedRect(box, 6, 6);
}

void DropPad::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    // The content is not managed by a layout of the pad, so without this line it would keep its
    // old size and no longer be centred.
    content_->setGeometry(rect());
}

void DropPad::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    // Hover, focus, press and drag each have their own flag, so the end of one state does not
    // clear another that still holds.
    setFlag(hovering_, true);
}

void DropPad::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    setFlag(hovering_, false);
}

void DropPad::focusInEvent(QFocusEvent* event) {
    QAbstractButton::focusInEvent(event);
    setFlag(focused_, true);
}

void DropPad::focusOutEvent(QFocusEvent* event) {
    QAbstractButton::focusOutEvent(event);
    setFlag(focused_, false);
}

void DropPad::dragEnterEvent(QDragEnterEvent* event) {
    // Only a drag that carries URLs is accepted; Qt delivers no drop to a widget that refused the
    // enter event. Whether the URLs are local files is sorted out at the drop.
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
        setFlag(dragging_, true);
    } else {
        event->ignore();
    }
}

void DropPad::dragLeaveEvent(QDragLeaveEvent* event) {
    QAbstractButton::dragLeaveEvent(event);
    setFlag(dragging_, false);
}

void DropPad::dropEvent(QDropEvent* event) {
    // A drop ends the drag without a leave event, so the flag has to be cleared here or the pad
    // would stay highlighted.
    setFlag(dragging_, false);
    QStringList paths;
    int nonLocal = 0;
    // Splits the drop into local paths, in their given order, and a count of the rest. Two files
    // and one web link give two paths and nonLocal = 1.
    for (const QUrl& url : event->mimeData()->urls()) {
        if (!url.isLocalFile()) {
            ++nonLocal;
            continue;
        }
        const QString path = url.toLocalFile();
        // A local URL without a path is skipped and not counted either, so a drop of nothing else
        // emits no signal.
        if (!path.isEmpty()) {
            paths << path;
        }
    }
    event->acceptProposedAction();
    // A drop of web links alone is still reported, with an empty path list, so the receiver can
    // tell it from no drop at all.
    if (!paths.isEmpty() || nonLocal > 0) {
        emit dropped(paths, nonLocal);
    }
}

// ---- the face ----

EmptyWorkbench::EmptyWorkbench(EmptyWorkbenchInputs inputs, QWidget* parent)
    : QScrollArea(parent), inputs_(std::move(inputs)) {
    setObjectName(QStringLiteral("empty_workbench"));
    // The page follows the width of the view. As there is no horizontal scroll bar, its content
    // has to adapt to a narrow window, which the elided labels and the stacking header do.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("empty_workbench_page"));
    auto* centre = new QHBoxLayout(page);
    centre->setContentsMargins(24, 24, 24, 40);
    auto* columnWidget = new QWidget;
    columnWidget->setMaximumWidth(kColumnMaxWidth);
    auto* column = new QVBoxLayout(columnWidget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The column takes the width first, up to its maximum of 960. Anything beyond that goes to the
    // stretches on both sides, which centres it.
    centre->addStretch(0);
    centre->addWidget(columnWidget, 1);
    centre->addStretch(0);

    pad_ = new DropPad;
    // The callback is looked up in inputs_ at the moment of the click, here and in the other
    // handlers, so setInputs can replace it without connecting again.
    connect(pad_, &QAbstractButton::clicked, this, [this] {
        if (inputs_.onPickFiles) {
            inputs_.onPickFiles();
        }
    });
    connect(pad_, &DropPad::dropped, this, [this](QStringList paths, int nonLocal) {
        if (inputs_.onDropFiles) {
            inputs_.onDropFiles(paths, nonLocal);
        }
    });
    column->addWidget(pad_);
    column->addSpacing(24);

    auto* toggle = new QFrame;
    toggle->setObjectName(QStringLiteral("recent_kind_toggle"));
    // Two options of 44 plus the margin of 1 above and below, which leaves room for the frame's
    // border.
    toggle->setFixedHeight(46);
    toggle->setStyleSheet(QStringLiteral("QFrame#recent_kind_toggle { border: 1px solid %1; border-radius: 6px; "
                                         "background: %2; }")
                              .arg(cssColor(palette::line), cssColor(palette::paper)));
    auto* options = new QHBoxLayout(toggle);
    options->setContentsMargins(1, 1, 1, 1);
    options->setSpacing(0);
    bakedOption_ = new QPushButton(QStringLiteral("Recent Bakes"));
    bakedOption_->setObjectName(QStringLiteral("recent_baked_toggle"));
    receivedOption_ = new QPushButton(QStringLiteral("Received"));
    receivedOption_->setObjectName(QStringLiteral("recent_received_toggle"));
    bakedOption_->setFixedHeight(44);
    receivedOption_->setFixedHeight(44);
    auto* separator = new QFrame;
    separator->setFixedWidth(1);
    separator->setStyleSheet(QStringLiteral("QFrame { background: %1; border: none; }").arg(cssColor(palette::line)));
    options->addWidget(bakedOption_);
    options->addWidget(separator);
    options->addWidget(receivedOption_);
    for (QPushButton* option : {bakedOption_, receivedOption_}) {
        option->setCheckable(true);
        option->setCursor(Qt::PointingHandCursor);
    }
    connect(bakedOption_, &QPushButton::clicked, this, [this] { chooseKind(WorkbenchRecentKind::baked); });
    connect(receivedOption_, &QPushButton::clicked, this, [this] { chooseKind(WorkbenchRecentKind::received); });

    folderSubtree_ = new QWidget;
    auto* folderBox = new QHBoxLayout(folderSubtree_);
    folderBox->setContentsMargins(0, 0, 0, 0);
    // The text stays empty until rebuildHeader sets it at the end of the constructor, along with
    // the name for the current kind.
    folderButton_ = textButton(QString(), QStringLiteral("baked_folder_button"));
    folderButton_->setMinimumSize(44, 44);
    folderBox->addWidget(folderButton_);
    connect(folderButton_, &QPushButton::clicked, this, [this] {
        // One button serves both folders: kind_ is read when it is clicked, so changing the kind
        // needs no new connection.
        const auto& open =
            kind_ == WorkbenchRecentKind::baked ? inputs_.onOpenBakedFolder : inputs_.onOpenReceivedFolder;
        if (open) {
            open();
        }
    });
    // The RecentHeader takes over both widgets. rebuildHeader casts header_ back to this type, so
    // anything else stored here would break that cast.
    header_ = new RecentHeader(toggle, folderSubtree_);
    column->addWidget(header_);
    column->addSpacing(8);

    list_ = new QWidget;
    list_->setObjectName(QStringLiteral("recent_files_list"));
    listColumn_ = new QVBoxLayout(list_);
    listColumn_->setContentsMargins(0, 0, 0, 0);
    listColumn_->setSpacing(0);
    column->addWidget(list_);
    column->addStretch(1);
    setWidget(page);
    // Both calls come last because they use the options, the folder button, the header and the
    // list's layout made above.
    rebuildHeader();
    rebuildList();
}

// Keeps kind_, so a refresh of the recent files does not switch the user back to the other list.
// The header shows nothing taken from the inputs and stays as it is.
void EmptyWorkbench::setInputs(EmptyWorkbenchInputs inputs) {
    inputs_ = std::move(inputs);
    rebuildList();
}

void EmptyWorkbench::chooseKind(WorkbenchRecentKind kind) {
    if (kind != kind_) {
        kind_ = kind;
        rebuildList();
    }
    // Also needed when the kind is unchanged: the options are checkable, so clicking the chosen
    // one unchecks it, and this checks it again.
    rebuildHeader();
}

void EmptyWorkbench::rebuildHeader() {
    const bool baked = kind_ == WorkbenchRecentKind::baked;
    for (QPushButton* option : {bakedOption_, receivedOption_}) {
        // True when both sides agree: the baked option while baked files are shown, or the other
        // option while they are not. Exactly one of the two is chosen.
        const bool chosen = (option == bakedOption_) == baked;
        option->setChecked(chosen);
        // Wide enough for the bold label with room on both sides, whatever
        // the font turns out to be (the width goes in the sheet, which
        // would otherwise override a fixed size).
        QFont bold = option->font();
        bold.setPixelSize(13);
        bold.setBold(true);
        // A label 60 wide needs 60 + 28 = 88, so the baked option keeps its least width of 104 and
        // the received one becomes 88. The 28 leaves 14 on each side.
        const int least = option == bakedOption_ ? 104 : 82;
        const int width = std::max(least, QFontMetrics(bold).horizontalAdvance(option->text()) + 28);
        // The first arg call fills %1 to %3 together; the second puts the width into both places
        // of %4, which fixes minimum and maximum to the same value.
        option->setStyleSheet(QStringLiteral("QPushButton#%1 { background: %2; color: %3; font-weight: 700; "
                                             "font-size: 13px; border: none; border-radius: 0; padding: 0; "
                                             "min-width: %4px; max-width: %4px; }")
                                  .arg(option->objectName(), cssColor(chosen ? palette::accent : palette::paper),
                                       chosen ? QStringLiteral("white") : cssColor(palette::ink))
                                  .arg(width));
    }
    folderSubtree_->setObjectName(baked ? QStringLiteral("desktop_baked_files_button")
                                        : QStringLiteral("desktop_received_files_button"));
    folderButton_->setObjectName(baked ? QStringLiteral("baked_folder_button") : QStringLiteral("received_folder_button"));
    folderButton_->setText(baked ? QStringLiteral("Baked folder") : QStringLiteral("Received folder"));
    folderButton_->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-weight: 600; padding: 8px 12px; }")
                                     .arg(cssColor(palette::accent)));
    // The inner button comes first, because the wrapper around it takes its size from the button's
    // new one.
    folderButton_->adjustSize();
    folderSubtree_->adjustSize();
    // This tells the surrounding layout that the header's hints have changed. If the header keeps
    // its size no resize event follows, so the children are placed directly as well.
    header_->updateGeometry();
    static_cast<RecentHeader*>(header_)->place();
}

// `action` may be null for a line without a button; otherwise the returned widget becomes its
// owner through the layout. `announce` selects a LiveLabel in place of a plain one.
QWidget* EmptyWorkbench::statusLine(const QString& key, const QString& message, bool announce, QPushButton* action) {
    auto* status = new QWidget;
    status->setObjectName(key);
    status->setMinimumHeight(54);
    auto* column = new QVBoxLayout(status);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(thinLine());
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 8, 0, 8);
    row->setSpacing(8);
    QLabel* text = announce ? new LiveLabel(message) : plainLabel(message);
    text->setObjectName(key + QStringLiteral("_message"));
    setTextStyle(text, TextStyle::bodyMedium);
    text->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(cssColor(palette::muted)));
    row->addWidget(text);
    if (action) {
        row->addWidget(action);
    }
    // Takes the spare width, so the message and its button stay together at the left.
    row->addStretch();
    column->addLayout(row, 1);
    column->addWidget(thinLine());
    return status;
}

QWidget* EmptyWorkbench::row(const WorkbenchRecentFile& file) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("recent_file_") + file.path);
    row->setMinimumHeight(58);
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* line = new QHBoxLayout;
    line->setSpacing(4);
    auto* tap = new RecentTapArea(file);
    // The lambda holds its own copy of the file. The argument refers to an element of a list local
    // to rebuildList, which is gone by the time of a click.
    connect(tap, &QAbstractButton::clicked, this, [this, file] {
        if (inputs_.onOpenRecentFile) {
            inputs_.onOpenRecentFile(file);
        }
    });
    line->addWidget(tap, 1);
    // In a baked row the tap area opens the file and the button shares it. In a received row the
    // area and the button both open it.
    if (file.kind == WorkbenchRecentKind::baked) {
        auto* share = textButton(QStringLiteral("Share"), QStringLiteral("share_recent_file_") + file.path);
        share->setMinimumSize(64, 44);
        connect(share, &QPushButton::clicked, this, [this, file, share] {
            if (inputs_.onShareRecentFile) {
                // The button itself is passed along to work out where the share panel should start
                // from. The connection ends with the button, so the pointer is valid whenever this
                // runs.
                inputs_.onShareRecentFile(file, sharePositionOriginFor(share));
            }
        });
        line->addWidget(share);
    } else {
        auto* open = textButton(QStringLiteral("Open"), QStringLiteral("open_recent_file_") + file.path);
        open->setMinimumSize(64, 44);
        connect(open, &QPushButton::clicked, this, [this, file] {
            if (inputs_.onOpenRecentFile) {
                inputs_.onOpenRecentFile(file);
            }
        });
        line->addWidget(open);
    }
    column->addLayout(line, 1);
    column->addWidget(thinLine());
    return row;
}

void EmptyWorkbench::rebuildList() {
    // takeAt hands over the layout item but not its widget, so the two are released separately;
    // deleting the item alone would leave the old row on screen.
    while (QLayoutItem* item = listColumn_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Out of the tree at once; deleted once its own events are done.
            w->hide();
            w->setParent(nullptr);
            // A rebuild can start inside a click on one of these rows, such as "Retry" leading to
            // setInputs. Deleting at once would destroy the button while its signal is still being
            // handled.
            w->deleteLater();
        }
        delete item;
    }
    QList<WorkbenchRecentFile> shown;
    for (const WorkbenchRecentFile& file : inputs_.recentFiles) {
        // The limit counts files of the current kind only, so many baked files cannot crowd out
        // received ones. The order of the inputs is kept and later matches are left out.
        if (file.kind == kind_ && shown.size() < kRecentFilesPerKind) {
            shown << file;
        }
    }
    // The state is checked before the files: while loading or after an error, files already in the
    // inputs are not shown.
    if (inputs_.recentState == WorkbenchRecentState::loading) {
        listColumn_->addWidget(statusLine(QStringLiteral("recent_files_loading"),
                                          QStringLiteral("Loading recent activity…"), true, nullptr));
    } else if (inputs_.recentState == WorkbenchRecentState::error) {
        auto* retry = textButton(QStringLiteral("Retry"), QStringLiteral("recent_files_retry"));
        connect(retry, &QPushButton::clicked, this, [this] {
            if (inputs_.onRetryRecentFiles) {
                inputs_.onRetryRecentFiles();
            }
        });
        listColumn_->addWidget(statusLine(QStringLiteral("recent_files_error"),
                                          QStringLiteral("Recent activity could not be loaded."), true, retry));
    } else if (!shown.isEmpty()) {
        // Each row ends with its own line, so only the top of the list needs an extra one.
        listColumn_->addWidget(thinLine());
        for (const WorkbenchRecentFile& file : shown) {
            listColumn_->addWidget(row(file));
        }
    } else {
        // Shown when the current kind has no files, even if the other kind has some. Unlike
        // loading and error, this line is not announced.
        listColumn_->addWidget(statusLine(QStringLiteral("recent_files_empty"),
                                          kind_ == WorkbenchRecentKind::baked
                                              ? QStringLiteral("Bakes you create on this device will appear here.")
                                              : QStringLiteral("Vasks shared with you will appear here."),
                                          false, nullptr));
    }
}

}  // namespace tressel
