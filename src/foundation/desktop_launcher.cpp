#include "foundation/desktop_launcher.h"

#include "foundation/log_service.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <qcoro/qcoroprocess.h>

#include <memory>

namespace tressel {

namespace {

// What the launcher keeps of a handler's error output.
constexpr qsizetype kErrorTextCap = 2048;

DesktopLauncher::Launcher& installed() {
    static DesktopLauncher::Launcher launcher;
    return launcher;
}

struct Program {
    QString path;  // empty: look up "xdg-open"
    std::chrono::milliseconds settle{3000};
    // A program that cannot be started is told by an error, not by `started`,
    // which the start's wait listens for: it waits this long.
    std::chrono::milliseconds startWait{30000};
};

Program& program() {
    static Program p;
    return p;
}

// Inside a sandbox the desktop portal opens addresses, not a program of ours.
bool sandboxed() { return QFile::exists(QStringLiteral("/.flatpak-info")) || qEnvironmentVariableIsSet("SNAP"); }

}  // namespace

bool DesktopLauncher::open(const QUrl& url) {
    const auto launcher = installed();
    if (launcher) {
        return launcher(url);
    }
    return QDesktopServices::openUrl(url);
}

void DesktopLauncher::install(Launcher launcher) { installed() = std::move(launcher); }

void DesktopLauncher::useProgram(const QString& path, std::chrono::milliseconds settle,
                                 std::chrono::milliseconds startWait) {
    program() = path.isEmpty() ? Program{} : Program{path, settle, startWait};
}

QCoro::Task<bool> DesktopLauncher::launch(QUrl url) {
    const auto launcher = installed();
    if (launcher) {
        co_return launcher(url);
    }
    const Program chosen = program();
    const QString path =
        chosen.path.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("xdg-open")) : chosen.path;
    if (path.isEmpty() || (chosen.path.isEmpty() && sandboxed())) {
        co_return QDesktopServices::openUrl(url);
    }
    // The process outlives this wait when the handler runs in its place; it
    // goes when it ends (or with the application).
    auto* process = new QProcess(QCoreApplication::instance());
    process->setProgram(path);
    // A local file as its path (absolute: never read as an option).
    process->setArguments({url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded)});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    auto errors = std::make_shared<QByteArray>();
    QObject::connect(process, &QProcess::readyReadStandardError, process, [process, errors] {
        // Read on for as long as it runs, so a handler's output never fills the pipe.
        const QByteArray more = process->readAllStandardError();
        if (errors->size() < kErrorTextCap) {
            errors->append(more.left(kErrorTextCap - errors->size()));
        }
    });
    const QString shown = url.isLocalFile() ? url.toLocalFile() : redactedUri(url);
    const bool started = co_await qCoro(*process).start(QIODevice::ReadWrite, chosen.startWait);
    if (!started) {
        log().e(QStringLiteral("The desktop launcher could not be started for %1").arg(shown), process->errorString());
        process->deleteLater();
        co_return false;
    }
    const bool ended = co_await qCoro(*process).waitForFinished(chosen.settle);
    if (!ended) {
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        co_return true;
    }
    process->deleteLater();
    if (process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0) {
        co_return true;
    }
    const QByteArray rest = process->readAllStandardError();
    if (errors->size() < kErrorTextCap) {
        errors->append(rest.left(kErrorTextCap - errors->size()));
    }
    log().e(QStringLiteral("No application took %1").arg(shown),
            QStringLiteral("%1 exited with %2: %3")
                .arg(QFileInfo(path).fileName())
                .arg(process->exitCode())
                .arg(QString::fromLocal8Bit(*errors).trimmed().left(kErrorTextCap)));
    co_return false;
}

}  // namespace tressel
