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

namespace {

// Where each step's plaintext goes: straight into `out` (`step` null), or
// through `step` and then into `out`, behind what is still to be read.
struct PlaintextSink {
    char* out;
    char* step;
    qsizetype written = 0;

    char* next() const { return step ? step : out + written; }
    void took(const char* bytes, qsizetype size) {
        if (bytes != out + written) {
            std::memcpy(out + written, bytes, static_cast<size_t>(size));
        }
        written += size;
    }
};

// Decrypts the container's ciphertext a step at a time into `sink`; the
// plaintext, its length `sink.written`.
void decryptInto(CryptoEngine& engine, const QByteArray& key, const SealedContainer& container,
                 PlaintextSink& sink) {
    const QByteArrayView ciphertext = container.ciphertext;
    if (ciphertext.isEmpty()) {
        throw std::invalid_argument("Ciphertext cannot be empty");
    }
    try {
        CryptoHandle cipher = engine.aesDecryptInit(key, shared(container.iv));
        for (qsizetype at = 0; at < ciphertext.size(); at += kStepSize) {
            char* const into = sink.next();
            sink.took(into, engine.aesDecryptUpdateInto(cipher, ciphertext.data() + at,
                                                        std::min(kStepSize, ciphertext.size() - at), into));
        }
        const QByteArray last = engine.aesDecryptFinal(cipher);
        sink.took(last.constData(), last.size());
    } catch (const std::runtime_error&) {
        throw std::runtime_error("AES decryption failed");
    }
}

}  // namespace

QByteArray decryptCiphertext(CryptoEngine& engine, const QByteArray& key, const SealedContainer& container) {
    // The plaintext is never longer than the ciphertext; a step may write up
    // to a block more than it reads, so the array has a block of room after.
    QByteArray plaintext(container.ciphertext.size() + kBlockSize, Qt::Uninitialized);
    PlaintextSink sink{plaintext.data(), nullptr};
    decryptInto(engine, key, container, sink);
    if (sink.written == 0) {
        return {};
    }
    plaintext.truncate(sink.written);
    return plaintext;
}

QByteArray decryptInPlace(CryptoEngine& engine, const QByteArray& key, QByteArray& sealed,
                          const SealedContainer& container) {
    // The array is taken whatever follows; the views still see its bytes.
    QByteArray plaintext = std::move(sealed);
    sealed = QByteArray();
    // Detached first when shared: the views then still read the other
    // holder's bytes, and the plaintext goes into this array alone. Each
    // step decrypts into a buffer of its own and is put behind what is still
    // to be read: the plaintext so far is never longer than the ciphertext read.
    char* const out = plaintext.data();
    QByteArray step(kStepSize + kBlockSize, Qt::Uninitialized);
    PlaintextSink sink{out, step.data()};
    decryptInto(engine, key, container, sink);
    if (sink.written == 0) {
        return {};
    }
    plaintext.truncate(sink.written);
    return plaintext;
}

}  // namespace tressel::shared
