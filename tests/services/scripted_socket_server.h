/*
 * Listens on a free local port from construction and lets a test play the server side of a
 * websocket connection. Accepted sockets stay in one list, through which both send methods reach
 * the clients still connected. The counters and the received text change as the Qt event loop
 * delivers signals, so a test waits before reading them.
 */
#pragma once

// A websocket server whose every move the test makes: it records the frames
// it receives, greets only when told, and can send anything.
#include <QHostAddress>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>
#include <vector>

namespace tressel::test {

class ScriptedSocketServer {
public:
    ScriptedSocketServer() : server_(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode) {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QWebSocketServer::newConnection, [this] {
            while (QWebSocket* socket = server_.nextPendingConnection()) {
                ++connections;
                sockets_.emplace_back(socket);
                QObject::connect(socket, &QWebSocket::textMessageReceived,
                                 [this](const QString& text) { received << text; });
                QObject::connect(socket, &QWebSocket::disconnected, [this] { ++closed; });
            }
        });
    }

    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws/notifications").arg(server_.serverPort())); }

    void sendText(const QString& text) {
        for (auto& socket : sockets_) {
            // Sockets that have closed stay in the list, so the state decides who is sent to.
            if (socket->state() == QAbstractSocket::ConnectedState) {
                socket->sendTextMessage(text);
            }
        }
    }
    void sendBinary(const QByteArray& bytes) {
        for (auto& socket : sockets_) {
            if (socket->state() == QAbstractSocket::ConnectedState) {
                socket->sendBinaryMessage(bytes);
            }
        }
    }

    int connections = 0;
    int closed = 0;
    QStringList received;

private:
    QWebSocketServer server_;
    // Declared after server_, so the sockets go before the server that is their QObject parent,
    // and none is deleted twice.
    std::vector<std::unique_ptr<QWebSocket>> sockets_;
};

}  // namespace tressel::test
