/*
 * tressel_crypto: AES-256-CBC (PKCS#7), HMAC-SHA256, SHA-256 and random bytes
 * over OpenSSL 3's libcrypto, behind a plain C interface.
 *
 * Status functions return 0 on success and -1 on failure; the one-shot AES
 * functions return the number of bytes written or -1; init functions return a
 * context or NULL. Output buffers belong to the caller. A stream is init,
 * update (any number of times), final, then cleanup, which the caller owes on
 * every path, also after a failed update or final.
 */
#ifndef TRESSEL_CRYPTO_H
#define TRESSEL_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* OpenSSL's context types, opaque to users of this library. */
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;
typedef struct evp_md_ctx_st EVP_MD_CTX;

#if defined(__GNUC__)
#define TRESSEL_CRYPTO_API __attribute__((visibility("default")))
#else
#define TRESSEL_CRYPTO_API
#endif

/* Always 1. */
TRESSEL_CRYPTO_API int tressel_crypto_init(void);

/* Fills `count` bytes of `buffer` from the generator. */
TRESSEL_CRYPTO_API int tressel_random_bytes(uint8_t* buffer, int32_t count);

/* One-shot AES-256-CBC. `key` is 32 bytes, `iv` 16 bytes. The encrypt output
 * needs room for plaintext_len + 16 bytes, the decrypt output for
 * ciphertext_len bytes. Returns the bytes written, or -1. */
TRESSEL_CRYPTO_API int32_t tressel_aes_cbc_encrypt(uint8_t* key, uint8_t* iv, uint8_t* plaintext,
                                                   int32_t plaintext_len, uint8_t* output);
TRESSEL_CRYPTO_API int32_t tressel_aes_cbc_decrypt(uint8_t* key, uint8_t* iv, uint8_t* ciphertext,
                                                   int32_t ciphertext_len, uint8_t* output);

/* One-shot HMAC-SHA256; `output` receives 32 bytes. */
TRESSEL_CRYPTO_API int tressel_hmac_sha256(uint8_t* key, int32_t key_len, uint8_t* data, int32_t data_len,
                                           uint8_t* output);

/* AES-256-CBC encryption stream. Update output needs room for in_len + 16
 * bytes, final output for 16. */
TRESSEL_CRYPTO_API EVP_CIPHER_CTX* tressel_aes_encrypt_init(uint8_t* key, uint8_t* iv);
TRESSEL_CRYPTO_API int tressel_aes_encrypt_update(EVP_CIPHER_CTX* ctx, uint8_t* out, int* out_len, uint8_t* in,
                                                  int in_len);
TRESSEL_CRYPTO_API int tressel_aes_encrypt_final(EVP_CIPHER_CTX* ctx, uint8_t* out, int* out_len);
TRESSEL_CRYPTO_API void tressel_aes_encrypt_cleanup(EVP_CIPHER_CTX* ctx);

/* AES-256-CBC decryption stream; the same buffer sizes. */
TRESSEL_CRYPTO_API EVP_CIPHER_CTX* tressel_aes_decrypt_init(uint8_t* key, uint8_t* iv);
TRESSEL_CRYPTO_API int tressel_aes_decrypt_update(EVP_CIPHER_CTX* ctx, uint8_t* out, int* out_len, uint8_t* in,
                                                  int in_len);
TRESSEL_CRYPTO_API int tressel_aes_decrypt_final(EVP_CIPHER_CTX* ctx, uint8_t* out, int* out_len);
TRESSEL_CRYPTO_API void tressel_aes_decrypt_cleanup(EVP_CIPHER_CTX* ctx);

/* HMAC-SHA256 stream; final output is 32 bytes. */
TRESSEL_CRYPTO_API EVP_MAC_CTX* tressel_hmac_init(unsigned char* key, int key_len);
TRESSEL_CRYPTO_API int tressel_hmac_update(EVP_MAC_CTX* ctx, unsigned char* data, int data_len);
TRESSEL_CRYPTO_API int tressel_hmac_final(EVP_MAC_CTX* ctx, unsigned char* out, size_t* out_len);
TRESSEL_CRYPTO_API void tressel_hmac_cleanup(EVP_MAC_CTX* ctx);

/* SHA-256 stream; final output is 32 bytes. */
TRESSEL_CRYPTO_API EVP_MD_CTX* tressel_sha256_init(void);
TRESSEL_CRYPTO_API int tressel_sha256_update(EVP_MD_CTX* ctx, unsigned char* data, int data_len);
TRESSEL_CRYPTO_API int tressel_sha256_final(EVP_MD_CTX* ctx, unsigned char* out, unsigned int* out_len);
TRESSEL_CRYPTO_API void tressel_sha256_cleanup(EVP_MD_CTX* ctx);

#ifdef __cplusplus
}
#endif

#endif /* TRESSEL_CRYPTO_H */
