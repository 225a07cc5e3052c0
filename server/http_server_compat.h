#pragma once

// What differs between the Qt HTTP server of Qt 6.4 to 6.7 and that of 6.8
// on, in one place; the server's behaviour is the same on both.
#include <QByteArray>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QtGlobal>

#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
#include <QHttpHeaders>
#include <QHttpServerWebSocketUpgradeResponse>
#endif

#include <utility>

namespace tressel::server {

// The responder a route handler or the missing handler takes: by reference
// since 6.8, as an rvalue before.
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
using RouteResponder = QHttpServerResponder&;
#else
using RouteResponder = QHttpServerResponder&&;
#endif

inline void addHeader(QHttpServerResponse& response, const QByteArray& name, const QByteArray& value) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    QHttpHeaders headers = response.headers();
    headers.append(name, value);
    response.setHeaders(std::move(headers));
#else
    response.addHeader(name, value);
#endif
}

inline void sendResponse(const QHttpServerResponse& response, QHttpServerResponder& responder) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    responder.sendResponse(response);
#else
    response.write(std::move(responder));
#endif
}

// `inspect(request, response)` sees every response a route made, after the
// route; it does not change it.
template <typename Inspect>
void afterEachRequest(QHttpServer& server, Inspect inspect) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    server.addAfterRequestHandler(&server, [inspect = std::move(inspect)](const QHttpServerRequest& request,
                                                                          QHttpServerResponse& response) {
        inspect(request, std::as_const(response));
    });
#else
    server.afterRequest([inspect = std::move(inspect)](QHttpServerResponse&& response, const QHttpServerRequest& request) {
        inspect(request, std::as_const(response));
        return std::move(response);
    });
#endif
}

// `answer(request, responder)` answers a request no route takes.
template <typename Answer>
void setMissingHandler(QHttpServer& server, Answer answer) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    server.setMissingHandler(&server, [answer = std::move(answer)](const QHttpServerRequest& request,
                                                                   QHttpServerResponder& responder) {
        answer(request, responder);
    });
#else
    server.setMissingHandler([answer = std::move(answer)](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
        answer(request, responder);
    });
#endif
}

// A WebSocket upgrade request for which `accepts(request)` holds becomes a
// WebSocket connection. Since 6.8 the server asks its upgrade verifiers before
// any route, and an upgrade no verifier accepts gets the missing handler.
// Before 6.8 it upgrades a request a route takes and writes nothing to, so the
// route for the same path must stay silent for an upgrade (it does there).
template <typename Accepts>
void acceptWebSocketUpgrades(QHttpServer& server, Accepts accepts) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    server.addWebSocketUpgradeVerifier(&server, [accepts = std::move(accepts)](const QHttpServerRequest& request) {
        return accepts(request) ? QHttpServerWebSocketUpgradeResponse::accept()
                                : QHttpServerWebSocketUpgradeResponse::passToNext();
    });
#else
    Q_UNUSED(server);
    Q_UNUSED(accepts);
#endif
}

}  // namespace tressel::server
