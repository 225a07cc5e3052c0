/*
 * Carries out what the sign-in form asks for: password sign-in or registration, the password reset
 * link, the browser-based enterprise sign-in and the social providers. The coroutines share one
 * pattern: set a wait flag, rebuild the screen, await the service, then check that the step still
 * exists before touching it. Those that take a generation number compare it after the wait, so an
 * answer overtaken by a newer action does not report its result. Refusals are stored in the step
 * or put on a field, and the rebuild that follows shows them.
 */
#include "signin/steps/sign_in_step.h"

#include "auth/auth_service.h"
#include "foundation/env_config.h"
#include "foundation/log_service.h"
#include "foundation/preferences.h"
#include "signin/auth_components.h"

#include <QLineEdit>

namespace tressel {

namespace {

// InlineAuthMessage takes the status kind as a plain int, hence the cast.
constexpr int kSuccess = static_cast<int>(AuthStatusKind::success);

// A refusal about the address itself (no account for it, or one already),
// not about the password.
bool concernsAddress(const QString& message) {
    return message.startsWith(QStringLiteral("Email does not exist")) ||
           message.startsWith(QStringLiteral("Email already exists"));
}

}  // namespace

// Runs the password stage for both modes, as isRegister() tells them apart. It first makes sure
// that the discovery answered "password" for the address now in the field; otherwise it starts a
// discovery and ends without signing in.
QCoro::Task<void> SignInStep::handleLogin() {
    if (auth_.serviceUnavailable() || auth_.authError()) {
        host_.changeMode(LoginViewMode::maintenance);
        co_return;
    }
    if (discovery_ != SignInDiscovery::password || normalizedEmail() != discoveredEmail_) {
        co_await discoverAuthentication();
        co_return;
    }
    const bool registering = isRegister();
    const QString typed = email_->text();
    log().i((registering ? QStringLiteral("Registration attempt for ") : QStringLiteral("Sign-in attempt for ")) + typed);
    // The && stops at the first failure, so the confirmation is not validated until the password
    // itself has passed.
    const bool valid = password_->validate() && (!registering || passwordConfirm_->validate());
    if (!valid) {
        log().w(QStringLiteral("The sign-in form is not valid"));
        co_return;
    }
    // The step may be deleted while a call is awaited. The QPointer turns null then, so it has to
    // be tested before any member is read, state_ included.
    QPointer<SignInStep> self(this);
    const int generation = state_.nextGeneration();
    state_.busy = true;
    state_.flowMessage.reset();
    ssoRequired_ = false;
    host_.rebuild();
    const QString trimmed = typed.trimmed();
    co_await saveSharedPref(QStringLiteral("username"), trimmed);
    if (!self || !state_.isCurrent(generation)) {
        co_return;
    }
    LoginResult result = co_await auth_.login(trimmed, password_->text(), registering);
    if (!self || !state_.isCurrent(generation)) {
        co_return;
    }
    QString message = result.message;
    // The text may arrive wrapped in quotation marks. With them removed, the comparison with
    // sso_required and the prefix tests in concernsAddress can match.
    message.remove(QLatin1Char('"'));
    if (result.success) {
        log().i(QStringLiteral("Signed in: ") + trimmed);
        co_await host_.determineNextStep(trimmed, generation);
        // The wait lasts through determineNextStep. Busy is cleared afterwards only if no newer
        // action has begun, since the flag would then belong to that action.
        if (self && state_.isCurrent(generation)) {
            state_.busy = false;
            host_.rebuild();
        }
        co_return;
    }
    state_.busy = false;
    log().w(QStringLiteral("Sign-in refused for %1: %2").arg(trimmed, message));
    if (message == QStringLiteral("sso_required")) {
        // Said under "Log in"; the keys go to "Change", back to the address.
        ssoRequired_ = true;
        host_.refuse(change_);
    } else if (concernsAddress(message)) {
        // The address is what to correct: back to it, the refusal under it.
        resetAuthenticationDiscovery();
        email_->refuse(message);
        host_.refuse(email_->input());
    } else {
        password_->refuse(message);
        host_.refuse(password_->input());
    }
    host_.rebuild();
}
QCoro::Task<void> SignInStep::openPasswordResetInWorkspace() {
    if (state_.busy) {
        co_return;
    }
    QPointer<SignInStep> self(this);
    state_.busy = true;
    state_.flowMessage.reset();
    resetError_.reset();
    host_.rebuild();
    bool opened = false;
    try {
        // The local copy lives in the coroutine's frame, so the callable outlasts the step if the
        // step is deleted during the wait.
        auto launcher = workspaceLauncher_;
        opened = co_await launcher(workspacePasswordResetUri());
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Could not open Zirarured password recovery: "), e);
    }
    if (!self) {
        co_return;
    }
    state_.busy = false;
    if (!opened) {
        // Under the link, which tries again.
        resetError_ = QStringLiteral("Open %1/reset-password in your browser.").arg(EnvConfig::portalUrl());
        host_.refuse(forgot_);
    }
    host_.rebuild();
}
QCoro::Task<void> SignInStep::openEnterpriseLogin() {
    // The provider id belongs to the address it was discovered for. Without an id, or with a
    // different address, the discovery runs again instead.
    if (!providerPublicId_ || normalizedEmail() != discoveredEmail_) {
        co_await discoverAuthentication();
        co_return;
    }
    QPointer<SignInStep> self(this);
    const int generation = state_.nextGeneration();
    state_.busy = true;
    enterpriseError_.reset();
    host_.rebuild();
    const LoginResult result = co_await auth_.startEnterpriseLogin(normalizedEmail(), *providerPublicId_);
    if (!self || !state_.isCurrent(generation)) {
        co_return;
    }
    state_.busy = false;
    if (result.success) {
        state_.flowMessage = InlineAuthMessage{
            QStringLiteral("Browser opened"),
            QStringLiteral("Finish signing in with your organization. Tressel will continue here automatically."),
            kSuccess};
    } else {
        // Under "Continue in browser", which tries again.
        enterpriseError_ = result.message;
        host_.refuse(submit_);
    }
    host_.rebuild();
}
// The provider is taken by value, so the coroutine keeps its own copy after the caller's string is
// gone.
QCoro::Task<void> SignInStep::startSocialLogin(QString provider) {
    if (socialStarting_) {
        co_return;
    }
    QPointer<SignInStep> self(this);
    const int generation = state_.nextGeneration();
    socialError_.reset();
    socialStarting_ = true;
    socialErrorProvider_ = provider;
    host_.rebuild();
    const LoginResult result = co_await auth_.startSocialLogin(provider, email_->text().trimmed());
    if (!self) {
        co_return;
    }
    // Even an overtaken attempt clears socialStarting_, which would otherwise keep the buttons and
    // the submit disabled. Its refusal is dropped, though.
    const bool current = state_.isCurrent(generation);
    socialStarting_ = false;
    if (current && !result.success) {
        // Under the providers' buttons; the keys go back to the one that failed.
        socialError_ = result.message;
        socialErrorEmail_ = normalizedEmail();
        host_.refuse(providerButton(provider));
    }
    host_.rebuild();
}
void SignInStep::onSocialOutcome() {
    const std::optional<SocialLoginOutcome> outcome = auth_.socialLoginOutcome();
    if (!outcome) {
        return;
    }
    // The outcome was copied above, so it can be cleared at the service first; a later call does
    // not handle the same one twice.
    auth_.resetSocialLoginOutcome();
    if (const auto* success = std::get_if<SocialLoginSuccess>(&*outcome)) {
        socialError_.reset();
        socialStarting_ = false;
        host_.rebuild();
        const int generation = state_.nextGeneration();
        auto task = host_.determineNextStep(success->email, generation);
        Q_UNUSED(task);
        return;
    }
    const auto& error = std::get<SocialLoginError>(*outcome);
    // A failure is shown only if its address equals the field's trimmed, lower-case text. The
    // button to return to is the one remembered by startSocialLogin.
    if (error.email == normalizedEmail()) {
        socialStarting_ = false;
        socialError_ = error.message;
        socialErrorEmail_ = error.email;
        host_.refuse(providerButton(socialErrorProvider_));
        host_.rebuild();
    } else {
        log().i(QStringLiteral("A social sign-in for another address failed; not shown"));
    }
}
}  // namespace tressel
