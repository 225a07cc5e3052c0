// The web view on the real engine, offscreen: texts both ways, every
// navigation the page tries refused and reported once, visibility kept over
// mounting, and the profile folder gone after dispose, with no page left
// behind on it.
#include "foundation/working_folder.h"
#include "shell/webview/win_web_view.h"
#include "support/async.h"
#include "support/screens.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QMutex>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace tressel {
namespace {

using test::await;
using test::spinUntil;

// The real host with patient bounded waits: on a machine busy with other
// tests the engine can take longer than the product's limits to start. The
// limits themselves are tested against a scripted host. It keeps the
// warnings it logs.
class PatientHost : public WinWebViewHost {
public:
    std::unique_ptr<TimerHandle> startTimer(std::chrono::milliseconds delay, std::function<void()> fire) override {
        return WinWebViewHost::startTimer(std::max(delay, std::chrono::milliseconds(120000)), std::move(fire));
    }
    void logWarning(const QString& message) override {
        warnings << message;
        WinWebViewHost::logWarning(message);
    }

    QStringList warnings;
};

// Keeps the Qt warnings printed while it lives (the engine's too, from any
// thread) and puts the previous handler back.
class QtWarningsScope {
public:
    QtWarningsScope() {
        lines_.clear();
        previous_ = qInstallMessageHandler(&QtWarningsScope::handle);
    }
    ~QtWarningsScope() { qInstallMessageHandler(previous_); }
    QStringList lines() const {
        QMutexLocker lock(&mutex_);
        return lines_;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type == QtWarningMsg) {
            QMutexLocker lock(&mutex_);
            lines_ << text;
        }
        if (previous_) {
            previous_(type, context, text);
        }
    }

    static inline QMutex mutex_;
    static inline QStringList lines_;
    static inline QtMessageHandler previous_ = nullptr;
};

// Installs the patient host for one test and puts the previous one back.
struct PatientHostScope {
    std::shared_ptr<PatientHost> host = std::make_shared<PatientHost>();
    std::shared_ptr<WinWebViewHost> previous = std::exchange(WinWebView::host(), host);
    ~PatientHostScope() { WinWebView::host() = previous; }
};

const char* const kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>viewer</title></head>
<body style="font-family: sans-serif; background: #FBF7F0; color: #111111">
<h1>Tressel viewer page</h1>
<p id="status">loaded</p>
<a id="link" href="https://example.com/link">a link</a>
<a id="download" href="data:text/plain,hello" download="hello.txt">a download</a>
<form id="form" action="https://example.com/form" method="post"><input name="q" value="1"></form>
<script>
window.trReceive = function (text) {
  if (text === 'click') { document.getElementById('link').click(); return; }
  if (text === 'href') { location.href = 'https://example.com/href'; return; }
  if (text === 'open') { window.open('https://example.com/window'); return; }
  if (text === 'blank') { window.open(); return; }
  if (text === 'submit') { document.getElementById('form').submit(); return; }
  if (text === 'download') { document.getElementById('download').click(); return; }
  if (text === 'hash') { location.hash = 'here'; return; }
  document.getElementById('status').textContent = 'received';
  tressel.postMessage('echo:' + text);
};
tressel.postMessage('ready');
</script>
</body></html>)HTML";

TEST(WebViewEngine, TextsBothWaysNavigationsRefusedAndTheProfileGoneAfterDispose) {
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
        GTEST_SKIP() << "QTWEBENGINE_DISABLE_SANDBOX=1 is needed here (scripts/test sets it)";
    }
    PatientHostScope patient;
    QtWarningsScope qtWarnings;
    QTemporaryDir support;
    setAppSupportRootForTesting(support.path());
    WinWebView::resetStartupSweep();
    await(WinWebView::sweepLeftovers(true));
    const WebViewAvailability availability = await(TresselWebViews::availability());
    ASSERT_TRUE(std::holds_alternative<WebViewAvailable>(availability));

    auto created = TresselWebViews::create();
    auto* view = static_cast<WinWebView*>(created.get());
    QStringList messages;
    QStringList urls;
    int downloads = 0;
    QObject::connect(view, &TresselWebView::message, [&](const QString& text) { messages << text; });
    QObject::connect(view, &TresselWebView::urlChanged, [&](const QString& url) { urls << url; });
    QObject::connect(view, &TresselWebView::downloadAttempt, [&] { ++downloads; });
    await(view->initialize());
    const QString profile = view->profileDirectory();
    EXPECT_TRUE(profile.startsWith(WinWebView::stableFolder() + "/EBWebView/WV2Profile_tr_"));

    // Hidden before it is placed: it stays hidden once placed.
    await(view->setVisible(false));
    QWidget window;
    window.resize(640, 420);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(view->build());
    window.show();
    QApplication::processEvents();
    EXPECT_FALSE(view->build()->isVisible());
    await(view->setVisible(true));
    EXPECT_TRUE(view->build()->isVisible());

    await(view->loadPage(QString::fromUtf8(kPage)));
    ASSERT_TRUE(spinUntil([&] { return messages.contains("ready"); }, 120000));

    const QString tricky = QString("{\"q\":\"it's \\\\ \u00e9\"}") + QChar(0x2028) + QChar(0x2029) + "\n</script>";
    await(view->post(tricky));
    ASSERT_TRUE(spinUntil([&] { return messages.size() == 2; }));
    EXPECT_EQ(messages[1], "echo:" + tricky);
    // The engine paints on its own pace: wait until the page's dark text shows.
    spinUntil([&] {
        const QImage picture = window.grab().toImage();
        for (int y = 0; y < picture.height(); y += 2) {
            for (int x = 0; x < picture.width(); x += 2) {
                if (qGray(picture.pixel(x, y)) < 80) {
                    return true;
                }
            }
        }
        return false;
    }, 5000);
    test::saveScreen(&window, "web_view_page");

    const std::pair<const char*, const char*> attempts[] = {
        {"click", "https://example.com/link"},
        {"href", "https://example.com/href"},
        {"open", "https://example.com/window"},
        {"submit", "https://example.com/form"},
    };
    for (const auto& [action, url] : attempts) {
        SCOPED_TRACE(action);
        const int before = urls.size();
        await(view->post(action));
        ASSERT_TRUE(spinUntil([&] { return urls.size() > before; }));
        await(view->post("after"));  // a round trip: anything reported late would be here by now
        ASSERT_TRUE(spinUntil([&] { return messages.last() == "echo:after"; }));
        EXPECT_EQ(urls.mid(before), QStringList{url});
        messages.removeLast();
    }
    // A download is cancelled, never reported as one. The engine starts it
    // on its own threads: wait until it reached the profile and was refused,
    // so the view is never disposed of with a download still starting (the
    // engine's download shutdown races with such a download: see
    // docs/sanitizers.md).
    await(view->post("download"));
    ASSERT_TRUE(spinUntil([&] { return patient.host->warnings.contains("WinWebView: a download was cancelled"); }));
    await(view->post("after"));
    ASSERT_TRUE(spinUntil([&] { return messages.last() == "echo:after"; }));
    EXPECT_EQ(downloads, 0);
    // A window opened with no address never asks to navigate: nothing to report.
    const int beforeBlank = urls.size();
    await(view->post("blank"));
    await(view->post("after"));
    ASSERT_TRUE(spinUntil([&] { return messages.last() == "echo:after"; }));
    EXPECT_EQ(urls.mid(beforeBlank), QStringList{});
    messages.removeLast();
    EXPECT_EQ(messages.first(), "ready");

    // The viewer takes the view out of its layout when it is closed; dispose waits for that.
    QWidget* placed = view->build();
    QObject::connect(view, &TresselWebView::closed, [placed] { placed->setParent(nullptr); });
    await(view->dispose());
    EXPECT_EQ(view->build(), nullptr);
    EXPECT_FALSE(QFile::exists(profile));
    // Every page, the caught windows' too, went before the profile.
    for (const QString& line : qtWarnings.lines()) {
        EXPECT_FALSE(line.contains("WebEnginePage still not deleted")) << line.toStdString();
    }
    created.reset();
    setAppSupportRootForTesting(QString());
}

TEST(WebViewEngine, APageOverTwoMegabytesIsServedFromMemoryAndRuns) {
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
        GTEST_SKIP() << "QTWEBENGINE_DISABLE_SANDBOX=1 is needed here (scripts/test sets it)";
    }
    PatientHostScope patient;
    QTemporaryDir support;
    setAppSupportRootForTesting(support.path());
    WinWebView::resetStartupSweep();
    WinWebView view;
    QStringList messages;
    QStringList urls;
    QObject::connect(&view, &TresselWebView::message, [&](const QString& text) { messages << text; });
    QObject::connect(&view, &TresselWebView::urlChanged, [&](const QString& url) { urls << url; });
    await(view.initialize());
    // Three megabytes of text in a comment, then a script that posts the page's length.
    const QString filler(3 * 1024 * 1024, QChar('x'));
    const QString page = "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><!--" + filler +
                         "--><p>\u00e9</p><script>tressel.postMessage('big:' + document.documentElement.outerHTML.length + "
                         "':' + document.querySelector('p').textContent);</script></body></html>";
    ASSERT_GT(page.toUtf8().size(), 2 * 1024 * 1024);
    await(view.loadPage(page));
    ASSERT_TRUE(spinUntil([&] { return !messages.isEmpty(); }, 120000));
    EXPECT_TRUE(messages[0].startsWith("big:")) << messages[0].toStdString();
    EXPECT_GT(messages[0].mid(4).section(':', 0, 0).toInt(), 3 * 1024 * 1024);
    EXPECT_EQ(messages[0].section(':', 2), QString::fromUtf8("é"));
    EXPECT_TRUE(urls.isEmpty());
    const QString profile = view.profileDirectory();
    await(view.dispose());
    EXPECT_FALSE(QFile::exists(profile));
    setAppSupportRootForTesting(QString());
}

}  // namespace
}  // namespace tressel
