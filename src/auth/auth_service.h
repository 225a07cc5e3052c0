#pragma once

// The process-wide session state machine. It decides whether the user is
// signed in and which gate still stands between the user and the workbench
// (e-mail verification, session PIN, terms, working folder), keeps the
// signed-in address and the user record, and owns the server client and the
// identity relay client. It notifies its listeners (`changed`) on every state
// change that an operation announces.
#include "api/tressel_api_client.h"
#include "auth/auth_clock.h"
#include "auth/auth_results.h"
#include "auth/sign_in_links.h"
#include "auth/stytch_api_client.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tressel {

// How an enterprise sign-in completion ended.
enum class EnterpriseSignInOutcome {
    ignored,        // not started here, expired or already used: nothing changed
    missingTokens,  // the return carried no tokens in its fragment
    signedIn,       // tokens stored and the session confirmed
    notSignedIn,    // tokens stored, but the session check did not confirm them
};

class AuthService : public QObject {
    Q_OBJECT
public:
    // What the service works with besides the two clients.
    struct Collaborators {
        std::shared_ptr<AuthClock> clock;               // default: the system clock
        std::function<bool(const QUrl&)> openBrowser;   // default: the desktop's URL opener
        // Forgets the device's notification registration for the session
        // being closed (sign-out calls it after clearing the credentials).
        std::function<QCoro::Task<void>(std::optional<QString> sessionToken)> removeNotificationToken;
    };

    // The service uses (and does not own) the two clients, which must
    // outlive it.
    AuthService(TresselApiClient* api, StytchApiClient* relay, Collaborators collaborators = {},
                QObject* parent = nullptr);
    ~AuthService() override;

    TresselApiClient& apiClient() { return *api_; }

    // Plugs in the notification service's removal of the device
    // registration, which sign-out calls with the closed session's token.
    void setNotificationTokenRemover(std::function<QCoro::Task<void>(std::optional<QString> sessionToken)> remover) {
        collab_.removeNotificationToken = std::move(remover);
    }
    StytchApiClient& relayClient() { return *relay_; }

    // ---- state ----
    bool isAuthenticated() const { return isAuthenticated_; }
    bool hasValidSession() const { return hasValidSession_; }
    bool requiresVerification() const { return requiresVerification_; }
    bool requiresPin() const { return requiresPin_; }
    bool hasPin() const { return hasPin_; }
    bool requiresEULA() const { return requiresEULA_; }
    bool requiresDirectory() const { return requiresDirectory_; }
    bool serviceUnavailable() const { return serviceUnavailable_; }
    bool authError() const { return authError_; }
    bool showHideMyEmailBanner() const { return showHideMyEmailBanner_; }
    bool isLoggingOut() const { return isLoggingOut_; }
    const std::optional<QString>& email() const { return email_; }
    const std::optional<AuthJson>& userRecord() const { return userRecord_; }
    bool pinLeaseRunning() const { return pinTimer_ != nullptr; }

    // The next step of the session, derived from the flags.
    AuthStep currentStep() const;

    // ---- session ----
    // Decides from what is stored whether a session exists, and loads it.
    QCoro::Task<bool> checkAuthentication();
    // Recomputes the gates from the record; an expired lease is caught here
    // unless `skipPinExpiration`. Does not notify.
    QCoro::Task<void> evaluateAuthenticationState(bool skipPinExpiration = false);
    // Adopts a user record from the server (the user object, or an answer
    // with the user under "user").
    QCoro::Task<bool> processAuthUserData(AuthJson map);
    // Signs out; never throws. A second call while one runs returns at once.
    QCoro::Task<void> logout();
    // Installs the shell's reaction to a lost session. It runs after the
    // sign-out; the client's expiry hook has already shown the message, so
    // the callback only navigates.
    void setSessionExpiredCallback(std::function<void()> callback);
    void completeFreshSignIn();
    void dismissHideMyEmailBanner();
    void dispose();

    // ---- PIN lease ----
    void startPinExpirationTimer();
    void cancelPinExpirationTimer();
    bool isPinExpired() const;
    bool checkAndHandlePinExpiration();

    // ---- password, code and secure link ----
    QCoro::Task<LoginResult> login(QString email, QString password, bool registering = false);
    QCoro::Task<AuthDiscoveryResult> discoverAuthentication(QString email);
    QCoro::Task<bool> verify(QString email, QString code);
    QCoro::Task<bool> resendVerificationCode(QString email);
    QCoro::Task<bool> completeMagicLink(QString token);

    // ---- browser sign-ins ----
    QCoro::Task<LoginResult> startSocialLogin(QString provider, QString email);
    // Dispatches a parsed social return; never throws.
    void handleSocialReturn(const SocialReturn& socialReturn);
    // Drops pending browser sign-ins and cancels those being redeemed,
    // except those of `exceptEmail` when given.
    void abandonSocialFlows(std::optional<QString> exceptEmail = std::nullopt);
    QCoro::Task<LoginResult> startEnterpriseLogin(QString email, QString providerPublicId);
    // Completes an enterprise sign-in from its return link: accepted only
    // for a pending nonce of a sign-in started here; tokens only from the
    // fragment.
    QCoro::Task<EnterpriseSignInOutcome> completeEnterpriseSignIn(QUrl link);

    // The last outcome of a browser sign-in; the screen resets it.
    const std::optional<SocialLoginOutcome>& socialLoginOutcome() const { return socialLoginOutcome_; }
    void resetSocialLoginOutcome();
    int pendingSocialFlowCount() const { return static_cast<int>(pendingSocialFlows_.size()); }
    int inFlightSocialFlowCount() const { return static_cast<int>(inFlightSocialFlows_.size()); }
    int pendingEnterpriseCount() const { return static_cast<int>(pendingEnterpriseNonces_.size()); }

    // ---- PIN, terms, working folder ----
    QCoro::Task<PinVerificationResult> handlePin(QString email, QString pin);
    QCoro::Task<UserVerificationResult> requestPinReset();
    QCoro::Task<bool> eulaAccept(bool marketingOptIn);
    QCoro::Task<void> eulaDecline();
    // Stores the working folder for `path` and sets it up; throws
    // std::invalid_argument for a blank path.
    QCoro::Task<bool> setupDirectory(QString path);

    // How long a browser sign-in waits for its return.
    static constexpr qint64 kFlowLifetimeSeconds = 600;

Q_SIGNALS:
    void changed();
    void socialLoginOutcomeChanged();

private:
    struct SocialFlow {
        QString codeVerifier;
        QString email;
        QDateTime createdAt;
        bool cancelled = false;
    };

    void notify();
    void clearSessionFlags();
    QCoro::Task<void> clearSessionCredentials();
    QCoro::Task<void> saveUserData(const AuthJson& user);
    // The user object of the record: its "user" object when it has one.
    const AuthJson* userObject() const;
    std::optional<QString> pinValidUntilText() const;
    void raiseHideMyEmailBanner();
    void handleSessionExpiry();
    QCoro::Task<void> runSessionExpiry();
    QCoro::Task<std::optional<AuthJson>> applyLoginSuccess(StytchAuthResult result, QString email);
    QCoro::Task<void> handleSuccessfulPin(UserVerificationResult result, bool created);
    void pruneExpiredFlows();
    QCoro::Task<void> redeemSocialCode(QString code, QString nonce, std::shared_ptr<SocialFlow> flow);
    QCoro::Task<void> dropCancelledSocialFlow(std::optional<QString> token,
                                              QString reason = QStringLiteral("the user walked away from it"));
    void publishOutcome(SocialLoginOutcome outcome);
    // Opens the enterprise page for a new single-use nonce.
    bool openEnterprisePage(const QString& email, const QString& providerPublicId);

    TresselApiClient* api_;
    StytchApiClient* relay_;
    Collaborators collab_;

    bool isAuthenticated_ = false;
    bool hasValidSession_ = false;
    bool requiresVerification_ = false;
    bool requiresPin_ = false;
    bool hasPin_ = false;
    bool requiresEULA_ = false;
    bool requiresDirectory_ = false;
    bool serviceUnavailable_ = false;
    bool authError_ = false;
    bool showHideMyEmailBanner_ = false;
    bool isLoggingOut_ = false;
    std::optional<QString> email_;
    std::optional<AuthJson> userRecord_;
    std::unique_ptr<TimerHandle> pinTimer_;
    std::function<void()> sessionExpiredCallback_;

    QHash<QString, std::shared_ptr<SocialFlow>> pendingSocialFlows_;
    QHash<QString, std::shared_ptr<SocialFlow>> inFlightSocialFlows_;
    QHash<QString, QDateTime> pendingEnterpriseNonces_;
    std::optional<SocialLoginOutcome> socialLoginOutcome_;
};

// The process-wide service, created on first use over a relay client and a
// server client for the configured environment.
AuthService& auth();

// Start-up: gives the stored session token to the server client.
QCoro::Task<void> initializeAuth();

// Passes a "sso-complete" link on: social returns to the service's social
// handling, enterprise returns to its enterprise completion (whose outcome
// goes to `onEnterpriseOutcome`, for instance to show a message). Without a
// service the link is dropped with a warning.
QCoro::Task<void> handleSsoCompleteLink(QUrl link, AuthService* service,
                                        std::function<void(EnterpriseSignInOutcome)> onEnterpriseOutcome = {});

}  // namespace tressel
