#pragma once

// One answer of the server as the client reads it.
#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

class QNetworkReply;

namespace tressel {

struct HttpReply {
    // The HTTP status; 0 when no complete answer arrived.
    int status = 0;
    // The body as text, decoded with the character set the reply declares
    // (UTF-8 for JSON and Latin-1 for anything else when it declares none).
    QString body;
    // Set when no complete answer arrived (transport failure, time-out).
    std::optional<QString> failure;
    // The "Retry-After" header, as sent.
    QByteArray retryAfter;
    // No answer came within the call's time-out (`failure` says so in words).
    bool timedOut = false;
    // The connection failed or closed before an answer came: refused, reset
    // or closed by the peer, host or network unreachable, host not found
    // (`failure` says so in words). Not a refused redirect, a failed TLS
    // handshake or an answer cut off for its size.
    bool connectionLost = false;

    bool answered() const { return !failure.has_value(); }
    // No answer came at all: the call may simply be made again.
    bool unanswered() const { return timedOut || connectionLost; }

    // The largest body a client reads: an answer that grows past it is cut
    // off while it arrives and fails the call. JSON bodies are read within it
    // (with depth and value caps, foundation/bounded_json.h).
    static constexpr qint64 kMaxBodyBytes = 64LL << 20;

    // Aborts `reply` once more than kMaxBodyBytes have arrived and sets
    // `tooLarge`; `tooLarge` must outlive the reply.
    static void capBody(QNetworkReply* reply, bool& tooLarge);
    static QString tooLargeFailure();
    // "The server did not answer within 2 minutes. Try again."
    static QString noAnswerText(std::chrono::milliseconds timeout);
    // "The server could not be reached or the connection closed before it
    // answered (Connection refused). Try again."
    static QString connectionLostText(const QString& detail);
    // Whether the network layer's error says the connection failed or
    // closed before an answer (see `connectionLost`).
    static bool isConnectionLost(int networkError);
    // Whether `text` (a failure as shown, possibly quoted inside a longer
    // message, with or without its "Exception: " words) holds the words this
    // client gives a call that got no answer: none within its time-out
    // (`noAnswerText`), or a connection that failed or closed before the
    // answer (`connectionLostText`). Such a call may simply be made again;
    // an answer refused for its size or a failed TLS handshake is not one.
    // Where the reply itself is at hand, `unanswered()` says it.
    static bool isUnansweredText(const QString& text);

    // The body parsed as JSON; none when it does not parse.
    std::optional<nlohmann::ordered_json> json() const;
    // The body parsed as JSON; throws std::runtime_error with the parser's
    // message when it does not parse.
    nlohmann::ordered_json requireJson() const;
    // The body when it is a JSON object.
    std::optional<nlohmann::ordered_json> jsonObject() const;

    // Waits for `reply` to finish and reads it: aborted once its body passes
    // kMaxBodyBytes, or after `timeout` when that is above zero. Takes
    // `reply` over and deletes it later.
    static QCoro::Task<HttpReply> receive(QNetworkReply* reply, std::chrono::milliseconds timeout);

    // Decodes a reply body by its "Content-Type" header.
    static QString decodeBody(const QByteArray& bytes, const QByteArray& contentType);
};

}  // namespace tressel
