#pragma once

#include "sealing/shared/crypto_engine.h"
#include "sealing/shared/logger.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace tressel::shared {

// The sealing package's container reader: opens sealed containers through a
// CryptoEngine it is handed (the application's Decrypter uses the calling
// thread's TresselCrypto). The engine and the logger
// are borrowed: they must outlive the decrypter.
class EngineDecrypter {
public:
    EngineDecrypter(CryptoEngine& engine, Logger& logger) : engine_(engine), logger_(logger) {}

    // The plaintext of `sealed` under `key` (64 hexadecimal digits), or
    // nothing when the data is not a container of a known version, the key
    // text is not a 32-byte key, the tag does not match, or anything else
    // fails. Never throws; failures go only to the logger.
    std::optional<QByteArray> tryDecrypt(const QByteArray& sealed, const QString& key) noexcept;

protected:
    CryptoEngine& engine_;
    Logger& logger_;
};

}  // namespace tressel::shared
