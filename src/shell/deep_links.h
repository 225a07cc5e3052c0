#pragma once

// The intake of links from outside: links of the application's own scheme
// (sign-in completions from the browser, password-reset and secure-link
// e-mails, plain routes), file links, and the command line's "--url". Each
// becomes a file hand-over, a sign-in completion or a navigation. A link that
// arrives before the window is ready waits and is handled once it is, after
// the link the application was started with. Links are logged only in their
// redacted form.
#include "auth/auth_clock.h"

#include <QColor>
#include <QObject>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace tressel {

class AuthService;
class FileStateService;

// The log form of a link given as text: "none" for none or empty, "invalid
// URI" when it does not parse, otherwise its redacted form.
QString uriStringForLog(const std::optional<QString>& uri);

// The link of "--url", kept by the start-up until the root view hands it to
// the intake once ready.
std::optional<QString>& pendingWindowsUrl();

class DeepLinkIntake : public QObject {
    Q_OBJECT
public:
    struct Dependencies {
        AuthService* auth = nullptr;
        FileStateService* files = nullptr;
        std::shared_ptr<AuthClock> clock;
        std::function<void(const QString&)> navigate;   // default: the application's router
        std::function<bool(const QUrl&)> openBrowser;    // default: the desktop launcher
        // Shows a message in the application's message area (text, colour).
        std::function<void(const QString&, QRgb)> showMessage;
    };

    explicit DeepLinkIntake(Dependencies deps, QObject* parent = nullptr);

    // A link from outside (the runner's link signal, a second launch's "--url").
    void receive(const QString& link);
    // The "--url" the application was started with; handled 750 ms after ready.
    void setInitialLink(std::optional<QString> link);
    // The window is ready: handle what waited.
    void markReady();
    bool ready() const { return ready_; }

    // Handles one parsed link now.
    QCoro::Task<void> handleLink(QUrl link);

    // The internal path of a route link: its path, or "/" and its host when the path is empty or "/".
    static QString internalPath(const QUrl& link);

private:
    void handleFileOpen(const QString& path);
    void navigateToPath(const QString& path, const QUrl& link);
    void openWorkspacePasswordReset(std::optional<QString> token);
    void go(const QString& location);

    Dependencies deps_;
    bool ready_ = false;
    std::optional<QString> initialLink_;
    std::deque<QString> waiting_;
    std::unique_ptr<TimerHandle> initialTimer_;
    QString lastHandledFileUri_;
};

}  // namespace tressel
