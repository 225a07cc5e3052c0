#include "sealing/sealed_package.h"

#include "sealing/shared/crypto_stream_utils.h"
#include "sealing/tressel_crypto.h"
#include "sealing/tressel_crypto_engine.h"
#include "sealing/zip_extraction.h"

#include <QFile>

namespace tressel {

QStringList memberKeysOf(const QStringList& keys, qsizetype openedBy) {
    QStringList members = keys;
    if (openedBy >= 0 && openedBy < keys.size()) {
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
    const QString archive = folder + QStringLiteral(".zip");
    std::optional<QStringList> members = openSealedFileNow(input, keys, archive);
    if (!members) {
        return std::nullopt;
    }
    try {
        extractZip(folder, archive);
    } catch (...) {
        QFile::remove(archive);
        throw;
    }
    QFile::remove(archive);
    return members;
}

}  // namespace tressel
