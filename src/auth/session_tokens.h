#pragma once

// Storing the session credentials that sign-in answers carry: the identity
// provider's session token (saved and read back) and the server's two
// tokens. Secrets go only to the secure store (through the preference
// helpers, which keep these keys there).
#include "auth/auth_results.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tressel {

// Stores "session_token" and reads it back; throws SessionPersistenceException
// (whose message holds no part of the token) when the value read differs.
QCoro::Task<void> saveSessionTokenWithVerification(QString token);
// The same, but a mismatch or a store failure is only logged.
QCoro::Task<void> saveSessionTokenWithVerificationSafe(QString token);

// Stores "tressel_access_token" and "tressel_refresh_token" when `tokens`
// holds both as non-empty text; otherwise stores nothing. True when stored.
QCoro::Task<bool> saveTresselTokens(std::optional<AuthJson> tokens);

// "stytch_session"/"session_token" of a sign-in answer, when it is text.
std::optional<QString> sessionTokenOf(const AuthJson& reply);

// Stores the credentials of a successful sign-in answer: the session token
// (read back, failures logged) and "tressel_tokens".
QCoro::Task<void> storeSignInCredentials(AuthJson reply);

// The text under `key` of a JSON object, when it is text.
std::optional<QString> jsonTextMember(const AuthJson& object, const char* key);

// A copy of a user object or sign-in answer without any token or session
// field, fit for the plain preferences store.
AuthJson withoutSecrets(const AuthJson& record);

}  // namespace tressel
