#pragma once

// The channel between a second launch and the running instance: a local
// socket per user and environment in the user's runtime folder (or a private
// folder of its own), reachable by the same user only. Each connection
// carries one request, one line of JSON
//   {"channel": "com.tressel.file_open", "method": "openFile", "arguments": "/path/a.vovi"}
// and gets one line back: {"result": ...} or {"error": {"code", "message"}}.
#include "foundation/env_config.h"
#include "services/instance_lock.h"
#include "services/method_call.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace tressel {

class SingleInstanceChannel : public QObject {
    Q_OBJECT
public:
    // A request line longer than this is refused unread.
    static constexpr qsizetype maxRequestBytes = 64 * 1024;
    // A peer that sends no complete request within this time is dropped.
    static constexpr std::chrono::milliseconds requestTimeout{5000};

    // The socket of this user and `environment`; empty when no private
    // folder can be had for it.
    static QString defaultSocketPath(Environment environment = EnvConfig::environment()) {
        return InstanceLock::defaultSocketPath(environment);
    }

    explicit SingleInstanceChannel(QString socketPath, QObject* parent = nullptr);
    // The channel of `lock`'s socket, with the lock the launch may hold
    // already (the runner takes it before the application is loaded).
    explicit SingleInstanceChannel(std::shared_ptr<InstanceLock> lock, QObject* parent = nullptr);
    ~SingleInstanceChannel() override;

    const QString& socketPath() const { return socketPath_; }

    // Takes this user's instance lock (a file beside the socket, held until
    // the process ends): true for the one launch that holds it, false while
    // another instance, running or still starting, holds it. Taking it is one
    // system call, so a launch knows at once whether it is the instance, and
    // of two launches at once only one can be; the socket itself can listen
    // later. The lock goes with the process, however it ends.
    bool claim() { return lock_->claim(); }
    bool isClaimed() const { return lock_->isClaimed(); }

    // Starts accepting requests; claims the instance lock first. A socket
    // left behind by an instance that ended without closing it is removed
    // first; false when another instance holds the lock or answers on the
    // socket, or listening fails.
    bool listen();
    bool isListening() const;

    // Routes the calls of `channel` to `handler` (one handler per channel).
    void setMethodHandler(const QString& channel, MethodHandler handler);

    enum class Outcome { noInstance, delivered, refused };
    struct ForwardResult {
        Outcome outcome = Outcome::noInstance;
        MethodCallResult answer;  // when delivered or refused
    };
    // A second launch: hands one call to the instance listening at
    // `socketPath` and waits for its answer. Blocks; used before the
    // launch's event loop runs.
    static ForwardResult forward(const QString& socketPath, const QString& channel, const QString& method,
                                 const nlohmann::ordered_json& arguments,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

    // A launch: claims the instance (nothing is returned then, also when the
    // socket path is empty: there is no channel), or hands one call to the
    // instance that holds the lock. An instance that is still
    // starting may not listen yet: connecting is retried until it answers,
    // its lock comes free (this launch then claims it) or `timeout` passes
    // (noInstance). Blocks; used before the launch's event loop runs.
    std::optional<ForwardResult> claimOrForward(const QString& channel, const QString& method,
                                                const nlohmann::ordered_json& arguments,
                                                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

    // Answers one request line as a connection does; exposed for tests.
    QByteArray answer(const QByteArray& requestLine);

Q_SIGNALS:
    // An "openUrl" call arrived with this link: the shell's link stream.
    void linkReceived(const QString& url);

private:
    void acceptConnections();
    void serve(QLocalSocket* socket);

    std::shared_ptr<InstanceLock> lock_;
    QString socketPath_;
    QLocalServer* server_ = nullptr;
    QHash<QString, MethodHandler> handlers_;
};

}  // namespace tressel
