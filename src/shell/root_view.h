#pragma once

// The root of the window: a splash until the first checks are done (links
// set up, stored session checked, notification socket started), then the
// routed pages with the application's message area over them. It also owns
// the session-expiry message and the navigation that follows a lost session.
#include "auth/auth_clock.h"
#include "shell/app_router.h"
#include "shell/app_version_footer.h"
#include "shell/message_area.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QStackedWidget;

namespace tressel {

class AuthService;

// Shows "Session has expired. Please log in again." in the message area;
// without one it only logs. Never throws.
void showGlobalSessionExpiryMessage();

class TresselApp : public QWidget {
    Q_OBJECT
public:
    struct Services {
        AuthService* auth = nullptr;
        RoutePages pages;
        std::shared_ptr<AuthClock> clock;            // default: the system clock
        std::function<bool()> hasPendingFile;        // the file waiting for the workbench
        // Reads the link that started the application and subscribes to later ones.
        std::function<QCoro::Task<void>()> initDeepLinks;
        // Handles links that waited for the application to be ready.
        std::function<void()> handlePendingLinks;
        // Connects the notification socket with the session's bearer token.
        std::function<QCoro::Task<void>(QString token)> connectNotifications;
        // One update check after start (its prompt comes with the update issue).
        std::function<QCoro::Task<void>()> checkForUpdate;
        QString initialRoute = QStringLiteral("/");
        // The version footer under the splash and every routed page.
        FooterSources footer;
        // The splash page already on screen (`buildSplashPage`), which the
        // root view takes; none: it builds its own.
        QWidget* splashPage = nullptr;
    };

    explicit TresselApp(Services services, QWidget* parent = nullptr);
    ~TresselApp() override;

    // Starts the first checks; the splash shows until they are done.
    void start();
    bool isReady() const { return ready_; }
    AppRouter* router() const { return router_.get(); }
    MessageArea* messageArea() const { return messages_; }

    // The splash page, for pictures and tests.
    QWidget* splash() const { return splash_; }

Q_SIGNALS:
    void ready();

private:
    QCoro::Task<void> initializeApp();
    QCoro::Task<void> checkAuthentication();
    QCoro::Task<void> connectDesktopNotifications();
    void setupSessionExpiryCallback();

    Services services_;
    std::unique_ptr<AppRouter> router_;
    QStackedWidget* stack_;
    QWidget* splash_;
    QWidget* routed_;
    MessageArea* messages_ = nullptr;
    bool ready_ = false;
    std::unique_ptr<TimerHandle> expiryNavigation_;
};

}  // namespace tressel
