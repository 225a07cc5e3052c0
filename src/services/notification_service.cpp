/*
 * Shows notifications that arrive over a WebSocket as desktop toasts, counts them in the tray and
 * marks a tapped one as read. `initialize` registers the tap handler and builds the provider;
 * `connectWebSocket` then opens the connection with a token. The event id travels as the toast's
 * payload and comes back on a tap, which is what links the two halves. Sign-out closes the
 * connection through the callback set in `attachToSignOut`.
 */
#include "services/notification_service.h"

#include "api/tressel_api_client.h"
#include "auth/auth_service.h"
#include "foundation/env_config.h"
#include "foundation/log_service.h"

namespace tressel {

using Json = nlohmann::ordered_json;

namespace {

// A missing key, a null or a number gives `fallback`, but an empty string counts as text and is
// kept. `data` must be a JSON object, as `value` throws on other kinds.
QString textOr(const Json& data, const char* key, const QString& fallback) {
    const Json value = data.value(key, Json());
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : fallback;
}

}  // namespace

NotificationService& NotificationService::instance() {
    // Held by a pointer that is not deleted, so the service stays usable while other static
    // objects are destroyed at exit.
    static NotificationService* const service =
        new NotificationService(std::make_unique<FreedesktopToastService>(), SystemTrayService::instance(),
                                WebSocketNotificationProvider::endpointFor(EnvConfig::apiUrl()));
    return *service;
}

NotificationService::NotificationService(std::unique_ptr<ToastService> toasts, SystemTrayService& tray, QUrl endpoint,
                                         std::shared_ptr<AuthClock> clock)
    : toasts_(std::move(toasts)), tray_(tray), endpoint_(std::move(endpoint)), clock_(std::move(clock)) {}

NotificationService::~NotificationService() = default;

void NotificationService::initialize() {
    if (initialized_) {
        return;
    }
    try {
        // The task returned by the tap handler is dropped, so nobody awaits it. The handler takes
        // the id by value because `payload` may be gone once it suspends.
        toasts_->initialize(QStringLiteral("Tressel"), [this](const QString& payload) { onNotificationTapped(payload); });
        initializeWebSocket();
    } catch (const std::exception& error) {
        log().e(QStringLiteral("Error initializing NotificationService: "), error);
    }
    // Set after a failure too, so a later call does not retry. If the toast setup threw, the
    // provider is made by `connectWebSocket` instead.
    initialized_ = true;
}

void NotificationService::initializeWebSocket() {
    // Replaces a provider already held, along with its connection; `connectWebSocket` therefore
    // calls this only when there is none.
    provider_ = std::make_unique<WebSocketNotificationProvider>(endpoint_, clock_);
    provider_->setNotificationCallback([this](const Json& data) { onNotification(data); });
    provider_->setConnectionStateCallback([](bool authenticated) {
        log().i(authenticated ? QStringLiteral("Notification WebSocket connected")
                              : QStringLiteral("Notification WebSocket disconnected"));
    });
}

void NotificationService::onNotification(const Json& data) {
    const QString eventId = textOr(data, "event_id", QString());
    const QString title = textOr(data, "title", QString::fromLatin1(defaultTitle));
    const QString body = textOr(data, "body", QString::fromLatin1(defaultBody));
    log().i(QStringLiteral("Notification received: ") + textOr(data, "notification_type", QStringLiteral("unknown")));
    try {
        // Our own id per toast: two in one second never replace each other.
        toasts_->show(nextToastId_++, title, body, eventId);
    } catch (const std::exception& error) {
        log().e(QStringLiteral("Failed to show notification: "), error);
    }
    // Outside the `try`, so a notification whose toast failed still counts in the tray.
    tray_.incrementNotificationCount();
}

QCoro::Task<void> NotificationService::onNotificationTapped(QString eventId) {
    if (eventId.isEmpty()) {
        co_return;
    }
    // The details serve only as proof that the event exists; without them it is not marked read.
    const std::optional<NotificationDetails> details = co_await fetchNotificationDetails(eventId);
    if (!details) {
        log().w(QStringLiteral("Tapped notification not found"));
        co_return;
    }
    if (!api_) {
        log().w(QStringLiteral("No API client to mark the notification read"));
        co_return;
    }
    const ApiResponse marked = co_await api_->markNotificationRead(eventId);
    if (marked.isSuccess()) {
        log().i(QStringLiteral("Notification marked as read"));
    } else {
        log().w(QStringLiteral("Failed to mark notification as read: ") + marked.error.value_or(QString()));
    }
}

QCoro::Task<std::optional<NotificationDetails>> NotificationService::fetchNotificationDetails(QString eventId) {
    if (!api_) {
        co_return std::nullopt;
    }
    try {
        // `co_await` inside the `try` is what brings a failed request to this handler. The caller
        // sees the same empty result for a failure as for no client.
        co_return co_await api_->fetchNotificationDetails(eventId);
    } catch (const std::exception& error) {
        log().w(QStringLiteral("Failed to fetch notification details: "), error);
    }
    co_return std::nullopt;
}

void NotificationService::connectWebSocket(const QString& token) {
    try {
        if (!provider_) {
            initializeWebSocket();
        }
        provider_->connect(token);
        // Read only after `connect`; if that throws, `deviceToken_` keeps its earlier value.
        deviceToken_ = provider_->connectionId();
    } catch (const std::exception& error) {
        log().e(QStringLiteral("Failed to connect WebSocket: "), error);
    }
}

// The provider is kept with its callbacks for the next `connectWebSocket`, while the token is
// cleared even when there was no provider.
void NotificationService::disconnectWebSocket() {
    if (provider_) {
        provider_->disconnect();
    }
    deviceToken_.reset();
}

// Closes the connection locally and sends no request of its own; it is a coroutine to fit the
// remover's signature and finishes without suspending.
QCoro::Task<void> NotificationService::removeTokenFromBackend(std::optional<QString> /*sessionToken*/) {
    if (provider_) {
        disconnectWebSocket();
    } else {
        log().w(QStringLiteral("No notification connection to close"));
    }
    co_return;
}

void NotificationService::attachToSignOut(AuthService& auth) {
    // The callback keeps `this`, so the service must outlive its use by `auth`.
    auth.setNotificationTokenRemover(
        [this](std::optional<QString> sessionToken) { return removeTokenFromBackend(std::move(sessionToken)); });
}

}  // namespace tressel
