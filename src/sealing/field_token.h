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

// The first byte of a value sealed as the bytes it was written as in its
// file (a CSV cell with its quotes, a JSON value in its own notation). Such
// a token stands in a file in double quotes, and the value, when opened,
// takes the place of the token and those quotes: the file comes back as it
// was. UTF-8 text never begins with this byte, so values sealed as text (by
// older versions too) read as before.
inline constexpr char kWrittenValueMark = '\xFF';

// The token around the given container.
inline QString fieldToken(const QByteArray& container) {
    return QLatin1String(kFieldTokenStart) + QString::fromLatin1(container.toHex()) + QLatin1String(kFieldTokenEnd);
}

}  // namespace tressel
