// The onboarding steps in the sign-in screen against the local server:
// verification code, PIN, terms, working folder; PIN re-entry after the
// lease ran out; forgot PIN; the secure link.
#include "foundation/file_picker.h"
#include "shell/marks.h"
#include "signin/eula_form.h"
#include "signin/signin_fixture.h"

#include <QCheckBox>
#include <QTimer>

#include <qcoro/qcorosignal.h>

namespace tressel {
namespace onboarding_screen_tests {
namespace {

using namespace tressel::test;

const QString kEmail = QStringLiteral("grace@example.org");
const QString kPassword = QStringLiteral("correct horse 1");

// A folder dialog that answers what the test set; with `hold` it stays open
// until the test starts `close`.
class FakeFolderPicker : public FilePickerPort {
public:
    FakeFolderPicker() { close.setSingleShot(true); }
    std::optional<QString> answer;
    bool fails = false;
    bool hold = false;
    int opened = 0;
    QTimer close;
    QCoro::Task<std::optional<Picked>> pickSingle() override { co_return std::nullopt; }
    QCoro::Task<QList<Picked>> pickMultiple() override { co_return QList<Picked>{}; }
    QCoro::Task<std::optional<QString>> pickDirectory(std::optional<QString>) override {
        ++opened;
        if (hold) {
            co_await qCoro(&close, &QTimer::timeout);
        }
        if (fails) {
            throw std::runtime_error("no dialog");
        }
        co_return answer;
    }
};

class OnboardingScreen : public SignInScreen {
protected:
    OnboardingScreen() {
        picker = std::make_shared<FakeFolderPicker>();
        pickerService = std::make_shared<FilePickerService>(picker);
        terms = std::make_shared<SiteTermsSource>(QUrl(h.server.baseUrl()), QStringLiteral(TRESSEL_SOURCE_DIR "/assets/eula.txt"));
    }

    std::unique_ptr<LoginView> view(LoginViewMode mode = LoginViewMode::login, std::optional<QString> token = std::nullopt) {
        extra = [this](LoginView::Dependencies& d) {
            d.filePicker = pickerService;
            d.terms = terms;
            d.confirmForgotPin = [this](QWidget*) { return confirmReset; };
        };
        return makeView(mode, std::move(token));
    }

    // Sets the PIN 4821 and waits for the terms step.
    void savePinAndReachTerms(LoginView& v) {
        typeDigits(v, "pin_input_field", QStringLiteral("4821"));
        typeDigits(v, "pin_confirm_input_field", QStringLiteral("4821"));
        click(v, "save_pin_button");
        ASSERT_TRUE(spinUntil([&] { return v.mode() == LoginViewMode::eulaAcceptance; }));
    }

    std::shared_ptr<FakeFolderPicker> picker;
    std::shared_ptr<FilePickerService> pickerService;
    std::shared_ptr<SiteTermsSource> terms;
    bool confirmReset = true;
};

TEST_F(OnboardingScreen, NewAccountGoesFromRegistrationToHome) {
    auto v = view(LoginViewMode::registration);
    QApplication::setActiveWindow(v.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(v.get()));
    type(*v, "auth_email_field", kEmail);
    click(*v, "register_submit_button");
    ASSERT_TRUE(spinUntil([&] { return v->discoveryState() == LoginView::DiscoveryState::password; }));
    type(*v, "auth_password_field", kPassword);
    h.clock->advanceSeconds(1);
    ASSERT_TRUE(spinUntil([&] { return v->findChild<QLabel*>(QStringLiteral("password_strength_verdict")); }));
    type(*v, "auth_password_confirm_field", kPassword);
    click(*v, "register_submit_button");
    ASSERT_TRUE(spinUntil([&] { return v->mode() == LoginViewMode::verification; }));
    QApplication::processEvents();
    saveScreen(v.get(), QStringLiteral("onboarding_verification"));

    // The code from the server's console.
    type(*v, "verification_code_field", h.verificationCode(kEmail));
    click(*v, "verify_button");
    ASSERT_TRUE(spinUntil([&] { return v->mode() == LoginViewMode::pinSetup; }));
    saveScreen(v.get(), QStringLiteral("onboarding_pin_setup"));

    // The PIN field takes the keys at once and hands on to the confirmation
    // at the fourth digit.
    ASSERT_TRUE(spinUntil([&] { return QApplication::focusWidget() == find<QLineEdit>(*v, "pin_input_field"); }));
    for (const char digit : {'4', '8', '2', '1'}) {
        QTest::keyClick(QApplication::focusWidget(), digit);
        QApplication::processEvents();
    }
    EXPECT_EQ(find<QLineEdit>(*v, "pin_input_field")->text(), QStringLiteral("4821"));
    EXPECT_EQ(QApplication::focusWidget(), find<QLineEdit>(*v, "pin_confirm_input_field"));
    typeDigits(*v, "pin_confirm_input_field", QStringLiteral("4829"));
    EXPECT_NE(v->findChild<QLabel*>(QStringLiteral("desktop_pin_mismatch")), nullptr);
    EXPECT_FALSE(button(*v, "save_pin_button")->isEnabled());
    saveScreen(v.get(), QStringLiteral("onboarding_pin_mismatch"));
    QLineEdit* confirmation = find<QLineEdit>(*v, "pin_confirm_input_field");
    confirmation->clear();
    typeDigits(*v, "pin_confirm_input_field", QStringLiteral("4821"));
    ASSERT_TRUE(button(*v, "save_pin_button")->isEnabled());
    click(*v, "save_pin_button");
    ASSERT_TRUE(spinUntil([&] { return v->mode() == LoginViewMode::eulaAcceptance; }));

    // The terms come from the local server.
    ASSERT_TRUE(spinUntil([&] {
        auto* text = v->findChild<QLabel*>(QStringLiteral("eula_text"));
        return text && text->text().contains(QStringLiteral("local stand-in"));
    }));
    saveScreen(v.get(), QStringLiteral("onboarding_terms"));
    EXPECT_FALSE(button(*v, "eula_accept_button")->isEnabled());
    find<QCheckBox>(*v, "eula_checkbox")->click();
    ASSERT_TRUE(spinUntil([&] { return button(*v, "eula_accept_button")->isEnabled(); }));
    click(*v, "eula_accept_button");
    ASSERT_TRUE(spinUntil([&] { return v->mode() == LoginViewMode::directorySelection; }));
    // The PIN's success message went with the steps after it.
    EXPECT_FALSE(v->flowMessage().has_value());
    EXPECT_EQ(v->findChild<QWidget*>(QStringLiteral("auth_flow_message")), nullptr);

    // Cancelled picker first, then a folder.
    click(*v, "directory_select_button");
    ASSERT_TRUE(spinUntil([&] { return v->flowMessage() && v->flowMessage()->title == QStringLiteral("Folder picker unavailable"); }));
    EXPECT_FALSE(button(*v, "directory_finish_button")->isEnabled());
    picker->answer = h.chosenFolder();
    click(*v, "directory_select_button");
    ASSERT_TRUE(spinUntil([&] { return button(*v, "directory_select_button")->text() == QStringLiteral("Choose another folder"); }));
    saveScreen(v.get(), QStringLiteral("onboarding_folder"));
    click(*v, "directory_finish_button");
    ASSERT_TRUE(spinUntil([&] { return navigations.contains(QStringLiteral("/")); }));
    EXPECT_TRUE(h.service->isAuthenticated());
    EXPECT_TRUE(QDir(h.chosenFolder() + QStringLiteral("/Tressel/baked")).exists());
}

// A person reads the terms and picks a folder while the screen is rebuilt
// under them: the verification code's countdown keeps ticking after its
// step, the session announces changes, the connection drops and returns.
// What the steps hold (the terms once fetched, the ticks, the open folder
// dialog and its answer) survives every rebuild.
TEST_F(OnboardingScreen, StepStateSurvivesEveryRebuildOfTheScreen) {
    struct Cause {
        const char* name;
        std::function<void()> apply;
    };
    const Cause causes[] = {
        {"countdown tick", [&] { h.clock->advanceSeconds(1); }},
        {"session notice", [&] { await(h.service->evaluateAuthenticationState()); }},
        {"connection lost and back",
         [&] {
             connectivity.setOnline(false);
             QApplication::processEvents();
             connectivity.setOnline(true);
         }},
    };
    const auto rebuildMany = [&] {
        for (const Cause& cause : causes) {
            for (int i = 0; i < 3; ++i) {
                cause.apply();
                QApplication::processEvents();
            }
        }
    };
    const QString termsRequests = QStringLiteral("GET /terms-of-service.txt");

    ASSERT_TRUE(await(h.service->login(kEmail, kPassword, true)).success);
    await(saveSharedPref(QStringLiteral("username"), kEmail));
    auto v = view();
    ASSERT_EQ(v->mode(), LoginViewMode::verification);
    QApplication::processEvents();  // the countdown starts after the first frame
    type(*v, "verification_code_field", h.verificationCode(kEmail));
    click(*v, "verify_button");
    ASSERT_TRUE(spinUntil([&] { return v->mode() == LoginViewMode::pinSetup; }));
    ASSERT_NO_FATAL_FAILURE(savePinAndReachTerms(*v));

    // The terms step: fetched once, ticks kept.
    ASSERT_TRUE(spinUntil([&] { return find<QCheckBox>(*v, "eula_checkbox")->isEnabled(); }));
    find<QCheckBox>(*v, "eula_checkbox")->click();
    find<QCheckBox>(*v, "marketing_checkbox")->click();
    QApplication::processEvents();
    rebuildMany();
    EXPECT_EQ(v->mode(), LoginViewMode::eulaAcceptance);
    EXPECT_TRUE(find<QCheckBox>(*v, "eula_checkbox")->isChecked());
    EXPECT_TRUE(find<QCheckBox>(*v, "marketing_checkbox")->isChecked());
    EXPECT_TRUE(find<QLabel>(*v, "eula_text")->text().contains(QStringLiteral("local stand-in")));
    EXPECT_TRUE(button(*v, "eula_accept_button")->isEnabled());
    EXPECT_EQ(h.server.countRequests(termsRequests), 1);
    saveAtWindowSizes(v.get(), QStringLiteral("onboarding_terms_after_rebuilds"));
    click(*v, "eula_accept_button");
    ASSERT_TRUE(spinUntil([&] { return v->mode() == LoginViewMode::directorySelection; }));

    // The folder step: the dialog stays open across the rebuilds and its
    // answer is the selection.
    picker->hold = true;
    picker->answer = h.chosenFolder();
    click(*v, "directory_select_button");
    ASSERT_EQ(picker->opened, 1);
    EXPECT_FALSE(button(*v, "directory_select_button")->isEnabled());  // one dialog at a time
    rebuildMany();
    picker->close.start(0);
    ASSERT_TRUE(spinUntil([&] { return button(*v, "directory_finish_button")->isEnabled(); }));
    EXPECT_EQ(find<QLabel>(*v, "selected_directory_path")->toolTip(), h.chosenFolder());
    EXPECT_EQ(button(*v, "directory_select_button")->text(), QStringLiteral("Choose another folder"));
    rebuildMany();
    EXPECT_EQ(find<QLabel>(*v, "selected_directory_path")->toolTip(), h.chosenFolder());
    EXPECT_EQ(picker->opened, 1);
    saveAtWindowSizes(v.get(), QStringLiteral("onboarding_folder_after_rebuilds"));
    click(*v, "directory_finish_button");
    ASSERT_TRUE(spinUntil([&] { return navigations.contains(QStringLiteral("/")); }));
    EXPECT_EQ(h.server.countRequests(termsRequests), 1);
}

// Each visit of the terms step fetches the terms once: leaving the step
// takes its form away, and coming back fetches the terms again, for the new
// visit.
TEST_F(OnboardingScreen, TermsAreFetchedOncePerVisitOfTheStep) {
    ASSERT_TRUE(await(h.service->login(kEmail, kPassword, true)).success);
    ASSERT_TRUE(await(h.service->verify(kEmail, h.verificationCode(kEmail))));
    ASSERT_TRUE(std::holds_alternative<PinAccepted>(await(h.service->handlePin(kEmail, QStringLiteral("4821")))));
    auto v = view();
    ASSERT_TRUE(spinUntil([&] { return v->mode() == LoginViewMode::eulaAcceptance; }));
    const QString termsRequests = QStringLiteral("GET /terms-of-service.txt");
    ASSERT_TRUE(spinUntil([&] { return find<QCheckBox>(*v, "eula_checkbox")->isEnabled(); }));
    EXPECT_EQ(h.server.countRequests(termsRequests), 1);
    // Offline and back: the same visit.
    connectivity.setOnline(false);
    connectivity.setOnline(true);
    QApplication::processEvents();
    EXPECT_EQ(h.server.countRequests(termsRequests), 1);
    // Signed out, then signed in again: a new visit.
    await(h.service->logout());
    ASSERT_TRUE(spinUntil([&] { return v->mode() == LoginViewMode::login; }));
    EXPECT_EQ(v->findChild<QWidget*>(QStringLiteral("eula_form")), nullptr);
    ASSERT_TRUE(await(h.service->login(kEmail, kPassword, false)).success);
    ASSERT_TRUE(spinUntil([&] { return v->mode() == LoginViewMode::pinReAuth; }));  // signing out ended the lease
    typeDigits(*v, "pin_input_field", QStringLiteral("4821"));
    ASSERT_TRUE(spinUntil([&] { return v->mode() == LoginViewMode::eulaAcceptance; }));
    ASSERT_TRUE(spinUntil([&] { return find<QCheckBox>(*v, "eula_checkbox")->isEnabled(); }));
    EXPECT_EQ(h.server.countRequests(termsRequests), 2);
    EXPECT_FALSE(find<QCheckBox>(*v, "eula_checkbox")->isChecked());
}

// The terms' form is kept while the screen is laid out anew (what the box
// scrolled to and the focus stay with it), and each time it comes back into
// view it measures what it holds, as a form made then would: the terms
// that arrived after it first showed widen the column.
TEST_F(OnboardingScreen, TheTermsFormIsKeptAndMeasuredAgainWhenShownAgain) {
    ASSERT_TRUE(await(h.service->login(kEmail, kPassword, true)).success);
    ASSERT_TRUE(await(h.service->verify(kEmail, h.verificationCode(kEmail))));
    await(saveSharedPref(QStringLiteral("username"), kEmail));
    auto v = view();
    ASSERT_TRUE(spinUntil([&] { return v->mode() == LoginViewMode::pinSetup; }));
    ASSERT_NO_FATAL_FAILURE(savePinAndReachTerms(*v));
    ASSERT_TRUE(spinUntil([&] { return find<QCheckBox>(*v, "eula_checkbox")->isEnabled(); }));
    const QPointer<QWidget> form = find<QWidget>(*v, "eula_form");
    connectivity.setOnline(false);
    QApplication::processEvents();
    connectivity.setOnline(true);
    settle();
    ASSERT_EQ(v->findChild<QWidget*>(QStringLiteral("eula_form")), form.data());
    EulaAcceptanceForm fresh(*h.service, terms);
    ASSERT_TRUE(spinUntil([&] { return fresh.termsLoaded(); }));
    EXPECT_EQ(form->sizeHint(), fresh.sizeHint());
    EXPECT_GT(find<QWidget>(*v, "auth_content_column")->width(), 360);
}

TEST_F(OnboardingScreen, VerificationCountdownExpiresAndResendRestartsIt) {
    ASSERT_TRUE(await(h.service->login(kEmail, kPassword, true)).success);
    await(saveSharedPref(QStringLiteral("username"), kEmail));
    auto v = view();
    ASSERT_EQ(v->mode(), LoginViewMode::verification);
    QApplication::processEvents();  // the countdown starts after the first frame
    auto remaining = [&] { return find<QWidget>(*v, "verification_countdown")->findChildren<QLabel*>().last()->text(); };
    EXPECT_EQ(remaining(), QStringLiteral("02:00"));
    h.clock->advanceSeconds(1);
    EXPECT_EQ(remaining(), QStringLiteral("01:59"));
    for (int i = 0; i < 118; ++i) {
        h.clock->advanceSeconds(1);
    }
    EXPECT_EQ(remaining(), QStringLiteral("00:01"));
    h.clock->advanceSeconds(1);
    EXPECT_NE(v->findChild<QWidget*>(QStringLiteral("verification_expired")), nullptr);
    type(*v, "verification_code_field", QStringLiteral("12345a6"));
    EXPECT_EQ(find<QLineEdit>(*v, "verification_code_field")->text(), QStringLiteral("123456"));
    EXPECT_FALSE(button(*v, "verify_button")->isEnabled());
    saveScreen(v.get(), QStringLiteral("onboarding_code_expired"));

    click(*v, "resend_verification_button");
    ASSERT_TRUE(spinUntil([&] { return v->flowMessage() && v->flowMessage()->title == QStringLiteral("New code sent"); }));
    EXPECT_EQ(remaining(), QStringLiteral("02:00"));
    EXPECT_TRUE(find<QLineEdit>(*v, "verification_code_field")->text().isEmpty());
}

TEST_F(OnboardingScreen, PinReentryAfterTheLeaseRanOutSubmitsAtTheFourthDigit) {
    setUpFinishedAccount(kEmail, kPassword, /*signOut=*/false);
    h.makeService();
    h.clock->advanceSeconds(3600);  // the lease is over
    ASSERT_TRUE(await(h.service->checkAuthentication()) || h.service->requiresPin());
    auto v = view();
    ASSERT_TRUE(spinUntil([&] { return v->mode() == LoginViewMode::pinReAuth; }));
    EXPECT_EQ(v->findChild<QWidget*>(QStringLiteral("auth_progress_rail")), nullptr);
    saveScreen(v.get(), QStringLiteral("onboarding_pin_reentry"));
    typeDigits(*v, "pin_input_field", QStringLiteral("999"));
    EXPECT_EQ(h.server.countRequests(QStringLiteral("POST /api/v1/auth/pin/authenticate")), 0);
    typeDigits(*v, "pin_input_field", QStringLiteral("9"));
    ASSERT_TRUE(spinUntil([&] { return v->flowMessage() && v->flowMessage()->title == QStringLiteral("PIN not accepted"); }));
    EXPECT_TRUE(find<QLineEdit>(*v, "pin_input_field")->text().isEmpty());
    // Back to the server's time, so the lease the accepted PIN opens is current.
    h.clock->setNow(QDateTime::currentDateTimeUtc());
    typeDigits(*v, "pin_input_field", QStringLiteral("4821"));
    ASSERT_TRUE(spinUntil([&] { return navigations.contains(QStringLiteral("/")); }));
    EXPECT_EQ(h.server.countRequests(QStringLiteral("POST /api/v1/auth/pin/authenticate")), 2);
}

TEST_F(OnboardingScreen, ForgotPinEndsSignedOutWithTheLockoutMessage) {
    setUpFinishedAccount(kEmail, kPassword, /*signOut=*/false);
    h.makeService();
    h.clock->advanceSeconds(3600);
    await(h.service->checkAuthentication());
    auto v = view();
    ASSERT_TRUE(spinUntil([&] { return v->mode() == LoginViewMode::pinReAuth; }));
    confirmReset = false;
    click(*v, "forgot_pin_button");
    EXPECT_EQ(h.server.countRequests(QStringLiteral("POST /api/v1/auth/pin/forgot")), 0);
    confirmReset = true;
    click(*v, "forgot_pin_button");
    ASSERT_TRUE(spinUntil([&] { return v->mode() == LoginViewMode::login && v->flowMessage().has_value(); }));
    EXPECT_EQ(v->flowMessage()->title, QStringLiteral("PIN reset requested"));
    EXPECT_EQ(v->flowMessage()->message, QStringLiteral("Your account is locked for 24 hours. Log in after the lockout ends."));
    EXPECT_TRUE(navigations.contains(QStringLiteral("/login")));
    EXPECT_FALSE(h.service->hasValidSession());
    saveScreen(v.get(), QStringLiteral("onboarding_pin_reset"));
}

TEST_F(OnboardingScreen, SecureLinkSignsInOnlyAfterFinishIsPressed) {
    setUpFinishedAccount(kEmail, kPassword);
    const auto sent = h.server.call("POST", QStringLiteral("/api/v1/stytch/magic_link/send"), {{"email", kEmail.toStdString()}});
    ASSERT_EQ(sent.status, 200);
    const QString prefix = QStringLiteral("secure link for %1: ").arg(kEmail);
    QString token;
    ASSERT_TRUE(spinUntil([&] {
        for (const QString& line : h.server.requestLog()) {
            if (line.startsWith(prefix)) {
                token = line.mid(prefix.size());
            }
        }
        return !token.isEmpty();
    }));
    auto v = view(LoginViewMode::magicLinkLogin, token);
    const auto subtitles = [&] {
        QStringList texts;
        for (QLabel* label : v->findChildren<QLabel*>(QStringLiteral("auth_intro_subtitle"))) {
            texts << label->text();
        }
        return texts.join(QLatin1Char('\n'));
    };
    saveAtWindowSizes(v.get(), QStringLiteral("onboarding_secure_link_pending"));
    spinFor(100);
    EXPECT_FALSE(h.service->hasValidSession());  // nothing redeemed by itself
    // While it waits for the press it says so, and nothing is being checked.
    EXPECT_EQ(subtitles(), QStringLiteral("This one-time link signs you in on this device. Select Finish signing in "
                                          "to use it."));
    ASSERT_NE(v->findChild<QWidget*>(QStringLiteral("magic_link_form")), nullptr);
    EXPECT_EQ(v->findChild<QWidget*>(QStringLiteral("magic_link_form"))->findChild<QWidget*>(QStringLiteral("auth_loading_mark")),
              nullptr);
    QStringList whileBusy;
    QObject::connect(v.get(), &LoginView::rebuilt, v.get(), [&] {
        if (v->busy()) {
            whileBusy << subtitles();
        }
    });
    click(*v, "magic_link_finish_button");
    // Signed out before: the PIN comes after the link.
    ASSERT_TRUE(spinUntil([&] { return v->mode() == LoginViewMode::pinReAuth; }));
    typeDigits(*v, "pin_input_field", QStringLiteral("4821"));
    ASSERT_TRUE(spinUntil([&] { return navigations.contains(QStringLiteral("/")); }));
    EXPECT_TRUE(h.service->isAuthenticated());
    ASSERT_FALSE(whileBusy.isEmpty());
    EXPECT_TRUE(whileBusy.front().contains(
        QStringLiteral("Tressel is validating this one-time link and restoring your session.")));

    // Used once: a second screen with the same token fails.
    h.makeService();
    auto again = view(LoginViewMode::magicLinkLogin, token);
    click(*again, "magic_link_finish_button");
    ASSERT_TRUE(spinUntil([&] { return again->flowMessage().has_value() && !again->busy(); }));
    EXPECT_EQ(again->flowMessage()->title, QStringLiteral("Magic link not accepted"));
    EXPECT_NE(again->findChild<QPushButton*>(QStringLiteral("magic_link_back_button")), nullptr);
    saveAtWindowSizes(again.get(), QStringLiteral("onboarding_secure_link_failed"));
    // Back to login: nothing of the link's form or message stays behind.
    click(*again, "magic_link_back_button");
    ASSERT_TRUE(spinUntil([&] { return again->mode() == LoginViewMode::login && !again->busy(); }));
    EXPECT_EQ(again->findChild<QWidget*>(QStringLiteral("magic_link_form")), nullptr);
    const auto messages = again->findChildren<QWidget*>(QStringLiteral("auth_flow_message"));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages.front()->accessibleName().startsWith(QStringLiteral("Secure link closed.")));
}

// The secure-link marks are drawn, not taken from a font: the shield's
// outline and tick, and the two halves of the broken link with the gap
// between them.
TEST_F(OnboardingScreen, SecureLinkMarksAreDrawnInTheirColours) {
    struct Case {
        LinkMarkKind kind;
        QRgb colour;
        QList<QPointF> drawn;  // on the 24-unit grid
        QList<QPointF> empty;
    };
    const Case cases[] = {
        {LinkMarkKind::verifiedUser, palette::ink, {{12, 2.5}, {4.5, 8}, {11, 14.4}, {12, 21.5}}, {{12, 7}, {2, 22}}},
        {LinkMarkKind::brokenLink, palette::error, {{3.5, 12}, {20.5, 12}, {7, 8.5}, {17, 15.5}}, {{12, 12}, {12, 2}}},
    };
    for (const Case& c : cases) {
        LinkMark mark(c.kind, 48, QColor::fromRgba(c.colour));
        const QImage picture = mark.grab().toImage();
        const auto near = [&](QPointF at) {
            // Any pixel within one pixel of the point in the mark's colour.
            const QPoint centre = (at * 2.0).toPoint();
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const QColor px = picture.pixelColor(centre + QPoint(dx, dy));
                    const QColor want = QColor::fromRgba(c.colour);
                    if (px.alpha() > 128 && std::abs(px.red() - want.red()) < 40 && std::abs(px.green() - want.green()) < 40 &&
                        std::abs(px.blue() - want.blue()) < 40) {
                        return true;
                    }
                }
            }
            return false;
        };
        for (const QPointF& at : c.drawn) {
            EXPECT_TRUE(near(at)) << int(c.kind) << " at " << at.x() << "," << at.y();
        }
        for (const QPointF& at : c.empty) {
            EXPECT_FALSE(near(at)) << int(c.kind) << " at " << at.x() << "," << at.y();
        }
        picture.save(screensFolder() + QStringLiteral("/secure_link_mark_%1.png").arg(int(c.kind)));
    }
}

TEST_F(OnboardingScreen, SecureLinkWithoutTokenFailsAtOnce) {
    auto v = view(LoginViewMode::magicLinkLogin);
    ASSERT_TRUE(v->flowMessage().has_value());
    EXPECT_EQ(v->flowMessage()->message,
              QStringLiteral("The link is incomplete. Return to login and request another secure sign-in link."));
    EXPECT_EQ(h.server.countRequests(QStringLiteral("POST /api/v1/stytch/magic_link/authenticate")), 0);
}

// The steps keep their widgets between visits: leaving the code step for
// the sign-in form leaves nothing typed in any field of the screen.
TEST_F(OnboardingScreen, BackToLoginLeavesEveryFieldEmpty) {
    auto v = view(LoginViewMode::verification);
    type(*v, "verification_code_field", QStringLiteral("123456"));
    EXPECT_TRUE(button(*v, "verify_button")->isEnabled());
    click(*v, "back_to_login_button");
    ASSERT_TRUE(spinUntil([&] { return v->mode() == LoginViewMode::login; }));
    for (QLineEdit* field : v->findChildren<QLineEdit*>()) {
        EXPECT_TRUE(field->text().isEmpty()) << field->objectName().toStdString();
    }
}

TEST_F(OnboardingScreen, TermsFallBackToTheAssetAndWithoutItOfferRetry) {
    ASSERT_TRUE(await(h.service->login(kEmail, kPassword, true)).success);
    // A site that does not answer: the asset copy.
    {
        auto dead = std::make_shared<SiteTermsSource>(QUrl(QStringLiteral("http://127.0.0.1:1")),
                                                      QStringLiteral(TRESSEL_SOURCE_DIR "/assets/eula.txt"));
        EulaAcceptanceForm form(*h.service, dead);
        ASSERT_TRUE(spinUntil([&] { return !form.loading(); }));
        EXPECT_TRUE(form.termsLoaded());
        EXPECT_TRUE(form.findChild<QLabel*>(QStringLiteral("eula_text"))->text().startsWith(QStringLiteral("Tressel Terms of Service (offline copy)")));
    }
    {
        auto none = std::make_shared<SiteTermsSource>(QUrl(QStringLiteral("http://127.0.0.1:1")), QStringLiteral("/no/such/eula.txt"));
        EulaAcceptanceForm form(*h.service, none);
        form.resize(620, 600);
        ASSERT_TRUE(spinUntil([&] { return !form.loading(); }));
        EXPECT_TRUE(form.loadFailed());
        EXPECT_NE(form.findChild<QPushButton*>(QStringLiteral("eula_retry_button")), nullptr);
        EXPECT_FALSE(form.findChild<QCheckBox*>(QStringLiteral("eula_checkbox"))->isEnabled());
        saveScreen(&form, QStringLiteral("onboarding_terms_load_error"));
    }
}

}  // namespace
}  // namespace onboarding_screen_tests
}  // namespace tressel
