#pragma once

// The application's start-up, all of it in this folder (src/startup/):
//
//   tressel (runner/launcher.cpp)   replaces itself with tressel-desktop, the
//                                   heap on huge pages
//   desktop_main.cpp                tressel-desktop: the instance lock (a
//                                   second launch hands over and exits), the
//                                   window's splash painted with the window
//                                   library alone, the application module
//                                   loaded on a thread meanwhile
//   module_entry.h / .cpp           where the runner hands over to the module
//                                   once the splash is painted
//   application.h / .cpp            the application in the runner's window:
//                                   the root view over the real services, and
//                                   each step of runStartup bound to them
//   startup.h / .cpp (this file)    runStartup: the steps after the first
//                                   frame, in their fixed order
//
// runStartup fixes the environment, installs the error hook, brings up the
// process-wide services in a fixed order, reads the command line, registers
// the licence texts, starts the sweep of stale viewer folders and finally
// runs the root view — under the crash reporter in production only. Every
// step is a function of `StartupSteps`, so tests run the order with
// recording fakes and the application with the real services.
#include "foundation/env_config.h"

#include <QSize>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tressel {

class NotificationService;
class SystemTrayService;
class TrayIcon;
class TresselApiClient;

// The environment for a build-time name: "local", "dev"/"development",
// "stage"/"staging", "test"; anything else is production.
Environment resolveEnvironment(const QString& buildName);

// The licence texts of the Word viewer's script libraries, registered once
// per process and read lazily.
struct LicenseEntry {
    QStringList packages;
    QString text;
};
void registerThirdPartyLicenses();
bool thirdPartyLicensesRegistered();
// Reads the registry: the entries whose asset could be loaded, in order.
QList<LicenseEntry> thirdPartyLicenses();
// Where the licence assets are looked up (tests point it at a folder).
void setLicenseAssetRootForTesting(const QString& root);

// The steps of the start, in the order they run.
struct StartupSteps {
    std::function<bool()> environmentIsSet;              // a shipped entry point set it already
    std::function<void(Environment)> initEnvironment;    // EnvConfig::init
    QString buildEnvironmentName;                        // TRESSEL_ENVIRONMENT
    std::function<void()> installErrorHandler;
    std::function<QCoro::Task<void>()> initConnectivity;
    std::function<QCoro::Task<void>()> initializeAuth;
    std::function<void(QSize)> setMinimumWindowSize;
    std::function<QCoro::Task<void>()> initNotifications;  // the API client handed over, toasts, socket object
    std::function<QCoro::Task<void>()> initTray;           // tray with its show and quit actions
    std::function<void()> initFileHandler;                 // the runner's file channel
    std::function<void(const QString&)> setPendingFile;
    std::function<void()> registerLicenses;
    std::function<void()> sweepViewerLeftovers;            // started, not awaited
    std::function<bool()> isProduction;
    std::function<void()> installCrashReporter;            // production only
    std::function<void()> runRootView;
    QString initialRoute = QStringLiteral("/");
};

// What the notification and tray steps work on: the process's services in
// the runner, fakes or private instances in tests.
struct NotificationStartParts {
    NotificationService* notifications = nullptr;
    SystemTrayService* tray = nullptr;
    TresselApiClient* api = nullptr;
    std::function<std::shared_ptr<TrayIcon>()> makeTrayIcon;
    std::function<void()> showWindow;
    std::function<void()> focusWindow;
    std::function<void(int exitCode)> exitProcess;
};

// Fills `initNotifications` (the API client handed over, then toasts and
// the websocket provider object) and `initTray` (the icon, then the show
// action — show, focus, clear the unread count — and the quit action —
// close the notification connection, then end the process with 0).
void installNotificationSteps(StartupSteps& steps, NotificationStartParts parts);

// Runs the start in order; steps that fail softly log and go on.
QCoro::Task<void> runStartup(QStringList arguments, StartupSteps steps);

// A crash reporter that records reports in a local file (no personal data,
// no session replay); nothing leaves the machine.
void installLocalCrashReporter(const QString& folder);

}  // namespace tressel
