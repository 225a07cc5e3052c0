// tressel_local_server --port PORT --db PATH [--key PATH] [--config PATH] [--time-offset SECONDS] [--listen ADDRESS]
//
// Serves the application's REST API on 127.0.0.1 (or the address given). The first line printed is
// "listening on 127.0.0.1:<port>"; after it, one line per request (method,
// path without query, status). Nothing secret is ever printed.
#include "http_server_compat.h"
#include "server_context.h"
#include "request_gate.h"
#include "server_crypto.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSaveFile>
#include <QSqlError>
#include <QTextStream>
#include <QTimer>

#include <sys/stat.h>

#include <cstdio>

using namespace tressel::server;

namespace {

// The names feed the request log lines. A method outside the list prints as OTHER, so a line still
// has its three fields.
QByteArray methodName(QHttpServerRequest::Method m) {
    switch (m) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    default: return "OTHER";
    }
}

// Written by length, so the line goes out whole whatever bytes it holds. The flush matters when
// stdout is a pipe or a file: without it the line would wait in a buffer, and a program waiting
// for "listening on" would not see it in time.
void printLine(const QByteArray& line) {
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The key that seals every stored key: 32 random bytes in an owner-only file,
// made at first start. The file appears whole or not at all (written beside
// and renamed), so a start that cannot write it leaves nothing behind.
QByteArray loadOrCreateServerKey(const QString& path, const QString& dbPath, QTextStream& log) {
    QFile file(path);
    if (file.exists() && file.size() == 0) {
        // Left by an earlier start that could not write the key (a full
        // disk): no key was ever kept, so nothing can be sealed under one --
        // unless the database holds data, which only a lost key could open.
        if (QFileInfo(dbPath).size() > 0) {
            // QFileInfo gives size 0 for a file that does not exist, so a missing database and an
            // empty one both count as holding nothing. One byte or more stops the start here,
            // before the empty key file is removed.
            throw std::runtime_error("the server key file " + path.toStdString() +
                                     " is empty, but the database already holds data sealed under a key: restore the "
                                     "key file from a backup (the data cannot be opened without it)");
        }
        // Once the file is gone, the second exists() test below fails and control falls through to
        // the code that makes a new key.
        if (!file.remove()) {
            throw std::runtime_error("the server key file " + path.toStdString() +
                                     " is empty (left by a start that could not write it) and cannot be removed: " +
                                     file.errorString().toStdString());
        }
        log << "tressel_local_server: removed the empty server key file " << path
            << " left by an earlier start that could not write it; a new key is made" << Qt::endl;
    }
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            throw std::runtime_error("cannot read the server key file");
        }
        // fromHex skips characters that are not hex digits instead of failing, so the length test
        // below is what catches a damaged file: 64 digits give 32 bytes and pass, 62 digits give
        // 31 and are refused.
        const QByteArray key = QByteArray::fromHex(file.readAll().trimmed());
        if (key.size() != 32) {
            throw std::runtime_error("the server key file does not hold a 32-byte key");
        }
        // Narrowed again on each start that reads the file, since a copy put back by hand may have
        // come with wider permissions.
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        return key;
    }
    const QByteArray key = randomBytes(32);
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly)) {
        throw std::runtime_error("cannot create the server key file " + path.toStdString() + ": " +
                                 out.errorString().toStdString());
    }
    // Set before the write, so the key's bytes do not sit in the file under wider permissions.
    out.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    // Written through before the commit: a write the disk refused must not become the key file.
    if (out.write(key.toHex() + '\n') < 0 || !out.flush() || !out.commit()) {
        // The reason is copied before cancelWriting, so that nothing done to the file afterwards
        // can change the text that is reported.
        const std::string why = out.errorString().toStdString();
        out.cancelWriting();
        throw std::runtime_error("cannot write the server key file " + path.toStdString() + ": " + why +
                                 " (nothing was left behind)");
    }
    return key;
}

// Deletes what has expired; a failure (a full disk) is told, and tried again later.
void purge(ServerContext& context) {
    // This runs from a timer as well as at start. An exception must not travel up through Qt's
    // event loop, and at start it would reach the catch in main and stop the server over a cleanup
    // that can wait.
    try {
        context.purgeExpired();
    } catch (const std::exception& e) {
        QTextStream(stderr) << "tressel_local_server: deleting expired tokens failed: " << e.what() << Qt::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Everything the server writes (database, journal, key file) is owner-only.
    ::umask(077);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tressel_local_server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local stand-in for the Tressel server"));
    parser.addHelpOption();
    QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (0 picks a free one)."),
                                  QStringLiteral("port"), QStringLiteral("8080"));
    QCommandLineOption dbOption(QStringLiteral("db"), QStringLiteral("SQLite database file."), QStringLiteral("path"));
    QCommandLineOption keyOption(QStringLiteral("key"), QStringLiteral("Server key file (default: <db>.key)."),
                                 QStringLiteral("path"));
    QCommandLineOption configOption(QStringLiteral("config"), QStringLiteral("JSON configuration (see README.md)."),
                                    QStringLiteral("path"));
    QCommandLineOption offsetOption(QStringLiteral("time-offset"),
                                    QStringLiteral("Seconds added to the server's clock."), QStringLiteral("seconds"),
                                    QStringLiteral("0"));
    QCommandLineOption listenOption(QStringLiteral("listen"),
                                    QStringLiteral("Address to listen on (default 127.0.0.1, this machine only)."),
                                    QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    parser.addOptions({portOption, dbOption, keyOption, configOption, offsetOption, listenOption});
    // process() ends the program itself for --help and for an unknown option, so the code below
    // runs only with options that parsed.
    parser.process(app);

    QTextStream err(stderr);
    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    // The upper bound also protects the cast to quint16 further down: 65536 would become 0 there
    // and silently ask for a free port. Bad arguments end with status 2, a start that fails later
    // with status 1.
    if (!portOk || port > 65535) {
        err << "tressel_local_server: --port needs a number from 0 to 65535" << Qt::endl;
        return 2;
    }
    const QHostAddress address(parser.value(listenOption));
    // QHostAddress parses literal addresses and looks up no names, so a host name such as
    // "localhost" is null here and is refused.
    if (address.isNull()) {
        err << "tressel_local_server: --listen needs an IP address" << Qt::endl;
        return 2;
    }
    const QString dbPath = parser.value(dbOption);
    if (dbPath.isEmpty()) {
        err << "tressel_local_server: --db PATH is required" << Qt::endl;
        return 2;
    }

    try {
        ServerConfig config = loadServerConfig(parser.value(configOption));
        // Assigned even when the option is absent: its default of 0 then replaces whatever value
        // loadServerConfig left in this field.
        config.timeOffsetSeconds = parser.value(offsetOption).toLongLong();
        const QString keyPath = parser.isSet(keyOption) ? parser.value(keyOption) : dbPath + QStringLiteral(".key");
        // The key has to be settled before createSchema writes tables. Afterwards the database is
        // larger than 0 bytes, and an empty key file would be taken for a lost key. Without --key,
        // a database "app.db" gets the key file "app.db.key".
        QByteArray serverKey = loadOrCreateServerKey(keyPath, dbPath, err);

        if (!QFileInfo::exists(dbPath)) {
            QFile created(dbPath);
            // The file is made here so that SQLite finds one that is already owner-only; it
            // accepts an empty file as an empty database. NewOnly makes the open fail if something
            // else created the file since the check above.
            if (!created.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
                throw std::runtime_error("cannot create the database file");
            }
        }
        QFile::setPermissions(dbPath, QFile::ReadOwner | QFile::WriteOwner);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
        db.setDatabaseName(dbPath);
        // The timeout is in milliseconds: a statement that meets another connection's lock waits
        // up to five seconds before it fails as busy.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        if (!db.open()) {
            throw std::runtime_error("cannot open the database: " + db.lastError().text().toStdString());
        }

        // Static, so the lambdas below can use it without capturing it. The key and the
        // configuration are moved in, which leaves the local variables spent: from here on,
        // settings are read through context.config().
        static ServerContext context(db, std::move(serverKey), std::move(config));
        createSchema(context);

        static QHttpServer server;
        registerAllRoutes(server, context);
        // url().path() leaves out the query, so values passed there, such as an event_id, stay out
        // of the log.
        afterEachRequest(server, [](const QHttpServerRequest& request, const QHttpServerResponse& response) {
            printLine(methodName(request.method()) + ' ' + request.url().path().toUtf8() + ' ' +
                      QByteArray::number(static_cast<int>(response.statusCode())));
        });
        setMissingHandler(server, [](const QHttpServerRequest& request, QHttpServerResponder& responder) {
            printLine(methodName(request.method()) + ' ' + request.url().path().toUtf8() + " 404");
            sendResponse(toResponse(jsonError(404, QStringLiteral("No such endpoint"))), responder);
        });

        // Request heads are checked before the HTTP server reads a body.
        static RequestGate gate(
            [](const QByteArray& method, const QByteArray& path) -> qint64 {
                // The match is on the end of the path and on POST alone. A GET of the same path
                // gets the JSON limit, as does any other request. The largestBody bound below is
                // the larger of the two limits this function can return.
                const bool form = method == "POST" && (path.endsWith("/auth/oauth/start") || path.endsWith("/auth/sso/authorize"));
                return form ? kFormBodyLimit : kJsonBodyLimit;
            },
            [](const QByteArray& method, const QByteArray& path, int status) {
                printLine(method + ' ' + path + ' ' + QByteArray::number(status));
            },
            RequestGate::Bounds{.largestBody = std::max(kJsonBodyLimit, kFormBodyLimit),
                                .requestSeconds = context.config().requestSeconds,
                                .connectionsPerAddress = context.config().connectionsPerAddress,
                                .connections = context.config().connections,
                                .bufferedBodyBytes = context.config().bufferedBodyBytes});
        // Listening comes before bind, because QHttpServer takes over a TCP server that is already
        // listening. A port that is in use ends the start here.
        if (!gate.listen(address, static_cast<quint16>(port))) {
            err << "tressel_local_server: cannot listen on " << address.toString() << ':' << port << Qt::endl;
            return 1;
        }
        server.bind(&gate);
        gate.attach();

        // Expired tokens, codes and links are deleted at start and then regularly.
        purge(context);
        static QTimer purgeTimer;
        QObject::connect(&purgeTimer, &QTimer::timeout, [] { purge(context); });
        // At least one second: with an interval of 0 the timer would fire on every pass of the
        // event loop and purge without pause.
        purgeTimer.start(std::chrono::seconds(std::max<qint64>(1, context.config().purgeSeconds)));

        // An IPv6 address contains colons itself, so brackets keep the port apart: ::1 on port
        // 8080 is shown as [::1]:8080.
        const QString shown = address.protocol() == QAbstractSocket::IPv6Protocol
                                  ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                                  : address.toString();
        // The port is read back from the gate, since with --port 0 the system chose it. The line
        // is printed only after listen has succeeded, so whoever waits for it can connect at once.
        printLine("listening on " + shown.toUtf8() + ':' + QByteArray::number(gate.serverPort()));
        return app.exec();
    } catch (const std::exception& e) {
        err << "tressel_local_server: " << e.what() << Qt::endl;
        return 1;
    }
}
