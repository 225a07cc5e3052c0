#pragma once

// Small cryptographic helpers of the local server: random secrets, token
// digests and the sealing of stored keys under the server key.
#include <QByteArray>
#include <QString>

#include <optional>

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

// AES-256-GCM under a 32-byte key: base64 of nonce, ciphertext and tag.
QString sealText(const QByteArray& key, const QString& plain);
// The plaintext of sealText's output, or none when it does not authenticate.
std::optional<QString> openText(const QByteArray& key, const QString& sealed);

}  // namespace tressel::server
