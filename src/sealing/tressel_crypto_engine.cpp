/*
 * Adapts the typed native streams to the engine interface, where every stream is one general
 * CryptoHandle. An init wraps the native handle in a state object tagged with its family; updates
 * unwrap and borrow it, and finals move it out and close the outer handle. One-shot operations go
 * straight to the underlying crypto object.
 */
#include "sealing/tressel_crypto_engine.h"

namespace tressel {

namespace {

using shared::CryptoHandle;
using Family = CryptoHandle::Family;

// Holds a native handle inside the type-erased state. Each Native gives a distinct type, which
// lets unwrap() recognise it with dynamic_cast.
template <typename Native>
struct NativeState final : CryptoHandle::State {
    explicit NativeState(Native h) : handle(std::move(h)) {}
    Native handle;
};

// These overloads map a handle type to its family at compile time. The pointer argument only
// selects the overload and is never dereferenced, so callers pass null. Encryption and decryption
// both map to Cipher, so callers must keep the two directions apart themselves.
constexpr Family familyOf(const CipherHandle*) { return Family::Cipher; }
constexpr Family familyOf(const MacHandle*) { return Family::Mac; }
constexpr Family familyOf(const DigestHandle*) { return Family::Digest; }

const char* familyName(Family family) {
    switch (family) {
    case Family::Cipher: return "cipher";
    case Family::Mac: return "MAC";
    case Family::Digest: return "digest";
    }
    // Reached only for a value outside the listed enumerators; it keeps the error text well
    // formed.
    return "?";
}

template <typename Native>
CryptoHandle wrap(Native native) {
    return CryptoHandle(familyOf(static_cast<const Native*>(nullptr)),
                        std::make_unique<NativeState<Native>>(std::move(native)));
}

// The native handle inside `handle`, after checking that it is one of this
// family made by this kind of engine; nothing native happens before.
template <typename Native>
Native& unwrap(CryptoHandle& handle) {
    const Family expected = familyOf(static_cast<const Native*>(nullptr));
    // Gives null both for a handle without state and for state of another type, such as one made
    // by a different engine.
    auto* state = dynamic_cast<NativeState<Native>*>(handle.state());
    // The type error applies only to open handles. A closed one has no state left to judge and
    // falls through to the "already finished" error, whatever its family was.
    if (handle.isOpen() && (handle.family() != expected || state == nullptr)) {
        throw shared::CryptoHandleTypeError(std::string("Expected a ") + familyName(expected) + " handle, got a " +
                                            familyName(handle.family()) + " handle");
    }
    if (state == nullptr) {
        throw std::logic_error("Stream handle is already finished");
    }
    return state->handle;
}

// Final operations: the native handle moves out of `handle`, which is closed
// whatever the outcome.
template <typename Native, typename Final>
QByteArray finish(CryptoHandle& handle, Final&& final) {
    // A mismatch throws here before anything has moved, so a handle passed to the wrong final
    // stays open and usable.
    Native& native = unwrap<Native>(handle);
    // `native` refers into the state that take() removes from the handle, so it must be moved out
    // first.
    Native owned = std::move(native);
    handle.take();
    // `owned` is a local, so the context is released even if the final operation throws.
    return final(owned);
}

}  // namespace

QByteArray TresselCryptoEngine::aesEncrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plaintext) {
    return crypto_.aesEncrypt(key, iv, plaintext);
}

QByteArray TresselCryptoEngine::aesDecrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& ciphertext) {
    return crypto_.aesDecrypt(key, iv, ciphertext);
}

QByteArray TresselCryptoEngine::hmacSha256(const QByteArray& key, const QByteArray& data) {
    return crypto_.hmacSha256(key, data);
}

QByteArray TresselCryptoEngine::randomBytes() { return crypto_.randomBytes(); }

// If the native init throws, wrap() is never entered and no outer handle exists.
CryptoHandle TresselCryptoEngine::aesEncryptInit(const QByteArray& key, const QByteArray& iv) {
    return wrap(crypto_.aesEncryptInit(key, iv));
}

QByteArray TresselCryptoEngine::aesEncryptUpdate(CryptoHandle& handle, const QByteArray& data) {
    return crypto_.aesEncryptUpdate(unwrap<CipherHandle>(handle), data);
}

QByteArray TresselCryptoEngine::aesEncryptFinal(CryptoHandle& handle) {
    // The lambda receives finish()'s local handle, not the one inside the caller's CryptoHandle,
    // which is closed by then.
    return finish<CipherHandle>(handle, [this](CipherHandle& h) { return crypto_.aesEncryptFinal(h); });
}

CryptoHandle TresselCryptoEngine::aesDecryptInit(const QByteArray& key, const QByteArray& iv) {
    return wrap(crypto_.aesDecryptInit(key, iv));
}

QByteArray TresselCryptoEngine::aesDecryptUpdate(CryptoHandle& handle, const QByteArray& data) {
    return crypto_.aesDecryptUpdate(unwrap<CipherHandle>(handle), data);
}

qsizetype TresselCryptoEngine::aesDecryptUpdateInto(CryptoHandle& handle, const char* data, qsizetype size,
                                                   char* out) {
    // Output goes directly into the caller's buffer, which needs `size` + 16 bytes: 4096 input
    // bytes call for 4112.
    return crypto_.aesDecryptUpdateInto(unwrap<CipherHandle>(handle), data, size, out);
}

QByteArray TresselCryptoEngine::aesDecryptFinal(CryptoHandle& handle) {
    return finish<CipherHandle>(handle, [this](CipherHandle& h) { return crypto_.aesDecryptFinal(h); });
}

CryptoHandle TresselCryptoEngine::hmacInit(const QByteArray& key) { return wrap(crypto_.hmacInit(key)); }

void TresselCryptoEngine::hmacUpdate(CryptoHandle& handle, const QByteArray& data) {
    crypto_.hmacUpdate(unwrap<MacHandle>(handle), data);
}

QByteArray TresselCryptoEngine::hmacFinal(CryptoHandle& handle) {
    return finish<MacHandle>(handle, [this](MacHandle& h) { return crypto_.hmacFinal(h); });
}

CryptoHandle TresselCryptoEngine::sha256Init() { return wrap(crypto_.sha256Init()); }

void TresselCryptoEngine::sha256Update(CryptoHandle& handle, const QByteArray& data) {
    // The reference from unwrap() is only borrowed, so the stream stays open for further updates.
    crypto_.sha256Update(unwrap<DigestHandle>(handle), data);
}

QByteArray TresselCryptoEngine::sha256Final(CryptoHandle& handle) {
    return finish<DigestHandle>(handle, [this](DigestHandle& h) { return crypto_.sha256Final(h); });
}

}  // namespace tressel
