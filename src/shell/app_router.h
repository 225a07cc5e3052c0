#pragma once

// The application's one router: the route table, the redirect guard that
// decides from the session's flags which screen the user may see, the error
// page for a location no route matches, and the page host that shows the
// current page. The guard never calls the server; it reads the flags of the
// authentication service and the pending file, and runs again whenever the
// service announces a change, so no screen has to navigate by itself after
// signing in, passing a gate or signing out.
#include "shell/motion.h"
#include "shell/navigation_observers.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace tressel {

class AuthService;
class LogService;
struct LayerChange;

// The modes of the sign-in screen, in their order.
enum class LoginViewMode {
    login,
    registration,
    verification,
    directorySelection,
    maintenance,
    magicLinkLogin,
    pinSetup,
    pinReAuth,
    eulaAcceptance,
};

// What the guard reads for one navigation.
struct RedirectInput {
    QUrl uri;                 // the full location (path, query, fragment)
    QString matchedLocation;  // the path being opened
    bool isAuthenticated = false;
    bool hasValidSession = false;
    bool requiresVerification = false;
    bool requiresEULA = false;
    bool requiresDirectory = false;
    bool requiresPin = false;
    bool hasPendingFile = false;
};

// Where to go instead, or nothing to let the navigation stand.
std::optional<QString> standardRedirect(const RedirectInput& input);

// True when a location looks like a file path or a content address rather
// than a route.
bool isFileUri(const QString& location);

// One route of the table.
struct Route {
    QString path;
    QString name;
};
const QList<Route>& routeTable();

// The pages the routes show. The sign-in screen and the workbench live in
// folders above the shell, so whoever assembles the application hands
// their factories in.
struct RoutePages {
    std::function<QWidget*(LoginViewMode mode, std::optional<QString> token)> login;
    std::function<QWidget*()> main;
};

class AppRouter : public QObject {
    Q_OBJECT
public:
    struct Sources {
        AuthService* auth = nullptr;                 // the flags the guard reads
        std::function<bool()> hasPendingFile;        // whether a file waits for the workbench
        const LogService* log = nullptr;             // where the observers write (default: the global log)
    };

    static constexpr int kRedirectLimit = 5;

    AppRouter(RoutePages pages, Sources sources, QObject* parent = nullptr);
    ~AppRouter() override;

    // The widget that shows the current page (and fades between pages).
    MobileScreenTransition* host() const { return host_; }

    // Goes to `location` ("/login", "/magic-link-login?token=…") through the guard.
    void go(const QString& location);
    // Runs the guard again for the current location (the service changed).
    void refresh();

    // The location of the page shown (path, with its query when it has one).
    QString currentLocation() const { return current_.toString(); }
    QString currentPath() const { return current_.path(); }
    QWidget* currentPage() const;

    // The navigator observers, in the order they hear of each change: a
    // NavigationDebugObserver, a NavigationLogger (both writing to `log`)
    // and the application's observer of modal layers.
    static std::vector<std::shared_ptr<NavigatorObserver>> buildObservers(const LogService& log);
    const std::vector<std::shared_ptr<NavigatorObserver>>& observers() const { return observers_; }

    // The router of the running application, for code without a view of its
    // own (link handlers, the session-expiry callback); none before the root
    // view made one.
    static AppRouter* instance();

Q_SIGNALS:
    void navigated(const QString& location);

private:
    RedirectInput inputFor(const QUrl& uri) const;
    QWidget* buildPage(const QUrl& uri);
    QWidget* errorPage(const QUrl& uri);
    QWidget* testPage(const QUrl& uri);
    void show(QWidget* page, const QUrl& uri);
    void onLayerChanged(const LayerChange& change);

    RoutePages pages_;
    Sources sources_;
    // Owned by a parent widget once the router is placed; the pointer clears
    // when that parent deletes it first.
    QPointer<MobileScreenTransition> host_;
    qint64 navigationSerial_ = 0;
    QPointer<QWidget> page_;
    QUrl current_;
    std::optional<NavigationRoute> currentRoute_;
    std::vector<std::shared_ptr<NavigatorObserver>> observers_;
    bool navigating_ = false;
};

}  // namespace tressel
