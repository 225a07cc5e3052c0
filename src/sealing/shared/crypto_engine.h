#pragma once

#include <QByteArray>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace tressel::shared {

// A stream context handed out by a CryptoEngine's init operation. Users pass
// it unchanged to the update and final operations of the same family and
// never look inside. The final operation closes it on success and failure
// alike; a handle dropped before its final releases its context when it goes
// out of scope. Move-only.
class CryptoHandle {
public:
    enum class Family { Cipher, Mac, Digest };

    // What an engine keeps inside a handle.
    class State {
    public:
        virtual ~State() = default;
    };

    CryptoHandle() = default;
    CryptoHandle(Family family, std::unique_ptr<State> state) : family_(family), state_(std::move(state)) {}

    CryptoHandle(CryptoHandle&&) noexcept = default;
    CryptoHandle& operator=(CryptoHandle&&) noexcept = default;

    Family family() const { return family_; }
    bool isOpen() const { return state_ != nullptr; }
    State* state() const { return state_.get(); }
    std::unique_ptr<State> take() { return std::move(state_); }

private:
    Family family_ = Family::Cipher;
    std::unique_ptr<State> state_;
};

// A handle of one family passed to an operation of another.
class CryptoHandleTypeError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Every cryptographic operation of the sealing package. Argument errors are
// std::invalid_argument, failures std::runtime_error, with the messages of
// the implementation; handle operations refuse a handle of the wrong family
// with CryptoHandleTypeError before any work.
class CryptoEngine {
public:
    virtual ~CryptoEngine() = default;

    virtual QByteArray aesEncrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plaintext) = 0;
    virtual QByteArray aesDecrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& ciphertext) = 0;
    virtual QByteArray hmacSha256(const QByteArray& key, const QByteArray& data) = 0;
    virtual QByteArray randomBytes() = 0;

    virtual CryptoHandle aesEncryptInit(const QByteArray& key, const QByteArray& iv) = 0;
    virtual QByteArray aesEncryptUpdate(CryptoHandle& handle, const QByteArray& data) = 0;
    virtual QByteArray aesEncryptFinal(CryptoHandle& handle) = 0;

    virtual CryptoHandle aesDecryptInit(const QByteArray& key, const QByteArray& iv) = 0;
    virtual QByteArray aesDecryptUpdate(CryptoHandle& handle, const QByteArray& data) = 0;
    // Decrypts `size` bytes at `data` into `out`, which has room for `size`
    // + 16 bytes, and returns the bytes written. The streamed opener calls
    // it with buffers it reuses; this default goes through aesDecryptUpdate.
    virtual qsizetype aesDecryptUpdateInto(CryptoHandle& handle, const char* data, qsizetype size, char* out) {
        const QByteArray plain = aesDecryptUpdate(handle, QByteArray::fromRawData(data, size));
        std::memcpy(out, plain.constData(), static_cast<size_t>(plain.size()));
        return plain.size();
    }
    virtual QByteArray aesDecryptFinal(CryptoHandle& handle) = 0;

    virtual CryptoHandle hmacInit(const QByteArray& key) = 0;
    virtual void hmacUpdate(CryptoHandle& handle, const QByteArray& data) = 0;
    virtual QByteArray hmacFinal(CryptoHandle& handle) = 0;

    virtual CryptoHandle sha256Init() = 0;
    virtual void sha256Update(CryptoHandle& handle, const QByteArray& data) = 0;
    virtual QByteArray sha256Final(CryptoHandle& handle) = 0;
};

}  // namespace tressel::shared
