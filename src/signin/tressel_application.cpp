#include "signin/tressel_application.h"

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
#include "shell/connectivity_port.h"
#include "shell/deep_links.h"
#include "shell/motion.h"
#include "shell/root_view.h"
#include "shell/startup.h"
#include "shell/system_tray_icon.h"
#include "shell/theme.h"
#include "shell/update_prompt.h"
#include "shell/webview/win_web_view.h"
#include "signin/login_view.h"
#include "signin/session_pin_dialog.h"

#include <QApplication>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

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

// Runs `work` once, on the next turn of the event loop after the watched
// widget's first paint.
class FirstPaintHook : public QObject {
public:
    FirstPaintHook(QWidget* watched, std::function<void()> work) : QObject(watched), work_(std::move(work)) {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && work_) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] {
                auto work = std::move(work_);
                work_ = nullptr;
                work();
            });
        }
        return false;
    }

private:
    std::function<void()> work_;
};

}  // namespace

TresselMainWindow::TresselMainWindow(MainPageFactory mainPage, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("tressel_main_window"));
    setWindowTitle(QStringLiteral("Tressel"));
    resize(1100, 760);
    connectivity_ = new ConnectivityServicePort(ConnectivityService::instance(), this);
    TresselApp::Services services;
    services.auth = &auth();
    services.hasPendingFile = [] { return FileStateService::instance().pendingFile().has_value(); };
    ConnectivityPort* connectivity = connectivity_;
    services.pages.login = [connectivity](LoginViewMode mode, std::optional<QString> token) -> QWidget* {
        LoginView::Dependencies deps;
        deps.connectivity = connectivity;
        return new LoginView(mode, std::move(token), deps);
    };
    services.pages.main = [mainPage = std::move(mainPage), connectivity]() -> QWidget* { return mainPage(connectivity); };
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
    root_ = new TresselApp(std::move(services));
    installSessionPinGate();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(root_);
    // F11 toggles full screen.
    auto* fullScreen = new QShortcut(QKeySequence(Qt::Key_F11), this);
    connect(fullScreen, &QShortcut::activated, this, [this] { setWindowState(windowState() ^ Qt::WindowFullScreen); });
}

void TresselMainWindow::installSessionPinGate() {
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

void TresselMainWindow::raiseWindow() {
    show();
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
}

int runTressel(QApplication& app, SingleInstanceChannel& channel, const QStringList& arguments,
               MainPageFactory mainPage) {
    AppTheme::apply(app);
    TresselMainWindow window(std::move(mainPage));
    AppTheme::waitForFonts();
    window.show();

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
    steps.initFileHandler = [&channel, &window] {
        FileHandlerService::initialize(channel);
        // Later launches wait for this (they hold off while this instance
        // holds the lock but does not listen yet).
        if (!channel.listen()) {
            log().w(QStringLiteral("No instance channel: later launches start instances of their own"));
        }
        // A later launch's link: logged in its redacted form, and the window comes forward.
        QObject::connect(&channel, &SingleInstanceChannel::linkReceived, &window, [&window](const QString& url) {
            window.links()->receive(url);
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
    steps.runRootView = [&window] { window.root()->start(); };
    // The start-up runs once the splash has been painted: the user sees the
    // window before the services come up.
    auto* firstPaint = new FirstPaintHook(&window, [arguments, steps = std::move(steps)]() mutable {
        // The desktop's animation setting comes over the session bus; until
        // it answers, motion is not reduced.
        Motion::readDesktopSetting();
        auto startup = runStartup(arguments, std::move(steps));
        Q_UNUSED(startup);
    });
    Q_UNUSED(firstPaint);
    return app.exec();
}

}  // namespace tressel
