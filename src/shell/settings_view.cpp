/*
 * Builds the settings page as one scrolling column of rows, fills it from three stored preferences
 * and runs the user's actions as coroutines. The constructor lays out the widgets, draws them once
 * and starts the load; from then on the load and the actions change the view's fields and its map
 * of errors by action key, and refresh() copies that state into the widgets. A coroutine can
 * outlive the view, so each holds a QPointer and tests it after waiting, before it touches the
 * view again. Folder and link actions also take a generation number per key, so that a late answer
 * cannot overwrite a newer one. The ports make storage, the folder picker and the link launcher
 * replaceable.
 */
#include "shell/settings_view.h"

#include "auth/auth_service.h"
#include "foundation/desktop_launcher.h"
#include "foundation/env_config.h"
#include "foundation/log_service.h"
#include "foundation/preferences.h"
#include "foundation/working_folder.h"
#include "shell/account_identity.h"
#include "shell/app_info.h"
#include "shell/barrier_dialog.h"
#include "shell/theme.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tressel {

namespace {

const QString kLoadError = QStringLiteral("Tressel could not load all settings. Try reopening Settings.");
const QString kDirectoryError = QStringLiteral("Tressel could not change the default folder.");
const QString kNoFolderError = QStringLiteral("Choose a default Tressel folder first.");
// Which of these two appears depends on the second attempt in setWrapperPreference(): this one
// when the old value was written back, the next when that failed too and the stored value is
// unknown.
const QString kWrapperRolledBack = QStringLiteral("The duzi default was not changed. Try again.");
const QString kWrapperUnconfirmed = QStringLiteral("Tressel could not confirm the duzi default. Reopen Settings.");
const QString kLinkError = QStringLiteral("Tressel could not open that link.");
const QString kSignOutError = QStringLiteral("Tressel could not sign out. You are still signed in.");

// Each name serves three times: as the folder's name on disk below the default folder, as the end
// of its action key ("folder-baked") and, capitalised, as its row's label ("Baked files"). The
// order here is the order of the rows.
const QStringList kSubfolders = {QStringLiteral("baked"), QStringLiteral("opened"), QStringLiteral("received")};

// The two words written to the preference. load() compares with "raw" only, so that word has to
// stay the same in both places.
QString wrapperValue(bool wrap) { return wrap ? QStringLiteral("wrapped") : QStringLiteral("raw"); }

QLabel* errorLabel(const QString& key) {
    auto* label = new QLabel;
    label->setObjectName(key);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 12px; }").arg(cssColor(palette::error)));
    // An explicit hide() is remembered by Qt, so the label stays out of sight when its layout
    // later gives it a parent and the window is shown. showError() relies on this starting state.
    label->hide();
    return label;
}

// Shows or hides an inline error; a shown one is announced.
void showError(QLabel* label, const QString& text) {
    // isHidden() rather than !isVisible(): the latter is also true while the page itself is not on
    // screen. refresh() passes through here for every label each time, and this test keeps an
    // error that is already showing from being announced again.
    const bool was = !label->isHidden();
    label->setText(text);
    label->setAccessibleName(text);
    label->setVisible(!text.isEmpty());
    if (!text.isEmpty() && !was) {
        QAccessibleEvent alert(label, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    }
}

// The on/off switch of a setting.
class ToggleSwitch : public QAbstractButton {
public:
    explicit ToggleSwitch(QWidget* parent = nullptr) : QAbstractButton(parent) {
        setCheckable(true);
        // Reached with Tab but not focused by a click, so a mouse click does not bring up the
        // focus ring.
        setFocusPolicy(Qt::TabFocus);
        setCursor(Qt::PointingHandCursor);
        // The 44 by 20 track sits in the middle of this area. The 4 pixels left and right of it
        // are just what the focus ring takes: 3 of distance and half of its 2 pixel pen.
        setFixedSize(52, 44);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF track(4, 12, 44, 20);
        QColor on = QColor::fromRgba(palette::accent);
        QColor off = QColor::fromRgba(palette::line);
        if (!isEnabled()) {
            on = on.lighter(130);
        }
        if (hasFocus()) {
            p.setPen(QPen(QColor::fromRgba(palette::focus), 2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(track.adjusted(-3, -3, 3, 3), 13, 13);
        }
        p.setPen(Qt::NoPen);
        p.setBrush(isChecked() ? on : off);
        p.drawRoundedRect(track, 10, 10);
        p.setBrush(Qt::white);
        // The knob is 16 wide and keeps 2 pixels from the end of the track. The track runs from 4
        // to 48, so the knob starts at 30 when on and at 6 when off.
        const double x = isChecked() ? track.right() - 18 : track.left() + 2;
        p.drawEllipse(QRectF(x, track.top() + 2, 16, 16));
    }
};

// A label cut with an ellipsis at its width (one line), or at two lines.
class DetailLabel : public QLabel {
public:
    explicit DetailLabel(int lines) : lines_(lines) {
        setWordWrap(lines > 1);
        // The width comes from the layout alone. If the text had a say in it, each cut made in
        // elide() could change the width, and so the next cut.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    // Keeps the whole text apart from what is drawn, since text() returns the cut version. The
    // tooltip gives the reader the part that was cut off.
    void setFullText(const QString& text) {
        full_ = text;
        setToolTip(text);
        elide();
    }
    QString fullText() const { return full_; }

protected:
    void resizeEvent(QResizeEvent* e) override {
        QLabel::resizeEvent(e);
        elide();
    }

private:
    void elide() {
        const QFontMetrics fm = fontMetrics();
        // A floor for widths near zero, before the label has been laid out, so that there is room
        // to measure against.
        const int w = std::max(40, width());
        if (lines_ <= 1) {
            setText(fm.elidedText(full_, Qt::ElideRight, w));
            return;
        }
        // Two lines: fill the first by characters, elide the rest into the second.
        int cut = full_.size();
        // Shortens from the end until the first line fits, one character at a time and without
        // regard to words. With characters 10 wide and a width of 300, a text of 80 characters is
        // cut at 30, and the other 50 are elided to 300 on the second line.
        while (cut > 0 && fm.horizontalAdvance(full_.left(cut)) > w) {
            --cut;
        }
        if (cut >= full_.size()) {
            setText(full_);
            return;
        }
        setText(full_.left(cut) + QLatin1Char('\n') + fm.elidedText(full_.mid(cut), Qt::ElideRight, w));
    }

    int lines_;
    QString full_;
};

// One row of a section: label and detail at the start, the control and its
// inline error in a column at the end (at most 260 wide). Narrow rows with
// an error stack the control under the text.
class SettingsRow : public QWidget {
public:
    // Takes the control and the error label into its own layout, which makes them its children.
    // The closing relayout() does the first placing, so the grid and both columns have to exist by
    // then.
    SettingsRow(const QString& label, QWidget* control, QLabel* error) : control_(control), error_(error) {
        setObjectName(QStringLiteral("settings_row_") + label);
        text_ = new QWidget;
        auto* textColumn = new QVBoxLayout(text_);
        textColumn->setContentsMargins(0, 0, 0, 0);
        textColumn->setSpacing(2);
        auto* title = new QLabel(label);
        setTextStyle(title, TextStyle::labelLarge);
        textColumn->addWidget(title);
        detail_ = new DetailLabel(2);
        setTextStyle(detail_, TextStyle::bodySmall);
        textColumn->addWidget(detail_);
        controls_ = new QWidget;
        controls_->setMaximumWidth(260);
        auto* controlColumn = new QVBoxLayout(controls_);
        controlColumn->setContentsMargins(0, 0, 0, 0);
        controlColumn->setSpacing(4);
        control_->setMinimumHeight(44);
        control_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        controlColumn->addWidget(control_);
        controlColumn->addWidget(error_);
        grid_ = new QGridLayout(this);
        grid_->setContentsMargins(0, 10, 0, 10);
        grid_->setHorizontalSpacing(16);
        grid_->setVerticalSpacing(8);
        relayout();
    }

    void setDetail(const QString& text) { detail_->setFullText(text); }
    QString detail() const { return detail_->fullText(); }
    // Chooses between side by side and stacked from the row's width and whether its error shows.
    // It runs on each resize and also from refresh(), because an error that appears or goes
    // changes the answer without a resize.
    void relayout() {
        // Wrapped error texts need their height for the column's width.
        QLayout* column = controls_->layout();
        // Held between 120 and 260: a row 700 wide measures at 260, one 100 wide at 120. A stacked
        // column may become wider than 260, where the text needs no more height than measured
        // here.
        const int columnWidth = std::max(120, std::min(260, width()));
        controls_->setMinimumHeight(column->hasHeightForWidth() ? column->heightForWidth(columnWidth)
                                                                : column->sizeHint().height());
        // A row 500 wide stacks while its error shows and goes back to two columns when the error
        // is cleared; at 520 or more it never stacks.
        const bool stacked = width() < 520 && !error_->isHidden();
        const bool wide = width() >= 520;
        // Leaves the grid alone when the arrangement is unchanged, so the resizes that come from a
        // new minimum height do not place the widgets over and over. The count lets the first call
        // through: the grid is still empty then, although stacked_ already says false.
        if (stacked == stacked_ && grid_->count() == 2) {
            alignControls(wide);
            return;
        }
        stacked_ = stacked;
        // Both widgets leave the grid before they are placed again, so that neither holds its old
        // cell as well as the new one.
        grid_->removeWidget(text_);
        grid_->removeWidget(controls_);
        grid_->setColumnStretch(0, 1);
        grid_->setColumnStretch(1, 0);
        grid_->addWidget(text_, 0, 0);
        // Stacked, the column may use the whole row, so a long error wraps less; beside the text
        // it goes back to its limit.
        controls_->setMaximumWidth(stacked ? QWIDGETSIZE_MAX : 260);
        if (stacked) {
            grid_->addWidget(controls_, 1, 0);
        } else {
            grid_->addWidget(controls_, 0, 1, Qt::AlignRight | Qt::AlignVCenter);
        }
        alignControls(wide);
        grid_->invalidate();
        updateGeometry();
    }

protected:
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        relayout();
    }

private:
    void alignControls(bool wide) {
        // The result follows `wide` alone: right at 520 and above, left below it, whether stacked
        // or not. The error text is aligned with the control it belongs to.
        const Qt::Alignment a = (wide || !stacked_) && wide ? Qt::AlignRight : Qt::AlignLeft;
        auto* column = static_cast<QVBoxLayout*>(controls_->layout());
        column->setAlignment(control_, a);
        error_->setAlignment(a | Qt::AlignTop);
    }

    QWidget* control_;
    QLabel* error_;
    QWidget* text_;
    DetailLabel* detail_;
    QWidget* controls_;
    QGridLayout* grid_;
    bool stacked_ = false;
};

QLabel* sectionTitle(const QString& title) {
    // Only the drawn text is in capitals; the object name keeps the title as it was passed.
    auto* label = new QLabel(title.toUpper());
    label->setObjectName(QStringLiteral("settings_section_") + title);
    label->setAccessibleDescription(QStringLiteral("heading"));
    setTextStyle(label, TextStyle::caption);
    return label;
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setProperty("divider", true);
    return line;
}

// One row of the Help, Account and Legal links: its section, its text, its
// key and whether it is drawn as a danger.
struct LinkRow {
    QString section;
    QString label;
    QString key;
    bool destructive;
};

}  // namespace

// Returns a copy in which the ports the caller set stay as they are and each empty one gets the
// application's own function. The view calls its ports without testing them, so it works on this
// copy.
SettingsPorts SettingsPorts::withDefaults() const {
    SettingsPorts p = *this;
    if (!p.readPreference) {
        p.readPreference = [](QString key) { return getSharedPref(std::move(key)); };
    }
    if (!p.writePreference) {
        p.writePreference = [](QString key, QString value) { return saveSharedPref(std::move(key), std::move(value)); };
    }
    if (!p.openFolder) {
        // The lambda captures nothing and takes the path by value, so its coroutine does not
        // depend on the lambda object while it waits. An answer of openDirectory() is dropped
        // here; a failure reaches the caller as an exception.
        p.openFolder = [](QString path) -> QCoro::Task<void> {
            auto opening = openDirectory(std::move(path));
            co_await std::move(opening);
        };
    }
    if (!p.selectNewFolder) {
        p.selectNewFolder = []() { return selectNewDirectory(); };
    }
    if (!p.launchExternal) {
        // Here the answer is passed on, since launch() treats false as a failure just like an
        // exception.
        p.launchExternal = [](QUrl url) -> QCoro::Task<bool> {
            auto launching = DesktopLauncher::launch(std::move(url));
            co_return co_await std::move(launching);
        };
    }
    return p;
}

// The widgets that refresh() writes to. The pointers do not own them: they belong to the view
// through Qt's parents, and they are null until the add functions have run.
struct SettingsView::Parts {
    QLabel* initials = nullptr;
    // Created as a DetailLabel in addAccountSummary(); refresh() casts it back without a check, so
    // no other kind of label may be put here.
    QLabel* email = nullptr;
    QLabel* loadError = nullptr;
    QLabel* loadingNotice = nullptr;
    QPushButton* changeDirectory = nullptr;
    SettingsRow* folderRow = nullptr;
    // By the names in kSubfolders.
    QHash<QString, SettingsRow*> subfolderRows;
    QHash<QString, QLabel*> rowErrors;  // by action key
    QWidget* duziSection = nullptr;
    SettingsRow* wrapperRow = nullptr;
    ToggleSwitch* wrapperSwitch = nullptr;
    QHash<QString, QLabel*> linkErrors;  // by action key
    // The rows that refresh() lays out again after errors changed. A row left out of this list
    // would keep its old arrangement until the next resize.
    QList<SettingsRow*> rows;
};

namespace {

// Where the link `key` of the settings leads.
QUrl linkUrl(const QString& key) {
    QUrl url;
    const QString portal = EnvConfig::portalUrl();
    if (key == QStringLiteral("how-to")) {
        url = publicLinks::sitePage(QStringLiteral("/howto-duzi.html"));
    } else if (key == QStringLiteral("faq")) {
        url = publicLinks::sitePage(QStringLiteral("/faq.html"));
    } else if (key == QStringLiteral("email-help")) {
        url = publicLinks::supportMail();
    } else if (key == QStringLiteral("user-portal") || key == QStringLiteral("change-pin")) {
        // Both entries lead to the same account page behind the login. The paths begin with their
        // own slash.
        url = QUrl(portal + QStringLiteral("/login?callback=/account"));
    } else if (key == QStringLiteral("delete-account")) {
        url = QUrl(portal + QStringLiteral("/login?callback=/account/delete"));
    } else if (key == QStringLiteral("privacy")) {
        url = publicLinks::sitePage(QStringLiteral("/privacy-policy.html"));
    } else {
        // Also the answer for a key that none of the branches knows. From addLinks() only "terms"
        // comes this far, as "sign-out" is handled before an address is asked for.
        url = publicLinks::sitePage(QStringLiteral("/terms-of-service.html"));
    }
    return url;
}

}  // namespace

// ports_ is built from args_, so args_ has to be declared before it in the class: members are
// initialised in the order of their declaration.
SettingsView::SettingsView(Args args, QWidget* parent)
    : QWidget(parent), args_(std::move(args)), ports_(args_.ports.withDefaults()), parts_(std::make_unique<Parts>()) {
    setObjectName(QStringLiteral("settings_route"));
    setAccessibleName(QStringLiteral("Settings"));
    setProperty("surface", QStringLiteral("scaffold"));
    // Without this attribute a QWidget subclass does not paint a background that comes from a
    // style sheet.
    setAttribute(Qt::WA_StyledBackground);
    // The clock and the question before signing out are optional too. The clock has to be in place
    // before the timer below is started.
    if (!args_.clock) {
        args_.clock = std::make_shared<SystemAuthClock>();
    }
    if (!args_.confirmSignOut) {
        args_.confirmSignOut = &SettingsView::askSignOut;
    }
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    outer->addWidget(topBar());
    outer->addWidget(divider());

    // The scrolling column.
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the width of the view instead of scrolling sideways; the detail labels
    // cut their text to fit.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* holder = new QWidget;
    auto* centre = new QHBoxLayout(holder);
    centre->setContentsMargins(24, 20, 24, 32);
    auto* columnWidget = new QWidget;
    columnWidget->setObjectName(QStringLiteral("settings_flow_column"));
    columnWidget->setMaximumWidth(720);
    centre->addWidget(columnWidget, 1);
    auto* column = new QVBoxLayout(columnWidget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    scroll->setWidget(holder);
    outer->addWidget(scroll, 1);

    // All four have to run before refresh(), which uses the widgets they create without testing
    // for null. Their order is the order on the page.
    addAccountSummary(column);
    addFileRows(column);
    addDuziDefaults(column);
    addLinks(column);
    column->addStretch();

    refresh();
    QPointer<SettingsView> self(this);
    // The notice appears only when the load outlasts the delay, so a quick one does not make it
    // flash. The timer starts before load(), which resets it and may already finish within the
    // call below.
    loadingNoticeTimer_ = args_.clock->startTimer(kLoadingNoticeDelay, [self] {
        if (self && self->loading_) {
            self->showLoadingNotice_ = true;
            self->refresh();
        }
    });
    // The coroutine runs at once up to its first wait, so the widgets must be complete here.
    // Dropping the task does not stop it; the click handlers further down start their actions in
    // the same way.
    auto task = load();
    Q_UNUSED(task);
}

// The bar above the column: the title and Close.
QWidget* SettingsView::topBar() {
    auto* top = new QWidget;
    top->setObjectName(QStringLiteral("settings_top_bar"));
    auto* topRow = new QHBoxLayout(top);
    topRow->setContentsMargins(24, 8, 16, 8);
    auto* title = new QLabel(QStringLiteral("Settings"));
    title->setObjectName(QStringLiteral("settings_title"));
    setTextStyle(title, TextStyle::title);
    topRow->addWidget(title);
    topRow->addStretch();
    auto* close = new QPushButton(QStringLiteral("✕  Close"));
    close->setObjectName(QStringLiteral("settings_close"));
    close->setAccessibleName(QStringLiteral("Close"));
    setButtonKind(close, ButtonKind::secondary);
    close->setMinimumHeight(44);
    connect(close, &QPushButton::clicked, this, [this] {
        if (args_.onClose) {
            args_.onClose();
        }
    });
    topRow->addWidget(close);
    return top;
}

// Who is signed in, and what the load says.
void SettingsView::addAccountSummary(QVBoxLayout* column) {
    Parts& p = *parts_;
    auto* summary = new QWidget;
    auto* summaryRow = new QHBoxLayout(summary);
    summaryRow->setContentsMargins(0, 0, 0, 8);
    summaryRow->setSpacing(12);
    p.initials = new QLabel;
    p.initials->setObjectName(QStringLiteral("settings_account_initials"));
    p.initials->setFixedSize(44, 44);
    p.initials->setAlignment(Qt::AlignCenter);
    p.initials->setStyleSheet(QStringLiteral(
        "QLabel { background: %1; color: white; border-radius: 8px; font-family: \"Geist Mono\", \"DejaVu Sans Mono\","
        " monospace; font-size: 14px; font-weight: 600; }").arg(cssColor(palette::ink)));
    summaryRow->addWidget(p.initials);
    auto* emailLabel = new DetailLabel(1);
    emailLabel->setObjectName(QStringLiteral("settings_signed_in_email"));
    setTextStyle(emailLabel, TextStyle::labelLarge);
    p.email = emailLabel;
    summaryRow->addWidget(emailLabel, 1);
    column->addWidget(summary);
    p.loadError = errorLabel(QStringLiteral("settings_load_error"));
    column->addWidget(p.loadError);
    p.loadingNotice = new QLabel(QStringLiteral("Loading settings…"));
    p.loadingNotice->setObjectName(QStringLiteral("settings_loading_notice"));
    p.loadingNotice->setAccessibleName(QStringLiteral("Loading settings"));
    setTextStyle(p.loadingNotice, TextStyle::bodySmall);
    p.loadingNotice->hide();
    column->addWidget(p.loadingNotice);
}

// The Tressel folder and its subfolders.
void SettingsView::addFileRows(QVBoxLayout* column) {
    Parts& p = *parts_;
    column->addSpacing(12);
    column->addWidget(sectionTitle(QStringLiteral("Files")));
    p.changeDirectory = new QPushButton(QStringLiteral("Change…"));
    p.changeDirectory->setObjectName(QStringLiteral("settings_change_directory"));
    setButtonKind(p.changeDirectory, ButtonKind::secondary);
    connect(p.changeDirectory, &QPushButton::clicked, this, [this] {
        auto task = changeDirectory();
        Q_UNUSED(task);
    });
    // The key has to match the one in changeDirectory(): refresh() finds the text for this label
    // under it. The same holds for the other row and link errors.
    p.rowErrors.insert(QStringLiteral("directory"), errorLabel(QStringLiteral("settings_row_error_Default Tressel folder")));
    p.folderRow = new SettingsRow(QStringLiteral("Default Tressel folder"), p.changeDirectory,
                                  p.rowErrors.value(QStringLiteral("directory")));
    column->addWidget(p.folderRow);
    p.rows << p.folderRow;
    for (const QString& name : kSubfolders) {
        const QString label = name.left(1).toUpper() + name.mid(1) + QStringLiteral(" files");
        auto* show = new QPushButton(QStringLiteral("Show"));
        show->setObjectName(QStringLiteral("settings_open_") + name);
        show->setAccessibleName(QStringLiteral("Show ") + label);
        setButtonKind(show, ButtonKind::secondary);
        // `name` is captured as a copy, because the click comes long after the loop has ended.
        connect(show, &QPushButton::clicked, this, [this, name] {
            auto task = openTresselFolder(name);
            Q_UNUSED(task);
        });
        QLabel* error = errorLabel(QStringLiteral("settings_row_error_") + label);
        p.rowErrors.insert(QStringLiteral("folder-") + name, error);
        auto* row = new SettingsRow(label, show, error);
        p.subfolderRows.insert(name, row);
        p.rows << row;
        column->addWidget(row);
    }
}

// The duzi defaults (shown only where they apply).
void SettingsView::addDuziDefaults(QVBoxLayout* column) {
    Parts& p = *parts_;
    p.duziSection = new QWidget;
    auto* duziColumn = new QVBoxLayout(p.duziSection);
    duziColumn->setContentsMargins(0, 12, 0, 0);
    duziColumn->setSpacing(6);
    duziColumn->addWidget(sectionTitle(QStringLiteral("Duzi defaults")));
    p.wrapperSwitch = new ToggleSwitch;
    p.wrapperSwitch->setObjectName(QStringLiteral("settings_wrapper_default_switch"));
    p.wrapperSwitch->setAccessibleName(QStringLiteral("Include instruction page"));
    p.wrapperSwitch->setChecked(true);
    // Listens to clicked, not toggled: refresh() sets the switch from the stored state, which
    // emits toggled but not clicked. With toggled, such an update could start a save by itself.
    connect(p.wrapperSwitch, &QAbstractButton::clicked, this, [this](bool checked) {
        auto task = setWrapperPreference(checked);
        Q_UNUSED(task);
    });
    p.rowErrors.insert(QStringLiteral("wrapper"), errorLabel(QStringLiteral("settings_row_error_Include instruction page")));
    p.wrapperRow = new SettingsRow(QStringLiteral("Include instruction page"), p.wrapperSwitch,
                                   p.rowErrors.value(QStringLiteral("wrapper")));
    duziColumn->addWidget(p.wrapperRow);
    p.rows << p.wrapperRow;
    column->addWidget(p.duziSection);
}

// The Help, Account and Legal links.
void SettingsView::addLinks(QVBoxLayout* column) {
    Parts& p = *parts_;
    const QList<LinkRow> links = {
        {QStringLiteral("Help"), QStringLiteral("How To Tressel ↗"), QStringLiteral("how-to"), false},
        {QStringLiteral("Help"), QStringLiteral("FAQ ↗"), QStringLiteral("faq"), false},
        {QStringLiteral("Help"), QStringLiteral("Email Tressel help ↗"), QStringLiteral("email-help"), false},
        {QStringLiteral("Account"), QStringLiteral("Tressel Zirarured ↗"), QStringLiteral("user-portal"), false},
        {QStringLiteral("Account"), QStringLiteral("Change PIN in Zirarured ↗"), QStringLiteral("change-pin"), false},
        {QStringLiteral("Account"), QStringLiteral("Delete account ↗"), QStringLiteral("delete-account"), true},
        {QStringLiteral("Account"), QStringLiteral("Sign out"), QStringLiteral("sign-out"), false},
        {QStringLiteral("Legal"), QStringLiteral("Privacy Policy ↗"), QStringLiteral("privacy"), false},
        {QStringLiteral("Legal"), QStringLiteral("Terms of Service ↗"), QStringLiteral("terms"), false},
    };
    QString section;
    for (const LinkRow& link : links) {
        // A title is added whenever the section differs from the row before, so the rows of one
        // section have to stand together in the list; apart, they would get the title twice.
        if (link.section != section) {
            section = link.section;
            column->addSpacing(12);
            column->addWidget(sectionTitle(section));
        }
        auto* button = new QPushButton(link.label);
        button->setObjectName(link.key == QStringLiteral("sign-out") ? QStringLiteral("settings_sign_out")
                                                                      : QStringLiteral("settings_link_") + link.key);
        setButtonKind(button, link.destructive ? ButtonKind::linkDanger : ButtonKind::link);
        button->setMinimumHeight(44);
        const QString key = link.key;
        connect(button, &QPushButton::clicked, this, [this, key] {
            // Signing out is the one entry that opens no address. It shares the list for its place
            // and its error label.
            if (key == QStringLiteral("sign-out")) {
                auto task = signOut();
                Q_UNUSED(task);
                return;
            }
            auto task = launch(key, linkUrl(key));
            Q_UNUSED(task);
        });
        // Button and error share a small column without spacing, so the error stands directly
        // under its own link.
        auto* holderLink = new QWidget;
        auto* linkColumn = new QVBoxLayout(holderLink);
        linkColumn->setContentsMargins(0, 0, 0, 0);
        linkColumn->setSpacing(0);
        linkColumn->addWidget(button, 0, Qt::AlignLeft);
        QLabel* error = errorLabel(QStringLiteral("settings_link_error_") + link.label);
        linkColumn->addWidget(error);
        p.linkErrors.insert(key, error);
        column->addWidget(holderLink);
    }
}

// Stops the notice timer. Coroutines still waiting are not stopped: they find their QPointer null
// and leave the view alone.
SettingsView::~SettingsView() { loadingNoticeTimer_.reset(); }

// Changes only whether the section is seen. Its preference is loaded either way, so the switch is
// right when it appears later.
void SettingsView::setShowDuziDefaults(bool show) {
    args_.showDuziDefaults = show;
    refresh();
}

// Takes the first source that has something: the email passed in, or else the auth service's; then
// the account record; then the stored preference; then a fixed text. A blank email that was passed
// in still counts as given, so auth->email() is not asked and the search goes on with the record.
QString SettingsView::shownEmail() const {
    std::optional<QString> given = args_.email;
    if (!given && args_.auth) {
        given = args_.auth->email();
    }
    if (given && !given->trimmed().isEmpty()) {
        return given->trimmed();
    }
    if (args_.auth) {
        if (std::optional<QString> record = recordEmail(*args_.auth)) {
            return *record;
        }
    }
    if (!email_.trimmed().isEmpty()) {
        return email_.trimmed();
    }
    return QStringLiteral("Signed in");
}

// Takes over the three values together or not at all: if one read fails, the fields keep what they
// had and the load error is shown.
QCoro::Task<void> SettingsView::load() {
    QPointer<SettingsView> self(this);
    // A copy in the coroutine's own frame, so the function stays alive even if the view is deleted
    // during a read.
    auto read = ports_.readPreference;
    // The three reads run at once; each is awaited so none outlives a failure unseen.
    auto email = read(QString::fromLatin1(pref::kUsername));
    auto directory = read(QString::fromLatin1(pref::kTresselDirectory));
    auto wrapper = read(QString::fromLatin1(pref::kWrappedFilesOutput));
    QString values[3];
    bool failed = false;
    int i = 0;
    for (QCoro::Task<QString>* task : {&email, &directory, &wrapper}) {
        // The try stands inside the loop, so a failed read does not keep the later ones from being
        // awaited.
        try {
            values[i] = co_await std::move(*task);
        } catch (const std::exception& e) {
            failed = true;
            log().w(QStringLiteral("A setting could not be read: "), e);
        }
        ++i;
    }
    if (!self) {
        co_return;
    }
    if (failed) {
        setActionError(QStringLiteral("load"), kLoadError);
    } else {
        email_ = values[0];
        directory_ = values[1];
        // Anything but "raw" means wrapped, so a preference that is still empty gives the wrapped
        // default.
        wrapBakesInPdf_ = values[2] != QStringLiteral("raw");
    }
    // Done after a failure as well: the controls become usable again, and the notice goes away.
    loadingNoticeTimer_.reset();
    loading_ = false;
    showLoadingNotice_ = false;
    refresh();
}

// The first action of a key gets 1, as a missing entry counts as 0. If "folder-baked" is clicked
// twice, the runs hold 1 and 2; when the first comes back, isCurrentAction() compares 1 with 2 and
// its result is dropped.
int SettingsView::nextActionGeneration(const QString& key) {
    const int next = generations_.value(key) + 1;
    generations_.insert(key, next);
    return next;
}

bool SettingsView::isCurrentAction(const QString& key, int generation) const {
    return generations_.value(key) == generation;
}

// An empty text clears the error, which the actions do at their start so that an old message does
// not stand beside a new attempt. It refreshes in either case.
void SettingsView::setActionError(const QString& key, const QString& text) {
    if (text.isEmpty()) {
        errors_.remove(key);
    } else {
        errors_.insert(key, text);
    }
    refresh();
}

// Writes the whole state to the widgets each time, so callers need not know which of them a change
// concerns. It starts no action and can be called as often as needed.
void SettingsView::refresh() {
    Parts& p = *parts_;
    const QString shown = shownEmail();
    p.initials->setText(accountInitials(shown));
    static_cast<DetailLabel*>(p.email)->setFullText(shown);
    showError(p.loadError, errors_.value(QStringLiteral("load")));
    p.loadingNotice->setVisible(showLoadingNotice_);
    // Locked until the load ends, as is the switch below; otherwise values read earlier could
    // replace a choice the user has just made.
    p.changeDirectory->setEnabled(!loading_);
    p.folderRow->setDetail(directory_.isEmpty() ? QStringLiteral("Not configured") : directory_);
    for (const QString& name : kSubfolders) {
        p.subfolderRows.value(name)->setDetail(directory_.isEmpty()
                                                   ? QStringLiteral("Configure a default Tressel folder first")
                                                   : QDir(directory_).filePath(name));
    }
    p.duziSection->setVisible(args_.showDuziDefaults);
    p.wrapperSwitch->setChecked(wrapBakesInPdf_);
    p.wrapperSwitch->setEnabled(!loading_ && !savingWrapper_);
    p.wrapperRow->setDetail(wrapBakesInPdf_ ? QStringLiteral("Default output · .vovi.pdf")
                                            : QStringLiteral("Default output · raw .vovi"));
    for (auto it = p.rowErrors.begin(); it != p.rowErrors.end(); ++it) {
        showError(it.value(), errors_.value(it.key()));
    }
    for (auto it = p.linkErrors.begin(); it != p.linkErrors.end(); ++it) {
        showError(it.value(), errors_.value(it.key()));
    }
    // Comes last, because the arrangement of a row depends on whether its error was shown or
    // hidden just above.
    for (SettingsRow* row : p.rows) {
        row->relayout();
    }
}

// Lets the user pick a folder, then reads the preference back and shows that, so the row displays
// what is stored and not what the picker answered.
QCoro::Task<void> SettingsView::changeDirectory() {
    QPointer<SettingsView> self(this);
    const QString key = QStringLiteral("directory");
    const int g = nextActionGeneration(key);
    setActionError(key, {});
    try {
        // Both ports are copied before the first wait. The view may be gone when the picker
        // closes, and the read after it then still has its function; no member is used between the
        // two.
        auto select = ports_.selectNewFolder;
        auto read = ports_.readPreference;
        co_await select();
        const QString value = co_await read(QString::fromLatin1(pref::kTresselDirectory));
        if (self && isCurrentAction(key, g)) {
            directory_ = value;
            refresh();
        }
    } catch (const std::exception& e) {
        log().w(QStringLiteral("The default folder could not be changed: "), e);
        if (self && isCurrentAction(key, g)) {
            setActionError(key, kDirectoryError);
        }
    }
}

// Takes the name by value, since the coroutine keeps using it after the caller has returned.
QCoro::Task<void> SettingsView::openTresselFolder(QString name) {
    QPointer<SettingsView> self(this);
    const QString key = QStringLiteral("folder-") + name;
    const int g = nextActionGeneration(key);
    setActionError(key, {});
    try {
        auto read = ports_.readPreference;
        auto open = ports_.openFolder;
        // Reads the preference afresh instead of using directory_, so the button also works while
        // the load is running or after it failed.
        const QString stored = co_await read(QString::fromLatin1(pref::kTresselDirectory));
        if (!self || !isCurrentAction(key, g)) {
            co_return;
        }
        if (stored.isEmpty()) {
            setActionError(key, kNoFolderError);
            co_return;
        }
        // For a stored folder "/home/docs" and the name "baked" this opens "/home/docs/baked".
        co_await open(QDir(stored).filePath(name));
    } catch (const std::exception& e) {
        log().w(QStringLiteral("The %1 folder could not be opened: ").arg(name), e);
        if (self && isCurrentAction(key, g)) {
            setActionError(key, QStringLiteral("Tressel could not open the %1 folder.").arg(name));
        }
    }
}

// Shows the new value at once, then passes it to the callback and writes it; if either fails, both
// steps are repeated with the old value. Going from wrapped to raw, a failed write leads to
// changed(true) and a write of "wrapped". Saves run one at a time behind savingWrapper_, so no
// generation number is needed.
QCoro::Task<void> SettingsView::setWrapperPreference(bool wrap) {
    if (savingWrapper_) {
        refresh();  // the switch goes back to the value being saved
        co_return;
    }
    QPointer<SettingsView> self(this);
    const QString key = QStringLiteral("wrapper");
    const bool previous = wrapBakesInPdf_;
    // Copied because the save, and the way back after a failure, run to their end even when the
    // view is closed meanwhile.
    auto changed = args_.onWrapBakesInPdfChanged;
    auto write = ports_.writePreference;
    const QString prefKey = QString::fromLatin1(pref::kWrappedFilesOutput);
    // Removed directly, not through setActionError(), so the cleared error, the new value and the
    // locked switch appear in a single refresh.
    errors_.remove(key);
    wrapBakesInPdf_ = wrap;
    savingWrapper_ = true;
    refresh();
    bool saved = true;
    try {
        if (changed) {
            co_await changed(wrap);
        }
        co_await write(prefKey, wrapperValue(wrap));
    } catch (const std::exception& e) {
        log().w(QStringLiteral("The duzi default could not be saved: "), e);
        // Only noted here: C++ does not allow co_await inside a catch block, so the way back has
        // to follow after it.
        saved = false;
    }
    if (!saved) {
        bool rolledBack = true;
        try {
            if (changed) {
                co_await changed(previous);
            }
            co_await write(prefKey, wrapperValue(previous));
        } catch (const std::exception& e) {
            log().w(QStringLiteral("The duzi default could not be restored: "), e);
            rolledBack = false;
        }
        if (self) {
            // The switch returns to the old value even when restoring failed; the message then
            // tells the user that this value is not confirmed.
            wrapBakesInPdf_ = previous;
            errors_.insert(key, rolledBack ? kWrapperRolledBack : kWrapperUnconfirmed);
        }
    }
    if (self) {
        // Reached after success and failure alike. Until then the switch stays disabled.
        savingWrapper_ = false;
        refresh();
    }
}

// An exception and an answer of false end in the same message. Each link counts its own
// generations, so a slow failure of one does not touch another's error.
QCoro::Task<void> SettingsView::launch(QString key, QUrl url) {
    QPointer<SettingsView> self(this);
    const int g = nextActionGeneration(key);
    setActionError(key, {});
    bool opened = false;
    try {
        auto launchExternal = ports_.launchExternal;
        opened = co_await launchExternal(url);
    } catch (const std::exception& e) {
        log().w(QStringLiteral("A settings link could not be opened: "), e);
    }
    if (!opened && self && isCurrentAction(key, g)) {
        setActionError(key, kLinkError);
    }
}

// Asks first, then signs out, and closes the settings only when that succeeded, so that a failure
// can be shown on the page that is still open.
QCoro::Task<void> SettingsView::signOut() {
    QPointer<SettingsView> self(this);
    const QString key = QStringLiteral("sign-out");
    setActionError(key, {});
    auto confirm = args_.confirmSignOut;
    const bool confirmed = co_await confirm(this);
    // The view may have gone while the question was open, so this test has to come before args_ is
    // read again.
    if (!confirmed || !self) {
        co_return;
    }
    try {
        // Copied to keep the callback alive while it runs, as signing out may take the view away.
        // Without a callback the settings just close.
        auto signOutNow = args_.onSignOut;
        if (signOutNow) {
            co_await signOutNow();
        }
        if (self && args_.onClose) {
            args_.onClose();
        }
    } catch (const std::exception& e) {
        log().w(QStringLiteral("Sign-out from the settings failed: "), e);
        if (self) {
            setActionError(key, kSignOutError);
        }
    }
}

// The question used when the caller supplies none. Only the answer 1 of the second button
// confirms; Cancel gives 0, and any other result of the dialog also counts as no.
QCoro::Task<bool> SettingsView::askSignOut(QWidget* panel) {
    auto* dialog = new BarrierDialog(panel, QStringLiteral("settings_sign_out_dialog"), QStringLiteral("Sign out of Tressel?"));
    dialog->setContentWidth(360);
    auto* text = new QLabel(QStringLiteral("Your local Tressel folders and files stay on this device."));
    text->setWordWrap(true);
    setTextStyle(text, TextStyle::bodyMedium);
    dialog->content()->addWidget(text);
    dialog->addAction(QStringLiteral("Cancel"), QStringLiteral("settings_cancel_sign_out"), DialogAction::text, 0);
    dialog->addAction(QStringLiteral("Sign out"), QStringLiteral("settings_confirm_sign_out"), DialogAction::destructive, 1);
    const int answer = co_await dialog->exec();
    co_return answer == 1;
}

}  // namespace tressel
