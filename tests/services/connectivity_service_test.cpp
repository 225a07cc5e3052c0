// Reachability: the real DNS probe, and the service's checks with a monitor
// and a probe driven by hand.
#include "services/connectivity_service.h"
#include "support/async.h"

#include <QNetworkInformation>
#include <QSignalSpy>

#include <gtest/gtest.h>
#include <qcoro/qcorofuture.h>

#include <QPromise>

#include <deque>

namespace tressel {
namespace {

// Checks how network changes and host lookups become one online verdict. HandMonitor announces a
// change when told to, and HandProbe parks each lookup on a promise until answer() releases the
// oldest, so a test decides the order in which overlapping checks finish. Fixture joins both to a
// ConnectivityService and records the verdict at each changed signal. The usual order is to start
// a check, answer the probe, then await the task; awaiting first would wait for an answer that
// nobody gives. Two further tests use the real DNS probe and the platform monitor.
class HandMonitor : public ConnectivityMonitor {
public:
    QStringList currentKinds() override {
        if (failing) {
            throw std::runtime_error("no network information");
        }
        return kinds;
    }
    void change(QStringList next) {
        // Stored before the signal goes out, so a listener that calls currentKinds() reads the new
        // value.
        kinds = std::move(next);
        Q_EMIT kindsChanged(kinds);
    }
    QStringList kinds{"wifi"};
    bool failing = false;
};

// Each lookup waits until the test answers it, oldest first.
class HandProbe : public ReachabilityProbe {
public:
    struct Answer {
        QStringList addresses;
        int failure = 0;  // 1: lookup failed, 2: unexpected error
    };
    // A QCoro task runs at once up to its first suspension, so the host is recorded and the
    // promise queued before lookUp() returns. That is why a test may call answer() straight after
    // starting a check.
    QCoro::Task<QStringList> lookUp(QString host) override {
        hosts << host;
        ++issued;
        auto promise = std::make_shared<QPromise<Answer>>();
        promise->start();
        pending.push_back(promise);
        const Answer answer = co_await promise->future();
        if (answer.failure == 1) {
            throw HostLookupFailed("Host not found");
        }
        if (answer.failure == 2) {
            throw std::runtime_error("resolver exploded");
        }
        co_return answer.addresses;
    }
    void answer(Answer next) {
        ASSERT_FALSE(pending.empty());
        const auto promise = pending.front();
        // Removed before it is finished, so the queue holds only unanswered lookups by the time
        // the waiting coroutine goes on.
        pending.pop_front();
        promise->addResult(std::move(next));
        // The awaiting coroutine resumes when the future finishes; a result alone does not wake
        // it.
        promise->finish();
    }
    QStringList hosts;
    std::deque<std::shared_ptr<QPromise<Answer>>> pending;
    int issued = 0;
};

TEST(DnsReachabilityProbe, LoopbackResolvesAndAnInvalidNameDoesNot) {
    DnsReachabilityProbe probe;
    const QStringList addresses = test::await(probe.lookUp("localhost"));
    ASSERT_FALSE(addresses.isEmpty());
    EXPECT_FALSE(addresses.first().isEmpty());
    // The "invalid" top-level domain is reserved, so this name cannot be registered.
    EXPECT_THROW(test::await(probe.lookUp("no-such-host.invalid")), HostLookupFailed);

    ConnectivityService online(std::make_unique<HandMonitor>(), std::make_unique<DnsReachabilityProbe>(), "localhost");
    EXPECT_TRUE(test::await(online.checkConnection()));
    ConnectivityService offline(std::make_unique<HandMonitor>(), std::make_unique<DnsReachabilityProbe>(),
                                "no-such-host.invalid");
    EXPECT_FALSE(test::await(offline.checkConnection()));
}

// Making the platform monitor (the window does, before its first frame)
// loads no network backend; its first reading does, once.
TEST(PlatformConnectivityMonitor, TheBackendLoadsOnTheFirstReadingNotOnConstruction) {
    // An earlier test in the same process may have loaded the backend already, so the state is
    // compared with this value and not with null.
    const bool loadedBefore = QNetworkInformation::instance() != nullptr;
    PlatformConnectivityMonitor monitor;
    EXPECT_EQ(QNetworkInformation::instance() != nullptr, loadedBefore);
    const QStringList kinds = monitor.currentKinds();
    EXPECT_FALSE(kinds.isEmpty());
    QNetworkInformation* loaded = QNetworkInformation::instance();
    EXPECT_FALSE(monitor.currentKinds().isEmpty());
    EXPECT_EQ(QNetworkInformation::instance(), loaded);
}

struct Fixture {
    Fixture() {
        auto m = std::make_unique<HandMonitor>();
        auto p = std::make_unique<HandProbe>();
        // Both raw pointers are taken before ownership moves to the service, and they are valid
        // only as long as it lives.
        monitor = m.get();
        probe = p.get();
        service = std::make_unique<ConnectivityService>(std::move(m), std::move(p), "probe.example");
        // The verdict is read inside the handler, so the service has to set its flag before it
        // emits changed.
        QObject::connect(service.get(), &ConnectivityService::changed,
                         [this] { heard.push_back(service->hasInternet()); });
    }
    HandMonitor* monitor;
    HandProbe* probe;
    std::unique_ptr<ConnectivityService> service;
    std::vector<bool> heard;
};

TEST(ConnectivityService, ListenersHearEveryCheckIncludingUnchangedVerdicts) {
    Fixture f;
    EXPECT_FALSE(f.service->hasInternet());
    auto started = f.service->initialize();
    f.probe->answer({{"142.250.1.1"}});
    test::await(std::move(started));
    EXPECT_TRUE(f.service->hasInternet());
    EXPECT_EQ(f.heard.size(), 1u);

    f.monitor->change({"ethernet"});
    f.probe->answer({{"142.250.1.1"}});
    // A check started by a monitor change gives the test no task to await, so it polls for the
    // notification.
    test::spinUntil([&] { return f.heard.size() == 2; });
    // Even the kind "none" leads to a lookup, as the three recorded hosts show; the verdict comes
    // from the probe.
    f.monitor->change({"none"});
    f.probe->answer({{}, 1});
    test::spinUntil([&] { return f.heard.size() == 3; });
    EXPECT_EQ(f.heard, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(f.probe->hosts, QStringList({"probe.example", "probe.example", "probe.example"}));

    // Empty answers and an empty first address count as unreachable.
    auto again = f.service->checkConnection();
    f.probe->answer({{"", "10.0.0.1"}});
    EXPECT_FALSE(test::await(std::move(again)));

    auto empty = f.service->checkConnection();
    f.probe->answer({{}});
    EXPECT_FALSE(test::await(std::move(empty)));

    f.service->dispose();
    f.monitor->change({"wifi"});
    // Three lookups above and two direct checks make 5, so the change after dispose() started
    // none.
    EXPECT_EQ(f.probe->issued, 5);
}

TEST(ConnectivityService, OverlappingChecksBothNotifyAndTheLastToFinishDecides) {
    Fixture f;
    auto started = f.service->initialize();
    f.probe->answer({{}, 1});
    test::await(std::move(started));
    f.monitor->change({"wifi"});
    f.monitor->change({"ethernet"});
    // One lookup from initialize() and one for each change: the second change neither cancels the
    // first nor waits for it.
    ASSERT_EQ(f.probe->issued, 3);
    f.probe->answer({{}, 1});   // the earlier change finishes first: offline
    f.probe->answer({{"1.1.1.1"}});  // the later one last: online
    test::spinUntil([&] { return f.heard.size() == 3; });
    EXPECT_EQ(f.heard, (std::vector<bool>{false, false, true}));
    EXPECT_TRUE(f.service->hasInternet());
}

TEST(ConnectivityService, FailuresEndInAVerdictNeverAnException) {
    Fixture f;
    // currentKinds() now throws, yet initialize() still goes on to the lookup and takes its
    // verdict.
    f.monitor->failing = true;
    auto started = f.service->initialize();
    f.probe->answer({{"1.1.1.1"}});
    test::await(std::move(started));
    EXPECT_TRUE(f.service->hasInternet());
    EXPECT_EQ(f.heard.size(), 1u);

    auto check = f.service->checkConnection();
    // Failure 2 throws something other than HostLookupFailed. A failed lookup still notifies after
    // a change, but this unexpected error only clears the flag.
    f.probe->answer({{}, 2});
    EXPECT_FALSE(test::await(std::move(check)));
    EXPECT_FALSE(f.service->hasInternet());
    EXPECT_EQ(f.heard.size(), 1u);  // a failed check sets the flag without notifying
}

}  // namespace
}  // namespace tressel
