/*
 * Checks how a key set is read from the server's JSON answer, written back and shown as text. The
 * tests start from one valid answer and add children or damage a single member, then compare the
 * resulting KeySet or the message of the FormatError. Children come in several forms, among them a
 * loose text form that ChildKey::fromString reads, and all end up as field, path and key. The text
 * forms of KeySet, ChildKey and KeyResult are compared in full to show that they leave the keys
 * out.
 */
#include "sealing/format_error.h"
#include "sealing/key_result.h"
#include "sealing/key_set.h"

#include <gtest/gtest.h>

using tressel::ChildKey;
using tressel::FormatError;
using tressel::KeyPair;
using tressel::KeyResult;
using tressel::KeySet;
using Json = nlohmann::ordered_json;

namespace key_model_tests {
namespace {

// The two keys differ, so a test notices when one ends up in the place of the other.
const std::string kKeyA(64, 'a');
const std::string kKeyB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Json pair(const std::string& key) { return Json{{"public", "pub"}, {"private", "priv"}, {"duzi_key", key}}; }

// The smallest answer the tests read successfully. It has no "child", so each test adds the form
// it is about.
Json answer() {
    return Json{{"master", pair(kKeyA)}, {"great_grandchild", pair(kKeyB)}, {"document_id", 42}};
}

// Catches FormatError alone. Any other exception escapes and fails the test, so a malformed answer
// must not surface as an error of the JSON library.
std::string thrownBy(const Json& json) {
    try {
        KeySet::fromJson(json);
    } catch (const FormatError& e) {
        return e.what();
    }
    return "nothing thrown";
}

}  // namespace

TEST(KeySet, ReadsEveryChildFormInOrderAndSkipsTheRest) {
    Json json = answer();
    // Three forms of a child: an object with a "keys" list, an object with its own path and key,
    // and loose text. The number 7 is none of these and is passed over without failing the answer.
    json["child"] = Json::array({
        Json{{"field", "Name"}, {"keys", Json::array({Json{{"duzi_key", kKeyA}, {"extra", 1}}})}},
        Json{{"field", "Page 1"}, {"path", "m/1"}, {"duzi_key", kKeyB}},
        7,
        "{field: 'Name, Surname', path: \"m/0/2\", duzi_key='" + kKeyB + "'}",
        Json{{"keys", Json::array({Json::object()})}},
    });
    const KeySet set = KeySet::fromJson(json);
    // Five entries give four children, since only the 7 is skipped. The others keep their order.
    ASSERT_EQ(set.child.size(), 4u);
    // An entry of a "keys" list may lack a path, which then reads "unknown". The additional member
    // "extra" is ignored.
    EXPECT_EQ(set.child[0], (ChildKey{"Name", "unknown", QString::fromStdString(kKeyA)}));
    EXPECT_EQ(set.child[1], (ChildKey{"Page 1", "m/1", QString::fromStdString(kKeyB)}));
    // The comma in 'Name, Surname' stands inside quotes and does not end the field.
    EXPECT_EQ(set.child[2], (ChildKey{"Name, Surname", "m/0/2", QString::fromStdString(kKeyB)}));
    // An empty object in a "keys" list still makes a child, with "unknown" for field and path and
    // an empty key.
    EXPECT_EQ(set.child[3], (ChildKey{"unknown", "unknown", ""}));
    EXPECT_EQ(set.master.duziKey, QString::fromStdString(kKeyA));
    EXPECT_EQ(set.greatGrandchild.duziKey, QString::fromStdString(kKeyB));
    EXPECT_EQ(set.documentId, 42);
    // findChild points into the set's own list and compares names exactly, so a different case
    // gives null.
    EXPECT_EQ(set.findChild("Page 1"), &set.child[1]);
    EXPECT_EQ(set.findChild("page 1"), nullptr);
}

TEST(KeySet, WithoutChildrenHasNoChildKeys) {
    for (const Json& child : {Json(), Json("text"), Json::object()}) {
        Json json = answer();
        // The null entry stands for leaving "child" out altogether; the other two put something in
        // its place that is not a list.
        if (!child.is_null()) {
            json["child"] = child;
        }
        EXPECT_TRUE(KeySet::fromJson(json).child.empty()) << child.dump();
    }
}

TEST(KeySet, MalformedAnswersFailAsAWhole) {
    struct Case {
        const char* name;
        std::function<void(Json&)> damage;
        std::string message;
    };
    // Each entry damages one member of a valid answer, so the message can only come from that
    // member. An empty "keys" list counts as no list: the child must then bring its own path and
    // key, and the path is the first one missed.
    const std::vector<Case> cases = {
        {"no master", [](Json& j) { j.erase("master"); }, "KeySet missing or invalid \"master\""},
        {"master not object", [](Json& j) { j["master"] = "x"; }, "KeySet missing or invalid \"master\""},
        {"no great_grandchild", [](Json& j) { j.erase("great_grandchild"); },
         "KeySet missing or invalid \"great_grandchild\""},
        {"public missing", [](Json& j) { j["master"].erase("public"); }, "KeyPair missing or invalid \"public\" key"},
        {"private a number", [](Json& j) { j["great_grandchild"]["private"] = 5; },
         "KeyPair missing or invalid \"private\" key"},
        {"duzi_key null", [](Json& j) { j["master"]["duzi_key"] = nullptr; }, "KeyPair missing or invalid \"duzi_key\""},
        {"empty keys list needs own members",
         [](Json& j) { j["child"] = Json::array({Json{{"field", "a"}, {"keys", Json::array()}}}); },
         "ChildKey missing or invalid \"path\""},
        {"child duzi_key a number",
         [](Json& j) { j["child"] = Json::array({Json{{"field", "a"}, {"path", "p"}, {"duzi_key", 1}}}); },
         "ChildKey missing or invalid \"duzi_key\""},
        {"keys list of text",
         [](Json& j) { j["child"] = Json::array({Json{{"field", "a"}, {"keys", Json::array({"k"})}}}); },
         "ChildKey \"keys\" must hold objects"},
        {"document_id text", [](Json& j) { j["document_id"] = "42"; }, "KeySet invalid \"document_id\""},
    };
    for (const Case& c : cases) {
        // A fresh answer for each case keeps the damage of one from reaching the next.
        Json json = answer();
        c.damage(json);
        EXPECT_EQ(thrownBy(json), c.message) << c.name;
    }
    EXPECT_EQ(thrownBy(Json::array()), "KeySet must be a JSON object");
}

TEST(KeySet, RoundTripsThroughJsonInServerOrder) {
    Json json = answer();
    // "b" stands before "a", so sorting the children by name would show.
    json["child"] = Json::array({Json{{"field", "b"}, {"keys", Json::array({Json{{"duzi_key", kKeyA}}})}},
                                 Json{{"field", "a"}, {"path", "p"}, {"duzi_key", kKeyB}}});
    const KeySet set = KeySet::fromJson(json);
    const Json written = set.toJson();
    // Comparing the dumped text also fixes the order of the members. The child read from a "keys"
    // list is written in the flat form, with the "unknown" path it was given on reading.
    EXPECT_EQ(written.dump(),
              Json({{"master", pair(kKeyA)},
                    {"child", Json::array({Json{{"field", "b"}, {"path", "unknown"}, {"duzi_key", kKeyA}},
                                           Json{{"field", "a"}, {"path", "p"}, {"duzi_key", kKeyB}}})},
                    {"great_grandchild", pair(kKeyB)},
                    {"document_id", 42}})
                  .dump());
    EXPECT_EQ(KeySet::fromJson(Json::parse(written.dump())), set);

    // A missing id is left out of the JSON, not written as null, and reading that JSON gives an
    // equal set again.
    KeySet noId = set;
    noId.documentId.reset();
    EXPECT_FALSE(noId.toJson().contains("document_id"));
    EXPECT_EQ(KeySet::fromJson(noId.toJson()), noId);
}

TEST(ChildKey, LooseTextForm) {
    struct Case {
        QString text;
        ChildKey expected;
    };
    const QString key = QString::fromStdString(kKeyA);
    // Quotes around names and values are optional, and both ":" and "=" separate them. A value
    // runs past a second colon, so "a:b" stays whole, and a missing closing brace does no harm. An
    // entry without a name, or without a separator, is ignored, and what is not given falls back
    // to "unknown" or an empty key.
    const std::vector<Case> cases = {
        {"{field: 'Name, Surname', path: \"m/0/1\", duzi_key='" + key + "'}", {"Name, Surname", "m/0/1", key}},
        {"  {\"field\": Email , 'path': m/3}  ", {"Email", "m/3", ""}},
        {"field: a:b, path: 'x'", {"a:b", "x", ""}},
        {"{: nothing, novalue, duzi_key='k'}", {"unknown", "unknown", "k"}},
        {"", {"unknown", "unknown", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChildKey::fromString(c.text), c.expected) << c.text.toStdString();
    }
}

// Text forms tend to end up in logs, so any change to them must keep the keys out.
TEST(KeyModel, TextFormsNeverShowAKey) {
    Json json = answer();
    json["child"] = Json::array({Json{{"field", "Name"}, {"path", "m/1"}, {"duzi_key", kKeyB}}});
    const KeySet set = KeySet::fromJson(json);
    EXPECT_EQ(set.toString(), "KeySet{document_id: 42, children: [Name]}");
    EXPECT_EQ(set.child[0].toString(), "ChildKey{field: Name, path: m/1}");
    json.erase("document_id");
    EXPECT_EQ(KeySet::fromJson(json).toString(), "KeySet{document_id: null, children: [Name]}");

    // Two keys are given, but the text shows just their number. Details that were not set read
    // "null" and not "false", as for hasLayering.
    const KeyResult granted = KeyResult::success({QString::fromStdString(kKeyA), QString::fromStdString(kKeyB)},
                                                 {.isOwner = true, .authorizedUsers = QStringList{"a@x.org"}});
    EXPECT_EQ(granted.toString(),
              "KeyResult(isSuccess: true, keys: 2, error: null, reason: null, statusCode: null, isOwner: true, "
              "hasLayering: null, authorizedUsers: [a@x.org])");
    // A refusal has no key list at all, which keys() tells apart from an empty one by holding no
    // value.
    const KeyResult refused = KeyResult::error("Access denied", {.reason = "no_permission", .statusCode = 403});
    EXPECT_FALSE(refused.isSuccess());
    EXPECT_FALSE(refused.keys().has_value());
    EXPECT_EQ(refused.toString(),
              "KeyResult(isSuccess: false, keys: null, error: Access denied, reason: no_permission, statusCode: 403, "
              "isOwner: null, hasLayering: null, authorizedUsers: null)");
}

}  // namespace key_model_tests
