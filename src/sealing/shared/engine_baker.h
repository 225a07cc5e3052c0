#pragma once

#include "sealing/shared/crypto_engine.h"
#include "sealing/shared/logger.h"

#include <QByteArray>
#include <QString>

namespace tressel::shared {

// The sealing package's container writer: writes sealed containers through a
// CryptoEngine it is handed (the application's Baker uses the calling
// thread's TresselCrypto). The engine and the logger
// are borrowed: they must outlive the baker (all three usually live for one
// background task).
class EngineBaker {
public:
    EngineBaker(CryptoEngine& engine, Logger& logger) : engine_(engine), logger_(logger) {}

    // The container of `data` under `key` (64 hexadecimal digits). Throws
    // FormatError for key text that is not hexadecimal, std::invalid_argument
    // for a key that is not 32 bytes or empty data, std::runtime_error when
    // the cryptography fails. Each call draws a fresh IV.
    QByteArray duziData(const QByteArray& data, const QString& key);

protected:
    CryptoEngine& engine_;
    Logger& logger_;
};

}  // namespace tressel::shared
