/*
 * Sends the sign-in steps to the server as POST requests through the shared client and turns the
 * replies into small result values. The request functions run through the same stages: build the
 * body, await the reply, deal with a missing answer, then the status, then the body. In the
 * verification, PIN and terms calls a missing answer becomes status "999", which lets callers tell
 * it from a refusal by the server. New access or session tokens go both to the preferences and to
 * the client, whose bearer token is shared state for the calls that follow.
 */
#include "auth/auth_endpoints.h"

#include "auth/session_tokens.h"
#include "foundation/log_service.h"
#include "foundation/preferences.h"

namespace tressel {

namespace {

// Results carry the HTTP status as text, 403 as "403", so that it shares one field with the
// no-answer code "999".
QString statusText(int status) { return QString::number(status); }

// Keys are tried in the order given, and the first one that is present and not null wins: with
// both error_message and error set, error_message is returned. A value that is not a string comes
// back as its JSON text, so an error of 5 gives "5". An empty string counts as found. None means
// no object or no usable key, and the callers then supply their own text.
std::optional<QString> errorText(const std::optional<AuthJson>& object, std::initializer_list<const char*> keys) {
    if (!object) {
        return std::nullopt;
    }
    for (const char* key : keys) {
        if (object->contains(key) && !(*object)[key].is_null()) {
            const AuthJson& v = (*object)[key];
            return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump());
        }
    }
    return std::nullopt;
}

// The PIN calls share one shape: on 200 the new lease and, when sent, new
// server tokens.
QCoro::Task<UserVerificationResult> pinCall(TresselApiClient& api, QString path, QString pin) {
    // The path and the PIN are taken by value because the coroutine frame must own them across
    // each suspension. The client is held by reference and has to outlive the call.
    try {
        TresselApiClient::Request request = api.request("POST", path);
        request.body = AuthJson{{"pin", pin.toStdString()}, {"client_info", api.clientInfo()}};
        const HttpReply reply = co_await api.sendAuthenticated(path, request);
        if (!reply.answered()) {
            co_return UserVerificationResult::failure(QString::fromLatin1(kPinUnreachableText),
                                                      QString::fromLatin1(kNoAnswerStatus));
        }
        const auto object = reply.jsonObject();
        // A refusal keeps the server's own error text when there is one. The error may stay unset,
        // and AuthService::handlePin then puts in a default message.
        if (reply.status != 200) {
            UserVerificationResult r;
            r.error = object ? jsonTextMember(*object, "error") : std::nullopt;
            r.status = statusText(reply.status);
            co_return r;
        }
        if (!object) {
            // Caught below, so a 200 with an unusable body is reported with status "999", not
            // "200".
            throw std::runtime_error("the PIN reply is not a JSON object");
        }
        AuthJson userData = AuthJson::object();
        // The key is set even when the server sent none, then as JSON null. handleSuccessfulPin
        // copies each key into the user record, so an earlier lease is overwritten instead of
        // seeming to be current.
        userData["pin_valid_until"] = object->contains("pin_valid_until") ? (*object)["pin_valid_until"] : AuthJson();
        // An absent or empty token leaves the current one in use. A new one is saved first; if
        // saving throws, the client keeps its old token.
        if (const auto access = jsonTextMember(*object, "access_token"); access && !access->isEmpty()) {
            co_await saveSharedPref(QString::fromLatin1(pref::kAccessToken), *access);
            api.setSessionToken(*access);
        }
        // The refresh token is only stored; the client is not given it.
        if (const auto refresh = jsonTextMember(*object, "refresh_token"); refresh && !refresh->isEmpty()) {
            co_await saveSharedPref(QString::fromLatin1(pref::kRefreshToken), *refresh);
        }
        co_return UserVerificationResult::succeeded(true, statusText(reply.status), userData);
    } catch (const std::exception& e) {
        log().w(QStringLiteral("PIN request failed: "), e);
        co_return UserVerificationResult::failure(QString::fromLatin1(kPinUnreachableText),
                                                  QString::fromLatin1(kNoAnswerStatus));
    }
}

}  // namespace

QCoro::Task<std::optional<AuthJson>> validateAuth(TresselApiClient& api) {
    try {
        TresselApiClient::Request request = api.request("POST", QStringLiteral("/auth/validate"));
        request.body = AuthJson::object();
        const HttpReply reply = co_await api.sendAuthenticated(QStringLiteral("/auth/validate"), request);
        // No answer, a status other than 200 and an unconfirmed session all give none. The log
        // tells them apart, the caller cannot.
        if (!reply.answered()) {
            log().w(QStringLiteral("validateAuth failed: "), *reply.failure);
            co_return std::nullopt;
        }
        if (reply.status != 200) {
            log().w(QStringLiteral("validateAuth returned %1").arg(reply.status));
            co_return std::nullopt;
        }
        const auto object = reply.jsonObject();
        // The contains checks come first because reading a missing key of a const nlohmann JSON
        // object is undefined. The comparison needs a real boolean: a "valid" of 1 or of the text
        // "true" does not equal true, so the session counts as unconfirmed.
        if (!object || !object->contains("valid") || (*object)["valid"] != true || !object->contains("user") ||
            !(*object)["user"].is_object()) {
            log().w(QStringLiteral("validateAuth: the server did not confirm the session"));
            co_return std::nullopt;
        }
        co_return (*object)["user"];
    } catch (const std::exception& e) {
        log().w(QStringLiteral("validateAuth failed: "), e);
        co_return std::nullopt;
    }
}

QCoro::Task<QString> usePreferredToken(TresselApiClient& api) {
    // Must be read before the wait. If it is 7 here and 8 once the preference has been read, the
    // client's token changed in between, and the stored one must not replace that newer state.
    const quint64 generation = api.tokenGeneration();
    const QString stored = co_await getSharedPref(QString::fromLatin1(pref::kAccessToken));
    if (!stored.isEmpty() && generation == api.tokenGeneration()) {
        api.setSessionToken(stored);
    }
    // Returned even when it was not installed, so a non-empty result does not prove that the
    // client now uses this token.
    co_return stored;
}

QCoro::Task<void> serverLogout(TresselApiClient& api, std::optional<QString> token) {
    // A given token wins even when it is empty: it is not replaced by the client's token but ends
    // the call just below.
    const std::optional<QString> bearer = token ? token : api.sessionToken();
    if (!bearer || bearer->isEmpty()) {
        log().w(QStringLiteral("Server-side logout skipped: no session token"));
        co_return;
    }
    try {
        TresselApiClient::Request request = api.request("POST", QStringLiteral("/logout"));
        // The request carries its own bearer token and goes out through send, so the session being
        // ended is the one picked above, even if the client's token changes meanwhile.
        request.bearerToken = bearer;
        request.body = AuthJson{{"client_info", api.clientInfo()}};
        request.timeout = api.timeouts().signOut;
        const HttpReply reply = co_await api.send(request);
        // Failures are only logged and the task has no result, so a caller's sign-out goes on
        // whether or not the server was told.
        if (!reply.answered()) {
            log().e(QStringLiteral("Server-side logout failed (continuing): "), *reply.failure);
        } else if (reply.status < 200 || reply.status > 299) {
            log().e(QStringLiteral("Server-side logout returned HTTP %1").arg(reply.status));
        }
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Server-side logout failed (continuing): "), e);
    }
}

QCoro::Task<UserVerificationResult> verifyCode(TresselApiClient& api, QString email, QString code) {
    try {
        // The token in the body comes from the preferences, not from the client. The client's
        // bearer token may by now be the server access token set further down, which is a
        // different value under a different key.
        const QString sessionToken = co_await getSharedPref(QString::fromLatin1(pref::kSessionToken));
        TresselApiClient::Request request = api.request("POST", QStringLiteral("/verify_code"));
        request.body = AuthJson{{"email", email.toStdString()},
                                {"verify_code", code.toStdString()},
                                {"token", sessionToken.toStdString()},
                                {"client_info", api.clientInfo()}};
        const HttpReply reply = co_await api.sendAuthenticated(QStringLiteral("/verify_code"), request);
        if (!reply.answered()) {
            co_return UserVerificationResult::failure(QStringLiteral("Connection error: ") + *reply.failure,
                                                      QString::fromLatin1(kNoAnswerStatus));
        }
        const auto object = reply.jsonObject();
        if (reply.status != 200) {
            // A refusal has three outcomes. A body that is not JSON gives "Server rejected
            // verification", an object with a usable error_message or error gives that text, and
            // other JSON, such as a list, gives "Verification failed".
            if (!reply.json()) {
                co_return UserVerificationResult::failure(QStringLiteral("Server rejected verification"),
                                                          statusText(reply.status));
            }
            co_return UserVerificationResult::failure(
                errorText(object, {"error_message", "error"}).value_or(QStringLiteral("Verification failed")),
                statusText(reply.status));
        }
        if (!object) {
            // The catch below turns this into a "Connection error" result with status "999".
            throw std::runtime_error("the verification reply is not a JSON object");
        }
        if (const auto session = jsonTextMember(*object, "session_token"); session && !session->isEmpty()) {
            api.setSessionToken(*session);
            co_await saveSharedPref(QString::fromLatin1(pref::kSessionToken), *session);
        } else if (code != QLatin1String(kResendCode)) {
            // A new code's acknowledgement carries no session by design; an
            // answer to a code without one keeps the session in use.
            log().w(QStringLiteral("The verification answer carried no session token; the current one stays"));
        }
        // Comes after the session token step, so when a reply carries both, the client ends up
        // with the access token as its bearer token, while the session token stays in the
        // preferences for the next verification request.
        if (object->contains("tressel_tokens")) {
            if (co_await saveTresselTokens((*object)["tressel_tokens"])) {
                // The dereference relies on saveTresselTokens giving true only when access_token
                // is present as text; a change there must keep that.
                api.setSessionToken(*jsonTextMember((*object)["tressel_tokens"], "access_token"));
            } else {
                log().e(QStringLiteral("The verification answer's server tokens are incomplete; none stored"));
            }
        }
        // isSuccess means a 200 with a JSON object; isVerified is narrower and needs this exact
        // text. A missing message compares unequal, so a resend acknowledged with other words is a
        // success that is not verified.
        const bool verified = jsonTextMember(*object, "message") == QStringLiteral("User verified");
        co_return UserVerificationResult::succeeded(verified, statusText(reply.status));
    } catch (const std::exception& e) {
        co_return UserVerificationResult::failure(QStringLiteral("Connection error: ") + QString::fromUtf8(e.what()),
                                                  QString::fromLatin1(kNoAnswerStatus));
    }
}

// Differs from authenticatePin only in the path. AuthService::handlePin picks between them by
// whether the user already has a PIN.
QCoro::Task<UserVerificationResult> savePin(TresselApiClient& api, QString pin) {
    co_return co_await pinCall(api, QStringLiteral("/auth/pin/create"), std::move(pin));
}

QCoro::Task<UserVerificationResult> authenticatePin(TresselApiClient& api, QString pin) {
    co_return co_await pinCall(api, QStringLiteral("/auth/pin/authenticate"), std::move(pin));
}

QCoro::Task<UserVerificationResult> forgotPin(TresselApiClient& api) {
    try {
        TresselApiClient::Request request = api.request("POST", QStringLiteral("/auth/pin/forgot"));
        request.body = AuthJson{{"client_info", api.clientInfo()}};
        const HttpReply reply = co_await api.sendAuthenticated(QStringLiteral("/auth/pin/forgot"), request);
        if (!reply.answered()) {
            co_return UserVerificationResult::failure(QString::fromLatin1(kPinResetUnreachableText),
                                                      QString::fromLatin1(kNoAnswerStatus));
        }
        // The body of a 200 is not read: this call only asks for the reset and changes neither the
        // lease nor the tokens.
        if (reply.status == 200) {
            co_return UserVerificationResult::succeeded(true, statusText(reply.status));
        }
        UserVerificationResult r;
        const auto object = reply.jsonObject();
        r.error = object ? jsonTextMember(*object, "error") : std::nullopt;
        r.status = statusText(reply.status);
        co_return r;
    } catch (const std::exception& e) {
        log().w(QStringLiteral("PIN reset request failed: "), e);
        co_return UserVerificationResult::failure(QString::fromLatin1(kPinResetUnreachableText),
                                                  QString::fromLatin1(kNoAnswerStatus));
    }
}

QCoro::Task<UserVerificationResult> eulaAccept(TresselApiClient& api, bool marketingOptIn) {
    try {
        TresselApiClient::Request request = api.request("POST", QStringLiteral("/auth/eula/accept"));
        request.body = AuthJson{{"client_info", api.clientInfo()}, {"marketing_opt_in", marketingOptIn}};
        const HttpReply reply = co_await api.sendAuthenticated(QStringLiteral("/auth/eula/accept"), request);
        if (!reply.answered()) {
            log().w(QStringLiteral("Terms acceptance failed: "), *reply.failure);
            co_return UserVerificationResult::failure(QStringLiteral("Connection error: ") + *reply.failure,
                                                      QString::fromLatin1(kNoAnswerStatus));
        }
        if (reply.status == 200) {
            // isVerified stays false because accepting the terms says nothing about the e-mail
            // address; callers go by isSuccess.
            co_return UserVerificationResult::succeeded(false, statusText(reply.status));
        }
        const auto object = reply.jsonObject();
        // Without a JSON object there is no server text to show, so a fixed message is used; an
        // object without a usable error gives "Verification failed" instead.
        if (!object) {
            co_return UserVerificationResult::failure(QStringLiteral("Issue with EULA acceptance"),
                                                      statusText(reply.status));
        }
        co_return UserVerificationResult::failure(
            errorText(object, {"error"}).value_or(QStringLiteral("Verification failed")), statusText(reply.status));
    } catch (const std::exception& e) {
        co_return UserVerificationResult::failure(QStringLiteral("Connection error: ") + QString::fromUtf8(e.what()),
                                                  QString::fromLatin1(kNoAnswerStatus));
    }
}

QCoro::Task<ApiResponse> createAuditLog(TresselApiClient& api, QString message, std::optional<QString> bearerToken) {
    try {
        // Platform and version are copied out of the client info below. A key that is not there is
        // sent as null, so the entry keeps its shape.
        const AuthJson info = api.clientInfo();
        TresselApiClient::Request request = api.request("POST", QStringLiteral("/audit_log/create"));
        // The caller's token is used, not the client's current one, so the entry belongs to the
        // session that declined.
        request.bearerToken = bearerToken;
        request.body = AuthJson{{"action", "eula_decline"},
                                {"message", message.toStdString()},
                                {"platform", info.value("platform", AuthJson())},
                                {"client_version", info.value("client_version", AuthJson())}};
        const HttpReply reply = co_await api.send(request);
        if (!reply.answered()) {
            log().w(QStringLiteral("Audit entry failed: "), *reply.failure);
            co_return ApiResponse::failure(QStringLiteral("Connection error: ") + *reply.failure);
        }
        if (reply.status == 200) {
            co_return ApiResponse::success(QStringLiteral("Audit log created successfully"));
        }
        const auto object = reply.jsonObject();
        if (!object) {
            co_return ApiResponse::failure(QStringLiteral("Connection error: HTTP %1").arg(reply.status));
        }
        co_return ApiResponse::failure(
            errorText(object, {"error"}).value_or(QStringLiteral("The audit entry was refused (HTTP %1)").arg(reply.status)));
    } catch (const std::exception& e) {
        co_return ApiResponse::failure(QStringLiteral("Connection error: ") + QString::fromUtf8(e.what()));
    }
}

}  // namespace tressel
