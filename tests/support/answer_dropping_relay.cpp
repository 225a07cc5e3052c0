#include "support/answer_dropping_relay.h"

#include <QPointer>
#include <QTcpSocket>

namespace tressel::test {

namespace {

// The end of a message's head and the length its "Content-Length" gives;
// -1 while the head is incomplete.
qsizetype headEnd(const QByteArray& bytes, qsizetype& length) {
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    if (end < 0) {
        return -1;
    }
    length = 0;
    for (const QByteArray& line : bytes.left(end).split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare("Content-Length", Qt::CaseInsensitive) == 0) {
            length = line.mid(colon + 1).trimmed().toLongLong();
        }
    }
    return end + 4;
}

// A message (a request or an answer) with "Connection: close" in place of
// the sender's choice.
QByteArray closingMessage(const QByteArray& head, const QByteArray& body) {
    QList<QByteArray> lines = head.trimmed().split('\n');
    QByteArray out = lines.takeFirst().trimmed() + "\r\n";
    for (const QByteArray& line : lines) {
        if (!line.trimmed().toLower().startsWith("connection:")) {
            out += line.trimmed() + "\r\n";
        }
    }
    return out + "Connection: close\r\n\r\n" + body;
}

// The server's answer with "Connection: close" in its head.
QByteArray closingAnswer(const QByteArray& answer) {
    qsizetype length = 0;
    const qsizetype end = headEnd(answer, length);
    if (end < 0) {
        return answer;
    }
    return closingMessage(answer.left(end), answer.mid(end));
}

}  // namespace

struct AnswerDroppingRelay::Connection {
    QPointer<QTcpSocket> client;
    QByteArray buffer;
    bool busy = false;
};

AnswerDroppingRelay::AnswerDroppingRelay(quint16 serverPort, Rule rule) : serverPort_(serverPort), rule_(std::move(rule)) {
    listener_.listen(QHostAddress::LocalHost, 0);
    connect(&listener_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = listener_.nextPendingConnection()) {
            socket->setParent(this);
            auto* connection = new Connection{socket, {}, false};
            connect(socket, &QObject::destroyed, this, [connection] { delete connection; });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, this, [this, connection] {
                connection->buffer += connection->client->readAll();
                next(connection);
            });
        }
    });
}

QString AnswerDroppingRelay::baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(listener_.serverPort()); }

QString AnswerDroppingRelay::apiUrl() const { return baseUrl() + QStringLiteral("/api/v1"); }

int AnswerDroppingRelay::count(const QString& methodAndPath) const {
    int n = 0;
    for (const Seen& seen : requests_) {
        n += QString::fromLatin1(seen.method) + QLatin1Char(' ') + seen.path == methodAndPath ? 1 : 0;
    }
    return n;
}

void AnswerDroppingRelay::next(Connection* connection) {
    qsizetype length = 0;
    const qsizetype end = connection->busy ? -1 : headEnd(connection->buffer, length);
    if (end < 0 || connection->buffer.size() < end + length) {
        return;
    }
    const QByteArray head = connection->buffer.left(end);
    const QByteArray body = connection->buffer.mid(end, length);
    connection->buffer.remove(0, end + length);
    const QList<QByteArray> first = head.left(head.indexOf('\r')).split(' ');
    Seen seen{first.value(0), QString::fromUtf8(first.value(1)), body, Fate::pass};
    int earlier = 0;
    for (const Seen& before : requests_) {
        earlier += before.method == seen.method && before.path == seen.path ? 1 : 0;
    }
    seen.fate = rule_ ? rule_(seen, earlier) : Fate::pass;
    requests_.append(seen);
    QTcpSocket* client = connection->client;
    if (seen.fate == Fate::dropRequest) {
        client->abort();
        return;
    }
    connection->busy = true;
    auto* server = new QTcpSocket(client);
    auto answer = std::make_shared<QByteArray>();
    const bool drop = seen.fate == Fate::dropAnswer;
    const auto finish = [this, connection, server, answer, drop] {
        if (!server->property("done").toBool()) {
            server->setProperty("done", true);
            server->deleteLater();
            QTcpSocket* to = connection->client;
            if (drop) {
                to->abort();
                return;
            }
            // One answer per client connection, said so in its head: a
            // client never sends a later request on a connection the relay
            // may cut, nor waits on one the relay left open.
            to->write(closingAnswer(*answer));
            to->disconnectFromHost();
        }
    };
    connect(server, &QTcpSocket::connected, server, [server, request = closingMessage(head, body)] { server->write(request); });
    connect(server, &QTcpSocket::readyRead, server, [server, answer, finish] {
        *answer += server->readAll();
        qsizetype bodyLength = 0;
        const qsizetype answerHead = headEnd(*answer, bodyLength);
        if (answerHead >= 0 && answer->size() >= answerHead + bodyLength) {
            finish();
        }
    });
    // Delivered while the client's socket lives: when it goes first, its
    // child `server` closes inside its destruction, after the connection's
    // record was deleted, and must not answer onto it.
    connect(server, &QTcpSocket::disconnected, client, finish);
    server->connectToHost(QHostAddress::LocalHost, serverPort_);
}

}  // namespace tressel::test
