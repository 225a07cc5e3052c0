#include "support/libreoffice.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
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
    // Kept in the build folder under the digest of what makes it, and made
    // under a lock: ctest runs each test in a process of its own, and the
    // processes of a run (and the runs after it) start LibreOffice once
    // between them.
    const QString source = QStringLiteral(TRESSEL_TEST_DATA_DIR "/powerpoint/data/libreoffice/");
    QCryptographicHash digest(QCryptographicHash::Sha256);
    for (const char* name : {"make.sh", "deck.fodp"}) {
        QFile file(source + QLatin1String(name));
        if (!file.open(QIODevice::ReadOnly)) {
            ADD_FAILURE() << "no " << name << " in " << source.toStdString();
            return {};
        }
        digest.addData(file.readAll());
    }
    const QString cache = QStringLiteral(TRESSEL_TEST_CACHE_DIR);
    QDir().mkpath(cache);
    const QString cached =
        QDir(cache).filePath(QStringLiteral("libreoffice-deck-%1.pptx").arg(QString::fromLatin1(digest.result().toHex())));
    QLockFile guard(cached + QStringLiteral(".lock"));
    guard.setStaleLockTime(0);  // the maker may take minutes; only a dead one's lock is stale
    if (!guard.lock()) {
        ADD_FAILURE() << "cannot lock " << cached.toStdString();
        return {};
    }
    if (!QFileInfo::exists(cached)) {
        QTemporaryDir out(cache + QStringLiteral("/making-XXXXXX"));
        const QString script = source + QStringLiteral("make.sh");
        if (!run(QStringLiteral("bash"), {script, out.path()})) {
            return {};
        }
        // Whole or not at all: the deck is moved in only once it is written.
        if (!QFile::rename(out.filePath(QStringLiteral("deck.pptx")), cached)) {
            ADD_FAILURE() << "LibreOffice made no deck";
            return {};
        }
    }
    QFile file(cached);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << cached.toStdString();
        return {};
    }
    deck = file.readAll();
    return deck;
}

QStringList convertWithLibreOffice(const QStringList& inputs, const QString& filter, const QString& outDir) {
    QTemporaryDir profile;
    const QStringList arguments =
        QStringList{QStringLiteral("-env:UserInstallation=") + QUrl::fromLocalFile(profile.path()).toString(),
                    QStringLiteral("--headless"), QStringLiteral("--norestore"), QStringLiteral("--convert-to"), filter,
                    QStringLiteral("--outdir"), outDir} +
        inputs;
    const bool ok = run(QStringLiteral("soffice"), arguments);
    QStringList results;
    for (const QString& input : inputs) {
        const QString result = QDir(outDir).filePath(QFileInfo(input).completeBaseName() + QLatin1Char('.') +
                                                     filter.section(QLatin1Char(':'), 0, 0));
        results.append(ok && QFileInfo::exists(result) ? result : QString());
    }
    return results;
}

}  // namespace tressel::test
