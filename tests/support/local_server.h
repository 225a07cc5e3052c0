#pragma once

// Starts the local server (tressel_local_server) as a child process on a
// free loopback port with a database in a temporary folder, for tests that
// talk to it over real HTTP. Also a few direct HTTP helpers for setting up
// accounts without going through the client under test.
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

namespace tressel::test {

class LocalServer {
public:
    struct Options {
        QString configJson;      // written to a file and passed as --config when not empty
        QString dbPath;          // empty: a database in the server's own temporary folder
        qint64 timeOffsetSeconds = 0;
        QStringList environment;  // "NAME=value" entries added to the server's environment
        // A program and its arguments that run the server: the server's path
        // and arguments are appended (e.g. a private mount namespace).
        QStringList wrapper;
    };

    LocalServer();
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // Starts the server and waits for its "listening on" line; false (with
    // the reason in lastError()) when it does not come up.
    bool start(const Options& options);
    bool start() { return start(Options{}); }
    void stop();
    // Starts the stopped server again on its last port with the same data,
    // as after an outage.
    bool restartOnSamePort();

    quint16 port() const { return port_; }
    QString baseUrl() const;  // "http://127.0.0.1:<port>"
    QString apiUrl() const;   // baseUrl() + "/api/v1"
    QString dbPath() const { return dbPath_; }
    const QString& lastError() const { return lastError_; }
    // What the server wrote to standard error so far (it is passed on too).
    QString errorOutput();
    // The server's process id (0 when it is not running).
    qint64 processId() const;
    // Ends the server at once (SIGKILL), as a crash or power cut would.
    void kill();

    // The request lines printed so far ("POST /api/v1/get_keys 200").
    QStringList requestLog();
    // How many logged requests begin with `prefix` (e.g. "POST /api/v1/auth/token-refresh").
    int countRequests(const QString& prefix);
    // Waits until at least `count` requests begin with `prefix`.
    bool waitForRequests(const QString& prefix, int count, int timeoutMs = 10000);

    struct Reply {
        int status = 0;
        nlohmann::ordered_json body;
    };
    // One direct HTTP request to `path` (relative to baseUrl()).
    Reply call(const QByteArray& method, const QString& path, const nlohmann::ordered_json& body = nullptr,
               const QString& bearer = QString());

    struct Account {
        QString email;
        QString accessToken;
        QString refreshToken;
    };
    // Registers an account with a password, proves its address with the
    // code the server printed (unless `verify` is false) and gives its tokens.
    Account registerAccount(const QString& email, const QString& password = QStringLiteral("correct horse 1"),
                            bool verify = true);
    // The newest verification code the server printed for `email` (waits for one).
    QString verificationCode(const QString& email);
    // The server's row of the documents table for `checksum`, read from its
    // database (empty when there is none).
    QVariantMap documentRow(const QString& checksum) const;

private:
    void readOutput();
    bool launch(const QStringList& args);

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QProcess> process_;
    QString dbPath_;
    quint16 port_ = 0;
    quint16 lastPort_ = 0;
    QStringList args_;
    QStringList environment_;
    QStringList wrapper_;
    QString errors_;
    QString pending_;
    QStringList lines_;
    QString lastError_;
};

}  // namespace tressel::test
