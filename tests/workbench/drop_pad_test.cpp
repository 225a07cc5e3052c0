// The drop pad and the recent files: the listing of "baked" and "received",
// the list's states and rows, the kind toggle, drops, sharing and the folder
// buttons with their alerts.
#include "workbench_fixture.h"

#include "foundation/desktop_launcher.h"
#include "support/launcher_stub.h"
#include "workbench/empty_workbench.h"
#include "workbench/file_select_view.h"
#include "workbench/recent_files.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTimeZone>

#include <qcoro/qcorosignal.h>

namespace tressel::test {
namespace drop_pad_tests {
namespace {

// Records the folders and files the desktop is asked to open.
class UrlRecorder {
public:
    // The callback holds a pointer to this recorder and returns true, which reports each address
    // as opened without starting an application.
    UrlRecorder() {
        DesktopLauncher::install([this](const QUrl& url) {
            opened << url;
            return true;
        });
    }
    // Installing an empty callback drops the one that points to this object, so that no later
    // request reaches a destroyed recorder.
    ~UrlRecorder() { DesktopLauncher::install({}); }
    QList<QUrl> opened;
};


// Creates the parent folders as well, so callers need not prepare "baked" or "received". An ASSERT
// in here leaves only this helper; the calling test goes on.
void touch(const QString& path, const QDateTime& modified) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("sealed");
    // The bytes must reach the file before its time is set, because a write that happened later,
    // on closing, would replace the chosen time with the current one.
    f.flush();
    ASSERT_TRUE(f.setFileTime(modified, QFileDevice::FileModificationTime));
}

// Searches by object name and by type, so a widget with the right key but another class counts as
// missing. A miss is recorded as a failure without ending the test. Checks that expect a widget to
// be absent therefore call findChild directly.
template <typename T = QWidget>
T* keyed(QWidget* root, const QString& key) {
    T* w = root->findChild<T*>(key);
    EXPECT_NE(w, nullptr) << key.toStdString();
    return w;
}

// Alerts are windows of their own and not children of the view, hence the search through the
// top-level widgets. A dialog that is hidden but still alive is passed over, and without a visible
// one the result is an empty string.
QString alertText() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("alert_dialog") && w->isVisible()) {
            return w->findChild<QLabel*>(QStringLiteral("alert_message"))->text();
        }
    }
    return QString();
}

// Presses OK on each visible alert instead of stopping at the first, then runs the pending events,
// so that the next alertText() does not read an old message.
void closeAlert() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("alert_dialog") && w->isVisible()) {
            QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("alert_ok_button")), Qt::LeftButton);
        }
    }
    QApplication::processEvents();
}

TEST(RecentFiles, NewestFirstSixOfEachKindTiesByPath) {
    // Built in the system's own zone, so the date stays 5 January whether the time is read as it
    // stands or as local time.
    const QDateTime t0(QDate(2027, 1, 5), QTime(9, 0), QTimeZone::systemTimeZone());
    QList<RecentCandidate> candidates;
    // Seven files a minute apart: number 6 is the newest and number 0, at t0 itself, is the one
    // that falls beyond the limit of six.
    for (int i = 0; i < 7; ++i) {
        candidates.append({QStringLiteral("/w/baked/%1.vovi").arg(i), t0.addSecs(i * 60), WorkbenchRecentKind::baked});
    }
    // Two with the same time stand in ascending order of their paths.
    candidates.append({QStringLiteral("/w/received/b.vovi"), t0, WorkbenchRecentKind::received});
    // Added after b.vovi on purpose: a.vovi can only come out first if the tie is settled by path
    // and not by the order of input.
    candidates.append({QStringLiteral("/w/received/a.vovi"), t0, WorkbenchRecentKind::received});
    const QList<WorkbenchRecentFile> picked = pickRecentFiles(candidates);
    QStringList paths;
    for (const auto& f : picked) {
        paths << f.path;
    }
    // The limit applies to each kind by itself. baked/0 has the same time as the two received
    // files, yet it is cut as the seventh baked file while both of them stay.
    EXPECT_EQ(paths, (QStringList{"/w/baked/6.vovi", "/w/baked/5.vovi", "/w/baked/4.vovi", "/w/baked/3.vovi",
                                  "/w/baked/2.vovi", "/w/baked/1.vovi", "/w/received/a.vovi", "/w/received/b.vovi"}));
    EXPECT_EQ(picked.last().name, "b.vovi");
    EXPECT_EQ(picked.last().subtitle, QStringLiteral("Received · 1/5/2027"));
    EXPECT_EQ(picked.first().subtitle, QStringLiteral("Baked · 1/5/2027"));
}

TEST_F(WorkbenchTest, RecentListShowsSealedFilesOfBothFoldersAndSwitchesKind) {
    signIn();
    // Two days back leaves room for the offsets of up to four minutes added below, so none of the
    // baked files has a time in the future.
    const QDateTime base = QDateTime::currentDateTime().addDays(-2);
    const QString baked = QDir(workingFolder).filePath(QStringLiteral("baked"));
    const QString received = QDir(workingFolder).filePath(QStringLiteral("received"));
    // The suffix counts in either case, and a name that ends in ".vovi.PDF" counts as sealed too.
    touch(baked + QStringLiteral("/a.VOVI"), base);
    touch(baked + QStringLiteral("/b.vovi.PDF"), base.addSecs(60));
    touch(baked + QStringLiteral("/plan.pdf.vovi"), base.addSecs(120));
    // The hidden file and the plain PDF get the newest times of the folder, so if either slipped
    // through the filter it would stand at the head of the list.
    touch(baked + QStringLiteral("/.hidden.vovi"), base.addSecs(180));
    touch(baked + QStringLiteral("/report.pdf"), base.addSecs(240));
    touch(received + QStringLiteral("/from-bob.vovi"), QDateTime(QDate(2027, 1, 5), QTime(12, 0)));

    auto view = showView();
    FileSelectView* body = view->body();
    // The folders are listed asynchronously, so the rows can be read only once the state is ready.
    ASSERT_TRUE(spinUntil([&] { return body->recentState() == WorkbenchRecentState::ready; }));
    QStringList names;
    for (const auto& f : body->recentFiles()) {
        names << f.name;
    }
    // The received file has a fixed date while the baked ones move with the clock. This order
    // holds on every day the test runs only because baked files come first, whatever the times
    // are.
    EXPECT_EQ(names, (QStringList{"plan.pdf.vovi", "b.vovi.PDF", "a.VOVI", "from-bob.vovi"}));
    EXPECT_EQ(body->recentFiles().last().subtitle, QStringLiteral("Received · 1/5/2027"));

    EmptyWorkbench* face = body->emptyFace();
    ASSERT_NE(face, nullptr);
    // The keys of a row are a prefix followed by the full path of the file, so two files of the
    // same name in both folders would still have different keys.
    const QString first = baked + QStringLiteral("/plan.pdf.vovi");
    ASSERT_NE(keyed(face, QStringLiteral("recent_file_") + first), nullptr);
    EXPECT_NE(keyed(face, QStringLiteral("share_recent_file_") + first), nullptr);
    EXPECT_NE(face->findChild<QLabel*>(QStringLiteral("recent_file_open_word")), nullptr);
    // Only the rows of the chosen kind exist: the received file is in recentFiles() but has no row
    // while the baked list is shown.
    EXPECT_EQ(face->findChild<QWidget*>(QStringLiteral("recent_file_") + received + QStringLiteral("/from-bob.vovi")),
              nullptr);
    EXPECT_NE(keyed(face, QStringLiteral("desktop_baked_files_button")), nullptr);
    saveScreen(view.get(), QStringLiteral("workbench_recent_baked"));

    // The chosen option does not react; the other one switches the list.
    QTest::mouseClick(keyed<QPushButton>(face, QStringLiteral("recent_baked_toggle")), Qt::LeftButton);
    EXPECT_EQ(face->recentKind(), WorkbenchRecentKind::baked);
    QTest::mouseClick(keyed<QPushButton>(face, QStringLiteral("recent_received_toggle")), Qt::LeftButton);
    EXPECT_EQ(face->recentKind(), WorkbenchRecentKind::received);
    EXPECT_TRUE(keyed<QPushButton>(face, QStringLiteral("recent_received_toggle"))->isChecked());
    const QString bob = received + QStringLiteral("/from-bob.vovi");
    EXPECT_NE(keyed(face, QStringLiteral("open_recent_file_") + bob), nullptr);
    // Received files can be opened but not shared, so their rows carry no share button.
    EXPECT_EQ(face->findChild<QWidget*>(QStringLiteral("share_recent_file_") + bob), nullptr);
    EXPECT_NE(keyed(face, QStringLiteral("received_folder_button")), nullptr);
    EXPECT_NE(keyed(face, QStringLiteral("desktop_received_files_button")), nullptr);
    saveScreen(view.get(), QStringLiteral("workbench_recent_received"));

    // Opening a received file opens it; the pad that comes back after the
    // selection is cleared shows "Recent Bakes" again.
    QTest::mouseClick(keyed<QPushButton>(face, QStringLiteral("open_recent_file_") + bob), Qt::LeftButton);
    // Checked straight after the click without running events: the selection and the opening flag
    // are set within the click itself.
    EXPECT_EQ(view->state().selectedFiles, QStringList{bob});
    EXPECT_TRUE(view->state().openingVovi);
    saveScreen(view.get(), QStringLiteral("workbench_opening"));
    view->clearSelectedFiles();
    // The face is asked for again, since the one used above belonged to the time before the
    // selection. The new one starts with the baked kind although received was chosen last.
    ASSERT_NE(body->emptyFace(), nullptr);
    EXPECT_EQ(body->emptyFace()->recentKind(), WorkbenchRecentKind::baked);
}

TEST_F(WorkbenchTest, ListStatesLoadingErrorRetryAndEmpty) {
    signIn();
    // These three locals steer the fake listing, which refers to them. They are declared before
    // the view so that they outlive any listing it still has pending.
    Gate gate;
    bool fail = true;
    int listings = 0;
    FileSelectView::Dependencies d;
    d.picker = std::make_shared<FilePickerService>(picker);
    d.showMessage = [](const QString&, QRgb, bool) {};
    d.listFolder = [&](QString folder) -> QCoro::Task<QList<LocalFileMetadata>> {
        ++listings;
        if (folder.endsWith(QLatin1String("baked"))) {
            // Holding back the baked listing alone is enough to keep the whole load in its loading
            // state. The wait ends at a signal sent after it began, so a later load needs the gate
            // opened again.
            co_await qCoro(&gate, &Gate::opened);
        }
        // Read after the wait, so the value at the moment the gate opens decides between error and
        // success, not the value at the start of the load.
        if (fail) {
            throw std::runtime_error("Permission denied");
        }
        co_return co_await readVisibleFiles(folder);
    };
    FileSelectView body(d);
    body.resize(700, 600);
    body.show();
    ASSERT_TRUE(spinUntil([&] { return listings == 1; }));
    EXPECT_EQ(body.recentState(), WorkbenchRecentState::loading);
    auto* loading = keyed<QLabel>(&body, QStringLiteral("recent_files_loading_message"));
    EXPECT_EQ(loading->text(), QStringLiteral("Loading recent activity…"));
    // The loading text is marked as a live region, while the message of the empty list further
    // down must not be.
    EXPECT_TRUE(loading->property("liveRegion").toBool());
    saveScreen(&body, QStringLiteral("workbench_recent_loading"));
    gate.open();
    ASSERT_TRUE(spinUntil([&] { return body.recentState() == WorkbenchRecentState::error; }));
    EXPECT_EQ(keyed<QLabel>(&body, QStringLiteral("recent_files_error_message"))->text(),
              QStringLiteral("Recent activity could not be loaded."));
    saveScreen(&body, QStringLiteral("workbench_recent_error"));

    // Retry; two loads overlap and only the newest one counts.
    fail = false;
    QTest::mouseClick(keyed<QPushButton>(&body, QStringLiteral("recent_files_retry")), Qt::LeftButton);
    body.loadRecentFiles();
    // Generation 1 is the first load, 2 the retry and 3 the direct call. Generation 2 is still
    // waiting at the gate here, and its result must not count when it comes in.
    EXPECT_EQ(body.recentGeneration(), 3);
    gate.open();
    ASSERT_TRUE(spinUntil([&] { return body.recentState() == WorkbenchRecentState::ready; }));
    EXPECT_NE(body.findChild<QWidget*>(QStringLiteral("recent_files_empty")), nullptr);
    EXPECT_EQ(keyed<QLabel>(&body, QStringLiteral("recent_files_empty_message"))->text(),
              QStringLiteral("Bakes you create on this device will appear here."));
    EXPECT_FALSE(keyed<QLabel>(&body, QStringLiteral("recent_files_empty_message"))->property("liveRegion").toBool());
    QTest::mouseClick(keyed<QPushButton>(&body, QStringLiteral("recent_received_toggle")), Qt::LeftButton);
    EXPECT_EQ(keyed<QLabel>(&body, QStringLiteral("recent_files_empty_message"))->text(),
              QStringLiteral("Vasks shared with you will appear here."));

    // Below 320 pixels of header the folder button goes under the toggle.
    QWidget* toggle = keyed(&body, QStringLiteral("recent_kind_toggle"));
    QWidget* folderButton = keyed(&body, QStringLiteral("desktop_received_files_button"));
    // At 700 pixels both stand in one row: the top of the button lies above the bottom edge of the
    // toggle.
    EXPECT_LT(folderButton->geometry().top(), toggle->geometry().bottom());
    body.resize(330, 600);
    saveScreen(&body, QStringLiteral("workbench_recent_narrow"));
    // QRect::bottom() is the last row of pixels inside the rectangle, so 1 leads to the first row
    // below it and 4 is the gap. A toggle from 0 to 31 puts the button at 36.
    EXPECT_EQ(folderButton->geometry().top(), toggle->geometry().bottom() + 1 + 4);
}

TEST_F(WorkbenchTest, FolderButtonsAndShareFailuresShowAlerts) {
    UrlRecorder desktop;
    FileSelectView::Dependencies d;
    d.picker = std::make_shared<FilePickerService>(picker);
    d.showMessage = [](const QString&, QRgb, bool) {};
    // Captured by reference and read anew on each request, so assigning it in the loop changes the
    // working folder of a view that already exists. While it is unset, the list is ready and
    // empty.
    std::optional<QString> folder;
    d.workingFolder = [&]() -> QCoro::Task<std::optional<QString>> { co_return folder; };
    FileSelectView body(d);
    FileSelectInputs in;
    in.shareFile = [](QString, QRect) -> QCoro::Task<void> {
        // The co_return after the throw is not reached, but it makes the lambda a coroutine. The
        // exception is then kept in the task and surfaces when the task is awaited, not at the
        // call.
        throw std::runtime_error("no mail composer");
        co_return;
    };
    body.setInputs(in);
    body.resize(700, 600);
    body.show();
    ASSERT_TRUE(spinUntil([&] { return body.recentState() == WorkbenchRecentState::ready; }));
    EXPECT_TRUE(body.recentFiles().isEmpty());

    struct Case {
        const char* name;
        std::optional<QString> folder;
        const char* button;
        QString alert;  // empty: the folder is opened
    };
    const QString work = h.dir.filePath(QStringLiteral("work"));
    // Only "baked" is created. The missing "received" folder is what the third case relies on.
    QDir().mkpath(work + QStringLiteral("/baked"));
    const QList<Case> cases = {
        {"no working folder", std::nullopt, "baked_folder_button", QStringLiteral("Tressel directory not set")},
        {"baked folder opens", work, "baked_folder_button", QString()},
        {"received folder missing", work, "received_folder_button",
         QStringLiteral("Exception: Directory does not exist: ") + work + QStringLiteral("/received")},
        // The desktop's launcher finds no application for the folder.
        {"nothing shows the baked folder", work, "baked_folder_button",
         QStringLiteral("Exception: No application could show the folder ") + work + QStringLiteral("/baked")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one round of the loop, so the stub is gone again when its case ends.
        std::optional<LauncherStub> launcher;
        if (QString::fromLatin1(c.name).startsWith(QLatin1String("nothing"))) {
            launcher.emplace(h.dir.path(), 3);
        }
        folder = c.folder;
        desktop.opened.clear();
        // Each folder button belongs to the list of its kind, so that kind is chosen first.
        // Clicking the kind that is already chosen changes nothing.
        QTest::mouseClick(keyed<QPushButton>(&body, QString::fromLatin1(c.button).startsWith(QLatin1String("received"))
                                                        ? QStringLiteral("recent_received_toggle")
                                                        : QStringLiteral("recent_baked_toggle")),
                          Qt::LeftButton);
        QTest::mouseClick(keyed<QPushButton>(&body, QString::fromLatin1(c.button)), Qt::LeftButton);
        if (c.alert.isEmpty()) {
            ASSERT_TRUE(spinUntil([&] { return !desktop.opened.isEmpty(); }));
            EXPECT_EQ(desktop.opened.first(), QUrl::fromLocalFile(work + QStringLiteral("/baked")));
            EXPECT_EQ(alertText(), QString());
        } else {
            ASSERT_TRUE(spinUntil([&] { return !alertText().isEmpty(); }));
            EXPECT_EQ(alertText(), c.alert);
            // The recorder would accept any address, so in the last case the list stays empty only
            // because the stub received the request in its place.
            EXPECT_TRUE(desktop.opened.isEmpty());
            if (launcher) {
                EXPECT_EQ(launcher->asked(), QStringList{work + QStringLiteral("/baked")});
            }
            if (launcher || QString::fromLatin1(c.button).startsWith(QLatin1String("received"))) {
                // The alert has its own window and would not appear in a picture of the view, so
                // the dialog itself is found and saved.
                for (QWidget* w : QApplication::topLevelWidgets()) {
                    if (w->objectName() == QLatin1String("alert_dialog") && w->isVisible()) {
                        saveScreen(w, launcher ? QStringLiteral("workbench_alert_nothing_shows_folder")
                                               : QStringLiteral("workbench_alert_missing_folder"));
                        break;
                    }
                }
            }
            // An alert left open would be read as the result of the next case.
            closeAlert();
        }
    }
    // Returns while its alert is still open: the task does not wait for OK, otherwise this await
    // could not end before closeAlert().
    await(body.openDirectory(QString()));
    EXPECT_EQ(alertText(), QStringLiteral("No directory path provided"));
    closeAlert();

    WorkbenchRecentFile file{QStringLiteral("/w/baked/a.vovi"), QStringLiteral("a.vovi"), QString(),
                             WorkbenchRecentKind::baked};
    await(body.shareRecentFile(file, QRect(1, 1, 1, 1)));
    // The text is fixed and leaves out the reason "no mail composer". It tells the user instead
    // that the baked file is not lost.
    EXPECT_EQ(alertText(), QStringLiteral("Tressel could not open the share sheet. The baked file is still saved in "
                                          "your Baked folder."));
    closeAlert();
}

TEST_F(WorkbenchTest, DropsTakeOnlyLocalFilesAndCountTheRest) {
    // The space in the name makes the encoded and the decoded path differ, which the first case
    // depends on.
    const QString pdf = file(QStringLiteral("a b.pdf"));
    touch(pdf, QDateTime::currentDateTime());
    auto view = showView();
    EmptyWorkbench* face = view->body()->emptyFace();
    ASSERT_NE(face, nullptr);
    DropPad* pad = face->pad();
    EXPECT_EQ(pad->objectName(), "file_select_button");
    EXPECT_EQ(pad->accessibleName(), "Drop anything here or click to browse");
    EXPECT_GE(pad->height(), 236);

    struct Case {
        const char* name;
        QList<QUrl> urls;
        QStringList selection;
        QString message;
    };
    QUrl spaced = QUrl(QStringLiteral("file://") + QUrl::toPercentEncoding(pdf, "/"));
    const QList<Case> cases = {
        {"a percent-encoded local file is read with its decoded path", {spaced}, {pdf}, {}},
        {"a web address is dropped and counted", {QUrl(QStringLiteral("https://example.org/x.pdf")), spaced}, {pdf},
         QStringLiteral("1 file(s) were inaccessible and removed from selection")},
        {"a folder is refused", {QUrl::fromLocalFile(h.dir.path())}, {},
         QStringLiteral("1 file(s) were inaccessible and removed from selection")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the selection brings the pad back after a case that selected a file. The pad is
        // then fetched again, and old messages are dropped because only the front one is compared.
        view->clearSelectedFiles();
        messages.clear();
        pad = view->body()->emptyFace()->pad();
        QMimeData data;
        data.setUrls(c.urls);
        QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(pad, &enter);
        EXPECT_TRUE(pad->dragging());
        EXPECT_TRUE(pad->active());
        if (c.selection.isEmpty() && c.message.isEmpty()) {
            continue;
        }
        QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(pad, &drop);
        EXPECT_FALSE(pad->dragging());
        // In the folder case the selection is empty from the start, so only the message shows that
        // the drop has been handled. Waiting for the selection alone would end too early.
        ASSERT_TRUE(spinUntil([&] { return view->state().selectedFiles == c.selection && (c.message.isEmpty() || !messages.empty()); }));
        if (!c.message.isEmpty()) {
            EXPECT_EQ(messages.front().text, c.message);
        }
    }
    EXPECT_EQ(view->state().selectedFiles, QStringList{});
    saveScreen(view.get(), QStringLiteral("workbench_drop_pad"));
}

TEST_F(WorkbenchTest, ClickingThePadOpensTheFileDialog) {
    const QString doc = file(QStringLiteral("notes.txt"));
    const QString sealed = file(QStringLiteral("deal.vovi"));
    touch(doc, QDateTime::currentDateTime());
    touch(sealed, QDateTime::currentDateTime());
    // Three picks with three outcomes: the text file is selected, gone.pdf was never created and
    // is counted as inaccessible, and the sealed file exists but is neither selected nor counted.
    picker->multiple = {Picked{QStringLiteral("notes.txt"), doc, std::nullopt},
                        Picked{QStringLiteral("deal.vovi"), sealed, std::nullopt},
                        Picked{QStringLiteral("gone.pdf"), file(QStringLiteral("gone.pdf")), std::nullopt}};
    auto view = showView();
    QTest::mouseClick(view->body()->emptyFace()->pad(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !view->state().selectedFiles.isEmpty(); }));
    EXPECT_EQ(view->state().selectedFiles, QStringList{doc});
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, QStringLiteral("1 file(s) were inaccessible and removed from selection"));
    saveScreen(view.get(), QStringLiteral("workbench_selection"));
}

}  // namespace
}  // namespace drop_pad_tests
}  // namespace tressel::test

