#pragma once

// Server notifications on the desktop: each notification that arrives over
// the websocket becomes a toast and raises the tray's unread count; a click
// on a toast marks that notification read on the server.
#include "api/exchanged_models.h"
#include "auth/auth_clock.h"
#include "services/system_tray_service.h"
#include "services/toast_service.h"
#include "services/websocket_notification_provider.h"

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace tressel {

class AuthService;
class TresselApiClient;

class NotificationService {
public:
    static constexpr const char* defaultTitle = "New Notification";
    static constexpr const char* defaultBody = "You have a new notification";

    // The one instance of the process: freedesktop toasts, the process's
    // tray, the running environment's websocket.
    static NotificationService& instance();

    NotificationService(std::unique_ptr<ToastService> toasts, SystemTrayService& tray, QUrl endpoint,
                        std::shared_ptr<AuthClock> clock = std::make_shared<SystemAuthClock>());
    ~NotificationService();

    void setApiClient(TresselApiClient* api) { api_ = api; }

    // Once: the toast service with the click handler, then the websocket
    // provider. A failure is logged; it is not retried.
    void initialize();
    bool isInitialized() const { return initialized_; }

    // Connects the websocket with `token` (creating the provider if needed).
    void connectWebSocket(const QString& token);
    void disconnectWebSocket();
    // On sign-out and quit: closes the websocket; nothing is sent to the server.
    QCoro::Task<void> removeTokenFromBackend(std::optional<QString> sessionToken = std::nullopt);
    // Makes sign-out close the websocket (removeTokenFromBackend).
    void attachToSignOut(AuthService& auth);

    QCoro::Task<std::optional<NotificationDetails>> fetchNotificationDetails(QString eventId);

    // One notification's data map from the websocket: a toast and an unread more.
    void onNotification(const nlohmann::ordered_json& data);
    // A click on a toast whose payload is `eventId`.
    QCoro::Task<void> onNotificationTapped(QString eventId);

    WebSocketNotificationProvider* provider() const { return provider_.get(); }
    const std::optional<QString>& deviceToken() const { return deviceToken_; }

private:
    void initializeWebSocket();

    std::unique_ptr<ToastService> toasts_;
    SystemTrayService& tray_;
    QUrl endpoint_;
    std::shared_ptr<AuthClock> clock_;
    TresselApiClient* api_ = nullptr;
    std::unique_ptr<WebSocketNotificationProvider> provider_;
    std::optional<QString> deviceToken_;
    bool initialized_ = false;
    quint32 nextToastId_ = 1;
};

}  // namespace tressel
