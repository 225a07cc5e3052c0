/*
 * Opens a sealed file with the first key that fits and hands back the remaining keys for its
 * members. The unpacking variant decrypts into a scratch folder, extracts the archive from there
 * and lets the folder's destructor clear the plaintext away. An empty result means no key fitted;
 * other failures are thrown.
 */
#include "sealing/sealed_package.h"

#include "sealing/shared/crypto_stream_utils.h"
#include "sealing/tressel_crypto.h"
#include "sealing/tressel_crypto_engine.h"
#include "sealing/zip_extraction.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <stdexcept>

namespace tressel {

QStringList memberKeysOf(const QStringList& keys, qsizetype openedBy) {
    QStringList members = keys;
    if (openedBy >= 0 && openedBy < keys.size()) {
        // The key is read from `keys`, not from `members`, so the reference stays good while the
        // copy is edited.
        members.removeAll(keys[openedBy]);
    }
    return members;
}

std::optional<QStringList> openSealedFileNow(const QString& input, const QStringList& keys, const QString& output) {
    TresselCryptoEngine engine(TresselCrypto::instance());
    shared::OpenOptions options;
    options.helperEngines = [] { return std::make_unique<TresselCryptoEngine>(TresselCrypto::instance()); };
    const int opened =
        shared::CryptoStreamUtils::streamDecryptWithAny(engine, input, keys, [](qint64, int) {}, output, options);
    if (opened < 0) {
        QFile::remove(output);
        return std::nullopt;
    }
    return memberKeysOf(keys, opened);
}

std::optional<QStringList> unpackSealedPackageNow(const QString& input, const QStringList& keys,
                                                  const QString& folder) {
    // Opened into a file of a scratch folder beside `folder` (the service's
    // worker opens it into its scratch folder too), and unpacked straight
    // from it; the scratch folder goes whatever happens.
    const QFileInfo target(folder);
    // QTemporaryDir creates only the last folder of its path, so the parent has to exist first.
    QDir().mkpath(target.absolutePath());
    QTemporaryDir scratch(QDir(target.absolutePath()).filePath(QStringLiteral(".opening_XXXXXX")));
    if (!scratch.isValid()) {
        throw std::runtime_error(("Could not create a scratch folder: " + scratch.errorString()).toStdString());
    }
    const QString opened = scratch.filePath(QStringLiteral("opened"));
    std::optional<QStringList> members = openSealedFileNow(input, keys, opened);
    // Returns before extraction, so `folder` is left untouched when no key fits.
    if (!members) {
        return std::nullopt;
    }
    extractZip(folder, opened);
    return members;
}

}  // namespace tressel
