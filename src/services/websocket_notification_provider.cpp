/*
 * Runs one websocket at a time through a small event protocol. Opening the channel leads to a
 * "connected" frame, which is answered with the token; "authenticated" then reports the state,
 * clears the attempt count and starts the pings. Socket errors and closures end in a timed
 * reconnect that goes through connect() again with the stored token. The signal handlers act only
 * for the channel held in channel_, so a replaced or forgotten socket can no longer change the
 * state. The token has to stay stored for reconnecting to work.
 */
#include "services/websocket_notification_provider.h"

#include "api/tressel_api_client.h"
#include "foundation/env_config.h"
#include "foundation/log_service.h"

#include <QHostAddress>
#include <QWebSocket>

#include <algorithm>

namespace tressel {

namespace {

// Notification frames are small; anything larger is dropped by the socket.
constexpr qint64 kMaxFrameBytes = 256 * 1024;

// A value that is not a string gives an empty text instead of the exception get() would throw.
QString text(const nlohmann::ordered_json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// Thrown while a frame is being handled and caught in handleMessage(), so a bad frame is logged
// and dropped while the connection stays open.
class MalformedFrame : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

QUrl WebSocketNotificationProvider::endpointFor(const QString& apiUrl) {
    QString base = apiUrl;
    // An API base on https that ends in "/api/v1/" first loses "/api/v1", then the slash left at
    // the end, and gets its scheme swapped last. Without the trimming the appended path would
    // begin with two slashes.
    base.replace(QStringLiteral("/api/v1"), QString());
    while (base.endsWith(QLatin1Char('/'))) {
        base.chop(1);
    }
    if (base.startsWith(QLatin1String("https://"))) {
        base.replace(0, 8, QStringLiteral("wss://"));
    } else if (base.startsWith(QLatin1String("http://"))) {
        base.replace(0, 7, QStringLiteral("ws://"));
    }
    return QUrl(base + QStringLiteral("/ws/notifications"));
}

bool WebSocketNotificationProvider::isSafeEndpoint(const QUrl& endpoint) {
    if (endpoint.scheme() == QLatin1String("wss")) {
        return true;
    }
    if (endpoint.scheme() != QLatin1String("ws")) {
        return false;
    }
    const QString host = endpoint.host();
    // QHostAddress parses literal addresses only and looks nothing up. Any other host name gives a
    // null address, which is not loopback, so over ws "localhost" is the one name accepted.
    return host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
}

std::chrono::seconds WebSocketNotificationProvider::reconnectDelay(int attempts) {
    // The shift doubles the delay: 0 attempts give 2 s, 3 give 2 << 3 = 16 s, and from 5 on it
    // stays at 64 s. The clamp also keeps the shift count from being negative or too large.
    return std::chrono::seconds(2 << std::clamp(attempts, 0, 5));
}

WebSocketNotificationProvider::WebSocketNotificationProvider(std::shared_ptr<AuthClock> clock, QObject* parent)
    : WebSocketNotificationProvider(endpointFor(EnvConfig::apiUrl()), std::move(clock), parent) {}

WebSocketNotificationProvider::WebSocketNotificationProvider(QUrl endpoint, std::shared_ptr<AuthClock> clock,
                                                             QObject* parent)
    : QObject(parent), endpoint_(std::move(endpoint)), clock_(std::move(clock)) {}

WebSocketNotificationProvider::~WebSocketNotificationProvider() {
    pingTimer_.reset();
    reconnectTimer_.reset();
    if (channel_) {
        // The signals are cut before abort(), which can emit disconnected() and would otherwise
        // call into an object being destroyed.
        QObject::disconnect(channel_, nullptr, this, nullptr);
        channel_->abort();
        channel_->deleteLater();
    }
}

// A null sender never matches, not even while channel_ is null.
bool WebSocketNotificationProvider::isCurrent(const QObject* sender) const { return sender && sender == channel_; }

void WebSocketNotificationProvider::connect(const QString& token) {
    // Stored before any early return: a call on an open connection only replaces the token, which
    // is then used the next time the provider authenticates.
    token_ = token;
    if (connected_) {
        return;
    }
    if (!isSafeEndpoint(endpoint_)) {
        // The token would travel in the clear.
        log().e(QStringLiteral("WebSocket connection refused: ") + redactedUri(endpoint_) +
                QStringLiteral(" is neither a secure address nor on this machine"));
        // No reconnect is scheduled here, since the endpoint is fixed at construction and a retry
        // would be refused again.
        return;
    }
    if (channel_) {
        // The old socket is silenced first, so that its abort() does not reach handleDisconnect()
        // and schedule a reconnect next to the one being opened now.
        QObject::disconnect(channel_, nullptr, this, nullptr);
        channel_->abort();
        channel_->deleteLater();
        channel_ = nullptr;
    }
    try {
        auto* channel = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
        channel->setMaxAllowedIncomingFrameSize(kMaxFrameBytes);
        // Both limits are needed: a message may be split over many frames, each of them below the
        // frame limit.
        channel->setMaxAllowedIncomingMessageSize(kMaxFrameBytes);
        QObject::connect(channel, &QWebSocket::textMessageReceived, this, [this, channel](const QString& message) {
            if (isCurrent(channel)) {
                handleMessage(message);
            }
        });
        QObject::connect(channel, &QWebSocket::binaryMessageReceived, this, [this, channel](const QByteArray&) {
            if (isCurrent(channel)) {
                // The protocol is JSON in text frames; a binary frame is logged and otherwise
                // ignored.
                log().e(QStringLiteral("Error parsing WebSocket message: "), QStringLiteral("a binary frame"));
            }
        });
        QObject::connect(channel, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, [this, channel](QAbstractSocket::SocketError) {
            if (isCurrent(channel)) {
                handleError(channel->errorString());
            }
        });
        QObject::connect(channel, &QWebSocket::disconnected, this, [this, channel] {
            if (isCurrent(channel)) {
                handleDisconnect();
            }
        });
        // Set before open(), because the handlers above compare against channel_ and would ignore
        // signals of a channel not yet stored.
        channel_ = channel;
        log().i(QStringLiteral("Connecting WebSocket to ") + redactedUri(endpoint_));
        channel->open(endpoint_);
        // Means that opening has begun, not that the handshake or the authentication is done.
        // Callers learn about the latter through the state callback.
        connected_ = true;
    } catch (const std::exception& error) {
        log().e(QStringLiteral("WebSocket connection failed: "), error);
        scheduleReconnect();
    }
}

void WebSocketNotificationProvider::disconnect() {
    pingTimer_.reset();
    // Cleared along with the timer, because schedulePing() re-arms itself for as long as this flag
    // is set.
    pinging_ = false;
    reconnectTimer_.reset();
    connected_ = false;
    connectionId_.reset();
    token_.reset();
    if (QWebSocket* channel = channel_) {
        // Forgotten before it closes: its end-of-stream event is not this
        // provider's any more, and without a token nothing would reconnect.
        channel_ = nullptr;
        try {
            channel->close();
        } catch (const std::exception& error) {
            log().e(QStringLiteral("Error closing WebSocket: "), error);
        }
        channel->deleteLater();
    }
    // Reported on every call, even when no channel was open.
    reportState(false);
}

void WebSocketNotificationProvider::handleMessage(const QString& message) {
    try {
        // With exceptions turned off, a parse error gives a discarded value, which is not an
        // object and so fails the next test.
        const Json frame = Json::parse(message.toStdString(), nullptr, false);
        if (!frame.is_object()) {
            throw MalformedFrame("not a JSON object");
        }
        // A frame without "event" passes as an empty name and ends as an unknown event; only an
        // "event" of another type is malformed.
        const Json event = frame.value("event", Json(""));
        if (!event.is_string()) {
            throw MalformedFrame("\"event\" is not text");
        }
        // Inside the try block, so a standard exception from the notification callback is logged
        // here too and does not escape into the socket's signal.
        handleEvent(text(event), frame);
    } catch (const std::exception& error) {
        log().e(QStringLiteral("Error parsing WebSocket message: "), error);
    }
}

void WebSocketNotificationProvider::handleEvent(const QString& event, const Json& frame) {
    const Json data = frame.value("data", Json());
    if (event == QLatin1String("connected")) {
        // This test also protects the lookup below: operator[] on a const JSON object requires the
        // key to exist.
        if (!data.is_object() || !data.value("connection_id", Json()).is_string()) {
            throw MalformedFrame("\"connected\" without a connection id");
        }
        connectionId_ = text(data["connection_id"]);
        log().i(QStringLiteral("WebSocket connected, connection id received"));
        authenticate();
    } else if (event == QLatin1String("authenticated")) {
        log().i(QStringLiteral("WebSocket authenticated"));
        // The count is cleared only here. Connections that open but never authenticate therefore
        // still use up the reconnect attempts.
        reconnectAttempts_ = 0;
        reportState(true);
        startPingTimer();
    } else if (event == QLatin1String("auth_error")) {
        log().e(QStringLiteral("WebSocket authentication failed: ") +
                (data.is_object() ? text(data.value("message", Json())) : QString()));
        reportState(false);
    } else if (event == QLatin1String("notification")) {
        if (!data.is_object()) {
            throw MalformedFrame("\"notification\" without a data object");
        }
        if (onNotification_) {
            onNotification_(data);
        }
    } else if (event == QLatin1String("pong")) {
        // Alive; nothing to do.
    } else if (event == QLatin1String("error")) {
        log().e(QStringLiteral("WebSocket server error: ") +
                (data.is_object() ? text(data.value("message", Json())) : QString()));
    } else {
        log().w(QStringLiteral("Unknown WebSocket event: ") + event);
    }
}

void WebSocketNotificationProvider::authenticate() {
    // The connection id is not sent; requiring it makes sure that the server's greeting came
    // before the token goes out.
    if (!token_ || !connectionId_ || !channel_) {
        log().e(QStringLiteral("Cannot authenticate the WebSocket: no token or connection id"));
        return;
    }
    send(Json{{"event", "authenticate"},
              {"data", Json{{"token", token_->toStdString()}, {"platform", TresselApiClient::platformName().toStdString()}}}});
}

void WebSocketNotificationProvider::startPingTimer() {
    pingTimer_.reset();
    pinging_ = true;
    schedulePing();
}

void WebSocketNotificationProvider::schedulePing() {
    // The timer is armed anew after each tick. A tick without a connected channel sends nothing
    // but keeps the chain going while pinging_ is set.
    pingTimer_ = clock_->startTimer(pingInterval, [this] {
        if (connected_ && channel_) {
            send(Json{{"event", "ping"}});
        }
        if (pinging_) {
            schedulePing();
        }
    });
}

void WebSocketNotificationProvider::handleError(const QString& error) {
    log().e(QStringLiteral("WebSocket error: "), error);
    connected_ = false;
    reportState(false);
    scheduleReconnect();
}

void WebSocketNotificationProvider::handleDisconnect() {
    log().w(QStringLiteral("WebSocket connection closed"));
    connected_ = false;
    pingTimer_.reset();
    pinging_ = false;
    reportState(false);
    scheduleReconnect();
}

void WebSocketNotificationProvider::scheduleReconnect() {
    if (reconnectAttempts_ >= maxReconnectAttempts) {
        log().e(QStringLiteral("WebSocket: giving up after %1 reconnect attempts").arg(reconnectAttempts_));
        return;
    }
    if (!token_) {
        log().w(QStringLiteral("WebSocket: no token, not reconnecting"));
        return;
    }
    // An error and the closure that follows it may both arrive here. Dropping the pending timer
    // first leaves a single reconnect, not two.
    reconnectTimer_.reset();
    // Taken before the count goes up: the first attempt waits 2 s with a count of 0, the tenth 64
    // s with a count of 9.
    const std::chrono::seconds delay = reconnectDelay(reconnectAttempts_);
    reconnectTimer_ = clock_->startTimer(delay, [this, delay] {
        ++reconnectAttempts_;
        log().i(QStringLiteral("WebSocket reconnect attempt %1/%2 after %3 s")
                    .arg(reconnectAttempts_)
                    .arg(maxReconnectAttempts)
                    .arg(delay.count()));
        if (token_) {
            // A copy, because connect() takes a reference and assigns to token_, which would
            // otherwise be the very string it reads from.
            const QString token = *token_;
            connect(token);
        }
    });
}

void WebSocketNotificationProvider::reportState(bool authenticated) {
    if (onState_) {
        onState_(authenticated);
    }
}

void WebSocketNotificationProvider::send(const Json& frame) {
    if (channel_) {
        // Without a channel the frame is dropped, not queued for the next connection.
        channel_->sendTextMessage(QString::fromStdString(frame.dump()));
    }
}

}  // namespace tressel
