/*
 * Builds the outcome of a key request through two pairs of factories and renders it for
 * diagnostics. Each factory starts from an empty result and fills only its own side, so a success
 * has no error, reason or status and a refusal has no keys. The text form prints an unset field as
 * null.
 */
#include "sealing/key_result.h"

namespace tressel {

namespace {

const QString kNull = QStringLiteral("null");

QString shown(const std::optional<QString>& value) { return value ? *value : kNull; }
QString shown(const std::optional<bool>& value) {
    return value ? (*value ? QStringLiteral("true") : QStringLiteral("false")) : kNull;
}
QString shown(const std::optional<int>& value) { return value ? QString::number(*value) : kNull; }

}  // namespace

KeyResult KeyResult::success(QStringList keys) { return success(std::move(keys), SuccessDetails{}); }

// The qualified name is needed here: the parameter `error` hides the function of the same name.
KeyResult KeyResult::error(QString error) { return KeyResult::error(std::move(error), ErrorDetails{}); }

KeyResult KeyResult::success(QStringList keys, SuccessDetails details) {
    KeyResult result;
    result.isSuccess_ = true;
    result.keys_ = std::move(keys);
    result.isOwner_ = details.isOwner;
    result.hasLayering_ = details.hasLayering;
    result.authorizedUsers_ = std::move(details.authorizedUsers);
    result.msg_ = std::move(details.msg);
    return result;
}

KeyResult KeyResult::error(QString error, ErrorDetails details) {
    KeyResult result;
    result.isSuccess_ = false;
    result.error_ = std::move(error);
    result.reason_ = std::move(details.reason);
    result.statusCode_ = details.statusCode;
    result.openableAt_ = std::move(details.openableAt);
    return result;
}

QString KeyResult::toString() const {
    // A success with an empty list shows 0, while a refusal shows null.
    const QString keyCount = keys_ ? QString::number(keys_->size()) : kNull;
    const QString users =
        authorizedUsers_ ? QStringLiteral("[") + authorizedUsers_->join(QStringLiteral(", ")) + QStringLiteral("]")
                         : kNull;
    // The plain bool is wrapped because it converts equally well to the optional bool and optional
    // int overloads, which would make the call ambiguous.
    return QStringLiteral("KeyResult(isSuccess: ") + shown(std::optional<bool>(isSuccess_)) +
           QStringLiteral(", keys: ") + keyCount + QStringLiteral(", error: ") + shown(error_) +
           QStringLiteral(", reason: ") + shown(reason_) + QStringLiteral(", statusCode: ") + shown(statusCode_) +
           QStringLiteral(", isOwner: ") + shown(isOwner_) + QStringLiteral(", hasLayering: ") + shown(hasLayering_) +
           QStringLiteral(", authorizedUsers: ") + users + QStringLiteral(")");
}

}  // namespace tressel
