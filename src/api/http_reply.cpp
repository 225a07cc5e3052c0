/*
 * Waits for a network reply to end and turns it into a value that holds either a status with a
 * decoded body or a failure text. The size cap and the timer both end a transfer by setting a flag
 * and aborting, and receive reads those flags before the error code, because an abort shows up as
 * an error too. The JSON readers parse the kept body anew on each call. The failure texts and the
 * test that recognises them share the same word constants, so they cannot drift apart.
 */
#include "api/http_reply.h"

#include "foundation/bounded_json.h"

#include <QByteArrayList>
#include <QNetworkReply>
#include <QStringDecoder>
#include <QTimer>

#include <qcoro/qcoronetworkreply.h>

#include <memory>
#include <stdexcept>

namespace tressel {

namespace {

// What a server answer may hold: far more than any real answer.
const JsonLimits kReplyJsonLimits{.maxBytes = std::size_t(HttpReply::kMaxBodyBytes)};

// Deletion waits for the event loop, because a reply must not be destroyed while one of its own
// signals is being delivered.
struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

}  // namespace

// Takes ownership of the reply. A timeout of zero or less means no limit. The lambdas write to
// flags in the coroutine's frame, which lives on while it is suspended.
QCoro::Task<HttpReply> HttpReply::receive(QNetworkReply* raw, std::chrono::milliseconds timeout) {
    std::unique_ptr<QNetworkReply, DeleteLater> guard(raw);
    bool timedOut = false;
    bool tooLarge = false;
    // Connected before the wait, so an oversized body is cut off while it arrives.
    capBody(raw, tooLarge);
    QTimer timer;
    timer.setSingleShot(true);
    if (timeout.count() > 0) {
        QObject::connect(&timer, &QTimer::timeout, raw, [&timedOut, raw] {
            timedOut = true;
            raw->abort();
        });
        timer.start(timeout);
    }
    // A reply that has already finished will not signal again, so it is not waited for.
    if (!raw->isFinished()) {
        co_await qCoro(raw).waitForFinished();
    }
    timer.stop();

    HttpReply out;
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int error = static_cast<int>(raw->error());
    // The flags go first: abort() reports OperationCanceledError, which would otherwise end in the
    // general failure below and lose the real cause.
    if (tooLarge) {
        out.failure = tooLargeFailure();
    } else if (timedOut) {
        out.failure = noAnswerText(timeout);
        out.timedOut = true;
    } else if (isConnectionLost(error)) {
        // Told by the error's kind. For a request sent at most once whose
        // connection dropped, the network layer's words name no connection.
        const QString detail = error == QNetworkReply::ContentReSendError ? QStringLiteral("Connection closed")
                                                                          : raw->errorString();
        out.failure = connectionLostText(detail);
        out.connectionLost = true;
    } else if (!status.isValid() || (error > 0 && error < 200)) {
        // Codes 1 to 199 are network and proxy errors; without a status there was no HTTP answer
        // to report.
        out.failure = QStringLiteral("ClientException: ") + raw->errorString();
    } else {
        // HTTP errors land here as well: a 404 has code 203 and a valid status, so its body is
        // kept for the caller.
        out.status = status.toInt();
        out.body = decodeBody(raw->readAll(), raw->rawHeader("Content-Type"));
        out.retryAfter = raw->rawHeader("Retry-After");
    }
    co_return out;
}

// Gives nullopt without a reason; requireJson is the variant whose exception carries one.
std::optional<nlohmann::ordered_json> HttpReply::json() const {
    auto parsed = parseBoundedJson(body.toUtf8(), kReplyJsonLimits);
    if (parsed.is_discarded()) {
        return std::nullopt;
    }
    return parsed;
}

nlohmann::ordered_json HttpReply::requireJson() const {
    try {
        return requireBoundedJson(body.toUtf8(), kReplyJsonLimits);
    } catch (const BoundedJsonError& e) {
        throw std::runtime_error(std::string("FormatException: ") + e.what());
    }
}

std::optional<nlohmann::ordered_json> HttpReply::jsonObject() const {
    // Valid JSON of another kind, such as an array, is refused like broken JSON.
    auto parsed = json();
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    return parsed;
}

void HttpReply::capBody(QNetworkReply* reply, bool& tooLarge) {
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, &tooLarge](qint64 received, qint64) {
        // A body of exactly kMaxBodyBytes still passes. The flag is set before abort(), which can
        // emit signals at once, so the reply is aborted only once and the waiting code finds the
        // cause recorded.
        if (received > kMaxBodyBytes && !tooLarge) {
            tooLarge = true;
            reply->abort();
        }
    });
}

QString HttpReply::tooLargeFailure() {
    return QStringLiteral("ClientException: the answer is larger than %1 bytes").arg(kMaxBodyBytes);
}

namespace {

const QLatin1String kNoAnswerWords("The server did not answer within ");
const QLatin1String kConnectionLostWords("The server could not be reached or the connection closed before it answered");

}  // namespace

// Errors not listed, such as a failed TLS handshake, answer false, and receive then reports them
// with the general failure text.
bool HttpReply::isConnectionLost(int networkError) {
    switch (networkError) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:  // closed or reset by the peer
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:  // the socket's own
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:  // host or network unreachable, and the like
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ContentReSendError:  // dropped before the answer, not sent again
        return true;
    default:
        return false;
    }
}

bool HttpReply::isUnansweredText(const QString& text) {
    // Looks anywhere in the text, so a message wrapped in other words is still recognised.
    return text.contains(kNoAnswerWords) || text.contains(kConnectionLostWords);
}

QString HttpReply::connectionLostText(const QString& detail) {
    return QStringLiteral("%1 (%2). Try again.").arg(kConnectionLostWords, detail.trimmed());
}

// Uses the largest unit that divides the time exactly: 60000 gives "1 minute", 90000 gives "90
// seconds" and 1500 gives "1500 milliseconds".
QString HttpReply::noAnswerText(std::chrono::milliseconds timeout) {
    const qint64 ms = timeout.count();
    QString wait;
    if (ms >= 60000 && ms % 60000 == 0) {
        wait = ms == 60000 ? QStringLiteral("1 minute") : QStringLiteral("%1 minutes").arg(ms / 60000);
    } else if (ms >= 1000 && ms % 1000 == 0) {
        wait = ms == 1000 ? QStringLiteral("1 second") : QStringLiteral("%1 seconds").arg(ms / 1000);
    } else {
        wait = QStringLiteral("%1 milliseconds").arg(ms);
    }
    return QStringLiteral("%1%2. Try again.").arg(kNoAnswerWords, wait);
}

// A charset named in the header wins if the decoder knows it; otherwise the media type decides.
QString HttpReply::decodeBody(const QByteArray& bytes, const QByteArray& contentType) {
    QByteArray charset;
    for (const QByteArray& part : contentType.split(';')) {
        const QByteArray p = part.trimmed();
        // Only the comparison is lowercased; the value is cut from the original after the 8
        // characters of "charset=". Quotes are then removed, so "utf-8" in quotes also works. If
        // the parameter is repeated, the last one counts.
        if (p.toLower().startsWith("charset=")) {
            charset = p.mid(8).trimmed();
            if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"')) {
                charset = charset.mid(1, charset.size() - 2);
            }
        }
    }
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid()) {
            return decoder.decode(bytes);
        }
    }
    // JSON is read as UTF-8, including types such as application/problem+json. Anything else, an
    // empty header too, is read as Latin-1, which maps each byte to one character and so cannot
    // fail.
    const QByteArray mime = contentType.split(';').value(0).trimmed().toLower();
    if (mime == "application/json" || mime.endsWith("+json")) {
        return QString::fromUtf8(bytes);
    }
    return QString::fromLatin1(bytes);
}

}  // namespace tressel
