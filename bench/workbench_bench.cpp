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
// The bakes and opens of the home screen beside the services called
// directly, on the same server and the same files:
//
//   tressel_workbench_bench bake-open WORKDIR [MIB=1024]
//       one file baked by the duzi service, then from the screen (the
//       large-file question answered at once, timed from the answer to the
//       receipt; TRESSEL_BENCH_SCREEN_FIRST=1 turns the two bakes' order
//       round); then, signed in as the recipient, opened by the open
//       service and from the screen (from the hand-in to the receipt, the
//       wait before the lookup included);
//   tressel_workbench_bench batch WORKDIR [N=100]
//       N small files baked one by one by the duzi service, then as one
//       selection from the screen (to the batch receipt).
//
// Prints one JSON line. A failure prints {"error": text} and exits 1 (2 for
// unusable arguments).
#include "api/key_ring.h"
#include "auth/auth_service.h"
#include "foundation/desktop_launcher.h"
#include "services/decrypt_service.h"
#include "services/duzi_service.h"
#include "shell/alert_overlay.h"
#include "shell/barrier_dialog.h"
#include "bench_driver.h"
#include "bench_local_server.h"
#include "foundation/env_config.h"
#include "foundation/preferences.h"
#include "foundation/secure_store.h"
#include "foundation/working_folder.h"
#include "services/file_state_service.h"
#include "shell/motion.h"
#include "shell/theme.h"
#include "workbench/main_view.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QThread>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <iostream>
#include <stdexcept>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;
using namespace tressel;

// Runs the event loop until the task ends.
template <typename T>
T run(QCoro::Task<T> task) {
    return bench::await(std::move(task));
}

// The same for a task without a value.
void run(QCoro::Task<void> task) { bench::await(std::move(task)); }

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

// Spins the event loop until `done` holds (at most ten minutes).
template <typename Done>
void spin(Done done) {
    QElapsedTimer limit;
    limit.start();
    while (!done()) {
        if (limit.elapsed() > 600000) {
            throw std::runtime_error("the screen did not finish");
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

// The visible result card over the screen's window, or none.
AlertOverlay* shownCard(QWidget* view) {
    for (AlertOverlay* card : view->window()->findChildren<AlertOverlay*>()) {
        if (card->isVisible()) {
            return card;
        }
    }
    return nullptr;
}

void signIn(AuthService& auth, bench::LocalServer& server, const QString& email, const QString& folder) {
    if (!run(auth.login(email, "correct horse 1", true)).success ||
        !run(auth.verify(email, server.waitForLine("verification code for " + email + ": "))) ||
        !std::holds_alternative<PinAccepted>(run(auth.handlePin(email, "4821"))) || !run(auth.eulaAccept(false)) ||
        !run(auth.setupDirectory(folder))) {
        throw std::runtime_error("the account could not be signed in");
    }
}

QString writeSample(const QString& path, qint64 bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        throw std::runtime_error("cannot write the sample file");
    }
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>((i * 131 + 7) & 0xff);
    }
    for (qint64 left = bytes; left > 0; left -= block.size()) {
        f.write(block.constData(), std::min<qint64>(left, block.size()));
    }
    return path;
}

// Runs the event loop until a result card shows over the window of `view`.
// It sleeps while no event is due and never walks the widget tree in
// between, so the wait itself takes no time from the interface thread.
AlertOverlay* waitForCard(QWidget* view) {
    class ShowWatch : public QObject {
    public:
        explicit ShowWatch(QWidget* window) : window_(window) {}
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Show) {
                auto* card = qobject_cast<AlertOverlay*>(watched);
                if (card && card->window() == window_ && card->isVisible()) {
                    shown = card;
                }
            }
            return false;
        }
        QPointer<AlertOverlay> shown;

    private:
        QWidget* window_;
    };
    if (AlertOverlay* card = shownCard(view)) {
        return card;
    }
    ShowWatch watch(view->window());
    QCoreApplication::instance()->installEventFilter(&watch);
    bool late = false;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [&late] { late = true; });
    limit.start(600000);
    while (!watch.shown && !late) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    QCoreApplication::instance()->removeEventFilter(&watch);
    if (!watch.shown) {
        throw std::runtime_error("the screen did not finish");
    }
    return watch.shown;
}

double ms(const QElapsedTimer& t) { return t.nsecsElapsed() / 1e6; }

// Writes what earlier steps left dirty out to the disk, so that each timed
// run starts from the same state instead of paying for the one before it.
void settleDisk() { ::sync(); }

// The processor time this thread (the interface thread) has used, in ms:
// the screen's own work shows beside the services' share of it.
double interfaceThreadCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const auto toMs = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return toMs(usage.ru_utime) + toMs(usage.ru_stime);
}

// Dismisses the card and lets its surface go.
void dismiss(QWidget* view) {
    while (AlertOverlay* card = shownCard(view)) {
        card->dismiss();
        QCoreApplication::processEvents();
    }
}

int flows(const QString& mode, const QString& work, int amount) {
    Server server(work);
    EnvConfig::useServerForTesting(server.base());
    TresselApiClient api(server.base() + "/api/v1");
    KeyRing::useClient(&api);
    StytchApiClient relay(server.base() + "/api/v1", [] { return AuthJson::object(); });
    AuthService auth(&api, &relay);
    const QString documents = QDir(work).filePath("documents");
    signIn(auth, server, "alice@corp.example", documents);
    const QString folder = run(currentTresselDirectory()).value_or(QString());
    // Opened copies are handed to a desktop that takes them at once.
    DesktopLauncher::install([](const QUrl&) { return true; });

    FileStateService files;
    MainView::Dependencies deps;
    deps.auth = &auth;
    deps.files = &files;
    deps.duzi.showMessage = [](const QString&, QRgb, bool, std::chrono::milliseconds) {};
    MainView view(deps);
    view.resize(1100, 760);
    view.show();
    spin([&] { return !view.state().isLoading; });
    run(view.handleWrapBakesInPdfChanged(false));
    const QList<PermissionEntry> openers = {PermissionEntry::email("bob@corp.example")};
    const QString inputs = QDir(work).filePath("inputs");
    QDir().mkpath(inputs);
    Json out;

    if (mode == "batch") {
        QStringList direct;
        QStringList screen;
        for (int i = 0; i < amount; ++i) {
            direct << writeSample(QDir(inputs).filePath(QStringLiteral("d_%1.txt").arg(i)), 4096);
            screen << writeSample(QDir(inputs).filePath(QStringLiteral("s_%1.txt").arg(i)), 4096);
        }
        const double uiBefore = interfaceThreadCpuMs();
        QElapsedTimer directClock;
        directClock.start();
        for (const QString& input : direct) {
            DuziService service(folder, input, "alice@corp.example");
            run(service.duziFile("bob@corp.example", {}, {}, "2592000", std::nullopt, NoCover{}, "", {}, openers));
        }
        const double directMs = ms(directClock);
        const double directUiMs = interfaceThreadCpuMs() - uiBefore;
        view.handleMultipleFilesSelected(screen);
        view.handlePermissionsChanged(openers);
        // The form is on screen before the user presses the button: it is
        // laid out and painted before the clock starts.
        QCoreApplication::processEvents();
        view.repaint();
        QElapsedTimer screenClock;
        screenClock.start();
        view.actions().onDuziPressed();
        AlertOverlay* receipt = waitForCard(&view);
        const double screenMs = ms(screenClock);
        const double screenUiMs = interfaceThreadCpuMs() - uiBefore - directUiMs;
        if (receipt->content().title != QStringLiteral("%1 files baked").arg(amount)) {
            throw std::runtime_error("the batch did not bake every file");
        }
        out["files"] = amount;
        out["direct_duzi_ms"] = directMs;
        out["workbench_batch_ms"] = screenMs;
        out["ratio"] = screenMs / directMs;
        out["direct_interface_thread_cpu_ms"] = directUiMs;
        out["workbench_interface_thread_cpu_ms"] = screenUiMs;
        std::cout << out.dump() << std::endl;
        return 0;
    }

    const qint64 bytes = static_cast<qint64>(amount) << 20;
    const QString directInput = writeSample(QDir(inputs).filePath("direct.bin"), bytes);
    const QString screenInput = writeSample(QDir(inputs).filePath("screen.bin"), bytes);
    QElapsedTimer clock;
    QString directSealed;
    double directDuziMs = 0;
    const auto bakeDirectly = [&] {
        settleDisk();
        clock.restart();
        DuziService direct(folder, directInput, "alice@corp.example");
        directSealed =
            run(direct.duziFile("bob@corp.example", {}, {}, "2592000", std::nullopt, NoCover{}, "", {}, openers));
        directDuziMs = ms(clock);
    };
    QString screenSealed;
    double screenDuziMs = 0;
    const auto bakeFromTheScreen = [&] {
        settleDisk();
        view.handleFileSelected(screenInput);
        view.handlePermissionsChanged(openers);
        view.actions().onDuziPressed();
        BarrierDialog* question = nullptr;
        if (bytes > kLargeFileThreshold) {
            spin([&] { return (question = BarrierDialog::topmost(&view)) != nullptr; });
        }
        clock.restart();
        if (question) {
            question->findChild<QPushButton*>("large_file_continue_button")->click();
        }
        AlertOverlay* baked = waitForCard(&view);
        screenDuziMs = ms(clock);
        screenSealed = baked->content().bakedFile.value_or(QString());
        dismiss(&view);
    };
    // TRESSEL_BENCH_SCREEN_FIRST=1 bakes from the screen first, to tell the
    // order's share (the disk's state) apart from the screen's.
    if (qEnvironmentVariableIntValue("TRESSEL_BENCH_SCREEN_FIRST") == 1) {
        bakeFromTheScreen();
        bakeDirectly();
    } else {
        bakeDirectly();
        bakeFromTheScreen();
    }
    QFile::remove(directInput);
    QFile::remove(screenInput);

    run(auth.logout());
    signIn(auth, server, "bob@corp.example", documents);
    settleDisk();
    clock.restart();
    DecryptService opener(folder, directSealed, "bob@corp.example");
    const QString opened = run(opener.decryptFile({}));
    const double directOpenMs = ms(clock);
    if (opened.isEmpty()) {
        throw std::runtime_error("the open service could not open the file");
    }
    QFile::remove(opened);

    settleDisk();
    clock.restart();
    view.handleVoviFileSelected(screenSealed);
    AlertOverlay* openReceipt = waitForCard(&view);
    const double screenOpenMs = ms(clock);
    if (openReceipt->content().kind != AlertOverlayContent::Kind::openReceipt) {
        throw std::runtime_error("the screen could not open the file");
    }
    out["mib"] = amount;
    out["direct_duzi_ms"] = directDuziMs;
    out["workbench_duzi_ms"] = screenDuziMs;
    out["duzi_ratio"] = screenDuziMs / directDuziMs;
    out["duzi_excess_ms"] = screenDuziMs - directDuziMs;
    out["direct_open_ms"] = directOpenMs;
    out["workbench_open_ms"] = screenOpenMs;
    out["open_ratio"] = screenOpenMs / directOpenMs;
    out["open_excess_ms"] = screenOpenMs - directOpenMs;
    std::cout << out.dump() << std::endl;
    dismiss(&view);
    KeyRing::useClient(nullptr);
    return 0;
}

// A fresh work folder with the application's support folder and stores in it.
QString prepareWorkFolder(QApplication& app, const QString& given) {
    const QString work = QDir(given).absolutePath();
    QDir(work).removeRecursively();
    QDir().mkpath(work);
    AppTheme::apply(app);
    setAppSupportRootForTesting(QDir(work).filePath("support"));
    PreferenceStores::install(std::make_shared<PreferenceStores>(
        std::make_shared<MemorySecureStore>(),
        std::make_shared<QSettings>(QDir(work).filePath("settings.ini"), QSettings::IniFormat)));
    return work;
}

int runBench(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        throw bench::UsageError(
            "usage: tressel_workbench_bench WORKDIR [N=20000] | bake-open WORKDIR [MIB=1024] | batch WORKDIR [N=100]");
    }
    const QString mode = QString::fromLocal8Bit(argv[1]);
    // TRESSEL_BENCH_INSTANT_FADES=1 ends every fade as it starts (to tell the
    // screen's painting apart from the rest).
    if (qEnvironmentVariableIntValue("TRESSEL_BENCH_INSTANT_FADES") == 1) {
        motion::setFadeClock(motion::FadeClock::instant);
    }
    if ((mode == "bake-open" || mode == "batch") && argc >= 3) {
        const QString work = prepareWorkFolder(app, QString::fromLocal8Bit(argv[2]));
        const int amount = argc > 3 ? std::atoi(argv[3]) : (mode == "batch" ? 100 : 1024);
        return flows(mode, work, amount);
    }
    const QString work = prepareWorkFolder(app, QString::fromLocal8Bit(argv[1]));
    const int count = argc > 2 ? std::atoi(argv[2]) : 20000;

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
}

}  // namespace

int main(int argc, char** argv) {
    return tressel::bench::runDriver([&] { return runBench(argc, argv); });
}
