#include "support/libreoffice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace tressel::test {

namespace {

constexpr int kTimeoutMs = 180000;

bool run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(kTimeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        ADD_FAILURE() << program.toStdString() << " did not finish in time: "
                      << process.readAll().toStdString();
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " failed: " << process.readAll().toStdString();
        return false;
    }
    return true;
}

}  // namespace

QByteArray libreOfficeDeck() {
    static QMutex mutex;
    static QByteArray deck;
    QMutexLocker lock(&mutex);
    if (!deck.isEmpty()) {
        return deck;
    }
    QTemporaryDir out;
    const QString script = QStringLiteral(TRESSEL_TEST_DATA_DIR "/powerpoint/data/libreoffice/make.sh");
    if (!run(QStringLiteral("bash"), {script, out.path()})) {
        return {};
    }
    QFile file(out.filePath(QStringLiteral("deck.pptx")));
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "LibreOffice made no deck";
        return {};
    }
    deck = file.readAll();
    return deck;
}

QString convertWithLibreOffice(const QString& input, const QString& filter, const QString& outDir) {
    QTemporaryDir profile;
    const bool ok = run(QStringLiteral("soffice"),
                        {QStringLiteral("-env:UserInstallation=") + QUrl::fromLocalFile(profile.path()).toString(),
                         QStringLiteral("--headless"), QStringLiteral("--norestore"), QStringLiteral("--convert-to"),
                         filter, QStringLiteral("--outdir"), outDir, input});
    if (!ok) {
        return {};
    }
    const QString result =
        QDir(outDir).filePath(QFileInfo(input).completeBaseName() + QLatin1Char('.') + filter.section(QLatin1Char(':'), 0, 0));
    return QFileInfo::exists(result) ? result : QString();
}

}  // namespace tressel::test
