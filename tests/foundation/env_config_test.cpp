/*
 * Switches the client between its environments and checks the names, addresses and output prefixes
 * that follow from each, and also the list of file types not to open. The chosen environment is
 * state shared by the whole process: init and useServerForTesting replace it, and the static
 * getters and workspacePasswordResetUri read it, so a test sets it before it asks. The fixture
 * puts the build's own environment back after each test.
 */
#include "foundation/env_config.h"

#include <QHostAddress>
#include <QSet>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace tressel;

namespace {

class EnvConfigTest : public ::testing::Test {
protected:
    // gtest calls this after a failed test too, so no later test starts in the environment a
    // failed one left behind.
    void TearDown() override { EnvConfig::init(EnvConfig::buildEnvironment()); }
};

}  // namespace

TEST_F(EnvConfigTest, EveryEnvironmentHasItsNameAndAddresses) {
    struct Case {
        Environment environment;
        const char* name;
        const char* text;
        bool loopback;
    };
    const Case cases[] = {
        {Environment::development, "Development", "Environment.development", false},
        {Environment::staging, "Staging", "Environment.staging", false},
        {Environment::production, "Production", "Environment.production", false},
        {Environment::test, "Test", "Environment.test", true},
        {Environment::local, "Local", "Environment.local", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvConfig::init(c.environment);
        EXPECT_EQ(EnvConfig::environment(), c.environment);
        EXPECT_EQ(EnvConfig::environmentName(), c.name);
        EXPECT_EQ(toString(c.environment), c.text);
        EXPECT_EQ(EnvConfig::isProduction(), c.environment == Environment::production);
        EXPECT_EQ(environmentFromName(QString::fromLatin1(c.name).toLower()), c.environment);

        const QUrl api(EnvConfig::apiUrl());
        EXPECT_TRUE(EnvConfig::apiUrl().endsWith("/api/v1"));
        EXPECT_EQ(EnvConfig::serverUrl() + "/api/v1", EnvConfig::apiUrl());
        EXPECT_FALSE(EnvConfig::portalUrl().isEmpty());
        if (c.loopback) {
            EXPECT_EQ(api.scheme(), "http");
            EXPECT_TRUE(QHostAddress(api.host()).isLoopback());
        } else {
            // Real deployments carry tokens: never over plain HTTP.
            EXPECT_EQ(api.scheme(), "https");
            EXPECT_EQ(QUrl(EnvConfig::portalUrl()).scheme(), "https");
        }
    }
    EXPECT_EQ(EnvConfig::settingsFor(Environment::local).apiUrl, QString(TRESSEL_LOCAL_SERVER) + "/api/v1");
    EXPECT_FALSE(environmentFromName("qa").has_value());
}

TEST_F(EnvConfigTest, TestsCanPointTheClientAtAServerOnAnyPort) {
    // The trailing slash must go before the path is joined on, or the API address would read
    // 43123//api/v1.
    EnvConfig::useServerForTesting("http://127.0.0.1:43123/");
    EXPECT_EQ(EnvConfig::environment(), Environment::test);
    EXPECT_EQ(EnvConfig::apiUrl(), "http://127.0.0.1:43123/api/v1");
    EXPECT_EQ(EnvConfig::serverUrl(), "http://127.0.0.1:43123");
    EXPECT_EQ(EnvConfig::portalUrl(), "http://127.0.0.1:43123");
}

TEST_F(EnvConfigTest, PasswordResetLinkCarriesTheTrimmedTokenEscaped) {
    EnvConfig::useServerForTesting("http://127.0.0.1:9000");
    const QUrl withToken = workspacePasswordResetUri(QStringLiteral("  ab+c&d=e f  "));
    EXPECT_EQ(withToken.toString(QUrl::RemoveQuery), "http://127.0.0.1:9000/reset-password");
    EXPECT_EQ(QUrlQuery(withToken).queryItemValue("token", QUrl::FullyDecoded), "ab+c&d=e f");
    // The raw query shows the escapes: + becomes %2B, & becomes %26, = becomes %3D and the inner
    // space %20. A bare & would end the value early, and form decoders read a bare + as a space.
    EXPECT_EQ(withToken.query(QUrl::FullyEncoded), "token=ab%2Bc%26d%3De%20f");

    // No token, spaces alone and an empty string count the same: the link carries no query at all,
    // not an empty token=.
    for (const auto& token : {std::optional<QString>(), std::optional<QString>("   "), std::optional<QString>("")}) {
        const QUrl plain = workspacePasswordResetUri(token);
        EXPECT_FALSE(plain.hasQuery());
        EXPECT_EQ(plain.toString(), "http://127.0.0.1:9000/reset-password");
    }
}

TEST_F(EnvConfigTest, OutputNamesCarryTheEnvironmentOutsideProduction) {
    EnvConfig::init(Environment::local);
    EXPECT_EQ(EnvConfig::outputNamePrefix("report"), "local-");
    // A name that already starts with the current prefix gets no second one. The match is
    // case-sensitive, and another environment's prefix does not count, so local-report in staging
    // still gains staging-.
    EXPECT_EQ(EnvConfig::outputNamePrefix("local-report"), "");
    EXPECT_EQ(EnvConfig::outputNamePrefix("Local-report"), "local-");
    EnvConfig::init(Environment::staging);
    EXPECT_EQ(EnvConfig::outputNamePrefix("local-report"), "staging-");
    EnvConfig::init(Environment::production);
    EXPECT_EQ(EnvConfig::outputNamePrefix("report"), "");
}

TEST_F(EnvConfigTest, DoNotOpenListHoldsWindowsAndLinuxLaunchers) {
    const QStringList types = EnvConfig::doNotOpenFileTypes();
    EXPECT_EQ(types.mid(0, 3), QStringList({".ade", ".adp", ".apk"}));
    // Index 53 pins the position as well as the entry, so a type added or removed before .xll
    // fails here.
    EXPECT_EQ(types.at(53), ".xll");
    for (const char* type : {".ex", ".ex_", ".exe", ".js", ".mjs", ".lnk", ".desktop", ".sh", ".run", ".appimage",
                             ".py", ".pl", ".deb", ".rpm"}) {
        EXPECT_TRUE(types.contains(type)) << type;
    }
    for (const QString& type : types) {
        EXPECT_TRUE(type.startsWith('.')) << type.toStdString();
        EXPECT_EQ(type, type.toLower());
    }
    EXPECT_FALSE(types.contains("exe"));
    // A set drops duplicates, so equal sizes mean that no type is listed twice.
    EXPECT_EQ(types.size(), QSet<QString>(types.begin(), types.end()).size());
}
