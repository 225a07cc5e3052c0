// The identity side of the server: session validation and sign-out, the
// identity relay's session check and secure links, sign-in discovery, the
// e-mail verification code, terms acceptance, the session PIN and the audit
// entry of a terms decline.
#include "identity_routes.h"

#include "http_server_compat.h"
#include "server_crypto.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QHttpServerResponse>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <cstdio>

namespace tressel::server {

namespace {

// The stored PIN record holds salt and digest but not this count. Changing the number makes every
// PIN already stored fail to match.
constexpr int kPinIterations = 100000;
constexpr qint64 kMagicLinkSeconds = 15 * 60;

// The flush makes the line visible at once, even when the output goes to a pipe or file, where it
// would otherwise wait in the buffer. Whoever needs a printed code reads it from there.
void printLine(const QString& line) {
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Accepts "--config path" and "--config=path"; the first one found wins. Argument 0 is the program
// and is skipped, and a "--config" with nothing after it is ignored. The 9 is the length of
// "--config=".
QString configPathFromArguments() {
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--config") && i + 1 < args.size()) {
            return args[i + 1];
        }
        if (args[i].startsWith(QLatin1String("--config="))) {
            return args[i].mid(9);
        }
    }
    return QString();
}

// Starts from the defaults of IdentitySettings and overwrites what the "identity" object of the
// configuration names. With no path, an unreadable file, malformed JSON or no such object, the
// defaults are returned as they are.
IdentitySettings loadIdentitySettings() {
    IdentitySettings settings;
    const QString path = configPathFromArguments();
    if (path.isEmpty()) {
        return settings;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return settings;  // the main configuration reader reports an unreadable file
    }
    // With exceptions switched off, malformed text gives a discarded value, which is not an object
    // and so ends in the early return below.
    const Json root = Json::parse(file.readAll().toStdString(), nullptr, false);
    if (!root.is_object() || !root.contains("identity") || !root["identity"].is_object()) {
        return settings;
    }
    const Json& identity = root["identity"];
    for (const Json& entry : identity.value("sso", Json::array())) {
        // Domains are stored trimmed and in lower case because discover and ssoAuthorizeSubmit
        // compare them with lower-case input. An entry without a domain is skipped.
        const QString domain = jsonText(entry.value("domain", Json())).trimmed().toLower();
        const QString id = jsonText(entry.value("provider_public_id", Json())).trimmed();
        if (!domain.isEmpty()) {
            settings.ssoProviderByDomain.insert(domain, id);
        }
    }
    if (identity.contains("social_providers") && identity["social_providers"].is_array()) {
        // A configured list replaces the default providers instead of adding to them, so an empty
        // array offers none.
        settings.socialProviders.clear();
        for (const Json& p : identity["social_providers"]) {
            settings.socialProviders << jsonText(p);
        }
    }
    // A key that is absent keeps the default already in the settings; the same holds for the
    // limits read further down.
    settings.pinLeaseSeconds = identity.value("pin_lease_seconds", settings.pinLeaseSeconds);
    const Json setupLeases = identity.value("pin_setup_lease_seconds", Json::object());
    if (setupLeases.is_object()) {
        for (auto it = setupLeases.begin(); it != setupLeases.end(); ++it) {
            // Only whole numbers above zero are taken. An entry of 0, 1.5 or "60" is passed over,
            // and pinCreate then uses the general lease for that address. The key is normalised
            // the same way pinCreate normalises the address it looks up.
            if (it.value().is_number_integer() && it.value().get<qint64>() > 0) {
                settings.pinSetupLeaseByEmail.insert(QString::fromStdString(it.key()).trimmed().toLower(),
                                                     it.value().get<qint64>());
            }
        }
    }
    settings.pinMaxAttempts = identity.value("pin_max_attempts", settings.pinMaxAttempts);
    settings.verificationCodeSeconds = identity.value("verification_code_seconds", settings.verificationCodeSeconds);
    settings.verificationMaxAttempts = identity.value("verification_max_attempts", settings.verificationMaxAttempts);
    settings.verificationMaxSends = identity.value("verification_max_sends", settings.verificationMaxSends);
    settings.verificationWindowSeconds = identity.value("verification_window_seconds", settings.verificationWindowSeconds);
    return settings;
}

QString sixDigits() {
    // Uniform over 000000..999999: draws at or above the largest multiple
    // of a million are drawn again.
    const quint32 limit = 4294000000u;
    // The limit is 4294 times a million. Without the redraw, the 967296 values above it would make
    // the codes 000000 to 967295 slightly more likely than the rest.
    quint32 value = 0;
    do {
        const QByteArray bytes = randomBytes(4);
        // The cast to quint8 comes first because char may be signed: a byte of 0x80 or more would
        // otherwise be sign-extended and overwrite the higher bits.
        value = (quint32(quint8(bytes[0])) << 24) | (quint32(quint8(bytes[1])) << 16) |
                (quint32(quint8(bytes[2])) << 8) | quint32(quint8(bytes[3]));
    } while (value >= limit);
    // Leading zeros are kept, so a draw of 1000042 gives "000042" and the code always has six
    // characters.
    return QStringLiteral("%1").arg(value % 1000000u, 6, 10, QLatin1Char('0'));
}

// Setting and checking a PIN both go through here, which keeps the iteration count the same on
// both sides.
QString pinDigest(const QString& pin, const QByteArray& salt) { return passwordDigest(pin, salt, kPinIterations); }

// Compares with the ASCII digits directly, so digits of other scripts are refused even though
// Unicode classes them as digits.
bool plausiblePin(const QString& pin) {
    if (pin.size() != 4) {
        return false;
    }
    for (const QChar c : pin) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return false;
        }
    }
    return true;
}

// Starts the lease afresh from now; time left on an earlier one is not added. The stored text and
// the text sent to the client are the same string, so both hold the same end time. Without an
// explicit length the configured lease applies, as in pinAuthenticate; pinCreate passes its own.
Json leaseAnswer(ServerContext& ctx, const Account& account, qint64 seconds = identitySettings().pinLeaseSeconds) {
    const QString until = ctx.isoTime(ctx.now() + seconds);
    ctx.exec(QStringLiteral("UPDATE accounts SET pin_valid_until = ? WHERE id = ?"), {until, account.id});
    Json answer = Json::object();
    answer["message"] = "PIN accepted";
    answer["pin_valid_until"] = until.toStdString();
    return answer;
}

// ---- session ----

Reply validate(ServerContext& ctx, const QHttpServerRequest& request) {
    const Account account = ctx.requireAccount(request);
    Json answer = Json::object();
    answer["valid"] = true;
    answer["user"] = ctx.userJson(account);
    return Reply{200, answer};
}

// The client signs out with whatever bearer it holds: the server's access
// token, or the identity session's token while no access token is stored.
Reply logout(ServerContext& ctx, const QHttpServerRequest& request) {
    const QByteArray header = request.value("Authorization").trimmed();
    // Skips the 7 characters of "Bearer ". A header without that exact prefix leaves the bearer
    // empty, and requireAccount then decides about the request.
    const QString bearer = header.startsWith("Bearer ") ? QString::fromLatin1(header.mid(7).trimmed()) : QString();
    // The session token is tried first because requireAccount, the fallback, handles the ordinary
    // access token. Either way the sign-out applies to the account, not just to the token
    // presented.
    const auto bySession = ctx.accountForToken(bearer, QStringLiteral("session"));
    const Account account = bySession ? *bySession : ctx.requireAccount(request);
    ctx.endSignIns(account.id);
    // The PIN lease belongs to the sign-in it was granted in: the next
    // sign-in asks for the PIN again.
    ctx.exec(QStringLiteral("UPDATE accounts SET pin_valid_until = NULL WHERE id = ?"), {account.id});
    return Reply{200, Json{{"message", "Signed out"}}};
}

// Exchanges a session token, sent in the body and not as a bearer, for a new access and refresh
// token. The caller already holds the session, so none is issued. The error_type lets a client
// recognise a lost session without reading the message.
Reply sessionAuthenticate(ServerContext& ctx, const QHttpServerRequest& request) {
    const Json body = ServerContext::requireJsonObject(request);
    const auto account = ctx.accountForToken(textMember(body, "session_token"), QStringLiteral("session"));
    if (!account) {
        Reply r = jsonError(401, QStringLiteral("Session not found"));
        r.body["error_type"] = "session_not_found";
        return r;
    }
    const IssuedTokens tokens = ctx.issueTokens(account->id, /*withSession=*/false);
    Json answer = Json::object();
    answer["user"] = ctx.userJson(*account);
    answer["tressel_tokens"] = Json{{"access_token", tokens.accessToken.toStdString()},
                                    {"refresh_token", tokens.refreshToken.toStdString()}};
    return Reply{200, answer};
}

// ---- discovery ----

Reply discover(const QHttpServerRequest& request) {
    const QString domain = request.query().queryItemValue(QStringLiteral("domain"), QUrl::FullyDecoded).trimmed().toLower();
    // A name without a dot, such as "localhost", is refused before the lookup.
    if (domain.isEmpty() || !domain.contains(QLatin1Char('.'))) {
        return jsonError(400, QStringLiteral("A domain is required"));
    }
    const IdentitySettings& settings = identitySettings();
    Json answer = Json::object();
    // The match is exact, so a subdomain of a configured domain gets the general answer below. A
    // configured domain is told only its provider id and is not offered the social providers.
    if (settings.ssoProviderByDomain.contains(domain)) {
        answer["provider_type"] = "oidc";
        answer["provider_public_id"] = settings.ssoProviderByDomain.value(domain).toStdString();
        return Reply{200, answer};
    }
    answer["provider_type"] = "stytch";
    Json providers = Json::array();
    for (const QString& p : settings.socialProviders) {
        providers.push_back(p.toStdString());
    }
    answer["social_providers"] = providers;
    return Reply{200, answer};
}

// ---- verification code ----

// Codes sent, and wrong codes entered, for the account within the window.
int verificationEvents(ServerContext& ctx, const Account& account, const char* kind) {
    // The window slides with the clock. With a window of 3600 and a time of 10000, an event at
    // 6400 no longer counts, while one at 6401 does.
    QSqlQuery q = ctx.exec(QStringLiteral("SELECT COUNT(*) FROM verification_events WHERE account_id = ? AND kind = ? AND at > ?"),
                           {account.id, QLatin1String(kind), ctx.now() - identitySettings().verificationWindowSeconds});
    return q.next() ? q.value(0).toInt() : 0;
}

// First removes the account's events of both kinds that have left the window, using the exact
// opposite of the condition in verificationEvents, so nothing that still counts is lost. The table
// thus stays small without a separate cleanup.
void recordVerificationEvent(ServerContext& ctx, const Account& account, const char* kind) {
    ctx.exec(QStringLiteral("DELETE FROM verification_events WHERE account_id = ? AND at <= ?"),
             {account.id, ctx.now() - identitySettings().verificationWindowSeconds});
    ctx.exec(QStringLiteral("INSERT INTO verification_events(account_id, kind, at) VALUES(?, ?, ?)"),
             {account.id, QLatin1String(kind), ctx.now()});
}

Reply tooManyAttempts(ServerContext& ctx, const Account& account) {
    // The code is void; a new one may be asked for once the window has passed.
    ctx.exec(QStringLiteral("DELETE FROM verification_codes WHERE account_id = ?"), {account.id});
    // The recorded failures stay in place, so the account remains blocked until enough of them
    // have aged out of the window.
    return jsonError(429, QStringLiteral("Too many attempts. Request a new code later."));
}

// Wrong codes count against a budget per account and window that a new code
// does not reset; new codes are limited per account and window as well.
Reply verifyCode(ServerContext& ctx, const QHttpServerRequest& request) {
    const Account account = ctx.requireAccount(request);
    const Json body = ServerContext::requireJsonObject(request);
    const QString code = textMember(body, "verify_code").trimmed();
    // A repeated request after success is answered as done whatever code it carries, but it
    // receives no tokens.
    if (!account.verifiedAt.isNull()) {
        return Reply{200, Json{{"message", "User verified"}}};
    }
    const IdentitySettings& settings = identitySettings();
    // Worked out before the branches because a resend must respect it too: a new code does not buy
    // new guesses.
    const bool budgetSpent = verificationEvents(ctx, account, "failure") >= settings.verificationMaxAttempts;
    // A resend request uses the same field as a code. The marker cannot be mistaken for one, since
    // codes consist of six digits.
    if (code == QLatin1String("__RESEND__")) {
        if (budgetSpent) {
            return tooManyAttempts(ctx, account);
        }
        // Counts every code issued through issueVerificationCode within the window, so one issued
        // from outside this route uses up the same allowance.
        if (verificationEvents(ctx, account, "sent") >= settings.verificationMaxSends) {
            return jsonError(429, QStringLiteral("Too many codes were requested. Try again later."));
        }
        issueVerificationCode(ctx, account);
        return Reply{200, Json{{"message", "A new code has been sent"}}};
    }
    if (budgetSpent) {
        return tooManyAttempts(ctx, account);
    }
    QSqlQuery q = ctx.exec(QStringLiteral("SELECT code_hash, expires_at FROM verification_codes WHERE account_id = ?"),
                           {account.id});
    if (!q.next()) {
        return jsonError(400, QStringLiteral("No verification code is pending. Request a new code."));
    }
    const QByteArray stored = q.value(0).toString().toLatin1();
    const qint64 expires = q.value(1).toLongLong();
    // An expired code is removed and not recorded as a failure, so arriving late costs nothing
    // from the budget, even if the code entered was wrong.
    if (expires <= ctx.now()) {
        ctx.exec(QStringLiteral("DELETE FROM verification_codes WHERE account_id = ?"), {account.id});
        return jsonError(400, QStringLiteral("The verification code has expired. Request a new code."));
    }
    if (!constantTimeEquals(stored, sha256Hex(code.toUtf8()).toLatin1())) {
        recordVerificationEvent(ctx, account, "failure");
        // Counts again after recording, so the guess that spends the budget also voids the code.
        // With a maximum of 5, the fifth wrong code still gets this 400 and deletes the row; the
        // next request finds the budget spent and gets 429.
        if (verificationEvents(ctx, account, "failure") >= settings.verificationMaxAttempts) {
            ctx.exec(QStringLiteral("DELETE FROM verification_codes WHERE account_id = ?"), {account.id});
        }
        return jsonError(400, QStringLiteral("Invalid verification code"));
    }
    // The code is used up and the event history is cleared with it, since verification is over for
    // this account. The session token issued below lets the client go on without signing in again.
    ctx.exec(QStringLiteral("DELETE FROM verification_codes WHERE account_id = ?"), {account.id});
    ctx.exec(QStringLiteral("DELETE FROM verification_events WHERE account_id = ?"), {account.id});
    ctx.exec(QStringLiteral("UPDATE accounts SET verified_at = ? WHERE id = ?"), {ctx.isoTime(ctx.now()), account.id});
    const IssuedTokens tokens = ctx.issueTokens(account.id);
    Json answer = Json::object();
    answer["message"] = "User verified";
    answer["session_token"] = tokens.sessionToken.toStdString();
    answer["tressel_tokens"] = Json{{"access_token", tokens.accessToken.toStdString()},
                                    {"refresh_token", tokens.refreshToken.toStdString()}};
    return Reply{200, answer};
}

// ---- terms and audit ----

Reply eulaAccept(ServerContext& ctx, const QHttpServerRequest& request) {
    const Account account = ctx.requireAccount(request);
    // Called only for its check that the body is a JSON object; the content is not used.
    ServerContext::requireJsonObject(request);
    // COALESCE keeps the first acceptance time, so accepting again changes nothing.
    ctx.exec(QStringLiteral("UPDATE accounts SET eula_accepted_at = COALESCE(eula_accepted_at, ?) WHERE id = ?"),
             {ctx.isoTime(ctx.now()), account.id});
    return Reply{200, Json{{"message", "EULA accepted"}}};
}

Reply auditLog(ServerContext& ctx, const QHttpServerRequest& request) {
    const Account account = ctx.requireAccount(request);
    const Json body = ServerContext::requireJsonObject(request);
    const QString action = textMember(body, "action");
    // Only this one action is recorded, so a client cannot fill the log with entries of its own
    // naming.
    if (action != QLatin1String("eula_decline")) {
        return jsonError(400, QStringLiteral("Unknown audit action"));
    }
    // The client's texts are cut to a fixed length before they are stored, which bounds the size
    // of a row. Too long a text is shortened silently, not refused.
    ctx.exec(QStringLiteral("INSERT INTO audit_log(account_id, action, message, platform, client_version, created_at) "
                            "VALUES(?, ?, ?, ?, ?, ?)"),
             {account.id, action, textMember(body, "message").left(1000),
              textMember(body, "platform").left(100), textMember(body, "client_version").left(100),
              ctx.isoTime(ctx.now())});
    return Reply{200, Json{{"message", "Audit entry recorded"}}};
}

// ---- PIN ----

Reply pinCreate(ServerContext& ctx, const QHttpServerRequest& request) {
    const Account account = ctx.requireAccount(request);
    const Json body = ServerContext::requireJsonObject(request);
    const QString pin = textMember(body, "pin");
    if (!plausiblePin(pin)) {
        return jsonError(400, QStringLiteral("The PIN must have exactly four digits"));
    }
    // An existing PIN is not replaced here; it has to be removed through pinForgot first, which
    // also ends the sign-ins.
    if (account.hasPin) {
        return jsonError(409, QStringLiteral("A PIN is already set for this account"));
    }
    const QByteArray salt = randomBytes(16);
    // The record is the salt in hex, a "$" and the digest. Hex never contains "$", so
    // pinAuthenticate can split at the first one. The salt is new for each PIN, so equal PINs of
    // two accounts give different records.
    ctx.exec(QStringLiteral("UPDATE accounts SET pin_hash = ? WHERE id = ?"),
             {QString::fromLatin1(salt.toHex()) + QLatin1Char('$') + pinDigest(pin, salt), account.id});
    // Failures counted before this PIN existed must not reduce its attempts.
    ctx.exec(QStringLiteral("DELETE FROM pin_attempts WHERE account_id = ?"), {account.id});
    const IdentitySettings& settings = identitySettings();
    // The first lease can have its own length for particular addresses; every other address gets
    // the general one.
    return Reply{200, leaseAnswer(ctx, account,
                                  settings.pinSetupLeaseByEmail.value(account.email.trimmed().toLower(),
                                                                      settings.pinLeaseSeconds))};
}

Reply pinAuthenticate(ServerContext& ctx, const QHttpServerRequest& request) {
    const Account account = ctx.requireAccount(request);
    const Json body = ServerContext::requireJsonObject(request);
    const QString pin = textMember(body, "pin");
    QSqlQuery stored = ctx.exec(QStringLiteral("SELECT pin_hash FROM accounts WHERE id = ?"), {account.id});
    // A missing row and a NULL pin_hash both end up as an empty record, which means that no PIN is
    // set.
    const QString record = stored.next() ? stored.value(0).toString() : QString();
    if (record.isEmpty()) {
        return jsonError(400, QStringLiteral("No PIN is set for this account"));
    }
    QSqlQuery attempts = ctx.exec(QStringLiteral("SELECT failures FROM pin_attempts WHERE account_id = ?"), {account.id});
    const int failures = attempts.next() ? attempts.value(0).toInt() : 0;
    const int limit = identitySettings().pinMaxAttempts;
    // Tested before the PIN is compared, so a locked account is refused even with the right PIN.
    // The count does not expire with time; pinForgot clears it.
    if (failures >= limit) {
        return jsonError(423, QStringLiteral("Too many incorrect PIN attempts. The PIN is locked; use Forgot PIN to reset it."));
    }
    const QByteArray salt = QByteArray::fromHex(record.section(QLatin1Char('$'), 0, 0).toLatin1());
    const QByteArray digest = record.section(QLatin1Char('$'), 1).toLatin1();
    // Input that is not four digits counts as a failed attempt too, but is turned down before the
    // costly digest is computed.
    if (!plausiblePin(pin) || !constantTimeEquals(digest, pinDigest(pin, salt).toLatin1())) {
        // The first failure creates the row with 1 and later ones add to it. The addition happens
        // inside the statement and does not rely on the count read earlier.
        ctx.exec(QStringLiteral("INSERT INTO pin_attempts(account_id, failures) VALUES(?, 1) "
                                "ON CONFLICT(account_id) DO UPDATE SET failures = failures + 1"),
                 {account.id});
        // The count was read before this failure was added, hence the extra 1. With a limit of 5
        // and 3 earlier failures, 5 - 3 - 1 leaves 1 attempt; with 4 earlier ones it leaves 0 and
        // the PIN is reported as locked.
        const int left = limit - failures - 1;
        if (left <= 0) {
            return jsonError(423, QStringLiteral("Too many incorrect PIN attempts. The PIN is locked; use Forgot PIN to reset it."));
        }
        return jsonError(400, QStringLiteral("Incorrect PIN. %1 attempt(s) left.").arg(left));
    }
    // A correct PIN clears the count, so only failures in an unbroken row lead to the lock.
    ctx.exec(QStringLiteral("DELETE FROM pin_attempts WHERE account_id = ?"), {account.id});
    return Reply{200, leaseAnswer(ctx, account)};
}

// A forgotten PIN ends every session of the account and removes the PIN:
// the user signs in again with the password and sets a new one.
Reply pinForgot(ServerContext& ctx, const QHttpServerRequest& request) {
    const Account account = ctx.requireAccount(request);
    // Hash and lease go together: a lease left standing would outlive the PIN it was granted for.
    ctx.exec(QStringLiteral("UPDATE accounts SET pin_hash = NULL, pin_valid_until = NULL WHERE id = ?"), {account.id});
    ctx.exec(QStringLiteral("DELETE FROM pin_attempts WHERE account_id = ?"), {account.id});
    // This includes the sign-in that made the request, so the client cannot continue with the
    // tokens it holds.
    ctx.endSignIns(account.id);
    return Reply{200, Json{{"message", "Your PIN was reset. Sign in again to set a new PIN."}}};
}

// ---- secure links ----

// Stands in for the e-mail that carries a secure sign-in link: the link's
// token is printed on the console.
Reply magicLinkSend(ServerContext& ctx, const QHttpServerRequest& request) {
    const Json body = ServerContext::requireJsonObject(request);
    const QString email = textMember(body, "email").trimmed().toLower();
    const auto account = ctx.accountByEmail(email);
    if (account) {
        const QString token = newToken();
        // Only the hash of the token is stored, so the printed line is the one place where the
        // token can be read. Each request adds a row of its own and leaves earlier links as they
        // are.
        ctx.exec(QStringLiteral("INSERT INTO magic_links(token_hash, email, challenge, expires_at) VALUES(?, ?, ?, ?)"),
                 {sha256Hex(token.toUtf8()), account->email, textMember(body, "code_challenge"),
                  ctx.now() + kMagicLinkSeconds});
        printLine(QStringLiteral("secure link for %1: %2").arg(account->email, token));
    }
    // The same answer whether or not the address has an account.
    return Reply{200, Json{{"message", "If the address has an account, a secure link has been sent"}}};
}

Reply magicLinkAuthenticate(ServerContext& ctx, const QHttpServerRequest& request) {
    const Json body = ServerContext::requireJsonObject(request);
    const QString token = textMember(body, "token");
    const QString hash = sha256Hex(token.toUtf8());
    QSqlQuery q = ctx.exec(QStringLiteral("SELECT email, challenge, expires_at FROM magic_links WHERE token_hash = ?"), {hash});
    // The same message covers an unknown and an already used token, because a used link's row is
    // gone and the two look alike here.
    if (token.isEmpty() || !q.next()) {
        return jsonError(401, QStringLiteral("The secure link is not valid or has already been used"));
    }
    const QString email = q.value(0).toString();
    const QString challenge = q.value(1).toString();
    const qint64 expires = q.value(2).toLongLong();
    // The row is removed before the checks below, so none of their early returns can skip the
    // removal. The values needed were copied out beforehand.
    ctx.exec(QStringLiteral("DELETE FROM magic_links WHERE token_hash = ?"), {hash});
    if (expires <= ctx.now()) {
        return jsonError(401, QStringLiteral("The secure link has expired"));
    }
    const QString given = textMember(body, "email").trimmed().toLower();
    // The address is optional in the request; when given, it must be the one the link was sent to.
    if (!given.isEmpty() && given != email) {
        return jsonError(401, QStringLiteral("The secure link is not valid or has already been used"));
    }
    // A link stored with an empty challenge is redeemed by its token alone. Otherwise the caller
    // must present the verifier whose unpadded base64url SHA-256 equals the challenge, which ties
    // the link to the client that asked for it.
    if (!challenge.isEmpty()) {
        const QString verifier = textMember(body, "code_verifier");
        const QString computed = QString::fromLatin1(
            QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        if (!constantTimeEquals(computed.toLatin1(), challenge.toLatin1())) {
            return jsonError(401, QStringLiteral("The secure link was opened on another device"));
        }
    }
    // The link is stored by address, not by account id, so the account has to be looked up again
    // and may have disappeared since the sending.
    const auto account = ctx.accountByEmail(email);
    if (!account) {
        return jsonError(401, QStringLiteral("The secure link is not valid or has already been used"));
    }
    // Opening the link shows that the user receives mail at this address, so it also verifies the
    // account. An earlier verification time is kept.
    if (account->verifiedAt.isNull()) {
        ctx.exec(QStringLiteral("UPDATE accounts SET verified_at = ? WHERE id = ?"), {ctx.isoTime(ctx.now()), account->id});
    }
    // Reads the account again because the copy held here predates the update of verified_at.
    return Reply{200, identitySignInAnswer(ctx, *ctx.accountById(account->id))};
}

}  // namespace

// The configuration is read on the first call and kept for the life of the process, so a changed
// file takes effect only after a restart. The first call needs an existing QCoreApplication, whose
// arguments name the file.
const IdentitySettings& identitySettings() {
    static const IdentitySettings settings = loadIdentitySettings();
    return settings;
}

// Each call issues a new set of tokens, session token included, so it belongs at the end of a
// successful sign-in. oauthRedeem and magicLinkAuthenticate share it and so answer in the same
// shape.
Json identitySignInAnswer(ServerContext& ctx, const Account& account) {
    const IssuedTokens tokens = ctx.issueTokens(account.id);
    Json answer = Json::object();
    answer["stytch_session"] = Json{{"session_token", tokens.sessionToken.toStdString()}};
    Json user = ctx.userJson(account);
    // The comparison is case-sensitive and expects the address in lower case, as
    // findOrCreateVerifiedAccount stores it.
    user["apple_private_relay"] = account.email.endsWith(QLatin1String("@privaterelay.appleid.com"));
    answer["user"] = user;
    answer["tressel_tokens"] = Json{{"access_token", tokens.accessToken.toStdString()},
                                    {"refresh_token", tokens.refreshToken.toStdString()}};
    return answer;
}

// Marks the address as verified without any check of its own, so callers must have established
// first that the user owns it. Accounts are matched by the trimmed, lower-case address, which
// keeps two spellings from becoming two accounts.
Account findOrCreateVerifiedAccount(ServerContext& ctx, const QString& email) {
    const QString address = email.trimmed().toLower();
    if (auto existing = ctx.accountByEmail(address)) {
        if (existing->verifiedAt.isNull()) {
            ctx.exec(QStringLiteral("UPDATE accounts SET verified_at = ? WHERE id = ?"),
                     {ctx.isoTime(ctx.now()), existing->id});
            // Reloaded so that the caller sees the verification time just written; the copy in
            // hand still has none.
            return *ctx.accountById(existing->id);
        }
        return *existing;
    }
    // No password: such an account signs in only through its browser sign-in.
    ctx.exec(QStringLiteral("INSERT INTO accounts(email, password_hash, password_salt, created_at, verified_at) "
                            "VALUES(?, '', '', ?, ?)"),
             {address, ctx.isoTime(ctx.now()), ctx.isoTime(ctx.now())});
    // Read back to obtain the id the database assigned, which the token calls need.
    return *ctx.accountByEmail(address);
}

// An account has at most one pending code, and a new one replaces its hash and expiry, so an older
// code stops working at once. Wrong guesses are counted in verification_events, not in this row,
// and therefore survive the replacement.
void issueVerificationCode(ServerContext& ctx, const Account& account) {
    const QString code = sixDigits();
    ctx.exec(QStringLiteral("INSERT INTO verification_codes(account_id, code_hash, expires_at, attempts) VALUES(?, ?, ?, 0) "
                            "ON CONFLICT(account_id) DO UPDATE SET code_hash = excluded.code_hash, "
                            "expires_at = excluded.expires_at"),
             {account.id, sha256Hex(code.toUtf8()), ctx.now() + identitySettings().verificationCodeSeconds});
    // Recorded here and not in the route, so that no caller can issue a code without it counting
    // towards the send limit.
    recordVerificationEvent(ctx, account, "sent");
    printLine(QStringLiteral("verification code for %1: %2").arg(account.email, code));
}

void createIdentitySchema(ServerContext& ctx) {
    // The primary keys on account_id do more than index: the ON CONFLICT(account_id) clauses for
    // codes and PIN attempts need them. IF NOT EXISTS allows this to run at every start, but it
    // does not change a table that already exists, so a new column needs a statement of its own.
    const char* const statements[] = {
        "CREATE TABLE IF NOT EXISTS verification_codes(account_id INTEGER PRIMARY KEY, code_hash TEXT NOT NULL, "
        "expires_at INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0)",
        "CREATE TABLE IF NOT EXISTS verification_events(account_id INTEGER NOT NULL, kind TEXT NOT NULL, "
        "at INTEGER NOT NULL)",
        "CREATE TABLE IF NOT EXISTS pin_attempts(account_id INTEGER PRIMARY KEY, failures INTEGER NOT NULL DEFAULT 0)",
        "CREATE TABLE IF NOT EXISTS audit_log(id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL, action TEXT NOT NULL, "
        "message TEXT, platform TEXT, client_version TEXT, created_at TEXT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS magic_links(token_hash TEXT PRIMARY KEY, email TEXT NOT NULL, challenge TEXT, "
        "expires_at INTEGER NOT NULL)",
        "CREATE TABLE IF NOT EXISTS oauth_codes(code_hash TEXT PRIMARY KEY, email TEXT NOT NULL, provider TEXT NOT NULL, "
        "challenge TEXT NOT NULL, expires_at INTEGER NOT NULL)",
    };
    for (const char* s : statements) {
        ctx.exec(QString::fromLatin1(s));
    }
}

// Compares the parsed parts one by one, since a test on the beginning of the text would also
// accept longer hosts or paths. A port of -1 means none was given. A query is allowed, but a
// fragment is not, because redirectWith adds its own.
bool acceptableReturnLink(const QString& link) {
    const QUrl url(link, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("tresselapp") && url.host() == QLatin1String("sso-complete") &&
           url.userInfo().isEmpty() && url.port() == -1 && (url.path().isEmpty() || url.path() == QLatin1String("/")) &&
           !url.hasFragment();
}

void registerIdentityRoutes(QHttpServer& server, ServerContext& context) {
    // Comes before the routes are added, so the tables exist by the time a handler can use them.
    createIdentitySchema(context);
    // Called for its side effect: the configuration is loaded at startup and not during the first
    // request that needs it.
    identitySettings();
    using M = QHttpServerRequest::Method;
    const QString api = QLatin1String(kApiPrefix);
    // The handlers hold a reference to the context, which must therefore outlive the server. Only
    // discover does without it, as it answers from the settings alone.
    addJsonRoute(server, context, api + "/auth/validate", M::Post, [&context](const auto& r) { return validate(context, r); });
    addJsonRoute(server, context, api + "/logout", M::Post, [&context](const auto& r) { return logout(context, r); });
    addJsonRoute(server, context, api + "/stytch/session/authenticate", M::Post,
                 [&context](const auto& r) { return sessionAuthenticate(context, r); });
    addJsonRoute(server, context, api + "/auth/discover", M::Get, [](const auto& r) { return discover(r); });
    addJsonRoute(server, context, api + "/verify_code", M::Post, [&context](const auto& r) { return verifyCode(context, r); });
    addJsonRoute(server, context, api + "/auth/eula/accept", M::Post, [&context](const auto& r) { return eulaAccept(context, r); });
    addJsonRoute(server, context, api + "/audit_log/create", M::Post, [&context](const auto& r) { return auditLog(context, r); });
    addJsonRoute(server, context, api + "/auth/pin/create", M::Post, [&context](const auto& r) { return pinCreate(context, r); });
    addJsonRoute(server, context, api + "/auth/pin/authenticate", M::Post,
                 [&context](const auto& r) { return pinAuthenticate(context, r); });
    addJsonRoute(server, context, api + "/auth/pin/forgot", M::Post, [&context](const auto& r) { return pinForgot(context, r); });
    addJsonRoute(server, context, api + "/stytch/magic_link/send", M::Post,
                 [&context](const auto& r) { return magicLinkSend(context, r); });
    addJsonRoute(server, context, api + "/stytch/magic_link/authenticate", M::Post,
                 [&context](const auto& r) { return magicLinkAuthenticate(context, r); });
}

}  // namespace tressel::server
