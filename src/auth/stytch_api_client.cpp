/*
 * Sends the identity calls to the application's server and turns each answer into a result the
 * sign-in screens can show. Each call builds a JSON body or a query, goes through send, and then
 * sorts the reply in the same order: no answer at all, success with a JSON object, and finally the
 * refusals. Password, secure link and social sign-ins store their credentials before they report
 * success; the session check and the discovery store nothing. Failures carry a kind where the
 * caller must tell a refusal from a service that could not be asked.
 */
#include "auth/stytch_api_client.h"

#include "api/http_reply.h"
#include "auth/session_tokens.h"
#include "foundation/bounded_json.h"
#include "foundation/log_service.h"
#include "foundation/preferences.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>

namespace tressel {

namespace {

// Timeouts, rate limits and server errors say nothing about the credentials themselves, so they
// must not read as a refusal: 503 is unavailable, 401 is not.
bool unavailableStatus(int status) { return status == 408 || status == 429 || status >= 500; }

QString textForm(const AuthJson& value) {
    // A string is taken without its JSON quotes and anything else in its JSON form, so the number
    // 30 gives "30".
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
}

// The first of `keys` that the object holds with a non-null value, as text.
std::optional<QString> firstText(const std::optional<AuthJson>& object, std::initializer_list<const char*> keys) {
    if (!object || !object->is_object()) {
        return std::nullopt;
    }
    // The order of the keys is their priority. With {"error_message": null, "error": "Expired"}
    // the result is "Expired"; an empty string counts as found, so the caller's fallback text is
    // not used for it.
    for (const char* key : keys) {
        if (object->contains(key) && !(*object)[key].is_null()) {
            return textForm((*object)[key]);
        }
    }
    return std::nullopt;
}

std::optional<int> wholeNumber(const QString& text) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    // Text that is no whole number, a negative value and one too large for int all give none: " 30
    // " is 30, while "-1", "1.5" and "2147483648" are none.
    if (!ok || value < 0) {
        return std::nullopt;
    }
    return value;
}

const QString kMagicLinkUnreachable =
    QStringLiteral("Tressel could not verify the secure link. Check your connection and try again.");

}  // namespace

std::optional<AuthJson> StytchApiClient::Reply::object() const {
    // Callers get none alike for a failed request, unreadable JSON and JSON that is not an object.
    // They test answered() first where the difference matters.
    if (!answered()) {
        return std::nullopt;
    }
    // Sign-in answers are small; anything far larger is not one.
    AuthJson parsed = parseBoundedJson(body.toUtf8(), {.maxBytes = 4u << 20});
    // An array or a bare string is valid JSON but is refused as well, so callers can look members
    // up by name without checking the type again.
    if (parsed.is_discarded() || !parsed.is_object()) {
        return std::nullopt;
    }
    return parsed;
}

StytchApiClient::StytchApiClient(QString apiBase, std::function<AuthJson()> clientInfo, QObject* parent)
    : QObject(parent), apiBase_(std::move(apiBase)), clientInfo_(std::move(clientInfo)),
      network_(new QNetworkAccessManager(this)) {
    // The paths added later begin with a slash, so every trailing one is removed here: a base
    // ending in "/api/v1//" becomes "/api/v1".
    while (apiBase_.endsWith(QLatin1Char('/'))) {
        apiBase_.chop(1);
    }
}

QCoro::Task<StytchApiClient::Reply> StytchApiClient::send(QByteArray method, QUrl url, std::optional<AuthJson> body) {
    QNetworkRequest request(url);
    // Only a request with a body declares a content type; the discovery GET passes none.
    if (body) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    }
    const QByteArray payload = body ? QByteArray::fromStdString(body->dump()) : QByteArray();
    // The payload is used only by methods other than GET, so a body passed along with GET would
    // not be sent.
    QNetworkReply* raw = method == "GET" ? network_->get(request) : network_->sendCustomRequest(request, method, payload);
    Reply out;
    // Reply adds only object() to HttpReply, so assigning the base part fills the whole answer.
    static_cast<HttpReply&>(out) = co_await HttpReply::receive(raw, timeout_);
    co_return out;
}

QCoro::Task<StytchAuthResult> StytchApiClient::checkSession(QString token) {
    // Without a token there is nothing to ask the server, and missingSession lets the caller tell
    // this from a token the server refused.
    if (token.isEmpty()) {
        co_return StytchAuthResult::failure(QStringLiteral("No session token found"), StytchFailureKind::missingSession);
    }
    AuthJson body = AuthJson::object();
    body["session_token"] = token.toStdString();
    const Reply reply = co_await send("POST", QUrl(apiBase_ + QStringLiteral("/stytch/session/authenticate")), body);
    if (!reply.answered()) {
        log().w(QStringLiteral("Session check failed: "), *reply.failure);
        co_return StytchAuthResult::failure(
            QStringLiteral("Tressel could not check your session. Check your connection and try again."),
            StytchFailureKind::serviceUnavailable);
    }
    const auto object = reply.object();
    if (reply.status == 200) {
        // A 200 without a readable object proves neither a valid nor an invalid session, so it
        // counts as unavailable and not as a rejection.
        if (!object) {
            co_return StytchAuthResult::failure(QStringLiteral("Tressel could not check your session. Try again."),
                                                StytchFailureKind::serviceUnavailable);
        }
        co_return StytchAuthResult::succeeded(*object);
    }
    // The server's own words are preferred and the status alone decides the kind: 401 without a
    // JSON body gives the fixed text and a rejection, 503 with an error member gives that text and
    // serviceUnavailable.
    co_return StytchAuthResult::failure(
        firstText(object, {"error_message", "error"}).value_or(QStringLiteral("Failed to validate session")),
        unavailableStatus(reply.status) ? StytchFailureKind::serviceUnavailable : StytchFailureKind::rejection);
}

QCoro::Task<StytchAuthResult> StytchApiClient::authenticate(QString email, QString password) {
    co_return co_await passwordCall("/stytch/authenticate", std::move(email), std::move(password), false);
}

QCoro::Task<StytchAuthResult> StytchApiClient::registerUser(QString email, QString password) {
    co_return co_await passwordCall("/stytch/register", std::move(email), std::move(password), true);
}

// Login and registration share the request and the storing of credentials. The flag changes three
// things: whether 201 is a success, whether 403 is handled apart, and which texts and failure
// details are returned.
QCoro::Task<StytchAuthResult> StytchApiClient::passwordCall(const char* path, QString email, QString password,
                                                           bool registering) {
    const QString unreachable = QString::fromLatin1(kUnreachableSignInText);
    try {
        AuthJson body = AuthJson::object();
        body["email"] = email.toStdString();
        body["password"] = password.toStdString();
        body["session_duration_minutes"] = 1440;
        // Calling an empty std::function throws, so a client built without one sends an empty map.
        body["client_info"] = clientInfo_ ? clientInfo_() : AuthJson::object();
        const Reply reply = co_await send("POST", QUrl(apiBase_ + QLatin1String(path)), body);
        if (!reply.answered()) {
            log().w(QStringLiteral("Sign-in request failed: "), *reply.failure);
            co_return StytchAuthResult::failure(unreachable, StytchFailureKind::serviceUnavailable);
        }
        const auto object = reply.object();
        const bool succeeded = reply.status == 200 || (registering && reply.status == 201);
        if (succeeded) {
            if (!object) {
                co_return StytchAuthResult::failure(unreachable, StytchFailureKind::serviceUnavailable);
            }
            // Storing is awaited before the result is returned, so a caller that sees success can
            // go on to read the stored credentials. A session token that fails its read-back is
            // logged and does not stop the sign-in.
            co_await storeSignInCredentials(*object);
            co_return StytchAuthResult::succeeded(*object);
        }
        // A login answered with 403 hands the whole object to the caller with no failure kind, so
        // the caller can look at more than the text. A 403 without an object has nothing to hand
        // over and is a plain rejection. For a registration, 403 goes on to the general handling
        // below.
        if (!registering && reply.status == 403) {
            if (!object) {
                co_return StytchAuthResult::failure(QStringLiteral("Tressel could not complete sign-in. Try again."),
                                                    StytchFailureKind::rejection);
            }
            co_return StytchAuthResult::failure(firstText(object, {"error"}).value_or(QStringLiteral("Access forbidden")),
                                                std::nullopt, object);
        }
        // An error without a JSON object, such as an HTML page sent with a 502, gives no reason to
        // show, so it is reported as an unreachable service.
        if (!object) {
            co_return StytchAuthResult::failure(unreachable, StytchFailureKind::serviceUnavailable);
        }
        // A missing or non-text error_type becomes an empty string, which matches none of the
        // known types and leads to the server's text or the fallback.
        const QString errorType = jsonTextMember(*object, "error_type").value_or(QString());
        if (registering) {
            const QString text = errorType == QLatin1String("duplicate_email")
                                     ? QStringLiteral("Email already exists. Please login or use a different email.")
                                     : firstText(object, {"error"}).value_or(QStringLiteral("Registration failed"));
            // A failed registration also returns the object without a kind, while a failed login
            // below returns a rejection without the object.
            co_return StytchAuthResult::failure(text, std::nullopt, object);
        }
        const QString text = errorType == QLatin1String("email_not_found")
                                 ? QStringLiteral("Email does not exist. Please register to create an account.")
                                 : firstText(object, {"error"}).value_or(QStringLiteral("Authentication failed"));
        co_return StytchAuthResult::failure(text, StytchFailureKind::rejection);
    } catch (const std::exception& e) {
        // Exceptions from awaited calls are rethrown at their co_await, so this also covers a
        // failure while storing the server's tokens after a good answer; the caller then gets a
        // failure result.
        log().w(QStringLiteral("Sign-in request failed: "), e);
        co_return StytchAuthResult::failure(unreachable, StytchFailureKind::serviceUnavailable);
    }
}

std::optional<QString> StytchApiClient::discoveryDomain(const QString& email) {
    const QString address = email.trimmed().toLower();
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    if (at <= 0 || at == address.size() - 1) {
        return std::nullopt;
    }
    const QString domain = address.mid(at + 1);
    // "a@localhost" fails for want of a dot, "a@.org" for its leading one. This is a plausibility
    // test only; whether the domain is known is for the server to say.
    if (!domain.contains(QLatin1Char('.')) || domain.contains(QLatin1Char(' ')) || domain.startsWith(QLatin1Char('.'))) {
        return std::nullopt;
    }
    return domain;
}

QCoro::Task<AuthDiscoveryResult> StytchApiClient::discoverAuthentication(QString email) {
    const auto domain = discoveryDomain(email);
    // An address without a usable domain ends here, before any request is made.
    if (!domain) {
        co_return AuthDiscoveryResult::failure(QStringLiteral("Enter a valid email address."));
    }
    QUrl url(apiBase_ + QStringLiteral("/auth/discover"));
    QUrlQuery query;
    // QUrlQuery expects reserved characters to be encoded already, so a & or % typed into the
    // address stays inside the domain value.
    query.addQueryItem(QStringLiteral("domain"), QString::fromLatin1(QUrl::toPercentEncoding(*domain)));
    url.setQuery(query);
    const Reply reply = co_await send("GET", url, std::nullopt);
    const QString offline = QStringLiteral("We could not check your login method. Check your connection and try again.");
    if (!reply.answered()) {
        log().w(QStringLiteral("Authentication discovery failed: "), *reply.failure);
        co_return AuthDiscoveryResult::failure(offline);
    }
    const auto object = reply.object();
    switch (reply.status) {
    case 200: {
        if (!object) {
            co_return AuthDiscoveryResult::failure(offline);
        }
        // An absent or unknown type matches neither branch and ends in the message to contact an
        // administrator; it never falls back to a password.
        const QString type = jsonTextMember(*object, "provider_type").value_or(QString());
        if (type == QLatin1String("oidc")) {
            const auto id = firstText(object, {"provider_public_id"});
            // An enterprise result always carries a non-empty id, which the single sign-on address
            // needs. firstText also accepts a number, so 42 becomes "42".
            if (!id || id->isEmpty()) {
                co_return AuthDiscoveryResult::failure(
                    QStringLiteral("Enterprise login is temporarily unavailable. Try again."));
            }
            co_return AuthDiscoveryResult::enterprise(*id);
        }
        if (type == QLatin1String("stytch")) {
            QStringList providers;
            // The list is optional: without it, or when it is not an array, the result is a
            // password login with no social providers. Entries that are not text are skipped and
            // the others keep the server's order.
            if (object->contains("social_providers") && (*object)["social_providers"].is_array()) {
                for (const AuthJson& item : (*object)["social_providers"]) {
                    if (item.is_string()) {
                        providers << QString::fromStdString(item.get<std::string>());
                    }
                }
            }
            co_return AuthDiscoveryResult::password(providers);
        }
        co_return AuthDiscoveryResult::failure(
            QStringLiteral("We could not verify your login method. Contact your administrator or Tressel support."));
    }
    case 403:
        co_return AuthDiscoveryResult::failure(
            QStringLiteral("Your organization manages login access. Contact your administrator or Tressel support."));
    case 429: {
        // The header comes first and the body's retry_after is read only if the header gives no
        // whole number. A header of "0" counts as given; a header holding a date falls through to
        // the body, where 45 and "45" both give 45.
        std::optional<int> retry = wholeNumber(QString::fromLatin1(reply.retryAfter));
        if (!retry && object && object->contains("retry_after")) {
            retry = wholeNumber(textForm((*object)["retry_after"]));
        }
        co_return AuthDiscoveryResult::failure(QStringLiteral("Too many login attempts. Wait a moment, then try again."),
                                               retry);
    }
    default:
        log().w(QStringLiteral("Authentication discovery failed: %1 - %2").arg(reply.status).arg(reply.body));
        co_return AuthDiscoveryResult::failure(QStringLiteral("We could not check your login method. Try again."));
    }
}

QCoro::Task<StytchAuthResult> StytchApiClient::completeMagicLink(QString token) {
    try {
        // The address and the verifier are not in the link; they come from the preferences and
        // must have been stored there before the link is opened. The server receives them together
        // with the link's token.
        const QString email = co_await getSharedPref(QString::fromLatin1(pref::kEmail));
        const QString verifier = co_await getSharedPref(QString::fromLatin1(pref::kCodeVerifier));
        AuthJson body = AuthJson::object();
        body["email"] = email.toStdString();
        body["token"] = token.toStdString();
        body["session_duration_minutes"] = 1440;
        body["client_info"] = clientInfo_ ? clientInfo_() : AuthJson::object();
        body["code_verifier"] = verifier.toStdString();
        const Reply reply = co_await send("POST", QUrl(apiBase_ + QStringLiteral("/stytch/magic_link/authenticate")), body);
        if (!reply.answered()) {
            log().w(QStringLiteral("Secure link completion failed: "), *reply.failure);
            co_return StytchAuthResult::failure(kMagicLinkUnreachable, StytchFailureKind::serviceUnavailable);
        }
        const auto object = reply.object();
        if (reply.status == 200) {
            if (!object) {
                co_return StytchAuthResult::failure(kMagicLinkUnreachable, StytchFailureKind::serviceUnavailable);
            }
            // As with a password, the credentials are stored before success is reported.
            co_await storeSignInCredentials(*object);
            co_return StytchAuthResult::succeeded(*object);
        }
        if (!object && !unavailableStatus(reply.status)) {
            co_return StytchAuthResult::failure(QStringLiteral("Magic link authentication failed"),
                                                StytchFailureKind::rejection);
        }
        // firstText also copes with an absent object, so a 503 with an HTML page gives the fixed
        // text and serviceUnavailable.
        co_return StytchAuthResult::failure(
            firstText(object, {"error_message", "error"}).value_or(QStringLiteral("Magic link authentication failed")),
            unavailableStatus(reply.status) ? StytchFailureKind::serviceUnavailable : StytchFailureKind::rejection);
    } catch (const std::exception& e) {
        // The preference reads are inside the try as well, so a failure there ends in the same
        // result as a lost connection.
        log().w(QStringLiteral("Secure link completion failed: "), e);
        co_return StytchAuthResult::failure(kMagicLinkUnreachable, StytchFailureKind::serviceUnavailable);
    }
}

QCoro::Task<StytchAuthResult> StytchApiClient::redeemOauthCode(QString code, QString codeVerifier,
                                                               std::function<bool()> stillWanted) {
    const QString unreachable = QString::fromLatin1(kUnreachableSignInText);
    try {
        AuthJson body = AuthJson::object();
        body["code"] = code.toStdString();
        body["code_verifier"] = codeVerifier.toStdString();
        const Reply reply = co_await send("POST", QUrl(apiBase_ + QStringLiteral("/auth/oauth/redeem")), body);
        if (!reply.answered()) {
            log().w(QStringLiteral("Social sign-in redeem failed: "), *reply.failure);
            co_return StytchAuthResult::failure(unreachable, StytchFailureKind::serviceUnavailable);
        }
        const auto object = reply.object();
        if (reply.status == 200 && object) {
            // The question is put after the answer has arrived, because the sign-in can be
            // abandoned while the request runs. An empty stillWanted means the credentials are
            // always stored.
            if (!stillWanted || stillWanted()) {
                co_await storeSignInCredentials(*object);
            } else {
                log().w(QStringLiteral("Social sign-in redeemed after it was abandoned; its credentials are not stored"));
            }
            // An abandoned sign-in still returns success here, so the caller must check for itself
            // whether the result is wanted.
            co_return StytchAuthResult::succeeded(*object);
        }
        // Only a 400 that names invalid_grant is a refusal of the code. A missing error_type is an
        // empty optional, which never equals the text, so it goes on to the general failure below.
        if (reply.status == 400 && object && jsonTextMember(*object, "error_type") == QStringLiteral("invalid_grant")) {
            log().w(QStringLiteral("Social sign-in code was not accepted"));
            co_return StytchAuthResult::failure(jsonTextMember(*object, "error").value_or(unreachable),
                                                StytchFailureKind::rejection);
        }
        log().w(QStringLiteral("Social sign-in redeem failed: %1").arg(reply.status));
        // This takes every other answer, including a 200 whose body is not an object.
        co_return StytchAuthResult::failure(unreachable, StytchFailureKind::serviceUnavailable);
    } catch (const std::exception& e) {
        log().w(QStringLiteral("Social sign-in redeem failed: "), e);
        co_return StytchAuthResult::failure(unreachable, StytchFailureKind::serviceUnavailable);
    }
}

}  // namespace tressel
