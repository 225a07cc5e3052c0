/*
 * Converts bytes to hexadecimal text and back; decoding checks the length first, then each pair of
 * digits, and gives no partial result, since bad text raises FormatError.
 */
#include "sealing/shared/quiet_hex_coding.h"

#include "sealing/format_error.h"

namespace tressel::shared {

namespace {

int digitValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    // No digit has a negative value, so fromHex() can test for this before it combines a pair.
    return -1;
}

}  // namespace

QString QuietHexCoding::toHex(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex()); }

QByteArray QuietHexCoding::fromHex(const QString& text) {
    if (text.size() % 2 != 0) {
        throw FormatError("Hex string must have an even length");
    }
    QByteArray bytes(text.size() / 2, '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const int high = digitValue(text[2 * i]);
        const int low = digitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            throw FormatError("Hex string contains a character that is not a hexadecimal digit");
        }
        // "4f" gives 4 * 16 + 15 = 79; values above 127 keep their bit pattern in the char.
        bytes[i] = static_cast<char>(high * 16 + low);
    }
    return bytes;
}

}  // namespace tressel::shared
