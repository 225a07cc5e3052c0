// Where the keyboard goes when the workbench comes in: the setup's last
// step is finished with the keyboard in a window over the version footer
// (whose links take Tab focus too), the router replaces the sign-in page
// with the workbench, and a file is chosen from the drop pad. Keys are sent
// to whatever has the focus; the test never puts it anywhere itself.
#include "shell/app_router.h"
#include "shell/app_version_footer.h"
#include "shell/dialog_return.h"
#include "shell/motion.h"
#include "signin/login_view.h"
#include "support/keyboard_steps.h"
#include "support/manual_clock.h"
#include "support/screens.h"
#include "foundation/file_helpers.h"
#include "shell/alert_overlay.h"
#include "shell/overlay_surface.h"
#include "workbench/workbench_cards.h"
#include "workbench/workbench_fixture.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace tressel::test {
namespace {

using std::chrono::milliseconds;

// The folder dialog of the setup's folder step.
class FolderDialog : public FilePickerPort {
public:
    explicit FolderDialog(QString folder) : folder_(std::move(folder)) {}
    QCoro::Task<std::optional<Picked>> pickSingle() override { co_return std::nullopt; }
    QCoro::Task<QList<Picked>> pickMultiple() override { co_return QList<Picked>{}; }
    QCoro::Task<std::optional<QString>> pickDirectory(std::optional<QString>) override { co_return folder_; }

private:
    QString folder_;
};

QString focusName() {
    QWidget* w = QApplication::focusWidget();
    return w ? w->objectName() : QStringLiteral("(none)");
}

class HomeFocus : public WorkbenchTest {
protected:
    HomeFocus() { motion::setFadeClock(motion::FadeClock::manual); }
    ~HomeFocus() override { motion::setFadeClock(motion::FadeClock::instant); }
};

// "Finish setup" pressed from the keyboard: the workbench comes in with the
// focus on the drop pad (Space opens the file dialog, not the footer's
// About); the file chosen there opens the Quick Duzi form with the cursor in
// its address field, so the address typed at once lands there.
TEST_F(HomeFocus, FinishingSetupFocusesThePadAndAChosenFileTheAddressField) {
    AuthService& s = *h.service;
    const QString email = QStringLiteral("ann@corp.example");
    ASSERT_TRUE(await(s.login(email, QStringLiteral("correct horse 1"), true)).success);
    ASSERT_TRUE(await(s.verify(email, h.verificationCode(email))));
    ASSERT_TRUE(std::holds_alternative<PinAccepted>(await(s.handlePin(email, QStringLiteral("4821")))));
    ASSERT_TRUE(await(s.eulaAccept(false)));
    ASSERT_TRUE(s.requiresDirectory());
    QDir().mkpath(h.chosenFolder());
    const auto folderDialog = std::make_shared<FilePickerService>(std::make_shared<FolderDialog>(h.chosenFolder()));

    RoutePages pages;
    pages.login = [this, folderDialog](LoginViewMode mode, std::optional<QString> token) -> QWidget* {
        LoginView::Dependencies d;
        d.auth = h.service.get();
        d.clock = h.clock;
        d.filePicker = folderDialog;
        return new LoginView(mode, std::move(token), d);
    };
    pages.main = [this]() -> QWidget* { return new MainView(dependencies()); };
    std::unique_ptr<AppVersionShell> shell;  // goes after the router, and takes its host along
    AppRouter router(pages, AppRouter::Sources{h.service.get(), [] { return false; }});
    shell = std::make_unique<AppVersionShell>(router.host(), quietFooterSources());
    shell->resize(1100, 800);
    shell->show();
    QApplication::setActiveWindow(shell.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(shell.get()));
    router.go(QStringLiteral("/"));
    settleFades();
    ASSERT_EQ(router.currentPath(), QStringLiteral("/directory-selection"));
    ASSERT_TRUE(spinUntil([] { return focusName() == QStringLiteral("directory_select_button"); }))
        << focusName().toStdString();
    keyAtFocus(Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] {
        auto* finish = router.currentPage()->findChild<QPushButton*>(QStringLiteral("directory_finish_button"));
        return finish && finish->isEnabled();
    }));
    settleFades();
    for (int i = 0; i < 6 && focusName() != QStringLiteral("directory_finish_button"); ++i) {
        keyAtFocus(Qt::Key_Tab);
    }
    ASSERT_EQ(focusName(), QStringLiteral("directory_finish_button"));

    QStringList seen;
    QObject watcher;  // goes before `seen`: the window's teardown moves the focus too
    QObject::connect(qApp, &QApplication::focusChanged, &watcher, [&seen](QWidget*, QWidget* now) {
        seen << (now ? now->objectName() : QStringLiteral("(none)"));
    });
    keyAtFocus(Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] {
        settleFades();
        auto* view = qobject_cast<MainView*>(router.currentPage());
        return view && !view->state().isLoading && focusName() == QStringLiteral("file_select_button");
    })) << focusName().toStdString() << " after " << seen.join(u',').toStdString();
    saveAtWindowSizes(shell.get(), QStringLiteral("home_focus_after_setup"));
    seen.clear();

    const QString doc = file(QStringLiteral("notes.txt"));
    writeFile(QStringLiteral("notes.txt"), "notes");
    picker->single = Picked{QStringLiteral("notes.txt"), doc, std::nullopt};
    picker->multiple = {*picker->single};
    keyAtFocus(Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] { return focusName() == QStringLiteral("permission_principal_input"); }))
        << focusName().toStdString() << " after " << seen.join(u',').toStdString();
    settleFades();
    EXPECT_FALSE(seen.contains(QStringLiteral("app_footer_about"))) << seen.join(u',').toStdString();
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("bob@example.org"));
    auto* address = router.currentPage()->findChild<QLineEdit*>(QStringLiteral("permission_principal_input"));
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->text(), QStringLiteral("bob@example.org"));
    saveAtWindowSizes(shell.get(), QStringLiteral("quick_duzi_focus_after_pick"));
}

// The window as Qt sees it without a window manager: no window is active,
// keys still arrive and go to the control the window keeps the focus on.
// It stays so throughout: the platform drops the request to activate it,
// and the time after which Qt would be told it is active (once a card has
// given the keys back) passes on a clock of the test's own that never moves.
// On the system clock it would pass whenever a round takes longer than that,
// and Qt, activating a window with the keyboard nowhere, would hand the keys
// to its first control.
class InactiveWindowKeys : public WorkbenchTest {
protected:
    InactiveWindowKeys() { setDialogWindowReturn({activationClock, [](QWidget*) {}, milliseconds(150)}); }
    ~InactiveWindowKeys() override { setDialogWindowReturn({}); }

    std::shared_ptr<ManualClock> activationClock = std::make_shared<ManualClock>();

    void key(QWidget* window, Qt::Key k) {
        QTest::keyClick(window->windowHandle(), k);
        QApplication::processEvents();
    }
    void type(QWidget* window, const QString& text) {
        for (const QChar c : text) {
            QTest::keyClick(window->windowHandle(), c.toLatin1());
        }
        QApplication::processEvents();
    }
    static QString keeper(QWidget* window) {
        QWidget* w = window->focusWidget();
        return w ? w->objectName() : QStringLiteral("(none)");
    }
    static int cardsShown(QWidget* window) {
        int shown = 0;
        for (OverlaySurface* s : window->findChildren<OverlaySurface*>()) {
            shown += !s->isClosed() && s->isVisible();
        }
        return shown;
    }
};

// File after file, chosen from the pad or with the keyboard nowhere (Ctrl+O
// from the menu), the form's address field has the keys, so an address typed
// at once lands there; of two refusals in a row the second takes the first
// one's place (one card, with the keys; the first is gone, not left below),
// and Escape closes it; the keys then go back to where they were before the
// first card; an emptied selection gives them to the pad.
TEST_F(InactiveWindowKeys, EveryChosenFileGivesTheAddressFieldTheKeys) {
    signIn();
    auto view = showView();
    QWidget* window = view->window();
    QApplication::setActiveWindow(nullptr);
    QApplication::processEvents();
    const QString doc = writeFile(QStringLiteral("notes.txt"), "notes");
    picker->single = Picked{QStringLiteral("notes.txt"), doc, std::nullopt};
    picker->multiple = {*picker->single};
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(spinUntil([&] { return keeper(window) == QStringLiteral("file_select_button"); }))
            << keeper(window).toStdString();
        if (round % 2 == 0) {
            key(window, Qt::Key_Space);
        } else {
            window->focusWidget()->clearFocus();
            view->body()->handleFilePick(false);
        }
        ASSERT_TRUE(spinUntil([&] { return keeper(window) == QStringLiteral("permission_principal_input"); }))
            << keeper(window).toStdString();
        type(window, QStringLiteral("bob@example.org"));
        auto* address = view->findChild<QLineEdit*>(QStringLiteral("permission_principal_input"));
        ASSERT_NE(address, nullptr);
        EXPECT_EQ(address->text(), QStringLiteral("bob@example.org"));

        std::vector<QPointer<AlertOverlay>> cards;
        for (const char* name : {"first.fifo", "second.fifo"}) {
            cards.push_back(showCardOverWindow(view.get(), [name](std::function<void()> dismiss) {
                return AlertOverlay::error(notRegularFileTitle(), notRegularFileText(QString::fromLatin1(name)),
                                           std::move(dismiss));
            }));
            QApplication::processEvents();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(cardsShown(window), 1);
        EXPECT_TRUE(cards[0].isNull());  // replaced: gone, not left below
        ASSERT_FALSE(cards[1].isNull());
        EXPECT_TRUE(cards[1]->isVisible());
        EXPECT_TRUE(window->focusWidget() == cards[1] || cards[1]->isAncestorOf(window->focusWidget()))
            << keeper(window).toStdString();
        if (round == 0) {
            saveScreen(window, QStringLiteral("workbench_second_refusal_replaces_the_first"));
        }
        key(window, Qt::Key_Escape);
        EXPECT_EQ(cardsShown(window), 0);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(cards[1].isNull());
        EXPECT_EQ(keeper(window), QStringLiteral("permission_principal_input"));
        view->clearSelectedFiles();
        QApplication::processEvents();
    }
}

}  // namespace
}  // namespace tressel::test
