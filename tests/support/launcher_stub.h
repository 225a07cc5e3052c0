#pragma once

// A stand-in for the desktop's launcher program ("xdg-open"): a shell script
// that records each address it is asked to open and answers as the real one
// does, with exit 0 when an application took it, or exit 3 and "no method
// available" when none did. While it lives, DesktopLauncher runs it (no
// recording launcher installed).
#include "foundation/desktop_launcher.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <chrono>

namespace tressel::test {

class LauncherStub {
public:
    LauncherStub(const QString& folder, int exitCode,
                 std::chrono::milliseconds settle = std::chrono::seconds(10))
        : path_(QDir(folder).filePath(QStringLiteral("xdg-open-stub-%1").arg(exitCode))), log_(path_ + ".log") {
        QFile script(path_);
        if (script.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            QByteArray text = "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + QFile::encodeName(log_) + "'\n";
            if (exitCode != 0) {
                text += "echo \"xdg-open: no method available for opening '$1'\" >&2\n";
            }
            text += "exit " + QByteArray::number(exitCode) + "\n";
            script.write(text);
            script.close();
            script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        DesktopLauncher::install({});
        DesktopLauncher::useProgram(path_, settle);
    }
    ~LauncherStub() { DesktopLauncher::useProgram(QString()); }
    LauncherStub(const LauncherStub&) = delete;
    LauncherStub& operator=(const LauncherStub&) = delete;

    // The addresses (local paths for files) it was asked to open, in order.
    QStringList asked() const {
        QFile file(log_);
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QString path_;
    QString log_;
};

}  // namespace tressel::test
