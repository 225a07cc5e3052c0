// The local server keeps the promises the client relies on: keys only for
// verified accounts, bounded requests, clear refusals, tokens that end.
#include "api_fixture.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QUuid>

#include <qcoro/qcoronetworkreply.h>

using namespace tressel;
using namespace tressel::test;

namespace local_server_promises_tests {
namespace {

using Json = nlohmann::ordered_json;

// The server's cap on JSON bodies.
constexpr qsizetype kJsonBodyLimitForTests = 1 << 20;

// What arrived on the socket until the first line of an answer is complete.
QByteArray firstLineOf(QTcpSocket& socket) {
    // Bytes already buffered are taken first, because waitForReadyRead reports only data that
    // arrives after the call.
    QByteArray answer = socket.readAll();
    while (!answer.contains("\r\n") && socket.waitForReadyRead(30000)) {
        answer += socket.readAll();
    }
    // The rest of a short answer that is already on its way.
    while (socket.waitForReadyRead(1000)) {
        // This loop ends after a second of silence or when the peer closes, so a connection that
        // stays open costs at least that second per call.
        answer += socket.readAll();
    }
    // Everything collected is returned, not just the first line: the test of large bodies also
    // looks for the limit's text in the body of the answer.
    return answer;
}

// One request written by hand, for what the client never sends. Gives the
// status line (empty when the connection closed without one).
QByteArray rawStatusLine(quint16 port, const QByteArray& head, const QByteArray& body, bool sendWholeBody = true) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(10000)) {
        return "no connection";
    }
    socket.write(head);
    socket.write(sendWholeBody ? body : body.left(4096));
    socket.flush();
    const QByteArray answer = firstLineOf(socket);
    // Without a line end indexOf gives -1, and left() of a negative length is an empty array,
    // which is how a connection closed without an answer shows up in a comparison.
    return answer.left(answer.indexOf("\r\n"));
}

QByteArray postHead(const QByteArray& path, qint64 length, const QByteArray& bearer = {}) {
    // The declared length is a parameter of its own, apart from any body, so that a test can
    // announce 50 MB and send a few bytes. An empty bearer leaves the Authorization line out
    // altogether.
    QByteArray head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    if (!bearer.isEmpty()) {
        head += "Authorization: Bearer " + bearer + "\r\n";
    }
    return head + "Content-Length: " + QByteArray::number(length) + "\r\n\r\n";
}

// Reads the server's database file over a connection of its own while the server may be running.
// It gives -1 when the file cannot be opened or the query fails, which keeps a failure apart from
// a true count of 0.
int countRows(const QString& dbPath, const QString& sql) {
    const QString name = QUuid::createUuid().toString();
    int n = -1;
    {
        // The connection has a random name so that it cannot replace another one, and the inner
        // block destroys the database and query objects before removeDatabase, which must not run
        // while they still use the connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(dbPath);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(sql) && q.next()) {
                n = q.value(0).toInt();
            }
        }
    }
    QSqlDatabase::removeDatabase(name);
    return n;
}

}  // namespace

TEST_F(ApiAgainstServer, AnUnverifiedAccountGetsNoKeysAndCannotShare) {
    // Alice shares with her whole domain; Mallory signs up under that domain but never proves her address.
    const auto alice = server.registerAccount("alice@acme.com");
    const auto mallory = server.registerAccount("mallory@acme.com", "a long password", /*verify=*/false);
    const QString checksum = randomChecksum();
    // The registration below needs the document id and the master pair from this reply, so the key
    // set has to be generated and stored first.
    const auto generated = server.call("POST", "/api/v1/generate_keys_new",
                                       {{"field_permissions", Json::object()}, {"store_keys", true}},
                                       alice.accessToken);
    ASSERT_EQ(generated.status, 200) << generated.body.dump();
    const auto registered = server.call(
        "POST", "/api/v1/register",
        {{"document_id", generated.body["document_id"]}, {"checksum", checksum.toStdString()},
         {"master_public_key", generated.body["master"]["public"]}, {"master_private_key", generated.body["master"]["private"]},
         {"layers", Json::array()}, {"permissions", {{{"direction", "+"}, {"email", "*@acme.com"}}}}},
        alice.accessToken);
    ASSERT_EQ(registered.status, 201) << registered.body.dump();

    // The register body here holds just a checksum, far less than the registration above, and
    // still the expected answer is 403 with email_not_verified. The account check therefore has to
    // come before any complaint about the body.
    const std::vector<std::tuple<QByteArray, QString, Json>> routes = {
        {"POST", "/api/v1/get_keys", {{"checksum", checksum.toStdString()}, {"email", "mallory@acme.com"}}},
        {"POST", "/api/v1/generate_keys_new", {{"field_permissions", Json::object()}, {"store_keys", true}}},
        {"POST", "/api/v1/register", {{"checksum", randomChecksum().toStdString()}}},
        {"POST", "/api/v1/validate_permissions", {{"permissions", Json::array()}, {"layers", Json::array()}}},
        {"GET", "/api/v1/shortcuts", nullptr},
        {"POST", "/api/v1/shortcuts", {{"shortcut_name", "team"}, {"permissions_json", Json::array()}}},
        {"GET", "/api/v1/groups", nullptr},
    };
    for (const auto& [method, path, body] : routes) {
        const auto reply = server.call(method, path, body, mallory.accessToken);
        EXPECT_EQ(reply.status, 403) << path.toStdString();
        EXPECT_EQ(reply.body.value("reason", ""), "email_not_verified") << path.toStdString();
    }

    // The client shows the server's reason.
    signIn(mallory);
    const KeyResult refused = awaitKeys(client->getDerivedKeys(checksum, "mallory@acme.com"));
    EXPECT_EQ(refused.error(), QStringLiteral("Please verify your email address first: enter the code we sent you"));
    EXPECT_EQ(refused.reason(), QStringLiteral("email_not_verified"));
    EXPECT_EQ(refused.statusCode(), 403);

    // Once she proves her address, the document opens for her.
    server.call("POST", "/api/v1/verify_code", {{"verify_code", server.verificationCode("mallory@acme.com").toStdString()}},
                mallory.accessToken);
    // The client is not signed in again after the code was entered. The sign-in from before must
    // start to work, so whether an address is verified cannot be frozen into the token when it is
    // issued. The reply to the code is not checked by itself; a failure there would show here.
    const KeyResult opened = awaitKeys(client->getDerivedKeys(checksum, "mallory@acme.com"));
    // The streamed text is evaluated only when the expectation fails, that is when error() holds a
    // value, so the optional is not dereferenced while empty.
    EXPECT_FALSE(opened.error().has_value()) << opened.error()->toStdString();
}

TEST_F(ApiAgainstServer, TheIdentitySessionTokenIsAcceptedAsABearerToo) {
    server.registerAccount("alice@acme.com");
    // No password was given to registerAccount, so the one sent here has to be the default it
    // uses. If that default changes, this sign-in fails with it.
    const auto signedIn = server.call("POST", "/api/v1/stytch/authenticate",
                                      {{"email", "alice@acme.com"}, {"password", "correct horse 1"}});
    ASSERT_EQ(signedIn.status, 200);
    const QString session = QString::fromStdString(signedIn.body["stytch_session"]["session_token"].get<std::string>());
    const QString access = QString::fromStdString(signedIn.body["tressel_tokens"]["access_token"].get<std::string>());
    // Both tokens come from the same reply, and each has to work for the validation route and for
    // an ordinary API route.
    for (const QString& bearer : {session, access}) {
        EXPECT_EQ(server.call("POST", "/api/v1/auth/validate", Json::object(), bearer).status, 200);
        EXPECT_EQ(server.call("GET", "/api/v1/shortcuts", nullptr, bearer).status, 200);
    }
}

TEST_F(ApiAgainstServer, BadRequestsAreRefusedWith400AndAClearText) {
    const auto alice = server.registerAccount("alice@acme.com");
    // The brackets balance, so this is well-formed JSON of 140,000 bytes. It is far below the body
    // cap, which leaves the depth as the ground for refusal and makes the expected status 400, not
    // 413.
    const QByteArray deep = QByteArray(70000, '[') + QByteArray(70000, ']');
    // One 0 here and 109,999 more from the loop make 110,000 values in 220,001 bytes, again well
    // under the body cap.
    QByteArray manyValues = "[0";
    for (int i = 1; i < 110000; ++i) {
        manyValues += ",0";
    }
    manyValues += "]";
    struct Case {
        const char* name;
        QByteArray path;
        QByteArray body;
        bool signedIn;
        const char* error;  // the beginning of the error text
    };
    const std::vector<Case> cases = {
        {"address that is an object", "/api/v1/stytch/register", R"({"email": {"$ne": null}, "password": "long enough"})",
         false, "\"email\" must be a text"},
        {"sign-in with an object", "/api/v1/stytch/authenticate", R"({"email": {"$ne": null}, "password": "x"})", false,
         "\"email\" must be a text"},
        {"flag that is a text", "/api/v1/generate_keys_new", R"({"field_permissions": {}, "store_keys": "yes"})", true,
         "\"store_keys\" must be true or false"},
        {"checksum that is a number", "/api/v1/get_keys", R"({"checksum": 5})", true, "\"checksum\" must be a text"},
        {"nested 70,000 deep", "/api/v1/stytch/register", deep, false, "The request body is not acceptable JSON"},
        {"110,000 values", "/api/v1/stytch/register", manyValues, false, "The request body is not acceptable JSON"},
        {"NUL in an address", "/api/v1/stytch/register", "{\"email\": \"eve\\u0000@acme.com\", \"password\": \"long enough\"}",
         false, "Please enter a valid email address"},
        {"right-to-left override", "/api/v1/stytch/register",
         "{\"email\": \"eve\\u202e@acme.com\", \"password\": \"long enough\"}", false, "Please enter a valid email address"},
        {"zero-width space", "/api/v1/stytch/register",
         "{\"email\": \"bo\\u200bb@acme.com\", \"password\": \"long enough\"}", false, "Please enter a valid email address"},
        {"zero-width space in a rule", "/api/v1/shortcuts",
         "{\"shortcut_name\": \"x\", \"permissions_json\": [{\"direction\": \"+\", \"email\": \"bo\\u200bb@acme.com\"}]}",
         true, "Addresses must not hold control or formatting characters"},
    };
    for (const Case& c : cases) {
        QNetworkAccessManager network;
        QNetworkRequest request(QUrl(server.baseUrl() + QString::fromLatin1(c.path)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        if (c.signedIn) {
            request.setRawHeader("Authorization", "Bearer " + alice.accessToken.toUtf8());
        }
        // The bodies go out as raw bytes because server.call takes a Json value: the deeply nested
        // array would first have to be built as one, and the exact escapes in the addresses would
        // be left to the serializer.
        QNetworkReply* reply = network.post(request, c.body);
        await(qCoro(reply).waitForFinished());
        const Json body = Json::parse(reply->readAll().toStdString(), nullptr, false);
        EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 400) << c.name;
        // rfind with position 0 can match only at the start of the text, so a result of 0 means
        // that the error begins with the expected words. What follows them is left open.
        EXPECT_EQ(body.value("error", "").rfind(c.error, 0), 0u) << c.name << ": " << body.dump();
        reply->deleteLater();
    }
    // Still serving.
    EXPECT_EQ(server.call("POST", "/api/v1/auth/validate", Json::object(), alice.accessToken).status, 200);
}

TEST_F(ApiAgainstServer, LargeBodiesAreRefusedFromTheirDeclaredLengthWhileOthersAreServed) {
    const auto alice = server.registerAccount("alice@acme.com");
    // Four 50 MB bodies at once, before and after sign-in; only their first bytes are ever sent.
    std::vector<std::unique_ptr<QTcpSocket>> senders;
    for (int i = 0; i < 4; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QStringLiteral("127.0.0.1"), server.port());
        ASSERT_TRUE(socket->waitForConnected(10000));
        // Senders 0 and 2 post to get_keys with a token, 1 and 3 to the registration without one,
        // so the refusal is tried on both sides of the sign-in check. Each declares 50,000,000
        // bytes and is followed by 65,536 blanks, so a 413 can only rest on the header.
        socket->write(postHead(i % 2 ? "/api/v1/stytch/register" : "/api/v1/get_keys", 50'000'000,
                               i % 2 ? QByteArray() : alice.accessToken.toUtf8()));
        socket->write(QByteArray(65536, ' '));
        senders.push_back(std::move(socket));
    }
    // This call runs while the four oversized requests are still open. It would hang or fail if
    // the server were waiting for their bodies.
    EXPECT_EQ(server.call("POST", "/api/v1/auth/validate", Json::object(), alice.accessToken).status, 200);
    for (auto& socket : senders) {
        const QByteArray answer = firstLineOf(*socket);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 413 ")) << answer.left(200).toStdString();
        EXPECT_TRUE(answer.contains("larger than 1024 KiB"));
        // The state is looked at first because waitForDisconnected gives false on a socket that is
        // already unconnected, which would turn a prompt close into a failure.
        EXPECT_TRUE(socket->state() == QAbstractSocket::UnconnectedState || socket->waitForDisconnected(30000));
    }

    // At 1,048,577 bytes this is a single byte over the cap, so it catches a comparison that is
    // off by one.
    const QByteArray justOver(kJsonBodyLimitForTests + 1, ' ');
    EXPECT_EQ(rawStatusLine(server.port(), postHead("/api/v1/stytch/register", justOver.size()), justOver),
              "HTTP/1.1 413 Payload Too Large");
    // A chunked body declares no length up front, so there is nothing to hold against the cap and
    // the server asks for a length instead.
    EXPECT_EQ(rawStatusLine(server.port(),
                            "POST /api/v1/stytch/register HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                            "5\r\nhello\r\n0\r\n\r\n"),
              "HTTP/1.1 411 Length Required");
    // A body under the limit is read and judged on its content.
    const QByteArray under = "{\"email\": \"x\", \"pad\": \"" + QByteArray(kJsonBodyLimitForTests - 100, 'p') + "\"}";
    EXPECT_EQ(rawStatusLine(server.port(), postHead("/api/v1/stytch/register", under.size()), under),
              "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(server.call("POST", "/api/v1/auth/validate", Json::object(), alice.accessToken).status, 200);
}

TEST_F(ApiAgainstServer, VerificationCodesAreLimitedAndANewCodeDoesNotResetTheBudget) {
    const auto bob = server.registerAccount("bob@acme.com", "a long password", /*verify=*/false);
    const auto resend = [&] {
        // The literal __RESEND__ in place of a code asks for a new one, so asking for codes and
        // guessing them go through the same route.
        return server.call("POST", "/api/v1/verify_code", {{"verify_code", "__RESEND__"}}, bob.accessToken);
    };
    // The code sent at registration and four more within the hour; then no more.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(resend().status, 200) << i;
    }
    const auto refusedResend = resend();
    EXPECT_EQ(refusedResend.status, 429);
    EXPECT_EQ(refusedResend.body.value("error", ""), "Too many codes were requested. Try again later.");

    // A second account is needed, since bob's allowance of codes is already used up and would hide
    // what wrong guesses do.
    const auto carol = server.registerAccount("carol@acme.com", "a long password", /*verify=*/false);
    const std::string right = server.verificationCode("carol@acme.com").toStdString();
    // Should the issued code happen to be 000000, the guess becomes 000001, so it is wrong
    // whatever was sent.
    const std::string wrong = right == "000000" ? "000001" : "000000";
    const auto attempt = [&](const std::string& code) {
        return server.call("POST", "/api/v1/verify_code", {{"verify_code", code}}, carol.accessToken);
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(attempt(wrong).status, 400) << i;
    }
    // The budget is spent: the code is void, and a new one is refused too.
    EXPECT_EQ(attempt(right).status, 429);
    // Carol has been sent a single code so far, well below the five that bob got. Her refusal must
    // therefore come from the five wrong guesses.
    EXPECT_EQ(server.call("POST", "/api/v1/verify_code", {{"verify_code", "__RESEND__"}}, carol.accessToken).status, 429);
    // A null verified_at shows that the right code, sent after the budget was spent, had no effect
    // behind its 429.
    EXPECT_EQ(server.call("POST", "/api/v1/auth/validate", Json::object(), carol.accessToken).body["user"]["verified_at"],
              nullptr);
}

TEST_F(ApiAgainstServer, RefreshRotatesAndAReusedRefreshTokenEndsTheSignIn) {
    const auto alice = server.registerAccount("alice@acme.com");
    const auto refresh = [&](const QString& token) {
        return server.call("POST", "/api/v1/auth/token-refresh",
                           {{"grant_type", "refresh_token"}, {"refresh_token", token.toStdString()}});
    };
    const auto validates = [&](const QString& bearer) {
        return server.call("POST", "/api/v1/auth/validate", Json::object(), bearer).status == 200;
    };
    const auto first = refresh(alice.refreshToken);
    ASSERT_EQ(first.status, 200);
    const QString access2 = QString::fromStdString(first.body["access_token"].get<std::string>());
    const QString refresh2 = QString::fromStdString(first.body["refresh_token"].get<std::string>());
    EXPECT_FALSE(validates(alice.accessToken));  // the old access token ended with the refresh
    EXPECT_TRUE(validates(access2));

    // The new pair is used; then someone replays the spent refresh token: the whole sign-in ends.
    const auto second = refresh(refresh2);
    ASSERT_EQ(second.status, 200);
    const QString access3 = QString::fromStdString(second.body["access_token"].get<std::string>());
    EXPECT_EQ(refresh(alice.refreshToken).status, 401);
    EXPECT_FALSE(validates(access3));
    EXPECT_EQ(refresh(refresh2).status, 401);
}

TEST_F(ApiAgainstServer, ExpiredTokensArePurgedWithoutBeingPresented) {
    server.registerAccount("alice@acme.com");
    server.registerAccount("bob@acme.com");
    const QString db = server.dbPath();
    // Without tokens at the start, the count of 0 at the end would prove nothing.
    EXPECT_GT(countRows(db, "SELECT COUNT(*) FROM tokens"), 0);
    // A second server on the same database, 40 days later: its start purges what has expired by then.
    LocalServer later;
    LocalServer::Options options;
    options.dbPath = db;
    // The second server's clock is moved instead of waiting. No token is presented to it, so the
    // rows can only go through what its start does.
    options.timeOffsetSeconds = 40LL * 24 * 3600;
    ASSERT_TRUE(later.start(options)) << later.lastError().toStdString();
    EXPECT_EQ(countRows(db, "SELECT COUNT(*) FROM tokens"), 0);
}

TEST(LocalServerSso, ThePasswordRouteOfASingleSignOnDomainIssuesNoTokens) {
    QTemporaryDir settings;
    // This test has no fixture, so it installs its own stores and has to take them out again on
    // its last line. The folder is declared before the server and so outlives it.
    installTestStores(settings);
    LocalServer server;
    LocalServer::Options options;
    options.configJson = R"({"identity": {"sso": [{"domain": "corp.example", "provider_public_id": "oidc-corp"}]}})";
    ASSERT_TRUE(server.start(options)) << server.lastError().toStdString();
    server.registerAccount("dave@corp.example");
    // The count is taken after the registration, so that tokens made by registering are not blamed
    // on the password route. The password sent next is the right one, and the refusal rests on the
    // domain alone.
    const int before = countRows(server.dbPath(), "SELECT COUNT(*) FROM tokens");
    const auto reply = server.call("POST", "/api/v1/stytch/authenticate",
                                   {{"email", "dave@corp.example"}, {"password", "correct horse 1"}});
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body.value("error_type", ""), "sso_required");
    EXPECT_EQ(countRows(server.dbPath(), "SELECT COUNT(*) FROM tokens"), before);
    PreferenceStores::install(nullptr);
}

TEST(LocalServerListening, TheStandInSignInPagesAnswerOnlyThisMachine) {
    // Reached through an address of this machine that is not loopback, as another machine would reach it.
    QHostAddress outside;
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        // Only IPv4 is considered, because the address is put into the URLs below as it stands,
        // and an IPv6 address would need brackets there.
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback()) {
            outside = address;
            break;
        }
    }
    if (outside.isNull()) {
        GTEST_SKIP() << "this machine has no address besides loopback";
    }
    QTemporaryDir dir;
    QProcess server;
    // Port 0 lets the system choose a free port. The server names it on its first output line,
    // which is read below up to the line end.
    server.start(QStringLiteral(TRESSEL_BIN_DIR "/tressel_local_server"),
                 {"--port", "0", "--db", dir.filePath("server.db"), "--listen", outside.toString()});
    ASSERT_TRUE(server.waitForStarted(10000));
    QByteArray first;
    while (!first.contains('\n') && server.waitForReadyRead(20000)) {
        first += server.readAllStandardOutput();
    }
    const QByteArray prefix = "listening on " + outside.toString().toLatin1() + ':';
    ASSERT_TRUE(first.startsWith(prefix)) << first.toStdString();
    // What follows the prefix is the port and a line end; trimmed() removes the latter before the
    // number is read.
    const auto port = static_cast<quint16>(first.mid(prefix.size()).trimmed().toUInt());

    QNetworkAccessManager network;
    const QUrl url(QStringLiteral("http://%1:%2/api/v1/auth/oauth/start?provider=google").arg(outside.toString()).arg(port));
    QNetworkReply* reply = network.get(QNetworkRequest(url));
    await(qCoro(reply).waitForFinished());
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 403);
    reply->deleteLater();
    // The API itself answers.
    QNetworkReply* version = network.get(QNetworkRequest(
        QUrl(QStringLiteral("http://%1:%2/app_version?platform=linux").arg(outside.toString()).arg(port))));
    await(qCoro(version).waitForFinished());
    // 404 is this route's ordinary answer from a test server, so it shows that the request got
    // through, where a refusal by address would be 403.
    EXPECT_EQ(version->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
    version->deleteLater();
    // The server is asked to leave and given time to do so; a QProcess destroyed while its program
    // still runs would kill it.
    server.terminate();
    server.waitForFinished(5000);
}

// A verification code lives as long as the code step's countdown says: two
// minutes.
TEST_F(ApiAgainstServer, AVerificationCodeLivesTwoMinutes) {
    // Each call registers an account of its own, because the code goes out at registration and is
    // spent once it is accepted. The token comes from the first server and works at the second
    // because both use the same database.
    const auto verifyAt = [&](const char* email, int secondsLater) {
        const auto account = server.registerAccount(email, "a long password", /*verify=*/false);
        const std::string code = server.verificationCode(QString::fromLatin1(email)).toStdString();
        LocalServer later;
        LocalServer::Options options;
        options.dbPath = server.dbPath();
        options.timeOffsetSeconds = secondsLater;
        // An ASSERT cannot be used in a lambda that returns a value, so a failed start is only
        // recorded here.
        EXPECT_TRUE(later.start(options)) << later.lastError().toStdString();
        return later.call("POST", "/api/v1/verify_code", {{"verify_code", code}}, account.accessToken);
    };
    // 110 leaves ten seconds below the limit of 120 for the time the test itself takes. 121 is
    // past the limit however fast it runs.
    EXPECT_EQ(verifyAt("dave@acme.com", 110).status, 200);
    const auto late = verifyAt("erin@acme.com", 121);
    EXPECT_EQ(late.status, 400);
    EXPECT_TRUE(QString::fromStdString(late.body.value("error", "")).endsWith(QStringLiteral("Request a new code.")));
}

}  // namespace local_server_promises_tests
