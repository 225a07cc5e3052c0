// The settings panel: loading and its late notice, the working folder rows
// and their per-action generations, the cover switch's rollback, the links,
// the e-mail fallbacks and sign-out (against the local server, ending on the
// sign-in route).
#include "foundation/desktop_launcher.h"
#include "shell/app_router.h"
#include "shell/barrier_dialog.h"
#include "shell/frame_fixture.h"
#include "shell/settings_view.h"
#include "support/signal_gate.h"

#include <QAbstractButton>
#include <QLabel>
#include <QStackedWidget>

#include <qcoro/qcorosignal.h>

#include <deque>

namespace tressel {
namespace settings_view_tests {
namespace {

using namespace tressel::test;
using std::chrono::milliseconds;

// An answer the test releases when it wants: every wait ends at the next open().
class Gate {
public:
    // An open() that happens while nothing waits is not remembered, so a test must start the
    // waiting call before it opens the gate.
    QCoro::Task<void> wait() { co_await qCoro(&signal_, &test::SignalGate::opened); }
    // Processing events here lets the resumed coroutine and whatever it queued run before the
    // test's next expectation.
    void open() {
        signal_.open();
        QApplication::processEvents();
    }

private:
    test::SignalGate signal_;
};

// Builds panels whose ports are answered from the fields below. The lambdas capture the fixture,
// so a field changed after a panel exists still affects the next call to its port. The e-mail is
// different: args() reads frameEmail once, so a test must set it before making the panel.
class SettingsTest : public FrameTest {
protected:
    // Ports over an in-memory preference map, recording what they are asked.
    SettingsView::Args args() {
        SettingsView::Args a;
        a.onClose = [this] { ++closes; };
        a.onSignOut = [this]() -> QCoro::Task<void> {
            ++signOuts;
            co_return;
        };
        // Keeps the values in call order, so a test can tell a change from a change followed by
        // its rollback.
        a.onWrapBakesInPdfChanged = [this](bool wrap) -> QCoro::Task<void> {
            wrapCalls << wrap;
            co_return;
        };
        a.showDuziDefaults = true;
        a.email = frameEmail;
        a.auth = h.service.get();
        a.clock = frameClock;
        // Answers at once in place of the dialog; the dialog itself is tested separately through
        // askSignOut().
        a.confirmSignOut = [this](QWidget*) -> QCoro::Task<bool> { co_return confirmAnswer; };
        // The gate comes before the failure check, so a test can hold a read and still decide how
        // it ends. An unknown key gives a null string, the same as a preference that was never
        // stored.
        a.ports.readPreference = [this](QString key) -> QCoro::Task<QString> {
            if (readGate) {
                co_await readGate->wait();
            }
            if (readFails) {
                throw std::runtime_error("store locked");
            }
            co_return prefs.value(key);
        };
        // Each failing write uses up one failure and leaves the map untouched. With a count of 1
        // the first write throws and the next succeeds, which is how a successful rollback is set
        // up.
        a.ports.writePreference = [this](QString key, QString value) -> QCoro::Task<void> {
            if (writeFailures > 0) {
                --writeFailures;
                throw std::runtime_error("disk full");
            }
            prefs.insert(key, value);
            co_return;
        };
        // Looks at the real disk, so a test chooses between success and failure by creating the
        // sub-folder or leaving it out. Only successful opens are recorded.
        a.ports.openFolder = [this](QString path) -> QCoro::Task<void> {
            if (!QDir(path).exists()) {
                throw std::runtime_error("Directory does not exist");
            }
            openedFolders << path;
            co_return;
        };
        // Each call gets a gate of its own, stored in call order, so a test can finish overlapping
        // runs in any order. The coroutine's own shared pointer keeps the gate alive while it
        // waits. Nothing is stored here: the test puts the chosen folder into prefs before it
        // opens the gate.
        a.ports.selectNewFolder = [this]() -> QCoro::Task<void> {
            auto gate = std::make_shared<Gate>();
            selectGates.push_back(gate);
            co_await gate->wait();
        };
        // Failure is reported by the returned false, not by an exception as in the folder port.
        a.ports.launchExternal = [this](QUrl url) -> QCoro::Task<bool> {
            launched << url;
            co_return launcherWorks;
        };
        return a;
    }

    // Processing events lets the load run to its end, so with no read gate the returned panel has
    // already finished loading.
    std::unique_ptr<SettingsView> makePanel(SettingsView::Args a) {
        auto panel = std::make_unique<SettingsView>(std::move(a));
        panel->resize(900, 1100);
        panel->show();
        QApplication::processEvents();
        return panel;
    }
    std::unique_ptr<SettingsView> makePanel() { return makePanel(args()); }

    // A missing label and a hidden one both give an empty string, so an empty result means "no
    // such text is shown". isHidden() looks at the label's own state only, not at that of its
    // parents.
    static QString labelText(QWidget& root, const QString& key) {
        auto* label = root.findChild<QLabel*>(key);
        return label && !label->isHidden() ? label->text() : QString();
    }
    // The assertion leaves only this helper, not the calling test, which goes on after a missing
    // button has been reported.
    static void press(QWidget& root, const QString& key) {
        auto* b = root.findChild<QAbstractButton*>(key);
        ASSERT_NE(b, nullptr) << key.toStdString();
        QTest::mouseClick(b, Qt::LeftButton);
        QApplication::processEvents();
    }

    QHash<QString, QString> prefs;
    std::shared_ptr<Gate> readGate;
    bool readFails = false;
    // How many of the coming writes fail; counted down by the write port.
    int writeFailures = 0;
    std::deque<std::shared_ptr<Gate>> selectGates;
    // No value and a blank value are different inputs, and the fallback test uses both.
    std::optional<QString> frameEmail = QStringLiteral("first.last@example.org");
    bool confirmAnswer = true;
    int closes = 0;
    int signOuts = 0;
    QList<bool> wrapCalls;
};

TEST_F(SettingsTest, StoredCoverPreferenceSetsTheSwitch) {
    const std::pair<QString, bool> cases[] = {
        {QStringLiteral("raw"), false},
        {QStringLiteral("wrapped"), true},
        {QString(), true},
        {QStringLiteral("RAW"), true},
    };
    for (const auto& [stored, on] : cases) {
        // The preference is stored before the panel is made because loading reads it. Only the
        // exact text "raw" switches the cover off; an empty value and "RAW" leave it on.
        prefs.insert(QStringLiteral("wrapped_files_output_preference"), stored);
        auto panel = makePanel();
        EXPECT_EQ(panel->wrapBakesInPdf(), on) << stored.toStdString();
        auto* toggle = panel->findChild<QAbstractButton*>(QStringLiteral("settings_wrapper_default_switch"));
        EXPECT_EQ(toggle->isChecked(), on);
        EXPECT_TRUE(toggle->isEnabled());
    }
}

TEST_F(SettingsTest, WithoutAWorkingFolderTheRowsSaySoAndShowRefuses) {
    auto panel = makePanel();
    EXPECT_FALSE(panel->loading());
    // Index 1 is the second label in the row, so this depends on the order in which the row
    // creates its labels.
    EXPECT_EQ(panel->findChild<QWidget*>(QStringLiteral("settings_row_Default Tressel folder"))
                  ->findChildren<QLabel*>()[1]->toolTip(),
              QStringLiteral("Not configured"));
    EXPECT_EQ(panel->findChild<QWidget*>(QStringLiteral("settings_row_Baked files"))->findChildren<QLabel*>()[1]->toolTip(),
              QStringLiteral("Configure a default Tressel folder first"));
    // The refusal must not reach the folder port: openedFolders is later expected to hold exactly
    // one path, from the press on "Opened files".
    press(*panel, QStringLiteral("settings_open_baked"));
    EXPECT_EQ(labelText(*panel, QStringLiteral("settings_row_error_Baked files")),
              QStringLiteral("Choose a default Tressel folder first."));
    EXPECT_TRUE(labelText(*panel, QStringLiteral("settings_row_error_Opened files")).isEmpty());
    EXPECT_EQ(panel->findChild<QAbstractButton*>(QStringLiteral("settings_open_baked"))->accessibleName(),
              QStringLiteral("Show Baked files"));

    // A stored folder whose sub-folder is missing cannot be opened; an existing one opens.
    const QString working = h.dir.filePath(QStringLiteral("work/Tressel"));
    // "opened" and "baked" exist while "received" does not, which makes one row fail and the
    // others succeed. The preference changes after the panel has loaded, so the presses work only
    // if each action reads the stored folder again.
    QDir().mkpath(working + QStringLiteral("/opened"));
    QDir().mkpath(working + QStringLiteral("/baked"));
    prefs.insert(QStringLiteral("tressel_directory"), working);
    press(*panel, QStringLiteral("settings_open_received"));
    EXPECT_EQ(labelText(*panel, QStringLiteral("settings_row_error_Received files")),
              QStringLiteral("Tressel could not open the received folder."));
    press(*panel, QStringLiteral("settings_open_opened"));
    EXPECT_EQ(openedFolders, QStringList{working + QStringLiteral("/opened")});
    EXPECT_TRUE(labelText(*panel, QStringLiteral("settings_row_error_Opened files")).isEmpty());
    // A new run clears its own error only.
    press(*panel, QStringLiteral("settings_open_baked"));
    EXPECT_TRUE(labelText(*panel, QStringLiteral("settings_row_error_Baked files")).isEmpty());
    EXPECT_FALSE(labelText(*panel, QStringLiteral("settings_row_error_Received files")).isEmpty());
    panel->resize(480, 1100);
    saveScreen(panel.get(), QStringLiteral("settings_inline_errors"));
}

TEST_F(SettingsTest, LoadingNoticeAppearsOnlyAfter150Milliseconds) {
    // Holds the load at its first read, so the panel stays in its loading state while the test
    // moves the clock by hand.
    readGate = std::make_shared<Gate>();
    auto panel = makePanel();
    EXPECT_TRUE(panel->loading());
    EXPECT_FALSE(panel->findChild<QAbstractButton*>(QStringLiteral("settings_change_directory"))->isEnabled());
    EXPECT_FALSE(panel->findChild<QAbstractButton*>(QStringLiteral("settings_wrapper_default_switch"))->isEnabled());
    // 149 ms is one short of the limit; one more makes 150, at which the notice must already show.
    frameClock->advance(milliseconds(149));
    EXPECT_FALSE(panel->showsLoadingNotice());
    frameClock->advance(milliseconds(1));
    EXPECT_TRUE(panel->showsLoadingNotice());
    EXPECT_EQ(labelText(*panel, QStringLiteral("settings_loading_notice")), QStringLiteral("Loading settings…"));
    // One open() has to end the load. A read started afterwards would wait at the same gate, and
    // loading() would still be true.
    readGate->open();
    EXPECT_FALSE(panel->loading());
    EXPECT_FALSE(panel->showsLoadingNotice());
    EXPECT_TRUE(panel->findChild<QAbstractButton*>(QStringLiteral("settings_change_directory"))->isEnabled());

    // A quick load never shows it.
    readGate.reset();
    auto quick = makePanel();
    // 200 ms is past the 150 ms limit, so a timer left running after the load would be caught
    // here.
    frameClock->advance(milliseconds(200));
    EXPECT_FALSE(quick->showsLoadingNotice());

    // A failed read must end the loading state too, leaving an error in place of the notice.
    readFails = true;
    auto failing = makePanel();
    EXPECT_EQ(labelText(*failing, QStringLiteral("settings_load_error")),
              QStringLiteral("Tressel could not load all settings. Try reopening Settings."));
    EXPECT_FALSE(failing->loading());
}

TEST_F(SettingsTest, OnlyTheNewestChangeOfTheFolderWrites) {
    auto panel = makePanel();
    // Both presses come before either answer, so two runs overlap and the second is the newest.
    press(*panel, QStringLiteral("settings_change_directory"));
    press(*panel, QStringLiteral("settings_change_directory"));
    ASSERT_EQ(selectGates.size(), 2u);
    // The panel reads the preference again once the selection returns, so the value has to be in
    // place before the gate opens.
    prefs.insert(QStringLiteral("tressel_directory"), QStringLiteral("/second/Tressel"));
    selectGates[1]->open();
    EXPECT_EQ(panel->directory(), QStringLiteral("/second/Tressel"));
    // The older run now finishes last. If it were allowed to apply what it reads, directory()
    // would change to "/first/Tressel"; its outdated generation must keep the second value.
    prefs.insert(QStringLiteral("tressel_directory"), QStringLiteral("/first/Tressel"));
    selectGates[0]->open();
    EXPECT_EQ(panel->directory(), QStringLiteral("/second/Tressel"));

    // A failing re-read of the newest run shows the folder error; an older one stays silent.
    press(*panel, QStringLiteral("settings_change_directory"));
    // Set only after the press, so the run gets as far as waiting for the selection and fails on
    // the read that follows.
    readFails = true;
    selectGates[2]->open();
    EXPECT_EQ(panel->actionError(QStringLiteral("directory")), QStringLiteral("Tressel could not change the default folder."));
}

TEST_F(SettingsTest, FailingSaveOfTheCoverSwitchRollsBack) {
    struct Case {
        int failures;
        QString error;
        QString stored;
    };
    // With no failure "raw" is stored. With one, saving "raw" throws and the rollback stores
    // "wrapped". With two, the rollback throws as well, so nothing is stored, and the message says
    // the state could not be confirmed instead of saying it was not changed.
    const Case cases[] = {
        {0, QString(), QStringLiteral("raw")},
        {1, QStringLiteral("The duzi default was not changed. Try again."), QStringLiteral("wrapped")},
        {2, QStringLiteral("Tressel could not confirm the duzi default. Reopen Settings."), QString()},
    };
    for (const Case& c : cases) {
        // An empty store makes every panel start with the cover on, so the press below always
        // switches it off. It also lets the last case prove that neither write got through.
        prefs.clear();
        wrapCalls.clear();
        auto panel = makePanel();
        writeFailures = c.failures;
        press(*panel, QStringLiteral("settings_wrapper_default_switch"));
        // Switched off; a failed save puts it back on.
        EXPECT_EQ(panel->wrapBakesInPdf(), c.failures != 0) << c.failures;
        EXPECT_EQ(panel->actionError(QStringLiteral("wrapper")), c.error);
        EXPECT_EQ(prefs.value(QStringLiteral("wrapped_files_output_preference")), c.stored);
        // The callback hears the new value first. After a failed save it hears true again, even
        // when storing the rollback fails too.
        const QList<bool> calls = c.failures == 0 ? QList<bool>{false} : QList<bool>{false, true};
        EXPECT_EQ(wrapCalls, calls);
        // The switch must be usable again after every outcome, including a double failure.
        EXPECT_TRUE(panel->findChild<QAbstractButton*>(QStringLiteral("settings_wrapper_default_switch"))->isEnabled());
    }
}

TEST_F(SettingsTest, LinksOpenTheirAddressesAndReportFailuresUnderThemselves) {
    const QString portal = EnvConfig::portalUrl();
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("settings_link_how-to"), publicLinks::sitePage(QStringLiteral("/howto-duzi.html")).toString()},
        {QStringLiteral("settings_link_faq"), publicLinks::sitePage(QStringLiteral("/faq.html")).toString()},
        {QStringLiteral("settings_link_email-help"), publicLinks::supportMail().toString()},
        {QStringLiteral("settings_link_user-portal"), portal + QStringLiteral("/login?callback=/account")},
        {QStringLiteral("settings_link_change-pin"), portal + QStringLiteral("/login?callback=/account")},
        {QStringLiteral("settings_link_delete-account"), portal + QStringLiteral("/login?callback=/account/delete")},
        {QStringLiteral("settings_link_privacy"), publicLinks::sitePage(QStringLiteral("/privacy-policy.html")).toString()},
        {QStringLiteral("settings_link_terms"), publicLinks::sitePage(QStringLiteral("/terms-of-service.html")).toString()},
    };
    auto panel = makePanel();
    for (const auto& [key, address] : cases) {
        // Emptied for each link, so a size of 1 means that this press opened one address and no
        // more.
        launched.clear();
        press(*panel, key);
        ASSERT_EQ(launched.size(), 1) << key.toStdString();
        EXPECT_EQ(launched[0].toString(), address) << key.toStdString();
    }
    // Checked on the encoded form, because toString() may show the space decoded. Mail programs
    // can show a plus sign literally, so the space has to be "%20".
    EXPECT_TRUE(QString::fromLatin1(publicLinks::supportMail().toEncoded()).endsWith(QStringLiteral("?subject=Tressel%20Help")));
    // The port reads this flag on each call, so the panel already on screen starts failing. The
    // error must stay under its own link, which is why another link is checked as well.
    launcherWorks = false;
    press(*panel, QStringLiteral("settings_link_faq"));
    EXPECT_EQ(labelText(*panel, QStringLiteral("settings_link_error_FAQ ↗")), QStringLiteral("Tressel could not open that link."));
    EXPECT_TRUE(labelText(*panel, QStringLiteral("settings_link_error_Privacy Policy ↗")).isEmpty());
}

TEST_F(SettingsTest, ShownEmailFallsBackStepByStep) {
    struct Case {
        std::optional<QString> frame;
        QString username;
        QString shown;
        QString initials;
    };
    const Case cases[] = {
        {QStringLiteral("  j@example.org "), QString(), QStringLiteral("j@example.org"), QStringLiteral("J")},
        {QStringLiteral("   "), QStringLiteral("stored@example.org"), QStringLiteral("stored@example.org"), QStringLiteral("ST")},
        {std::nullopt, QStringLiteral(" jo@example.org"), QStringLiteral("jo@example.org"), QStringLiteral("JO")},
        {std::nullopt, QStringLiteral("   "), QStringLiteral("Signed in"), QStringLiteral("SI")},
    };
    for (const Case& c : cases) {
        frameEmail = c.frame;
        prefs.insert(QStringLiteral("username"), c.username);
        auto panel = makePanel();
        EXPECT_EQ(panel->shownEmail(), c.shown);
        EXPECT_EQ(panel->findChild<QLabel*>(QStringLiteral("settings_account_initials"))->text(), c.initials);
    }
    // Signed in, the service's address comes before the stored user name.
    signIn();
    frameEmail.reset();
    auto panel = makePanel();
    EXPECT_EQ(panel->shownEmail(), kFrameEmail);
}

TEST_F(SettingsTest, WithoutDuziDefaultsTheSectionIsAbsent) {
    auto a = args();
    a.showDuziDefaults = false;
    auto panel = makePanel(std::move(a));
    // The switch still exists when the section is off; it is only not shown. It may be hidden
    // itself or through a parent, and isHidden() sees only the first, so isVisibleTo() covers the
    // second.
    EXPECT_TRUE(panel->findChild<QWidget*>(QStringLiteral("settings_wrapper_default_switch"))->isHidden() ||
                !panel->findChild<QWidget*>(QStringLiteral("settings_wrapper_default_switch"))->isVisibleTo(panel.get()));
    // Showing the section works on the live panel, without making a new one.
    panel->setShowDuziDefaults(true);
    EXPECT_TRUE(panel->findChild<QWidget*>(QStringLiteral("settings_wrapper_default_switch"))->isVisibleTo(panel.get()));
    saveScreen(panel.get(), QStringLiteral("settings_loaded"));
}

TEST_F(SettingsTest, SignOutAsksFirstAndReportsAFailure) {
    // A declined confirmation must call neither callback; an accepted one signs out and then
    // closes the panel, once each.
    confirmAnswer = false;
    auto panel = makePanel();
    press(*panel, QStringLiteral("settings_sign_out"));
    EXPECT_EQ(signOuts, 0);
    EXPECT_EQ(closes, 0);
    confirmAnswer = true;
    press(*panel, QStringLiteral("settings_sign_out"));
    EXPECT_EQ(signOuts, 1);
    EXPECT_EQ(closes, 1);

    auto a = args();
    // With no co_await or co_return in it this is an ordinary function, so it throws during the
    // call itself, before any task exists. The panel must catch that as well as a failure while
    // awaiting.
    a.onSignOut = []() -> QCoro::Task<void> { throw std::runtime_error("server gone"); };
    auto failing = makePanel(std::move(a));
    press(*failing, QStringLiteral("settings_sign_out"));
    EXPECT_EQ(labelText(*failing, QStringLiteral("settings_link_error_Sign out")),
              QStringLiteral("Tressel could not sign out. You are still signed in."));
}

TEST_F(SettingsTest, SignOutDialogAnswersWithItsButtons) {
    auto panel = makePanel();
    struct Case {
        const char* button;  // none: Escape
        bool answer;
    };
    const Case cases[] = {{"settings_cancel_sign_out", false}, {"settings_confirm_sign_out", true}, {nullptr, false}};
    for (const Case& c : cases) {
        std::optional<bool> answer;
        // Kept in a named variable because the coroutine reaches its captures through the lambda
        // object; a temporary would be gone before the dialog is answered.
        auto ask = [&]() -> QCoro::Task<void> { answer = co_await SettingsView::askSignOut(panel.get()); };
        auto running = ask();
        // Gives the dialog the chance to appear before topmost() looks for it.
        QApplication::processEvents();
        BarrierDialog* dialog = BarrierDialog::topmost(panel.get());
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->titleLabel()->text(), QStringLiteral("Sign out of Tressel?"));
        if (c.button && c.answer) {
            saveScreen(panel.get(), QStringLiteral("settings_sign_out_dialog"));
        }
        if (c.button) {
            press(*dialog, QString::fromLatin1(c.button));
        } else {
            QTest::keyClick(dialog, Qt::Key_Escape);
        }
        // The answer may arrive only after further events. Asserting here also stops the test
        // before it reads an empty optional.
        ASSERT_TRUE(spinUntil([&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, c.answer) << (c.button ? c.button : "Escape");
    }
}

TEST_F(SettingsTest, SigningOutFromThePanelEndsOnTheSignInRoute) {
    // Signed in before the first navigation; otherwise the guard would send "/" to "/login" and no
    // frame would be built.
    signIn();
    RoutePages pages;
    pages.login = [](LoginViewMode, std::optional<QString>) -> QWidget* { return new QLabel(QStringLiteral("sign-in")); };
    // The real frame is used, with only the confirmation answered in advance, so the press travels
    // through the panel, the frame and the service to the router.
    pages.main = [&]() -> QWidget* {
        AppScaffold::Dependencies d = frameDeps();
        d.confirmSignOut = [](QWidget*) -> QCoro::Task<bool> { co_return true; };
        return new AppScaffold(new QLabel(QStringLiteral("home")), d);
    };
    AppRouter router(pages, AppRouter::Sources{h.service.get(), [] { return false; }});
    router.host()->resize(1000, 760);
    router.host()->show();
    router.go(QStringLiteral("/"));
    ASSERT_EQ(router.currentPath(), QStringLiteral("/"));
    auto* frame = qobject_cast<AppScaffold*>(router.currentPage());
    ASSERT_NE(frame, nullptr);
    frame->openSettings();
    frameClock->advance(milliseconds(180));
    ASSERT_NE(frame->settings(), nullptr);
    press(*frame->settings(), QStringLiteral("settings_sign_out"));
    // Nothing here navigates after the press: the router has to react to the session ending by
    // itself. The sign-out goes through the local server, so the test spins until the route
    // changes. The frame is not used after this, since the router may have replaced its page.
    ASSERT_TRUE(spinUntil([&] { return router.currentPath() == QStringLiteral("/login"); }));
    EXPECT_FALSE(h.service->isAuthenticated());
}

}  // namespace
}  // namespace settings_view_tests
}  // namespace tressel
