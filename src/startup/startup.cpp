/*
 * Runs the start-up as one fixed sequence over callables that the caller fills into StartupSteps,
 * so the order and the handling of failures live here and the real services stay outside.
 * runStartup takes the steps one at a time and waits for the asynchronous ones. A step left empty
 * is skipped, and in the guarded steps a std::exception is logged and the start goes on. The same
 * code also supplies what some steps need: the notification and tray wiring, the crash log writer
 * and the licence texts, which are readable only once registration has set a shared flag.
 */
#include "startup/startup.h"

#include "foundation/crash_reporter.h"
#include "foundation/log_service.h"
#include "services/launch_arguments.h"
#include "services/notification_service.h"
#include "services/system_tray_service.h"
#include "shell/deep_links.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QUrl>

namespace tressel {

namespace {

bool& licensesFlag() {
    static bool registered = false;
    return registered;
}

QString& licenseRoot() {
    static QString root;
    return root;
}

// Without an override the asset is looked up beside the executable, not in the working directory:
// with the program in /opt/app, "third_party/jszip/LICENSE" becomes
// /opt/app/third_party/jszip/LICENSE.
QString licenseAssetPath(const QString& asset) {
    if (!licenseRoot().isEmpty()) {
        return QDir(licenseRoot()).filePath(asset);
    }
    return QDir(QCoreApplication::applicationDirPath()).filePath(asset);
}

// Appends one line per error and opens the file anew for each. The mutex is locked before the file
// object is made, so the file is closed, and its line flushed, before another thread can get in.
class LocalCrashReporter : public CrashReporter {
public:
    explicit LocalCrashReporter(QString path) : path_(std::move(path)) {}
    void recordError(const QString& context, const QString& error) override {
        QMutexLocker lock(&mutex_);
        QFile file(path_);
        // An error that cannot be written is dropped silently; the caller learns nothing of it.
        if (!file.open(QIODevice::Append | QIODevice::Text)) {
            return;
        }
        // Opening may just have created the file with the process's default permissions, so they
        // are narrowed to the owner before the text is written.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const QString line = QDateTime::currentDateTimeUtc().toString(Qt::ISODate) + QLatin1Char('\t') + context +
                             QStringLiteral(": ") + error + QLatin1Char('\n');
        file.write(line.toUtf8());
    }

private:
    QString path_;
    QMutex mutex_;
};

}  // namespace

// Case and surrounding blanks do not matter: " Staging " gives staging. An empty or unknown name
// falls through to production.
Environment resolveEnvironment(const QString& buildName) {
    const QString name = buildName.trimmed().toLower();
    if (name == QLatin1String("local")) {
        return Environment::local;
    }
    if (name == QLatin1String("dev") || name == QLatin1String("development")) {
        return Environment::development;
    }
    if (name == QLatin1String("stage") || name == QLatin1String("staging")) {
        return Environment::staging;
    }
    if (name == QLatin1String("test")) {
        return Environment::test;
    }
    return Environment::production;
}

// Only sets the flag; no licence file is read until thirdPartyLicenses is called.
void registerThirdPartyLicenses() {
    if (licensesFlag()) {
        return;
    }
    licensesFlag() = true;
}

bool thirdPartyLicensesRegistered() { return licensesFlag(); }

void setLicenseAssetRootForTesting(const QString& root) { licenseRoot() = root; }

// Gives an empty list before registration. Afterwards each call reads the files again, in the
// order of the table, and leaves out those that do not open.
QList<LicenseEntry> thirdPartyLicenses() {
    QList<LicenseEntry> entries;
    if (!licensesFlag()) {
        return entries;
    }
    struct Source {
        const char* asset;
        QStringList packages;
        QString preface;
    };
    const Source sources[] = {
        {"third_party/docx-preview/LICENSE", {QStringLiteral("docx-preview")},
         QStringLiteral("Modified by Tressel from docx-preview 0.3.6; every change is listed in "
                        "third_party/docx-preview/PROVENANCE.md.")},
        {"third_party/jszip/LICENSE", {QStringLiteral("jszip")},
         QStringLiteral("Tressel uses JSZip under the MIT license. JSZip is dual-licensed, MIT or GPLv3 at the user's "
                        "choice, and both texts follow.")},
        {"third_party/jszip/BUNDLED-LICENSES",
         {QStringLiteral("pako"), QStringLiteral("lie"), QStringLiteral("immediate"), QStringLiteral("setimmediate")},
         QString()},
        {"assets/fonts/Geist-OFL.txt", {QStringLiteral("Geist"), QStringLiteral("Geist Mono")}, QString()},
    };
    for (const Source& source : sources) {
        const QString asset = QString::fromLatin1(source.asset);
        QFile file(licenseAssetPath(asset));
        if (!file.open(QIODevice::ReadOnly)) {
            log().d(QStringLiteral("Licence asset %1 not loaded: %2").arg(asset, file.errorString()));
            continue;
        }
        // Licence files are small; anything larger is not ours.
        const QString text = QString::fromUtf8(file.read(1 << 20));
        // The text holds at most 1 MiB (1 << 20 bytes). A preface, where there is one, is set off
        // from it by a blank line.
        entries.append({source.packages, source.preface.isEmpty() ? text : source.preface + QStringLiteral("\n\n") + text});
    }
    return entries;
}

// The result of mkpath is not checked: if the folder cannot be made, opening the log fails later
// and those records are dropped.
void installLocalCrashReporter(const QString& folder) {
    QDir().mkpath(folder);
    setCrashReporter(std::make_shared<LocalCrashReporter>(QDir(folder).filePath(QStringLiteral("crash_reports.log"))));
}

namespace {

// The parameters are taken by value because the tray action that starts this coroutine returns
// while it may still be suspended. The exit call stands after the try block, so a std::exception
// from the removal does not keep the application open.
QCoro::Task<void> quitAfterClosingNotifications(NotificationService* notifications,
                                                std::function<void(int)> exitProcess) {
    try {
        co_await notifications->removeTokenFromBackend();
    } catch (const std::exception& e) {
        log().w(QStringLiteral("Notification connection did not close cleanly: "), e);
    }
    exitProcess(0);
}

}  // namespace

// Each step holds its own copy of `parts`, so the caller's may go; the services it points to must
// outlive the steps and the tray actions.
void installNotificationSteps(StartupSteps& steps, NotificationStartParts parts) {
    steps.initNotifications = [parts]() -> QCoro::Task<void> {
        parts.notifications->setApiClient(parts.api);
        parts.notifications->initialize();
        co_return;
    };
    steps.initTray = [parts]() -> QCoro::Task<void> {
        parts.tray->initialize(parts.makeTrayIcon());
        SystemTrayService* tray = parts.tray;
        // Copies only what it needs, since a click comes long after the step has returned. The
        // window is shown before it is asked to take the focus.
        parts.tray->setShowWindowAction([tray, show = parts.showWindow, focus = parts.focusWindow] {
            show();
            focus();
            tray->clearNotificationCount();
        });
        parts.tray->setQuitAction([notifications = parts.notifications, exitProcess = parts.exitProcess] {
            // Dropping the task does not cancel it: a QCoro coroutine runs on to its end, which
            // here is the exit.
            auto quit = quitAfterClosingNotifications(notifications, exitProcess);
            Q_UNUSED(quit);
        });
        co_return;
    };
}

// ---- the steps, in the order runStartup calls them ----

namespace {

// The environment, unless a shipped entry point set it already.
void fixEnvironment(const StartupSteps& steps) {
    // A missing query counts as "not set". When it answers true, the build's environment name is
    // ignored.
    if (steps.environmentIsSet && steps.environmentIsSet()) {
        return;
    }
    if (steps.initEnvironment) {
        steps.initEnvironment(resolveEnvironment(steps.buildEnvironmentName));
    }
}

// Qt's framework errors go to the application's error handler.
void installErrorHook(const StartupSteps& steps) {
    if (steps.installErrorHandler) {
        steps.installErrorHandler();
    }
}

// The reachability monitor; a failure is only logged.
QCoro::Task<void> startConnectivity(const StartupSteps& steps) {
    if (!steps.initConnectivity) {
        co_return;
    }
    try {
        // The copy lives in this coroutine's frame. A lambda coroutine reads its captures through
        // the closure, which must therefore exist until the await is over.
        auto init = steps.initConnectivity;
        co_await init();
    } catch (const std::exception& e) {
        log().w(QStringLiteral("Connectivity service initialization failed: "), e);
    }
}

// The session stored by an earlier run; without it the start goes on signed out.
QCoro::Task<void> loadStoredSession(const StartupSteps& steps) {
    if (!steps.initializeAuth) {
        co_return;
    }
    try {
        auto init = steps.initializeAuth;
        co_await init();
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Stored session could not be loaded: "), e);
    }
}

void setMinimumWindowSize(const StartupSteps& steps) {
    if (!steps.setMinimumWindowSize) {
        return;
    }
    try {
        const QSize minimum(800, 600);
        steps.setMinimumWindowSize(minimum);
        log().i(QStringLiteral("Desktop minimum window size set to %1×%2").arg(minimum.width()).arg(minimum.height()));
    } catch (const std::exception& e) {
        log().w(QStringLiteral("Could not set the desktop minimum window size: "), e);
    }
}

// Notifications, then the tray, one guarded block: no tray without the toasts.
QCoro::Task<void> startNotificationsAndTray(const StartupSteps& steps) {
    // Only an exception from the notification step skips the tray; when that step is merely left
    // empty, the tray still starts.
    try {
        if (steps.initNotifications) {
            auto init = steps.initNotifications;
            co_await init();
        }
        if (steps.initTray) {
            auto init = steps.initTray;
            co_await init();
        }
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Notification service initialization failed: "), e);
    }
}

// The channel later launches hand their files and links over.
void openFileChannel(const StartupSteps& steps) {
    if (!steps.initFileHandler) {
        return;
    }
    try {
        steps.initFileHandler();
    } catch (const std::exception& e) {
        log().e(QStringLiteral("File-open channel could not be registered: "), e);
    }
}

// The command line: a file becomes the pending file, else a link is held
// for the root view.
void readCommandLine(const QStringList& arguments, const StartupSteps& steps) {
    // A file wins over a link: when a launch carries both, the link is not looked at.
    const LaunchArguments intent = LaunchArguments::parse(arguments);
    if (intent.filePath) {
        log().i(QStringLiteral("Windows file argument detected: ") + *intent.filePath);
        if (steps.setPendingFile) {
            steps.setPendingFile(*intent.filePath);
        }
    } else if (intent.url) {
        log().i(QStringLiteral("Windows URL argument detected: ") + uriStringForLog(intent.url));
        // Kept in a process-wide slot, which the shell's handlePendingLinks step reads, so it has
        // to be filled before the root view starts.
        pendingWindowsUrl() = intent.url;
    }
    log().i(QStringLiteral("Application starting with route: ") + uriStringForLog(steps.initialRoute));
}

// The web viewer's script licences.
void registerLicences(const StartupSteps& steps) {
    if (steps.registerLicenses) {
        steps.registerLicenses();
    }
}

// The web viewer's stale folders, not awaited: the sweep reports its own failures.
void sweepViewerLeftovers(const StartupSteps& steps) {
    if (!steps.sweepViewerLeftovers) {
        return;
    }
    try {
        steps.sweepViewerLeftovers();
    } catch (const std::exception& e) {
        log().e(QStringLiteral("docx viewer leftover sweep failed: "), e);
    }
}

// The root view, under the crash reporter in production only.
void runRootView(const StartupSteps& steps) {
    // The reporter goes in before the root view starts, so it is in place for errors during that
    // start. A missing isProduction counts as not production.
    if (steps.isProduction && steps.isProduction() && steps.installCrashReporter) {
        steps.installCrashReporter();
    }
    if (steps.runRootView) {
        steps.runRootView();
    }
}

}  // namespace

// Both parameters are values, so the coroutine's frame owns them; the helper coroutines can take
// `steps` by reference because each is awaited before the frame ends. An exception from an
// unguarded step, such as fixEnvironment or registerLicences, ends the sequence before the root
// view runs.
QCoro::Task<void> runStartup(QStringList arguments, StartupSteps steps) {
    fixEnvironment(steps);
    installErrorHook(steps);
    co_await startConnectivity(steps);
    co_await loadStoredSession(steps);
    setMinimumWindowSize(steps);
    co_await startNotificationsAndTray(steps);
    // Comes before the command line is read: the step built in startTressel connects the pending
    // file's change signal to raising the window, and a file set earlier would find no listener.
    openFileChannel(steps);
    readCommandLine(arguments, steps);
    registerLicences(steps);
    sweepViewerLeftovers(steps);
    runRootView(steps);
}

}  // namespace tressel
