/*
 * Draws random secrets, hashes tokens and passwords, and seals texts with AES-256-GCM. A sealed
 * text is base64 of a 12-byte nonce, the ciphertext and a 16-byte tag; Sealer writes that layout
 * and openText cuts it apart at the same offsets, so the two must change together. The sealing
 * side throws on failure, while openText answers with nullopt. A Sealer carries its cipher context
 * and its pool of nonces from one call to the next without a lock, so one instance must not be
 * used by two threads at once.
 */
#include "server_crypto.h"

#include <QCryptographicHash>
#include <QPasswordDigestor>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

namespace tressel::server {

namespace {

constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The deleter travels with the pointer, so openText can return early at any step without freeing
// the context itself.
CipherContext newContext() {
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) {
        throw std::runtime_error("cipher context unavailable");
    }
    return ctx;
}

}  // namespace

QByteArray randomBytes(int count) {
    QByteArray out(count, '\0');
    // The buffer starts as zeros, so a failed draw has to throw: returning it would hand out a
    // predictable key or nonce.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1) {
        throw std::runtime_error("random source unavailable");
    }
    return out;
}

QString sha256Hex(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QString newToken() {
    return QString::fromLatin1(
        randomBytes(32).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString newHexKey() { return QString::fromLatin1(randomBytes(32).toHex()); }

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides.
bool constantTimeEquals(const QByteArray& a, const QByteArray& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), static_cast<size_t>(a.size())) == 0;
}

// The digest can be repeated only with the same salt and iteration count, so whoever keeps it must
// keep both.
QString passwordDigest(const QString& password, const QByteArray& salt, int iterations) {
    return QString::fromLatin1(
        QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), salt, iterations, 32)
            .toHex());
}

std::vector<std::string> newHexKeys(int count) {
    std::vector<std::string> keys;
    // Also keeps a negative count from turning into a huge size in reserve.
    if (count <= 0) {
        return keys;
    }
    keys.reserve(static_cast<std::size_t>(count));
    // Key i is cut from bytes 32 * i to 32 * i + 31 of this one draw.
    const QByteArray bytes = randomBytes(32 * count);
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < count; ++i) {
        std::string& key = keys.emplace_back(64, '0');
        for (int b = 0; b < 32; ++b) {
            // Read as unsigned, since a negative char would shift to a negative index. The byte
            // 0xa7 becomes 'a', then '7'.
            const auto byte = static_cast<unsigned char>(bytes[32 * i + b]);
            key[static_cast<std::size_t>(2 * b)] = kDigits[byte >> 4];
            key[static_cast<std::size_t>(2 * b + 1)] = kDigits[byte & 0x0f];
        }
    }
    return keys;
}

QString sealText(const QByteArray& key, const QString& plain) { return Sealer(key).seal(plain); }

namespace {

// The most nonces drawn from the random source at once; the first draw is
// of one, and each next one doubles, so a single seal draws no more than it uses.
constexpr qsizetype kMostNoncesAtOnce = 1024;

}  // namespace

Sealer::Sealer(QByteArray key) : key_(std::move(key)) {
    // The cipher reads 32 bytes through a bare pointer, so a shorter key would be read past its
    // end. Only the cipher is chosen below; seal supplies key and nonce.
    if (key_.size() != 32) {
        throw std::runtime_error("sealing failed");
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr || EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
        // A constructor that throws runs no destructor, so the context is freed here; freeing null
        // does nothing.
        EVP_CIPHER_CTX_free(ctx);
        throw std::runtime_error("cipher context unavailable");
    }
    context_ = ctx;
}

Sealer::~Sealer() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context_)); }

QString Sealer::seal(const QString& plain) {
    const QByteArray bytes = plain.toUtf8();
    return seal(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

QString Sealer::seal(std::string_view plain) {
    // GCM must not see a nonce twice under one key, so the pool is replaced once used up, never
    // rewound. The first text draws 12 bytes; at the second, 12 + 12 > 12 and a pool of two nonces
    // (24 bytes) is drawn, then four.
    if (nextNonce_ + kNonceSize > nonces_.size()) {
        nonces_ = randomBytes(static_cast<int>(kNonceSize * nonceBlock_));
        nextNonce_ = 0;
        nonceBlock_ = std::min(nonceBlock_ * 2, kMostNoncesAtOnce);
    }
    const QByteArray nonce = nonces_.mid(nextNonce_, kNonceSize);
    // Moved on before encrypting, so a text that fails still uses up its nonce.
    nextNonce_ += kNonceSize;
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(context_);
    const QByteArrayView input(plain.data(), static_cast<qsizetype>(plain.size()));
    QByteArray out(input.size() + 16, '\0');
    QByteArray tag(kTagSize, '\0');
    int len = 0;
    int total = 0;
    const auto* k = reinterpret_cast<const unsigned char*>(key_.constData());
    const auto* iv = reinterpret_cast<const unsigned char*>(nonce.constData());
    // The same context, a new key schedule and nonce for each text.
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, k, iv) != 1 ||
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(input.constData()), static_cast<int>(input.size())) != 1) {
        throw std::runtime_error("sealing failed");
    }
    total = len;
    // The tag exists only after the final step, so it is fetched second.
    if (EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1) {
        throw std::runtime_error("sealing failed");
    }
    total += len;
    out.truncate(total);
    return QString::fromLatin1((nonce + out + tag).toBase64());
}

std::optional<QString> openText(const QByteArray& key, const QString& sealed) {
    const QByteArray raw = QByteArray::fromBase64(sealed.toLatin1());
    // The least valid input is 28 bytes, the sealing of an empty text. The check also keeps the
    // body length below from going negative: 33 bytes leave a body of 5.
    if (key.size() != 32 || raw.size() < kNonceSize + kTagSize) {
        return std::nullopt;
    }
    const QByteArray nonce = raw.left(kNonceSize);
    QByteArray tag = raw.right(kTagSize);
    const QByteArray body = raw.mid(kNonceSize, raw.size() - kNonceSize - kTagSize);
    QByteArray out(body.size() + 16, '\0');
    auto ctx = newContext();
    int len = 0;
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* iv = reinterpret_cast<const unsigned char*>(nonce.constData());
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, iv) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(body.constData()), static_cast<int>(body.size())) != 1) {
        return std::nullopt;
    }
    int total = len;
    // The tag must be set before the final step, which is where it is checked. Until that succeeds
    // the decrypted bytes are unproven, so a failure drops them.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &len) != 1) {
        return std::nullopt;
    }
    total += len;
    out.truncate(total);
    return QString::fromUtf8(out);
}

}  // namespace tressel::server
