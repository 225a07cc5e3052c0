// The relay-address banner above the workbench: no space while its flag is
// off, its texts, the address as plain selectable text, scrolling inside its
// height limit, and "Dismiss".
#include "workbench_fixture.h"

#include "shell/motion.h"

#include "workbench/hide_my_email_banner.h"

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

namespace tressel::test {
namespace {

// Drives the relay banner through the real sign-in service and measures it inside a shown
// workbench. A test signs in, shows the view, and only then raises the flag, so the banner has to
// react to a change while on screen. Geometry is read after pending events have run, because the
// layout settles there. One test covers texts and dismissal at the default size, the other a
// window too small for the whole text.
class BannerTest : public WorkbenchTest {
protected:
    // Marks the signed-in record as a relay address and raises the flag as
    // a fresh sign-in does.
    void raiseRelayBanner() {
        AuthJson record = *h.service->userRecord();
        // The user's fields may sit under "user" or at the top level. The reference points into
        // the record, so the mark set through it is part of what the service processes next.
        AuthJson& user = record.contains("user") && record["user"].is_object() ? record["user"] : record;
        user["apple_private_relay"] = true;
        ASSERT_TRUE(await(h.service->processAuthUserData(record)));
        h.service->completeFreshSignIn();
        ASSERT_TRUE(h.service->showHideMyEmailBanner());
    }
};

TEST_F(BannerTest, TakesNoSpaceWhileOffAndShowsTheRelayAddressWhenOn) {
    signIn(QStringLiteral("x7k2p9q4r1@privaterelay.appleid.com"));
    auto view = showView();
    HideMyEmailBanner* banner = view->banner();
    auto* screens = view->screens();
    ASSERT_NE(screens, nullptr);
    EXPECT_FALSE(banner->isVisible());
    // A top of 0 means the screens start at the very edge of their parent, with no strip kept free
    // for the hidden banner.
    EXPECT_EQ(screens->geometry().top(), 0);

    raiseRelayBanner();
    QApplication::processEvents();
    EXPECT_TRUE(banner->isVisible());
    EXPECT_GT(screens->geometry().top(), 0);
    EXPECT_EQ(banner->findChild<QLabel*>(QStringLiteral("hide_my_email_heading"))->text(),
              QStringLiteral("You’re anonymous here, even to us."));
    QStringList texts;
    // The two sentences are looked up by text among all labels, so they may move to another label
    // without breaking the test.
    for (QLabel* label : banner->findChildren<QLabel*>()) {
        texts << label->text();
    }
    for (const QString& expected :
         {QStringLiteral("You signed in with Apple using Hide My Email, so Tressel never sees your real email address."),
          QStringLiteral("To open files using this account, the Baker must add this email address as an Opener:")}) {
        EXPECT_TRUE(texts.contains(expected)) << expected.toStdString();
    }
    auto* audit = banner->findChild<QLabel*>(QStringLiteral("hide_my_email_audit"));
    EXPECT_TRUE(audit->text().contains(QStringLiteral("<b>DO</b>")));
    auto* address = banner->findChild<QLabel*>(QStringLiteral("hide_my_email_address"));
    EXPECT_EQ(address->text(), QStringLiteral("x7k2p9q4r1@privaterelay.appleid.com"));
    // Plain text keeps Qt from reading anything in the address as markup.
    EXPECT_EQ(address->textFormat(), Qt::PlainText);
    EXPECT_TRUE(address->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_LE(banner->height(), static_cast<int>(view->height() * 0.4));
    // The limit is four tenths of the content's height, cut to a whole pixel: a height of 333
    // would give 133.
    EXPECT_EQ(banner->maxHeight(),
              static_cast<int>(view->findChild<QWidget*>(QStringLiteral("main_view_content"))->height() * 0.4));
    saveScreen(view.get(), QStringLiteral("workbench_relay_banner"));

    // Dismiss: at least 32 x 32, clears the flag, the banner is gone at once.
    QToolButton* dismiss = banner->dismissButton();
    EXPECT_EQ(dismiss->toolTip(), "Dismiss");
    EXPECT_GE(dismiss->width(), 32);
    EXPECT_GE(dismiss->height(), 32);
    QTest::mouseClick(dismiss, Qt::LeftButton);
    EXPECT_FALSE(h.service->showHideMyEmailBanner());
    EXPECT_FALSE(banner->isVisible());
    // The flag and the visibility change within the click itself, but the screens move up only
    // once the layout has run.
    QApplication::processEvents();
    EXPECT_EQ(screens->geometry().top(), 0);
}

TEST_F(BannerTest, LongTextScrollsInsideAtMostFourTenthsOfTheHeight) {
    signIn(QStringLiteral("relay@privaterelay.appleid.com"));
    auto view = showView(dependencies(), QSize(420, 360));
    raiseRelayBanner();
    QApplication::processEvents();
    HideMyEmailBanner* banner = view->banner();
    ASSERT_TRUE(banner->isVisible());
    // Four tenths of the height the frame leaves to the screen's content.
    auto* content = view->findChild<QWidget*>(QStringLiteral("main_view_content"));
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(banner->maxHeight(), static_cast<int>(content->height() * 0.4));
    EXPECT_LE(banner->height(), banner->maxHeight());
    // A maximum above 0 proves that the text is taller than its viewport; without that, scrolling
    // to the end below would move nothing.
    EXPECT_GT(banner->scrollArea()->verticalScrollBar()->maximum(), 0);
    // The dismiss button stays in place, inside the banner.
    QToolButton* dismiss = banner->dismissButton();
    EXPECT_TRUE(dismiss->isVisible());
    // The button's corner is mapped into the banner's coordinates, since its own position is
    // relative to its direct parent.
    EXPECT_TRUE(banner->rect().contains(QRect(dismiss->mapTo(banner, QPoint(0, 0)), dismiss->size())));
    // At the far end of the scroll range, a button lying inside the scrolled text would have moved
    // with it.
    banner->scrollArea()->verticalScrollBar()->setValue(banner->scrollArea()->verticalScrollBar()->maximum());
    EXPECT_TRUE(banner->rect().contains(QRect(dismiss->mapTo(banner, QPoint(0, 0)), dismiss->size())));
    saveScreen(view.get(), QStringLiteral("workbench_relay_banner_scrolling"));
}

}  // namespace
}  // namespace tressel::test
