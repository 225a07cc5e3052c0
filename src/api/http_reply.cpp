#include "api/http_reply.h"

#include <QByteArrayList>
#include <QStringDecoder>

#include <stdexcept>

namespace tressel {

std::optional<nlohmann::ordered_json> HttpReply::json() const {
    auto parsed = nlohmann::ordered_json::parse(body.toStdString(), nullptr, false);
    if (parsed.is_discarded()) {
        return std::nullopt;
    }
    return parsed;
}

nlohmann::ordered_json HttpReply::requireJson() const {
    try {
        return nlohmann::ordered_json::parse(body.toStdString());
    } catch (const nlohmann::ordered_json::parse_error& e) {
        throw std::runtime_error(std::string("FormatException: ") + e.what());
    }
}

std::optional<nlohmann::ordered_json> HttpReply::jsonObject() const {
    auto parsed = json();
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    return parsed;
}

QString HttpReply::decodeBody(const QByteArray& bytes, const QByteArray& contentType) {
    QByteArray charset;
    for (const QByteArray& part : contentType.split(';')) {
        const QByteArray p = part.trimmed();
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
    const QByteArray mime = contentType.split(';').value(0).trimmed().toLower();
    if (mime == "application/json" || mime.endsWith("+json")) {
        return QString::fromUtf8(bytes);
    }
    return QString::fromLatin1(bytes);
}

}  // namespace tressel
