/*
 * Checks the rules for sharing permissions: how an entry is read from JSON, shown to people,
 * written back and compared, how a typed list of addresses is validated, and how shortcuts, groups
 * and feature flags fall back when data is missing. The tests call value types and static
 * functions directly, with no server or shared state, so they can run in any order. Entries are
 * the common piece: the shortcut test reads them again from inside a server answer.
 */
#include "api/permission_entry.h"

#include <gtest/gtest.h>

using namespace tressel;

TEST(PermissionEntry, DisplayNames) {
    // Surrounding spaces are dropped before the text is matched. "*@" has no domain to name, so it
    // is shown as it stands.
    const std::pair<QString, QString> cases[] = {
        {" * ", "Everyone"},
        {"*@", "*@"},
        {"*@acme", "Everyone at acme"},
        {"*@acme.com", "Everyone at acme.com"},
        {" bob@acme.com ", "bob@acme.com"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(permissionDisplayName(value), expected) << value.toStdString();
    }
}

TEST(PermissionEntry, GroupEntriesShowTheirNameWhenKnown) {
    const Json object = Json::parse(R"({"gid":"g7"})");
    // Without a known name the id is shown. An entry with only a "gid" is a group, and its
    // direction defaults to "+".
    EXPECT_EQ(PermissionEntry::fromJson(object).displayName(), "Group g7");
    EXPECT_EQ(PermissionEntry::fromJson(object, QStringLiteral("Finance")).displayName(), "Finance");
    EXPECT_EQ(PermissionEntry::fromJson(object).type(), PermissionType::group);
    EXPECT_EQ(PermissionEntry::fromJson(object).direction(), "+");
}

TEST(PermissionEntry, JsonForms) {
    // With both an email and a gid the email wins, and the gid is gone from the output. The number
    // 3 in the key path becomes the string "3". The shortcut form leaves the key path out.
    const PermissionEntry both = PermissionEntry::fromJson(
        Json::parse(R"({"email":"a@x.com","gid":"g1","direction":"-","key_path":["m/0'/0'/0'",3]})"));
    EXPECT_EQ(both.keyPath(), QStringList({"m/0'/0'/0'", "3"}));
    EXPECT_EQ(both.toJson(), Json::parse(R"({"direction":"-","email":"a@x.com","key_path":["m/0'/0'/0'","3"]})"));
    EXPECT_EQ(both.toShortcutJson(), Json::parse(R"({"direction":"-","email":"a@x.com"})"));
    EXPECT_EQ(PermissionEntry::email("a@x.com").toJson(), Json::parse(R"({"direction":"+","email":"a@x.com"})"));
    EXPECT_EQ(both.toString(), "PermissionEntry(- a@x.com)");
    EXPECT_THROW(PermissionEntry::fromJson(Json::parse(R"({"email":5})")), std::invalid_argument);
}

TEST(PermissionEntry, KeyPathsTakeNoPartInEquality) {
    const PermissionEntry a = PermissionEntry::email("a@x.com", "+", {"p/1"});
    const PermissionEntry b = PermissionEntry::email("a@x.com", "+", {"p/2"});
    // Equal entries must hash alike or hashed containers would miss them, so the hash has to
    // ignore key paths too. The direction does count.
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_NE(a, PermissionEntry::email("a@x.com", "-"));
}

TEST(PermissionEmailValidator, ValidateList) {
    struct Case {
        // No text at all is a valid input, unlike blank text when empty is not allowed. In
        // `expected`, no value means the list is accepted.
        std::optional<QString> text;
        bool allowEmpty;
        bool allowGlobal;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {std::nullopt, true, true, std::nullopt},
        {"   ", false, true, "Please enter an email or wildcard domain"},
        {"a@x.com, ,b@x.com", true, true, "Please remove empty entries from the email list"},
        {"*", true, false, "Invalid email format: \"*\""},
        {"*", true, true, std::nullopt},
        {"*@acme.com, a@x.com", true, true, std::nullopt},
        {"a@x.com, bob@localhost", true, true, "Invalid email format: \"bob@localhost\""},
        {"ünï@x.com", true, true, "Invalid email format: \"ünï@x.com\""},
        {QString(250, 'a') + "@x.com", true, true, "Invalid email format: \"" + QString(250, 'a') + "@x.com\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PermissionEmailValidator::validateList(c.text, c.allowEmpty, c.allowGlobal), c.expected)
            << c.text.value_or("<none>").toStdString();
    }
    EXPECT_FALSE(PermissionEmailValidator::isValidPattern("*", false));
    EXPECT_TRUE(PermissionEmailValidator::isValidPattern("*@a-b.co.uk"));
}

TEST(SharingModels, ShortcutsGroupsAndFlags) {
    const Json answer = Json::parse(R"({"shortcuts":[{"id":4,"shortcut_name":"Team","created_at":"x",
        "permissions_json":[{"gid":"g1"},{"email":"*@x.com","direction":"-"}]}]})");
    // The map supplies group names the answer lacks, so g1 is shown as "Finance". The answer has
    // no total either, and the total comes out as the number of shortcuts, 1.
    const ShortcutsResponse r = ShortcutsResponse::fromJson(answer, {{"g1", "Finance"}});
    ASSERT_EQ(r.shortcuts.size(), 1);
    EXPECT_EQ(r.total, 1);
    EXPECT_EQ(r.shortcuts[0].permissionsJson[0].displayName(), "Finance");
    EXPECT_EQ(r.shortcuts[0].toString(), "Shortcut(4: Team, 2 entries)");
    // The name holds "%3", which chained QString::arg calls could take for a placeholder and
    // replace with a later argument. It must come through unchanged.
    EXPECT_EQ((Shortcut{std::nullopt, "50%3 off", {}}).toString(), "Shortcut(null: 50%3 off, 0 entries)");
    EXPECT_THROW(Shortcut::fromJson(Json::parse(R"({"id":1})")), std::invalid_argument);

    // A fractional count is cut, not rounded: 3.7 gives 3. A missing count is 0.
    EXPECT_EQ(Group::fromJson(Json::parse(R"({"id":"g","group_name":"G","member_count":3.7})")).memberCount, 3);
    EXPECT_EQ(Group::fromJson(Json::parse(R"({"id":"g","group_name":"G"})")).memberCount, 0);

    // With no flags received, the first three features are off and the other two on. An explicit
    // value overrides the default.
    const QMap<QString, bool> none;
    EXPECT_FALSE(featureFlagEnabled(none, "groups"));
    EXPECT_FALSE(featureFlagEnabled(none, "shortcuts"));
    EXPECT_FALSE(featureFlagEnabled(none, "pdf_section_redaction"));
    EXPECT_TRUE(featureFlagEnabled(none, "wrapped_files"));
    EXPECT_TRUE(featureFlagEnabled(none, "ingredients"));
    EXPECT_FALSE(featureFlagEnabled({{"ingredients", false}}, "ingredients"));
}
