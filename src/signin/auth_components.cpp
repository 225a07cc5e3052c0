/*
 * Builds the sign-in look from plain Qt widgets: brand, headings, input fields, buttons, status
 * panels, a step rail and a full-page state with a retry button. Text goes through a wrapping
 * label that holds the height it needs, and message lines keep their space while hidden, so forms
 * do not jump. What a screen reader hears is set beside what is drawn, and live pieces raise an
 * accessibility alert when they show or change. Widgets are made without a parent and pass to
 * their owner when a layout takes them. The full-page state ties the parts together: its one
 * coroutine runs the action, and a single refresh derives the button from the state.
 */
#include "signin/auth_components.h"

#include "shell/marks.h"
#include "shell/theme.h"

#include <QAccessible>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace tressel {

namespace {

// A wrapping label that asks for the height its text needs at its width,
// so cards and scroll views never clip it.
class WrappingLabel : public QLabel {
public:
    using QLabel::QLabel;

    // Asks for at least `lines` lines of its font, whatever it holds.
    void keepLines(int lines) {
        // A new line count changes the size hints, so the layout has to be told to ask for them
        // again.
        lines_ = lines;
        updateGeometry();
    }
    // The larger height wins: an empty label still fills its kept lines, and a longer text grows
    // past them.
    int heightForWidth(int width) const override { return std::max(QLabel::heightForWidth(width), keptHeight()); }
    QSize sizeHint() const override { return atLeastKept(QLabel::sizeHint()); }
    QSize minimumSizeHint() const override { return atLeastKept(QLabel::minimumSizeHint()); }

protected:
    // Pins the minimum height to what the text needs at the new width, so a layout short of room
    // cannot squeeze it. The comparison ends the cycle: setting a minimum can cause another
    // resize, which then finds nothing to change. Zero or less means there is no height to hold.
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        const int needed = heightForWidth(width());
        if (needed > 0 && needed != minimumHeight()) {
            setMinimumHeight(needed);
        }
    }

private:
    // For example, 2 lines at a line spacing of 15 with no margins keep 30 pixels; with no lines
    // asked for, nothing is kept.
    int keptHeight() const {
        if (lines_ <= 0) {
            return 0;
        }
        ensurePolished();  // the style sheet's font
        const QMargins m = contentsMargins();
        return lines_ * fontMetrics().lineSpacing() + m.top() + m.bottom();
    }
    QSize atLeastKept(QSize size) const { return {size.width(), std::max(size.height(), keptHeight())}; }

    int lines_ = 0;
};

// The result is a WrappingLabel behind a QLabel pointer, which is why keepLines() has to cast to
// reach it.
QLabel* makeLabel(const QString& text, const QString& css, QWidget* parent = nullptr) {
    auto* label = new WrappingLabel(text, parent);
    label->setStyleSheet(css);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

// The event is delivered during the call, so it can live on the stack. What is read out comes from
// the widget's accessible texts, so callers set those first.
void announce(QWidget* widget) {
    QAccessibleEvent event(widget, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

}  // namespace

// Blocks in the dialog's own event loop until it closes. Only the confirm button gives true;
// Cancel, Escape and closing the window all count as a refusal. The buttons' object names derive
// from the key, so "x" gives "x_cancel" and "x_confirm".
bool confirmDialog(QWidget* parent, const QString& key, const QString& title, const QString& text,
                   const QString& confirmLabel) {
    QDialog dialog(parent);
    dialog.setObjectName(key);
    dialog.setWindowTitle(title);
    dialog.setModal(true);
    auto* column = new QVBoxLayout(&dialog);
    auto* heading = makeLabel(title, QString());
    setTextStyle(heading, TextStyle::title);
    column->addWidget(heading);
    column->addWidget(makeLabel(text, QString()));
    auto* row = new QHBoxLayout;
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(key + QStringLiteral("_cancel"));
    AuthVisual::secondaryButton(cancel);
    auto* confirm = new QPushButton(confirmLabel);
    confirm->setObjectName(key + QStringLiteral("_confirm"));
    AuthVisual::primaryButton(confirm, true);
    row->addWidget(cancel);
    row->addWidget(confirm);
    column->addLayout(row);
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    QObject::connect(confirm, &QPushButton::clicked, &dialog, &QDialog::accept);
    return dialog.exec() == QDialog::Accepted;
}

// The gap lets mouse events through to whatever lies beneath it.
QWidget* vgap(int height) {
    auto* gap = new QWidget;
    gap->setFixedHeight(height);
    gap->setAttribute(Qt::WA_TransparentForMouseEvents);
    return gap;
}

AuthStatusColors statusColors(AuthStatusKind kind) {
    switch (kind) {
    case AuthStatusKind::neutral: return {0xFFF5EFE4, 0xFF3F3F3F};
    case AuthStatusKind::success: return {0xFFDBF2DF, 0xFF0A5A2B};
    case AuthStatusKind::warning: return {0xFFFAEBCF, 0xFF6C3E00};
    case AuthStatusKind::danger: return {0xFFFFE9E5, 0xFF9E1D19};
    }
    // Reached only by a value outside the enumerators; it gets the neutral colours.
    return {0xFFF5EFE4, 0xFF3F3F3F};
}

AuthBrand::AuthBrand(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("auth_brand"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(new Logo(30));
    auto* name = makeLabel(QStringLiteral("Tressel"),
                           QStringLiteral("color: %1; font-size: 18px; font-weight: 700;").arg(cssColor(palette::ink)));
    QFont f = name->font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, -0.5);
    name->setFont(f);
    row->addWidget(name);
    row->addStretch();
    column->addLayout(row);
    auto* rule = new QFrame;
    rule->setFixedHeight(1);
    rule->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(cssColor(palette::line)));
    column->addWidget(rule);
}

// Joins title and subtitle with one space, so "Set PIN" and "Use six digits" become "Set PIN Use
// six digits". A missing or empty subtitle leaves the title alone, with no trailing space.
QString AuthIntro::announcement(const QString& title, const std::optional<QString>& subtitle) {
    return subtitle && !subtitle->isEmpty() ? title + QLatin1Char(' ') + *subtitle : title;
}

// Works in one of two ways. With announce set, the joined text becomes the name of the block
// itself, the widget showEvent() raises its alert on; otherwise the title label carries its own
// name and is described as a heading. The announcement key is used only in the first case.
AuthIntro::AuthIntro(Options options, QWidget* parent) : QWidget(parent), announce_(options.announce) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* title = makeLabel(options.title,
                            QStringLiteral("color: %1; font-size: 28px; font-weight: 700;").arg(cssColor(palette::ink)));
    QFont f = title->font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, -0.7);
    title->setFont(f);
    if (!options.titleKey.isEmpty()) {
        title->setObjectName(options.titleKey);
    }
    column->addWidget(title);
    QLabel* subtitle = nullptr;
    // A subtitle that is present but empty still gets its label; only an absent one gets none.
    if (options.subtitle) {
        subtitle = makeLabel(*options.subtitle,
                             QStringLiteral("color: %1; font-size: 14px;").arg(cssColor(palette::body)));
        subtitle->setObjectName(QStringLiteral("auth_intro_subtitle"));
        column->addWidget(subtitle);
    }
    if (options.announce) {
        // One heading for the whole block, read out when it shows.
        if (!options.announcementKey.isEmpty()) {
            setObjectName(options.announcementKey);
        }
        setAccessibleName(announcement(options.title, options.subtitle));
        title->setAccessibleName(QString());
        if (subtitle) {
            subtitle->setAccessibleName(QString());
        }
    } else {
        title->setAccessibleName(options.title);
        title->setAccessibleDescription(QStringLiteral("heading"));
    }
}

// Drops the minimum heights that WrappingLabel::resizeEvent() has pinned, so the layout can
// measure the title and subtitle afresh. A label pins a new one at its next resize. Only direct
// children are touched.
void AuthIntro::remeasure() {
    for (QLabel* label : findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        label->setMinimumHeight(0);
    }
}

// Runs at every show, so a block that is hidden and shown again is announced again.
void AuthIntro::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (announce_) {
        announce(this);
    }
}

// Makes a line that starts hidden but already takes up its room: the size policy keeps the space
// of a hidden widget, and keepLines() sets how much that is. Both are needed, since an empty label
// would otherwise ask for less height than the message to come. The caller's layout takes
// ownership.
QLabel* messageLine(const QString& key, int lines) {
    auto* line = new WrappingLabel;
    line->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(palette::error)));
    line->setWordWrap(true);
    line->setTextInteractionFlags(Qt::NoTextInteraction);
    line->keepLines(lines);
    line->setObjectName(key);
    QSizePolicy keep = line->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    line->setSizePolicy(keep);
    line->hide();
    return line;
}

// Acts only on labels made by makeLabel() or messageLine(); for another label or a null pointer
// the cast fails and nothing happens.
void keepLines(QLabel* line, int lines) {
    if (auto* wrapping = dynamic_cast<WrappingLabel*>(line)) {
        wrapping->keepLines(lines);
    }
}

// Shows a message, or with an empty one hides and clears the line. `spoken` replaces the message
// for screen readers when it is not empty. With `live` set, an alert is raised only for news: the
// same text said twice is announced once, but after an empty message has hidden the line it counts
// as news again.
void sayInLine(QLabel* line, const QString& message, QRgb color, const QString& spoken, bool live) {
    if (message.isEmpty()) {
        line->hide();
        line->clear();
        line->setAccessibleName(QString());
        return;
    }
    const QString css = QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(color));
    // Setting a style sheet makes Qt restyle the label even if it is the same one, so an unchanged
    // colour is skipped.
    if (line->styleSheet() != css) {
        line->setStyleSheet(css);
    }
    const QString said = spoken.isEmpty() ? message : spoken;
    // Has to be worked out before the setters below, which overwrite the very state it compares.
    const bool news = line->isHidden() || line->text() != message || line->accessibleName() != said;
    line->setText(message);
    line->setAccessibleName(said);
    line->show();
    if (live && news) {
        announce(line);
    }
}

// The validator is moved out of the options first; the body reads only the other options. The
// field owns its input, a suffix area that stays hidden until setSuffix(), and a message line
// whose object name is the field's key plus "_error".
AuthField::AuthField(Options options, QWidget* parent) : QWidget(parent), validator_(std::move(options.validator)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* label = makeLabel(options.label,
                            QStringLiteral("color: %1; font-size: 13px; font-weight: 600;").arg(cssColor(palette::ink)));
    column->addWidget(label);
    input_ = new QLineEdit;
    input_->setObjectName(options.key);
    input_->setAccessibleName(options.label);
    label->setBuddy(input_);
    if (options.obscure) {
        input_->setEchoMode(QLineEdit::Password);
    }
    if (options.maxLength > 0) {
        input_->setMaxLength(options.maxLength);
    }
    // The pattern also bounds the length: a maxLength of 6 gives \d{0,6}, and without a limit up
    // to 64 digits are accepted. Zero digits are allowed so that the field can be emptied.
    if (options.digitsOnly) {
        input_->setValidator(new QRegularExpressionValidator(
            QRegularExpression(QStringLiteral("\\d{0,%1}").arg(options.maxLength > 0 ? options.maxLength : 64)),
            input_));
        input_->setInputMethodHints(Qt::ImhDigitsOnly);
    }
    // Added to the hints already there, so the digits-only hint above survives.
    input_->setInputMethodHints(input_->inputMethodHints() | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    auto* fieldRow = new QHBoxLayout;
    fieldRow->setContentsMargins(0, 0, 0, 0);
    fieldRow->setSpacing(0);
    fieldRow->addWidget(input_);
    suffixHost_ = new QWidget;
    auto* suffixLayout = new QHBoxLayout(suffixHost_);
    suffixLayout->setContentsMargins(4, 0, 0, 0);
    suffixLayout->setSpacing(4);
    suffixHost_->hide();
    fieldRow->addWidget(suffixHost_);
    column->addLayout(fieldRow);
    // A refusal that comes or goes moves nothing of the form.
    error_ = messageLine(options.key + QStringLiteral("_error"), options.messageLines);
    column->addWidget(error_);
    // The refusal goes with the first keystroke that corrects it.
    connect(input_, &QLineEdit::textEdited, this, [this] {
        if (refused_) {
            clearValidation();
        }
    });
}

// Shows a message that did not come from the validator, such as one the caller has after the text
// passed validate(). Setting refused_ is what lets the next edit remove it.
void AuthField::refuse(const QString& message) {
    input_->setProperty("invalid", true);
    // A style sheet rule that selects on a property is not looked at again when the property
    // changes; unpolish and polish make the style apply it anew. validate() and clearValidation()
    // need the same pair.
    input_->style()->unpolish(input_);
    input_->style()->polish(input_);
    error_->setText(message);
    error_->show();
    refused_ = true;
}

// Adds to the suffix area without removing what is there, so a second call puts its widget beside
// the first.
void AuthField::setSuffix(QWidget* suffix) {
    suffixHost_->layout()->addWidget(suffix);
    suffixHost_->show();
}

// The validator returns the message to show, or nullopt when the text is fine; without a validator
// every text passes. The result replaces whatever the line showed, so a refusal set earlier
// disappears when the text is valid.
bool AuthField::validate() {
    const std::optional<QString> message = validator_ ? validator_(input_->text()) : std::nullopt;
    input_->setProperty("invalid", message.has_value());
    input_->style()->unpolish(input_);
    input_->style()->polish(input_);
    error_->setText(message.value_or(QString()));
    error_->setVisible(message.has_value());
    refused_ = false;
    return !message.has_value();
}

// Only hides the line; its old text stays in the label until the next message. The line keeps its
// space, so the form does not move.
void AuthField::clearValidation() {
    input_->setProperty("invalid", false);
    input_->style()->unpolish(input_);
    input_->style()->polish(input_);
    error_->hide();
    refused_ = false;
}

AuthButton::AuthButton(const QString& text, QWidget* parent) : QPushButton(text, parent), label_(text) {
    setAccessibleName(text);
}

// label_ holds the real label because a busy button shows no text. While busy, only the stored
// label and the accessible name change, and setBusy(false) puts the new text on the button. "Save"
// is then named "Save, in progress".
void AuthButton::setLabel(const QString& text) {
    label_ = text;
    if (!busy_) {
        setText(text);
    }
    setAccessibleName(busy_ ? text + QStringLiteral(", in progress") : text);
}

// Swaps the text for a turning mark and back. It does not disable the button;
// AuthSystemState::refresh() does that separately.
void AuthButton::setBusy(bool busy) {
    // A repeated call must stop here: a second setBusy(true) would add another mark and try to put
    // a second layout on the button.
    if (busy == busy_) {
        return;
    }
    busy_ = busy;
    if (busy) {
        setText(QString());
        const bool onLight = property("buttonStyle").toString() == QStringLiteral("secondary");
        auto* mark = new AuthLoadingMark(label_ + QStringLiteral(", in progress"), onLight, this);
        mark_ = mark;
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(mark, 0, Qt::AlignCenter);
        // A child added to a parent that is already visible stays hidden until it is shown.
        mark->show();
        setAccessibleName(label_ + QStringLiteral(", in progress"));
    } else {
        // Deleting the layout leaves the mark alive, since the button is its parent, so both are
        // deleted. The layout has to go, or the next setBusy(true) could not install its own.
        delete layout();
        delete mark_;
        mark_ = nullptr;
        setText(label_);
        setAccessibleName(label_);
    }
}

// Expanding lets the button fill its row; two such buttons side by side, as in confirmDialog(),
// both stretch.
void AuthVisual::primaryButton(QPushButton* button, bool compact) {
    setButtonKind(button, compact ? ButtonKind::primaryCompact : ButtonKind::primary);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void AuthVisual::secondaryButton(QPushButton* button) {
    setButtonKind(button, ButtonKind::secondary);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Unlike the other two kinds, a link stays no wider than its text asks for.
void AuthVisual::linkButton(QPushButton* button, bool danger) {
    setButtonKind(button, danger ? ButtonKind::linkDanger : ButtonKind::link);
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

// The colours and final texts come from setKind() and setTexts() at the end, so construction and
// later changes follow one path. The panel is not visible yet at that point, so a live one is
// first announced by showEvent(). `action` may be null; otherwise the panel becomes its parent.
AuthStatusPanel::AuthStatusPanel(const QString& title, const QString& message, AuthStatusKind kind,
                                 QPushButton* action, bool live, QWidget* parent)
    : QFrame(parent), live_(live), kind_(kind) {
    setObjectName(QStringLiteral("auth_status_panel"));
    setProperty("statusPanel", true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(8);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    title_ = makeLabel(title, QString());
    message_ = makeLabel(message, QString());
    column->addWidget(title_);
    column->addWidget(message_);
    row->addLayout(column, 1);
    if (action) {
        row->addWidget(action, 0, Qt::AlignTop);
    }
    setKind(kind);
    setTexts(title, message);
}

// Recolours the panel and both texts, without announcing anything.
void AuthStatusPanel::setKind(AuthStatusKind kind) {
    kind_ = kind;
    const AuthStatusColors c = statusColors(kind);
    // QLabel is itself a QFrame, so a bare QFrame rule would draw the border round the labels too;
    // the statusPanel property limits it to the panel.
    setStyleSheet(QStringLiteral("QFrame[statusPanel=\"true\"] { background: %1; border: 1px solid %2; border-radius: 4px; }")
                      .arg(cssColor(c.background), cssColor(c.foreground)));
    title_->setStyleSheet(QStringLiteral("color: %1; font-size: 13px; font-weight: 700;").arg(cssColor(c.foreground)));
    message_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(c.foreground)));
}

// With the title "No connection", the message "No connection. Try again." leaves ". Try again.",
// and the loop strips the full stop and the space to give "Try again.". The comparison ignores
// case. An empty title is let out first, because every text starts with it. A message equal to the
// title gives an empty string, and setTexts() then hides the message label.
QString panelBody(const QString& title, const QString& message) {
    // A message that opens with the panel's title says only the rest: the
    // title is not read twice.
    if (title.isEmpty() || !message.startsWith(title, Qt::CaseInsensitive)) {
        return message;
    }
    QString rest = message.mid(title.size());
    while (!rest.isEmpty() && (rest.front() == QLatin1Char('.') || rest.front() == QLatin1Char(':') ||
                               rest.front().isSpace())) {
        rest.remove(0, 1);
    }
    return rest;
}

// A live panel speaks as one: its own name holds title and message. Otherwise each label carries
// its own name.
void AuthStatusPanel::setTexts(const QString& title, const QString& givenMessage) {
    const QString message = panelBody(title, givenMessage);
    title_->setText(title);
    message_->setText(message);
    message_->setVisible(!message.isEmpty());
    if (live_) {
        setAccessibleName(message.isEmpty() ? title : spokenLabel(title, message));
        title_->setAccessibleName(QString());
        message_->setAccessibleName(QString());
        // While the panel is not on screen nothing is announced here; showEvent() does it when the
        // panel appears.
        if (isVisible()) {
            announce(this);
        }
    } else {
        title_->setAccessibleName(title);
        message_->setAccessibleName(message);
    }
}

void AuthStatusPanel::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    if (live_) {
        announce(this);
    }
}

// The order is the order of the steps: a position in this list is the zero-based index used by
// stepState(), spokenStep() and the rail.
QStringList AuthProgressRail::stepLabels() {
    return {QStringLiteral("Verify email"), QStringLiteral("Set PIN"), QStringLiteral("Accept terms"),
            QStringLiteral("Choose folder")};
}

// With current 1, index 0 is completed, 1 is current, and 2 and 3 are upcoming. A current of 4
// marks all four as completed.
AuthProgressRail::StepState AuthProgressRail::stepState(int index, int current) {
    if (index < current) {
        return StepState::completed;
    }
    return index == current ? StepState::current : StepState::upcoming;
}

// Counts from 1 for the listener: index 1 with current 1 gives "Step 2 of 4: Set PIN, current". An
// index outside the list gives an empty label.
QString AuthProgressRail::spokenStep(int index, int current) {
    const QStringList labels = stepLabels();
    const StepState state = stepState(index, current);
    const QString stateText = state == StepState::completed ? QStringLiteral("completed")
                              : state == StepState::current ? QStringLiteral("current")
                                                            : QStringLiteral("upcoming");
    return QStringLiteral("Step %1 of %2: %3, %4")
        .arg(index + 1)
        .arg(labels.size())
        .arg(labels.value(index), stateText);
}

// Draws the steps once, for the zero-based currentStep; the step is not stored, so another step
// needs a new rail. The equal stretches above and below keep the text and steps centred in the
// height left under the brand.
AuthProgressRail::AuthProgressRail(int currentStep, QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("auth_progress_rail"));
    setFixedWidth(300);
    setStyleSheet(QStringLiteral("QFrame#auth_progress_rail { background: %1; border: none; border-right: 1px solid %2; }")
                      .arg(cssColor(palette::sand), cssColor(palette::line)));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(0);
    auto* brandRow = new QHBoxLayout;
    brandRow->setSpacing(10);
    brandRow->addWidget(new Logo(26));
    brandRow->addWidget(makeLabel(QStringLiteral("Tressel"), QStringLiteral("color: %1; font-size: 18px; font-weight: 700;")
                                                                 .arg(cssColor(palette::ink))));
    brandRow->addStretch();
    column->addLayout(brandRow);
    column->addStretch(1);
    auto* caption = makeLabel(QStringLiteral("SET UP THIS DEVICE"), QString());
    setTextStyle(caption, TextStyle::caption);
    column->addWidget(caption);
    column->addWidget(vgap(10));
    column->addWidget(makeLabel(QStringLiteral("Your files stay yours."),
                                QStringLiteral("color: %1; font-size: 22px; font-weight: 700;").arg(cssColor(palette::ink))));
    column->addWidget(vgap(8));
    column->addWidget(makeLabel(
        QStringLiteral("Tressel stores encrypted vasks and temporary opened copies in a folder you control."),
        QStringLiteral("color: %1; font-size: 14px;").arg(cssColor(palette::body))));
    column->addWidget(vgap(24));
    const QStringList labels = stepLabels();
    for (int i = 0; i < labels.size(); ++i) {
        const StepState state = stepState(i, currentStep);
        auto* step = new QWidget;
        step->setObjectName(QStringLiteral("auth_progress_step_%1").arg(i + 1));
        step->setAccessibleName(spokenStep(i, currentStep));
        auto* row = new QHBoxLayout(step);
        row->setContentsMargins(0, 6, 0, 6);
        row->setSpacing(12);
        const bool filled = state != StepState::upcoming;
        // Completed steps show a tick, the others their number. Completed and current circles are
        // filled with the accent colour; an upcoming one is only outlined. The radius of 13 is
        // half of the 26 pixel side, which makes the square a circle.
        auto* circle = new QLabel(state == StepState::completed ? QStringLiteral("✓") : QString::number(i + 1));
        circle->setFixedSize(26, 26);
        circle->setAlignment(Qt::AlignCenter);
        circle->setObjectName(QStringLiteral("auth_progress_mark"));
        circle->setStyleSheet(QStringLiteral("background: %1; border: 1px solid %2; border-radius: 13px; color: %3; "
                                             "font-size: 12px; font-weight: 700;")
                                  .arg(filled ? cssColor(palette::accent) : QStringLiteral("transparent"),
                                       cssColor(filled ? palette::accent : palette::line),
                                       filled ? QStringLiteral("white") : cssColor(palette::muted)));
        circle->setAccessibleName(QString());
        row->addWidget(circle);
        auto* label = makeLabel(labels[i], QStringLiteral("color: %1; font-size: 14px; font-weight: %2;")
                                               .arg(cssColor(state == StepState::current ? palette::ink : palette::muted))
                                               .arg(state == StepState::current ? 700 : 400));
        label->setAccessibleName(QString());
        row->addWidget(label, 1);
        column->addWidget(step);
    }
    column->addStretch(1);
}

// Each tick of 40 ms turns the arc by 24 degrees, so a full turn takes 15 ticks, or 600 ms. The
// timer runs from construction until the mark is deleted. Mouse events pass through to the button
// that holds the mark.
AuthLoadingMark::AuthLoadingMark(const QString& label, bool onLight, QWidget* parent)
    : QWidget(parent), onLight_(onLight), timer_(new QTimer(this)) {
    setObjectName(QStringLiteral("auth_loading_mark"));
    setAccessibleName(label);
    setFixedSize(18, 18);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    timer_->setInterval(40);
    connect(timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 24) % 360;
        update();
    });
    timer_->start();
}

void AuthLoadingMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(onLight_ ? QColor::fromRgba(palette::accent) : QColor(Qt::white), 2, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    // Qt counts arc angles in sixteenths of a degree, anticlockwise, so the negated start makes
    // the mark turn clockwise: 24 degrees become -384. The arc spans 270 degrees, leaving a
    // quarter open. The rectangle is inset by 1 so the 2 pixel pen stays within the 18 pixel
    // widget.
    painter.drawArc(QRectF(1, 1, 16, 16), -angle_ * 16, 270 * 16);
}

// Embedded, the card is placed directly in the surrounding layout; otherwise it sits centred in a
// scroll area, so a low window can still reach the button. The options have been moved into
// options_, so the body reads them from there.
AuthSystemState::AuthSystemState(Options options, QWidget* parent) : QWidget(parent), options_(std::move(options)) {
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("auth_system_state_card"));
    card->setMaximumWidth(440);
    card->setMinimumWidth(360);
    card->setStyleSheet(QStringLiteral("QFrame#auth_system_state_card { background: %1; border: 1px solid %2; "
                                       "border-radius: 6px; }")
                            .arg(cssColor(palette::paper), cssColor(palette::line)));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(14);
    column->addWidget(new Logo(44), 0, Qt::AlignHCenter);
    auto* label = makeLabel(options_.label, QString());
    setTextStyle(label, TextStyle::caption);
    label->setAlignment(Qt::AlignCenter);
    column->addWidget(label);
    column->addWidget(new AuthIntro({options_.title, options_.message, {}, {}, false}));
    button_ = new AuthButton(QStringLiteral("Try again"));
    button_->setObjectName(QStringLiteral("system_state_action"));
    AuthVisual::primaryButton(button_);
    connect(button_, &QPushButton::clicked, this, [this] {
        // The coroutine starts at once and keeps running after its handle is dropped here.
        auto task = runAction();
        Q_UNUSED(task);
    });
    column->addWidget(button_);
    if (options_.hint) {
        auto* hint = makeLabel(*options_.hint, QString());
        setTextStyle(hint, TextStyle::caption);
        hint->setAlignment(Qt::AlignCenter);
        column->addWidget(hint);
    }
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    if (options_.embedded) {
        outer->addWidget(card);
    } else {
        auto* scroll = new QScrollArea;
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        auto* inner = new QWidget;
        auto* centre = new QVBoxLayout(inner);
        centre->addStretch();
        centre->addWidget(card, 0, Qt::AlignHCenter);
        centre->addStretch();
        scroll->setWidget(inner);
        outer->addWidget(scroll);
    }
    refresh();
}

void AuthSystemState::setActionDisabled(bool disabled) {
    options_.actionDisabled = disabled;
    refresh();
}

// Derives the button from running_ and actionDisabled, so both causes look the same. actionLabel
// names the button while it is busy, "Try again" while it is idle. The label is set before the
// busy state because setBusy(true) builds the mark's accessible name from it.
void AuthSystemState::refresh() {
    const bool busy = running_ || options_.actionDisabled;
    button_->setLabel(busy ? options_.actionLabel : QStringLiteral("Try again"));
    button_->setBusy(busy);
    button_->setEnabled(!busy);
}

// Does nothing while an action runs, while the action is disabled, or when none was given. The
// button is reset whether the action succeeds or throws, and a failure is then passed on to
// whoever awaits the task.
QCoro::Task<void> AuthSystemState::runAction() {
    if (running_ || options_.actionDisabled || !options_.action) {
        co_return;
    }
    // Set before the first suspension, so a second call made during the wait returns at once.
    running_ = true;
    refresh();
    // The widget may be destroyed while the action is awaited; the pointer then turns null and no
    // member is touched afterwards.
    QPointer<AuthSystemState> self(this);
    std::exception_ptr failure;
    try {
        // The copy lives in the coroutine's frame, so the callable and its captures outlast
        // options_ if the widget goes away during the wait.
        auto action = options_.action;
        co_await action();
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        running_ = false;
        refresh();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace tressel
