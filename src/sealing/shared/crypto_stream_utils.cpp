#include "sealing/shared/crypto_stream_utils.h"

#include "sealing/shared/constant_time.h"
#include "sealing/shared/hex_coding.h"
#include "sealing/shared/sealed_container.h"
#include "sealing/shared/stream_io.h"
#include "sealing/shared/stream_pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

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

[[noreturn]] void failWriting(const QString& path, int error) {
    throw std::runtime_error(
        QStringLiteral("Cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))).toStdString());
}

// A private file beside `target` that replaces it only when committed;
// removed otherwise.
class PrivateOutput {
public:
    explicit PrivateOutput(const QString& target) : target_(target) {
        QByteArray pattern = QFile::encodeName(target) + ".XXXXXX";
        fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ < 0) {
            failWriting(target, errno);
        }
        path_ = pattern;
    }
    ~PrivateOutput() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!committed_) {
            ::unlink(path_.constData());
        }
    }
    PrivateOutput(const PrivateOutput&) = delete;
    PrivateOutput& operator=(const PrivateOutput&) = delete;

    int fd() const { return fd_; }

    void commit() {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) {
            failWriting(target_, errno);
        }
        if (std::rename(path_.constData(), QFile::encodeName(target_).constData()) != 0) {
            failWriting(target_, errno);
        }
        committed_ = true;
    }

private:
    QString target_;
    QByteArray path_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace

QString CryptoStreamUtils::calculateFileChecksum(const QString& path, CryptoEngine& engine) {
    // Read on this thread: the chunk is still in the cache when it is hashed.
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
    QByteArray iv;
    QByteArray storedTag;
    {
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
        iv = readExactly(input, SealedContainer::kIvSize);
        storedTag = readExactly(input, SealedContainer::kTagSize);
        if (iv.size() != SealedContainer::kIvSize || storedTag.size() != SealedContainer::kTagSize) {
            return false;
        }
    }
    const std::optional<QByteArray> keyBytes = keyBytesOf(key);
    if (!keyBytes) {
        return false;
    }

    // First pass: the tag over IV and ciphertext. Nothing is written unless it matches.
    QByteArray chunk;
    qint64 ciphertextSize = 0;
    {
        // Read on this thread: the chunk is still in the cache when it is hashed.
        QFile in(inputPath);
        openForReading(in);
        if (!in.seek(SealedContainer::kHeaderSize)) {
            throw std::runtime_error(
                QStringLiteral("Cannot read %1: %2").arg(inputPath, in.errorString()).toStdString());
        }
        CryptoHandle mac = engine.hmacInit(*keyBytes);
        engine.hmacUpdate(mac, iv);
        while (readChunk(in, chunk, kChunkSize)) {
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
    }
    if (ciphertextSize == 0 || ciphertextSize % 16 != 0) {
        return false;
    }

    // Second pass: decryption into a private file that replaces the output only when complete.
    PrivateOutput output(outputPath);
    {
        // Only the ciphertext whose tag was checked is decrypted, also if the file grew since.
        FileReadAhead reader(inputPath, SealedContainer::kHeaderSize, kChunkSize, ciphertextSize);
        FileWriteBehind writer(output.fd(), outputPath);
        CryptoHandle cipher = engine.aesDecryptInit(*keyBytes, iv);
        qint64 total = 0;
        while (reader.next(chunk)) {
            throwIfStopped(stop);
            QByteArray plain = engine.aesDecryptUpdate(cipher, chunk);
            if (!plain.isEmpty()) {
                writer.push(std::move(plain));
            }
            total += chunk.size();
            if (onProgress) {
                onProgress(total);
            }
        }
        if (total != ciphertextSize) {
            // The file shrank after its tag was checked: what is left is not what was verified.
            throw std::runtime_error(
                QStringLiteral("Cannot read %1: the file changed while it was being opened").arg(inputPath).toStdString());
        }
        QByteArray last;
        try {
            last = engine.aesDecryptFinal(cipher);
        } catch (const std::runtime_error&) {
            return false;
        }
        if (!last.isEmpty()) {
            writer.push(std::move(last));
        }
        writer.finish();
    }
    output.commit();
    return true;
}

}  // namespace tressel::shared
