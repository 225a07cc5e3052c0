// tressel_webview_bench [PAGE.html]
//
// Times the web view host against a bare QWebEngineView, in the same run:
//   host: availability, create, initialize, loadPage until the page's first
//         message (a built-in page posts one when no page is given), then
//         dispose until the profile folder is gone;
//   bare: QWebEngineView::setHtml until loadFinished.
// Prints the medians of 10 runs and the ratio host (less its fixed 300 ms
// pause before a load) / bare. Needs QTWEBENGINE_DISABLE_SANDBOX=1 as root.
// The host's folders live in a runtime folder of the run's own, so that its
// start-up sweep never meets another program's views on the same machine.
// A failure prints {"error": text} and exits 1.
#include "bench_driver.h"
#include "foundation/working_folder.h"
#include "shell/webview/win_web_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineView>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tressel;

namespace {

const char* const kBuiltInPage =
    "<!doctype html><html><body><h1>Benchmark</h1><p>A page that says it is ready.</p>"
    "<script>tressel.postMessage('ready');</script></body></html>";

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QCoro::Task<double> hostRun(QString page) {
    QElapsedTimer clock;
    clock.start();
    const WebViewAvailability availability = co_await TresselWebViews::availability();
    if (!std::holds_alternative<WebViewAvailable>(availability)) {
        throw std::runtime_error("no web view here");
    }
    auto view = TresselWebViews::create();
    co_await view->initialize();
    bool ready = false;
    QObject::connect(view.get(), &TresselWebView::message, [&](const QString&) { ready = true; });
    co_await view->loadPage(page);
    while (!ready) {
        co_await qCoro(view.get(), &TresselWebView::message);
    }
    const QString folder = static_cast<WinWebView*>(view.get())->profileDirectory();
    co_await view->dispose();
    if (QFile::exists(folder)) {
        throw std::runtime_error("the profile folder outlived dispose");
    }
    co_return double(clock.nsecsElapsed()) / 1e6;
}

QCoro::Task<double> bareRun(QString page) {
    QElapsedTimer clock;
    clock.start();
    QWebEngineView view;
    view.setHtml(page);
    co_await qCoro(&view, &QWebEngineView::loadFinished);
    co_return double(clock.nsecsElapsed()) / 1e6;
}

QCoro::Task<int> sweepAtStart() {
    co_await WinWebView::sweepLeftovers(true);
    co_return 0;
}

template <typename T>
T run(QCoro::Task<T> task) {
    return tressel::bench::await(std::move(task));
}

int runBench(int argc, char** argv) {
    QTemporaryDir runtime;
    if (!runtime.isValid()) {
        throw std::runtime_error("no temporary runtime folder");
    }
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QString page = QString::fromLatin1(kBuiltInPage);
    if (argc > 1) {
        QFile file(QString::fromLocal8Bit(argv[1]));
        if (!file.open(QIODevice::ReadOnly)) {
            throw tressel::bench::UsageError(std::string("cannot read ") + argv[1]);
        }
        page = QString::fromUtf8(file.readAll());
    }
    QTemporaryDir support;
    setAppSupportRootForTesting(support.path());
    run(sweepAtStart());
    std::vector<double> host;
    std::vector<double> bare;
    for (int i = 0; i < 10; ++i) {
        host.push_back(run(hostRun(page)));
        bare.push_back(run(bareRun(page)));
    }
    const double hostMedian = median(host);
    const double bareMedian = median(bare);
    const double pause = double(WinWebView::loadDelay.count());
    std::printf("host median %.1f ms (less the fixed %.0f ms pause: %.1f ms)\n", hostMedian, pause, hostMedian - pause);
    std::printf("bare median %.1f ms\n", bareMedian);
    std::printf("ratio %.2f\n", (hostMedian - pause) / bareMedian);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tressel::bench::runDriver([&] { return runBench(argc, argv); });
}
