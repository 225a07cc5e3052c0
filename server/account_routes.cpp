// Accounts and the tokens the server issues: password registration and
// sign-in (the identity relay's answer shape) and the token refresh.
#include "identity_routes.h"
#include "server_context.h"
#include "server_crypto.h"

#include <QRegularExpression>

namespace tressel::server {

namespace {

// Registration and sign-in must use the same count. It is not stored with the account, so changing
// it would make every password hash already stored fail to match.
constexpr int kPasswordIterations = 100000;
// Counted in QString's UTF-16 units and checked at registration only; sign-in just compares
// digests.
constexpr int kMinimumPasswordLength = 8;

// The whole text must match: one "@", no white space, and a domain of at least two labels, so
// "mail.example" passes as a domain and "localhost" does not.
bool plausibleAddress(const QString& email) {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[^@\\s]+@[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+")));
    return email.size() <= 254 && plainAddressCharacters(email) && pattern.match(email).hasMatch();
}

// Each call issues new tokens for the account, so callers reach it only after their checks have
// passed. Registration and sign-in share it and therefore answer in the same shape.
Json signInAnswer(ServerContext& ctx, const Account& account) {
    const IssuedTokens tokens = ctx.issueTokens(account.id);
    Json answer = Json::object();
    answer["stytch_session"] = Json{{"session_token", tokens.sessionToken.toStdString()}};
    answer["user"] = ctx.userJson(account);
    answer["tressel_tokens"] = Json{{"access_token", tokens.accessToken.toStdString()},
                                    {"refresh_token", tokens.refreshToken.toStdString()}};
    return answer;
}

Reply registerAccount(ServerContext& ctx, const QHttpServerRequest& request) {
    const Json body = ServerContext::requireJsonObject(request);
    // Trimmed and lowercased here just as in `authenticate`, so that an address typed in another
    // case finds the same account. The password is taken exactly as sent.
    const QString email = textMember(body, "email").trimmed().toLower();
    const QString password = textMember(body, "password");
    if (!plausibleAddress(email)) {
        return jsonError(400, QStringLiteral("Please enter a valid email address"));
    }
    if (password.size() < kMinimumPasswordLength) {
        return jsonError(400, QStringLiteral("The password must have at least %1 characters").arg(kMinimumPasswordLength));
    }
    // Looked up before the insert so that a taken address gets a 409 with an `error_type` the
    // client can tell apart.
    if (ctx.accountByEmail(email)) {
        Reply r = jsonError(409, QStringLiteral("An account with this email already exists"));
        r.body["error_type"] = "duplicate_email";
        return r;
    }
    // Each account gets its own 16 random bytes, stored as 32 hex digits that `authenticate` turns
    // back into the same bytes.
    const QByteArray salt = randomBytes(16);
    ctx.exec(QStringLiteral("INSERT INTO accounts(email, password_hash, password_salt, created_at) VALUES(?, ?, ?, ?)"),
             {email, passwordDigest(password, salt, kPasswordIterations), QString::fromLatin1(salt.toHex()),
              ctx.isoTime(ctx.now())});
    // Read back because the verification code and the answer need the stored account, including
    // its id.
    const auto account = ctx.accountByEmail(email);
    // The new account's verification code is stored with it, in the same write.
    issueVerificationCode(ctx, *account);
    return Reply{200, signInAnswer(ctx, *account)};
}

// The checks run in a fixed order: single sign-on domain (403), unknown address (404), wrong
// password (401). Tokens are issued only after all three.
Reply authenticate(ServerContext& ctx, const QHttpServerRequest& request) {
    const Json body = ServerContext::requireJsonObject(request);
    const QString email = textMember(body, "email").trimmed().toLower();
    const QString password = textMember(body, "password");
    // An organisation that signs in through single sign-on does not use passwords: refused before any token exists.
    const QString domain = email.section(QLatin1Char('@'), 1);
    const auto& sso = identitySettings().ssoProviderByDomain;
    // The domain is everything after the first "@", already in lower case, so the keys of the map
    // must be lower case too. Without an "@" it is empty and the request goes on to the account
    // lookup.
    if (!domain.isEmpty() && sso.contains(domain)) {
        Reply r = jsonError(403, QStringLiteral("Your organization signs in with single sign-on"));
        r.body["error_type"] = "sso_required";
        r.body["provider_public_id"] = sso.value(domain).toStdString();
        return r;
    }
    QSqlQuery q = ctx.exec(QStringLiteral("SELECT id, password_hash, password_salt FROM accounts WHERE email = ?"), {email});
    if (!q.next()) {
        Reply r = jsonError(404, QStringLiteral("No account uses this email"));
        r.body["error_type"] = "email_not_found";
        return r;
    }
    const qint64 id = q.value(0).toLongLong();
    const QByteArray stored = q.value(1).toString().toLatin1();
    const QByteArray salt = QByteArray::fromHex(q.value(2).toString().toLatin1());
    // The digest is computed again from the given password with the account's own salt, then
    // compared as text with the stored one.
    if (!constantTimeEquals(stored, passwordDigest(password, salt, kPasswordIterations).toLatin1())) {
        Reply r = jsonError(401, QStringLiteral("Incorrect email or password"));
        r.body["error_type"] = "invalid_credentials";
        return r;
    }
    // The query above fetched only the password columns, so the full account is loaded by id for
    // the answer.
    return Reply{200, signInAnswer(ctx, *ctx.accountById(id))};
}

// A refresh token is used once: each refresh hands out a new pair and ends
// the old access token; a spent refresh token presented again ends the sign-in.
Reply refreshTokens(ServerContext& ctx, const QHttpServerRequest& request) {
    const Json body = ServerContext::requireJsonObject(request);
    // Checked before the rotation, so that a request with the wrong grant type does not use up its
    // refresh token.
    if (textMember(body, "grant_type") != QLatin1String("refresh_token")) {
        return jsonError(400, QStringLiteral("\"grant_type\" must be \"refresh_token\""));
    }
    // From here the presented token is spent; the client has to keep the new refresh token from
    // this answer for its next refresh.
    const auto rotated = ctx.rotateRefreshToken(textMember(body, "refresh_token"));
    if (!rotated) {
        return jsonError(401, QStringLiteral("Refresh token not accepted; please sign in again"));
    }
    const IssuedTokens& tokens = rotated->second;
    Json answer = Json::object();
    answer["access_token"] = tokens.accessToken.toStdString();
    answer["refresh_token"] = tokens.refreshToken.toStdString();
    answer["token_type"] = "Bearer";
    // The lifetime of the access token in seconds, not a point in time.
    answer["expires_in"] = ctx.config().accessTokenSeconds;
    return Reply{200, answer};
}

}  // namespace

// The handlers hold `context` by reference, so it must outlive the routes registered on `server`.
void registerAccountRoutes(QHttpServer& server, ServerContext& context) {
    using M = QHttpServerRequest::Method;
    const QString api = QLatin1String(kApiPrefix);
    addJsonRoute(server, context, api + "/stytch/register", M::Post, [&context](const auto& r) { return registerAccount(context, r); });
    addJsonRoute(server, context, api + "/stytch/authenticate", M::Post, [&context](const auto& r) { return authenticate(context, r); });
    addJsonRoute(server, context, api + "/auth/token-refresh", M::Post, [&context](const auto& r) { return refreshTokens(context, r); });
}

}  // namespace tressel::server
