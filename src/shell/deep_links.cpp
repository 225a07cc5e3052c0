/*
 * Sorts links by scheme, host and path and passes them to the file service, the sign-in completion
 * or the router. While `ready_` is false, `receive` only queues; `markReady` sets it once and
 * starts a timer that drains the start-up link and the queue, and from then on `receive` parses
 * and handles a link directly. Both ways meet in `handleLink`, which tests for file links, content
 * links and sign-in completions in that order and leaves the rest to `navigateToPath`. Callbacks
 * that may run late hold a `QPointer` to the intake and check it first.
 */
#include "shell/deep_links.h"

#include "auth/auth_service.h"
#include "foundation/desktop_launcher.h"
#include "foundation/env_config.h"
#include "foundation/log_service.h"
#include "foundation/name_helpers.h"
#include "services/file_state_service.h"
#include "shell/app_router.h"
#include "shell/theme.h"

#include <QPointer>
#include <QUrlQuery>

namespace tressel {

QString uriStringForLog(const std::optional<QString>& uri) {
    if (!uri || uri->isEmpty()) {
        return QStringLiteral("none");
    }
    const QUrl parsed(*uri, QUrl::StrictMode);
    if (!parsed.isValid()) {
        return QStringLiteral("invalid URI");
    }
    return redactedUri(parsed);
}

// Returns a reference to one function-local value, so the start-up can fill it and the intake can
// empty it through the same call.
std::optional<QString>& pendingWindowsUrl() {
    static std::optional<QString> url;
    return url;
}

DeepLinkIntake::DeepLinkIntake(Dependencies deps, QObject* parent) : QObject(parent), deps_(std::move(deps)) {
    if (!deps_.clock) {
        deps_.clock = std::make_shared<SystemAuthClock>();
    }
    if (!deps_.openBrowser) {
        deps_.openBrowser = [](const QUrl& url) { return DesktopLauncher::open(url); };
    }
}

QString DeepLinkIntake::internalPath(const QUrl& link) {
    const QString path = link.path();
    if (path.isEmpty() || path == QStringLiteral("/")) {
        return QLatin1Char('/') + link.host();
    }
    return path;
}

// An injected `navigate` wins over the router. The router is looked up on each call, so it may be
// created after the intake; with neither, the call does nothing.
void DeepLinkIntake::go(const QString& location) {
    if (deps_.navigate) {
        deps_.navigate(location);
    } else if (AppRouter* router = AppRouter::instance()) {
        router->go(location);
    }
}

// Set this before `markReady`, which picks the delay from it; after that only the timer's callback
// reads it.
void DeepLinkIntake::setInitialLink(std::optional<QString> link) { initialLink_ = std::move(link); }

void DeepLinkIntake::receive(const QString& link) {
    log().i(QStringLiteral("🔗 Link received: ") + uriStringForLog(link));
    if (!ready_) {
        // Kept until the window is ready: no sign-in is lost to the splash.
        waiting_.push_back(link);
        return;
    }
    const QUrl parsed(link, QUrl::StrictMode);
    if (!parsed.isValid()) {
        log().w(QStringLiteral("Link dropped: invalid URI"));
        return;
    }
    // A QCoro task starts running at once and goes on after its handle is dropped, so nothing has
    // to await it here; `handleLink` catches standard exceptions itself.
    auto task = handleLink(parsed);
    Q_UNUSED(task);
}

void DeepLinkIntake::markReady() {
    if (ready_) {
        return;
    }
    ready_ = true;
    log().i(QStringLiteral("_handlePendingWindowsUrl: Handling pending Windows URL: ") + uriStringForLog(initialLink_));
    // The initial link first (750 ms after ready), then what arrived meanwhile.
    QPointer<DeepLinkIntake> self(this);
    const auto delay = initialLink_ ? std::chrono::milliseconds(750) : std::chrono::milliseconds(0);
    initialTimer_ = deps_.clock->startTimer(delay, [self] {
        if (!self) {
            return;
        }
        // Both sources are gathered into a local list and emptied before any link is handled, so
        // handling cannot change the list being walked or run a link twice. With start-up link A
        // and B, C waiting, the order is A, B, C.
        std::deque<QString> links;
        if (self->initialLink_) {
            links.push_back(*self->initialLink_);
            self->initialLink_.reset();
            pendingWindowsUrl().reset();
        }
        for (const QString& l : self->waiting_) {
            links.push_back(l);
        }
        self->waiting_.clear();
        for (const QString& l : links) {
            const QUrl parsed(l, QUrl::StrictMode);
            if (!parsed.isValid()) {
                log().w(QStringLiteral("Link dropped: invalid URI"));
                continue;
            }
            log().i(QStringLiteral("Handling link after the app became ready: ") + redactedUri(parsed));
            auto task = self->handleLink(parsed);
            Q_UNUSED(task);
        }
    });
}

// The link is taken by value because the coroutine may outlive the caller's variable once it
// suspends.
QCoro::Task<void> DeepLinkIntake::handleLink(QUrl link) {
    QPointer<DeepLinkIntake> self(this);
    try {
        log().i(QStringLiteral("Processing deep link: ") + redactedUri(link));
        log().d(QStringLiteral("URI scheme: %1, URI path: %2, URI host: %3").arg(link.scheme(), link.path(), link.host()));
        const QString scheme = link.scheme().toLower();
        if (scheme == QStringLiteral("file")) {
            log().i(QStringLiteral("File URI detected, handling as file open"));
            // Only the file link handled last is remembered: of A, A, B, A the second is skipped,
            // but the final A is handled again.
            if (link.toString() == lastHandledFileUri_) {
                log().i(QStringLiteral("The same file link again; skipped"));
                co_return;
            }
            lastHandledFileUri_ = link.toString();
            handleFileOpen(link.toLocalFile());
            co_return;
        }
        if (scheme == QStringLiteral("content")) {
            log().i(QStringLiteral("Content link ignored"));
            co_return;
        }
        // Accepts the marker as host or anywhere in the path, and has to come before the routing
        // below, which would otherwise treat the link as a page.
        if (link.host() == QStringLiteral("sso-complete") || link.path().contains(QStringLiteral("sso-complete"))) {
            // `handleLink` is public and can run before `markReady`; the completion then gets no
            // auth service.
            AuthService* auth = ready_ ? deps_.auth : nullptr;
            std::function<void(EnterpriseSignInOutcome)> onOutcome = [self](EnterpriseSignInOutcome outcome) {
                if (!self) {
                    return;
                }
                if (outcome == EnterpriseSignInOutcome::missingTokens) {
                    log().e(QStringLiteral("Enterprise sign-in completion without tokens"));
                    if (self->deps_.showMessage) {
                        self->deps_.showMessage(
                            QStringLiteral("Enterprise login failed — missing authentication tokens. Please try again."),
                            palette::error);
                    }
                } else if (outcome == EnterpriseSignInOutcome::signedIn && self->deps_.auth) {
                    self->deps_.auth->completeFreshSignIn();
                }
            };
            auto completion = handleSsoCompleteLink(link, auth, onOutcome);
            co_await std::move(completion);
            co_return;
        }
        const QString path = internalPath(link);
        log().d(QStringLiteral("Mapped to internal path: ") + path +
                (link.hasQuery() ? QStringLiteral(" (parameters redacted)") : QString()));
        if (self) {
            navigateToPath(path, link);
        }
    } catch (const std::exception& e) {
        // Awaiting the sign-in completion rethrows its exception, so its failures also end here
        // and lead to the start page, provided the intake still exists.
        log().e(QStringLiteral("Error parsing deep link: "), e);
        if (self) {
            go(QStringLiteral("/"));
        }
    }
}

void DeepLinkIntake::handleFileOpen(const QString& path) {
    const QString decoded = QUrl::fromPercentEncoding(path.toUtf8());
    if (isTresselFile(decoded)) {
        log().i(QStringLiteral("Handling file open: ") + decoded);
        if (deps_.files) {
            deps_.files->setPendingFile(decoded);
        }
    } else {
        log().w(QStringLiteral("Attempted to open non-Tressel file: ") + decoded);
    }
}

void DeepLinkIntake::navigateToPath(const QString& path, const QUrl& link) {
    const QUrlQuery query(link);
    // A missing token and an empty one stay distinct: no "token" item gives nullopt, while
    // "?token=" gives an empty string.
    const auto token = [&]() -> std::optional<QString> {
        if (!query.hasQueryItem(QStringLiteral("token"))) {
            return std::nullopt;
        }
        return query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    };
    if (path == QStringLiteral("/reset-password") || path == QStringLiteral("/reset-password-login")) {
        openWorkspacePasswordReset(token());
        return;
    }
    if (path == QStringLiteral("/magic-link-login")) {
        QUrl location(QStringLiteral("/magic-link-login"));
        if (const auto t = token()) {
            QUrlQuery q;
            // Encoded before it enters the query, so reserved characters stay part of the value:
            // "a+b&c" becomes "a%2Bb%26c" instead of being split at the ampersand.
            q.addQueryItem(QStringLiteral("token"), QString::fromLatin1(QUrl::toPercentEncoding(*t)));
            location.setQuery(q);
        }
        go(location.toString(QUrl::FullyEncoded));
        return;
    }
    if (path == QStringLiteral("/test")) {
        log().i(link.hasQuery() ? QStringLiteral("Navigating to test route with parameters")
                                : QStringLiteral("Navigating to test route"));
        QUrl location(QStringLiteral("/test"));
        location.setQuery(link.query(QUrl::FullyEncoded), QUrl::StrictMode);
        go(link.hasQuery() ? location.toString(QUrl::FullyEncoded) : QStringLiteral("/test"));
        return;
    }
    // Any other path goes to the router as it stands, without the link's query.
    go(path);
}

void DeepLinkIntake::openWorkspacePasswordReset(std::optional<QString> token) {
    const QUrl address = workspacePasswordResetUri(token);
    log().i(QStringLiteral("Opening password recovery in Zirarured: ") + redactedUri(address));
    bool opened = false;
    // An exception from the launcher counts as not opened, so the login page and the fallback
    // message still follow.
    try {
        opened = deps_.openBrowser(address);
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Could not open Zirarured password recovery: "), e);
    }
    go(QStringLiteral("/login"));
    if (!opened && deps_.showMessage) {
        QUrl shown = address;
        // The query is removed from the displayed copy because it can carry the reset token.
        shown.setQuery(QString());
        deps_.showMessage(QStringLiteral("Open %1 in your browser.").arg(shown.toString()), palette::ink);
    }
}

}  // namespace tressel
