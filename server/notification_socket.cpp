// The notification websocket at /ws/notifications, on the same port as the
// REST routes. Each connection is greeted with "connected" and a random id;
// "authenticate" checks the access token as a bearer would; every new
// notification of an account is pushed to its authenticated sockets.
#include "http_server_compat.h"
#include "server_context.h"
#include "server_crypto.h"

#include "foundation/bounded_json.h"

#include <QPointer>
#include <QWebSocket>

#include <cstdio>
#include <map>
#include <memory>

namespace tressel::server {

namespace {

constexpr qint64 kMaxFrameBytes = 64 * 1024;
constexpr const char* kPath = "/ws/notifications";

struct Client {
    std::unique_ptr<QWebSocket> socket;
    QString connectionId;
    std::optional<qint64> accountId;
};

void printEvent(const QByteArray& what) {
    const QByteArray line = QByteArray("WS ") + kPath + ' ' + what + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);
}

void send(QWebSocket& socket, const char* event, const std::optional<Json>& data = std::nullopt) {
    Json frame = Json{{"event", event}};
    if (data) {
        frame["data"] = *data;
    }
    socket.sendTextMessage(QString::fromStdString(frame.dump()));
}

class NotificationSockets {
public:
    explicit NotificationSockets(ServerContext& context) : context_(context) {}

    void accept(std::unique_ptr<QWebSocket> socket) {
        if (socket->requestUrl().path() != QLatin1String(kPath)) {
            printEvent("refused (wrong path)");
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("No such endpoint"));
            socket.release()->deleteLater();
            return;
        }
        socket->setMaxAllowedIncomingFrameSize(kMaxFrameBytes);
        socket->setMaxAllowedIncomingMessageSize(kMaxFrameBytes);
        QWebSocket* raw = socket.get();
        const QString id = QString::fromLatin1(randomBytes(16).toHex());
        clients_[raw] = Client{std::move(socket), id, std::nullopt};
        QObject::connect(raw, &QWebSocket::textMessageReceived, raw,
                         [this, raw](const QString& text) { receive(raw, text); });
        QObject::connect(raw, &QWebSocket::binaryMessageReceived, raw, [raw](const QByteArray&) {
            send(*raw, "error", Json{{"message", "Frames must be JSON text"}});
        });
        QObject::connect(raw, &QWebSocket::disconnected, raw, [this, raw] {
            printEvent("closed");
            auto found = clients_.find(raw);
            if (found != clients_.end()) {
                found->second.socket.release()->deleteLater();
                clients_.erase(found);
            }
        });
        printEvent("connected");
        send(*raw, "connected", Json{{"connection_id", id.toStdString()}});
    }

    void push(qint64 accountId, const Json& notification) {
        for (auto& [raw, client] : clients_) {
            if (client.accountId == accountId) {
                send(*raw, "notification", notification);
                printEvent("notification");
            }
        }
    }

private:
    void receive(QWebSocket* raw, const QString& text) {
        auto found = clients_.find(raw);
        if (found == clients_.end()) {
            return;
        }
        Client& client = found->second;
        const Json frame = parseBoundedJson(text.toStdString(), JsonLimits{.maxBytes = static_cast<std::size_t>(kMaxFrameBytes), .maxDepth = 16});
        if (!frame.is_object() || !frame.value("event", Json()).is_string()) {
            printEvent("error (malformed frame)");
            send(*raw, "error", Json{{"message", "Malformed frame"}});
            return;
        }
        const std::string event = frame["event"].get<std::string>();
        if (event == "ping") {
            printEvent("pong");
            send(*raw, "pong");
            return;
        }
        if (event == "authenticate") {
            const Json data = frame.value("data", Json());
            if (!data.is_object() || !data.value("token", Json()).is_string()) {
                printEvent("error (authenticate without a token)");
                send(*raw, "error", Json{{"message", "Malformed frame"}});
                return;
            }
            const auto account =
                context_.accountForToken(QString::fromStdString(data["token"].get<std::string>()), QStringLiteral("access"));
            if (!account) {
                client.accountId.reset();
                printEvent("auth_error");
                send(*raw, "auth_error", Json{{"message", "Invalid or expired token"}});
                return;
            }
            client.accountId = account->id;
            printEvent("authenticated");
            send(*raw, "authenticated");
            return;
        }
        printEvent("error (unknown event)");
        send(*raw, "error", Json{{"message", "Unknown event"}});
    }

    ServerContext& context_;
    std::map<QWebSocket*, Client> clients_;
};

}  // namespace

void registerNotificationSocket(QHttpServer& server, ServerContext& context) {
    static auto* sockets = new NotificationSockets(context);
    // Upgrades to this path become websockets (see acceptWebSocketUpgrades);
    // where the route decides, it writes nothing for an upgrade, so the socket
    // stays clean for the handshake. Upgrades to any other path find no route.
    acceptWebSocketUpgrades(server,
                            [](const QHttpServerRequest& request) { return request.url().path() == QLatin1String(kPath); });
    server.route(QLatin1String(kPath), [](const QHttpServerRequest& request, RouteResponder responder) {
        if (request.value(QByteArrayLiteral("upgrade")).compare(QByteArrayLiteral("websocket"), Qt::CaseInsensitive) == 0) {
            return;
        }
        sendResponse(toResponse(jsonError(400, QStringLiteral("This endpoint speaks the websocket protocol only"))), responder);
    });
    QObject::connect(&server, &QAbstractHttpServer::newWebSocketConnection, &server, [&server] {
        while (server.hasPendingWebSocketConnections()) {
            sockets->accept(server.nextPendingWebSocketConnection());
        }
    });
    context.setNotificationListener(
        [](qint64 accountId, const Json& notification) { sockets->push(accountId, notification); });
}

}  // namespace tressel::server
