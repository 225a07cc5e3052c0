/*
 * Finds the user object inside a record, reads its fields defensively and converts time stamps
 * between text and UTC.
 */
#include "auth/auth_record.h"

#include <QTimeZone>

#include <stdexcept>

namespace tressel {

const AuthJson& userOfRecord(const AuthJson& record) {
    if (record.is_object() && record.contains("user") && record["user"].is_object()) {
        return record["user"];
    }
    return record;
}

// The reference points into the argument, so writes through it change the caller's record, and it
// must not outlive that record.
AuthJson& userOfRecord(AuthJson& record) {
    if (record.is_object() && record.contains("user") && record["user"].is_object()) {
        return record["user"];
    }
    return record;
}

bool userFieldMissing(const AuthJson& record, const char* key) {
    const AuthJson& user = userOfRecord(record);
    // A record that is not an object has no fields, so each key counts as missing.
    return !user.is_object() || !user.contains(key) || user[key].is_null();
}

bool userHasPin(const AuthJson& record) {
    const AuthJson& user = userOfRecord(record);
    if (!user.is_object() || !user.contains("has_pin") || user["has_pin"].is_null()) {
        return false;
    }
    // Text such as "true" is refused here, not read as a yes.
    if (!user["has_pin"].is_boolean()) {
        throw std::runtime_error("\"has_pin\" is not a boolean");
    }
    return user["has_pin"].get<bool>();
}

std::optional<QDateTime> parseIsoUtc(const QString& text) {
    QDateTime parsed = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
    if (!parsed.isValid()) {
        return std::nullopt;
    }
    // Text without an offset parses as local time. Relabelling keeps the digits, so 08:30 stays
    // 08:30 UTC on any machine, while 08:30+02:00 skips this step and becomes 06:30 UTC.
    if (parsed.timeSpec() == Qt::LocalTime) {
        parsed = QDateTime(parsed.date(), parsed.time(), QTimeZone::utc());
    }
    return parsed.toUTC();
}

QString isoUtcText(const QDateTime& time) { return time.toUTC().toString(Qt::ISODateWithMs); }

}  // namespace tressel
