#include "sealing/shared/stream_baker.h"

#include "sealing/shared/hex_coding.h"
#include "sealing/shared/sealed_container.h"
#include "sealing/shared/stream_io.h"

#include <QFile>

#include <cstdio>

namespace tressel::shared {

namespace {

// Bytes read from the plain file per step.
constexpr qint64 kSealChunkSize = CryptoStreamUtils::kChunkSize;

}  // namespace

QString StreamBaker::finalPathFor(const QString& outputPath) {
    return outputPath.endsWith(QStringLiteral(".vovi")) ? outputPath : outputPath + QStringLiteral(".vovi");
}

QString StreamBaker::duziStream(const QString& inputPath, const QString& key, const ProgressCallback& onProgress,
                                const QString& outputPath, const StopCheck& stop) {
    const QByteArray keyBytes = HexCoding::fromHex(key);
    if (keyBytes.size() != SealedContainer::kKeySize) {
        throw std::invalid_argument("Key must be 32 bytes for AES-256");
    }
    const QString finalPath = finalPathFor(outputPath);
    const QString tempPath = finalPath + QStringLiteral(".tmp");
    const QByteArray iv = engine_.randomBytes();

    QFile temp(tempPath);
    bool tempCreated = false;
    try {
        QFile input(inputPath);
        openForReading(input);
        CryptoHandle cipher = engine_.aesEncryptInit(keyBytes, iv);
        CryptoHandle mac = engine_.hmacInit(keyBytes);
        engine_.hmacUpdate(mac, iv);

        if (!temp.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
            throw std::runtime_error(
                QStringLiteral("Cannot write %1: %2").arg(tempPath, temp.errorString()).toStdString());
        }
        tempCreated = true;
        writeAll(temp, SealedContainer::header(iv, QByteArray(SealedContainer::kTagSize, '\0')));

        QByteArray chunk;
        qint64 total = 0;
        while (readChunk(input, chunk, kSealChunkSize)) {
            throwIfStopped(stop);
            const QByteArray ciphertext = engine_.aesEncryptUpdate(cipher, chunk);
            if (!ciphertext.isEmpty()) {
                engine_.hmacUpdate(mac, ciphertext);
                writeAll(temp, ciphertext);
            }
            total += chunk.size();
            if (onProgress) {
                onProgress(total);
            }
        }
        const QByteArray last = engine_.aesEncryptFinal(cipher);
        if (!last.isEmpty()) {
            engine_.hmacUpdate(mac, last);
            writeAll(temp, last);
        }
        const QByteArray tag = engine_.hmacFinal(mac);
        if (!temp.seek(SealedContainer::kTagOffset)) {
            throw std::runtime_error(
                QStringLiteral("Cannot write %1: %2").arg(tempPath, temp.errorString()).toStdString());
        }
        writeAll(temp, tag);
        if (!temp.flush()) {
            throw std::runtime_error(
                QStringLiteral("Cannot write %1: %2").arg(tempPath, temp.errorString()).toStdString());
        }
        temp.close();

        const QString checksum = CryptoStreamUtils::calculateFileChecksum(tempPath, engine_);
        // rename() replaces a file standing at the final path in one step.
        if (std::rename(QFile::encodeName(tempPath).constData(), QFile::encodeName(finalPath).constData()) != 0) {
            throw std::runtime_error(QStringLiteral("Cannot move the sealed file to %1").arg(finalPath).toStdString());
        }
        return checksum;
    } catch (...) {
        temp.close();
        if (tempCreated) {
            QFile::remove(tempPath);
        }
        throw;
    }
}

}  // namespace tressel::shared
