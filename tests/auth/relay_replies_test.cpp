// How the sign-in calls read answers a real server would rarely give:
// unreachable services, HTML error pages, partial answers, rate limits.
#include "auth_fixture.h"

#include "auth/auth_endpoints.h"
#include "auth/auth_record.h"
#include "support/scripted_responder.h"

#include <QTcpServer>
#include <QTcpSocket>

using namespace tressel;
using namespace tressel::test;
using Response = ScriptedResponder::Response;

namespace {

// A service whose server is a scripted responder.
struct ScriptedAuth {
    // Stores are installed process-wide before the service is made, so a test can have only one
    // set in use at a time. The clients and the service are built last, once the responder has an
    // address to give them.
    explicit ScriptedAuth(ScriptedResponder::Script script) : responder(std::move(script)) {
        setAppSupportRootForTesting(dir.filePath(QStringLiteral("support")));
        // The secure half lives in memory and the plain half is an ini file in this fixture's
        // temporary folder, so nothing stored outlives the test.
        PreferenceStores::install(std::make_shared<PreferenceStores>(
            std::make_shared<MemorySecureStore>(),
            std::make_shared<QSettings>(dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat)));
        api = std::make_unique<TresselApiClient>(responder.apiUrl());
        relay = std::make_unique<StytchApiClient>(responder.apiUrl(), [] { return AuthJson::object(); });
        AuthService::Collaborators c;
        c.clock = clock;
        // Pretends the browser opened and keeps the address, so a test can read the query
        // parameters a social sign-in put in it. The lambda holds this fixture's own address, so
        // the fixture has to stay where it was built.
        c.openBrowser = [this](const QUrl& url) {
            opened << url;
            return true;
        };
        // The service gets plain pointers; the fixture keeps ownership of both clients and must
        // outlive the service's use of them.
        service = std::make_unique<AuthService>(api.get(), relay.get(), c);
    }
    // The service goes first, while its clients and the installed stores still exist. Removing the
    // stores earlier would leave a service that is shutting down without them.
    ~ScriptedAuth() {
        service.reset();
        PreferenceStores::install(nullptr);
        setAppSupportRootForTesting(QString());
    }
    // Both helpers reach whatever stores are installed at the moment of the call. A test that
    // installs its own stores after building the fixture therefore reads and writes those.
    QString pref(const char* key) { return await(getSharedPref(QString::fromLatin1(key))); }
    void save(const char* key, const QString& value) { await(saveSharedPref(QString::fromLatin1(key), value)); }

    // Members are destroyed in reverse order: the clients go before the responder they talk to,
    // and the folder that holds the settings file goes last.
    QTemporaryDir dir;
    ScriptedResponder responder;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<TresselApiClient> api;
    std::unique_ptr<StytchApiClient> relay;
    std::unique_ptr<AuthService> service;
    QList<QUrl> opened;
};

// Pastes both arguments into the answer unescaped, so each must be a complete JSON value; pass {}
// for no tokens. The identity session's token is S1 in each answer built here.
QByteArray signInAnswer(const QByteArray& user, const QByteArray& tokens) {
    return R"({"stytch_session": {"session_token": "S1"}, "user": )" + user + R"(, "tressel_tokens": )" + tokens + "}";
}

// A verified user with a PIN whose lease ended in 2000 and with the terms still open. Signing in
// as this user stops at the PIN, not at the terms, because the PIN step comes first. The private
// relay flag is what brings up the Hide My Email banner.
const QByteArray kUser = R"({"email": "a@example.org", "verified_at": "2026-01-01T00:00:00Z", "eula_accepted_at": null,
                             "has_pin": true, "pin_valid_until": "2000-01-01T00:00:00Z", "apple_private_relay": true})";

}  // namespace

// Runs one sign-in per kind of failure and checks both the text shown and whether the service
// counts as unavailable. Only the bad gateway and the dropped connection count as unavailable; a
// 403 page or a 401 is an answer, so the flag stays off.
TEST(RelayReplies, PasswordSignInFailuresAreReadAsTheirKind) {
    struct Case {
        Response reply;
        QString message;
        bool unavailable;
    };
    // A known error_type decides the message, so the "x" beside email_not_found is not shown.
    // Without an error_type the server's own error text is passed on, as with "Wrong password".
    // HTML pages have neither and get a fixed text chosen by status.
    const QList<Case> cases = {
        {Response::text(502, "text/html", "<html>Bad gateway</html>"),
         QStringLiteral("Tressel could not reach the sign-in service. Check your connection and try again."), true},
        {Response::text(403, "text/html", "<html>no</html>"), QStringLiteral("Tressel could not complete sign-in. Try again."),
         false},
        {Response::json(401, R"({"error_type": "email_not_found", "error": "x"})"),
         QStringLiteral("Email does not exist. Please register to create an account."), false},
        {Response::json(401, R"({"error": "Wrong password"})"), QStringLiteral("Wrong password"), false},
        {Response::dropConnection(),
         QStringLiteral("Tressel could not reach the sign-in service. Check your connection and try again."), true},
    };
    for (const Case& c : cases) {
        // A new fixture for each case keeps the flags and stored values of one failure out of the
        // next. The script gives the same reply to whatever path is asked.
        ScriptedAuth a([&](const auto&) { return c.reply; });
        const LoginResult r = await(a.service->login(QStringLiteral("a@example.org"), QStringLiteral("pw")));
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(a.service->serviceUnavailable(), c.unavailable) << c.message.toStdString();
        EXPECT_FALSE(a.service->hasValidSession());
    }
}

TEST(RelayReplies, SignInAnswersWithoutUserOrWithHalfTheTokens) {
    ScriptedAuth noUser([](const auto&) { return Response::json(200, R"({"stytch_session": {"session_token": "S"}})"); });
    // A 200 with a session but no user is still a failed sign-in, reported through authError() as
    // well as the message.
    const LoginResult r = await(noUser.service->login(QStringLiteral("a@example.org"), QStringLiteral("pw")));
    EXPECT_EQ(r.message, QStringLiteral("Tressel could not complete sign-in. Try again."));
    EXPECT_TRUE(noUser.service->authError());
    EXPECT_FALSE(noUser.service->isAuthenticated());

    // Registration answered 201 with half the server tokens: signed in,
    // but no server token is stored.
    ScriptedAuth half([](const auto& req) {
        // Only the registration path gets a useful answer. Its token object has an access token
        // but no refresh token, and the service takes the pair or nothing.
        if (req.path.endsWith(QLatin1String("/stytch/register"))) {
            return Response::json(201, signInAnswer(kUser, R"({"access_token": "A"})"));
        }
        return Response::json(404, "{}");
    });
    // Building the second fixture replaced the installed stores, so from here on stored values
    // belong to half and noUser can no longer be asked for its own.
    const LoginResult ok = await(half.service->login(QStringLiteral("a@example.org"), QStringLiteral("pw"), true));
    ASSERT_TRUE(ok.success);
    EXPECT_TRUE(half.pref(pref::kAccessToken).isEmpty());
    EXPECT_EQ(half.pref(pref::kSessionToken), QStringLiteral("S1"));
    // With no server token accepted, the client falls back to the identity session's token as its
    // bearer.
    EXPECT_EQ(half.api->sessionToken(), QStringLiteral("S1"));
    EXPECT_TRUE(half.service->showHideMyEmailBanner());
    EXPECT_EQ(half.service->currentStep(), AuthStep::pinReAuthentication);  // the lease ended long ago
    half.service->dismissHideMyEmailBanner();
    EXPECT_FALSE(half.service->showHideMyEmailBanner());
}

TEST(RelayReplies, DiscoveryAnswers) {
    // One answer to a discovery request and what the caller should see; retry is empty when the
    // answer names no waiting time.
    struct Case {
        Response reply;
        bool ok;
        QString message;
        std::optional<int> retry;
    };
    // The 429 pair shows that the wait is optional: 12 is taken from the body when present, and an
    // empty object gives the same message without a number. In the last case the providers are a
    // string instead of a list; discovery still succeeds and the bad field counts as no providers.
    const QList<Case> cases = {
        {Response::json(200, R"({"provider_type": "oidc"})"), false,
         QStringLiteral("Enterprise login is temporarily unavailable. Try again."), std::nullopt},
        {Response::json(200, R"({"provider_type": "saml"})"), false,
         QStringLiteral("We could not verify your login method. Contact your administrator or Tressel support."), std::nullopt},
        {Response::json(403, "{}"), false,
         QStringLiteral("Your organization manages login access. Contact your administrator or Tressel support."), std::nullopt},
        {Response::json(429, R"({"retry_after": 12})"), false,
         QStringLiteral("Too many login attempts. Wait a moment, then try again."), 12},
        {Response::json(429, "{}"), false, QStringLiteral("Too many login attempts. Wait a moment, then try again."),
         std::nullopt},
        {Response::json(500, "{}"), false, QStringLiteral("We could not check your login method. Try again."), std::nullopt},
        {Response::text(200, "text/html", "<html/>"), false,
         QStringLiteral("We could not check your login method. Check your connection and try again."), std::nullopt},
        {Response::json(200, R"({"provider_type": "stytch", "social_providers": "google"})"), true, QString(), std::nullopt},
    };
    for (const Case& c : cases) {
        ScriptedAuth a([&](const auto&) { return c.reply; });
        const AuthDiscoveryResult r = await(a.service->discoverAuthentication(QStringLiteral("a@b.example")));
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.retryAfterSeconds, c.retry);
        EXPECT_TRUE(r.socialProviders().isEmpty());
        EXPECT_EQ(a.responder.requests().front().path, QStringLiteral("/api/v1/auth/discover?domain=b.example"));
    }

    ScriptedAuth none([](const auto&) { return Response::json(200, "{}"); });
    // In turn: no local part, no dot in the domain, no domain, a domain that starts with a dot,
    // and a space in the domain. The empty request list after the loop shows they are refused
    // before anything is sent.
    for (const char* address : {"@example.org", "a@example", "a@", "a@.example.org", "a@exa mple.org"}) {
        const AuthDiscoveryResult r = await(none.service->discoverAuthentication(QString::fromLatin1(address)));
        EXPECT_EQ(r.message, QStringLiteral("Enter a valid email address.")) << address;
    }
    EXPECT_TRUE(none.responder.requests().isEmpty());
}

// An unreachable relay must not sign the user out. The test first shows that an empty store asks
// nothing, then signs in and lets the session check meet a 503.
TEST(RelayReplies, SessionCheckKeepsStateWhenTheRelayIsDown) {
    ScriptedAuth a([](const auto& req) {
        // The session check's path ends in /stytch/session/authenticate, which this suffix does
        // not match, so sign-in works while the check gets the 503. The user has passed each step
        // and has a lease until 2999, and the empty token object leaves S1 as the only credential.
        if (req.path.endsWith(QLatin1String("/stytch/authenticate"))) {
            return Response::json(200, signInAnswer(R"({"email": "a@example.org", "verified_at": "2026-01-01T00:00:00Z",
                "eula_accepted_at": "2026-01-01T00:00:00Z", "has_pin": true, "pin_valid_until": "2999-01-01T00:00:00Z"})",
                                                    R"({})"));
        }
        return Response::json(503, R"({"error": "maintenance"})");
    });
    // No stored session: nothing is asked.
    const StytchAuthResult missing = await(a.relay->checkSession(QString()));
    EXPECT_EQ(missing.kind, StytchFailureKind::missingSession);
    EXPECT_TRUE(a.responder.requests().isEmpty());
    EXPECT_FALSE(await(a.service->checkAuthentication()));
    EXPECT_FALSE(a.service->serviceUnavailable());

    // The working folder is the last step before authenticated. Storing it in advance lets the
    // sign-in below land there directly.
    a.save(pref::kTresselDirectory, a.dir.filePath(QStringLiteral("Tressel")));
    ASSERT_TRUE(await(a.service->login(QStringLiteral("a@example.org"), QStringLiteral("pw"))).success);
    ASSERT_TRUE(a.service->isAuthenticated());
    // The check returns true although the relay answered 503: the signed-in state is kept, and
    // serviceUnavailable() is what tells this apart from a confirmed session.
    EXPECT_TRUE(await(a.service->checkAuthentication()));
    EXPECT_TRUE(a.service->isAuthenticated());
    EXPECT_TRUE(a.service->serviceUnavailable());
    // The count of one covers both checks in this test, so the earlier one without a stored
    // session really stayed silent.
    EXPECT_EQ(a.responder.count(QStringLiteral("/api/v1/stytch/session/authenticate")), 1);
}

TEST(RelayReplies, CodeRedemptionRefusalAndVerificationResend) {
    ScriptedAuth a([](const auto& req) {
        if (req.path.endsWith(QLatin1String("/auth/oauth/redeem"))) {
            return Response::json(400, R"({"error_type": "invalid_grant"})");
        }
        // The server reports a resent code as a 400. The resend call has to recognise the text and
        // return true; judged by status alone it would look like a failure.
        if (req.path.endsWith(QLatin1String("/verify_code"))) {
            return Response::json(400, R"({"error": "A NEW CODE HAS BEEN SENT"})");
        }
        return Response::text(500, "text/plain", "boom");
    });
    const StytchAuthResult redeemed = await(a.relay->redeemOauthCode(QStringLiteral("c"), QStringLiteral("v")));
    // An HTTP 400 to the redemption is classed as a rejection, not as an unreachable service.
    EXPECT_EQ(redeemed.kind, StytchFailureKind::rejection);
    EXPECT_EQ(redeemed.error, QString::fromLatin1(kUnreachableSignInText));
    EXPECT_TRUE(await(a.service->resendVerificationCode(QStringLiteral("a@example.org"))));

    // The plain text "boom" offers no JSON error to show, so the result carries a fixed text, with
    // the HTTP status kept as a string.
    const UserVerificationResult terms = await(eulaAccept(*a.api, false));
    EXPECT_FALSE(terms.isSuccess);
    EXPECT_EQ(terms.error, QStringLiteral("Issue with EULA acceptance"));
    EXPECT_EQ(terms.status, QStringLiteral("500"));
}

TEST(RelayReplies, PinAnswerWithoutTokensKeepsTheTokensAndExtendsTheRecord) {
    ScriptedAuth a([](const auto& req) {
        if (req.path.endsWith(QLatin1String("/stytch/authenticate"))) {
            return Response::json(200, signInAnswer(kUser, R"({"access_token": "A0", "refresh_token": "R0"})"));
        }
        // The PIN answer holds a new lease end and no tokens, which must not be read as an order
        // to clear the ones from sign-in.
        if (req.path.endsWith(QLatin1String("/auth/pin/authenticate"))) {
            return Response::json(200, R"({"pin_valid_until": "2999-01-01T00:00:00Z"})");
        }
        return Response::json(404, "{}");
    });
    a.save(pref::kTresselDirectory, a.dir.filePath(QStringLiteral("Tressel")));
    ASSERT_TRUE(await(a.service->login(QStringLiteral("a@example.org"), QStringLiteral("pw"))).success);
    ASSERT_EQ(a.api->sessionToken(), QStringLiteral("A0"));
    // The sign-in user's lease is long over, so this call is what starts a running lease.
    ASSERT_TRUE(std::holds_alternative<PinAccepted>(await(a.service->handlePin(QStringLiteral("a@example.org"),
                                                                                QStringLiteral("1234")))));
    EXPECT_EQ(a.api->sessionToken(), QStringLiteral("A0"));
    EXPECT_EQ(a.pref(pref::kAccessToken), QStringLiteral("A0"));
    // The new end is written into the stored user record, replacing the year 2000 value that came
    // with the sign-in.
    EXPECT_EQ(a.service->userRecord()->at("user").at("pin_valid_until"), "2999-01-01T00:00:00Z");
    EXPECT_TRUE(a.service->pinLeaseRunning());
    EXPECT_FALSE(a.service->requiresPin());
}

TEST(RelayReplies, SecureLinkSendsTheStoredAddressAndVerifier) {
    ScriptedAuth a([](const auto& req) {
        if (req.path.endsWith(QLatin1String("/stytch/magic_link/authenticate"))) {
            return Response::json(200, signInAnswer(kUser, R"({"access_token": "A1", "refresh_token": "R1"})"));
        }
        return Response::json(404, "{}");
    });
    // The call below is given only the link's token. The address and the verifier have to come
    // from these stored entries, left there when the link was asked for.
    a.save(pref::kEmail, QStringLiteral("a@example.org"));
    a.save(pref::kCodeVerifier, QStringLiteral("verifier-1"));
    ASSERT_TRUE(await(a.service->completeMagicLink(QStringLiteral("T"))));
    const auto body = nlohmann::ordered_json::parse(a.responder.requests().front().body.toStdString());
    EXPECT_EQ(body["email"], "a@example.org");
    EXPECT_EQ(body["code_verifier"], "verifier-1");
    EXPECT_EQ(body["token"], "T");
    EXPECT_EQ(a.api->sessionToken(), QStringLiteral("A1"));
    EXPECT_TRUE(a.service->showHideMyEmailBanner());
}

// Walks a social sign-in up to an answer that holds tokens but no email for the user. The sign-in
// must fail and leave none of those tokens in the stores.
TEST(RelayReplies, SocialAnswerWithoutUserEmailRemovesItsTokens) {
    ScriptedAuth a([](const auto& req) {
        if (req.path.endsWith(QLatin1String("/auth/oauth/redeem"))) {
            return Response::json(200, signInAnswer(R"({"has_pin": false})", R"({"access_token": "A", "refresh_token": "R"})"));
        }
        return Response::json(404, "{}");
    });
    ASSERT_TRUE(await(a.service->startSocialLogin(QStringLiteral("google"), QStringLiteral("Pat@Example.org"))).success);
    // The return link travels inside the opened address as an encoded parameter. The test decodes
    // it and adds the code as a fragment, which plays the part of the browser coming back.
    const QUrl returnLink(QUrlQuery(a.opened.back()).queryItemValue(QStringLiteral("redirect_after"), QUrl::FullyDecoded));
    QUrl withCode = returnLink;
    withCode.setFragment(QStringLiteral("code=abc"));
    await(handleSsoCompleteLink(withCode, a.service.get()));
    // The outcome may arrive after the link handler has returned, so the test keeps the event loop
    // running until there is one.
    ASSERT_TRUE(spinUntil([&] { return a.service->socialLoginOutcome().has_value(); }));
    EXPECT_EQ(*a.service->socialLoginOutcome(),
              SocialLoginOutcome(SocialLoginError{QStringLiteral("Sign-in could not be completed. Please try again."),
                                                  QStringLiteral("pat@example.org")}));
    EXPECT_TRUE(a.pref(pref::kSessionToken).isEmpty());
    EXPECT_TRUE(a.pref(pref::kAccessToken).isEmpty());
    EXPECT_FALSE(a.service->hasValidSession());
    const auto body = nlohmann::ordered_json::parse(a.responder.requests().front().body.toStdString());
    // The verifier sent with the code must hash to the challenge that was in the browser's
    // address, or the server could not match the two halves of one sign-in.
    EXPECT_EQ(codeChallengeFromVerifier(QString::fromStdString(body["code_verifier"].get<std::string>())),
              QUrlQuery(a.opened.back()).queryItemValue(QStringLiteral("code_challenge")));
}

TEST(RelayReplies, WorkingFolderStepRefusesBlankAndKeepsAnUnusableChoice) {
    ScriptedAuth a([](const auto&) { return Response::json(404, "{}"); });
    // Three spaces count as no choice. The call throws instead of returning false, and nothing is
    // stored.
    EXPECT_THROW(await(a.service->setupDirectory(QStringLiteral("   "))), std::invalid_argument);
    EXPECT_TRUE(a.pref(pref::kTresselDirectory).isEmpty());

    // A chosen "folder" that is a file cannot hold the working folder.
    QFile blocker(a.dir.filePath(QStringLiteral("not-a-folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Setup returns false because no folder can be created below a plain file, yet the chosen path
    // is stored with /Tressel added, as the next check shows.
    EXPECT_FALSE(await(a.service->setupDirectory(blocker.fileName())));
    EXPECT_EQ(a.pref(pref::kTresselDirectory), blocker.fileName() + QStringLiteral("/Tressel"));
}

TEST(RelayReplies, PasswordSignInArmsTheLeaseForTheTimeLeft) {
    const QDateTime start = QDateTime::currentDateTimeUtc();
    // The lease end is written into the answer as start plus 300 seconds, so the times below can
    // be counted from start.
    const QByteArray user = R"({"email": "a@example.org", "verified_at": "2026-01-01T00:00:00Z",
        "eula_accepted_at": "2026-01-01T00:00:00Z", "has_pin": true, "pin_valid_until": ")" +
                            isoUtcText(start.addSecs(300)).toLatin1() + R"("})";
    ScriptedAuth a([&](const auto& req) {
        if (req.path.endsWith(QLatin1String("/stytch/authenticate"))) {
            return Response::json(200, signInAnswer(user, R"({"access_token": "A0", "refresh_token": "R0"})"));
        }
        return Response::json(404, "{}");
    });
    // The service measures the lease against this clock, so it must stand at start before the
    // sign-in; otherwise the time left would not be 300 seconds.
    a.clock->setNow(start);
    a.save(pref::kTresselDirectory, a.dir.filePath(QStringLiteral("Tressel")));
    AuthService& s = *a.service;

    ASSERT_TRUE(await(s.login(QStringLiteral("a@example.org"), QStringLiteral("pw"))).success);
    EXPECT_EQ(s.currentStep(), AuthStep::authenticated);
    EXPECT_TRUE(s.pinLeaseRunning());
    // 290 of 300 seconds have gone, so the lease still runs. The next 15 bring it to 305, past the
    // end, and the PIN is asked for without a further call to the service.
    a.clock->advanceSeconds(290);
    EXPECT_FALSE(s.requiresPin());
    a.clock->advanceSeconds(15);
    EXPECT_TRUE(s.requiresPin());
    EXPECT_EQ(s.currentStep(), AuthStep::pinReAuthentication);

    // A lease that ran out while no timer could fire (the machine slept) is
    // caught by the next evaluation.
    a.clock->setNow(start);
    // The answer still names start plus 300 seconds, so with the clock back at start this sign-in
    // gets a full lease again.
    ASSERT_TRUE(await(s.login(QStringLiteral("a@example.org"), QStringLiteral("pw"))).success);
    ASSERT_FALSE(s.requiresPin());
    a.clock->setNow(start.addSecs(400));
    // The clock stands at 400 seconds, 100 past the end. Evaluating compares the stored end with
    // the time now and does not depend on a timer having fired.
    await(s.evaluateAuthenticationState());
    EXPECT_TRUE(s.requiresPin());
    // Evaluation also takes back isAuthenticated(). In the onboarding test, where the lease ends
    // as the clock advances, it stays true and only requiresPin() changes.
    EXPECT_FALSE(s.isAuthenticated());
    EXPECT_EQ(s.currentStep(), AuthStep::pinReAuthentication);
}

TEST(RelayReplies, TermsDeclineRecordsAddressAndTimeWithTheSessionsTokenWhateverTheAnswer) {
    ScriptedAuth a([](const auto& req) {
        if (req.path.endsWith(QLatin1String("/stytch/authenticate"))) {
            return Response::json(200, signInAnswer(kUser, R"({"access_token": "A0", "refresh_token": "R0"})"));
        }
        // The audit call fails on purpose: declining must go on to sign out even when the record
        // could not be written.
        if (req.path.endsWith(QLatin1String("/audit_log/create"))) {
            return Response::text(500, "text/plain", "boom");
        }
        return Response::json(200, "{}");
    });
    AuthService& s = *a.service;
    ASSERT_TRUE(await(s.login(QStringLiteral("a@example.org"), QStringLiteral("pw"))).success);
    // Taken before the call and compared exactly below, which works because the test does not move
    // the clock in between.
    const QString declinedAt = isoUtcText(a.clock->now());

    await(s.eulaDecline());
    EXPECT_FALSE(s.hasValidSession());
    EXPECT_TRUE(a.pref(pref::kAccessToken).isEmpty());
    QStringList paths;
    for (const auto& req : a.responder.requests()) {
        paths << req.path;
    }
    const auto audit = paths.indexOf(QStringLiteral("/api/v1/audit_log/create"));
    ASSERT_GE(audit, 0) << paths.join(QLatin1Char(' ')).toStdString();
    // indexOf gives -1 for a missing path, so this also fails when no sign-out was sent at all.
    EXPECT_GT(paths.indexOf(QStringLiteral("/api/v1/logout")), audit);
    const auto& request = a.responder.requests().at(audit);
    // The record has to go out while the session's token is still held; once sign-out has cleared
    // the tokens there would be no bearer to send.
    EXPECT_EQ(request.header("Authorization"), QByteArrayLiteral("Bearer A0"));
    const auto body = nlohmann::ordered_json::parse(request.body.toStdString());
    EXPECT_EQ(body["action"], "eula_decline");
    EXPECT_EQ(QString::fromStdString(body["message"].get<std::string>()),
              QStringLiteral("a@example.org declined EULA at ") + declinedAt);
}

namespace {

// A secure store that cannot remove the identity session's token.
class StubbornStore : public MemorySecureStore {
public:
    // Throws inside the coroutine, so the caller meets the error when it awaits the removal. Other
    // keys go to the memory store as usual. The key is taken by value and so stays alive while the
    // coroutine is suspended.
    QCoro::Task<void> remove(QString key) override {
        if (key == QLatin1String("session_token")) {
            throw SecureStoreError("the keyring refused");
        }
        auto removal = MemorySecureStore::remove(std::move(key));
        co_await std::move(removal);
    }
};

}  // namespace

TEST(RelayReplies, SignOutGoesOnWhenTheStoreCannotRemoveAnEntry) {
    ScriptedAuth a([](const auto& req) {
        if (req.path.endsWith(QLatin1String("/stytch/authenticate"))) {
            return Response::json(200, signInAnswer(kUser, R"({"access_token": "A0", "refresh_token": "R0"})"));
        }
        return Response::json(200, "{}");
    });
    // Installed before the sign-in, so the tokens are written to the store that will later refuse
    // to give one up.
    PreferenceStores::install(std::make_shared<PreferenceStores>(
        std::make_shared<StubbornStore>(),
        std::make_shared<QSettings>(a.dir.filePath(QStringLiteral("stubborn.ini")), QSettings::IniFormat)));
    ASSERT_TRUE(await(a.service->login(QStringLiteral("a@example.org"), QStringLiteral("pw"))).success);

    await(a.service->logout());
    EXPECT_EQ(a.responder.count(QStringLiteral("/api/v1/logout")), 1);
    // The identity session's token is left out of this list because its removal is the one that
    // fails. The entries here must be gone whatever the order of removal.
    for (const char* key : {pref::kAccessToken, pref::kRefreshToken, pref::kUserData}) {
        EXPECT_TRUE(a.pref(key).isEmpty()) << key;
    }
    // The session counts as ended although its token could not be deleted, and the signing-out
    // flag must drop again despite the exception.
    EXPECT_FALSE(a.service->hasValidSession());
    EXPECT_FALSE(a.service->isLoggingOut());
}

namespace {

// Answers every connection with one fixed raw HTTP response.
class RawResponder {
public:
    // Collects what arrives until the blank line that ends the request headers, then writes the
    // fixed bytes and closes. A request body is not waited for. The buffer is shared by the
    // connections and not cleared, so it suits a test that makes a single request.
    explicit RawResponder(QByteArray response) : response_(std::move(response)) {
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    request_ += socket->readAll();
                    if (request_.contains("\r\n\r\n")) {
                        socket->write(response_);
                        // Qt sends the bytes still waiting to be written before it closes, so the
                        // answer is not cut off.
                        socket->disconnectFromHost();
                    }
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        // Port 0 lets the system pick a free port, which apiUrl() then reads back; a fixed number
        // could clash with another test running at the same time.
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
    }
    QString apiUrl() const { return QStringLiteral("http://127.0.0.1:%1/api/v1").arg(server_.serverPort()); }

private:
    QTcpServer server_;
    QByteArray response_;
    QByteArray request_;
};

}  // namespace

TEST(RelayReplies, DiscoveryWaitsAsTheRetryAfterHeaderSays) {
    // The header says 30 seconds and the body 12, so the result shows which one wins: the header.
    // Content-Length must match the body, here 19 bytes, and needs changing along with it.
    RawResponder responder("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 30\r\nContent-Type: application/json\r\n"
                           "Content-Length: 19\r\nConnection: close\r\n\r\n{\"retry_after\": 12}");
    StytchApiClient relay(responder.apiUrl(), [] { return AuthJson::object(); });
    const AuthDiscoveryResult r = await(relay.discoverAuthentication(QStringLiteral("a@b.example")));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, QStringLiteral("Too many login attempts. Wait a moment, then try again."));
    EXPECT_EQ(r.retryAfterSeconds, 30);
}

namespace {

// Counts the reads of each secret.
class CountingStore : public MemorySecureStore {
public:
    // The count is raised before the key is moved into the base call; afterwards the key could no
    // longer be relied on.
    QCoro::Task<std::optional<QString>> read(QString key) override {
        ++reads[key];
        auto value = MemorySecureStore::read(std::move(key));
        co_return co_await std::move(value);
    }
    QHash<QString, int> reads;
};

}  // namespace

TEST(RelayReplies, SessionCheckReadsEachStoredTokenOnce) {
    // The server takes neither token: the check goes through the access
    // token's validation and the identity session's check.
    ScriptedAuth a([](const auto&) { return Response::json(401, R"({"error": "expired"})"); });
    // The test keeps its own typed pointer, since the counts have to be read after the store has
    // been handed over.
    auto store = std::make_shared<CountingStore>();
    PreferenceStores::install(std::make_shared<PreferenceStores>(
        store, std::make_shared<QSettings>(a.dir.filePath(QStringLiteral("counted.ini")), QSettings::IniFormat)));
    // The tokens are stored directly, without a sign-in, so the service holds nothing in memory
    // and the check has to fetch them from the store.
    a.save(pref::kSessionToken, QStringLiteral("S1"));
    a.save(pref::kAccessToken, QStringLiteral("A0"));

    EXPECT_FALSE(await(a.service->checkAuthentication()));
    EXPECT_EQ(a.responder.count(QStringLiteral("/api/v1/stytch/session/authenticate")), 1);
    // A key that was not read gives 0, so expecting exactly 1 catches a skipped token as well as
    // one fetched again for the second stage of the check.
    EXPECT_EQ(store->reads.value(QString::fromLatin1(pref::kSessionToken)), 1);
    EXPECT_EQ(store->reads.value(QString::fromLatin1(pref::kAccessToken)), 1);
}
