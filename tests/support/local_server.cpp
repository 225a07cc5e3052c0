/*
 * Runs the local server program as a child process and lets tests talk to it over HTTP, read what
 * it printed and look into its database. start() builds the arguments and launch() runs them, then
 * spins the event loop until readOutput() has found the port in the server's output. Every other
 * non-empty output line is kept as the log that the counting, waiting and verification code
 * helpers search. That output arrives through Qt signals, so the helpers process events before
 * they read the log.
 */
#include "support/local_server.h"

#include "support/async.h"

#include <QCoreApplication>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <qcoro/qcoronetworkreply.h>

#include <cstdio>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>

namespace tressel::test {

namespace {

// Runs in the server's process between fork and exec: the server ends when
// the test that started it ends, even on a crash, and keeps none of the
// test's descriptors (ctest waits for every holder of its output pipe).
// The signal follows the thread that started the server, which for these
// tests is the main thread.
void endWithParent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the test died between fork and prctl, the child already has another parent and the signal
    // would never come. The parent's id is therefore taken before the fork and compared here.
    if (::getppid() != parent) {
        ::_exit(1);  // the test ended before the signal was armed
    }
    // Descriptors 0 to 2 stay open for the server's own streams. The rest are marked rather than
    // closed, so they still work until exec, when the kernel closes them.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Used when close_range fails, for example on a kernel without it. The cap keeps a very
        // high descriptor limit from turning this into a long loop: with a limit of 1048576, it
        // stops at 65536.
        const long open = std::min<long>(::sysconf(_SC_OPEN_MAX), 65536);
        for (int fd = 3; fd < open; ++fd) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
}

// The parameters are taken by value because the coroutine's frame must own them while it is
// suspended; references could outlive the caller's temporaries.
QCoro::Task<LocalServer::Reply> sendOnce(QByteArray method, QUrl url, QByteArray payload, QString bearer) {
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (!bearer.isEmpty()) {
        request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    }
    // A GET goes out without the payload, even when the caller gave a body.
    QNetworkReply* reply = method == "GET" ? network.get(request) : network.sendCustomRequest(request, method, payload);
    co_await qCoro(reply).waitForFinished();
    LocalServer::Reply out;
    // Without an HTTP answer, such as on a refused connection, the attribute is unset and the
    // status becomes 0.
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of
    // throwing, so callers should check its kind before indexing it.
    out.body = nlohmann::ordered_json::parse(reply->readAll().toStdString(), nullptr, false);
    reply->deleteLater();
    co_return out;
}

}  // namespace

LocalServer::LocalServer() = default;

LocalServer::~LocalServer() { stop(); }

QString LocalServer::baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

QString LocalServer::apiUrl() const { return baseUrl() + QStringLiteral("/api/v1"); }

bool LocalServer::start(const Options& options) {
    stop();  // a restart begins with an empty request log
    pending_.clear();
    lines_.clear();
    // Replacing the folder deletes the previous one with its default database, so each start()
    // without a `dbPath` begins with fresh data. stop() leaves the folder alone, which keeps the
    // data for restartOnSamePort() and documentRow().
    dir_ = std::make_unique<QTemporaryDir>();
    if (!dir_->isValid()) {
        lastError_ = QStringLiteral("no temporary folder");
        return false;
    }
    dbPath_ = options.dbPath.isEmpty() ? dir_->filePath(QStringLiteral("server.db")) : options.dbPath;
    // Port 0 lets the system choose a free port, which the server then reports. The port's value
    // must stay the second argument, because restartOnSamePort() overwrites it by index.
    QStringList args{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--db"), dbPath_};
    if (!options.configJson.isEmpty()) {
        const QString configPath = dir_->filePath(QStringLiteral("config.json"));
        QFile config(configPath);
        if (!config.open(QIODevice::WriteOnly) || config.write(options.configJson.toUtf8()) < 0) {
            lastError_ = QStringLiteral("cannot write the configuration");
            return false;
        }
        config.close();
        args << QStringLiteral("--config") << configPath;
    }
    if (options.timeOffsetSeconds != 0) {
        args << QStringLiteral("--time-offset") << QString::number(options.timeOffsetSeconds);
    }
    args_ = args;
    environment_ = options.environment;
    wrapper_ = options.wrapper;
    errors_.clear();
    return launch(args_);
}

bool LocalServer::launch(const QStringList& args) {
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::SeparateChannels);
    QObject::connect(process_.get(), &QProcess::readyReadStandardError, [this] {
        const QByteArray bytes = process_->readAllStandardError();
        errors_ += QString::fromUtf8(bytes);
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    });
    // setEnvironment() replaces the whole environment, so the additions are appended to the
    // system's own.
    if (!environment_.isEmpty()) {
        process_->setEnvironment(QProcess::systemEnvironment() + environment_);
    }
    QObject::connect(process_.get(), &QProcess::readyReadStandardOutput, [this] { readOutput(); });
    const pid_t self = ::getpid();
    process_->setChildProcessModifier([self] { endWithParent(self); });
    const QString server = QStringLiteral(TRESSEL_BIN_DIR "/tressel_local_server");
    if (wrapper_.isEmpty()) {
        process_->start(server, args);
    } else {
        // The wrapper's first entry is the program and the others are its leading arguments:
        // {"nice", "-n", "5"} runs `nice -n 5 <server> --port 0 ...`.
        process_->start(wrapper_.first(), wrapper_.mid(1) + QStringList{server} + args);
    }
    if (!process_->waitForStarted(10000)) {
        lastError_ = QStringLiteral("the server did not start: ") + process_->errorString();
        return false;
    }
    // An early exit also ends the wait, so a server that fails at once does not cost the full 20
    // seconds. That is why `up` alone is not enough and the port is tested as well.
    const bool up = spinUntil([this] { return port_ != 0 || process_->state() == QProcess::NotRunning; }, 20000);
    if (!up || port_ == 0) {
        lastError_ = QStringLiteral("the server did not report its port");
        return false;
    }
    return true;
}

bool LocalServer::restartOnSamePort() {
    const quint16 port = lastPort_;
    stop();
    // Half a line from the old process must not be joined to the new one's first line. The
    // complete lines and the error text are kept, so counts run on across this restart.
    pending_.clear();
    QStringList args = args_;
    args[1] = QString::number(port);
    return launch(args);
}

void LocalServer::stop() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
    process_.reset();
    if (port_ != 0) {
        lastPort_ = port_;
    }
    // Cleared only after the process is gone, since output handled during the waits above may
    // still set it. launch() relies on 0 meaning that no port has been reported yet.
    port_ = 0;
}

QString LocalServer::errorOutput() {
    if (process_) {
        process_->waitForReadyRead(0);
    }
    QCoreApplication::processEvents();
    return errors_;
}

qint64 LocalServer::processId() const {
    return process_ && process_->state() != QProcess::NotRunning ? process_->processId() : 0;
}

// Ends the server without a chance to clean up. The port stays set, so baseUrl() still points at
// the dead server until stop() is called.
void LocalServer::kill() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(10000);
    }
}

void LocalServer::readOutput() {
    pending_ += QString::fromUtf8(process_->readAllStandardOutput());
    int newline = 0;
    while ((newline = pending_.indexOf(QLatin1Char('\n'))) >= 0) {
        const QString line = pending_.left(newline).trimmed();
        pending_.remove(0, newline + 1);
        static const QString kListening = QStringLiteral("listening on 127.0.0.1:");
        if (port_ == 0 && line.startsWith(kListening)) {
            port_ = static_cast<quint16>(line.mid(kListening.size()).toUInt());
        } else if (!line.isEmpty()) {
            lines_ << line;
        }
    }
}

QStringList LocalServer::requestLog() {
    QCoreApplication::processEvents();
    return lines_;
}

int LocalServer::countRequests(const QString& prefix) {
    int n = 0;
    for (const QString& line : requestLog()) {
        // A plain prefix match: "GET /a" also counts "GET /ab".
        if (line.startsWith(prefix)) {
            ++n;
        }
    }
    return n;
}

bool LocalServer::waitForRequests(const QString& prefix, int count, int timeoutMs) {
    return spinUntil([&] { return countRequests(prefix) >= count; }, timeoutMs);
}

LocalServer::Reply LocalServer::call(const QByteArray& method, const QString& path, const nlohmann::ordered_json& body,
                                     const QString& bearer) {
    // A null body sends an empty payload, not the text "null" that dump() would give.
    const QByteArray payload = body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump());
    return await(sendOnce(method, QUrl(baseUrl() + path), payload, bearer));
}

// When the server refuses the registration, the account comes back with its email and empty
// tokens, and no verification is tried.
LocalServer::Account LocalServer::registerAccount(const QString& email, const QString& password, bool verify) {
    const Reply reply = call("POST", QStringLiteral("/api/v1/stytch/register"),
                             {{"email", email.toStdString()}, {"password", password.toStdString()}});
    Account account{email, {}, {}};
    if (reply.status == 200 && reply.body.is_object()) {
        account.accessToken = QString::fromStdString(reply.body["tressel_tokens"]["access_token"].get<std::string>());
        account.refreshToken = QString::fromStdString(reply.body["tressel_tokens"]["refresh_token"].get<std::string>());
        if (verify) {
            call("POST", QStringLiteral("/api/v1/verify_code"),
                 {{"verify_code", verificationCode(email.trimmed().toLower()).toStdString()}}, account.accessToken);
        }
    }
    return account;
}

QString LocalServer::verificationCode(const QString& email) {
    const QString prefix = QStringLiteral("verification code for %1: ").arg(email);
    QString code;
    spinUntil([&] {
        for (const QString& line : requestLog()) {
            if (line.startsWith(prefix)) {
                // Later lines overwrite earlier ones, so the last code in the log wins. If none
                // appears within spinUntil()'s default 10 seconds, the result is empty.
                code = line.mid(prefix.size());
            }
        }
        return !code.isEmpty();
    });
    return code;
}

// Reads the server's database file directly, over a connection with a unique name so that calls
// cannot collide. The map is empty when the file does not open or no row matches.
QVariantMap LocalServer::documentRow(const QString& checksum) const {
    const QString name = QUuid::createUuid().toString();
    QVariantMap row;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(dbPath_);
        if (db.open()) {
            QSqlQuery query(db);
            query.prepare(QStringLiteral("SELECT * FROM documents WHERE checksum = ?"));
            query.addBindValue(checksum);
            if (query.exec() && query.next()) {
                for (int i = 0; i < query.record().count(); ++i) {
                    row.insert(query.record().fieldName(i), query.value(i));
                }
            }
        }
    }
    // Qt requires that no database handle or query still uses the connection when it is removed;
    // the inner block has destroyed both by now.
    QSqlDatabase::removeDatabase(name);
    return row;
}

}  // namespace tressel::test
