// PKCE values, nonces, the browser sign-in addresses and return links.
#include "auth/sign_in_links.h"

#include <QHash>
#include <QSet>

#include <gtest/gtest.h>

using namespace tressel;

// 400 verifiers of 64 characters make 25,600 draws, so missing one of the 66 characters by chance
// is practically impossible. A repeated verifier would leave the second set short of 400.
TEST(SignInLinks, VerifierUsesOnlyUnreservedCharactersAndEveryOneOfThem) {
    const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");
    QSet<QChar> seen;
    QSet<QString> verifiers;
    for (int i = 0; i < 400; ++i) {
        const QString v = generateCodeVerifier();
        ASSERT_EQ(v.size(), 64);
        for (const QChar c : v) {
            ASSERT_TRUE(alphabet.contains(c)) << v.toStdString();
            seen.insert(c);
        }
        verifiers.insert(v);
    }
    EXPECT_EQ(seen.size(), 66);
    EXPECT_EQ(verifiers.size(), 400);
}

TEST(SignInLinks, VerifierCharactersAreEquallyLikely) {
    // 128000 draws put about 1939 on each character (standard deviation
    // about 44); a draw that folds bytes onto the alphabet without
    // rejection gives eight of them only three quarters of that.
    QHash<QChar, int> counts;
    for (int i = 0; i < 2000; ++i) {
        for (const QChar c : generateCodeVerifier()) {
            ++counts[c];
        }
    }
    // A character never drawn has no entry, and the loop below would pass over it unnoticed.
    ASSERT_EQ(counts.size(), 66);
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        // The bounds lie about 6.6 standard deviations either side of 1939. A byte taken modulo 66
        // gives 58 characters four byte values and eight only three, so those eight would expect
        // 1500 draws and fall below the lower bound.
        EXPECT_GT(it.value(), 1650) << QString(it.key()).toStdString();
        EXPECT_LT(it.value(), 2230) << QString(it.key()).toStdString();
    }
}

TEST(SignInLinks, ChallengeIsS256AndNonceIs22Characters) {
    // Computed independently (Python's hashlib and base64).
    EXPECT_EQ(codeChallengeFromVerifier(QStringLiteral("dBjftJeZ4CVP-mJ92K27uhbUJU1p1r_wW1gFWFOEjXk")),
              QStringLiteral("ngF5GsXcbwljx6u133FFr3Xht9xooA_DuaX_3QwODtc"));
    // A SHA-256 digest has 32 bytes, which is 43 characters of base64 without padding.
    EXPECT_EQ(codeChallengeFromVerifier(generateCodeVerifier()).size(), 43);
    const QString a = generateNonce();
    EXPECT_EQ(a.size(), 22);
    EXPECT_FALSE(a.contains(QLatin1Char('=')) || a.contains(QLatin1Char('+')) || a.contains(QLatin1Char('/')));
    EXPECT_NE(a, generateNonce());
}

TEST(SignInLinks, StartAddressesKeepTheirParameterOrderAndEncodeValues) {
    // The platform must come out trimmed, and the empty version must leave no parameter behind.
    const AuthJson info{{"platform", " Linux "}, {"client_version", ""}};
    const QUrl social = buildOauthStartUrl(QStringLiteral("http://h/api/v1"), info, QStringLiteral("ch"),
                                           QStringLiteral("google"), socialReturnLink(QStringLiteral("N1")));
    // The return link has a query of its own. Its & must be encoded, or redirect_after would end
    // there and n would become a parameter of the start address.
    EXPECT_EQ(social.toString(QUrl::FullyEncoded),
              QStringLiteral("http://h/api/v1/auth/oauth/start?provider=google&redirect_after=tresselapp%3A%2F%2F"
                             "sso-complete%3Fflow%3Dsocial%26n%3DN1&code_challenge=ch&client_type=app&platform=Linux"));

    // Without client details there is no platform parameter, but client_type stays.
    const QUrl sso = buildSsoAuthorizeUrl(QStringLiteral("http://h/api/v1"), AuthJson::object(),
                                          QStringLiteral(" a&b@corp.example "), QStringLiteral("oidc-1"));
    EXPECT_EQ(sso.toString(QUrl::FullyEncoded),
              QStringLiteral("http://h/api/v1/auth/sso/authorize?provider_public_id=oidc-1&redirect_after=tresselapp%3A%2F%2F"
                             "sso-complete&client_type=app&login_hint=a%26b%40corp.example"));
    EXPECT_EQ(cleanAuditValue(QStringLiteral("   ")), std::nullopt);
}

TEST(SignInLinks, ParsesSocialReturns) {
    auto parse = [](const char* link) { return parseSocialReturn(QUrl(QString::fromLatin1(link))); };
    EXPECT_TRUE(std::holds_alternative<NotSocialReturn>(parse("tresselapp://sso-complete?n=x#access_token=a")));
    // Nonce and code are both absent here; the nonce is reported, which fixes the order of the
    // checks.
    EXPECT_EQ(std::get<InvalidSocialReturn>(parse("tresselapp://sso-complete?flow=social")).reason,
              QStringLiteral("missing_nonce"));
    EXPECT_EQ(std::get<InvalidSocialReturn>(parse("tresselapp://sso-complete?flow=social&n=abc")).reason,
              QStringLiteral("missing_code"));
    // The code is read from the fragment and percent-decoded, the nonce from the query.
    const auto code = std::get<SocialCodeReturn>(parse("tresselapp://sso-complete?flow=social&n=abc#code=c%2F1"));
    EXPECT_EQ(code.code, QStringLiteral("c/1"));
    EXPECT_EQ(code.nonce, QStringLiteral("abc"));
    const auto error = std::get<SocialErrorReturn>(parse("tresselapp://sso-complete?flow=social&n=abc#error=denied"));
    EXPECT_EQ(error.errorDescription, QString());

    // Query and fragment both offer an access token, and the fragment's must win.
    const EnterpriseReturn enterprise = parseEnterpriseReturn(
        QUrl(QStringLiteral("tresselapp://sso-complete?n=q&access_token=QA#access_token=FA&refresh_token=FR")));
    EXPECT_EQ(enterprise.nonce, QStringLiteral("q"));
    EXPECT_EQ(enterprise.accessToken, QStringLiteral("FA"));
    EXPECT_EQ(enterprise.refreshToken, QStringLiteral("FR"));
    // With no fragment at all, the query's token still must not be used.
    EXPECT_TRUE(parseEnterpriseReturn(QUrl(QStringLiteral("tresselapp://sso-complete?n=q&access_token=QA&refresh_token=R")))
                    .accessToken.isEmpty());
}
