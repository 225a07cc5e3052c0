#pragma once

// The field-level token: a value sealed under its field's key, written into a
// text as the start delimiter, the lowercase hexadecimal of the container and
// the end delimiter.
#include <QByteArray>
#include <QString>

namespace tressel {

inline constexpr char kFieldTokenStart[] = "!~**TR**~";
inline constexpr char kFieldTokenEnd[] = "~**TR**~!";
inline constexpr int kFieldTokenDelimiterLength = 9;
inline constexpr char kRedactedValue[] = "[REDACTED]";

// The token around the given container.
inline QString fieldToken(const QByteArray& container) {
    return QLatin1String(kFieldTokenStart) + QString::fromLatin1(container.toHex()) + QLatin1String(kFieldTokenEnd);
}

}  // namespace tressel
