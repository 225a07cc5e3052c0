#pragma once

// Whole files sealed into, and opened from, the sealed container as streams in
// bounded memory, and file checksums.
#include "sealing/shared/crypto_engine.h"

#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>

namespace tressel::shared {

// Called with the running byte total after each chunk.
using ProgressCallback = std::function<void(qint64 total)>;
// Asked between chunks; true ends the operation with OperationStopped.
using StopCheck = std::function<bool()>;

// Makes an engine for the thread that calls it. Streamed sealing uses one to
// compute the tag on a helper thread while the calling thread encrypts; each
// native context stays on the thread that made it.
using EngineFactory = std::function<std::unique_ptr<CryptoEngine>()>;

// A streamed operation was asked to stop before it finished.
class OperationStopped : public std::runtime_error {
public:
    OperationStopped() : std::runtime_error("The operation was stopped before it finished") {}
};

// How a streamed open runs.
struct OpenOptions {
    // Asked between chunks; true ends the open with OperationStopped.
    StopCheck stop;
    // With a factory, the tags are computed on helper threads (one per
    // candidate key) with engines made there, alongside the decryption and
    // the writing; without one, everything runs on the calling thread.
    EngineFactory helperEngines;
    // Called on the reading thread after each chunk was read from the file,
    // with the ciphertext bytes read so far in this pass.
    ProgressCallback onRead;
};

// Progress of an open over several candidate keys: ciphertext bytes, rising
// to the ciphertext size, and the position of the key being tried.
using KeyProgressCallback = std::function<void(qint64 progress, int keyIndex)>;
// A pass with a key whose tag matched raised; the next such key is tried.
using AttemptFailure = std::function<void(std::exception_ptr failure)>;

class CryptoStreamUtils {
public:
    // Bytes per read when taking checksums.
    static constexpr qint64 kChunkSize = 4194304;
    // Bytes per read when opening, and the buffers of one open: the reader
    // fills a fixed ring of kOpenSlots input chunks that the tag threads and
    // the decryptor read in place; plaintext goes through a ring of
    // kOpenWriteSlots buffers to the writer.
    static constexpr qint64 kOpenChunkSize = 1048576;
    static constexpr int kOpenSlots = 8;
    static constexpr int kOpenWriteSlots = 4;
    // Sealed files whose ciphertext is at most this long are read into memory
    // once and opened from there.
    static constexpr qint64 kInMemoryLimit = 4194304;

    // The SHA-256 of the file's bytes as 64 lowercase hexadecimal digits.
    // Throws when the file cannot be opened or read.
    static QString calculateFileChecksum(const QString& path, CryptoEngine& engine);

    // Opens the sealed file at `inputPath` with `key` into `outputPath` in
    // one read pass: the tag is computed over exactly the bytes that are
    // decrypted, and the plaintext goes to a private file (see PrivateOutput)
    // that becomes the output only when both the tag and the padding verify.
    // False (with the output path untouched and nothing left behind) for a
    // file that is not a container of version 1, a truncated header, a key
    // text that is not a 32-byte hexadecimal key, a wrong key or changed
    // data, and bad padding. Progress reports the ciphertext bytes read so
    // far (header not counted). Other failures (reading, writing, the engine)
    // are raised, also with the output path untouched.
    static bool streamDecrypt(CryptoEngine& engine, const QString& inputPath, const QString& key,
                              const ProgressCallback& onProgress, const QString& outputPath,
                              const OpenOptions& options = {});

    // Opens the sealed file with the first of `keys` (in list order) that
    // fits; returns its position, or -1 when none does (nothing written).
    // With one usable key this is streamDecrypt. With several, one read pass
    // computes the tags for all of them and then one pass opens with each
    // key whose tag matched, in order, verifying again, until one opens;
    // progress counts the tag pass as the first half and the opening pass as
    // the second. A pass that raises goes to `onAttemptFailure` (the next
    // matching key is tried), or is raised when there is none.
    static int streamDecryptWithAny(CryptoEngine& engine, const QString& inputPath, const QStringList& keys,
                                    const KeyProgressCallback& onProgress, const QString& outputPath,
                                    const OpenOptions& options = {},
                                    const AttemptFailure& onAttemptFailure = {});
};

}  // namespace tressel::shared
