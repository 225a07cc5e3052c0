#pragma once

// The listening socket in front of the HTTP server. It reads the head of
// every request as it arrives and refuses, before the body is read, a
// request whose declared body is larger than its route allows (413), a
// request head that is too large (431) or a body without a declared length
// (411). A refused connection is answered and closed; the HTTP server never
// sees its bytes.
#include <QByteArray>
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

    RequestGate(BodyLimit limit, RefusalLog log, QObject* parent = nullptr);

    // Call once the HTTP server was bound to this gate.
    void attach();

protected:
    void incomingConnection(qintptr handle) override;

private:
    struct Watch;

    BodyLimit limit_;
    RefusalLog log_;
    std::vector<std::pair<QTcpSocket*, std::shared_ptr<Watch>>> handedOver_;
};

}  // namespace tressel::server
