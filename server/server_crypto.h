#pragma once

// Small cryptographic helpers of the local server: random secrets, token
// digests and the sealing of stored keys under the server key.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tressel::server {

// `count` bytes from the operating system's random source; throws when none.
QByteArray randomBytes(int count);

// Lowercase hexadecimal SHA-256 of `data`.
QString sha256Hex(const QByteArray& data);

// A fresh opaque token (32 random bytes, base64url without padding).
QString newToken();

// A fresh 32-byte key as 64 lowercase hexadecimal digits.
QString newHexKey();

// Compares two byte strings in time independent of where they differ.
bool constantTimeEquals(const QByteArray& a, const QByteArray& b);

// PBKDF2-HMAC-SHA256 of a password, as lowercase hexadecimal.
QString passwordDigest(const QString& password, const QByteArray& salt, int iterations);

// `count` fresh 32-byte keys as 64 lowercase hexadecimal digits each, drawn
// from the random source at once.
std::vector<std::string> newHexKeys(int count);

// AES-256-GCM under a 32-byte key: base64 of nonce, ciphertext and tag.
QString sealText(const QByteArray& key, const QString& plain);

// sealText for many texts under one key: one cipher context, and the nonces
// drawn from the random source in blocks, so that sealing a document's
// thousands of keys costs little more than the cipher itself.
class Sealer {
public:
    explicit Sealer(QByteArray key);
    ~Sealer();
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;

    QString seal(const QString& plain);
    QString seal(std::string_view plain);

private:
    QByteArray key_;
    void* context_ = nullptr;  // EVP_CIPHER_CTX
    QByteArray nonces_;
    qsizetype nextNonce_ = 0;
    qsizetype nonceBlock_ = 1;
};
// The plaintext of sealText's output, or none when it does not authenticate.
std::optional<QString> openText(const QByteArray& key, const QString& sealed);

}  // namespace tressel::server
