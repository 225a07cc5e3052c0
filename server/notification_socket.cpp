// The notification websocket at /ws/notifications, on the same port as the
// REST routes. Each connection is greeted with "connected" and a random id;
// "authenticate" checks the access token as a bearer would; every new
// notification of an account is pushed to its authenticated sockets. A
// socket rests on the sign-in its token belongs to: once that sign-in ends
// (signed out, a reused refresh token, a PIN reset, its access token expired
// unrenewed) the socket is told and closed, and nothing more is sent on it.
#include "http_server_compat.h"
#include "server_context.h"
#include "server_crypto.h"

#include "foundation/bounded_json.h"

#include <QPointer>
#include <QTextStream>
#include <QTimer>
#include <QWebSocket>

#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace tressel::server {

namespace {

constexpr qint64 kMaxFrameBytes = 64 * 1024;
constexpr const char* kPath = "/ws/notifications";

struct Client {
    std::unique_ptr<QWebSocket> socket;
    QString connectionId;
    std::optional<ServerContext::SignIn> signIn;
    bool ended = false;  // its sign-in ended: closing, nothing more is sent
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
        // A socket that has not signed in within a request's time holds one
        // of the peer's connections for nothing: it is cut off.
        QTimer::singleShot(std::chrono::seconds(context_.config().requestSeconds), raw, [this, raw] {
            const auto found = clients_.find(raw);
            if (found != clients_.end() && !found->second.signIn && !found->second.ended) {
                printEvent("closed (no sign-in in time)");
                raw->abort();
            }
        });
    }

    void push(qint64 accountId, const Json& notification) {
        std::vector<QWebSocket*> ended;
        for (auto& [raw, client] : clients_) {
            if (client.signIn && !client.ended && client.signIn->account.id == accountId) {
                // Checked again at send time: the sign-in may have ended since the last check.
                if (!stillSignedIn(client)) {
                    ended.push_back(raw);
                    continue;
                }
                send(*raw, "notification", notification);
                printEvent("notification");
            }
        }
        endAll(ended);
    }

    // Checks the sign-ins once the current event is done: revocations made
    // together (all the tokens of a sign-out) are looked at in one pass.
    void checkSignInsSoon() {
        if (checkPending_) {
            return;
        }
        checkPending_ = true;
        QTimer::singleShot(0, [this] {
            checkPending_ = false;
            checkSignIns();
        });
    }

    // Closes every socket whose sign-in has ended.
    void checkSignIns() {
        std::vector<QWebSocket*> ended;
        for (auto& [raw, client] : clients_) {
            if (client.signIn && !client.ended && !stillSignedIn(client)) {
                ended.push_back(raw);
            }
        }
        endAll(ended);
    }

private:
    bool stillSignedIn(const Client& client) {
        try {
            return context_.signInLive(*client.signIn);
        } catch (const std::exception& e) {
            // Unknown is not signed in: nothing is sent on a socket that cannot be checked.
            QTextStream(stderr) << "notification socket: cannot check a sign-in: " << e.what() << Qt::endl;
            return false;
        }
    }

    // Tells each socket its sign-in ended and closes it (outside any walk
    // over the sockets: closing may remove one).
    void endAll(const std::vector<QWebSocket*>& sockets) {
        for (QWebSocket* raw : sockets) {
            auto found = clients_.find(raw);
            if (found == clients_.end()) {
                continue;
            }
            found->second.ended = true;
            found->second.signIn.reset();
            printEvent("signed out");
            send(*raw, "auth_error", Json{{"message", "The sign-in ended; sign in again"}});
            // A peer that does not answer the close is cut off.
            QTimer::singleShot(std::chrono::seconds(5), raw, [raw] { raw->abort(); });
            raw->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("The sign-in ended"));
        }
    }

    void receive(QWebSocket* raw, const QString& text) {
        try {
            handle(raw, text);
        } catch (const std::exception& e) {
            QTextStream(stderr) << "notification socket: " << e.what() << Qt::endl;
            send(*raw, "error", Json{{"message", "The server could not handle this frame"}});
        }
    }

    void handle(QWebSocket* raw, const QString& text) {
        auto found = clients_.find(raw);
        if (found == clients_.end()) {
            return;
        }
        Client& client = found->second;
        if (client.ended) {
            return;
        }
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
            const auto signIn = context_.signInForAccessToken(QString::fromStdString(data["token"].get<std::string>()));
            if (!signIn) {
                client.signIn.reset();
                printEvent("auth_error");
                send(*raw, "auth_error", Json{{"message", "Invalid or expired token"}});
                return;
            }
            client.signIn = *signIn;
            printEvent("authenticated");
            send(*raw, "authenticated");
            return;
        }
        printEvent("error (unknown event)");
        send(*raw, "error", Json{{"message", "Unknown event"}});
    }

    ServerContext& context_;
    std::map<QWebSocket*, Client> clients_;
    bool checkPending_ = false;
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
    // Revocations are looked at once the route that made them has stored
    // them; expiry is looked for on a timer.
    context.setRevocationListener([] { sockets->checkSignInsSoon(); });
    static QTimer expiry;
    QObject::connect(&expiry, &QTimer::timeout, [] { sockets->checkSignIns(); });
    expiry.start(std::chrono::seconds(context.config().socketCheckSeconds));
}

}  // namespace tressel::server
