/*
 * Builds the window's root widget and runs the start-up sequence behind the splash. The
 * constructor sets up a stack of two pages, the splash and an empty routed page, and `start`
 * launches a coroutine that awaits link setup and the session check. When both are over, whether
 * or not they succeeded, it fills the routed page, switches the stack to it and navigates to the
 * first route. Pending links, the expiry callback and the update check follow, since they build on
 * the router and message area being in place.
 */
#include "shell/root_view.h"

#include "auth/auth_service.h"
#include "foundation/crash_reporter.h"
#include "foundation/log_service.h"
#include "shell/splash.h"
#include "shell/theme.h"

#include <QPointer>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace tressel {

void showGlobalSessionExpiryMessage() {
    try {
        log().w(QStringLiteral("Session expired: showing the message"));
        // The area is looked up at each call. `TresselApp` makes its own only after the first
        // checks, so an expiry during them may find none and ends up in the log alone.
        MessageArea* area = MessageArea::instance();
        if (!area) {
            log().w(QStringLiteral("No message area yet; the session-expiry message is not shown"));
            return;
        }
        area->show({QStringLiteral("Session has expired. Please log in again."), palette::warning,
                    std::chrono::milliseconds(4000), QStringLiteral("OK")});
        log().i(QStringLiteral("Session-expiry message shown"));
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Error showing global session expiry snack bar: "), e);
    }
}

// ---- root view ----

TresselApp::TresselApp(Services services, QWidget* parent) : QWidget(parent), services_(std::move(services)) {
    setObjectName(QStringLiteral("tressel_app"));
    setProperty("surface", QStringLiteral("scaffold"));
    setAttribute(Qt::WA_StyledBackground);
    if (!services_.clock) {
        // Both the message area and the expiry navigation below take this clock, and the latter
        // uses it without a null check.
        services_.clock = std::make_shared<SystemAuthClock>();
    }
    router_ = std::make_unique<AppRouter>(services_.pages,
                                          AppRouter::Sources{services_.auth, services_.hasPendingFile});
    // The stack is in place before the pages come in: moving a page that is
    // on screen already (the runner's splash) restyles all of it, so it
    // moves once.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(this);
    layout->addWidget(stack_);
    // The runner's window brings the splash page it painted first.
    QWidget* splashPage = services_.splashPage ? services_.splashPage : buildSplashPage(services_.footer);
    // Found by object name: a splash page with no child called "splash" leaves `splash_` null.
    splash_ = splashPage->findChild<QWidget*>(QStringLiteral("splash"));
    stack_->addWidget(splashPage);
    routed_ = new QWidget;
    routed_->setObjectName(QStringLiteral("routed_app"));
    // The routed pages' shell and footer are made when the application
    // becomes ready: the first frame shows the splash alone.
    auto* routedLayout = new QVBoxLayout(routed_);
    routedLayout->setContentsMargins(0, 0, 0, 0);
    stack_->addWidget(routed_);
    log().i(QStringLiteral("_TresselAppState.build called - _isAppReady: false"));
}

// Runs ahead of the child cleanup in the QWidget destructor. Before the application is ready
// `messages_` is null and the delete does nothing.
TresselApp::~TresselApp() {
    // Nobody finds the message area once the root view goes.
    delete messages_;
}

void TresselApp::start() {
    // A QCoro task starts running at the call and goes on after its handle is dropped, so nothing
    // has to keep it.
    auto task = initializeApp();
    Q_UNUSED(task);
}

QCoro::Task<void> TresselApp::initializeApp() {
    // The widget can be deleted while the coroutine is suspended; `self` tells after a wait
    // whether members may still be touched.
    QPointer<TresselApp> self(this);
    try {
        if (services_.initDeepLinks) {
            // The local copy lives in the coroutine frame, so the callable and its captures
            // outlast the wait even if the widget and its services go.
            auto links = services_.initDeepLinks;
            co_await links();
        }
        if (!self) {
            co_return;
        }
        co_await checkAuthentication();
    } catch (const std::exception& e) {
        // A failure does not hold the application on the splash: control falls through to the
        // ready steps. If link setup throws, the session check is skipped.
        log().e(QStringLiteral("Startup initialization failed: "), e);
        reportToCrashReporter(QStringLiteral("Startup initialization failed"), e);
    }
    if (!self) {
        co_return;
    }
    ready_ = true;
    log().i(QStringLiteral("_TresselAppState.build called - _isAppReady: true"));
    // Made in place: moving the shell in would restyle its footer once more.
    routed_->layout()->addWidget(new AppVersionShell(router_->host(), services_.footer, routed_));
    messages_ = new MessageArea(services_.clock, routed_);
    stack_->setCurrentWidget(routed_);
    router_->go(services_.initialRoute.isEmpty() ? QStringLiteral("/") : services_.initialRoute);
    emit ready();
    // Comes after the initial `go`, so a link that navigates is not replaced by the initial route.
    if (services_.handlePendingLinks) {
        services_.handlePendingLinks();
    }
    setupSessionExpiryCallback();
    if (services_.checkForUpdate) {
        try {
            auto check = services_.checkForUpdate;
            co_await check();
        } catch (const std::exception& e) {
            if (self) {
                log().e(QStringLiteral("Error checking for app updates: "), e);
            }
        }
    }
}

QCoro::Task<void> TresselApp::checkAuthentication() {
    try {
        if (services_.auth) {
            co_await services_.auth->checkAuthentication();
        }
        // Not awaited, so a slow socket does not prolong the splash. It is reached only when the
        // session check did not throw.
        auto connect = connectDesktopNotifications();
        Q_UNUSED(connect);
    } catch (const std::exception& e) {
        reportToCrashReporter(QStringLiteral("Error checking authentication"), e);
        log().e(QStringLiteral("Error checking authentication: "), e);
    }
}

QCoro::Task<void> TresselApp::connectDesktopNotifications() {
    if (!services_.auth) {
        co_return;
    }
    // A missing token and an empty one are treated alike.
    const QString token = services_.auth->apiClient().sessionToken().value_or(QString());
    if (token.isEmpty() || !services_.connectNotifications) {
        log().d(QStringLiteral("No session token (or no notification service): the notification socket stays closed"));
        co_return;
    }
    try {
        auto connect = services_.connectNotifications;
        co_await connect(token);
    } catch (const std::exception& e) {
        log().w(QStringLiteral("Notification socket could not connect: "), e);
    }
}

void TresselApp::setupSessionExpiryCallback() {
    if (!services_.auth) {
        return;
    }
    QPointer<TresselApp> self(this);
    // The server client's expiry hook has shown the message already; this
    // only brings the user back to the sign-in route.
    services_.auth->setSessionExpiredCallback([self] {
        if (!self) {
            return;
        }
        log().w(QStringLiteral("Session expired: returning to the sign-in route"));
        // The handle is kept in a member, so a further expiry replaces the previous one. The inner
        // lambda checks `self` again because the widget may go during the 500 ms.
        self->expiryNavigation_ = self->services_.clock->startTimer(std::chrono::milliseconds(500), [self] {
            if (self) {
                self->router_->go(QStringLiteral("/login"));
            }
        });
    });
}

}  // namespace tressel
