#pragma once

#include "sealing/shared/engine_baker.h"
#include "sealing/shared/crypto_stream_utils.h"

namespace tressel::shared {

// The sealing package's writer for whole files of any size.
class StreamBaker : public EngineBaker {
public:
    using EngineBaker::EngineBaker;

    // Seals the file at `inputPath` under `key` (64 hexadecimal digits). The
    // result is written to "<final path>.tmp", its tag filled in at the end,
    // and then moved to the final path: `outputPath` when it ends with
    // ".vovi", otherwise `outputPath` + ".vovi". Returns the checksum of the
    // sealed file once it stands under its final name. Progress reports the
    // plaintext bytes read so far. Key problems are refused before any file
    // is touched; any later failure removes the temporary file (and nothing
    // else) and is raised.
    QString duziStream(const QString& inputPath, const QString& key, const ProgressCallback& onProgress,
                       const QString& outputPath, const StopCheck& stop = {});

    // The path duziStream writes for `outputPath`.
    static QString finalPathFor(const QString& outputPath);

    // With a factory, the tag is computed on a helper thread with an engine
    // made there, alongside the encryption and the writing; without one,
    // both run on the calling thread.
    void setHelperEngines(EngineFactory factory) { helperEngines_ = std::move(factory); }

private:
    EngineFactory helperEngines_;
};

}  // namespace tressel::shared
