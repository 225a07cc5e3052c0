// The local server's notification websocket, spoken to frame by frame.
#include "support/async.h"
#include "support/local_server.h"

#include <QWebSocket>

#include <gtest/gtest.h>

namespace notification_socket_tests {
namespace {

using Json = nlohmann::ordered_json;
using tressel::test::LocalServer;
using tressel::test::spinUntil;

// Frames arrive through the socket's signals, so they pile up in `frames` while the event loop
// runs and are read in arrival order. Both handlers capture `this`, so a Client has to stay where
// it was built.
struct Client {
    explicit Client(const QString& url) {
        QObject::connect(&socket, &QWebSocket::textMessageReceived,
                         [this](const QString& text) { frames.push_back(Json::parse(text.toStdString())); });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
        socket.open(QUrl(url));
    }
    // The next frame the server sends.
    Json next() {
        // Frames already queued are handed out without waiting. A disconnect ends the wait early,
        // and if no new frame came the result is a null Json and `taken` stays where it was.
        const size_t want = taken + 1;
        EXPECT_TRUE(spinUntil([&] { return frames.size() >= want || closed; }));
        return frames.size() >= want ? frames[taken++] : Json();
    }
    // An answer is matched to its question by order alone, so earlier frames must have been read
    // first and the server must answer with one frame.
    Json exchange(const QString& frame) {
        socket.sendTextMessage(frame);
        return next();
    }
    QWebSocket socket;
    std::vector<Json> frames;
    size_t taken = 0;
    bool closed = false;
};

TEST(NotificationSocket, GreetsAuthenticatesAnswersPingsAndRefusesMalformedFrames) {
    LocalServer server;
    ASSERT_TRUE(server.start()) << server.lastError().toStdString();
    const auto alice = server.registerAccount("alice@acme.com");
    const QString url = QStringLiteral("ws://127.0.0.1:%1/ws/notifications").arg(server.port());

    // The greeting comes unasked. Left unread, it would be taken as the answer to the first
    // exchange below and shift the rest by one.
    Client client(url);
    const Json greeting = client.next();
    EXPECT_EQ(greeting["event"], "connected");
    EXPECT_EQ(greeting["data"]["connection_id"].get<std::string>().size(), 32u);

    // These share one connection, so a refused frame must leave it open for the next. A missing
    // token gives a plain "error", a wrong one "auth_error".
    const std::pair<const char*, const char*> exchanges[] = {
        {"not json", "error"},
        {R"({"event":"ping"})", "pong"},
        {R"({"event":"authenticate","data":{}})", "error"},
        {R"({"event":"authenticate","data":{"token":"wrong","platform":"linux"}})", "auth_error"},
        {R"({"event":"something"})", "error"},
    };
    for (const auto& [frame, answer] : exchanges) {
        SCOPED_TRACE(frame);
        EXPECT_EQ(client.exchange(frame)["event"], answer);
    }
    const Json authenticated = client.exchange(
        QString::fromStdString(Json{{"event", "authenticate"}, {"data", {{"token", alice.accessToken.toStdString()}, {"platform", "linux"}}}}.dump()));
    EXPECT_EQ(authenticated["event"], "authenticated");
    EXPECT_FALSE(client.closed);
    for (const QString& line : server.requestLog()) {
        EXPECT_FALSE(line.contains(alice.accessToken));
    }

    // A plain request to the endpoint and an upgrade to any other path are refused.
    EXPECT_EQ(server.call("GET", "/ws/notifications").status, 400);
    Client stray(QStringLiteral("ws://127.0.0.1:%1/ws/other").arg(server.port()));
    // A refused upgrade may show as a disconnect or as a socket error. UnknownSocketError is what
    // the socket reports before anything has failed.
    EXPECT_TRUE(spinUntil([&] { return stray.closed || stray.socket.error() != QAbstractSocket::UnknownSocketError; }));
    EXPECT_TRUE(stray.frames.empty());
}

}  // namespace

}  // namespace notification_socket_tests
