#pragma once

#include "sealing/shared/crypto_engine.h"
#include "sealing/tressel_crypto.h"

namespace tressel {

// The sealing package's CryptoEngine over a thread's TresselCrypto. Cheap to
// build (no native work); every operation forwards to its namesake with the
// same arguments and lets its exceptions through unchanged. Handles made by
// one engine of a thread may be continued through another of the same thread.
class TresselCryptoEngine final : public shared::CryptoEngine {
public:
    explicit TresselCryptoEngine(TresselCrypto& crypto) : crypto_(crypto) {}

    QByteArray aesEncrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plaintext) override;
    QByteArray aesDecrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& ciphertext) override;
    QByteArray hmacSha256(const QByteArray& key, const QByteArray& data) override;
    QByteArray randomBytes() override;

    shared::CryptoHandle aesEncryptInit(const QByteArray& key, const QByteArray& iv) override;
    QByteArray aesEncryptUpdate(shared::CryptoHandle& handle, const QByteArray& data) override;
    QByteArray aesEncryptFinal(shared::CryptoHandle& handle) override;

    shared::CryptoHandle aesDecryptInit(const QByteArray& key, const QByteArray& iv) override;
    QByteArray aesDecryptUpdate(shared::CryptoHandle& handle, const QByteArray& data) override;
    qsizetype aesDecryptUpdateInto(shared::CryptoHandle& handle, const char* data, qsizetype size,
                                   char* out) override;
    QByteArray aesDecryptFinal(shared::CryptoHandle& handle) override;

    shared::CryptoHandle hmacInit(const QByteArray& key) override;
    void hmacUpdate(shared::CryptoHandle& handle, const QByteArray& data) override;
    QByteArray hmacFinal(shared::CryptoHandle& handle) override;

    shared::CryptoHandle sha256Init() override;
    void sha256Update(shared::CryptoHandle& handle, const QByteArray& data) override;
    QByteArray sha256Final(shared::CryptoHandle& handle) override;

private:
    TresselCrypto& crypto_;
};

}  // namespace tressel
