#include "sealing/shared/crypto_stream_utils.h"

#include "sealing/shared/constant_time.h"
#include "sealing/shared/hex_coding.h"
#include "sealing/shared/sealed_container.h"
#include "sealing/shared/stream_io.h"

#include <QSaveFile>

namespace tressel::shared {

namespace {

// The key bytes of a key text, or nothing when the text is not 32 bytes of
// hexadecimal.
std::optional<QByteArray> keyBytesOf(const QString& key) {
    try {
        QByteArray bytes = HexCoding::fromHex(key);
        if (bytes.size() == SealedContainer::kKeySize) {
            return bytes;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

QString CryptoStreamUtils::calculateFileChecksum(const QString& path, CryptoEngine& engine) {
    QFile file(path);
    openForReading(file);
    CryptoHandle digest = engine.sha256Init();
    QByteArray chunk;
    while (readChunk(file, chunk, kChunkSize)) {
        engine.sha256Update(digest, chunk);
    }
    return HexCoding::toHex(engine.sha256Final(digest));
}

bool CryptoStreamUtils::streamDecrypt(CryptoEngine& engine, const QString& inputPath, const QString& key,
                                      const ProgressCallback& onProgress, const QString& outputPath,
                                      const StopCheck& stop, const ProgressCallback& onVerifyProgress) {
    QFile input(inputPath);
    openForReading(input);

    const QByteArray magic = readExactly(input, SealedContainer::kMagicSize);
    if (magic != QByteArrayView(SealedContainer::kMagic, SealedContainer::kMagicSize)) {
        return false;
    }
    const QByteArray version = readExactly(input, 1);
    if (version.size() != 1 || version[0] != SealedContainer::kVersion) {
        return false;
    }
    const QByteArray iv = readExactly(input, SealedContainer::kIvSize);
    const QByteArray storedTag = readExactly(input, SealedContainer::kTagSize);
    if (iv.size() != SealedContainer::kIvSize || storedTag.size() != SealedContainer::kTagSize) {
        return false;
    }
    const std::optional<QByteArray> keyBytes = keyBytesOf(key);
    if (!keyBytes) {
        return false;
    }

    // First pass: the tag over IV and ciphertext. Nothing is written unless it matches.
    CryptoHandle mac = engine.hmacInit(*keyBytes);
    engine.hmacUpdate(mac, iv);
    QByteArray chunk;
    qint64 ciphertextSize = 0;
    while (readChunk(input, chunk, kChunkSize)) {
        throwIfStopped(stop);
        engine.hmacUpdate(mac, chunk);
        ciphertextSize += chunk.size();
        if (onVerifyProgress) {
            onVerifyProgress(ciphertextSize);
        }
    }
    if (!constantTimeEquals(engine.hmacFinal(mac), storedTag)) {
        return false;
    }
    if (ciphertextSize == 0 || ciphertextSize % 16 != 0) {
        return false;
    }

    // Second pass: decryption into a temporary file that replaces the output only when complete.
    if (!input.seek(SealedContainer::kHeaderSize)) {
        throw std::runtime_error(QStringLiteral("Cannot read %1: %2").arg(inputPath, input.errorString()).toStdString());
    }
    QSaveFile output(outputPath);
    if (!output.open(QIODevice::WriteOnly)) {
        throw std::runtime_error(
            QStringLiteral("Cannot write %1: %2").arg(outputPath, output.errorString()).toStdString());
    }
    CryptoHandle cipher = engine.aesDecryptInit(*keyBytes, iv);
    qint64 total = 0;
    while (readChunk(input, chunk, kChunkSize)) {
        throwIfStopped(stop);
        writeAll(output, engine.aesDecryptUpdate(cipher, chunk));
        total += chunk.size();
        if (onProgress) {
            onProgress(total);
        }
    }
    QByteArray last;
    try {
        last = engine.aesDecryptFinal(cipher);
    } catch (const std::runtime_error&) {
        output.cancelWriting();
        return false;
    }
    writeAll(output, last);
    if (!output.commit()) {
        throw std::runtime_error(
            QStringLiteral("Cannot write %1: %2").arg(outputPath, output.errorString()).toStdString());
    }
    return true;
}

}  // namespace tressel::shared
