// The web view host's own logic: the script into the page, profile names,
// the leftover ledger, bounded deletion, sweeps and dispose, with a fake
// system so folders, time and the native view do as the test says.
#include "foundation/working_folder.h"
#include "shell/webview/web_engine_module.h"
#include "shell/webview/web_view_files.h"
#include "shell/webview/win_web_view.h"
#include "support/async.h"
#include "support/manual_clock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QPointer>
#include <QPromise>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>
#include <qcoro/qcorofuture.h>

#include <atomic>
#include <set>

namespace tressel {
namespace {

using test::await;

// Pins how a text becomes the script that hands it to the page: one double-quoted JSON string, so
// quotes, backslashes and line breaks are escaped, while an apostrophe and Cyrillic letters pass
// as they are. An empty text still makes a call, with "" as its argument.
TEST(WebViewFiles, TrReceiveScriptWritesTheTextAsOneJsonString) {
    struct Case {
        QString text;
        QString script;
    };
    // The scripts are raw strings, so a backslash there is a character of the script, while in the
    // texts it is a C++ escape. The text back\slash, with one backslash, must come out with two,
    // and a real line break must come out as a backslash followed by n.
    const Case cases[] = {
        {"{\"a\":1}", R"(window.trReceive("{\"a\":1}"))"},
        {"back\\slash", R"(window.trReceive("back\\slash"))"},
        {"it's", R"(window.trReceive("it's"))"},
        {"line\nbreak", R"(window.trReceive("line\nbreak"))"},
        {QString("a") + QChar(0x2028) + "b" + QChar(0x2029), R"(window.trReceive("a\u2028b\u2029"))"},
        {"", R"(window.trReceive(""))"},
        {QString::fromUtf8("Прізвище"), QString::fromUtf8("window.trReceive(\"Прізвище\")")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const QString script = trReceiveScript(c.text);
        EXPECT_EQ(script, c.script);
        EXPECT_FALSE(script.contains(QChar(0x2028)));
        EXPECT_FALSE(script.contains(QChar(0x2029)));
    }
}

TEST(WebViewFiles, ProfileNamesAndWhichFoldersAreOurs) {
    // The first number is written in decimal, the second in lower-case hex without padding:
    // 0x00abcdef gives the six digits abcdef, and 0xffffffff gives the longest suffix, eight
    // digits. The {1,8} in the pattern below rests on this.
    EXPECT_EQ(newProfileName(1700000000123, 0), "tr_1700000000123_0");
    EXPECT_EQ(newProfileName(5, 0xffffffffu), "tr_5_ffffffff");
    EXPECT_EQ(newProfileName(5, 0x00abcdefu), "tr_5_abcdef");
    // Anchored, so the whole name has to match; a bare pattern would also accept a name that only
    // contains such a part.
    const QRegularExpression shape(QRegularExpression::anchoredPattern("tr_[0-9]+_[0-9a-f]{1,8}"));
    std::set<QString> names;
    for (int i = 0; i < 20; ++i) {
        const QString name = newProfileName();
        EXPECT_TRUE(shape.match(name).hasMatch()) << name.toStdString();
        names.insert(name);
    }
    // Asks only that the twenty names are not all one. Two equal names among them would not fail
    // the test.
    EXPECT_GT(names.size(), 1u);

    const QString stable = "/run/user/1000/tressel_docx_viewer";
    EXPECT_EQ(profileFolder(stable, "tr_1_a"), stable + "/EBWebView/WV2Profile_tr_1_a");
    // The path is judged after its dots are resolved: the second entry comes back to a profile and
    // is ours, while the one ending in /../../.. climbs to /run/user/1000 and is not. A trailing
    // slash does not matter. Letter case does, something must follow tr_, and the folder must lie
    // directly in EBWebView under the absolute stable path. This verdict decides what a sweep may
    // delete, so loosening it puts other folders at risk.
    const std::pair<QString, bool> entries[] = {
        {stable + "/EBWebView/WV2Profile_tr_1_a", true},
        {stable + "/EBWebView/../EBWebView/WV2Profile_tr_1_a", true},
        {stable + "/EBWebView/WV2Profile_tr_1_a/", true},
        {stable + "/ebwebview/WV2Profile_tr_1_a", false},
        {stable + "/EBWebView/wv2profile_tr_1_a", false},
        {stable + "/EBWebView/WV2Profile_other", false},
        {stable + "/EBWebView/WV2Profile_tr_", false},
        {stable + "/EBWebView/sub/WV2Profile_tr_1_a", false},
        {stable + "/EBWebView/WV2Profile_tr_1_a/../../..", false},
        {"/tmp/elsewhere/WV2Profile_tr_1_a", false},
        {"EBWebView/WV2Profile_tr_1_a", false},
        {"", false},
    };
    for (const auto& [entry, ours] : entries) {
        EXPECT_EQ(isOurProfileDirectory(entry, stable), ours) << entry.toStdString();
    }
}

TEST(WebViewFiles, LedgerText) {
    // Valid JSON of the wrong shape is no error: items that are not strings are dropped, and an
    // object, a lone string or blank text gives an empty list.
    const std::pair<QString, QStringList> cases[] = {
        {"[1, \"x\", null]", {"x"}},
        {"{}", {}},
        {"", {}},
        {"  \n", {}},
        {"\"just text\"", {}},
        {"[\"/a/WV2Profile_tr_1_a\", \"/b\"]", {"/a/WV2Profile_tr_1_a", "/b"}},
    };
    for (const auto& [text, entries] : cases) {
        EXPECT_EQ(parseLedger(text), entries) << text.toStdString();
    }
    // Only text that is not JSON throws. changeLedger reports that as a read error and then starts
    // from an empty list, so the difference between empty and damaged must stay visible here.
    EXPECT_THROW(parseLedger("[\"unterminated"), std::exception);
    EXPECT_EQ(encodeLedger({"/a", "C:\\x"}), "[\"/a\",\"C:\\\\x\"]");
}

// QtWebEngine comes into the process with the module only: nothing else of
// the application links it, so start-up never loads it.
TEST(WebEngineModule, TheEngineIsMappedOnlyOnceTheModuleIsLoaded) {
    // Linux lists here each file mapped into this process. The three checks compare the list with
    // webEngineModuleLoaded() instead of a fixed answer, so the test holds whether or not an
    // earlier test in the same process has loaded the module.
    QFile maps("/proc/self/maps");
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    EXPECT_EQ(mapped.contains("libQt6WebEngineCore"), webEngineModuleLoaded());
    EXPECT_EQ(mapped.contains("libQt6WebChannel"), webEngineModuleLoaded());
    EXPECT_EQ(mapped.contains(kWebEngineModuleFile), webEngineModuleLoaded());
    EXPECT_EQ(webEngineModulePath(), QCoreApplication::applicationDirPath() + "/libtressel_webengine.so");
}

TEST(WebEngineModule, AModuleThatCannotBeLoadedIsRefusedWithItsPathAndReason) {
    QTemporaryDir dir;
    QFile notALibrary(dir.filePath("libtressel_webengine.so"));
    ASSERT_TRUE(notALibrary.open(QIODevice::WriteOnly));
    notALibrary.write("not a shared library");
    notALibrary.close();
    struct Case {
        QString path;
        QString reason;  // the end of the refusal
    };
    // An empty reason matches any ending, because the loader's own wording differs between
    // systems. For those two cases the size check at the end of the loop still demands that some
    // reason follows the prefix.
    const Case cases[] = {
        {dir.filePath("missing/libtressel_webengine.so"), ""},
        {notALibrary.fileName(), ""},
        // A real library without the module's entry points.
        {QStringLiteral(TRESSEL_BIN_DIR "/libtressel_crypto.so"), "its entry points are missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        try {
            loadWebEngineModule(c.path);
            // Reached only when the load returns. An exception of another type is not caught here
            // and fails the test as well.
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& error) {
            const QString text = QString::fromStdString(error.what());
            EXPECT_TRUE(text.startsWith("The web engine module " + c.path + " cannot be loaded: ")) << error.what();
            EXPECT_TRUE(text.endsWith(c.reason)) << error.what();
            EXPECT_GT(text.size(), QString("The web engine module " + c.path + " cannot be loaded: ").size());
        }
    }
}

// Native views that answer when the test says so.
class FakeNative : public NativeWebView {
public:
    // The counter, the handlers and the address are references into the FakeHost, so a test can
    // read or change them from outside and still sees them once this view is gone. The host must
    // therefore outlive the view. Two views of one host share the single handlers slot, and the
    // later setHandlers wins.
    FakeNative(int& releases, Handlers& handlers, QFuture<void> loaded, QFuture<void> released, bool withWidget,
               const QUrl& url)
        : releases_(releases), handlers_(handlers), loaded_(loaded), released_(released), url_(url) {
        if (withWidget) {
            widget_ = new QWidget;
        }
    }
    // The widget may have been given a parent that deleted it first. The QPointer is null then and
    // the delete does nothing.
    ~FakeNative() override { delete widget_.data(); }
    void setHandlers(Handlers handlers) override { handlers_ = std::move(handlers); }
    QCoro::Task<void> loadHtml(QString) override { co_await loaded_; }
    QCoro::Task<void> runScript(QString) override { co_return; }
    std::optional<QUrl> currentUrl() const override { return url_; }
    void setVisible(bool) override {}
    QWidget* widget() override { return widget_; }
    // Counts once the awaited future has finished, so a raised counter means a completed release
    // and not merely one that was asked for.
    QCoro::Task<void> release() override {
        co_await released_;
        ++releases_;
    }

private:
    int& releases_;
    Handlers& handlers_;
    QFuture<void> loaded_;
    QFuture<void> released_;
    const QUrl& url_;
    // Stays null unless the host's withWidget is set, and widget() then returns null.
    QPointer<QWidget> widget_;
};

class FakeHost : public WinWebViewHost {
public:
    // Load and release start out finished, so awaiting them holds nothing up. A test that wants to
    // hold one puts a fresh, started promise in its place before the view is made, since
    // createNative takes the futures at that moment.
    FakeHost() {
        load.start();
        load.finish();
        release.start();
        release.finish();
        runtime = root.filePath("run");
        support = root.filePath("support");
        QDir().mkpath(runtime);
        QDir().mkpath(support);
    }
    QString runtimePath() override { return runtime; }
    QString appSupportDirectoryPath() override { return support; }
    // No real time passes: the pause is only counted and added up. A folder vanishes or comes back
    // inside the pause whose number is set, so the caller meets the change at its next look at the
    // disk. Setting pauses back to 0 arms this again.
    QCoro::Task<void> pause(std::chrono::milliseconds duration) override {
        ++pauses;
        paused += duration;
        if (vanishAfterPauses > 0 && pauses == vanishAfterPauses) {
            QDir(resisting).removeRecursively();
        }
        if (reappearAfterPauses > 0 && pauses == reappearAfterPauses) {
            QDir().mkpath(busy + "/Session Storage");
        }
        co_return;
    }
    QCoro::Task<void> awaitFrame() override { co_return; }
    QCoro::Task<void> deleteDirectory(QString path) override {
        // The count drops only when the path is `busy` and the tests before it did not match. With
        // busyAttempts at 3 the values 3, 2 and 1 throw, and the fourth attempt reaches the real
        // deletion.
        if (path == resisting || alsoResisting.contains(path) || (path == busy && busyAttempts-- > 0)) {
            throw std::runtime_error("in use");
        }
        co_await WinWebViewHost::deleteDirectory(path);
    }
    // The profile folder is made on disk so that tests can watch it go. The creation is counted
    // before the optional hold, which lets a test wait for the counter and know that initialize is
    // suspended right here.
    QCoro::Task<std::unique_ptr<NativeWebView>> createNative(QString, QString profileFolder) override {
        QDir().mkpath(profileFolder);
        ++creations;
        if (holdCreation) {
            QFuture<void> released = creation.future();
            co_await released;
        }
        co_return std::make_unique<FakeNative>(releases, handlers, load.future(), release.future(), withWidget,
                                               pageUrl);
    }
    // Limits run on the manual clock: a five second wait ends when the test advances the clock,
    // however long the test really takes.
    std::unique_ptr<TimerHandle> startTimer(std::chrono::milliseconds delay, std::function<void()> fire) override {
        return clock.startTimer(delay, std::move(fire));
    }
    // Files are written by the ledger's writer: recorded, and held while
    // `holdWrites` until the test releases `writeGate` (only off the
    // interface thread, which must never wait on it).
    void writeFile(const QString& path, const QString& text) override {
        const bool onInterfaceThread = QThread::currentThread() == qApp->thread();
        {
            // The lock must end before the gate below. If it were held while the writer waits
            // there, writtenPaths() on the interface thread would block on it and the test could
            // not get to release the gate. Recording first also lets a test see that a write is on
            // its way.
            QMutexLocker lock(&recorded);
            writes << path;
            writesOnInterfaceThread += onInterfaceThread ? 1 : 0;
        }
        if (holdWrites && !onInterfaceThread) {
            writeGate.acquire();
        }
        WinWebViewHost::writeFile(path, text);
    }
    // While `unreadable`, reading a file fails as a file held by another
    // program does.
    std::optional<QString> readFile(const QString& path) override {
        if (unreadable) {
            throw std::runtime_error("cannot read: in use");
        }
        return WinWebViewHost::readFile(path);
    }
    QStringList writtenPaths() {
        QMutexLocker lock(&recorded);
        return writes;
    }
    bool platformSupported() override { return true; }
    void logError(const QString& message) override { errors << message; }
    void logWarning(const QString& message) override { warnings << message; }

    QTemporaryDir root;
    QString runtime;
    QString support;
    QString resisting;
    QStringList alsoResisting;
    // Atomic, as is holdWrites below, because the test sets it on the interface thread while the
    // ledger's work may run on another.
    std::atomic<bool> unreadable{false};
    int vanishAfterPauses = 0;
    // `busy` resists its first `busyAttempts` deletions and comes back at pause `reappearAfterPauses`.
    QString busy;
    int busyAttempts = 0;
    int reappearAfterPauses = 0;
    int pauses = 0;
    std::chrono::milliseconds paused{0};
    int creations = 0;
    int releases = 0;
    NativeWebView::Handlers handlers;
    bool holdCreation = false;
    QPromise<void> creation;
    // Loads and releases end when these finish; both are finished unless a test holds them.
    QPromise<void> load;
    QPromise<void> release;
    bool withWidget = false;
    // Where the fake's page is.
    QUrl pageUrl{QStringLiteral("data:text/html,")};
    test::ManualClock clock;
    QStringList errors;
    QStringList warnings;
    QMutex recorded;
    QStringList writes;
    int writesOnInterfaceThread = 0;
    std::atomic<bool> holdWrites = false;
    // Starts with no permits. Each held write uses up one, and a permit released early waits for
    // the write that needs it.
    QSemaphore writeGate;
};

class WebViewHostTest : public ::testing::Test {
protected:
    // The host, the startup sweep's state and the probe's result belong to WinWebView and outlive
    // a single test. They are reset here and again in TearDown, so that a probe that succeeded in
    // one test does not spare the next one its view.
    void SetUp() override {
        saved_ = WinWebView::host();
        WinWebView::host() = fake_;
        WinWebView::resetStartupSweep();
        WinWebView::resetProbe();
    }
    void TearDown() override {
        WinWebView::host() = saved_;
        WinWebView::resetStartupSweep();
        WinWebView::resetProbe();
    }
    // Gives the profile a file inside a subfolder, so removing it takes a recursive deletion. The
    // folder goes under the stable folder of the fake host, which SetUp must have installed by
    // then.
    QString makeProfile(const QString& name) {
        const QString path = profileFolder(WinWebView::stableFolder(), name);
        QDir().mkpath(path + "/Cache");
        QFile file(path + "/Cache/data");
        file.open(QIODevice::WriteOnly);
        file.write("x");
        return path;
    }

    std::shared_ptr<FakeHost> fake_ = std::make_shared<FakeHost>();
    std::shared_ptr<WinWebViewHost> saved_;
};

TEST_F(WebViewHostTest, AResistingFolderIsLedgeredOnceAndAVanishingOneEndsTheLoop) {
    const QString stuck = makeProfile("tr_1_a");
    fake_->resisting = stuck;
    await(WinWebView::deleteBounded(stuck, "dispose"));
    // 10 s in all: 25 pauses of 10 ms, then 39 of 250 ms; an attempt before the first pause and after each.
    EXPECT_EQ(fake_->paused, WinWebView::deleteAttempts * WinWebView::deletePause);
    // The time adds up as 25 * 10 ms = 250 ms and 39 * 250 ms = 9750 ms, 10 s together. The 64
    // pauses with the attempt before them make the 65 attempts named in the error.
    EXPECT_EQ(fake_->pauses, 25 + 39);
    EXPECT_EQ(WinWebView::readLedger(WinWebView::ledgerPath()), QStringList{stuck});
    ASSERT_EQ(fake_->errors.size(), 1);
    EXPECT_TRUE(fake_->errors[0].startsWith("WinWebView.dispose: the WebView2 profile " + stuck + " survived 65 delete attempts over 10 s (last error: in use)"))
        << fake_->errors[0].toStdString();
    // The same folder fails a second time, and the ledger must still hold it once.
    await(WinWebView::deleteBounded(stuck, "dispose"));
    EXPECT_EQ(WinWebView::readLedger(WinWebView::ledgerPath()), QStringList{stuck});
    EXPECT_FALSE(QFile::exists(WinWebView::ledgerPath() + ".tmp"));

    const QString going = makeProfile("tr_2_b");
    fake_->resisting = going;
    // The fake compares this counter with vanishAfterPauses, so it has to start again from 0 for
    // the third pause to be the one that removes the folder.
    fake_->pauses = 0;
    fake_->vanishAfterPauses = 3;
    await(WinWebView::deleteBounded(going, "probe"));
    // Exactly three: a folder that went by itself ends the loop at once. It gets neither the later
    // look that follows a deletion of our own nor an entry in the ledger.
    EXPECT_EQ(fake_->pauses, 3);
    EXPECT_EQ(WinWebView::readLedger(WinWebView::ledgerPath()), QStringList{stuck});
}

// The ledger goes to disk through the application's one writer, in place
// (no second temporary file of its own beside it), and never on the
// interface thread.
TEST_F(WebViewHostTest, TheLedgerIsWrittenInPlaceOffTheInterfaceThread) {
    const QString stuck = makeProfile("tr_1_a");
    fake_->resisting = stuck;
    await(WinWebView::deleteBounded(stuck, "dispose"));
    EXPECT_EQ(WinWebView::readLedger(WinWebView::ledgerPath()), QStringList{stuck});
    EXPECT_EQ(fake_->writtenPaths(), QStringList{WinWebView::ledgerPath()});
    EXPECT_EQ(fake_->writesOnInterfaceThread, 0);
    // Hidden and system files are listed too, so a temporary file with a leading dot left beside
    // the ledger would show up.
    EXPECT_EQ(QDir(fake_->support).entryList(QDir::Files | QDir::Hidden | QDir::System),
              QStringList{QString::fromLatin1(WinWebView::ledgerName)});
}

// Folders ledgered one after the other while a write is still on its way:
// each change lands after the one before and sees it (none is lost), and
// one still queued at exit is written before the application goes.
TEST_F(WebViewHostTest, LedgerChangesLandInTheOrderAskedAndNoneIsLostAtExit) {
    const QString first = makeProfile("tr_1_a");
    const QString second = makeProfile("tr_2_b");
    const QString third = makeProfile("tr_3_c");
    // `resisting` holds a single path, and this test needs three folders that cannot be deleted at
    // the same time.
    fake_->alsoResisting = {first, second, third};
    fake_->holdWrites = true;
    auto one = WinWebView::deleteBounded(first, "dispose");
    // The first write is held on its way when the second change is asked.
    ASSERT_TRUE(test::spinUntil([&] { return fake_->writtenPaths().size() == 1; }));
    auto two = WinWebView::deleteBounded(second, "dispose");
    // Two permits, one for each change. The second write may not have reached the gate yet; its
    // permit waits for it. Both are used up afterwards, so the third write further down is held
    // again.
    fake_->writeGate.release(2);
    await(std::move(one));
    await(std::move(two));
    EXPECT_EQ(WinWebView::readLedger(WinWebView::ledgerPath()), QStringList({first, second}));
    EXPECT_EQ(fake_->writtenPaths(), QStringList({WinWebView::ledgerPath(), WinWebView::ledgerPath()}));

    auto pending = WinWebView::deleteBounded(third, "dispose");
    ASSERT_TRUE(test::spinUntil([&] { return fake_->writtenPaths().size() == 3; }));
    // Held on its way: only the flush at exit lets it land.
    EXPECT_EQ(WinWebView::readLedger(WinWebView::ledgerPath()), QStringList({first, second}));
    // The permit has to come before the flush. flushLedger blocks the interface thread until the
    // write has landed, and no one would be left to open the gate.
    fake_->writeGate.release();
    WinWebView::flushLedger();  // as at exit: no event loop runs after it
    EXPECT_EQ(WinWebView::readLedger(WinWebView::ledgerPath()), QStringList({first, second, third}));
    // The ledger is already on disk, but the coroutine has yet to resume. It must end before the
    // fixture and its host go away.
    await(std::move(pending));
    EXPECT_EQ(fake_->writesOnInterfaceThread, 0);
    // One error for each of the three folders that survived its attempts.
    EXPECT_EQ(fake_->errors.size(), 3);
}

TEST_F(WebViewHostTest, AFolderIsDeletedAtOnceRetriedOftenAtFirstAndLookedAtAgainLater) {
    using std::chrono::milliseconds;
    struct Case {
        const char* what;
        int busyAttempts;
        int reappearAfterPauses;
        int pauses;
        milliseconds paused;
    };
    // Take 27 busy attempts: 25 pauses of 10 ms and 2 of 250 ms go by before the 28th attempt
    // succeeds, then one more 250 ms for the later look, 28 pauses and 1000 ms in all. A folder
    // written anew comes back during that last pause and is deleted without a further one, which
    // is why its count does not grow.
    const Case cases[] = {
        // Deleted before any pause; the later look finds nothing.
        {"free", 0, 0, 1, milliseconds(250)},
        // The engine still closing it: 10 ms apart.
        {"busy for three attempts", 3, 0, 4, milliseconds(3 * 10 + 250)},
        {"busy past the first 250 ms", 27, 0, 25 + 2 + 1, milliseconds(25 * 10 + 2 * 250 + 250)},
        // Written anew after it was deleted: deleted again at the later look.
        {"written anew", 0, 1, 1, milliseconds(250)},
        {"busy once, then written anew", 1, 2, 2, milliseconds(10 + 250)},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_->busy = makeProfile(QStringLiteral("tr_%1_a").arg(++n));
        fake_->busyAttempts = c.busyAttempts;
        // The fake counts pauses from the start of a case, so the counters below must go back to 0
        // together with this setting, or the folder would come back at the wrong pause or not at
        // all.
        fake_->reappearAfterPauses = c.reappearAfterPauses;
        fake_->pauses = 0;
        fake_->paused = milliseconds(0);
        await(WinWebView::deleteBounded(fake_->busy, "dispose"));
        EXPECT_FALSE(QFile::exists(fake_->busy));
        EXPECT_EQ(fake_->pauses, c.pauses);
        EXPECT_EQ(fake_->paused, c.paused);
    }
    EXPECT_TRUE(fake_->errors.isEmpty());
    // Deletions that succeed in the end leave no ledger behind, not even an empty one.
    EXPECT_FALSE(QFile::exists(WinWebView::ledgerPath()));
}

// A ledger that cannot be read for a moment keeps every folder it records:
// the change is not written over it, and says so; an unparsable one is
// written afresh.
TEST_F(WebViewHostTest, ALedgerThatCannotBeReadIsLeftAsItWas) {
    const QString first = makeProfile("tr_1_a");
    const QString second = makeProfile("tr_2_b");
    WinWebView::writeLedger(WinWebView::ledgerPath(), {first});
    fake_->unreadable = true;
    auto addSecond = [second](QStringList entries) { return entries << second; };
    // Runs while reading fails. Writing back a list built without the old entries would lose
    // `first`, so the change is given up and both errors are set: the ledger could not be read,
    // and therefore was not written.
    const WinWebView::LedgerChange held = await(WinWebView::changeLedger(addSecond));
    fake_->unreadable = false;
    EXPECT_TRUE(held.readError.has_value());
    EXPECT_TRUE(held.writeError.has_value());
    EXPECT_EQ(WinWebView::readLedger(WinWebView::ledgerPath()), QStringList{first});

    QFile damaged(WinWebView::ledgerPath());
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write("[\"unterminated");
    damaged.close();
    // Here the file can be read but not parsed, so waiting would not bring its entries back. The
    // change is applied to an empty list and written: readError is set, writeError is not, and the
    // ledger ends up with `second` alone.
    const WinWebView::LedgerChange repaired = await(WinWebView::changeLedger(addSecond));
    EXPECT_TRUE(repaired.readError.has_value());
    EXPECT_FALSE(repaired.writeError.has_value());
    fake_->errors.clear();
    EXPECT_EQ(WinWebView::readLedger(WinWebView::ledgerPath()), QStringList{second});
}

TEST_F(WebViewHostTest, SweepsDeleteOurLeftoversAndLeaveOthersAlone) {
    const QString ours = makeProfile("tr_1_a");
    const QString stuck = makeProfile("tr_2_b");
    const QString gone = profileFolder(WinWebView::stableFolder(), "tr_3_c");
    // Has a proper profile name but lies outside the stable folder, so a sweep that went by the
    // name alone would delete it.
    const QString elsewhere = fake_->root.filePath("elsewhere/WV2Profile_tr_1_a");
    QDir().mkpath(elsewhere);
    fake_->resisting = stuck;
    WinWebView::writeLedger(WinWebView::ledgerPath(), {ours, elsewhere, gone, stuck});

    await(WinWebView::sweepLeftovers());
    EXPECT_FALSE(QFile::exists(ours));
    EXPECT_TRUE(QFile::exists(elsewhere));
    // Three of the four entries leave the ledger: `ours` was deleted, `gone` was not there to
    // begin with, and `elsewhere` is not ours to delete. Only the folder worth another try is
    // kept.
    EXPECT_EQ(WinWebView::readLedger(WinWebView::ledgerPath()), QStringList{stuck});
    ASSERT_EQ(fake_->errors.size(), 2);
    EXPECT_TRUE(fake_->errors[0].startsWith("WinWebView.sweepLeftovers: ignoring ledger entry " + elsewhere));
    EXPECT_TRUE(fake_->errors[1].startsWith("WinWebView.sweepLeftovers: still cannot delete " + stuck));

    fake_->resisting.clear();
    await(WinWebView::sweepLeftovers());
    EXPECT_FALSE(QFile::exists(WinWebView::ledgerPath()));  // nothing left: no ledger
    await(WinWebView::sweepLeftovers());
    EXPECT_FALSE(QFile::exists(WinWebView::ledgerPath()));

    // At start-up the whole stable folder goes, unless it is not a real folder of ours.
    makeProfile("tr_4_d");
    // tr_4_d is in no ledger, so an ordinary sweep would not know of it. The start-up sweep takes
    // the whole stable folder instead of going by entries.
    await(WinWebView::sweepLeftovers(true));
    EXPECT_FALSE(QFile::exists(WinWebView::stableFolder()));
    const QString target = fake_->root.filePath("target");
    QDir().mkpath(target + "/keep");
    // The stable folder is now a link to a folder that is not ours. Following it would delete
    // someone else's files, so the sweep must leave both the link and its target, and initialize
    // must refuse to put a profile there.
    ASSERT_TRUE(QFile::link(target, WinWebView::stableFolder()));
    await(WinWebView::sweepLeftovers(true));
    EXPECT_TRUE(QFile::exists(target + "/keep"));
    EXPECT_TRUE(QFileInfo(WinWebView::stableFolder()).isSymLink());
    WinWebView view;
    EXPECT_THROW(await(view.initialize()), std::runtime_error);
}

TEST_F(WebViewHostTest, DisposeRunsOnceAndDisposeDuringInitializeEndsQuietly) {
    WinWebView view;
    EXPECT_EQ(test::failureOf(view.loadPage("<p>")), "WinWebView.loadPage called before initialize().");
    EXPECT_EQ(test::failureOf(view.post("x")), "WinWebView.post called before initialize().");
    await(view.initialize());
    const QString profile = view.profileDirectory();
    EXPECT_TRUE(QFile::exists(profile));
    int closed = 0;
    QObject::connect(&view, &TresselWebView::closed, [&] { ++closed; });
    // Both calls start before either is awaited, and a third follows once all is done. They share
    // one teardown: one release and one closed signal.
    auto first = view.dispose();
    auto second = view.dispose();
    await(std::move(first));
    await(std::move(second));
    await(view.dispose());
    EXPECT_EQ(fake_->releases, 1);
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(QFile::exists(profile));
    EXPECT_EQ(view.build(), nullptr);
    // A disposed view answers as one that was not initialized, with the same text.
    EXPECT_EQ(test::failureOf(view.post("x")), "WinWebView.post called before initialize().");

    fake_->holdCreation = true;
    fake_->creation.start();
    WinWebView early;
    auto starting = early.initialize();
    // The ledger's sweep goes through its writer first; then the view is made.
    ASSERT_TRUE(test::spinUntil([&] { return fake_->creations == 2; }));
    // Asked while the native view does not exist yet. Once the creation finishes, initialize must
    // end without an error and the view that arrives late must still be released and its folder
    // deleted.
    auto disposing = early.dispose();
    fake_->creation.finish();
    EXPECT_EQ(test::failureOf(std::move(starting)), "");
    await(std::move(disposing));
    // The release can finish after both calls have returned, so it is waited for instead of being
    // checked at once.
    test::spinUntil([&] { return fake_->releases == 2; });
    EXPECT_EQ(fake_->releases, 2);
    EXPECT_FALSE(QFile::exists(early.profileDirectory()));
    EXPECT_EQ(early.build(), nullptr);
}

TEST_F(WebViewHostTest, RefusedNavigationsAreReportedAndAReturnToTheInitialUrlIsNot) {
    WinWebView view;
    await(view.initialize());
    await(view.loadPage("<p>page</p>"));  // the fake's page sits at "data:text/html,"
    QStringList urls;
    QStringList messages;
    QObject::connect(&view, &TresselWebView::urlChanged, [&](const QString& url) { urls << url; });
    QObject::connect(&view, &TresselWebView::message, [&](const QString& text) { messages << text; });
    // A refused navigation is reported as it comes. Of the three address changes that follow, the
    // return to the page's own address and the empty one are dropped, and only the one to another
    // address is reported.
    fake_->handlers.onRefused(QUrl("https://example.com/a"));
    fake_->handlers.onUrlChange(QUrl("data:text/html,"));
    fake_->handlers.onUrlChange(QUrl());
    fake_->handlers.onUrlChange(QUrl("https://example.com/b"));
    fake_->handlers.onMessage("hello");
    EXPECT_EQ(urls, QStringList({"https://example.com/a", "https://example.com/b"}));
    EXPECT_EQ(messages, QStringList{"hello"});
    await(view.dispose());
    // The host still holds the handler after dispose, so this plays an engine callback that
    // arrives late. It must be harmless and must not be passed on.
    fake_->handlers.onMessage("late");
    EXPECT_EQ(messages, QStringList{"hello"});
}

TEST_F(WebViewHostTest, MessagesCountOnlyWhileTheViewShowsItsOwnPage) {
    WinWebView view;
    await(view.initialize());
    await(view.loadPage("<p>page</p>"));
    QStringList messages;
    QObject::connect(&view, &TresselWebView::message, [&](const QString& text) { messages << text; });
    fake_->handlers.onMessage("ours");
    // The fake view refers to this field, so the loaded view is now somewhere else. The address is
    // checked anew for every message: one foreign page does not silence the view, and going back
    // lets messages through again.
    fake_->pageUrl = QUrl("https://example.com/elsewhere");
    fake_->handlers.onMessage("theirs");
    fake_->pageUrl = QUrl("data:text/html,");
    fake_->handlers.onMessage("ours again");
    EXPECT_EQ(messages, QStringList({"ours", "ours again"}));
    EXPECT_TRUE(fake_->warnings.contains("WinWebView: dropped a message from a page that is not ours"));
    await(view.dispose());
}

TEST_F(WebViewHostTest, DisposeWaitsAtMostFiveSecondsForTheLayoutAndForTheRelease) {
    fake_->withWidget = true;
    // Replaced before initialize, because the native view receives its future when it is made. It
    // stays unfinished so that the release hangs.
    fake_->release = QPromise<void>();
    fake_->release.start();
    WinWebView view;
    await(view.initialize());
    const QString profile = view.profileDirectory();
    QWidget layout;
    view.build()->setParent(&layout);
    auto disposing = view.dispose();
    // The wait for the layout begins within the dispose call itself, before the event loop turns.
    // At 4999 ms it must still be waiting, and one millisecond more ends it.
    ASSERT_EQ(fake_->clock.activeTimers(), 1);
    fake_->clock.advance(std::chrono::milliseconds(4999));
    QCoreApplication::processEvents();
    EXPECT_TRUE(fake_->warnings.isEmpty());
    fake_->clock.advance(std::chrono::milliseconds(1));
    // Still in the layout after 5 s: released anyway, and that release hangs for 5 s.
    ASSERT_TRUE(test::spinUntil([&] { return fake_->clock.activeTimers() == 1; }));
    EXPECT_EQ(fake_->warnings, QStringList{"WinWebView: the view was still in the layout after 5 s; releasing it anyway"});
    // The profile must outlast the pending release, since the engine may still be using it. Only
    // the second limit, 10 s after dispose began, lets it be deleted early.
    EXPECT_TRUE(QFile::exists(profile));
    fake_->clock.advanceSeconds(5);
    await(std::move(disposing));
    EXPECT_EQ(fake_->warnings.last(), "WinWebView: the native view did not release within 5 s; deleting its profile anyway");
    EXPECT_FALSE(QFile::exists(profile));
    // The abandoned release still runs to its end when it is let go, and has to do so before the
    // host it counts on is gone.
    fake_->release.finish();
    ASSERT_TRUE(test::spinUntil([&] { return fake_->releases == 1; }));

    // A view that leaves the layout is released at once, without a warning.
    fake_->warnings.clear();
    WinWebView placed;
    await(placed.initialize());
    QWidget* placedWidget = placed.build();
    placedWidget->setParent(&layout);
    auto going = placed.dispose();
    QCoreApplication::processEvents();
    // Still the first view's release: while the widget has a parent, the second one waits. Taking
    // the parent away below is what ends the wait, as the clock is not moved.
    EXPECT_EQ(fake_->releases, 1);
    placedWidget->setParent(nullptr);
    await(std::move(going));
    EXPECT_EQ(fake_->releases, 2);
    EXPECT_TRUE(fake_->warnings.isEmpty());
}

TEST_F(WebViewHostTest, AProbeWhosePageDoesNotLoadWithinFiveSecondsTimesOut) {
    fake_->load = QPromise<void>();
    fake_->load.start();
    auto probing = WinWebView::probe();
    ASSERT_TRUE(test::spinUntil([&] { return fake_->clock.activeTimers() == 1; }));
    fake_->clock.advance(std::chrono::milliseconds(4999));
    QCoreApplication::processEvents();
    // The probe is still waiting for the page at 4999 ms, so its view must not have been released
    // yet.
    EXPECT_EQ(fake_->releases, 0);
    fake_->clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(test::failureOf(std::move(probing)), "WebView2 host creation did not answer within 5 s");
    // The throw-away view is released and its folder deleted once its load ends.
    fake_->load.finish();
    ASSERT_TRUE(test::spinUntil([&] { return fake_->releases == 1; }));
    ASSERT_TRUE(test::spinUntil([&] { return QDir(profilesFolder(WinWebView::stableFolder())).isEmpty(); }));

    fake_->load = QPromise<void>();
    fake_->load.start();
    fake_->load.finish();
    EXPECT_TRUE(std::holds_alternative<WebViewAvailable>(await(WinWebView::probe())));
    // A timed-out probe is not remembered: the next one makes a second view and can succeed.
    EXPECT_EQ(fake_->creations, 2);

    // Once a probe's page loaded, later probes make no view, but still refuse
    // a stable folder that is not ours.
    EXPECT_TRUE(std::holds_alternative<WebViewAvailable>(await(WinWebView::probe())));
    EXPECT_EQ(fake_->creations, 2);
    // The successful probe's folder may still be going away after its answer. That must be over
    // before the stable folder is removed and replaced by a link, or the two would work on the
    // same path. The removal is needed because QFile::link does not replace an existing name.
    ASSERT_TRUE(test::spinUntil([&] { return QDir(profilesFolder(WinWebView::stableFolder())).isEmpty(); }));
    ASSERT_TRUE(QDir(WinWebView::stableFolder()).removeRecursively());
    const QString target = fake_->root.filePath("target");
    QDir().mkpath(target);
    ASSERT_TRUE(QFile::link(target, WinWebView::stableFolder()));
    // The refusal comes back as a value with a message, not as an exception, and the earlier
    // success does not hide it.
    const WebViewAvailability refused = await(WinWebView::probe());
    ASSERT_TRUE(std::holds_alternative<WebViewMissingRuntime>(refused));
    EXPECT_TRUE(std::get<WebViewMissingRuntime>(refused).message.contains("is not a folder of this user"));
    EXPECT_EQ(fake_->creations, 2);
}

}  // namespace
}  // namespace tressel
