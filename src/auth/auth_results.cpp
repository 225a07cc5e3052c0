/*
 * Builds the sign-in results that need more than a plain initialiser and renders results as text.
 */
#include "auth/auth_results.h"

namespace tressel {

namespace {

// An absent value and a JSON null both read "null", so the text does not tell them apart.
QString jsonOrNull(const std::optional<AuthJson>& value) {
    return value ? QString::fromStdString(value->dump()) : QStringLiteral("null");
}

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace

// The user data is written out in full as JSON.
QString LoginResult::toString() const {
    return QStringLiteral("LoginResult(success: ") + boolText(success) + QStringLiteral(", message: ") + message +
           QStringLiteral(", userData: ") + jsonOrNull(userData) + QStringLiteral(")");
}

AuthDiscoveryResult AuthDiscoveryResult::password(QStringList socialProviders) {
    AuthDiscoveryResult r;
    r.ok = true;
    r.method = AuthMethod::password;
    r.socialProviders_ = std::move(socialProviders);
    return r;
}

// The list of social providers stays empty, since this method works with the one provider id.
AuthDiscoveryResult AuthDiscoveryResult::enterprise(QString providerPublicId) {
    AuthDiscoveryResult r;
    r.ok = true;
    r.method = AuthMethod::enterprise;
    r.providerPublicId = std::move(providerPublicId);
    return r;
}

AuthDiscoveryResult AuthDiscoveryResult::failure(QString message, std::optional<int> retryAfterSeconds) {
    AuthDiscoveryResult r;
    // The method keeps its default, password, on a failure too, so callers must test ok before
    // they read it.
    r.ok = false;
    r.message = std::move(message);
    r.retryAfterSeconds = retryAfterSeconds;
    r.failureKind = AuthDiscoveryFailureKind::unavailable;
    return r;
}

// The status is left out, so a refusal and a missing answer differ here only by their error text.
QString UserVerificationResult::toString() const {
    return QStringLiteral("UserVerificationResult(isSuccess: ") + boolText(isSuccess) +
           QStringLiteral(", isVerified: ") + boolText(isVerified) + QStringLiteral(", error: ") +
           error.value_or(QStringLiteral("null")) + QStringLiteral(", userData: ") + jsonOrNull(userData) +
           QStringLiteral(")");
}

}  // namespace tressel
