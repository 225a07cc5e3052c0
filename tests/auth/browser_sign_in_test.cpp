// Social and enterprise sign-in through the local server's identity pages,
// with the return links handled as the shell hands them over.
#include "auth_fixture.h"

#include "auth/sign_in_links.h"

using namespace tressel;
using namespace tressel::test;

namespace {

// Addresses at corp.example belong to the provider "oidc-corp". The order of the social providers
// matters, since discovery is expected to return them in the same order.
const QString kSsoConfig = QStringLiteral(
    R"({"identity": {"sso": [{"domain": "corp.example", "provider_public_id": "oidc-corp"}],
                     "social_providers": ["google", "apple"]}})");

// Gives an empty URL when no page was opened, so a test fails on its own checks instead of reading
// the back of an empty list.
QUrl lastOpened(const AuthHarness& h) { return h.opened.isEmpty() ? QUrl() : h.opened.back(); }

// Full decoding matters for `redirect_after`, whose value is itself a link: it comes out as plain
// text that can be parsed as a URL again.
QString queryOf(const QUrl& url, const char* key) {
    return QUrlQuery(url).queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded);
}

}  // namespace

TEST(SocialSignIn, CompletesOnceAndIgnoresDuplicateAndUnknownReturns) {
    AuthHarness h;
    ASSERT_TRUE(h.started);
    AuthService& s = *h.service;

    // The spaces around the address are trimmed before it is stored as the username, but its
    // capitals are kept.
    const LoginResult started = await(s.startSocialLogin(QStringLiteral("google"), QStringLiteral("  Pat@Example.org ")));
    ASSERT_TRUE(started.success);
    EXPECT_EQ(started.message, QStringLiteral("Social login opened"));
    EXPECT_EQ(h.pref(pref::kUsername), QStringLiteral("Pat@Example.org"));
    const QUrl page = lastOpened(h);
    EXPECT_EQ(page.path(), QStringLiteral("/api/v1/auth/oauth/start"));
    // An S256 challenge is a 32-byte SHA-256 hash in unpadded base64url: 256 bits at 6 bits a
    // character take 43 characters.
    EXPECT_EQ(queryOf(page, "code_challenge").size(), 43);
    // The nonce travels inside the return link, which is how a later return is matched to the flow
    // that asked for it.
    EXPECT_TRUE(queryOf(page, "redirect_after").startsWith(QLatin1String("tresselapp://sso-complete?flow=social&n=")));

    const PageVisit submitted = fillIdentityPage(page, {{QStringLiteral("email"), QStringLiteral("pat@example.org")},
                                                        {QStringLiteral("decision"), QStringLiteral("allow")}});
    ASSERT_EQ(submitted.status, 302) << submitted.html.toStdString();
    // The page visit does not follow redirects, so the Location header holds the return link
    // itself: the nonce in its query and the code in its fragment.
    const QUrl returned = submitted.location;
    EXPECT_TRUE(returned.fragment().startsWith(QLatin1String("code=")));

    // A return for a nonce never issued changes nothing.
    QUrl forged = returned;
    // Only the nonce is replaced. The fragment still holds a real, unspent code, so nothing but
    // the nonce lookup can turn this link away. The real flow must also survive it, because the
    // genuine return comes next.
    QUrlQuery forgedQuery(forged);
    forgedQuery.removeQueryItem(QStringLiteral("n"));
    forgedQuery.addQueryItem(QStringLiteral("n"), generateNonce());
    forged.setQuery(forgedQuery);
    await(handleSsoCompleteLink(forged, &s));
    EXPECT_EQ(s.inFlightSocialFlowCount(), 0);
    EXPECT_FALSE(s.socialLoginOutcome().has_value());

    await(handleSsoCompleteLink(returned, &s));
    // The redemption is a server round trip that may outlast the link handler, so the outcome is
    // waited for instead of read at once.
    ASSERT_TRUE(spinUntil([&] { return s.socialLoginOutcome().has_value(); }));
    ASSERT_TRUE(std::holds_alternative<SocialLoginSuccess>(*s.socialLoginOutcome()));
    EXPECT_EQ(std::get<SocialLoginSuccess>(*s.socialLoginOutcome()).email, QStringLiteral("pat@example.org"));
    EXPECT_TRUE(s.hasValidSession());
    EXPECT_FALSE(s.requiresVerification());
    // A completed social sign-in needs no verification code and goes straight to choosing a PIN.
    EXPECT_EQ(s.currentStep(), AuthStep::pinSetup);
    EXPECT_FALSE(h.pref(pref::kSessionToken).isEmpty());
    EXPECT_EQ(s.inFlightSocialFlowCount(), 0);

    // The same link again is ignored.
    s.resetSocialLoginOutcome();
    // The outcome was cleared just before, so a value found after this call could only come from a
    // second redemption.
    await(handleSsoCompleteLink(returned, &s));
    EXPECT_EQ(s.inFlightSocialFlowCount(), 0);
    EXPECT_FALSE(s.socialLoginOutcome().has_value());
    // One request over the whole test shows that neither the unknown nonce nor the repeated link
    // reached the server.
    EXPECT_EQ(h.server.countRequests(QStringLiteral("POST /api/v1/auth/oauth/redeem")), 1);
}

TEST(SocialSignIn, ProviderErrorLateReturnAndClosedBrowser) {
    AuthHarness h;
    ASSERT_TRUE(h.started);
    AuthService& s = *h.service;

    ASSERT_TRUE(await(s.startSocialLogin(QStringLiteral("apple"), QStringLiteral("Sam@example.org"))).success);
    // Denying needs no address on the page. The browser is still redirected to the application,
    // with an error in place of a code.
    const PageVisit cancelled = fillIdentityPage(lastOpened(h), {{QStringLiteral("decision"), QStringLiteral("deny")}});
    ASSERT_EQ(cancelled.status, 302);
    await(handleSsoCompleteLink(cancelled.location, &s));
    // There is no code to redeem, so the error is set by the time the handler finishes and no
    // waiting is needed.
    ASSERT_TRUE(s.socialLoginOutcome().has_value());
    const auto error = std::get<SocialLoginError>(*s.socialLoginOutcome());
    EXPECT_EQ(error.message, QStringLiteral("The sign-in was cancelled."));
    EXPECT_EQ(error.email, QStringLiteral("sam@example.org"));
    s.resetSocialLoginOutcome();

    // A return 601 seconds after the start is too late.
    ASSERT_TRUE(await(s.startSocialLogin(QStringLiteral("google"), QString())).success);
    EXPECT_EQ(h.pref(pref::kUsername), QStringLiteral("Sam@example.org"));  // a blank address is not stored
    const PageVisit late = fillIdentityPage(lastOpened(h), {{QStringLiteral("email"), QStringLiteral("sam@example.org")},
                                                            {QStringLiteral("decision"), QStringLiteral("allow")}});
    // This clock is the service's own and moves by hand. It is advanced after the page was
    // submitted, so the server has issued a code and the refusal is down to the age of the flow
    // here.
    h.clock->advanceSeconds(601);
    await(handleSsoCompleteLink(late.location, &s));
    // The late flow is discarded, neither left waiting nor moved on to redemption, and the user
    // sees no outcome for it.
    EXPECT_EQ(s.pendingSocialFlowCount(), 0);
    EXPECT_EQ(s.inFlightSocialFlowCount(), 0);
    EXPECT_FALSE(s.socialLoginOutcome().has_value());
    EXPECT_FALSE(s.hasValidSession());

    // The harness returns this flag from its browser callback. A flow whose page could not be
    // opened must not stay pending, as no return will come for it.
    h.browserWorks = false;
    const LoginResult closed = await(s.startSocialLogin(QStringLiteral("google"), QStringLiteral("x@example.org")));
    EXPECT_FALSE(closed.success);
    EXPECT_EQ(closed.message, QStringLiteral("Could not open the browser"));
    EXPECT_EQ(s.pendingSocialFlowCount(), 0);
}

TEST(SocialSignIn, AbandonedWhileRedeemingLeavesNoSession) {
    AuthHarness h;
    ASSERT_TRUE(h.started);
    AuthService& s = *h.service;

    ASSERT_TRUE(await(s.startSocialLogin(QStringLiteral("google"), QStringLiteral("pat@example.org"))).success);
    const PageVisit submitted = fillIdentityPage(lastOpened(h), {{QStringLiteral("email"), QStringLiteral("pat@example.org")},
                                                                 {QStringLiteral("decision"), QStringLiteral("allow")}});
    // The return is handed to the service directly and not awaited, so control comes back with the
    // redemption still in flight. No event loop runs before the flow is abandoned, so the server's
    // answer cannot be handled first.
    s.handleSocialReturn(parseSocialReturn(submitted.location));
    ASSERT_EQ(s.inFlightSocialFlowCount(), 1);
    s.abandonSocialFlows(QStringLiteral("someone.else@example.org"));
    // The flow stays counted until its redemption ends, even when abandoned. Waiting for 0 means
    // the checks below see what a late answer left in the store.
    ASSERT_TRUE(spinUntil([&] { return s.inFlightSocialFlowCount() == 0; }));
    EXPECT_FALSE(s.socialLoginOutcome().has_value());
    EXPECT_FALSE(s.hasValidSession());
    EXPECT_TRUE(h.pref(pref::kSessionToken).isEmpty());
    EXPECT_TRUE(h.pref(pref::kAccessToken).isEmpty());
}

TEST(SocialSignIn, AnAbandonedRedemptionLeavesANewerSessionAlone) {
    AuthHarness h;
    ASSERT_TRUE(h.started);
    AuthService& s = *h.service;

    ASSERT_TRUE(await(s.startSocialLogin(QStringLiteral("google"), QStringLiteral("pat@example.org"))).success);
    const PageVisit submitted = fillIdentityPage(lastOpened(h), {{QStringLiteral("email"), QStringLiteral("pat@example.org")},
                                                                 {QStringLiteral("decision"), QStringLiteral("allow")}});
    // The user walked away from it and another sign-in now owns the stored
    // session while the code is still being redeemed.
    s.handleSocialReturn(parseSocialReturn(submitted.location));
    ASSERT_EQ(s.inFlightSocialFlowCount(), 1);
    // Called without an address this time, again before the answer can be handled.
    s.abandonSocialFlows();
    // These stand for the session of the newer sign-in. They are written straight to the store, so
    // the service is not told of them and has to notice that the stored session is no longer its
    // own.
    await(saveSharedPref(QString::fromLatin1(pref::kSessionToken), QStringLiteral("newer-session")));
    await(saveSharedPref(QString::fromLatin1(pref::kAccessToken), QStringLiteral("newer-access")));
    await(saveSharedPref(QString::fromLatin1(pref::kRefreshToken), QStringLiteral("newer-refresh")));

    ASSERT_TRUE(spinUntil([&] { return s.inFlightSocialFlowCount() == 0; }));
    // The server did redeem the code and answer 200. Without this the checks below could pass
    // merely because the redemption had failed.
    EXPECT_EQ(h.server.countRequests(QStringLiteral("POST /api/v1/auth/oauth/redeem 200")), 1);
    EXPECT_FALSE(s.socialLoginOutcome().has_value());
    // Both mistakes would show here: writing the late tokens over the newer ones, or clearing the
    // store while cleaning up the abandoned flow.
    EXPECT_EQ(h.pref(pref::kSessionToken), QStringLiteral("newer-session"));
    EXPECT_EQ(h.pref(pref::kAccessToken), QStringLiteral("newer-access"));
    EXPECT_EQ(h.pref(pref::kRefreshToken), QStringLiteral("newer-refresh"));
}

TEST(EnterpriseSignIn, DiscoveryStartAndCompletionTiedToThisApplication) {
    AuthHarness h(kSsoConfig);
    ASSERT_TRUE(h.started);
    AuthService& s = *h.service;

    // The configured domain is in lower case, so this also checks that the domain is matched
    // without regard to case.
    const AuthDiscoveryResult discovered = await(s.discoverAuthentication(QStringLiteral("Lee@Corp.Example")));
    ASSERT_TRUE(discovered.ok);
    EXPECT_EQ(discovered.method, AuthMethod::enterprise);
    EXPECT_EQ(discovered.providerPublicId, QStringLiteral("oidc-corp"));
    // A domain with no provider configured falls back to a password, with the social providers
    // offered beside it.
    const AuthDiscoveryResult password = await(s.discoverAuthentication(QStringLiteral("kim@example.org")));
    ASSERT_TRUE(password.ok);
    EXPECT_EQ(password.method, AuthMethod::password);
    EXPECT_EQ(password.socialProviders(), (QStringList{QStringLiteral("google"), QStringLiteral("apple")}));

    ASSERT_TRUE(await(s.startEnterpriseLogin(QStringLiteral("lee@corp.example"), discovered.providerPublicId)).success);
    const QUrl page = lastOpened(h);
    EXPECT_EQ(page.path(), QStringLiteral("/api/v1/auth/sso/authorize"));
    // The address given at the start is passed on to the identity page as a hint.
    EXPECT_EQ(queryOf(page, "login_hint"), QStringLiteral("lee@corp.example"));
    const PageVisit submitted = fillIdentityPage(page, {{QStringLiteral("email"), QStringLiteral("lee@corp.example")}});
    ASSERT_EQ(submitted.status, 302) << submitted.html.toStdString();

    // A completion link this application did not start is ignored, even
    // with valid tokens in it.
    QUrl foreign = submitted.location;
    // Dropping the query removes the nonce and leaves the fragment with its tokens, which makes a
    // link that is complete except for proof of who started it.
    foreign.setQuery(QString());
    // The expected values alternate below from ignored to signedIn and back to ignored, so a
    // callback that failed to run would leave the previous value and be caught.
    std::optional<EnterpriseSignInOutcome> outcome;
    await(handleSsoCompleteLink(foreign, &s, [&](EnterpriseSignInOutcome o) { outcome = o; }));
    EXPECT_EQ(outcome, EnterpriseSignInOutcome::ignored);
    EXPECT_TRUE(h.pref(pref::kAccessToken).isEmpty());

    // The same link with its nonce still works, so the ignored one did not use up the pending
    // sign-in.
    await(handleSsoCompleteLink(submitted.location, &s, [&](EnterpriseSignInOutcome o) { outcome = o; }));
    EXPECT_EQ(outcome, EnterpriseSignInOutcome::signedIn);
    EXPECT_TRUE(s.hasValidSession());
    EXPECT_EQ(s.email(), QStringLiteral("lee@corp.example"));
    EXPECT_EQ(s.currentStep(), AuthStep::pinSetup);

    // The nonce was used once.
    await(handleSsoCompleteLink(submitted.location, &s, [&](EnterpriseSignInOutcome o) { outcome = o; }));
    EXPECT_EQ(outcome, EnterpriseSignInOutcome::ignored);
}

TEST(EnterpriseSignIn, PasswordSignInOfAManagedDomainOpensSingleSignOn) {
    AuthHarness h(kSsoConfig);
    ASSERT_TRUE(h.started);
    AuthService& s = *h.service;

    // The password does not matter here: the domain is managed, so the attempt ends with
    // "sso_required" and opens the provider's page as a side effect.
    const LoginResult result = await(s.login(QStringLiteral("lee@corp.example"), QStringLiteral("any password 1")));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, QStringLiteral("sso_required"));
    EXPECT_FALSE(s.hasValidSession());
    ASSERT_EQ(h.opened.size(), 1);
    EXPECT_EQ(queryOf(h.opened.front(), "provider_public_id"), QStringLiteral("oidc-corp"));
    EXPECT_EQ(queryOf(h.opened.front(), "login_hint"), QStringLiteral("lee@corp.example"));
    // The sign-in opened this way is registered like one started by hand, so its return can be
    // matched by nonce.
    EXPECT_EQ(s.pendingEnterpriseCount(), 1);

    // Tokens only in the query, not the fragment, are not taken.
    const QString nonce = queryOf(QUrl(queryOf(h.opened.front(), "redirect_after")), "n");
    std::optional<EnterpriseSignInOutcome> outcome;
    await(handleSsoCompleteLink(QUrl(QStringLiteral("tresselapp://sso-complete?n=%1&access_token=a&refresh_token=b").arg(nonce)),
                                &s, [&](EnterpriseSignInOutcome o) { outcome = o; }));
    // The nonce is genuine, so the link gets past the nonce check. That is why the outcome is
    // missingTokens here and not ignored.
    EXPECT_EQ(outcome, EnterpriseSignInOutcome::missingTokens);
    EXPECT_TRUE(h.pref(pref::kAccessToken).isEmpty());
}

TEST(IdentityPages, RefuseReturnsOutsideTheApplicationAndUnknownProviders) {
    AuthHarness h(kSsoConfig);
    ASSERT_TRUE(h.started);
    // The challenge is well formed, so the refusals below come from the return link or the
    // provider.
    const QString challenge = codeChallengeFromVerifier(generateCodeVerifier());
    const QString base = h.server.apiUrl();
    // A web address, the application's scheme with another host, and the right link with a
    // fragment already in it. The last matters because the server puts its own answer in the
    // fragment.
    for (const QString& link : {QStringLiteral("https://evil.example/steal"), QStringLiteral("tresselapp://other"),
                                QStringLiteral("tresselapp://sso-complete#code=x")}) {
        const QUrl social = buildOauthStartUrl(base, AuthJson::object(), challenge, QStringLiteral("google"), link);
        // The link is checked when the page is first requested, before a form is shown. Both kinds
        // of page must refuse it.
        EXPECT_EQ(await(visitPage("GET", social)).status, 400) << link.toStdString();
        const QUrl sso = buildSsoAuthorizeUrl(base, AuthJson::object(), QString(), QStringLiteral("oidc-corp"), link);
        EXPECT_EQ(await(visitPage("GET", sso)).status, 400) << link.toStdString();
    }
    // Here the return link is a proper one, which leaves the unknown provider as the reason for
    // the refusal.
    const QUrl unknown = buildOauthStartUrl(base, AuthJson::object(), challenge, QStringLiteral("myspace"),
                                            socialReturnLink(generateNonce()));
    EXPECT_EQ(await(visitPage("GET", unknown)).status, 400);
    // An address outside the organisation is not signed in by its page.
    const QUrl sso = buildSsoAuthorizeUrl(base, AuthJson::object(), QString(), QStringLiteral("oidc-corp"),
                                          enterpriseReturnLink(generateNonce()));
    // The provider's page opens normally, and it is the submission that is refused. With no
    // Location header the browser is not sent back to the application at all.
    const PageVisit outsider = fillIdentityPage(sso, {{QStringLiteral("email"), QStringLiteral("eve@example.org")}});
    EXPECT_EQ(outsider.status, 400);
    EXPECT_TRUE(outsider.location.isEmpty());
    // A hint no address could be is not echoed into the page.
    const QUrl longHint = buildSsoAuthorizeUrl(base, AuthJson::object(), QString(3000, QLatin1Char('a')),
                                               QStringLiteral("oidc-corp"), enterpriseReturnLink(generateNonce()));
    // The hint is 3000 characters and the page must be under 2000, so the hint cannot be in it
    // whole. The page still opens with 200: a bad hint is dropped, not treated as an error.
    const PageVisit hinted = await(visitPage("GET", longHint));
    EXPECT_EQ(hinted.status, 200);
    EXPECT_LT(hinted.html.size(), 2000);
}

TEST(SecureLink, SignsInWithTheTokenTheServerSent) {
    AuthHarness h;
    ASSERT_TRUE(h.started);
    h.server.registerAccount(QStringLiteral("max@example.org"));
    ASSERT_EQ(h.server.call("POST", QStringLiteral("/api/v1/stytch/magic_link/send"),
                            nlohmann::ordered_json{{"email", "max@example.org"}}).status, 200);
    const QString prefix = QStringLiteral("secure link for max@example.org: ");
    QString token;
    // The server writes the link's token to its log, which takes the place of the mailbox. If
    // several lines match, the last one is used.
    ASSERT_TRUE(spinUntil([&] {
        for (const QString& line : h.server.requestLog()) {
            if (line.startsWith(prefix)) {
                token = line.mid(prefix.size());
            }
        }
        return !token.isEmpty();
    }));
    // Only the token is passed to completeMagicLink, so the address it belongs to is put in the
    // store beforehand.
    await(saveSharedPref(QString::fromLatin1(pref::kEmail), QStringLiteral("max@example.org")));
    ASSERT_TRUE(await(h.service->completeMagicLink(token)));
    EXPECT_TRUE(h.service->hasValidSession());
    EXPECT_FALSE(h.service->requiresVerification());
    EXPECT_EQ(h.service->currentStep(), AuthStep::pinSetup);

    // A link is used once.
    EXPECT_FALSE(await(h.service->completeMagicLink(token)));
    // A spent link is a refusal by a working server, and must not be reported as an outage.
    EXPECT_FALSE(h.service->serviceUnavailable());
}

TEST(IdentityPages, ACodeIsRedeemedOnlyWithItsVerifierAndOnlyOnce) {
    AuthHarness h;
    ASSERT_TRUE(h.started);
    // The verifier stays with the test and only the challenge derived from it goes into the page's
    // address. Redemption later has to present the matching verifier.
    const QString verifier = generateCodeVerifier();
    const QUrl start = buildOauthStartUrl(h.server.apiUrl(), AuthJson::object(), codeChallengeFromVerifier(verifier),
                                          QStringLiteral("google"), socialReturnLink(generateNonce()));
    // Submits the same start page again on each call to get a code. If the return holds no code
    // the result is an empty string, which the ASSERT below catches for the first one.
    auto codeFor = [&] {
        const PageVisit v = fillIdentityPage(start, {{QStringLiteral("email"), QStringLiteral("ria@example.org")},
                                                     {QStringLiteral("decision"), QStringLiteral("allow")}});
        const auto parsed = parseSocialReturn(v.location);
        return std::holds_alternative<SocialCodeReturn>(parsed) ? std::get<SocialCodeReturn>(parsed).code : QString();
    };

    // A code taken without its verifier is worthless, and spent.
    const QString stolen = codeFor();
    ASSERT_FALSE(stolen.isEmpty());
    // The relay is called directly with a fresh verifier that does not match the challenge. The
    // failure is classed as a rejection, not as a connection problem.
    const StytchAuthResult wrong = await(h.relay->redeemOauthCode(stolen, generateCodeVerifier()));
    EXPECT_FALSE(wrong.success);
    EXPECT_EQ(wrong.kind, StytchFailureKind::rejection);
    // The right verifier fails as well, because the wrong attempt already used up the code.
    EXPECT_FALSE(await(h.relay->redeemOauthCode(stolen, verifier)).success);
    EXPECT_TRUE(h.pref(pref::kSessionToken).isEmpty());

    const QString code = codeFor();
    const StytchAuthResult redeemed = await(h.relay->redeemOauthCode(code, verifier));
    ASSERT_TRUE(redeemed.success) << redeemed.error.value_or(QString()).toStdString();
    EXPECT_EQ(redeemed.data->at("user").at("email"), "ria@example.org");
    // The relay's redemption stores the session token by itself, with no call to the AuthService
    // here.
    EXPECT_FALSE(h.pref(pref::kSessionToken).isEmpty());
    // Success spends the code too, so even the matching verifier cannot redeem it twice.
    EXPECT_FALSE(await(h.relay->redeemOauthCode(code, verifier)).success);
}
