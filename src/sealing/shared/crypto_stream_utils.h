#pragma once

// Whole files sealed into, and opened from, the sealed container as streams in
// bounded memory, and file checksums.
#include "sealing/shared/crypto_engine.h"

#include <QString>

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

class CryptoStreamUtils {
public:
    // Bytes per read when opening and taking checksums.
    static constexpr qint64 kChunkSize = 4194304;

    // The SHA-256 of the file's bytes as 64 lowercase hexadecimal digits.
    // Throws when the file cannot be opened or read.
    static QString calculateFileChecksum(const QString& path, CryptoEngine& engine);

    // Opens the sealed file at `inputPath` with `key` into `outputPath`.
    // The tag is verified over the whole ciphertext before a single plaintext
    // byte is written; the plaintext is then written to a private temporary
    // file beside the output and moved into place only when complete.
    // False (with the output path untouched) for a file that is not a
    // container of version 1, a truncated header, a key text that is not a
    // 32-byte hexadecimal key, a wrong key or changed data, and bad padding.
    // Progress reports the ciphertext bytes decrypted so far (header not
    // counted); `onVerifyProgress` the ciphertext bytes checked so far by the
    // first pass. Other failures (reading, writing, the engine) are raised,
    // also with the output path untouched.
    static bool streamDecrypt(CryptoEngine& engine, const QString& inputPath, const QString& key,
                              const ProgressCallback& onProgress, const QString& outputPath,
                              const StopCheck& stop = {}, const ProgressCallback& onVerifyProgress = {});
};

}  // namespace tressel::shared
