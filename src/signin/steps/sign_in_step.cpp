/*
 * Holds the sign-in step's state and rules: the fields with their validators, the discovery of how
 * an address signs in, and the conditions for submitting. An address goes from the email stage
 * through discovering to password, enterprise or error, and onSubmit picks the action by that
 * stage. Editing the address away from the discovered one, or switching the mode, returns to the
 * email stage. Each such reset raises the shared generation, so answers still awaited are ignored.
 * After a refusal that asks for a wait, a countdown blocks the next discovery until it ends.
 */
#include "signin/steps/sign_in_step.h"

#include "auth/auth_service.h"
#include "foundation/log_service.h"
#include "shell/theme.h"
#include "signin/auth_components.h"
#include "signin/steps/password_strength.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

namespace tressel {

namespace {

// The e-mail rule of the sign-in form: an "@" that is neither first nor last,
// and a domain after it with a "." and no blank.
bool validEmail(const QString& text) {
    // For "a@b" the "@" is at index 1 and the domain is "b", refused for want of a dot. For "@b.c"
    // the index is 0, refused at once. With several "@" the last one counts.
    const QString t = text.trimmed();
    const qsizetype at = t.lastIndexOf(QLatin1Char('@'));
    if (at <= 0 || at == t.size() - 1) {
        return false;
    }
    const QString domain = t.mid(at + 1);
    return domain.contains(QLatin1Char('.')) && !domain.contains(QRegularExpression(QStringLiteral("\\s")));
}

}  // namespace

// Builds the fields, connects them and only then lays out the form. Showing the state is left to
// refresh, so the widgets made here do not yet match the stage.
SignInStep::SignInStep(StepHost& host, StrengthTransport strengthRequest, WorkspaceLauncher workspaceLauncher,
                       std::shared_ptr<AuthClock> clock, QWidget* parent)
    : QWidget(parent), host_(host), state_(host.state()), auth_(host.authService()),
      workspaceLauncher_(std::move(workspaceLauncher)), clock_(std::move(clock)) {
    // email_ does not exist yet at this point. The lambda reads it when it is called, so the
    // checker must not ask for the address before the field is made below.
    strength_ = new PasswordStrength(std::move(strengthRequest), clock_, [this] { return email_->text().trimmed(); },
                                     this);
    connect(strength_, &PasswordStrength::changed, this, [this] { updateControls(); });
    email_ = new AuthField({QStringLiteral("auth_email_field"), QStringLiteral("Email"), false, false, 0,
                            [](const QString& t) -> std::optional<QString> {
                                if (validEmail(t)) {
                                    return std::nullopt;
                                }
                                return QStringLiteral("Enter a valid email address");
                            },
                            // The server's refusals of the address (the discovery's
                            // error, an unknown address) take two lines.
                            2},
                           this);
    // The validator reads the mode when it runs: signing in needs just a text, registering also a
    // password that the checker found strong enough. handleLogin relies on it before calling the
    // service.
    password_ = new AuthField({QStringLiteral("auth_password_field"), QStringLiteral("Password"), true, false, 0,
                               [this](const QString& t) -> std::optional<QString> {
                                   if (t.isEmpty()) {
                                       return QStringLiteral("Please enter your password");
                                   }
                                   if (isRegister() && !strength_->strongEnough()) {
                                       return QStringLiteral("Password is not strong enough");
                                   }
                                   return std::nullopt;
                               }},
                              this);
    passwordConfirm_ =
        new AuthField({QStringLiteral("auth_password_confirm_field"), QStringLiteral("Confirm password"), true, false, 0,
                       [this](const QString& t) -> std::optional<QString> {
                           if (t.isEmpty()) {
                               return QStringLiteral("Please confirm your password");
                           }
                           // Compares with the password as it is at the time of validation, so a
                           // later edit of the password can make a confirmation wrong that matched
                           // before.
                           if (t != password_->text()) {
                               return QStringLiteral("Passwords do not match");
                           }
                           return std::nullopt;
                       }},
                      this);
    // Password toggles.
    auto addToggle = [](AuthField* field, const QString& key, const QString& show, const QString& hide) {
        auto* toggle = new QPushButton(QStringLiteral("Show"));
        toggle->setObjectName(key);
        toggle->setAccessibleName(show);
        setButtonKind(toggle, ButtonKind::text);
        // The focus ring's room is kept whether or not it shows, so taking
        // the focus neither moves nor cuts the text.
        toggle->setStyleSheet(QStringLiteral("QPushButton { border: 2px solid transparent; padding: 8px 6px; outline: none; }"
                                             "QPushButton:focus { border-color: %1; }")
                                  .arg(cssColor(palette::focus)));
        // The button is the connection's context, so the connection ends with it. The echo mode is
        // read before the change: a click on a hidden password reveals it, and the text and
        // accessible name then offer to hide it.
        QObject::connect(toggle, &QPushButton::clicked, toggle, [field, toggle, show, hide] {
            const bool obscured = field->input()->echoMode() == QLineEdit::Password;
            field->input()->setEchoMode(obscured ? QLineEdit::Normal : QLineEdit::Password);
            toggle->setText(obscured ? QStringLiteral("Hide") : QStringLiteral("Show"));
            toggle->setAccessibleName(obscured ? hide : show);
        });
        field->setSuffix(toggle);
    };
    // The strength mark stands in the password field it judges, before its toggle.
    strengthMark_ = new StrengthMark;
    password_->setSuffix(strengthMark_);
    addToggle(password_, QStringLiteral("login_password_visibility_toggle"), QStringLiteral("Show password"),
              QStringLiteral("Hide password"));
    addToggle(passwordConfirm_, QStringLiteral("register_password_confirm_visibility_toggle"),
              QStringLiteral("Show password confirmation"), QStringLiteral("Hide password confirmation"));

    // textEdited reports the user's typing and not setText. The resets that empty the fields by
    // code therefore do not run these handlers.
    connect(email_->input(), &QLineEdit::textEdited, this, [this] { onEmailChanged(); });
    connect(email_->input(), &QLineEdit::returnPressed, this, [this] {
        // Return in the address field goes straight to the discovery, so the submit conditions
        // that matter here are tested again. A running countdown is checked in
        // discoverAuthentication itself.
        if (!state_.busy && host_.online() && discovery_ != SignInDiscovery::discovering && !socialStarting_) {
            auto task = discoverAuthentication();
            Q_UNUSED(task);
        }
    });
    // A keystroke updates the step's controls in place: the screen is
    // rebuilt only when the step's state changes.
    connect(password_->input(), &QLineEdit::textEdited, this, [this] {
        // A new password to register with goes to the strength checker, and the confirmation is
        // compared again because it may have stopped matching. For signing in the password simply
        // counts as strong enough.
        if (isRegister()) {
            strength_->passwordChanged(password_->text());
            updateConfirmationMessage(false);
        } else {
            strength_->setStrongEnough(true);
        }
        updateControls();
    });
    connect(password_->input(), &QLineEdit::returnPressed, this, [this] {
        // While registering, Return moves on to the confirmation and does not submit, even if both
        // fields already match.
        if (isRegister()) {
            passwordConfirm_->input()->setFocus();
        } else if (submitEnabled()) {
            onSubmit();  // the field keeps the keys: a refusal leaves them there
        }
    });
    connect(passwordConfirm_->input(), &QLineEdit::textEdited, this, [this] {
        updateConfirmationMessage(true);
        updateControls();
    });
    // Leaving the confirmation unfinished says it too; a rebuild that moves
    // the field (and so its focus) about is not leaving it.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
        if (!state_.rebuilding && old == passwordConfirm_->input() && now != old) {
            updateConfirmationMessage(false);
        }
    });
    connect(passwordConfirm_->input(), &QLineEdit::returnPressed, this, [this] {
        if (submitEnabled()) {
            onSubmit();
        } else {
            updateConfirmationMessage(false);  // says why nothing happened; the keys stay here
        }
    });
    // Signing in has no strength requirement.
    if (state_.mode == LoginViewMode::login) {
        strength_->setStrongEnough(true);
    }
    // Last, because it places the fields made above in the column.
    buildParts();
}

SignInStep::~SignInStep() {
    // The fields go with the step, the focus with them: nothing of the step
    // may answer the focus change then.
    disconnect(qApp, nullptr, this, nullptr);
}

QString SignInStep::typedEmail() const { return email_->text().trimmed(); }

void SignInStep::clearValidation() {
    for (AuthField* f : {email_, password_, passwordConfirm_}) {
        f->clearValidation();
    }
}

// Empties the whole step, the address included, whereas resetAuthenticationDiscovery keeps the
// address and empties only the password fields.
void SignInStep::clear() {
    stopDiscoveryRetryCountdown();
    for (AuthField* f : {email_, password_, passwordConfirm_}) {
        f->setText(QString());
        f->clearValidation();
    }
    strength_->reset(true);
    forgetDiscovery();
    auth_.abandonSocialFlows();
    retrySeconds_.reset();
}

void SignInStep::resetStrengthForSignIn() { strength_->setStrongEnough(true); }

// The form of the address used for comparisons: discoveredEmail_ and socialErrorEmail_ are held
// against it. handleLogin sends the address just trimmed, with its capitals kept.
QString SignInStep::normalizedEmail() const { return email_->text().trimmed().toLower(); }
std::optional<QString> SignInStep::emailDomain() const {
    const QString e = normalizedEmail();
    const qsizetype at = e.lastIndexOf(QLatin1Char('@'));
    // Nothing before or after the "@" gives no domain. Unlike validEmail, this asks for no dot.
    if (at <= 0 || at == e.size() - 1) {
        return std::nullopt;
    }
    return e.mid(at + 1);
}
// The one rule for whether submitting is possible. The button's state, the Return key in the
// password fields and onSubmit all go by it. Being offline, any wait, a running discovery or a
// social sign-in being started rules it out in every stage.
bool SignInStep::submitEnabled() const {
    if (!host_.online() || state_.busy || discovery_ == SignInDiscovery::discovering || socialStarting_) {
        return false;
    }
    switch (discovery_) {
    case SignInDiscovery::email: return true;
    case SignInDiscovery::discovering: return false;
    case SignInDiscovery::password:
        if (password_->text().isEmpty()) {
            return false;
        }
        if (isRegister()) {
            // A check still running blocks the button even if the last verdict was good, as that
            // verdict may be about an earlier text.
            return strength_->strongEnough() && !strength_->checking() && passwordConfirm_->text() == password_->text();
        }
        return true;
    case SignInDiscovery::enterprise: return true;
    // No countdown or one that reached 0 allows another try; with 3 seconds left the button stays
    // disabled.
    case SignInDiscovery::error: return !retrySeconds_ || *retrySeconds_ == 0;
    }
    return false;
}
void SignInStep::updateConfirmationMessage(bool typingIt) {
    // Says why "Create account" stays grey once the confirmation can no
    // longer match: while it is being typed and still agrees with the
    // password so far, nothing is said.
    const QString confirmation = passwordConfirm_->text();
    const QString password = password_->text();
    // With the password "abcd", typing "abc" is still a beginning of it and stays silent, while
    // "abx" or "abcde" is reported at once. When typingIt is false, as on leaving the field, "abc"
    // is reported too.
    const bool stillTyping = typingIt && password.startsWith(confirmation);
    if (isRegister() && !confirmation.isEmpty() && confirmation != password && !stillTyping) {
        passwordConfirm_->validate();
    } else {
        passwordConfirm_->clearValidation();
    }
}
void SignInStep::onSubmit() {
    // Tested here as well, so that a caller need not have looked at the button's state.
    if (!submitEnabled()) {
        return;
    }
    switch (discovery_) {
    case SignInDiscovery::email:
    case SignInDiscovery::error: {
        auto task = discoverAuthentication();
        Q_UNUSED(task);
        break;
    }
    case SignInDiscovery::password: {
        auto task = handleLogin();
        Q_UNUSED(task);
        break;
    }
    case SignInDiscovery::enterprise: {
        auto task = openEnterpriseLogin();
        Q_UNUSED(task);
        break;
    }
    case SignInDiscovery::discovering: break;
    }
}
// Runs on each edit of the address. Comparisons use the normalized form, so changing capitals or
// blanks at the ends does not discard a discovery.
void SignInStep::onEmailChanged() {
    const QString n = normalizedEmail();
    auth_.abandonSocialFlows(n);
    bool changed = false;
    if (socialError_ && socialErrorEmail_ != n) {
        socialError_.reset();
        socialErrorEmail_.clear();
        changed = true;
    }
    // This also covers a discovery still under way: the reset raises the generation, and the
    // answer for the old address is dropped when it arrives.
    if (discovery_ != SignInDiscovery::email && n != discoveredEmail_) {
        resetAuthenticationDiscovery();
        changed = true;
    }
    // A keystroke alone changes nothing else the step shows: the screen is
    // rebuilt only when the discovery or its error went.
    if (changed) {
        host_.rebuild();
    } else {
        updateControls();
    }
}
// Clears what was learned about an address, and the errors tied to it. It leaves the texts, the
// generation and the countdown alone; callers deal with those themselves.
void SignInStep::forgetDiscovery() {
    // Has to come before the stage is set to email below, which would hide that an error was
    // showing.
    if (discovery_ == SignInDiscovery::error) {
        email_->clearValidation();  // the error went with it
    }
    discovery_ = SignInDiscovery::email;
    discoveredEmail_.clear();
    providerPublicId_.reset();
    discoveryError_.clear();
    // Unset, not empty: updateSocial then offers its default providers again.
    offeredProviders_.reset();
    enterpriseError_.reset();
    ssoRequired_ = false;
    resetError_.reset();
    socialError_.reset();
    socialErrorEmail_.clear();
    socialErrorProvider_.clear();
    socialStarting_ = false;
}

// Returns to the email stage with the address kept. Raising the generation comes first and makes
// awaited answers stale; the passwords are emptied because they were typed for the earlier
// discovery.
void SignInStep::resetAuthenticationDiscovery() {
    ++state_.generation;
    stopDiscoveryRetryCountdown();
    strength_->cancelPending();
    password_->setText(QString());
    passwordConfirm_->setText(QString());
    forgetDiscovery();
    // Signing in starts with the strength requirement met, registering with it open, so this reads
    // the mode and must run after any change of it.
    strength_->reset(state_.mode == LoginViewMode::login);
}
void SignInStep::changeAuthenticationEmail() {
    resetAuthenticationDiscovery();
    host_.rebuild();
    // The field is hidden while the identity row shows. The rebuild brings it back, and the focus
    // is set after that frame.
    host_.afterFrame([this] { email_->input()->setFocus(); });
}
void SignInStep::toggleAuthMode() {
    if (state_.busy || discovery_ == SignInDiscovery::discovering) {
        return;
    }
    ++state_.generation;
    // The mode changes before the reset, because the reset sets the strength requirement by the
    // new mode.
    state_.mode = isRegister() ? LoginViewMode::login : LoginViewMode::registration;
    resetAuthenticationDiscovery();
    state_.flowMessage.reset();
    if (state_.mode == LoginViewMode::login) {
        strength_->reset(true);
    }
    passwordConfirm_->setText(QString());
    host_.rebuild();
}
// Asks the service how the address signs in and moves the step to the stage that fits the answer.
// It returns without asking while a discovery runs, while the countdown has at least 1 second
// left, or when the address is not valid.
QCoro::Task<void> SignInStep::discoverAuthentication() {
    if (discovery_ == SignInDiscovery::discovering || (retrySeconds_ && *retrySeconds_ >= 1)) {
        co_return;
    }
    if (auth_.serviceUnavailable() || auth_.authError()) {
        host_.changeMode(LoginViewMode::maintenance);
        co_return;
    }
    if (!email_->validate()) {
        co_return;
    }
    QPointer<SignInStep> self(this);
    const QString e = normalizedEmail();
    const int generation = state_.nextGeneration();
    auth_.abandonSocialFlows(e);
    stopDiscoveryRetryCountdown();
    // The new stage and the address are set before the wait, so the rebuild shows the wait and
    // onEmailChanged can tell whether the text still matches.
    discovery_ = SignInDiscovery::discovering;
    discoveredEmail_ = e;
    providerPublicId_.reset();
    discoveryError_.clear();
    socialError_.reset();
    state_.flowMessage.reset();
    host_.rebuild();

    const AuthDiscoveryResult answer = co_await auth_.discoverAuthentication(e);
    // The answer counts only if the step exists, no newer action has begun and the field still
    // holds the address that was asked about. Otherwise whoever overtook it is in charge of the
    // state.
    if (!self || !state_.isCurrent(generation) || normalizedEmail() != e) {
        co_return;
    }
    if (!answer.ok) {
        discovery_ = SignInDiscovery::error;
        discoveryError_ = answer.message.isEmpty() ? QStringLiteral("We could not check your login method. Try again.")
                                                   : answer.message;
        // The countdown starts before the rebuild below, so the first display of the error already
        // shows the seconds and a disabled button.
        if (answer.retryAfterSeconds) {
            startDiscoveryRetryCountdown(*answer.retryAfterSeconds);
        }
        email_->refuse(discoveryError_);
        host_.refuse(email_->input());
        host_.rebuild();
        co_return;
    }
    if (answer.method == AuthMethod::password) {
        discovery_ = SignInDiscovery::password;
        // Registering begins with the requirement unmet, which keeps "Create account" disabled
        // until the checker has judged a password.
        strength_->setStrongEnough(state_.mode == LoginViewMode::login);
        offeredProviders_ = answer.socialProviders();
        socialError_.reset();
        host_.rebuild();
        host_.afterFrame([this, e] {
            // The stage or the address may have changed by the time the frame is done, so both are
            // tested again before the focus moves.
            if (discovery_ == SignInDiscovery::password && normalizedEmail() == e) {
                password_->input()->setFocus();
            }
        });
        co_return;
    }
    // Any method other than password needs a provider id, since openEnterpriseLogin cannot start
    // without one. If it is empty, the error branch below applies.
    if (!answer.providerPublicId.isEmpty()) {
        password_->setText(QString());
        passwordConfirm_->setText(QString());
        discovery_ = SignInDiscovery::enterprise;
        providerPublicId_ = answer.providerPublicId;
        // Set but empty, so no social provider is offered for an address its organization manages.
        offeredProviders_ = QStringList{};
        host_.rebuild();
        // The e-mail field made way for the identity row: the focus goes
        // to "Continue in browser".
        host_.afterFrame([this, e] {
            if (discovery_ == SignInDiscovery::enterprise && normalizedEmail() == e && submit_ &&
                host_.showing(submit_) && submit_->isEnabled() && submit_->isVisible()) {
                submit_->setFocus(Qt::OtherFocusReason);
            }
        });
        co_return;
    } else {
        // No countdown is started here, so "Try again" is available at once.
        discovery_ = SignInDiscovery::error;
        discoveryError_ = QStringLiteral("Enterprise login is temporarily unavailable. Try again.");
        email_->refuse(discoveryError_);
        host_.refuse(email_->input());
    }
    host_.rebuild();
}
// Negative seconds count as 0. With 0 no timer runs and retrySeconds_ is 0 at once, which reads as
// "You can try again now."
void SignInStep::startDiscoveryRetryCountdown(int seconds) {
    retryTimer_.reset();
    retryStart_ = std::max(0, seconds);
    retryTicks_ = 0;
    retrySeconds_ = retryStart_;
    if (retryStart_ > 0) {
        retryTimer_ = startOwnedTimer(*clock_, this, std::chrono::seconds(1), [this] { discoveryTick(); });
    }
}
// Counts one second down and arms the timer for the next. From a start of 3 the ticks leave 2,
// then 1; the third leaves 0, ends the timer and rebuilds, so the button comes back.
void SignInStep::discoveryTick() {
    ++retryTicks_;
    const int remaining = retryStart_ - retryTicks_;
    if (remaining <= 0) {
        retryTimer_.reset();
        retrySeconds_ = 0;
        host_.rebuild();
        return;
    }
    if (!retrySeconds_ || *retrySeconds_ != remaining) {
        retrySeconds_ = remaining;
        host_.rebuild();
    }
    retryTimer_ = startOwnedTimer(*clock_, this, std::chrono::seconds(1), [this] { discoveryTick(); });
}
// Leaves the seconds unset rather than 0: unset means no wait was asked for, while 0 means that a
// wait has ended and is announced as such.
void SignInStep::stopDiscoveryRetryCountdown() {
    retryTimer_.reset();
    retrySeconds_.reset();
}
}  // namespace tressel
