// The local server keeps its word when things go wrong: a write it
// acknowledges is stored (a full disk is refused in words), a sign-in that
// ends closes the sockets resting on it, an answer lost on the way can be
// asked for again, and a peer cannot hold the server's front door.
#include "api_fixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUuid>
#include <QWebSocket>

#include <algorithm>
#include <set>

using namespace tressel;
using namespace tressel::test;

namespace local_server_word_kept_tests {
namespace {

using Json = nlohmann::ordered_json;

// Whether this machine lets an unprivileged process make a private mount
// namespace (the full disk is a real small file system there).
bool privateMountsWork() {
    // The probe runs the command true inside new user and mount namespaces. Three things must
    // hold: it ended in time, it did not crash and it gave exit code 0. A machine without the
    // unshare program fails the first of these, so the callers skip there instead of failing.
    QProcess probe;
    probe.start(QStringLiteral("unshare"), {"-rm", "true"});
    return probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}

// Runs the server with `folder` as a small file system of its own
// (`sizeKiB`), most of it taken by a filler file so that little is left.
QStringList onASmallDisk(const QString& folder, int sizeKiB, int fillerKiB) {
    // The shell gets the folder as $0 and the server's command line as "$@". The mount must
    // succeed before anything else runs, or the server would write to the real disk. The filler
    // may hit the size limit, so its errors are dropped and the semicolon lets the server start
    // all the same. exec puts the server in the shell's place, so it keeps the process id and ends
    // when it is told to.
    const QString script = QStringLiteral(
        "mount -t tmpfs -o size=%1k tressel-disk \"$0\" && { head -c %2k /dev/zero > \"$0/filler\" 2>/dev/null; exec \"$@\"; }")
                               .arg(sizeKiB)
                               .arg(fillerKiB);
    // The folder must stay last: sh takes the first word after the script as $0, and whatever the
    // caller appends after it becomes the command to run. The script sits at index 4, which one
    // test below relies on to change it.
    return {QStringLiteral("unshare"), QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"), script, folder};
}

// Asks for a key set with the single field Salary, kept by the server so that it can be registered
// later. The status is not checked here, so a refusal shows up at the caller as a body without
// keys.
Json generated(LocalServer& server, const QString& bearer) {
    return server.call("POST", "/api/v1/generate_keys_new",
                       {{"field_permissions", {{"Salary", "*"}}}, {"store_keys", true}, {"file_title", "Pay"}}, bearer)
        .body;
}

// Builds the registration that belongs to a reply of generate_keys_new. The reply must be complete
// and have at least one child, since reading a missing key from a const Json is undefined. The
// permission covers the whole acme.com domain, which lets other test accounts open the document.
Json registration(const Json& keys, const QString& checksum) {
    return Json{{"document_id", keys["document_id"]},
                {"checksum", checksum.toStdString()},
                {"master_public_key", keys["master"]["public"]},
                {"master_private_key", keys["master"]["private"]},
                {"filename", "pay.docx"},
                {"layers", {{{"field", "Salary"}, {"path", keys["child"][0]["path"]}}}},
                {"permissions", {{{"direction", "+"}, {"email", "*@acme.com"}}}}};
}

// Throws when the value is not a text, so a token missing from a reply ends the test at once
// instead of going on as an empty string.
QString text(const Json& value) { return QString::fromStdString(value.get<std::string>()); }

// A notification socket, authenticated with `token`.
struct Listener {
    // The constructor returns once the server has confirmed the token. The server speaks first, so
    // the greeting is awaited before the token is sent, and frame 1 is then the answer to it. The
    // handlers hold this, so a Listener has to stay where it was made.
    Listener(const LocalServer& server, const QString& token) {
        QObject::connect(&socket, &QWebSocket::textMessageReceived,
                         [this](const QString& frame) { frames.push_back(Json::parse(frame.toStdString())); });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws/notifications").arg(server.port())));
        EXPECT_TRUE(spinUntil([&] { return !frames.empty(); }));
        socket.sendTextMessage(QString::fromStdString(
            Json{{"event", "authenticate"}, {"data", {{"token", token.toStdString()}, {"platform", "linux"}}}}.dump()));
        EXPECT_TRUE(spinUntil([&] { return frames.size() >= 2; }));
        // The size is checked again because a failed wait above does not stop the constructor. A
        // null Json then compares unequal, where frames[1] would read past the end.
        EXPECT_EQ(frames.size() >= 2 ? frames[1]["event"] : Json(), "authenticated");
    }
    int count(const char* event) const {
        // Counts over all frames received so far, the greeting and the confirmation included, so
        // the event name has to be exact.
        return static_cast<int>(std::count_if(frames.begin(), frames.end(), [&](const Json& f) { return f["event"] == event; }));
    }
    QWebSocket socket;
    std::vector<Json> frames;
    bool closed = false;
};

// The first line of what the server answers on a connection given `bytes`
// (empty when it closes without an answer).
QByteArray statusLineFor(quint16 port, const QByteArray& bytes) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(10000)) {
        return "no connection";
    }
    socket.write(bytes);
    socket.flush();
    QByteArray answer;
    // Reading stops at the first line end, and the rest of the answer is dropped with the socket.
    // Callers that need the body use answerFor.
    while (!answer.contains("\r\n") && socket.waitForReadyRead(20000)) {
        answer += socket.readAll();
    }
    return answer.left(answer.indexOf("\r\n"));
}

// Everything the server answers on a connection given `bytes`, until it
// closes or the answer is whole.
QByteArray answerFor(quint16 port, const QByteArray& bytes) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(10000)) {
        return "no connection";
    }
    socket.write(bytes);
    socket.flush();
    QByteArray answer;
    // Without a Content-Length the loop runs until the peer closes or stays silent for 20 seconds.
    // With one it stops as soon as the body is complete, so a connection that is kept open does
    // not cost the full wait.
    while (socket.waitForReadyRead(20000)) {
        answer += socket.readAll();
        const qsizetype headEnd = answer.indexOf("\r\n\r\n");
        const qsizetype length = answer.indexOf("Content-Length: ");
        // The header has to lie before the blank line. The same words inside a body are not taken
        // for it.
        if (headEnd > 0 && length > 0 && length < headEnd) {
            const qsizetype lineEnd = answer.indexOf("\r\n", length);
            // 16 is the length of "Content-Length: " with its blank, so mid() cuts out the digits
            // up to the line end. With the head ending at offset 100 and a body of 5 bytes, the
            // answer is whole at 100 + 4 + 5 = 109 bytes.
            const qsizetype bodyLength = answer.mid(length + 16, lineEnd - length - 16).toLongLong();
            if (answer.size() >= headEnd + 4 + bodyLength) {
                break;
            }
        }
    }
    return answer;
}

}  // namespace

TEST(LocalServerStorage, AWriteOnAFullDiskIsRefusedInWordsAndNeverAcknowledged) {
    if (!privateMountsWork()) {
        GTEST_SKIP() << "this machine gives no private mount namespace to an unprivileged process (unshare -rm)";
    }
    QTemporaryDir disk;
    LocalServer server;
    LocalServer::Options options;
    options.dbPath = QDir(disk.path()).filePath(QStringLiteral("server.db"));
    // Of 512 KiB the filler takes 320, so at most 192 KiB are left: enough for the database, the
    // key file and one account, yet soon filled by key sets.
    options.wrapper = onASmallDisk(disk.path(), 512, 320);
    ASSERT_TRUE(server.start(options)) << server.lastError().toStdString();
    const auto alice = server.registerAccount("alice@acme.com");
    ASSERT_FALSE(alice.accessToken.isEmpty());

    // Key sets kept for documents until the disk is full, and some more.
    std::vector<Json> acknowledged;
    int full = 0;
    // The refusals need not come in a row: a smaller write may still fit after one has failed, and
    // the loop goes on until 20 are counted. The limit of 3000 ends the test on a disk that never
    // fills.
    for (int i = 0; i < 3000 && full < 20; ++i) {
        const auto reply = server.call("POST", "/api/v1/generate_keys_new",
                                       {{"field_permissions", {{"Salary", "*"}}}, {"store_keys", true},
                                        {"file_title", std::string(200, 't')}},
                                       alice.accessToken);
        if (reply.status == 200) {
            // The id is what a later registration uses to find the key set, so a 200 without one
            // would acknowledge nothing useful.
            ASSERT_TRUE(reply.body["document_id"].is_number_integer());
            acknowledged.push_back(reply.body);
            continue;
        }
        // Any status besides 200 and 507 stops the test here, a general server error included: a
        // full disk has to be told apart from other failures.
        ASSERT_EQ(reply.status, 507) << reply.body.dump();
        EXPECT_EQ(reply.body.value("reason", ""), "disk_full");
        EXPECT_EQ(reply.body.value("error", ""),
                  "The server's disk is full: nothing was saved. Try again once space is freed.");
        ++full;
    }
    ASSERT_EQ(full, 20) << "the disk never filled";
    // Both sides are needed. A disk that was full from the first request would leave no
    // acknowledged key set to look for below.
    ASSERT_FALSE(acknowledged.empty());
    EXPECT_TRUE(server.errorOutput().contains(QStringLiteral("the disk holding the database is full")))
        << server.errorOutput().toStdString();

    // Every key set acknowledged is there to register: found (201, or 507
    // while the disk is full), never "no key set was issued" (404).
    int unsaved = 0;
    for (const Json& keys : acknowledged) {
        // Each key set is registered under a fresh checksum, so no registration can collide with
        // an earlier one.
        const auto registered = server.call("POST", "/api/v1/register", registration(keys, randomChecksum()), alice.accessToken);
        EXPECT_TRUE(registered.status == 201 || registered.status == 507) << registered.body.dump();
        unsaved += registered.status == 404 ? 1 : 0;
    }
    EXPECT_EQ(unsaved, 0);
    // Reading still works, and the database is whole.
    EXPECT_EQ(server.call("POST", "/api/v1/auth/validate", Json::object(), alice.accessToken).status, 200);
    // The small disk is mounted in the server's own namespace, so the test sees an empty folder at
    // the plain path. The root link under /proc for the server's process leads to the file as the
    // server sees it. Where that link cannot be followed, the check is left out.
    const QString db = QStringLiteral("/proc/%1/root%2").arg(server.processId()).arg(options.dbPath);
    if (QFile::exists(db)) {
        const QString name = QUuid::createUuid().toString();
        {
            QSqlDatabase check = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            check.setDatabaseName(db);
            ASSERT_TRUE(check.open()) << check.lastError().text().toStdString();
            QSqlQuery q(check);
            ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA integrity_check")) && q.next());
            EXPECT_EQ(q.value(0).toString(), QStringLiteral("ok"));
        }
        QSqlDatabase::removeDatabase(name);
    }
}

TEST(LocalServerStorage, AFirstStartThatCannotWriteItsKeyLeavesNothingThatBlocksTheNext) {
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("server.db"));
    // Runs the real program once and tells whether it came up. A server that refuses to start ends
    // without the line, which makes waitForReadyRead give false and leaves the loop.
    const auto start = [&](QString* errors) {
        QProcess server;
        server.start(QStringLiteral(TRESSEL_BIN_DIR "/tressel_local_server"), {"--port", "0", "--db", db});
        EXPECT_TRUE(server.waitForStarted(10000));
        QByteArray out;
        while (!out.contains('\n') && server.waitForReadyRead(20000)) {
            out += server.readAllStandardOutput();
        }
        server.terminate();
        // The error output is read after the process has ended, so that nothing written late is
        // missed.
        server.waitForFinished(10000);
        *errors = QString::fromUtf8(server.readAllStandardError());
        return out.startsWith("listening on");
    };
    struct Case {
        const char* name;
        bool databaseHoldsData;
        bool starts;
        const char* told;
    };
    // An empty key file stands for a first start that could create the file but not fill it.
    // Without a database nothing was sealed yet, so a new key does no harm. With data present a
    // new key could not open what the old one sealed, so the server must refuse and leave the
    // decision to its owner.
    const Case cases[] = {
        {"no data yet", false, true, "removed the empty server key file"},
        {"data sealed under the lost key", true, false, "restore the key file from a backup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first round leaves a database and a filled key file behind, and both have to go
        // before the next case sets up its own.
        QFile::remove(db);
        QFile::remove(db + QStringLiteral(".key"));
        QFile key(db + QStringLiteral(".key"));
        // Opening for writing and closing again leaves a file of 0 bytes.
        ASSERT_TRUE(key.open(QIODevice::WriteOnly));
        key.close();
        if (c.databaseHoldsData) {
            QFile data(db);
            ASSERT_TRUE(data.open(QIODevice::WriteOnly));
            data.write("SQLite format 3");
        }
        QString errors;
        EXPECT_EQ(start(&errors), c.starts) << errors.toStdString();
        EXPECT_TRUE(errors.contains(QLatin1String(c.told))) << errors.toStdString();
        // After a start the file holds a new key. After a refusal it still has to be empty: the
        // server must not have put a key there.
        EXPECT_EQ(QFileInfo(db + QStringLiteral(".key")).size() > 0, c.starts);
    }

    // A first start on a disk with no room: refused in words, no key file left.
    if (!privateMountsWork()) {
        GTEST_SKIP() << "this machine gives no private mount namespace to an unprivileged process (unshare -rm)";
    }
    QTemporaryDir disk;
    QProcess full;
    // The disk has 64 KiB and the filler asks for 1024, so head runs into the limit and nothing is
    // left for the key file.
    QStringList wrapper = onASmallDisk(disk.path(), 64, 1024);  // the filler takes all
    // The folder has to be listed from inside the namespace, since the small disk is gone once its
    // last process ends. The shell therefore stays alive in place of the exec, prints the server's
    // exit code and lists the files afterwards.
    wrapper[4] = wrapper[4].replace(QStringLiteral("exec \"$@\""),
                                    QStringLiteral("\"$@\"; echo \"exit $?\"; ls -a \"$0\""));
    // The first word of the wrapper is the program to start; the rest become its arguments,
    // followed by the server's own command line.
    full.start(wrapper.first(), wrapper.mid(1) + QStringList{QStringLiteral(TRESSEL_BIN_DIR "/tressel_local_server"),
                                                             "--port", "0", "--db", disk.filePath("server.db")});
    ASSERT_TRUE(full.waitForFinished(30000));
    const QString out = QString::fromUtf8(full.readAllStandardOutput());
    const QString err = QString::fromUtf8(full.readAllStandardError());
    EXPECT_TRUE(out.contains(QStringLiteral("exit 1"))) << out.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("server.db.key"))) << out.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("cannot write the server key file"))) << err.toStdString();
}

TEST(LocalServerSignIns, ASocketIsClosedWhenItsSignInEndsAndHearsNothingAfter) {
    struct Case {
        const char* name;
        // How often the server looks for expired sign-ins: an hour leaves
        // only the look taken when an event comes.
        int checkSeconds;
        // Ends alice's sign-in in the way the case is about. The rest of the test is the same for
        // every case.
        std::function<void(LocalServer&, const LocalServer::Account&)> end;
    };
    const auto refresh = [](LocalServer& server, const QString& token) {
        return server.call("POST", "/api/v1/auth/token-refresh", {{"grant_type", "refresh_token"}, {"refresh_token", token.toStdString()}});
    };
    // The sign-in's access token runs out (its expiry moved into the past).
    const auto expire = [](LocalServer& server, const LocalServer::Account& a) {
        const QString name = QUuid::createUuid().toString();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(server.dbPath());
            ASSERT_TRUE(db.open());
            QSqlQuery q(db);
            // Only the access tokens are changed, so the refresh token stays valid, and the socket
            // has to close for the expiry of the token it was opened with.
            q.prepare(QStringLiteral("UPDATE tokens SET expires_at = 1 WHERE kind = 'access' AND account_id = "
                                     "(SELECT id FROM accounts WHERE email = ?)"));
            q.addBindValue(a.email);
            ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
            // An update that matched no row would leave the sign-in alive and the case without a
            // subject.
            EXPECT_GT(q.numRowsAffected(), 0);
        }
        QSqlDatabase::removeDatabase(name);
    };
    const std::vector<Case> cases = {
        {"signed out", 3600, [](LocalServer& server, const LocalServer::Account& a) {
             EXPECT_EQ(server.call("POST", "/api/v1/logout", Json::object(), a.accessToken).status, 200);
         }},
        {"forgot PIN", 3600, [](LocalServer& server, const LocalServer::Account& a) {
             EXPECT_EQ(server.call("POST", "/api/v1/auth/pin/forgot", Json::object(), a.accessToken).status, 200);
         }},
        {"refresh token reused", 3600, [&](LocalServer& server, const LocalServer::Account& a) {
             // Renewed twice (the socket lives on), then the first refresh token comes back.
             const auto second = refresh(server, a.refreshToken);
             ASSERT_EQ(second.status, 200);
             // Trading the second refresh token is what turns the return of the first one into a
             // reuse; before that the server would take it for a lost answer and give the pair
             // again.
             ASSERT_EQ(refresh(server, text(second.body["refresh_token"])).status, 200);
             EXPECT_EQ(refresh(server, a.refreshToken).status, 401);
         }},
        {"access token expired, found by the timer", 1, expire},
        {"access token expired, found when an event comes", 3600, expire},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalServer server;
        // Each case gets a server and accounts of its own, because the way a sign-in ended must
        // not carry over to the next case.
        LocalServer::Options options;
        options.configJson = QStringLiteral(R"({"socket_check_seconds": %1})").arg(c.checkSeconds);
        ASSERT_TRUE(server.start(options)) << server.lastError().toStdString();
        const auto alice = server.registerAccount("alice@acme.com");
        const auto bob = server.registerAccount("bob@acme.com");
        const auto carol = server.registerAccount("carol@acme.com");
        // A document of alice's and one of bob's, each opened by others.
        const auto registered = [&](const LocalServer::Account& owner) {
            const QString checksum = randomChecksum();
            // EXPECT is used because the lambda returns the checksum, and an ASSERT needs a
            // function that returns nothing.
            EXPECT_EQ(server.call("POST", "/api/v1/register", registration(generated(server, owner.accessToken), checksum),
                                  owner.accessToken)
                          .status,
                      201);
            return checksum;
        };
        const QString alices = registered(alice);
        const QString bobs = registered(bob);
        const auto opens = [&](const LocalServer::Account& reader, const QString& checksum) {
            return server.call("POST", "/api/v1/get_keys", {{"checksum", checksum.toStdString()}}, reader.accessToken).status;
        };

        Listener listener(server, alice.accessToken);
        Listener control(server, bob.accessToken);  // another account's sign-in goes on
        // A document opened by someone else sends its owner a notification. The first one is
        // awaited here to show that the socket really hears such events before its sign-in ends.
        ASSERT_EQ(opens(bob, alices), 200);
        EXPECT_TRUE(spinUntil([&] { return listener.count("notification") == 1; }));
        const int heard = listener.count("notification");

        c.end(server, alice);
        if (c.checkSeconds == 1) {
            // With a check each second the socket must close without any event. In the other cases
            // the next check is an hour away, so nothing is awaited here and the event below has
            // to bring the end about.
            EXPECT_TRUE(spinUntil([&] { return listener.closed; }, 20000));
        }
        // An event for alice's sockets, then one for bob's: once bob's socket
        // has heard its own, alice's event went wherever it was sent. A socket
        // still open answers a ping after anything sent to it before.
        ASSERT_EQ(opens(bob, alices), 200);
        ASSERT_EQ(opens(carol, bobs), 200);
        EXPECT_TRUE(spinUntil([&] { return control.count("notification") == 1; }));
        if (!listener.closed) {
            listener.socket.sendTextMessage(QStringLiteral(R"({"event": "ping"})"));
        }
        EXPECT_TRUE(spinUntil([&] { return listener.closed || listener.count("pong") > 0; }, 20000));
        // Still the count from before the end: the second opening of alice's document must not
        // have reached her old socket.
        EXPECT_EQ(listener.count("notification"), heard);

        // The sign-in's socket was told and closed; bob's lives on.
        EXPECT_TRUE(spinUntil([&] { return listener.closed; }, 20000));
        // The reason has to be the last thing the client hears, so that it can tell an ended
        // sign-in from a dropped connection.
        EXPECT_EQ(listener.frames.back()["event"], "auth_error");
        EXPECT_FALSE(control.closed);
    }
}

TEST(LocalServerRetries, ARefreshWhoseAnswerWasLostIsAnsweredAgainWithinItsGrace) {
    LocalServer server;
    ASSERT_TRUE(server.start()) << server.lastError().toStdString();
    const auto refresh = [&](LocalServer& on, const QString& token) {
        // The server is a parameter because the last part sends its requests to a second one on
        // the same database.
        return on.call("POST", "/api/v1/auth/token-refresh", {{"grant_type", "refresh_token"}, {"refresh_token", token.toStdString()}});
    };
    const auto validates = [&](const QString& bearer) {
        return server.call("POST", "/api/v1/auth/validate", Json::object(), bearer).status == 200;
    };

    // The answer is lost; the same refresh again gets the same pair.
    const auto alice = server.registerAccount("alice@acme.com");
    const auto first = refresh(server, alice.refreshToken);
    ASSERT_EQ(first.status, 200);
    const auto again = refresh(server, alice.refreshToken);
    ASSERT_EQ(again.status, 200);
    // Both tokens must be the same as before. A new pair would leave two live pairs from a single
    // refresh token.
    EXPECT_EQ(again.body["access_token"], first.body["access_token"]);
    EXPECT_EQ(again.body["refresh_token"], first.body["refresh_token"]);
    EXPECT_TRUE(validates(text(first.body["access_token"])));

    // Once the new pair was used, the old token coming back is a reuse: the sign-in ends.
    const auto second = refresh(server, text(first.body["refresh_token"]));
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(refresh(server, alice.refreshToken).status, 401);
    EXPECT_FALSE(validates(text(second.body["access_token"])));
    EXPECT_EQ(refresh(server, text(second.body["refresh_token"])).status, 401);

    // The lost answer is asked for again once: a third asking is a reuse, and ends the sign-in.
    const auto carol = server.registerAccount("carol@acme.com");
    const auto carolFirst = refresh(server, carol.refreshToken);
    ASSERT_EQ(carolFirst.status, 200);
    // This second asking uses up the one repeat that is allowed, although none of the new tokens
    // has been used yet.
    ASSERT_EQ(refresh(server, carol.refreshToken).status, 200);
    EXPECT_EQ(refresh(server, carol.refreshToken).status, 401);
    // The pair that had been handed out twice ends as well, not just the token that came back.
    EXPECT_FALSE(validates(text(carolFirst.body["access_token"])));

    // After the grace (a server on the same database a minute and more later), a reuse as well.
    const auto bob = server.registerAccount("bob@acme.com");
    const auto bobFirst = refresh(server, bob.refreshToken);
    ASSERT_EQ(bobFirst.status, 200);
    LocalServer later;
    LocalServer::Options options;
    options.dbPath = server.dbPath();
    // One second beyond the minute, so the refusal does not depend on how long the test takes.
    options.timeOffsetSeconds = 61;
    ASSERT_TRUE(later.start(options)) << later.lastError().toStdString();
    // The old token has to come first. Its reuse is what ends the sign-in and makes the next line
    // fail too; the newer refresh token by itself would still be good after a minute.
    EXPECT_EQ(refresh(later, bob.refreshToken).status, 401);
    EXPECT_EQ(refresh(later, text(bobFirst.body["refresh_token"])).status, 401);
}

TEST(LocalServerRetries, AReusedRefreshTokenFromBeforeSignInsWereGroupedEndsWhatItWasTradedFor) {
    LocalServer server;
    ASSERT_TRUE(server.start()) << server.lastError().toStdString();
    const auto refresh = [&](const QString& token) {
        return server.call("POST", "/api/v1/auth/token-refresh", {{"grant_type", "refresh_token"}, {"refresh_token", token.toStdString()}});
    };
    const auto validates = [&](const QString& bearer) {
        return server.call("POST", "/api/v1/auth/validate", Json::object(), bearer).status == 200;
    };
    // Tokens as a database made before sign-ins were grouped holds them: no family.
    const auto makeOldStyle = [&](const LocalServer::Account& a) {
        const QString name = QUuid::createUuid().toString();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(server.dbPath());
            ASSERT_TRUE(db.open());
            QSqlQuery q(db);
            // Setting the family to NULL on every token of the account gives the form described
            // above, while the tokens themselves stay valid.
            q.prepare(QStringLiteral("UPDATE tokens SET family = NULL WHERE account_id = (SELECT id FROM accounts WHERE email = ?)"));
            q.addBindValue(a.email);
            ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
            // If no row had matched, the tokens would keep their family and the test would pass
            // without trying the old form.
            EXPECT_GT(q.numRowsAffected(), 0);
        }
        QSqlDatabase::removeDatabase(name);
    };
    const auto alice = server.registerAccount("alice@acme.com");
    const auto bob = server.registerAccount("bob@acme.com");
    makeOldStyle(alice);
    makeOldStyle(bob);

    // Never reused, an old token trades and goes on trading as before.
    const auto bobSecond = refresh(bob.refreshToken);
    ASSERT_EQ(bobSecond.status, 200);
    const auto bobThird = refresh(text(bobSecond.body["refresh_token"]));
    ASSERT_EQ(bobThird.status, 200);
    EXPECT_TRUE(validates(text(bobThird.body["access_token"])));

    // Alice's old token is traded, the new pair used and traded on; then the old token comes back.
    const auto second = refresh(alice.refreshToken);
    ASSERT_EQ(second.status, 200);
    // The third pair is two trades away from the old token. Ending only the pair that it was
    // directly traded for would leave this one alive.
    const auto third = refresh(text(second.body["refresh_token"]));
    ASSERT_EQ(third.status, 200);
    ASSERT_TRUE(validates(text(third.body["access_token"])));
    EXPECT_EQ(refresh(alice.refreshToken).status, 401);
    // Everything that descends from it ended.
    EXPECT_FALSE(validates(text(third.body["access_token"])));
    EXPECT_EQ(refresh(text(third.body["refresh_token"])).status, 401);
    EXPECT_EQ(refresh(text(second.body["refresh_token"])).status, 401);
    // Bob's sign-in is not touched.
    EXPECT_TRUE(validates(text(bobThird.body["access_token"])));
    EXPECT_EQ(refresh(text(bobThird.body["refresh_token"])).status, 200);
}

TEST(LocalServerRetries, ARegistrationSentAgainIsAnsweredAsTheFirstAndAnotherStillConflicts) {
    LocalServer server;
    ASSERT_TRUE(server.start()) << server.lastError().toStdString();
    const auto alice = server.registerAccount("alice@acme.com");
    const Json keys = generated(server, alice.accessToken);
    const QString checksum = randomChecksum();
    const Json body = registration(keys, checksum);
    const auto first = server.call("POST", "/api/v1/register", body, alice.accessToken);
    ASSERT_EQ(first.status, 201) << first.body.dump();

    // Each variant starts as a copy of the accepted body and differs from it in one field, so its
    // status can be put down to that field.
    Json byKey = body;
    byKey["document_id"] = nullptr;  // found by its master key instead
    Json otherName = body;
    otherName["filename"] = "other.docx";
    Json otherReaders = body;
    otherReaders["permissions"] = {{{"direction", "+"}, {"email", "bob@acme.com"}}};
    Json otherFile = body;
    otherFile["checksum"] = randomChecksum().toStdString();
    struct Case {
        const char* name;
        Json body;
        int status;
    };
    const std::vector<Case> cases = {
        {"the same again", body, 201},
        {"the same, found by its master key", byKey, 201},
        {"another file name", otherName, 409},
        {"other readers", otherReaders, 409},
        {"another file", otherFile, 409},
    };
    for (const Case& c : cases) {
        const auto reply = server.call("POST", "/api/v1/register", c.body, alice.accessToken);
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body.dump();
        if (c.status == 201) {
            // The whole body is compared, so a client that lost the first answer learns the same
            // from the second.
            EXPECT_EQ(reply.body, first.body) << c.name;
        }
    }
    // What was stored is the first registration.
    EXPECT_EQ(server.documentRow(checksum).value(QStringLiteral("filename")).toString(), QStringLiteral("pay.docx"));
}

TEST(LocalServerRefusals, ATtlOutOfRangeIsRefusedNamingTheRange) {
    LocalServer server;
    ASSERT_TRUE(server.start()) << server.lastError().toStdString();
    const auto alice = server.registerAccount("alice@acme.com");
    // 100 years of 365 days of 86,400 seconds make 3,153,600,000. The same sentence is expected
    // for numbers and for texts.
    const std::string range = "\"ttl\" must be at most 3153600000 seconds (a hundred years); 0 or a negative number never expires";
    struct Case {
        const char* name;
        Json ttl;
        int status;
        std::string error;
    };
    // The values near 2^63 still fit a signed 64-bit integer, but adding the current time to them
    // would overflow. 2^64 - 1 fits only the unsigned type, and the text of twenty nines fits
    // neither. The limit itself is accepted, and a day more is not.
    const std::vector<Case> cases = {
        {"near 2^63", Json(std::numeric_limits<qint64>::max() - 10), 400, range},
        {"2^64 - 1", Json(std::numeric_limits<quint64>::max()), 400, range},
        {"near 2^63 as text", "9223372036854775800", 400, range},
        {"beyond 2^63 as text", "99999999999999999999", 400, range},
        {"a day over a hundred years", Json(3153600000LL + 86400), 400, range},
        {"a fraction", Json(1.5), 400, "\"ttl\" must be a whole number of seconds"},
        {"words", "soon", 400, "\"ttl\" must be a whole number of seconds"},
        {"a hundred years", Json(3153600000LL), 201, ""},
        {"an hour as text", "3600", 201, ""},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh key set and checksum: a key set already registered for one file
        // is refused with 409 for another.
        Json body = registration(generated(server, alice.accessToken), randomChecksum());
        body["ttl"] = c.ttl;
        const auto reply = server.call("POST", "/api/v1/register", body, alice.accessToken);
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body.dump();
        if (c.status == 400) {
            EXPECT_EQ(reply.body.value("error", ""), c.error) << c.name;
        } else {
            // Its owner opens it: it has not expired at once.
            EXPECT_EQ(server.call("POST", "/api/v1/get_keys", {{"checksum", body["checksum"]}}, alice.accessToken).status, 200)
                << c.name;
        }
    }
}

TEST(LocalServerFront, UnclearLengthsAreRefusedAndARefusedBodyIsNotWaitedFor) {
    LocalServer server;
    ASSERT_TRUE(server.start()) << server.lastError().toStdString();
    // The head stops before any length and before the blank line; each case adds its own ending to
    // it.
    const QByteArray start = "POST /api/v1/stytch/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    struct Case {
        const char* name;
        QByteArray head;
        QByteArray status;
    };
    // A line that begins with a blank continues the header above it, so the folded length could be
    // read as 2 or as something far longer. Two different lengths leave the end of the body just
    // as open. The plain length matches the two bytes of {} and gets its 400 for what that body
    // lacks. The last length is 1 GiB, 1024 times the cap.
    const Case cases[] = {
        {"a folded length", start + "Content-Length: 2\r\n 000000000\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"two lengths", start + "Content-Length: 2\r\nContent-Length: 2000000000\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"a signed length", start + "Content-Length: +2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"a length in hex", start + "Content-Length: 0x2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"a plain length", start + "Content-Length: 2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"a length over the limit", start + "Content-Length: 1073741824\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(statusLineFor(server.port(), c.head + "{}"), c.status) << c.name;
    }

    // A client that goes on sending a refused body is answered and cut off.
    {
        QTcpSocket sender;
        sender.connectToHost(QStringLiteral("127.0.0.1"), server.port());
        ASSERT_TRUE(sender.waitForConnected(10000));
        sender.write(start + "Content-Length: 1073741824\r\n\r\n");
        QByteArray answer;
        const QByteArray chunk(1 << 20, ' ');
        // At most 64 chunks of 1 MiB are sent, a sixteenth of what was declared, so the body can
        // never be complete. The loop also ends when the server closes the connection or the first
        // answer line is in.
        for (int i = 0; i < 64 && sender.state() == QAbstractSocket::ConnectedState && !answer.contains("\r\n"); ++i) {
            sender.write(chunk);
            // No event loop runs here, so this wait is what moves the data onto the network and
            // gives an answer the chance to be read below.
            sender.waitForBytesWritten(1000);
            answer += sender.readAll();
        }
        // The answer may still be on its way when the last chunk is out, so it gets more time
        // here.
        while (!answer.contains("\r\n") && sender.waitForReadyRead(20000)) {
            answer += sender.readAll();
        }
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 413 ")) << answer.left(100).toStdString();
    }

    EXPECT_EQ(server.call("GET", "/app_version?platform=linux").status, 404);  // still serving
}

TEST(LocalServerFront, IdlePeersCannotHoldTheDoor) {
    LocalServer server;
    LocalServer::Options options;
    // The limits are lowered to six connections and five seconds, so that the test reaches both
    // quickly.
    options.configJson = QStringLiteral(R"({"connections_per_address": 6, "request_seconds": 5})");
    ASSERT_TRUE(server.start(options)) << server.lastError().toStdString();
    // Six idle connections of one address (half a request, or nothing): a
    // seventh is turned away; the idle ones are closed after the request
    // time, which lets others in again.
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    // The sockets are held by the vector until the test ends, so none is closed from this side.
    // Connections 0, 2 and 4 send half a request line, the others nothing, since a time limit that
    // began with the first byte would miss the silent ones.
    for (int i = 0; i < 6; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QStringLiteral("127.0.0.1"), server.port());
        ASSERT_TRUE(idle.back()->waitForConnected(10000));
        if (i % 2 == 0) {
            idle.back()->write("GET /api/v1/fea");
            idle.back()->flush();
        }
    }
    EXPECT_EQ(statusLineFor(server.port(), "GET /app_version?platform=linux HTTP/1.1\r\nHost: x\r\n\r\n"),
              "HTTP/1.1 503 Service Unavailable");
    for (auto& socket : idle) {
        // This wait allows 30 seconds where the server was given five, which leaves room for a
        // slow machine. A socket already closed passes at once.
        EXPECT_TRUE(socket->state() == QAbstractSocket::UnconnectedState || socket->waitForDisconnected(30000));
    }
    EXPECT_EQ(statusLineFor(server.port(), "GET /app_version?platform=linux HTTP/1.1\r\nHost: x\r\n\r\n"),
              "HTTP/1.1 404 Not Found");
}


TEST(LocalServerFront, ACarriageReturnThatEndsNoLineIsRefused) {
    LocalServer server;
    ASSERT_TRUE(server.start()) << server.lastError().toStdString();
    const QByteArray line = "GET /app_version?platform=linux HTTP/1.1";
    struct Case {
        const char* name;
        QByteArray head;
        bool refused;
    };
    // The first row is the control: the same request with proper line ends reaches the route and
    // gets its ordinary 404. In the header row, a reader that takes a lone return for a line end
    // would see a Content-Length where another sees one long Host value, so the server refuses
    // instead of choosing.
    const Case cases[] = {
        {"lines ended by CR LF", line + "\r\nHost: x\r\nAccept: */*\r\n\r\n", false},
        {"a return inside a value", line + "\r\nHost: x\r\nAccept: a\rb\r\n\r\n", true},
        {"a return ending a header line", line + "\r\nHost: x\rContent-Length: 5\r\n\r\n", true},
        {"a return ending the request line", line + "\rHost: x\r\n\r\n", true},
        {"a return before the blank line", line + "\r\nHost: x\r\r\n\r\n", true},
    };
    for (const Case& c : cases) {
        // The whole answer is needed here, not just its first line, because the reason is looked
        // for in the body.
        const QByteArray answer = answerFor(server.port(), c.head);
        if (c.refused) {
            EXPECT_TRUE(answer.startsWith("HTTP/1.1 400 ")) << c.name << ": " << answer.left(200).toStdString();
            EXPECT_TRUE(answer.contains("a carriage return that does not end a line")) << c.name;
        } else {
            EXPECT_TRUE(answer.startsWith("HTTP/1.1 404 ")) << c.name << ": " << answer.left(200).toStdString();
        }
    }
    EXPECT_EQ(server.call("GET", "/app_version?platform=linux").status, 404);  // still serving
}

TEST(LocalServerSignInPages, AFieldGivenTwiceIsTheClientsMistakeNotTheServers) {
    LocalServer server;
    LocalServer::Options options;
    options.configJson =
        QStringLiteral(R"({"identity": {"sso": [{"domain": "corp.example", "provider_public_id": "oidc-corp"}]}})");
    ASSERT_TRUE(server.start(options)) << server.lastError().toStdString();
    const QByteArray link = "tresselapp%3A%2F%2Fsso-complete";
    // 43 characters is the length of a SHA-256 digest, 32 bytes, in base64url without padding.
    const QByteArray challenge(43, 'a');
    const auto page = [](const QByteArray& target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
    const auto form = [](const QByteArray& path, const QByteArray& body) {
        // The length is taken from the body itself, so a 400 cannot come from a length that does
        // not match.
        return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
               "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    };
    const QByteArray social = "redirect_after=" + link + "&code_challenge=" + challenge;
    const QByteArray single = "provider_public_id=oidc-corp&redirect_after=" + link;
    struct Case {
        const char* name;
        QByteArray request;
        QByteArray status;
    };
    // Each kind of page is shown working with its fields given once and refused with one of them
    // doubled, so the refusal can be put down to the repetition. The statuses end in a blank
    // because only the beginning of the answer is compared.
    const Case cases[] = {
        {"the social page", page("/api/v1/auth/oauth/start?provider=google&" + social), "HTTP/1.1 200 "},
        {"the social page, its provider twice", page("/api/v1/auth/oauth/start?provider=google&provider=apple&" + social),
         "HTTP/1.1 400 "},
        {"the social form, its address twice",
         form("/api/v1/auth/oauth/start",
              "provider=google&" + social + "&decision=allow&email=a%40corp.example&email=b%40corp.example"),
         "HTTP/1.1 400 "},
        {"the single sign-on form", form("/api/v1/auth/sso/authorize", single + "&email=a%40corp.example"),
         "HTTP/1.1 302 "},
        {"the single sign-on form, its address twice",
         form("/api/v1/auth/sso/authorize", single + "&email=a%40corp.example&email=b%40corp.example"), "HTTP/1.1 400 "},
    };
    for (const Case& c : cases) {
        const QByteArray answer = answerFor(server.port(), c.request);
        EXPECT_TRUE(answer.startsWith(c.status)) << c.name << ": " << answer.left(300).toStdString();
        if (c.status == "HTTP/1.1 400 ") {
            EXPECT_TRUE(answer.contains("more than once")) << c.name;
        }
    }
}

TEST(LocalServerKeys, AKeyRequestOfManyFieldsIsStoredWholeBoundedAndOthersAreServedBesideIt) {
    LocalServer server;
    LocalServer::Options options;
    // The bound lowered so that it is reached at a small scale.
    options.configJson = QStringLiteral(R"({"most_fields": 2500})");
    ASSERT_TRUE(server.start(options)) << server.lastError().toStdString();
    const auto alice = server.registerAccount("alice@acme.com");
    // Names the fields "field 0" up to count - 1. Json keeps the order in which they are added,
    // and the checks of order below depend on that.
    const auto request = [](int count) {
        Json fields = Json::object();
        for (int i = 0; i < count; ++i) {
            fields["field " + std::to_string(i)] = "*@acme.com";
        }
        return Json{{"field_permissions", fields}, {"store_keys", true}, {"file_title", "Many"}};
    };

    // The largest request, sent beside requests of other clients, which are all answered.
    QNetworkAccessManager network;
    QNetworkRequest large(QUrl(server.baseUrl() + QStringLiteral("/api/v1/generate_keys_new")));
    large.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    large.setRawHeader("Authorization", "Bearer " + alice.accessToken.toLatin1());
    // post() returns at once, so the small requests below go out before the large one can have
    // been answered here.
    QNetworkReply* largeReply = network.post(large, QByteArray::fromStdString(request(2500).dump()));
    std::vector<QNetworkReply*> others;
    for (int i = 0; i < 12; ++i) {
        QNetworkRequest other(QUrl(server.baseUrl() + QStringLiteral("/app_version?platform=linux")));
        // Asks for a connection that is not kept for the next request, so that the small requests
        // do not all queue on one.
        other.setRawHeader("Connection", "close");
        others.push_back(network.get(other));
    }
    const auto finished = [](QNetworkReply* r) { return r->isFinished(); };
    ASSERT_TRUE(spinUntil([&] { return finished(largeReply) && std::all_of(others.begin(), others.end(), finished); },
                          120000));
    int othersAnswered = 0;
    for (QNetworkReply* r : others) {
        // 404 is the ordinary answer of this route here, so it counts as served.
        othersAnswered += r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 404 ? 1 : 0;
        r->deleteLater();
    }
    EXPECT_EQ(othersAnswered, 12);
    ASSERT_EQ(largeReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    const Json keys = Json::parse(largeReply->readAll().toStdString());
    largeReply->deleteLater();
    ASSERT_EQ(keys["child"].size(), 2500u);
    for (int i : {0, 1, 179, 180, 2499}) {  // either side of a statement's rows
        EXPECT_EQ(keys["child"][i]["field"], "field " + std::to_string(i));
        // Paths count from 1 while the list counts from 0: child 0 ends in /1' and child 2499 in
        // /2500'.
        EXPECT_EQ(keys["child"][i]["path"], "m/0'/0'/0'/" + std::to_string(i + 1) + "'");
    }

    // Stored whole and in order: its owner gets every key back as issued.
    Json body = registration(keys, randomChecksum());
    // registration() writes a layer named Salary, and this key set has no such field, so the
    // layers are left out.
    body["layers"] = Json::array();
    ASSERT_EQ(server.call("POST", "/api/v1/register", body, alice.accessToken).status, 201);
    const auto released = server.call("POST", "/api/v1/get_keys", {{"checksum", body["checksum"]}}, alice.accessToken);
    ASSERT_EQ(released.status, 200);
    // 2500 field keys and the base key in front of them, which is why child i is compared with
    // entry i + 1 below.
    ASSERT_EQ(released.body["keys"].size(), 2501u);
    EXPECT_EQ(released.body["keys"][0], keys["great_grandchild"]["duzi_key"]);
    int inPlace = 0;
    for (std::size_t i = 0; i < 2500; ++i) {
        // Matches are counted and compared once, so a shifted list gives one failure instead of
        // 2500.
        inPlace += released.body["keys"][i + 1] == keys["child"][i]["duzi_key"] ? 1 : 0;
    }
    EXPECT_EQ(inPlace, 2500);
    // Fresh keys: no two alike, none the master's.
    std::set<std::string> distinct;
    for (const Json& k : released.body["keys"]) {
        distinct.insert(k.get<std::string>());
    }
    distinct.insert(keys["master"]["duzi_key"].get<std::string>());
    // The 2501 released keys and the master's make 2502. A single repeat would shrink the set.
    EXPECT_EQ(distinct.size(), 2502u);

    // One field more than the bound: refused in words, nothing kept.
    const auto over = server.call("POST", "/api/v1/generate_keys_new", request(2501), alice.accessToken);
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body.value("error", ""), "The request names 2501 fields; a document is sealed in at most 2500 parts");
}

}  // namespace local_server_word_kept_tests
