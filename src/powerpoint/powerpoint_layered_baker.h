#pragma once

// The layered duzi of a deck: each chosen slide sealed, with every part only
// it uses, into a slide bundle under its own child key; every reader gets a
// redacted deck in which those slides are the blank slide. Each bundle is
// sealed and written to its working file in turn, so that one is held at a
// time; the redacted deck is read back and checked, and the restore is run
// dry over the bundles as written (each read from its file as the opener
// reads it, by the size and SHA-256 the package lists, and opened with its
// key), before the package is made. The working files stand only once all is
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
    // What the steps of one seal share.
    struct Run;

    // The duzi itself, charging the thread's work meter, step by step below.
    // Writes the sealed package to `sealedPath` (a path ending in ".vovi").
    void duziMetered(const QByteArray& deck, const KeySet& keys, const QStringList& labels,
                     const QString& workingFolder, const QString& sealedPath) const;
    // The deck kept as source.pptx, its slides listed, the labels resolved to
    // slides and each selected slide's one key.
    void readSelection(Run& run, const QByteArray& deck, const QStringList& labels) const;
    // The deck and its part graph, checked to agree with the slide list,
    // reached from the package root and free of custom shows.
    void loadDeck(Run& run) const;
    // Refuses a deck whose part graph and slide list name different slides
    // at one position.
    static void checkSlideListsAgree(const PptxArchive& deck, const QStringList& slideParts,
                                     const QList<SlideInfo>& listed);
    // Each selected slide sealed as a bundle and written to its file at once.
    void sealSlides(Run& run) const;
    void sealSlide(Run& run, std::int64_t slide, const QByteArray& contentTypes) const;
    // The document thumbnail and its links removed, the section names that
    // list sealed slides redacted.
    void stripThumbnailsAndSections(Run& run) const;
    // The redacted deck zipped into its working file, read back and checked,
    // and the restore run dry over the bundles written; then the deck is let
    // go.
    void writeAndCheckRedactedDeck(Run& run) const;
    // The dry run of the restore: each bundle read from its file as an opener
    // reads it (the size and SHA-256 the package lists) and opened with its key.
    static void checkBundlesRestore(const Run& run, const PptxArchive& readBack);
    // The package zipped entry by entry into its working file; the working
    // files stand under their names from here on.
    void writePackage(Run& run) const;
    // The package sealed from its file into the sealed file.
    void sealPackage(Run& run) const;

    PowerPointBaker baker_;
    PowerPointSlideFinder slideFinder_;
};

}  // namespace tressel
