#include "server_context.h"

#include "server_crypto.h"

#include <QDateTime>
#include <QFile>
#include <QSqlError>
#include <QTextStream>
#include <QTimeZone>

#include <cstdio>

namespace tressel::server {

namespace {

const char* const kAccountColumns = "id, email, verified_at, eula_accepted_at, pin_hash, pin_valid_until";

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

QString jsonText(const Json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

Json toJsonText(const QString& text) { return text.toStdString(); }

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
    const Json root = Json::parse(file.readAll().toStdString(), nullptr, false);
    if (!root.is_object()) {
        throw std::runtime_error("the configuration file is not a JSON object");
    }
    if (root.contains("feature_flags")) {
        if (!root["feature_flags"].is_object()) {
            throw std::runtime_error("\"feature_flags\" must be an object");
        }
        for (const auto& [name, value] : root["feature_flags"].items()) {
            config.featureFlags[name] = value;
        }
    }
    if (root.contains("groups")) {
        for (const Json& g : root["groups"]) {
            GroupInfo info;
            info.id = jsonText(g.value("id", Json()));
            info.name = jsonText(g.value("group_name", Json()));
            info.organization = jsonText(g.value("organization", Json())).toLower();
            for (const Json& m : g.value("members", Json::array())) {
                info.members << jsonText(m).trimmed().toLower();
            }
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
    if (root.contains("refresh_token_seconds")) {
        config.refreshTokenSeconds = root["refresh_token_seconds"].get<qint64>();
    }
    return config;
}

ServerContext::ServerContext(QSqlDatabase db, QByteArray serverKey, ServerConfig config)
    : db_(std::move(db)), serverKey_(std::move(serverKey)), config_(std::move(config)) {}

qint64 ServerContext::now() const { return QDateTime::currentSecsSinceEpoch() + config_.timeOffsetSeconds; }

QString ServerContext::isoTime(qint64 seconds) const {
    // Qt::UTC, not a UTC time zone object: only the former is always written with "Z".
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate);
}

QSqlQuery ServerContext::exec(const QString& sql, const QVariantList& binds) {
    QSqlQuery q(db_);
    if (!q.prepare(sql)) {
        throw std::runtime_error("database statement failed: " + q.lastError().text().toStdString());
    }
    for (const QVariant& b : binds) {
        q.addBindValue(b);
    }
    if (!q.exec()) {
        throw std::runtime_error("database statement failed: " + q.lastError().text().toStdString());
    }
    return q;
}

IssuedTokens ServerContext::issueTokens(qint64 accountId, bool withSession) {
    IssuedTokens t{newToken(), newToken(), withSession ? newToken() : QString()};
    const qint64 n = now();
    const QString sql = QStringLiteral("INSERT INTO tokens(hash, account_id, kind, expires_at) VALUES(?, ?, ?, ?)");
    exec(sql, {sha256Hex(t.accessToken.toLatin1()), accountId, QStringLiteral("access"), n + config_.accessTokenSeconds});
    exec(sql, {sha256Hex(t.refreshToken.toLatin1()), accountId, QStringLiteral("refresh"), n + config_.refreshTokenSeconds});
    if (withSession) {
        exec(sql, {sha256Hex(t.sessionToken.toLatin1()), accountId, QStringLiteral("session"), n + config_.sessionSeconds});
    }
    return t;
}

void ServerContext::revokeTokens(qint64 accountId, const QString& kind) {
    exec(QStringLiteral("DELETE FROM tokens WHERE account_id = ? AND kind = ?"), {accountId, kind});
}

std::optional<Account> ServerContext::accountForToken(const QString& token, const QString& kind, bool consume) {
    if (token.isEmpty()) {
        return std::nullopt;
    }
    const QString hash = sha256Hex(token.toUtf8());
    QSqlQuery q = exec(QStringLiteral("SELECT account_id, expires_at FROM tokens WHERE hash = ? AND kind = ?"),
                       {hash, kind});
    if (!q.next()) {
        return std::nullopt;
    }
    const qint64 accountId = q.value(0).toLongLong();
    const qint64 expires = q.value(1).toLongLong();
    if (consume || expires <= now()) {
        exec(QStringLiteral("DELETE FROM tokens WHERE hash = ?"), {hash});
    }
    if (expires <= now()) {
        return std::nullopt;
    }
    return accountById(accountId);
}

std::optional<Account> ServerContext::accountById(qint64 id) {
    QSqlQuery q = exec(QStringLiteral("SELECT %1 FROM accounts WHERE id = ?").arg(QLatin1String(kAccountColumns)), {id});
    if (!q.next()) {
        return std::nullopt;
    }
    return readAccount(q);
}

std::optional<Account> ServerContext::accountByEmail(const QString& email) {
    QSqlQuery q = exec(QStringLiteral("SELECT %1 FROM accounts WHERE email = ?").arg(QLatin1String(kAccountColumns)),
                       {email.trimmed().toLower()});
    if (!q.next()) {
        return std::nullopt;
    }
    return readAccount(q);
}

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

Account ServerContext::requireAccount(const QHttpServerRequest& request) {
    const QByteArray header = request.value("Authorization").trimmed();
    if (!header.startsWith("Bearer ") || header.size() <= 7) {
        throw Refusal(jsonError(401, QStringLiteral("Sign-in required")));
    }
    const QString token = QString::fromLatin1(header.mid(7).trimmed());
    auto account = accountForToken(token, QStringLiteral("access"));
    if (!account) {
        throw Refusal(jsonError(401, QStringLiteral("Invalid or expired token")));
    }
    return *account;
}

Json ServerContext::requireJsonObject(const QHttpServerRequest& request) {
    Json body = Json::parse(request.body().toStdString(), nullptr, false);
    if (!body.is_object()) {
        throw Refusal(jsonError(400, QStringLiteral("The request body must be a JSON object")));
    }
    return body;
}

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

Reply guarded(const std::function<Reply()>& handler) {
    try {
        return handler();
    } catch (const Refusal& refusal) {
        return refusal.reply;
    } catch (const Json::exception&) {
        return jsonError(400, QStringLiteral("The request body has a value of the wrong kind"));
    } catch (const std::exception& e) {
        QTextStream(stderr) << "internal error: " << e.what() << Qt::endl;
        return jsonError(500, QStringLiteral("Internal server error"));
    }
}

void addJsonRoute(QHttpServer& server, const QString& path, QHttpServerRequest::Method method, RouteHandler handler) {
    server.route(path, method, [handler = std::move(handler)](const QHttpServerRequest& request) {
        return toResponse(guarded([&] { return handler(request); }));
    });
}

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

void createSchema(ServerContext& context) {
    const char* const statements[] = {
        "CREATE TABLE IF NOT EXISTS accounts(id INTEGER PRIMARY KEY, email TEXT UNIQUE NOT NULL, "
        "password_hash TEXT NOT NULL, password_salt TEXT NOT NULL, created_at TEXT NOT NULL, verified_at TEXT, "
        "eula_accepted_at TEXT, pin_hash TEXT, pin_valid_until TEXT)",
        "CREATE TABLE IF NOT EXISTS tokens(hash TEXT PRIMARY KEY, account_id INTEGER NOT NULL, kind TEXT NOT NULL, "
        "expires_at INTEGER NOT NULL)",
        "CREATE TABLE IF NOT EXISTS documents(id INTEGER PRIMARY KEY, owner_id INTEGER NOT NULL, file_title TEXT, "
        "checksum TEXT UNIQUE, filename TEXT, file_type TEXT, file_size INTEGER, encryption_time_ms INTEGER, "
        "ttl INTEGER, created_at INTEGER NOT NULL, registered_at INTEGER, expires_at INTEGER, openable_at INTEGER, "
        "master_public TEXT NOT NULL, master_private TEXT NOT NULL, permissions TEXT, layers TEXT)",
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
}

}  // namespace tressel::server
