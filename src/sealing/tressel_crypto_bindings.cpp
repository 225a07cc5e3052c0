/*
 * Forwards each call to a function pointer found by name in the native library. Every wrapper
 * passes its own slot and export name to resolve(), which asks lookupOrThrow() for the address
 * while the slot is null and then reuses it. Results go back uninterpreted, so callers must know
 * each export's success convention. The slots are filled without locking, so one object should not
 * be used by several threads at once.
 */
#include "sealing/tressel_crypto_bindings.h"

#include <stdexcept>
#include <string>

namespace tressel {

TresselCryptoBindings::TresselCryptoBindings(Lookup lookup) : lookup_(std::move(lookup)) {}

// Runs only while a slot is still null. A throw leaves the slot null, so the next call to the same
// wrapper looks the name up again.
void* TresselCryptoBindings::lookupOrThrow(const char* name) const {
    // An empty std::function would throw std::bad_function_call when invoked; testing it first
    // reports the missing name instead.
    void* address = lookup_ ? lookup_(name) : nullptr;
    if (address == nullptr) {
        throw std::runtime_error(std::string("Native function not found: ") + name);
    }
    return address;
}

// The first parentheses resolve the pointer and the second call it. The name string must match the
// export exactly, because the compiler cannot check it against the slot's type.
int TresselCryptoBindings::tressel_crypto_init() { return resolve(crypto_init_, "tressel_crypto_init")(); }

int TresselCryptoBindings::tressel_random_bytes(uint8_t* buffer, int32_t count) {
    return resolve(random_bytes_, "tressel_random_bytes")(buffer, count);
}

// `output` needs room for the padding as well, since its capacity is not passed on. TresselCrypto
// allows 16 bytes beyond the plaintext.
int32_t TresselCryptoBindings::tressel_aes_cbc_encrypt(uint8_t* key, uint8_t* iv, uint8_t* plaintext,
                                                       int32_t plaintextLength, uint8_t* output) {
    return resolve(aes_cbc_encrypt_, "tressel_aes_cbc_encrypt")(key, iv, plaintext, plaintextLength, output);
}

int32_t TresselCryptoBindings::tressel_aes_cbc_decrypt(uint8_t* key, uint8_t* iv, uint8_t* ciphertext,
                                                       int32_t ciphertextLength, uint8_t* output) {
    return resolve(aes_cbc_decrypt_, "tressel_aes_cbc_decrypt")(key, iv, ciphertext, ciphertextLength, output);
}

int TresselCryptoBindings::tressel_hmac_sha256(uint8_t* key, int32_t keyLength, uint8_t* data, int32_t dataLength,
                                               uint8_t* output) {
    return resolve(hmac_sha256_, "tressel_hmac_sha256")(key, keyLength, data, dataLength, output);
}

// The returned context belongs to the caller, who treats null as failure and otherwise releases it
// with the matching cleanup export.
EVP_CIPHER_CTX* TresselCryptoBindings::tressel_aes_encrypt_init(uint8_t* key, uint8_t* iv) {
    return resolve(aes_encrypt_init_, "tressel_aes_encrypt_init")(key, iv);
}

// `outLength` receives the number of bytes written, which can differ from `inLength` because the
// cipher works in whole blocks.
int TresselCryptoBindings::tressel_aes_encrypt_update(EVP_CIPHER_CTX* ctx, uint8_t* out, int* outLength, uint8_t* in,
                                                      int inLength) {
    return resolve(aes_encrypt_update_, "tressel_aes_encrypt_update")(ctx, out, outLength, in, inLength);
}

int TresselCryptoBindings::tressel_aes_encrypt_final(EVP_CIPHER_CTX* ctx, uint8_t* out, int* outLength) {
    return resolve(aes_encrypt_final_, "tressel_aes_encrypt_final")(ctx, out, outLength);
}

// Shares its slot with aesEncryptCleanup(), so whichever runs first resolves the address for both.
void TresselCryptoBindings::tressel_aes_encrypt_cleanup(EVP_CIPHER_CTX* ctx) {
    resolve(aes_encrypt_cleanup_, "tressel_aes_encrypt_cleanup")(ctx);
}

EVP_CIPHER_CTX* TresselCryptoBindings::tressel_aes_decrypt_init(uint8_t* key, uint8_t* iv) {
    return resolve(aes_decrypt_init_, "tressel_aes_decrypt_init")(key, iv);
}

int TresselCryptoBindings::tressel_aes_decrypt_update(EVP_CIPHER_CTX* ctx, uint8_t* out, int* outLength, uint8_t* in,
                                                      int inLength) {
    return resolve(aes_decrypt_update_, "tressel_aes_decrypt_update")(ctx, out, outLength, in, inLength);
}

int TresselCryptoBindings::tressel_aes_decrypt_final(EVP_CIPHER_CTX* ctx, uint8_t* out, int* outLength) {
    return resolve(aes_decrypt_final_, "tressel_aes_decrypt_final")(ctx, out, outLength);
}

void TresselCryptoBindings::tressel_aes_decrypt_cleanup(EVP_CIPHER_CTX* ctx) {
    resolve(aes_decrypt_cleanup_, "tressel_aes_decrypt_cleanup")(ctx);
}

EVP_MAC_CTX* TresselCryptoBindings::tressel_hmac_init(unsigned char* key, int keyLength) {
    return resolve(hmac_init_, "tressel_hmac_init")(key, keyLength);
}

int TresselCryptoBindings::tressel_hmac_update(EVP_MAC_CTX* ctx, unsigned char* data, int dataLength) {
    return resolve(hmac_update_, "tressel_hmac_update")(ctx, data, dataLength);
}

// The context is still allocated after this call; releasing it is left to the cleanup export.
int TresselCryptoBindings::tressel_hmac_final(EVP_MAC_CTX* ctx, unsigned char* out, size_t* outLength) {
    return resolve(hmac_final_, "tressel_hmac_final")(ctx, out, outLength);
}

void TresselCryptoBindings::tressel_hmac_cleanup(EVP_MAC_CTX* ctx) {
    resolve(hmac_cleanup_, "tressel_hmac_cleanup")(ctx);
}

EVP_MD_CTX* TresselCryptoBindings::tressel_sha256_init() { return resolve(sha256_init_, "tressel_sha256_init")(); }

int TresselCryptoBindings::tressel_sha256_update(EVP_MD_CTX* ctx, unsigned char* data, int dataLength) {
    return resolve(sha256_update_, "tressel_sha256_update")(ctx, data, dataLength);
}

int TresselCryptoBindings::tressel_sha256_final(EVP_MD_CTX* ctx, unsigned char* out, unsigned int* outLength) {
    return resolve(sha256_final_, "tressel_sha256_final")(ctx, out, outLength);
}

// Calling this on a context that a DigestHandle still owns would release it twice, since the
// handle calls the same export itself.
void TresselCryptoBindings::tressel_sha256_cleanup(EVP_MD_CTX* ctx) {
    resolve(sha256_cleanup_, "tressel_sha256_cleanup")(ctx);
}

}  // namespace tressel
