// The tray icon adapter: its menu drives the tray service; the icon itself
// is only checked where the desktop has a tray.
#include "shell/system_tray_icon.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

namespace tressel {
namespace {

// Gives one icon to a tray service, then works through the icon's menu. Only the first checks
// branch on whether the desktop has a tray; both branches reach the same three-entry menu, so the
// rest runs either way.
TEST(SystemTrayIcon, MenuItemsReachTheServiceAndATraylessDesktopLeavesItUninitialised) {
    SystemTrayService service;
    auto icon = std::make_shared<SystemTrayIcon>(service);
    service.initialize(icon);
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        EXPECT_FALSE(service.isInitialized());
        // Set by hand on this branch, because the service stayed uninitialised. The entry with the
        // empty texts comes out as the separator at index 1.
        icon->setMenu({{"show_window", "Show Tressel"}, {"", "", false}, {"quit", "Quit"}});
    } else {
        ASSERT_TRUE(service.isInitialized());
        EXPECT_TRUE(icon->icon()->isVisible());
        EXPECT_FALSE(icon->icon()->icon().isNull());
        EXPECT_EQ(icon->icon()->toolTip(), "Tressel - Secure File Encryption");
    }
    const QList<QAction*> actions = icon->menu()->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), "Show Tressel");
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), "Quit");
    EXPECT_EQ(icon->icon()->contextMenu(), icon->menu());

    int shown = 0;
    int quits = 0;
    service.setShowWindowAction([&] { ++shown; });
    service.setQuitAction([&] { ++quits; });
    actions[0]->trigger();
    actions[2]->trigger();
    emit icon->icon()->activated(QSystemTrayIcon::Trigger);
    // One from the menu entry and one from the activation emitted above.
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace tressel
