// Toasts, the tray's count and menu, clicks that mark notifications read on
// the local server, and quitting; end to end, a released key set gives its
// owner's connected client a toast.
#include "api/api_fixture.h"
#include "auth/auth_fixture.h"
#include "services/notification_service.h"
#include "support/manual_clock.h"

#include <gtest/gtest.h>

namespace tressel {
namespace notification_service_tests {
namespace {

using namespace std::chrono_literals;
using test::await;
using test::spinUntil;
using Json = nlohmann::ordered_json;

// One call of show, copied so a test can compare it later. The payload is what a click hands back:
// the event id here, or empty when the notification carried none.
struct Toast {
    quint32 id;
    QString title;
    QString body;
    QString payload;
};

// The service takes ownership of this object through a unique_ptr, so a test has no handle on it
// afterwards. It therefore writes through references to storage the test owns, and that storage
// must outlive it.
class RecordingToasts : public ToastService {
public:
    explicit RecordingToasts(std::vector<Toast>& shown, int& registrations, ClickHandler& click)
        : shown_(shown), registrations_(registrations), click_(click) {}
    bool initialize(const QString&, ClickHandler onClick) override {
        ++registrations_;
        // Keeping the handler lets a test call it later, which stands for a user clicking a toast.
        click_ = std::move(onClick);
        return true;
    }
    void show(quint32 id, const QString& title, const QString& body, const QString& payload) override {
        shown_.push_back({id, title, body, payload});
    }

private:
    std::vector<Toast>& shown_;
    int& registrations_;
    ClickHandler& click_;
};

// The test and the tray share this icon by pointer, so the test reads its state directly. Path,
// tool tip and menu hold the latest value; shows and popUps count calls.
class RecordingTrayIcon : public TrayIcon {
public:
    void show(const QString& path) override {
        // Throws before anything is recorded, so a failed start leaves shows at 0 and the path
        // empty.
        if (failing) {
            throw std::runtime_error("no tray on this desktop");
        }
        iconPath = path;
        ++shows;
    }
    void setToolTip(const QString& text) override { toolTip = text; }
    void setMenu(const QList<MenuItem>& items) override { menu = items; }
    void popUpMenu() override { ++popUps; }
    bool failing = false;
    QString iconPath;
    QString toolTip;
    QList<MenuItem> menu;
    int shows = 0;
    int popUps = 0;
};

// Declaration order matters here: the service is built last, because its toast recorder binds to
// toasts, registrations and click, and it is also handed the tray and the clock. Destruction runs
// in reverse, so the service goes before all of them. Tests that keep the default endpoint never
// call connectWebSocket.
struct Desktop {
    explicit Desktop(QUrl endpoint = QUrl("ws://127.0.0.1:9/ws/notifications"))
        : clock(std::make_shared<test::ManualClock>()),
          icon(std::make_shared<RecordingTrayIcon>()),
          service(std::make_unique<RecordingToasts>(toasts, registrations, click), tray, std::move(endpoint), clock) {}
    std::vector<Toast> toasts;
    int registrations = 0;
    ToastService::ClickHandler click;
    std::shared_ptr<test::ManualClock> clock;
    std::shared_ptr<RecordingTrayIcon> icon;
    SystemTrayService tray;
    NotificationService service;
};

TEST(SystemTrayService, ToolTipsMenuAndActions) {
    Desktop d;
    d.tray.setNotificationCount(3);  // before initialisation: ignored
    EXPECT_EQ(d.tray.unreadCount(), 0);
    d.tray.initialize(d.icon);
    // The second call must change nothing, hence one show and not two.
    d.tray.initialize(d.icon);
    EXPECT_EQ(d.icon->shows, 1);
    EXPECT_TRUE(d.icon->iconPath.endsWith("assets/images/shield.ico"));
    EXPECT_EQ(d.icon->toolTip, "Tressel - Secure File Encryption");
    ASSERT_EQ(d.icon->menu.size(), 3);
    EXPECT_EQ(d.icon->menu[0].key, "show_window");
    EXPECT_EQ(d.icon->menu[0].label, "Show Tressel");
    // The middle entry has no key and is disabled, which leaves the first and last as the entries
    // a user can choose.
    EXPECT_TRUE(d.icon->menu[1].key.isEmpty());
    EXPECT_FALSE(d.icon->menu[1].enabled);
    EXPECT_EQ(d.icon->menu[2].key, "quit");
    EXPECT_EQ(d.icon->menu[2].label, "Quit");

    // Each count replaces the one before: 2 after 1 must read 2, not 3. Only 1 takes the singular,
    // and 0 or less brings back the plain tool tip.
    const std::pair<int, const char*> tips[] = {
        {1, "Tressel - 1 new notification"}, {2, "Tressel - 2 new notifications"},
        {12, "Tressel - 12 new notifications"}, {0, "Tressel - Secure File Encryption"},
        {-1, "Tressel - Secure File Encryption"}};
    for (const auto& [count, tip] : tips) {
        d.tray.setNotificationCount(count);
        EXPECT_EQ(d.icon->toolTip, tip);
    }

    int shown = 0;
    int quits = 0;
    d.tray.setShowWindowAction([&] {
        ++shown;
        d.tray.clearNotificationCount();
    });
    d.tray.setQuitAction([&] { ++quits; });
    // The last count set was -1, yet two increments must read 2. A negative count therefore has to
    // be kept as 0, since counting on from -1 would give 1.
    d.tray.incrementNotificationCount();
    d.tray.incrementNotificationCount();
    EXPECT_EQ(d.icon->toolTip, "Tressel - 2 new notifications");
    // A left click runs the show action, and that action clears the count. The tray does not have
    // to clear it by itself for this check to hold.
    d.tray.onMouseDown(TrayIcon::Button::left);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(d.icon->toolTip, "Tressel - Secure File Encryption");
    d.tray.onMouseDown(TrayIcon::Button::right);
    EXPECT_EQ(d.icon->popUps, 1);
    d.tray.onTrayMenuItemClick("show_window");
    // A key that matches no entry must run neither action: shown goes from 1 to 2 through
    // "show_window" alone, and quits from 0 to 1 through "quit".
    d.tray.onTrayMenuItemClick("other");
    d.tray.onTrayMenuItemClick("quit");
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(quits, 1);
}

TEST(SystemTrayService, ATrayThatFailsToStartIgnoresCounts) {
    Desktop d;
    d.icon->failing = true;
    // The icon throws inside this call, so initialize has to catch it; an escaping exception would
    // fail the test here. The tray then stays uninitialised and drops the increment that follows.
    d.tray.initialize(d.icon);
    EXPECT_FALSE(d.tray.isInitialized());
    d.tray.incrementNotificationCount();
    EXPECT_EQ(d.tray.unreadCount(), 0);
    // A notification still becomes a toast.
    d.service.initialize();
    d.service.onNotification(Json{{"title", "T"}, {"body", "B"}});
    EXPECT_EQ(d.toasts.size(), 1u);
}

TEST(NotificationService, ToastsTakeDefaultsAndEachGetsItsOwnId) {
    Desktop d;
    d.tray.initialize(d.icon);
    d.service.initialize();
    // A repeated initialize must not register with the toast service again.
    d.service.initialize();
    EXPECT_EQ(d.registrations, 1);
    ASSERT_NE(d.service.provider(), nullptr);

    d.service.onNotification(Json::object());
    d.service.onNotification(Json{{"event_id", "e2"}, {"title", "Document opened"}, {"body", "bob opened memo"},
                                  {"notification_type", "document_opened"}});
    // Values of the wrong type count as absent: a title of 5 gives the default title, just as the
    // empty object does.
    d.service.onNotification(Json{{"title", 5}, {"body", nullptr}});
    ASSERT_EQ(d.toasts.size(), 3u);
    EXPECT_EQ(d.toasts[0].title, "New Notification");
    EXPECT_EQ(d.toasts[0].body, "You have a new notification");
    EXPECT_EQ(d.toasts[0].payload, "");
    EXPECT_EQ(d.toasts[1].title, "Document opened");
    EXPECT_EQ(d.toasts[1].payload, "e2");
    EXPECT_EQ(d.toasts[2].title, "New Notification");
    EXPECT_NE(d.toasts[0].id, d.toasts[1].id);
    EXPECT_NE(d.toasts[1].id, d.toasts[2].id);
    // Notifications shown with default texts count too, so all three are in the tool tip.
    EXPECT_EQ(d.icon->toolTip, "Tressel - 3 new notifications");
}

class NotificationsAgainstServer : public test::ApiAgainstServer {
protected:
    // alice's document, whose keys bob fetches: alice gets "document_opened".
    QString releaseAliceDocumentToBob(const test::LocalServer::Account& alice, const test::LocalServer::Account& bob) {
        // One client plays both people in turn; the session token decides who is asking.
        // Registration has to finish before bob asks, because he asks by the registered checksum.
        client->setSessionToken(alice.accessToken);
        const KeySet keys = await(client->generateKeys({}, "memo.txt", true));
        DocumentRegistration reg;
        reg.checksum = test::randomChecksum();
        reg.masterPublicKey = keys.master.publicKey;
        reg.masterPrivateKey = keys.master.privateKey;
        reg.documentId = keys.documentId;
        reg.permissions = buildLayeredPermissions({}, "bob@acme.com", {});
        EXPECT_TRUE(await(client->registerDocument(reg)).isSuccess());
        client->setSessionToken(bob.accessToken);
        EXPECT_TRUE(test::awaitKeys(client->getDerivedKeys(reg.checksum, bob.email)).isSuccess());
        // Back to alice, because the service under test shares this client and later uses it to
        // mark her notification read.
        client->setSessionToken(alice.accessToken);
        return reg.checksum;
    }
};

TEST_F(NotificationsAgainstServer, KeysReleasedToBobGiveAlicesClientAToastAndAClickMarksItRead) {
    const auto alice = server.registerAccount("alice@acme.com");
    const auto bob = server.registerAccount("bob@acme.com");
    Desktop d(WebSocketNotificationProvider::endpointFor(server.apiUrl()));
    d.tray.initialize(d.icon);
    d.service.setApiClient(client.get());
    d.service.initialize();
    d.service.connectWebSocket(alice.accessToken);
    // The keys may be released only once the socket is authenticated; an event raised earlier
    // might find no client of alice's to go to.
    ASSERT_TRUE(server.waitForRequests("WS /ws/notifications authenticated", 1));

    releaseAliceDocumentToBob(alice, bob);
    // The toast comes over the socket some time after the release returns, so the test polls for
    // it.
    ASSERT_TRUE(spinUntil([&] { return d.toasts.size() == 1; }));
    EXPECT_EQ(d.toasts[0].title, "Document opened");
    EXPECT_EQ(d.icon->toolTip, "Tressel - 1 new notification");
    const QString eventId = d.toasts[0].payload;
    ASSERT_EQ(eventId.size(), 32);

    // A click without a payload asks the server nothing.
    const int before = server.requestLog().size();
    await(d.service.onNotificationTapped(QString()));
    EXPECT_EQ(server.requestLog().size(), before);

    // This is the handler the service passed to the recorder in initialize. Calling it returns
    // nothing to await, so the test waits for the request to appear in the server's log.
    ASSERT_TRUE(d.click);
    d.click(eventId);
    ASSERT_TRUE(server.waitForRequests("POST /api/v1/notifications/" + eventId + "/read 200", 1));
    // Asks the server itself, as alice: her one event was read, so nothing may be pending.
    const auto pending = server.call("GET", "/api/v1/notifications/pending", nullptr, alice.accessToken);
    EXPECT_TRUE(pending.body["notifications"].empty());
    EXPECT_EQ(d.icon->toolTip, "Tressel - 1 new notification");  // a click leaves the count alone
}

TEST_F(NotificationsAgainstServer, QuitClosesTheSocketAndNothingReconnects) {
    const auto alice = server.registerAccount("alice@acme.com");
    Desktop d(WebSocketNotificationProvider::endpointFor(server.apiUrl()));
    d.tray.initialize(d.icon);
    d.service.setApiClient(client.get());
    d.service.initialize();
    bool ended = false;
    // The action awaits the shutdown, so ended is already true when the menu click returns.
    d.tray.setQuitAction([&] {
        await(d.service.removeTokenFromBackend());
        ended = true;
    });
    d.service.connectWebSocket(alice.accessToken);
    ASSERT_TRUE(server.waitForRequests("WS /ws/notifications authenticated", 1));

    d.tray.onTrayMenuItemClick("quit");
    EXPECT_TRUE(ended);
    ASSERT_TRUE(server.waitForRequests("WS /ws/notifications closed", 1));
    EXPECT_FALSE(d.service.provider()->isConnected());
    EXPECT_FALSE(d.service.deviceToken().has_value());
    // Moves the manual clock by two minutes so that a reconnect due in that time would run. The
    // connection count must stay at the first one, and no active timer may be left for a later
    // attempt.
    d.clock->advance(120s);
    EXPECT_EQ(server.countRequests("WS /ws/notifications connected"), 1);
    EXPECT_EQ(d.clock->activeTimers(), 0);
}

TEST(NotificationService, SignOutClosesTheWebSocket) {
    test::AuthHarness harness;
    const auto alice = harness.server.registerAccount("alice@acme.com");
    Desktop d(WebSocketNotificationProvider::endpointFor(harness.server.apiUrl()));
    d.service.initialize();
    // After this, logout alone has to close the socket; the test never tells the notification
    // service to stop.
    d.service.attachToSignOut(*harness.service);
    d.service.connectWebSocket(alice.accessToken);
    ASSERT_TRUE(harness.server.waitForRequests("WS /ws/notifications authenticated", 1));
    await(harness.service->logout());
    ASSERT_TRUE(harness.server.waitForRequests("WS /ws/notifications closed", 1));
    EXPECT_FALSE(d.service.provider()->isConnected());
    // A close caused by signing out must not be treated like a lost connection, so no reconnect
    // may be waiting.
    EXPECT_FALSE(d.service.provider()->reconnectPending());
}

}  // namespace
}  // namespace notification_service_tests
}  // namespace tressel
