#include "shell/webview/win_web_view.h"

#include "foundation/log_service.h"
#include "shell/webview/web_view_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QCoreApplication>
#include <QPromise>
#include <QSet>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QEvent>
#include <QWidget>

#include <qcoro/qcorofuture.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tressel {

namespace {

std::optional<QFuture<void>>& startupSweep() {
    static std::optional<QFuture<void>> sweep;
    return sweep;
}

// Set once a probe's throw-away view loaded its page: the engine runs in this
// process from then on (its module is never unloaded), so later probes do not
// make another view. A failed probe is never remembered.
bool& probeLoaded() {
    static bool loaded = false;
    return loaded;
}

QCoro::Task<void> waitForStartupSweep() {
    if (auto& sweep = startupSweep(); sweep && !sweep->isFinished()) {
        QFuture<void> pending = *sweep;
        co_await pending;
    }
}

// The stable folder may be used only when it is a real folder of ours; a
// link, a file or another user's folder there is left alone.
enum class Stable { absent, ours, foreign };
Stable stableState(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        return Stable::absent;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() ? Stable::ours : Stable::foreign;
}

void ensureStableFolder(const QString& path) {
    switch (stableState(path)) {
    case Stable::ours:
        return;
    case Stable::foreign:
        throw std::runtime_error("the web viewer folder " + path.toStdString() +
                                 " is not a folder of this user; it is left alone");
    case Stable::absent:
        WinWebView::host()->createDirectory(path);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return;
    }
}

QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

// Waits for `done` at most `limit` on the host's clock: true when it finished
// in time. A late finish is not waited for.
QCoro::Task<bool> waitAtMost(QFuture<void> done, std::chrono::milliseconds limit) {
    if (done.isFinished()) {
        co_return true;
    }
    auto verdict = std::make_shared<QPromise<bool>>();
    verdict->start();
    auto settle = [verdict](bool inTime) {
        if (!verdict->future().isFinished()) {
            verdict->addResult(inTime);
            verdict->finish();
        }
    };
    auto timer = WinWebView::host()->startTimer(limit, [settle] { settle(false); });
    auto watch = [](QFuture<void> pending, std::function<void(bool)> answer) -> QCoro::Task<void> {
        co_await pending;
        answer(true);
    };
    watch(done, settle);
    QFuture<bool> result = verdict->future();
    co_return co_await result;
}

// Tells when a widget leaves its parent (or goes away).
class UnmountWatch : public QObject {
public:
    UnmountWatch(QWidget* widget, std::shared_ptr<QPromise<void>> left) : widget_(widget), left_(std::move(left)) {
        widget->installEventFilter(this);
        connect(widget, &QObject::destroyed, this, [this] { finish(); });
    }
    ~UnmountWatch() override {
        if (widget_) {
            widget_->removeEventFilter(this);
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget_ && event->type() == QEvent::ParentChange && !widget_->parentWidget()) {
            finish();
        }
        return false;
    }

private:
    void finish() {
        if (!left_->future().isFinished()) {
            left_->finish();
        }
    }
    QPointer<QWidget> widget_;
    std::shared_ptr<QPromise<void>> left_;
};

}  // namespace

std::shared_ptr<WinWebViewHost>& WinWebView::host() {
    static std::shared_ptr<WinWebViewHost> current = std::make_shared<WinWebViewHost>();
    return current;
}

void WinWebView::resetStartupSweep() { startupSweep().reset(); }

void WinWebView::resetProbe() { probeLoaded() = false; }

QString WinWebView::stableFolder() { return QDir(host()->runtimePath()).filePath(QLatin1String(kStableFolderName)); }

QString WinWebView::ledgerPath() { return QDir(host()->appSupportDirectoryPath()).filePath(QLatin1String(ledgerName)); }

namespace {

// The ledger's text → its entries; a file that is not there is an empty ledger.
QStringList loadLedger(WinWebViewHost& seam, const QString& path) {
    const std::optional<QString> text = seam.readFile(path);
    return text ? parseLedger(*text) : QStringList();
}

void storeLedger(WinWebViewHost& seam, const QString& path, const QStringList& entries) {
    if (entries.isEmpty()) {
        seam.deleteFile(path);
    } else {
        seam.writeFile(path, encodeLedger(entries));
    }
}

// The ledger's one writer: a single thread takes the changes in the order
// they were asked for. At exit the changes still queued are waited for.
QThreadPool& ledgerWriter() {
    static QThreadPool* pool = [] {
        auto* made = new QThreadPool;
        made->setMaxThreadCount(1);
        if (auto* app = QCoreApplication::instance()) {
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { WinWebView::flushLedger(); });
        }
        return made;
    }();
    return *pool;
}

}  // namespace

QStringList WinWebView::readLedger(const QString& path) {
    try {
        return loadLedger(*host(), path);
    } catch (const std::exception& error) {
        host()->logError(QStringLiteral("WinWebView: unreadable leftover ledger ") + path + QStringLiteral(": ") +
                         errorText(error));
        return {};
    }
}

void WinWebView::writeLedger(const QString& path, const QStringList& entries) { storeLedger(*host(), path, entries); }

QCoro::Task<WinWebView::LedgerChange> WinWebView::changeLedger(std::function<QStringList(QStringList)> change) {
    // The host and the path are taken here, on the interface thread; the
    // writer touches nothing else of the view.
    std::shared_ptr<WinWebViewHost> seam = host();
    const QString path = ledgerPath();
    QFuture<LedgerChange> done = QtConcurrent::run(&ledgerWriter(), [seam, path, change = std::move(change)] {
        LedgerChange result;
        std::optional<QString> text;
        try {
            text = seam->readFile(path);
        } catch (const std::exception& error) {
            // A ledger that could not be read now (a scanner holding it) is
            // left as it is for the next change: written over, every folder
            // it records would be forgotten.
            result.readError = errorText(error);
            result.writeError = QStringLiteral("the ledger could not be read, so it was left as it was");
            return result;
        }
        QStringList before;
        try {
            before = text ? parseLedger(*text) : QStringList();
        } catch (const std::exception& error) {
            result.readError = errorText(error);
        }
        result.entries = change(before);
        if (result.entries != before || (result.readError && !result.entries.isEmpty())) {
            try {
                storeLedger(*seam, path, result.entries);
            } catch (const std::exception& error) {
                result.writeError = errorText(error);
            }
        }
        return result;
    });
    LedgerChange result = co_await done;
    if (result.readError) {
        seam->logError(QStringLiteral("WinWebView: unreadable leftover ledger ") + path + QStringLiteral(": ") +
                       *result.readError);
    }
    co_return result;
}

void WinWebView::flushLedger() { ledgerWriter().waitForDone(); }

namespace {

// Deletes `path`, retrying for deleteAttempts × deletePause: true when this
// call deleted it, false when it was gone already or vanished meanwhile; a
// folder that resists is ledgered.
QCoro::Task<bool> deleteWithRetries(QString path, QString tag) {
    auto seam = WinWebView::host();
    using std::chrono::milliseconds;
    const milliseconds budget = WinWebView::deleteAttempts * WinWebView::deletePause;
    milliseconds waited{0};
    int attempts = 0;
    QString lastError = QStringLiteral("none");
    while (true) {
        if (!seam->directoryExists(path)) {
            co_return false;
        }
        ++attempts;
        try {
            co_await seam->deleteDirectory(path);
        } catch (const std::exception& error) {
            lastError = errorText(error);
        }
        if (!seam->directoryExists(path)) {
            co_return true;
        }
        if (waited >= budget) {
            break;
        }
        // The engine writes the last of a released profile's files within
        // tens of milliseconds: look often at first, then at the usual pace.
        milliseconds step = WinWebView::deletePause;
        if (waited < WinWebView::deletePause) {
            step = WinWebView::settlePause;
        }
        co_await seam->pause(step);
        waited += step;
    }
    auto addPath = [path](QStringList entries) {
        if (!entries.contains(path)) {
            entries << path;
        }
        return entries;
    };
    auto ledgering = WinWebView::changeLedger(std::move(addPath));
    const WinWebView::LedgerChange ledgered = co_await std::move(ledgering);
    if (ledgered.writeError) {
        seam->logError(QStringLiteral("WinWebView.%1: could not ledger %2: %3").arg(tag, path, *ledgered.writeError));
    } else {
        seam->logError(QStringLiteral("WinWebView.%1: the WebView2 profile %2 survived %3 delete attempts over %4 s "
                                      "(last error: %5). Recorded in the leftover ledger; the next viewer open or "
                                      "app launch sweeps it.")
                           .arg(tag, path)
                           .arg(attempts)
                           .arg(budget.count() / 1000)
                           .arg(lastError));
    }
    co_return false;
}

// A folder deleted while the engine was still closing it may be written anew:
// looked at once more, later, and deleted again (ledgered if it resists).
QCoro::Task<void> confirmGone(QString path, QString tag) {
    co_await WinWebView::host()->pause(WinWebView::deletePause);
    co_await deleteWithRetries(path, tag);
}

}  // namespace

QCoro::Task<void> WinWebView::deleteBounded(QString path, QString tag) {
    // Awaited into a local first: built by GCC 12, `if (co_await task)` here
    // crashed once the task resumed (the engine test, every run).
    const bool deleted = co_await deleteWithRetries(path, tag);
    if (deleted) {
        confirmGone(path, tag);
    }
}

QCoro::Task<void> WinWebView::sweepLeftovers(bool includeStableFolder) {
    std::shared_ptr<QPromise<void>> promise;
    if (includeStableFolder) {
        promise = std::make_shared<QPromise<void>>();
        promise->start();
        startupSweep() = promise->future();
    }
    auto seam = host();
    QString stable;
    try {
        stable = stableFolder();
        // Read through the writer, so it sees every change asked for before.
        auto unchanged = [](QStringList entries) { return entries; };
        auto reading = changeLedger(std::move(unchanged));
        const LedgerChange read = co_await std::move(reading);
        const QStringList entries = read.entries;
        QStringList kept;
        for (const QString& entry : entries) {
            if (!isOurProfileDirectory(entry, stable)) {
                seam->logError(QStringLiteral("WinWebView.sweepLeftovers: ignoring ledger entry %1 — not a %2 folder under %3")
                                   .arg(entry, QLatin1String(kProfileFolderPrefix), profilesFolder(stable)));
                continue;
            }
            if (!seam->directoryExists(entry)) {
                continue;
            }
            try {
                co_await seam->deleteDirectory(entry);
            } catch (const std::exception& error) {
                kept << entry;
                seam->logError(QStringLiteral("WinWebView.sweepLeftovers: still cannot delete %1: %2").arg(entry, errorText(error)));
            }
        }
        if (!entries.isEmpty()) {
            // Only the entries this sweep dealt with go: a folder ledgered
            // while it ran stays.
            QStringList done = entries;
            for (const QString& entry : std::as_const(kept)) {
                done.removeOne(entry);
            }
            auto dropDone = [gone = QSet<QString>(done.begin(), done.end())](QStringList now) {
                now.removeIf([&gone](const QString& entry) { return gone.contains(entry); });
                return now;
            };
            auto sweeping = changeLedger(std::move(dropDone));
            const LedgerChange swept = co_await std::move(sweeping);
            if (swept.writeError) {
                throw std::runtime_error(swept.writeError->toStdString());
            }
        }
    } catch (const std::exception& error) {
        seam->logError(QStringLiteral("WinWebView.sweepLeftovers: ledger sweep failed: ") + errorText(error));
    }
    if (includeStableFolder) {
        try {
            if (stable.isEmpty()) {
                stable = stableFolder();
            }
            const Stable state = stableState(stable);
            if (state == Stable::foreign) {
                throw std::runtime_error("not a folder of this user; left alone");
            }
            if (state == Stable::ours) {
                co_await seam->deleteDirectory(stable);
            }
        } catch (const std::exception& error) {
            seam->logError(QStringLiteral("WinWebView.sweepLeftovers: could not delete the stable folder %1: %2")
                               .arg(stable.isEmpty() ? QStringLiteral("(path unknown)") : stable, errorText(error)));
        }
        promise->finish();
    }
}

QCoro::Task<WebViewAvailability> WinWebView::probe() {
    auto seam = host();
    if (!seam->platformSupported()) {
        co_return WebViewUnsupportedPlatform{};
    }
    co_await waitForStartupSweep();
    QString folder;
    std::unique_ptr<NativeWebView> native;
    try {
        const QString stable = stableFolder();
        ensureStableFolder(stable);
        if (probeLoaded()) {
            co_return WebViewAvailable{};
        }
        const QString name = newProfileName();
        folder = profileFolder(stable, name);
        native = co_await seam->createNative(name, folder);
    } catch (const std::exception& error) {
        if (!folder.isEmpty()) {
            deleteBounded(folder, QStringLiteral("probe"));
        }
        co_return WebViewMissingRuntime{errorText(error)};
    }
    // The throw-away view must load a page within the time-out.
    auto answered = std::make_shared<QPromise<bool>>();
    answered->start();
    QFuture<bool> verdict = answered->future();
    auto settle = [answered](bool loaded) {
        if (!answered->future().isFinished()) {
            answered->addResult(loaded);
            answered->finish();
        }
    };
    auto timer = seam->startTimer(probeTimeout, [settle] { settle(false); });
    auto loading = [](NativeWebView* view, std::function<void(bool)> done) -> QCoro::Task<void> {
        try {
            co_await view->loadHtml(QStringLiteral("<!doctype html><title>probe</title>"));
            done(true);
        } catch (const std::exception&) {
            done(false);
        }
    };
    auto started = loading(native.get(), settle);
    const bool loaded = co_await verdict;
    if (!loaded) {
        // The view is kept until its load ends, then released and its folder deleted.
        auto cleanUp = [](std::shared_ptr<NativeWebView> view, QCoro::Task<void> load, QString profile) -> QCoro::Task<void> {
            co_await std::move(load);
            co_await view->release();
            co_await deleteBounded(profile, QStringLiteral("probe"));
        };
        cleanUp(std::shared_ptr<NativeWebView>(std::move(native)), std::move(started), folder);
        throw std::runtime_error(QStringLiteral("WebView2 host creation did not answer within %1 s")
                                     .arg(probeTimeout.count() / 1000)
                                     .toStdString());
    }
    co_await std::move(started);
    probeLoaded() = true;
    co_await native->release();
    native.reset();
    deleteBounded(folder, QStringLiteral("probe"));
    co_return WebViewAvailable{};
}

WinWebView::WinWebView() = default;

WinWebView::~WinWebView() = default;

QCoro::Task<void> WinWebView::initialize() {
    QPointer<WinWebView> self(this);
    co_await waitForStartupSweep();
    co_await sweepLeftovers();
    if (!self || disposed_) {
        co_return;
    }
    const QString stable = stableFolder();
    ensureStableFolder(stable);
    const QString name = newProfileName();
    profileDirectory_ = profileFolder(stable, name);
    try {
        std::unique_ptr<NativeWebView> native = co_await host()->createNative(name, profileDirectory_);
        if (!self) {
            co_await native->release();
            co_return;
        }
        if (disposed_) {
            // Dispose began while the view was made: it is released and its
            // profile deleted here.
            co_await native->release();
            native.reset();
            co_await deleteBounded(profileDirectory_, QStringLiteral("dispose"));
            co_return;
        }
        native_ = std::move(native);
        native_->setHandlers({[this](const QString& text) { onMessage(text); },
                              [this](const QUrl& url) { onRefused(url); },
                              [this](const QUrl& url) { onUrlChange(url); },
                              [](const QString& line) { host()->logWarning(line); }});
        native_->setVisible(wantVisible_);
        ready_ = true;
    } catch (...) {
        if (self && disposed_) {
            co_return;
        }
        throw;
    }
}

NativeWebView& WinWebView::require(const char* operation) {
    if (!ready_ || disposed_ || !native_) {
        throw std::logic_error(std::string("WinWebView.") + operation + " called before initialize().");
    }
    return *native_;
}

QCoro::Task<void> WinWebView::loadPage(QString html) {
    QPointer<WinWebView> self(this);
    require("loadPage");
    // Two frames and the fixed pause, side by side: the frames pass within it.
    QCoro::Task<void> settled = host()->pause(loadDelay);
    co_await host()->awaitFrame();
    if (!self || disposed_) {
        co_return;
    }
    co_await host()->awaitFrame();
    if (!self || disposed_) {
        co_return;
    }
    co_await std::move(settled);
    if (!self || disposed_) {
        co_return;
    }
    co_await require("loadPage").loadHtml(std::move(html));
    if (!self || disposed_ || !native_) {
        co_return;
    }
    if (const auto url = native_->currentUrl(); url && !initialUrl_) {
        initialUrl_ = url->toString();
    }
}

QCoro::Task<void> WinWebView::post(QString text) {
    co_await require("post").runScript(trReceiveScript(text));
}

QCoro::Task<void> WinWebView::setVisible(bool visible) {
    wantVisible_ = visible;
    if (ready_ && native_ && !disposed_) {
        native_->setVisible(visible);
    }
    co_return;
}

QWidget* WinWebView::build() { return ready_ && !disposed_ && native_ ? native_->widget() : nullptr; }

void WinWebView::emitUrl(const QString& url) {
    if (!disposed_) {
        Q_EMIT urlChanged(url);
    }
}

void WinWebView::onRefused(const QUrl& url) { emitUrl(url.toString()); }

void WinWebView::onUrlChange(const QUrl& url) {
    if (url.isEmpty()) {
        return;
    }
    if (!initialUrl_) {
        initialUrl_ = url.toString();
        return;
    }
    if (url.toString() != *initialUrl_) {
        emitUrl(url.toString());
    }
}

void WinWebView::onMessage(const QString& text) {
    if (disposed_) {
        return;
    }
    // Only the page this view loaded speaks on the channel (the channel
    // itself exists in the main frame only).
    if (initialUrl_ && native_) {
        const std::optional<QUrl> shown = native_->currentUrl();
        if (shown && shown->toString() != *initialUrl_) {
            host()->logWarning(QStringLiteral("WinWebView: dropped a message from a page that is not ours"));
            return;
        }
    }
    if (!profileChecked_) {
        profileChecked_ = true;
        if (!profileDirectory_.isEmpty() && !host()->directoryExists(profileDirectory_)) {
            host()->logWarning(QStringLiteral("WinWebView: the page is running but its profile folder ") +
                               profileDirectory_ + QStringLiteral(" does not exist"));
        }
    }
    Q_EMIT message(text);
}

QCoro::Task<void> WinWebView::dispose() {
    if (!disposeDone_) {
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        disposeDone_ = promise->future();
        QPointer<WinWebView> self(this);
        co_await runDispose();
        promise->finish();
        co_return;
    }
    QFuture<void> done = *disposeDone_;
    if (!done.isFinished()) {
        co_await done;
    }
}

QCoro::Task<void> WinWebView::runDispose() {
    disposed_ = true;
    ready_ = false;
    Q_EMIT closed();
    const QString profile = profileDirectory_;
    if (native_) {
        QPointer<WinWebView> self(this);
        if (QWidget* widget = native_->widget(); widget && widget->parentWidget()) {
            co_await awaitUnmount(widget);
        }
        if (self && native_) {
            co_await releaseNative();
        }
    }
    if (!profile.isEmpty()) {
        co_await deleteBounded(profile, QStringLiteral("dispose"));
    }
}

// The view's element is still in a layout: wait until it leaves, at most 5 s.
QCoro::Task<void> WinWebView::awaitUnmount(QWidget* widget) {
    auto left = std::make_shared<QPromise<void>>();
    left->start();
    UnmountWatch watch(widget, left);
    if (!co_await waitAtMost(left->future(), unmountTimeout)) {
        host()->logWarning(QStringLiteral("WinWebView: the view was still in the layout after %1 s; releasing it anyway")
                               .arg(unmountTimeout.count() / 1000));
    }
}

// Releases the native view, waiting at most 5 s; a release that takes longer
// goes on in the background, holding the view until it ends.
QCoro::Task<void> WinWebView::releaseNative() {
    std::shared_ptr<NativeWebView> native(std::move(native_));
    auto released = std::make_shared<QPromise<void>>();
    released->start();
    auto release = [](std::shared_ptr<NativeWebView> view, std::shared_ptr<QPromise<void>> done) -> QCoro::Task<void> {
        try {
            co_await view->release();
        } catch (const std::exception& error) {
            log().d(QStringLiteral("WinWebView: releasing the native view failed: ") + errorText(error));
        }
        done->finish();
    };
    release(native, released);
    if (!co_await waitAtMost(released->future(), releaseTimeout)) {
        host()->logWarning(QStringLiteral("WinWebView: the native view did not release within %1 s; deleting its "
                                          "profile anyway")
                               .arg(releaseTimeout.count() / 1000));
    }
}

}  // namespace tressel

namespace tressel {

QCoro::Task<WebViewAvailability> TresselWebViews::availability() { return WinWebView::probe(); }

std::unique_ptr<TresselWebView> TresselWebViews::create() { return std::make_unique<WinWebView>(); }

}  // namespace tressel
