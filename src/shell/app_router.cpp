/*
 * Turns a location string into a page on screen. go() completes the string, lets the guard
 * standardRedirect() replace it until it settles, has buildPage() make the widget and hands it to
 * show(), which puts it in the host, tells the observers and emits the signal. The guard's answer
 * depends on its input alone; the router holds the current location, page and route. A change in
 * the authentication service comes in through refresh(), which sends the current location through
 * go() again. The constructor opens no page, so a first go() is needed.
 */
#include "shell/app_router.h"

#include "auth/auth_service.h"
#include "foundation/log_service.h"
#include "foundation/name_helpers.h"
#include "shell/motion.h"
#include "shell/route_observer.h"
#include "shell/theme.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace tressel {

namespace {

AppRouter*& currentRouter() {
    static AppRouter* router = nullptr;
    return router;
}

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

// The path of a location, with " (parameters redacted)" when it carries a
// query or fragment: the parameters themselves never reach the log.
QString pathForLog(const QUrl& uri) {
    return uri.path() + (uri.hasQuery() || uri.hasFragment() ? QStringLiteral(" (parameters redacted)") : QString());
}

QLabel* label(const QString& text, TextStyle style) {
    auto* l = new QLabel(text);
    l->setWordWrap(true);
    setTextStyle(l, style);
    return l;
}

// One centred card of at most `maxWidth`, with a thick left edge in
// `edge` when given, inside a scroll view.
QWidget* centredCard(QWidget* content, int maxWidth, std::optional<QRgb> edge) {
    auto* page = new QScrollArea;
    page->setWidgetResizable(true);
    page->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget;
    inner->setProperty("surface", QStringLiteral("scaffold"));
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(24, 24, 24, 24);
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("route_card"));
    card->setMaximumWidth(maxWidth);
    // The selector names the card, so the border does not spread to the widgets inside. The left
    // edge stands after the general border and wins on that side: with an edge colour three sides
    // are 1px and the left one 4px.
    card->setStyleSheet(QStringLiteral("QFrame#route_card { background: %1; border: 1px solid %2; border-radius: 4px; %3 }")
                            .arg(cssColor(palette::paper), cssColor(palette::rule),
                                 edge ? QStringLiteral("border-left: 4px solid %1;").arg(cssColor(*edge)) : QString()));
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(28, 24, 28, 24);
    cardLayout->addWidget(content);
    column->addStretch();
    column->addWidget(card, 0, Qt::AlignHCenter);
    column->addStretch();
    page->setWidget(inner);
    return page;
}

}  // namespace

bool isFileUri(const QString& location) {
    // Markers are matched anywhere in the text and with case: "/private/tmp/a.pdf" contains
    // "/tmp/" and counts as a file, "/tmp" alone does not. A new route whose path contained a
    // marker would be sent away by the guard and not open.
    static const char* const markers[] = {"/Users/", "/data/", "/Library/", "/Documents/",
                                          "/tmp/",   "CoreSimulator", "AppGroup", "/document/"};
    for (const char* marker : markers) {
        if (location.contains(QLatin1String(marker))) {
            return true;
        }
    }
    return hasExactSealedEnding(location) || location.endsWith(QStringLiteral(".vovi.pdf")) ||
           location.startsWith(QStringLiteral("content://"));
}

// The first check that applies decides, so the order of the checks is part of the rule. The answer
// may equal the location being opened; go() takes that as staying.
std::optional<QString> standardRedirect(const RedirectInput& in) {
    const QString path = in.uri.path();
    log().d(QStringLiteral("Redirect check for: ") + pathForLog(in.uri));
    const QString home = QStringLiteral("/");
    const QString login = QStringLiteral("/login");

    if (in.uri.toString().startsWith(QStringLiteral("content://"))) {
        return in.isAuthenticated ? home : login;
    }
    if (isFileUri(in.matchedLocation)) {
        log().i(QStringLiteral("A file path reached the router"));
        log().w(QStringLiteral("File paths are not routes; going to the start page instead"));
        return in.isAuthenticated ? home : login;
    }

    const QString& at = in.matchedLocation;
    const bool isLogin = at == login;
    const bool isEula = at == QStringLiteral("/eula");
    const bool isTest = at == QStringLiteral("/test");
    auto either = [&](const char* route) { return at == QLatin1String(route) || path == QLatin1String(route); };
    const bool isPasswordReset = either("/reset-password");
    const bool isResetLogin = either("/reset-password-login");
    const bool isMagicLink = either("/magic-link-login");
    log().d(QStringLiteral("Route check: path=%1, uri.path=%2, fullPath=%3, isLoggedIn=%4, isPasswordReset=%5")
                .arg(at, path, at, boolText(in.isAuthenticated), boolText(isPasswordReset)));

    // These routes are settled before the verification, EULA and directory gates, so a link can
    // open them without a session. A signed-in user with no PIN due goes home from the magic-link
    // and /reset-password routes. The other two stand here, and go() then turns
    // /reset-password-login into /login.
    if (isPasswordReset || isResetLogin || isTest || isMagicLink) {
        log().d(QStringLiteral("Allowing access to special route: ") + at);
        if (in.isAuthenticated && (isMagicLink || isPasswordReset) && !in.requiresPin) {
            return home;
        }
        return std::nullopt;
    }

    // The flags are asked in a fixed order. With verification and EULA both due the answer is
    // /verification; when the first flag clears, the next refresh() moves the user from there to
    // /eula.
    if (!in.isAuthenticated && !isLogin && !isEula) {
        log().d(QStringLiteral("hasPendingFile: ") + boolText(in.hasPendingFile));
        if (in.requiresVerification) {
            return QStringLiteral("/verification");
        }
        if (in.requiresEULA) {
            return QStringLiteral("/eula");
        }
        if (in.requiresDirectory) {
            return QStringLiteral("/directory-selection");
        }
        return login;
    }

    // A PIN still due holds this back, so a waiting file does not take the user past the PIN.
    if (in.isAuthenticated && in.hasPendingFile && !in.requiresPin) {
        return at == home ? std::nullopt : std::optional<QString>(home);
    }

    // This is how the sign-in page is left: the service announces the change, refresh() calls go()
    // with /login, and this check answers the start page. A PIN or EULA still due keeps the user
    // there.
    if (in.isAuthenticated && isLogin && !in.requiresPin && !in.requiresEULA) {
        return home;
    }

    // Moves on from the EULA page once its flag has cleared, asking the remaining gates in turn.
    // If none of them applies, the page stays.
    if (isEula && !in.requiresEULA && in.hasValidSession) {
        if (in.isAuthenticated) {
            return home;
        }
        if (in.requiresVerification) {
            return QStringLiteral("/verification");
        }
        if (in.requiresDirectory) {
            return QStringLiteral("/directory-selection");
        }
        if (in.requiresPin) {
            return login;
        }
    }
    return std::nullopt;
}

// Built on the first call and shared afterwards. The two reset routes are listed although
// buildPage() has no page for them: without an entry go() would show the error page before it
// could turn them into /login.
const QList<Route>& routeTable() {
    static const QList<Route> routes = {
        {QStringLiteral("/"), QStringLiteral("main")},
        {QStringLiteral("/login"), QStringLiteral("login")},
        {QStringLiteral("/directory-selection"), QStringLiteral("directory-selection")},
        {QStringLiteral("/verification"), QStringLiteral("verification")},
        {QStringLiteral("/eula"), QStringLiteral("eula")},
        {QStringLiteral("/reset-password"), QStringLiteral("reset-password")},
        {QStringLiteral("/reset-password-login"), QStringLiteral("reset-password-login")},
        {QStringLiteral("/magic-link-login"), QStringLiteral("magic-link-login")},
        {QStringLiteral("/test"), QStringLiteral("test")},
    };
    return routes;
}

// The host starts without a parent and belongs to the router until a widget takes it in. The
// observers are built before the layer signal is connected, so onLayerChanged() finds the list
// filled.
AppRouter::AppRouter(RoutePages pages, Sources sources, QObject* parent)
    : QObject(parent), pages_(std::move(pages)), sources_(std::move(sources)), host_(new MobileScreenTransition) {
    host_->setObjectName(QStringLiteral("router_host"));
    currentRouter() = this;
    log().i(QStringLiteral("Creating the application router"));
    if (sources_.auth) {
        connect(sources_.auth, &AuthService::changed, this, &AppRouter::refresh);
    }
    log().i(QStringLiteral("Router created with %1 routes").arg(routeTable().size()));
    observers_ = buildObservers(sources_.log ? *sources_.log : log());
    connect(&docxViewerRouteObserver(), &RouteObserver::layerChanged, this, &AppRouter::onLayerChanged);
}

std::vector<std::shared_ptr<NavigatorObserver>> AppRouter::buildObservers(const LogService& log) {
    // The layers' observer lives as long as the process.
    std::shared_ptr<NavigatorObserver> layers(std::shared_ptr<NavigatorObserver>{}, &docxViewerRouteObserver());
    // The last entry is made from an empty shared_ptr and a bare address, so it owns nothing, and
    // dropping the list does not delete that observer.
    return {std::make_shared<NavigationDebugObserver>(log), std::make_shared<NavigationLogger>(log), layers};
}

void AppRouter::onLayerChanged(const LayerChange& change) {
    // A layer has no name; the one next to it is another layer or the routed page.
    const NavigationRoute layer{std::nullopt, false, change.layerIsPage};
    // Starts as the routed page and gives way to a nameless route when another layer lies next to
    // this one. The pointer taken from it refers to this local copy and holds only during the
    // calls below.
    std::optional<NavigationRoute> other = currentRoute_;
    if (change.otherIsPage) {
        other = NavigationRoute{std::nullopt, false, *change.otherIsPage};
    }
    const NavigationRoute* previous = other ? &*other : nullptr;
    for (const auto& observer : observers_) {
        switch (change.kind) {
        case LayerChange::Kind::push:
            observer->didPushRoute(layer, previous);
            break;
        case LayerChange::Kind::pop:
            observer->didPopRoute(layer, previous);
            break;
        case LayerChange::Kind::remove:
            observer->didRemoveRoute(layer, previous);
            break;
        }
    }
}

// A router that has been replaced as the current one must leave its successor's entry alone. The
// host is deleted here only while it has no parent, since a parent deletes it itself; once that
// has happened host_ reads null.
AppRouter::~AppRouter() {
    if (currentRouter() == this) {
        currentRouter() = nullptr;
    }
    if (host_ && !host_->parent()) {
        delete host_;
    }
}

AppRouter* AppRouter::instance() { return currentRouter(); }

QWidget* AppRouter::currentPage() const { return page_; }

// Read afresh for each pass of the guard. Without a service the flags stay false, so the user
// counts as signed out.
RedirectInput AppRouter::inputFor(const QUrl& uri) const {
    RedirectInput in;
    in.uri = uri;
    in.matchedLocation = uri.path();
    if (sources_.auth) {
        const AuthService& a = *sources_.auth;
        in.isAuthenticated = a.isAuthenticated();
        in.hasValidSession = a.hasValidSession();
        in.requiresVerification = a.requiresVerification();
        in.requiresEULA = a.requiresEULA();
        in.requiresDirectory = a.requiresDirectory();
        in.requiresPin = a.requiresPin();
    }
    in.hasPendingFile = sources_.hasPendingFile ? sources_.hasPendingFile() : false;
    return in;
}

void AppRouter::go(const QString& location) {
    // A bare name gets its slash, so "login" becomes "/login"; a full address keeps its scheme.
    QUrl uri(location.startsWith(QLatin1Char('/')) || location.contains(QStringLiteral("://"))
                 ? location
                 : QLatin1Char('/') + location);
    auto matches = [](const QUrl& u) {
        return std::any_of(routeTable().begin(), routeTable().end(), [&](const Route& r) { return r.path == u.path(); });
    };
    int redirects = 0;
    bool tooMany = false;
    for (;;) {
        // A location that matches no route shows the error page, whatever
        // the session's state (file paths excepted: the guard sends them on).
        if (!matches(uri) && !isFileUri(uri.path()) && !uri.toString().startsWith(QStringLiteral("content://"))) {
            break;
        }
        // A target can have a redirect of its own, so the guard is asked again. Signed in with no
        // PIN or EULA due, /reset-password-login becomes /login below, and the next pass turns
        // that into the start page.
        std::optional<QString> next = standardRedirect(inputFor(uri));
        // The two reset routes have no page: they answer the sign-in route.
        const QString p = uri.path();
        if (!next && (p == QStringLiteral("/reset-password") || p == QStringLiteral("/reset-password-login"))) {
            next = QStringLiteral("/login");
        }
        // A target equal to the present path means stay. Stopping here keeps the query, which the
        // target does not carry.
        if (!next || *next == uri.path()) {
            break;
        }
        // Counts before it compares: with a limit of 5, five redirects are followed and a sixth
        // gives the error page for the location the fifth one reached.
        if (++redirects > kRedirectLimit) {
            tooMany = true;
            break;
        }
        uri = QUrl(*next);
    }
    if (tooMany) {
        show(errorPage(uri), uri);
        return;
    }
    // The whole location is compared, so the same route with another token gets a new page. A
    // refresh() that changes nothing ends here, and typed input survives. If the page widget is
    // gone, page_ is null and a new one is built.
    if (page_ && uri == current_) {
        return;  // already there: the page keeps its state
    }
    show(buildPage(uri), uri);
}

void AppRouter::refresh() {
    // Either nothing has been opened yet, or show() is just placing a page and must not be entered
    // again from here.
    if (current_.isEmpty() || navigating_) {
        return;
    }
    go(current_.toString());
}

void AppRouter::show(QWidget* page, const QUrl& uri) {
    // Makes refresh() do nothing while setScreen() runs. Page and location are set before that
    // call, so code it triggers reads the new values.
    navigating_ = true;
    page_ = page;
    current_ = uri;
    // Every navigation is a new page: the page below fades out, then the
    // new one fades in.
    host_->setScreen(++navigationSerial_, page);
    navigating_ = false;
    // The new page is pushed over the one it replaces, which is then removed.
    const std::optional<NavigationRoute> previous = currentRoute_;
    // The name stays empty for a location outside the table. Observers learn that a query exists,
    // not what it holds.
    NavigationRoute route;
    for (const Route& r : routeTable()) {
        if (r.path == uri.path()) {
            route.name = r.name;
        }
    }
    route.hasArguments = uri.hasQuery();
    route.isPageRoute = true;
    currentRoute_ = route;
    // The whole list hears of the push before the removal is announced. The old route comes from
    // the copy taken above, as currentRoute_ already holds the new one; the first navigation has
    // nothing to remove.
    for (const auto& observer : observers_) {
        observer->didPushRoute(route, previous ? &*previous : nullptr);
    }
    if (previous) {
        for (const auto& observer : observers_) {
            observer->didRemoveRoute(*previous, nullptr);
        }
    }
    emit navigated(uri.toString());
}

// A page factory that was not handed in leads to the error page, since calling an empty
// std::function would throw.
QWidget* AppRouter::buildPage(const QUrl& uri) {
    const QString path = uri.path();
    auto loginPage = [&](LoginViewMode mode, std::optional<QString> token = std::nullopt) -> QWidget* {
        return pages_.login ? pages_.login(mode, std::move(token)) : errorPage(uri);
    };
    if (path == QStringLiteral("/")) {
        return pages_.main ? pages_.main() : errorPage(uri);
    }
    if (path == QStringLiteral("/login")) {
        return loginPage(LoginViewMode::login);
    }
    if (path == QStringLiteral("/directory-selection")) {
        return loginPage(LoginViewMode::directorySelection);
    }
    if (path == QStringLiteral("/verification")) {
        return loginPage(LoginViewMode::verification);
    }
    if (path == QStringLiteral("/eula")) {
        return loginPage(LoginViewMode::eulaAcceptance);
    }
    if (path == QStringLiteral("/magic-link-login")) {
        const QUrlQuery query(uri);
        std::optional<QString> token;
        // Tells a missing token from an empty one: without the item the page gets nothing, with
        // "token=" it gets empty text. Full decoding turns "a%2Bb" into "a+b".
        if (query.hasQueryItem(QStringLiteral("token"))) {
            token = query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
        }
        return loginPage(LoginViewMode::magicLinkLogin, token);
    }
    if (path == QStringLiteral("/test")) {
        return testPage(uri);
    }
    return errorPage(uri);
}

QWidget* AppRouter::errorPage(const QUrl& uri) {
    log().e(QStringLiteral("Navigation error for ") + uri.path());
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(label(QStringLiteral("NAVIGATION"), TextStyle::labelSmall));
    column->addWidget(label(QStringLiteral("Tressel could not open this link."), TextStyle::title));
    column->addWidget(label(QStringLiteral("Return to Tressel and try the action again. Your local files have not moved."),
                            TextStyle::bodyMedium));
    auto* where = label(uri.path(), TextStyle::labelSmall);
    where->setObjectName(QStringLiteral("navigation_error_path"));
    where->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(where);
    auto* back = new QPushButton(QStringLiteral("Return to Tressel"));
    back->setObjectName(QStringLiteral("navigation_error_return"));
    setButtonKind(back, ButtonKind::primaryCompact);
    // The session is read at the click and not when the page was built, so a sign-in or sign-out
    // in between counts. go() still runs the guard on the choice.
    connect(back, &QPushButton::clicked, this, [this] {
        go(sources_.auth && sources_.auth->isAuthenticated() ? QStringLiteral("/") : QStringLiteral("/login"));
    });
    column->addWidget(back, 0, Qt::AlignLeft);
    QWidget* page = centredCard(content, 620, palette::error);
    page->setObjectName(QStringLiteral("navigation_error_page"));
    return page;
}

QWidget* AppRouter::testPage(const QUrl& uri) {
    log().i(QStringLiteral("TEST ROUTE ACCESSED: ") + uri.path());
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(label(QStringLiteral("DEEP LINK TEST"), TextStyle::labelSmall));
    column->addWidget(label(QStringLiteral("Deep link received."), TextStyle::title));
    auto* full = label(uri.toString(), TextStyle::labelSmall);
    full->setObjectName(QStringLiteral("deep_link_test_uri"));
    full->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(full);
    QWidget* page = centredCard(content, 560, std::nullopt);
    page->setObjectName(QStringLiteral("deep_link_test_page"));
    return page;
}

}  // namespace tressel
