#include "request_gate.h"

#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

#include <memory>

namespace tressel::server {

// What the gate knows of one connection.
struct RequestGate::Watch {
    QByteArray head;        // the head of the request being received
    qint64 bodyLeft = 0;    // body bytes still to come for the current request
    qint64 scanned = 0;     // bytes at the front of the socket's buffer already looked at
    bool refused = false;
};

namespace {

// How long a refused connection is drained before it is closed.
constexpr int kLingerMilliseconds = 5000;

QByteArray headerValue(const QList<QByteArray>& lines, const QByteArray& name) {
    for (const QByteArray& line : lines) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
            return line.mid(colon + 1).trimmed();
        }
    }
    return {};
}

QByteArray statusText(int status) {
    switch (status) {
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Bad Request";
    }
}

}  // namespace

RequestGate::RequestGate(BodyLimit limit, RefusalLog log, QObject* parent)
    : QTcpServer(parent), limit_(std::move(limit)), log_(std::move(log)) {}

void RequestGate::attach() {
    // Connected after the HTTP server's own handler: by now it has connected
    // its reader to each new socket, so this one runs after it.
    connect(this, &QTcpServer::newConnection, this, [this] {
        for (const auto& [socket, watch] : handedOver_) {
            connect(socket, &QTcpSocket::readyRead, socket, [socket = socket, watch = watch] { watch->scanned = socket->bytesAvailable(); });
        }
        handedOver_.clear();
    });
}

void RequestGate::incomingConnection(qintptr handle) {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    auto watch = std::make_shared<Watch>();

    const auto refuse = [this, socket, watch](int status, const QByteArray& method, const QByteArray& path,
                                              const QByteArray& message) {
        watch->refused = true;
        const QByteArray body = "{\"error\":\"" + message + "\"}";
        socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + statusText(status) +
                      "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        socket->readAll();  // the HTTP server never sees the refused request
        // A lingering close: the answer is sent and the sending side shut,
        // while whatever the client still sends is read and dropped, so that
        // closing with unread data does not reset the connection before the
        // client has read the answer. The client closes, or time runs out.
        const auto shutWhenSent = [socket] {
            if (socket->bytesToWrite() == 0 && socket->state() == QAbstractSocket::ConnectedState) {
                ::shutdown(static_cast<int>(socket->socketDescriptor()), SHUT_WR);
            }
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, shutWhenSent);
        socket->flush();
        shutWhenSent();
        QTimer::singleShot(kLingerMilliseconds, socket, [socket] { socket->abort(); });
        if (log_) {
            log_(method, path, status);
        }
    };

    // Runs before the HTTP server reads: looks at the bytes that arrived since.
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, watch, refuse] {
        if (watch->refused) {
            socket->readAll();
            return;
        }
        const QByteArray buffered = socket->peek(socket->bytesAvailable());
        QByteArrayView fresh = QByteArrayView(buffered).sliced(std::min<qsizetype>(watch->scanned, buffered.size()));
        watch->scanned = buffered.size();
        while (!fresh.isEmpty()) {
            if (watch->bodyLeft > 0) {
                const qsizetype take = static_cast<qsizetype>(std::min<qint64>(watch->bodyLeft, fresh.size()));
                watch->bodyLeft -= take;
                fresh = fresh.sliced(take);
                continue;
            }
            const qsizetype before = watch->head.size();
            watch->head.append(fresh.first(std::min<qsizetype>(fresh.size(), kHeadLimit + 4 - before)));
            const qsizetype end = watch->head.indexOf("\r\n\r\n");
            if (end < 0) {
                if (watch->head.size() > kHeadLimit) {
                    refuse(431, {}, {}, "The request head is too large");
                    return;
                }
                return;  // the rest of the head comes later
            }
            fresh = fresh.sliced(end + 4 - before);
            const QList<QByteArray> lines = watch->head.left(end).split('\n');
            watch->head.clear();
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            const QByteArray method = requestLine.value(0);
            QByteArray path = requestLine.value(1);
            path = path.left(path.indexOf('?') < 0 ? path.size() : path.indexOf('?'));
            if (!headerValue(lines, "Transfer-Encoding").isEmpty()) {
                refuse(411, method, path, "The request body needs a declared length");
                return;
            }
            const QByteArray lengthText = headerValue(lines, "Content-Length");
            bool ok = true;
            const qint64 length = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&ok);
            if (!ok || length < 0) {
                refuse(400, method, path, "The request's Content-Length is not a number");
                return;
            }
            const qint64 limit = limit_(method, path);
            if (length > limit) {
                refuse(413, method, path,
                       "The request body is larger than " + QByteArray::number(limit / 1024) + " KiB");
                return;
            }
            watch->bodyLeft = length;
        }
    });
    addPendingConnection(socket);
    handedOver_.emplace_back(socket, watch);
}

}  // namespace tressel::server
