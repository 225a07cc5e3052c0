// The onboarding steps in the sign-in screen against the local server:
// verification code, PIN, terms, working folder; PIN re-entry after the
// lease ran out; forgot PIN; the secure link.
#include "foundation/file_picker.h"
#include "signin/eula_form.h"
#include "signin/signin_fixture.h"

#include <QCheckBox>

namespace tressel {
namespace {

using namespace tressel::test;

const QString kEmail = QStringLiteral("grace@example.org");
const QString kPassword = QStringLiteral("correct horse 1");

// A folder dialog that answers what the test set.
class FakeFolderPicker : public FilePickerPort {
public:
    std::optional<QString> answer;
    bool fails = false;
    QCoro::Task<std::optional<Picked>> pickSingle() override { co_return std::nullopt; }
    QCoro::Task<QList<Picked>> pickMultiple() override { co_return QList<Picked>{}; }
    QCoro::Task<std::optional<QString>> pickDirectory(std::optional<QString>) override {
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

    void typePin(LoginView& v, const char* key, const QString& digits) {
        QLineEdit* field = find<QLineEdit>(v, key);
        ASSERT_NE(field, nullptr);
        field->setFocus();
        QTest::keyClicks(field, digits);
        QApplication::processEvents();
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
    typePin(*v, "pin_confirm_input_field", QStringLiteral("4829"));
    EXPECT_NE(v->findChild<QLabel*>(QStringLiteral("desktop_pin_mismatch")), nullptr);
    EXPECT_FALSE(button(*v, "save_pin_button")->isEnabled());
    saveScreen(v.get(), QStringLiteral("onboarding_pin_mismatch"));
    QLineEdit* confirmation = find<QLineEdit>(*v, "pin_confirm_input_field");
    confirmation->clear();
    typePin(*v, "pin_confirm_input_field", QStringLiteral("4821"));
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
    // The PIN's success message stays under the next step's form.
    ASSERT_TRUE(v->flowMessage().has_value());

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
    typePin(*v, "pin_input_field", QStringLiteral("999"));
    EXPECT_EQ(h.server.countRequests(QStringLiteral("POST /api/v1/auth/pin/authenticate")), 0);
    typePin(*v, "pin_input_field", QStringLiteral("9"));
    ASSERT_TRUE(spinUntil([&] { return v->flowMessage() && v->flowMessage()->title == QStringLiteral("PIN not accepted"); }));
    EXPECT_TRUE(find<QLineEdit>(*v, "pin_input_field")->text().isEmpty());
    // Back to the server's time, so the lease the accepted PIN opens is current.
    h.clock->setNow(QDateTime::currentDateTimeUtc());
    typePin(*v, "pin_input_field", QStringLiteral("4821"));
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
    saveScreen(v.get(), QStringLiteral("onboarding_secure_link_pending"));
    spinFor(100);
    EXPECT_FALSE(h.service->hasValidSession());  // nothing redeemed by itself
    click(*v, "magic_link_finish_button");
    ASSERT_TRUE(spinUntil([&] { return navigations.contains(QStringLiteral("/")); }));
    EXPECT_TRUE(h.service->isAuthenticated());

    // Used once: a second screen with the same token fails.
    h.makeService();
    auto again = view(LoginViewMode::magicLinkLogin, token);
    click(*again, "magic_link_finish_button");
    ASSERT_TRUE(spinUntil([&] { return again->flowMessage().has_value() && !again->busy(); }));
    EXPECT_EQ(again->flowMessage()->title, QStringLiteral("Magic link not accepted"));
    EXPECT_NE(again->findChild<QPushButton*>(QStringLiteral("magic_link_back_button")), nullptr);
    saveScreen(again.get(), QStringLiteral("onboarding_secure_link_failed"));
}

TEST_F(OnboardingScreen, SecureLinkWithoutTokenFailsAtOnce) {
    auto v = view(LoginViewMode::magicLinkLogin);
    ASSERT_TRUE(v->flowMessage().has_value());
    EXPECT_EQ(v->flowMessage()->message,
              QStringLiteral("The link is incomplete. Return to login and request another secure sign-in link."));
    EXPECT_EQ(h.server.countRequests(QStringLiteral("POST /api/v1/stytch/magic_link/authenticate")), 0);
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
}  // namespace tressel
