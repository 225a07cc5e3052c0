// The start-up runs its steps in a fixed order, fails softly where it may,
// reads the command line, and starts the crash reporter in production only.
#include "startup/startup.h"

#include "services/notification_service.h"
#include "services/system_tray_service.h"
#include "shell/deep_links.h"
#include "support/async.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tressel {
namespace {

using test::await;

// Stands in for the real start-up actions: each action appends its name to calls, so a test can
// compare the order as one list. The flags are read when a step runs, not when steps() is called,
// so they may be set at any point before the run. Each run gets its own Recorder, or the calls of
// two runs would mix.
struct Recorder {
    QStringList calls;
    QStringList pendingFiles;
    // Stays empty until initEnvironment runs, which tells "never set" apart from any real value.
    std::optional<Environment> environment;
    bool environmentAlreadySet = false;
    bool production = false;
    bool notificationsThrow = false;
    bool connectivityThrows = false;

    // The lambdas capture this, so the Recorder must outlive every run that uses the steps. The
    // coroutine lambdas also reach their capture through the closure stored in StartupSteps, so
    // that object has to live until their tasks are done.
    StartupSteps steps() {
        StartupSteps s;
        s.environmentIsSet = [this] { return environmentAlreadySet; };
        s.initEnvironment = [this](Environment e) {
            calls << QStringLiteral("environment");
            environment = e;
        };
        s.buildEnvironmentName = QStringLiteral("Local");
        s.installErrorHandler = [this] { calls << QStringLiteral("errorHandler"); };
        // The name is logged before the throw, so a failed step still shows up in calls. The
        // exception is kept in the task and comes out where the task is awaited, not at the call
        // itself.
        s.initConnectivity = [this]() -> QCoro::Task<void> {
            calls << QStringLiteral("connectivity");
            if (connectivityThrows) {
                throw std::runtime_error("no monitor");
            }
            co_return;
        };
        s.initializeAuth = [this]() -> QCoro::Task<void> {
            calls << QStringLiteral("storedSession");
            co_return;
        };
        // The size is part of the logged text, so comparing the order also checks the numbers.
        s.setMinimumWindowSize = [this](QSize size) {
            calls << QStringLiteral("minimumSize %1x%2").arg(size.width()).arg(size.height());
        };
        s.initNotifications = [this]() -> QCoro::Task<void> {
            calls << QStringLiteral("notifications");
            if (notificationsThrow) {
                throw std::runtime_error("no toasts");
            }
            co_return;
        };
        s.initTray = [this]() -> QCoro::Task<void> {
            calls << QStringLiteral("tray");
            co_return;
        };
        s.initFileHandler = [this] { calls << QStringLiteral("fileHandler"); };
        // Goes to a list of its own, so calls says nothing about when the file was handed over. A
        // list rather than a single value also reveals a second file being passed.
        s.setPendingFile = [this](const QString& path) { pendingFiles << path; };
        s.registerLicenses = [this] { calls << QStringLiteral("licenses"); };
        s.sweepViewerLeftovers = [this] { calls << QStringLiteral("sweep"); };
        s.isProduction = [this] { return production; };
        s.installCrashReporter = [this] { calls << QStringLiteral("crashReporter"); };
        s.runRootView = [this] { calls << QStringLiteral("rootView"); };
        return s;
    }
};

TEST(Startup, RunsEveryStepInOrder) {
    Recorder r;
    // The pending link outlives a single run, so one left by an earlier test would spoil the last
    // check here.
    pendingWindowsUrl().reset();
    await(runStartup({}, r.steps()));
    // Comparing the whole list catches a missing, extra or swapped step. There is no crashReporter
    // entry because production is false by default.
    EXPECT_EQ(r.calls, (QStringList{"environment", "errorHandler", "connectivity", "storedSession", "minimumSize 800x600",
                                    "notifications", "tray", "fileHandler", "licenses", "sweep", "rootView"}));
    EXPECT_EQ(r.environment, Environment::local);
    EXPECT_TRUE(r.pendingFiles.isEmpty());
    EXPECT_FALSE(pendingWindowsUrl().has_value());
}

// Both steps throw in one run. The session step after connectivity must still run, the tray must
// be left out once notifications fail, and the root view must still come last.
TEST(Startup, SoftFailuresGoOnAndTheTrayIsSkippedWithTheToasts) {
    Recorder r;
    r.connectivityThrows = true;
    r.notificationsThrow = true;
    await(runStartup({}, r.steps()));
    EXPECT_TRUE(r.calls.contains(QStringLiteral("storedSession")));
    EXPECT_FALSE(r.calls.contains(QStringLiteral("tray")));
    EXPECT_EQ(r.calls.last(), QStringLiteral("rootView"));
}

// Counts initialize calls in an int owned by the test, because the service takes ownership of this
// object. That int must outlive the service, so it is declared first.
class SilentToasts : public ToastService {
public:
    explicit SilentToasts(int& registrations) : registrations_(registrations) {}
    bool initialize(const QString&, ClickHandler) override {
        ++registrations_;
        return true;
    }
    void show(quint32, const QString&, const QString&, const QString&) override {}

private:
    int& registrations_;
};

// Remembers how often it was shown and its latest tooltip. The menu is dropped, as the test sends
// the item keys to the tray service directly.
class QuietTrayIcon : public TrayIcon {
public:
    void show(const QString&) override { ++shows; }
    void setToolTip(const QString& text) override { toolTip = text; }
    void setMenu(const QList<MenuItem>&) override {}
    void popUpMenu() override {}
    int shows = 0;
    QString toolTip;
};

TEST(Startup, NotificationStepsBringUpToastsSocketAndTrayActions) {
    int registrations = 0;
    SystemTrayService tray;
    NotificationService notifications(std::make_unique<SilentToasts>(registrations), tray,
                                      QUrl("ws://127.0.0.1:9/ws/notifications"));
    // Shared, so the test can still read the icon after the factory has handed it out.
    auto icon = std::make_shared<QuietTrayIcon>();
    QStringList window;
    std::optional<int> exitCode;

    Recorder r;
    // The recorder's steps come first and installNotificationSteps then replaces two of them. The
    // replaced ones no longer log, which is why "notifications" and "tray" are absent from the
    // expected calls.
    StartupSteps steps = r.steps();
    NotificationStartParts parts;
    parts.notifications = &notifications;
    parts.tray = &tray;
    parts.makeTrayIcon = [icon] { return icon; };
    parts.showWindow = [&] { window << QStringLiteral("show"); };
    // Writes down the unread count at the moment of the call. "focus unread=4" therefore proves
    // that the focus came before the count was cleared to 0.
    parts.focusWindow = [&] { window << QStringLiteral("focus unread=%1").arg(tray.unreadCount()); };
    parts.exitProcess = [&](int code) { exitCode = code; };
    installNotificationSteps(steps, std::move(parts));
    await(runStartup({}, std::move(steps)));

    // The other steps still run in their places around the two real ones.
    EXPECT_EQ(r.calls, (QStringList{"environment", "errorHandler", "connectivity", "storedSession", "minimumSize 800x600",
                                    "fileHandler", "licenses", "sweep", "rootView"}));
    EXPECT_TRUE(notifications.isInitialized());
    EXPECT_EQ(registrations, 1);
    EXPECT_NE(notifications.provider(), nullptr);  // the socket object exists, not yet connected
    EXPECT_TRUE(tray.isInitialized());
    EXPECT_EQ(icon->shows, 1);

    // Show: the window comes up and takes the focus, then the count clears.
    tray.setNotificationCount(4);
    tray.onTrayMenuItemClick(QStringLiteral("show_window"));
    EXPECT_EQ(window, (QStringList{"show", "focus unread=4"}));
    EXPECT_EQ(tray.unreadCount(), 0);
    EXPECT_EQ(icon->toolTip, QString::fromLatin1(SystemTrayService::plainToolTip));

    // Quit: the connection is closed, then the process ends with 0.
    tray.onTrayMenuItemClick(QStringLiteral("quit"));
    // Quitting may finish on a later pass of the event loop, so the test waits for the code. If
    // none arrives, the empty optional differs from 0 and the next check fails.
    test::spinUntil([&] { return exitCode.has_value(); });
    EXPECT_EQ(exitCode, 0);
}

TEST(Startup, CrashReporterOnlyInProductionAndAShippedEnvironmentStays) {
    Recorder dev;
    await(runStartup({}, dev.steps()));
    EXPECT_FALSE(dev.calls.contains(QStringLiteral("crashReporter")));

    Recorder shipped;
    shipped.production = true;
    shipped.environmentAlreadySet = true;
    await(runStartup({}, shipped.steps()));
    EXPECT_FALSE(shipped.calls.contains(QStringLiteral("environment")));
    // Takes the last two entries, which pins the crash reporter directly before the root view
    // without repeating the full order.
    EXPECT_EQ(shipped.calls.mid(shipped.calls.size() - 2),
              (QStringList{QStringLiteral("crashReporter"), QStringLiteral("rootView")}));
}

TEST(Startup, CommandLineTable) {
    struct Case {
        QStringList arguments;
        QStringList files;
        std::optional<QString> url;
    };
    // A --file-path flag rules out the link, even when its own value is missing, as in the second
    // row. Of two files only the first counts, a value that looks like a flag is taken as it is,
    // and an unknown argument such as "x" is passed over.
    const Case cases[] = {
        {{"--file-path", "/a.vovi", "--url", "tresselapp://login"}, {"/a.vovi"}, std::nullopt},
        {{"--url", "tresselapp://login", "--file-path"}, {}, std::nullopt},
        {{"--url"}, {}, std::nullopt},
        {{"--file-path", "/one.vovi", "--file-path", "/two.vovi"}, {"/one.vovi"}, std::nullopt},
        {{}, {}, std::nullopt},
        {{"--file-path", "--strange"}, {"--strange"}, std::nullopt},
        {{"x", "--url", "tresselapp://magic-link-login?token=t"}, {}, QStringLiteral("tresselapp://magic-link-login?token=t")},
    };
    for (const Case& c : cases) {
        // A fresh recorder and a cleared link for each row, so no row sees what the one before it
        // left.
        Recorder r;
        pendingWindowsUrl().reset();
        await(runStartup(c.arguments, r.steps()));
        EXPECT_EQ(r.pendingFiles, c.files) << c.arguments.join(' ').toStdString();
        EXPECT_EQ(pendingWindowsUrl(), c.url) << c.arguments.join(' ').toStdString();
    }
    pendingWindowsUrl().reset();
}

// Case does not matter in the names tried, short and long forms are both accepted, and an unknown
// name such as "anything" falls back to production.
TEST(Startup, EnvironmentNames) {
    const std::pair<const char*, Environment> names[] = {
        {"local", Environment::local},         {"DEV", Environment::development},  {"development", Environment::development},
        {"stage", Environment::staging},       {"Staging", Environment::staging},  {"test", Environment::test},
        {"production", Environment::production}, {"anything", Environment::production},
    };
    for (const auto& [name, environment] : names) {
        EXPECT_EQ(resolveEnvironment(QString::fromLatin1(name)), environment) << name;
    }
}

// Only two licence files exist under the temporary root, so the other assets count as missing.
// Registering twice must still give two entries, not four.
TEST(Startup, LicencesRegisterOnceAndSkipMissingAssets) {
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("third_party/jszip")));
    QFile jszip(dir.filePath(QStringLiteral("third_party/jszip/LICENSE")));
    ASSERT_TRUE(jszip.open(QIODevice::WriteOnly));
    jszip.write("MIT text\nline two\n");
    jszip.close();
    // The typeface's licence, installed beside its fonts.
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("assets/fonts")));
    QFile ofl(dir.filePath(QStringLiteral("assets/fonts/Geist-OFL.txt")));
    ASSERT_TRUE(ofl.open(QIODevice::WriteOnly));
    ofl.write("SIL Open Font License\n");
    ofl.close();
    // The root has to be set before registering, since the licence texts are looked up beneath it.
    setLicenseAssetRootForTesting(dir.path());
    registerThirdPartyLicenses();
    registerThirdPartyLicenses();
    EXPECT_TRUE(thirdPartyLicensesRegistered());
    const QList<LicenseEntry> entries = thirdPartyLicenses();
    // Stops the test here on a wrong size, as the lines below index both entries.
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].packages, QStringList{QStringLiteral("jszip")});
    EXPECT_TRUE(entries[0].text.startsWith(QStringLiteral("Tressel uses JSZip under the MIT license.")));
    // The entry is an introductory sentence, a blank line, then the file's text unchanged. The
    // font entry below has no introduction and covers two packages with one file.
    EXPECT_TRUE(entries[0].text.endsWith(QStringLiteral("\n\nMIT text\nline two\n")));
    EXPECT_EQ(entries[1].packages, (QStringList{QStringLiteral("Geist"), QStringLiteral("Geist Mono")}));
    EXPECT_EQ(entries[1].text, QStringLiteral("SIL Open Font License\n"));
    // The temporary directory is deleted when the test ends, so the root must not go on pointing
    // at it.
    setLicenseAssetRootForTesting(QString());
}

}  // namespace
}  // namespace tressel
