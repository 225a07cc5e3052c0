/*
 * Opens sealed files with one or several candidate keys and computes file checksums, holding only
 * a bounded part of a large file in memory. A small ciphertext is read whole, checked and
 * decrypted on the calling thread. A larger one streams through chunk rings: a reader thread fills
 * one ring, the calling thread decrypts from it, and a writer thread empties a second ring into a
 * private file; tags are computed by helper threads when an engine factory is given, otherwise by
 * the calling thread. With several keys, one extra read pass first finds the keys whose tag
 * matches. The output is committed only after both tag and padding have verified.
 */
#include "sealing/shared/crypto_stream_utils.h"

#include "sealing/shared/chunk_ring.h"
#include "sealing/shared/constant_time.h"
#include "sealing/shared/quiet_hex_coding.h"
#include "sealing/shared/private_output.h"
#include "sealing/shared/sealed_container.h"
#include "sealing/shared/stream_io.h"
#include "sealing/shared/stream_pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tressel::shared {

namespace {

// The key bytes of a key text, or nothing when the text is not 32 bytes of
// hexadecimal.
std::optional<QByteArray> keyBytesOf(const QString& key) {
    // Text that does not decode and text of the wrong length end alike, as no key, so one
    // malformed entry in a list does not stop the others from being tried.
    try {
        QByteArray bytes = QuietHexCoding::fromHex(key);
        if (bytes.size() == SealedContainer::kKeySize) {
            return bytes;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The sealed file being opened: its descriptor and its header.
// Its reads end at its bound: a sealed file that grows while it is opened is
// refused, not read for ever.
struct SealedInput {
    QString path;
    int fd = -1;
    std::optional<ReadBound> bound;
    QByteArray iv;
    QByteArray storedTag;

    explicit SealedInput(const QString& inputPath) : path(inputPath), fd(openRegularFileForReading(inputPath)) {
        try {
            // The destructor does not run for an object whose constructor throws, so the
            // descriptor has to be closed here.
            bound.emplace(fd, path);
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    ~SealedInput() { ::close(fd); }
    SealedInput(const SealedInput&) = delete;
    SealedInput& operator=(const SealedInput&) = delete;

    // False when the file does not begin with a whole header of version 1.
    bool readHeader() {
        char header[SealedContainer::kHeaderSize];
        const qint64 n = readFullyAt(fd, header, SealedContainer::kHeaderSize, 0, path);
        // The length is tested first, so the comparison never touches header bytes the read did
        // not fill.
        if (n < SealedContainer::kMagicSize ||
            std::memcmp(header, SealedContainer::kMagic, SealedContainer::kMagicSize) != 0) {
            return false;
        }
        if (n < SealedContainer::kHeaderSize || header[SealedContainer::kVersionOffset] != SealedContainer::kVersion) {
            return false;
        }
        // These constructors copy the bytes, which must outlive the local header buffer.
        iv = QByteArray(header + SealedContainer::kIvOffset, SealedContainer::kIvSize);
        storedTag = QByteArray(header + SealedContainer::kTagOffset, SealedContainer::kTagSize);
        return true;
    }

    // The ciphertext whole, when the file holds at most `limit` bytes of it.
    std::optional<QByteArray> readSmallCiphertext(qint64 limit) const {
        struct stat status {};
        if (::fstat(fd, &status) != 0) {
            throw FileFailure("read", path, errno);
        }
        // Nothing returned here means the caller streams the file instead; it is not a failure.
        if (!S_ISREG(status.st_mode) || status.st_size - SealedContainer::kHeaderSize > limit) {
            return std::nullopt;
        }
        // One byte more than the limit tells a file that grew since.
        QByteArray bytes(limit + 1, Qt::Uninitialized);
        const qint64 n = readFullyAt(fd, bytes.data(), bytes.size(), SealedContainer::kHeaderSize, path);
        if (n > limit) {
            return std::nullopt;
        }
        // Cuts the array to what was read, which may be nothing when the file ends right after its
        // header.
        bytes.truncate(n);
        return bytes;
    }
};

// Joins a thread on every path out of a pass, after the rings it uses were aborted.
class PassThreads {
public:
    // Declare it after the rings and after whatever its threads write to: it is then destroyed
    // first, and the threads have ended before those objects go away.
    explicit PassThreads(std::vector<ChunkRing*> rings) : rings_(std::move(rings)) {}
    ~PassThreads() {
        // A thread may be blocked in acquire or next; the abort wakes it, and without that the
        // join could wait for ever. After a pass that ended normally the threads are already
        // joined and the abort changes nothing.
        for (ChunkRing* ring : rings_) {
            ring->abort();
        }
        joinAll();
    }
    PassThreads(const PassThreads&) = delete;
    PassThreads& operator=(const PassThreads&) = delete;

    template <typename F>
    void start(F&& work) {
        threads_.emplace_back(std::forward<F>(work));
    }
    void joinAll() {
        for (std::thread& thread : threads_) {
            // joinAll runs at the end of a pass and again in the destructor; the second time there
            // is nothing left to join.
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

private:
    std::vector<ChunkRing*> rings_;
    std::vector<std::thread> threads_;
};

// Fills `ring` with the file's ciphertext on a thread of its own.
void readInto(ChunkRing& ring, const SealedInput& input, const ProgressCallback& onRead) {
    // An exception leaving a thread's function would terminate the program, so it is stored in the
    // ring, where the calling thread picks it up.
    try {
        qint64 offset = SealedContainer::kHeaderSize;
        for (;;) {
            char* buffer = ring.acquire();
            if (buffer == nullptr) {
                return;
            }
            // A read past the bound shows a file that grew.
            const qint64 want = ring.capacity();
            const qint64 n = readFullyAt(input.fd, buffer, want, offset, input.path);
            input.bound->check(offset + n);
            // Reached when the ciphertext is empty or fills its last chunk exactly; a shorter last
            // chunk ends the loop below without another read.
            if (n == 0) {
                ring.close();
                return;
            }
            offset += n;
            // Runs on the reader thread, before the chunk is visible to any consumer, so the
            // callback must cope with being called there.
            if (onRead) {
                onRead(offset - SealedContainer::kHeaderSize);
            }
            ring.publish(n);
            if (n < want) {
                ring.close();
                return;
            }
        }
    } catch (...) {
        ring.abort(std::current_exception());
    }
}

// Computes one key's tag over every chunk of `ring` as consumer `consumer`,
// on a thread of its own with an engine made there.
void tagFrom(ChunkRing& ring, int consumer, const EngineFactory& engines, const QByteArray& key,
             const QByteArray& iv, QByteArray& tag) {
    try {
        std::unique_ptr<CryptoEngine> engine = engines();
        CryptoHandle mac = engine->hmacInit(key);
        engine->hmacUpdate(mac, iv);
        const char* data = nullptr;
        qint64 size = 0;
        // Each chunk is hashed where it lies in the slot, so it may be released only after the
        // update.
        while (ring.next(consumer, data, size)) {
            engine->hmacUpdate(mac, QByteArray::fromRawData(data, size));
            ring.release(consumer);
        }
        // next also returns false after an abort without a failure. The tag would then cover only
        // part of the file, so it is left empty.
        if (!ring.aborted()) {
            tag = engine->hmacFinal(mac);
        }
    } catch (...) {
        ring.abort(std::current_exception());
    }
}

// Raises the failure stored in the ring, or `otherwise` when the ring was aborted without one.
[[noreturn]] void raiseFailureOf(const ChunkRing& ring, const char* otherwise) {
    if (std::exception_ptr failure = ring.failure()) {
        std::rethrow_exception(failure);
    }
    throw std::runtime_error(otherwise);
}

// The tags of `keys` over the file's ciphertext in one read pass; the
// ciphertext size in `ciphertextSize`.
std::vector<QByteArray> tagPass(CryptoEngine& engine, const SealedInput& input, const std::vector<QByteArray>& keys,
                                const ProgressCallback& onProgress, const OpenOptions& options,
                                qint64& ciphertextSize) {
    // With a factory each key gets its own thread; without one the calling thread updates a MAC
    // per key. The calling thread is consumer 0 either way and key i is consumer i + 1, so three
    // keys with helpers make four consumers.
    const bool helpers = static_cast<bool>(options.helperEngines);
    const int tagThreads = helpers ? static_cast<int>(keys.size()) : 0;
    ChunkRing ring(CryptoStreamUtils::kOpenSlots, CryptoStreamUtils::kOpenChunkSize, tagThreads + 1);
    std::vector<QByteArray> tags(keys.size());
    std::vector<CryptoHandle> macs;
    if (!helpers) {
        for (const QByteArray& key : keys) {
            macs.push_back(engine.hmacInit(key));
            // The tag covers the IV and then the ciphertext, so the IV goes in before the first
            // chunk.
            engine.hmacUpdate(macs.back(), input.iv);
        }
    }
    PassThreads threads({&ring});
    threads.start([&] { readInto(ring, input, options.onRead); });
    for (int i = 0; i < tagThreads; ++i) {
        // `i` is captured by value because the loop changes it while the threads run.
        threads.start([&, i] { tagFrom(ring, i + 1, options.helperEngines, keys[static_cast<size_t>(i)], input.iv,
                                       tags[static_cast<size_t>(i)]); });
    }
    const char* data = nullptr;
    qint64 size = 0;
    ciphertextSize = 0;
    // The calling thread reads every chunk even when helpers compute the tags: it counts the
    // bytes, reports progress and notices a stop.
    while (ring.next(0, data, size)) {
        throwIfStopped(options.stop);
        for (CryptoHandle& mac : macs) {
            engine.hmacUpdate(mac, QByteArray::fromRawData(data, size));
        }
        ring.release(0);
        ciphertextSize += size;
        if (onProgress) {
            onProgress(ciphertextSize);
        }
    }
    // The helpers finish their tags after the last chunk, so neither the tags nor a late failure
    // can be relied on before the join.
    threads.joinAll();
    if (ring.aborted()) {
        raiseFailureOf(ring, "The tag pass stopped");
    }
    // `macs` is empty when helpers ran; their threads have filled `tags` already.
    for (size_t i = 0; i < macs.size(); ++i) {
        tags[i] = engine.hmacFinal(macs[i]);
    }
    return tags;
}

// Writes every chunk of `ring` to `fd` on a thread of its own.
void writeFrom(ChunkRing& ring, int fd, const QString& path) {
    try {
        const char* data = nullptr;
        qint64 size = 0;
        // When a write fails, the abort below makes the next acquire on this ring return null, and
        // the decrypting thread then raises the write's failure.
        while (ring.next(0, data, size)) {
            writeFully(fd, data, size, path);
            ring.release(0);
        }
    } catch (...) {
        ring.abort(std::current_exception());
    }
}

// One read pass that verifies and decrypts the same bytes into a private
// file, committed to `outputPath` only when the tag and the padding verify.
bool openPass(CryptoEngine& engine, const SealedInput& input, const QByteArray& key, const QString& outputPath,
              const ProgressCallback& onProgress, const OpenOptions& options) {
    const bool helper = static_cast<bool>(options.helperEngines);
    PrivateOutput output(outputPath);
    // Consumer 0 is the calling thread, which decrypts; consumer 1, if there is a helper, computes
    // the tag.
    ChunkRing in(CryptoStreamUtils::kOpenSlots, CryptoStreamUtils::kOpenChunkSize, helper ? 2 : 1);
    // A decrypting step may write up to 16 bytes more than it reads, so these slots are that much
    // larger than the ones read.
    ChunkRing out(CryptoStreamUtils::kOpenWriteSlots, CryptoStreamUtils::kOpenChunkSize + 16, 1);
    CryptoHandle cipher = engine.aesDecryptInit(key, input.iv);
    CryptoHandle mac;
    if (!helper) {
        mac = engine.hmacInit(key);
        engine.hmacUpdate(mac, input.iv);
    }
    QByteArray tag;
    // Both rings are listed because a failure in one leaves threads waiting on the other: if the
    // reader fails, the writer still waits for plaintext.
    PassThreads threads({&in, &out});
    threads.start([&] { readInto(in, input, options.onRead); });
    if (helper) {
        threads.start([&] { tagFrom(in, 1, options.helperEngines, key, input.iv, tag); });
    }
    threads.start([&] { writeFrom(out, output.fd(), outputPath); });

    // Passes one piece to the writer: ciphertext is decrypted straight into the slot, while the
    // last plaintext from the final call is only copied.
    const auto forward = [&](const char* data, qint64 size, bool decrypt) {
        char* buffer = out.acquire();
        if (buffer == nullptr) {
            raiseFailureOf(out, "The writer stopped");
        }
        if (decrypt) {
            out.publish(engine.aesDecryptUpdateInto(cipher, data, size, buffer));
        } else {
            std::memcpy(buffer, data, static_cast<size_t>(size));
            out.publish(size);
        }
    };
    const char* data = nullptr;
    qint64 size = 0;
    qint64 total = 0;
    while (in.next(0, data, size)) {
        throwIfStopped(options.stop);
        if (!helper) {
            engine.hmacUpdate(mac, QByteArray::fromRawData(data, size));
        }
        // Plaintext goes to the private file before the tag is known; only the commit at the end
        // makes it the output. The slot is released after this call because decryption reads
        // directly from it.
        forward(data, size, true);
        in.release(0);
        total += size;
        if (onProgress) {
            onProgress(total);
        }
    }
    if (in.aborted()) {
        raiseFailureOf(in, "The reader stopped");
    }
    // Both checks are made before either decides, and both fail alike.
    bool paddingFits = true;
    QByteArray last;
    // A padding error is only noted here, so the tag is still completed and compared. `last` then
    // stays empty and nothing more is forwarded.
    try {
        last = engine.aesDecryptFinal(cipher);
    } catch (const std::runtime_error&) {
        paddingFits = false;
    }
    if (!last.isEmpty()) {
        forward(last.constData(), last.size(), false);
    }
    // Tells the writer that no more chunks follow; without it the join below would wait for ever.
    out.close();
    threads.joinAll();
    // Checked again because the helper may fail in its final step, after the loop above has ended.
    if (in.aborted()) {
        raiseFailureOf(in, "The tag thread stopped");
    }
    if (out.aborted()) {
        raiseFailureOf(out, "The writer stopped");
    }
    if (!helper) {
        tag = engine.hmacFinal(mac);
    }
    const bool tagFits = constantTimeEquals(tag, input.storedTag);
    // The single & evaluates both operands, so the decision does not branch on the tag alone. On a
    // mismatch the output goes out of scope uncommitted.
    if (!(tagFits & paddingFits)) {
        return false;
    }
    output.commit();
    return true;
}

// Computes the tag in one go over the IV and then the ciphertext, the same order as the streamed
// passes.
bool tagMatches(CryptoEngine& engine, const QByteArray& key, const QByteArray& iv, const QByteArray& ciphertext,
                const QByteArray& storedTag) {
    CryptoHandle mac = engine.hmacInit(key);
    engine.hmacUpdate(mac, iv);
    engine.hmacUpdate(mac, ciphertext);
    return constantTimeEquals(engine.hmacFinal(mac), storedTag);
}

// Opens a ciphertext held in memory with `key` whose tag already matched.
bool openInMemory(CryptoEngine& engine, const QByteArray& key, const QByteArray& iv, const QByteArray& ciphertext,
                  const QString& outputPath) {
    // Decrypts before the private output is created, so a key that fails here touches no file. A
    // failed write is not caught and reaches the caller as an exception instead of false.
    QByteArray plain;
    try {
        plain = engine.aesDecrypt(key, iv, ciphertext);
    } catch (const std::exception&) {
        // Bad padding, a partial block or no ciphertext at all.
        return false;
    }
    PrivateOutput output(outputPath);
    writeFully(output.fd(), plain.constData(), plain.size(), outputPath);
    output.commit();
    return true;
}

}  // namespace

QString CryptoStreamUtils::calculateFileChecksum(const QString& path, CryptoEngine& engine) {
    // Read on this thread: the chunk is still in the cache when it is hashed.
    // The read ends at its bound: a file that grows while it is summed is
    // refused.
    const int fd = openRegularFileForReading(path);
    // Closes the descriptor on every way out, including an exception from the bound or a read.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const ReadBound bound(fd, path);
    CryptoHandle digest = engine.sha256Init();
    QByteArray chunk(kChunkSize, Qt::Uninitialized);
    qint64 offset = 0;
    for (;;) {
        const qint64 want = kChunkSize;
        const qint64 n = readFullyAt(fd, chunk.data(), want, offset, path);
        offset += n;
        bound.check(offset);
        // An empty file ends here at once and gives the digest of no bytes.
        if (n == 0) {
            break;
        }
        // The array only views `chunk`, so the digest must take the bytes before the next read
        // overwrites them.
        engine.sha256Update(digest, QByteArray::fromRawData(chunk.constData(), n));
        if (n < want) {
            break;
        }
    }
    return QuietHexCoding::toHex(engine.sha256Final(digest));
}

bool CryptoStreamUtils::streamDecrypt(CryptoEngine& engine, const QString& inputPath, const QString& key,
                                      const ProgressCallback& onProgress, const QString& outputPath,
                                      const OpenOptions& options) {
    // The single key sits at position 0, so 0 is success and -1 is failure; the wrapper drops the
    // key index from the progress calls.
    return streamDecryptWithAny(
               engine, inputPath, {key},
               [&](qint64 progress, int) {
                   if (onProgress) {
                       onProgress(progress);
                   }
               },
               outputPath, options) == 0;
}

// Returns the position in `keys` of the key that opened the file, or -1 when the header does not
// fit, no key is usable or none opens it. Failures to read the file are raised.
int CryptoStreamUtils::streamDecryptWithAny(CryptoEngine& engine, const QString& inputPath, const QStringList& keys,
                                            const KeyProgressCallback& onProgress, const QString& outputPath,
                                            const OpenOptions& options, const AttemptFailure& onAttemptFailure) {
    SealedInput input(inputPath);
    if (!input.readHeader()) {
        return -1;
    }
    // The usable keys with their positions in `keys`.
    std::vector<QByteArray> keyBytes;
    // Keeps results in the caller's numbering: with an unusable first key and a good second one,
    // keyBytes[0] belongs to positions[0] = 1, and 1 is returned.
    std::vector<int> positions;
    for (int i = 0; i < keys.size(); ++i) {
        if (std::optional<QByteArray> bytes = keyBytesOf(keys[i])) {
            keyBytes.push_back(std::move(*bytes));
            positions.push_back(i);
        }
    }
    if (keyBytes.empty()) {
        return -1;
    }
    // Runs one opening try. A stop always passes through; another exception goes to
    // `onAttemptFailure` and counts as a failed try, so the next key gets its turn, or is raised
    // when there is no such callback.
    const auto attempt = [&](auto&& open) {
        try {
            return open();
        } catch (const OperationStopped&) {
            throw;
        } catch (...) {
            if (!onAttemptFailure) {
                throw;
            }
            onAttemptFailure(std::current_exception());
            return false;
        }
    };

    if (const std::optional<QByteArray> ciphertext = input.readSmallCiphertext(kInMemoryLimit)) {
        throwIfStopped(options.stop);
        // A key is used for decryption only after its tag has matched. Progress is reported once,
        // with the full size, after the output is written.
        for (size_t k = 0; k < keyBytes.size(); ++k) {
            if (!tagMatches(engine, keyBytes[k], input.iv, *ciphertext, input.storedTag)) {
                continue;
            }
            if (attempt([&] { return openInMemory(engine, keyBytes[k], input.iv, *ciphertext, outputPath); })) {
                if (onProgress) {
                    onProgress(ciphertext->size(), positions[k]);
                }
                return positions[k];
            }
        }
        return -1;
    }

    // One key needs no tag pass: openPass verifies and decrypts in the same read, so progress runs
    // over the full size instead of two halves.
    if (keyBytes.size() == 1) {
        const auto report = [&](qint64 total) {
            if (onProgress) {
                onProgress(total, positions[0]);
            }
        };
        return attempt([&] { return openPass(engine, input, keyBytes[0], outputPath, report, options); })
                   ? positions[0]
                   : -1;
    }

    qint64 ciphertextSize = 0;
    // One read computes the tags of all usable keys, so more keys do not mean more reads. This
    // pass runs outside `attempt`: its failures belong to no single key and go straight to the
    // caller.
    const std::vector<QByteArray> tags = tagPass(
        engine, input, keyBytes,
        [&](qint64 total) {
            if (onProgress) {
                // For 600 MB of ciphertext this pass reports up to 300 MB and the opening pass
                // goes from there to 600 MB. Which key fits is not known yet, so the first usable
                // one is named.
                onProgress(total / 2, positions[0]);
            }
        },
        options, ciphertextSize);
    for (size_t k = 0; k < keyBytes.size(); ++k) {
        if (!constantTimeEquals(tags[k], input.storedTag)) {
            continue;
        }
        const auto report = [&](qint64 total) {
            if (onProgress) {
                // The cap keeps progress within the size measured by the tag pass, even if the
                // second read finds more bytes.
                onProgress(ciphertextSize / 2 + std::min(total, ciphertextSize) / 2, positions[k]);
            }
        };
        // openPass computes the tag again because it reads the file anew: what gets committed is
        // verified on the very bytes that were decrypted, not on those of the earlier pass.
        if (attempt([&] { return openPass(engine, input, keyBytes[k], outputPath, report, options); })) {
            return positions[k];
        }
    }
    return -1;
}

}  // namespace tressel::shared
