#pragma once

// Reading a user record: the user object itself, or a sign-in answer whose
// user object stands under "user".
#include "auth/auth_results.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace tressel {

// The user object of a record: its "user" value when that is an object,
// else the record itself.
const AuthJson& userOfRecord(const AuthJson& record);
AuthJson& userOfRecord(AuthJson& record);

// True when the user field is absent or null.
bool userFieldMissing(const AuthJson& record, const char* key);

// "has_pin" of the user (false when absent or null); throws
// std::runtime_error when it is present but not a boolean.
bool userHasPin(const AuthJson& record);

// An ISO-8601 timestamp in UTC (a time without an offset is read as UTC);
// none when it does not parse.
std::optional<QDateTime> parseIsoUtc(const QString& text);

// The current time as ISO-8601 UTC text.
QString isoUtcText(const QDateTime& time);

}  // namespace tressel
