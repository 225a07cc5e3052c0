#include "request_gate.h"

#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

#include <memory>
#include <optional>

namespace tressel::server {

// What the gate knows of one connection.
struct RequestGate::Watch {
    QByteArray address;     // the peer's address, as counted
    bool counted = false;   // counted among the open connections
    QByteArray head;        // the head of the request being received
    qint64 bodyLeft = 0;    // body bytes still to come for the current request
    qint64 reserved = 0;    // body bytes of the current request counted against the common cap
    qint64 scanned = 0;     // bytes at the front of the socket's buffer already looked at
    bool refused = false;
    bool upgraded = false;  // a websocket now: no longer HTTP
    QTimer* deadline = nullptr;
};

namespace {

// How long a refused connection is drained before it is closed.
constexpr int kLingerMilliseconds = 5000;
// The socket's read buffer holds one whole request (the HTTP server reads a
// request as one piece), and not much more.
constexpr qint64 kBufferSlack = 64 << 10;

QByteArray statusText(int status) {
    switch (status) {
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Bad Request";
    }
}

QByteArray answer(int status, const QByteArray& message) {
    const QByteArray body = "{\"error\":\"" + message + "\"}";
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + statusText(status) +
           "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// The head's fields as name (lower case) and value; a folded line (one that
// begins with a space or tab) gives nothing: its meaning differs between readers.
std::optional<std::vector<std::pair<QByteArray, QByteArray>>> headerFields(const QList<QByteArray>& lines) {
    std::vector<std::pair<QByteArray, QByteArray>> fields;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        if (line.startsWith(' ') || line.startsWith('\t')) {
            return std::nullopt;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) {
            fields.emplace_back(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
        }
    }
    return fields;
}

// A carriage return anywhere but just before a line feed: readers differ on
// whether it ends a line, so a head holding one has no single meaning.
bool hasBareCarriageReturn(QByteArrayView head) {
    for (qsizetype i = head.indexOf('\r'); i >= 0; i = head.indexOf('\r', i + 1)) {
        if (i + 1 >= head.size() || head[i + 1] != '\n') {
            return true;
        }
    }
    return false;
}

// Plain decimal digits only, few enough for any length.
std::optional<qint64> contentLength(const QByteArray& text) {
    if (text.isEmpty() || text.size() > 18) {
        return std::nullopt;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    return text.toLongLong();
}

}  // namespace

RequestGate::RequestGate(BodyLimit limit, RefusalLog log, Bounds bounds, QObject* parent)
    : QTcpServer(parent), limit_(std::move(limit)), log_(std::move(log)), bounds_(bounds) {}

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

void RequestGate::release(Watch& watch) {
    reserved_ -= watch.reserved;
    watch.reserved = 0;
    if (watch.counted) {
        watch.counted = false;
        --open_;
        if (--openByAddress_[watch.address] <= 0) {
            openByAddress_.remove(watch.address);
        }
    }
}

// A connection over a cap: answered and closed, never read.
void RequestGate::turnAway(QTcpSocket* socket, const QByteArray& why) {
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
    socket->write(answer(503, why));
    socket->disconnectFromHost();
    QTimer::singleShot(kLingerMilliseconds, socket, [socket] { socket->abort(); });
    if (log_) {
        log_({}, {}, 503);
    }
}

// What a complete request head asks for, or why it is refused.
struct RequestGate::Head {
    QByteArray method;
    QByteArray path;  // without its query
    qint64 length = 0;
    bool upgrade = false;
    int refusal = 0;  // the status it is refused with; 0 when it is not
    QByteArray why;
};

// Reads a head (the blank line that ends it included). The first fault in the
// order a reader meets it decides the refusal.
RequestGate::Head RequestGate::readHead(QByteArrayView text) {
    Head head;
    const auto refused = [](Head reading, int status, const QByteArray& why) {
        reading.refusal = status;
        reading.why = why;
        return reading;
    };
    if (hasBareCarriageReturn(text)) {
        // Not logged by method and path: they may hold the stray return.
        return refused(head, 400, "The request head has a carriage return that does not end a line");
    }
    const QList<QByteArray> lines = text.first(text.size() - 4).toByteArray().split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    head.method = requestLine.value(0);
    const QByteArray target = requestLine.value(1);
    head.path = target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?'));
    const auto fields = headerFields(lines);
    if (!fields) {
        return refused(head, 400, "The request head has a folded line");
    }
    std::optional<QByteArray> lengthText;
    // A websocket only as the notification socket's handshake asks
    // for one: GET on its path, "Connection: Upgrade", a key.
    bool upgradeHeader = false;
    bool connectionUpgrade = false;
    bool key = false;
    for (const auto& [name, value] : *fields) {
        if (name == "transfer-encoding") {
            return refused(head, 411, "The request body needs a declared length");
        }
        if (name == "content-length") {
            if (lengthText) {
                return refused(head, 400, "The request declares its Content-Length more than once");
            }
            lengthText = value;
        }
        if (name == "upgrade" && value.compare("websocket", Qt::CaseInsensitive) == 0) {
            upgradeHeader = true;
        }
        if (name == "connection" && value.toLower().contains("upgrade")) {
            connectionUpgrade = true;
        }
        if (name == "sec-websocket-key" && !value.isEmpty()) {
            key = true;
        }
    }
    head.upgrade = upgradeHeader && connectionUpgrade && key && head.method == "GET" &&
                   head.path == QByteArrayLiteral("/ws/notifications");
    const std::optional<qint64> length = lengthText ? contentLength(*lengthText) : std::optional<qint64>(0);
    if (!length) {
        return refused(head, 400, "The request's Content-Length is not a number");
    }
    head.length = *length;
    return head;
}

// Counts a new connection, or turns it away when it is over a cap (null then).
std::shared_ptr<RequestGate::Watch> RequestGate::admit(QTcpSocket* socket) {
    const QByteArray address = socket->peerAddress().toString().toLatin1();
    if (open_ >= bounds_.connections) {
        turnAway(socket, "The server has too many connections open; try again in a moment");
        return nullptr;
    }
    if (openByAddress_.value(address) >= bounds_.connectionsPerAddress) {
        turnAway(socket, "Too many connections from your address; close some and try again");
        return nullptr;
    }
    auto watch = std::make_shared<Watch>();
    watch->address = address;
    watch->counted = true;
    ++open_;
    ++openByAddress_[address];
    socket->setReadBufferSize(RequestGate::kHeadLimit + bounds_.largestBody + kBufferSlack);
    const auto closed = [this, watch] { release(*watch); };
    connect(socket, &QTcpSocket::disconnected, this, closed);
    connect(socket, &QObject::destroyed, this, closed);
    return watch;
}

// Each request, and the wait for the next, must end within the request time.
void RequestGate::startDeadline(QTcpSocket* socket, const std::shared_ptr<Watch>& watch) {
    watch->deadline = new QTimer(socket);
    watch->deadline->setSingleShot(true);
    watch->deadline->setInterval(std::chrono::seconds(bounds_.requestSeconds));
    connect(watch->deadline, &QTimer::timeout, socket, [socket, watch] {
        if (!watch->upgraded) {
            socket->abort();
        }
    });
    watch->deadline->start();
}

void RequestGate::refuse(QTcpSocket* socket, Watch& watch, int status, const QByteArray& method,
                         const QByteArray& path, const QByteArray& message) {
    watch.refused = true;
    watch.deadline->stop();
    reserved_ -= watch.reserved;
    watch.reserved = 0;
    socket->write(answer(status, message));
    // The HTTP server never sees the refused request: its reader is taken
    // off the socket, and whatever it had begun to hold is let go, so
    // what the client still sends is dropped as it comes.
    disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
    if (socket->isTransactionStarted()) {
        socket->rollbackTransaction();
    }
    socket->readAll();
    connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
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
}

// Takes up the request a complete head begins; false when the connection is
// no longer read as HTTP (the request was refused, or it became a websocket).
bool RequestGate::beginRequest(QTcpSocket* socket, Watch& watch, const Head& head) {
    if (head.refusal != 0) {
        refuse(socket, watch, head.refusal, head.method, head.path, head.why);
        return false;
    }
    const qint64 limit = limit_(head.method, head.path);
    if (head.length > limit) {
        refuse(socket, watch, 413, head.method, head.path,
               "The request body is larger than " + QByteArray::number(limit / 1024) + " KiB");
        return false;
    }
    if (reserved_ + head.length > bounds_.bufferedBodyBytes) {
        refuse(socket, watch, 503, head.method, head.path,
               "The server is busy receiving other requests; try again in a moment");
        return false;
    }
    if (head.upgrade && head.length == 0) {
        // A websocket from here on; its own protocol bounds its frames.
        watch.upgraded = true;
        watch.deadline->stop();
        return false;
    }
    watch.bodyLeft = head.length;
    watch.reserved = head.length;
    reserved_ += head.length;
    if (head.length == 0) {
        watch.reserved = 0;
        watch.deadline->start();
    }
    return true;
}

// Runs before the HTTP server reads: looks at the bytes that arrived since.
void RequestGate::scan(QTcpSocket* socket, Watch& watch) {
    if (watch.upgraded) {
        return;
    }
    const QByteArray buffered = socket->peek(socket->bytesAvailable());
    QByteArrayView fresh = QByteArrayView(buffered).sliced(std::min<qsizetype>(watch.scanned, buffered.size()));
    watch.scanned = buffered.size();
    while (!fresh.isEmpty()) {
        if (watch.bodyLeft > 0) {
            const qsizetype take = static_cast<qsizetype>(std::min<qint64>(watch.bodyLeft, fresh.size()));
            watch.bodyLeft -= take;
            fresh = fresh.sliced(take);
            if (watch.bodyLeft == 0) {
                // The request is whole: the HTTP server reads and answers it now.
                reserved_ -= watch.reserved;
                watch.reserved = 0;
                watch.deadline->start();
            }
            continue;
        }
        const qsizetype before = watch.head.size();
        watch.head.append(fresh.first(std::min<qsizetype>(fresh.size(), kHeadLimit + 4 - before)));
        const qsizetype end = watch.head.indexOf("\r\n\r\n");
        if (end < 0) {
            if (watch.head.size() > kHeadLimit) {
                refuse(socket, watch, 431, {}, {}, "The request head is too large");
            }
            return;  // the rest of the head comes later
        }
        fresh = fresh.sliced(end + 4 - before);
        const Head head = readHead(QByteArrayView(watch.head).first(end + 4));
        watch.head.clear();
        if (!beginRequest(socket, watch, head)) {
            return;
        }
    }
}

void RequestGate::incomingConnection(qintptr handle) {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    const std::shared_ptr<Watch> watch = admit(socket);
    if (!watch) {
        return;
    }
    startDeadline(socket, watch);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, watch] { scan(socket, *watch); });
    addPendingConnection(socket);
    handedOver_.emplace_back(socket, watch);
}

}  // namespace tressel::server
