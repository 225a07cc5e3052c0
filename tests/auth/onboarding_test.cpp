// A new account walks every gate against the local server, the session
// survives a restart, and sign-out ends it.
#include "auth_fixture.h"

#include "foundation/preferences.h"

#include <QDir>

using namespace tressel;
using namespace tressel::test;

namespace {

const QString kEmail = QStringLiteral("new.user@example.org");
const QString kPassword = QStringLiteral("correct horse 1");

}  // namespace

TEST(Onboarding, NewAccountPassesEveryGateSurvivesRestartAndSignsOut) {
    AuthHarness h;
    ASSERT_TRUE(h.started);
    AuthService& s = *h.service;

    const LoginResult registered = await(s.login(kEmail, kPassword, /*registering=*/true));
    ASSERT_TRUE(registered.success) << registered.message.toStdString();
    EXPECT_EQ(s.currentStep(), AuthStep::verification);
    EXPECT_FALSE(registered.sessionToken.value_or(QString()).isEmpty());
    EXPECT_FALSE(registered.toString().contains(*registered.sessionToken));

    // Secrets live in the secure store only; the plain record has none.
    EXPECT_FALSE(h.pref(pref::kAccessToken).isEmpty());
    const QString userData = h.pref(pref::kUserData);
    EXPECT_TRUE(userData.contains(kEmail));
    EXPECT_FALSE(userData.contains(QLatin1String("token")));
    EXPECT_FALSE(userData.contains(h.pref(pref::kSessionToken)));

    EXPECT_FALSE(await(s.verify(kEmail, QStringLiteral("000000x"))));
    EXPECT_TRUE(s.requiresVerification());
    // A new code sent is no error, and the log says none.
    testing::internal::CaptureStderr();
    const bool resent = await(s.resendVerificationCode(kEmail));
    const std::string resendLog = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(resent);
    EXPECT_EQ(resendLog.find("ERROR"), std::string::npos) << resendLog;
    ASSERT_TRUE(await(s.verify(kEmail, h.verificationCode(kEmail))));
    EXPECT_EQ(s.currentStep(), AuthStep::pinSetup);

    ASSERT_TRUE(std::holds_alternative<PinAccepted>(await(s.handlePin(kEmail, QStringLiteral("4821")))));
    EXPECT_TRUE(s.hasPin());
    EXPECT_TRUE(s.pinLeaseRunning());
    EXPECT_EQ(s.currentStep(), AuthStep::eulaAcceptance);

    ASSERT_TRUE(await(s.eulaAccept(false)));
    EXPECT_EQ(s.currentStep(), AuthStep::directorySelection);

    ASSERT_TRUE(await(s.setupDirectory(h.chosenFolder())));
    EXPECT_EQ(h.pref(pref::kTresselDirectory), QDir(h.chosenFolder()).filePath(QStringLiteral("Tressel")));
    EXPECT_TRUE(QDir(h.chosenFolder() + QStringLiteral("/Tressel/baked")).exists());
    EXPECT_EQ(s.currentStep(), AuthStep::authenticated);
    EXPECT_TRUE(s.isAuthenticated());

    // A restart: a new service over the same stores finds the session.
    h.makeService();
    AuthService& restarted = *h.service;
    EXPECT_EQ(restarted.currentStep(), AuthStep::unresolved);
    ASSERT_TRUE(await(restarted.checkAuthentication()));
    EXPECT_TRUE(restarted.isAuthenticated());
    EXPECT_EQ(restarted.email(), kEmail);
    EXPECT_TRUE(restarted.pinLeaseRunning());
    EXPECT_EQ(h.server.countRequests(QStringLiteral("POST /api/v1/stytch/session/authenticate")), 0);

    await(restarted.logout());
    EXPECT_FALSE(restarted.isAuthenticated());
    EXPECT_FALSE(restarted.hasValidSession());
    EXPECT_FALSE(restarted.pinLeaseRunning());
    EXPECT_FALSE(restarted.apiClient().sessionToken().has_value());
    for (const char* key : {pref::kSessionToken, pref::kAccessToken, pref::kRefreshToken, pref::kUserData,
                            pref::kUsername}) {
        EXPECT_TRUE(h.pref(key).isEmpty()) << key;
    }
    EXPECT_FALSE(h.pref(pref::kTresselDirectory).isEmpty());
    EXPECT_TRUE(h.server.waitForRequests(QStringLiteral("POST /api/v1/logout 200"), 1));
    EXPECT_EQ(h.notificationRemovals.size(), 1);
    EXPECT_FALSE(h.notificationRemovals.front().isEmpty());

    // Signed out for good: the next start finds no session.
    h.makeService();
    EXPECT_FALSE(await(h.service->checkAuthentication()));
    EXPECT_EQ(h.service->currentStep(), AuthStep::unresolved);
    EXPECT_FALSE(h.service->serviceUnavailable());
}

TEST(Onboarding, PasswordSignInErrorsCarryTheServersMeaning) {
    AuthHarness h;
    ASSERT_TRUE(h.started);
    AuthService& s = *h.service;

    const LoginResult unknown = await(s.login(QStringLiteral("nobody@example.org"), kPassword));
    EXPECT_FALSE(unknown.success);
    EXPECT_EQ(unknown.message, QStringLiteral("Email does not exist. Please register to create an account."));

    ASSERT_TRUE(await(s.login(kEmail, kPassword, true)).success);
    await(s.logout());
    const LoginResult duplicate = await(s.login(kEmail, kPassword, true));
    EXPECT_EQ(duplicate.message, QStringLiteral("Email already exists. Please login or use a different email."));

    const LoginResult wrong = await(s.login(kEmail, QStringLiteral("wrong password")));
    EXPECT_FALSE(wrong.success);
    EXPECT_FALSE(s.hasValidSession());
    EXPECT_FALSE(s.serviceUnavailable());

    const LoginResult right = await(s.login(kEmail, kPassword));
    ASSERT_TRUE(right.success);
    EXPECT_TRUE(s.hasValidSession());
    EXPECT_EQ(s.currentStep(), AuthStep::verification);
}

namespace {

// Registers, verifies, sets the PIN 1234 (the lease from the server's own
// clock), accepts the terms and chooses the folder.
void finishOnboardingSetUp(AuthHarness& h) {
    AuthService& s = *h.service;
    ASSERT_TRUE(await(s.login(kEmail, kPassword, true)).success);
    ASSERT_TRUE(await(s.verify(kEmail, h.verificationCode(kEmail))));
    h.clock->setNow(QDateTime::currentDateTimeUtc());
    ASSERT_TRUE(std::holds_alternative<PinAccepted>(await(s.handlePin(kEmail, QStringLiteral("1234")))));
    ASSERT_TRUE(await(s.eulaAccept(true)));
    ASSERT_TRUE(await(s.setupDirectory(h.chosenFolder())));
    ASSERT_TRUE(s.isAuthenticated());
}

}  // namespace

TEST(Onboarding, PinLeaseLocksWhenItEndsAndAfterRestartWhenOver) {
    AuthHarness h;
    ASSERT_TRUE(h.started);
    AuthService& s = *h.service;
    ASSERT_NO_FATAL_FAILURE(finishOnboardingSetUp(h));

    // The server grants 900 seconds; the lease runs for the time left.
    int changes = 0;
    QObject::connect(&s, &AuthService::changed, [&] { ++changes; });
    h.clock->advanceSeconds(890);
    EXPECT_FALSE(s.requiresPin());
    h.clock->advanceSeconds(15);
    EXPECT_TRUE(s.requiresPin());
    EXPECT_TRUE(s.isAuthenticated());
    EXPECT_EQ(s.currentStep(), AuthStep::pinReAuthentication);
    EXPECT_GE(changes, 1);

    const auto wrong = await(s.handlePin(kEmail, QStringLiteral("9999")));
    ASSERT_TRUE(std::holds_alternative<PinRejected>(wrong));
    EXPECT_EQ(std::get<PinRejected>(wrong).status, QStringLiteral("400"));
    EXPECT_TRUE(std::get<PinRejected>(wrong).message.startsWith(QLatin1String("Incorrect PIN")));
    EXPECT_TRUE(s.requiresPin());

    // The server's new lease starts from its own clock.
    h.clock->setNow(QDateTime::currentDateTimeUtc());
    ASSERT_TRUE(std::holds_alternative<PinAccepted>(await(s.handlePin(kEmail, QStringLiteral("1234")))));
    EXPECT_FALSE(s.requiresPin());
    EXPECT_EQ(s.currentStep(), AuthStep::authenticated);
    EXPECT_TRUE(s.pinLeaseRunning());

    // A restart after the lease is over asks for the PIN at once.
    h.makeService();
    h.clock->advanceSeconds(2000);
    ASSERT_TRUE(await(h.service->checkAuthentication()));
    EXPECT_EQ(h.service->currentStep(), AuthStep::pinReAuthentication);
    EXPECT_FALSE(h.service->pinLeaseRunning());
}

TEST(Onboarding, SigningOutEndsThePinLease) {
    AuthHarness h;
    ASSERT_TRUE(h.started);
    AuthService& s = *h.service;
    ASSERT_NO_FATAL_FAILURE(finishOnboardingSetUp(h));
    ASSERT_TRUE(s.pinLeaseRunning());

    // Well within the lease, the password alone does not pass the PIN gate
    // once the user has signed out.
    await(s.logout());
    ASSERT_TRUE(await(s.login(kEmail, kPassword)).success);
    EXPECT_TRUE(s.requiresPin());
    EXPECT_EQ(s.currentStep(), AuthStep::pinReAuthentication);
    EXPECT_FALSE(s.pinLeaseRunning());

    // The PIN opens a new lease as before.
    ASSERT_TRUE(std::holds_alternative<PinAccepted>(await(s.handlePin(kEmail, QStringLiteral("1234")))));
    EXPECT_EQ(s.currentStep(), AuthStep::authenticated);
    EXPECT_TRUE(s.pinLeaseRunning());
}

TEST(Onboarding, RepeatedWrongPinsLockThePinUntilItIsReset) {
    AuthHarness h(QStringLiteral(R"({"identity": {"pin_max_attempts": 3}})"));
    ASSERT_TRUE(h.started);
    AuthService& s = *h.service;
    ASSERT_TRUE(await(s.login(kEmail, kPassword, true)).success);
    ASSERT_TRUE(std::holds_alternative<PinAccepted>(await(s.handlePin(kEmail, QStringLiteral("1234")))));

    QString last;
    for (int i = 0; i < 3; ++i) {
        const auto r = await(s.handlePin(kEmail, QStringLiteral("0000")));
        ASSERT_TRUE(std::holds_alternative<PinRejected>(r));
        last = std::get<PinRejected>(r).message;
    }
    EXPECT_TRUE(last.contains(QLatin1String("locked")));
    const auto locked = await(s.handlePin(kEmail, QStringLiteral("1234")));
    ASSERT_TRUE(std::holds_alternative<PinRejected>(locked));
    EXPECT_EQ(std::get<PinRejected>(locked).status, QStringLiteral("423"));

    // A reset removes the PIN and ends the account's sessions.
    const UserVerificationResult reset = await(s.requestPinReset());
    ASSERT_TRUE(reset.isSuccess);
    await(s.logout());
    ASSERT_TRUE(await(s.login(kEmail, kPassword)).success);
    EXPECT_FALSE(s.hasPin());
    EXPECT_EQ(s.currentStep(), AuthStep::verification);
}

TEST(Onboarding, DecliningTheTermsIsRecordedWithTheSessionThenSignsOut) {
    AuthHarness h;
    ASSERT_TRUE(h.started);
    AuthService& s = *h.service;
    ASSERT_TRUE(await(s.login(kEmail, kPassword, true)).success);

    await(s.eulaDecline());
    EXPECT_FALSE(s.hasValidSession());
    EXPECT_TRUE(h.pref(pref::kSessionToken).isEmpty());
    const QStringList log = h.server.requestLog();
    const auto audit = log.indexOf(QStringLiteral("POST /api/v1/audit_log/create 200"));
    const auto signOut = log.indexOf(QStringLiteral("POST /api/v1/logout 200"));
    EXPECT_GE(audit, 0) << log.join(QLatin1Char('\n')).toStdString();
    EXPECT_GT(signOut, audit);
}

TEST(Onboarding, TwoSignOutsAtOnceSendOneServerSignOut) {
    AuthHarness h;
    ASSERT_TRUE(h.started);
    AuthService& s = *h.service;
    ASSERT_TRUE(await(s.login(kEmail, kPassword, true)).success);

    auto first = s.logout();
    auto second = s.logout();
    await(std::move(second));
    await(std::move(first));
    EXPECT_TRUE(h.server.waitForRequests(QStringLiteral("POST /api/v1/logout"), 1));
    EXPECT_EQ(h.server.countRequests(QStringLiteral("POST /api/v1/logout")), 1);
    EXPECT_EQ(h.notificationRemovals.size(), 1);

    // Signed out already: the stored keys are removed again, nothing is sent.
    await(s.logout());
    EXPECT_EQ(h.server.countRequests(QStringLiteral("POST /api/v1/logout")), 1);
}

TEST(Onboarding, LostSessionSignsOutOnceAndShowsTheMessageOnce) {
    AuthHarness h;
    ASSERT_TRUE(h.started);
    AuthService& s = *h.service;
    ASSERT_TRUE(await(s.login(kEmail, kPassword, true)).success);
    int callbacks = 0;
    s.setSessionExpiredCallback([&] { ++callbacks; });

    // The server forgets every token of the account (as a reset does
    // elsewhere); the next calls find the session gone.
    ASSERT_EQ(h.server.call("POST", QStringLiteral("/api/v1/logout"), nlohmann::ordered_json::object(),
                            *h.api->sessionToken()).status, 200);
    const auto first = await(h.api->getGroups());
    Q_UNUSED(first);
    ASSERT_TRUE(spinUntil([&] { return callbacks == 1; }));
    const auto second = await(h.api->getGroups());
    Q_UNUSED(second);
    EXPECT_EQ(h.expiryMessages, 1);
    EXPECT_EQ(callbacks, 1);
    EXPECT_FALSE(s.hasValidSession());
    EXPECT_TRUE(h.pref(pref::kAccessToken).isEmpty());
}

TEST(Onboarding, SessionCheckFallsBackToTheRelayAndClearsARejectedSession) {
    AuthHarness h;
    ASSERT_TRUE(h.started);
    ASSERT_TRUE(await(h.service->login(kEmail, kPassword, true)).success);
    const QString sessionToken = h.pref(pref::kSessionToken);
    ASSERT_FALSE(sessionToken.isEmpty());

    // Only the identity session is stored: the relay confirms it and its
    // answer brings the server's tokens.
    await(removeSharedPref(QString::fromLatin1(pref::kAccessToken)));
    await(removeSharedPref(QString::fromLatin1(pref::kRefreshToken)));
    h.makeService();
    ASSERT_TRUE(await(h.service->checkAuthentication()));
    EXPECT_EQ(h.server.countRequests(QStringLiteral("POST /api/v1/auth/validate")), 0);
    EXPECT_EQ(h.server.countRequests(QStringLiteral("POST /api/v1/stytch/session/authenticate 200")), 1);
    EXPECT_TRUE(h.service->hasValidSession());
    EXPECT_EQ(h.service->email(), kEmail);
    EXPECT_EQ(h.service->currentStep(), AuthStep::verification);
    const QString access = h.pref(pref::kAccessToken);
    EXPECT_FALSE(access.isEmpty());
    EXPECT_FALSE(h.pref(pref::kRefreshToken).isEmpty());

    // Signing out of that session ends it at the server too (the bearer is
    // still the identity session's token); a copy of the token left behind
    // is refused at the next start, which resets the state and keeps what
    // is stored.
    EXPECT_EQ(h.api->sessionToken(), sessionToken);
    await(h.service->logout());
    EXPECT_TRUE(h.server.waitForRequests(QStringLiteral("POST /api/v1/logout 200"), 1));
    await(saveSharedPref(QString::fromLatin1(pref::kSessionToken), sessionToken));
    h.makeService();
    AuthService& s = *h.service;
    EXPECT_FALSE(await(s.checkAuthentication()));
    EXPECT_EQ(h.server.countRequests(QStringLiteral("POST /api/v1/stytch/session/authenticate 401")), 1);
    EXPECT_FALSE(s.hasValidSession());
    EXPECT_FALSE(s.isAuthenticated());
    EXPECT_FALSE(s.serviceUnavailable());
    EXPECT_FALSE(s.email().has_value());
    EXPECT_EQ(s.currentStep(), AuthStep::unresolved);
    EXPECT_EQ(h.pref(pref::kSessionToken), sessionToken);
}

TEST(Onboarding, RepeatedWrongCodesVoidTheCodeAndANewOneMustWait) {
    AuthHarness h(QStringLiteral(R"({"identity": {"verification_max_attempts": 2}})"));
    ASSERT_TRUE(h.started);
    AuthService& s = *h.service;
    ASSERT_TRUE(await(s.login(kEmail, kPassword, true)).success);
    const QString first = h.verificationCode(kEmail);
    const QString wrong = first == QLatin1String("000000") ? QStringLiteral("000001") : QStringLiteral("000000");

    EXPECT_FALSE(await(s.verify(kEmail, wrong)));
    EXPECT_FALSE(await(s.verify(kEmail, wrong)));
    EXPECT_FALSE(await(s.verify(kEmail, first)));
    EXPECT_TRUE(s.requiresVerification());
    EXPECT_FALSE(s.authError());

    // A new code would reset nothing: the wrong-code budget holds for the hour, so none is sent now.
    EXPECT_FALSE(await(s.resendVerificationCode(kEmail)));
    EXPECT_EQ(h.server.requestLog().filter(QStringLiteral("verification code for ") + kEmail).size(), 1);
    EXPECT_FALSE(await(s.verify(kEmail, first)));
    EXPECT_TRUE(s.requiresVerification());
}
