/*
 * Runs parseBoundedJson and requireBoundedJson on texts at and past their limits on bytes, depth
 * and number of values. parseBoundedJson answers a refusal with a discarded value and fills the
 * optional reason, while requireBoundedJson throws BoundedJsonError with the same text. One
 * accepted text is compared with what nlohmann's own parser gives, and the very deep and very wide
 * texts are built in code.
 */
#include "foundation/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

using namespace tressel;
using Json = nlohmann::ordered_json;

namespace {

const JsonLimits kRoomy{.maxBytes = 64u << 20};

std::string nestedArrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace

TEST(BoundedJson, ReadsWhatTheStandardParserReadsInTheSameOrder) {
    const std::string text =
        R"({"z":1,"a":[true,false,null,-3,18446744073709551615,2.5e3,"t\u00e9xt"],"m":{"y":{},"b":[]},"":""})";
    const Json parsed = parseBoundedJson(text, kRoomy);
    ASSERT_FALSE(parsed.is_discarded());
    EXPECT_EQ(parsed, Json::parse(text));
    EXPECT_EQ(parsed.dump(), Json::parse(text).dump());  // member order kept
    EXPECT_EQ(parseBoundedJson("\"just text\"", kRoomy), "just text");
    EXPECT_EQ(parseBoundedJson(QByteArray(" 42 "), kRoomy), 42);
}

TEST(BoundedJson, RefusesWhatIsOverALimitOrMalformed) {
    const struct {
        const char* what;
        std::string text;
        JsonLimits limits;
        // Syntax errors count bytes from 1: in {"a":1,} the closing brace is byte 8, and an empty
        // text fails at byte 1.
        const char* reason;
    } cases[] = {
        {"over the size cap", R"({"a":"bcdef"})", {.maxBytes = 12}, "JSON text is larger than 12 bytes"},
        {"one level too deep", nestedArrays(65), kRoomy, "JSON text nests deeper than 64 levels"},
        {"a custom depth", R"({"a":{"b":[1]}})", {.maxBytes = 100, .maxDepth = 2}, "JSON text nests deeper than 2 levels"},
        {"too many values", "[1,2,3,4]", {.maxBytes = 100, .maxValues = 4}, "JSON text holds more than 4 values"},
        {"a repeated key", R"({"a":1,"b":{"x":1,"y":2,"x":3},"c":2})", kRoomy, "JSON object repeats a key"},
        {"a repeated key at the top", R"({"k":1,"k":1})", kRoomy, "JSON object repeats a key"},
        {"a syntax error", R"({"a":1,})", kRoomy, "JSON syntax error at byte 8"},
        {"trailing text", "{} {}", kRoomy, "JSON syntax error at byte 4"},
        {"nothing", "", kRoomy, "JSON syntax error at byte 1"},
    };
    for (const auto& c : cases) {
        std::string reason;
        EXPECT_TRUE(parseBoundedJson(c.text, c.limits, &reason).is_discarded()) << c.what;
        EXPECT_EQ(reason, c.reason) << c.what;
        try {
            requireBoundedJson(c.text, c.limits);
            ADD_FAILURE() << c.what << " was read";
        } catch (const BoundedJsonError& e) {
            EXPECT_STREQ(e.what(), c.reason) << c.what;
        }
    }
    // The limits are inclusive: 64 levels pass where 65 fail above, and [1,2,3] is exactly 7 bytes
    // and 4 values, since the array itself counts as one.
    EXPECT_FALSE(parseBoundedJson(nestedArrays(64), kRoomy).is_discarded());
    EXPECT_FALSE(parseBoundedJson("[1,2,3]", {.maxBytes = 7, .maxValues = 4}).is_discarded());
}

// A 140 KB text nested 70,000 deep used to crash whoever copied the value;
// it is refused at the depth cap without building the whole chain.
TEST(BoundedJson, DeepNestingIsRefusedWithoutRecursing) {
    std::string reason;
    EXPECT_TRUE(parseBoundedJson(nestedArrays(70'000), kRoomy, &reason).is_discarded());
    EXPECT_EQ(reason, "JSON text nests deeper than 64 levels");
    // The text has 70,000 * 5 + 1 + 70,000 = 420,001 bytes, far below the 64 MiB of kRoomy, so its
    // size is no ground for refusing it.
    const std::string objects = [] {
        std::string text;
        for (int i = 0; i < 70'000; ++i) {
            text += R"({"a":)";
        }
        return text + "1" + std::string(70'000, '}');
    }();
    EXPECT_TRUE(parseBoundedJson(objects, kRoomy).is_discarded());
}

// ordered_json's own insert searches the members it holds, so 400,000
// members took minutes; here they read in one pass, and a repeat among them
// is still found.
TEST(BoundedJson, ManyMembersReadInOnePass) {
    constexpr int kMembers = 400'000;
    // The closing brace is left off so that the same text can either end as a valid object or go
    // on with a repeated key.
    std::string text = "{";
    for (int i = 0; i < kMembers; ++i) {
        text += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":" + std::to_string(i);
    }
    const Json parsed = parseBoundedJson(text + "}", kRoomy);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed.size(), std::size_t(kMembers));
    EXPECT_EQ(parsed.begin().key(), "0");
    // Insertion order puts 399999 last; sorted by key, the last member would be "99999".
    EXPECT_EQ(parsed.back(), kMembers - 1);

    std::string reason;
    EXPECT_TRUE(parseBoundedJson(text + ",\"123456\":0}", kRoomy, &reason).is_discarded());
    EXPECT_EQ(reason, "JSON object repeats a key");
}

// The template argument picks the sorted nlohmann::json, whose own parser would by default accept
// the repeat and keep one value.
TEST(BoundedJson, PlainJsonRefusesARepeatedKeyToo) {
    std::string reason;
    EXPECT_TRUE(parseBoundedJson<nlohmann::json>(R"({"a":1,"a":2})", kRoomy, &reason).is_discarded());
    EXPECT_EQ(reason, "JSON object repeats a key");
    EXPECT_EQ(parseBoundedJson<nlohmann::json>(R"({"b":1,"a":[2]})", kRoomy)["a"][0], 2);
}
