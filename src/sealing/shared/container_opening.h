#pragma once

// Opening a sealed container held in memory without copying it: the tag is
// computed over the IV and ciphertext where they lie in the caller's array,
// and the ciphertext is decrypted in steps into the one array returned. An
// opened container costs its sealed bytes and its plaintext, nothing more.

#include "sealing/shared/crypto_engine.h"
#include "sealing/shared/sealed_container.h"

#include <QByteArray>

namespace tressel::shared {

// Whether the container's tag is the HMAC-SHA256 under `key` of its IV and
// ciphertext (compared in constant time). Raises as the one-shot tag does:
// std::invalid_argument when IV and ciphertext together pass what one
// native call takes, std::runtime_error("HMAC-SHA256 calculation failed")
// when the cryptography fails.
bool tagMatches(CryptoEngine& engine, const QByteArray& key, const SealedContainer& container);

// The plaintext of the container's ciphertext under `key`; call it only
// once the tag matched. Raises as the one-shot decryption does:
// std::invalid_argument("Ciphertext cannot be empty"),
// std::runtime_error("AES decryption failed") for a ciphertext that does
// not decrypt (a length that is not whole blocks, or bad padding).
QByteArray decryptCiphertext(CryptoEngine& engine, const QByteArray& key, const SealedContainer& container);

// The same, for a caller that no longer needs the sealed bytes: `container`
// views `sealed`, and the plaintext is written over it from its first byte
// (each step's plaintext goes through a buffer of one step and always lands
// behind the ciphertext still to be read), so opening holds the container
// once. The array is taken from `sealed`, which is left empty whatever
// follows.
QByteArray decryptInPlace(CryptoEngine& engine, const QByteArray& key, QByteArray& sealed,
                          const SealedContainer& container);

}  // namespace tressel::shared
