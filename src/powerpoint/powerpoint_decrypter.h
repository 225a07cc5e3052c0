#pragma once

// Opening a layered PowerPoint package for one reader: every slide whose
// bundle (or legacy slide file) one of the reader's keys opens is put back
// with its own parts and content types; every other sealed slide stays the
// blank slide.

#include "powerpoint/powerpoint_baker.h"
#include "powerpoint/powerpoint_slide_finder.h"
#include "powerpoint/pptx_archive.h"
#include "powerpoint/pptx_duzi_exception.h"
#include "powerpoint/pptx_slide_bundle.h"
#include "sealing/decrypter.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace tressel {

// What restoring the opened bundles does to a deck.
struct PptxBundleRestore {
    PptxNamedParts replacing;  // slide parts and their .rels, over the deck's copies
    PptxNamedParts adding;     // every other part the bundles carry, in the order first claimed
    std::optional<QByteArray> contentTypes;  // "[Content_Types].xml" with the bundles' overrides
};

// The plain bundle of slide N, or nothing when it cannot be opened.
using PptxBundleOpener = std::function<std::optional<QByteArray>(std::int64_t slide)>;

// What planBundleRestore gives: the restore with every part's bytes (an
// open), or its checks alone (a seal's dry run), whose answer names the parts
// without their bytes and which holds no bundle past its turn, so that a dry
// run over many large bundles holds one at a time.
enum class PptxRestorePlan { WithBytes, ChecksOnly };

// Checks every opened bundle against the deck and each other and plans the
// restore; refuses with PptxDuziException. `openBundle` is called once per
// number, ascending, after every number passed the range check.
PptxBundleRestore planBundleRestore(const PptxArchive& deck, QList<std::int64_t> slideNumbers,
                                    const PptxBundleOpener& openBundle,
                                    PptxRestorePlan what = PptxRestorePlan::WithBytes);

class PowerPointDecrypter : public Decrypter {
public:
    PowerPointDecrypter() = default;

    // Restores the deck of the unzipped package in `packageDirectory` for
    // the candidate `keys` (tried in order) and writes it to `outputPath`;
    // gives `outputPath`. The whole work runs in a one-shot worker.
    // `onWithheld`, when given, is called once on the caller's thread after
    // the deck is written, with the sealed slides no key opened (ascending;
    // they stay the blank slide).
    QCoro::Task<QString> unbakeLayeredPptx(QStringList keys, QString outputPath, QString packageDirectory,
                                           std::function<void(QList<int>)> onWithheld = {}) const;

    // The same, on the calling thread. Its steps are charged to one work
    // meter (kPptxOpenBudget); a spent meter refuses with "pptx_work_limit".
    // `withheldSlides`, when given, receives the slides no key opened.
    QString unbakeLayeredPptxNow(const QStringList& keys, const QString& outputPath, const QString& packageDirectory,
                                 QList<int>* withheldSlides = nullptr) const;

private:
    // What the steps of one open share.
    struct Unbake;

    // The unbake itself, charging the thread's work meter, step by step below.
    QString unbakeMetered(const QStringList& keys, const QString& outputPath, const QString& packageDirectory,
                          QList<int>& withheldSlides) const;
    // The package's folder checked against its list of sealed slides, the
    // redacted deck read and its slides' parts found.
    void readPackage(Unbake& run, const QString& packageDirectory) const;
    // The slide files of "encrypted_slides": bundles and older single slide
    // files; anything where slide data belongs that is no regular file, or a
    // slide sealed both ways, is refused.
    static void listSlideFiles(Unbake& run);
    // The deck's stand-ins found; a slide the list names that the deck shows
    // as itself is refused.
    static void checkListAgainstDeck(Unbake& run);
    // Every sealed slide told to the keys' ledger: each bundle opened with
    // the first key that opens it and the restore planned, each blank slide
    // without a file shut.
    void planBundles(Unbake& run) const;
    // Each older single slide file opened and put in its slide's place.
    void openLegacySlides(Unbake& run) const;

    PowerPointBaker baker_;
    PowerPointSlideFinder slideFinder_;
};

// The refusal that replaces a format error met while reading
// "original.pptx" or listing its slides. Logs a warning.
PptxDuziException _unreadableDeck(const FormatError& error);

}  // namespace tressel
