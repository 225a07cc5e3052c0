/*
 * Runs a QtWebEngine page behind the NativeWebView interface, showing HTML handed over by the
 * host. The constructor builds a profile, page, web channel and widget for each view; the profile
 * filters requests, the page decides on navigations, and both report through the view's handlers_.
 * A host load first arms a one-time pass on the page, then goes in through setHtml or, for a large
 * page, through a custom scheme served from memory. Texts from the page travel from the injected
 * script over the web channel to Bridge and on to onMessage. Teardown must go widget, page,
 * profile.
 */
#include "shell/webview/engine/qt_web_engine_view.h"

#include <QBuffer>
#include <QFile>
#include <QPromise>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <functional>
#include <type_traits>

namespace tressel {

namespace {

// Gives the page `tressel.postMessage(text)`; texts posted before the
// channel is up wait in order.
constexpr const char* kBridgeScript = R"JS(
(function () {
  var queue = [];
  var target = null;
  var bridge = {
    postMessage: function (text) {
      text = String(text);
      if (target) { target.postMessage(text); } else { queue.push(text); }
    }
  };
  Object.defineProperty(window, 'tressel', { value: Object.freeze(bridge), writable: false, configurable: false });
  new QWebChannel(qt.webChannelTransport, function (channel) {
    target = channel.objects.tressel;
    for (var i = 0; i < queue.length; ++i) { target.postMessage(queue[i]); }
    queue = [];
  });
})();
)JS";

// Only the page's own content: data: and blob: addresses and the page served
// through our scheme. Nothing from the network or the disk; each refused
// request is reported (address without query or fragment).
class ContentOnly : public QWebEngineUrlRequestInterceptor {
public:
    ContentOnly(QObject* parent, std::function<void(const QUrl&)> blocked)
        : QWebEngineUrlRequestInterceptor(parent), blocked_(std::move(blocked)) {}
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        // QUrl keeps schemes in lower case, so exact comparison is enough here.
        const QString scheme = info.requestUrl().scheme();
        if (scheme != QLatin1String("data") && scheme != QLatin1String("blob") &&
            scheme != QLatin1String(QtWebEngineView::pageScheme)) {
            info.block(true);
            blocked_(info.requestUrl());
        }
    }

private:
    std::function<void(const QUrl&)> blocked_;
};

// Used both to start a load and to recognise the request in PageSchemeHandler, so the two cannot
// drift apart. With the present scheme it gives tressel-page:page.html.
QUrl pageUrl() { return QUrl(QStringLiteral("%1:page.html").arg(QLatin1String(QtWebEngineView::pageScheme))); }

class Bridge : public QObject {
    Q_OBJECT
public:
    explicit Bridge(QtWebEngineView* owner) : owner_(owner) {}
    // Q_INVOKABLE is what lets the web channel offer this method to the page's script; without it
    // target.postMessage would not exist there.
    Q_INVOKABLE void postMessage(const QString& text) { owner_->received(text); }

private:
    QtWebEngineView* owner_;
};

// A page that only reports where a new window wanted to go. It is a child
// of the page that opened it, so it goes with that page, before the profile,
// also when it never sees a navigation (window.open() with no address).
class WindowCatcher : public QWebEnginePage {
public:
    WindowCatcher(QWebEngineProfile* profile, QtWebEngineView* owner, QObject* opener)
        : QWebEnginePage(profile, opener), owner_(owner) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        // Further navigations can arrive before the deferred deletion runs; the flag keeps it to
        // one report per window.
        if (!reported_) {
            reported_ = true;
            owner_->refused(url);
        }
        // Deferred, because the engine is still inside a call on this very page.
        deleteLater();
        return false;
    }

private:
    QtWebEngineView* owner_;
    bool reported_ = false;
};

}  // namespace

void registerWebViewScheme() {
    QWebEngineUrlScheme scheme(QtWebEngineView::pageScheme);
    // Path syntax means addresses without a host part, which is the form pageUrl() builds.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                    QWebEngineUrlScheme::LocalAccessAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);
}

// Serves one view's page bytes, from memory, at our scheme's page address;
// any other address of the scheme is not found.
class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void setPage(QByteArray bytes) { bytes_ = std::move(bytes); }

    void requestStarted(QWebEngineUrlRequestJob* job) override {
        if (job->requestUrl() != pageUrl() || job->requestMethod() != "GET") {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        // The job reads the buffer after this method has returned, so the buffer is parented to
        // the job and lives as long as it does. It holds its own QByteArray, so a later setPage()
        // does not change a reply under way.
        auto* buffer = new QBuffer(job);
        buffer->setData(bytes_);
        buffer->open(QIODevice::ReadOnly);
        job->reply("text/html;charset=utf-8", buffer);
    }

private:
    QByteArray bytes_;
};

// Lets through one main-frame navigation per allowOwnLoad() and refuses the rest. Link clicks,
// script redirects and frame navigations end up in the owner's refused().
class GuardedWebPage : public QWebEnginePage {
public:
    GuardedWebPage(QWebEngineProfile* profile, QtWebEngineView* owner) : QWebEnginePage(profile), owner_(owner) {}

    // The next main-frame navigation is the host's own load.
    void allowOwnLoad() { ownLoad_ = true; }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        // The pass is used up by the first main-frame navigation. A frame navigating in between
        // neither gets through nor consumes it.
        if (isMainFrame && ownLoad_) {
            ownLoad_ = false;
            return true;
        }
        owner_->refused(url);
        return false;
    }

    // The engine does not say here which address the new window is for, so a catcher page is
    // returned to learn it from its first navigation. Returning null would drop the window without
    // a report.
    QWebEnginePage* createWindow(WebWindowType) override { return new WindowCatcher(profile(), owner_, this); }

private:
    QtWebEngineView* owner_;
    bool ownLoad_ = false;
};

// Order matters: the interceptor and scheme handler are on the profile before any page uses it,
// and the bridge script is in the page's collection before the first load.
QtWebEngineView::QtWebEngineView(const QString& profileName, const QString& profileFolder) {
    profile_ = new QWebEngineProfile(profileName, this);
    profile_->setPersistentStoragePath(profileFolder);
    profile_->setCachePath(profileFolder + QStringLiteral("/cache"));
    // The HTTP cache and cookies stay in memory; other site storage still goes to the profile
    // folder.
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile_->setSpellCheckEnabled(false);
    // handlers_ is read when a request is blocked, not now, so handlers set later are used. The
    // address is cut to 200 characters to keep the log line short.
    profile_->setUrlRequestInterceptor(new ContentOnly(profile_, [this](const QUrl& url) {
        if (handlers_.onWarning) {
            handlers_.onWarning(QStringLiteral("WinWebView: blocked a request to ") +
                                url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toString().left(200));
        }
    }));
    pages_ = new PageSchemeHandler(profile_);
    profile_->installUrlSchemeHandler(pageScheme, pages_);
    connect(profile_, &QWebEngineProfile::downloadRequested, this, [this](QWebEngineDownloadRequest* download) {
        download->cancel();
        if (handlers_.onWarning) {
            handlers_.onWarning(QStringLiteral("WinWebView: a download was cancelled"));
        }
    });

    QFile channelScript(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!channelScript.open(QIODevice::ReadOnly)) {
        // Thrown before the page and widget exist. The destructor does not run for a half-built
        // view, but the profile is a child of this QObject and goes with it.
        throw std::runtime_error("the web channel script is missing");
    }
    QWebEngineScript bridge;
    bridge.setName(QStringLiteral("tressel-bridge"));
    // Runs before the page's own scripts, so window.tressel is there from their first line.
    bridge.setInjectionPoint(QWebEngineScript::DocumentCreation);
    bridge.setWorldId(QWebEngineScript::MainWorld);
    bridge.setRunsOnSubFrames(false);
    // The library text must come first: the bridge script calls the QWebChannel constructor it
    // defines.
    bridge.setSourceCode(QString::fromUtf8(channelScript.readAll()) + QString::fromLatin1(kBridgeScript));

    page_ = new GuardedWebPage(profile_, this);
    page_->scripts().insert(bridge);
    QWebEngineSettings* settings = page_->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    // Needed for windows opened without a user gesture to reach createWindow(), and so to be
    // reported.
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);  // caught and refused
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    connect(page_, &QWebEnginePage::featurePermissionRequested, page_,
            [this](const QUrl& origin, QWebEnginePage::Feature feature) {
                // Each request is answered at once with a denial, so the page is not left waiting.
                page_->setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
            });
    connect(page_, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
        if (handlers_.onUrlChange) {
            handlers_.onUrlChange(url);
        }
    });

    bridge_ = new Bridge(this);
    bridge_->setParent(this);
    channel_ = new QWebChannel(this);
    // The name must match channel.objects.tressel in the bridge script.
    channel_->registerObject(QStringLiteral("tressel"), bridge_);
    // Same world as the injected script, because qt.webChannelTransport exists only in the world
    // given here.
    page_->setWebChannel(channel_, QWebEngineScript::MainWorld);

    // Created without a parent: the host may place it in a layout, whose parent may then delete
    // it. view_ is a QPointer and turns null in that case.
    view_ = new QWebEngineView();
    view_->setPage(page_);
}

std::unique_ptr<NativeWebView> QtWebEngineView::create(const QString& profileName, const QString& profileFolder) {
    return std::unique_ptr<NativeWebView>(new QtWebEngineView(profileName, profileFolder));
}

QtWebEngineView::~QtWebEngineView() { tearDown(); }

// The page must be gone before its profile, and the widget goes before the page it shows. Runs
// from release() and again from the destructor; the nulled pointers make the second run do
// nothing. pages_ is only cleared, since the profile owns it.
void QtWebEngineView::tearDown() {
    if (view_) {
        delete view_.data();
    }
    delete page_;
    page_ = nullptr;
    delete profile_;
    profile_ = nullptr;
    pages_ = nullptr;
}

void QtWebEngineView::refused(const QUrl& url) {
    if (handlers_.onRefused) {
        handlers_.onRefused(url);
    }
}

void QtWebEngineView::received(const QString& text) {
    if (handlers_.onMessage) {
        handlers_.onMessage(text);
    }
}

// Needs a live page, so it must not be called after release().
QCoro::Task<void> QtWebEngineView::loadHtml(QString html) {
    QByteArray bytes = html.toUtf8();
    page_->allowOwnLoad();
    // Counts UTF-8 bytes, not characters. The limit is 2 * 1024 * 1024 = 2097152: a page of
    // exactly that size goes to setHtml, one byte more goes through the scheme.
    if (bytes.size() > maxHtmlBytes) {
        // The bytes must be in place before load(), whose request the handler answers from them.
        pages_->setPage(std::move(bytes));
        page_->load(pageUrl());
    } else {
        page_->setHtml(html);
    }
    co_await qCoro(page_, &QWebEnginePage::loadFinished);
}

QCoro::Task<void> QtWebEngineView::runScript(QString script) {
    // Shared because the callback must be copyable and QPromise can only be moved. The script's
    // value is dropped; only its completion counts.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> done = promise->future();
    page_->runJavaScript(script, QWebEngineScript::MainWorld, [promise](const QVariant&) { promise->finish(); });
    co_await done;
}

std::optional<QUrl> QtWebEngineView::currentUrl() const {
    return page_ ? std::optional<QUrl>(page_->url()) : std::nullopt;
}

void QtWebEngineView::setVisible(bool visible) {
    if (view_) {
        view_->setVisible(visible);
    }
}

QWidget* QtWebEngineView::widget() { return view_; }

QCoro::Task<void> QtWebEngineView::release() {
    // Cleared first, so nothing that happens during teardown calls back into the host.
    handlers_ = {};
    tearDown();
    // Let the engine finish with the profile before its folder is deleted.
    QTimer settle;
    settle.setSingleShot(true);
    // A zero timeout gives the event loop a turn, in which deferred deletions and queued engine
    // work can run.
    settle.start(0);
    co_await qCoro(settle).waitForTimeout();
}

}  // namespace tressel

// The module's entry points (shell/webview/native_web_view.h).
extern "C" __attribute__((visibility("default"))) void tresselWebEngineStart() {
    tressel::registerWebViewScheme();
}

// Exceptions are turned into null plus a text here, so none crosses the C entry point. `error` is
// written without a check and must not be null.
extern "C" __attribute__((visibility("default"))) tressel::NativeWebView* tresselWebEngineCreateView(
    const QString& profileName, const QString& profileFolder, QString* error) {
    try {
        // This release() is the unique_ptr's, not the view's: ownership passes to the caller.
        return tressel::QtWebEngineView::create(profileName, profileFolder).release();
    } catch (const std::exception& failure) {
        *error = QString::fromStdString(failure.what());
    } catch (...) {
        *error = QStringLiteral("the web engine could not make a view");
    }
    return nullptr;
}

// The loader casts the resolved symbols blindly, so a changed signature has to fail here, at build
// time.
static_assert(std::is_same_v<decltype(&tresselWebEngineStart), tressel::WebEngineStartFunction>);
static_assert(std::is_same_v<decltype(&tresselWebEngineCreateView), tressel::WebEngineCreateFunction>);

#include "qt_web_engine_view.moc"
