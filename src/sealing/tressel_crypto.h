#pragma once

#include "sealing/native_handle.h"
#include "sealing/tressel_crypto_bindings.h"

#include <QByteArray>
#include <QString>

namespace tressel {

// The calling thread's binding to the native library libtressel_crypto.so.
//
// Every operation is synchronous. A caller's invalid argument raises
// std::invalid_argument before any native call; a native failure raises
// std::runtime_error whose message names the operation and carries neither
// the native result nor OpenSSL's error details.
//
// Streams: init, update any number of times, then final. The final operation
// releases the handle on success and failure alike; a handle dropped before
// its final releases its context when it goes out of scope.
class TresselCrypto {
public:
    static constexpr const char* kLibraryFileName = "libtressel_crypto.so";

    // The calling thread's instance. The first call in a thread loads the
    // library beside the running executable and initialises it; a failure
    // raises the loader's error (or "Failed to initialize OpenSSL"), stores
    // nothing, and the next call tries again.
    static TresselCrypto& instance();

    // The same for the library at `libraryPath`: one instance per thread and
    // path, created on first success.
    static TresselCrypto& instanceFrom(const QString& libraryPath);

    // Where instance() looks for the library: beside the running executable.
    static QString libraryPath();

    TresselCrypto(const TresselCrypto&) = delete;
    TresselCrypto& operator=(const TresselCrypto&) = delete;

    QByteArray aesEncrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plaintext);
    QByteArray aesDecrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& ciphertext);
    QByteArray hmacSha256(const QByteArray& key, const QByteArray& data);
    // 16 random bytes.
    QByteArray randomBytes();

    CipherHandle aesEncryptInit(const QByteArray& key, const QByteArray& iv);
    QByteArray aesEncryptUpdate(CipherHandle& handle, const QByteArray& data);
    // The same into the caller's buffer, which has room for `size` + 16
    // bytes; returns the bytes written. Allocates nothing.
    qsizetype aesEncryptUpdateInto(CipherHandle& handle, const char* data, qsizetype size, char* out);
    QByteArray aesEncryptFinal(CipherHandle& handle);

    CipherHandle aesDecryptInit(const QByteArray& key, const QByteArray& iv);
    QByteArray aesDecryptUpdate(CipherHandle& handle, const QByteArray& data);
    // The same into the caller's buffer, which has room for `size` + 16
    // bytes; returns the bytes written. Allocates nothing.
    qsizetype aesDecryptUpdateInto(CipherHandle& handle, const char* data, qsizetype size, char* out);
    QByteArray aesDecryptFinal(CipherHandle& handle);

    MacHandle hmacInit(const QByteArray& key);
    void hmacUpdate(MacHandle& handle, const QByteArray& data);
    QByteArray hmacFinal(MacHandle& handle);

    DigestHandle sha256Init();
    void sha256Update(DigestHandle& handle, const QByteArray& data);
    QByteArray sha256Final(DigestHandle& handle);

    TresselCryptoBindings& bindings() { return bindings_; }

private:
    explicit TresselCrypto(void* library);

    TresselCryptoBindings bindings_;
};

}  // namespace tressel
