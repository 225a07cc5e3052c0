// The update check against the versions the local server publishes.
#include "api/api_fixture.h"
#include "services/version_check_service.h"

namespace tressel {
namespace {

using test::await;

TEST(VersionCheckService, ComparesTheFirstThreePartsAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // Missing parts count as 0, and so does a part that is not a plain number: "1.3-beta" becomes
    // 1.0.0 and equals "1.0". As numbers, 10 is above 9, where a comparison as text would put
    // 1.10.0 below 1.9.9. A fourth part is ignored.
    const Case cases[] = {
        {"1.4", "1.4.0", 0},     {"1.10.0", "1.9.9", 1}, {"1.9.9", "1.10.0", -1}, {"2.0.0", "1.9.9", 1},
        {"1.5.0.7", "1.5.0.2", 0}, {"1.3-beta", "1.0", 0}, {"1.2.x", "1.2.0", 0},   {"", "0.0.0", 0},
        {"1", "1.0.1", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(VersionCheckService::compareVersions(c.a, c.b), c.order);
    }
}

TEST(VersionCheckService, TheBuildSettingsAreTheInstalledVersion) {
    const auto installed = VersionCheckService::installed();
    EXPECT_EQ(installed.version, QStringLiteral(TRESSEL_VERSION));
    EXPECT_EQ(installed.buildNumber, QStringLiteral(TRESSEL_BUILD_NUMBER).toLongLong());
}

TEST(VersionCheckService, AgainstTheServersPublishedVersion) {
    struct Case {
        const char* published;  // the server's record for this platform, or nothing
        const char* installed;
        qint64 build;
        bool needsUpdate;
        bool critical;
    };
    // The version decides first, and the build number only between equal versions. Published 1.4.0
    // build 12 updates an installed 1.4 build 10, but 2.0.0 build 1 also beats 1.9.9 build 500. An
    // older published version is no update even with build 99, and its critical flag is then not
    // passed on. With nothing published the answer is no update, and no error either.
    const Case cases[] = {
        {R"({"version": "1.4.0", "build_number": 12, "is_critical": false})", "1.4", 10, true, false},
        {R"({"version": "1.4.0", "build_number": 12, "is_critical": false})", "1.4", 12, false, false},
        {R"({"version": "1.4.2", "build_number": 12, "is_critical": true})", "1.4.2", 10, true, true},
        {R"({"version": "1.9.9", "build_number": 1, "is_critical": false})", "1.10.0", 0, false, false},
        {R"({"version": "1.9.9", "build_number": 99, "is_critical": true})", "2.0.0", 0, false, false},
        {R"({"version": "1.5.0.7", "build_number": 5, "is_critical": false})", "1.5.0.2", 5, false, false},
        {R"({"version": "2.0.0", "build_number": 1, "is_critical": true})", "1.9.9", 500, true, true},
        {nullptr, "0.0.1", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.published ? c.published : "<none>") + " installed " + c.installed);
        // A new server for each case, because the published version is given at the start and the
        // request count below must begin at zero.
        test::LocalServer server;
        test::LocalServer::Options options;
        if (c.published) {
            // The record goes in as a JSON object without quotes, under the name by which this
            // client calls its platform.
            options.configJson = QStringLiteral(R"({"app_versions": {"%1": %2}})")
                                     .arg(TresselApiClient::platformName(), QString::fromLatin1(c.published));
        }
        ASSERT_TRUE(server.start(options)) << server.lastError().toStdString();
        TresselApiClient api(server.apiUrl());
        VersionCheckService service(api, {c.installed, c.build});
        const VersionCheckResult result = await(service.checkForUpdate());
        EXPECT_EQ(result.needsUpdate, c.needsUpdate);
        EXPECT_EQ(result.isCritical, c.critical);
        // The details of the version come only together with an update.
        EXPECT_EQ(result.versionInfo.has_value(), c.needsUpdate);
        EXPECT_FALSE(result.error.has_value());
        EXPECT_EQ(server.countRequests("GET /app_version"), 1);
    }
}

}  // namespace
}  // namespace tressel
