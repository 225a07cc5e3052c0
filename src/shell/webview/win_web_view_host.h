#pragma once

// What the web view host asks of the system, in one seam so tests can stand
// in for folders, time and the native view.
#include "auth/auth_clock.h"

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace tressel {

// One native embedded view (a QWebEngineView on its own profile).
class NativeWebView {
public:
    struct Handlers {
        std::function<void(const QString&)> onMessage;   // a text from tressel.postMessage
        std::function<void(const QUrl&)> onRefused;     // a navigation, window or frame the page asked for
        std::function<void(const QUrl&)> onUrlChange;
    };
    virtual ~NativeWebView() = default;
    virtual void setHandlers(Handlers handlers) = 0;
    // Loads the page from `html`; the host's own load is the one navigation let through.
    virtual QCoro::Task<void> loadHtml(QString html) = 0;
    virtual QCoro::Task<void> runScript(QString script) = 0;
    virtual std::optional<QUrl> currentUrl() const = 0;
    virtual void setVisible(bool visible) = 0;
    virtual QWidget* widget() = 0;
    // Releases the view and its profile; completes when the engine let go.
    virtual QCoro::Task<void> release() = 0;
};

class WinWebViewHost {
public:
    virtual ~WinWebViewHost() = default;

    // Deletes the folder and everything in it; throws when it cannot. A link
    // is removed, never followed.
    virtual QCoro::Task<void> deleteDirectory(QString path);
    virtual void createDirectory(const QString& path);
    virtual bool directoryExists(const QString& path);
    virtual std::optional<QString> readFile(const QString& path);
    virtual void writeFile(const QString& path, const QString& text);
    virtual void renameFile(const QString& from, const QString& to);
    virtual void deleteFile(const QString& path);
    virtual QString appSupportDirectoryPath();
    // The per-user runtime folder (owner-only).
    virtual QString runtimePath();
    virtual QCoro::Task<void> pause(std::chrono::milliseconds duration);
    // A one-shot timer for the bounded waits; destroying the handle cancels it.
    virtual std::unique_ptr<TimerHandle> startTimer(std::chrono::milliseconds delay, std::function<void()> fire);
    virtual QCoro::Task<void> awaitFrame();
    // A native view whose storage is `profileFolder`; throws when the engine cannot make one.
    virtual QCoro::Task<std::unique_ptr<NativeWebView>> createNative(QString profileName, QString profileFolder);
    // Whether the engine can run under the platform in use.
    virtual bool platformSupported();
    virtual void logError(const QString& message);
    virtual void logWarning(const QString& message);
};

}  // namespace tressel
