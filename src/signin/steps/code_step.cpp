/*
 * Runs the email verification step: it checks a typed six-digit code, asks the auth service to
 * accept it, sends a new one on request and counts down the code's lifetime. Busy state, flow
 * message and view mode live in the host's LoginState, while the countdown and the address are
 * kept here. Handlers change that state and then call host_.rebuild(), and refresh() brings the
 * existing widgets into line with it. startCountdown() has to run for each new code, since it sets
 * the deadline that tick() measures against. Code that resumes after an await first checks that
 * the widget still exists.
 */
#include "signin/steps/code_step.h"

#include "auth/auth_service.h"
#include "foundation/log_service.h"
#include "foundation/preferences.h"
#include "signin/auth_components.h"

#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace tressel {

namespace {
// The message structs built in resend() carry their kind as an int, hence the casts.
constexpr int kSuccess = static_cast<int>(AuthStatusKind::success);
constexpr int kDanger = static_cast<int>(AuthStatusKind::danger);
}  // namespace

// The host is kept by reference and must outlive this widget. The constructor makes the permanent
// controls only, so refresh() has to run before the step is complete.
CodeStep::CodeStep(StepHost& host, std::shared_ptr<AuthClock> clock, std::chrono::seconds codeLifetime,
                   QWidget* parent)
    : QWidget(parent), host_(host), clock_(std::move(clock)), lifetime_(codeLifetime) {
    setObjectName(QStringLiteral("verification_form"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    // The intro and the countdown's panel come with the first refresh.
    column_->addWidget(vgap(16));
    column_->addWidget(vgap(16));
    code_ = new AuthField({QStringLiteral("verification_code_field"), QStringLiteral("Verification code"), false, true, 6,
                           [](const QString& t) -> std::optional<QString> {
                               static const QRegularExpression six(QStringLiteral("^\\d{6}$"));
                               // Returning no text means the code is accepted. Surrounding blanks
                               // are ignored, as they are in verify().
                               if (six.match(t.trimmed()).hasMatch()) {
                                   return std::nullopt;
                               }
                               return QStringLiteral("Enter the six-digit verification code");
                           }});
    column_->addWidget(code_);
    column_->addWidget(vgap(24));
    verify_ = new AuthButton(QStringLiteral("Verify email"));
    verify_->setObjectName(QStringLiteral("verify_button"));
    AuthVisual::primaryButton(verify_);
    connect(verify_, &QPushButton::clicked, this, [this] {
        // The task is started by the call and finishes by itself, so the returned object can be
        // dropped; the same holds for the other handlers here.
        auto task = this->verify();
        Q_UNUSED(task);
    });
    column_->addWidget(verify_);
    column_->addWidget(vgap(4));
    resend_ = new QPushButton(QStringLiteral("Resend code"));
    resend_->setObjectName(QStringLiteral("resend_verification_button"));
    AuthVisual::linkButton(resend_);
    connect(resend_, &QPushButton::clicked, this, [this] {
        auto task = this->resend();
        Q_UNUSED(task);
    });
    column_->addWidget(resend_, 0, Qt::AlignLeft);
    back_ = new QPushButton(QStringLiteral("Back to login"));
    back_->setObjectName(QStringLiteral("back_to_login_button"));
    AuthVisual::linkButton(back_);
    connect(back_, &QPushButton::clicked, this, [this] {
        auto task = host_.returnToLogin(QStringLiteral("Log in again when you are ready."), QStringLiteral("Signed out"));
        Q_UNUSED(task);
    });
    column_->addWidget(back_, 0, Qt::AlignLeft);

    // textEdited fires for the user's typing but not for setText(), so emptying the field from
    // code does not remove a message that has just been set.
    connect(code_->input(), &QLineEdit::textEdited, this, [this] {
        if (host_.state().flowMessage) {
            host_.state().flowMessage.reset();
            host_.rebuild();  // the message goes: the step changed
        } else {
            // Without a message to remove, only the button depends on the text, so a full rebuild
            // at each keystroke is avoided.
            verify_->setEnabled(canVerify());
        }
    });
    connect(code_->input(), &QLineEdit::returnPressed, this, [this] {
        // Enter in the field does not go through the button, so the conditions that grey the
        // button have to be tested here as well.
        if (canVerify()) {
            auto task = verify();
            Q_UNUSED(task);
        }
    });
}

// Counts characters without looking at them: "12a456" enables the button and is then turned down
// by verify().
bool CodeStep::canVerify() const { return !host_.state().busy && !expired_ && code_->text().size() == 6; }

void CodeStep::replaceInColumn(QWidget* old, QWidget* next, int index) {
    if (old) {
        // A widget being replaced determines the position itself; the index passed in counts only
        // the first time, when there is nothing to replace. The index has to be read before the
        // removal.
        index = column_->indexOf(old);
        column_->removeWidget(old);
        delete old;  // labels only: nothing of it runs now
    }
    column_->insertWidget(index, next);
}

// Can be called any number of times. Widgets are created or swapped only when the address or the
// expiry has changed, and the rest is updated in place.
void CodeStep::refresh() {
    const LoginState& state = host_.state();
    // The address the code went to.
    const QString to = email_.isEmpty() ? QStringLiteral("your email address") : email_;
    // A new intro is made only if the address differs from the one shown, as its text is given at
    // construction.
    if (!intro_ || introShown_ != to) {
        introShown_ = to;
        replaceInColumn(intro_, new AuthIntro({QStringLiteral("Check your email."),
                                               QStringLiteral("Verification code sent to %1").arg(to), QString(),
                                               QStringLiteral("verification_screen_announcement"), true}),
                        0);
        intro_ = column_->itemAt(0)->widget();
    }
    // The countdown, or the expired panel in its place.
    if (!expired_) {
        if (!countdown_) {
            auto* panel = new AuthStatusPanel(QStringLiteral("CODE EXPIRES"), countdownText(), AuthStatusKind::warning);
            panel->setObjectName(QStringLiteral("verification_countdown"));
            // Replaces the expired panel if a new code was just sent, or inserts at index 2 on the
            // first run. The deletion clears expiredPanel_ by itself because it is a QPointer, so
            // a later expiry creates that panel afresh.
            replaceInColumn(expiredPanel_, panel, 2);
            countdown_ = panel;
        } else {
            countdown_->setTexts(QStringLiteral("CODE EXPIRES"), countdownText());
        }
    } else if (!expiredPanel_) {
        auto* panel = new AuthStatusPanel(QStringLiteral("CODE EXPIRED"),
                                          QStringLiteral("This verification code has expired. Request a new code before "
                                                         "continuing."),
                                          AuthStatusKind::danger, nullptr, true);
        panel->setObjectName(QStringLiteral("verification_expired"));
        // The same swap in the other direction: deleting the countdown panel nulls countdown_,
        // which is what makes the branch above build a new one after a restart.
        replaceInColumn(countdown_, panel, 2);
        expiredPanel_ = panel;
    }
    // While a request runs, the buttons wait.
    verify_->setBusy(state.busy);
    verify_->setEnabled(canVerify());
    resend_->setEnabled(!state.busy);
    back_->setEnabled(!state.busy);
    // The flow message under "Verify email".
    message_.update(column_, verify_, state.flowMessage);
}

// Takes the message out of the column only; the host's flowMessage is not changed here.
void CodeStep::leave() { message_.update(column_, verify_, std::nullopt); }

void CodeStep::clear() {
    code_->setText(QString());
    code_->clearValidation();
}

// Also serves as a restart: the old timer is dropped first, so two never run together. With a
// lifetime of 600 seconds the text starts at "10:00".
void CodeStep::startCountdown() {
    cancelCountdown();
    expired_ = false;
    remainingSeconds_ = lifetime_.count();
    // The deadline is a point in time and each tick measures the distance to it, so late ticks do
    // not add up to a slow countdown.
    expiresAt_ = clock_->now().addSecs(lifetime_.count());
    timer_ = startOwnedTimer(*clock_, this, std::chrono::seconds(1), [this] { tick(); });
}

void CodeStep::cancelCountdown() {
    timer_.reset();
    expiresAt_ = QDateTime();
    remainingSeconds_ = 0;
    // A cancelled countdown does not count as an expired one, so it does not block "Verify email".
    expired_ = false;
}

QString CodeStep::countdownText() const {
    // 65 seconds gives "01:05". The minutes are taken modulo 60, so the text suits lifetimes below
    // one hour.
    return QStringLiteral("%1:%2")
        .arg((remainingSeconds_ / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(remainingSeconds_ % 60, 2, 10, QLatin1Char('0'));
}

void CodeStep::tick() {
    const bool shown = host_.state().mode == LoginViewMode::verification;
    const qint64 remainingMs = clock_->now().msecsTo(expiresAt_);
    // Less than a second would be shown as "00:00", so the code counts as expired from there: at
    // 999 ms the panel changes, and "00:01" is the last time shown. A tick that comes after the
    // deadline gives a negative distance and ends here too.
    if (remainingMs < 1000) {
        remainingSeconds_ = 0;
        expired_ = true;
        timer_.reset();
        // The expired panel replaces the countdown and "Verify email" greys.
        if (shown) {
            host_.rebuild();
        }
        return;
    }
    // Whole seconds, rounded down. If 2.3 seconds of 600 have passed, 597700 ms are left and the
    // text reads "09:57"; a delayed tick skips a number instead of falling behind.
    remainingSeconds_ = remainingMs / 1000;
    // A tick changes the countdown's text and nothing else; after the
    // verification step it runs out unseen.
    if (shown && countdown_) {
        countdown_->setTexts(QStringLiteral("CODE EXPIRES"), countdownText());
    }
    // Each tick arms the next one, and the expiry branch stops the chain by returning before this
    // point.
    timer_ = startOwnedTimer(*clock_, this, std::chrono::seconds(1), [this] { tick(); });
}
// Checks the code locally first, so a malformed or expired one costs no request. The format comes
// before the expiry, so an incomplete code gets the message about its digits even when the time
// has run out.
QCoro::Task<void> CodeStep::verify() {
    static const QRegularExpression six(QStringLiteral("^\\d{6}$"));
    const QString code = code_->text().trimmed();
    if (!six.match(code).hasMatch()) {
        host_.refuse(code_->input());
        host_.setFlowMessage(QStringLiteral("Use the six-digit verification code from your email."),
                             QStringLiteral("Enter all six digits"));
        co_return;
    }
    if (expired_) {
        host_.refuse(code_->input());
        host_.setFlowMessage(QStringLiteral("Request a new code before continuing."),
                             QStringLiteral("Verification code expired"));
        co_return;
    }
    if (!code_->validate()) {
        co_return;
    }
    QPointer<CodeStep> self(this);
    LoginState& state = host_.state();
    // Marks this attempt as the current one. If isCurrent() is false after an await, another
    // operation has taken over, and this one returns without touching busy or the message, which
    // are no longer its own.
    const int generation = state.nextGeneration();
    // Set before the rebuild so that the buttons are greyed and canVerify() refuses a second
    // attempt while this one waits.
    state.busy = true;
    state.flowMessage.reset();
    host_.rebuild();
    QString email = email_;
    if (email.isEmpty()) {
        // The address comes from the step itself, then from the stored username, then from what
        // was typed at login; the first that is not empty is used.
        email = co_await getSharedPref(QStringLiteral("username"));
        // The widget is tested first: state is a reference into the host and is not read once this
        // step is gone.
        if (!self || !state.isCurrent(generation)) {
            co_return;
        }
    }
    if (email.isEmpty()) {
        email = host_.typedEmail();
    }
    if (email.isEmpty()) {
        log().e(QStringLiteral("No address to verify"));
        // Busy was raised before the address was looked up, so it has to be lowered on this way
        // out as well.
        state.busy = false;
        host_.setFlowMessage(QStringLiteral("Return to login so Tressel knows which account to verify."),
                             QStringLiteral("Email address missing"));
        co_return;
    }
    const bool accepted = co_await host_.authService().verify(email, code);
    if (!self || !state.isCurrent(generation)) {
        co_return;
    }
    if (accepted) {
        // Busy stays on while the host works out where to go, so the buttons remain grey between
        // acceptance and the next view. It is lowered only if that work has not handed over to a
        // newer operation.
        co_await host_.determineNextStep(std::nullopt, generation);
        if (self && state.isCurrent(generation)) {
            state.busy = false;
            host_.rebuild();
        }
        co_return;
    }
    state.busy = false;
    host_.refuse(code_->input());
    host_.setFlowMessage(QStringLiteral("The six-digit code is invalid. Check it and try again, or request a new code."),
                         QStringLiteral("Code not accepted"));
}

// Looks for the address in the step, then under the stored "email", then under "username". Only
// the local string is touched between these awaits, so one check of the widget after both is
// enough.
QCoro::Task<void> CodeStep::resend() {
    QPointer<CodeStep> self(this);
    QString email = email_;
    if (email.isEmpty()) {
        email = co_await getSharedPref(QStringLiteral("email"));
    }
    if (email.isEmpty()) {
        email = co_await getSharedPref(QStringLiteral("username"));
    }
    if (!self) {
        co_return;
    }
    if (email.isEmpty()) {
        host_.setFlowMessage(QStringLiteral("Return to login so Tressel knows where to send the next code."),
                             QStringLiteral("Email address missing"));
        co_return;
    }
    LoginState& state = host_.state();
    // Raised only once there is an address, so the early return above has nothing to undo.
    state.busy = true;
    host_.rebuild();
    const bool sent = co_await host_.authService().resendVerificationCode(email);
    if (!self) {
        co_return;
    }
    state.busy = false;
    if (sent) {
        // The digits typed so far belong to the earlier code. After a failed request they stay,
        // and so does the running or expired countdown.
        code_->setText(QString());
        state.flowMessage = InlineAuthMessage{QStringLiteral("New code sent"),
                                              QStringLiteral("A new six-digit code was sent to %1.").arg(email), kSuccess};
        // Comes before the rebuild below, because it clears the expiry and sets the new deadline;
        // the redraw can then put a full countdown in place of the expired panel.
        startCountdown();
    } else {
        host_.refuse(code_->input());
        state.flowMessage = InlineAuthMessage{QStringLiteral("Code not sent"),
                                              QStringLiteral("Tressel could not resend the verification code. Please try "
                                                             "again later."),
                                              kDanger};
    }
    host_.rebuild();
}

}  // namespace tressel
