#include "sealing/baker.h"

#include "sealing/hex_coding.h"
#include "sealing/shared/sealed_container.h"
#include "sealing/tressel_crypto.h"

namespace tressel {

QByteArray Baker::duziData(const QByteArray& data, const QString& key) const {
    using shared::SealedContainer;
    const QByteArray keyBytes = HexCoding::fromHex(key);
    TresselCrypto& crypto = TresselCrypto::instance();
    const QByteArray iv = crypto.randomBytes();
    const QByteArray ciphertext = crypto.aesEncrypt(keyBytes, iv, data);
    const QByteArray tag = crypto.hmacSha256(keyBytes, SealedContainer::authenticated(iv, ciphertext));
    return SealedContainer::header(iv, tag) + ciphertext;
}

}  // namespace tressel
