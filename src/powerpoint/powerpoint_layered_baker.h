#pragma once

// The layered duzi of a deck: each chosen slide sealed, with every part only
// it uses, into a slide bundle under its own child key; every reader gets a
// redacted deck in which those slides are the blank slide. Each bundle is
// sealed and written to its working file in turn, so that one is held at a
// time; the redacted deck is read back and checked, and the restore is run
// dry over the bundles as written (each opened from its file with its key),
// before the package is made. The working files stand only once all is
// checked.

#include "powerpoint/powerpoint_baker.h"
#include "powerpoint/powerpoint_slide_finder.h"
#include "sealing/baker.h"
#include "sealing/key_set.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <utility>

namespace tressel {

class PowerPointLayeredBaker : public Baker {
public:
    PowerPointLayeredBaker() = default;

    // Runs duziLayeredPptxNow in a one-shot worker.
    QCoro::Task<QByteArray> duziLayeredPptx(QByteArray deck, KeySet keys, QStringList labels,
                                            QString workingFolder) const;

    // The sealed package bytes; refuses with PptxDuziException. For callers
    // that already run in a worker. Its steps are charged to one work meter
    // (kPptxSealBudget); a spent meter refuses with "pptx_work_limit".
    QByteArray duziLayeredPptxNow(const QByteArray& deck, const KeySet& keys, const QStringList& labels,
                                  const QString& workingFolder) const;

    // As duziLayeredPptxNow, the sealed package written to `outputPath` (with
    // ".vovi" added unless it ends so) rather than returned: the deck is held
    // once, the redacted deck and the package are built in files of the
    // working folder and sealed from there. Returns the path written; on a
    // refusal nothing stands there.
    QString duziLayeredPptxToFileNow(const QByteArray& deck, const KeySet& keys, const QStringList& labels,
                                     const QString& workingFolder, const QString& outputPath) const;

    // Labels in selection order -> slide numbers, and the labels naming no
    // slide (each time given).
    static std::pair<QList<std::pair<QString, std::int64_t>>, QStringList> resolveSlideSelections(
        const QStringList& labels, const QSet<std::int64_t>& slideNumbers);

    // The deck with the parts removed and replaced, its content types,
    // application and core properties stripped.
    PptxArchive applyStrip(const PptxArchive& deck, const QStringList& removed, const PptxNamedParts& replacing) const;

    // The document thumbnail parts to remove.
    static QStringList thumbnailParts(const PptxPartGraph& graph);

    // The entry check: the deck read back holds as many entries as were written.
    static void checkEveryEntryReadBack(const PptxArchive& written, const PptxArchive& readBack);

private:
    // The duzi itself, charging the thread's work meter.
    // Writes the sealed package to `sealedPath` (a path ending in ".vovi").
    void duziMetered(const QByteArray& deck, const KeySet& keys, const QStringList& labels,
                     const QString& workingFolder, const QString& sealedPath) const;

    PowerPointBaker baker_;
    PowerPointSlideFinder slideFinder_;
};

}  // namespace tressel
