/*
 * Does the work behind the web view host with real folders, files, timers and the web engine, one
 * virtual method for each service so a fake can replace any of them. File and folder failures
 * leave as runtime_error carrying the path; in deleteDirectory, a coroutine, the error reaches
 * whoever awaits the task.
 */
#include "shell/webview/win_web_view_host.h"

#include "foundation/log_service.h"
#include "foundation/save_file.h"
#include "foundation/working_folder.h"
#include "shell/webview/web_engine_module.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <stdexcept>

namespace tressel {

// Works without suspending. A link is tested first because only the link itself may go, not what
// it points to; a folder already gone counts as deleted.
QCoro::Task<void> WinWebViewHost::deleteDirectory(QString path) {
    const QFileInfo info(path);
    if (info.isSymLink()) {
        if (!QFile::remove(path)) {
            throw std::runtime_error("cannot remove the link " + path.toStdString());
        }
        co_return;
    }
    if (!QDir(path).removeRecursively()) {
        throw std::runtime_error("cannot delete " + path.toStdString());
    }
    co_return;
}

void WinWebViewHost::createDirectory(const QString& path) {
    if (!QDir().mkpath(path)) {
        throw std::runtime_error("cannot create the folder " + path.toStdString());
    }
}

// A link whose target is missing fails exists(), so isSymLink() is asked too and such a link still
// counts as present.
bool WinWebViewHost::directoryExists(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// A missing file gives nullopt, while one that cannot be opened throws. At most 1 << 20 bytes (1
// MiB) are read.
std::optional<QString> WinWebViewHost::readFile(const QString& path) {
    QFile file(path);
    if (!file.exists()) {
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read " + path.toStdString());
    }
    return QString::fromUtf8(file.read(1 << 20));
}

// The parent folder is made first. A failure of the write or commit is rethrown with the path in
// its message.
void WinWebViewHost::writeFile(const QString& path, const QString& text) {
    createDirectory(QFileInfo(path).path());
    try {
        SaveFile file(path);
        file.write(text.toUtf8());
        file.commit();
    } catch (const std::exception&) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
}

void WinWebViewHost::deleteFile(const QString& path) {
    if (QFile::exists(path) && !QFile::remove(path)) {
        throw std::runtime_error("cannot delete " + path.toStdString());
    }
}

QString WinWebViewHost::appSupportDirectoryPath() {
    return appSupportRoot();
}

QString WinWebViewHost::runtimePath() { return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation); }

// The timer lives in the coroutine's frame, so it lasts until the wait ends.
QCoro::Task<void> WinWebViewHost::pause(std::chrono::milliseconds duration) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(duration);
    co_await qCoro(timer).waitForTimeout();
}

std::unique_ptr<TimerHandle> WinWebViewHost::startTimer(std::chrono::milliseconds delay, std::function<void()> fire) {
    return SystemAuthClock().startTimer(delay, std::move(fire));
}

QCoro::Task<void> WinWebViewHost::awaitFrame() {
    // Widgets repaint at the display's pace; one frame is about 16 ms.
    co_await pause(std::chrono::milliseconds(16));
}

QCoro::Task<std::unique_ptr<NativeWebView>> WinWebViewHost::createNative(QString profileName, QString profileFolder) {
    co_return createWebEngineView(profileName, profileFolder);
}

// The cast gives null without an application or with a plain QCoreApplication, which has no GUI
// platform.
bool WinWebViewHost::platformSupported() {
    const auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    return app && QGuiApplication::platformName() != QLatin1String("minimal");
}

void WinWebViewHost::logError(const QString& message) { log().e(message); }

void WinWebViewHost::logWarning(const QString& message) { log().w(message); }

}  // namespace tressel
