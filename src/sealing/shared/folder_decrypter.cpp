/*
 * Walks a folder tree in name order and turns each sealed file that a key opens into plaintext
 * beside it, removing the sealed file only after the decryption has reported success.
 */
#include "sealing/shared/folder_decrypter.h"

#include "foundation/name_helpers.h"
#include "sealing/shared/crypto_stream_utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace tressel::shared {

void FolderDecrypter::recursivelyDecryptVoviFiles(const QString& folder, const QStringList& keys) {
    QDir dir(folder);
    if (!dir.exists()) {
        throw std::runtime_error(QStringLiteral("Cannot list %1").arg(folder).toStdString());
    }
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo& entry : entries) {
        // Tested first because isDir() and isFile() follow a link to its target, so a linked
        // folder could lead the walk out of the tree or round in a loop.
        if (entry.isSymLink()) {
            continue;
        }
        if (entry.isDir()) {
            recursivelyDecryptVoviFiles(entry.filePath(), keys);
            continue;
        }
        const QString path = entry.filePath();
        if (!entry.isFile() || !isSealedFileName(path)) {
            continue;
        }
        // Cuts the five characters of the extension: "page.vovi" has nine, so the first four,
        // "page", remain.
        const QString plainPath = path.left(path.size() - 5);
        // One read for the tags of all keys; the first key that fits opens it.
        if (CryptoStreamUtils::streamDecryptWithAny(engine_, path, keys, {}, plainPath) >= 0 && !QFile::remove(path)) {
            throw std::runtime_error(QStringLiteral("Cannot delete %1").arg(path).toStdString());
        }
    }
}

}  // namespace tressel::shared
