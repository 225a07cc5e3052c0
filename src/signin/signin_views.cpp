/*
 * Builds three pieces of the sign-in screen: a maintenance panel, the buttons for outside identity
 * providers, and the folder step with its form. Results travel outwards through the callbacks
 * given to the constructors and through Qt signals. In the folder step, a click in the form starts
 * DirectoryStep::pick(), which changes its state and emits changed(); the form's refresh() then
 * reads that state back and updates its labels and buttons. The selection and the open-dialog flag
 * live in DirectoryStep, so a form can be destroyed and made again without losing either. The form
 * holds the step through a QPointer and tests it before use.
 */
#include "signin/signin_views.h"

#include "foundation/crash_reporter.h"
#include "foundation/file_picker.h"
#include "shell/theme.h"

#include <QPointer>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace tressel {

namespace {

// A folder outline in `colour`, drawn for the screen's pixel ratio.
QPixmap folderMark(QRgb colour, int size, qreal ratio) {
    // The bitmap is allocated in device pixels while the drawing below uses logical ones: size 24
    // at ratio 2 gives 48 by 48 pixels, still addressed as 0 to 24. The ratio must be set before
    // the painter starts on the pixmap, or the outline would fill only a quarter of it.
    QPixmap picture(QSize(size, size) * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    // fromRgba keeps the alpha held in the QRgb value, which QColor's plain QRgb constructor would
    // drop.
    QPen pen{QColor::fromRgba(colour)};
    pen.setWidthF(1.8);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    const qreal s = size;
    QPainterPath outline;
    // Points are fractions of the size. At 24 the path starts at (2.4, 6), runs along the tab to x
    // = 9.12, slopes down to (11.52, 8.64) and continues round the body; closeSubpath draws the
    // left edge.
    outline.moveTo(s * 0.1, s * 0.25);
    outline.lineTo(s * 0.38, s * 0.25);
    outline.lineTo(s * 0.48, s * 0.36);
    outline.lineTo(s * 0.9, s * 0.36);
    outline.lineTo(s * 0.9, s * 0.8);
    outline.lineTo(s * 0.1, s * 0.8);
    outline.closeSubpath();
    p.drawPath(outline);
    return picture;
}

// The provider marks, our own drawings; decorative, so nothing is spoken.
class ProviderMark : public QWidget {
public:
    // The colour is used only by the apple drawing; the Google mark brings its own four. Mouse
    // events pass through the mark so that a click on it reaches the button it sits on.
    ProviderMark(QString provider, int size, QColor colour) : provider_(std::move(provider)), colour_(std::move(colour)) {
        setFixedSize(size, size);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A square inset by a fifth on each side, used by the apple alone. At size 44 the inset is
        // 8.8, which leaves 26.4 by 26.4.
        const QRectF box = QRectF(rect()).adjusted(width() * 0.2, height() * 0.2, -width() * 0.2, -height() * 0.2);
        if (provider_ == QLatin1String("google")) {
            // A ring in four colours with the bar of the "G".
            const QColor colours[] = {QColor(0xEA4335), QColor(0xFBBC05), QColor(0x34A853), QColor(0x4285F4)};
            // The inset keeps the stroke inside the widget, since a pen draws half its width on
            // either side of the line: at size 18 the pen is 3 wide and reaches 1.5 beyond the
            // ring.
            const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
            for (int i = 0; i < 4; ++i) {
                p.setPen(QPen(colours[i], width() / 6.0, Qt::SolidLine, Qt::FlatCap));
                // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. The
                // four arcs of 80 degrees start at 45, 125, 205 and 285, so the last ends at 365,
                // that is 5, and the stretch from 5 to 45 degrees stays open as the gap of the
                // letter. Flat caps keep neighbouring colours from overlapping.
                p.drawArc(ring, (45 + i * 80) * 16, 80 * 16);
            }
            p.setPen(QPen(colours[3], width() / 6.0));
            p.drawLine(QPointF(width() / 2.0, height() / 2.0), QPointF(width() - 2.0, height() / 2.0));
        } else {
            // An apple: a round body with a leaf.
            p.setPen(Qt::NoPen);
            // Every provider other than "google" is drawn this way, so a further provider needs
            // its own branch above.
            p.setBrush(colour_);
            // The body starts 15 percent lower than the box to leave room for the leaf, which
            // begins at the centre line and rises slightly above the box.
            p.drawEllipse(box.adjusted(0, box.height() * 0.15, 0, 0));
            p.drawEllipse(QRectF(box.center().x(), box.top() - box.height() * 0.05, box.width() * 0.22,
                                 box.height() * 0.3));
        }
    }

private:
    QString provider_;
    QColor colour_;
};

}  // namespace

// The texts are fixed, so a caller decides only what a retry runs and whether one is already under
// way. The retry function is moved into the base class.
MaintenanceWidget::MaintenanceWidget(std::function<QCoro::Task<void>()> retry, bool retrying, QWidget* parent)
    : AuthSystemState({QStringLiteral("SERVICE STATUS"), QStringLiteral("System maintenance"),
                       QStringLiteral("Tressel systems are currently unavailable. Please try again in a few minutes. "
                                      "Your local files have not moved."),
                       QStringLiteral("Try again"), std::move(retry), retrying, std::nullopt, true},
                      parent) {
    setObjectName(QStringLiteral("maintenance_state"));
}

// Buttons appear in the order of the checks below, not in the order of the list: {"apple",
// "google"} still puts Google first. Ids other than these two are ignored.
SocialLoginButtons::SocialLoginButtons(const QStringList& providers, std::function<void(const QString&)> onSelected,
                                       bool enabled, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("social_login_buttons"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // Capturing by reference is fine here because the helper runs only inside this constructor.
    // The click handler outlives it and therefore captures by value.
    auto add = [&](const QString& id, const QString& label, const QString& key, bool apple) {
        auto* button = new QPushButton;
        button->setObjectName(key);
        // The visible text is in a child label and the button's own text stays empty, so the
        // button has to be given its spoken name explicitly.
        button->setAccessibleName(label);
        button->setEnabled(enabled);
        auto* row = new QHBoxLayout(button);
        // The Apple mark is a full 44 wide with its margin inside the drawing, so the row adds
        // none on the left. The Google mark is 18 wide and needs the 16.
        row->setContentsMargins(apple ? 0 : 16, 0, 16, 0);
        row->setSpacing(8);
        auto* text = new QLabel(label);
        // Without this the label would be the target of presses on the text instead of leaving
        // them to the button.
        text->setAttribute(Qt::WA_TransparentForMouseEvents);
        if (apple) {
            // Black in the light theme, alike when disabled.
            button->setStyleSheet(QStringLiteral("QPushButton { background: black; border-radius: 4px; min-height: 44px; "
                                                 "max-height: 44px; padding: 0px; min-width: 140px; } QPushButton:focus { border: 2px solid %1; }")
                                      .arg(cssColor(palette::focus)));
            // The button takes the focus from the Tab key but not from a mouse click, so the focus
            // border does not appear after a click.
            button->setFocusPolicy(Qt::TabFocus);
            button->setCursor(Qt::PointingHandCursor);
            text->setStyleSheet(QStringLiteral("color: white; font-size: 14px; font-weight: 600;"));
            row->addWidget(new ProviderMark(id, 44, Qt::white));
            row->addWidget(text, 1, Qt::AlignCenter);
            row->addSpacing(14);
        } else {
            setButtonKind(button, ButtonKind::secondary);
            text->setStyleSheet(QStringLiteral("color: %1; font-size: 14px; font-weight: 600;").arg(cssColor(palette::ink)));
            row->addStretch();
            row->addWidget(new ProviderMark(id, 18, Qt::black));
            row->addWidget(text);
            row->addStretch();
        }
        button->setMinimumHeight(44);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        connect(button, &QPushButton::clicked, this, [onSelected, id] {
            // An empty std::function throws when called, so a caller that passes none gets buttons
            // that do nothing.
            if (onSelected) {
                onSelected(id);
            }
        });
        // Adding the button to the layout also makes it a direct child of this widget. That gives
        // it an owner and lets setButtonsEnabled() find it.
        column->addWidget(button);
    };
    if (providers.contains(QStringLiteral("google"))) {
        add(QStringLiteral("google"), QStringLiteral("Continue with Google"), QStringLiteral("social_google_button"), false);
    }
    if (providers.contains(QStringLiteral("apple"))) {
        add(QStringLiteral("apple"), QStringLiteral("Sign in with Apple"), QStringLiteral("social_apple_button"), true);
    }
    // With neither provider on offer the widget takes no height and is hidden, so a parent can add
    // it without checking the list first.
    if (!providers.contains(QStringLiteral("google")) && !providers.contains(QStringLiteral("apple"))) {
        setFixedHeight(0);
        hide();
    }
}

void SocialLoginButtons::setButtonsEnabled(bool enabled) {
    // Searches this widget's direct children by type, so a button placed deeper inside another
    // child would not be switched.
    for (QPushButton* button : findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly)) {
        button->setEnabled(enabled);
    }
}

DirectoryStep::DirectoryStep(std::shared_ptr<FilePickerService> picker, QObject* parent)
    : QObject(parent), picker_(std::move(picker)) {}

// Runs as a coroutine: the part up to the await executes inside the caller's click, the rest when
// the dialog answers. The open flag is raised before changed() goes out, so a listener already
// sees the dialog as open and a second call returns at once.
QCoro::Task<void> DirectoryStep::pick() {
    if (dialogOpen_) {
        co_return;
    }
    // The step may be destroyed while the dialog is open, so its members are off limits after the
    // await until this pointer has been tested.
    QPointer<DirectoryStep> self(this);
    // The copy lives in the coroutine's frame and keeps the picker service alive until the dialog
    // answers, even if the step and its own reference are gone by then.
    auto picker = picker_;
    dialogOpen_ = true;
    emit changed();
    std::optional<QString> path;
    bool failed = false;
    try {
        path = co_await picker->pickDirectory();
    } catch (const std::exception& e) {
        // Only noted here; the signals wait until the step is known to exist. The crash report
        // needs no member and is sent either way.
        failed = true;
        reportToCrashReporter(QStringLiteral("Folder picker failed"), e);
    }
    if (!self) {
        co_return;
    }
    // Lowered before any of the signals below, so listeners that read dialogOpen() find the
    // buttons free again.
    dialogOpen_ = false;
    if (failed) {
        emit changed();
        emit message(QStringLiteral("Tressel could not open the folder picker. Try again."));
    } else if (path && !path->isEmpty()) {
        // Stored before changed() so that the form redraws with the new folder, and before
        // picked() so that its receivers can read selected() too. An empty path counts as a
        // cancel, and in that case, as after a failure, an earlier selection stays.
        selected_ = *path;
        emit changed();
        emit picked(*path);
    } else {
        emit changed();
        emit message(QStringLiteral("No folder was selected. Choose a folder when you are ready."));
    }
}

// The busy flag is fixed for the form's life: the loading mark and the caption below are added
// here or not at all. Showing another busy state takes a new form, which picks the folder up again
// from the step.
DirectorySelectionForm::DirectorySelectionForm(DirectoryStep* step, bool busy, std::function<void(const QString&)> onFinish,
                                               QWidget* parent)
    : QWidget(parent), step_(step), busy_(busy) {
    setObjectName(QStringLiteral("directory_selection_form"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(new AuthIntro({QStringLiteral("Choose your Tressel folder."),
                                     QStringLiteral("Tressel creates Baked, Opened, Received, and Raw folders inside the "
                                                    "location you choose."),
                                     QStringLiteral("directory_title"), {}, false}));
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("directory_box"));
    box->setStyleSheet(QStringLiteral("QFrame#directory_box { background: %1; border: 1px solid %2; border-radius: 4px; }")
                           .arg(cssColor(palette::sand), cssColor(palette::line)));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(14, 12, 14, 12);
    auto* icon = new QLabel;
    // The pixmap is made once for the pixel ratio the widget reports during construction.
    icon->setPixmap(folderMark(palette::accent, 24, devicePixelRatioF()));
    icon->setAccessibleName(QString());
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    auto* caption = new QLabel(QStringLiteral("LOCAL FILES"));
    setTextStyle(caption, TextStyle::caption);
    texts->addWidget(caption);
    path_ = new QLabel;
    path_->setObjectName(QStringLiteral("selected_directory_path"));
    path_->setFont(AppTheme::monoFont(13, QFont::Normal));
    path_->setWordWrap(true);
    // Two lines at most (the font is set in the label's style sheet, which
    // the application's sheet would otherwise override).
    path_->setMaximumHeight(2 * QFontMetrics(AppTheme::monoFont(13, QFont::Normal)).lineSpacing() + 6);
    texts->addWidget(path_);
    row->addLayout(texts, 1);
    if (busy) {
        row->addWidget(new AuthLoadingMark(QStringLiteral("Setting up local files"), true), 0, Qt::AlignVCenter);
    }
    column->addWidget(box);
    choose_ = new QPushButton;
    choose_->setObjectName(QStringLiteral("directory_select_button"));
    AuthVisual::secondaryButton(choose_);
    connect(choose_, &QPushButton::clicked, this, [this] {
        if (step_) {
            // QCoro starts a task at once and lets it run on after the Task object is dropped, so
            // nothing needs to hold it. The step deals with its own errors and reports by signal.
            auto task = step_->pick();
            Q_UNUSED(task);
        }
    });
    column->addWidget(choose_);
    auto* finish = new AuthButton(QStringLiteral("Finish setup"));
    finish->setObjectName(QStringLiteral("directory_finish_button"));
    AuthVisual::primaryButton(finish);
    connect(finish, &QPushButton::clicked, this, [this, onFinish] {
        // Repeats the conditions that enable the button, since dereferencing an empty selection
        // would be undefined behaviour.
        if (onFinish && step_ && step_->selected() && !busy_) {
            onFinish(*step_->selected());
        }
    });
    finish_ = finish;
    column->addWidget(finish);
    if (busy) {
        auto* setting = new QLabel(QStringLiteral("SETTING UP YOUR TRESSEL FOLDER…"));
        setTextStyle(setting, TextStyle::caption);
        setting->setAlignment(Qt::AlignCenter);
        column->addWidget(setting);
    }
    if (step_) {
        connect(step_, &DirectoryStep::changed, this, &DirectorySelectionForm::refresh);
    }
    // Comes last because refresh() uses the path label and both buttons without null checks.
    refresh();
}

void DirectorySelectionForm::refresh() {
    const std::optional<QString> selected = step_ ? step_->selected() : std::nullopt;
    const bool dialogOpen = step_ && step_->dialogOpen();
    if (selected) {
        // At most two lines, cut at the end.
        const QFontMetrics metrics(path_->font());
        // The text is measured as one run of 720 pixels, twice 360; the tooltip carries the path
        // uncut.
        path_->setText(metrics.elidedText(*selected, Qt::ElideRight, 2 * 360));
        path_->setToolTip(*selected);
    } else {
        path_->setText(QStringLiteral("No folder selected"));
        path_->setToolTip(QString());
    }
    path_->setStyleSheet(QStringLiteral("QLabel { color: %1; font-family: \"Geist Mono\", \"DejaVu Sans Mono\", monospace;"
                                        " font-size: 13px; }")
                             .arg(cssColor(selected ? palette::ink : palette::muted)));
    choose_->setText(selected ? QStringLiteral("Choose another folder") : QStringLiteral("Choose folder"));
    // While the dialog is open the button would only open a second one.
    const bool chooseEnabled = !busy_ && !dialogOpen;
    const bool finishEnabled = !busy_ && !dialogOpen && selected.has_value();
    // A button disabled while it holds the keyboard would hand it to the next
    // control of the window (the footer's About): it waits on the form and
    // goes back to the button once the button is enabled again (the dialog
    // answered or was cancelled). The focus as the window keeps it: keys
    // reach a window Qt does not take for active too.
    QWidget* focused = window()->focusWidget();
    for (QPushButton* button : {choose_, finish_}) {
        const bool enabled = button == choose_ ? chooseEnabled : finishEnabled;
        if (focused == button && !enabled) {
            parked_ = button;
            // Done before the disabling below. For example, a press on the choose button opens the
            // dialog: the button is remembered, the form takes the focus, and only then does the
            // button go grey.
            setFocus(Qt::OtherFocusReason);
        }
    }
    choose_->setEnabled(chooseEnabled);
    finish_->setEnabled(finishEnabled);
    // The focus returns only if it still rests on the form. If the user has moved to another
    // control meanwhile, it is left there.
    if (parked_ && parked_->isEnabled() && window()->focusWidget() == this) {
        parked_->setFocus(Qt::OtherFocusReason);
        parked_ = nullptr;
    }
}

}  // namespace tressel
