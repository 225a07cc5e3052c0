// The session PIN, the terms and the working folder.
#include "auth/auth_endpoints.h"
#include "auth/auth_record.h"
#include "auth/auth_service.h"
#include "foundation/log_service.h"
#include "foundation/preferences.h"
#include "foundation/working_folder.h"

namespace tressel {

namespace {

QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace

QCoro::Task<PinVerificationResult> AuthService::handlePin(QString email, QString pin) {
    // Fixed before the first wait, because handleSuccessfulPin sets hasPin_ to true and the choice
    // between creating and checking must stay the same for the call, the messages and the
    // follow-up.
    const bool creating = !hasPin_;
    log().i((creating ? QStringLiteral("Setting up PIN") : QStringLiteral("Authenticating PIN")) +
            QStringLiteral(" for user: ") + email);
    UserVerificationResult result;
    if (creating) {
        result = co_await savePin(*api_, pin);
    } else {
        result = co_await authenticatePin(*api_, pin);
    }
    log().i(QStringLiteral("PIN request completed: success=") + flag(result.isSuccess) + QStringLiteral(", status=") +
            result.status.value_or(QStringLiteral("none")));
    if (result.isSuccess) {
        co_await handleSuccessfulPin(result, creating);
        co_return PinAccepted{};
    }
    QString message;
    // The order matters: with no answer the connection text is shown, then the server's own
    // reason, and the default sentence only when a refusal such as "500" came without one.
    if (result.status == QLatin1String(kNoAnswerStatus)) {
        message = QString::fromLatin1(kPinUnreachableText);
    } else if (result.error && !result.error->isEmpty()) {
        message = *result.error;
    } else {
        message = (creating ? QStringLiteral("Could not save PIN") : QStringLiteral("Could not authenticate PIN")) +
                  QStringLiteral(". Try again.");
    }
    co_return PinRejected{message, result.status};
}

QCoro::Task<void> AuthService::handleSuccessfulPin(UserVerificationResult result, bool created) {
    // Works on a copy of the record and stores it back once it is merged. Without user data the
    // record stays as it was, and only the flags below change.
    if (result.userData && result.userData->is_object()) {
        // The new lease goes where the record keeps the user's fields, so
        // the lease timer and the expiry check read it there.
        AuthJson record = userRecord_.value_or(AuthJson::object());
        AuthJson& user = userOfRecord(record);
        // Fields of the same name are replaced, also by null, and the user's other fields are
        // kept.
        for (auto it = result.userData->begin(); it != result.userData->end(); ++it) {
            user[it.key()] = it.value();
        }
        // Keeps the record in step with hasPin_, so that userHasPin gives true for it later.
        user["has_pin"] = true;
        userRecord_ = record;
        // Only the user object is saved, without the sign-in answer that may surround it.
        co_await saveUserData(userOfRecord(record));
    }
    hasPin_ = true;
    requiresPin_ = false;
    log().i(QStringLiteral("PIN handling complete: hasPin=") + flag(hasPin_) + QStringLiteral(", requiresPin=") +
            flag(requiresPin_));

    // After creating a PIN, or with no record to read, the whole state is worked out anew.
    // Otherwise the three remaining conditions are checked directly below.
    if (created || !userRecord_) {
        co_await evaluateAuthenticationState(true);
        startPinExpirationTimer();
    } else {
        // A time stamp counts as done when it is present and not null; its value is not looked at.
        const bool verified = !userFieldMissing(*userRecord_, "verified_at");
        const bool accepted = !userFieldMissing(*userRecord_, "eula_accepted_at");
        const bool folder = co_await checkTresselDirectory();
        if (verified && accepted && folder) {
            isAuthenticated_ = true;
            startPinExpirationTimer();
            log().i(QStringLiteral("PIN authentication: User fully authenticated, isAuthenticated=") +
                    flag(isAuthenticated_) + QStringLiteral(", requiresPin=") + flag(requiresPin_));
        } else {
            log().i(QStringLiteral("PIN authentication: Missing requirements - isVerified=") + flag(verified) +
                    QStringLiteral(", hasDirectory=") + flag(folder));
            // The flags are only ever raised here: a step that was already required stays required
            // even if its check has just passed.
            requiresVerification_ = requiresVerification_ || !verified;
            requiresDirectory_ = requiresDirectory_ || !folder;
            requiresEULA_ = requiresEULA_ || !accepted;
            // The server granted a lease all the same; it runs from now.
            startPinExpirationTimer();
        }
    }
    // Comes last, so that observers see the flags and the record after they have all been updated.
    notify();
}

QCoro::Task<UserVerificationResult> AuthService::requestPinReset() {
    UserVerificationResult result = co_await forgotPin(*api_);
    // A refusal by the server keeps its own error, which may be unset; the status is passed on
    // unchanged in both cases.
    if (!result.isSuccess && result.status == QLatin1String(kNoAnswerStatus)) {
        result.error = QString::fromLatin1(kPinResetUnreachableText);
    }
    co_return result;
}

QCoro::Task<bool> AuthService::eulaAccept(bool marketingOptIn) {
    // The qualified name is needed because the member function of the same name hides the endpoint
    // function.
    const UserVerificationResult result = co_await tressel::eulaAccept(*api_, marketingOptIn);
    if (!result.isSuccess) {
        log().e(QStringLiteral("EULA acceptance failed: ") + result.error.value_or(QString()));
        co_return false;
    }
    requiresEULA_ = false;
    // The acceptance is also stamped locally, so the accepted check in handleSuccessfulPin passes
    // without a new record from the server. The time comes from the injected clock, which lets
    // tests set it.
    if (userRecord_) {
        AuthJson& user = userOfRecord(*userRecord_);
        user["eula_accepted_at"] = isoUtcText(collab_.clock->now()).toStdString();
        co_await saveUserData(user);
    }
    notify();
    co_return true;
}

QCoro::Task<void> AuthService::eulaDecline() {
    // The service can be destroyed while a request is awaited. The guarded pointer turns null
    // then, and it is tested after each wait before a member is used.
    QPointer<AuthService> self(this);
    // The decline is recorded with the session's own token, and before the
    // sign-out ends that session at the server.
    const std::optional<QString> token = api_->sessionToken();
    const QString message =
        email_.value_or(QString()) + QStringLiteral(" declined EULA at ") + isoUtcText(collab_.clock->now());
    const ApiResponse audit = co_await createAuditLog(*api_, message, token);
    // A failed entry does not hold up the decline: it is logged and the sign-out still follows.
    if (!audit.isSuccess()) {
        log().w(QStringLiteral("The terms decline could not be recorded: ") + audit.error.value_or(QString()));
    }
    if (!self) {
        co_return;
    }
    co_await logout();
    if (self) {
        notify();
    }
}

QCoro::Task<bool> AuthService::setupDirectory(QString path) {
    const QString workingFolder = tresselSubdirPath(path);  // throws for a blank path
    // The check below is given no path, so the chosen folder has to be stored before it runs.
    co_await saveSharedPref(QString::fromLatin1(pref::kTresselDirectory), workingFolder);
    const bool ready = co_await checkTresselDirectory();
    // The requirement is lifted only once the folder has passed the check. On false the flags stay
    // as they are and no notification goes out.
    if (ready) {
        requiresDirectory_ = false;
        co_await evaluateAuthenticationState(false);
        notify();
    }
    co_return ready;
}

}  // namespace tressel
