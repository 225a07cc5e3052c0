/*
 * Forwards both directions to the shared quiet coding; text of odd length, such as "abc", is
 * logged first and then passed on all the same.
 */
#include "sealing/hex_coding.h"

#include "foundation/log_service.h"
#include "sealing/shared/quiet_hex_coding.h"

namespace tressel {

QString HexCoding::toHex(const QByteArray& bytes) { return shared::QuietHexCoding::toHex(bytes); }

QByteArray HexCoding::fromHex(const QString& text) {
    if (text.size() % 2 != 0) {
        log().e(QStringLiteral("HexCoding.fromHex: hex text has an odd length"));
    }
    return shared::QuietHexCoding::fromHex(text);
}

}  // namespace tressel
