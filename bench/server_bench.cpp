// tressel_server_bench [CLIENTS=50] [ROUNDS=20] [KILLS=10] [BODY_MIB=1024] [IDLE=1100] [FIELDS=60000]
//
// The local server under load, faults and attack, over real HTTP on
// loopback, each part against a server process of its own:
//   load       CLIENTS clients at once, each ROUNDS times: key generation
//              (kept), registration, a reader's key release; latencies.
//   sign_out   a reader opens the owner's document right after the owner
//              signed out: notifications that still reach the owner's socket.
//   full_disk  the server on a small full file system of its own (a private
//              mount namespace): key sets and registrations acknowledged but
//              not stored.
//   large_body a BODY_MIB MiB body sent whole, honestly declared and with a
//              folded length: the answer, and the server's peak memory.
//   large_request one key request of FIELDS fields while other clients keep
//              asking: its time, and how long the others wait meanwhile.
//   idle_peers IDLE half-sent requests from another address: how long a
//              request of this address waits, and the server's CPU meanwhile.
//   kills      KILLS times SIGKILL in the middle of writes: acknowledged
//              registrations missing afterwards, and the database's
//              integrity check.
// One JSON line: each part's figures beside its goal.
#include "bench_driver.h"
#include "bench_local_server.h"
#include "foundation/bounded_json.h"

#include <QCoreApplication>
#include <QDir>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUuid>
#include <QWebSocket>

#include <qcoro/qcoronetworkreply.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

using namespace tressel;

namespace {

using Json = nlohmann::ordered_json;

// Runs the event loop until `done`, for at most `ms`.
bool spin(const std::function<bool()>& done, qint64 ms) {
    // Each turn handles pending events for up to 20 ms before the condition is asked again, so the
    // limit can be overrun slightly. Callers that pass a condition that stays false use this as a
    // pause during which sockets and processes are still served.
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Asked once more after the loop, so a condition that came true in the last turn still counts
    // as met.
    return done();
}

// A server process of the driver's own; `wrapper` runs it (a private mount namespace).
class Server {
public:
    Server(const QString& db, const QString& config = {}, const QStringList& wrapper = {}) {
        // Port 0 lets the system choose a free port; the real one is learned from the server's
        // output in read().
        QStringList args{"--port", "0", "--db", db};
        if (!config.isEmpty()) {
            const QString path = db + ".config.json";
            // The file object ends with this block, which flushes and closes the configuration
            // before the server is started with its path.
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0) {
                throw std::runtime_error("cannot write the server's configuration");
            }
            args << "--config" << path;
        }
        // The id is taken here, in the parent, because the modifier runs in the child after the
        // fork, where getpid would give the child's own id.
        const pid_t self = ::getpid();
        process_.setChildProcessModifier([self] { bench::endWithParent(self); });
        process_.setStandardErrorFile(QProcess::nullDevice());
        // Connected before the start, so that the line naming the port cannot be missed.
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { read(); });
        const QString program = QCoreApplication::applicationDirPath() + "/tressel_local_server";
        if (wrapper.isEmpty()) {
            process_.start(program, args);
        } else {
            // The wrapper's first word becomes the program; its remaining words, the server's path
            // and the server's arguments follow in that order.
            process_.start(wrapper.first(), wrapper.mid(1) + QStringList{program} + args);
        }
        // Starting is not enough: the constructor returns only once the port has been read. An
        // early exit also ends the wait, with port_ still 0, so a server that dies at once is
        // reported without waiting the full 20 seconds.
        if (!process_.waitForStarted(10000) || !spin([this] { return port_ != 0 || process_.state() == QProcess::NotRunning; }, 20000) ||
            port_ == 0) {
            throw std::runtime_error("the local server did not start");
        }
    }
    ~Server() {
        // Asks for an orderly end first and kills only after five seconds, so a hanging server
        // cannot hold up the parts that follow.
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    // The output handler captures this, so the object must stay at one address.
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    quint16 port() const { return port_; }
    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path); }
    qint64 pid() const { return process_.processId(); }
    // SIGKILL gives the server no chance to finish its writes. Waiting for the exit matters
    // because the next server, or the final check, opens the same database file.
    void kill() {
        process_.kill();
        process_.waitForFinished(10000);
    }
    // The code arrives on the server's standard output, so the event loop has to run until read()
    // has stored it. Gives an empty string if none was printed within 20 seconds.
    QString code(const QString& email) {
        spin([&] { return codes_.count(email) != 0; }, 20000);
        return codes_.count(email) ? codes_[email] : QString();
    }
    // A line of /proc/<pid>/status ("VmHWM") in KiB.
    qint64 statusKiB(const char* field) const {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid()));
        if (!status.open(QIODevice::ReadOnly)) {
            return -1;
        }
        for (const QByteArray& line : status.readAll().split('\n')) {
            // The colon belongs to the match, so a field name that is only the beginning of a
            // longer one does not fit. From "VmHWM:   20480 kB" the trimmed rest splits into
            // "20480" and "kB", and 20480 is returned; -1 stands for no file or no such line.
            if (line.startsWith(QByteArray(field) + ':')) {
                return line.mid(qstrlen(field) + 1).trimmed().split(' ').value(0).toLongLong();
            }
        }
        return -1;
    }
    // User and system CPU seconds so far.
    double cpuSeconds() const {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid()));
        if (!stat.open(QIODevice::ReadOnly)) {
            return -1;
        }
        const QByteArray text = stat.readAll();
        // The command name stands in parentheses and may itself hold spaces or parentheses, so
        // splitting starts after the last one. The first item is then the process state, the third
        // field of the line, which puts user and system time, fields 14 and 15, at indexes 11 and
        // 12.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // Both times are in clock ticks: with 100 ticks a second, 150 and 50 make 2.0 seconds.
        return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
    }

private:
    void read() {
        // Output arrives in arbitrary pieces. An unfinished line stays in pending_ until its
        // newline comes, so a port or code is never read half.
        pending_ += process_.readAllStandardOutput();
        qsizetype newline = 0;
        while ((newline = pending_.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending_.left(newline)).trimmed();
            pending_.remove(0, newline + 1);
            static const QString listening = QStringLiteral("listening on 127.0.0.1:");
            static const QString code = QStringLiteral("verification code for ");
            if (line.startsWith(listening)) {
                port_ = static_cast<quint16>(line.mid(listening.size()).toUInt());
            } else if (line.startsWith(code)) {
                const QString rest = line.mid(code.size());
                codes_[rest.section(QStringLiteral(": "), 0, 0)] = rest.section(QStringLiteral(": "), 1);
            }
        }
    }

    QProcess process_;
    QByteArray pending_;
    quint16 port_ = 0;
    std::map<QString, QString> codes_;
};

struct Answer {
    int status = 0;  // 0: no answer (connection cut)
    Json body;
    double ms = 0;
};

// One request, timed from sending until its end is seen by the event loop. A null body makes it a
// GET, anything else a POST of the dumped JSON. The strings and body are copied into the coroutine
// frame, but network is a reference and must outlive the call.
QCoro::Task<Answer> call(QNetworkAccessManager& network, QString url, Json body, QString bearer) {
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // A stalled transfer is aborted after 60 seconds, so a server that stops answering cannot
    // block a part for good.
    request.setTransferTimeout(60000);
    if (!bearer.isEmpty()) {
        request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    }
    QElapsedTimer clock;
    clock.start();
    QNetworkReply* reply = body.is_null() ? network.get(request) : network.post(request, QByteArray::fromStdString(body.dump()));
    co_await qCoro(reply).waitForFinished();
    Answer answer;
    answer.ms = double(clock.nsecsElapsed()) / 1e6;
    // Without an HTTP answer the attribute is an invalid variant, which converts to 0, the status
    // for a cut connection.
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Parsing without exceptions turns an empty or malformed body into a discarded value, so
    // callers look at the status, or at the body's type, before they use members.
    answer.body = Json::parse(reply->readAll().toStdString(), nullptr, false);
    reply->deleteLater();
    co_return answer;
}

Answer callNow(const QString& url, const Json& body, const QString& bearer = {}) {
    // A manager of its own for each call means a new connection each time; it stays alive until
    // the awaited reply is finished.
    QNetworkAccessManager network;
    return bench::await(call(network, url, body, bearer));
}

// Anything but a string gives an empty QString instead of a type exception.
QString text(const Json& value) { return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(); }

// Signs up, enters the printed code; gives the access and refresh tokens.
std::pair<QString, QString> signUp(Server& server, const QString& email) {
    const Answer reply = callNow(server.url("/api/v1/stytch/register"),
                                 {{"email", email.toStdString()}, {"password", "correct horse 1"}});
    if (reply.status != 200) {
        throw std::runtime_error("signing up gave " + std::to_string(reply.status));
    }
    const QString access = text(reply.body["tressel_tokens"]["access_token"]);
    // The access token from the registration authorises the verification, and the same token is
    // then handed to the caller for its later requests.
    callNow(server.url("/api/v1/verify_code"), {{"verify_code", server.code(email).toStdString()}}, access);
    return {access, text(reply.body["tressel_tokens"]["refresh_token"])};
}

QString newChecksum() {
    return QString::fromLatin1(QCryptographicHash::hash(QUuid::createUuid().toByteArray(), QCryptographicHash::Sha256).toHex());
}

// One field only, so the answer's child list is read at index 0 in registration(). The keys are
// stored by the server, which lets fullDisk() ask later whether an acknowledged set is still
// known.
Json keyRequest() {
    return Json{{"field_permissions", {{"Salary", "*"}}}, {"store_keys", true}, {"file_title", "Pay"}};
}

Json registration(const Json& keys, const QString& checksum) {
    return Json{{"document_id", keys["document_id"]},
                {"checksum", checksum.toStdString()},
                {"master_public_key", keys["master"]["public"]},
                {"master_private_key", keys["master"]["private"]},
                {"layers", {{{"field", "Salary"}, {"path", keys["child"][0]["path"]}}}},
                {"permissions", {{{"direction", "+"}, {"email", "*@acme.com"}}}}};
}

// Runs `count` tasks at once and waits for all.
void all(int count, const std::function<QCoro::Task<void>(int)>& task) {
    int finished = 0;
    std::vector<QCoro::Task<void>> running;
    // The coroutine reaches finished and task through this closure, so the closure must outlive
    // every started task; it does as long as the wait below ends by the count. The index is a
    // parameter and is therefore copied into each frame.
    const auto counted = [&](int i) -> QCoro::Task<void> {
        co_await task(i);
        ++finished;
    };
    for (int i = 0; i < count; ++i) {
        // A QCoro task runs as soon as it is called, up to its first suspension, so this loop
        // already sends the first request of each client.
        running.push_back(counted(i));
    }
    // All tasks share this thread's event loop and change over only where they await. The callers'
    // counters and vectors therefore need no locks. The wait is limited to 30 minutes.
    spin([&] { return finished == count; }, 30LL * 60 * 1000);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * double(values.size())))];
}

// Tries the same unshare options on a command that does nothing. A missing tool, a refusal or a
// hang all give false, and fullDisk() then reports itself as skipped instead of failing the run.
bool privateMountsWork() {
    QProcess probe;
    probe.start(QStringLiteral("unshare"), {"-rm", "true"});
    return probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}

Json load(const QTemporaryDir& dir, int clients, int rounds) {
    Server server(dir.filePath("load.db"));
    const QString alice = signUp(server, "alice@acme.com").first;
    const QString bob = signUp(server, "bob@acme.com").first;
    std::vector<double> latencies;
    int failures = 0;
    QElapsedTimer clock;
    clock.start();
    all(clients, [&](int) -> QCoro::Task<void> {
        // Each client has its own manager and so its own connections, as separate programs would.
        QNetworkAccessManager network;
        for (int r = 0; r < rounds; ++r) {
            const Answer keys = co_await call(network, server.url("/api/v1/generate_keys_new"), keyRequest(), alice);
            // Failed requests are timed as well, so the request count and the percentiles cover
            // every answer. With 50 clients and 20 rounds that is 3000 requests if no key request
            // fails.
            latencies.push_back(keys.ms);
            if (keys.status != 200) {
                ++failures;
                // Without keys there is nothing to register or release, so the round ends with one
                // failure and one latency.
                continue;
            }
            const QString checksum = newChecksum();
            const Answer registered = co_await call(network, server.url("/api/v1/register"), registration(keys.body, checksum), alice);
            latencies.push_back(registered.ms);
            // The release below is tried even after a failed registration, so one bad round can
            // add two failures.
            failures += registered.status == 201 ? 0 : 1;
            Json release = Json::object();
            release["checksum"] = checksum.toStdString();
            const Answer released = co_await call(network, server.url("/api/v1/get_keys"), release, bob);
            latencies.push_back(released.ms);
            failures += released.status == 200 ? 0 : 1;
        }
    });
    const double seconds = double(clock.elapsed()) / 1000;
    return Json{{"clients", clients},
                {"requests", latencies.size()},
                {"failures", failures},
                {"requests_per_second", std::round(double(latencies.size()) / seconds)},
                {"p50_ms", std::round(percentile(latencies, 0.5) * 10) / 10},
                {"p99_ms", std::round(percentile(latencies, 0.99) * 10) / 10},
                {"goal", "no failure; p99 under 1000 ms"}};
}

Json signOut(const QTemporaryDir& dir, int opens) {
    // The server is told to check its sockets every second, so the close after the sign-out can be
    // seen within the ten seconds allowed below.
    Server server(dir.filePath("sign-out.db"), R"({"socket_check_seconds": 1})");
    const QString carol = signUp(server, "carol@acme.com").first;
    const QString bob = signUp(server, "bob@acme.com").first;
    const Answer keys = callNow(server.url("/api/v1/generate_keys_new"), keyRequest(), carol);
    const QString checksum = newChecksum();
    if (callNow(server.url("/api/v1/register"), registration(keys.body, checksum), carol).status != 201) {
        throw std::runtime_error("registering the document failed");
    }
    QWebSocket socket;
    int events = 0;
    bool closed = false;
    bool authenticated = false;
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& frame) {
        const Json f = Json::parse(frame.toStdString(), nullptr, false);
        events += f.value("event", "") == "notification" ? 1 : 0;
        authenticated = authenticated || f.value("event", "") == "authenticated";
    });
    QObject::connect(&socket, &QWebSocket::disconnected, [&] { closed = true; });
    QObject::connect(&socket, &QWebSocket::connected, [&] {
        // The token is sent as the first message once the connection stands; opening documents
        // waits until the "authenticated" event has come back.
        socket.sendTextMessage(QString::fromStdString(
            Json{{"event", "authenticate"}, {"data", {{"token", carol.toStdString()}, {"platform", "linux"}}}}.dump()));
    });
    socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws/notifications").arg(server.port())));
    spin([&] { return authenticated; }, 10000);
    // One opening before the sign-out shows that notifications do reach this socket. Without it, 0
    // events afterwards would prove nothing; events_before should therefore read 1.
    callNow(server.url("/api/v1/get_keys"), {{"checksum", checksum.toStdString()}}, bob);
    spin([&] { return events == 1; }, 10000);
    const int before = events;
    QElapsedTimer clock;
    // Started just before the sign-out and read after the openings, so the reported time includes
    // them and is an upper bound for the close. If no close is seen, -1 is reported.
    clock.start();
    callNow(server.url("/api/v1/logout"), Json::object(), carol);
    // The opens follow the sign-out's answer at once, before its socket is
    // seen closed: a notification still sent on it arrives before the close.
    for (int i = 0; i < opens; ++i) {
        callNow(server.url("/api/v1/get_keys"), {{"checksum", checksum.toStdString()}}, bob);
    }
    spin([&] { return closed; }, 10000);
    const qint64 closedMs = closed ? clock.elapsed() : -1;
    spin([] { return false; }, 500);  // anything still on its way arrives
    return Json{{"events_before", before},
                {"events_after_sign_out", events - before},
                {"socket_closed_ms", closedMs},
                {"goal", "0 events after sign-out; the socket closed within seconds"}};
}

Json fullDisk(const QTemporaryDir& dir, int clients) {
    if (!privateMountsWork()) {
        return Json{{"skipped", "no private mount namespace for an unprivileged process (unshare -rm)"}};
    }
    const QString disk = dir.filePath("disk");
    QDir().mkpath(disk);
    // In sh -c the first word after the script is $0, here the folder, and the rest is $@, the
    // server's command line. A 512 KiB file system with a 320 KiB filler leaves less than 192 KiB
    // for the database. The && chain starts no server if the mount or the filler fails, and exec
    // keeps the process id, so signals reach the server itself.
    const QStringList wrapper{"unshare", "-rm", "sh", "-c",
                              "mount -t tmpfs -o size=512k tressel-disk \"$0\" && head -c 320k /dev/zero > \"$0/filler\" && exec \"$@\"",
                              disk};
    Server server(disk + "/server.db", {}, wrapper);
    const QString alice = signUp(server, "alice@acme.com").first;
    // Key sets acknowledged and not yet registered; registrations acknowledged.
    std::vector<Json> acknowledged;
    std::vector<QString> registered;
    int full = 0;
    int other = 0;
    all(clients, [&](int) -> QCoro::Task<void> {
        QNetworkAccessManager network;
        // The clients stop together once the shared count of 507 answers reaches twice their
        // number: 16 for 8 clients. The 400 turns bound the loop in case the disk never fills.
        for (int i = 0; i < 400 && full < 2 * clients; ++i) {
            const Answer keys = co_await call(network, server.url("/api/v1/generate_keys_new"), keyRequest(), alice);
            if (keys.status == 507) {
                ++full;
                continue;
            }
            if (keys.status != 200) {
                ++other;
                continue;
            }
            // Every other key set is registered while the disk fills.
            if (i % 2 == 1) {
                // Sets from odd turns are held back on purpose, so that some acknowledged keys are
                // left to be looked for after the disk is full.
                acknowledged.push_back(keys.body);
                continue;
            }
            const QString checksum = newChecksum();
            const Json body = registration(keys.body, checksum);
            const Answer answer = co_await call(network, server.url("/api/v1/register"), body, alice);
            if (answer.status == 201) {
                registered.push_back(checksum);
            } else if (answer.status == 507) {
                ++full;
                // The registration was refused, but the key set had been acknowledged earlier, so
                // it must still be known and joins the ones checked below.
                acknowledged.push_back(keys.body);
            } else {
                ++other;
            }
        }
    });
    // An acknowledged key set is known to its registration; an acknowledged
    // registration is found by its checksum.
    int unsavedKeys = 0;
    for (const Json& keys : acknowledged) {
        // Only 404 counts as a lost key set. Another 507 merely says that the disk is still full
        // and tells nothing about the keys.
        unsavedKeys += callNow(server.url("/api/v1/register"), registration(keys, newChecksum()), alice).status == 404 ? 1 : 0;
    }
    int unsavedRegistrations = 0;
    for (const QString& checksum : registered) {
        const Json lookup{{"checksum", checksum.toStdString()}};
        unsavedRegistrations += callNow(server.url("/api/v1/get_document_id"), lookup, alice).status == 200 ? 0 : 1;
    }
    return Json{{"acknowledged_key_sets", acknowledged.size()},
                {"acknowledged_registrations", registered.size()},
                {"disk_full_answers", full},
                {"other_failures", other},
                {"acknowledged_unsaved", unsavedKeys + unsavedRegistrations},
                {"goal", "0 acknowledged unsaved; a full disk answered 507"}};
}

// One key request of FIELDS fields while CLIENTS other clients keep
// asking for the version record: how long the others wait meanwhile.
Json largeRequest(const QTemporaryDir& dir, int fields, int clients) {
    Server server(dir.filePath("large-request.db"));
    const QString alice = signUp(server, "alice@acme.com").first;
    // Short names and openers: 60,000 fields fit the 1 MiB a body may hold.
    Json names = Json::object();
    for (int i = 0; i < fields; ++i) {
        // The index makes each name different, so no member repeats. An entry such as "f59999":"*"
        // with its comma takes 13 bytes, so 60,000 of them need at most 780,000.
        appendDistinctMember(names, "f" + std::to_string(i), "*");
    }
    const Json body{{"field_permissions", std::move(names)}, {"store_keys", true}, {"file_title", "Many"}};
    bool done = false;
    Answer large;
    std::vector<double> during;
    // Task 0 sends the large request and the others keep asking until it has set done. The flag is
    // shared by reference, and a plain bool is enough on one thread.
    all(clients + 1, [&](int i) -> QCoro::Task<void> {
        QNetworkAccessManager network;
        if (i == 0) {
            large = co_await call(network, server.url("/api/v1/generate_keys_new"), body, alice);
            done = true;
            co_return;
        }
        const QString url = server.url("/app_version?platform=linux");
        const QString noBearer;
        while (!done) {
            const Answer other = co_await call(network, url, nullptr, noBearer);
            // An answer that arrives after the large one is left out, since its wait did not lie
            // wholly within the large request. The status counted as a proper answer is 404; any
            // other is entered as 1e9 ms, so that it stands out in the maximum.
            if (!done) {
                during.push_back(other.status == 404 ? other.ms : 1e9);
            }
        }
    });
    return Json{{"fields", fields},
                {"status", large.status},
                {"children", large.body.is_object() ? large.body.value("child", Json::array()).size() : 0},
                {"large_ms", std::round(large.ms)},
                {"others_answered_during", during.size()},
                {"others_p99_ms", std::round(percentile(during, 0.99))},
                {"others_max_ms", during.empty() ? 0.0 : std::round(*std::max_element(during.begin(), during.end()))},
                {"goal", "answered whole; others wait well under a second meanwhile"}};
}

// Sends `head` and then `bodyMiB` MiB, reading all the while; gives the
// status line (empty when none came) and the MiB sent before it came.
std::pair<QByteArray, int> sendLarge(quint16 port, const QByteArray& head, int bodyMiB) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(10000)) {
        return {"no connection", 0};
    }
    socket.write(head);
    QByteArray answer;
    const QByteArray chunk(1 << 20, 'x');
    int sent = 0;
    // Stops as soon as a status line is complete or the connection is gone, so an early refusal
    // shows as a small count. The count includes the chunk under way when the answer came.
    while (sent < bodyMiB && socket.state() == QAbstractSocket::ConnectedState && !answer.contains("\r\n")) {
        socket.write(chunk);
        while (socket.bytesToWrite() > 0 && socket.state() == QAbstractSocket::ConnectedState && !answer.contains("\r\n")) {
            socket.waitForBytesWritten(2000);
            // Reading between the writes catches a refusal sent while the body is still on its
            // way, instead of finding it only after everything was sent.
            answer += socket.readAll();
        }
        ++sent;
    }
    // After the last chunk, or a cut, the answer may still be coming, so reading goes on for up to
    // 30 seconds without new data.
    while (!answer.contains("\r\n") && socket.waitForReadyRead(30000)) {
        answer += socket.readAll();
    }
    return {answer.left(answer.indexOf("\r\n")), sent};
}

Json largeBody(const QTemporaryDir& dir, int bodyMiB) {
    Server server(dir.filePath("large.db"));
    // Widened before the shift: 1024 MiB gives 1073741824, and the largest accepted argument,
    // 65536 MiB, would not fit an int.
    const qint64 length = qint64(bodyMiB) << 20;
    const QByteArray start = "POST /api/v1/stytch/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    const auto honest = sendLarge(server.port(), start + "Content-Length: " + QByteArray::number(length) + "\r\n\r\n", bodyMiB);
    // The second header line starts with a space and so continues the first. A reader that stops
    // at the line end sees a length of 1, while the body that follows is the full size.
    const auto folded = sendLarge(server.port(), start + "Content-Length: 1\r\n " + QByteArray::number(length) + "\r\n\r\n", bodyMiB);
    // Two headers that contradict each other, 2 and the full length, so two readers could disagree
    // on where the body ends.
    const auto doubled = sendLarge(
        server.port(), start + "Content-Length: 2\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n", bodyMiB);
    // VmHWM is the highest resident size so far, so one reading after the three requests covers
    // them all. It must be taken while the server still runs.
    const qint64 peak = server.statusKiB("VmHWM");
    return Json{{"body_mib", bodyMiB},
                {"honest", honest.first.toStdString()},
                {"honest_mib_sent_before_answer", honest.second},
                {"folded", folded.first.toStdString()},
                {"doubled", doubled.first.toStdString()},
                {"server_peak_mib", peak < 0 ? -1 : peak / 1024},
                {"goal", "refused at once (413, 400, 400); server peak under 256 MiB"}};
}

Json idlePeers(const QTemporaryDir& dir, int idle) {
    Server server(dir.filePath("idle.db"));
    // Half-sent requests from another address of this machine.
    std::vector<std::unique_ptr<QTcpSocket>> peers;
    for (int i = 0; i < idle; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->bind(QHostAddress(QStringLiteral("127.0.0.2")));
        socket->connectToHost(QHostAddress::LocalHost, server.port());
        QObject::connect(socket.get(), &QTcpSocket::connected, socket.get(),
                         [s = socket.get()] { s->write("POST /api/v1/stytch/register HTTP/1.1\r\nContent-Le"); });
        peers.push_back(std::move(socket));
    }
    spin([&] {
        // Refused sockets have left the connecting state too, so the wait does not depend on every
        // peer being accepted.
        return std::all_of(peers.begin(), peers.end(), [](const auto& s) { return s->state() != QAbstractSocket::ConnectingState; });
    }, 30000);
    spin([] { return false; }, 500);
    const double cpuBefore = server.cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    std::vector<double> waits;
    for (int i = 0; i < 5; ++i) {
        const Answer answer = callNow(server.url("/app_version?platform=linux"), nullptr);
        // As in largeRequest(), 404 is the expected status and anything else is entered as 1e9 ms.
        waits.push_back(answer.status == 404 ? answer.ms : 1e9);
    }
    // Two quiet seconds are added to the measured span, so the CPU share mostly shows what holding
    // the idle peers costs. For example, 0.05 CPU seconds over 2.5 seconds of wall time give 0.02.
    spin([] { return false; }, 2000);
    const double cpu = server.cpuSeconds() - cpuBefore;
    const double wall = double(clock.elapsed()) / 1000;
    int held = 0;
    // Counted at the end, so the figure shows how many peers the server still holds after the
    // measurement.
    for (const auto& s : peers) {
        held += s->state() == QAbstractSocket::ConnectedState ? 1 : 0;
    }
    return Json{{"idle_peers", idle},
                {"still_connected", held},
                {"others_answered_max_ms", std::round(*std::max_element(waits.begin(), waits.end()))},
                {"server_cpu_share", std::round(cpu / wall * 100) / 100},
                {"goal", "others answered within seconds; the server idle meanwhile"}};
}

Json kills(const QTemporaryDir& dir, int count, int clients) {
    const QString db = dir.filePath("kills.db");
    QString alice;
    std::vector<QString> acknowledged;
    int killed = 0;
    for (int k = 0; k < count; ++k) {
        // Each turn starts a new server on the same database file, which therefore has to recover
        // from the previous kill before it serves requests.
        Server server(db);
        if (alice.isEmpty()) {
            // The account is created in the first life only; its token has to remain valid in the
            // later ones.
            alice = signUp(server, "alice@acme.com").first;
        }
        // Spreads the kill over 5 to 27 acknowledged registrations: k = 0, 1, 2, 3, 4 gives 5, 12,
        // 19, 26, 10. Even a single client's 100 turns are enough to reach the largest value.
        const int killAt = 5 + (k * 7) % 23;  // registrations acknowledged in this life before the kill
        int acknowledgedHere = 0;
        bool dead = false;
        all(clients, [&](int) -> QCoro::Task<void> {
            QNetworkAccessManager network;
            for (int i = 0; i < 100 && !dead; ++i) {
                const Answer keys = co_await call(network, server.url("/api/v1/generate_keys_new"), keyRequest(), alice);
                if (keys.status != 200 || dead) {
                    break;
                }
                const QString checksum = newChecksum();
                const Answer registered =
                    co_await call(network, server.url("/api/v1/register"), registration(keys.body, checksum), alice);
                if (registered.status == 201) {
                    // Entered even if the kill has already happened: a 201 that was still on its
                    // way is a promise too, and the document must be found later.
                    acknowledged.push_back(checksum);
                    if (++acknowledgedHere == killAt && !dead) {
                        // Set before the signal, so no other task starts a new round against the
                        // dead server.
                        dead = true;
                        ::kill(static_cast<pid_t>(server.pid()), SIGKILL);  // others are mid-write now
                        ++killed;
                    }
                }
            }
        });
        // Waits until the process is gone, and also ends a server whose count never reached the
        // kill; such a turn is not added to killed.
        server.kill();
    }
    int lost = 0;
    QString integrity;
    {
        // The driver reads the database file itself, after the last server has ended. The block
        // makes the connection object and its queries go out of scope before removeDatabase(),
        // which Qt requires.
        QSqlDatabase check = QSqlDatabase::addDatabase("QSQLITE", "kills-check");
        check.setDatabaseName(db);
        if (!check.open()) {
            throw std::runtime_error("cannot open the database after the kills");
        }
        QSqlQuery q(check);
        q.exec("PRAGMA integrity_check");
        integrity = q.next() ? q.value(0).toString() : QStringLiteral("no answer");
        for (const QString& checksum : acknowledged) {
            QSqlQuery found(check);
            found.prepare("SELECT COUNT(*) FROM documents WHERE checksum = ?");
            found.addBindValue(checksum);
            // Exactly one row must carry the checksum. A missing row, a duplicate or a failed
            // query all count as lost.
            lost += found.exec() && found.next() && found.value(0).toInt() == 1 ? 0 : 1;
        }
    }
    QSqlDatabase::removeDatabase("kills-check");
    return Json{{"kills", killed},
                {"acknowledged", acknowledged.size()},
                {"acknowledged_lost", lost},
                {"integrity_check", integrity.toStdString()},
                {"goal", "0 acknowledged lost; integrity_check ok"}};
}

// Index 0 is the program name, so the first real argument is 1. A missing argument gives the
// fallback; text, values below 1 such as "0", and values above most end in a usage error.
int argument(const QStringList& args, int index, int fallback, int most) {
    if (args.size() <= index) {
        return fallback;
    }
    bool ok = false;
    const int value = args[index].toInt(&ok);
    if (!ok || value < 1 || value > most) {
        throw bench::UsageError("usage: tressel_server_bench [CLIENTS=50] [ROUNDS=20] [KILLS=10] [BODY_MIB=1024] [IDLE=1100] "
                                "[FIELDS=60000] (whole numbers from 1)");
    }
    return value;
}

int run(const QCoreApplication& app) {
    const QStringList args = app.arguments();
    const int clients = argument(args, 1, 50, 1000);
    const int rounds = argument(args, 2, 20, 100000);
    const int killCount = argument(args, 3, 10, 1000);
    const int bodyMiB = argument(args, 4, 1024, 65536);
    const int idle = argument(args, 5, 1100, 20000);
    const int fields = argument(args, 6, 60000, 65536);
    // The idle peers and the clients need descriptors beyond the usual 1,024.
    rlimit files{};
    // The soft limit is raised to the hard one before any server starts, because child processes
    // inherit it and the server needs a descriptor for each connection too.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    QTemporaryDir dir;
    if (!dir.isValid()) {
        throw std::runtime_error("no temporary folder");
    }
    Json result = Json::object();
    // The parts run one after another, each on its own database file in the temporary folder, and
    // each server ends with its part. The line is printed only after the last one, so an exception
    // in any part leaves no partial result.
    result["load"] = load(dir, clients, rounds);
    // The later parts cap the client or round count, so large arguments for the load part do not
    // stretch them as well.
    result["sign_out"] = signOut(dir, std::min(rounds, 20));
    result["full_disk"] = fullDisk(dir, std::min(clients, 8));
    result["large_body"] = largeBody(dir, bodyMiB);
    result["large_request"] = largeRequest(dir, fields, std::min(clients, 8));
    result["idle_peers"] = idlePeers(dir, idle);
    result["kills"] = kills(dir, killCount, std::min(clients, 8));
    bench::printJsonLine(result);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The application object has to exist before run(), which reads the arguments from it and uses
    // its event loop for network and processes.
    QCoreApplication app(argc, argv);
    return bench::runDriver([&] { return run(app); });
}
