#pragma once

// A small HTTP responder on a free loopback port that answers each request
// as a test scripts it: for replies a real server would never give (an HTML
// 502, a plain-text 500, a dropped connection, no answer at all).
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QTcpServer>

#include <functional>

namespace tressel::test {

class ScriptedResponder : public QObject {
public:
    struct Request {
        QByteArray method;
        QString path;  // with its query
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        QByteArray header(const QByteArray& name) const;  // case-insensitive; empty when absent
        bool hasHeader(const QByteArray& name) const;
    };
    struct Response {
        enum class Kind { answer, drop, reset, silent };
        Kind kind = Kind::answer;
        int status = 200;
        QByteArray contentType = "application/json";
        QByteArray body = "{}";
        int delayMs = 0;  // the answer goes out this long after the request arrived
        QByteArray location;  // a "Location" header when not empty

        static Response json(int status, const QByteArray& body) {
            return {Kind::answer, status, "application/json", body, 0, {}};
        }
        static Response text(int status, const QByteArray& type, const QByteArray& body) {
            return {Kind::answer, status, type, body, 0, {}};
        }
        static Response dropConnection() { return {Kind::drop, 0, {}, {}, 0, {}}; }
        // The connection reset (a TCP reset, not an orderly close).
        static Response resetConnection() { return {Kind::reset, 0, {}, {}, 0, {}}; }
        static Response neverAnswer() { return {Kind::silent, 0, {}, {}, 0, {}}; }
        // `response`, sent only after `ms` milliseconds.
        static Response after(int ms, Response response) {
            response.delayMs = ms;
            return response;
        }
    };
    using Script = std::function<Response(const Request&)>;

    explicit ScriptedResponder(Script script);

    QString baseUrl() const;  // "http://127.0.0.1:<port>"
    QString apiUrl() const;   // baseUrl() + "/api/v1"
    const QList<Request>& requests() const { return requests_; }
    int count(const QString& pathPrefix) const;

private:
    void serve(QTcpSocket* socket);
    static void answer(QTcpSocket* socket, const Response& response);

    QTcpServer server_;
    Script script_;
    QList<Request> requests_;
};

}  // namespace tressel::test
