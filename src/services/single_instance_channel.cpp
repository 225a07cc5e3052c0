/*
 * Lets one process per socket path act as the instance and lets later launches hand it a single
 * call. A launch goes through claimOrForward, which either takes the lock or sends its request
 * with forward. The instance calls listen, and each accepted connection passes from
 * acceptConnections to serve, which collects one line, and on to answer, which runs the handler
 * registered for the channel. Both directions use one line of JSON ended by a newline, with the
 * same size cap. The lock decides who is the instance; the socket only carries calls.
 */
#include "services/single_instance_channel.h"

#include "foundation/bounded_json.h"
#include "foundation/env_config.h"
#include "foundation/log_service.h"

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace tressel {

using Json = nlohmann::ordered_json;

namespace {

// True when the process at the other end of `socket` runs as this user.
bool peerIsThisUser(const QLocalSocket& socket) {
    // The kernel supplies these credentials for the connected socket, so nothing the peer writes
    // affects them. A missing descriptor or a failed query counts as another user.
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    const auto fd = static_cast<int>(socket.socketDescriptor());
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return false;
    }
    return credentials.uid == ::getuid();
}

// dump() without an indent writes no line breaks and escapes those inside strings, so the appended
// newline is the only one and marks the end of the message.
QByteArray line(const Json& value) {
    QByteArray bytes = QByteArray::fromStdString(value.dump());
    bytes.append('\n');
    return bytes;
}

QByteArray errorLine(const QString& code, const QString& message) {
    return line(Json{{"error", Json{{"code", code.toStdString()}, {"message", message.toStdString()}}}});
}

// A "result" member wins over "error". Error parts that are missing or not strings become empty
// strings, and an answer with neither member becomes malformed_answer.
MethodCallResult parseAnswer(const QByteArray& bytes) {
    const Json parsed = parseBoundedJson(bytes, JsonLimits{.maxBytes = static_cast<std::size_t>(SingleInstanceChannel::maxRequestBytes), .maxDepth = 16});
    if (parsed.is_object() && parsed.contains("result")) {
        return MethodCallResult::success(parsed["result"]);
    }
    if (parsed.is_object() && parsed.value("error", Json()).is_object()) {
        const Json& error = parsed["error"];
        const Json code = error.value("code", Json());
        const Json message = error.value("message", Json());
        return MethodCallResult::failure(code.is_string() ? QString::fromStdString(code.get<std::string>()) : QString(),
                                         message.is_string() ? QString::fromStdString(message.get<std::string>())
                                                             : QString());
    }
    return MethodCallResult::failure(QStringLiteral("malformed_answer"),
                                     QStringLiteral("The running instance gave no readable answer"));
}

}  // namespace

SingleInstanceChannel::SingleInstanceChannel(QString socketPath, QObject* parent)
    : SingleInstanceChannel(std::make_shared<InstanceLock>(std::move(socketPath)), parent) {}

// The path is read from lock_, not from the parameter, which has been moved from by then. This
// relies on lock_ being declared before socketPath_.
SingleInstanceChannel::SingleInstanceChannel(std::shared_ptr<InstanceLock> lock, QObject* parent)
    : QObject(parent), lock_(std::move(lock)), socketPath_(lock_->socketPath()) {}

SingleInstanceChannel::~SingleInstanceChannel() = default;

std::optional<SingleInstanceChannel::ForwardResult> SingleInstanceChannel::claimOrForward(
    const QString& channel, const QString& method, const Json& arguments, std::chrono::milliseconds timeout) {
    if (socketPath_.isEmpty() || claim()) {
        return std::nullopt;
    }
    const QDeadlineTimer deadline(timeout);
    for (;;) {
        // The floor of 1 ms gives forward a positive wait even when the deadline has just passed.
        const auto remaining = std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime()));
        ForwardResult forwarded = forward(socketPath_, channel, method, arguments, remaining);
        // Any other outcome means a connection was made and the request may have been acted on, so
        // trying again could run the call twice.
        if (forwarded.outcome != Outcome::noInstance) {
            return forwarded;
        }
        // Tried before the deadline check, so a lock that came free during the last attempt is
        // still taken.
        if (claim()) {
            return std::nullopt;  // the instance ended meanwhile
        }
        if (deadline.hasExpired()) {
            return forwarded;
        }
        // The instance is starting and does not listen yet.
        std::this_thread::sleep_for(std::min(std::chrono::milliseconds(20), remaining));
    }
}

bool SingleInstanceChannel::listen() {
    if (socketPath_.isEmpty()) {
        return false;
    }
    if (!claim()) {
        log().w(QStringLiteral("Another instance holds the instance lock"));
        return false;
    }
    // A repeated call has to stop here: the probe below would reach this process's own server and
    // report it as another instance.
    if (server_ && server_->isListening()) {
        return true;
    }
    {
        // Holding the lock does not prove the socket is unused, and removing the path would cut
        // off a server that still answers there. Hence the probe comes before removeServer.
        QLocalSocket probe;
        probe.connectToServer(socketPath_);
        if (probe.waitForConnected(500)) {
            probe.abort();
            log().w(QStringLiteral("Another instance already listens on the instance channel"));
            return false;
        }
    }
    // Nobody answers: whatever is left at the path is a crashed instance's.
    QLocalServer::removeServer(socketPath_);
    // The server object is kept after a failed listen, so a later attempt reuses it and
    // newConnection stays connected just once. The access option has to be set before listening to
    // take effect.
    if (!server_) {
        server_ = new QLocalServer(this);
        server_->setSocketOptions(QLocalServer::UserAccessOption);
        connect(server_, &QLocalServer::newConnection, this, &SingleInstanceChannel::acceptConnections);
    }
    if (!server_->listen(socketPath_)) {
        log().w(QStringLiteral("Cannot listen on the instance channel"), server_->errorString());
        return false;
    }
    return true;
}

bool SingleInstanceChannel::isListening() const { return server_ && server_->isListening(); }

void SingleInstanceChannel::setMethodHandler(const QString& channel, MethodHandler handler) {
    handlers_.insert(channel, std::move(handler));
}

void SingleInstanceChannel::acceptConnections() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        // Connected before the peer check so that a refused socket is deleted too, since abort()
        // also leads to disconnected.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsThisUser(*socket)) {
            log().w(QStringLiteral("Refused an instance channel connection from another user"));
            socket->abort();
            continue;
        }
        serve(socket);
    }
}

void SingleInstanceChannel::serve(QLocalSocket* socket) {
    // The handler below is copied into the signal connection and also called directly; the shared
    // pointer lets both copies append to the same bytes.
    auto buffer = std::make_shared<QByteArray>();
    // As a child of the socket, the timer goes away with it and cannot fire on a deleted socket.
    auto timeout = new QTimer(socket);
    timeout->setSingleShot(true);
    connect(timeout, &QTimer::timeout, socket, [socket] {
        log().w(QStringLiteral("An instance channel peer sent no request in time"));
        socket->abort();
    });
    timeout->start(requestTimeout);
    auto readRequest = [this, socket, buffer, timeout] {
        // Never more than the cap plus one byte is held: enough to tell an
        // over-long request.
        buffer->append(socket->read(maxRequestBytes + 1 - buffer->size()));
        // A request may arrive in pieces, so the whole buffer is searched each time. With the cap
        // at 65536, a newline at index 65536 still ends an acceptable line, while 65537 bytes
        // without a newline are too many.
        const qsizetype end = buffer->indexOf('\n');
        QByteArray reply;
        if (end >= 0 && end <= maxRequestBytes) {
            reply = answer(buffer->left(end));
        } else if (buffer->size() > maxRequestBytes) {
            log().w(QStringLiteral("Refused an over-long instance channel request"));
            reply = errorLine(QStringLiteral("too_large"), QStringLiteral("The request is too large"));
        } else {
            return;
        }
        timeout->stop();
        // One connection gets one reply: bytes that arrive after it must not start a second
        // answer.
        disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
        socket->write(reply);
        // Closes only after the pending reply has been written, whereas abort() would discard it.
        socket->disconnectFromServer();
    };
    connect(socket, &QLocalSocket::readyRead, this, readRequest);
    // Bytes that arrived before the connection to readyRead may not be announced again, so they
    // are read at once.
    if (socket->bytesAvailable() > 0) {
        readRequest();
    }
}

QByteArray SingleInstanceChannel::answer(const QByteArray& requestLine) {
    // serve already keeps to this limit, but the method can also be called directly.
    if (requestLine.size() > maxRequestBytes) {
        return errorLine(QStringLiteral("too_large"), QStringLiteral("The request is too large"));
    }
    const Json request = parseBoundedJson(requestLine, JsonLimits{.maxBytes = static_cast<std::size_t>(maxRequestBytes), .maxDepth = 16});
    if (!request.is_object() || !request.value("channel", Json()).is_string() ||
        !request.value("method", Json()).is_string()) {
        log().w(QStringLiteral("Refused a malformed instance channel request"));
        return errorLine(QStringLiteral("malformed"), QStringLiteral("The request is not a method call"));
    }
    const QString channel = QString::fromStdString(request["channel"].get<std::string>());
    const QString method = QString::fromStdString(request["method"].get<std::string>());
    const Json arguments = request.value("arguments", Json());
    const auto handler = handlers_.constFind(channel);
    if (handler == handlers_.constEnd()) {
        return errorLine(QStringLiteral("unknown_channel"), QStringLiteral("No handler for this channel"));
    }
    // The signal is sent in addition to the handler call and ahead of it, and only when the
    // channel has a handler.
    if (method == QLatin1String("openUrl") && arguments.is_string()) {
        Q_EMIT linkReceived(QString::fromStdString(arguments.get<std::string>()));
    }
    MethodCallResult result;
    // The caller gets a general failure, while the exception itself goes to the log.
    try {
        result = (*handler)(method, arguments);
    } catch (const std::exception& error) {
        log().e(QStringLiteral("The instance channel handler failed"), error);
        result = MethodCallResult::failure(QStringLiteral("error"), QStringLiteral("The call failed"));
    }
    if (!result.ok()) {
        return errorLine(*result.errorCode, result.errorMessage);
    }
    return line(Json{{"result", result.result}});
}

SingleInstanceChannel::ForwardResult SingleInstanceChannel::forward(const QString& socketPath, const QString& channel,
                                                                    const QString& method, const Json& arguments,
                                                                    std::chrono::milliseconds timeout) {
    ForwardResult forwarded;
    if (socketPath.isEmpty()) {
        return forwarded;
    }
    // One deadline covers connecting and reading together, so a slow connect leaves less time for
    // the answer.
    QDeadlineTimer deadline(timeout);
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
        return forwarded;
    }
    // From here an instance is known to exist, so a timeout or an unreadable answer stays refused;
    // only a successful answer raises it to delivered. claimOrForward relies on this to tell when
    // it may retry.
    forwarded.outcome = Outcome::refused;
    socket.write(line(Json{{"channel", channel.toStdString()}, {"method", method.toStdString()}, {"arguments", arguments}}));
    QByteArray reply;
    while (!reply.contains('\n') && reply.size() <= maxRequestBytes && !deadline.hasExpired()) {
        // Buffered bytes are checked first because waitForReadyRead waits for new data and could
        // sit out the deadline while the answer is already there.
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            break;
        }
        reply.append(socket.read(maxRequestBytes + 1 - reply.size()));
    }
    const qsizetype end = reply.indexOf('\n');
    // A timeout, a peer that closes early and an answer over the cap all end here, and a partial
    // line is dropped.
    if (end < 0) {
        forwarded.answer = MethodCallResult::failure(QStringLiteral("no_answer"),
                                                     QStringLiteral("The running instance did not answer"));
        return forwarded;
    }
    forwarded.answer = parseAnswer(reply.left(end));
    if (forwarded.answer.ok()) {
        forwarded.outcome = Outcome::delivered;
    }
    return forwarded;
}

}  // namespace tressel
