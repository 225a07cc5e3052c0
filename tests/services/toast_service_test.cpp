// Toasts on the freedesktop notification service, here python-dbusmock's
// notification daemon on the test's private session bus.
#include "services/toast_service.h"
#include "support/async.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tressel {
namespace {

using test::spinUntil;

const QString kNotifications = QStringLiteral("org.freedesktop.Notifications");

// Runs the mock daemon as a child process for the life of this object. Tests read what it was
// asked to show from its log, and make it send signals through its mock interface.
class MockNotificationDaemon {
public:
    bool start() {
        if (!QDBusConnection::sessionBus().isConnected() || !dir_.isValid()) {
            return false;
        }
        process_.start(QStringLiteral("/usr/bin/python3"),
                       {"-m", "dbusmock", "--template", "notification_daemon", "-l", logPath()});
        if (!process_.waitForStarted()) {
            return false;
        }
        // A started process is not yet a usable service: only once the name is on the bus can a
        // toast reach it.
        return spinUntil([] { return QDBusConnection::sessionBus().interface()->isServiceRegistered(kNotifications).value(); });
    }
    ~MockNotificationDaemon() {
        process_.terminate();
        process_.waitForFinished(5000);
    }
    QString logPath() const { return dir_.filePath("notify.log"); }
    // Reads the log afresh on each call and keeps what follows the method name, so an entry starts
    // with the first argument of the call.
    QStringList notifyCalls() const {
        QFile log(logPath());
        QStringList calls;
        if (log.open(QIODevice::ReadOnly)) {
            for (const QString& line : QString::fromUtf8(log.readAll()).split('\n')) {
                if (line.contains(" Notify ")) {
                    calls << line.section(" Notify ", 1);
                }
            }
        }
        return calls;
    }
    // Sends the daemon's signal as if the user acted on notification `id`.
    void emitAction(uint id, const QString& action) {
        QDBusMessage message = QDBusMessage::createMethodCall(kNotifications, "/org/freedesktop/Notifications",
                                                           "org.freedesktop.DBus.Mock", "EmitSignal");
        // The mock takes the interface, the signal name, the signature and the arguments. The
        // signature "us" means an unsigned number and a string, so the id must stay a uint inside
        // the list.
        message << kNotifications << QStringLiteral("ActionInvoked") << QStringLiteral("us")
             << QVariant(QVariantList{QVariant::fromValue(id), QVariant(action)});
        QDBusConnection::sessionBus().call(message);
    }

private:
    QTemporaryDir dir_;
    QProcess process_;
};

TEST(FreedesktopToastService, EachToastStandsAloneTextsAreEscapedAndTheDefaultActionClicks) {
    MockNotificationDaemon daemon;
    if (!daemon.start()) {
        // A missing bus or mock counts as skipped, not as failed.
        GTEST_SKIP() << "no session bus or python3-dbusmock (scripts/test provides both)";
    }
    FreedesktopToastService toasts;
    QStringList clicked;
    ASSERT_TRUE(toasts.initialize("Tressel", [&](const QString& payload) { clicked << payload; }));
    toasts.show(1, "Document opened", "bob & <b>carol</b> opened memo.txt", "event-1");
    toasts.show(2, "Document opened", "a second one in the same second", "event-2");
    toasts.show(3, "No payload", "nothing to click", "");
    // Waits for all three deliveries, so that the log is complete before it is read and the ids
    // are known before an action is sent.
    ASSERT_TRUE(spinUntil([&] { return toasts.deliveredCount() == 3; }));

    const QStringList calls = daemon.notifyCalls();
    ASSERT_EQ(calls.size(), 3);
    for (const QString& call : calls) {
        // The log shows the application name and then the id of the notification to replace, where
        // 0 asks for a new one.
        EXPECT_TRUE(call.startsWith("\"Tressel\" 0 ")) << call.toStdString();  // never replaces another
        EXPECT_TRUE(call.contains("\"default\"")) << call.toStdString();
    }
    // Notification bodies may carry markup, so a user's text must arrive escaped to be shown as it
    // was written.
    EXPECT_TRUE(calls[0].contains("bob &amp; &lt;b&gt;carol&lt;/b&gt; opened memo.txt")) << calls[0].toStdString();

    // The daemon numbered them 1, 2, 3.
    daemon.emitAction(2, "other-action");
    daemon.emitAction(3, "default");
    // Only this signal should count as a click: the first names another action and the second
    // belongs to a toast without a payload. It is sent last, and signals from one sender arrive in
    // order, so a wrong click would already be in the list.
    daemon.emitAction(2, "default");
    ASSERT_TRUE(spinUntil([&] { return !clicked.isEmpty(); }));
    EXPECT_EQ(clicked, QStringList{"event-2"});
}

}  // namespace
}  // namespace tressel
