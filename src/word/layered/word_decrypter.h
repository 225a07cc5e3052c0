#pragma once

// Opening a layered Word package: the unpacked folder is checked whole before
// any key is tried (manifest, fragment inventory, the redacted copy and every
// section's bookmark pair); each section a key opens is spliced back in place
// of its bars with its links and control labels; the result is written
// through "<output>.partial". Every refusal is one DocxDuziException
// ("This encrypted document could not be opened"), and then nothing is written.
#include "sealing/decrypter.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>

namespace tressel {

struct DocxRestoreCount {
    int restored = 0;
    int total = 0;
    QList<int> withheld;  // the sections no key opened, by number, ascending

    // The sentence the open receipt shows.
    QString summary() const;
    friend bool operator==(const DocxRestoreCount&, const DocxRestoreCount&) = default;
};

class WordDecrypter : public Decrypter {
public:
    // Opens the package unpacked at `packageDir` into `outputPath` with
    // `keys` (tried in order on every section) in a one-shot worker.
    // `onRestored` is called once, on the caller's thread, after the output
    // is in place; never on failure.
    QCoro::Task<QString> unbakeLayeredDocx(QStringList keys, std::function<void(DocxRestoreCount)> onRestored,
                                           QString outputPath, QString packageDir) const;

    // The same on the calling thread; returns the count instead of calling back.
    DocxRestoreCount unbakeLayeredDocxNow(const QStringList& keys, const QString& outputPath,
                                          const QString& packageDir) const;
};

}  // namespace tressel
