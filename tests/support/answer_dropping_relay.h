#pragma once

// A relay on a free loopback port in front of a real server, for answers lost
// on the way back. Each request goes on to the server on a connection of its
// own, and each answer ends its client's connection; what the test's rule
// says of a request decides what the client gets: the
// server's answer, a cut connection after the server has answered (the work
// done, only its answer lost), or a cut connection before the server saw it.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QTcpServer>

#include <functional>

class QTcpSocket;

namespace tressel::test {

class AnswerDroppingRelay : public QObject {
public:
    enum class Fate { pass, dropAnswer, dropRequest };
    struct Seen {
        QByteArray method;
        QString path;  // with its query
        QByteArray body;
        Fate fate = Fate::pass;
    };
    // Given a request and how many requests with its method and path came
    // before it, its fate.
    using Rule = std::function<Fate(const Seen& request, int earlier)>;

    AnswerDroppingRelay(quint16 serverPort, Rule rule);

    QString baseUrl() const;  // "http://127.0.0.1:<port>"
    QString apiUrl() const;   // baseUrl() + "/api/v1"
    const QList<Seen>& requests() const { return requests_; }
    // How many requests came as "<METHOD> <path>" (path with the API prefix).
    int count(const QString& methodAndPath) const;

private:
    struct Connection;
    void next(Connection* connection);

    QTcpServer listener_;
    quint16 serverPort_;
    Rule rule_;
    QList<Seen> requests_;
};

}  // namespace tressel::test
