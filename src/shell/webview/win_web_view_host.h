#pragma once

// What the web view host asks of the system, in one seam so tests can stand
// in for folders, time and the native view.
#include "auth/auth_clock.h"
#include "shell/webview/native_web_view.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace tressel {

class WinWebViewHost {
public:
    virtual ~WinWebViewHost() = default;

    // Deletes the folder and everything in it; throws when it cannot. A link
    // is removed, never followed.
    virtual QCoro::Task<void> deleteDirectory(QString path);
    virtual void createDirectory(const QString& path);
    virtual bool directoryExists(const QString& path);
    virtual std::optional<QString> readFile(const QString& path);
    // Writes `text` in place of the file through a `SaveFile`: the old file
    // or the new one, never a part; nothing is left beside it.
    virtual void writeFile(const QString& path, const QString& text);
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
