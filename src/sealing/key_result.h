#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace tressel {

// The outcome of a request for the keys of a sealed file: the granted keys
// (64 hexadecimal digits each, tried in order) with what the server says
// about the document, or a refusal with its reason and HTTP status (403: no
// key for this file, 410: the document has expired).
class KeyResult {
public:
    struct SuccessDetails {
        std::optional<bool> isOwner = std::nullopt;
        std::optional<bool> hasLayering = std::nullopt;
        std::optional<QStringList> authorizedUsers = std::nullopt;
        std::optional<QString> msg = std::nullopt;
    };
    struct ErrorDetails {
        std::optional<QString> reason = std::nullopt;
        std::optional<int> statusCode = std::nullopt;
        // A refusal because the document's serve-after time has not come: that time.
        std::optional<QDateTime> openableAt = std::nullopt;
    };

    static KeyResult success(QStringList keys);
    static KeyResult success(QStringList keys, SuccessDetails details);
    static KeyResult error(QString error);
    static KeyResult error(QString error, ErrorDetails details);

    bool isSuccess() const { return isSuccess_; }
    const std::optional<QStringList>& keys() const { return keys_; }
    const std::optional<bool>& isOwner() const { return isOwner_; }
    const std::optional<bool>& hasLayering() const { return hasLayering_; }
    const std::optional<QStringList>& authorizedUsers() const { return authorizedUsers_; }
    const std::optional<QString>& msg() const { return msg_; }
    const std::optional<QString>& error() const { return error_; }
    const std::optional<QString>& reason() const { return reason_; }
    const std::optional<int>& statusCode() const { return statusCode_; }
    const std::optional<QDateTime>& openableAt() const { return openableAt_; }

    // Diagnostic text; shows how many keys were granted, never a key.
    QString toString() const;

private:
    KeyResult() = default;

    bool isSuccess_ = false;
    std::optional<QStringList> keys_;
    std::optional<bool> isOwner_;
    std::optional<bool> hasLayering_;
    std::optional<QStringList> authorizedUsers_;
    std::optional<QString> msg_;
    std::optional<QString> error_;
    std::optional<QString> reason_;
    std::optional<int> statusCode_;
    std::optional<QDateTime> openableAt_;
};

}  // namespace tressel
