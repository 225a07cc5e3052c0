// Where the built programs and libraries look for the libraries they load:
// their own folder ($ORIGIN) or an absolute folder, never an empty or
// relative entry, which the loader reads as the working directory (a library
// planted where Tressel is started from would be loaded into it).
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace run_paths_tests {

bool isElf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.read(4) == QByteArray("\x7f" "ELF", 4);
}

// The RUNPATH and RPATH entries of one file, as readelf prints them.
QStringList runPathEntries(const QString& path) {
    QProcess readelf;
    readelf.start(QStringLiteral("readelf"), {QStringLiteral("-d"), QStringLiteral("-W"), path});
    if (!readelf.waitForFinished(60000) || readelf.exitCode() != 0) {
        ADD_FAILURE() << "readelf failed on " << path.toStdString();
        return {};
    }
    QStringList entries;
    static const QRegularExpression field(QStringLiteral(R"(\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\])"));
    for (const QString& line : QString::fromLocal8Bit(readelf.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        if (const auto match = field.match(line); match.hasMatch()) {
            entries += match.captured(1).split(QLatin1Char(':'));
        }
    }
    return entries;
}

TEST(RunPaths, NoProgramOrLibrarySearchesTheWorkingDirectory) {
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("readelf")).isEmpty()) << "readelf is missing";
    int checked = 0;
    QDirIterator files(QStringLiteral(TRESSEL_BIN_DIR), QDir::Files);
    while (files.hasNext()) {
        const QString path = files.next();
        if (!isElf(path)) {
            continue;
        }
        ++checked;
        for (const QString& entry : runPathEntries(path)) {
            EXPECT_TRUE(entry.startsWith(QLatin1Char('/')) || entry.startsWith(QLatin1String("$ORIGIN")))
                << files.fileName().toStdString() << " searches \"" << entry.toStdString() << "\"";
        }
    }
    // The runner, the desktop program, the window libraries, the module.
    EXPECT_GE(checked, 6);
}

}  // namespace run_paths_tests
