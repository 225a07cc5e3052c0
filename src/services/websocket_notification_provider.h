#pragma once

// The client of the server's notification websocket: opens the connection,
// authenticates once the server has greeted it, pings while authenticated,
// hands each notification to its owner, and reconnects after a failure with
// a back-off of 2, 4, 8 … 64 seconds, ten attempts at most.
#include "auth/auth_clock.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QWebSocket;

namespace tressel {

class WebSocketNotificationProvider : public QObject {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    using NotificationCallback = std::function<void(const Json& data)>;
    using ConnectionStateCallback = std::function<void(bool authenticated)>;

    static constexpr int maxReconnectAttempts = 10;
    static constexpr std::chrono::seconds pingInterval{30};

    // The websocket address of a server whose API base is `apiUrl`: "/api/v1"
    // removed, https -> wss, http -> ws, "/ws/notifications" appended.
    static QUrl endpointFor(const QString& apiUrl);
    // Whether a token may travel to `endpoint`: always over wss, over ws only
    // to a loopback host.
    static bool isSafeEndpoint(const QUrl& endpoint);
    // The delay before reconnect attempt `attempts` + 1.
    static std::chrono::seconds reconnectDelay(int attempts);

    // The endpoint of the running environment.
    explicit WebSocketNotificationProvider(std::shared_ptr<AuthClock> clock = std::make_shared<SystemAuthClock>(),
                                           QObject* parent = nullptr);
    WebSocketNotificationProvider(QUrl endpoint, std::shared_ptr<AuthClock> clock, QObject* parent = nullptr);
    ~WebSocketNotificationProvider() override;

    void setNotificationCallback(NotificationCallback callback) { onNotification_ = std::move(callback); }
    void setConnectionStateCallback(ConnectionStateCallback callback) { onState_ = std::move(callback); }

    // Stores the token and, unless a channel is already open, opens one.
    void connect(const QString& token);
    // Cancels the timers, forgets the token and the connection id, closes the
    // channel and reports the state false. Nothing reconnects afterwards.
    void disconnect();

    const QUrl& endpoint() const { return endpoint_; }
    bool isConnected() const { return connected_; }
    const std::optional<QString>& connectionId() const { return connectionId_; }
    int reconnectAttempts() const { return reconnectAttempts_; }
    bool reconnectPending() const { return reconnectTimer_ && reconnectTimer_->active(); }

private:
    void handleMessage(const QString& text);
    void handleEvent(const QString& event, const Json& frame);
    void authenticate();
    void startPingTimer();
    void schedulePing();
    void handleError(const QString& error);
    void handleDisconnect();
    void scheduleReconnect();
    void reportState(bool authenticated);
    void send(const Json& frame);
    bool isCurrent(const QObject* sender) const;

    QUrl endpoint_;
    std::shared_ptr<AuthClock> clock_;
    QWebSocket* channel_ = nullptr;
    std::optional<QString> connectionId_;
    std::optional<QString> token_;
    bool connected_ = false;
    bool pinging_ = false;
    std::unique_ptr<TimerHandle> pingTimer_;
    std::unique_ptr<TimerHandle> reconnectTimer_;
    int reconnectAttempts_ = 0;
    NotificationCallback onNotification_;
    ConnectionStateCallback onState_;
};

}  // namespace tressel
