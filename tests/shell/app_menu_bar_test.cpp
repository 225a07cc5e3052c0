// The application's menu bar: its entries and hints, the pending file from
// "Open File...", the working folder's sub-folders, the full-screen note, the
// help links and the About dialog.
#include "foundation/file_picker.h"
#include "foundation/preferences.h"
#include "foundation/working_folder.h"
#include "services/file_state_service.h"
#include "shell/app_info.h"
#include "shell/app_menu_bar.h"
#include "shell/root_view.h"
#include "shell/theme.h"
#include "support/async.h"
#include "support/manual_clock.h"
#include "support/screens.h"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace tressel {
namespace app_menu_bar_tests {
namespace {

using namespace tressel::test;

// A picker without a dialog: pickSingle counts the call and answers at once from `answer`, so a
// test decides beforehand what the user would have chosen.
class FakeFilePicker : public FilePickerPort {
public:
    // The path to hand back. While it is empty pickSingle returns std::nullopt, which plays a
    // cancelled dialog; that is also the state a test starts with.
    std::optional<QString> answer;
    int asked = 0;
    QCoro::Task<std::optional<Picked>> pickSingle() override {
        ++asked;
        if (!answer) {
            co_return std::nullopt;
        }
        // The display name is fixed and only the path follows `answer`. The tests compare the
        // pending file with the path, so the name does not affect them.
        co_return Picked{QStringLiteral("report.pdf.vovi"), *answer, std::nullopt};
    }
    QCoro::Task<QList<Picked>> pickMultiple() override { co_return QList<Picked>{}; }
    QCoro::Task<std::optional<QString>> pickDirectory(std::optional<QString>) override { co_return std::nullopt; }
};

// A real menu bar in a host window, with the ways out of the application replaced by recorders:
// exits are counted, folders and addresses are listed. Tests flip `folderShows` and `browserOpens`
// to make an opener fail.
class MenuBarTest : public ::testing::Test {
protected:
    MenuBarTest() {
        AppTheme::apply(*qApp);
        // The installed stores are shared by the whole process, so they go in before the bar is
        // built. They rest on memory and on an INI file in this test's own temporary directory, so
        // a working folder saved by one test does not reach the next.
        PreferenceStores::install(std::make_shared<PreferenceStores>(
            std::make_shared<MemorySecureStore>(),
            std::make_shared<QSettings>(dir.filePath(QStringLiteral("prefs.ini")), QSettings::IniFormat)));
        setAppSupportRootForTesting(dir.filePath(QStringLiteral("support")));
        picker = std::make_shared<FakeFilePicker>();
        host.resize(900, 500);
        AppMenuBar::Dependencies d;
        d.files = &files;
        d.picker = picker;
        d.requestExit = [this] { ++exits; };
        // The path is recorded before the failure is decided, so a test can wait for `folders` to
        // grow whether or not the folder is shown. The failure itself travels as an exception.
        d.openFolder = [this](QString path) -> QCoro::Task<void> {
            folders << path;
            // Thrown inside a coroutine, this reaches whoever awaits the task. Its text ends up in
            // the message bar, so the expected messages below repeat it word for word.
            if (!folderShows) {
                throw std::runtime_error("No application could show the folder " + path.toStdString());
            }
            co_return;
        };
        // Unlike the folder opener, this one reports failure through its result: false plays a
        // desktop on which no browser took the address.
        d.openUrl = [this](QUrl url) -> QCoro::Task<bool> {
            urls << url;
            co_return browserOpens;
        };
        d.version = []() -> QCoro::Task<InstalledVersion> { co_return InstalledVersion{QStringLiteral("1.4.2"), QStringLiteral("87")}; };
        // The host is the parent and deletes the bar, so the fixture keeps a plain pointer and
        // must not delete it.
        bar = new AppMenuBar(d, &host);
        bar->setFixedWidth(900);
        host.show();
        QApplication::processEvents();
    }
    // Takes back the process-wide settings. The body runs before the members are destroyed, so the
    // stores are uninstalled while the temporary directory still exists.
    ~MenuBarTest() override {
        PreferenceStores::install(nullptr);
        setAppSupportRootForTesting(QString());
    }

    // The order of the members matters, since they are destroyed from last to first: the host
    // takes the bar with it before `files`, to which the bar was given a pointer, and the
    // directory goes last of these.
    QTemporaryDir dir;
    FileStateService files;
    std::shared_ptr<FakeFilePicker> picker;
    QWidget host;
    AppMenuBar* bar = nullptr;
    int exits = 0;
    QStringList folders;
    QList<QUrl> urls;
    bool folderShows = true;
    bool browserOpens = true;
};

// Each menu is flattened into one string, so a single comparison covers titles, labels, order,
// separators and key hints. An entry with a hint reads "Exit [Alt+F4]", one without reads "FAQ",
// and a separator becomes "-".
TEST_F(MenuBarTest, MenusHoldTheirEntriesInOrderWithTheirKeys) {
    const QStringList expected = {
        QStringLiteral("File: Open File... [Ctrl+O] | - | View Baked Files | View Opened Files | View Received Files | - | Exit [Alt+F4]"),
        QStringLiteral("View: Full Screen [F11]"),
        QStringLiteral("Help: How To Tressel | FAQ | - | User Portal | - | About Tressel"),
    };
    QStringList actual;
    for (const MenuData& menu : bar->menus()) {
        QStringList entries;
        for (const MenuItemData& item : menu.items) {
            entries << (item.isSeparator ? QStringLiteral("-")
                                         : item.label + (item.shortcut.isEmpty() ? QString() : QStringLiteral(" [%1]").arg(item.shortcut)));
        }
        actual << menu.title + QStringLiteral(": ") + entries.join(QStringLiteral(" | "));
    }
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(bar->height(), AppMenuBar::kHeight);
}

// Ctrl+O chooses a file from wherever the focus is in the window, as "Open
// File..." does; not while a dialog lies over the window.
TEST_F(MenuBarTest, CtrlOChoosesAFileInTheWindowUnlessADialogLiesOverIt) {
    // The focus sits in a text field that belongs to the window but not to the bar, so the key
    // press starts outside the bar and has to be picked up for the whole window.
    auto* field = new QLineEdit(&host);
    field->setGeometry(10, 60, 200, 28);
    field->show();
    host.activateWindow();
    // Qt delivers window shortcuts only in the active window. Stopping here gives a clear failure
    // instead of a puzzling one at the key press.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
    field->setFocus();
    picker->answer = QStringLiteral("/docs/report.pdf.vovi");
    QTest::keyClick(field, Qt::Key_O, Qt::ControlModifier);
    ASSERT_TRUE(spinUntil([&] { return files.pendingFile().has_value(); }));
    EXPECT_EQ(picker->asked, 1);
    EXPECT_EQ(files.pendingFile(), QStringLiteral("/docs/report.pdf.vovi"));

    await(bar->showAbout());
    ASSERT_NE(bar->aboutDialog(), nullptr);
    // The same key is now sent to the dialog, and the count staying at 1 shows that the picker was
    // not asked again.
    QTest::keyClick(bar->aboutDialog(), Qt::Key_O, Qt::ControlModifier);
    QApplication::processEvents();
    EXPECT_EQ(picker->asked, 1);
    bar->aboutDialog()->finish(BarrierDialog::dismissed);
    QApplication::processEvents();
}

// Works through real clicks on the titles. Closing the File popup without choosing must leave both
// the picker count and the exit count at 0.
TEST_F(MenuBarTest, PopupOpensUnderItsTitleAndAClosedPopupRunsNothing) {
    QPushButton* file = bar->titleButton(QStringLiteral("File"));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->objectName(), QStringLiteral("app_menu_file"));
    QTest::mouseClick(file, Qt::LeftButton);
    QApplication::processEvents();
    QMenu* popup = bar->openPopup();
    ASSERT_NE(popup, nullptr);
    // The title button carries a "menuOpen" property that is true only while its popup is up, so
    // it must fall back to false after the close below.
    EXPECT_TRUE(file->property("menuOpen").toBool());
    EXPECT_GE(popup->width(), 300);
    popup->grab().save(screensFolder() + QStringLiteral("/menu_file.png"));
    popup->close();
    QApplication::processEvents();
    EXPECT_FALSE(file->property("menuOpen").toBool());
    EXPECT_EQ(picker->asked, 0);
    EXPECT_EQ(exits, 0);

    QTest::mouseClick(bar->titleButton(QStringLiteral("Help")), Qt::LeftButton);
    QApplication::processEvents();
    ASSERT_NE(bar->openPopup(), nullptr);
    bar->openPopup()->grab().save(screensFolder() + QStringLiteral("/menu_help.png"));
    // Choosing an entry runs its action after the popup closed.
    QAction* faq = bar->openPopup()->findChild<QAction*>(QStringLiteral("FAQ"));
    ASSERT_NE(faq, nullptr);
    // Triggering the action does not close the menu by itself, so the popup is closed by hand, as
    // a click on the entry would do. The address is checked only after the events have run.
    faq->trigger();
    bar->openPopup()->close();
    QApplication::processEvents();
    ASSERT_EQ(urls.size(), 1);
    EXPECT_TRUE(urls[0].toString().endsWith(QStringLiteral("/faq.html")));
}

// The earlier pending file is set directly, which lets the first half tell "left alone" from
// "cleared". The second half then shows that a real choice replaces it.
TEST_F(MenuBarTest, OpenFileSetsThePendingFileAndACancelLeavesItAlone) {
    files.setPendingFile(QStringLiteral("/earlier/file.vovi"));
    picker->answer.reset();
    await(bar->openFile());
    EXPECT_EQ(files.pendingFile(), QStringLiteral("/earlier/file.vovi"));
    picker->answer = QStringLiteral("/docs/report.pdf.vovi");
    await(bar->openFile());
    EXPECT_EQ(files.pendingFile(), QStringLiteral("/docs/report.pdf.vovi"));
}

// With no working folder saved, "opened" resolves under the application support directory; once
// one is saved, "baked" resolves under that instead. The same bar serves both calls, so the
// preference has to be looked up on each call, not when the bar is built.
TEST_F(MenuBarTest, FoldersOpenInTheWorkingFolderOrTheApplicationsOwn) {
    await(bar->openTresselFolder(QStringLiteral("opened")));
    ASSERT_EQ(folders.size(), 1);
    EXPECT_EQ(folders[0], QDir(getAppSupportDirectory()).filePath(QStringLiteral("opened")));

    const QString working = dir.filePath(QStringLiteral("docs/Tressel"));
    await(saveSharedPref(QString::fromLatin1(pref::kTresselDirectory), working));
    await(bar->openTresselFolder(QStringLiteral("baked")));
    ASSERT_EQ(folders.size(), 2);
    EXPECT_EQ(folders[1], QDir(working).filePath(QStringLiteral("baked")));

    // A folder that does not exist is said in the message bar.
    auto clock = std::make_shared<ManualClock>();
    MessageArea area(clock, &host);
    // A second bar without an `openFolder` of its own, so the built-in way of showing a folder
    // runs. The "received" folder was never created, and the failure has to become a message and
    // not an exception to the caller.
    AppMenuBar::Dependencies d;
    d.files = &files;
    AppMenuBar real(d);
    EXPECT_NO_THROW(await(real.openTresselFolder(QStringLiteral("received"))));
    EXPECT_EQ(area.currentText(), QStringLiteral("The received folder could not be shown. Directory does not exist: ") +
                                      QDir(working).filePath(QStringLiteral("received")));
}

// When nothing shows a folder or opens a help page, the message bar says so.
TEST_F(MenuBarTest, AFolderOrPageThatNothingOpenedIsSaid) {
    auto clock = std::make_shared<ManualClock>();
    MessageArea area(clock, &host);
    // Each row names an entry, how the two openers behave, and the message that must result. An
    // empty `said` means that the bar must stay silent, as when the opener succeeds.
    const struct {
        const char* entry;
        bool folderShows;
        bool browserOpens;
        QString said;
    } cases[] = {
        {"How To Tressel", true, true, {}},
        {"How To Tressel", true, false,
         "No browser opened " + publicLinks::sitePage(QStringLiteral("/howto-duzi.html")).toString() +
             ". Open the address in your browser."},
        {"User Portal", true, false,
         "No browser opened " + publicLinks::productionPortal().toString() + ". Open the address in your browser."},
        {"View Baked Files", true, true, {}},
        {"View Baked Files", false, true,
         "The baked folder could not be shown. No application could show the folder " +
             QDir(getAppSupportDirectory()).filePath(QStringLiteral("baked"))},
    };
    int shot = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        folderShows = c.folderShows;
        browserOpens = c.browserOpens;
        // Messages left by the previous row must go first. The "User Portal" row leaves one
        // behind, and the row after it expects none, so it would fail on the old text.
        while (!area.currentText().isEmpty()) {
            area.dismiss();
            QApplication::processEvents();
        }
        for (const MenuData& menu : bar->menus()) {
            for (const MenuItemData& item : menu.items) {
                if (item.label == QLatin1String(c.entry)) {
                    // The action is run straight from the menu data, found by its label, so no
                    // popup is needed here.
                    item.action();
                }
            }
        }
        // Both openers record before they fail, so one of the lists grows in the failing rows too.
        // The message may follow a little later, hence the extra round of events.
        ASSERT_TRUE(spinUntil([&] { return urls.size() + folders.size() > 0; }));
        QApplication::processEvents();
        EXPECT_EQ(area.currentText(), c.said);
        if (!c.said.isEmpty()) {
            for (const QSize size : {QSize(1100, 800), QSize(1440, 900)}) {
                host.resize(size);
                bar->setFixedWidth(size.width());
                QApplication::processEvents();
                saveScreen(&host, QStringLiteral("menu_nothing_opened_%1_%2x%3")
                                      .arg(shot)
                                      .arg(size.width())
                                      .arg(size.height()));
            }
            // Counts only the rows that show a message, so the pictures are numbered 0, 1 and 2,
            // each in two window sizes.
            ++shot;
        }
        // Without clearing both lists the wait above would be met at once by this row's entry, and
        // the next row would be checked before its action had run.
        urls.clear();
        folders.clear();
    }
}

// The entry changes no window state: it is the same before and after. The last delay started on
// the clock is the lifetime of the note, and advancing by exactly those 2000 ms removes it.
TEST_F(MenuBarTest, FullScreenOnlyShowsTheNoteForTwoSeconds) {
    auto clock = std::make_shared<ManualClock>();
    MessageArea area(clock, &host);
    const Qt::WindowStates before = host.windowState();
    bar->toggleFullScreen();
    EXPECT_EQ(area.currentText(), QStringLiteral("Press F11 to toggle full screen"));
    EXPECT_EQ(clock->startedDelays().back(), std::chrono::milliseconds(2000));
    EXPECT_EQ(host.windowState(), before);
    clock->advance(std::chrono::milliseconds(2000));
    EXPECT_TRUE(area.currentText().isEmpty());
}

TEST_F(MenuBarTest, ExitAsksThePlatformAndAboutShowsTheVersion) {
    const MenuItemData& exit = bar->menus()[0].items.last();
    exit.action();
    EXPECT_EQ(exits, 1);

    await(bar->showAbout());
    BarrierDialog* about = bar->aboutDialog();
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->titleLabel()->text(), QStringLiteral("About Tressel"));
    EXPECT_EQ(about->findChild<QLabel*>(QStringLiteral("about_version"))->text(), QStringLiteral("Version 1.4.2 (Build 87)"));
    EXPECT_EQ(about->findChild<QLabel*>(QStringLiteral("about_tagline"))->text(),
              QStringLiteral("Secure file encryption and sharing"));
    saveScreen(&host, QStringLiteral("menu_about"));
    QTest::mouseClick(about->findChild<QPushButton*>(QStringLiteral("about_ok")), Qt::LeftButton);
    QApplication::processEvents();
    // Deletion may come later than closing, so either a missing dialog or a finished one counts as
    // closed.
    EXPECT_TRUE(bar->aboutDialog() == nullptr || bar->aboutDialog()->isFinished());

    // Enter and Return press its "OK".
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        await(bar->showAbout());
        ASSERT_NE(bar->aboutDialog(), nullptr);
        // A QPointer turns null when the dialog is deleted, which lets the end of the loop check
        // the deletion without touching a dangling pointer.
        QPointer<BarrierDialog> shown = bar->aboutDialog();
        std::optional<int> answer;
        QObject::connect(shown.data(), &BarrierDialog::finished, [&](int a) { answer = a; });
        QTest::keyClick(shown.data(), key);
        EXPECT_EQ(answer, 0) << key;
        // Carries out the pending deleteLater calls directly, because processEvents called outside
        // an event loop does not do so.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(shown.isNull());
    }

    // A click outside the card closes it too.
    await(bar->showAbout());
    ASSERT_NE(bar->aboutDialog(), nullptr);
    // The dialog widget reaches beyond its card, so a point 5 pixels from its corner hits the
    // surround and not the card.
    QTest::mouseClick(bar->aboutDialog(), Qt::LeftButton, {}, QPoint(5, 5));
    QApplication::processEvents();
    EXPECT_TRUE(bar->aboutDialog() == nullptr || bar->aboutDialog()->isFinished());
}

}  // namespace
}  // namespace app_menu_bar_tests
}  // namespace tressel
