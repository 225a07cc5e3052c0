/*
 * Opens a sealed container held in memory: `open` parses it, decodes the key, compares the tag and
 * only then decrypts. Data that does not parse, an unusable key or a tag that does not match gives
 * nullopt, which lets `decrypt` go on to the next key. An exception from the cryptography is
 * logged and rethrown, which ends that loop.
 */
#include "sealing/decrypter.h"

#include "foundation/log_service.h"
#include "sealing/hex_coding.h"
#include "sealing/shared/container_opening.h"
#include "sealing/shared/sealed_container.h"
#include "sealing/tressel_crypto.h"
#include "sealing/tressel_crypto_engine.h"

#include <exception>

namespace tressel {

// The `tressel::` is needed: a plain log() here would name this method and call itself without
// end.
const LogService& Decrypter::log() const { return log_ != nullptr ? *log_ : tressel::log(); }

std::optional<QByteArray> Decrypter::decrypt(const QByteArray& sealed, const QStringList& keys) const {
    for (const QString& key : keys) {
        if (auto plaintext = tryDecrypt(sealed, key)) {
            return plaintext;
        }
    }
    return std::nullopt;
}

std::optional<QByteArray> Decrypter::tryDecrypt(const QByteArray& sealed, const QString& key) const {
    return open(sealed, key, nullptr);
}

std::optional<QByteArray> Decrypter::tryDecryptInPlace(QByteArray& sealed, const QString& key) const {
    // The same array is passed twice, once to be parsed and once to be overwritten; `container`
    // describes the bytes of that very array, so the two must not differ.
    return open(sealed, key, &sealed);
}

std::optional<QByteArray> Decrypter::open(const QByteArray& sealed, const QString& key, QByteArray* inPlace) const {
    using shared::SealedContainer;
    SealedContainer container;
    switch (SealedContainer::parse(sealed, container)) {
    case SealedContainer::Problem::None:
        break;
    case SealedContainer::Problem::NotAContainer:
        log().e(QStringLiteral("_tryDecrypt: data is not a sealed container"));
        return std::nullopt;
    case SealedContainer::Problem::TooShort:
        log().e(QStringLiteral("_tryDecrypt: sealed data is too short"));
        return std::nullopt;
    case SealedContainer::Problem::UnsupportedVersion:
        // The cast keeps a version byte of 200 from being logged as -56 where char is signed.
        log().e(QStringLiteral("_tryDecrypt: Unsupported version: ") +
                QString::number(static_cast<unsigned char>(sealed[SealedContainer::kVersionOffset])));
        return std::nullopt;
    }

    QByteArray keyBytes;
    // Kept apart from the later try block: key text that cannot be decoded is an ordinary "no",
    // not a failure to pass on.
    try {
        keyBytes = HexCoding::fromHex(key);
    } catch (const std::exception& error) {
        log().e(QStringLiteral("_tryDecrypt: key is not valid hex: "), error);
        return std::nullopt;
    }
    if (keyBytes.size() != SealedContainer::kKeySize) {
        log().e(QStringLiteral("_tryDecrypt: Invalid key length"));
        return std::nullopt;
    }

    try {
        // Tagged and decrypted where the bytes lie: no copy of the container.
        TresselCryptoEngine engine(TresselCrypto::instance());
        // Must come before decryption, so that a wrong key leaves the caller's array untouched. A
        // mismatch is not logged; it is the usual outcome while several keys are tried.
        if (!shared::tagMatches(engine, keyBytes, container)) {
            return std::nullopt;
        }
        return inPlace != nullptr ? shared::decryptInPlace(engine, keyBytes, *inPlace, container)
                                  : shared::decryptCiphertext(engine, keyBytes, container);
    } catch (const std::exception& error) {
        log().e(QStringLiteral("_tryDecrypt: crypto engine failure, propagating: "), error);
        throw;
    }
}

}  // namespace tressel
