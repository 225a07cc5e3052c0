// The application's menu bar: its entries and hints, the pending file from
// "Open File...", the working folder's sub-folders, the full-screen note, the
// help links and the About dialog.
#include "foundation/file_picker.h"
#include "foundation/preferences.h"
#include "foundation/working_folder.h"
#include "services/file_state_service.h"
#include "shell/app_menu_bar.h"
#include "shell/root_view.h"
#include "shell/theme.h"
#include "support/async.h"
#include "support/manual_clock.h"
#include "support/screens.h"

#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace tressel {
namespace {

using namespace tressel::test;

class FakeFilePicker : public FilePickerPort {
public:
    std::optional<QString> answer;
    int asked = 0;
    QCoro::Task<std::optional<Picked>> pickSingle() override {
        ++asked;
        if (!answer) {
            co_return std::nullopt;
        }
        co_return Picked{QStringLiteral("report.pdf.vovi"), *answer, std::nullopt};
    }
    QCoro::Task<QList<Picked>> pickMultiple() override { co_return QList<Picked>{}; }
    QCoro::Task<std::optional<QString>> pickDirectory(std::optional<QString>) override { co_return std::nullopt; }
};

class MenuBarTest : public ::testing::Test {
protected:
    MenuBarTest() {
        AppTheme::apply(*qApp);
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
        d.openFolder = [this](const QString& path) { folders << path; };
        d.openUrl = [this](const QUrl& url) { urls << url; };
        d.version = []() -> QCoro::Task<InstalledVersion> { co_return InstalledVersion{QStringLiteral("1.4.2"), QStringLiteral("87")}; };
        bar = new AppMenuBar(d, &host);
        bar->setFixedWidth(900);
        host.show();
        QApplication::processEvents();
    }
    ~MenuBarTest() override {
        PreferenceStores::install(nullptr);
        setAppSupportRootForTesting(QString());
    }

    QTemporaryDir dir;
    FileStateService files;
    std::shared_ptr<FakeFilePicker> picker;
    QWidget host;
    AppMenuBar* bar = nullptr;
    int exits = 0;
    QStringList folders;
    QList<QUrl> urls;
};

TEST_F(MenuBarTest, MenusHoldTheirEntriesInOrderWithTextOnlyHints) {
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

    // The hints bind nothing.
    picker->answer = QStringLiteral("/tmp/x.vovi");
    QTest::keyClick(bar, Qt::Key_O, Qt::ControlModifier);
    QApplication::processEvents();
    EXPECT_EQ(picker->asked, 0);
}

TEST_F(MenuBarTest, PopupOpensUnderItsTitleAndAClosedPopupRunsNothing) {
    QPushButton* file = bar->titleButton(QStringLiteral("File"));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->objectName(), QStringLiteral("app_menu_file"));
    QTest::mouseClick(file, Qt::LeftButton);
    QApplication::processEvents();
    QMenu* popup = bar->openPopup();
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(file->property("menuOpen").toBool());
    EXPECT_GE(popup->width(), 300);
    EXPECT_LE(popup->width(), 320);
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
    faq->trigger();
    bar->openPopup()->close();
    QApplication::processEvents();
    ASSERT_EQ(urls.size(), 1);
    EXPECT_TRUE(urls[0].toString().endsWith(QStringLiteral("/faq.html")));
}

TEST_F(MenuBarTest, OpenFileSetsThePendingFileAndACancelLeavesItAlone) {
    files.setPendingFile(QStringLiteral("/earlier/file.vovi"));
    picker->answer.reset();
    await(bar->openFile());
    EXPECT_EQ(files.pendingFile(), QStringLiteral("/earlier/file.vovi"));
    picker->answer = QStringLiteral("/docs/report.pdf.vovi");
    await(bar->openFile());
    EXPECT_EQ(files.pendingFile(), QStringLiteral("/docs/report.pdf.vovi"));
}

TEST_F(MenuBarTest, FoldersOpenInTheWorkingFolderOrTheApplicationsOwn) {
    await(bar->openTresselFolder(QStringLiteral("opened")));
    ASSERT_EQ(folders.size(), 1);
    EXPECT_EQ(folders[0], QDir(getAppSupportDirectory()).filePath(QStringLiteral("opened")));

    const QString working = dir.filePath(QStringLiteral("docs/Tressel"));
    await(saveSharedPref(QString::fromLatin1(pref::kTresselDirectory), working));
    await(bar->openTresselFolder(QStringLiteral("baked")));
    ASSERT_EQ(folders.size(), 2);
    EXPECT_EQ(folders[1], QDir(working).filePath(QStringLiteral("baked")));

    // A folder that cannot be shown is only logged.
    AppMenuBar::Dependencies d;
    d.files = &files;
    AppMenuBar real(d);
    EXPECT_NO_THROW(await(real.openTresselFolder(QStringLiteral("received"))));
}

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
    QDialog* about = bar->aboutDialog();
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->findChild<QLabel*>(QStringLiteral("about_version"))->text(), QStringLiteral("Version 1.4.2 (Build 87)"));
    EXPECT_EQ(about->findChild<QLabel*>(QStringLiteral("about_tagline"))->text(),
              QStringLiteral("Secure file encryption and sharing"));
    saveScreen(about, QStringLiteral("menu_about"));
    QTest::mouseClick(about->findChild<QPushButton*>(QStringLiteral("about_ok")), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_TRUE(bar->aboutDialog() == nullptr || !bar->aboutDialog()->isVisible());
}

}  // namespace
}  // namespace tressel
