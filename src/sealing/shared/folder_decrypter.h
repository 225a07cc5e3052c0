#pragma once

#include "sealing/shared/engine_decrypter.h"

#include <QStringList>

namespace tressel::shared {

// Opens the sealed page files of an unpacked package in place.
class FolderDecrypter : public EngineDecrypter {
public:
    using EngineDecrypter::EngineDecrypter;

    // Walks `folder` and its subfolders (links are not followed, neither to
    // folders nor to files). Each file whose name ends with ".vovi" in any
    // case and that one of `keys` opens (tried in order) is replaced by its
    // plaintext under its name without that extension; files no key opens
    // stay as they are. A failure to list, read, write or delete is raised;
    // files already replaced stay replaced.
    void recursivelyDecryptVoviFiles(const QString& folder, const QStringList& keys);
};

}  // namespace tressel::shared
