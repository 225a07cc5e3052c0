/*
 * Wraps OpenSSL's EVP calls so that callers see only plain C types, opaque contexts and 0, -1 or
 * NULL. The one-shot AES functions share one routine and the AES streams share one initialiser,
 * each choosing the direction by a flag; one-shot and streamed HMAC both start from
 * `hmac_context`. An init that fails frees what it had allocated, so a caller owes a cleanup only
 * for a context it received. Lengths arrive as signed integers and are checked here before they
 * reach OpenSSL.
 */
#include "tressel_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

/* Bytes in an HMAC-SHA256 result, and the room that `EVP_MAC_final` is told the output buffer has. */
#define TRESSEL_HMAC_SIZE 32

int tressel_crypto_init(void) {
    /* OpenSSL 3 initialises itself on first use. */
    return 1;
}

int tressel_random_bytes(uint8_t* buffer, int32_t count) {
    /* A request for zero bytes counts as a failure, not as an empty success. */
    if (buffer == NULL || count <= 0) {
        return -1;
    }
    return RAND_bytes(buffer, count) == 1 ? 0 : -1;
}

/* Returns the bytes written by update and final together, or -1. Empty input is refused, although
   a stream finished without any input encrypts to one 16-byte block of padding. After -1 the
   output may already hold part of the result, since update writes before final can fail. */
static int32_t aes_cbc_one_shot(int encrypt, uint8_t* key, uint8_t* iv, uint8_t* input, int32_t input_len,
                                uint8_t* output) {
    if (key == NULL || iv == NULL || input == NULL || output == NULL || input_len <= 0) {
        return -1;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == NULL) {
        return -1;
    }
    int n = 0;
    int m = 0;
    int ok;
    if (encrypt) {
        /* Final writes directly behind the n bytes of update. For 20 bytes of plaintext update
           writes 16 and final 16, the last 4 bytes plus 12 of padding, so 32 is returned. */
        ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), NULL, key, iv) == 1 &&
             EVP_EncryptUpdate(ctx, output, &n, input, input_len) == 1 &&
             EVP_EncryptFinal_ex(ctx, output + n, &m) == 1;
    } else {
        /* Update holds back the last block until final has checked its padding: the 32 bytes from
           the example above give n = 16 and m = 4, so 20 is returned. */
        ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), NULL, key, iv) == 1 &&
             EVP_DecryptUpdate(ctx, output, &n, input, input_len) == 1 &&
             EVP_DecryptFinal_ex(ctx, output + n, &m) == 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok ? n + m : -1;
}

int32_t tressel_aes_cbc_encrypt(uint8_t* key, uint8_t* iv, uint8_t* plaintext, int32_t plaintext_len,
                                uint8_t* output) {
    return aes_cbc_one_shot(1, key, iv, plaintext, plaintext_len, output);
}

int32_t tressel_aes_cbc_decrypt(uint8_t* key, uint8_t* iv, uint8_t* ciphertext, int32_t ciphertext_len,
                                uint8_t* output) {
    return aes_cbc_one_shot(0, key, iv, ciphertext, ciphertext_len, output);
}

/* A MAC context for HMAC with SHA-256 under `key`, or NULL. The fetched
 * algorithm is released before returning: the context keeps its own
 * reference. */
static EVP_MAC_CTX* hmac_context(const unsigned char* key, size_t key_len) {
    EVP_MAC* mac = EVP_MAC_fetch(NULL, "HMAC", NULL);
    if (mac == NULL) {
        return NULL;
    }
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    if (ctx == NULL) {
        EVP_MAC_free(mac);
        return NULL;
    }
    char digest[] = "SHA-256";
    OSSL_PARAM params[2];
    /* The size 0 makes OpenSSL measure the string itself. The end marker in the next element is
       required, as OpenSSL reads the array up to it. */
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0);
    params[1] = OSSL_PARAM_construct_end();
    if (EVP_MAC_init(ctx, key, key_len, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
        return NULL;
    }
    EVP_MAC_free(mac);
    return ctx;
}

int tressel_hmac_sha256(uint8_t* key, int32_t key_len, uint8_t* data, int32_t data_len, uint8_t* output) {
    /* A negative length must stop here: cast to `size_t` it would become a huge one. */
    if (key_len < 0 || data_len < 0) {
        return -1;
    }
    EVP_MAC_CTX* ctx = hmac_context(key, (size_t)key_len);
    if (ctx == NULL) {
        return -1;
    }
    size_t produced = 0;
    const int ok = EVP_MAC_update(ctx, data, (size_t)data_len) == 1 &&
                   EVP_MAC_final(ctx, output, &produced, TRESSEL_HMAC_SIZE) == 1 && produced == TRESSEL_HMAC_SIZE;
    EVP_MAC_CTX_free(ctx);
    return ok ? 0 : -1;
}

static EVP_CIPHER_CTX* aes_stream_init(int encrypt, uint8_t* key, uint8_t* iv) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == NULL) {
        return NULL;
    }
    const int ok = encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), NULL, key, iv)
                           : EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), NULL, key, iv);
    if (ok != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return NULL;
    }
    return ctx;
}

EVP_CIPHER_CTX* tressel_aes_encrypt_init(uint8_t* key, uint8_t* iv) { return aes_stream_init(1, key, iv); }

/* Only whole blocks come out, so `*out_len` may be 0: 10 bytes give nothing, and 10 more give 16.
   The caller moves its output on by `*out_len`, not by `in_len`. */
int tressel_aes_encrypt_update(EVP_CIPHER_CTX* ctx, uint8_t* out, int* out_len, uint8_t* in, int in_len) {
    if (in_len < 0) {
        return -1;
    }
    return EVP_EncryptUpdate(ctx, out, out_len, in, in_len) == 1 ? 0 : -1;
}

/* Writes the last block, always 16 bytes, because PKCS#7 adds a full block of padding when the
   input ends on a block boundary. */
int tressel_aes_encrypt_final(EVP_CIPHER_CTX* ctx, uint8_t* out, int* out_len) {
    return EVP_EncryptFinal_ex(ctx, out, out_len) == 1 ? 0 : -1;
}

void tressel_aes_encrypt_cleanup(EVP_CIPHER_CTX* ctx) { EVP_CIPHER_CTX_free(ctx); }

EVP_CIPHER_CTX* tressel_aes_decrypt_init(uint8_t* key, uint8_t* iv) { return aes_stream_init(0, key, iv); }

int tressel_aes_decrypt_update(EVP_CIPHER_CTX* ctx, uint8_t* out, int* out_len, uint8_t* in, int in_len) {
    if (in_len < 0) {
        return -1;
    }
    return EVP_DecryptUpdate(ctx, out, out_len, in, in_len) == 1 ? 0 : -1;
}

/* Writes the 0 to 15 bytes left once the padding is removed. It fails when the ciphertext was not
   whole blocks or the padding does not check out, so output from earlier updates is not known to
   be complete until this returns 0. */
int tressel_aes_decrypt_final(EVP_CIPHER_CTX* ctx, uint8_t* out, int* out_len) {
    return EVP_DecryptFinal_ex(ctx, out, out_len) == 1 ? 0 : -1;
}

void tressel_aes_decrypt_cleanup(EVP_CIPHER_CTX* ctx) { EVP_CIPHER_CTX_free(ctx); }

EVP_MAC_CTX* tressel_hmac_init(unsigned char* key, int key_len) {
    if (key_len < 0) {
        return NULL;
    }
    return hmac_context(key, (size_t)key_len);
}

int tressel_hmac_update(EVP_MAC_CTX* ctx, unsigned char* data, int data_len) {
    if (data_len < 0) {
        return -1;
    }
    return EVP_MAC_update(ctx, data, (size_t)data_len) == 1 ? 0 : -1;
}

/* `out` must have room for all 32 bytes, since that size is what OpenSSL is told. The context
   stays allocated until cleanup. */
int tressel_hmac_final(EVP_MAC_CTX* ctx, unsigned char* out, size_t* out_len) {
    return EVP_MAC_final(ctx, out, out_len, TRESSEL_HMAC_SIZE) == 1 ? 0 : -1;
}

void tressel_hmac_cleanup(EVP_MAC_CTX* ctx) { EVP_MAC_CTX_free(ctx); }

EVP_MD_CTX* tressel_sha256_init(void) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == NULL) {
        return NULL;
    }
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), NULL) != 1) {
        EVP_MD_CTX_free(ctx);
        return NULL;
    }
    return ctx;
}

int tressel_sha256_update(EVP_MD_CTX* ctx, unsigned char* data, int data_len) {
    if (data_len < 0) {
        return -1;
    }
    return EVP_DigestUpdate(ctx, data, (size_t)data_len) == 1 ? 0 : -1;
}

/* The length goes to an `unsigned int` here, not to a `size_t` as in `tressel_hmac_final`. */
int tressel_sha256_final(EVP_MD_CTX* ctx, unsigned char* out, unsigned int* out_len) {
    return EVP_DigestFinal_ex(ctx, out, out_len) == 1 ? 0 : -1;
}

void tressel_sha256_cleanup(EVP_MD_CTX* ctx) { EVP_MD_CTX_free(ctx); }
