/*
 * Accepts loopback connections, gathers the bytes of a socket until one whole HTTP request is
 * there, records it and lets the script choose what goes back. The bytes gathered so far live in a
 * property of the socket, so connections do not mix. The script runs once per complete request,
 * after the request was recorded, so it can already count itself. Its reply goes out at once or
 * from a timer, and the same routine then writes it, cuts the connection or stays silent.
 */
#include "support/scripted_responder.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

namespace tressel::test {

// The first match wins when a name is repeated. An empty value and a missing header look the same
// here; hasHeader() tells them apart.
QByteArray ScriptedResponder::Request::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

bool ScriptedResponder::Request::hasHeader(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

ScriptedResponder::ScriptedResponder(Script script) : script_(std::move(script)) {
    // Port 0 lets the system choose a free port, which baseUrl() reads back.
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
        }
    });
}

QString ScriptedResponder::baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }

QString ScriptedResponder::apiUrl() const { return baseUrl() + QStringLiteral("/api/v1"); }

// Matches the start of the path, so "/api/v1/a" also counts "/api/v1/ab" and paths with a query.
int ScriptedResponder::count(const QString& pathPrefix) const {
    int n = 0;
    for (const Request& r : requests_) {
        if (r.path.startsWith(pathPrefix)) {
            ++n;
        }
    }
    return n;
}

void ScriptedResponder::serve(QTcpSocket* socket) {
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    socket->setProperty("buffer", buffer);
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        return;
    }
    Request request;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.path = QString::fromUtf8(first.value(1));
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0) {
            const QByteArray name = lines[i].left(colon).trimmed();
            const QByteArray value = lines[i].mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
                length = value.toLongLong();
            }
        }
    }
    // With the blank line found at 50 and a length of 10, the request is whole at 50 + 4 + 10 = 64
    // bytes; until then the next readyRead goes on from the saved buffer.
    if (buffer.size() < headerEnd + 4 + length) {
        return;
    }
    request.body = buffer.mid(headerEnd + 4, length);
    socket->setProperty("buffer", QByteArray());
    requests_.append(request);

    const Response response = script_(request);
    if (response.delayMs > 0) {
        // The socket may be gone when the timer fires, so the pointer is checked; `this` as the
        // context drops the call when the responder itself goes.
        QPointer<QTcpSocket> later(socket);
        QTimer::singleShot(response.delayMs, this, [later, response] {
            if (later) {
                answer(later, response);
            }
        });
        return;
    }
    answer(socket, response);
}

void ScriptedResponder::answer(QTcpSocket* socket, const Response& response) {
    switch (response.kind) {
    case Response::Kind::silent:
        return;
    case Response::Kind::drop:
        socket->abort();
        return;
    case Response::Kind::reset: {
        // Lingering for no time makes the close a reset.
        const linger now{1, 0};
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        socket->abort();
        return;
    }
    case Response::Kind::answer:
        break;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " Scripted\r\n";
    out += "Content-Type: " + response.contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    if (!response.location.isEmpty()) {
        out += "Location: " + response.location + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    out += response.body;
    socket->write(out);
    // Closes only once the pending bytes are written, where abort() would discard them.
    socket->disconnectFromHost();
}

}  // namespace tressel::test
