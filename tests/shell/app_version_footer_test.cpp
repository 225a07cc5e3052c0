// The version footer: the version text, the environment chip, the switch
// between one row and a stacked column, the links and their failure
// message, and the footer under the splash and the routed pages.
#include "shell/app_version_footer.h"
#include "shell/root_view.h"
#include "shell/theme.h"
#include "support/async.h"
#include "support/manual_clock.h"
#include "support/screens.h"

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace tressel {
namespace app_version_footer_tests {
namespace {

using namespace tressel::test;

// Builds real footers over replaced sources. The members below steer what those sources answer and
// record which addresses were asked for.
class FooterTest : public ::testing::Test {
protected:
    FooterTest() { AppTheme::apply(*qApp); }

    // The environment is copied into its function, so each footer keeps its own. The other two
    // read the fixture's members when they run, so changing `versionFails` or `opens` also affects
    // footers that already exist.
    FooterSources sources(Environment environment) {
        FooterSources s;
        s.environment = [environment] { return environment; };
        s.version = [this]() -> QCoro::Task<InstalledVersion> {
            if (versionFails) {
                // The exception surfaces where the footer awaits the version, which must then fall
                // back to its "Version unavailable" text.
                throw std::runtime_error("no version resource");
            }
            co_return installed;
        };
        s.openLink = [this](QUrl url) -> QCoro::Task<bool> {
            // Recorded before the answer is given, so a refused address is listed as well.
            opened << url;
            co_return opens;
        };
        return s;
    }

    std::unique_ptr<AppVersionFooter> show(Environment environment, int width) {
        auto footer = std::make_unique<AppVersionFooter>(sources(environment));
        footer->resize(width, 80);
        footer->show();
        // Gives the layout and the version task a turn before a test reads positions or text.
        QApplication::processEvents();
        return footer;
    }

    InstalledVersion installed{QStringLiteral("1.4.2"), QStringLiteral("87")};
    bool versionFails = false;
    bool opens = true;
    QList<QUrl> opened;
};

// Both parts are trimmed before they are judged blank: " 1.4.2 " with a build of two spaces gives
// "v1.4.2", without the separator. If both are blank, or if the version source throws, the text is
// "Version unavailable".
TEST_F(FooterTest, VersionTextLeavesOutBlankParts) {
    const std::pair<InstalledVersion, QString> cases[] = {
        {{QStringLiteral("1.4.2"), QStringLiteral("87")}, QStringLiteral("v1.4.2 · build 87")},
        {{QStringLiteral(" 1.4.2 "), QStringLiteral("  ")}, QStringLiteral("v1.4.2")},
        {{QString(), QStringLiteral("87")}, QStringLiteral("build 87")},
        {{QStringLiteral("   "), QString()}, QStringLiteral("Version unavailable")},
    };
    for (const auto& [version, text] : cases) {
        EXPECT_EQ(AppVersionFooter::composeVersion(version), text) << version.version.toStdString();
    }
    auto footer = show(Environment::production, 1000);
    EXPECT_EQ(footer->versionText(), QStringLiteral("v1.4.2 · build 87"));
    versionFails = true;
    auto failing = show(Environment::production, 1000);
    EXPECT_EQ(failing->versionText(), QStringLiteral("Version unavailable"));
}

// Staging is shown as "stage", and the environments with an empty text here must show no chip at
// all.
TEST_F(FooterTest, ChipNamesOnlyDevelopmentAndStaging) {
    const std::pair<Environment, QString> cases[] = {
        {Environment::development, QStringLiteral("development")},
        {Environment::staging, QStringLiteral("stage")},
        {Environment::production, QString()},
        {Environment::test, QString()},
        {Environment::local, QString()},
    };
    for (const auto& [environment, chip] : cases) {
        // 600 and 1200 lie on either side of the 860 limit, so the chip is checked in the stacked
        // layout and in the single row.
        for (int width : {600, 1200}) {
            auto footer = show(environment, width);
            auto* label = footer->findChild<QLabel*>(QStringLiteral("app_environment_indicator"));
            // A hidden label counts as empty text whatever it still holds, so one comparison
            // covers both "not shown" and "shown with this name".
            EXPECT_EQ(label->isVisible() ? label->text() : QString(), chip) << width;
            if (!chip.isEmpty()) {
                EXPECT_EQ(label->accessibleName(), chip + QStringLiteral(" environment"));
            }
        }
    }
}

TEST_F(FooterTest, OneRowFrom860AndStackedBelow) {
    auto footer = show(Environment::staging, 860);
    auto* version = footer->findChild<QLabel*>(QStringLiteral("app_version_text"));
    auto* links = footer->findChild<QWidget*>(QStringLiteral("app_footer_links"));
    EXPECT_FALSE(footer->isStacked());
    // The version has to start at or after the right edge of the links, so the two do not overlap
    // in the row.
    EXPECT_GT(version->x(), links->x() + links->width() - 1);
    saveScreen(footer.get(), QStringLiteral("footer_wide_with_chip"));
    // One pixel below the limit turns the same footer into a column, and the greater height gives
    // that column room. The version then lies under the links.
    footer->resize(859, 140);
    QApplication::processEvents();
    EXPECT_TRUE(footer->isStacked());
    EXPECT_GT(version->y(), links->y());
    auto narrow = show(Environment::production, 320);
    narrow->resize(320, narrow->sizeHint().height());
    saveScreen(narrow.get(), QStringLiteral("footer_narrow"));
}

TEST_F(FooterTest, LinksOpenTheirAddressesAndAFailureIsReported) {
    auto clock = std::make_shared<ManualClock>();
    QWidget host;
    host.resize(1000, 400);
    MessageArea area(clock, &host);
    // Declared after the host, so it is destroyed first and takes itself off the host's children;
    // the host then does not delete it a second time.
    auto footer = std::make_unique<AppVersionFooter>(sources(Environment::production), &host);
    footer->resize(1000, 60);
    host.show();
    QApplication::processEvents();
    const QStringList keys = {QStringLiteral("app_footer_about"), QStringLiteral("app_footer_privacy_policy"),
                              QStringLiteral("app_footer_terms_of_service"), QStringLiteral("app_footer_contact")};
    for (const QString& key : keys) {
        auto* button = footer->findChild<QPushButton*>(key);
        ASSERT_NE(button, nullptr) << key.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        QApplication::processEvents();
    }
    // Stops the test before the entries are read by index. They stand in the order of the clicks,
    // which is the order of `keys`.
    ASSERT_EQ(opened.size(), 4);
    EXPECT_EQ(opened[0], publicLinks::site());
    EXPECT_TRUE(opened[1].path().endsWith(QStringLiteral("/privacy-policy.html")));
    EXPECT_TRUE(opened[2].path().endsWith(QStringLiteral("/terms-of-service.html")));
    EXPECT_EQ(opened[3].scheme(), QStringLiteral("mailto"));
    EXPECT_TRUE(area.currentText().isEmpty());

    opens = false;
    QTest::mouseClick(footer->findChild<QPushButton*>(QStringLiteral("app_footer_contact")), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(area.currentText(), QStringLiteral("Contact could not be opened."));
    // The old message is cleared and the opener made to work again, so the next message can only
    // come from the call below.
    area.dismiss();
    opens = true;
    // A space in the host name makes the address invalid, so this must be reported even though the
    // opener would accept anything.
    await(footer->openLink(QStringLiteral("About"), QStringLiteral("http://exa mple.org/")));
    EXPECT_EQ(area.currentText(), QStringLiteral("About could not be opened."));
}

TEST_F(FooterTest, SplashAndRoutedPagesStandAboveAFooter) {
    TresselApp::Services services;
    services.footer = sources(Environment::development);
    services.pages.main = [] { return new QLabel(QStringLiteral("home")); };
    services.pages.login = [](LoginViewMode, std::optional<QString>) -> QWidget* { return new QLabel(QStringLiteral("sign-in")); };
    TresselApp app(services);
    app.resize(1000, 700);
    app.show();
    QApplication::processEvents();
    // The splash sits in a shell that carries its own footer, so the version is visible while the
    // application is still starting.
    ASSERT_NE(qobject_cast<AppVersionShell*>(app.splash()->parentWidget()), nullptr);
    EXPECT_TRUE(app.splash()->parentWidget()->findChild<AppVersionFooter*>()->isVisible());
    saveScreen(&app, QStringLiteral("footer_under_splash"));
    // The routed pages get their shell once the application is ready.
    EXPECT_EQ(app.findChildren<AppVersionFooter*>().size(), 1);
    app.start();
    // Starting runs in the background. The result of the wait is not used here, so the check that
    // follows is what stops the test if the application never gets ready.
    test::spinUntil([&] { return app.isReady(); });
    ASSERT_TRUE(app.isReady());
    // The splash's footer still exists beside the new one under the routed pages, which makes two.
    EXPECT_EQ(app.findChildren<AppVersionFooter*>().size(), 2);
    ASSERT_NE(qobject_cast<AppVersionShell*>(app.router()->host()->parentWidget()), nullptr);
    EXPECT_TRUE(app.router()->host()->parentWidget()->findChild<AppVersionFooter*>()->isVisible());
}

}  // namespace
}  // namespace app_version_footer_tests
}  // namespace tressel
