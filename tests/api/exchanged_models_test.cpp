/*
 * Checks the value types exchanged with the server, without starting one. The layered request
 * tests build on the same sample and follow its per-field grants through construction, where they
 * are normalised or refused, and through copying. The remaining tests pin equality, hashing, JSON
 * parsing and the exact printed text of slide, cover and version records. No state is shared, so
 * the order of the tests does not matter.
 */
#include "api/exchanged_models.h"

#include <gtest/gtest.h>

using namespace tressel;

namespace {

LayeredDuziRequest::Values sample() {
    LayeredDuziRequest::Values v;
    v.file = "/tmp/report.docx";
    v.ttl = "3600";
    v.grantAccessText = "a@x.com";
    v.basePermissions = {PermissionEntry::email("a@x.com")};
    // The same address appears twice, once padded, so the two match only if trimming happens
    // before duplicates are dropped.
    v.contentPermissions = {{"Salary", {PermissionEntry::email("  b@x.com  "), PermissionEntry::email("b@x.com")}}};
    v.textRedactions = {TextRedaction(1, 0, 4, QStringLiteral("Anna"), QStringLiteral("Salary"))};
    v.preReadContent = QByteArray("docx");
    return v;
}

}  // namespace

TEST(LayeredDuziRequest, ContentGrantsAreTrimmedAndListedOnce) {
    const LayeredDuziRequest request(sample());
    const PermissionEntry& first = request.contentPermissions()[0].second[0];
    EXPECT_EQ(first.emailAddress(), "b@x.com");
    EXPECT_EQ(first.displayName(), "b@x.com");
    EXPECT_EQ(request.selectedFields(), QStringList{"Salary"});
    // The checks on the first entry show only the trimming; this exact text is where a surviving
    // second grant would be caught.
    EXPECT_EQ(request.toLegacyFieldPermissions(), (OrderedTextMap{{"Salary", "b@x.com"}}));
}

TEST(LayeredDuziRequest, OnlyAddressGrantsAreAcceptedUnderAField) {
    const PermissionEntry refused[] = {
        PermissionEntry::group("g1", std::nullopt),
        PermissionEntry::email("b@x.com", "-"),
        PermissionEntry::email("   "),
    };
    for (const PermissionEntry& entry : refused) {
        // A fresh sample each time leaves the refused entry as the only grant, so nothing else can
        // explain the exception.
        LayeredDuziRequest::Values v = sample();
        v.contentPermissions = {{"Salary", {entry}}};
        try {
            LayeredDuziRequest request(v);
            ADD_FAILURE() << "accepted " << entry.toString().toStdString();
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("contentPermissions[Salary]"), std::string::npos);
            EXPECT_NE(std::string(e.what()).find("Layered child permissions currently support email grants only"),
                      std::string::npos);
        }
    }
}

TEST(LayeredDuziRequest, CopyWithKeepsWhatIsNotReplaced) {
    const LayeredDuziRequest request(sample());
    // The new grants replace the old map whole instead of merging, so Salary disappears and only
    // Bonus is selected.
    const LayeredDuziRequest copy = request.copyWith(std::nullopt, ContentPermissions{{"Bonus", {PermissionEntry::email("c@x.com")}}});
    EXPECT_EQ(copy.selectedFields(), QStringList{"Bonus"});
    EXPECT_EQ(copy.textRedactions(), request.textRedactions());
    EXPECT_EQ(copy.preReadContent(), request.preReadContent());
    EXPECT_EQ(copy.ttl(), "3600");
    EXPECT_EQ(copy.grantAccessText(), "a@x.com");
    EXPECT_EQ(copy.file(), request.file());
}

TEST(ExchangedModels, SlidesAreEqualRegardlessOfTitle) {
    const SlideInfo a{"ppt/slides/slide1.xml", "rId2", 1, QStringLiteral("Intro")};
    const SlideInfo b{"ppt/slides/slide1.xml", "rId2", 1, std::nullopt};
    EXPECT_EQ(a, b);
    // Equal values must hash equally for Qt's hash containers, so the title has to stay out of the
    // hash too.
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_EQ(a.toString(), "SlideInfo(#1: Intro, path: ppt/slides/slide1.xml, rId: rId2)");
    EXPECT_EQ(toString(CoverSelection::ingredients), "CoverSelection.ingredients");
    EXPECT_EQ(CoverChoice(IngredientsCover{"/tmp/c.pdf"}), CoverChoice(IngredientsCover{"/tmp/c.pdf"}));
}

TEST(ExchangedModels, VersionRecords) {
    const AppVersionInfo info = AppVersionInfo::fromJson(Json::parse(R"({"version":"1.2.0","build_number":12})"));
    EXPECT_FALSE(info.isCritical);
    // Two keys went in and eight come out, so absent fields are still written.
    EXPECT_EQ(info.toJson().size(), 8u);
    EXPECT_EQ(info.toString(), "AppVersionInfo(version: 1.2.0, buildNumber: 12, isCritical: false, minimumVersion: null)");
    EXPECT_THROW(AppVersionInfo::fromJson(Json::parse(R"({"version":"1.2.0"})")), std::invalid_argument);
    // A version containing %2 must print verbatim; chained QString::arg calls would substitute the
    // build number into it, giving 1.212.
    const AppVersionInfo odd = AppVersionInfo::fromJson(Json::parse(R"({"version":"1.2%2","build_number":12})"));
    EXPECT_EQ(odd.toString(), "AppVersionInfo(version: 1.2%2, buildNumber: 12, isCritical: false, minimumVersion: null)");
    EXPECT_EQ(VersionCheckResult::failed("x").toString(),
              "VersionCheckResult(needsUpdate: false, isCritical: false, versionInfo: null, error: x)");
}
