/*
 * Shares a file by running the desktop's `xdg-email` command and awaiting its exit without
 * blocking the event loop. Each way to fail, from a missing program to a bad exit, reaches the
 * awaiting caller as a `std::runtime_error`.
 */
#include "shell/file_share.h"

#include <QProcess>
#include <QStandardPaths>
#include <QWidget>

#include <qcoro/qcoroprocess.h>

#include <memory>
#include <stdexcept>

namespace tressel {

SecuredFileShareParams securedFileShareParams(const QString& path, const QRect& origin) {
    return {{path}, QStringLiteral("Tressel secured file"), origin};
}

QCoro::Task<void> shareSecuredFile(QString path, QRect origin) {
    const SecuredFileShareParams params = securedFileShareParams(path, origin);
    const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-email"));
    if (program.isEmpty()) {
        throw std::runtime_error("No mail composer is available to share the file.");
    }
    QStringList arguments{QStringLiteral("--subject"), params.subject};
    for (const QString& file : params.files) {
        arguments << QStringLiteral("--attach") << file;
    }
    // Owned by the coroutine frame, so the process object survives both suspensions and is freed
    // on return or throw.
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(arguments);
    const bool started = co_await qCoro(*process).start();
    if (!started) {
        throw std::runtime_error("The mail composer could not be started.");
    }
    // -1 turns the timeout off, as the command may run for as long as it needs.
    co_await qCoro(*process).waitForFinished(-1);
    if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0) {
        throw std::runtime_error("The mail composer did not accept the file.");
    }
}

QRect sharePositionOriginFor(const QWidget* widget) {
    const QWidget* window = widget->window();
    // A widget without area cannot anchor anything, so a 1x1 rectangle at the window's centre
    // replaces it.
    if (widget->width() > 0 && widget->height() > 0) {
        return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size());
    }
    return QRect(window->rect().center(), QSize(1, 1));
}

}  // namespace tressel
