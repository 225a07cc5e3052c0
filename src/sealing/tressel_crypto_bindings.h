#pragma once

// The native library's header; angle brackets so that it is not confused with
// sealing/tressel_crypto.h, the binding.
#include <tressel_crypto.h>

#include <functional>

namespace tressel {

// One callable per export of libtressel_crypto.so, named exactly like it and
// returning its C result unchanged. Each export is looked up by name on its
// first call and cached; an export the library lacks fails only when it is
// first called.
class TresselCryptoBindings {
public:
    using Lookup = std::function<void*(const char* name)>;

    explicit TresselCryptoBindings(Lookup lookup);

    int tressel_crypto_init();
    int tressel_random_bytes(uint8_t* buffer, int32_t count);
    int32_t tressel_aes_cbc_encrypt(uint8_t* key, uint8_t* iv, uint8_t* plaintext, int32_t plaintextLength,
                                    uint8_t* output);
    int32_t tressel_aes_cbc_decrypt(uint8_t* key, uint8_t* iv, uint8_t* ciphertext, int32_t ciphertextLength,
                                    uint8_t* output);
    int tressel_hmac_sha256(uint8_t* key, int32_t keyLength, uint8_t* data, int32_t dataLength, uint8_t* output);
    EVP_CIPHER_CTX* tressel_aes_encrypt_init(uint8_t* key, uint8_t* iv);
    int tressel_aes_encrypt_update(EVP_CIPHER_CTX* ctx, uint8_t* out, int* outLength, uint8_t* in, int inLength);
    int tressel_aes_encrypt_final(EVP_CIPHER_CTX* ctx, uint8_t* out, int* outLength);
    void tressel_aes_encrypt_cleanup(EVP_CIPHER_CTX* ctx);
    EVP_CIPHER_CTX* tressel_aes_decrypt_init(uint8_t* key, uint8_t* iv);
    int tressel_aes_decrypt_update(EVP_CIPHER_CTX* ctx, uint8_t* out, int* outLength, uint8_t* in, int inLength);
    int tressel_aes_decrypt_final(EVP_CIPHER_CTX* ctx, uint8_t* out, int* outLength);
    void tressel_aes_decrypt_cleanup(EVP_CIPHER_CTX* ctx);
    EVP_MAC_CTX* tressel_hmac_init(unsigned char* key, int keyLength);
    int tressel_hmac_update(EVP_MAC_CTX* ctx, unsigned char* data, int dataLength);
    int tressel_hmac_final(EVP_MAC_CTX* ctx, unsigned char* out, size_t* outLength);
    void tressel_hmac_cleanup(EVP_MAC_CTX* ctx);
    EVP_MD_CTX* tressel_sha256_init();
    int tressel_sha256_update(EVP_MD_CTX* ctx, unsigned char* data, int dataLength);
    int tressel_sha256_final(EVP_MD_CTX* ctx, unsigned char* out, unsigned int* outLength);
    void tressel_sha256_cleanup(EVP_MD_CTX* ctx);

    // The cleanup exports themselves, for handles that release their context
    // when they go out of scope. The library is never unloaded, so the
    // addresses stay valid.
    decltype(&::tressel_aes_encrypt_cleanup) aesEncryptCleanup() {
        return resolve(aes_encrypt_cleanup_, "tressel_aes_encrypt_cleanup");
    }
    decltype(&::tressel_aes_decrypt_cleanup) aesDecryptCleanup() {
        return resolve(aes_decrypt_cleanup_, "tressel_aes_decrypt_cleanup");
    }
    decltype(&::tressel_hmac_cleanup) hmacCleanup() { return resolve(hmac_cleanup_, "tressel_hmac_cleanup"); }
    decltype(&::tressel_sha256_cleanup) sha256Cleanup() { return resolve(sha256_cleanup_, "tressel_sha256_cleanup"); }

private:
    // The export's address, resolving it first when needed. Throws
    // std::runtime_error when the library lacks it.
    template <typename Fn>
    Fn resolve(Fn& slot, const char* name) {
        if (slot == nullptr) {
            slot = reinterpret_cast<Fn>(lookupOrThrow(name));
        }
        return slot;
    }

    void* lookupOrThrow(const char* name) const;

    Lookup lookup_;
    decltype(&::tressel_crypto_init) crypto_init_ = nullptr;
    decltype(&::tressel_random_bytes) random_bytes_ = nullptr;
    decltype(&::tressel_aes_cbc_encrypt) aes_cbc_encrypt_ = nullptr;
    decltype(&::tressel_aes_cbc_decrypt) aes_cbc_decrypt_ = nullptr;
    decltype(&::tressel_hmac_sha256) hmac_sha256_ = nullptr;
    decltype(&::tressel_aes_encrypt_init) aes_encrypt_init_ = nullptr;
    decltype(&::tressel_aes_encrypt_update) aes_encrypt_update_ = nullptr;
    decltype(&::tressel_aes_encrypt_final) aes_encrypt_final_ = nullptr;
    decltype(&::tressel_aes_encrypt_cleanup) aes_encrypt_cleanup_ = nullptr;
    decltype(&::tressel_aes_decrypt_init) aes_decrypt_init_ = nullptr;
    decltype(&::tressel_aes_decrypt_update) aes_decrypt_update_ = nullptr;
    decltype(&::tressel_aes_decrypt_final) aes_decrypt_final_ = nullptr;
    decltype(&::tressel_aes_decrypt_cleanup) aes_decrypt_cleanup_ = nullptr;
    decltype(&::tressel_hmac_init) hmac_init_ = nullptr;
    decltype(&::tressel_hmac_update) hmac_update_ = nullptr;
    decltype(&::tressel_hmac_final) hmac_final_ = nullptr;
    decltype(&::tressel_hmac_cleanup) hmac_cleanup_ = nullptr;
    decltype(&::tressel_sha256_init) sha256_init_ = nullptr;
    decltype(&::tressel_sha256_update) sha256_update_ = nullptr;
    decltype(&::tressel_sha256_final) sha256_final_ = nullptr;
    decltype(&::tressel_sha256_cleanup) sha256_cleanup_ = nullptr;
};

}  // namespace tressel
