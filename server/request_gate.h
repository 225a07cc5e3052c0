#pragma once

// The listening socket in front of the HTTP server. It reads the head of
// every request as it arrives and refuses, before the body is read, a
// request whose declared body is larger than its route allows (413), a
// request head that is too large (431), a body without a declared length
// (411), and a head whose length is unclear (a folded line, Content-Length
// twice or not plain digits: 400). A refused connection is answered and
// closed; the HTTP server never sees its bytes, and what the client still
// sends is dropped as it arrives.
//
// It also bounds what peers can hold: a connection must complete each
// request (and, between requests, send the next) within the request time or
// is closed; connections are capped per peer address and in all; and the
// bodies declared by requests in progress are capped together, so that the
// memory the server holds for requests stays bounded whatever clients send.
// A connection over a cap is answered 503 and closed. A websocket, once
// upgraded, is left to its own protocol.
#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QTcpServer>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QTcpSocket;

namespace tressel::server {

class RequestGate : public QTcpServer {
public:
    // The largest body a route (method and path) accepts.
    using BodyLimit = std::function<qint64(const QByteArray& method, const QByteArray& path)>;
    // Told of every refusal: method, path (empty when unknown) and status.
    using RefusalLog = std::function<void(const QByteArray& method, const QByteArray& path, int status)>;

    static constexpr qint64 kHeadLimit = 64 << 10;

    struct Bounds {
        qint64 largestBody = 1 << 20;  // the largest any route accepts
        qint64 requestSeconds = 30;
        int connectionsPerAddress = 64;
        int connections = 512;
        qint64 bufferedBodyBytes = 64LL << 20;
    };

    RequestGate(BodyLimit limit, RefusalLog log, Bounds bounds, QObject* parent = nullptr);

    // Call once the HTTP server was bound to this gate.
    void attach();

protected:
    void incomingConnection(qintptr handle) override;

private:
    struct Watch;
    struct Head;

    static Head readHead(QByteArrayView text);
    std::shared_ptr<Watch> admit(QTcpSocket* socket);
    void startDeadline(QTcpSocket* socket, const std::shared_ptr<Watch>& watch);
    void scan(QTcpSocket* socket, Watch& watch);
    bool beginRequest(QTcpSocket* socket, Watch& watch, const Head& head);
    void refuse(QTcpSocket* socket, Watch& watch, int status, const QByteArray& method, const QByteArray& path,
                const QByteArray& message);
    void turnAway(QTcpSocket* socket, const QByteArray& why);
    void release(Watch& watch);

    BodyLimit limit_;
    RefusalLog log_;
    Bounds bounds_;
    int open_ = 0;
    QHash<QByteArray, int> openByAddress_;
    qint64 reserved_ = 0;  // body bytes declared by requests in progress
    std::vector<std::pair<QTcpSocket*, std::shared_ptr<Watch>>> handedOver_;
};

}  // namespace tressel::server
