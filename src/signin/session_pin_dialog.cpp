/*
 * Lays a PIN prompt over the current page when the auth service says one is due, and carries the
 * user's answer back to that service. The gate decides in evaluate(), checks again on the next
 * pass of the event loop, then opens the dialog in an overlay with verify, reset and sign-out as
 * callbacks. In the dialog, handlers and coroutines change a few flags and refresh() copies them
 * to the widgets. A successful callback closes the dialog while the dialog's own coroutine still
 * waits on it, so both classes hold a QPointer to themselves and test it after an await before
 * touching members.
 */
#include "signin/session_pin_dialog.h"

#include "auth/auth_service.h"
#include "foundation/log_service.h"
#include "shell/marks.h"
#include "shell/motion.h"
#include "shell/overlay_surface.h"
#include "shell/theme.h"
#include "signin/auth_components.h"
#include "signin/pin_form.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace tressel {

namespace {

// The card's own fallbacks: this one stands in when the verify action throws, the next when a
// refusal carries no text.
const QString kVerifyFailed = QStringLiteral("Tressel could not check that PIN. Please try again.");
const QString kEmptyRefusal = QStringLiteral("Tressel did not accept that PIN. Try again.");
const QString kResetFailed = QStringLiteral("Tressel could not reset the PIN. Please try again.");
const QString kSignOutFailed = QStringLiteral("Tressel could not sign out. You are still signed in.");
const QString kNoEmail = QStringLiteral("Tressel could not find the signed-in email.");
// The gate's replies when a service call throws; the reset text also covers a refusal that gives
// no reason.
const QString kGateVerifyFailed = QStringLiteral("Tressel could not verify the PIN. Try again.");
const QString kGateResetFailed = QStringLiteral("The PIN reset could not be requested. You are still signed in.");

// The label has no parent yet; the layout it is added to gives it one. The object name is set only
// when a key is passed.
QLabel* centred(const QString& text, TextStyle style, const QString& key = {}) {
    auto* l = new QLabel(text);
    setTextStyle(l, style);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    if (!key.isEmpty()) {
        l->setObjectName(key);
    }
    return l;
}

// Replaces the label's whole style sheet, so a rule set on the label earlier is lost.
void setColour(QLabel* label, QRgb colour) {
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(cssColor(colour)));
}

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// Keeps the last part of the path only: "/home/docs/plan.pdf" gives "plan.pdf will resume after
// unlock."
QString sessionPinResumeNote(const QString& pendingPath) {
    return QFileInfo(pendingPath).fileName() + QStringLiteral(" will resume after unlock.");
}

// ---- the dialog ----

SessionPinDialog::SessionPinDialog(Actions actions, QWidget* parent) : QWidget(parent), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("session_pin_dialog"));
    // armGuard() uses the clock without a null check, so one must be in place before the first
    // paint.
    if (!actions_.clock) {
        actions_.clock = std::make_shared<SystemAuthClock>();
    }
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);

    auto* scroll = new QScrollArea;
    scroll_ = scroll;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    card_ = new QWidget;
    card_->setObjectName(QStringLiteral("session_pin_card"));
    card_->setProperty("surface", QStringLiteral("paper"));
    card_->setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(card_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    pinPanel_ = new QWidget;
    auto* panel = new QVBoxLayout(pinPanel_);
    panel->setContentsMargins(28, 28, 28, 24);
    panel->setSpacing(8);
    auto* mark = new SkeletalShield(38, QColor::fromRgba(palette::ink));
    panel->addWidget(mark, 0, Qt::AlignHCenter);
    panel->addWidget(centred(QStringLiteral("PIN REQUIRED"), TextStyle::labelSmall));
    panel->addWidget(centred(QStringLiteral("Enter your PIN to continue."), TextStyle::title, QStringLiteral("session_pin_title")));
    panel->addWidget(centred(QStringLiteral("Your work is still here."), TextStyle::bodySmall));
    if (actions_.resumeNote) {
        auto* note = centred(*actions_.resumeNote, TextStyle::labelSmall, QStringLiteral("session_pin_resume_note"));
        panel->addWidget(note);
    }
    panel->addWidget(vgap(8));
    pin_ = new QLineEdit;
    preparePinField(pin_, QStringLiteral("session_pin_input"));
    auto* entry = new PinEntry(pin_, QStringLiteral("session_pin"), QStringLiteral("Four digit PIN"), true);
    // Comes to 176 + 24 = 200 pixels, room for four boxes and the three gaps between them.
    entry->setFixedWidth(4 * 44 + 3 * 8);
    panel->addWidget(entry, 0, Qt::AlignHCenter);
    status_ = centred(QString(), TextStyle::labelSmall, QStringLiteral("session_pin_status"));
    // Keeps the row's height while the text is empty, so a one-line status does not make the card
    // jump.
    status_->setMinimumHeight(20);
    panel->addWidget(status_);

    auto* actionsRow = new QHBoxLayout;
    actionsRow->setSpacing(16);
    actionsRow->addStretch();
    forgot_ = new QPushButton(QStringLiteral("Forgot PIN?"));
    forgot_->setObjectName(QStringLiteral("session_forgot_pin"));
    setButtonKind(forgot_, ButtonKind::text);
    actionsRow->addWidget(forgot_);
    signOut_ = new AuthButton(QStringLiteral("Sign out"));
    signOut_->setObjectName(QStringLiteral("pin_sign_out_button"));
    setButtonKind(signOut_, ButtonKind::text);
    actionsRow->addWidget(signOut_);
    actionsRow->addStretch();
    panel->addLayout(actionsRow);
    // The text is set once here; refresh() only shows or hides the label, depending on whether
    // signOutError_ holds a value.
    signOutErrorLabel_ = centred(kSignOutFailed, TextStyle::bodySmall, QStringLiteral("session_pin_sign_out_error"));
    setColour(signOutErrorLabel_, palette::error);
    panel->addWidget(signOutErrorLabel_);
    column->addWidget(pinPanel_);

    // The reset question is a second panel in the same column, below the PIN panel, so showing it
    // makes the card taller and fitCard() has to run again.
    confirmation_ = new QWidget;
    confirmation_->setObjectName(QStringLiteral("session_pin_reset_confirmation"));
    confirmation_->setProperty("surface", QStringLiteral("sand"));
    confirmation_->setAttribute(Qt::WA_StyledBackground);
    confirmation_->setStyleSheet(
        QStringLiteral("#session_pin_reset_confirmation { border-top: 1px solid %1; }").arg(cssColor(palette::line)));
    auto* confirm = new QVBoxLayout(confirmation_);
    confirm->setContentsMargins(28, 20, 28, 24);
    confirm->setSpacing(10);
    auto* confirmTitle = new QLabel(QStringLiteral("Reset PIN and sign out?"));
    setTextStyle(confirmTitle, TextStyle::labelLarge);
    confirm->addWidget(confirmTitle);
    auto* confirmText = new QLabel(QStringLiteral("Resetting your PIN locks the account for 24 hours. If you know the PIN "
                                                  "and only want to change it, use the Account Portal."));
    setTextStyle(confirmText, TextStyle::bodyMedium);
    confirmText->setWordWrap(true);
    confirm->addWidget(confirmText);
    resetErrorLabel_ = new QLabel;
    resetErrorLabel_->setObjectName(QStringLiteral("session_pin_reset_error"));
    setTextStyle(resetErrorLabel_, TextStyle::bodySmall);
    setColour(resetErrorLabel_, palette::error);
    resetErrorLabel_->setWordWrap(true);
    confirm->addWidget(resetErrorLabel_);
    auto* confirmRow = new QHBoxLayout;
    confirmRow->setSpacing(12);
    cancel_ = new QPushButton(QStringLiteral("Cancel"));
    cancel_->setObjectName(QStringLiteral("session_pin_reset_cancel"));
    setButtonKind(cancel_, ButtonKind::secondary);
    reset_ = new AuthButton(QStringLiteral("Reset PIN and sign out"));
    reset_->setObjectName(QStringLiteral("session_reset_pin"));
    setButtonKind(reset_, ButtonKind::primaryCompact);
    confirmRow->addWidget(cancel_, 1);
    confirmRow->addWidget(reset_, 1);
    confirm->addLayout(confirmRow);
    column->addWidget(confirmation_);

    scroll->setWidget(card_);
    outer->addStretch();
    outer->addWidget(scroll, 0, Qt::AlignHCenter);
    outer->addStretch();

    // The prompt hands the keyboard to its PIN field (the reset question's
    // "Cancel" while that shows), also in a window Qt does not see as
    // active, where no focus event would reach the prompt to forward it.
    setFocusProxy(pin_);
    // Until the guard is over no key reaches the card's controls.
    installEventFilter(this);
    // This must follow the layout calls above: widgets made without a parent become descendants of
    // the dialog only once their layouts and the scroll area are attached. A control added after
    // this loop would not be covered by the guard.
    for (QWidget* control : findChildren<QWidget*>()) {
        control->installEventFilter(this);
    }
    connect(pin_, &QLineEdit::textChanged, this, &SessionPinDialog::onPinChanged);
    // The fourth digit already starts a check through textChanged, so Return matters when four
    // digits stand in the field and nothing is running. QCoro tasks start at once and run on after
    // their handle is dropped, which is why the task can be discarded.
    connect(pin_, &QLineEdit::returnPressed, this, [this] {
        auto task = runVerify();
        Q_UNUSED(task);
    });
    connect(forgot_, &QPushButton::clicked, this, &SessionPinDialog::showResetConfirmation);
    connect(cancel_, &QPushButton::clicked, this, &SessionPinDialog::hideResetConfirmation);
    connect(reset_, &QPushButton::clicked, this, [this] {
        auto task = runReset();
        Q_UNUSED(task);
    });
    connect(signOut_, &QPushButton::clicked, this, [this] {
        auto task = runSignOut();
        Q_UNUSED(task);
    });
    // Brings the widgets in line with the starting flags, which hides the reset panel and both
    // error labels before the first show.
    refresh();
}

SessionPinDialog::~SessionPinDialog() = default;

// The guard is timed from the first paint, not from construction or show. Until then no timer runs
// and takingKeys_ stays false, so keys are dropped however long the first paint takes.
bool SessionPinDialog::event(QEvent* event) {
    // Drawn for the first time: the person can see it now.
    if (event->type() == QEvent::Paint && !drawn_) {
        drawn_ = true;
        armGuard();
    }
    return QWidget::event(event);
}

// Each call starts the full 600 ms again. With a first paint at 0 ms and a key at 400 ms, the
// field opens at 1000 ms, provided no further key arrives.
void SessionPinDialog::armGuard() {
    QPointer<SessionPinDialog> self(this);
    guard_ = actions_.clock->startTimer(kEarlyKeyGuard, [self] {
        if (!self) {
            return;
        }
        self->guard_.reset();
        // Nothing sets this back to false: once open, the field takes keys for the rest of this
        // dialog's life, and a new prompt starts with a new guard.
        self->takingKeys_ = true;
        if (self->droppedKeys_ > 0) {
            // Logs how many keys were dropped, not which ones, as they may belong to a password
            // typed elsewhere.
            log().i(QStringLiteral("PIN prompt: %1 key(s) typed before it was seen were dropped")
                        .arg(self->droppedKeys_));
        }
        emit self->stateChanged();
    });
}

// Sees events before the dialog and its controls do; returning true ends them here. Only KeyPress
// is counted and restarts the guard, so the shortcut query and the release that go with the same
// key do not count it again.
bool SessionPinDialog::eventFilter(QObject* watched, QEvent* event) {
    if (!takingKeys_) {
        switch (event->type()) {
        case QEvent::KeyPress:
            ++droppedKeys_;
            // Someone still typing has not turned to the prompt yet: the
            // keys are its own only after a quiet moment once it is drawn.
            if (drawn_) {
                armGuard();
            }
            [[fallthrough]];
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::InputMethod:
            // Accepting a ShortcutOverride tells Qt that the key is wanted as plain input, so it
            // does not set off a shortcut while the guard is on.
            event->accept();
            return true;
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SessionPinDialog::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    focusLater(pin_);
}

void SessionPinDialog::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitCard();
}

// Width is the dialog's less 32 for the two side margins, kept between 1 and 520: 1000 gives 520,
// 400 gives 368. Height is what the content needs at that width, up to 90 % of the dialog: in one
// 700 high, content of 400 stays 400 and content of 900 is cut to 630 and scrolls.
void SessionPinDialog::fitCard() {
    // At most 520 wide and 90 % of the window high; the content scrolls beyond.
    const int w = std::max(1, std::min(520, width() - 32));
    // Makes the layout take in labels just changed, shown or hidden; otherwise the height asked
    // for next could be the old one.
    card_->layout()->activate();
    const int wanted = card_->hasHeightForWidth() ? card_->heightForWidth(w) : card_->sizeHint().height();
    scroll_->setFixedWidth(w);
    scroll_->setFixedHeight(std::max(1, std::min(wanted, static_cast<int>(height() * 0.9))));
}

// Qt passes a key that a control ignores up to its parent; accepting it here stops it from
// reaching whatever lies behind the dialog.
void SessionPinDialog::keyPressEvent(QKeyEvent* event) {
    // A back or dismiss request leaves the dialog open.
    event->accept();
}

void SessionPinDialog::mousePressEvent(QMouseEvent* event) {
    // A press that no child took ends here and does not travel on to the parent.
    event->accept();
    if (pin_->isEnabled() && !confirming_ && card_->geometry().contains(event->position().toPoint())) {
        pin_->setFocus(Qt::MouseFocusReason);
    }
}

// Waits for the next pass of the event loop and tests the target then, not now. Callers may
// therefore ask for focus before refresh() has enabled the widget, and a request overtaken by a
// newer state does nothing.
void SessionPinDialog::focusLater(QWidget* target) {
    QPointer<QWidget> guarded(target);
    QTimer::singleShot(0, this, [guarded] {
        if (guarded && guarded->isVisible() && guarded->isEnabled()) {
            guarded->setFocus(Qt::OtherFocusReason);
        }
    });
}

// Typing again clears an old refusal as soon as the text is shorter than four digits. runVerify()
// is called on each change and does its own length check, so the fourth digit is what starts it.
void SessionPinDialog::onPinChanged(const QString& text) {
    if (text.size() < 4 && !verifying_ && pinError_) {
        pinError_.reset();
        refresh();
    }
    auto task = runVerify();
    Q_UNUSED(task);
}

// Sends the PIN once and shows the outcome. The text is copied first, because the field may be
// cleared or destroyed while the call is pending.
QCoro::Task<void> SessionPinDialog::runVerify() {
    const QString pin = pin_->text();
    // isIdle() turns false as soon as verifying_ is set, so a Return straight after the fourth
    // digit cannot send the PIN twice. It also refuses while the reset question or a sign-out is
    // up.
    if (!isIdle() || pin.size() != 4) {
        co_return;
    }
    verifying_ = true;
    pinError_.reset();
    refresh();
    QPointer<SessionPinDialog> self(this);
    PinVerificationResult result = PinRejected{kVerifyFailed, std::nullopt};
    try {
        // The local copy lives in the coroutine's frame, so the callable stays valid even if the
        // dialog, and actions_ with it, is destroyed during the await.
        auto verify = actions_.verify;
        result = co_await verify(pin);
    } catch (...) {
        result = PinRejected{kVerifyFailed, std::nullopt};
    }
    // Normal after an accepted PIN: the gate closes the dialog inside verify, so the dialog may be
    // gone by now.
    if (!self) {
        co_return;
    }
    verifying_ = false;
    if (const auto* refused = std::get_if<PinRejected>(&result)) {
        pinError_ = refused->message.isEmpty() ? kEmptyRefusal : refused->message;
        {
            // Emptying the field must not wipe the refusal it just showed.
            const QSignalBlocker quiet(pin_);
            pin_->clear();
        }
        refresh();
        pin_->update();
        // refresh() disabled the field during the check, and a disabled widget loses the keyboard;
        // this gives it back for the next try.
        focusLater(pin_);
    } else {
        // An accepted PIN brings no message, and the dialog does not close itself: that is left to
        // the owner of the verify action.
        refresh();
    }
}

// Setting confirming_ makes isIdle() false, which disables the PIN panel and keeps runVerify()
// from starting until the question is answered.
void SessionPinDialog::showResetConfirmation() {
    if (!isIdle()) {
        return;
    }
    confirming_ = true;
    resetError_.reset();
    refresh();
    // The panel is already visible through refresh(), so skipping the fade for reduced motion
    // leaves the same end state.
    if (!Motion::of(this).reducedMotion()) {
        motion::fadeInLive(confirmation_, motion::milliseconds(120));
    }
    // Focus goes to Cancel, so a key pressed by habit backs out and does not reset the PIN.
    setFocusProxy(cancel_);
    focusLater(cancel_);
}

// Needs no check for a running reset, because refresh() disables Cancel while resetting_ is set.
void SessionPinDialog::hideResetConfirmation() {
    confirming_ = false;
    resetError_.reset();
    refresh();
    setFocusProxy(pin_);
    focusLater(pin_);
}

QCoro::Task<void> SessionPinDialog::runReset() {
    // Tests resetting_ and not isIdle(): the reset button shows only while confirming_ is true, so
    // isIdle() would be false here each time.
    if (resetting_) {
        co_return;
    }
    resetting_ = true;
    resetError_.reset();
    refresh();
    QPointer<SessionPinDialog> self(this);
    PinResetResult result = PinResetRejected{kResetFailed};
    try {
        auto reset = actions_.reset;
        result = co_await reset();
    } catch (...) {
        result = PinResetRejected{kResetFailed};
    }
    if (!self) {
        co_return;
    }
    resetting_ = false;
    if (const auto* refused = std::get_if<PinResetRejected>(&result)) {
        // confirming_ stays true after a refusal, so the question remains open with the reason and
        // the user can retry or cancel.
        resetError_ = refused->message;
    } else {
        resetError_.reset();
        confirming_ = false;
        setFocusProxy(pin_);
        // The field is still disabled at this point; the request works because refresh() below
        // enables it before the timer fires.
        focusLater(pin_);
    }
    refresh();
}

// Any exception counts as a failed sign-out and leaves the dialog usable with an error line. On
// success there is nothing to show, as the gate closes the dialog.
QCoro::Task<void> SessionPinDialog::runSignOut() {
    if (signingOut_) {
        co_return;
    }
    signingOut_ = true;
    signOutError_.reset();
    refresh();
    QPointer<SessionPinDialog> self(this);
    bool failed = false;
    try {
        auto signOut = actions_.signOut;
        co_await signOut();
    } catch (...) {
        // Only a local is set here, since the dialog may be gone; members are touched after the
        // self check below.
        failed = true;
    }
    if (!self) {
        co_return;
    }
    signingOut_ = false;
    if (failed) {
        signOutError_ = kSignOutFailed;
    }
    refresh();
}

// The one place that turns the flags into widget state, so code that changes a flag must call it
// afterwards. It can be repeated freely, as it only reads the flags.
void SessionPinDialog::refresh() {
    const bool idle = isIdle();
    pin_->setEnabled(idle);
    // While the confirmation shows, the PIN panel takes no keyboard focus.
    forgot_->setEnabled(idle);
    signOut_->setEnabled(idle);
    signOut_->setBusy(signingOut_);
    // A running check takes precedence over an old refusal, in the text as well as in the colour.
    status_->setText(verifying_ ? QStringLiteral("CHECKING PIN\u2026") : pinError_.value_or(QString()));
    setColour(status_, pinError_ && !verifying_ ? palette::error : palette::muted);
    signOutErrorLabel_->setVisible(signOutError_.has_value());
    confirmation_->setVisible(confirming_);
    resetErrorLabel_->setText(resetError_.value_or(QString()));
    resetErrorLabel_->setVisible(resetError_.has_value());
    cancel_->setEnabled(!resetting_);
    reset_->setEnabled(!resetting_);
    reset_->setBusy(resetting_);
    // Comes after the visibility changes, because the card's height depends on which labels show.
    // The signal goes last, so listeners find flags and widgets in agreement.
    fitCard();
    emit stateChanged();
}

// ---- the gate ----

SessionPinGate::SessionPinGate(Sources sources, QObject* parent) : QObject(parent), sources_(std::move(sources)) {
    // Only later changes are heard. A PIN that is already due when the gate is built is noticed at
    // the next change, or when the owner calls evaluate().
    if (sources_.auth) {
        connect(sources_.auth, &AuthService::changed, this, &SessionPinGate::evaluate);
    }
}

// Null once the surface is destroyed, since the QPointer clears itself, and also when its card is
// of another type.
SessionPinDialog* SessionPinGate::dialog() const {
    return surface_ ? qobject_cast<SessionPinDialog*>(surface_->card()) : nullptr;
}

// An unknown page counts as "/", which is not the sign-in route, so a missing location does not
// hold the prompt back.
QString SessionPinGate::currentLocation() const {
    const QString location = sources_.location ? sources_.location() : QString();
    return location.isEmpty() ? QStringLiteral("/") : location;
}

// Shared by evaluate() and its delayed check, so both apply the same test; without a service it is
// false.
bool SessionPinGate::conditionsHold() const {
    const AuthService* a = sources_.auth;
    return a && a->requiresPin() && a->hasPin() && a->isAuthenticated();
}

void SessionPinGate::evaluate() {
    if (!sources_.auth) {
        return;
    }
    const AuthService& a = *sources_.auth;
    const QString location = currentLocation();
    const QString flags = QStringLiteral("requiresPin=%1, hasPin=%2, isAuthenticated=%3")
                              .arg(flag(a.requiresPin()), flag(a.hasPin()), flag(a.isAuthenticated()));
    log().d(QStringLiteral("_PinDialogWrapper BUILD: ") + flags + QStringLiteral(", currentLocation=") + location +
            QStringLiteral(", _isDialogShown=") + flag(dialogShown_) + QStringLiteral(", _previousRequiresPin=") +
            flag(previousRequiresPin_));
    // Reacts to the step from false to true only. For the sequence true, true, false, true the
    // flag is cleared at the first and the last value, not at the second.
    if (!previousRequiresPin_ && a.requiresPin()) {
        // A new lapse always re-arms the gate.
        log().d(QStringLiteral("_PinDialogWrapper: requiresPin rose, re-arming"));
        dialogShown_ = false;
    }
    previousRequiresPin_ = a.requiresPin();
    const bool onLogin = location == QStringLiteral("/login");
    log().d(QStringLiteral("_PinDialogWrapper: Checking conditions - ") + flags + QStringLiteral(", isOnLoginScreen=") +
            flag(onLogin) + QStringLiteral(", _isDialogShown=") + flag(dialogShown_));
    const bool due = conditionsHold() && !onLogin && !dialogShown_;
    log().d(QStringLiteral("_PinDialogWrapper: shouldShowDialog=") + flag(due));
    if (!due) {
        return;
    }
    // After the frame, check again: two notifications in one frame open one dialog.
    QPointer<SessionPinGate> self(this);
    // dialogShown_ is not set here but in showPinDialog(), so two calls may each queue a check.
    // The first opens the dialog and sets the flag; the second finds it set and stops. A sign-out
    // or a move to "/login" in between is caught as well.
    QTimer::singleShot(0, this, [self] {
        if (!self) {
            return;
        }
        if (self->conditionsHold() && !self->dialogShown_ && self->currentLocation() != QStringLiteral("/login")) {
            self->showPinDialog();
        } else {
            log().d(QStringLiteral("_PinDialogWrapper: conditions changed after the frame; no dialog"));
        }
    });
}

void SessionPinGate::showPinDialog() {
    // The surface is tested as well as the flag, because evaluate() may have cleared the flag for
    // a new lapse while an earlier dialog is still open.
    if (dialogShown_ || (surface_ && !surface_->isClosed())) {
        log().w(QStringLiteral("_PinDialogWrapper: a PIN dialog is already shown"));
        return;
    }
    dialogShown_ = true;
    QWidget* context = sources_.context ? sources_.context() : nullptr;
    if (!context) {
        log().e(QStringLiteral("_PinDialogWrapper: no root view to show the PIN dialog on"));
        // Taken back so that a later change can try again; there is no retry from here.
        dialogShown_ = false;
        return;
    }
    SessionPinDialog::Actions actions;
    // The callbacks hold the gate by plain pointer, so it must be alive whenever the card calls
    // one.
    actions.verify = [this](QString pin) { return verify(std::move(pin)); };
    actions.reset = [this] { return reset(); };
    actions.signOut = [this] { return signOut(); };
    const std::optional<QString> pending = sources_.pendingFile ? sources_.pendingFile() : std::nullopt;
    // An empty path counts as no file, which avoids a note without a name.
    if (pending && !pending->isEmpty()) {
        actions.resumeNote = sessionPinResumeNote(*pending);
    }
    actions.clock = sources_.clock;
    log().i(QStringLiteral("Showing the session PIN dialog"));
    surface_ = OverlaySurface::open(context, new SessionPinDialog(std::move(actions)));
    // Clears the flag however the surface came to close, so the gate can open another one. With
    // the gate as context, the connection ends when the gate is destroyed.
    connect(surface_, &OverlaySurface::closed, this, [this] {
        log().i(QStringLiteral("Session PIN dialog closed"));
        dialogShown_ = false;
    });
}

void SessionPinGate::closeDialog() {
    if (surface_) {
        surface_->close();
    }
}

// Takes the PIN by value because the coroutine outlives the call that started it. A refusal is
// returned as it came and the dialog stays open; only an acceptance closes it.
QCoro::Task<PinVerificationResult> SessionPinGate::verify(QString pin) {
    QPointer<SessionPinGate> self(this);
    AuthService* a = sources_.auth;
    std::optional<QString> email = a->email();
    // Falls back to the user record when the service has no email, and takes the entry only if it
    // is a JSON string. Without an email the PIN is refused before the service is called.
    if ((!email || email->isEmpty()) && a->userRecord() && a->userRecord()->is_object()) {
        const auto& record = *a->userRecord();
        if (record.contains("email") && record["email"].is_string()) {
            email = QString::fromStdString(record["email"].get<std::string>());
        }
    }
    if (!email || email->isEmpty()) {
        co_return PinRejected{kNoEmail, std::nullopt};
    }
    PinVerificationResult result = PinRejected{kGateVerifyFailed, std::nullopt};
    try {
        result = co_await a->handlePin(*email, pin);
    } catch (const std::exception& e) {
        log().e(QStringLiteral("PIN verification error: "), e);
        co_return PinRejected{kGateVerifyFailed, std::nullopt};
    }
    // If the gate is gone the result is still returned; only the closing is skipped.
    if (self && std::holds_alternative<PinAccepted>(result)) {
        log().i(QStringLiteral("Session PIN accepted"));
        self->dialogShown_ = false;
        self->closeDialog();
    }
    co_return result;
}

// Two steps in a fixed order: request the reset, then sign out. A refused or failed request
// returns before the sign-out, so the session is kept.
QCoro::Task<PinResetResult> SessionPinGate::reset() {
    QPointer<SessionPinGate> self(this);
    AuthService* a = sources_.auth;
    std::optional<UserVerificationResult> answer;
    try {
        answer = co_await a->requestPinReset();
    } catch (const std::exception& e) {
        log().e(QStringLiteral("PIN reset error: "), e);
        co_return PinResetRejected{kGateResetFailed};
    }
    if (!answer->isSuccess) {
        const QString text = answer->error.value_or(QString());
        co_return PinResetRejected{text.isEmpty() ? kGateResetFailed : text};
    }
    if (self) {
        try {
            // signOut() also closes the dialog. If it throws, the dialog stays open and gets a
            // refusal to show.
            co_await self->signOut();
        } catch (const std::exception& e) {
            log().e(QStringLiteral("PIN reset error: "), e);
            co_return PinResetRejected{kGateResetFailed};
        }
    }
    co_return PinResetRequested{};
}

// Exceptions from logout() are passed on, not caught: the closing below is then skipped, and the
// caller, reset() or the dialog's runSignOut(), turns the failure into a message.
QCoro::Task<void> SessionPinGate::signOut() {
    QPointer<SessionPinGate> self(this);
    co_await sources_.auth->logout();
    if (self) {
        self->dialogShown_ = false;
        self->closeDialog();
    }
}

}  // namespace tressel
