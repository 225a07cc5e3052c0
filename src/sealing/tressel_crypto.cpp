/*
 * Passes Qt byte arrays to a native crypto library as raw pointers and 32-bit lengths, and turns
 * its status codes into exceptions. One-shot operations check their arguments, make a single
 * native call and return the output, trimmed where the library reports a length. Streams start
 * with an init that returns a handle owning a native context; updates borrow the handle, and the
 * final call takes it over so the context is released even on failure. Instances live in
 * per-thread maps keyed by library path, and their exports are looked up as they are needed.
 */
#include "sealing/tressel_crypto.h"

#include <QFileInfo>

#include <dlfcn.h>

#include <climits>
#include <map>
#include <memory>
#include <stdexcept>

namespace tressel {

namespace {

constexpr int kKeySize = 32;
constexpr int kIvSize = 16;
// A streaming update can return more than it was given, because bytes held back earlier may
// complete a block. Output buffers for encryption and for updates are therefore the input length
// plus this.
constexpr int kBlockSize = 16;
constexpr int kDigestSize = 32;
// Lengths cross the native interface as 32-bit counts, with room for one
// block of padding in the output.
constexpr qsizetype kMaxNativeLength = INT32_MAX - 2 * kBlockSize;

// The native functions take non-const pointers even for input, hence the cast. constData() does
// not detach, so the storage may be shared with other QByteArray copies; pass this pointer only
// where the library just reads.
uint8_t* bytes(const QByteArray& data) {
    return reinterpret_cast<uint8_t*>(const_cast<char*>(data.constData()));
}
// Chosen for non-const output buffers. data() detaches first, so native writes cannot show up in
// another QByteArray sharing the storage.
uint8_t* bytes(QByteArray& data) { return reinterpret_cast<uint8_t*>(data.data()); }

int nativeLength(const QByteArray& data) {
    // The limit is 2147483647 - 32 = 2147483615. Callers add kBlockSize in int arithmetic, which
    // then reaches at most 2147483631 and cannot overflow.
    if (data.size() > kMaxNativeLength) {
        throw std::invalid_argument("Input is too large for one native call");
    }
    return static_cast<int>(data.size());
}

// The AES calls receive bare pointers without lengths, so a shorter array would be read past its
// end. Every AES entry point that takes a key runs this first.
void checkKeyAndIv(const QByteArray& key, const QByteArray& iv) {
    if (key.size() != kKeySize) {
        throw std::invalid_argument("Key must be 32 bytes for AES-256");
    }
    if (iv.size() != kIvSize) {
        throw std::invalid_argument("IV must be 16 bytes");
    }
}

template <typename Handle>
void checkOpen(const Handle& handle) {
    // A final call moves the context out of the caller's handle, so a late update or a second
    // final stops here with std::logic_error before reaching the library.
    if (!handle.isOpen()) {
        throw std::logic_error("Stream handle is already finished");
    }
}

// The first `count` bytes of `buffer`, or nothing when count is 0 or less.
QByteArray produced(QByteArray buffer, qsizetype count) {
    if (count <= 0) {
        return {};
    }
    // Callers move their buffer in, so it is normally shortened in place without a copy. For 5
    // input bytes the update buffer holds 21; a count of 16 keeps the first 16.
    buffer.truncate(count);
    return buffer;
}

// Common to both directions: the member pointer `update` selects the encrypting or decrypting
// export. An empty result is a success that produced no full block yet, not the end of the stream.
// A failure throws but leaves the handle with the caller, who still has to drop or finish it.
QByteArray cipherUpdate(CipherHandle& handle, const QByteArray& data,
                        int (TresselCryptoBindings::*update)(EVP_CIPHER_CTX*, uint8_t*, int*, uint8_t*, int),
                        TresselCryptoBindings& bindings, const char* failure) {
    checkOpen(handle);
    const int length = nativeLength(data);
    // Only the bytes the cipher produces are kept, so the buffer is not cleared first.
    QByteArray out(length + kBlockSize, Qt::Uninitialized);
    int outLength = 0;
    if ((bindings.*update)(handle.get(), bytes(out), &outLength, bytes(data), length) != 0) {
        throw std::runtime_error(failure);
    }
    return produced(std::move(out), outLength);
}

qsizetype cipherUpdateInto(CipherHandle& handle, const char* data, qsizetype size, char* out,
                           int (TresselCryptoBindings::*update)(EVP_CIPHER_CTX*, uint8_t*, int*, uint8_t*, int),
                           TresselCryptoBindings& bindings, const char* failure) {
    checkOpen(handle);
    // The size comes from the caller as a signed number, so negative values are refused too. The
    // narrowing to int below depends on both bounds. The capacity of `out` cannot be checked here.
    if (size < 0 || size > kMaxNativeLength) {
        throw std::invalid_argument("Input is too large for one native call");
    }
    int outLength = 0;
    if ((bindings.*update)(handle.get(), reinterpret_cast<uint8_t*>(out), &outLength,
                           reinterpret_cast<uint8_t*>(const_cast<char*>(data)), static_cast<int>(size)) != 0) {
        throw std::runtime_error(failure);
    }
    return outLength;
}

QByteArray cipherFinal(CipherHandle& handle,
                       int (TresselCryptoBindings::*final)(EVP_CIPHER_CTX*, uint8_t*, int*),
                       TresselCryptoBindings& bindings, const char* failure) {
    // This check must precede the move, since afterwards the caller's handle no longer holds the
    // context.
    checkOpen(handle);
    CipherHandle owned = std::move(handle);  // released on every path
    // Finishing a stream yields at most one block, so 16 bytes are enough whatever the total
    // length was.
    QByteArray out(kBlockSize, '\0');
    int outLength = 0;
    if ((bindings.*final)(owned.get(), bytes(out), &outLength) != 0) {
        throw std::runtime_error(failure);
    }
    return produced(std::move(out), outLength);
}

}  // namespace

// No export is resolved here. The lambda keeps the dlopen handle, and the bindings call it the
// first time each function is used.
TresselCrypto::TresselCrypto(void* library)
    : bindings_([library](const char* name) { return dlsym(library, name); }) {}

QString TresselCrypto::libraryPath() {
    // On Linux this link points at the running binary, so the result does not depend on the
    // working directory. An executable /opt/app/bin/tool gives /opt/app/bin/libtressel_crypto.so.
    const QString executable = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    return QFileInfo(executable).absolutePath() + QLatin1Char('/') + QLatin1String(kLibraryFileName);
}

TresselCrypto& TresselCrypto::instance() {
    // Computed once per thread, so later calls go straight to the map lookup.
    thread_local const QString path = libraryPath();
    return instanceFrom(path);
}

TresselCrypto& TresselCrypto::instanceFrom(const QString& libraryPath) {
    // Being thread-local, the map needs no lock. The unique_ptr keeps each object at a fixed
    // address, so returned references survive later insertions but end with the thread. Keys are
    // compared as text, so two spellings of one path give two instances.
    thread_local std::map<QString, std::unique_ptr<TresselCrypto>> instances;
    const auto found = instances.find(libraryPath);
    if (found != instances.end()) {
        return *found->second;
    }
    // The library stays loaded until the process ends.
    void* library = dlopen(QFile::encodeName(libraryPath).constData(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // Reading dlerror() also clears the message, so it is called once and the result kept for
        // the null test.
        const char* error = dlerror();
        throw std::runtime_error(error != nullptr ? error : "Failed to load the native cryptography library");
    }
    // The constructor is private, which std::make_unique could not reach.
    std::unique_ptr<TresselCrypto> crypto(new TresselCrypto(library));
    // Success is 1 here, whereas the status-returning calls below use 0.
    if (crypto->bindings_.tressel_crypto_init() != 1) {
        throw std::runtime_error("Failed to initialize OpenSSL");
    }
    // Reached only after initialisation succeeded, so a failed attempt never leaves an entry that
    // later calls would find.
    return *instances.emplace(libraryPath, std::move(crypto)).first->second;
}

QByteArray TresselCrypto::aesEncrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plaintext) {
    checkKeyAndIv(key, iv);
    if (plaintext.isEmpty()) {
        throw std::invalid_argument("Plaintext cannot be empty");
    }
    const int length = nativeLength(plaintext);
    // CBC padding adds 1 to 16 bytes. A 20-byte plaintext gets a 36-byte buffer, of which 32 are
    // written and kept.
    QByteArray out(length + kBlockSize, '\0');
    // The one-shot AES calls return the byte count, with a negative value for failure, rather than
    // a zero status.
    const int32_t written = bindings_.tressel_aes_cbc_encrypt(bytes(key), bytes(iv), bytes(plaintext), length, bytes(out));
    if (written < 0) {
        throw std::runtime_error("AES encryption failed");
    }
    return produced(std::move(out), written);
}

QByteArray TresselCrypto::aesDecrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& ciphertext) {
    checkKeyAndIv(key, iv);
    if (ciphertext.isEmpty()) {
        throw std::invalid_argument("Ciphertext cannot be empty");
    }
    const int length = nativeLength(ciphertext);
    // Removing the padding only shortens the data, so the plaintext fits in the ciphertext's
    // length without an extra block.
    QByteArray out(length, '\0');
    const int32_t written =
        bindings_.tressel_aes_cbc_decrypt(bytes(key), bytes(iv), bytes(ciphertext), length, bytes(out));
    if (written < 0) {
        throw std::runtime_error("AES decryption failed");
    }
    return produced(std::move(out), written);
}

// Empty keys and empty data are refused here, while hmacInit and hmacUpdate hand empty input on to
// the library.
QByteArray TresselCrypto::hmacSha256(const QByteArray& key, const QByteArray& data) {
    if (key.isEmpty()) {
        throw std::invalid_argument("Key cannot be empty");
    }
    if (data.isEmpty()) {
        throw std::invalid_argument("Data cannot be empty");
    }
    const int keyLength = nativeLength(key);
    const int dataLength = nativeLength(data);
    QByteArray out(kDigestSize, '\0');
    // This export reports no length; a SHA-256 based MAC is always 32 bytes, so the whole buffer
    // is returned.
    if (bindings_.tressel_hmac_sha256(bytes(key), keyLength, bytes(data), dataLength, bytes(out)) != 0) {
        throw std::runtime_error("HMAC-SHA256 calculation failed");
    }
    return out;
}

QByteArray TresselCrypto::randomBytes() {
    // The length matches what checkKeyAndIv requires of an IV, so the result can be used as one
    // directly.
    QByteArray out(kIvSize, '\0');
    if (bindings_.tressel_random_bytes(bytes(out), kIvSize) != 0) {
        throw std::runtime_error("Failed to generate random bytes");
    }
    return out;
}

CipherHandle TresselCrypto::aesEncryptInit(const QByteArray& key, const QByteArray& iv) {
    // The library reads exactly 32 key and 16 IV bytes.
    checkKeyAndIv(key, iv);
    // The cleanup function is resolved before the context is created. If the library lacks it, the
    // exception comes while there is nothing to release; in the reverse order the new context
    // would leak. The other init methods keep the same order.
    const auto release = bindings_.aesEncryptCleanup();
    EVP_CIPHER_CTX* context = bindings_.tressel_aes_encrypt_init(bytes(key), bytes(iv));
    if (context == nullptr) {
        throw std::runtime_error("Failed to initialize AES encryption");
    }
    return CipherHandle(context, release);
}

QByteArray TresselCrypto::aesEncryptUpdate(CipherHandle& handle, const QByteArray& data) {
    return cipherUpdate(handle, data, &TresselCryptoBindings::tressel_aes_encrypt_update, bindings_,
                        "AES encrypt update failed");
}

qsizetype TresselCrypto::aesEncryptUpdateInto(CipherHandle& handle, const char* data, qsizetype size, char* out) {
    return cipherUpdateInto(handle, data, size, out, &TresselCryptoBindings::tressel_aes_encrypt_update, bindings_,
                            "AES encrypt update failed");
}

QByteArray TresselCrypto::aesEncryptFinal(CipherHandle& handle) {
    return cipherFinal(handle, &TresselCryptoBindings::tressel_aes_encrypt_final, bindings_,
                       "AES encrypt final failed");
}

CipherHandle TresselCrypto::aesDecryptInit(const QByteArray& key, const QByteArray& iv) {
    checkKeyAndIv(key, iv);
    const auto release = bindings_.aesDecryptCleanup();
    EVP_CIPHER_CTX* context = bindings_.tressel_aes_decrypt_init(bytes(key), bytes(iv));
    if (context == nullptr) {
        throw std::runtime_error("Failed to initialize AES decryption");
    }
    return CipherHandle(context, release);
}

QByteArray TresselCrypto::aesDecryptUpdate(CipherHandle& handle, const QByteArray& data) {
    return cipherUpdate(handle, data, &TresselCryptoBindings::tressel_aes_decrypt_update, bindings_,
                        "AES decrypt update failed");
}

qsizetype TresselCrypto::aesDecryptUpdateInto(CipherHandle& handle, const char* data, qsizetype size, char* out) {
    return cipherUpdateInto(handle, data, size, out, &TresselCryptoBindings::tressel_aes_decrypt_update, bindings_,
                            "AES decrypt update failed");
}

QByteArray TresselCrypto::aesDecryptFinal(CipherHandle& handle) {
    return cipherFinal(handle, &TresselCryptoBindings::tressel_aes_decrypt_final, bindings_,
                       "AES decrypt final failed. Check for invalid padding or corrupted data.");
}

MacHandle TresselCrypto::hmacInit(const QByteArray& key) {
    const int length = nativeLength(key);
    // As in aesEncryptInit, this lookup may throw and so comes before the context exists.
    const auto release = bindings_.hmacCleanup();
    EVP_MAC_CTX* context = bindings_.tressel_hmac_init(bytes(key), length);
    if (context == nullptr) {
        throw std::runtime_error("Failed to initialize HMAC");
    }
    return MacHandle(context, release);
}

void TresselCrypto::hmacUpdate(MacHandle& handle, const QByteArray& data) {
    checkOpen(handle);
    const int length = nativeLength(data);
    if (bindings_.tressel_hmac_update(handle.get(), bytes(data), length) != 0) {
        throw std::runtime_error("HMAC update failed");
    }
}

QByteArray TresselCrypto::hmacFinal(MacHandle& handle) {
    checkOpen(handle);
    // The local handle now owns the context and frees it on return or throw, leaving the caller's
    // handle finished.
    MacHandle owned = std::move(handle);
    QByteArray out(kDigestSize, '\0');
    size_t outLength = 0;
    if (bindings_.tressel_hmac_final(owned.get(), bytes(out), &outLength) != 0) {
        throw std::runtime_error("HMAC final failed");
    }
    // The clamp keeps the reported length within the 32-byte buffer before it becomes a signed
    // count.
    return produced(std::move(out), static_cast<qsizetype>(std::min<size_t>(outLength, kDigestSize)));
}

DigestHandle TresselCrypto::sha256Init() {
    const auto release = bindings_.sha256Cleanup();
    EVP_MD_CTX* context = bindings_.tressel_sha256_init();
    if (context == nullptr) {
        throw std::runtime_error("Failed to initialize SHA-256");
    }
    return DigestHandle(context, release);
}

void TresselCrypto::sha256Update(DigestHandle& handle, const QByteArray& data) {
    checkOpen(handle);
    const int length = nativeLength(data);
    if (bindings_.tressel_sha256_update(handle.get(), bytes(data), length) != 0) {
        throw std::runtime_error("SHA-256 update failed");
    }
}

QByteArray TresselCrypto::sha256Final(DigestHandle& handle) {
    checkOpen(handle);
    DigestHandle owned = std::move(handle);
    QByteArray out(kDigestSize, '\0');
    // The type follows the export's signature, which takes an unsigned int pointer here but a
    // size_t pointer for the HMAC.
    unsigned int outLength = 0;
    if (bindings_.tressel_sha256_final(owned.get(), bytes(out), &outLength) != 0) {
        throw std::runtime_error("SHA-256 final failed");
    }
    return produced(std::move(out), static_cast<qsizetype>(std::min<unsigned int>(outLength, kDigestSize)));
}

}  // namespace tressel
