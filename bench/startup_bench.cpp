// Start-up time of the application window beside a bare Qt window.
//
//   tressel_startup_bench [runs]
//
// Starts `tressel` (a fresh HOME and runtime folder, offscreen, no session),
// this program's own bare 800×600 QWidget and the same window with one line
// of text in a label, in turn, `runs` times each (default 20), and times from
// the process start to the first painted frame (all three) and to the sign-in
// screen (tressel), read from their log lines. Prints the medians and the
// ratios to the bare window's first frame (the peer of the targets), and to
// the window with text (what any Qt Widgets window that draws a word pays:
// the system's font configuration, the font database, an engine and its
// shaping); when the application shows neither, the line {"error": text} and
// exit 1.
#include "bench_driver.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QVBoxLayout>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

// The bare window: prints one line when it is first painted, then quits.
class BareWindow : public QWidget {
protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::Paint && !painted_) {
            painted_ = true;
            std::fprintf(stderr, "First frame painted: bare\n");
            std::fflush(stderr);
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return QWidget::event(e);
    }

private:
    bool painted_ = false;
};

// `withText`: the window holds one label in the application's default font.
int runBare(int argc, char** argv, bool withText) {
    QApplication app(argc, argv);
    BareWindow window;
    if (withText) {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(new QLabel(QStringLiteral("Starting Tressel…")), 0, Qt::AlignCenter);
    }
    window.resize(800, 600);
    window.show();
    return app.exec();
}

struct Timing {
    std::optional<double> firstFrameMs;
    std::optional<double> signInMs;
};

// Starts one program and waits for its lines; ends it afterwards.
Timing timeRun(const QString& program, const QStringList& arguments, bool waitForSignIn) {
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral(".local/share")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    Timing timing;
    QElapsedTimer clock;
    QByteArray pending;
    clock.start();
    process.start(program, arguments);
    const QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired() && (!timing.firstFrameMs || (waitForSignIn && !timing.signInMs))) {
        if (!process.waitForReadyRead(100)) {
            if (process.state() == QProcess::NotRunning) {
                break;
            }
            continue;
        }
        pending += process.readAll();
        const double now = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        if (!timing.firstFrameMs && pending.contains("First frame painted")) {
            timing.firstFrameMs = now;
        }
        if (!timing.signInMs && pending.contains("Sign-in screen shown")) {
            timing.signInMs = now;
        }
    }
    process.kill();
    process.waitForFinished(5000);
    return timing;
}

// The one-minute load average ("?" where it cannot be read): the machine
// may be shared, so the figures are read beside it.
QByteArray loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly)) {
        return "?";
    }
    return file.readAll().split(' ').value(0, "?");
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

int runBench(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 20;
    const QString self = QCoreApplication::applicationFilePath();
    const QString tressel = QCoreApplication::applicationDirPath() + QStringLiteral("/tressel");
    std::vector<double> bare, text, first, signIn;
    const QByteArray loadBefore = loadAverage();
    for (int i = 0; i < runs; ++i) {
        const Timing b = timeRun(self, {QStringLiteral("--bare")}, false);
        const Timing x = timeRun(self, {QStringLiteral("--bare-text")}, false);
        const Timing t = timeRun(tressel, {}, true);
        if (b.firstFrameMs) {
            bare.push_back(*b.firstFrameMs);
        }
        if (x.firstFrameMs) {
            text.push_back(*x.firstFrameMs);
        }
        if (t.firstFrameMs) {
            first.push_back(*t.firstFrameMs);
        }
        if (t.signInMs) {
            signIn.push_back(*t.signInMs);
        }
    }
    const double bareMedian = median(bare);
    const double textMedian = median(text);
    std::printf("runs: %d (bare %zu, with text %zu, tressel first frame %zu, sign-in %zu)\n", runs, bare.size(),
                text.size(), first.size(), signIn.size());
    std::printf("load average (1 min): %s at the start, %s at the end\n", loadBefore.constData(),
                loadAverage().constData());
    const auto ratio = [](double value, double peer) { return peer > 0 ? value / peer : 0.0; };
    std::printf("bare window, first frame:     %8.1f ms\n", bareMedian);
    std::printf("with a line of text:           %8.1f ms  ratio %.2f\n", textMedian, ratio(textMedian, bareMedian));
    std::printf("tressel, first frame (splash): %8.1f ms  ratio %.2f (target 1.5); %.2f to the window with text\n",
                median(first), ratio(median(first), bareMedian), ratio(median(first), textMedian));
    std::printf("tressel, sign-in screen:       %8.1f ms  ratio %.2f (target 2.0); %.2f to the window with text\n",
                median(signIn), ratio(median(signIn), bareMedian), ratio(median(signIn), textMedian));
    if (first.empty() || signIn.empty()) {
        throw std::runtime_error("the application never showed its first frame or its sign-in screen");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (QByteArray(argv[1]) == "--bare" || QByteArray(argv[1]) == "--bare-text")) {
        return runBare(argc, argv, QByteArray(argv[1]) == "--bare-text");
    }
    return tressel::bench::runDriver([&] { return runBench(argc, argv); });
}
