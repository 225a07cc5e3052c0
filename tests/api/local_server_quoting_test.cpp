// The local server's refusals quote a request value cut short: a body of
// nearly a megabyte holding one long address, group, key path or layer path
// gets a short refusal, never the value back whole.
#include "api_fixture.h"

using namespace tressel;
using namespace tressel::test;

namespace local_server_quoting_tests {
namespace {

using Json = nlohmann::ordered_json;

// What a reply may weigh whatever the request held.
constexpr size_t kMaxReplyBytes = 64 * 1024;

// Just under the server's 1 MiB body cap, with room for the rest of the body.
std::string longValue(char fill, const std::string& tail = {}) {
    return std::string(1'000'000, fill) + tail;
}

}  // namespace

TEST_F(ApiAgainstServer, RefusalsQuoteALongRequestValueCutShort) {
    const auto alice = server.registerAccount("alice@acme.com");

    // A stored key set, for the registration's layer check.
    const Json generated =
        server.call("POST", "/api/v1/generate_keys_new",
                    Json{{"field_permissions", {{"name", "*"}}}, {"store_keys", true}, {"file_title", "t"}},
                    alice.accessToken)
            .body;
    ASSERT_TRUE(generated.contains("document_id")) << generated.dump();

    const Json longAddress = {{"direction", "+"}, {"email", longValue('a', "@acme.com")}};
    const Json longGroup = {{"direction", "+"}, {"gid", longValue('g')}};
    const Json longKeyPath = {{"direction", "+"}, {"email", "*"}, {"key_path", {longValue('m')}}};
    const std::string halfPath(500'000, 'p');
    struct Case {
        const char* name;
        QString path;
        Json body;
        const char* error;  // the beginning of the refusal
    };
    const std::vector<Case> cases = {
        {"validation, long address", "/api/v1/validate_permissions",
         Json{{"permissions", {longAddress}}, {"layers", Json::array()}}, "Invalid email in permissions: \"aaa"},
        {"validation, long group", "/api/v1/validate_permissions", Json{{"permissions", {longGroup}}},
         "Invalid gid: ggg"},
        {"validation, long key path", "/api/v1/validate_permissions",
         Json{{"permissions", {longKeyPath}}, {"layers", Json::array()}}, "Unknown key path in permissions: mmm"},
        {"validation, long layer path twice", "/api/v1/validate_permissions",
         Json{{"permissions", Json::array()},
              {"layers", {{{"field", "a"}, {"path", halfPath}}, {{"field", "b"}, {"path", halfPath}}}}},
         "The layer path ppp"},
        {"key generation, long group", "/api/v1/generate_keys_new",
         Json{{"field_permissions", Json::object()}, {"permissions", {longGroup}}}, "Invalid gid: ggg"},
        {"key generation, long address", "/api/v1/generate_keys_new",
         Json{{"field_permissions", Json::object()}, {"permissions", {longAddress}}},
         "Invalid email in permissions: \"aaa"},
        {"shortcut, long address", "/api/v1/shortcuts",
         Json{{"shortcut_name", "s"}, {"permissions_json", {longAddress}}}, "Invalid email in permissions: \"aaa"},
        {"shortcut, long group", "/api/v1/shortcuts", Json{{"shortcut_name", "s"}, {"permissions_json", {longGroup}}},
         "Invalid gid: ggg"},
        {"registration, long layer path", "/api/v1/register",
         Json{{"checksum", std::string(64, 'a')},
              {"document_id", generated["document_id"]},
              {"master_public_key", generated["master"]["public"]},
              {"master_private_key", generated["master"]["private"]},
              {"layers", {{{"field", "name"}, {"path", longValue('q')}}}}},
         "The layer qqq"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.body.dump().size(), size_t(1) << 20) << "the body must stay under the server's cap";
        const LocalServer::Reply reply = server.call("POST", c.path, c.body, alice.accessToken);
        EXPECT_EQ(reply.status, 400);
        const std::string error = reply.body.value("error", "");
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error.substr(0, 200);
        EXPECT_NE(error.find("\u2026"), std::string::npos) << "the value is cut with \"…\"";
        EXPECT_LT(error.size(), 1000u);
        EXPECT_LT(reply.body.dump().size(), kMaxReplyBytes);
    }
    // A short value is quoted whole.
    const LocalServer::Reply shortGroup =
        server.call("POST", "/api/v1/validate_permissions",
                    Json{{"permissions", {{{"direction", "+"}, {"gid", "g-none"}}}}}, alice.accessToken);
    EXPECT_EQ(shortGroup.body, Json::parse(R"({"error": "Invalid gid: g-none", "valid": false})"));
}

}  // namespace local_server_quoting_tests
