// Timing driver for the duzi and open services against the local server. It
// starts tressel_local_server on a free loopback port with a fresh database,
// registers alice and bob, signs in and runs the real DuziService and
// DecryptService. Prints one JSON line:
//
//   tressel_services_bench duzi WORKDIR FILE         one whole-file duzi of FILE (no cover)
//   tressel_services_bench duzi-many WORKDIR N SIZE  N whole-file duzis of SIZE-byte files in a row
//   tressel_services_bench open WORKDIR FILE         FILE sealed for bob (not timed), then opened as bob
//   tressel_services_bench open-many WORKDIR N SIZE  N files of SIZE bytes sealed, then opened in a row
//
// Times are seconds until duziFile / decryptFile returns; "first50" and
// "last50" are the times of the first and last 50 of a series. Peak memory
// is the process's resident high-water mark over the timed part, beside the
// resident set just before it (libraries and the signed-in client); the
// server is a process of its own. A failure prints the line with "error"
// and exits 1 (2 for unusable arguments).
#include "api/key_ring.h"
#include "api/tressel_api_client.h"
#include "bench_driver.h"
#include "bench_local_server.h"
#include "bench_memory.h"
#include "foundation/env_config.h"
#include "foundation/preferences.h"
#include "foundation/secure_store.h"
#include "foundation/working_folder.h"
#include "services/decrypt_service.h"
#include "services/duzi_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSettings>
#include <QThread>

#include <nlohmann/json.hpp>

#include <iostream>
#include <numeric>
#include <random>
#include <stdexcept>

namespace {

using Json = nlohmann::ordered_json;
using namespace tressel;

using Server = bench::LocalServer;

struct Session {
    explicit Session(const QString& workdir) : folder(workdir), server(workdir) {
        PreferenceStores::install(std::make_shared<PreferenceStores>(
            std::make_shared<MemorySecureStore>(),
            std::make_shared<QSettings>(QDir(workdir).filePath("prefs.ini"), QSettings::IniFormat)));
        setAppSupportRootForTesting(QDir(workdir).filePath("support"));
        EnvConfig::useServerForTesting(server.base());
        client = std::make_unique<TresselApiClient>(server.base() + "/api/v1");
        KeyRing::useClient(client.get());
        alice = server.registerAccount("alice@example.com");
        bob = server.registerAccount("bob@example.com");
        workingFolder = QDir(workdir).filePath("Tressel");
        bench::await(saveSharedPref(pref::kTresselDirectory, workingFolder));
    }
    ~Session() {
        KeyRing::useClient(nullptr);
        client.reset();
        setAppSupportRootForTesting(QString());
        PreferenceStores::install(nullptr);
    }

    QString duzi(const QString& input) {
        client->setSessionToken(alice);
        DuziService service(workingFolder, input, "alice@example.com");
        return bench::await(
            service.duziFile("bob@example.com", {}, {}, "3600", std::nullopt, NoCover{}, "", {}));
    }

    QString open(const QString& sealed) {
        client->setSessionToken(bob);
        DecryptService service(workingFolder, sealed, "bob@example.com");
        const QString opened = bench::await(service.decryptFile({}));
        if (opened.isEmpty()) {
            throw std::runtime_error(("open failed: " + service.formattedError()).toStdString());
        }
        return opened;
    }

    QString folder;
    Server server;
    std::unique_ptr<TresselApiClient> client;
    QString alice;
    QString bob;
    QString workingFolder;
};

// N files of `size` random bytes in `folder`.
QStringList smallFiles(const QString& folder, int count, qint64 size) {
    QDir().mkpath(folder);
    std::mt19937_64 random(7);
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (char& c : bytes) {
            c = char(random());
        }
        const QString path = QDir(folder).filePath(QStringLiteral("small_%1.bin").arg(i, 4, 10, QLatin1Char('0')));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != size) {
            throw std::runtime_error("could not write a small input");
        }
        paths << path;
    }
    return paths;
}

// Runs `step` over every path and times the whole series and each call.
template <typename Step>
Json series(const QStringList& paths, Step step) {
    std::vector<double> each;
    QElapsedTimer total;
    total.start();
    for (const QString& path : paths) {
        QElapsedTimer one;
        one.start();
        step(path);
        each.push_back(double(one.nsecsElapsed()) / 1e9);
    }
    const double seconds = double(total.nsecsElapsed()) / 1e9;
    const size_t edge = std::min<size_t>(50, each.size());
    const double first = std::accumulate(each.begin(), each.begin() + long(edge), 0.0);
    const double last = std::accumulate(each.end() - long(edge), each.end(), 0.0);
    return Json{{"count", each.size()}, {"seconds", seconds}, {"first50", first}, {"last50", last}};
}

int usage() {
    throw bench::UsageError("usage: tressel_services_bench duzi|open WORKDIR FILE\n"
                            "       tressel_services_bench duzi-many|open-many WORKDIR N SIZE");
}

int run(const QCoreApplication& app) {
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 3) {
        return usage();
    }
    const QString command = args[0];
    const QString workdir = QFileInfo(args[1]).absoluteFilePath();
    Json line = {{"op", command.toStdString()}};
    try {
        QDir().mkpath(workdir);
        Session session(workdir);
        if ((command == "duzi" || command == "open") && args.size() == 3) {
            const QString input = QFileInfo(args[2]).absoluteFilePath();
            QString target = input;
            if (command == "open") {
                target = session.duzi(input);
            }
            bench::resetPeakMemory();
            line["residentBeforeBytes"] = bench::residentMemoryBytes();
            QElapsedTimer timer;
            timer.start();
            const QString output = command == "duzi" ? session.duzi(target) : session.open(target);
            line["seconds"] = double(timer.nsecsElapsed()) / 1e9;
            line["bytes"] = QFileInfo(input).size();
            line["peakMemoryBytes"] = bench::peakMemoryBytes();
            line["output"] = output.toStdString();
        } else if ((command == "duzi-many" || command == "open-many") && args.size() == 4) {
            const QStringList inputs = smallFiles(QDir(workdir).filePath("inputs"), args[2].toInt(), args[3].toLongLong());
            if (command == "duzi-many") {
                line.update(series(inputs, [&](const QString& path) { session.duzi(path); }));
            } else {
                QStringList sealed;
                for (const QString& path : inputs) {
                    sealed << session.duzi(path);
                }
                line.update(series(sealed, [&](const QString& path) { session.open(path); }));
            }
        } else {
            return usage();
        }
    } catch (const bench::UsageError&) {
        throw;
    } catch (const std::exception& error) {
        line["error"] = error.what();
        bench::printJsonLine(line);
        return 1;
    }
    bench::printJsonLine(line);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return bench::runDriver([&] { return run(app); });
}
