#include "sealing/shared/container_opening.h"

#include "sealing/shared/constant_time.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace tressel::shared {

namespace {

// Bytes tagged or decrypted per call.
constexpr qsizetype kStepSize = 1048576;
constexpr qsizetype kBlockSize = 16;
// The most one native call takes (lengths cross as 32-bit counts, with room
// for padding): the one-shot tag took IV and ciphertext in one call.
constexpr qsizetype kMaxNativeLength = INT32_MAX - 2 * kBlockSize;

// The bytes of `view` as an array that shares them.
QByteArray shared(QByteArrayView view) { return QByteArray::fromRawData(view.data(), view.size()); }

}  // namespace

bool tagMatches(CryptoEngine& engine, const QByteArray& key, const SealedContainer& container) {
    const QByteArrayView ciphertext = container.ciphertext;
    if (container.iv.size() + ciphertext.size() > kMaxNativeLength) {
        throw std::invalid_argument("Input is too large for one native call");
    }
    QByteArray tag;
    try {
        CryptoHandle mac = engine.hmacInit(key);
        engine.hmacUpdate(mac, shared(container.iv));
        for (qsizetype at = 0; at < ciphertext.size(); at += kStepSize) {
            engine.hmacUpdate(mac, shared(ciphertext.sliced(at, std::min(kStepSize, ciphertext.size() - at))));
        }
        tag = engine.hmacFinal(mac);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("HMAC-SHA256 calculation failed");
    }
    return constantTimeEquals(tag, container.tag);
}

QByteArray decryptCiphertext(CryptoEngine& engine, const QByteArray& key, const SealedContainer& container) {
    const QByteArrayView ciphertext = container.ciphertext;
    if (ciphertext.isEmpty()) {
        throw std::invalid_argument("Ciphertext cannot be empty");
    }
    // The plaintext is never longer than the ciphertext; a step may write up
    // to a block more than it reads, so the array has a block of room after.
    QByteArray plaintext(ciphertext.size() + kBlockSize, Qt::Uninitialized);
    qsizetype written = 0;
    try {
        CryptoHandle cipher = engine.aesDecryptInit(key, shared(container.iv));
        for (qsizetype at = 0; at < ciphertext.size(); at += kStepSize) {
            written += engine.aesDecryptUpdateInto(cipher, ciphertext.data() + at,
                                                   std::min(kStepSize, ciphertext.size() - at),
                                                   plaintext.data() + written);
        }
        const QByteArray last = engine.aesDecryptFinal(cipher);
        std::memcpy(plaintext.data() + written, last.constData(), static_cast<size_t>(last.size()));
        written += last.size();
    } catch (const std::runtime_error&) {
        throw std::runtime_error("AES decryption failed");
    }
    if (written == 0) {
        return {};
    }
    plaintext.truncate(written);
    return plaintext;
}

QByteArray decryptInPlace(CryptoEngine& engine, const QByteArray& key, QByteArray& sealed,
                          const SealedContainer& container) {
    // The array is taken whatever follows; the views still see its bytes.
    QByteArray plaintext = std::move(sealed);
    sealed = QByteArray();
    const QByteArrayView ciphertext = container.ciphertext;
    if (ciphertext.isEmpty()) {
        throw std::invalid_argument("Ciphertext cannot be empty");
    }
    // Detached first when shared: the views then still read the other
    // holder's bytes, and the plaintext goes into this array alone.
    char* const out = plaintext.data();
    QByteArray step(kStepSize + kBlockSize, Qt::Uninitialized);
    qsizetype written = 0;
    // What a step decrypted, put behind what is still to be read: the
    // plaintext so far is never longer than the ciphertext read.
    auto put = [&](const char* bytes, qsizetype size) {
        std::memcpy(out + written, bytes, static_cast<size_t>(size));
        written += size;
    };
    try {
        CryptoHandle cipher = engine.aesDecryptInit(key, shared(container.iv));
        for (qsizetype at = 0; at < ciphertext.size(); at += kStepSize) {
            put(step.constData(), engine.aesDecryptUpdateInto(cipher, ciphertext.data() + at,
                                                              std::min(kStepSize, ciphertext.size() - at),
                                                              step.data()));
        }
        const QByteArray last = engine.aesDecryptFinal(cipher);
        put(last.constData(), last.size());
    } catch (const std::runtime_error&) {
        throw std::runtime_error("AES decryption failed");
    }
    if (written == 0) {
        return {};
    }
    plaintext.truncate(written);
    return plaintext;
}

}  // namespace tressel::shared
