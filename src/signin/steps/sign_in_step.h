#pragma once

// The e-mail-first sign-in and registration step. The address comes first;
// the server's answer (the discovery) decides what follows: the password
// (with its confirmation and strength when registering), the organization's
// enterprise sign-in in the browser, or an error with its retry countdown.
// The outside identity providers' buttons sit under the form.
#include "signin/steps/step_host.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

namespace tressel {

class AuthButton;
class AuthField;
class PasswordStrength;
class StrengthMark;

class SignInStep : public QObject {
    Q_OBJECT
public:
    using WorkspaceLauncher = std::function<QCoro::Task<bool>(QUrl url)>;

    SignInStep(StepHost& host, StrengthTransport strengthRequest, WorkspaceLauncher workspaceLauncher,
               std::shared_ptr<AuthClock> clock, QObject* parent = nullptr);

    SignInDiscovery discovery() const { return discovery_; }
    QString typedEmail() const;

    QWidget* buildForm();
    // What a keystroke changes, in place: the submit button, the strength
    // mark and its feedback.
    void refresh();
    // The fields wait off screen while the screen makes its forms anew.
    void park();
    void clearValidation();
    // Empties the fields and the discovery, strength and social state.
    void clear();
    // Signing in (not registering) asks nothing of the password's strength.
    void resetStrengthForSignIn();
    void onSocialOutcome();

private:
    bool isRegister() const { return state_.mode == LoginViewMode::registration; }
    QString normalizedEmail() const;
    std::optional<QString> emailDomain() const;
    bool submitEnabled() const;
    void updateStrengthMark();
    void updateConfirmationMessage(bool typingIt);

    // ---- what the user does ----
    void onEmailChanged();
    void onSubmit();
    void changeAuthenticationEmail();
    void toggleAuthMode();

    // ---- the discovery ----
    void resetAuthenticationDiscovery();
    // Back to the e-mail question: what discovery and social sign-in had found is gone.
    void forgetDiscovery();
    QCoro::Task<void> discoverAuthentication();
    void startDiscoveryRetryCountdown(int seconds);
    void stopDiscoveryRetryCountdown();
    void discoveryTick();

    // ---- the sign-ins ----
    QCoro::Task<void> handleLogin();
    QCoro::Task<void> openPasswordResetInWorkspace();
    QCoro::Task<void> openEnterpriseLogin();
    QCoro::Task<void> startSocialLogin(QString provider);

    StepHost& host_;
    LoginState& state_;
    AuthService& auth_;
    WorkspaceLauncher workspaceLauncher_;
    std::shared_ptr<AuthClock> clock_;

    // The three fields, kept across rebuilds.
    AuthField* email_ = nullptr;
    AuthField* password_ = nullptr;
    AuthField* passwordConfirm_ = nullptr;
    StrengthMark* strengthMark_ = nullptr;
    PasswordStrength* strength_ = nullptr;
    // The submit button of the form shown last.
    QPointer<AuthButton> submit_;

    // Discovery.
    SignInDiscovery discovery_ = SignInDiscovery::email;
    QString discoveredEmail_;
    std::optional<QString> providerPublicId_;
    QString discoveryError_;
    std::optional<QStringList> offeredProviders_;
    std::optional<int> retrySeconds_;
    int retryStart_ = 0;
    int retryTicks_ = 0;
    std::unique_ptr<TimerHandle> retryTimer_;

    // Social sign-in.
    bool socialStarting_ = false;
    std::optional<QString> socialError_;
    QString socialErrorEmail_;
};

}  // namespace tressel
