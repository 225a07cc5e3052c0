// The sign-in screen against the real local server: e-mail first, then the
// password; registration with the server's strength check; maintenance
// while the server is down and the offline panel without connectivity.
#include "signin/auth_components.h"
#include "signin/signin_fixture.h"
#include "support/keyboard_steps.h"

#include <QScrollArea>
#include <QScrollBar>

namespace tressel {
namespace sign_in_screen_tests {
namespace {

using namespace tressel::test;

// All lower case on purpose for the tests: the first one types the address with capitals and
// blanks and still has to reach this account.
const QString kEmail = QStringLiteral("ada@example.org");
// Serves both as the password of the prepared account and as the one the strength check calls
// strong, so changing it affects the sign-in and the registration tests alike.
const QString kPassword = QStringLiteral("correct horse 1");

// The whole way in: address, password, PIN, home. Each step is awaited through the view's own
// state, because the answers come from a real server.
TEST_F(SignInScreen, ExistingAccountSignsInByEmailThenPasswordAndLandsHome) {
    setUpFinishedAccount(kEmail, kPassword);
    auto view = makeView();
    EXPECT_EQ(view->mode(), LoginViewMode::login);
    saveScreen(view.get(), QStringLiteral("signin_email"));

    EXPECT_EQ(button(*view, "login_submit_button")->text(), QStringLiteral("Next"));
    type(*view, "auth_email_field", QStringLiteral("  Ada@Example.org "));
    click(*view, "login_submit_button");
    ASSERT_TRUE(spinUntil([&] { return view->discoveryState() == LoginView::DiscoveryState::password; }));
    EXPECT_EQ(find<QLabel>(*view, "auth_identity_email")->text(), QStringLiteral("Ada@Example.org"));
    EXPECT_EQ(button(*view, "login_submit_button")->text(), QStringLiteral("Log in"));
    EXPECT_FALSE(button(*view, "login_submit_button")->isEnabled());  // no password yet
    type(*view, "auth_password_field", kPassword);
    saveScreen(view.get(), QStringLiteral("signin_password"));
    click(*view, "login_submit_button");
    // Signing out ended the PIN lease: the PIN comes next.
    ASSERT_TRUE(spinUntil([&] { return view->mode() == LoginViewMode::pinReAuth; }));
    // The right password alone must not leave the screen; the navigation comes only after the PIN.
    EXPECT_TRUE(navigations.isEmpty());
    typeDigits(*view, "pin_input_field", QStringLiteral("4821"));
    ASSERT_TRUE(spinUntil([&] { return !navigations.isEmpty(); }));
    EXPECT_EQ(navigations, QStringList{QStringLiteral("/")});
    EXPECT_TRUE(h.service->isAuthenticated());
    EXPECT_EQ(h.pref("username"), QStringLiteral("Ada@Example.org"));
}

TEST_F(SignInScreen, WrongPasswordShowsTheRefusalWithoutQuotes) {
    setUpFinishedAccount(kEmail, kPassword);
    auto view = makeView();
    type(*view, "auth_email_field", kEmail);
    click(*view, "login_submit_button");
    ASSERT_TRUE(spinUntil([&] { return view->discoveryState() == LoginView::DiscoveryState::password; }));
    type(*view, "auth_password_field", QStringLiteral("not the password"));
    QWidget* form = find<QWidget>(*view, "login_form");
    // Both positions are taken before the password is sent and in the view's coordinates, so they
    // can be compared with those after the refusal.
    const QPoint submitAt = button(*view, "login_submit_button")->mapTo(view.get(), QPoint());
    const QPoint formAt = form->mapTo(view.get(), QPoint());
    click(*view, "login_submit_button");
    // The refusal stands under the password it concerns, in room kept for it:
    // nothing of the form moves.
    auto* said = find<QLabel>(*view, "auth_password_field_error");
    // The label is already there and merely hidden, so the wait is for its visibility and not for
    // its existence.
    ASSERT_TRUE(spinUntil([&] { return said->isVisible(); }));
    EXPECT_EQ(said->text(), QStringLiteral("Incorrect email or password"));
    // The refusal belongs to the field alone; the message for the whole form stays empty.
    EXPECT_FALSE(view->flowMessage().has_value());
    EXPECT_FALSE(view->busy());
    // Gives the layouts a chance to run before measuring, or a shift still pending would go
    // unnoticed.
    QApplication::processEvents();
    EXPECT_EQ(button(*view, "login_submit_button")->mapTo(view.get(), QPoint()), submitAt);
    EXPECT_EQ(form->mapTo(view.get(), QPoint()), formAt);
    EXPECT_TRUE(navigations.isEmpty());
    saveScreen(view.get(), QStringLiteral("signin_refused"));
}

TEST_F(SignInScreen, EmailRulesAndChangeResetTheDiscovery) {
    auto view = makeView();
    // The refused addresses lack an at sign, a name, a domain or a dot in the domain, or have a
    // blank inside. The last one has blanks only at its ends and passes. It has to stay last,
    // since the checks after the loop need its discovery.
    const std::pair<const char*, bool> cases[] = {
        {"plain", false}, {"@example.org", false}, {"ada@", false}, {"ada@example", false},
        {"ada@exa mple.org", false}, {" Ada@Example.org ", true},
    };
    for (const auto& [text, valid] : cases) {
        setText(*view, "auth_email_field", QString::fromLatin1(text));
        click(*view, "login_submit_button");
        auto* error = find<QLabel>(*view, "auth_email_field_error");
        EXPECT_EQ(error->isVisible(), !valid) << text;
        if (!valid) {
            EXPECT_EQ(error->text(), QStringLiteral("Enter a valid email address"));
        }
        // Returns at once for a refused address, which never starts a discovery. For the valid one
        // it waits for the answer, and the ASSERT below judges the outcome.
        spinUntil([&] { return view->discoveryState() != LoginView::DiscoveryState::discovering; });
    }
    // No account was set up in this test, so an unknown address is led to the password step as
    // well.
    ASSERT_TRUE(spinUntil([&] { return view->discoveryState() == LoginView::DiscoveryState::password; }));
    // "Change" goes back to the e-mail step and keeps the address.
    click(*view, "auth_change_email_button");
    EXPECT_EQ(view->discoveryState(), LoginView::DiscoveryState::email);
    // The field keeps exactly what was typed, outer blanks included, although the address was
    // accepted without them.
    EXPECT_EQ(find<QLineEdit>(*view, "auth_email_field")->text(), QStringLiteral(" Ada@Example.org "));
}

// Keys go where the keyboard focus is, as from a real keyboard: every
// keystroke rebuilds the form, and the field being typed in keeps the focus
// (in both modes, and after switching between them).
TEST_F(SignInScreen, TheFieldBeingTypedInKeepsTheKeyboardFocus) {
    auto view = makeView();
    // QApplication::focusWidget() names a widget only while a window of the application is active,
    // so the typing below depends on this.
    QApplication::setActiveWindow(view.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    // Asks for the focus anew before every character. If a keystroke moved the focus, the rest
    // would go elsewhere and the text compared at the end would be short. The ASSERT leaves only
    // the lambda, not the test.
    const auto typeAtFocus = [](const QString& text) {
        for (const QChar c : text) {
            QWidget* target = QApplication::focusWidget();
            ASSERT_NE(target, nullptr);
            QTest::keyClick(target, c.toLatin1());
            QApplication::processEvents();
        }
    };
    // The second round runs in the mode reached by the toggle, on the same view, so a focus lost
    // through switching is caught too.
    for (const bool toggle : {false, true}) {
        if (toggle) {
            click(*view, "auth_mode_toggle_button");
            QApplication::processEvents();
        }
        QLineEdit* email = find<QLineEdit>(*view, "auth_email_field");
        ASSERT_NE(email, nullptr);
        email->clear();
        QTest::mouseClick(email, Qt::LeftButton);
        typeAtFocus(QStringLiteral("ada@example.org"));
        // Looked up again, because the field found before typing need not be the one the form
        // shows now.
        email = find<QLineEdit>(*view, "auth_email_field");
        EXPECT_EQ(email->text(), QStringLiteral("ada@example.org")) << "toggled " << toggle;
        EXPECT_EQ(QApplication::focusWidget(), email) << "toggled " << toggle;
    }
}

TEST_F(SignInScreen, LateDiscoveryAnswerForAnEditedAddressChangesNothing) {
    auto view = makeView();
    type(*view, "auth_email_field", kEmail);
    click(*view, "login_submit_button");
    // Checked right after the click, before any event is processed, so the answer cannot have been
    // handled yet and the edit below surely comes while it is pending.
    ASSERT_EQ(view->discoveryState(), LoginView::DiscoveryState::discovering);
    type(*view, "auth_email_field", QStringLiteral("x"), /*replace=*/false);  // while the answer is on its way
    EXPECT_EQ(view->discoveryState(), LoginView::DiscoveryState::email);
    QTest::qWait(0);
    // The request must have reached the server and its answer must get time to arrive. Without
    // this wait and the 200 ms after it, the last check could pass simply because there was
    // nothing to ignore yet.
    ASSERT_TRUE(h.server.waitForRequests(QStringLiteral("GET /api/v1/auth/discover"), 1));
    spinFor(200);
    EXPECT_EQ(view->discoveryState(), LoginView::DiscoveryState::email);
}

// Registration from the empty form to the PIN setup, with a breached password refused on the way.
// The steps build on each other: the confirmation typed for the breached password is still there
// when the strong one comes.
TEST_F(SignInScreen, NewAddressRegistersWithTheStrengthCheckAndReachesVerification) {
    auto view = makeView();
    QApplication::setActiveWindow(view.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    click(*view, "auth_mode_toggle_button");
    EXPECT_EQ(view->mode(), LoginViewMode::registration);
    // Each new step puts the cursor in its first field.
    EXPECT_TRUE(spinUntil([&] { return QApplication::focusWidget() == find<QLineEdit>(*view, "auth_email_field"); }));
    type(*view, "auth_email_field", QStringLiteral("grace@example.org"));
    click(*view, "register_submit_button");
    ASSERT_TRUE(spinUntil([&] { return view->discoveryState() == LoginView::DiscoveryState::password; }));

    // A breached password: the verdict and the breach count; never strong enough.
    type(*view, "auth_password_field", QStringLiteral("password123"));
    // No verdict has come yet, and until one does the password counts as not good enough.
    EXPECT_FALSE(button(*view, "register_submit_button")->isEnabled());
    // The strength check waits on the harness's clock, not on real time, so the verdict would not
    // come without moving it.
    h.clock->advanceSeconds(1);
    ASSERT_TRUE(spinUntil([&] { return view->findChild<QLabel*>(QStringLiteral("password_strength_verdict")); }));
    EXPECT_EQ(find<QLabel>(*view, "password_strength_verdict")->text(),
              QStringLiteral("FOUND IN THE BREACH CHECK · CHOOSE ANOTHER PASSWORD"));
    EXPECT_TRUE(find<QLabel>(*view, "password_breach_line")->text().startsWith(QStringLiteral("This password appears in ")));
    type(*view, "auth_password_confirm_field", QStringLiteral("password123"));
    // The confirmation agrees now, so it is the verdict that keeps the button disabled.
    EXPECT_FALSE(button(*view, "register_submit_button")->isEnabled());
    saveScreen(view.get(), QStringLiteral("register_breached_password"));

    // A strong one; the confirmation must match.
    setText(*view, "auth_password_field", kPassword);
    h.clock->advanceSeconds(1);
    // Waits for the text and not just for the label, since the verdict on the earlier password may
    // still be on show.
    ASSERT_TRUE(spinUntil([&] {
        auto* verdict = view->findChild<QLabel*>(QStringLiteral("password_strength_verdict"));
        return verdict && verdict->text() == QStringLiteral("STRONG · NOT FOUND IN THE BREACH CHECK");
    }));
    // The password is strong, but the confirmation still reads "password123". Both conditions have
    // to hold before the button works.
    EXPECT_FALSE(button(*view, "register_submit_button")->isEnabled());
    setText(*view, "auth_password_confirm_field", kPassword);
    EXPECT_TRUE(button(*view, "register_submit_button")->isEnabled());
    saveScreen(view.get(), QStringLiteral("register_strong_password"));
    click(*view, "register_submit_button");
    ASSERT_TRUE(spinUntil([&] { return view->mode() == LoginViewMode::verification; }));
    EXPECT_TRUE(
        spinUntil([&] { return QApplication::focusWidget() == find<QLineEdit>(*view, "verification_code_field"); }));
    // Sends each digit to whatever has the focus and lets events run in between, so a focus that
    // wanders after a digit shows up as a missing digit in the field.
    for (const char digit : {'1', '2', '3'}) {
        QTest::keyClick(QApplication::focusWidget(), digit);
        QApplication::processEvents();
        ASSERT_NE(QApplication::focusWidget(), nullptr);
    }
    EXPECT_EQ(find<QLineEdit>(*view, "verification_code_field")->text(), QStringLiteral("123"));
    EXPECT_TRUE(h.service->requiresVerification());
    EXPECT_NE(view->findChild<QWidget*>(QStringLiteral("auth_progress_rail")), nullptr);
    saveScreen(view.get(), QStringLiteral("register_reached_verification"));
    // Enter sends a whole code, as the button does.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    // Only three digits are in the field, so Enter must send nothing and the step stays.
    EXPECT_EQ(view->mode(), LoginViewMode::verification);
    setText(*view, "verification_code_field", h.verificationCode(QStringLiteral("grace@example.org")));
    QTest::keyClick(find<QLineEdit>(*view, "verification_code_field"), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return view->mode() == LoginViewMode::pinSetup; }));
    EXPECT_TRUE(spinUntil([&] { return QApplication::focusWidget() == find<QLineEdit>(*view, "pin_input_field"); }))
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "none");
}

// A confirmation that differs says why "Create account" stays grey, once it
// can no longer match; the strength mark sits in the password field it
// judges.
TEST_F(SignInScreen, DifferingConfirmationSaysWhyAndTheMarkJudgesThePassword) {
    auto view = makeView(LoginViewMode::registration);
    // Gives the form a definite size, since the positions of mark, password and confirmation are
    // compared below.
    view->resize(1100, 800);
    QApplication::setActiveWindow(view.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    type(*view, "auth_email_field", QStringLiteral("grace@example.org"));
    click(*view, "register_submit_button");
    ASSERT_TRUE(spinUntil([&] { return view->discoveryState() == LoginView::DiscoveryState::password; }));
    type(*view, "auth_password_field", kPassword);
    // Lets the strength check start; the mark is examined only after its verdict is in.
    h.clock->advanceSeconds(1);
    ASSERT_TRUE(spinUntil([&] {
        auto* verdict = view->findChild<QLabel*>(QStringLiteral("password_strength_verdict"));
        return verdict && verdict->text() == QStringLiteral("STRONG · NOT FOUND IN THE BREACH CHECK");
    }));

    // The mark: inside the password's row, beside its text, not the confirmation's.
    QWidget* mark = find<QWidget>(*view, "password_strength_mark");
    QLineEdit* password = find<QLineEdit>(*view, "auth_password_field");
    QLineEdit* confirmation = find<QLineEdit>(*view, "auth_password_confirm_field");
    ASSERT_TRUE(mark && password && confirmation);
    EXPECT_TRUE(mark->isVisible());
    EXPECT_EQ(mark->accessibleName(), QStringLiteral("Password is strong enough"));
    // Both rectangles are brought into the view's coordinates, because positions relative to
    // different parents could not be compared. The mark has to sit level with the field, to its
    // right, and end above the confirmation.
    const QRect passwordRow = QRect(password->mapTo(view.get(), QPoint(0, 0)), password->size());
    const QRect markBox = QRect(mark->mapTo(view.get(), QPoint(0, 0)), mark->size());
    EXPECT_TRUE(markBox.center().y() >= passwordRow.top() && markBox.center().y() <= passwordRow.bottom());
    EXPECT_GE(markBox.left(), passwordRow.right());
    EXPECT_LT(markBox.bottom(), confirmation->mapTo(view.get(), QPoint(0, 0)).y());

    // The message depends on the text and on whether the field was left. "correct" is the
    // beginning of "correct horse 1" and passes while being typed, but not once left. "correcx"
    // differs at its seventh character and is reported at once, and so is a text of 16 characters
    // against the password's 15.
    struct Case {
        QString typed;
        bool leaveField;
        bool says;
    };
    const Case cases[] = {
        {QStringLiteral("correct"), false, false},           // still typing it, agrees so far
        {QStringLiteral("correcx"), false, true},            // can no longer match
        {QStringLiteral("correct horse 12"), false, true},   // longer than the password
        {QStringLiteral("correct"), true, true},             // left unfinished
        {kPassword, false, false},                           // the same
    };
    for (const Case& c : cases) {
        // Replaces the previous case's text, so each case starts from its own wording alone.
        type(*view, "auth_password_confirm_field", c.typed);
        if (c.leaveField) {
            // Tab takes the focus out of the confirmation, which turns an unfinished text into a
            // wrong one.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QApplication::processEvents();
        }
        auto* message = find<QLabel>(*view, "auth_password_confirm_field_error");
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->isVisible(), c.says) << c.typed.toStdString() << " " << c.leaveField;
        if (c.says) {
            EXPECT_EQ(message->text(), QStringLiteral("Passwords do not match"));
            EXPECT_FALSE(button(*view, "register_submit_button")->isEnabled());
        }
        if (c.typed == QStringLiteral("correcx")) {
            saveAtWindowSizes(view.get(), QStringLiteral("register_passwords_differ"));
        }
    }
    // The last case left the matching text in the field, so the button must work now; another
    // order of the cases would break this check.
    EXPECT_TRUE(button(*view, "register_submit_button")->isEnabled());
    saveAtWindowSizes(view.get(), QStringLiteral("register_passwords_match"));
}

// Covers the answers that carry no usable judgement. A 400 passes on the server's error_message,
// or a stock text if the body cannot be read. A 503 and an exception both say that the check could
// not be made.
TEST_F(SignInScreen, StrengthAnswersAreReadAsTheFormShowsThem) {
    struct Case {
        int status;
        QByteArray body;
        bool throws;
        QString suggestion;
    };
    const Case cases[] = {
        {400, R"({"error_message":"Too long"})", false, QStringLiteral("Too long")},
        {400, "not json", false, QStringLiteral("Invalid password")},
        {503, "{}", false, QStringLiteral("Unable to check password strength")},
        {0, {}, true, QStringLiteral("Unable to check password strength")},
    };
    for (const Case& c : cases) {
        // Stands in for the strength request. The case is copied into the lambda, because
        // strengthAnswer keeps it beyond this round of the loop.
        strengthAnswer = [c](QUrl, QHash<QByteArray, QByteArray>, QByteArray) -> QCoro::Task<HttpAnswer> {
            if (c.throws) {
                throw std::runtime_error("no answer");
            }
            co_return HttpAnswer{c.status, c.body};
        };
        // A fresh view for each case, so a suggestion left from the previous answer cannot satisfy
        // the wait below.
        auto view = makeView(LoginViewMode::registration);
        type(*view, "auth_email_field", QStringLiteral("grace@example.org"));
        click(*view, "register_submit_button");
        ASSERT_TRUE(spinUntil([&] { return view->discoveryState() == LoginView::DiscoveryState::password; }));
        type(*view, "auth_password_field", QStringLiteral("whatever 123"));
        h.clock->advanceSeconds(1);
        ASSERT_TRUE(spinUntil([&] { return view->findChild<QLabel*>(QStringLiteral("password_suggestions")); }));
        EXPECT_EQ(find<QLabel>(*view, "password_suggestions")->text(), c.suggestion) << c.status;
        // The same verdict in all four cases: a check that failed or could not be read never
        // passes for a strong password.
        EXPECT_EQ(find<QLabel>(*view, "password_strength_verdict")->text(), QStringLiteral("USE A LONGER, UNIQUE PASSWORD"));
    }
}

TEST_F(SignInScreen, StoredSessionWithTheServerDownOpensInMaintenanceAndItsRetrySignsIn) {
    // Leaves the account signed in, so there is a stored session for the new service to find.
    setUpFinishedAccount(kEmail, kPassword, /*signOut=*/false);
    h.makeService();
    // Has to come before checkAuthentication(), which then meets a server that does not answer.
    h.server.stop();
    // False alone could also mean that nobody is signed in. serviceUnavailable() is what tells a
    // server that is down from a session that is gone, and the view opens in maintenance because
    // of it.
    EXPECT_FALSE(await(h.service->checkAuthentication()));
    ASSERT_TRUE(h.service->serviceUnavailable());

    auto view = makeView();
    ASSERT_TRUE(spinUntil([&] { return view->mode() == LoginViewMode::maintenance; }));
    ASSERT_NE(view->findChild<QWidget*>(QStringLiteral("maintenance_state")), nullptr);
    saveScreen(view.get(), QStringLiteral("signin_maintenance"));

    // Still down: the warning under the panel.
    click(*view, "system_state_action");
    // Waits for the attempt to end as well as for its message, so the next click does not fall
    // into a retry that is still running.
    ASSERT_TRUE(spinUntil([&] { return view->flowMessage().has_value() && !view->busy(); }));
    EXPECT_EQ(view->flowMessage()->title, QStringLiteral("System maintenance"));
    EXPECT_EQ(view->mode(), LoginViewMode::maintenance);
    saveScreen(view.get(), QStringLiteral("signin_maintenance_still_down"));

    // The port must be the same, because the service goes on asking at the address it was given.
    ASSERT_TRUE(h.server.restartOnSamePort());
    click(*view, "system_state_action");
    // The retry takes the stored session straight home; no address or password is typed.
    ASSERT_TRUE(spinUntil([&] { return navigations.contains(QStringLiteral("/")); }));
    EXPECT_TRUE(h.service->isAuthenticated());
}

TEST_F(SignInScreen, WithoutConnectivityTheOfflinePanelReplacesTheFormAndKeepsIt) {
    auto view = makeView();
    type(*view, "auth_email_field", kEmail);
    // The view reacts within this call, so the panel is checked without waiting.
    connectivity.setOnline(false);
    EXPECT_NE(view->findChild<QWidget*>(QStringLiteral("auth_offline_panel")), nullptr);
    // The field is hidden and not destroyed, which is how the typed address can still be there
    // when the connection returns.
    EXPECT_EQ(view->findChild<QLineEdit*>(QStringLiteral("auth_email_field"))->isVisible(), false);
    saveScreen(view.get(), QStringLiteral("signin_offline"));
    click(*view, "system_state_action");
    // The button only asks for another check of the connectivity. The panel stays until the state
    // itself changes, which the next line does.
    EXPECT_TRUE(spinUntil([&] { return connectivity.checks() == 1; }));
    connectivity.setOnline(true);
    EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("auth_offline_panel")), nullptr);
    EXPECT_EQ(find<QLineEdit>(*view, "auth_email_field")->text(), kEmail);
    EXPECT_EQ(view->mode(), LoginViewMode::login);
}

// The form keeps its parts for the screen's life: whatever the discovery
// answered, the parts it shows are the ones that answer asks for, and
// clearing the forms (as a sign-out does) brings back the empty e-mail
// question with nothing of the last person's typing in any field.
TEST_F(SignInScreen, EachDiscoveryShowsItsPartsAndClearingEmptiesThem) {
    setUpFinishedAccount(kEmail, kPassword);
    struct Case {
        const char* email;
        LoginView::DiscoveryState state;
        bool serverDown;
    };
    // The case without a server has to be the last, since the server is not started again. All
    // cases use one view, so a part left visible by one answer would show in the next round.
    const Case cases[] = {
        {"ada@example.org", LoginView::DiscoveryState::password, false},
        {"lin@corp.example", LoginView::DiscoveryState::enterprise, false},
        {"ada@example.org", LoginView::DiscoveryState::error, true},
    };
    auto view = makeView();
    // Treats a part that does not exist like one that is hidden, so a check holds whether the form
    // removes the part or only hides it.
    const auto shown = [&](const char* key) {
        QWidget* w = view->findChild<QWidget*>(QString::fromLatin1(key));
        return w && w->isVisible();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.email);
        if (c.serverDown) {
            h.server.stop();
        }
        type(*view, "auth_email_field", QString::fromLatin1(c.email));
        click(*view, "login_submit_button");
        ASSERT_TRUE(spinUntil([&] { return view->discoveryState() == c.state; }));
        settle();  // the parts the answer put in show on the layouts' next pass
        const bool password = c.state == LoginView::DiscoveryState::password;
        const bool enterprise = c.state == LoginView::DiscoveryState::enterprise;
        if (password) {
            // Puts something into the password field, so that the clearing below has a text to
            // remove and does not pass on an empty form.
            type(*view, "auth_password_field", kPassword);
        }
        // After a failed discovery the address stays editable, with the error beneath it. Only the
        // password and enterprise answers replace the field with the identity row.
        EXPECT_EQ(shown("auth_email_field"), !password && !enterprise);
        EXPECT_EQ(shown("auth_identity_row"), password || enterprise);
        EXPECT_EQ(shown("auth_password_field"), password);
        EXPECT_EQ(shown("forgot_password_button"), password);
        EXPECT_FALSE(shown("auth_password_confirm_field"));
        EXPECT_EQ(shown("enterprise_login_message"), enterprise);
        EXPECT_EQ(shown("auth_email_field_error"), c.state == LoginView::DiscoveryState::error);
        // Asks for existence and not visibility: on the enterprise answer the divider is taken out
        // of the form altogether, and clearing brings it back.
        EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("social_divider")) != nullptr, !enterprise);

        view->clearAllForms();
        QApplication::processEvents();
        EXPECT_EQ(view->discoveryState(), LoginView::DiscoveryState::email);
        // Goes through every line edit in the view, the hidden ones included, because a leftover
        // password in a hidden field would reappear with the next discovery.
        for (QLineEdit* field : view->findChildren<QLineEdit*>()) {
            EXPECT_TRUE(field->text().isEmpty()) << field->objectName().toStdString();
        }
        EXPECT_TRUE(shown("auth_email_field"));
        for (const char* gone : {"auth_identity_row", "auth_password_field", "forgot_password_button",
                                 "enterprise_login_message", "auth_email_field_error"}) {
            EXPECT_FALSE(shown(gone)) << gone;
        }
        EXPECT_TRUE(shown("social_divider"));
        EXPECT_EQ(button(*view, "login_submit_button")->text(), QStringLiteral("Next"));
        // The button must work on the empty form as well; an empty address is judged when it is
        // pressed.
        EXPECT_TRUE(button(*view, "login_submit_button")->isEnabled());
    }
}

TEST_F(SignInScreen, InvalidAddressAsksTheServerNothing) {
    auto view = makeView();
    type(*view, "auth_email_field", QStringLiteral("ada@"));
    click(*view, "login_submit_button");  // invalid: no request
    // A discovery that had started would show as discovering right after the click, so this state
    // already tells that none began. The count below confirms it from the server's side.
    EXPECT_EQ(view->discoveryState(), LoginView::DiscoveryState::email);
    EXPECT_EQ(h.server.countRequests(QStringLiteral("GET /api/v1/auth/discover")), 0);
}

TEST_F(SignInScreen, EnterpriseDomainOffersTheBrowserAndOpensIt) {
    auto view = makeView();
    type(*view, "auth_email_field", QStringLiteral("lin@corp.example"));
    click(*view, "login_submit_button");
    // Waits for any end of the discovery and then asserts which one it was, so a wrong answer
    // fails right away instead of running into the time limit.
    ASSERT_TRUE(spinUntil([&] { return view->discoveryState() != LoginView::DiscoveryState::discovering; }));
    ASSERT_EQ(view->discoveryState(), LoginView::DiscoveryState::enterprise);
    // The one submit button changes its meaning with the answer: here it opens the browser, and no
    // password is asked for.
    EXPECT_EQ(button(*view, "login_submit_button")->text(), QStringLiteral("Continue in browser"));
    EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("social_divider")), nullptr);
    saveScreen(view.get(), QStringLiteral("signin_enterprise"));
    click(*view, "login_submit_button");
    ASSERT_TRUE(spinUntil([&] { return view->flowMessage().has_value(); }));
    EXPECT_EQ(view->flowMessage()->title, QStringLiteral("Browser opened"));
    ASSERT_EQ(h.opened.size(), 1);
    // Compares only the end of the path, so the server's address and the query may vary from run
    // to run.
    EXPECT_TRUE(h.opened.front().path().endsWith(QStringLiteral("/auth/sso/authorize")));
}

}  // namespace
}  // namespace sign_in_screen_tests
}  // namespace tressel

namespace tressel {
namespace sign_in_screen_tests {
namespace {

using namespace tressel::test;

// The sign-in and sign-up steps fit the default window (1100 × 760, over the
// version footer) without a scroll bar, whatever they say; the password
// field keeps its width when its mark comes, and the strength verdict
// stands under the password it judges.
TEST_F(SignInScreen, SignInAndSignUpFitTheDefaultWindowAndTheFieldsHoldStill) {
    auto* view = new LoginView(LoginViewMode::registration, std::nullopt, deps());
    // The view is measured inside the shell, where the footer takes part of the 760 pixels. On its
    // own it would have more room than in the real window.
    AppVersionShell shell(view, quietFooterSources());
    shell.resize(1100, 760);
    shell.show();
    QApplication::setActiveWindow(&shell);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&shell));
    // Checks the step now on show, after the layouts have settled. Hidden scroll areas are
    // skipped, and a failure prints the bar's maximum, which is the number of pixels that do not
    // fit.
    const auto fits = [&](const char* what) {
        settle();
        for (QScrollArea* area : view->findChildren<QScrollArea*>()) {
            if (area->isVisible()) {
                EXPECT_FALSE(area->verticalScrollBar()->isVisible()) << what << " " << area->verticalScrollBar()->maximum();
            }
        }
        saveScreen(&shell, QStringLiteral("fit_default_window_%1").arg(QString::fromLatin1(what)));
    };
    fits("sign_up_email");
    type(*view, "auth_email_field", QStringLiteral("grace@example.org"));
    click(*view, "register_submit_button");
    ASSERT_TRUE(spinUntil([&] { return view->discoveryState() == LoginView::DiscoveryState::password; }));
    QLineEdit* password = find<QLineEdit>(*view, "auth_password_field");
    QLineEdit* confirmation = find<QLineEdit>(*view, "auth_password_confirm_field");
    fits("sign_up_password");
    // Taken before anything is typed, while no mark is shown yet, to be compared once the mark has
    // come.
    const int width = password->width();
    type(*view, "auth_password_field", kPassword);
    h.clock->advanceSeconds(1);
    ASSERT_TRUE(spinUntil([&] { return view->findChild<QLabel*>(QStringLiteral("password_strength_verdict")); }));
    QApplication::processEvents();
    EXPECT_TRUE(find<QWidget>(*view, "password_strength_mark")->isVisible());
    EXPECT_EQ(password->width(), width);
    auto* verdict = find<QLabel>(*view, "password_strength_verdict");
    // Mapped to the view, as the three widgets may have different parents. The verdict has to
    // start below the password's lower edge and above the confirmation.
    const int verdictTop = verdict->mapTo(view, QPoint()).y();
    EXPECT_GT(verdictTop, password->mapTo(view, QPoint()).y() + password->height());
    EXPECT_LT(verdictTop, confirmation->mapTo(view, QPoint()).y());
    // One character longer than the password, so the mismatch message stands together with the
    // verdict when the fit is checked next.
    type(*view, "auth_password_confirm_field", QStringLiteral("correct horse 12"));
    EXPECT_TRUE(find<QLabel>(*view, "auth_password_confirm_field_error")->isVisible());
    fits("sign_up_password_judged");

    // Toggling from the password step of the registration leads to the sign-in, whose first step
    // has to fit as well.
    click(*view, "auth_mode_toggle_button");
    ASSERT_EQ(view->mode(), LoginViewMode::login);
    fits("sign_in_email");
}

// A panel never reads its title twice: the server-down panel's body says
// only what follows the title.
TEST(StatusPanelBody, DropsATitleTheMessageOpensWith) {
    // The title is dropped together with the full stop and blank after it. A message that does not
    // open with the title stays whole, one that equals the title leaves an empty body, and an
    // empty title removes nothing.
    const struct {
        const char* title;
        const char* message;
        const char* body;
    } cases[] = {
        {"We could not check your login method",
         "We could not check your login method. Check your connection and try again.",
         "Check your connection and try again."},
        {"Login failed", "Incorrect email or password", "Incorrect email or password"},
        {"System maintenance", "System maintenance", ""},
        {"", "Anything", "Anything"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(panelBody(QString::fromUtf8(c.title), QString::fromUtf8(c.message)), QString::fromUtf8(c.body))
            << c.message;
    }
}

}  // namespace
}  // namespace sign_in_screen_tests
}  // namespace tressel
