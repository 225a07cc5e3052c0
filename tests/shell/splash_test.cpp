// The runner's window: the splash page it paints before the application is
// loaded, the work it runs after that first frame, and the hand-over of the
// painted page to the root view.
#include "shell/root_view.h"
#include "shell/splash.h"
#include "shell/theme.h"
#include "support/async.h"
#include "support/screens.h"

#include <QLabel>
#include <QPointer>

#include <gtest/gtest.h>

namespace tressel {
namespace splash_tests {
namespace {

using namespace tressel::test;

class SplashWindowTest : public ::testing::Test {
protected:
    SplashWindowTest() { AppTheme::apply(*qApp); }
};

TEST_F(SplashWindowTest, WorkAfterTheFirstFrameRunsOnceAfterItsPaint) {
    TresselWindow window;
    int runs = 0;
    runAfterFirstPaint(&window, [&runs] { ++runs; });
    QApplication::processEvents();
    EXPECT_EQ(runs, 0);  // not shown, not painted

    window.show();
    ASSERT_TRUE(spinUntil([&runs] { return runs > 0; }));
    EXPECT_EQ(runs, 1);
    window.repaint();
    QApplication::processEvents();
    EXPECT_EQ(runs, 1);
}

TEST_F(SplashWindowTest, TheRootViewTakesThePaintedSplashAndItStaysOnScreen) {
    TresselWindow window;
    EXPECT_EQ(window.objectName(), QStringLiteral("tressel_main_window"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tressel"));
    window.show();
    window.repaint();
    QWidget* page = window.splashPage();
    ASSERT_NE(page, nullptr);
    QWidget* splash = page->findChild<QWidget*>(QStringLiteral("splash"));
    ASSERT_NE(splash, nullptr);
    ASSERT_TRUE(splash->isVisible());
    const QSize size = window.size();

    TresselApp::Services services;
    services.splashPage = page;
    services.pages.login = [](LoginViewMode, std::optional<QString>) -> QWidget* { return new QLabel("sign-in"); };
    auto* root = new TresselApp(services, &window);
    window.setContent(root);
    // Within the same turn of the event loop: no frame can show a window
    // without the splash.
    EXPECT_EQ(root->splash(), splash);
    EXPECT_TRUE(splash->isVisible());
    EXPECT_TRUE(root->isVisible());
    EXPECT_EQ(window.splashPage(), nullptr);
    EXPECT_EQ(window.findChildren<QWidget*>(QStringLiteral("splash")).size(), 1);
    EXPECT_EQ(window.findChildren<AppVersionFooter*>().size(), 1);
    QApplication::processEvents();
    EXPECT_EQ(window.size(), size);
    EXPECT_EQ(root->geometry(), window.rect());
    saveScreen(&window, QStringLiteral("window_splash_in_root_view"));
}

TEST_F(SplashWindowTest, AnyOtherContentReplacesTheSplash) {
    TresselWindow window;
    window.show();
    QPointer<QWidget> page = window.splashPage();
    auto* content = new QLabel(QStringLiteral("content"));
    window.setContent(content);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(page.isNull());
    EXPECT_TRUE(content->isVisible());
    EXPECT_EQ(window.splashPage(), nullptr);
}

}  // namespace
}  // namespace splash_tests
}  // namespace tressel
