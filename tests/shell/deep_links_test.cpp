// Links from outside become file hand-overs, sign-in completions or
// navigations; links that arrive before the window is ready wait for it.
#include "auth/auth_fixture.h"
#include "services/file_state_service.h"
#include "shell/deep_links.h"
#include "support/async.h"

#include <gtest/gtest.h>

namespace tressel {
namespace deep_links_tests {
namespace {

using namespace tressel::test;

// Feeds links to a DeepLinkIntake whose navigation, browser and message callbacks are replaced by
// recorders, so a test can read off what each link caused. Links go in through handle, which waits
// until the link has been dealt with, or through setInitialLink and receive, which hold them until
// ready has run. Time comes from a ManualClock, so the delay after markReady passes only when a
// test advances it. The sign-in tests also pass in the AuthService of an AuthHarness and start a
// login there before its return link is delivered.
struct Intake {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    FileStateService files;
    QStringList navigations;
    QList<QUrl> opened;
    QStringList messages;
    // What the replaced openBrowser reports back; a test sets it to false to play a browser that
    // would not open.
    bool browserWorks = true;
    // Declared last so that it is destroyed first: it holds a pointer to files and callbacks that
    // write to the lists above.
    std::unique_ptr<DeepLinkIntake> intake;

    // The callbacks capture this, so an Intake has to stay where it was built. Tests without a
    // sign-in leave auth null.
    explicit Intake(AuthService* auth = nullptr) {
        DeepLinkIntake::Dependencies d;
        d.auth = auth;
        d.files = &files;
        d.clock = clock;
        d.navigate = [this](const QString& l) { navigations << l; };
        d.openBrowser = [this](const QUrl& u) {
            opened << u;
            return browserWorks;
        };
        d.showMessage = [this](const QString& text, QRgb) { messages << text; };
        intake = std::make_unique<DeepLinkIntake>(d);
    }
    // One second is more than the 750 ms the intake waits after markReady, so links are let
    // through once this returns.
    void ready() {
        intake->markReady();
        clock->advanceSeconds(1);
    }
    void handle(const char* link) { await(intake->handleLink(QUrl(QString::fromUtf8(link)))); }
};

TEST(DeepLinks, RouteLinksNavigate) {
    struct Case {
        const char* link;
        const char* location;
    };
    // A name gives the same location whether it stands as host or as path, and an unknown one is
    // passed on as it is. In the token a+b%26c the plus becomes %2B, so that a later reader does
    // not take it for a space, while %26 stays encoded and does not split the query.
    const Case cases[] = {
        {"tresselapp://login", "/login"},
        {"tresselapp:///login", "/login"},
        {"tresselapp://magic-link-login?token=a+b%26c", "/magic-link-login?token=a%2Bb%26c"},
        {"tresselapp://magic-link-login", "/magic-link-login"},
        {"tresselapp://test?a=1&b=2", "/test?a=1&b=2"},
        {"tresselapp://test", "/test"},
        {"tresselapp://nowhere", "/nowhere"},
    };
    for (const Case& c : cases) {
        // A fresh Intake for each link, so the list compared below holds that link's navigation
        // and nothing earlier.
        Intake in;
        in.ready();
        in.handle(c.link);
        EXPECT_EQ(in.navigations, QStringList{QString::fromLatin1(c.location)}) << c.link;
    }
}

TEST(DeepLinks, PasswordResetOpensThePortalAndReturnsToSignIn) {
    Intake in;
    in.ready();
    in.handle("tresselapp://reset-password?token=t0k");
    ASSERT_EQ(in.opened.size(), 1);
    EXPECT_TRUE(in.opened[0].path().endsWith(QStringLiteral("/reset-password")));
    EXPECT_EQ(QUrlQuery(in.opened[0]).queryItemValue(QStringLiteral("token")), QStringLiteral("t0k"));
    EXPECT_EQ(in.navigations, QStringList{QStringLiteral("/login")});
    EXPECT_TRUE(in.messages.isEmpty());

    // From here the browser refuses. The message must then tell the user what to open, but without
    // showing the reset token.
    in.browserWorks = false;
    in.handle("tresselapp://reset-password-login?token=t0k");
    ASSERT_EQ(in.messages.size(), 1);
    EXPECT_TRUE(in.messages[0].startsWith(QStringLiteral("Open ")));
    EXPECT_FALSE(in.messages[0].contains(QStringLiteral("t0k")));
}

TEST(DeepLinks, SealedFileLinksBecomeThePendingFileOthersOnlyWarn) {
    Intake in;
    in.ready();
    in.handle("file:///home/ada/My%20Report.vovi");
    EXPECT_EQ(in.files.pendingFile(), QStringLiteral("/home/ada/My Report.vovi"));
    // Cleared first, so that a repeated link that was taken again would be seen to fill the
    // pending file.
    in.files.clearPendingFile();
    in.handle("file:///home/ada/My%20Report.vovi");  // the same link again
    EXPECT_FALSE(in.files.pendingFile().has_value());
    in.handle("file:///home/ada/notes.txt");
    EXPECT_FALSE(in.files.pendingFile().has_value());
    // The ending is matched without regard to case, and the path keeps the spelling it came with.
    in.handle("file:///home/ada/Cover.VOVI.PDF");
    EXPECT_EQ(in.files.pendingFile(), QStringLiteral("/home/ada/Cover.VOVI.PDF"));
}

TEST(DeepLinks, LinksBeforeReadyWaitAndFollowTheInitialLink) {
    Intake in;
    // Set before the other link and expected first in the navigations, although both are held back
    // together.
    in.intake->setInitialLink(QStringLiteral("tresselapp://test?first=1"));
    in.intake->receive(QStringLiteral("tresselapp://login"));
    EXPECT_TRUE(in.navigations.isEmpty());
    in.intake->markReady();
    EXPECT_TRUE(in.navigations.isEmpty());  // 750 ms after ready
    in.clock->advanceSeconds(1);
    // Handling runs asynchronously after the delay, so the event loop has to turn until both links
    // are through. The order is checked on the next line.
    spinUntil([&] { return in.navigations.size() == 2; });
    EXPECT_EQ(in.navigations, (QStringList{QStringLiteral("/test?first=1"), QStringLiteral("/login")}));
}

TEST(DeepLinks, EnterpriseCompletionWithoutTokensSaysSo) {
    // Maps the domain corp.example to the provider oidc-corp, the same pair that the login below
    // is started with.
    AuthHarness h(QStringLiteral(R"({"identity": {"sso": [{"domain": "corp.example", "provider_public_id": "oidc-corp"}]}})"));
    Intake in(h.service.get());
    in.ready();
    in.handle("tresselapp://sso-complete?n=unknown");
    // Not started here: ignored without a message.
    EXPECT_TRUE(in.messages.isEmpty());
    ASSERT_TRUE(await(h.service->startEnterpriseLogin(QStringLiteral("lin@corp.example"), QStringLiteral("oidc-corp"))).success);
    const QUrl page = h.opened.last();
    // The nonce sits two levels deep: the page's redirect_after parameter is itself a URL, and n
    // is in that URL's query. The outer value must be fully decoded before it can be parsed as a
    // URL.
    const QString nonce =
        QUrlQuery(QUrl(QUrlQuery(page).queryItemValue(QStringLiteral("redirect_after"), QUrl::FullyDecoded)))
            .queryItemValue(QStringLiteral("n"));
    // Without a real nonce the link below would be ignored like the unknown one above, and the
    // message check would fail for the wrong reason.
    ASSERT_FALSE(nonce.isEmpty());
    // The query forms "token" and "refresh" are not taken: the failure message.
    in.handle(QStringLiteral("tresselapp://sso-complete?n=%1&token=a&refresh=b").arg(nonce).toUtf8().constData());
    ASSERT_EQ(in.messages.size(), 1);
    EXPECT_EQ(in.messages[0], QStringLiteral("Enterprise login failed — missing authentication tokens. Please try again."));
    EXPECT_FALSE(h.service->hasValidSession());
}

TEST(DeepLinks, SocialReturnWaitsForReadyThenSignsIn) {
    AuthHarness h;
    Intake in(h.service.get());
    ASSERT_TRUE(await(h.service->startSocialLogin(QStringLiteral("google"), QStringLiteral("pat@example.org"))).success);
    // Plays the user at the provider's page. The 302 answer carries the link that would come back
    // to the application.
    const PageVisit submitted = fillIdentityPage(h.opened.last(), {{QStringLiteral("email"), QStringLiteral("pat@example.org")},
                                                                   {QStringLiteral("decision"), QStringLiteral("allow")}});
    ASSERT_EQ(submitted.status, 302);
    // It arrives while the splash still shows: kept, not lost.
    in.intake->receive(submitted.location.toString());
    // Nothing may be completed yet, since markReady has not been called.
    EXPECT_FALSE(h.service->socialLoginOutcome().has_value());
    in.ready();
    // The held link is released by the clock, but signing in still takes turns of the event loop
    // before an outcome is there.
    ASSERT_TRUE(spinUntil([&] { return h.service->socialLoginOutcome().has_value(); }));
    EXPECT_TRUE(std::holds_alternative<SocialLoginSuccess>(*h.service->socialLoginOutcome()));
    EXPECT_TRUE(h.service->hasValidSession());
}

// A missing and an empty link both read "none". Parameters are dropped as a whole rather than
// masked one by one, a link without any stays as it is, and text that does not parse is replaced
// by a fixed phrase, so the raw input is not logged.
TEST(DeepLinks, LinkLogForms) {
    EXPECT_EQ(uriStringForLog(std::nullopt), QStringLiteral("none"));
    EXPECT_EQ(uriStringForLog(QString()), QStringLiteral("none"));
    EXPECT_EQ(uriStringForLog(QStringLiteral("tresselapp://magic-link-login?token=secret")),
              QStringLiteral("tresselapp://magic-link-login (parameters redacted)"));
    EXPECT_EQ(uriStringForLog(QStringLiteral("tresselapp://login")), QStringLiteral("tresselapp://login"));
    EXPECT_EQ(uriStringForLog(QStringLiteral("http://exa mple.org/%zz")), QStringLiteral("invalid URI"));
}

}  // namespace
}  // namespace deep_links_tests
}  // namespace tressel
