/*
 * Encrypts a file block by block into a sealed container and returns the checksum of the result.
 * Plain blocks come from a read-ahead reader, are encrypted on the calling thread and reach a
 * write-behind writer either directly or through a relay, whose sink computes the tag with an
 * engine of its own. The tag depends on the whole ciphertext but stands before it, so the header
 * goes out first with zeros in the tag's place, and the tag is filled in once the last block is
 * known. Only the closing commit makes the file the output.
 */
#include "sealing/shared/stream_baker.h"

#include "foundation/file_helpers.h"
#include "foundation/name_helpers.h"
#include "foundation/save_file.h"
#include "sealing/shared/quiet_hex_coding.h"
#include "sealing/shared/sealed_container.h"
#include "sealing/shared/stream_io.h"
#include "sealing/shared/stream_pipeline.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

namespace tressel::shared {

namespace {

// Plain bytes read per step. Three threads each hold and queue blocks, so
// they are kept smaller than the 4 MiB of the single reading passes.
constexpr qint64 kSealBlockSize = 1048576;

[[noreturn]] void failWriting(const QString& path, int error) {
    throw FileFailure("write", path, error);
}

// Overwrites bytes 21 to 52 of the file, the tag's place in the header. pwrite leaves the file
// position alone, so it does not disturb the sequential writes; a short write counts as a failure.
void writeTag(int fd, const QByteArray& tag, const QString& path) {
    if (::pwrite(fd, tag.constData(), static_cast<size_t>(tag.size()), SealedContainer::kTagOffset) != tag.size()) {
        failWriting(path, errno);
    }
}

// The tag computed on a helper thread, over what is written.
class TagSink : public ChunkSink {
public:
    TagSink(const EngineFactory& engines, const QByteArray& key, const QByteArray& iv, QString path)
        : engine_(engines()), mac_(engine_->hmacInit(key)), path_(std::move(path)) {
        // The tag covers the IV before the ciphertext, so the IV must go in ahead of the first
        // chunk.
        engine_->hmacUpdate(mac_, iv);
    }
    void onChunk(const QByteArray& chunk) override { engine_->hmacUpdate(mac_, chunk); }
    void onFinish(int fd) override { writeTag(fd, engine_->hmacFinal(mac_), path_); }

private:
    // Declared before mac_, because members are initialized in this order and mac_ is made from
    // the engine.
    std::unique_ptr<CryptoEngine> engine_;
    CryptoHandle mac_;
    QString path_;
};

}  // namespace

QString StreamBaker::finalPathFor(const QString& outputPath) {
    return hasExactSealedEnding(outputPath) ? outputPath : outputPath + kSealedFileSuffix;
}

QString StreamBaker::duziStream(const QString& inputPath, const QString& key, const ProgressCallback& onProgress,
                                const QString& outputPath, const StopCheck& stop) {
    const QByteArray keyBytes = QuietHexCoding::fromHex(key);
    if (keyBytes.size() != SealedContainer::kKeySize) {
        throw std::invalid_argument("Key must be 32 bytes for AES-256");
    }
    const QString finalPath = finalPathFor(outputPath);
    // The errors name the output; the bytes go to its file aside until the seal is whole.
    const QString& tempPath = finalPath;
    const QByteArray iv = engine_.randomBytes();

    FileReadAhead reader(inputPath, 0, kSealBlockSize);
    CryptoHandle cipher = engine_.aesEncryptInit(keyBytes, iv);
    CryptoHandle mac;
    if (!helperEngines_) {
        mac = engine_.hmacInit(keyBytes);
        engine_.hmacUpdate(mac, iv);
    }

    SaveFile temp(finalPath);
    const QByteArray header = SealedContainer::header(iv, QByteArray(SealedContainer::kTagSize, '\0'));
    writeFully(temp.fd(), header.constData(), header.size(), tempPath);
    {
        FileWriteBehind writer(temp.fd(), tempPath);
        // Declared after the writer it refers to, so it is destroyed first, also when an exception
        // leaves the block.
        std::optional<ChunkRelay> tagger;
        if (helperEngines_) {
            tagger.emplace(
                [this, &keyBytes, &iv, &tempPath] {
                    return std::make_unique<TagSink>(helperEngines_, keyBytes, iv, tempPath);
                },
                writer, temp.fd());
        }
        auto pass = [&](QByteArray ciphertext) {
            // CBC yields whole 16-byte blocks, so an update with less than that can give nothing
            // yet.
            if (ciphertext.isEmpty()) {
                return;
            }
            if (tagger) {
                tagger->push(std::move(ciphertext));
            } else {
                engine_.hmacUpdate(mac, ciphertext);
                writer.push(std::move(ciphertext));
            }
        };
        QByteArray chunk;
        qint64 total = 0;
        while (reader.next(chunk)) {
            throwIfStopped(stop);
            pass(engine_.aesEncryptUpdate(cipher, chunk));
            total += chunk.size();
            if (onProgress) {
                onProgress(total);
            }
        }
        // Adds the padded last block: 20 plain bytes become 32 of ciphertext, which makes 85 in
        // the file with the header.
        pass(engine_.aesEncryptFinal(cipher));
        // The relay is finished before the writer, because the blocks it still holds go on to that
        // writer.
        if (tagger) {
            tagger->finish();
        }
        writer.finish();
    }
    if (!helperEngines_) {
        writeTag(temp.fd(), engine_.hmacFinal(mac), tempPath);
    }
    // Summed from the disk, as it will be read.
    const QString checksum = CryptoStreamUtils::calculateFileChecksum(temp.path(), engine_);
    temp.commit();
    return checksum;
}

}  // namespace tressel::shared
