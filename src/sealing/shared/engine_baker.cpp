/*
 * Encrypts the data under a fresh IV, then tags the IV together with the ciphertext and puts both
 * in the header.
 */
#include "sealing/shared/engine_baker.h"

#include "sealing/shared/quiet_hex_coding.h"
#include "sealing/shared/sealed_container.h"

namespace tressel::shared {

QByteArray EngineBaker::duziData(const QByteArray& data, const QString& key) {
    const QByteArray keyBytes = QuietHexCoding::fromHex(key);
    const QByteArray iv = engine_.randomBytes();
    const QByteArray ciphertext = engine_.aesEncrypt(keyBytes, iv, data);
    // One key serves both encryption and tag, as tryDecrypt expects.
    const QByteArray tag = engine_.hmacSha256(keyBytes, SealedContainer::authenticated(iv, ciphertext));
    return SealedContainer::header(iv, tag) + ciphertext;
}

}  // namespace tressel::shared
