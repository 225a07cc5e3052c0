#pragma once

// One answer of the server as the client reads it.
#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace tressel {

struct HttpReply {
    // The HTTP status; 0 when no complete answer arrived.
    int status = 0;
    // The body as text, decoded with the character set the reply declares
    // (UTF-8 for JSON and Latin-1 for anything else when it declares none).
    QString body;
    // Set when no complete answer arrived (transport failure, time-out).
    std::optional<QString> failure;

    bool answered() const { return !failure.has_value(); }

    // The body parsed as JSON; none when it does not parse.
    std::optional<nlohmann::ordered_json> json() const;
    // The body parsed as JSON; throws std::runtime_error with the parser's
    // message when it does not parse.
    nlohmann::ordered_json requireJson() const;
    // The body when it is a JSON object.
    std::optional<nlohmann::ordered_json> jsonObject() const;

    // Decodes a reply body by its "Content-Type" header.
    static QString decodeBody(const QByteArray& bytes, const QByteArray& contentType);
};

}  // namespace tressel
