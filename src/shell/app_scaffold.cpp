/*
 * Builds the application's frame: an offline banner, a menu bar, a header, and an area where the
 * page and the settings panel share one grid cell and swap by fading. openSettings() and
 * closeSettingsTo() set flags, rebuild() brings the widgets into line with them, and timers from
 * the clock carry the change through its phases. A generation number, raised at each open or
 * close, makes callbacks of an earlier run do nothing. The change signals of the services also end
 * in rebuild(), so it must be harmless to call it twice.
 */
#include "shell/app_scaffold.h"

#include "auth/auth_service.h"
#include "foundation/log_service.h"
#include "shell/account_identity.h"
#include "shell/connectivity_port.h"
#include "shell/marks.h"
#include "shell/motion.h"
#include "shell/theme.h"

#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace tressel {

namespace {

// One layer of the frame: its content inside a fade. A layer off stage keeps
// its content and state but is neither drawn nor hit.
class FadeLayer : public QWidget {
public:
    FadeLayer(QWidget* child, const QString& key, bool visible, QWidget* parent) : QWidget(parent) {
        setObjectName(key);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        fade_ = new MotionFadeIn(child, visible);
        layout->addWidget(fade_);
    }

    // rebuild() calls this whatever has changed, so an unchanged target is filtered out here and a
    // fade under way is left alone.
    void setTarget(bool visible) {
        if (fade_->targetVisible() != visible) {
            fade_->setTargetVisible(visible);
        }
    }
    void setOffstage(bool offstage) { setVisible(!offstage); }

private:
    MotionFadeIn* fade_;
};

// The cast is unchecked, so pass only widgets created as FadeLayer: the page's layer and the
// panel's.
FadeLayer* layerOf(QWidget* w) { return static_cast<FadeLayer*>(w); }

// A label that cuts its text with an ellipsis to the width it gets.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;
    // The full text is kept apart from the text shown, so a label that grows wider can bring back
    // what was cut.
    void setFullText(const QString& text) {
        full_ = text;
        updateGeometry();
        elide();
    }
    // A minimum width of zero lets the layout make the label narrower than its text. The hint
    // below is measured from the full text; measured from the cut text, the label would not ask
    // for its room back.
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
    QSize sizeHint() const override {
        return {fontMetrics().horizontalAdvance(full_) + 2, QLabel::sizeHint().height()};
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    void elide() { setText(fontMetrics().elidedText(full_, Qt::ElideRight, width())); }
    QString full_;
};

QString accountLabel(bool settingsOpen, const std::optional<QString>& email) {
    if (settingsOpen) {
        return QStringLiteral("Close Settings");
    }
    if (email) {
        return QStringLiteral("Open Settings for ") + *email;
    }
    return QStringLiteral("Open Settings");
}

// Qt does not evaluate a property selector such as [active="true"] again when the property
// changes; taking the style off and putting it on again makes it do so.
void repolish(QWidget* w) {
    w->style()->unpolish(w);
    w->style()->polish(w);
}

}  // namespace

// Lets updateHeader() reach what the constructor made. The widgets belong to their Qt parents, so
// this struct deletes nothing.
struct AppScaffold::HeaderParts {
    QHBoxLayout* row = nullptr;
    Logo* mark = nullptr;
    Logo* compactMark = nullptr;
    QLabel* name = nullptr;
    ElidedLabel* email = nullptr;
};

AppScaffold::AppScaffold(QWidget* body, Dependencies deps, QWidget* parent)
    : QWidget(parent), deps_(std::move(deps)), body_(body), headerParts_(std::make_unique<HeaderParts>()) {
    setObjectName(QStringLiteral("app_scaffold"));
    setProperty("surface", QStringLiteral("scaffold"));
    setAttribute(Qt::WA_StyledBackground);
    // The timers are started through the clock without a null check, so there must be one from
    // here on.
    if (!deps_.clock) {
        deps_.clock = std::make_shared<SystemAuthClock>();
    }
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    banner_ = new QLabel(QStringLiteral("No internet connection"));
    banner_->setObjectName(QStringLiteral("app_connectivity_banner"));
    banner_->setAccessibleName(QStringLiteral("No internet connection"));
    banner_->setAlignment(Qt::AlignCenter);
    banner_->setMinimumHeight(32);
    banner_->setStyleSheet(QStringLiteral("QLabel#app_connectivity_banner { background: %1; color: white;"
                                          " font-size: 13px; font-weight: 600; padding: 6px 12px; }")
                               .arg(cssColor(palette::error)));
    banner_->hide();
    column->addWidget(banner_);

    {
        // The menu's own showPage is wrapped so that the panel starts to close first and the given
        // callback runs after it.
        AppMenuBar::Dependencies menu = deps_.menu;
        menu.showPage = [this, own = deps_.menu.showPage] {
            showPage();
            if (own) {
                own();
            }
        };
        menuBar_ = new AppMenuBar(std::move(menu));
    }
    column->addWidget(menuBar_);

    header_ = new QWidget;
    header_->setObjectName(QStringLiteral("app_header"));
    header_->setAttribute(Qt::WA_StyledBackground);
    header_->setStyleSheet(
        QStringLiteral("QWidget#app_header { background: %1; border-bottom: 1px solid %2; }"
                       "QPushButton#app_brand_button { background: transparent; border: none; padding: 0; }"
                       "QPushButton#app_account_button { background: transparent; border: 1px solid transparent;"
                       " border-radius: 8px; padding: 4px 6px 4px 10px; min-height: 34px; }"
                       "QPushButton#app_account_button:hover { background: %3; }"
                       "QPushButton#app_account_button[active=\"true\"] { background: %3; border-color: %2; }"
                       "QLabel#app_account_avatar { background: %4; color: white; border-radius: 6px;"
                       " font-family: \"Geist Mono\", \"DejaVu Sans Mono\", monospace; font-size: 11px;"
                       " font-weight: 600; }")
            .arg(cssColor(palette::paper), cssColor(palette::rule), cssColor(palette::sand), cssColor(palette::ink)));
    auto& hp = *headerParts_;
    hp.row = new QHBoxLayout(header_);
    hp.row->setSpacing(8);

    brand_ = new QPushButton;
    brand_->setObjectName(QStringLiteral("app_brand_button"));
    brand_->setAccessibleName(QStringLiteral("Tressel"));
    brand_->setFocusPolicy(Qt::TabFocus);
    brand_->setMinimumHeight(44);
    auto* brandRow = new QHBoxLayout(brand_);
    brandRow->setContentsMargins(0, 0, 0, 0);
    brandRow->setSpacing(8);
    hp.mark = new Logo(22);
    hp.compactMark = new Logo(18);
    hp.name = new QLabel(QStringLiteral("Tressel"));
    hp.name->setObjectName(QStringLiteral("app_brand"));
    // The mouse passes through these widgets to the button beneath, so the whole brand acts as one
    // button.
    for (QWidget* w : {static_cast<QWidget*>(hp.mark), static_cast<QWidget*>(hp.compactMark), static_cast<QWidget*>(hp.name)}) {
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
        brandRow->addWidget(w);
    }
    connect(brand_, &QPushButton::clicked, this, [this] {
        if (settingsOpen_) {
            closeSettings();
        } else if (onHome_) {
            onHome_();
        }
    });
    hp.row->addWidget(brand_);
    hp.row->addStretch();

    account_ = new QPushButton;
    account_->setObjectName(QStringLiteral("app_account_button"));
    account_->setMinimumSize(44, 44);
    account_->setMaximumWidth(280);
    account_->setFocusPolicy(Qt::StrongFocus);
    account_->setCursor(Qt::PointingHandCursor);
    auto* accountRow = new QHBoxLayout(account_);
    accountRow->setContentsMargins(10, 4, 6, 4);
    accountRow->setSpacing(8);
    hp.email = new ElidedLabel;
    hp.email->setObjectName(QStringLiteral("app_signed_in_email"));
    hp.email->setAttribute(Qt::WA_TransparentForMouseEvents);
    setTextStyle(hp.email, TextStyle::bodyMedium);
    accountEmail_ = hp.email;
    accountRow->addWidget(hp.email, 1);
    avatar_ = new QLabel;
    avatar_->setObjectName(QStringLiteral("app_account_avatar"));
    avatar_->setFixedSize(28, 28);
    avatar_->setAlignment(Qt::AlignCenter);
    avatar_->setAttribute(Qt::WA_TransparentForMouseEvents);
    accountRow->addWidget(avatar_);
    connect(account_, &QPushButton::clicked, this, [this] {
        if (!deps_.auth || !deps_.auth->isAuthenticated()) {
            return;
        }
        if (settingsOpen_) {
            closeSettings();
        } else {
            openSettings();
        }
    });
    hp.row->addWidget(account_);
    column->addWidget(header_);

    area_ = new QWidget;
    area_->setObjectName(QStringLiteral("app_scaffold_area"));
    auto* grid = new QGridLayout(area_);
    grid->setContentsMargins(0, 0, 0, 0);
    // The panel is later put into the same cell, so it covers the page at the same size and
    // neither pushes the other aside.
    pageLayer_ = new FadeLayer(body_, QStringLiteral("app_page_layer"), true, area_);
    grid->addWidget(pageLayer_, 0, 0);
    column->addWidget(area_, 1);

    if (deps_.auth) {
        connect(deps_.auth, &AuthService::changed, this, &AppScaffold::rebuild);
    }
    if (deps_.connectivity) {
        connect(deps_.connectivity, &ConnectivityPort::changed, this, &AppScaffold::rebuild);
    }
    // Set on the application, because Escape and the mouse's back button are delivered to widgets
    // inside the frame and not to the frame first.
    qApp->installEventFilter(this);
    compact_ = width() < kCompactBelow;
    rebuild();
}

AppScaffold::~AppScaffold() {
    qApp->removeEventFilter(this);
    phaseTimer_.reset();
    unmountTimer_.reset();
    focusTimer_.reset();
}

void AppScaffold::setOnHome(std::function<void()> onHome) {
    onHome_ = std::move(onHome);
    updateHeader();
}

// mountSettings() copies the callback, so one set while the panel is mounted takes effect at the
// next mount.
void AppScaffold::setOnWrapBakesInPdfChanged(std::function<QCoro::Task<void>(bool)> callback) {
    onWrapChanged_ = std::move(callback);
}

void AppScaffold::setShowDuziDefaults(bool show) {
    showDuziDefaults_ = show;
    if (settings_) {
        settings_->setShowDuziDefaults(show);
    }
}

// A given reducedMotion callback decides alone: 120 ms when it answers true, 180 ms when not. It
// is asked again at each opening and closing.
std::chrono::milliseconds AppScaffold::fadeDuration() const {
    if (deps_.reducedMotion) {
        return std::chrono::milliseconds(deps_.reducedMotion() ? 120 : 180);
    }
    return Motion::of(this).standard();
}

std::optional<QString> AppScaffold::email() const {
    return deps_.auth ? signedInEmail(*deps_.auth) : std::nullopt;
}

// Changes no phase flags itself; it applies them. Callers therefore set their flags first and call
// this once, so the widgets go from one consistent state to the next.
void AppScaffold::rebuild() {
    const bool offline = deps_.connectivity && !deps_.connectivity->hasInternet();
    // isVisibleTo() gives the banner's own state even while the window is not shown. With
    // isVisible(), a hidden window would announce the alert again on each rebuild. The alert is
    // sent on going offline, not on coming back.
    if (offline != banner_->isVisibleTo(this)) {
        banner_->setVisible(offline);
        if (offline) {
            QAccessibleEvent alert(banner_, QAccessible::Alert);
            QAccessible::updateAccessibility(&alert);
        }
    }
    header_->setVisible(deps_.auth && deps_.auth->isAuthenticated());
    updateHeader();
    layerOf(pageLayer_)->setTarget(contentVisible_);
    layerOf(pageLayer_)->setOffstage(contentOffstage_);
    // The page takes no keyboard focus while the panel is open or opening.
    pageLayer_->setEnabled(!settingsOpen_);
    // The flag says what is wanted and the pointer what exists; acting on the difference keeps a
    // second panel from being made. The target is set after this, so it reaches a panel mounted
    // just now.
    if (settingsMounted_ && !settingsLayer_) {
        mountSettings();
    } else if (!settingsMounted_ && settingsLayer_) {
        unmountSettings();
    }
    if (settingsLayer_) {
        layerOf(settingsLayer_)->setTarget(settingsVisible_);
    }
}

void AppScaffold::updateHeader() {
    auto& hp = *headerParts_;
    hp.row->setContentsMargins(compact_ ? 16 : 24, 0, compact_ ? 12 : 20, 0);
    header_->setFixedHeight(compact_ ? 48 : 56);
    hp.mark->setVisible(!compact_);
    hp.compactMark->setVisible(compact_);
    hp.name->setStyleSheet(QStringLiteral("QLabel#app_brand { color: %1; font-size: %2px; font-weight: 700; }")
                               .arg(cssColor(palette::ink))
                               .arg(compact_ ? 14 : 16));
    // The button has work to do only while the panel is open, which it closes, or when a home
    // callback is set.
    brand_->setEnabled(settingsOpen_ || static_cast<bool>(onHome_));
    // A button with a layout inside does not size itself after it.
    hp.name->ensurePolished();
    // Logo, row spacing, name and a little slack: in the wide header a name 60 pixels wide gives
    // 22 + 8 + 60 + 4 = 94.
    brand_->setMinimumWidth((compact_ ? 18 : 22) + 8 + hp.name->sizeHint().width() + 4);

    const bool signedIn = deps_.auth && deps_.auth->isAuthenticated();
    const std::optional<QString> mail = email();
    account_->setVisible(signedIn);
    account_->setEnabled(signedIn);
    hp.email->setFullText(mail.value_or(QStringLiteral("Account")));
    avatar_->setText(accountInitials(mail.value_or(QString())));
    account_->setAccessibleName(accountLabel(settingsOpen_, mail));
    if (account_->property("active").toBool() != settingsOpen_) {
        account_->setProperty("active", settingsOpen_);
        repolish(account_);
    }
}

// Hands the panel its ports and callbacks. The email address is read once here, for as long as
// this panel is mounted.
void AppScaffold::mountSettings() {
    SettingsView::Args args;
    args.onClose = [this] { closeSettings(); };
    AuthService* auth = deps_.auth;
    args.onSignOut = [auth]() -> QCoro::Task<void> {
        if (auth) {
            co_await auth->logout();
        }
    };
    auto wrap = onWrapChanged_;
    args.onWrapBakesInPdfChanged = [wrap](bool value) -> QCoro::Task<void> {
        if (wrap) {
            co_await wrap(value);
        }
    };
    args.showDuziDefaults = showDuziDefaults_;
    args.useMobileLayout = false;
    args.email = email();
    args.ports = deps_.settingsPorts;
    args.auth = deps_.auth;
    args.clock = deps_.clock;
    args.confirmSignOut = deps_.confirmSignOut;
    settings_ = new SettingsView(std::move(args));
    // The layer starts faded out, because the page must finish its own fade first; openSettings()
    // turns the target on in its second phase. Focus given to the layer goes on to the settings
    // view.
    auto* layer = new FadeLayer(settings_, QStringLiteral("app_settings_layer"), false, area_);
    layer->setAccessibleName(QStringLiteral("Tressel settings shortcuts"));
    layer->setFocusPolicy(Qt::StrongFocus);
    layer->setFocusProxy(settings_);
    layer->setAttribute(Qt::WA_StyledBackground);
    layer->setProperty("surface", QStringLiteral("scaffold"));
    layer->setTarget(false);
    static_cast<QGridLayout*>(area_->layout())->addWidget(layer, 0, 0);
    layer->raise();
    settingsLayer_ = layer;
}

// The pointers are cleared first, so other methods see no panel from here on. The settings view is
// deleted with its layer, and deleteLater() leaves that to the event loop in case one of its
// events is still being handled.
void AppScaffold::unmountSettings() {
    QWidget* layer = settingsLayer_;
    settingsLayer_ = nullptr;
    settings_ = nullptr;
    layer->hide();
    layer->deleteLater();
}

// Opens in two phases. With a fade of 180 ms, the page fades out from 0 to 180 while the panel is
// mounted but not visible; at 180 the page goes off stage, the panel fades in and then takes the
// focus.
void AppScaffold::openSettings() {
    if (settingsOpen_) {
        return;
    }
    // Reopening while the panel is still closing cancels its removal, so the same panel is used
    // again with its state.
    unmountTimer_.reset();
    phaseTimer_.reset();
    // The callback keeps this number and compares it when it runs, so one left over from before a
    // later open or close changes nothing.
    const int g = ++generation_;
    settingsMounted_ = true;
    settingsVisible_ = false;
    contentVisible_ = false;
    contentOffstage_ = false;
    settingsOpen_ = true;
    rebuild();
    emit settingsOpenChanged(true);
    QPointer<AppScaffold> self(this);
    phaseTimer_ = deps_.clock->startTimer(fadeDuration(), [self, g] {
        if (!self || self->generation_ != g || !self->settingsOpen_) {
            return;
        }
        self->contentOffstage_ = true;
        self->settingsVisible_ = true;
        self->rebuild();
        // A delay of zero puts the focus change after the events now being handled. The conditions
        // are tested again, as the panel may have closed by then.
        self->focusTimer_ = self->deps_.clock->startTimer(std::chrono::milliseconds(0), [self] {
            if (self && self->settingsOpen_ && self->settingsLayer_) {
                self->settingsLayer_->setFocus(Qt::OtherFocusReason);
            }
        });
    });
}

void AppScaffold::closeSettings() { closeSettingsTo(false); }

void AppScaffold::showPage() { closeSettingsTo(true); }

// Reverses the opening. With a fade of 180 ms, the panel fades out until 180, the page then
// returns and fades in, and at 360 the panel is removed. If the page had not yet left the stage,
// it fades back at once. "page" chooses whether focus goes to the page or to the account button.
void AppScaffold::closeSettingsTo(bool page) {
    if (!settingsOpen_) {
        return;
    }
    focusPageOnClose_ = page;
    phaseTimer_.reset();
    unmountTimer_.reset();
    focusTimer_.reset();
    const int g = ++generation_;
    // Focus leaves the panel before it fades, so keys no longer reach it. The window is asked as
    // well, because it remembers a focus widget of its own while another window is active.
    if (settingsLayer_ && settingsLayer_->isAncestorOf(QApplication::focusWidget())) {
        QApplication::focusWidget()->clearFocus();
    }
    if (settingsLayer_ && window()->focusWidget() && settingsLayer_->isAncestorOf(window()->focusWidget())) {
        window()->focusWidget()->clearFocus();
    }
    // Read before rebuild() and the timers can change it; it tells a close during the page's
    // fade-out from a close after it.
    const bool wasOffstage = contentOffstage_;
    settingsVisible_ = false;
    settingsOpen_ = false;
    if (!wasOffstage) {
        contentVisible_ = true;
    }
    rebuild();
    emit settingsOpenChanged(false);
    if (!wasOffstage) {
        restoreAccountFocus();
    }
    QPointer<AppScaffold> self(this);
    const auto d = fadeDuration();
    phaseTimer_ = deps_.clock->startTimer(d, [self, g, d] {
        if (!self || self->generation_ != g || self->settingsOpen_) {
            return;
        }
        self->contentOffstage_ = false;
        self->contentVisible_ = true;
        self->rebuild();
        self->restoreAccountFocus();
        // The panel stays mounted for one more fade while the page comes in, and opening it again
        // in that time keeps it.
        self->unmountTimer_ = self->deps_.clock->startTimer(d, [self, g] {
            if (!self || self->generation_ != g || self->settingsOpen_) {
                return;
            }
            self->settingsMounted_ = false;
            self->rebuild();
        });
    });
}

// Runs from a zero timer like the focus change on opening, and gives up if the panel has been
// opened again meanwhile.
void AppScaffold::restoreAccountFocus() {
    QPointer<AppScaffold> self(this);
    focusTimer_ = deps_.clock->startTimer(std::chrono::milliseconds(0), [self] {
        if (!self || self->settingsOpen_) {
            return;
        }
        if (self->focusPageOnClose_) {
            // The page's first control that shows (the drop pad, the form's
            // first field), as when the page came.
            for (QWidget* w = self->body_->nextInFocusChain(); w && w != self->body_; w = w->nextInFocusChain()) {
                // The focus chain is a ring through the whole window, so widgets outside the page
                // are skipped and the walk ends on coming back to the page itself. If nothing
                // fits, the focus stays as it is.
                if (self->body_->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(self) &&
                    w->isEnabled()) {
                    w->setFocus(Qt::OtherFocusReason);
                    return;
                }
            }
            return;
        }
        if (self->account_->isVisibleTo(self) && self->account_->isEnabled()) {
            self->account_->setFocus(Qt::OtherFocusReason);
        }
    });
}

// Tells the caller whether the request was used up. False means the panel was closed already, so
// keyPressEvent() passes the key on.
bool AppScaffold::requestBack() {
    if (!settingsOpen_) {
        return false;
    }
    closeSettings();
    return true;
}

void AppScaffold::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const bool compact = width() < kCompactBelow;
    // The header is laid out anew only when the width crosses the limit; a width equal to
    // kCompactBelow counts as wide.
    if (compact != compact_) {
        compact_ = compact;
        updateHeader();
    }
}

void AppScaffold::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Back && requestBack()) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool AppScaffold::eventFilter(QObject* watched, QEvent* event) {
    // Escape inside the open panel closes it; so does the mouse's back button
    // anywhere in the frame.
    if (settingsOpen_ && settingsLayer_ && watched->isWidgetType()) {
        // The cast relies on the isWidgetType() test above, as the filter also sees objects that
        // are not widgets.
        auto* w = static_cast<QWidget*>(watched);
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape &&
            (w == settingsLayer_ || settingsLayer_->isAncestorOf(w))) {
            closeSettings();
            return true;
        }
        // Returning true keeps the press from the widget under the pointer, so going back does not
        // also act on that widget.
        if (event->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(event)->button() == Qt::BackButton &&
            (w == this || isAncestorOf(w))) {
            requestBack();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace tressel
