/*
 * Opens a sealed container held in memory in a fixed order: parse it, decode the key, check the
 * tag, and only then decrypt. The first step that fails ends the attempt with an empty result.
 */
#include "sealing/shared/engine_decrypter.h"

#include "sealing/shared/container_opening.h"
#include "sealing/shared/quiet_hex_coding.h"
#include "sealing/shared/sealed_container.h"

#include <exception>

namespace tressel::shared {

std::optional<QByteArray> EngineDecrypter::tryDecrypt(const QByteArray& sealed, const QString& key) noexcept {
    try {
        SealedContainer container;
        switch (SealedContainer::parse(sealed, container)) {
        case SealedContainer::Problem::None:
            break;
        case SealedContainer::Problem::NotAContainer:
            logger_.w(QStringLiteral("tryDecrypt: not a sealed container"));
            return std::nullopt;
        case SealedContainer::Problem::TooShort:
            logger_.w(QStringLiteral("tryDecrypt: sealed data is too short"));
            return std::nullopt;
        case SealedContainer::Problem::UnsupportedVersion:
            logger_.w(QStringLiteral("tryDecrypt: unsupported version"));
            return std::nullopt;
        }
        const QByteArray keyBytes = QuietHexCoding::fromHex(key);
        // A key of 62 digits decodes to 31 bytes and stops here, before the engine is used.
        if (keyBytes.size() != SealedContainer::kKeySize) {
            logger_.w(QStringLiteral("tryDecrypt: invalid key length"));
            return std::nullopt;
        }
        // Tagged and decrypted where the bytes lie: no copy of the container.
        if (!tagMatches(engine_, keyBytes, container)) {
            // A wrong key and changed data both end here, without a log line from this method.
            return std::nullopt;
        }
        return decryptCiphertext(engine_, keyBytes, container);
    } catch (const std::exception& error) {
        // Building or logging the message can itself throw, and an exception leaving a noexcept
        // method would terminate the program.
        try {
            logger_.e(QStringLiteral("tryDecrypt failed: ") + QString::fromUtf8(error.what()));
        } catch (...) {
        }
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace tressel::shared
