// The notification websocket client: against a scripted server for what a
// real server never does, and against the local server for authentication.
#include "scripted_socket_server.h"
#include "api/tressel_api_client.h"
#include "services/websocket_notification_provider.h"
#include "support/async.h"
#include "support/local_server.h"
#include "support/manual_clock.h"

#include <QTcpServer>

#include <gtest/gtest.h>

namespace tressel {
namespace websocket_notification_provider_tests {
namespace {

using namespace std::chrono_literals;
using test::spinUntil;
using Json = nlohmann::ordered_json;

// Joins a provider to a clock that moves only when the test advances it, and records what the
// callbacks report. Pings and reconnects can so be checked without real waiting, while the socket
// traffic itself is real and has to be waited for. The callbacks hold a pointer to this object, so
// it must stay where it was built.
struct Harness {
    explicit Harness(QUrl endpoint) : clock(std::make_shared<test::ManualClock>()), provider(endpoint, clock) {
        provider.setConnectionStateCallback([this](bool state) { states.push_back(state); });
        provider.setNotificationCallback([this](const Json& data) { notifications.push_back(data); });
    }
    std::shared_ptr<test::ManualClock> clock;
    WebSocketNotificationProvider provider;
    std::vector<bool> states;
    std::vector<Json> notifications;
};

TEST(WebSocketNotificationProvider, EndpointAndWhereATokenMayTravel) {
    struct Case {
        const char* apiUrl;
        const char* endpoint;
        bool safe;
    };
    // The scheme follows the API address, https to wss and http to ws. A port is kept and the path
    // is replaced. A token may travel over wss, or over plain ws when the host is the machine
    // itself.
    const Case cases[] = {
        {"https://api.tressel.app/api/v1", "wss://api.tressel.app/ws/notifications", true},
        {"https://api.tressel.app:8443/api/v1", "wss://api.tressel.app:8443/ws/notifications", true},
        {"http://127.0.0.1:8080/api/v1", "ws://127.0.0.1:8080/ws/notifications", true},
        {"http://localhost:8081/api/v1", "ws://localhost:8081/ws/notifications", true},
        {"http://[::1]:8081/api/v1", "ws://[::1]:8081/ws/notifications", true},
        {"http://api.example.com/api/v1", "ws://api.example.com/ws/notifications", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.apiUrl);
        const QUrl endpoint = WebSocketNotificationProvider::endpointFor(c.apiUrl);
        EXPECT_EQ(endpoint.toString(), c.endpoint);
        EXPECT_EQ(WebSocketNotificationProvider::isSafeEndpoint(endpoint), c.safe);
    }

    // For an unsafe endpoint connect does nothing that lasts: no connection is open and no
    // reconnect timer is left to try again later.
    Harness plain(QUrl("ws://api.example.com/ws/notifications"));
    plain.provider.connect("secret-token");
    EXPECT_FALSE(plain.provider.isConnected());
    EXPECT_EQ(plain.clock->activeTimers(), 0);
}

TEST(WebSocketNotificationProvider, AServerThatNeverGreetsGetsNoAuthenticationAndNoPings) {
    test::ScriptedSocketServer server;
    Harness h(server.url());
    h.provider.connect("tok");
    ASSERT_TRUE(spinUntil([&] { return server.connections == 1; }));
    // Two minutes would hold four pings at one every 30 seconds. The check further down, that the
    // first frame received is the authentication, proves that none was sent.
    h.clock->advance(120s);
    EXPECT_TRUE(h.provider.isConnected());
    EXPECT_FALSE(h.provider.connectionId().has_value());

    // A greeting now: the first frame the server ever gets is the authentication.
    server.sendText(R"({"event":"connected","data":{"connection_id":"c-1"}})");
    ASSERT_TRUE(spinUntil([&] { return !server.received.isEmpty(); }));
    const Json first = Json::parse(server.received.first().toStdString());
    EXPECT_EQ(first["event"], "authenticate");
    EXPECT_EQ(first["data"]["token"], "tok");
    EXPECT_EQ(first["data"]["platform"], TresselApiClient::platformName().toStdString());
}

TEST(WebSocketNotificationProvider, BadFramesAreDroppedAndTheConnectionStays) {
    test::ScriptedSocketServer server;
    Harness h(server.url());
    h.provider.connect("tok");
    h.provider.connect("tok");  // already connected: no second channel
    ASSERT_TRUE(spinUntil([&] { return server.connections == 1; }));
    server.sendBinary("\x01\x02");
    // These come before the real greeting, so a broken one, without data or with a number as its
    // id, must not be taken for it. The error event is among them too and must neither close the
    // connection nor report a state.
    for (const char* bad : {"not json", "[1,2]", R"({"event":5})", R"({"event":"connected"})",
                            R"({"event":"connected","data":{"connection_id":7}})", R"({"event":"notification","data":3})",
                            R"({"data":{}})", R"({"event":"mystery"})", R"({"event":"error","data":{"message":"x"}})"}) {
        server.sendText(bad);
    }
    server.sendText(R"({"event":"connected","data":{"connection_id":"c-9"}})");
    server.sendText(R"({"event":"authenticated"})");
    server.sendText(R"({"event":"notification","data":{"event_id":"e1","title":"Hi"}})");
    // Frames arrive in order on the one connection, so once this notification is here all the
    // earlier frames have been handled.
    ASSERT_TRUE(spinUntil([&] { return h.notifications.size() == 1; }));
    EXPECT_EQ(h.notifications[0]["title"], "Hi");
    EXPECT_EQ(h.provider.connectionId(), "c-9");
    EXPECT_TRUE(h.provider.isConnected());
    // Exactly one report, from the authenticated event. The bad frames caused none.
    EXPECT_EQ(h.states, std::vector<bool>{true});
    // The only frame so far is the authentication, sent once in answer to the one valid greeting.
    ASSERT_TRUE(spinUntil([&] { return server.received.size() == 1; }));
    EXPECT_EQ(server.connections, 1);
    h.provider.connect("tok");
    EXPECT_EQ(server.connections, 1);

    // Authenticated: a ping every 30 seconds, exactly {"event":"ping"}.
    h.clock->advance(30s);
    h.clock->advance(30s);
    ASSERT_TRUE(spinUntil([&] { return server.received.size() == 3; }));
    EXPECT_EQ(server.received[1], R"({"event":"ping"})");
    EXPECT_EQ(server.received[2], R"({"event":"ping"})");

    // Closing: state false, the channel's end schedules nothing, no more pings.
    h.provider.disconnect();
    // Waits until the server has seen the close, so that the checks below also cover what the
    // provider does when the channel ends.
    ASSERT_TRUE(spinUntil([&] { return server.closed == 1; }));
    EXPECT_EQ(h.states.back(), false);
    EXPECT_EQ(h.clock->activeTimers(), 0);
    EXPECT_FALSE(h.provider.isConnected());
    EXPECT_FALSE(h.provider.connectionId().has_value());
}

// Records, per reconnect attempt count, the delay of the timer started.
TEST(WebSocketNotificationProvider, BacksOffTenTimesThenGivesUp) {
    // Lets the system choose a free port and gives it up again, so each attempt to connect there
    // is refused quickly.
    QTcpServer placeholder;
    ASSERT_TRUE(placeholder.listen(QHostAddress::LocalHost, 0));
    const quint16 port = placeholder.serverPort();
    placeholder.close();  // nothing listens there any more

    Harness h(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws/notifications").arg(port)));
    h.provider.connect("tok");
    std::vector<std::chrono::milliseconds> waits;
    for (int attempt = 0; attempt < 10; ++attempt) {
        // The failure arrives through real socket events, so it is awaited before the clock is
        // moved.
        ASSERT_TRUE(spinUntil([&] { return h.provider.reconnectPending() && !h.provider.isConnected(); }))
            << "attempt " << attempt;
        // An error and the end of the stream leave exactly one reconnect pending.
        EXPECT_EQ(h.clock->activeTimers(), 1);
        waits.push_back(h.clock->startedDelays().back());
        // Advancing by exactly the delay last asked for fires the reconnect timer, which starts
        // the next attempt.
        h.clock->advance(h.clock->startedDelays().back());
        EXPECT_EQ(h.provider.reconnectAttempts(), attempt + 1);
    }
    // The delay doubles from 2 seconds and stops growing at 64, which the sixth wait reaches: 2,
    // 4, 8, 16, 32, 64, and then 64 four more times.
    const std::vector<std::chrono::milliseconds> expected{2s, 4s, 8s, 16s, 32s, 64s, 64s, 64s, 64s, 64s};
    EXPECT_EQ(waits, expected);
    // The tenth reconnect has failed as well. No timer is started after it, so the provider stays
    // disconnected until someone calls connect again.
    ASSERT_TRUE(spinUntil([&] { return !h.provider.isConnected(); }));
    EXPECT_FALSE(h.provider.reconnectPending());
    EXPECT_EQ(h.clock->activeTimers(), 0);
}

TEST(WebSocketNotificationProvider, DisconnectCancelsAPendingReconnect) {
    test::ScriptedSocketServer server;
    Harness h(server.url());
    h.provider.connect("tok");
    ASSERT_TRUE(spinUntil([&] { return server.connections == 1; }));
    server.sendText(R"({"event":"connected","data":{"connection_id":"c"}})");
    server.sendText(R"({"event":"authenticated"})");
    ASSERT_TRUE(spinUntil([&] { return h.states == std::vector<bool>{true}; }));
    h.provider.disconnect();
    // Called at once, before the end of the old channel has been handled, so that the late close
    // meets a provider that already has a new one.
    h.provider.connect("tok");  // a fresh channel after a disconnect
    // Both events are needed: the new connection is there and the old one is closed, in whichever
    // order they come.
    ASSERT_TRUE(spinUntil([&] { return server.connections == 2 && server.closed == 1; }));
    // The old channel's end does not touch the new one.
    EXPECT_TRUE(h.provider.isConnected());
    EXPECT_FALSE(h.provider.reconnectPending());

    h.provider.disconnect();
    // A close that was asked for must not look like a lost connection, which would schedule a
    // reconnect.
    ASSERT_TRUE(spinUntil([&] { return server.closed == 2; }));
    EXPECT_FALSE(h.provider.reconnectPending());
}

TEST(WebSocketNotificationProvider, AuthenticatesAgainstTheLocalServer) {
    test::LocalServer server;
    ASSERT_TRUE(server.start()) << server.lastError().toStdString();
    const auto alice = server.registerAccount("alice@acme.com");

    Harness bad(WebSocketNotificationProvider::endpointFor(server.apiUrl()));
    bad.provider.connect("not-a-token");
    ASSERT_TRUE(spinUntil([&] { return !bad.states.empty(); }));
    // A refused token is reported as a false state, while the socket stays open and no reconnect
    // is planned. The connection id is set all the same, because the greeting comes before the
    // authentication.
    EXPECT_EQ(bad.states, std::vector<bool>{false});
    EXPECT_TRUE(bad.provider.isConnected());  // left open
    EXPECT_FALSE(bad.provider.reconnectPending());
    EXPECT_TRUE(bad.provider.connectionId().has_value());

    Harness good(WebSocketNotificationProvider::endpointFor(server.apiUrl()));
    good.provider.connect(alice.accessToken);
    ASSERT_TRUE(spinUntil([&] { return !good.states.empty(); }));
    EXPECT_EQ(good.states, std::vector<bool>{true});
    EXPECT_EQ(good.provider.reconnectAttempts(), 0);
    // One ping interval after the authentication. The server's log then shows the pong it sent, so
    // the ping was understood by the real server too.
    good.clock->advance(30s);
    ASSERT_TRUE(server.waitForRequests("WS /ws/notifications pong", 1));
    // The token belongs in the authentication frame. Were it part of the address, it could turn up
    // in the request log.
    for (const QString& line : server.requestLog()) {
        EXPECT_FALSE(line.contains(alice.accessToken));
    }
}

}  // namespace
}  // namespace websocket_notification_provider_tests
}  // namespace tressel
