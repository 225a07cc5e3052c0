// The update prompt against the versions the local server publishes.
#include "api/tressel_api_client.h"
#include "foundation/env_config.h"
#include "services/version_check_service.h"
#include "shell/overlay_surface.h"
#include "shell/theme.h"
#include "shell/update_prompt.h"
#include "support/async.h"
#include "support/local_server.h"
#include "support/screens.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace tressel {
namespace {

// Takes the update prompt through its whole path: a record served by the local server passes
// through the API client and the version check, and the dialog that results is worked with mouse
// and keys in a shown window. Opening a page and leaving the application are replaced by a list
// and a counter, where the tests read the effects. The prompt's callbacks reach the fixture
// through `this`, so a prompt must not outlive it, and each further run replaces the server,
// client and checker under any earlier prompt. The address rule and the version text are tested
// without the fixture.
class UpdatePromptTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppTheme::apply(*qApp);
        // The size the page test returns to after its larger pictures.
        window.resize(760, 640);
        window.setProperty("surface", QStringLiteral("scaffold"));
        window.setAttribute(Qt::WA_StyledBackground);
        window.show();
    }

    // Publishes `record` for this platform and runs one check with the prompt.
    std::unique_ptr<UpdatePrompt> runWith(const QString& record) {
        // Built in order of need: the client takes its address from the started server, and the
        // checker is built on the client.
        server = std::make_unique<test::LocalServer>();
        test::LocalServer::Options options;
        // Both places are filled in one arg() call, so a percent sign followed by a digit inside
        // the record would be left as it is.
        options.configJson =
            QStringLiteral(R"({"app_versions": {"%1": %2}})").arg(TresselApiClient::platformName(), record);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this method
        // returns a pointer.
        EXPECT_TRUE(server->start(options)) << server->lastError().toStdString();
        api = std::make_unique<TresselApiClient>(server->apiUrl());
        // The baseline for every record in these tests: 1.0.0 build 7. The prompt gets the same
        // pair below, for the text it shows.
        checker = std::make_unique<VersionCheckService>(*api, VersionCheckService::Installed{"1.0.0", 7});
        UpdatePrompt::Sources s;
        s.check = [this] { return checker->checkForUpdate(); };
        s.context = [this] { return &window; };
        // The address is noted before the answer is given, so `opened` lists what the desktop was
        // asked to open, including pages it refused. `desktopOpens` is read at the call, so a test
        // can change it between two clicks.
        s.openUrl = [this](QUrl url) -> QCoro::Task<bool> {
            opened << url.toString();
            co_return desktopOpens;
        };
        // Counted instead of carried out, so the test process lives on and the prompt can still be
        // examined afterwards.
        s.exitApplication = [this] { ++exits; };
        s.installed = {QStringLiteral("1.0.0"), 7};
        auto prompt = std::make_unique<UpdatePrompt>(s);
        // The check is awaited to its end and the queued events are worked off, so callers can
        // look at the prompt at once.
        test::await(prompt->run());
        QApplication::processEvents();
        return prompt;
    }

    // Null when no such button exists, which is how a test shows that a button is absent.
    QPushButton* button(const char* key) { return window.findChild<QPushButton*>(QString::fromLatin1(key)); }
    QString label(const char* key) {
        // The placeholder keeps a missing label apart from one that exists with empty text.
        auto* l = window.findChild<QLabel*>(QString::fromLatin1(key));
        return l ? l->text() : QStringLiteral("<none>");
    }
    // A surface that is closed but not yet deleted counts as not open, so this can be asked
    // straight after a click.
    bool promptOpen(UpdatePrompt& p) { return p.surface() && !p.surface()->isClosed(); }

    // Members are destroyed in reverse order: the checker goes before the client it is built on,
    // the client before the server, and the window last.
    QWidget window;
    std::unique_ptr<test::LocalServer> server;
    std::unique_ptr<TresselApiClient> api;
    std::unique_ptr<VersionCheckService> checker;
    // Not emptied by runWith: a test that runs several prompts and compares this list has to clear
    // it between them.
    QStringList opened;
    int exits = 0;
    bool desktopOpens = true;
};

TEST(UpdateAddresses, HttpsOnlyOutsideTheLocalAndTestEnvironments) {
    // init() below changes settings shared by the whole process, so they are kept here and put
    // back after the loop. The loop uses EXPECT, so a failing row does not skip the restoring.
    const EnvSettings saved{EnvConfig::environment(), EnvConfig::environmentName(), EnvConfig::apiUrl(),
                            EnvConfig::portalUrl()};
    const struct {
        Environment env;
        const char* url;
        bool allowed;
    } cases[] = {
        {Environment::production, "https://tressel.example/download", true},
        {Environment::production, "http://tressel.example/download", false},
        {Environment::production, "file:///usr/bin/xterm", false},
        {Environment::production, "tresselapp://update", false},
        {Environment::production, "javascript:alert(1)", false},
        {Environment::production, "https:///no-host", false},
        {Environment::staging, "http://tressel.example/download", false},
        {Environment::test, "http://127.0.0.1:8080/download", true},
        {Environment::local, "http://localhost/download", true},
        {Environment::local, "ftp://localhost/download", false},
    };
    for (const auto& c : cases) {
        EnvConfig::init(c.env);
        EXPECT_EQ(updateAddressAllowed(QUrl(QString::fromLatin1(c.url))), c.allowed) << c.url;
    }
    EnvConfig::useSettingsForTesting(saved);
    EXPECT_EQ(installedVersionText({QStringLiteral("2.3.1"), 45}), QStringLiteral("2.3.1+45"));
    // The build number goes through an integer, so leading zeros would drop out: "007" would read
    // as 7.
    EXPECT_EQ(installedVersionText(), QStringLiteral(TRESSEL_VERSION "+") + QString::number(QStringLiteral(TRESSEL_BUILD_NUMBER).toLongLong()));
}

// The record carries both addresses, and the store page must win; comparing the whole list also
// shows that the download page was not opened as well.
TEST_F(UpdatePromptTest, OptionalUpdateOpensTheStoreOnlyAndCloses) {
    auto prompt = runWith(QStringLiteral(
        R"({"version": "1.4.0", "build_number": 40, "is_critical": false, "release_notes": "Faster sealing.\nNew receipts.",
            "store_url": "https://store.tressel.example/app", "download_url": "https://tressel.example/get"})"));
    ASSERT_TRUE(promptOpen(*prompt));
    EXPECT_EQ(label("update_title"), QStringLiteral("Update available"));
    EXPECT_EQ(label("update_badge"), QStringLiteral("VERSION 1.4.0"));
    EXPECT_EQ(label("update_installed_version"), QStringLiteral("1.0.0+7"));
    // In the raw string above, \n is a JSON escape; here it is a real line break, so the notes
    // must arrive decoded.
    EXPECT_EQ(label("update_release_notes"), QStringLiteral("Faster sealing.\nNew receipts."));
    EXPECT_EQ(label("critical_update_notice"), QStringLiteral("<none>"));
    ASSERT_NE(button("update_later_button"), nullptr);
    EXPECT_EQ(button("update_now_button")->text(), QStringLiteral("Update now"));
    test::saveScreen(&window, "update_prompt_optional");

    // More rebuilds of the root view: still one prompt.
    prompt->showIfNeeded();
    prompt->showIfNeeded();
    QApplication::processEvents();
    EXPECT_EQ(prompt->shownCount(), 1);

    QTest::mouseClick(button("update_now_button"), Qt::LeftButton);
    EXPECT_EQ(opened, QStringList{"https://store.tressel.example/app"});
    EXPECT_FALSE(promptOpen(*prompt));
}

// Build 1 is below the installed 7, yet the prompt appears: the higher version 2.0.0 decides. With
// no store address in the record, the download page is the one opened.
TEST_F(UpdatePromptTest, CriticalUpdateStaysAfterItsPageOpened) {
    auto prompt = runWith(QStringLiteral(
        R"({"version": "2.0.0", "build_number": 1, "is_critical": true, "release_notes": "",
            "download_url": "https://tressel.example/get"})"));
    ASSERT_TRUE(promptOpen(*prompt));
    EXPECT_EQ(label("update_title"), QStringLiteral("Update required"));
    EXPECT_EQ(label("update_badge"), QStringLiteral("REQUIRED"));
    EXPECT_EQ(label("critical_update_notice"), QStringLiteral("Critical updates cannot be postponed."));
    EXPECT_EQ(label("update_release_notes"), QStringLiteral("<none>"));  // empty notes: no area
    EXPECT_EQ(button("update_later_button"), nullptr);
    test::saveScreen(&window, "update_prompt_critical");

    // The back action is refused.
    QTest::keyClick(window.findChild<AppUpdateDialog*>(), Qt::Key_Escape);
    EXPECT_TRUE(promptOpen(*prompt));
    QTest::mouseClick(button("update_now_button"), Qt::LeftButton);
    EXPECT_EQ(opened, QStringList{"https://tressel.example/get"});
    EXPECT_TRUE(promptOpen(*prompt));
}

TEST_F(UpdatePromptTest, WithoutAnAddress) {
    const struct {
        bool critical;
        const char* label;
        int exits;
        bool staysOpen;
    } cases[] = {
        {true, "Exit Tressel", 1, true},  // ends the application
        {false, "OK", 0, false},          // only acknowledges: the prompt closes
    };
    for (const auto& c : cases) {
        // The fixture is shared by both rows, so the count of the first must not leak into the
        // second.
        exits = 0;
        auto prompt = runWith(QStringLiteral(R"({"version": "1.5.0", "build_number": 50, "is_critical": %1})")
                                  .arg(c.critical ? "true" : "false"));
        ASSERT_TRUE(promptOpen(*prompt));
        EXPECT_EQ(button("update_now_button")->text(), QString::fromLatin1(c.label));
        if (!c.critical) {
            test::saveScreen(&window, "update_prompt_optional_without_page");
        }
        QTest::mouseClick(button("update_now_button"), Qt::LeftButton);
        EXPECT_EQ(exits, c.exits);
        // The critical prompt is still there because exiting was only counted.
        EXPECT_EQ(promptOpen(*prompt), c.staysOpen);
        EXPECT_TRUE(opened.isEmpty());
        if (prompt->surface()) {
            prompt->surface()->close();
        }
        // Deletions that were posted are carried out now, as the test does not return to an event
        // loop between rows. A leftover dialog could otherwise be found by name in the next run.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(UpdatePromptTest, APageThatCannotBeOpenedKeepsThePrompt) {
    const struct {
        const char* record;
        bool desktopOpens;
        QStringList handedOver;
    } cases[] = {
        // The desktop refuses the store page; the download page is not tried instead.
        {R"({"version": "1.4.0", "build_number": 40, "is_critical": false,
             "store_url": "https://store.tressel.example/app", "download_url": "https://tressel.example/get"})",
         false, {"https://store.tressel.example/app"}},
        // An address that could start a local program is never handed over.
        {R"({"version": "1.4.0", "build_number": 40, "is_critical": false, "download_url": "file:///usr/bin/xterm"})",
         true, {}},
        {R"({"version": "1.4.0", "build_number": 40, "is_critical": true, "store_url": "tresselapp://install"})", true, {}},
    };
    const QString said = QStringLiteral("The update page could not be opened. Please try again.");
    int shot = 0;
    for (const auto& c : cases) {
        opened.clear();
        desktopOpens = c.desktopOpens;
        auto prompt = runWith(QString::fromLatin1(c.record));
        ASSERT_TRUE(promptOpen(*prompt));
        // Becomes null if the dialog is deleted, so it can be tested after the second click, which
        // may close the prompt.
        QPointer<AppUpdateDialog> dialog = window.findChild<AppUpdateDialog*>();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->errorText(), QString());
        QTest::mouseClick(button("update_now_button"), Qt::LeftButton);
        // The list differs by row, but the message does not: a page the desktop refused and an
        // address that was not handed over read the same to the user.
        EXPECT_EQ(opened, c.handedOver);
        EXPECT_EQ(dialog->errorText(), said);
        EXPECT_TRUE(promptOpen(*prompt));

        // Said on the card itself, in the error red on the card's paper: not
        // under the prompt's scrim.
        auto* line = window.findChild<QLabel*>(QStringLiteral("update_page_error"));
        ASSERT_NE(line, nullptr);
        auto* card = window.findChild<QWidget*>(QStringLiteral("app_update_card"));
        ASSERT_TRUE(card->isAncestorOf(line));
        ASSERT_TRUE(line->isVisible());
        // The label's corner is moved into the card's coordinates; its whole rectangle must lie
        // inside, so a line cut off at the card's edge fails.
        EXPECT_TRUE(card->rect().contains(QRect(line->mapTo(card, QPoint(0, 0)), line->size())));
        const QImage picture = window.grab().toImage();
        const QRect where(line->mapTo(&window, QPoint(0, 0)), line->size());
        // Each channel may differ by up to 40, which leaves room for softened glyph edges: 200
        // matches 240 but not 241.
        const auto near = [](QColor a, QRgb b) {
            const QColor c = QColor::fromRgba(b);
            return std::abs(a.red() - c.red()) <= 40 && std::abs(a.green() - c.green()) <= 40 &&
                   std::abs(a.blue() - c.blue()) <= 40;
        };
        int paper = 0;
        int ink = 0;
        // QRect's bottom() and right() are the last row and column inside the rectangle, hence <=.
        for (int y = where.top(); y <= where.bottom(); ++y) {
            for (int x = where.left(); x <= where.right(); ++x) {
                const QColor pixel = picture.pixelColor(x, y);
                paper += near(pixel, palette::paper) ? 1 : 0;
                ink += near(pixel, palette::error) ? 1 : 0;
            }
        }
        // Paper must fill more than half of the label: one of 300 by 20 has 6000 pixels and needs
        // over 3000. The ink limit is low because glyphs cover little of it.
        EXPECT_GT(paper, where.width() * where.height() / 2);
        EXPECT_GT(ink, 20);
        for (const QSize size : {QSize(1100, 800), QSize(1440, 900)}) {
            window.resize(size);
            QApplication::processEvents();
            test::saveScreen(&window, QStringLiteral("update_prompt_page_not_opened_%1_%2x%3")
                                          .arg(shot)
                                          .arg(size.width())
                                          .arg(size.height()));
        }
        window.resize(760, 640);
        ++shot;

        // The next press starts without it.
        desktopOpens = true;
        // The desktop now agrees, so the first row's page opens and its old message must be gone.
        // The other rows have an empty list and are left out below, as their address is refused
        // again.
        QTest::mouseClick(button("update_now_button"), Qt::LeftButton);
        if (dialog && !c.handedOver.isEmpty()) {
            EXPECT_EQ(dialog->errorText(), QString());
        }
        if (prompt->surface()) {
            prompt->surface()->close();
        }
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Both ways out must close the prompt without opening a page. Escape is sent to the dialog itself,
// as in the critical test, where it is refused.
TEST_F(UpdatePromptTest, LaterAndEscapeCloseAnOptionalPrompt) {
    for (bool escape : {false, true}) {
        auto prompt = runWith(QStringLiteral(
            R"({"version": "1.4.0", "build_number": 40, "is_critical": false, "download_url": "https://tressel.example/get"})"));
        ASSERT_TRUE(promptOpen(*prompt));
        if (escape) {
            QTest::keyClick(window.findChild<AppUpdateDialog*>(), Qt::Key_Escape);
        } else {
            QTest::mouseClick(button("update_later_button"), Qt::LeftButton);
        }
        EXPECT_FALSE(promptOpen(*prompt));
        EXPECT_TRUE(opened.isEmpty());
        // Removes the closed dialog before the next round searches the same window by type and
        // name.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(UpdatePromptTest, NothingNewOrNoWindowShowsNothing) {
    // Same version and build as installed: the critical flag alone does not bring up a prompt.
    auto upToDate = runWith(QStringLiteral(R"({"version": "1.0.0", "build_number": 7, "is_critical": true})"));
    EXPECT_EQ(upToDate->shownCount(), 0);

    // No root view when the prompt is due: no prompt for this start.
    server = std::make_unique<test::LocalServer>();
    test::LocalServer::Options options;
    // 3.0.0 is newer than the installed 1.0.0, so a count of zero below comes from the null
    // context and not from the check.
    options.configJson = QStringLiteral(R"({"app_versions": {"%1": {"version": "3.0.0", "build_number": 1}}})")
                             .arg(TresselApiClient::platformName());
    ASSERT_TRUE(server->start(options));
    api = std::make_unique<TresselApiClient>(server->apiUrl());
    checker = std::make_unique<VersionCheckService>(*api, VersionCheckService::Installed{"1.0.0", 7});
    // Filled by hand because runWith always offers the window as context.
    UpdatePrompt::Sources s;
    s.check = [this] { return checker->checkForUpdate(); };
    s.context = [] { return nullptr; };
    UpdatePrompt prompt(s);
    test::await(prompt.run());
    QApplication::processEvents();
    EXPECT_EQ(prompt.shownCount(), 0);
}

}  // namespace
}  // namespace tressel
