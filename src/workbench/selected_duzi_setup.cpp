/*
 * Builds the form that takes selected files to the bake step and keeps it in line with one
 * `SelectedDuziSetupInputs` value. The constructor makes the widgets once; after that the host's
 * new state comes in through `setInputs`, and `refresh` works out texts, visibility and enabled
 * states again from `inputs_` and the form's own state (style, open panel, touched name). User
 * actions go out through callbacks held in `inputs_`, so a changed expiration shows when the host
 * passes new inputs. The display name is shared with the host through a text controller, which the
 * form both writes and listens to.
 */
#include "workbench/selected_duzi_setup.h"

#include "shell/theme.h"
#include "workbench/layered_duzi_state.h"
#include "workbench/workbench_icons.h"
#include "workbench/workbench_widgets.h"

#include <QAbstractButton>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace tressel {

namespace {

// Limit of the form's column in pixels. On a canvas 1200 wide the side margins of 24 leave 1152,
// so the page takes 960 and the two stretches share the other 192, 96 a side.
constexpr int kMaxWidth = 960;
constexpr QRgb kSelectedTint = 0xFFFCEBDD;
constexpr QRgb kBandTint = 0xFFF3ECE0;

// The frame is made without a parent; the layout it is added to hands it to the form, which then
// owns it.
QFrame* separator() {
    auto* line = new QFrame;
    line->setProperty("divider", true);
    line->setFrameShape(QFrame::NoFrame);
    return line;
}

// An empty `key` leaves the object name unset, which suits headings that nothing needs to find by
// name.
QLabel* boldLabel(const QString& text, const QString& key = {}) {
    auto* label = plainLabel(text);
    if (!key.isEmpty()) {
        label->setObjectName(key);
    }
    setTextStyle(label, TextStyle::labelLarge);
    return label;
}

// An icon alone says nothing to a screen reader, so the tooltip doubles as the accessible name. A
// caller that changes one later has to change the other too, as `refreshFiles` does for the remove
// button.
QToolButton* fileActionButton(WorkbenchIcon icon, const QString& tooltip, const QString& key) {
    auto* button = new QToolButton;
    button->setObjectName(key);
    button->setFixedSize(44, 44);
    button->setIcon(workbenchIcon(icon, palette::ink, 18));
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setStyleSheet(QStringLiteral("QToolButton { border: 1px solid %1; border-radius: 6px; background: %2; }"
                                         "QToolButton:hover { background: %3; }"
                                         "QToolButton:focus { border: 2px solid %4; }")
                              .arg(cssColor(palette::line), cssColor(palette::paper), cssColor(palette::sand),
                                   cssColor(palette::focus)));
    return button;
}

// One card of the style picker: a round marker, a bold title and the
// description; exposed as a button with its selected and enabled states.
class StyleCard : public QAbstractButton {
public:
    // The left margin of 40 keeps the text clear of the marker, which `paintEvent` draws from x =
    // 14 to 32; moving one means moving the other. Being checkable is what lets `isChecked` carry
    // the selection.
    explicit StyleCard(const QString& title, QWidget* parent = nullptr) : QAbstractButton(parent) {
        setCheckable(true);
        setMinimumHeight(84);
        setAccessibleName(title);
        setCursor(Qt::PointingHandCursor);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(40, 14, 12, 14);
        column->setSpacing(4);
        title_ = plainLabel(title);
        title_->setObjectName(QStringLiteral("style_title"));
        // Labels lie on top of the button, so they let the mouse through; otherwise a click on the
        // text would not reach the card beneath. The description below needs the same.
        title_->setAttribute(Qt::WA_TransparentForMouseEvents);
        column->addWidget(title_);
        description_ = plainLabel(QString());
        description_->setObjectName(QStringLiteral("style_description"));
        description_->setWordWrap(true);
        description_->setAttribute(Qt::WA_TransparentForMouseEvents);
        column->addWidget(description_);
        column->addStretch();
    }
    // Sets the whole visible state of the card in one call, and `refreshStyles` calls it on every
    // refresh. The description is also given as the accessible description, so the reason a style
    // is unavailable can be read out and not just seen.
    void present(bool selected, bool enabled, const QString& description) {
        setChecked(selected);
        setEnabled(enabled);
        description_->setText(description);
        setAccessibleDescription(description);
        const QRgb titleColour = enabled ? palette::ink : palette::muted;
        const QRgb textColour = enabled ? palette::body : palette::muted;
        title_->setStyleSheet(
            QStringLiteral("color: %1; font-weight: 700; font-size: 14px;").arg(cssColor(titleColour)));
        description_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(textColour)));
        update();
    }
    QString description() const { return description_->text(); }

protected:
    // `QAbstractButton` draws nothing itself, so tint, marker and focus frame are painted here,
    // the tint first so that it lies under the others. The focus frame is inset by 1 because its
    // pen is 2 wide: it covers pixels 0 to 2 and is not cut off at the edge.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        if (isChecked()) {
            p.fillRect(rect(), QColor::fromRgba(kSelectedTint));
        }
        paintChoiceMarker(p, QRectF(14, 16, 18, 18), isChecked(), isEnabled());
        if (hasFocus()) {
            p.setPen(QPen(QColor::fromRgba(palette::focus), 2));
            p.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
        }
    }
    // A press on a card sets the style; the form decides what is checked.
    void nextCheckState() override {}

private:
    QLabel* title_ = nullptr;
    QLabel* description_ = nullptr;
};

// One expiration segment.
class TtlSegment : public QAbstractButton {
public:
    // The selection is fixed when the segment is made. A change of expiration does not update a
    // segment; `refreshTtl` replaces the whole row.
    TtlSegment(const QString& label, bool selected, QWidget* parent = nullptr) : QAbstractButton(parent) {
        setText(label);
        setCheckable(true);
        setChecked(selected);
        setAccessibleName(label);
        setMinimumHeight(40);
        setCursor(Qt::PointingHandCursor);
    }
    // The hint leaves 8 pixels on either side of the text, while the minimum of 24 lets the row
    // shrink further than its labels; `paintEvent` then shortens the text with an ellipsis.
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(text()) + 16, 40}; }
    QSize minimumSizeHint() const override { return {24, 40}; }

protected:
    // Text is elided to `width() - 8`, the same width that the 4 pixel inset on both sides leaves:
    // a segment 60 wide gives its label 52. The two numbers have to change together. The inset of
    // 2.5 puts the 1 pixel outline on whole pixels, so it stays sharp under antialiasing.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (isChecked()) {
            p.setPen(QPen(QColor::fromRgba(palette::line), 1));
            p.setBrush(QColor::fromRgba(palette::paper));
            p.drawRoundedRect(QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5), 4, 4);
        }
        p.setPen(QColor::fromRgba(isChecked() ? palette::ink : palette::muted));
        p.drawText(rect().adjusted(4, 0, -4, 0), Qt::AlignCenter,
                   fontMetrics().elidedText(text(), Qt::ElideRight, width() - 8));
        if (hasFocus()) {
            p.setPen(QPen(QColor::fromRgba(palette::focus), 2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
        }
    }
    // Stops a click from toggling the segment. The click reports the value to the host, and the
    // mark moves when `setInputs` brings that value back; if the host declines, the old segment
    // stays marked.
    void nextCheckState() override {}
};

// One row of the style table: the style, the object name of its card, and the title shown on it.
struct StyleText {
    DuziSetupStyle style;
    const char* key;
    const char* title;
};

// The order here is the order of the cards, and `refreshStyles` pairs `kStyles[i]` with
// `styleCards_[i]`. Both have to stay the same length and in the same order, which holds as long
// as `addStylePicker` is the one place that adds cards.
const StyleText kStyles[] = {
    {DuziSetupStyle::standard, "duzi_style_standard", "Standard duzi"},
    {DuziSetupStyle::layered, "duzi_style_layered", "Layered duzi"},
    {DuziSetupStyle::dudiviv, "duzi_style_dudiviv", "Dudiviv"},
};

// Without a controller the name reads as empty, so `displayNameValid` then fails for a standard
// duzi of fewer than two files.
QString currentName(const SelectedDuziSetupInputs& inputs) {
    return inputs.displayNameController ? inputs.displayNameController->text() : QString();
}

}  // namespace

// Names an expiration outside the presets by the largest unit that divides it evenly: "172800"
// gives "2 days", "7200" gives "2 hours", and "5400", which is one and a half hours, stays "5400
// seconds". Text that is not a whole number, or is too large for 64 bits, is shown as it came, as
// "Custom (abc)".
QString customTtlLabel(const QString& value) {
    bool ok = false;
    const qlonglong n = value.toLongLong(&ok, 10);
    if (!ok) {
        return QStringLiteral("Custom (%1)").arg(value);
    }
    // In C++ the remainder of a negative number is zero or negative; adding the unit and taking
    // the remainder again brings it into 0 to unit - 1 before the test.
    auto wholeOf = [n](qlonglong unit) { return ((n % unit) + unit) % unit == 0; };
    if (wholeOf(86400)) {
        return QStringLiteral("%1 days").arg(n / 86400);
    }
    if (wholeOf(3600)) {
        return QStringLiteral("%1 hours").arg(n / 3600);
    }
    return QStringLiteral("%1 seconds").arg(n);
}

// Makes the widgets from top to bottom, leaving the parts that depend on the inputs empty, and
// lets `setInputs` fill them at the end. That call has to stay last: `refresh` uses nearly every
// member widget without a null check.
SelectedDuziSetup::SelectedDuziSetup(SelectedDuziSetupInputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
    setObjectName(QStringLiteral("selected_duzi_setup"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("duzi_form_scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* canvas = new QWidget;
    auto* centring = new QHBoxLayout(canvas);
    centring->setContentsMargins(24, 16, 24, 40);
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("duzi_form_column"));
    page->setMaximumWidth(kMaxWidth);
    centring->addStretch();
    // The page outweighs the two stretches beside it, so it takes the full width until it reaches
    // `kMaxWidth`; beyond that the stretches grow and keep it centred.
    centring->addWidget(page, 100);
    centring->addStretch();
    scroll->setWidget(canvas);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    addHeaderBar(column);
    addFileBar(column);

    // The list of selected files.
    selectedFiles_ = new QWidget;
    selectedFiles_->setObjectName(QStringLiteral("selected_files_list"));
    auto* filesColumn = new QVBoxLayout(selectedFiles_);
    filesColumn->setContentsMargins(0, 0, 0, 0);
    filesColumn->setSpacing(0);
    filesColumn->addWidget(boldLabel(QStringLiteral("Selected files")));
    selectedRows_ = new QVBoxLayout;
    selectedRows_->setSpacing(0);
    filesColumn->addLayout(selectedRows_);
    column->addWidget(selectedFiles_);

    // The openers.
    column->addWidget(boldLabel(QStringLiteral("Who can open it")));
    // Stays empty here; `adopt` puts the host's permission editor into it. The slot keeps the
    // editor's place between the heading and the style picker even when the host swaps the widget.
    editorSlot_ = new QVBoxLayout;
    column->addLayout(editorSlot_);

    addStylePicker(column);

    addMoreOptions(column);

    // The primary button and what stands under it.
    primary_ = new QPushButton;
    setButtonKind(primary_, ButtonKind::primary);
    // At least 160 × 46 with the theme's padding (16 and 12 pixels a side).
    primary_->setStyleSheet(QStringLiteral("QPushButton { min-width: 128px; min-height: 22px; }"));
    connect(primary_, &QPushButton::clicked, this, &SelectedDuziSetup::commit);
    column->addWidget(primary_, 0, Qt::AlignLeft);
    // Stands outside the "More options" panel, so a missing name is explained next to the disabled
    // button even while the panel with the name field is closed.
    nameMessage_ = plainLabel(QString::fromLatin1(kDisplayNameMessage));
    nameMessage_->setObjectName(QStringLiteral("display_name_message"));
    nameMessage_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(palette::error)));
    column->addWidget(nameMessage_);
    unavailable_ = new LiveLabel;
    unavailable_->setObjectName(QStringLiteral("duzi_unavailable_notice"));
    setTextStyle(unavailable_, TextStyle::bodySmall);
    column->addWidget(unavailable_);

    // The security note.
    auto* security = plainLabel(QStringLiteral(
        "Files are encrypted locally on this device. Your unencrypted file never leaves your device."));
    security->setObjectName(QStringLiteral("duzi_security_note"));
    security->setWordWrap(true);
    setTextStyle(security, TextStyle::bodySmall);
    column->addWidget(security);
    column->addStretch();

    // `setInputs` does more than store: it checks the style, adopts the host's widgets and links
    // the name controller. Running the first inputs through it gives the first showing and later
    // ones the same path. A copy is passed, so `inputs_` is still whole when it is assigned.
    SelectedDuziSetupInputs initial = inputs_;
    setInputs(std::move(initial));
}

// The header bar: what is selected, and the way back to the bench.
void SelectedDuziSetup::addHeaderBar(QVBoxLayout* column) {
    auto* header = new QHBoxLayout;
    headerLabel_ = plainLabel(QString());
    headerLabel_->setObjectName(QStringLiteral("duzi_header_label"));
    setTextStyle(headerLabel_, TextStyle::labelSmall);
    header->addWidget(headerLabel_, 1);
    auto* back = new QPushButton(QStringLiteral("‹ Back to Bench"));
    back->setObjectName(QStringLiteral("back_to_bench_button"));
    setButtonKind(back, ButtonKind::text);
    back->setMinimumHeight(44);
    // The callback is looked up in `inputs_` at the time of the click, here and in the form's
    // other handlers, so a later `setInputs` takes effect without connecting again. An unset
    // callback makes the click do nothing.
    connect(back, &QPushButton::clicked, this, [this] {
        if (inputs_.onClose) {
            inputs_.onClose();
        }
    });
    header->addWidget(back);
    column->addLayout(header);
    column->addWidget(separator());
}

// The file bar: the selection, and the buttons to add files or remove the one selected.
void SelectedDuziSetup::addFileBar(QVBoxLayout* column) {
    auto* fileBar = new QHBoxLayout;
    fileBar->setSpacing(10);
    auto* fileIcon = new QLabel;
    fileIcon->setPixmap(workbenchIcon(WorkbenchIcon::file, palette::body, 24).pixmap(24, 24));
    fileBar->addWidget(fileIcon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    selectionLabel_ = new ElidedLabel;
    selectionLabel_->setObjectName(QStringLiteral("selection_label"));
    selectionLabel_->setStyleSheet(QStringLiteral("color: %1; font-weight: 700; font-size: 15px;")
                                       .arg(cssColor(palette::ink)));
    texts->addWidget(selectionLabel_);
    selectionDetail_ = plainLabel(QString());
    selectionDetail_->setObjectName(QStringLiteral("selection_detail"));
    setTextStyle(selectionDetail_, TextStyle::labelSmall);
    texts->addWidget(selectionDetail_);
    fileBar->addLayout(texts, 1);
    auto* add = fileActionButton(WorkbenchIcon::plus, QStringLiteral("Add files"), QStringLiteral("add_files_button"));
    connect(add, &QToolButton::clicked, this, [this] {
        if (inputs_.onAddFiles) {
            inputs_.onAddFiles();
        }
    });
    fileBar->addWidget(add);
    removeSelected_ = fileActionButton(WorkbenchIcon::close, QString(), QStringLiteral("remove_selected_file"));
    // This button stands for the single selected file, whose path is read at the click. It is also
    // visible with no file selected, as `refreshFiles` shows it below two files, hence the check
    // for an empty list before `first()`.
    connect(removeSelected_, &QToolButton::clicked, this, [this] {
        if (inputs_.onFileRemoved && !inputs_.files.isEmpty()) {
            inputs_.onFileRemoved(inputs_.files.first().path);
        }
    });
    fileBar->addWidget(removeSelected_);
    column->addLayout(fileBar);
    column->addWidget(separator());
}

// The duzi style picker, a card a style.
void SelectedDuziSetup::addStylePicker(QVBoxLayout* column) {
    column->addWidget(boldLabel(QStringLiteral("Duzi style")));
    auto* picker = new QFrame;
    picker->setObjectName(QStringLiteral("duzi_style_picker"));
    picker->setAccessibleName(QStringLiteral("Duzi style"));
    // Selecting by object name keeps the border on the picker itself. A plain `QFrame` rule would
    // also reach the frames inside it, labels included, since `QLabel` is a `QFrame`.
    picker->setStyleSheet(QStringLiteral("QFrame#duzi_style_picker { border: 1px solid %1; border-radius: 6px; "
                                         "background: %2; }")
                              .arg(cssColor(palette::rule), cssColor(palette::paper)));
    auto* cards = new QHBoxLayout(picker);
    // One pixel on each side keeps the tint of a selected card from painting over the picker's
    // border.
    cards->setContentsMargins(1, 1, 1, 1);
    cards->setSpacing(0);
    for (const StyleText& text : kStyles) {
        // Puts a thin rule before each card but the first. The rules go into the layout and not
        // into `styleCards_`, so the indexes there still match `kStyles`.
        if (!styleCards_.isEmpty()) {
            auto* rule = new QFrame;
            rule->setFixedWidth(1);
            rule->setStyleSheet(QStringLiteral("background: %1;").arg(cssColor(palette::rule)));
            cards->addWidget(rule);
        }
        auto* card = new StyleCard(QString::fromUtf8(text.title));
        card->setObjectName(QString::fromLatin1(text.key));
        const DuziSetupStyle style = text.style;
        connect(card, &QAbstractButton::clicked, this, [this, style] { setStyle(style); });
        cards->addWidget(card, 1);
        styleCards_ << card;
    }
    column->addWidget(picker);
}

// "More options" and its panel: the expiration, the serve-after date, the
// cover page and the output's name.
void SelectedDuziSetup::addMoreOptions(QVBoxLayout* column) {
    moreOptions_ = new DisclosureButton(QStringLiteral("duzi_more_options"), QStringLiteral("duzi_more_options_chevron"));
    moreOptions_->setLabel(QStringLiteral("More options"));
    // The click changes just the flag; `refresh` turns it into the button's state and the panel's
    // visibility. Hiding the panel by hand would be undone by the next refresh.
    connect(moreOptions_, &QAbstractButton::clicked, this, [this] {
        moreOptionsExpanded_ = !moreOptionsExpanded_;
        refresh();
    });
    column->addWidget(moreOptions_, 0, Qt::AlignLeft);
    morePanel_ = new QWidget;
    morePanel_->setObjectName(QStringLiteral("duzi_more_options_panel"));
    auto* panel = new QVBoxLayout(morePanel_);
    panel->setContentsMargins(0, 0, 0, 0);
    panel->setSpacing(12);
    panel->addWidget(separator());
    auto* halves = new QHBoxLayout;
    halves->setSpacing(16);
    auto* expiry = new QVBoxLayout;
    expiry->addWidget(boldLabel(QStringLiteral("Expiration")));
    ttlField_ = new QFrame;
    ttlField_->setObjectName(QStringLiteral("ttl_field"));
    ttlField_->setAccessibleName(QStringLiteral("Expiration"));
    ttlField_->setMinimumHeight(44);
    ttlField_->setStyleSheet(QStringLiteral("QFrame#ttl_field { background: %1; border: 1px solid %2; "
                                            "border-radius: 6px; }")
                                 .arg(cssColor(kBandTint), cssColor(palette::rule)));
    // Left empty on purpose: `refreshTtl` fills this row and later casts it back to `QHBoxLayout`,
    // so the layout type has to match there.
    auto* segments = new QHBoxLayout(ttlField_);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    expiry->addWidget(ttlField_);
    halves->addLayout(expiry, 1);
    auto* serve = new QVBoxLayout;
    serve->addWidget(boldLabel(QStringLiteral("Serve after")));
    serveAfter_ = new QPushButton;
    serveAfter_->setObjectName(QStringLiteral("file_date_selector_desktop"));
    serveAfter_->setMinimumHeight(46);
    serveAfter_->setStyleSheet(QStringLiteral("QPushButton#file_date_selector_desktop { border: 1px solid %1; "
                                              "border-radius: 6px; background: %2; }")
                                   .arg(cssColor(palette::line), cssColor(palette::paper)));
    // The date button carries its own layout with an icon, a text and the clear button. Icon and
    // text let the mouse through, so a click on them opens the date picker; the clear button keeps
    // its clicks, so clearing a date does not open the picker as well.
    auto* serveRow = new QHBoxLayout(serveAfter_);
    serveRow->setContentsMargins(12, 0, 2, 0);
    serveRow->setSpacing(8);
    auto* calendar = new QLabel;
    calendar->setPixmap(workbenchIcon(WorkbenchIcon::calendar, palette::body, 18).pixmap(18, 18));
    calendar->setAttribute(Qt::WA_TransparentForMouseEvents);
    serveRow->addWidget(calendar);
    serveAfterText_ = plainLabel(QString());
    serveAfterText_->setObjectName(QStringLiteral("serve_after_text"));
    serveAfterText_->setAttribute(Qt::WA_TransparentForMouseEvents);
    serveRow->addWidget(serveAfterText_, 1);
    clearServeAfter_ = new QToolButton;
    clearServeAfter_->setObjectName(QStringLiteral("file_clear_date_desktop"));
    clearServeAfter_->setFixedSize(40, 40);
    clearServeAfter_->setAutoRaise(true);
    clearServeAfter_->setIcon(workbenchIcon(WorkbenchIcon::close, palette::muted, 16));
    clearServeAfter_->setToolTip(QStringLiteral("Open right away"));
    clearServeAfter_->setAccessibleName(QStringLiteral("Open right away"));
    connect(clearServeAfter_, &QToolButton::clicked, this, [this] {
        if (inputs_.onClearServeAfter) {
            inputs_.onClearServeAfter();
        }
    });
    serveRow->addWidget(clearServeAfter_);
    connect(serveAfter_, &QPushButton::clicked, this, [this] {
        if (inputs_.onPickServeAfter) {
            inputs_.onPickServeAfter();
        }
    });
    serve->addWidget(serveAfter_);
    halves->addLayout(serve, 1);
    panel->addLayout(halves);
    coverSlot_ = new QVBoxLayout;
    panel->addLayout(coverSlot_);
    auto* output = new QWidget;
    output->setObjectName(QStringLiteral("output_filename"));
    auto* outputColumn = new QVBoxLayout(output);
    outputColumn->setContentsMargins(0, 0, 0, 0);
    // This box and `outputBox_` below share one place: `refreshOutput` shows the editable name or
    // the fixed output text, and hides the other.
    nameBox_ = new QWidget;
    auto* nameColumn = new QVBoxLayout(nameBox_);
    nameColumn->setContentsMargins(0, 0, 0, 0);
    nameColumn->setSpacing(4);
    auto* nameCaption = plainLabel(QStringLiteral("Display name"));
    setTextStyle(nameCaption, TextStyle::bodySmall);
    nameColumn->addWidget(nameCaption);
    nameField_ = new QLineEdit;
    nameField_->setObjectName(QStringLiteral("file_title_field"));
    nameField_->setAccessibleName(QStringLiteral("Display name"));
    nameColumn->addWidget(nameField_);
    // One line is kept for the message, so that it does not move the form.
    nameError_ = plainLabel(QStringLiteral(" "));
    nameError_->setObjectName(QStringLiteral("file_title_error"));
    nameError_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(palette::error)));
    nameColumn->addWidget(nameError_);
    // `textEdited` fires for the user's typing and not for `setText`. With `textChanged`, the
    // form's own updates of the field would come back here as edits and mark the name as touched.
    connect(nameField_, &QLineEdit::textEdited, this, &SelectedDuziSetup::onNameEdited);
    connect(nameField_, &QLineEdit::returnPressed, nameField_, [this] { nameField_->clearFocus(); });
    outputColumn->addWidget(nameBox_);
    outputBox_ = new QWidget;
    auto* outputFactColumn = new QVBoxLayout(outputBox_);
    outputFactColumn->setContentsMargins(0, 0, 0, 0);
    outputFactColumn->setSpacing(4);
    auto* outputCaption = plainLabel(QStringLiteral("Output"));
    setTextStyle(outputCaption, TextStyle::bodySmall);
    outputFactColumn->addWidget(outputCaption);
    outputLabel_ = new ElidedLabel;
    outputLabel_->setObjectName(QStringLiteral("output_fact"));
    setTextStyle(outputLabel_, TextStyle::labelSmall);
    outputFactColumn->addWidget(outputLabel_);
    outputColumn->addWidget(outputBox_);
    panel->addWidget(output);
    column->addWidget(morePanel_);
}

// Qt would drop the connection in `~QObject`, but by then the members the listener uses are
// already destroyed. Cutting it here means a name change during teardown cannot reach them.
SelectedDuziSetup::~SelectedDuziSetup() { disconnect(controllerLink_); }

// Takes over the host's new state. The inputs are stored first because `styleAvailable` and the
// slots read them. A style the new selection does not allow falls back to standard: with layered
// chosen and a second file added, the form turns to standard, and it stays there when that file is
// removed again.
void SelectedDuziSetup::setInputs(SelectedDuziSetupInputs inputs) {
    inputs_ = std::move(inputs);
    if (!styleAvailable(style_)) {
        style_ = DuziSetupStyle::standard;
    }
    adopt(editorSlot_, editor_, inputs_.permissionEditor);
    adopt(coverSlot_, cover_, inputs_.coverOptions);
    // The old link is cut even if the controller is the same one; otherwise each call would add
    // another listener and a single edit would refresh the form several times.
    disconnect(controllerLink_);
    if (inputs_.displayNameController) {
        controllerLink_ = connect(inputs_.displayNameController, &TextController::textChanged, this, [this] {
            // `QLineEdit::setText` moves the cursor to the end. When the change came from typing
            // in this very field the texts are already equal, and skipping the call leaves the
            // cursor where the user is working.
            if (nameField_->text() != inputs_.displayNameController->text()) {
                nameField_->setText(inputs_.displayNameController->text());
            }
            // The name changes nothing in the file rows.
            refresh(false);
        });
    }
    refresh();
}

// Swaps the widget shown in a slot. Passing the same widget again changes nothing, so the user's
// work in it survives a refresh of the inputs. A replaced widget is deleted by the form, so the
// host must not use it afterwards; a null `next` just empties the slot. `held` is a `QPointer` and
// reads as null if the widget was destroyed elsewhere.
void SelectedDuziSetup::adopt(QVBoxLayout* slot, QPointer<QWidget>& held, QWidget* next) {
    if (held == next) {
        return;
    }
    if (held) {
        held->hide();
        held->setParent(nullptr);
        // Deletion waits for the event loop, since the swap may have been set off by a signal of
        // the very widget being replaced.
        held->deleteLater();
    }
    held = next;
    if (next) {
        slot->addWidget(next);
        next->show();
    }
}


// A name is required just where it can be edited: standard style with fewer than two files. Spaces
// alone do not count as a name. For several files or another style the result is true whatever the
// controller holds.
bool SelectedDuziSetup::displayNameValid() const {
    if (inputs_.files.size() < 2 && style_ == DuziSetupStyle::standard) {
        return !currentName(inputs_).trimmed().isEmpty();
    }
    return true;
}

// Fewer than two files counts as single, so an empty selection passes that part of the test and
// the host's flags decide. Malformed JSON rules out the layered style even when the host reports
// it as available. Standard is always available, which makes it the fallback in `setInputs`.
bool SelectedDuziSetup::styleAvailable(DuziSetupStyle style) const {
    const bool single = inputs_.files.size() < 2;
    switch (style) {
    case DuziSetupStyle::standard:
        return true;
    case DuziSetupStyle::layered:
        return single && inputs_.layeredAvailable && !inputs_.jsonMalformed;
    case DuziSetupStyle::dudiviv:
        return single && inputs_.dudivivAvailable;
    }
    return false;
}

// Decides both the button's enabled state in `refresh` and whether `commit` goes ahead, so the two
// cannot disagree.
bool SelectedDuziSetup::canSubmit() const { return inputs_.canDuzi && styleAvailable(style_) && displayNameValid(); }

QString SelectedDuziSetup::primaryLabel() const {
    switch (style_) {
    case DuziSetupStyle::dudiviv:
        return QStringLiteral("Mark redactions");
    case DuziSetupStyle::layered:
        return QStringLiteral("Configure layers");
    case DuziSetupStyle::standard:
        break;
    }
    // The count appears from two files on: one file gives "Duzi", three give "Duzi 3 files".
    const qsizetype n = inputs_.files.size();
    return n < 2 ? QStringLiteral("Duzi") : QStringLiteral("Duzi %1 files").arg(n);
}

// The button's object name follows the style, so code that looks it up by name has to know which
// style is chosen at that moment.
QString SelectedDuziSetup::primaryKey() const {
    switch (style_) {
    case DuziSetupStyle::layered:
        return QStringLiteral("layered_duzi_button_desktop");
    case DuziSetupStyle::dudiviv:
        return QStringLiteral("dudiviv_button_desktop");
    case DuziSetupStyle::standard:
        break;
    }
    return QStringLiteral("duzi_button");
}

// Layered output is described by its unit of access and the other styles by the host's text. The
// suffix is lowercased first, so "Report.PDF" and "report.pdf" ask `layeredUnitWord` for the same
// "pdf". Without exactly one file there is no type to go by, and the general wording is used.
QString SelectedDuziSetup::outputFact() const {
    if (style_ != DuziSetupStyle::layered) {
        return inputs_.outputDescription;
    }
    // Named after the units the file's layers are made of.
    if (inputs_.files.size() != 1) {
        return QStringLiteral("Layered access");
    }
    const QString type = QFileInfo(inputs_.files.front().path).suffix().toLower();
    return QStringLiteral("Per-%1 access").arg(layeredUnitWord(type));
}

// Checks the name on the host's request and makes an error visible. Marking the name as touched
// first lets `refresh` show the message even if the user never typed in the field. With the field
// hidden the result is true, even for a blank name; `canSubmit` still holds such a name back.
bool SelectedDuziSetup::validate() {
    // `isVisibleTo(this)` asks whether the box would show if the form did, so the answer does not
    // depend on the form being on screen yet.
    if (!nameBox_->isVisibleTo(this) || !morePanel_->isVisibleTo(this)) {
        return true;
    }
    nameTouched_ = true;
    refresh();
    return !currentName(inputs_).trimmed().isEmpty();
}

// Checks again instead of relying on the disabled button, as the slot can be called without a
// click. The host receives the chosen style and decides which flow to start.
void SelectedDuziSetup::commit() {
    if (!canSubmit()) {
        return;
    }
    if (inputs_.onDuzi) {
        inputs_.onDuzi(style_);
    }
}

// An unavailable style is ignored and the current one stays. The new style reaches the host with
// `commit`, not here.
void SelectedDuziSetup::setStyle(DuziSetupStyle style) {
    if (!styleAvailable(style)) {
        return;
    }
    style_ = style;
    refresh();
}

void SelectedDuziSetup::onNameEdited(const QString& text) {
    // Set before the controller is written, because that write runs the listener and its refresh
    // at once, and an emptied name should show its error already in that pass.
    nameTouched_ = true;
    // The controller's listener refreshes the form before the host hears.
    if (inputs_.displayNameController) {
        inputs_.displayNameController->setText(text);
    }
    refresh();
    if (inputs_.onDisplayNameChanged) {
        inputs_.onDisplayNameChanged(text);
    }
}

// ---- showing ----

void SelectedDuziSetup::refresh(bool withFiles) {
    const qsizetype n = inputs_.files.size();
    headerLabel_->setText(QStringLiteral("Duzi %1 %2").arg(n).arg(n == 1 ? QStringLiteral("file")
                                                                          : QStringLiteral("files")));
    if (withFiles) {
        refreshFiles();
    }
    refreshStyles();
    moreOptions_->setExpanded(moreOptionsExpanded_);
    morePanel_->setVisible(moreOptionsExpanded_);
    refreshTtl();
    serveAfterText_->setText(inputs_.serveAfterText);
    serveAfterText_->setStyleSheet(
        QStringLiteral("color: %1;").arg(cssColor(inputs_.hasServeAfter ? palette::ink : palette::muted)));
    clearServeAfter_->setVisible(inputs_.hasServeAfter);
    refreshOutput();

    const bool can = canSubmit();
    primary_->setText(primaryLabel());
    primary_->setObjectName(primaryKey());
    primary_->setEnabled(can);
    // This message and the unavailable notice exclude each other: the first needs `canDuzi`, the
    // second its absence. So the user sees one reason at a time for the disabled button.
    nameMessage_->setVisible(inputs_.canDuzi && !displayNameValid());
    unavailable_->setLiveText(inputs_.duziUnavailableReason.value_or(QStringLiteral("Baking is unavailable.")));
    unavailable_->setVisible(!inputs_.canDuzi);
}

// Below two files the bar alone describes the selection and offers the remove button; from two on,
// the list takes over with a remove button per row.
void SelectedDuziSetup::refreshFiles() {
    const qsizetype n = inputs_.files.size();
    selectionLabel_->setFullText(inputs_.selectionLabel);
    selectionDetail_->setText(inputs_.selectionDetail);
    selectionDetail_->setVisible(!inputs_.selectionDetail.isEmpty());
    removeSelected_->setVisible(n < 2);
    removeSelected_->setToolTip(QStringLiteral("Remove ") + inputs_.selectionLabel);
    removeSelected_->setAccessibleName(QStringLiteral("Remove ") + inputs_.selectionLabel);
    selectedFiles_->setVisible(n >= 2);
    // Cleared before the early return, so that going from three files to one leaves no old rows
    // behind in the hidden list.
    clearLayout(selectedRows_);
    if (n < 2) {
        return;
    }
    for (const SelectedDuziFile& file : inputs_.files) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("selected_file_") + file.path);
        row->setMinimumHeight(44);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto* name = new ElidedLabel(file.name);
        name->setObjectName(QStringLiteral("selected_file_name"));
        line->addWidget(name, 1);
        auto* remove = new QToolButton;
        remove->setObjectName(QStringLiteral("remove_selected_file_") + file.path);
        remove->setFixedSize(44, 44);
        remove->setStyleSheet(QStringLiteral("QToolButton { min-height: 44px; min-width: 44px; }"));
        remove->setAutoRaise(true);
        remove->setIcon(workbenchIcon(WorkbenchIcon::close, palette::muted, 16));
        remove->setToolTip(QStringLiteral("Remove ") + file.name);
        remove->setAccessibleName(QStringLiteral("Remove ") + file.name);
        // The handler keeps its own copy of the path: `file` refers into `inputs_.files`, which
        // the next `setInputs` replaces.
        const QString path = file.path;
        connect(remove, &QToolButton::clicked, this, [this, path] {
            if (inputs_.onFileRemoved) {
                inputs_.onFileRemoved(path);
            }
        });
        line->addWidget(remove);
        selectedRows_->addWidget(row);
    }
}

// Besides the selection, each card gets a description that explains why it is unavailable. For the
// layered style malformed JSON is tested first, so the user reads the specific cause and not the
// general text about supported files.
void SelectedDuziSetup::refreshStyles() {
    const bool single = inputs_.files.size() < 2;
    for (int i = 0; i < styleCards_.size(); ++i) {
        const DuziSetupStyle style = kStyles[i].style;
        QString description;
        switch (style) {
        case DuziSetupStyle::standard:
            description = QStringLiteral("One protected Vovi with one list of allowed openers.");
            break;
        case DuziSetupStyle::layered:
            if (inputs_.jsonMalformed) {
                description = QStringLiteral("Unavailable because this JSON file is malformed.");
            } else if (single && inputs_.layeredAvailable) {
                description = QStringLiteral("Give different pages or fields to different openers.");
            } else {
                description = QStringLiteral("Available for supported documents and data files.");
            }
            break;
        case DuziSetupStyle::dudiviv:
            description = styleAvailable(style) ? QStringLiteral("Share a readable redacted copy around the sealed original.")
                                                : QStringLiteral("Available when a single PDF is selected.");
            break;
        }
        // The cast holds because `addStylePicker` puts nothing but `StyleCard` objects into the
        // list.
        static_cast<StyleCard*>(styleCards_[i])->present(style == style_, styleAvailable(style), description);
    }
}

// Shows the five presets and, if the current value is not among them, a sixth segment for it, so
// one segment is marked whatever the host passes. The comparison is by text: "7200" matches no
// preset and adds "2 hours", while "2592000" matches and reads "1 month", not "30 days".
void SelectedDuziSetup::refreshTtl() {
    struct Preset {
        const char* value;
        const char* label;
    };
    static const Preset presets[] = {
        {"3600", "1 hour"}, {"86400", "1 day"}, {"604800", "1 week"}, {"2592000", "1 month"}, {"*", "Never"},
    };
    QList<QPair<QString, QString>> segments;
    bool known = false;
    for (const Preset& preset : presets) {
        segments.append({QString::fromLatin1(preset.value), QString::fromLatin1(preset.label)});
        known = known || inputs_.ttl == QLatin1String(preset.value);
    }
    if (!known) {
        segments.append({inputs_.ttl, customTtlLabel(inputs_.ttl)});
    }
    // Rebuilt only when the segments or the selection change, so that a
    // pressed segment is not deleted under the pointer for nothing.
    const QString signature = inputs_.ttl + QLatin1Char('|') + QString::number(segments.size());
    if (ttlField_->property("signature").toString() == signature) {
        return;
    }
    ttlField_->setProperty("signature", signature);
    QLayout* row = ttlField_->layout();
    clearLayout(row);
    bool first = true;
    for (const auto& [value, label] : segments) {
        if (!first) {
            auto* rule = new QFrame;
            rule->setFixedWidth(1);
            rule->setStyleSheet(QStringLiteral("background: %1;").arg(cssColor(palette::rule)));
            row->addWidget(rule);
        }
        first = false;
        auto* segment = new TtlSegment(label, value == inputs_.ttl);
        segment->setObjectName(QStringLiteral("ttl_option_") + value);
        const QString chosen = value;
        connect(segment, &QAbstractButton::clicked, this, [this, chosen] {
            if (inputs_.onTtlChanged) {
                inputs_.onTtlChanged(chosen);
            }
        });
        // The cast is needed for the stretch argument, which `QLayout::addWidget` does not have;
        // equal stretches let the segments share the width evenly.
        static_cast<QHBoxLayout*>(row)->addWidget(segment, 1);
    }
}

// The field is offered under the same condition by which `displayNameValid` demands a name;
// changing one without the other would require a name the user cannot enter, or let a blank one
// through.
void SelectedDuziSetup::refreshOutput() {
    const bool editable = style_ == DuziSetupStyle::standard && inputs_.files.size() < 2;
    nameBox_->setVisible(editable);
    outputBox_->setVisible(!editable);
    outputLabel_->setFullText(outputFact());
    const QString name = currentName(inputs_);
    // Compared first for the same reason as in the controller's listener: an unneeded `setText`
    // would throw the cursor to the end during typing.
    if (nameField_->text() != name) {
        nameField_->setText(name);
    }
    // A blank name counts as an error here once the user has edited it or `validate` has run, so a
    // fresh form does not open with a complaint in the field.
    const bool showError = nameTouched_ && name.trimmed().isEmpty();
    nameError_->setText(showError ? QString::fromLatin1(kDisplayNameMessage) : QStringLiteral(" "));
    nameField_->setProperty("invalid", showError);
    // Qt does not apply style sheet rules again when a dynamic property changes. Unpolishing and
    // polishing makes rules that depend on `invalid` take effect at once.
    nameField_->style()->unpolish(nameField_);
    nameField_->style()->polish(nameField_);
}

}  // namespace tressel
