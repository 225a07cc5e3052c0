/*
 * Gives route handlers their common ground: configuration, database statements, sign-in tokens,
 * and the turning of results and exceptions into JSON replies. addJsonRoute wraps a handler in
 * stored(), which opens a transaction, runs the handler through guarded() and commits unless the
 * status is 500 or above. Notifications raised meanwhile are held back until the commit. Tokens
 * are stored as hashes and grouped by a family that a refresh passes on, so one reused refresh
 * token can end a whole sign-in. createSchema must run before the other methods use its tables.
 */
#include "server_context.h"

#include "server_crypto.h"

#include "foundation/bounded_json.h"

#include <QDateTime>
#include <QFile>
#include <QSqlError>
#include <QTextStream>
#include <QTimeZone>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <type_traits>

namespace tressel::server {

namespace {

// readAccount reads these by position, so a column added or moved here must be changed there too.
const char* const kAccountColumns = "id, email, verified_at, eula_accepted_at, pin_hash, pin_valid_until";

// The query must already stand on a row. The PIN's hash stays behind: the account carries just
// whether there is one.
Account readAccount(const QSqlQuery& q) {
    Account a;
    a.id = q.value(0).toLongLong();
    a.email = q.value(1).toString();
    a.verifiedAt = q.value(2);
    a.eulaAcceptedAt = q.value(3);
    a.hasPin = !q.value(4).isNull() && !q.value(4).toString().isEmpty();
    a.pinValidUntil = q.value(5);
    return a;
}

// Keeps SQL NULL apart from an empty text, so a client can tell an unset time from a set one.
Json nullableText(const QVariant& v) {
    if (v.isNull()) {
        return nullptr;
    }
    return toJsonText(v.toString());
}

}  // namespace

Reply jsonError(int status, const QString& message) {
    Reply r;
    r.status = status;
    r.body = Json::object();
    r.body["error"] = message.toStdString();
    return r;
}

// Gives an empty text for a value of another kind instead of throwing, so callers must handle
// empty themselves. textMember is the strict counterpart.
QString jsonText(const Json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

Json toJsonText(const QString& text) { return text.toStdString(); }

// A missing member and a null both give a null text; a number, list or other kind throws a 400
// Refusal that names the member.
QString textMember(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        return QString();
    }
    if (!it->is_string()) {
        throw Refusal(jsonError(400, QStringLiteral("\"%1\" must be a text").arg(QLatin1String(name))));
    }
    return QString::fromStdString(it->get<std::string>());
}

// Missing and null count as false. Nothing is converted: 1 or "true" is refused with a 400.
bool flagMember(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        return false;
    }
    if (!it->is_boolean()) {
        throw Refusal(jsonError(400, QStringLiteral("\"%1\" must be true or false").arg(QLatin1String(name))));
    }
    return it->get<bool>();
}

// Finds characters that a reader would not see or that could change how an address is displayed,
// such as a tab, a zero-width joiner or a right-to-left mark. An ordinary space passes, so the
// form of an address has to be checked separately.
bool plainAddressCharacters(const QString& text) {
    for (const QChar c : text) {
        switch (c.category()) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_PrivateUse:
        case QChar::Other_NotAssigned:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return false;
        default:
            break;
        }
    }
    return true;
}

// An empty path gives the defaults; otherwise members of the file replace them one by one. Faults
// found here are thrown as std::runtime_error, not as a Refusal, since no request is being
// answered.
ServerConfig loadServerConfig(const QString& path) {
    ServerConfig config;
    config.featureFlags = Json{{"groups", true}, {"shortcuts", true}, {"pdf_section_redaction", true},
                               {"wrapped_files", true}, {"ingredients", true}};
    if (path.isEmpty()) {
        return config;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read the configuration file " + path.toStdString());
    }
    // Parsing with exceptions off gives a discarded value on a syntax error. That is not an object
    // either, so the next test catches both cases.
    const Json root = Json::parse(file.readAll().toStdString(), nullptr, false);
    if (!root.is_object()) {
        throw std::runtime_error("the configuration file is not a JSON object");
    }
    if (root.contains("feature_flags")) {
        if (!root["feature_flags"].is_object()) {
            throw std::runtime_error("\"feature_flags\" must be an object");
        }
        // Merged by name: a file holding {"groups": false} turns that flag off and leaves the
        // other defaults on. Names without a default are added.
        for (const auto& [name, value] : root["feature_flags"].items()) {
            config.featureFlags[name] = value;
        }
    }
    if (root.contains("groups")) {
        for (const Json& g : root["groups"]) {
            GroupInfo info;
            info.id = jsonText(g.value("id", Json()));
            info.name = jsonText(g.value("group_name", Json()));
            // Organization and members are lower-cased on loading because permission checks
            // compare them exactly with lower-cased addresses.
            info.organization = jsonText(g.value("organization", Json())).toLower();
            for (const Json& m : g.value("members", Json::array())) {
                info.members << jsonText(m).trimmed().toLower();
            }
            // jsonText gives empty for a missing or non-text value, so this also refuses an id
            // written as a number.
            if (info.id.isEmpty() || info.organization.isEmpty()) {
                throw std::runtime_error("every group needs an \"id\" and an \"organization\"");
            }
            config.groups.push_back(info);
        }
    }
    if (root.contains("app_versions")) {
        if (!root["app_versions"].is_object()) {
            throw std::runtime_error("\"app_versions\" must be an object keyed by platform");
        }
        config.appVersions = root["app_versions"];
    }
    if (root.contains("access_token_seconds")) {
        config.accessTokenSeconds = root["access_token_seconds"].get<qint64>();
    }
    if (root.contains("purge_seconds")) {
        config.purgeSeconds = root["purge_seconds"].get<qint64>();
    }
    if (root.contains("refresh_token_seconds")) {
        config.refreshTokenSeconds = root["refresh_token_seconds"].get<qint64>();
    }
    // Leaves the default when the name is absent. Both limits are inclusive, and a fraction such
    // as 30.0 is refused because it is not stored as an integer.
    const auto setting = [&root](const char* name, qint64 least, qint64 most, auto& value) {
        if (!root.contains(name)) {
            return;
        }
        const Json& v = root[name];
        if (!v.is_number_integer() || v.get<qint64>() < least || v.get<qint64>() > most) {
            throw std::runtime_error(std::string("\"") + name + "\" must be a whole number from " +
                                     std::to_string(least) + " to " + std::to_string(most));
        }
        value = static_cast<std::remove_reference_t<decltype(value)>>(v.get<qint64>());
    };
    // Zero is allowed: repeatedRefresh then answers a repeat within the same second and no later,
    // since it refuses when the elapsed time is greater than the grace.
    setting("refresh_grace_seconds", 0, 3600, config.refreshGraceSeconds);
    setting("socket_check_seconds", 1, 3600, config.socketCheckSeconds);
    setting("request_seconds", 1, 3600, config.requestSeconds);
    setting("connections_per_address", 1, 100000, config.connectionsPerAddress);
    setting("connections", 1, 100000, config.connections);
    // The least value, 1 MiB, equals the default of RequestGate::Bounds::largestBody, so one body
    // of that size still fits under the common cap.
    setting("buffered_body_bytes", 1 << 20, 1LL << 40, config.bufferedBodyBytes);
    setting("most_fields", 1, 65536, config.mostFields);
    return config;
}

ServerContext::ServerContext(QSqlDatabase db, QByteArray serverKey, ServerConfig config)
    : db_(std::move(db)), serverKey_(std::move(serverKey)), config_(std::move(config)) {}

// Expiry times are written and compared with this clock. Reading the system clock directly
// elsewhere would disagree with them whenever an offset is configured.
qint64 ServerContext::now() const { return QDateTime::currentSecsSinceEpoch() + config_.timeOffsetSeconds; }

// For example, 0 gives "1970-01-01T00:00:00Z".
QString ServerContext::isoTime(qint64 seconds) const {
    // Qt::UTC, not a UTC time zone object: only the former is always written with "Z".
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate);
}

namespace {

// SQLite's codes for "database or disk is full" and a disk I/O error.
constexpr int kSqliteFull = 13;
constexpr int kSqliteIoError = 10;

// SQLite keeps the primary code in the low byte: 778, a failed write, is 0x30A, and masking leaves
// 10, the I/O error. The message is searched as well, in case the driver gives no usable code. The
// `full` flag later decides between a 507 and a 500 reply.
StorageFailure storageFailure(const char* what, const QSqlError& error) {
    const int code = error.nativeErrorCode().toInt() & 0xff;  // the primary code of an extended one
    const bool full = code == kSqliteFull || error.text().contains(QLatin1String("disk is full"));
    std::string text = std::string(what) + ": " + error.text().toStdString();
    if (full) {
        text += " (the disk holding the database is full)";
    } else if (code == kSqliteIoError) {
        text += " (the disk holding the database could not be written)";
    }
    return StorageFailure(text, full);
}

}  // namespace

// Binds the values to the "?" marks in order. A failure is thrown, so it unwinds a handler and
// stored() rolls back. The returned query stands before its first row: call next() before reading
// a value.
QSqlQuery ServerContext::exec(const QString& sql, const QVariantList& binds) {
    QSqlQuery q(db_);
    if (!q.prepare(sql)) {
        throw storageFailure("database statement failed", q.lastError());
    }
    for (const QVariant& b : binds) {
        q.addBindValue(b);
    }
    if (!q.exec()) {
        throw storageFailure("database statement failed", q.lastError());
    }
    return q;
}

// Splits the rows into multi-row INSERT statements. With 7 columns a statement takes 900 / 7 = 128
// rows, so 300 rows go in as 128, 128 and 44. Table and column names are pasted into the SQL, so
// they must be fixed names from the code. It opens no transaction itself: if a later batch fails,
// the earlier ones are undone by the caller's rollback.
void ServerContext::insertRows(const char* table, const QStringList& columns, const std::vector<QVariantList>& rows) {
    // SQLite takes at most 999 bound values per statement in its older builds.
    const int perStatement = std::max<int>(1, 900 / std::max<int>(1, static_cast<int>(columns.size())));
    const QString row = QLatin1Char('(') + QStringList(columns.size(), QStringLiteral("?")).join(QLatin1Char(',')) +
                        QLatin1Char(')');
    const QString head =
        QStringLiteral("INSERT INTO %1(%2) VALUES ").arg(QLatin1String(table), columns.join(QStringLiteral(", ")));
    const auto prepared = [&](int count) {
        auto q = std::make_unique<QSqlQuery>(db_);
        if (!q->prepare(head + QStringList(count, row).join(QLatin1Char(',')))) {
            throw storageFailure("database statement failed", q->lastError());
        }
        return q;
    };
    // Prepared at the first full batch and bound again for the following ones, so that a long list
    // does not prepare the same SQL repeatedly.
    std::unique_ptr<QSqlQuery> full;
    for (std::size_t start = 0; start < rows.size(); start += static_cast<std::size_t>(perStatement)) {
        const int count = static_cast<int>(std::min<std::size_t>(perStatement, rows.size() - start));
        // Owns the statement of a shorter final batch; it is declared outside the expression below
        // so that the reference `q` stays valid for the whole pass.
        std::unique_ptr<QSqlQuery> last;
        if (count == perStatement && !full) {
            full = prepared(count);
        }
        QSqlQuery& q = count == perStatement ? *full : *(last = prepared(count));
        int position = 0;
        for (int r = 0; r < count; ++r) {
            const QVariantList& values = rows[start + static_cast<std::size_t>(r)];
            // Positions run on across rows, so a row that is one value short would shift the
            // values of every row after it into the wrong columns.
            if (values.size() != columns.size()) {
                throw std::logic_error("a row does not have one value per column");
            }
            for (const QVariant& value : values) {
                q.bindValue(position++, value);
            }
        }
        if (!q.exec()) {
            throw storageFailure("database statement failed", q.lastError());
        }
    }
}

// Runs a handler as one unit of work. A reply below 500 commits, refusals included, so whatever a
// handler wrote before refusing is kept; rotateRefreshToken counts on that when it deletes a
// reused token's family and returns nothing. Calls must not be nested, as SQLite does not begin a
// transaction inside another.
Reply ServerContext::stored(const std::function<Reply()>& handler) {
    if (!db_.transaction()) {
        const StorageFailure failure = storageFailure("cannot begin a database transaction", db_.lastError());
        QTextStream(stderr) << "write failed: " << failure.what() << Qt::endl;
        return storageFailureReply(failure);
    }
    inTransaction_ = true;
    heldNotifications_.clear();
    Reply reply = guarded(handler);
    inTransaction_ = false;
    std::vector<std::pair<qint64, Json>> held;
    // Taken out of the member before delivery, so a listener that raises a notification of its own
    // does not alter the list being walked. On a rollback the local list is simply dropped.
    held.swap(heldNotifications_);
    if (reply.status >= 500) {
        db_.rollback();
        return reply;
    }
    // The handler's reply may already claim success, so a failed commit replaces it. The rollback
    // is needed because SQLite can leave the transaction open after such a failure.
    if (!db_.commit()) {
        const StorageFailure failure = storageFailure("database commit failed", db_.lastError());
        QTextStream(stderr) << "write failed, nothing stored: " << failure.what() << Qt::endl;
        db_.rollback();
        return storageFailureReply(failure);
    }
    // Sent after the commit, so that a listener does not hear of an event whose row was rolled
    // back.
    for (const auto& [accountId, notification] : held) {
        notifyListener(accountId, notification);
    }
    return reply;
}

// Inside stored() the notification is queued; outside it goes straight to the listener, or nowhere
// when none is set.
void ServerContext::notifyListener(qint64 accountId, const Json& notification) {
    if (inTransaction_) {
        heldNotifications_.emplace_back(accountId, notification);
    } else if (notificationListener_) {
        notificationListener_(accountId, notification);
    }
}

namespace {

// Stores the hashes, so the clear tokens exist just in the reply being built. The rows share one
// family and one reading of the clock; a session row is written when a session token was issued.
void insertTokens(ServerContext& ctx, const IssuedTokens& t, qint64 accountId, const QString& family) {
    const qint64 n = ctx.now();
    const QString sql =
        QStringLiteral("INSERT INTO tokens(hash, account_id, kind, expires_at, family) VALUES(?, ?, ?, ?, ?)");
    ctx.exec(sql, {sha256Hex(t.accessToken.toLatin1()), accountId, QStringLiteral("access"),
                   n + ctx.config().accessTokenSeconds, family});
    ctx.exec(sql, {sha256Hex(t.refreshToken.toLatin1()), accountId, QStringLiteral("refresh"),
                   n + ctx.config().refreshTokenSeconds, family});
    if (!t.sessionToken.isEmpty()) {
        ctx.exec(sql, {sha256Hex(t.sessionToken.toLatin1()), accountId, QStringLiteral("session"),
                       n + ctx.config().sessionSeconds, family});
    }
}

// The pair a refresh handed out, answered again for the same refresh token
// within the grace while neither of its tokens was used up or ended.
std::optional<std::pair<Account, IssuedTokens>> repeatedRefresh(ServerContext& ctx, const QVariant& spentAt,
                                                                const QVariant& successor, qint64 accountId) {
    // With a grace of 60 and a token spent at 1000, a repeat at 1060 is still answered and one at
    // 1061 is not. The successor is null once the repeat was used or purgeExpired cleared it.
    if (spentAt.isNull() || successor.isNull() || ctx.now() - spentAt.toLongLong() > ctx.config().refreshGraceSeconds) {
        return std::nullopt;
    }
    const auto opened = openText(ctx.serverKey(), successor.toString());
    if (!opened) {
        return std::nullopt;
    }
    // The sealed text is the JSON that rotateRefreshToken wrote, with members "access" and
    // "refresh"; changing one side means changing the other.
    const Json pair = Json::parse(opened->toStdString(), nullptr, false);
    if (!pair.is_object() || !pair.value("access", Json()).is_string() || !pair.value("refresh", Json()).is_string()) {
        return std::nullopt;
    }
    const IssuedTokens t{jsonText(pair["access"]), jsonText(pair["refresh"]), QString()};
    // Each hash is a primary key, so a count of 2 means that both tokens are present, unspent and
    // unexpired. Once the client has traded the new refresh token, that row is spent and its
    // access token deleted, so the count drops and the call is treated as reuse.
    QSqlQuery live = ctx.exec(QStringLiteral("SELECT COUNT(*) FROM tokens WHERE spent = 0 AND expires_at > ? AND "
                                             "((hash = ? AND kind = 'access') OR (hash = ? AND kind = 'refresh'))"),
                              {ctx.now(), sha256Hex(t.accessToken.toLatin1()), sha256Hex(t.refreshToken.toLatin1())});
    if (!live.next() || live.value(0).toInt() != 2) {
        return std::nullopt;
    }
    const auto account = ctx.accountById(accountId);
    if (!account) {
        return std::nullopt;
    }
    return std::make_pair(*account, t);
}

}  // namespace

// Starts a new family for each sign-in; the last random value is a label for grouping rows and is
// not handed to the client. Without a session the third token stays empty and gets no row.
IssuedTokens ServerContext::issueTokens(qint64 accountId, bool withSession) {
    const IssuedTokens t{newToken(), newToken(), withSession ? newToken() : QString()};
    insertTokens(*this, t, accountId, newToken());
    return t;
}

// Trades a live refresh token for a new access and refresh pair. An unknown token gives nothing; a
// spent one gives the same pair once or ends the sign-in; an expired one is deleted. The spent
// case is tested before the expiry, so reuse is acted on even when the token has also run out.
std::optional<std::pair<Account, IssuedTokens>> ServerContext::rotateRefreshToken(const QString& refreshToken) {
    if (refreshToken.isEmpty()) {
        return std::nullopt;
    }
    const QString hash = sha256Hex(refreshToken.toUtf8());
    QSqlQuery q = exec(QStringLiteral("SELECT account_id, expires_at, family, spent, spent_at, successor FROM tokens "
                                      "WHERE hash = ? AND kind = 'refresh'"),
                       {hash});
    if (!q.next()) {
        return std::nullopt;
    }
    const qint64 accountId = q.value(0).toLongLong();
    const qint64 expires = q.value(1).toLongLong();
    const QString family = q.value(2).toString();
    const bool spent = q.value(3).toInt() != 0;
    if (spent) {
        // The answer of that refresh may have been lost: within the grace, and
        // while the pair it handed out is unused, the same pair is answered again.
        if (auto again = repeatedRefresh(*this, q.value(4), q.value(5), accountId)) {
            // Once: a lost answer is asked for again once; a third asking is reuse.
            exec(QStringLiteral("UPDATE tokens SET successor = NULL WHERE hash = ?"), {hash});
            return again;
        }
        // Someone holds a copy of a token that was already traded: end the
        // whole sign-in, and with it everything the token was traded for.
        exec(QStringLiteral("DELETE FROM tokens WHERE hash = ?"), {hash});
        if (!family.isEmpty()) {
            exec(QStringLiteral("DELETE FROM tokens WHERE family = ?"), {family});
        }
        // Comes after the deletes, so a listener that calls signInLive in response no longer finds
        // the rows.
        revoked();
        return std::nullopt;
    }
    // A token is expired from the very second in `expires_at`, matching the "expires_at > ?" of
    // the queries and the "<=" of purgeExpired.
    if (expires <= now()) {
        exec(QStringLiteral("DELETE FROM tokens WHERE hash = ?"), {hash});
        return std::nullopt;
    }
    const auto account = accountById(accountId);
    if (!account) {
        return std::nullopt;
    }
    // The spent token stays (until it expires) so that a reuse is noticed;
    // for the grace it keeps the pair it was traded for, sealed. A token of
    // a sign-in made before tokens were grouped (no family) joins the family
    // of the pair it is traded for, so that its reuse ends that pair too.
    const IssuedTokens t{newToken(), newToken(), QString()};
    const Json pair{{"access", t.accessToken.toStdString()}, {"refresh", t.refreshToken.toStdString()}};
    const QString lineage = family.isEmpty() ? newToken() : family;
    // Retires the access token of the previous pair. This must run before insertTokens, which adds
    // the new access token to the same family. A session token in the family stays, because the
    // kind is tested.
    if (!family.isEmpty()) {
        exec(QStringLiteral("DELETE FROM tokens WHERE family = ? AND kind = 'access'"), {family});
    }
    exec(QStringLiteral("UPDATE tokens SET spent = 1, spent_at = ?, successor = ?, family = ? WHERE hash = ?"),
         {now(), sealText(serverKey_, QString::fromStdString(pair.dump())), lineage, hash});
    insertTokens(*this, t, accountId, lineage);
    return std::make_pair(*account, t);
}

// Also removes spent refresh tokens once they expire; a reuse after that looks like an unknown
// token. Sealed successors go as soon as the grace is over. At 1061 with a grace of 60, a token
// spent at 1000 is cleared, just when repeatedRefresh would stop answering it.
void ServerContext::purgeExpired() {
    const qint64 n = now();
    exec(QStringLiteral("DELETE FROM tokens WHERE expires_at <= ?"), {n});
    exec(QStringLiteral("UPDATE tokens SET successor = NULL WHERE successor IS NOT NULL AND spent_at < ?"),
         {n - config_.refreshGraceSeconds});
    for (const char* table : {"verification_codes", "magic_links", "oauth_codes"}) {
        // createSchema does not make these tables, and a DELETE on a table that is absent would
        // throw, so each one is looked up first.
        if (db_.tables().contains(QLatin1String(table))) {
            exec(QStringLiteral("DELETE FROM %1 WHERE expires_at <= ?").arg(QLatin1String(table)), {n});
        }
    }
}

// Deletes the account's tokens of all kinds and families, the session ones included, and then
// tells the listener.
void ServerContext::endSignIns(qint64 accountId) {
    exec(QStringLiteral("DELETE FROM tokens WHERE account_id = ?"), {accountId});
    revoked();
}

// Calls the listener at once. Unlike a notification, this is not held until the transaction
// commits.
void ServerContext::revoked() {
    if (revocationListener_) {
        revocationListener_();
    }
}

// Accepts access tokens alone; a session token, which requireAccount would take, gives nothing
// here.
std::optional<ServerContext::SignIn> ServerContext::signInForAccessToken(const QString& token) {
    return liveToken(token, {QStringLiteral("access")});
}

// Tells whether an earlier sign-in still stands. With a family, any live access token of it will
// do, because a refresh replaces the token that was first presented. Without one, that exact token
// must still be live.
bool ServerContext::signInLive(const SignIn& signIn) {
    QSqlQuery q = signIn.family.isEmpty()
                      ? exec(QStringLiteral("SELECT 1 FROM tokens WHERE hash = ? AND kind = 'access' AND spent = 0 "
                                            "AND expires_at > ? AND account_id = ?"),
                             {signIn.tokenHash, now(), signIn.account.id})
                      : exec(QStringLiteral("SELECT 1 FROM tokens WHERE family = ? AND kind = 'access' AND spent = 0 "
                                            "AND expires_at > ? AND account_id = ? LIMIT 1"),
                             {signIn.family, now(), signIn.account.id});
    return q.next();
}

// The common lookup behind requireAccount, accountForToken and signInForAccessToken. It finds an
// unspent token by its hash and gives the account with the family and hash, which signInLive can
// check again later. With `consume`, the token works once.
std::optional<ServerContext::SignIn> ServerContext::liveToken(const QString& token, const QStringList& kinds,
                                                              bool consume) {
    if (token.isEmpty() || kinds.isEmpty()) {
        return std::nullopt;
    }
    const QString hash = sha256Hex(token.toUtf8());
    // One row at most: the hash is the table's key.
    QSqlQuery q = exec(QStringLiteral("SELECT account_id, expires_at, family, kind FROM tokens WHERE hash = ? AND spent = 0"),
                       {hash});
    // A token of another kind is turned down before the delete below, so presenting it in the
    // wrong place does not use it up.
    if (!q.next() || !kinds.contains(q.value(3).toString())) {
        return std::nullopt;
    }
    const qint64 accountId = q.value(0).toLongLong();
    const bool expired = q.value(1).toLongLong() <= now();
    const QString family = q.value(2).toString();
    // Deletes before looking at the expiry, so an expired token is cleared away too. Within
    // stored(), the delete is undone if the reply ends up at 500 or above.
    if (consume) {
        exec(QStringLiteral("DELETE FROM tokens WHERE hash = ?"), {hash});
    }
    if (expired) {
        return std::nullopt;
    }
    const auto account = accountById(accountId);
    if (!account) {
        return std::nullopt;
    }
    return SignIn{*account, family, hash};
}

// For callers that need the account without the rest of the sign-in; one kind is accepted per
// call.
std::optional<Account> ServerContext::accountForToken(const QString& token, const QString& kind, bool consume) {
    const auto found = liveToken(token, {kind}, consume);
    return found ? std::optional<Account>(found->account) : std::nullopt;
}

std::optional<Account> ServerContext::accountById(qint64 id) {
    QSqlQuery q = exec(QStringLiteral("SELECT %1 FROM accounts WHERE id = ?").arg(QLatin1String(kAccountColumns)), {id});
    if (!q.next()) {
        return std::nullopt;
    }
    return readAccount(q);
}

// Trims and lower-cases the argument. SQLite compares text by case here, so accounts must be
// stored with lower-case addresses to be found.
std::optional<Account> ServerContext::accountByEmail(const QString& email) {
    QSqlQuery q = exec(QStringLiteral("SELECT %1 FROM accounts WHERE email = ?").arg(QLatin1String(kAccountColumns)),
                       {email.trimmed().toLower()});
    if (!q.next()) {
        return std::nullopt;
    }
    return readAccount(q);
}

// The account as clients see it. Times that are not set appear as null, and the PIN appears as a
// yes or no.
Json ServerContext::userJson(const Account& account) const {
    Json u = Json::object();
    u["id"] = account.id;
    u["email"] = account.email.toStdString();
    u["verified_at"] = nullableText(account.verifiedAt);
    u["eula_accepted_at"] = nullableText(account.eulaAcceptedAt);
    u["has_pin"] = account.hasPin;
    u["pin_valid_until"] = nullableText(account.pinValidUntil);
    u["apple_private_relay"] = false;
    return u;
}

// Throws a 401 Refusal instead of returning nothing, so a handler can use the result directly and
// should call this before it does any work.
Account ServerContext::requireAccount(const QHttpServerRequest& request) {
    const QByteArray header = request.value("Authorization").trimmed();
    // "Bearer " is 7 characters long, which is also the offset at which the token is cut out
    // below. The scheme is compared with its case.
    if (!header.startsWith("Bearer ") || header.size() <= 7) {
        throw Refusal(jsonError(401, QStringLiteral("Sign-in required")));
    }
    // The client may hold either token: the server's access token or the identity session's.
    const QString token = QString::fromLatin1(header.mid(7).trimmed());
    const auto signIn = liveToken(token, {QStringLiteral("access"), QStringLiteral("session")});
    if (!signIn) {
        throw Refusal(jsonError(401, QStringLiteral("Invalid or expired token")));
    }
    return signIn->account;
}

Account ServerContext::requireVerifiedAccount(const QHttpServerRequest& request) {
    Account account = requireAccount(request);
    // Reached by signed-in callers, so a missing sign-in gives 401 and an unverified address 403.
    // The "reason" lets a client tell this refusal apart without reading the message.
    if (account.verifiedAt.isNull()) {
        Reply r = jsonError(403, QStringLiteral("Please verify your email address first: enter the code we sent you"));
        r.body["reason"] = "email_not_verified";
        throw Refusal(r);
    }
    return account;
}

// Parses the body within limits on its bytes and its number of values, and throws a 400 Refusal
// otherwise. Valid JSON that is a list or a bare value is refused as well, so handlers can look
// members up by name.
Json ServerContext::requireJsonObject(const QHttpServerRequest& request) {
    std::string error;
    Json body = tressel::parseBoundedJson(request.body(), {.maxBytes = kJsonBodyLimit, .maxValues = 100000}, &error);
    if (body.is_discarded()) {
        // The reason, never the input.
        throw Refusal(jsonError(400, QStringLiteral("The request body is not acceptable JSON: %1")
                                         .arg(error.empty() ? QStringLiteral("it does not parse") : QString::fromStdString(error))));
    }
    if (!body.is_object()) {
        throw Refusal(jsonError(400, QStringLiteral("The request body must be a JSON object")));
    }
    return body;
}

// Gives a pointer into the configuration, not a copy: it must not be kept past a change to the
// group list or the life of the context. Null means no such group; with a repeated id the first
// entry wins.
const GroupInfo* ServerContext::groupById(const QString& id) const {
    for (const GroupInfo& g : config_.groups) {
        if (g.id == id) {
            return &g;
        }
    }
    return nullptr;
}

QHttpServerResponse toResponse(const Reply& reply) {
    return QHttpServerResponse(QByteArrayLiteral("application/json; charset=utf-8"),
                               QByteArray::fromStdString(reply.body.dump()),
                               static_cast<QHttpServerResponder::StatusCode>(reply.status));
}

// Both statuses are 500 or above, which makes stored() roll back, so the promise that nothing was
// saved holds for handlers run through it.
Reply storageFailureReply(const StorageFailure& failure) {
    if (failure.full) {
        Reply r = jsonError(507, QStringLiteral("The server's disk is full: nothing was saved. Try again once space is freed."));
        r.body["reason"] = "disk_full";
        return r;
    }
    return jsonError(500, QStringLiteral("The server could not save this: nothing was saved. Try again."));
}

// Turns whatever a handler throws into a reply. The order of the handlers matters: Json::exception
// derives from std::exception, so the general case has to come last or a value of the wrong kind
// would be answered 500 instead of 400. Details of internal errors go to stderr and not to the
// client.
Reply guarded(const std::function<Reply()>& handler) {
    try {
        return handler();
    } catch (const Refusal& refusal) {
        return refusal.reply;
    } catch (const Json::exception&) {
        return jsonError(400, QStringLiteral("The request body has a value of the wrong kind"));
    } catch (const StorageFailure& e) {
        QTextStream(stderr) << "write failed, nothing stored: " << e.what() << Qt::endl;
        return storageFailureReply(e);
    } catch (const std::exception& e) {
        QTextStream(stderr) << "internal error: " << e.what() << Qt::endl;
        return jsonError(500, QStringLiteral("Internal server error"));
    }
}

// The route keeps a reference to the context, which must therefore outlive the server's routes.
// The handler is moved into the route, and each request passes through stored(), so handlers do
// not open transactions themselves.
void addJsonRoute(QHttpServer& server, ServerContext& context, const QString& path, QHttpServerRequest::Method method,
                  RouteHandler handler) {
    server.route(path, method, [&context, handler = std::move(handler)](const QHttpServerRequest& request) {
        return toResponse(context.stored([&] { return handler(request); }));
    });
}

// Stores the notification and announces it under the same id, so a client can match a live event
// with the stored row. From a handler, the announcement waits for the commit. Returns the id, 16
// random bytes in hexadecimal.
QString addNotification(ServerContext& context, qint64 accountId, const QString& type, const QString& title,
                        const QString& body, const Json& data) {
    const QString id = QString::fromLatin1(randomBytes(16).toHex());
    context.exec(QStringLiteral("INSERT INTO notifications(id, account_id, type, title, body, data, created_at) "
                                "VALUES(?, ?, ?, ?, ?, ?, ?)"),
                 {id, accountId, type, title, body, QString::fromStdString(data.dump()), context.isoTime(context.now())});
    context.notifyListener(accountId, Json{{"event_id", id.toStdString()},
                                           {"notification_type", type.toStdString()},
                                           {"title", title.toStdString()},
                                           {"body", body.toStdString()},
                                           {"data", data}});
    return id;
}

// Creates what is missing and adds later columns to older databases; running it again changes
// nothing. IF NOT EXISTS leaves an existing table as it is, so a new column has to be added both
// to its CREATE statement and to the checks below.
void createSchema(ServerContext& context) {
    const char* const statements[] = {
        "CREATE TABLE IF NOT EXISTS accounts(id INTEGER PRIMARY KEY, email TEXT UNIQUE NOT NULL, "
        "password_hash TEXT NOT NULL, password_salt TEXT NOT NULL, created_at TEXT NOT NULL, verified_at TEXT, "
        "eula_accepted_at TEXT, pin_hash TEXT, pin_valid_until TEXT)",
        "CREATE TABLE IF NOT EXISTS tokens(hash TEXT PRIMARY KEY, account_id INTEGER NOT NULL, kind TEXT NOT NULL, "
        "expires_at INTEGER NOT NULL, family TEXT, spent INTEGER NOT NULL DEFAULT 0, spent_at INTEGER, successor TEXT)",
        "CREATE TABLE IF NOT EXISTS documents(id INTEGER PRIMARY KEY, owner_id INTEGER NOT NULL, file_title TEXT, "
        "checksum TEXT UNIQUE, filename TEXT, file_type TEXT, file_size INTEGER, encryption_time_ms INTEGER, "
        "ttl INTEGER, created_at INTEGER NOT NULL, registered_at INTEGER, expires_at INTEGER, openable_at INTEGER, "
        "master_public TEXT NOT NULL, master_private TEXT NOT NULL, permissions TEXT, layers TEXT, registration TEXT)",
        "CREATE TABLE IF NOT EXISTS document_keys(document_id INTEGER NOT NULL, position INTEGER NOT NULL, "
        "field TEXT, path TEXT NOT NULL, sealed_key TEXT NOT NULL, PRIMARY KEY(document_id, position))",
        "CREATE TABLE IF NOT EXISTS shortcuts(id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL, "
        "name TEXT NOT NULL, permissions TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS notifications(id TEXT PRIMARY KEY, account_id INTEGER NOT NULL, "
        "type TEXT NOT NULL, title TEXT NOT NULL, body TEXT NOT NULL, data TEXT, created_at TEXT NOT NULL, "
        "read_at TEXT)",
        "CREATE TABLE IF NOT EXISTS device_tokens(token TEXT NOT NULL, account_id INTEGER NOT NULL, "
        "PRIMARY KEY(token, account_id))",
    };
    for (const char* s : statements) {
        context.exec(QString::fromLatin1(s));
    }
    // Databases made before tokens were grouped by sign-in.
    QSqlQuery columns = context.exec(QStringLiteral("PRAGMA table_info(tokens)"));
    QStringList names;
    while (columns.next()) {
        names << columns.value(1).toString();
    }
    if (!names.contains(QLatin1String("family"))) {
        context.exec(QStringLiteral("ALTER TABLE tokens ADD COLUMN family TEXT"));
    }
    if (!names.contains(QLatin1String("spent"))) {
        // SQLite needs a default to add a NOT NULL column to a table with rows; 0 marks the
        // existing tokens as unspent, so they keep working.
        context.exec(QStringLiteral("ALTER TABLE tokens ADD COLUMN spent INTEGER NOT NULL DEFAULT 0"));
    }
    // ... and before a refresh's answer was kept for its grace.
    if (!names.contains(QLatin1String("spent_at"))) {
        context.exec(QStringLiteral("ALTER TABLE tokens ADD COLUMN spent_at INTEGER"));
    }
    if (!names.contains(QLatin1String("successor"))) {
        context.exec(QStringLiteral("ALTER TABLE tokens ADD COLUMN successor TEXT"));
    }
    // Documents made before a registration was kept to be recognised again.
    QSqlQuery documentColumns = context.exec(QStringLiteral("PRAGMA table_info(documents)"));
    bool hasRegistration = false;
    while (documentColumns.next()) {
        hasRegistration = hasRegistration || documentColumns.value(1).toString() == QLatin1String("registration");
    }
    if (!hasRegistration) {
        context.exec(QStringLiteral("ALTER TABLE documents ADD COLUMN registration TEXT"));
    }
    // Must follow the ALTER statements, as an older tokens table has no family column until then.
    // It serves the lookups and deletes by family.
    context.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS tokens_family ON tokens(family)"));
}

}  // namespace tressel::server
