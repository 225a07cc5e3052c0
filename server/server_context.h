#pragma once

// Shared state of the local server's routes: the database, the server key,
// the configuration, the clock, and the helpers every route group uses
// (JSON replies, bearer-token checks, account records).
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tressel::server {

using Json = nlohmann::ordered_json;

// A group of an organisation, as configured at start (see README.md).
struct GroupInfo {
    QString id;
    QString name;
    QString organization;  // the e-mail domain of the organisation
    QStringList members;   // lower-cased addresses
};

struct ServerConfig {
    Json featureFlags = Json::object();
    std::vector<GroupInfo> groups;
    Json appVersions = Json::object();  // platform -> version record
    qint64 accessTokenSeconds = 15 * 60;
    qint64 refreshTokenSeconds = 30LL * 24 * 3600;
    qint64 sessionSeconds = 24 * 3600;
    qint64 timeOffsetSeconds = 0;  // shifts the server's clock (for trying expiry)
    qint64 purgeSeconds = 10 * 60;  // how often expired tokens and codes are deleted
    // A spent refresh token presented again within this many seconds of its
    // refresh gets that refresh's answer again (its answer may have been lost).
    qint64 refreshGraceSeconds = 60;
    // How often the notification sockets' sign-ins are checked for expiry.
    qint64 socketCheckSeconds = 5;
    // The HTTP front: time for a whole request, and connections held at once.
    qint64 requestSeconds = 30;
    int connectionsPerAddress = 64;
    int connections = 512;
    qint64 bufferedBodyBytes = 64LL << 20;  // request bodies held at once, all connections together
    // The most fields one key request may name: the most parts a document is
    // sealed in (a Word document's 65,533 sections, with room to spare).
    int mostFields = 65536;
};

// The largest request bodies the server reads (see README.md).
inline constexpr qint64 kJsonBodyLimit = 1 << 20;
inline constexpr qint64 kFormBodyLimit = 64 << 10;

// Reads the optional configuration file; throws with a readable message.
ServerConfig loadServerConfig(const QString& path);

struct Account {
    qint64 id = 0;
    QString email;  // lower-cased
    QVariant verifiedAt;
    QVariant eulaAcceptedAt;
    bool hasPin = false;
    QVariant pinValidUntil;

    QString organization() const { return email.section(QLatin1Char('@'), 1); }
};

// A database statement or commit that failed. `full` when the disk (or the
// database's size limit) has no room left.
struct StorageFailure : std::runtime_error {
    bool full;
    StorageFailure(const std::string& what, bool isFull) : std::runtime_error(what), full(isFull) {}
};

// What a route answers: a status and a JSON body.
struct Reply {
    int status = 200;
    Json body = Json::object();
};

Reply jsonError(int status, const QString& message);

// A refusal that a route raises to end its work with this reply.
struct Refusal : std::runtime_error {
    Reply reply;
    explicit Refusal(Reply r) : std::runtime_error("refusal"), reply(std::move(r)) {}
};

struct IssuedTokens {
    QString accessToken;
    QString refreshToken;
    QString sessionToken;
};

class ServerContext {
public:
    ServerContext(QSqlDatabase db, QByteArray serverKey, ServerConfig config);

    QSqlDatabase& db() { return db_; }
    const QByteArray& serverKey() const { return serverKey_; }
    const ServerConfig& config() const { return config_; }

    // Seconds since the epoch, shifted by the configured offset.
    qint64 now() const;
    QString isoTime(qint64 seconds) const;

    // Runs one SQL statement with positional bindings; throws on failure.
    QSqlQuery exec(const QString& sql, const QVariantList& binds = {});
    // Inserts `rows` (each one value per column) into `table`, many rows per
    // statement and each statement prepared once: thousands of rows cost a
    // few dozen statements. `table` and `columns` are the code's own names,
    // never a request's. Throws on failure.
    void insertRows(const char* table, const QStringList& columns, const std::vector<QVariantList>& rows);

    // Issues an access and a refresh token for the account, and a session
    // token when `withSession`: one sign-in, whose tokens a refresh renews
    // and a reuse of a spent refresh token ends together.
    IssuedTokens issueTokens(qint64 accountId, bool withSession = true);
    // Trades a refresh token for a new access and refresh token of the same
    // sign-in; the old access tokens of that sign-in end. A spent refresh
    // token presented again ends every token of its sign-in. Nothing for an
    // unknown, spent or expired token.
    std::optional<std::pair<Account, IssuedTokens>> rotateRefreshToken(const QString& refreshToken);
    // Deletes expired tokens, codes and links, and the kept answers of
    // refreshes whose grace has passed.
    void purgeExpired();
    // Ends every sign-in of the account: drops all its tokens (access,
    // refresh and session) at once.
    void endSignIns(qint64 accountId);
    // The account a live token of `kind` belongs to; a used refresh token is consumed.
    std::optional<Account> accountForToken(const QString& token, const QString& kind, bool consume = false);

    // The sign-in a live access token belongs to: its account and what
    // identifies the sign-in while its tokens are renewed.
    struct SignIn {
        Account account;
        QString family;  // the sign-in's token family ("" for tokens made before families)
        QString tokenHash;
    };
    std::optional<SignIn> signInForAccessToken(const QString& token);
    // Whether the sign-in still holds a live access token: false once it
    // was signed out, ended by a refresh token's reuse or a PIN reset, or
    // its access token expired without a refresh.
    bool signInLive(const SignIn& signIn);
    // The one lookup of a presented token: live (unspent, unexpired) and of
    // one of `kinds`, with its account and sign-in; deleted when `consume`
    // (expired ones are left to the purge timer).
    std::optional<SignIn> liveToken(const QString& token, const QStringList& kinds, bool consume = false);
    // Told whenever tokens were revoked (after the route's write is stored).
    void setRevocationListener(std::function<void()> listener) { revocationListener_ = std::move(listener); }

    std::optional<Account> accountById(qint64 id);
    std::optional<Account> accountByEmail(const QString& email);

    // The user object that sign-in answers and session checks carry.
    Json userJson(const Account& account) const;

    // The signed-in account of a request ("Authorization: Bearer <token>",
    // the server's access token or the identity session's token), or throws
    // a Refusal with 401.
    Account requireAccount(const QHttpServerRequest& request);
    // The same for routes that release keys or share: the account must have
    // proved its address (403 "email_not_verified" otherwise).
    Account requireVerifiedAccount(const QHttpServerRequest& request);

    // The request body as a JSON object (bounded in size, depth and count),
    // or throws a Refusal with 400.
    static Json requireJsonObject(const QHttpServerRequest& request);

    const GroupInfo* groupById(const QString& id) const;

    // Told of every notification added, with its account and the
    // notification as the websocket pushes it.
    using NotificationListener = std::function<void(qint64 accountId, const Json& notification)>;
    void setNotificationListener(NotificationListener listener) { notificationListener_ = std::move(listener); }
    // Within a route's transaction the listener is told once the write is
    // stored; nothing when it is rolled back.
    void notifyListener(qint64 accountId, const Json& notification);

    // Runs a route's handler in one database transaction: stored when the
    // handler answers (a refusal included), rolled back when it fails, and
    // a commit that fails answers 5xx. Nothing is acknowledged unsaved.
    Reply stored(const std::function<Reply()>& handler);

private:
    void revoked();

    QSqlDatabase db_;
    QByteArray serverKey_;
    ServerConfig config_;
    NotificationListener notificationListener_;
    std::function<void()> revocationListener_;
    bool inTransaction_ = false;
    std::vector<std::pair<qint64, Json>> heldNotifications_;
};

// Registers a route whose handler answers a Reply, run in one database
// transaction (ServerContext::stored); refusals and failures of the handler
// become JSON error replies.
using RouteHandler = std::function<Reply(const QHttpServerRequest&)>;
void addJsonRoute(QHttpServer& server, ServerContext& context, const QString& path, QHttpServerRequest::Method method,
                  RouteHandler handler);

QHttpServerResponse toResponse(const Reply& reply);
// Runs a handler, turning refusals and failures into replies. A failure is
// written to standard error with its cause; a full disk is answered as such.
Reply guarded(const std::function<Reply()>& handler);
// The answer to a write that could not be stored.
Reply storageFailureReply(const StorageFailure& failure);

// Text helpers for JSON bodies.
QString jsonText(const Json& value);  // the text of a JSON string, else ""
// A member of a request object: absent and null read as "" (false); any
// other type than text (boolean) is refused with 400 naming the member.
QString textMember(const Json& object, const char* name);
bool flagMember(const Json& object, const char* name);
// False for text holding control, formatting, private-use or unassigned
// characters (NUL, bidirectional overrides, zero-width characters …), which
// could make one address look like another.
bool plainAddressCharacters(const QString& text);
Json toJsonText(const QString& text);

// Every route group, registered from one place (routes.cpp).
void registerAccountRoutes(QHttpServer& server, ServerContext& context);
void registerKeyRoutes(QHttpServer& server, ServerContext& context);
void registerSharingRoutes(QHttpServer& server, ServerContext& context);
void registerNotificationRoutes(QHttpServer& server, ServerContext& context);
void registerVersionRoutes(QHttpServer& server, ServerContext& context);
void registerIdentityRoutes(QHttpServer& server, ServerContext& context);
void registerBrowserSignInRoutes(QHttpServer& server, ServerContext& context);
// The notification websocket at /ws/notifications.
void registerNotificationSocket(QHttpServer& server, ServerContext& context);
void registerPasswordStrengthRoutes(QHttpServer& server, ServerContext& context);
void registerPublicSiteRoutes(QHttpServer& server, ServerContext& context);
void registerAllRoutes(QHttpServer& server, ServerContext& context);

// Creates the tables the routes use (idempotent).
void createSchema(ServerContext& context);

// Adds a notification for an account; gives its event id.
QString addNotification(ServerContext& context, qint64 accountId, const QString& type, const QString& title,
                        const QString& body, const Json& data);

// The API prefix of every route but the version check.
inline constexpr const char* kApiPrefix = "/api/v1";

}  // namespace tressel::server
