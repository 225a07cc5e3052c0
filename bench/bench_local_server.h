#pragma once

// The local server as a child process of a benchmark driver, with a fresh
// database in `folder`. Its output goes to a file that is read for the port
// and the verification codes.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QThread>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace tressel::bench {

// Runs in the server's process between fork and exec: the server ends with
// the driver that started it (from its main thread), even when the driver
// is killed, and keeps none of the driver's descriptors.
inline void endWithParent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) {
        ::_exit(1);
    }
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        const long open = std::min<long>(::sysconf(_SC_OPEN_MAX), 65536);
        for (int fd = 3; fd < open; ++fd) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
}

class LocalServer {
public:
    using Json = nlohmann::ordered_json;

    explicit LocalServer(const QString& folder) : log_(QDir(folder).filePath("server.log")) {
        process_.setStandardOutputFile(log_);
        process_.setStandardErrorFile(QProcess::nullDevice());
        const pid_t self = ::getpid();
        process_.setChildProcessModifier([self] { endWithParent(self); });
        process_.start(QCoreApplication::applicationDirPath() + "/tressel_local_server",
                       {"--port", "0", "--db", QDir(folder).filePath("server.db")});
        if (!process_.waitForStarted(10000)) {
            throw std::runtime_error("the local server did not start");
        }
        base_ = "http://127.0.0.1:" + waitForLine("listening on 127.0.0.1:");
    }
    ~LocalServer() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    const QString& base() const { return base_; }

    // The rest of the newest line that starts with `prefix`, waiting for one.
    QString waitForLine(const QString& prefix) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 20000) {
            QFile file(log_);
            if (file.open(QIODevice::ReadOnly)) {
                QString found;
                for (const QString& line : QString::fromUtf8(file.readAll()).split('\n')) {
                    if (line.startsWith(prefix)) {
                        found = line.mid(prefix.size()).trimmed();
                    }
                }
                if (!found.isEmpty()) {
                    return found;
                }
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(20);
        }
        throw std::runtime_error("no line \"" + prefix.toStdString() + "\" from the local server");
    }

    // Registers an account, enters the code the server printed, gives its access token.
    QString registerAccount(const QString& email) {
        const Json reply = post("/api/v1/stytch/register", {{"email", email.toStdString()}, {"password", "correct horse 1"}});
        const QString token = QString::fromStdString(reply["tressel_tokens"]["access_token"].get<std::string>());
        const QString code = waitForLine("verification code for " + email + ": ");
        post("/api/v1/verify_code", {{"verify_code", code.toStdString()}}, token);
        return token;
    }

private:
    Json post(const QString& path, const Json& body, const QString& bearer = {}) {
        QNetworkRequest request(QUrl(base_ + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        if (!bearer.isEmpty()) {
            request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
        }
        QNetworkReply* reply = network_.post(request, QByteArray::fromStdString(body.dump()));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const QByteArray answer = reply->readAll();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        if (status != 200) {
            throw std::runtime_error(("POST " + path + " gave " + QString::number(status) + ": " + answer).toStdString());
        }
        return Json::parse(answer.toStdString());
    }

    QString log_;
    QProcess process_;
    QString base_;
    QNetworkAccessManager network_;
};

}  // namespace tressel::bench
