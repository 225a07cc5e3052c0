#pragma once

// Opening a layered workbook package for one reader: the manifest, the
// fragment inventory, the redacted workbook and its placeholder cells are
// checked before the first key is tried; every fragment a key opens is put
// back in place of its placeholders, and the workbook is written to the
// output path.

#include "sealing/decrypter.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace tressel {

class XlsxDecrypter : public Decrypter {
public:
    using Decrypter::Decrypter;

    // `packageDir` is the folder the package was unpacked into, or the file
    // the sealed package was opened into: then its members are read from its
    // archive where they lie, nothing of it unpacked.
    // The whole open in a one-shot worker; gives back `outputPath`. Throws
    // XlsxDuziException for every refusal; file-system and crypto failures
    // pass through. On failure nothing stands at `outputPath`.
    // `onWithheld`, when given, is called once on the caller's thread after
    // the workbook is written, with the sealed columns no key opened (each
    // name once, in the package's order; their cells stay redacted).
    QCoro::Task<QString> unbakeLayeredXlsx(QStringList keys, QString outputPath, QString packageDir,
                                           std::function<void(QStringList)> onWithheld = {}) const;

    // The same on the calling thread; `withheldColumns`, when given,
    // receives the columns no key opened.
    QString unbakeLayeredXlsxNow(const QStringList& keys, const QString& outputPath, const QString& packageDir,
                                 QStringList* withheldColumns = nullptr) const;

    // Which of `names` the opened package in the file at `path` holds, each
    // as a member or a folder of members (its archive's listing alone is
    // read); nothing when it is not an archive Tressel reads.
    static std::optional<QStringList> heldInOpenedPackage(const QString& path, const QStringList& names);

private:
    QString unbakeMetered(const QStringList& keys, const QString& outputPath, const QString& packageDir,
                          QStringList& withheldColumns) const;
};

}  // namespace tressel
