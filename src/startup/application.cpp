#include "startup/application.h"

#include "auth/auth_service.h"
#include "foundation/env_config.h"
#include "foundation/working_folder.h"
#include "foundation/log_service.h"
#include "services/connectivity_service.h"
#include "services/file_handler_service.h"
#include "services/file_state_service.h"
#include "services/notification_service.h"
#include "services/single_instance_channel.h"
#include "services/version_check_service.h"
#include "shell/app_router.h"
#include "shell/connectivity_port.h"
#include "shell/deep_links.h"
#include "shell/motion.h"
#include "shell/real_file_picker.h"
#include "shell/root_view.h"
#include "shell/route_observer.h"
#include "shell/system_tray_icon.h"
#include "shell/theme.h"
#include "shell/update_prompt.h"
#include "shell/webview/win_web_view.h"
#include "signin/login_view.h"
#include "signin/session_pin_dialog.h"
#include "startup/startup.h"
#include "workbench/main_view.h"

#include <QApplication>

namespace tressel {

namespace {

// Qt's critical and fatal messages are the toolkit's framework errors.
QtMessageHandler& previousHandler() {
    static QtMessageHandler handler = nullptr;
    return handler;
}

void frameworkMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg) {
        static const AppErrorHandler handler;
        handler.handleFrameworkError({message, QString::fromLatin1(context.category ? context.category : "qt")});
    }
    if (previousHandler()) {
        previousHandler()(type, context, message);
    }
}

}  // namespace

TresselShell::TresselShell(TresselWindow* window) : QObject(window), window_(window) {
    connectivity_ = new ConnectivityServicePort(ConnectivityService::instance(), this);
    TresselApp::Services services;
    services.splashPage = window->splashPage();
    services.auth = &auth();
    services.hasPendingFile = [] { return FileStateService::instance().pendingFile().has_value(); };
    ConnectivityPort* connectivity = connectivity_;
    services.pages.login = [connectivity](LoginViewMode mode, std::optional<QString> token) -> QWidget* {
        LoginView::Dependencies deps;
        deps.connectivity = connectivity;
        // Made in the router's page host (hidden until the router shows it):
        // moving the built screen there would restyle all of it.
        QWidget* host = AppRouter::instance() ? AppRouter::instance()->host() : nullptr;
        return new LoginView(mode, std::move(token), deps, host);
    };
    services.pages.main = [connectivity]() -> QWidget* {
        MainView::Dependencies deps;
        deps.frame.connectivity = connectivity;
        return new MainView(std::move(deps));
    };
    DeepLinkIntake::Dependencies linkDeps;
    linkDeps.auth = &auth();
    linkDeps.files = &FileStateService::instance();
    linkDeps.showMessage = [](const QString& text, QRgb colour) {
        if (MessageArea* area = MessageArea::instance()) {
            area->show({text, colour, std::chrono::milliseconds(4000), QString()});
        }
    };
    links_ = new DeepLinkIntake(linkDeps, this);
    services.connectNotifications = [](QString token) -> QCoro::Task<void> {
        NotificationService::instance().connectWebSocket(token);
        co_return;
    };
    services.handlePendingLinks = [this] {
        // An unparsable command-line link is logged so and dropped, not kept.
        const std::optional<QString> initial = pendingWindowsUrl();
        if (initial && !QUrl(*initial, QUrl::StrictMode).isValid()) {
            log().w(QStringLiteral("Command-line link dropped: invalid URI"));
            pendingWindowsUrl().reset();
        } else {
            links_->setInitialLink(initial);
        }
        links_->markReady();
    };
    // One update check per start; its prompt covers the root view.
    UpdatePrompt::Sources updateSources;
    updateSources.check = []() -> QCoro::Task<VersionCheckResult> {
        VersionCheckService versions(auth().apiClient());
        co_return co_await versions.checkForUpdate();
    };
    updateSources.context = [this]() -> QWidget* { return root_; };
    auto* updates = new UpdatePrompt(std::move(updateSources), this);
    services.checkForUpdate = [updates]() -> QCoro::Task<void> { co_await updates->run(); };
    // Made in the window, so the splash page it takes moves once.
    root_ = new TresselApp(std::move(services), window);
    window->setContent(root_);
    installSessionPinGate();
}

void TresselShell::installSessionPinGate() {
    // Re-locks whatever page shows when the PIN lease runs out.
    SessionPinGate::Sources pinSources;
    pinSources.auth = &auth();
    pinSources.context = [this]() -> QWidget* { return root_->isReady() ? root_ : nullptr; };
    pinSources.location = []() -> QString {
        return AppRouter::instance() ? AppRouter::instance()->currentPath() : QStringLiteral("/");
    };
    pinSources.pendingFile = [] { return FileStateService::instance().pendingFile(); };
    new SessionPinGate(std::move(pinSources), this);
}

void startTressel(TresselWindow& window, std::shared_ptr<InstanceLock> lock, const QStringList& arguments) {
    // Follows every dialog window from the first one on, so the window below
    // takes the keyboard back and draws its focus whenever one closes.
    docxViewerRouteObserver();
    // The desktop's dialogs for whatever asks for a file or folder unprompted.
    installDesktopFilePicker();
    auto* shell = new TresselShell(&window);
    auto* channelObject = new SingleInstanceChannel(std::move(lock), shell);
    SingleInstanceChannel& channel = *channelObject;

    StartupSteps steps;
#ifdef TRESSEL_SHIPPED_BUILD
    // The shipped build fixes its environment before the common start.
    EnvConfig::init(Environment::production);
    steps.environmentIsSet = [] { return true; };
#else
    steps.environmentIsSet = [] { return false; };
#endif
    steps.buildEnvironmentName = QStringLiteral(TRESSEL_ENVIRONMENT);
    steps.initEnvironment = [](Environment e) { EnvConfig::init(e); };
    steps.installErrorHandler = [] { previousHandler() = qInstallMessageHandler(frameworkMessage); };
    steps.initConnectivity = []() -> QCoro::Task<void> { co_await ConnectivityService::instance().initialize(); };
    steps.initializeAuth = []() -> QCoro::Task<void> { co_await initializeAuth(); };
    steps.setMinimumWindowSize = [&window](QSize size) { window.setMinimumSize(size); };
    NotificationStartParts notificationParts;
    notificationParts.notifications = &NotificationService::instance();
    notificationParts.tray = &SystemTrayService::instance();
    notificationParts.api = &auth().apiClient();
    notificationParts.makeTrayIcon = [] {
        return std::make_shared<SystemTrayIcon>(SystemTrayService::instance());
    };
    notificationParts.showWindow = [&window] { window.show(); };
    notificationParts.focusWindow = [&window] { window.raiseWindow(); };
    notificationParts.exitProcess = [](int code) { QCoreApplication::exit(code); };
    installNotificationSteps(steps, std::move(notificationParts));
    // Sign-out closes the notification connection.
    NotificationService::instance().attachToSignOut(auth());
    steps.initFileHandler = [&channel, &window, shell] {
        FileHandlerService::initialize(channel);
        // Later launches wait for this (they hold off while this instance
        // holds the lock but does not listen yet).
        if (!channel.listen()) {
            log().w(QStringLiteral("No instance channel: later launches start instances of their own"));
        }
        // A later launch's link: logged in its redacted form, and the window comes forward.
        QObject::connect(&channel, &SingleInstanceChannel::linkReceived, &window, [&window, shell](const QString& url) {
            shell->links()->receive(url);
            window.raiseWindow();
        });
        QObject::connect(&FileStateService::instance(), &FileStateService::changed, &window, [&window] {
            if (FileStateService::instance().pendingFile()) {
                window.raiseWindow();
            }
        });
    };
    steps.setPendingFile = [](const QString& path) { FileStateService::instance().setPendingFile(path); };
    steps.registerLicenses = [] { registerThirdPartyLicenses(); };
    // Web-viewer folders left by an earlier run go before any viewer starts
    // (every viewer waits for this sweep). Only the instance that holds the
    // lock sweeps, so no launch ever deletes the folders of a running one.
    steps.sweepViewerLeftovers = [&channel] {
        if (channel.isClaimed()) {
            auto sweep = WinWebView::sweepLeftovers(true);
            Q_UNUSED(sweep);
        }
    };
    steps.isProduction = [] { return EnvConfig::isProduction(); };
    steps.installCrashReporter = [] { installLocalCrashReporter(getAppSupportDirectory()); };
    steps.runRootView = [shell] { shell->root()->start(); };
    // The desktop's animation setting comes over the session bus; until it
    // answers, motion is not reduced.
    Motion::readDesktopSetting();
    auto startup = runStartup(arguments, std::move(steps));
    Q_UNUSED(startup);
}

}  // namespace tressel
