/*
 * Pins down how layer names become hex text, how returned names are compared with those sent, and
 * how permission entries, layer openers and a base text merge into one permission list. Each test
 * calls a free function with small literals and checks the value or exception it gives, with list
 * order counted in the merged results. The tests share nothing but the parse helper and need no
 * server.
 */
#include "api/layer_names.h"

#include <gtest/gtest.h>

using namespace tressel;

namespace {

Json parse(const char* text) { return Json::parse(text); }

}  // namespace

TEST(LayerNames, KeysAreHexOfTheirUtf8BytesInOrder) {
    const OrderedTextMap encoded = encodeLayerNameKeys({{"Name", "a@x.com"}, {QStringLiteral("é"), "b@x.com"}});
    ASSERT_EQ(encoded.size(), 2u);
    EXPECT_EQ(encoded[0], std::make_pair(QStringLiteral("4e616d65"), QStringLiteral("a@x.com")));
    // é is one character but two UTF-8 bytes, c3 and a9, so its key takes four hex digits.
    EXPECT_EQ(encoded[1], std::make_pair(QStringLiteral("c3a9"), QStringLiteral("b@x.com")));
}

TEST(LayerNames, EncodeLayerFieldsTouchesOnlyFieldAndNameTexts) {
    const Json input = parse(R"([{"field":"Name","path":"m/0'/1'","name":"é"},{"field":7,"path":"p"}])");
    const Json out = encodeLayerFields(input);
    // The number 7 stays a number: a field is encoded when its value is a text.
    EXPECT_EQ(out, parse(R"([{"field":"4e616d65","path":"m/0'/1'","name":"c3a9"},{"field":7,"path":"p"}])"));
    EXPECT_EQ(input[0]["field"], "Name");  // the input is not modified
}

TEST(LayerNames, CheckLayerNamesDecodedComparesDistinctNames) {
    struct Case {
        QStringList sent;
        QStringList returned;
        bool passes;
    };
    const Case cases[] = {
        {{}, {}, true},
        {{"Name"}, {"4e616d65"}, false},         // hex names came back
        {{"A", "B"}, {"A", "B", "C"}, false},    // one more
        {{"A", "B"}, {"A"}, false},              // one less
        {{"A", "A"}, {"A"}, true},               // repeated sent name
        {{"A", "B"}, {"B", "A"}, true},
    };
    for (const Case& c : cases) {
        // Order and repeats do not count, so A, A against A passes while A, B against A throws.
        if (c.passes) {
            EXPECT_NO_THROW(checkLayerNamesDecoded(c.sent, c.returned)) << c.sent.join(',').toStdString();
        } else {
            EXPECT_THROW(checkLayerNamesDecoded(c.sent, c.returned), LayerNamesNotDecodedException)
                << c.sent.join(',').toStdString();
        }
    }
}

TEST(LayeredPermissions, BaseAndLayerOpenersShareOneObjectPerAddressAndDirection) {
    const QList<PermissionEntry> entries{
        PermissionEntry::email("a@x.com"),
        PermissionEntry::email("a@x.com", "-"),
        PermissionEntry("+", std::nullopt, QStringLiteral("g1"), {"p/2", "p/1"}, "Group g1"),
    };
    // The quotes around p/1 are dropped and the repeated opener counts once. Of the two objects
    // for the first address only the + one gains p/1; the - one and the group keep the paths they
    // had.
    const Json out = buildLayeredPermissions({{"\"p/1\"", "a@x.com, b@x.com, b@x.com"}}, "", entries);
    EXPECT_EQ(out, parse(R"([
        {"direction":"+","key_path":["m/0'/0'/0'","p/1"],"email":"a@x.com"},
        {"direction":"-","key_path":["m/0'/0'/0'"],"email":"a@x.com"},
        {"direction":"+","key_path":["p/2","p/1"],"gid":"g1"},
        {"direction":"+","email":"b@x.com","key_path":["m/0'/0'/0'","p/1"]}
    ])"));
}

TEST(LayeredPermissions, WithoutEntriesTheBaseTextGivesGrants) {
    // Blanks are trimmed, and the empty piece between the commas gives no object.
    const Json out = buildLayeredPermissions({}, "  a@x.com , , b@x.com ", {});
    EXPECT_EQ(out, parse(R"([
        {"direction":"+","key_path":["m/0'/0'/0'"],"email":"a@x.com"},
        {"direction":"+","key_path":["m/0'/0'/0'"],"email":"b@x.com"}
    ])"));
}

TEST(LayeredPermissions, RootPathGoesFirstForAnOpenerWhoseEntryLackedIt) {
    const QList<PermissionEntry> entries{PermissionEntry::email("a@x.com", "+", {"p/1"})};
    const Json out = buildLayeredPermissions({{"p/2", "a@x.com"}}, "", entries);
    EXPECT_EQ(out[0]["key_path"], parse(R"(["m/0'/0'/0'","p/1","p/2"])"));
}
