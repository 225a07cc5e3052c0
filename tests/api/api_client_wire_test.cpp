// The server client against scripted replies that the local server never
// gives: wire details, malformed answers, dropped connections, time-outs.
#include "api_fixture.h"
#include "foundation/log_service.h"
#include "foundation/name_helpers.h"
#include "support/scripted_responder.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

using namespace tressel;
using namespace tressel::test;
using Response = ScriptedResponder::Response;

namespace {

// A key set just complete enough for the client to accept. %CHILD% stands where keySetWithChild
// puts the child entries; an empty argument leaves an empty list.
const QByteArray kKeySet = R"({"master":{"public":"p","private":"q","duzi_key":"k"},
    "great_grandchild":{"public":"p","private":"q","duzi_key":"k"},"child":[%CHILD%]})";

QByteArray keySetWithChild(const QByteArray& child) { return QByteArray(kKeySet).replace("%CHILD%", child); }

// Parsing throws when the body is not JSON, so use this only on requests that have a body. The
// call that marks a notification read sends none, and its test compares the raw bytes.
Json bodyOf(const ScriptedResponder::Request& r) { return Json::parse(r.body.toStdString()); }

// What the log prints on standard error while `run` runs.
QByteArray stderrDuring(const std::function<void()>& run) {
    QTemporaryFile file;
    if (!file.open()) {
        ADD_FAILURE() << "no temporary file";
        return {};
    }
    // The redirection works on the file descriptor, beneath the stream's own buffer. Flushing
    // before the switch keeps earlier output out of the file, and flushing again before switching
    // back gets the last of run()'s output into it. `run` must not throw, or standard error would
    // stay redirected.
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(file.handle(), STDERR_FILENO);
    run();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // The duplicated descriptor shares its position with this file, so after the writes it stands
    // at the end and readAll() would give nothing without going back.
    file.seek(0);
    return file.readAll();
}

// Fixture for scripted answers. Every test gets new preference stores in a temporary directory, so
// no token is stored at the start, and TearDown takes them out again. A test writes the refresh
// token it needs and makes its client with clientOf().
class Wire : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(settingsDir.isValid());
        installTestStores(settingsDir);
    }
    void TearDown() override { PreferenceStores::install(nullptr); }

    std::unique_ptr<TresselApiClient> clientOf(const ScriptedResponder& responder) {
        auto c = std::make_unique<TresselApiClient>(responder.apiUrl());
        // The hook that would show the session-expired message only counts here; `expiries` is how
        // tests see whether a refusal was taken for a lost session. Tests that loop over cases set
        // it back to zero themselves.
        c->setSessionExpiryMessageHook([this] { ++expiries; });
        return c;
    }

    QTemporaryDir settingsDir;
    int expiries = 0;
};

}  // namespace

TEST_F(Wire, KeyGenerationRequestAndLayerNameCheck) {
    QByteArray reply = keySetWithChild(R"({"field":"Name","path":"m/1","duzi_key":"c"})");
    ScriptedResponder responder([&](const auto&) { return Response::json(200, reply); });
    auto client = clientOf(responder);
    client->setSessionToken(QStringLiteral("tok"));

    // An entry holding both an email and a group id. The request below shows that it is sent as a
    // group rule alone, with the key path of the whole document filled in.
    const PermissionEntry both = PermissionEntry::fromJson(Json::parse(R"({"email":"a@x.com","gid":"g1"})"));
    const KeySet keys = await(client->generateKeys({{"Name", "a@x.com"}}, "r.csv", true, QList<PermissionEntry>{both}));
    EXPECT_EQ(keys.child.at(0).field, "Name");
    const auto& sent = responder.requests().at(0);
    EXPECT_EQ(sent.path, "/api/v1/generate_keys_new");
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
    EXPECT_EQ(sent.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    const Json body = bodyOf(sent);
    // Collected by hand to check the order in which the members are written. The expected order is
    // not alphabetical, so the JSON type in use has to keep insertion order.
    std::vector<std::string> keysInOrder;
    for (const auto& [k, v] : body.items()) {
        keysInOrder.push_back(k);
    }
    EXPECT_EQ(keysInOrder, (std::vector<std::string>{"field_permissions", "layer_name_encoding", "client_info", "file_title",
                                                      "store_keys", "permissions"}));
    // Field names travel as the hex of their UTF-8 bytes: "Name" is the bytes 4e 61 6d 65. The
    // answer has to bring them back as plain text, which the child's field "Name" above satisfies.
    EXPECT_EQ(body["field_permissions"], Json::parse(R"({"4e616d65":"a@x.com"})"));
    EXPECT_EQ(body["permissions"], Json::parse(R"([{"key_path":["m/0'/0'/0'"],"direction":"+","gid":"g1"}])"));

    // No fields and no entries: an empty object and no "permissions"; a child in the answer is refused.
    const std::string failure = await(failureTextOf(client->generateKeys({}, "r.csv", false)));
    EXPECT_EQ(failure, LayerNamesNotDecodedException().what());
    EXPECT_EQ(bodyOf(responder.requests().at(1))["field_permissions"], Json::object());
    EXPECT_FALSE(bodyOf(responder.requests().at(1)).contains("permissions"));
}

// Three ways of wording a failure. A body that is not JSON is quoted together with its status, the
// "Invalid gid" text is passed on as it is, and another server error gets "Failed to generate
// keys: " in front.
TEST_F(Wire, KeyGenerationFailures) {
    // The responder's handler reads this variable by reference, so assigning to it before a call
    // decides that call's answer. Several tests below work the same way.
    Response next;
    ScriptedResponder responder([&](const auto&) { return next; });
    auto client = clientOf(responder);
    const std::pair<Response, std::string> cases[] = {
        {Response::text(500, "text/plain", "boom"), "ApiException: Failed to generate keys: Key generation failed: 500 - boom"},
        {Response::json(400, R"({"error":"Invalid gid: g9"})"), "ApiException: Invalid gid: g9"},
        {Response::json(400, R"({"error":"Bad request"})"), "ApiException: Failed to generate keys: Bad request"},
    };
    for (const auto& [response, expected] : cases) {
        next = response;
        EXPECT_EQ(await(failureTextOf(client->generateKeys({}, "a", false))), expected);
    }
    next = Response::dropConnection();
    // rfind with position 0 is a test for the beginning of the text; the rest depends on the
    // network layer's own words for a closed connection.
    EXPECT_EQ(await(failureTextOf(client->generateKeys({}, "a", false))).rfind("ApiException: Failed to generate keys: ", 0), 0u);
}

// An answer that keeps coming is cut off at the body cap while it arrives,
// rather than held whole and then parsed.
TEST_F(Wire, AnAnswerOverTheBodyCapFailsTheCall) {
    // Spaces between brackets are valid JSON, so the parser would have no complaint: only the size
    // can fail this call. The cap is 64 MiB, 64 x 1024 x 1024 = 67108864 bytes, and the body
    // exceeds it by a little over 1024.
    ScriptedResponder responder([](const auto&) {
        return Response::json(200, "[" + QByteArray(HttpReply::kMaxBodyBytes + 1024, ' ') + "]");
    });
    auto client = clientOf(responder);
    const std::string failure = await(failureTextOf(client->generateKeys({}, "a", false)));
    EXPECT_NE(failure.find("the answer is larger than 67108864 bytes"), std::string::npos) << failure;
}

// A refusal keeps its HTTP status when the client understands it. When the answer cannot be read
// as a key release at all, the result carries no status, even though the server did send one.
TEST_F(Wire, KeyReleaseAnswers) {
    Response next;
    ScriptedResponder responder([&](const auto&) { return next; });
    auto client = clientOf(responder);
    struct Case {
        Response response;
        bool success;
        QString error;
        std::optional<int> status;
    };
    // Where the server gives a text it is used, otherwise a standard one takes its place: "Access
    // denied" for an empty 403, "HTTP Error 502" for a gateway's HTML page. The last case is valid
    // JSON of the wrong kind, so its 200 is not reported as a status.
    const Case cases[] = {
        {Response::json(403, "{}"), false, "Access denied", 403},
        {Response::json(410, R"({"error":"gone","reason":"expired"})"), false, "gone", 410},
        {Response::text(502, "text/html", "<html>Bad gateway</html>"), false, "HTTP Error 502", 502},
        {Response::json(400, R"({"error":"bad"})"), false, "bad", 400},
        {Response::json(200, "42"), false, "Unexpected response format", std::nullopt},
    };
    for (const Case& c : cases) {
        next = c.response;
        const KeyResult r = awaitKeys(client->getDerivedKeys("ab", "a@x.com"));
        EXPECT_EQ(r.isSuccess(), c.success) << c.error.toStdString();
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(r.statusCode(), c.status) << c.error.toStdString();
    }
    next = Response::json(410, R"({"error":"gone","reason":"expired"})");
    EXPECT_EQ(awaitKeys(client->getDerivedKeys("ab", "a@x.com")).reason(), "expired");
    // Two answers that end as a failed call: a 200 object without keys, and a 403 whose body is
    // not JSON. Compare the 403 with "{}" above, which parses and therefore keeps its status.
    for (const Response& broken : {Response::json(200, R"({"msg":"no keys"})"), Response::text(403, "text/plain", "no")}) {
        next = broken;
        const KeyResult r = awaitKeys(client->getDerivedKeys("ab", "a@x.com"));
        EXPECT_TRUE(r.error().value_or("").startsWith("Failed to get derived keys: "));
        EXPECT_EQ(r.statusCode(), std::nullopt);
    }
    next = Response::json(200, R"(["k1","k2"])");
    // A bare list of keys is accepted as well. It says nothing about ownership, so isOwner() is
    // empty rather than false.
    const KeyResult bare = awaitKeys(client->getDerivedKeys("ab", "a@x.com", true, QStringLiteral("v@x.com")));
    EXPECT_EQ(bare.keys(), (QStringList{"k1", "k2"}));
    EXPECT_EQ(bare.isOwner(), std::nullopt);
    const Json body = bodyOf(responder.requests().last());
    EXPECT_EQ(body["include_metadata"], true);
    EXPECT_EQ(body["view_as_email"], "v@x.com");
}

TEST_F(Wire, SessionExpiryDetection) {
    ScriptedResponder responder([](const auto&) { return Response::json(200, "{}"); });
    auto client = clientOf(responder);
    struct Case {
        int status;
        QString body;
        bool reacts;
    };
    // A 401 counts whatever its body is. For 404 and 500 the error text decides, so a document
    // that was not found does not end the session while an invalid session id does. The 403 and
    // the 400 here do not count, the latter in spite of the word "unauthorized".
    const Case cases[] = {
        {500, R"({"error":"AUTHENTICATION SERVICE ERROR"})", true},
        {500, "oops", false},
        {401, "<html>401</html>", true},
        {404, R"({"error":"Document not found"})", false},
        {404, R"({"error":"Invalid session id"})", true},
        {403, R"({"error":"Forbidden"})", false},
        {400, R"({"error":"unauthorized"})", false},
    };
    for (const Case& c : cases) {
        // A loss is reported once per token. Clearing first makes the same "t" count as new, so
        // each case can react independently of the one before it. The check is called directly
        // with a hand-made reply; nothing goes over the wire.
        client->clearSessionToken();
        client->setSessionToken(QStringLiteral("t"));
        expiries = 0;
        client->checkSessionExpiry(HttpReply{c.status, c.body, std::nullopt, {}});
        EXPECT_EQ(expiries, c.reacts ? 1 : 0) << c.status << " " << c.body.toStdString();
    }
}

// Each case runs the whole chain: "old" gets a 401, the refresh gives "fresh", and the resend gets
// the scripted answer. The 403 does not count as a lost session although its text says "session
// expired", because after a successful refresh only another 401 does.
TEST_F(Wire, AResendAfterARefreshIsCheckedOnlyWhenItIs401Again) {
    Response resend;
    ScriptedResponder responder([&](const ScriptedResponder::Request& r) {
        if (r.path.endsWith("/auth/token-refresh")) {
            return Response::json(200, R"({"access_token":"fresh","refresh_token":"r2"})");
        }
        return r.header("Authorization") == "Bearer fresh" ? resend : Response::json(401, R"({"error":"Invalid or expired token"})");
    });
    auto client = clientOf(responder);
    const std::pair<Response, int> cases[] = {
        {Response::json(403, R"({"error":"session expired"})"), 0},
        {Response::json(401, R"({"error":"session not found"})"), 1},
    };
    for (const auto& [response, reactions] : cases) {
        resend = response;
        expiries = 0;
        // Every case starts from r1 again, since a successful refresh in the case before has
        // stored r2.
        await(saveSharedPref(pref::kRefreshToken, "r1"));
        client->setSessionToken(QStringLiteral("old"));
        await(client->getGroups());
        EXPECT_EQ(expiries, reactions);
        EXPECT_EQ(client->sessionToken(), "fresh");
    }
}

// Storing the new access token without a refresh token to go with it would leave a mixed pair, so
// half an answer counts as a failed refresh and r1 stays. The refresh request itself identifies
// the session by its body alone and carries no bearer header.
TEST_F(Wire, ARefreshAnswerWithoutARefreshTokenStoresNothing) {
    ScriptedResponder responder([](const auto&) { return Response::json(200, R"({"access_token":"a2"})"); });
    auto client = clientOf(responder);
    await(saveSharedPref(pref::kRefreshToken, "r1"));
    EXPECT_FALSE(await(client->refreshToken()));
    EXPECT_EQ(await(getSharedPref(pref::kRefreshToken)), "r1");
    EXPECT_EQ(await(getSharedPref(pref::kAccessToken)), "");
    EXPECT_FALSE(responder.requests().at(0).hasHeader("Authorization"));
    EXPECT_EQ(bodyOf(responder.requests().at(0)), Json::parse(R"({"grant_type":"refresh_token","refresh_token":"r1"})"));
}

// A secure store that lets a newer sign-in happen while a refresh stores its
// access token, as a user signing in again at that moment would.
class OvertakingStore : public SecureStore {
public:
    // Run by write() after the refreshed access token has been stored and before write() returns.
    // The refresh is then held exactly between storing its first and its second token.
    std::function<QCoro::Task<void>()> onRefreshedAccess;
    MemorySecureStore inner;

    QCoro::Task<std::optional<QString>> read(QString key) override {
        auto reading = inner.read(key);
        co_return co_await std::move(reading);
    }
    QCoro::Task<void> write(QString key, QString value) override {
        auto writing = inner.write(key, value);
        co_await std::move(writing);
        // Only the value the scripted refresh returns sets this off, so saving r-old at the start
        // of the test does not. The overtaking sign-in writes to `inner` directly and so does not
        // come back through here.
        if (key == QLatin1String(pref::kAccessToken) && value == QLatin1String("a-refreshed") && onRefreshedAccess) {
            auto overtaking = onRefreshedAccess();
            co_await std::move(overtaking);
        }
    }
    QCoro::Task<void> remove(QString key) override {
        auto removing = inner.remove(key);
        co_await std::move(removing);
    }
};

// The refresh stores a-refreshed, and then the hook plays a new sign-in that sets a-new and stores
// a-new and r-new. On resuming, the refresh has to notice that the session has changed and leave
// r-refreshed unwritten; otherwise the store would pair a-new with a refresh token from the older
// session.
TEST_F(Wire, ARefreshOvertakenByANewerSignInLeavesTheNewerTokens) {
    auto store = std::make_shared<OvertakingStore>();
    PreferenceStores::install(std::make_shared<PreferenceStores>(
        store, std::make_shared<QSettings>(settingsDir.filePath("prefs.ini"), QSettings::IniFormat)));
    ScriptedResponder responder([](const auto&) {
        return Response::json(200, R"({"access_token":"a-refreshed","refresh_token":"r-refreshed"})");
    });
    auto client = clientOf(responder);
    // A lambda that is a coroutine reaches its captures through the closure object, so that object
    // must outlive the running task. Keeping it in the store, which this test holds until its end,
    // sees to that.
    store->onRefreshedAccess = [&]() -> QCoro::Task<void> {
        client->setSessionToken(QStringLiteral("a-new"));
        auto access = store->inner.write(QString::fromLatin1(pref::kAccessToken), QStringLiteral("a-new"));
        co_await std::move(access);
        auto refresh = store->inner.write(QString::fromLatin1(pref::kRefreshToken), QStringLiteral("r-new"));
        co_await std::move(refresh);
    };
    await(saveSharedPref(pref::kRefreshToken, "r-old"));

    EXPECT_FALSE(await(client->refreshToken()));
    EXPECT_EQ(await(getSharedPref(pref::kAccessToken)), "a-new");
    EXPECT_EQ(await(getSharedPref(pref::kRefreshToken)), "r-new");
    EXPECT_EQ(client->sessionToken(), "a-new");
}

TEST_F(Wire, ABrokenRefreshAnswerKeepsItsTokensOutOfTheLog) {
    // The second string is never closed, so parsing fails inside a token. A JSON parser's error
    // message can quote the text it had just read, which would carry part of the token into the
    // log if the message were logged as it stands.
    ScriptedResponder responder(
        [](const auto&) { return Response::json(200, R"({"access_token":"SECRET-ACCESS","refresh_token":"SECRET-REFR)"); });
    auto client = clientOf(responder);
    await(saveSharedPref(pref::kRefreshToken, "r1"));
    // Starts as true so that the check below fails if the refresh never ran.
    bool refreshed = true;
    const QByteArray logged = stderrDuring([&] { refreshed = await(client->refreshToken()); });
    EXPECT_FALSE(refreshed);
    if (log().development()) {  // a shipped build prints no log at all
        EXPECT_TRUE(logged.contains("Tressel token refresh error: ")) << logged.toStdString();
    }
    EXPECT_FALSE(logged.contains("SECRET")) << logged.toStdString();
    EXPECT_EQ(await(getSharedPref(pref::kRefreshToken)), "r1");
}

TEST_F(Wire, ValidationAndRegistrationAnswers) {
    Response next;
    ScriptedResponder responder([&](const auto&) { return next; });
    auto client = clientOf(responder);
    // A refusal without an error text, or with a null one, gets the standard words; the first case
    // is refused by its body although its status is 200.
    const std::pair<Response, QString> validation[] = {
        {Response::json(200, R"({"valid":false})"), "Validation failed"},
        {Response::json(400, R"({"valid":false,"error":null})"), "Validation failed"},
        {Response::json(400, R"({"valid":false,"error":"Layer mismatch"})"), "Layer mismatch"},
    };
    for (const auto& [response, expected] : validation) {
        next = response;
        EXPECT_EQ(await(client->validatePermissionsAndLayers(Json::array(), Json::array())).error, expected);
    }
    next = Response::text(200, "text/plain", "ok");
    EXPECT_TRUE(await(client->validatePermissionsAndLayers(Json::array(), Json::array())).error->startsWith("Connection error: "));
    EXPECT_FALSE(responder.requests().last().hasHeader("Authorization"));  // no token held

    const std::pair<Response, QString> registration[] = {
        {Response::json(409, R"({"error":"dup"})"), "dup"},
        {Response::json(400, "{}"), "Registration failed (HTTP 400)"},
    };
    for (const auto& [response, expected] : registration) {
        next = response;
        EXPECT_EQ(await(client->registerDocument({})).error, expected);
    }
    // An answer that is not JSON is worded as a connection error whatever its status, here a 500
    // and for validation even a 200.
    next = Response::text(500, "text/plain", "Internal");
    EXPECT_TRUE(await(client->registerDocument({})).error->startsWith("Connection error: "));
    const Json body = bodyOf(responder.requests().last());
    // Optional members are treated differently when unset: the opening date is left out of the
    // body, while the document id is sent as null.
    EXPECT_FALSE(body.contains("openable_date"));
    EXPECT_EQ(body["document_id"], nullptr);
    EXPECT_EQ(responder.requests().last().header("Access-Control-Allow-Origin"), "*");
}

TEST_F(Wire, NotificationAnswersAndEncodedEventIds) {
    Response next;
    ScriptedResponder responder([&](const auto&) { return next; });
    auto client = clientOf(responder);
    next = Response::json(200, R"({"notifications":[]})");
    // "/" becomes %2F and "?" becomes %3F, so the whole id stays one query value, and one path
    // segment when it is marked read below. Without the encoding, "a/b" would address a different
    // path.
    EXPECT_FALSE(await(client->fetchNotificationDetails("a/b?c")).has_value());
    EXPECT_EQ(responder.requests().last().path, "/api/v1/notifications/pending?event_id=a%2Fb%3Fc");
    next = Response::json(200, R"({"notifications":[{"id":"1","notification_type":"t","title":"x"}]})");
    EXPECT_FALSE(await(client->fetchNotificationDetails("1")).has_value());  // no "body"
    next = Response::json(200, R"({"notifications":[{"id":"1","notification_type":"t","title":"x","body":"b"}]})");
    EXPECT_EQ(await(client->fetchNotificationDetails("1"))->toString(), "NotificationDetails(id: 1, type: t, title: x)");

    // Neither answer holds an error text the client can use, one being an empty object and the
    // other not JSON, so both give the fixed message.
    for (const Response& r : {Response::json(500, "{}"), Response::text(500, "text/plain", "x")}) {
        next = r;
        EXPECT_EQ(await(client->markNotificationRead("a/b")).error, "Failed to mark notification read");
    }
    EXPECT_EQ(responder.requests().last().path, "/api/v1/notifications/a%2Fb/read");
}

TEST_F(Wire, ARequestWithoutAnAnswerFailsAfterItsTimeOut) {
    ScriptedResponder responder([](const auto&) { return Response::neverAnswer(); });
    auto client = clientOf(responder);
    // The key calls get 300 milliseconds and the others 200, so the number quoted in each message
    // shows which limit was applied.
    client->setTimeouts({.standard = std::chrono::milliseconds(200),
                         .signOut = std::chrono::milliseconds(200),
                         .keys = std::chrono::milliseconds(300)});
    const HttpReply reply = await(client->send(client->request("GET", "/groups")));
    EXPECT_TRUE(reply.timedOut);
    EXPECT_EQ(reply.failure, "The server did not answer within 200 milliseconds. Try again.");
    // Listing calls do not pass a failure on: a time-out looks like having no groups. That is why
    // the raw reply is checked first.
    EXPECT_TRUE(await(client->getGroups()).isEmpty());

    // The key calls, which wait longer, give up in the same words.
    const QString keys = "The server did not answer within 300 milliseconds. Try again.";
    EXPECT_EQ(await(failureTextOf(client->generateKeys({}, "a", true))), "ApiException: " + keys.toStdString());
    EXPECT_EQ(awaitKeys(client->getDerivedKeys("ab", "a@x.com")).error(), keys);
    // A registration without an answer asks whether the server holds it;
    // with no answer to that either, it is not sent again.
    EXPECT_EQ(await(client->registerDocument({})).error,
              "The server did not answer within 200 milliseconds. Try again.");
    EXPECT_EQ(responder.count("/api/v1/register"), 1);
    EXPECT_EQ(responder.count("/api/v1/get_document_id"), 1);
    EXPECT_EQ(expiries, 0);
}

// What counts as a call without an answer (one that may simply be made
// again): the time-out and every connection that failed or closed before the
// answer, told by the reply's error kind, and in words a card still tells
// once its "Exception: " words are taken out. An answer is not one,
// whatever its status.
TEST_F(Wire, WhatCountsAsUnanswered) {
    // Listening once gets a free port from the system; closing again leaves a port where a
    // connection is refused. That differs from a connection that opens and then breaks, which the
    // responder plays.
    QTcpServer nobody;
    ASSERT_TRUE(nobody.listen(QHostAddress::LocalHost));
    const QString refusing = QStringLiteral("http://127.0.0.1:%1/api/v1").arg(nobody.serverPort());
    nobody.close();
    struct Case {
        const char* name;
        std::optional<Response> response;  // none: nothing listens
        bool sentOnce;
        bool timedOut;
        bool connectionLost;
        int status;
    };
    const Case cases[] = {
        {"time-out", Response::neverAnswer(), false, true, false, 0},
        {"refused", std::nullopt, false, false, true, 0},
        {"reset", Response::resetConnection(), false, false, true, 0},
        {"closed", Response::dropConnection(), false, false, true, 0},
        {"closed, sent at most once", Response::dropConnection(), true, false, true, 0},
        {"a server error with a body", Response::json(500, R"({"error":"Database is full"})"), false, false, false, 500},
        {"an answer with an error status", Response::text(404, "text/plain", "Not here"), false, false, false, 404},
    };
    for (const Case& c : cases) {
        ScriptedResponder responder([&c](const auto&) { return c.response.value_or(Response::neverAnswer()); });
        TresselApiClient client(c.response ? responder.apiUrl() : refusing);
        client.setTimeouts({.standard = std::chrono::milliseconds(200),
                            .signOut = std::chrono::milliseconds(200),
                            .keys = std::chrono::milliseconds(200)});
        TresselApiClient::Request request = client.request("POST", "/register");
        request.body = Json::object();
        // A request marked as sent at most once must still report a closed connection as lost. The
        // flag limits repetition, not how the failure is classed.
        request.sentOnce = c.sentOnce;
        const HttpReply reply = await(client.send(request));
        // Time-out and lost connection are the two ways of being unanswered, and the cases never
        // set both. An error status such as 404 or 500 still counts as answered, so repeating the
        // call is not the right response to it.
        const bool unanswered = c.timedOut || c.connectionLost;
        EXPECT_EQ(reply.timedOut, c.timedOut) << c.name;
        EXPECT_EQ(reply.connectionLost, c.connectionLost) << c.name;
        EXPECT_EQ(reply.unanswered(), unanswered) << c.name;
        EXPECT_EQ(reply.answered(), !unanswered) << c.name;
        EXPECT_EQ(reply.status, c.status) << c.name;
        // As a card quotes it.
        const QString shown = withoutExceptionWords(QStringLiteral("Exception: Failed to duzi file: Connection error: ") +
                                                    reply.failure.value_or(reply.body));
        EXPECT_EQ(HttpReply::isUnansweredText(shown), unanswered) << c.name << ": " << shown.toStdString();
        if (c.connectionLost) {
            ASSERT_TRUE(reply.failure.has_value()) << c.name;
            EXPECT_TRUE(reply.failure->endsWith(". Try again.")) << c.name << ": " << reply.failure->toStdString();
        }
    }
    // An answer refused for its size got an answer: it is not made again.
    EXPECT_FALSE(HttpReply::isUnansweredText(withoutExceptionWords(HttpReply::tooLargeFailure())));
}

// Checks the built-in limits, including the one a newly made request gets, and the wording of a
// wait. No request is sent, so nothing needs to listen at the address.
TEST(TimeOuts, NoCallWaitsLongerThanTwoMinutesAndEachSaysItsWait) {
    const TresselApiClient client("http://127.0.0.1:9/api/v1");
    for (const auto limit : {client.timeouts().standard, client.timeouts().signOut, client.timeouts().keys,
                             client.request("POST", "/x").timeout}) {
        EXPECT_GT(limit.count(), 0);
        EXPECT_LE(limit, std::chrono::minutes(2));
    }
    EXPECT_EQ(client.timeouts().keys, std::chrono::minutes(2));
    // The wait is told in the largest unit that divides it evenly: 120000 ms is 2 minutes, but
    // 90000 ms is one and a half and so becomes 90 seconds, and 250 ms stays in milliseconds. A
    // count of one takes the singular.
    const std::pair<qint64, QString> cases[] = {
        {120000, "2 minutes"}, {60000, "1 minute"}, {30000, "30 seconds"},
        {1000, "1 second"},    {90000, "90 seconds"}, {250, "250 milliseconds"},
    };
    for (const auto& [ms, words] : cases) {
        EXPECT_EQ(HttpReply::noAnswerText(std::chrono::milliseconds(ms)),
                  "The server did not answer within " + words + ". Try again.");
    }
}

// After a registration whose answer was lost, the client asks by checksum whether the server holds
// the document. It resends only when the server answers that it does not hold this one, and never
// more than once. If a lookup itself goes unanswered, the result is marked as unknown instead of
// failed for certain.
TEST_F(Wire, ARegistrationWhoseAnswerIsLostIsLookedUpAndSentAgainAtMostOnce) {
    struct Case {
        const char* name;
        std::function<Response(int)> registration;  // the n-th registration's answer, from 1
        std::function<Response(int)> lookup;        // the n-th lookup's answer
        QString outcome;                            // "registered", or the start of the failure
        int registrations;
        int lookups;
        bool outcomeUnknown = false;  // the server could not be asked whether it holds it
    };
    const auto drop = [](int) { return Response::dropConnection(); };
    // Id 7 matches the documentId registered below, so this lookup confirms that the document is
    // ours. An id of 8 under the same checksum does not, and is handled like an absent document.
    const auto held = [](int) { return Response::json(200, R"({"id":7})"); };
    // section() keeps what stands before the first " (", cutting off the details in brackets,
    // which vary with the failure. The comparison below is therefore on the beginning of the text
    // only.
    const QString kLost =
        QStringLiteral("Connection error: ") + HttpReply::connectionLostText({}).section(QStringLiteral(" ("), 0, 0);
    const auto absent = [](int) { return Response::json(404, R"({"error":"Document not found"})"); };
    // The longest successful path, the resend that finds it already registered, goes: registration
    // 1 dropped, lookup 1 gives 404, registration 2 gives 409, lookup 2 gives id 7. The 409 is
    // thus taken as success, since it was our own first attempt that got through. A 500 is an
    // answer, so it causes no lookup at all.
    const Case cases[] = {
        {"stored, answer lost", drop, held, "registered", 1, 1},
        {"not stored, sent once more", [](int n) { return n == 1 ? Response::dropConnection() : Response::json(201, "{}"); },
         absent, "registered", 2, 1},
        {"the resend finds it already registered",
         [](int n) {
             return n == 1 ? Response::dropConnection()
                           : Response::json(409, R"({"error":"This document is already registered"})");
         },
         [](int n) { return n == 1 ? Response::json(404, "{}") : Response::json(200, R"({"id":7})"); }, "registered", 2, 2},
        {"lost twice", drop, absent, kLost, 2, 2},
        {"held under another document", drop, [](int) { return Response::json(200, R"({"id":8})"); }, kLost, 2, 2},
        {"the lookup unanswered as well", drop, drop, kLost, 1, 1, true},
        {"the lookup unanswered after the resend", drop,
         [](int n) { return n == 1 ? Response::json(404, "{}") : Response::dropConnection(); }, kLost, 2, 2, true},
        {"refused", [](int) { return Response::json(500, R"({"error":"Database is full"})"); }, held,
         "Database is full", 1, 0},
    };
    for (const Case& c : cases) {
        int registrations = 0;
        int lookups = 0;
        ScriptedResponder responder([&](const ScriptedResponder::Request& r) {
            if (r.path.endsWith("/register")) {
                return c.registration(++registrations);
            }
            return c.lookup(++lookups);
        });
        auto client = clientOf(responder);
        client->setSessionToken(QStringLiteral("t"));
        DocumentRegistration registration;
        registration.checksum = "c0ffee";
        registration.documentId = 7;
        const ApiResponse answer = await(client->registerDocument(registration));
        // A success has no error, so value_or turns it into "registered" and one comparison serves
        // both outcomes.
        EXPECT_TRUE(answer.error.value_or("registered").startsWith(c.outcome))
            << c.name << ": " << answer.error.value_or("registered").toStdString();
        EXPECT_EQ(registrations, c.registrations) << c.name;
        EXPECT_EQ(lookups, c.lookups) << c.name;
        EXPECT_EQ(answer.outcomeUnknown, c.outcomeUnknown) << c.name;
        for (const auto& request : responder.requests()) {
            if (request.path.endsWith("/get_document_id")) {
                EXPECT_EQ(bodyOf(request), Json::parse(R"({"checksum":"c0ffee"})")) << c.name;
            }
        }
    }
}

TEST_F(Wire, ARefreshWhoseAnswerIsLostIsAskedOnceMoreWithTheSameToken) {
    struct Case {
        const char* name;
        std::function<Response(int)> refresh;  // the n-th refresh's answer, from 1
        bool answered;                         // the call got its answer
        int refreshes;
        int expiriesSeen;
        QString storedRefreshToken;
    };
    const auto fresh = Response::json(200, R"({"access_token":"fresh","refresh_token":"r2"})");
    // A lost answer and a refusal are kept apart. Lost answers allow one repeat and leave the
    // sign-in alone, with r1 still stored. The refusal is final at once: no repeat, one expiry
    // reported, and the call counts as answered because its own 401 did arrive.
    const Case cases[] = {
        {"answer lost once", [&](int n) { return n == 1 ? Response::dropConnection() : fresh; }, true, 2, 0, "r2"},
        {"no answer at all", [](int) { return Response::dropConnection(); }, false, 2, 0, "r1"},
        {"refused", [](int) { return Response::json(401, R"({"error":"Refresh token reused"})"); }, true, 1, 1, "r1"},
    };
    for (const Case& c : cases) {
        int refreshes = 0;
        ScriptedResponder responder([&](const ScriptedResponder::Request& r) {
            if (r.path.endsWith("/auth/token-refresh")) {
                return c.refresh(++refreshes);
            }
            return r.header("Authorization") == "Bearer fresh" ? Response::json(200, R"({"groups":[]})")
                                                               : Response::json(401, R"({"error":"Invalid or expired token"})");
        });
        auto client = clientOf(responder);
        expiries = 0;
        await(saveSharedPref(pref::kRefreshToken, "r1"));
        client->setSessionToken(QStringLiteral("old"));
        const HttpReply reply = await(client->sendAuthenticated("groups", client->request("GET", "/groups")));
        EXPECT_EQ(reply.answered(), c.answered) << c.name;
        EXPECT_EQ(refreshes, c.refreshes) << c.name;
        EXPECT_EQ(expiries, c.expiriesSeen) << c.name;
        EXPECT_EQ(await(getSharedPref(pref::kRefreshToken)), c.storedRefreshToken) << c.name;
        // The repeat has to carry r1 again: no new token ever reached the client, so it has
        // nothing else to show.
        for (const auto& request : responder.requests()) {
            if (request.path.endsWith("/auth/token-refresh")) {
                EXPECT_EQ(bodyOf(request)["refresh_token"], "r1") << c.name;
            }
        }
    }
}

TEST_F(Wire, TheBearerTokenNeverFollowsARedirectToAnotherOrigin) {
    // A second responder listens on another port, which makes it another origin. It would answer
    // with one group, so the empty result below also shows that an answer from there is not used.
    ScriptedResponder elsewhere([](const auto&) { return Response::json(200, R"({"groups":[{"id":"g","group_name":"G"}]})"); });
    // Filled in after the responder is made and read by its handler through the reference, so it
    // has to be set before the call is sent.
    QByteArray location;
    ScriptedResponder responder([&](const auto&) {
        Response moved = Response::text(302, "text/plain", "");
        moved.location = location;
        return moved;
    });
    auto client = clientOf(responder);
    client->setSessionToken(QStringLiteral("secret-token"));
    location = (elsewhere.apiUrl() + "/groups").toUtf8();
    EXPECT_TRUE(await(client->getGroups()).isEmpty());
    for (const auto& r : elsewhere.requests()) {
        EXPECT_NE(r.header("Authorization"), "Bearer secret-token");
    }
}

// The version check goes to the server's root, so the API path has to come off the base address.
// Only the end is cut: in the last case the first /api/v1 belongs to the prefix and stays. A
// trailing slash goes with it, and a gateway's own path is kept.
TEST(ServerBase, OnlyTheTrailingApiPathIsRemoved) {
    const std::pair<QString, QString> cases[] = {
        {"http://h:8080/api/v1", "http://h:8080"},
        {"http://h/api/v1/", "http://h"},
        {"https://h/gateway/api/v1", "https://h/gateway"},
        {"https://h/api/v1/eu/api/v1", "https://h/api/v1/eu"},
    };
    for (const auto& [apiBase, expected] : cases) {
        EXPECT_EQ(TresselApiClient(apiBase).serverBase(), expected) << apiBase.toStdString();
    }
}

// The byte e9 is "é" in Latin-1 but is not valid UTF-8 on its own. Without a declared set, plain
// text is read as Latin-1 and JSON as UTF-8; a charset in the content type overrides the JSON
// default.
TEST(HttpReply, BodiesAreDecodedByTheirDeclaredCharacterSet) {
    const QByteArray latin1("caf\xe9");
    EXPECT_EQ(HttpReply::decodeBody(latin1, "text/plain"), QStringLiteral("café"));
    EXPECT_EQ(HttpReply::decodeBody(QStringLiteral("café").toUtf8(), "application/json"), QStringLiteral("café"));
    EXPECT_EQ(HttpReply::decodeBody(latin1, "application/json; charset=ISO-8859-1"), QStringLiteral("café"));
}

// With no token in memory but a refresh token stored, the first call has to go out and be refused,
// since the 401 is what starts the refresh. The groups then arrive through the resend, so the
// caller sees one ordinary success.
TEST_F(Wire, ACallWithoutATokenStillCarriesTheHeaderAndItsRefusalRunsTheRefresh) {
    ScriptedResponder responder([](const ScriptedResponder::Request& r) {
        if (r.path.endsWith("/auth/token-refresh")) {
            return Response::json(200, R"({"access_token":"fresh","refresh_token":"r2"})");
        }
        if (r.header("Authorization") == "Bearer fresh") {
            return Response::json(200, R"({"groups":[{"id":"g","group_name":"G"}]})");
        }
        return Response::json(401, R"({"error":"Sign-in required"})");
    });
    auto client = clientOf(responder);
    await(saveSharedPref(pref::kRefreshToken, "r1"));
    EXPECT_EQ(await(client->getGroups()).size(), 1);
    EXPECT_TRUE(responder.requests().at(0).hasHeader("Authorization"));
    EXPECT_EQ(responder.count("/api/v1/auth/token-refresh"), 1);
}

TEST_F(Wire, AFlagsAnswerWithoutFlagsGivesAnEmptyMap) {
    Response next = Response::json(200, "{}");
    ScriptedResponder responder([&](const auto&) { return next; });
    auto client = clientOf(responder);
    const QMap<QString, bool> flags = await(client->getFeatureFlags());
    EXPECT_TRUE(flags.isEmpty());
    // A flag absent from the map falls back to its own default, which is on for "wrapped_files"
    // and off for "groups".
    EXPECT_TRUE(featureFlagEnabled(flags, "wrapped_files"));
    EXPECT_FALSE(featureFlagEnabled(flags, "groups"));
    // One value of the wrong type discards the whole answer: "groups" is a proper true here, but
    // "shortcuts" is a string and the map comes back empty.
    next = Response::json(200, R"({"feature_flags":{"groups":true,"shortcuts":"yes"}})");
    EXPECT_TRUE(await(client->getFeatureFlags()).isEmpty());
}

TEST_F(Wire, KeyGenerationAndKeyReleaseWaitBeyondTheStandardTimeOut) {
    ScriptedResponder responder([](const ScriptedResponder::Request& r) {
        if (r.path.endsWith("/generate_keys_new")) {
            return Response::after(400, Response::json(200, keySetWithChild("")));
        }
        if (r.path.endsWith("/get_keys")) {
            return Response::after(400, Response::json(200, R"({"keys":["k1"]})"));
        }
        return Response::after(400, Response::json(200, R"({"groups":[{"id":"g","group_name":"G"}]})"));
    });
    auto client = clientOf(responder);
    // Only the first two limits, standard and sign-out, are given; the one for the key calls keeps
    // its default of two minutes. With every answer taking 400 milliseconds, the key calls succeed
    // and the ordinary one stops at 100.
    client->setTimeouts({std::chrono::milliseconds(100), std::chrono::milliseconds(100)});
    EXPECT_EQ(await(failureTextOf(client->generateKeys({}, "a", false))), "<none>");
    EXPECT_EQ(awaitKeys(client->getDerivedKeys("ab", "a@x.com")).keys(), QStringList{"k1"});
    EXPECT_TRUE(await(client->getGroups()).isEmpty());  // an ordinary call gives up after its time-out
}

TEST_F(Wire, RequestShapes) {
    ScriptedResponder responder([](const auto&) { return Response::json(200, "{}"); });
    auto client = clientOf(responder);
    client->setSessionToken(QStringLiteral("tok"));

    DocumentRegistration reg;
    reg.originator = "a@x.com";
    reg.checksum = "c0ffee";
    reg.filename = "report.csv";
    reg.ttl = 3600;
    reg.masterPublicKey = "pub";
    reg.masterPrivateKey = "priv";
    reg.permissions = Json::parse(R"([{"direction":"+","email":"b@x.com","key_path":["m/0'/0'/0'"]}])");
    reg.layers = Json::parse(R"([{"field":"Name","path":"m/0'/0'/0'/1'"}])");
    reg.fileType = "csv";
    reg.fileSize = 12;
    reg.encryptionTimeMs = 7;
    reg.openableDate = "2030-01-01T00:00:00Z";
    reg.documentId = 9;
    ASSERT_TRUE(await(client->registerDocument(reg)).isSuccess());
    const Json registered = bodyOf(responder.requests().last());
    // The whole body is compared, so an added or renamed member shows up here. The file name is
    // sent twice, as filename and filetitle, and the layer's field goes out in hex. The client
    // info is spliced in from the client itself, because its content is not fixed by this test.
    EXPECT_EQ(registered, Json::parse(R"({"originator":"a@x.com","checksum":"c0ffee","master_public_key":"pub",
        "master_private_key":"priv","filename":"report.csv","filetitle":"report.csv","ttl":3600,
        "permissions":[{"direction":"+","email":"b@x.com","key_path":["m/0'/0'/0'"]}],
        "layers":[{"field":"4e616d65","path":"m/0'/0'/0'/1'"}],"layer_name_encoding":"hex",
        "client_info":)" + TresselApiClient::clientInfo().dump() + R"(,"file_type":"csv","file_size":12,
        "encryption_time_ms":7,"document_id":9,"openable_date":"2030-01-01T00:00:00Z"})"));
    EXPECT_EQ(responder.requests().last().header("Authorization"), "Bearer tok");

    await(client->validatePermissionsAndLayers(reg.permissions, reg.layers));
    EXPECT_EQ(responder.requests().last().header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(bodyOf(responder.requests().last()),
              Json::parse(R"({"permissions":[{"direction":"+","email":"b@x.com","key_path":["m/0'/0'/0'"]}],
                  "layers":[{"field":"4e616d65","path":"m/0'/0'/0'/1'"}],"layer_name_encoding":"hex"})"));

    await(client->getDerivedKeys("ab", "a@x.com"));
    EXPECT_EQ(responder.requests().last().header("Access-Control-Allow-Origin"), "*");
    // The two-argument call sends neither include_metadata nor view_as_email; they appear only
    // when asked for.
    EXPECT_EQ(bodyOf(responder.requests().last()),
              Json::parse(R"({"checksum":"ab","email":"a@x.com","client_info":)" +
                          TresselApiClient::clientInfo().dump() + "}"));

    await(client->getDocumentId("ab"));
    EXPECT_EQ(bodyOf(responder.requests().last()), Json::parse(R"({"checksum":"ab"})"));

    // Only key generation and release, validation and registration carry the CORS header.
    await(client->getGroups());
    await(client->markNotificationRead("e1"));
    await(client->removeDeviceToken("d1"));
    // Looks at exactly the three calls just made, in that order, so another call put between them
    // would shift what is checked here and in the lines after the loop.
    for (qsizetype i = responder.requests().size() - 3; i < responder.requests().size(); ++i) {
        const auto& r = responder.requests().at(i);
        EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Origin")) << r.path.toStdString();
        EXPECT_EQ(r.header("Content-Type"), "application/json") << r.path.toStdString();
        EXPECT_EQ(r.header("Authorization"), "Bearer tok") << r.path.toStdString();
    }
    EXPECT_EQ(responder.requests().at(responder.requests().size() - 2).body, QByteArray());  // marking read sends no body
    EXPECT_EQ(bodyOf(responder.requests().last()), Json::parse(R"({"device_token":"d1"})"));
    EXPECT_EQ(responder.requests().last().method, "DELETE");

    // The version check goes to the server's root, without a bearer token.
    await(client->checkAppVersion());
    // The path has no /api/v1 in front, as the request is built on the server's root. It also goes
    // out without a bearer header although the client holds "tok".
    EXPECT_EQ(responder.requests().last().path, "/app_version?platform=" + TresselApiClient::platformName());
    EXPECT_FALSE(responder.requests().last().hasHeader("Authorization"));
}
