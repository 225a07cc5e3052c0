#pragma once

// The root of the window: a splash until the first checks are done (links
// set up, stored session checked, notification socket started), then the
// routed pages with the application's message area over them. It also owns
// the session-expiry message and the navigation that follows a lost session.
#include "auth/auth_clock.h"
#include "shell/app_router.h"
#include "shell/app_version_footer.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace tressel {

class AuthService;

// The snack bars of the application: one at a time at the bottom of the
// window, queued, each closed by its action or after its duration.
class MessageArea : public QWidget {
    Q_OBJECT
public:
    struct Message {
        QString text;
        QRgb background;
        std::chrono::milliseconds duration{4000};
        QString actionLabel;  // empty: no action
        // Runs when the action is pressed, once the bar has closed; none: the
        // action only closes the bar.
        std::function<void()> action = {};
        QString actionKey = {};  // the action button's object name; empty: "snack_bar_action"
    };

    MessageArea(std::shared_ptr<AuthClock> clock, QWidget* parent);
    ~MessageArea() override;
    void show(Message message);
    // The text on screen now (empty when none) and how many wait behind it.
    QString currentText() const;
    int queued() const { return static_cast<int>(queue_.size()); }
    void dismiss();

    // The message area of the running application; none before the routed
    // application exists.
    static MessageArea* instance();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showNext();
    void place();

    std::shared_ptr<AuthClock> clock_;
    std::deque<Message> queue_;
    std::optional<Message> current_;
    std::unique_ptr<TimerHandle> timer_;
    QLabel* text_;
    QPushButton* action_;
};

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
