// Timing driver for the home screen's recent files. It starts
// tressel_local_server on a free loopback port with a fresh database, signs
// an account in (register, code, PIN, terms, working folder), fills the
// working folder's "baked" and "received" with N sealed files each, then in
// the same run:
//
//   - lists both folders and reads every entry's status on the interface
//     thread (the bare listing, what any file list of those folders costs);
//   - shows the home screen offscreen and times from show() to the first
//     paint of a recent-file row, while a 1 ms timer on the interface thread
//     records the longest gap between its ticks (the longest stall).
//
//   tressel_workbench_bench WORKDIR [N=20000]
//
// Prints one JSON line. Exits 1 on any failure.
#include "auth/auth_service.h"
#include "bench_local_server.h"
#include "foundation/env_config.h"
#include "foundation/preferences.h"
#include "foundation/secure_store.h"
#include "foundation/working_folder.h"
#include "services/file_state_service.h"
#include "shell/theme.h"
#include "workbench/main_view.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QThread>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <iostream>
#include <stdexcept>

namespace {

using Json = nlohmann::ordered_json;
using namespace tressel;

// Runs the event loop until the task ends.
template <typename T>
T run(QCoro::Task<T> task) {
    std::optional<T> result;
    std::exception_ptr error;
    QEventLoop loop;
    auto wrapper = [&]() -> QCoro::Task<void> {
        try {
            result.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        loop.quit();
    };
    auto running = wrapper();
    if (!result && !error) {
        loop.exec();
    }
    if (error) {
        std::rethrow_exception(error);
    }
    return std::move(*result);
}

using Server = bench::LocalServer;

// Fires once on the first paint of a recent-file row.
class FirstRowPaint : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!painted && event->type() == QEvent::Paint &&
            watched->objectName().startsWith(QLatin1String("recent_file_"))) {
            painted = true;
            elapsedMs = clock.nsecsElapsed() / 1e6;
        }
        return false;
    }
    QElapsedTimer clock;
    bool painted = false;
    double elapsedMs = 0;
};

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::cerr << "usage: tressel_workbench_bench WORKDIR [N=20000]\n";
        return 2;
    }
    try {
        const QString work = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
        const int count = argc > 2 ? std::atoi(argv[2]) : 20000;
        QDir(work).removeRecursively();
        QDir().mkpath(work);
        AppTheme::apply(app);
        setAppSupportRootForTesting(QDir(work).filePath("support"));
        PreferenceStores::install(std::make_shared<PreferenceStores>(
            std::make_shared<MemorySecureStore>(),
            std::make_shared<QSettings>(QDir(work).filePath("settings.ini"), QSettings::IniFormat)));

        Server server(work);
        EnvConfig::useServerForTesting(server.base());
        TresselApiClient api(server.base() + "/api/v1");
        StytchApiClient relay(server.base() + "/api/v1", [] { return AuthJson::object(); });
        AuthService auth(&api, &relay);
        const QString email = QStringLiteral("bench@corp.example");
        if (!run(auth.login(email, "correct horse 1", true)).success ||
            !run(auth.verify(email, server.waitForLine("verification code for " + email + ": "))) ||
            !std::holds_alternative<PinAccepted>(run(auth.handlePin(email, "4821"))) ||
            !run(auth.eulaAccept(false)) || !run(auth.setupDirectory(QDir(work).filePath("documents")))) {
            throw std::runtime_error("the account could not be signed in");
        }
        const QString folder = run(currentTresselDirectory()).value_or(QString());
        for (const char* kind : {"baked", "received"}) {
            const QDir dir(QDir(folder).filePath(kind));
            QDir().mkpath(dir.path());
            for (int i = 0; i < count; ++i) {
                QFile f(dir.filePath(QStringLiteral("file_%1.vovi").arg(i, 6, 10, QLatin1Char('0'))));
                if (!f.open(QIODevice::WriteOnly)) {
                    throw std::runtime_error("cannot write the sample files");
                }
            }
        }

        // The bare listing: every entry of both folders and its status.
        QElapsedTimer bareClock;
        bareClock.start();
        qint64 listed = 0;
        for (const char* kind : {"baked", "received"}) {
            const QDir dir(QDir(folder).filePath(kind));
            for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::NoSort)) {
                listed += info.lastModified().isValid() ? 1 : 0;
            }
        }
        const double bareMs = bareClock.nsecsElapsed() / 1e6;

        // The screen: show to the first painted recent row, and the longest
        // stall of the interface thread meanwhile.
        FileStateService files;
        MainView::Dependencies deps;
        deps.auth = &auth;
        deps.files = &files;
        MainView view(deps);
        view.resize(1100, 760);
        FirstRowPaint paint;
        app.installEventFilter(&paint);
        QElapsedTimer tick;
        double longestStallMs = 0;
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longestStallMs = std::max(longestStallMs, tick.nsecsElapsed() / 1e6);
            tick.restart();
        });
        tick.start();
        ticker.start();
        paint.clock.start();
        view.show();
        QElapsedTimer limit;
        limit.start();
        while (!paint.painted && limit.elapsed() < 120000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        ticker.stop();
        app.removeEventFilter(&paint);
        if (!paint.painted) {
            throw std::runtime_error("no recent row was painted");
        }
        Json out;
        out["files_per_folder"] = count;
        out["entries_listed"] = listed;
        out["bare_listing_ms"] = bareMs;
        out["show_to_first_row_paint_ms"] = paint.elapsedMs;
        out["ratio"] = paint.elapsedMs / bareMs;
        out["longest_interface_stall_ms"] = longestStallMs;
        std::cout << out.dump() << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "workbench bench failed: " << e.what() << "\n";
        return 1;
    }
}
