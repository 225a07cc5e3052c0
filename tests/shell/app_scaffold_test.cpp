// The workbench frame: header and account button, the open and close
// timeline of the settings panel on a clock moved by hand, Escape and back
// requests, the offline banner and the compact header.
#include "shell/account_identity.h"
#include "shell/frame_fixture.h"

#include "foundation/file_picker.h"
#include "services/file_state_service.h"

#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

namespace tressel {
namespace app_scaffold_tests {
namespace {

using namespace tressel::test;
using std::chrono::milliseconds;

// The part before "@" is split into pieces, and the first letters of the first and last piece are
// used: "mary-jo_smith" gives mary, jo, smith and so "MS". A single piece gives up to two letters,
// "ann" becoming "AN" and "a" just "A". Empty pieces do not count, so "john+" is "JO". Text
// without "@" is used whole, and when nothing is left the result is "TR".
TEST(AccountInitials, FollowTheLocalPartsPieces) {
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("mary-jo_smith@example.org"), QStringLiteral("MS")},
        {QStringLiteral("ann@example.org"), QStringLiteral("AN")},
        {QStringLiteral("a@example.org"), QStringLiteral("A")},
        {QStringLiteral("john+@example.org"), QStringLiteral("JO")},
        {QStringLiteral("first.last@example.org"), QStringLiteral("FL")},
        {QStringLiteral("  x y  @example.org"), QStringLiteral("XY")},
        {QStringLiteral("jo"), QStringLiteral("JO")},
        {QStringLiteral("Signed in"), QStringLiteral("SI")},
        {QStringLiteral("@example.org"), QStringLiteral("TR")},
        {QStringLiteral("   "), QStringLiteral("TR")},
        {QString(), QStringLiteral("TR")},
    };
    for (const auto& [email, initials] : cases) {
        EXPECT_EQ(accountInitials(email), initials) << email.toStdString();
    }
}

// The account button's accessible name tells what a press will do, so it changes with the panel.
// The brand button has two roles: it closes an open panel, and otherwise runs the home action,
// being disabled when there is neither.
TEST_F(FrameTest, SignedInHeaderShowsTheAccountAndItsLabels) {
    signIn();
    auto frame = makeFrame();
    auto* header = frame->findChild<QWidget*>(QStringLiteral("app_header"));
    ASSERT_NE(header, nullptr);
    EXPECT_TRUE(header->isVisible());
    auto* account = frame->findChild<QPushButton*>(QStringLiteral("app_account_button"));
    EXPECT_EQ(account->accessibleName(), QStringLiteral("Open Settings for ") + kFrameEmail);
    EXPECT_EQ(frame->findChild<QLabel*>(QStringLiteral("app_account_avatar"))->text(), QStringLiteral("MS"));
    EXPECT_GE(account->height(), 44);
    EXPECT_LE(account->width(), 280);
    // Without a home action the brand button is disabled.
    EXPECT_FALSE(frame->findChild<QPushButton*>(QStringLiteral("app_brand_button"))->isEnabled());
    saveScreen(frame.get(), QStringLiteral("frame_wide"));

    clickButton(*frame, "app_account_button");
    EXPECT_TRUE(frame->settingsOpen());
    EXPECT_EQ(account->accessibleName(), QStringLiteral("Close Settings"));
    // With the panel open the brand button closes it.
    auto* brand = frame->findChild<QPushButton*>(QStringLiteral("app_brand_button"));
    EXPECT_TRUE(brand->isEnabled());
    clickButton(*frame, "app_brand_button");
    EXPECT_FALSE(frame->settingsOpen());

    int homes = 0;
    frame->setOnHome([&] { ++homes; });
    // The panel is closed by now, so the button can only be enabled because of the home action
    // that was just set.
    EXPECT_TRUE(brand->isEnabled());
    clickButton(*frame, "app_brand_button");
    EXPECT_EQ(homes, 1);
}

TEST_F(FrameTest, SignedOutFrameHasNoHeaderAndThePageFillsTheSpace) {
    auto frame = makeFrame();
    EXPECT_FALSE(frame->findChild<QWidget*>(QStringLiteral("app_header"))->isVisible());
    EXPECT_FALSE(frame->findChild<QWidget*>(QStringLiteral("app_account_button"))->isVisible());
    auto* page = frame->findChild<QWidget*>(QStringLiteral("test_page"));
    // The page takes all the height below the menu bar, which proves that the hidden header leaves
    // no gap.
    EXPECT_EQ(page->height(), frame->height() - AppMenuBar::kHeight);
}

// Opening and closing run in phases of 180 ms. Opening fades the page out, then swaps it for the
// panel at 180 ms and moves the focus one frame later. Closing brings the page back on stage at
// 180 ms and removes the panel at 360 ms. The flags are read on both sides of these moments.
TEST_F(FrameTest, FullOpenAndCloseFollowTheTimeline) {
    signIn();
    auto frame = makeFrame();
    auto* account = frame->findChild<QPushButton*>(QStringLiteral("app_account_button"));
    clickButton(*frame, "app_account_button");
    // t = 0: page fading out, panel mounted but transparent.
    EXPECT_TRUE(frame->settingsMounted());
    EXPECT_FALSE(frame->settingsVisible());
    EXPECT_FALSE(frame->contentVisible());
    EXPECT_FALSE(frame->contentOffstage());
    // The page is disabled from the very start of the fade, so it takes no clicks or keys while it
    // is still partly on screen.
    EXPECT_FALSE(frame->findChild<QWidget*>(QStringLiteral("app_page_layer"))->isEnabled());

    // 179 ms and then 1 ms pin the swap to exactly 180 ms: one step earlier the page must still be
    // on stage.
    frameClock->advance(milliseconds(179));
    EXPECT_FALSE(frame->contentOffstage());
    frameClock->advance(milliseconds(1));
    EXPECT_TRUE(frame->contentOffstage());
    EXPECT_TRUE(frame->settingsVisible());
    frameClock->advance(milliseconds(0));  // the next frame
    QWidget* layer = frame->findChild<QWidget*>(QStringLiteral("app_settings_layer"));
    ASSERT_NE(layer, nullptr);
    // The focus may rest on the layer itself or on something inside it; both mean that the
    // keyboard has moved into the panel.
    EXPECT_TRUE(layer->isAncestorOf(frame->focusWidget()) || frame->focusWidget() == layer);
    saveScreen(frame.get(), QStringLiteral("frame_settings_open"));

    // Escape inside the panel closes it; the page stays off stage for one phase.
    QTest::keyClick(frame->focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(frame->settingsOpen());
    EXPECT_TRUE(frame->contentOffstage());
    // The focus leaves the panel at once on closing, but reaches the account button only after the
    // 180 ms phase and one more frame.
    EXPECT_FALSE(layer->isAncestorOf(frame->focusWidget()));
    frameClock->advance(milliseconds(180));
    EXPECT_FALSE(frame->contentOffstage());
    EXPECT_TRUE(frame->contentVisible());
    EXPECT_TRUE(frame->settingsMounted());
    frameClock->advance(milliseconds(0));
    EXPECT_EQ(frame->focusWidget(), account);
    // The second 180 ms bring the time since Escape to 360 ms, when the panel is taken down.
    frameClock->advance(milliseconds(180));
    EXPECT_FALSE(frame->settingsMounted());
}

// A picker that answers when told, as the file dialog does when the user
// picks.
class HeldPicker : public FilePickerPort {
public:
    QCoro::Task<std::optional<Picked>> pickSingle() override {
        ++asked;
        // The coroutine stays suspended here until the test starts the `released` timer. The call
        // has been counted by then, so a test can see that the picker was asked while no answer
        // exists yet.
        co_await qCoro(&released, &QTimer::timeout);
        co_return Picked{QStringLiteral("notes.txt"), QStringLiteral("/docs/notes.txt"), std::nullopt};
    }
    QCoro::Task<QList<Picked>> pickMultiple() override { co_return QList<Picked>{}; }
    QCoro::Task<std::optional<QString>> pickDirectory(std::optional<QString>) override { co_return std::nullopt; }

    int asked = 0;
    QTimer released;
};

// Ctrl+O acts on the screen the user sees: with the settings panel open it
// closes the panel first, and the keyboard goes to the page (not to the
// account button), where the form of the chosen file takes it.
TEST_F(FrameTest, CtrlOWithTheSettingsOpenClosesThePanelAndHandsTheKeysToThePage) {
    signIn();
    auto picker = std::make_shared<HeldPicker>();
    // With an interval of 0 a repeating timer would fire on every pass of the event loop; one
    // timeout is all the picker waits for.
    picker->released.setSingleShot(true);
    FileStateService files;
    AppScaffold::Dependencies d = frameDeps();
    d.menu.picker = picker;
    d.menu.files = &files;
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("test_page"));
    auto* column = new QVBoxLayout(page);
    auto* pad = new QPushButton(QStringLiteral("Choose a file"));
    pad->setObjectName(QStringLiteral("page_pad"));
    // The pad is the page's only control made to take the focus, and a mouse click cannot give it.
    // Finding the focus there later means that the frame passed the keyboard to the page.
    pad->setFocusPolicy(Qt::TabFocus);
    column->addWidget(pad);
    AppScaffold frame(page, d);
    frame.resize(1100, 720);
    frame.show();
    QApplication::setActiveWindow(&frame);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&frame));
    clickButton(frame, "app_account_button");
    // One full phase and one frame finish the opening, so the focus lies inside the panel when
    // Ctrl+O is pressed.
    frameClock->advance(milliseconds(180));
    frameClock->advance(milliseconds(0));
    ASSERT_TRUE(frame.settingsVisible());
    ASSERT_NE(frame.focusWidget(), nullptr);

    QTest::keyClick(frame.focusWidget(), Qt::Key_O, Qt::ControlModifier);
    QApplication::processEvents();
    // The picker is already waiting while the panel closes. The checks up to its release therefore
    // cover the time in which the file dialog would still be up.
    EXPECT_EQ(picker->asked, 1);
    EXPECT_FALSE(frame.settingsOpen());
    frameClock->advance(milliseconds(180));
    frameClock->advance(milliseconds(0));
    EXPECT_TRUE(frame.contentVisible());
    EXPECT_EQ(frame.focusWidget(), pad);  // the page's, not the account button
    // Lets the held picker answer on the next pass of the event loop, long after the panel began
    // to close; the chosen path must still arrive as the pending file.
    picker->released.start(0);
    ASSERT_TRUE(spinUntil([&] { return files.pendingFile().has_value(); }));
    EXPECT_EQ(files.pendingFile(), QStringLiteral("/docs/notes.txt"));
    // 180 ms of the close have already passed, so this goes well beyond the 360 ms after which the
    // panel is gone.
    frameClock->advance(milliseconds(360));
    EXPECT_FALSE(frame.settingsMounted());
    saveScreen(&frame, QStringLiteral("frame_after_ctrl_o_from_settings"));

    // Escape in the panel still hands the keys back to the account button.
    clickButton(frame, "app_account_button");
    frameClock->advance(milliseconds(180));
    frameClock->advance(milliseconds(0));
    QTest::keyClick(frame.focusWidget(), Qt::Key_Escape);
    frameClock->advance(milliseconds(180));
    frameClock->advance(milliseconds(0));
    EXPECT_EQ(frame.focusWidget(), frame.findChild<QPushButton*>(QStringLiteral("app_account_button")));
}

// The second press comes at 100 ms, before the swap at 180 ms. The page never went off stage, so
// it returns immediately and the account button has the focus one frame later.
TEST_F(FrameTest, SecondPressWithinOnePhaseBringsThePageStraightBack) {
    signIn();
    auto frame = makeFrame();
    auto* account = frame->findChild<QPushButton*>(QStringLiteral("app_account_button"));
    clickButton(*frame, "app_account_button");
    frameClock->advance(milliseconds(100));
    clickButton(*frame, "app_account_button");
    EXPECT_FALSE(frame->settingsOpen());
    EXPECT_TRUE(frame->contentVisible());
    EXPECT_FALSE(frame->contentOffstage());
    frameClock->advance(milliseconds(0));
    EXPECT_EQ(frame->focusWidget(), account);
    // The abandoned opening's timer does nothing; the panel leaves 360 ms after the close.
    frameClock->advance(milliseconds(180));
    EXPECT_FALSE(frame->contentOffstage());
    EXPECT_TRUE(frame->settingsMounted());
    frameClock->advance(milliseconds(179));
    EXPECT_TRUE(frame->settingsMounted());
    frameClock->advance(milliseconds(1));
    EXPECT_FALSE(frame->settingsMounted());
}

// requestBack returns true only when it had a panel to close. False leaves the request to the
// caller, as at the start, when nothing is open.
TEST_F(FrameTest, BackRequestClosesAnOpenPanelAndIsLeftAloneOtherwise) {
    signIn();
    reducedMotion = true;
    auto frame = makeFrame();
    EXPECT_FALSE(frame->requestBack());
    frame->openSettings();
    frameClock->advance(milliseconds(120));
    EXPECT_TRUE(frame->settingsVisible());
    EXPECT_TRUE(frame->requestBack());
    EXPECT_FALSE(frame->settingsOpen());
    // Reduced motion: every phase lasts 120 ms.
    frameClock->advance(milliseconds(120));
    frameClock->advance(milliseconds(120));
    EXPECT_FALSE(frame->settingsMounted());
    // Looks at every delay the clock was asked for, so a phase that kept the normal 180 ms would
    // show up here. Besides 120 ms only the zero delay of a next frame and the settings view's own
    // loading notice are allowed.
    for (milliseconds d : frameClock->startedDelays()) {
        EXPECT_TRUE(d == milliseconds(120) || d == milliseconds(0) || d == SettingsView::kLoadingNoticeDelay)
            << d.count();
    }
}

TEST_F(FrameTest, OfflineBannerComesAndGoesWithConnectivity) {
    signIn();
    auto frame = makeFrame();
    auto* banner = frame->findChild<QLabel*>(QStringLiteral("app_connectivity_banner"));
    EXPECT_FALSE(banner->isVisible());
    connectivity.setOnline(false);
    // No events are processed between the switch and this check, so the banner has to follow the
    // connectivity signal directly.
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->text(), QStringLiteral("No internet connection"));
    EXPECT_LT(banner->y(), frame->menuBar()->y());
    saveScreen(frame.get(), QStringLiteral("frame_offline"));
    connectivity.setOnline(true);
    EXPECT_FALSE(banner->isVisible());
}

// 768 is the last width with the full header of 56 pixels, and 767 the first with the compact one
// of 48. The same frame is resized, so the change has to happen live.
TEST_F(FrameTest, HeaderTurnsCompactBelow768) {
    signIn();
    auto frame = makeFrame({768, 600});
    auto* header = frame->findChild<QWidget*>(QStringLiteral("app_header"));
    EXPECT_FALSE(frame->compact());
    EXPECT_EQ(header->height(), 56);
    frame->resize(767, 600);
    QApplication::processEvents();
    EXPECT_TRUE(frame->compact());
    EXPECT_EQ(header->height(), 48);
    saveScreen(frame.get(), QStringLiteral("frame_compact"));
}

}  // namespace
}  // namespace app_scaffold_tests
}  // namespace tressel
