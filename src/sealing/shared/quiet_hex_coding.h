#pragma once

#include <QByteArray>
#include <QString>

namespace tressel::shared {

// Two lowercase hexadecimal digits per byte, most significant first; logs
// nothing (the application's HexCoding adds a log line before a refusal).
class QuietHexCoding {
public:
    static QString toHex(const QByteArray& bytes);

    // Reads pairs of digits (either case). Throws FormatError for text of odd
    // length ("Hex string must have an even length") or a pair that is not a
    // hexadecimal number. The messages never repeat the text.
    static QByteArray fromHex(const QString& text);
};

}  // namespace tressel::shared
