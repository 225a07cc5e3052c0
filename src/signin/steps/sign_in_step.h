#pragma once

// The e-mail-first sign-in and registration step. The address comes first;
// the server's answer (the discovery) decides what follows: the password
// (with its confirmation and strength when registering), the organization's
// enterprise sign-in in the browser, or an error with its retry countdown.
// The outside identity providers' buttons sit under the form.
// One widget for the screen's life: its parts are made once and shown,
// hidden and brought up to date in place, so the fields keep what was typed
// and the control that has the keyboard keeps it.
#include "signin/steps/step_host.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

class QFrame;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tressel {

class AuthButton;
class AuthField;
enum class AuthStatusKind;
class PasswordStrength;
class SocialLoginButtons;
class StrengthMark;

class SignInStep : public QWidget {
    Q_OBJECT
public:
    using WorkspaceLauncher = std::function<QCoro::Task<bool>(QUrl url)>;

    SignInStep(StepHost& host, StrengthTransport strengthRequest, WorkspaceLauncher workspaceLauncher,
               std::shared_ptr<AuthClock> clock, QWidget* parent = nullptr);
    ~SignInStep() override;

    SignInDiscovery discovery() const { return discovery_; }
    QString typedEmail() const;

    // Brings every part up to date with the step's state, in place: which
    // parts show, their texts, the waits and the flow message.
    void refresh();
    // The step is no longer shown: its flow message goes with it.
    void leave();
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

    // ---- the parts (sign_in_form.cpp) ----
    void buildParts();
    // What a keystroke changes: the submit button, the strength mark and
    // its feedback.
    void updateControls();
    void updateIntro();
    void updatePanels();
    void updateSocial();
    // The provider button of `provider`, else the first one (none while no
    // providers show).
    QPushButton* providerButton(const QString& provider) const;
    // Puts `next` in place of `old` inside `part` (at `index` when there is
    // none); `old` is deleted from the event loop.
    void replaceIn(QWidget* part, QWidget* old, QWidget* next, int index);
    // A gap and a status panel, and the message the panel shows.
    struct StatusPart {
        QWidget* part = nullptr;
        QPointer<QWidget> panel;
        QString shown;
    };
    // Shows `message` in `status`'s panel, made anew (titled `title`, named
    // `name`) only when the message changed.
    void showStatus(StatusPart& status, const QString& title, const QString& message, AuthStatusKind kind, bool live,
                    const QString& name);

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

    // The three fields.
    AuthField* email_ = nullptr;
    AuthField* password_ = nullptr;
    AuthField* passwordConfirm_ = nullptr;
    StrengthMark* strengthMark_ = nullptr;
    PasswordStrength* strength_ = nullptr;

    // The parts of the form, top to bottom. A part that holds a gap and a
    // panel shows or hides as one; a panel is made anew only when its texts
    // change.
    QVBoxLayout* column_ = nullptr;
    QPointer<QWidget> intro_;
    QStringList introShown_;
    QFrame* identity_ = nullptr;
    QLabel* identityEmail_ = nullptr;
    QPushButton* change_ = nullptr;
    // The gaps over the password and its confirmation.
    QWidget* passwordGap_ = nullptr;
    QWidget* confirmGap_ = nullptr;
    QPointer<QWidget> feedback_;
    StatusPart enterprisePart_;
    QPushButton* forgot_ = nullptr;
    // Under "Forgot password?": why the reset page did not open.
    QLabel* forgotMessage_ = nullptr;
    AuthButton* submit_ = nullptr;
    // The submit button's message line: the wait before "Try again", the
    // enterprise sign-in's refusal, or a password sign-in refused for single
    // sign-on. (The discovery's error stands in the address field's own line.)
    QLabel* submitMessage_ = nullptr;
    int submitLines_ = 1;  // the lines of room it keeps
    // The providers' divider, buttons and the message line under them that
    // holds the social sign-in's refusal: there only while they show.
    QPointer<QWidget> social_;
    SocialLoginButtons* socialButtons_ = nullptr;
    QPointer<QLabel> socialMessage_;
    QStringList socialShown_;
    // The flow message comes after this mark.
    QWidget* afterSocial_ = nullptr;
    FlowMessageSlot message_;
    QPushButton* toggle_ = nullptr;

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

    // The enterprise sign-in's refusal, until the next attempt or discovery.
    std::optional<QString> enterpriseError_;
    // The password sign-in was refused: the organization signs in through
    // its own provider. Until the next attempt or discovery.
    bool ssoRequired_ = false;
    // The password reset page that did not open, until the next attempt or discovery.
    std::optional<QString> resetError_;

    // Social sign-in.
    bool socialStarting_ = false;
    std::optional<QString> socialError_;
    QString socialErrorEmail_;
    // The provider whose sign-in was refused (none: not known here).
    QString socialErrorProvider_;
};

}  // namespace tressel
