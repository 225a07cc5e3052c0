/*
 * Seals plain bytes into one array, header first and ciphertext after it, encrypting step by step
 * and feeding each step's ciphertext to the HMAC. The header is written last because it carries
 * the tag, which is complete only once the final padded block has been counted. duziData fills a
 * new array, while duziInPlace overwrites the plain bytes in the buffer it is given. Both feed the
 * MAC in the same order, IV first and then ciphertext.
 */
#include "sealing/baker.h"

#include "foundation/large_buffer.h"
#include "sealing/hex_coding.h"
#include "sealing/shared/sealed_container.h"
#include "sealing/tressel_crypto.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tressel {

namespace {

// Plain bytes encrypted per step: each step's ciphertext is tagged while it
// is still in the cache.
constexpr qsizetype kStepSize = 1048576;
// The AES block in bytes. kStepSize must stay a multiple of it (now 65,536 blocks), since sealing
// in place counts on whole-block steps.
constexpr qsizetype kBlockSize = 16;

}  // namespace

QByteArray Baker::duziData(const QByteArray& data, const QString& key) const {
    using shared::SealedContainer;
    const QByteArray keyBytes = HexCoding::fromHex(key);
    TresselCrypto& crypto = TresselCrypto::instance();
    const QByteArray iv = crypto.randomBytes();
    CipherHandle cipher = crypto.aesEncryptInit(keyBytes, iv);
    // Checked after the cipher is set up, so a key the cipher refuses is reported ahead of empty
    // data.
    if (data.isEmpty()) {
        throw std::invalid_argument("Plaintext cannot be empty");
    }
    MacHandle mac = crypto.hmacInit(keyBytes);
    crypto.hmacUpdate(mac, iv);

    // The ciphertext is written straight after the header, in the one array
    // returned; PKCS#7 always adds 1 to 16 bytes.
    const qsizetype ciphertextSize = (data.size() / kBlockSize + 1) * kBlockSize;
    // 15 plain bytes give 16 of ciphertext, but 16 give 32, because a whole block of padding is
    // added. The array starts uninitialized, so each byte of it has to be written before it is
    // returned.
    QByteArray sealed = uninitializedLargeBuffer(SealedContainer::kHeaderSize + ciphertextSize);
    char* const ciphertext = sealed.data() + SealedContainer::kHeaderSize;
    qsizetype written = 0;
    // Reads `written` by reference, so the caller must advance it first. The bytes are wrapped,
    // not copied, and have to be in place already.
    auto tag = [&](qsizetype from) {
        crypto.hmacUpdate(mac, QByteArray::fromRawData(ciphertext + from, written - from));
    };
    for (qsizetype at = 0; at < data.size(); at += kStepSize) {
        const qsizetype from = written;
        written += crypto.aesEncryptUpdateInto(cipher, data.constData() + at, std::min(kStepSize, data.size() - at),
                                               ciphertext + written);
        if (written > from) {
            tag(from);
        }
    }
    const QByteArray last = crypto.aesEncryptFinal(cipher);
    // Guards the copy below: a last block of another length would run past the array or leave part
    // of it unwritten.
    if (written + last.size() != ciphertextSize) {
        throw std::runtime_error("AES encryption failed");
    }
    std::memcpy(ciphertext + written, last.constData(), static_cast<size_t>(last.size()));
    const qsizetype from = written;
    written += last.size();
    tag(from);
    const QByteArray header = SealedContainer::header(iv, crypto.hmacFinal(mac));
    std::memcpy(sealed.data(), header.constData(), static_cast<size_t>(header.size()));
    return sealed;
}

QByteArray Baker::duziInPlace(QByteArray buffer, qsizetype size, const QString& key) const {
    using shared::SealedContainer;
    // Ties the sizes that callers lay their buffer out by to the container's own. If the header
    // changed size, the build would stop here instead of the plain bytes being looked for at the
    // wrong offset.
    static_assert(kHeaderRoom == SealedContainer::kHeaderSize && kPaddingRoom == kBlockSize);
    // 100 plain bytes need a buffer of at least 53 + 100 + 16 = 169.
    if (size < 0 || buffer.size() < kHeaderRoom + size + kPaddingRoom) {
        throw std::invalid_argument("The buffer has no room to be sealed in place");
    }
    // The refusals in duziData's order.
    const QByteArray keyBytes = HexCoding::fromHex(key);
    TresselCrypto& crypto = TresselCrypto::instance();
    const QByteArray iv = crypto.randomBytes();
    CipherHandle cipher = crypto.aesEncryptInit(keyBytes, iv);
    if (size == 0) {
        throw std::invalid_argument("Plaintext cannot be empty");
    }
    MacHandle mac = crypto.hmacInit(keyBytes);
    crypto.hmacUpdate(mac, iv);
    // Each step but the last is whole blocks, so each writes its ciphertext
    // exactly over its plain bytes (the cipher keeps nothing back between
    // steps); the last block, padding included, goes into the room after.
    char* const text = buffer.data() + kHeaderRoom;
    qsizetype written = 0;
    for (qsizetype at = 0; at < size; at += kStepSize) {
        const qsizetype from = written;
        written += crypto.aesEncryptUpdateInto(cipher, text + at, std::min(kStepSize, size - at), text + written);
        if (written > from) {
            crypto.hmacUpdate(mac, QByteArray::fromRawData(text + from, written - from));
        }
    }
    const QByteArray last = crypto.aesEncryptFinal(cipher);
    const qsizetype ciphertextSize = (size / kBlockSize + 1) * kBlockSize;
    if (written + last.size() != ciphertextSize) {
        throw std::runtime_error("AES encryption failed");
    }
    // With 100 plain bytes the loop writes 96 and the cipher holds the other 4. The final block of
    // 16 then lands at offset 96, over those 4 bytes and 12 of the room after them.
    std::memcpy(text + written, last.constData(), static_cast<size_t>(last.size()));
    crypto.hmacUpdate(mac, QByteArray::fromRawData(text + written, last.size()));
    const QByteArray header = SealedContainer::header(iv, crypto.hmacFinal(mac));
    std::memcpy(buffer.data(), header.constData(), static_cast<size_t>(header.size()));
    // Padding seldom needs all its room: for 100 plain bytes, 169 bytes shrink to 53 + 112 = 165.
    // Anything beyond the container is cut off too.
    buffer.resize(kHeaderRoom + ciphertextSize);
    return buffer;
}

}  // namespace tressel
