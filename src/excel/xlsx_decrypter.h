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

namespace tressel {

class XlsxDecrypter : public Decrypter {
public:
    using Decrypter::Decrypter;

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

private:
    QString unbakeMetered(const QStringList& keys, const QString& outputPath, const QString& packageDir,
                          QStringList& withheldColumns) const;
};

}  // namespace tressel
