// Password sign-in and registration, discovery, the e-mail verification
// code and the secure-link completion.
#include "auth/auth_endpoints.h"
#include "auth/auth_record.h"
#include "auth/auth_service.h"
#include "auth/session_tokens.h"
#include "foundation/log_service.h"
#include "foundation/preferences.h"

namespace tressel {

namespace {

QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace

QCoro::Task<AuthDiscoveryResult> AuthService::discoverAuthentication(QString email) {
    co_return co_await relay_->discoverAuthentication(std::move(email));
}

QCoro::Task<LoginResult> AuthService::login(QString email, QString password, bool registering) {
    // Failures come back as a LoginResult, exceptions included. A successful result means that the
    // password was accepted; verification, PIN, terms or folder may still be open, and currentStep
    // tells which.
    try {
        log().i((registering ? QStringLiteral("Registration") : QStringLiteral("Login")) +
                QStringLiteral(" attempt with email: ") + email);
        StytchAuthResult result;
        if (registering) {
            result = co_await relay_->registerUser(email, password);
        } else {
            result = co_await relay_->authenticate(email, password);
        }
        if (result.success) {
            const std::optional<QString> token = result.data ? sessionTokenOf(*result.data) : std::nullopt;
            const auto user = co_await applyLoginSuccess(result, email);
            // No user means that the answer was unusable. applyLoginSuccess has already set
            // authError_ and notified, so only the message is left to return.
            if (!user) {
                co_return LoginResult::failed(QStringLiteral("Tressel could not complete sign-in. Try again."));
            }
            co_return LoginResult::ok(QStringLiteral("Login successful"), *user, token);
        }
        // A refusal such as a wrong password clears the outage flag, and only a real outage sets
        // it. This path does not notify; the caller learns the outcome from the result.
        serviceUnavailable_ = result.kind == StytchFailureKind::serviceUnavailable;
        // The account has to sign in through its enterprise provider. The page is opened here, and
        // the text "sso_required" is a marker for the caller rather than a message. A missing or
        // empty provider id falls through to the ordinary error.
        if (result.data && jsonTextMember(*result.data, "error_type") == QStringLiteral("sso_required")) {
            const auto provider = jsonTextMember(*result.data, "provider_public_id");
            if (provider && !provider->isEmpty()) {
                openEnterprisePage(email, *provider);
                co_return LoginResult::failed(QStringLiteral("sso_required"));
            }
        }
        co_return LoginResult::failed(result.error.value_or(QStringLiteral("Tressel could not sign in. Try again.")));
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Login error: "), e);
        serviceUnavailable_ = true;
        notify();
        co_return LoginResult::failed(QString::fromLatin1(kUnreachableSignInText));
    }
}

QCoro::Task<std::optional<AuthJson>> AuthService::applyLoginSuccess(StytchAuthResult result, QString email) {
    // The password counterpart of processAuthUserData: it adopts the reply, judges the lease and
    // evaluates the gates. A reply without data becomes an empty object and so takes the path
    // without a user.
    const AuthJson reply = result.data.value_or(AuthJson::object());
    const std::optional<QString> sessionToken = sessionTokenOf(reply);
    const bool hasUser = reply.is_object() && reply.contains("user") && reply["user"].is_object();
    const AuthJson user = hasUser ? reply["user"] : AuthJson();

    // Provisional values: without a user both gates count as closed. With one,
    // evaluateAuthenticationState works them out again from the record.
    requiresVerification_ = !hasUser || userFieldMissing(user, "verified_at");
    requiresEULA_ = !hasUser || userFieldMissing(user, "eula_accepted_at");

    // Same order as in checkAuthentication and completeMagicLink: the session token first, then
    // usePreferredToken.
    api_->setSessionToken(sessionToken);
    co_await usePreferredToken(*api_);

    // The address used to sign in is kept, whereas processAuthUserData takes the one in the user
    // object.
    email_ = email;
    // The whole reply is kept, with the user nested under "user", so later code has to reach the
    // user through userOfRecord.
    userRecord_ = withoutSecrets(reply);
    serviceUnavailable_ = false;
    authError_ = false;

    hasPin_ = hasUser && userHasPin(user);
    const auto until = hasUser ? jsonTextMember(user, "pin_valid_until") : std::nullopt;
    // Same rule as in processAuthUserData: no PIN, no lease end or an unreadable one asks for the
    // PIN. With a lease until 09:00, a sign-in at 08:59 passes without it and one at 09:01 does
    // not.
    if (!hasPin_ || !until) {
        requiresPin_ = true;
    } else if (const auto parsed = parseIsoUtc(*until)) {
        requiresPin_ = collab_.clock->now() > *parsed;
        log().i((requiresPin_ ? QStringLiteral("Login: PIN required - expired at ") : QStringLiteral("Login: PIN valid until ")) +
                isoUtcText(*parsed));
    } else {
        requiresPin_ = true;
        log().w(QStringLiteral("Login: Error parsing pin_valid_until: ") + *until + QStringLiteral(", requiring PIN"));
    }
    log().i(QStringLiteral("Login result: hasPin: ") + flag(hasPin_) + QStringLiteral(", requiresPin: ") +
            flag(requiresPin_));

    // Leaves before anything is saved and before hasValidSession_ is raised. It notifies here
    // because login does not do so for this case.
    if (!hasUser) {
        log().e(QStringLiteral("The sign-in answer carried no user"));
        isAuthenticated_ = false;
        authError_ = true;
        notify();
        co_return std::nullopt;
    }

    co_await saveUserData(user);
    raiseHideMyEmailBanner();
    hasValidSession_ = true;
    // evaluateAuthenticationState starts the timer only when all gates are open. Starting it here
    // lets the lease run out on time even while, say, the terms are still unaccepted.
    if (hasPin_ && !requiresPin_) {
        startPinExpirationTimer();
    }
    co_await evaluateAuthenticationState(true);
    notify();
    co_return user;
}

QCoro::Task<bool> AuthService::verify(QString email, QString code) {
    try {
        log().i(QStringLiteral("Verifying code for user: ") + email);
        authError_ = false;
        const UserVerificationResult result = co_await verifyCode(*api_, email, code);
        // A rejected code leaves the verification gate and authError_ alone; only an exception
        // sets authError_.
        if (!result.isSuccess) {
            if (result.error) {
                log().w(QStringLiteral("Verification failed: ") + *result.error + QStringLiteral(" (status: ") +
                        result.status.value_or(QStringLiteral("none")) + QStringLiteral(")"));
            }
            co_return false;
        }
        requiresVerification_ = false;
        if (userRecord_) {
            const QString now = isoUtcText(collab_.clock->now());
            // A reference into userRecord_, so the write below changes the record itself.
            AuthJson& user = userOfRecord(*userRecord_);
            // Needed because evaluateAuthenticationState derives the gate from the record: without
            // this member it would close the gate again. The time comes from the service's clock,
            // not from the server.
            user["verified_at"] = now.toStdString();
            co_await saveUserData(user);
            log().i(QStringLiteral("Updated user data with verified_at timestamp: ") + now);
        }
        // Passes false, unlike the sign-in paths, because the lease may have run out while the
        // user was fetching the code.
        co_await evaluateAuthenticationState(false);
        notify();
        co_return true;
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Verification error: "), e);
        authError_ = true;
        co_return false;
    }
}

QCoro::Task<bool> AuthService::resendVerificationCode(QString email) {
    try {
        // A resend uses the same call as a verification, with kResendCode in place of the user's
        // code.
        const UserVerificationResult result = co_await verifyCode(*api_, email, QString::fromLatin1(kResendCode));
        if (result.isSuccess) {
            co_return true;
        }
        // The answer can report a sent code as an error, so it is recognised by its text, whatever
        // the case of its letters. Any other wording counts as a failure.
        if (result.error && result.error->toLower().contains(QLatin1String("new code has been sent"))) {
            co_return true;
        }
        log().w(QStringLiteral("Resend failed: ") + result.error.value_or(QString()) + QStringLiteral(" ") +
                result.status.value_or(QString()));
        co_return false;
    } catch (const std::exception& e) {
        log().w(QStringLiteral("Resend verification error: "), e);
        co_return false;
    }
}

QCoro::Task<bool> AuthService::completeMagicLink(QString token) {
    try {
        serviceUnavailable_ = false;
        authError_ = false;
        const StytchAuthResult result = co_await relay_->completeMagicLink(token);
        if (!result.success || !result.data) {
            log().w(QStringLiteral("Magic link completion failed: ") + result.error.value_or(QString()));
            serviceUnavailable_ = result.kind == StytchFailureKind::serviceUnavailable;
            co_return false;
        }
        const auto sessionToken = sessionTokenOf(*result.data);
        // A missing token and an empty one are treated alike. The throw leads to the catch below,
        // which sets serviceUnavailable_ and returns false before anything is stored.
        if (!sessionToken || sessionToken->isEmpty()) {
            throw std::runtime_error("the secure-link answer carried no session token");
        }
        // The token is stored before the client starts to use it, and both happen before the user
        // is adopted.
        co_await saveSessionTokenWithVerificationSafe(*sessionToken);
        api_->setSessionToken(*sessionToken);
        co_await usePreferredToken(*api_);
        const bool processed = co_await processAuthUserData(*result.data);
        if (processed) {
            // processAuthUserData has already notified, but without the banner. This raises the
            // banner if needed and notifies again, so listeners hear of the change twice.
            completeFreshSignIn();
        }
        co_return processed;
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Magic link completion error: "), e);
        serviceUnavailable_ = true;
        co_return false;
    }
}

}  // namespace tressel
