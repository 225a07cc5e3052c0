/*
 * Picks the credentials out of a sign-in answer and stores them through the shared preference
 * helpers. storeSignInCredentials is the way in: it has the session token written and read back
 * first, then hands the server's own pair on to be stored. The coroutines take their arguments by
 * value, so the data outlives each suspension even when the caller's copy is gone.
 */
#include "auth/session_tokens.h"

#include "foundation/log_service.h"
#include "foundation/preferences.h"

namespace tressel {

std::optional<QString> jsonTextMember(const AuthJson& object, const char* key) {
    if (object.is_object() && object.contains(key) && object[key].is_string()) {
        return QString::fromStdString(object[key].get<std::string>());
    }
    return std::nullopt;
}

std::optional<QString> sessionTokenOf(const AuthJson& reply) {
    if (reply.is_object() && reply.contains("stytch_session")) {
        return jsonTextMember(reply["stytch_session"], "session_token");
    }
    return std::nullopt;
}

QCoro::Task<void> saveSessionTokenWithVerification(QString token) {
    const QString key = QString::fromLatin1(pref::kSessionToken);
    co_await saveSharedPref(key, token);
    const QString readBack = co_await getSharedPref(key);
    if (readBack != token) {
        log().e(QStringLiteral("Session token verification failed after saving"));
        throw SessionPersistenceException(
            QStringLiteral("Session token verification failed - saved token does not match."));
    }
}

QCoro::Task<void> saveSessionTokenWithVerificationSafe(QString token) {
    try {
        // A mismatch and an exception from the preference helpers both surface at this co_await,
        // so one catch covers them and the sign-in goes on.
        co_await saveSessionTokenWithVerification(token);
    } catch (const std::exception& e) {
        log().w(QStringLiteral("Session token save failed but continuing: "), e);
    }
}

QCoro::Task<bool> saveTresselTokens(std::optional<AuthJson> tokens) {
    if (!tokens || !tokens->is_object()) {
        co_return false;
    }
    const auto access = jsonTextMember(*tokens, "access_token");
    const auto refresh = jsonTextMember(*tokens, "refresh_token");
    // Both values are checked before either is written: an access token "a" with an empty refresh
    // token stores nothing and gives false.
    if (!access || !refresh || access->isEmpty() || refresh->isEmpty()) {
        co_return false;
    }
    co_await saveSharedPref(QString::fromLatin1(pref::kAccessToken), *access);
    co_await saveSharedPref(QString::fromLatin1(pref::kRefreshToken), *refresh);
    co_return true;
}

QCoro::Task<void> storeSignInCredentials(AuthJson reply) {
    if (const auto token = sessionTokenOf(reply); token && !token->isEmpty()) {
        co_await saveSessionTokenWithVerificationSafe(*token);
    } else {
        log().w(QStringLiteral("The sign-in answer carried no session token"));
    }
    if (reply.contains("tressel_tokens")) {
        co_await saveTresselTokens(reply["tressel_tokens"]);
    }
}

AuthJson withoutSecrets(const AuthJson& record) {
    if (!record.is_object()) {
        return record;
    }
    AuthJson out = AuthJson::object();
    for (auto it = record.begin(); it != record.end(); ++it) {
        const QString key = QString::fromStdString(it.key()).toLower();
        // The name is compared in lower case and by substring, so "stytch_session" and
        // "Refresh_Token" are dropped with everything under them; "pin" must match whole, so
        // "shipping" stays.
        if (key.contains(QLatin1String("token")) || key.contains(QLatin1String("session")) ||
            key == QLatin1String("password") || key == QLatin1String("pin") || key == QLatin1String("code_verifier")) {
            continue;
        }
        // The user object is filtered by the same rules, so its own "session_id" would be dropped
        // too.
        out[it.key()] = it.key() == "user" ? withoutSecrets(it.value()) : it.value();
    }
    return out;
}

}  // namespace tressel
