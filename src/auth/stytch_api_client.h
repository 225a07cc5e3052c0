#pragma once

// The client of the identity relay: every identity call goes to the
// application's own server, which relays it. Calls go directly (no bearer
// token, no token refresh, no session-expiry detection) and never throw.
#include "api/http_reply.h"
#include "auth/auth_results.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace tressel {

inline constexpr const char* kUnreachableSignInText =
    "Tressel could not reach the sign-in service. Check your connection and try again.";

class StytchApiClient : public QObject {
    Q_OBJECT
public:
    // One answer of the relay.
    struct Reply : HttpReply {
        std::optional<AuthJson> object() const;
    };

    // `apiBase` ends in "/api/v1"; `clientInfo` gives the "client_info" map.
    StytchApiClient(QString apiBase, std::function<AuthJson()> clientInfo, QObject* parent = nullptr);

    const QString& apiBase() const { return apiBase_; }
    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

    // Whether the stored session token, as the caller has just read it, is
    // still valid (none stored: a missing session, nothing asked).
    QCoro::Task<StytchAuthResult> checkSession(QString storedToken);
    QCoro::Task<StytchAuthResult> authenticate(QString email, QString password);
    QCoro::Task<StytchAuthResult> registerUser(QString email, QString password);
    QCoro::Task<AuthDiscoveryResult> discoverAuthentication(QString email);
    QCoro::Task<StytchAuthResult> completeMagicLink(QString token);
    // Redeems a social sign-in's code. The answer's credentials are stored
    // unless `stillWanted` (asked once the answer is in) says the sign-in
    // was abandoned meanwhile.
    QCoro::Task<StytchAuthResult> redeemOauthCode(QString code, QString codeVerifier,
                                                  std::function<bool()> stillWanted = {});

    // The domain of an address as discovery reads it, or none.
    static std::optional<QString> discoveryDomain(const QString& email);

private:
    QCoro::Task<Reply> send(QByteArray method, QUrl url, std::optional<AuthJson> body);
    QCoro::Task<StytchAuthResult> passwordCall(const char* path, QString email, QString password, bool registering);

    QString apiBase_;
    std::function<AuthJson()> clientInfo_;
    std::chrono::milliseconds timeout_{30000};
    QNetworkAccessManager* network_;
};

}  // namespace tressel
