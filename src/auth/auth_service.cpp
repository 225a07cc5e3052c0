// The session core of the authentication service: the session check, user
// records, gate evaluation, the PIN lease, sign-out and session expiry.
#include "auth/auth_service.h"

#include "api/key_ring.h"
#include "auth/auth_endpoints.h"
#include "auth/auth_record.h"
#include "auth/session_tokens.h"
#include "foundation/env_config.h"
#include "foundation/log_service.h"
#include "foundation/name_helpers.h"
#include "foundation/preferences.h"
#include "foundation/working_folder.h"

#include <QDesktopServices>
#include <QTimer>

namespace tressel {

namespace {

QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace

// Only the clock and the browser opener get defaults. removeNotificationToken may stay empty, so
// logout tests it before calling it.
AuthService::AuthService(TresselApiClient* api, StytchApiClient* relay, Collaborators collaborators, QObject* parent)
    : QObject(parent), api_(api), relay_(relay), collab_(std::move(collaborators)) {
    if (!collab_.clock) {
        collab_.clock = std::make_shared<SystemAuthClock>();
    }
    if (!collab_.openBrowser) {
        collab_.openBrowser = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    }
    // A lost session signs out even before the shell registers its callback.
    api_->setOnSessionExpired([this] { handleSessionExpiry(); });
}

AuthService::~AuthService() {
    // The hook captures a bare `this`, so it has to go before the service does. This also holds
    // when the clients are QObject children of the service, as in auth(): children are deleted
    // after this body has run.
    if (api_) {
        api_->setOnSessionExpired({});
    }
}

void AuthService::notify() { Q_EMIT changed(); }

AuthStep AuthService::currentStep() const {
    // The tests run in the order in which the gates are shown. A valid session that lacks both a
    // current PIN and accepted terms reports the PIN step first, and the terms step once
    // requiresPin_ is false.
    if (!isAuthenticated_ && !hasValidSession_) {
        return AuthStep::unresolved;
    }
    if (requiresVerification_) {
        return AuthStep::verification;
    }
    if (requiresPin_) {
        // requiresPin_ covers two cases, and hasPin_ tells them apart: a PIN whose lease is over
        // has to be entered again, while a user without one has to create it.
        return hasPin_ ? AuthStep::pinReAuthentication : AuthStep::pinSetup;
    }
    if (requiresEULA_) {
        return AuthStep::eulaAcceptance;
    }
    if (requiresDirectory_) {
        return AuthStep::directorySelection;
    }
    return AuthStep::authenticated;
}

const AuthJson* AuthService::userObject() const {
    if (!userRecord_) {
        return nullptr;
    }
    // This points into userRecord_, so it is valid only until the record is replaced or reset. Do
    // not hold it across a co_await.
    return &userOfRecord(*userRecord_);
}

std::optional<QString> AuthService::pinValidUntilText() const {
    // A missing record and a record without a lease end both give nullopt, so callers that need
    // the difference also test userRecord_.
    const AuthJson* user = userObject();
    if (!user) {
        return std::nullopt;
    }
    return jsonTextMember(*user, "pin_valid_until");
}

QCoro::Task<void> AuthService::saveUserData(const AuthJson& user) {
    // The filter is applied here as well, so a caller may pass the user object as the server sent
    // it, which applyLoginSuccess does.
    co_await saveSharedPref(QString::fromLatin1(pref::kUserData),
                            QString::fromStdString(withoutSecrets(user).dump()));
}

// ---- session check ----

QCoro::Task<bool> AuthService::checkAuthentication() {
    // Two checks run in turn: the access token against the server, then the session token through
    // the relay. Either success loads the user through processAuthUserData. A result of true then
    // means that a session exists, not that its gates are open; isAuthenticated_ tells that.
    try {
        const QString sessionToken = co_await getSharedPref(QString::fromLatin1(pref::kSessionToken));
        api_->setSessionToken(sessionToken);
        // The access token, read once: made the bearer token and checked.
        const QString access = co_await usePreferredToken(*api_);
        // An empty access token, or one that validateAuth does not confirm, is no failure yet:
        // control falls through to the relay check.
        if (!access.isEmpty()) {
            if (const auto user = co_await validateAuth(*api_)) {
                serviceUnavailable_ = false;
                authError_ = false;
                // The user is put under "user" so that it has the nested shape that userOfRecord
                // unwraps.
                AuthJson wrapped = AuthJson::object();
                wrapped["user"] = *user;
                co_await processAuthUserData(std::move(wrapped));
                co_return true;
            }
        }

        const StytchAuthResult check = co_await relay_->checkSession(sessionToken);
        if (check.success && check.data && check.data->is_object()) {
            serviceUnavailable_ = false;
            authError_ = false;
            co_await processAuthUserData(*check.data);
            co_return true;
        }
        // An outage says nothing about the session, so the flags stay as they were and the earlier
        // answer is returned. A signed-in user stays signed in, and a fresh start returns false.
        if (check.kind == StytchFailureKind::serviceUnavailable) {
            serviceUnavailable_ = true;
            notify();
            co_return isAuthenticated_;
        }
        serviceUnavailable_ = false;
        // Any other failure, including a success whose data is not an object, counts as no
        // session. Only the state in memory is cleared; the stored entries are left alone.
        clearSessionFlags();
        notify();
        co_return false;
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Authentication check error: "), e);
        // An exception is treated like an outage: the session flags are not cleared. That includes
        // the one thrown for a malformed "has_pin".
        serviceUnavailable_ = true;
        notify();
        co_return isAuthenticated_;
    }
}

// Leaves serviceUnavailable_, authError_ and the banner to the callers, and does not notify: they
// do so once their own changes are complete. The timer is cancelled too, so that the end of an old
// lease cannot raise requiresPin_ after the user is gone.
void AuthService::clearSessionFlags() {
    isAuthenticated_ = false;
    hasValidSession_ = false;
    requiresVerification_ = false;
    requiresPin_ = false;
    requiresEULA_ = false;
    requiresDirectory_ = false;
    hasPin_ = false;
    email_.reset();
    userRecord_.reset();
    cancelPinExpirationTimer();
}

QCoro::Task<bool> AuthService::processAuthUserData(AuthJson map) {
    const AuthJson user = userOfRecord(map);
    // Read before any member is written, so that a throw leaves the earlier address and record in
    // place.
    const bool pin = userHasPin(user);  // throws for a "has_pin" that is not a boolean
    email_ = jsonTextMember(user, "email");
    // Here the record is the bare user object, while applyLoginSuccess keeps the whole reply. Code
    // that reads the record's user goes through userOfRecord or userObject, which cope with both
    // shapes.
    userRecord_ = withoutSecrets(user);
    co_await saveUserData(*userRecord_);

    hasValidSession_ = true;
    // A provisional value for the log line below; evaluateAuthenticationState clears it and works
    // it out again.
    requiresEULA_ = userFieldMissing(user, "eula_accepted_at");

    if (map.is_object() && map.contains("tressel_tokens")) {
        // Incomplete tokens are logged but do not end the session; the user is still adopted.
        if (!co_await saveTresselTokens(map["tressel_tokens"])) {
            log().e(QStringLiteral("The session answer's server tokens are incomplete; none stored"));
        }
    }

    hasPin_ = pin;
    // The PIN is waived only for a user who has one and whose lease end is readable and not yet
    // past. With an end of 12:00, a check at 11:30 starts the timer and one at 12:01 asks for the
    // PIN. A missing or unreadable end asks for it too.
    if (hasPin_) {
        const auto until = jsonTextMember(user, "pin_valid_until");
        if (!until) {
            requiresPin_ = true;
        } else if (const auto parsed = parseIsoUtc(*until)) {
            // At exactly the lease end this is still false, but startPinExpirationTimer then finds
            // no time left and sets requiresPin_ itself.
            requiresPin_ = collab_.clock->now() > *parsed;
            if (!requiresPin_) {
                startPinExpirationTimer();
            }
        } else {
            requiresPin_ = true;
            log().w(QStringLiteral("Error parsing pin_valid_until: ") + *until + QStringLiteral(", requiring PIN"));
        }
    } else {
        requiresPin_ = true;
    }

    log().i(QStringLiteral("Session state: hasPin=") + flag(hasPin_) + QStringLiteral(", requiresPin=") +
            flag(requiresPin_) + QStringLiteral(", requiresEULA=") + flag(requiresEULA_));
    // The lease was judged just above, so the evaluation skips it.
    co_await evaluateAuthenticationState(true);
    notify();
    co_return true;
}

QCoro::Task<void> AuthService::evaluateAuthenticationState(bool skipPinExpiration) {
    // requiresPin_ is the one gate not reset here. It is an input from the sign-in and PIN code:
    // this method can raise it but never lowers it.
    requiresVerification_ = false;
    requiresDirectory_ = false;
    isAuthenticated_ = false;
    requiresEULA_ = false;
    if (!userRecord_) {
        co_return;
    }
    // The folder check waits; everything else is decided after it, so the
    // flags change together.
    const bool folderReady = co_await checkTresselDirectory();
    // A sign-out may have reset the record while the folder check was suspended, so it is tested
    // again before it is dereferenced.
    if (!userRecord_) {
        co_return;
    }
    requiresVerification_ = userFieldMissing(*userRecord_, "verified_at");
    if (!skipPinExpiration && hasPin_ && isPinExpired()) {
        requiresPin_ = true;
    }
    if (requiresPin_) {
        log().i(QStringLiteral("Authentication blocked: PIN required (") +
                (hasPin_ ? QStringLiteral("re-authentication") : QStringLiteral("initial setup")) + QStringLiteral(")"));
    }
    requiresEULA_ = userFieldMissing(*userRecord_, "eula_accepted_at");
    requiresDirectory_ = !folderReady;
    // One closed gate is enough to keep isAuthenticated_ false: a verified user with accepted
    // terms and a current lease, but no working folder, is still not authenticated.
    if (!requiresVerification_ && !requiresEULA_ && !requiresDirectory_ && !requiresPin_) {
        isAuthenticated_ = true;
        // Replaces a timer that the caller may already have started, because starting cancels
        // first.
        startPinExpirationTimer();
    }
}

// ---- PIN lease ----

void AuthService::startPinExpirationTimer() {
    // Cancelling first keeps it to one timer at a time, and each early return below leaves none
    // running.
    cancelPinExpirationTimer();
    if (!userRecord_) {
        return;
    }
    const auto text = pinValidUntilText();
    log().d(QStringLiteral("Starting PIN expiration timer for ") + text.value_or(QStringLiteral("(no lease)")));
    if (!text) {
        return;
    }
    const auto until = parseIsoUtc(*text);
    if (!until) {
        log().w(QStringLiteral("Error setting up PIN expiration timer: unreadable time ") + *text);
        return;
    }
    const qint64 left = collab_.clock->now().msecsTo(*until);
    // The lease is already over: no timer is armed, and listeners hear of the PIN gate at once.
    if (left <= 0) {
        requiresPin_ = true;
        notify();
        return;
    }
    // Integer division rounds down: 90000 ms is logged as 1 minute, and anything under 60000 ms as
    // 0.
    log().i(QStringLiteral("Starting PIN expiration timer for %1 minutes").arg(left / 60000));
    QPointer<AuthService> self(this);
    pinTimer_ = collab_.clock->startTimer(std::chrono::milliseconds(left), [self] {
        if (!self) {
            return;
        }
        // The lease is over once its end has passed; a timer that fired
        // early (very long leases are split) is armed again.
        if (self->isPinExpired() || !self->pinValidUntilText()) {
            // currentStep tests this flag before it reports `authenticated`, so raising it is
            // enough to bring the PIN step back. A lease end that has vanished from the record is
            // treated as expired.
            self->requiresPin_ = true;
            self->notify();
        } else {
            // Arming again replaces pinTimer_, whose callback is still running at this point, so
            // it waits for the next turn of the event loop.
            QTimer::singleShot(0, self.data(), [self] {
                if (self) {
                    self->startPinExpirationTimer();
                }
            });
        }
    });
}

void AuthService::cancelPinExpirationTimer() { pinTimer_.reset(); }

bool AuthService::isPinExpired() const {
    const auto text = pinValidUntilText();
    if (!userRecord_ || !text) {
        // False means "not known to be expired", not "lease valid": no record, no lease end and an
        // unreadable one all land on false. The code that adopts a user asks for the PIN in the
        // latter two cases itself.
        return false;
    }
    const auto until = parseIsoUtc(*text);
    if (!until) {
        log().w(QStringLiteral("Error parsing PIN expiration time: unreadable time ") + *text);
        return false;
    }
    const QDateTime now = collab_.clock->now();
    log().d(QStringLiteral("PIN expiration check: expires at ") + isoUtcText(*until) + QStringLiteral(", now is ") +
            isoUtcText(now));
    // The end itself counts as expired: with a lease until 12:00:00, a check at exactly 12:00:00
    // returns true.
    return now >= *until;
}

bool AuthService::checkAndHandlePinExpiration() {
    // Without an authenticated session there is nothing to interrupt. isAuthenticated_ is left as
    // it is, so a further call after the expiry returns true and notifies again.
    if (!isAuthenticated_ || !userRecord_) {
        return false;
    }
    if (isPinExpired()) {
        requiresPin_ = true;
        notify();
        return true;
    }
    return false;
}

// ---- sign-out and expiry ----

QCoro::Task<void> AuthService::logout() {
    if (isLoggingOut_) {
        co_return;
    }
    // Also silences handleSessionExpiry, so that a lost session reported by the requests below
    // does not start a second sign-out.
    isLoggingOut_ = true;
    QPointer<AuthService> self(this);
    try {
        // Pending browser sign-ins go first, so that a return arriving later cannot sign the user
        // back in.
        abandonSocialFlows();
        pendingEnterpriseNonces_.clear();
        // Copied now, because clearSessionCredentials resets email_.
        QString who = email_.value_or(QString());
        if (who.isEmpty()) {
            // Only the log line needs it: a store that cannot be read does
            // not stop the sign-out.
            try {
                auto reading = getSharedPref(QString::fromLatin1(pref::kUsername));
                who = co_await std::move(reading);
            } catch (const std::exception& e) {
                log().w(QStringLiteral("Could not read the signed-in address: "), e);
            }
        }
        log().i(QStringLiteral("Logging out user: ") + who);
        // Taken before the credentials are cleared: the server sign-out and the notification
        // removal both need the token that the client is about to forget.
        const std::optional<QString> token = api_->sessionToken();
        // The local sign-out and its notification come before the server call, so a slow or
        // unreachable server does not keep the user signed in here.
        co_await clearSessionCredentials();
        notify();
        co_await serverLogout(*api_, token);
        if (collab_.removeNotificationToken) {
            try {
                co_await collab_.removeNotificationToken(token);
            } catch (const std::exception& e) {
                log().w(QStringLiteral("Failed to remove notification token on logout: "), e);
            }
        }
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Logout error: "), e);
    }
    // The service may have been destroyed while an await was suspended. The catch above does not
    // rethrow, so the flag is lowered after a failed sign-out too.
    if (self) {
        isLoggingOut_ = false;
    }
}

QCoro::Task<void> AuthService::clearSessionCredentials() {
    // The state in memory is cleared before the first await, so other code that runs while the
    // store works already sees a signed-out service.
    api_->clearSessionToken();
    showHideMyEmailBanner_ = false;
    clearSessionFlags();
    // Each entry is removed on its own: one the store cannot remove leaves
    // the others to go (and the sign-out to reach the server).
    for (const char* key : {pref::kSessionToken, pref::kUsername, pref::kUserData, pref::kAccessToken,
                            pref::kRefreshToken}) {
        try {
            auto removal = removeSharedPref(QString::fromLatin1(key));
            co_await std::move(removal);
        } catch (const std::exception& e) {
            log().e(QStringLiteral("Could not remove the stored \"") + QString::fromLatin1(key) + QStringLiteral("\": "), e);
        }
    }
}

void AuthService::setSessionExpiredCallback(std::function<void()> callback) {
    sessionExpiredCallback_ = std::move(callback);
    api_->setOnSessionExpired([this] { handleSessionExpiry(); });
}

void AuthService::handleSessionExpiry() {
    if (isLoggingOut_) {
        log().d(QStringLiteral("Session expiry noticed while signing out"));
        return;
    }
    log().w(QStringLiteral("Session expired; signing out"));
    // The hook cannot await, so the task is left to run by itself. QCoro tasks start at once, so
    // isLoggingOut_ is already set when a second expiry is reported during the sign-out.
    runSessionExpiry();
}

QCoro::Task<void> AuthService::runSessionExpiry() {
    QPointer<AuthService> self(this);
    co_await logout();
    // The callback is optional, and the service may be gone after the await. Exceptions are caught
    // below because nobody awaits this task.
    if (self && self->sessionExpiredCallback_) {
        try {
            self->sessionExpiredCallback_();
        } catch (const std::exception& e) {
            log().e(QStringLiteral("Session expiry callback failed: "), e);
        }
    }
}

// ---- banner ----

void AuthService::raiseHideMyEmailBanner() {
    bool relay = false;
    if (userRecord_) {
        const AuthJson& user = userOfRecord(*userRecord_);
        // Only a boolean true raises the banner. A missing member lowers it, which also clears one
        // left by an earlier user.
        relay = user.is_object() && user.contains("apple_private_relay") && user["apple_private_relay"] == true;
    }
    showHideMyEmailBanner_ = relay;
}

void AuthService::completeFreshSignIn() {
    // processAuthUserData does not touch the banner, so restoring a stored session does not raise
    // it; a fresh sign-in does so here.
    raiseHideMyEmailBanner();
    notify();
}

void AuthService::dismissHideMyEmailBanner() {
    if (!showHideMyEmailBanner_) {
        return;
    }
    showHideMyEmailBanner_ = false;
    notify();
}

void AuthService::dispose() {
    cancelPinExpirationTimer();
    socialLoginOutcome_.reset();
    // Disconnects every receiver of this object's signals, so later notifications reach nobody.
    // The session state and the client's expiry hook stay in place.
    disconnect(this, nullptr, nullptr, nullptr);
}

// ---- global service ----

AuthService& auth() {
    // The initialiser runs once, on the first call, and the object is not deleted here, so the
    // returned reference stays valid.
    static AuthService* service = [] {
        auto* api = new TresselApiClient(EnvConfig::apiUrl());
        auto* relay = new StytchApiClient(EnvConfig::apiUrl(), [] { return getClientInfo(); });
        auto* created = new AuthService(api, relay);
        // The clients have to exist before the service, so they become its children only
        // afterwards and are then destroyed with it.
        api->setParent(created);
        relay->setParent(created);
        // The duzi and open services ask for keys through the key ring: it
        // forwards to this one client.
        KeyRing::useClient(api);
        return created;
    }();
    return *service;
}

QCoro::Task<void> initializeAuth() {
    // Only hands the token over; whether it is still good is decided by checkAuthentication. A
    // failed read is passed on to the awaiting caller.
    const QString token = co_await getSharedPref(QString::fromLatin1(pref::kSessionToken));
    auth().apiClient().setSessionToken(token);
}

}  // namespace tressel
