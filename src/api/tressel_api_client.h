#pragma once

// The one client of the application's REST server. Every server call goes
// through one instance (the authentication service owns it). It holds the
// bearer token with its generation counter, sends requests with the shared
// conventions, refreshes the access token once after a 401 (one refresh in
// flight at a time, shared by every waiter), and notices when the server
// says the session is gone.
#include "api/api_response.h"
#include "api/exchanged_models.h"
#include "api/http_reply.h"
#include "api/layer_names.h"
#include "api/permission_entry.h"
#include "sealing/key_result.h"
#include "sealing/key_set.h"

#include <QHash>
#include <QMap>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tressel {

// A failure of key generation; what() is the text shown to the user.
class ApiException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What registration sends about a sealed document.
struct DocumentRegistration {
    QString originator;  // the sender's address
    QString checksum;    // of the sealed output, lowercase hexadecimal SHA-256
    QString filename;
    QString filetitle;
    qint64 ttl = 0;  // the lifetime chosen at duzi time, passed through
    QString masterPublicKey;
    QString masterPrivateKey;
    Json permissions = Json::array();  // the layered permission list
    Json layers = Json::array();       // [{"field", "path"}], names in plain text
    QString fileType;
    qint64 fileSize = 0;
    qint64 encryptionTimeMs = 0;
    std::optional<QString> openableDate;  // ISO-8601 UTC text
    std::optional<qint64> documentId;
};

namespace detail {
// How a token refresh ended: new tokens, a refusal by the server (or nothing
// to refresh with), or no answer even to the one retry.
struct RefreshResult {
    enum class Outcome { refreshed, refused, unanswered };
    Outcome outcome = Outcome::refused;
    QString failure;  // when unanswered
    bool timedOut = false;
    bool connectionLost = false;
};

// One token refresh in flight; its waiters wait for `finished` and read `result`.
class RefreshFlight : public QObject {
    Q_OBJECT
public:
    RefreshResult result;
Q_SIGNALS:
    void finished();
};
}  // namespace detail

class TresselApiClient : public QObject {
    Q_OBJECT
public:
    // How long a call waits for its whole answer, by kind. No call waits
    // longer than two minutes.
    struct Timeouts {
        std::chrono::milliseconds standard{30000};
        std::chrono::milliseconds signOut{10000};
        // Key generation and key release: the server's work grows with the layers.
        std::chrono::milliseconds keys{120000};
    };

    // How a request carries "Authorization".
    enum class Bearer { none, always, whenHeld };

    // One request; `sessionToken` is read when it is sent.
    struct Request {
        QByteArray method = "POST";
        QString url;
        std::optional<Json> body;
        Bearer bearer = Bearer::always;
        std::optional<QString> bearerToken;  // sent instead of the held token
        bool allowOriginHeader = false;
        std::chrono::milliseconds timeout{30000};  // 0: none
        // Sent at most once by the network layer: a connection that drops
        // before the answer fails the call instead of the request going out
        // again unseen. For calls whose second arrival is not harmless; the
        // caller decides what, if anything, is safe to send again.
        bool sentOnce = false;
    };

    // `apiBase` is the environment's API base, ending in "/api/v1".
    explicit TresselApiClient(QString apiBase, QObject* parent = nullptr);
    ~TresselApiClient() override;

    const QString& apiBase() const { return apiBase_; }
    // The API base with "/api/v1" removed.
    QString serverBase() const;

    const Timeouts& timeouts() const { return timeouts_; }
    void setTimeouts(Timeouts timeouts) { timeouts_ = timeouts; }

    // The "client_info" map sent with most requests.
    static Json clientInfo();

    // Bearer token.
    void setSessionToken(const std::optional<QString>& token);
    void clearSessionToken();
    const std::optional<QString>& sessionToken() const { return sessionToken_; }
    quint64 tokenGeneration() const { return tokenGeneration_; }

    // The shell's hook that tells the user the session has expired.
    void setSessionExpiryMessageHook(std::function<void()> hook) { showExpiryMessage_ = std::move(hook); }
    // Run once per token when the server says the session is gone.
    void setOnSessionExpired(std::function<void()> callback) { onSessionExpired_ = std::move(callback); }
    bool expiryHandled() const { return expiryHandled_; }

    // Request plumbing, shared with the authentication endpoints.
    Request request(QByteArray method, const QString& path) const;
    // Sends once: no refresh, no session-expiry detection.
    QCoro::Task<HttpReply> send(Request request);
    // Sends under the authenticated rules: after a 401 one refresh and one
    // resend, then session-expiry detection. `label` names the call in logs.
    QCoro::Task<HttpReply> sendAuthenticated(QString label, Request request);
    // Obtains a new access token with the stored refresh token. A refresh
    // that gets no answer is sent once more with the same refresh token (the
    // server gives a refresh retried within its grace the same answer).
    QCoro::Task<bool> refreshToken();
    // Reacts when a reply says the session is gone.
    void checkSessionExpiry(const HttpReply& reply);

    // Keys and documents. Key generation throws ApiException (or
    // LayerNamesNotDecodedException); the other calls never throw.
    QCoro::Task<KeySet> generateKeys(OrderedTextMap fieldPermissions, QString fileTitle, bool storeKeys,
                                     std::optional<QList<PermissionEntry>> permissionEntries = std::nullopt);
    QCoro::Task<KeyResult> getDerivedKeys(QString checksum, QString email, bool includeMetadata = false,
                                          std::optional<QString> viewAsEmail = std::nullopt);
    QCoro::Task<ApiResponse> validatePermissionsAndLayers(Json permissions, Json layers);
    // Registration is sent at most once by the network layer. When its
    // answer is lost, the server is asked whether the document is registered;
    // when it is not, the registration is sent once more (the server takes a
    // document's registration again as the same one). Success only once the
    // server said so. When the server could not be asked (no answer to the
    // lookup either), the failure has `outcomeUnknown` set: the document may
    // be registered, and sending it again could register a second one.
    QCoro::Task<ApiResponse> registerDocument(DocumentRegistration registration);
    QCoro::Task<std::optional<qint64>> getDocumentId(QString checksum);
    // Whether the server holds a registration of `checksum` (under
    // `documentId` when there is one); none when it cannot be told (no
    // answer, or one that says nothing).
    QCoro::Task<std::optional<bool>> isRegistered(QString checksum, std::optional<qint64> documentId);

    // Sharing.
    QCoro::Task<QList<Shortcut>> getShortcuts(QHash<QString, QString> groupNames = {});
    QCoro::Task<std::optional<Shortcut>> createShortcut(Shortcut shortcut);
    QCoro::Task<QList<Group>> getGroups();
    QCoro::Task<QMap<QString, bool>> getFeatureFlags();

    // Version and notifications.
    QCoro::Task<std::optional<AppVersionInfo>> checkAppVersion();
    QCoro::Task<ApiResponse> markNotificationRead(QString eventId);
    QCoro::Task<std::optional<NotificationDetails>> fetchNotificationDetails(QString eventId);
    QCoro::Task<ApiResponse> removeDeviceToken(QString deviceToken, std::optional<QString> sessionToken = std::nullopt);

    // The platform name sent to the server ("linux").
    static QString platformName();
    // An event id fit for a path or query: non-empty, at most 128
    // characters, no white space or control characters.
    static bool isValidEventId(const QString& eventId);

private:
    QCoro::Task<detail::RefreshResult> refreshOutcome();
    QCoro::Task<detail::RefreshResult> runRefresh();
    // Removes the stored `key` only while it still holds `written`.
    static QCoro::Task<void> removeOwnToken(QString key, QString written);
    void handleSessionExpiryDetected();

    QString apiBase_;
    Timeouts timeouts_;
    QNetworkAccessManager* network_;
    std::optional<QString> sessionToken_;
    quint64 tokenGeneration_ = 0;
    std::function<void()> showExpiryMessage_;
    std::function<void()> onSessionExpired_;
    std::shared_ptr<detail::RefreshFlight> pendingRefresh_;
    bool expiryHandled_ = false;
};

}  // namespace tressel
