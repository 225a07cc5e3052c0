#include "powerpoint/powerpoint_decrypter.h"

#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "foundation/refusal_lines.h"
#include "powerpoint/pptx_blank_slide.h"
#include "powerpoint/pptx_duzi_exception.h"
#include "powerpoint/pptx_package_manifest.h"
#include "powerpoint/pptx_part_graph.h"
#include "powerpoint/pptx_part_names.h"
#include "powerpoint/pptx_work.h"
#include "sealing/guarded_worker.h"
#include "sealing/sealed_members.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QMap>

#include <algorithm>
#include <utility>

namespace tressel {

namespace {

const QString kContentTypes = QStringLiteral("[Content_Types].xml");

QString bundleEntry(std::int64_t slide) {
    return QStringLiteral("encrypted_slides/") + pptxSlideBundleFileName(slide);
}

// The listed slides whose part is the blank slide, by their 1-based place.
QSet<std::int64_t> blankSlidesOf(const PptxArchive& deck, const QMap<int, QString>& slidePartByIndex) {
    const QByteArray& blank = pptxBlankSlide();
    QSet<std::int64_t> blanks;
    QHash<QString, bool> known;
    for (auto it = slidePartByIndex.constBegin(); it != slidePartByIndex.constEnd(); ++it) {
        chargeWork(pptxWork::partStep);
        auto found = known.constFind(it.value());
        if (found == known.constEnd()) {
            const PptxEntry* entry = deck.find(it.value());
            const bool isBlank = entry && deck.declaredSize(*entry) == blank.size() && pptxEntryBytes(deck, *entry) == blank;
            found = known.insert(it.value(), isBlank);
        }
        if (*found) {
            blanks.insert(it.key());
        }
    }
    return blanks;
}

struct Claim {
    std::int64_t position = 0;
    bool typed = false;
};

struct MetOverride {
    PptxContentTypeOverride item;
    std::int64_t slide = 0;
    QString typedPart;
};

// The restore of the opened bundles into one deck, planned bundle by bundle:
// each part a bundle restores is checked against the deck and the bundles
// before it, and so is each content type it gives.
class RestorePlanner {
public:
    RestorePlanner(const PptxArchive& deck, PptxRestorePlan what)
        : deck_(deck), withBytes_(what == PptxRestorePlan::WithBytes) {
        const PptxPartGraph graph = PptxPartGraph::fromArchive(deck);
        slides_ = graph.slidePartsInOrder();
        for (const QString& name : graph.entryNames()) {
            deckNames_.insert(name);
            for (const QString& key : pptxPartNameKeys(name)) {
                deckKeys_.insert(key, name);
            }
        }
    }

    // Refuses a bundle of a slide past the deck's last.
    void checkRange(const QList<std::int64_t>& slideNumbers) const {
        for (std::int64_t n : slideNumbers) {
            if (n > slides_.size()) {
                throw malformedPptx(
                    QStringLiteral("encrypted_slides/slide%1.parts.enc seals slide %1, but the presentation lists %2")
                        .arg(n)
                        .arg(slides_.size() == 1 ? QStringLiteral("1 slide")
                                                 : QStringLiteral("%1 slides").arg(slides_.size())),
                    {bundleEntry(n)});
            }
        }
    }

    void add(std::int64_t n, const QByteArray& opened) {
        const QString slidePart = slides_[n - 1];
        const PptxSlideBundle bundle = parsePptxSlideBundle(opened, slides_, n, slidePart);
        claimParts(n, bundle, slidePart);
        claimOverrides(n, bundle);
        log().d(QStringLiteral("Planned the bundle for slide %1 (%2 parts)").arg(n).arg(bundle.parts.size()));
    }

    // Once every bundle is in: no content type a bundle gives names, by
    // another spelling, a part other than its own; and the deck's content
    // types with the bundles' added.
    PptxBundleRestore finish() {
        checkOverrideNames();
        if (!toAdd_.isEmpty()) {
            const PptxEntry* contentTypes = deck_.find(kContentTypes);
            if (!contentTypes) {
                throw malformedPptx(QStringLiteral("The presentation has no [Content_Types].xml, so the content types "
                                                   "the bundles carry cannot be restored"),
                                    {kContentTypes});
            }
            restore_.contentTypes =
                PowerPointBaker().addContentTypeOverrides(pptxEntryBytes(deck_, *contentTypes), toAdd_);
        }
        return std::move(restore_);
    }

private:
    static PptxDuziException refusal(std::int64_t n, const QString& rest, const QStringList& parts) {
        return malformedPptx(QStringLiteral("The bundle for slide %1 ").arg(n) + rest, parts);
    }

    // Two bundles that restore one part must give it the same bytes: an
    // open compares the bytes it keeps anyway, a dry run their SHA-256.
    QByteArray identity(const QByteArray& bytes) const { return withBytes_ ? bytes : pptxSha256(bytes); }

    void claimParts(std::int64_t n, const PptxSlideBundle& bundle, const QString& slidePart) {
        const QString slideRels = pptxRelsPartOf(slidePart);
        QSet<QString> typedHere;
        for (const auto& [part, item] : bundle.overrides) {
            typedHere.insert(part);
        }
        PptxNamedParts parts = bundle.parts;
        std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [part, bytes] : parts) {
            chargeWork(pptxWork::partStep);
            const bool replacement = part == slidePart || part == slideRels;
            if (replacement && !deckNames_.contains(part)) {
                throw refusal(n,
                              QStringLiteral("restores %1 over the presentation's copy, but the presentation holds no "
                                             "part named %1")
                                  .arg(part),
                              {part});
            }
            const QStringList keys = pptxPartNameKeys(part);
            checkPartName(n, part, keys, replacement);
            claimPart(n, part, keys, bytes, replacement, typedHere.contains(part));
        }
    }

    // A part a bundle adds is one the deck does not hold under any spelling,
    // and no other bundle restores it under another spelling.
    void checkPartName(std::int64_t n, const QString& part, const QStringList& keys, bool replacement) const {
        for (const QString& key : keys) {
            const auto inDeck = deckKeys_.constFind(key);
            if (replacement || inDeck == deckKeys_.constEnd()) {
                const auto claimed = claimedKeys_.constFind(key);
                if (claimed != claimedKeys_.constEnd() && *claimed != part) {
                    throw refusal(n,
                                  QStringLiteral("holds %1, and the bundle for slide %2 holds %3; part names compare "
                                                 "equal ignoring letter case and percent-encoding, so neither can be "
                                                 "chosen")
                                      .arg(part)
                                      .arg(claims_.value(*claimed).position)
                                      .arg(*claimed),
                                  {*claimed, part});
                }
            }
            if (!replacement && inDeck != deckKeys_.constEnd()) {
                const bool spelledApart = *inDeck != part;
                throw refusal(n,
                              QStringLiteral("holds %1, which the presentation already holds%2; a bundle restores "
                                             "only parts the duzi removed")
                                  .arg(part, spelledApart ? QStringLiteral(" as ") + *inDeck : QString()),
                              spelledApart ? QStringList{part, *inDeck} : QStringList{part});
            }
        }
    }

    // The part taken into the restore the first time a bundle restores it;
    // a later bundle must restore it alike.
    void claimPart(std::int64_t n, const QString& part, const QStringList& keys, const QByteArray& bytes,
                   bool replacement, bool typed) {
        const auto earlier = claims_.constFind(part);
        if (earlier == claims_.constEnd()) {
            claims_.insert(part, {n, typed});
            for (const QString& key : keys) {
                claimedKeys_.insert(key, part);
            }
            claimedBytes_.insert(part, identity(bytes));
            (replacement ? restore_.replacing : restore_.adding).emplace_back(part, withBytes_ ? bytes : QByteArray());
            return;
        }
        if (claimedBytes_.value(part) != identity(bytes)) {
            throw refusal(n,
                          QStringLiteral("and the bundle for slide %1 both restore %2, with different bytes")
                              .arg(earlier->position)
                              .arg(part),
                          {part});
        }
        if (earlier->typed != typed) {
            throw refusal(n,
                          QStringLiteral("and the bundle for slide %1 both restore %2, but only one of them gives it a "
                                         "content type")
                              .arg(earlier->position)
                              .arg(part),
                          {part});
        }
    }

    void claimOverrides(std::int64_t n, const PptxSlideBundle& bundle) {
        for (const auto& [part, item] : bundle.overrides) {
            met_.append({item, n, part});
            const auto earlier = overrideByPart_.constFind(part);
            if (earlier != overrideByPart_.constEnd()) {
                if (earlier->first.contentType != item.contentType) {
                    throw refusal(n,
                                  QStringLiteral("gives %1 the content type \"%2\", but the bundle for slide %3 gives "
                                                 "%4 \"%5\"; both type %6")
                                      .arg(item.partName, item.contentType)
                                      .arg(earlier->second)
                                      .arg(earlier->first.partName, earlier->first.contentType, part),
                                  {earlier->first.partName, item.partName});
                }
            } else {
                overrideByPart_.insert(part, {item, n});
                toAdd_.append(item);
            }
            const QStringList keys = pptxPartNameKeys(item.packagePath());
            for (const QString& key : keys) {
                const auto other = overrideByKey_.constFind(key);
                if (other != overrideByKey_.constEnd() && other->typedPart != part) {
                    throw refusal(n,
                                  QStringLiteral("gives %1 a content type, and the bundle for slide %2 gives %3 one; "
                                                 "the names compare equal ignoring letter case and percent-encoding, "
                                                 "but they type different parts (%4 and %5), so [Content_Types].xml "
                                                 "could not tell them apart")
                                      .arg(item.partName)
                                      .arg(other->slide)
                                      .arg(other->item.partName, other->typedPart, part),
                                  {other->item.partName, item.partName});
                }
            }
            for (const QString& key : keys) {
                overrideByKey_.insert(key, {item, n, part});
            }
        }
    }

    void checkOverrideNames() const {
        QHash<QString, QString> merged = deckKeys_;
        for (auto it = claimedKeys_.constBegin(); it != claimedKeys_.constEnd(); ++it) {
            merged.insert(it.key(), it.value());
        }
        for (const MetOverride& entry : met_) {
            QStringList others;
            for (const QString& key : pptxPartNameKeys(entry.item.packagePath())) {
                const auto holder = merged.constFind(key);
                if (holder != merged.constEnd() && *holder != entry.typedPart && !others.contains(*holder)) {
                    others.append(*holder);
                }
            }
            if (others.isEmpty()) {
                continue;
            }
            std::sort(others.begin(), others.end());
            const QString& first = others.first();
            const QString holder =
                claims_.contains(first)
                    ? QStringLiteral("the bundle for slide %1 restores").arg(claims_.value(first).position)
                    : QStringLiteral("the presentation holds");
            throw malformedPptx(QStringLiteral("The bundle for slide %1 gives %2 a content type for %3, but that name "
                                               "also answers to %4, which %5; part names compare equal ignoring letter "
                                               "case and percent-encoding, so [Content_Types].xml could not tell which "
                                               "part it types")
                                    .arg(entry.slide)
                                    .arg(entry.item.partName, entry.typedPart, first, holder),
                                QStringList{entry.item.partName, entry.typedPart} + others);
        }
    }

    const PptxArchive& deck_;
    const bool withBytes_;
    QStringList slides_;
    QHash<QString, QString> deckKeys_;
    QSet<QString> deckNames_;
    QHash<QString, Claim> claims_;
    QHash<QString, QString> claimedKeys_;
    QHash<QString, QByteArray> claimedBytes_;
    QHash<QString, std::pair<PptxContentTypeOverride, std::int64_t>> overrideByPart_;
    QHash<QString, MetOverride> overrideByKey_;
    QList<MetOverride> met_;
    QList<PptxContentTypeOverride> toAdd_;
    PptxBundleRestore restore_;
};

}  // namespace

PptxBundleRestore planBundleRestore(const PptxArchive& deck, QList<std::int64_t> slideNumbers,
                                    const PptxBundleOpener& openBundle, PptxRestorePlan what) {
    RestorePlanner planner(deck, what);
    std::sort(slideNumbers.begin(), slideNumbers.end());
    planner.checkRange(slideNumbers);
    for (std::int64_t n : slideNumbers) {
        if (const std::optional<QByteArray> opened = openBundle(n)) {
            planner.add(n, *opened);
        }
    }
    return planner.finish();
}

PptxDuziException _unreadableDeck(const FormatError& error) {
    log().w(QStringLiteral("original.pptx could not be read"), error);
    if (const auto* list = dynamic_cast<const PptxSlideListException*>(&error)) {
        return malformedPptx(QStringLiteral("Malformed pptx package: ") + list->message(),
                             list->part() ? QStringList{*list->part()} : QStringList{});
    }
    return malformedPptx(QStringLiteral("Malformed pptx package: original.pptx is not a readable presentation"));
}

QCoro::Task<QString> PowerPointDecrypter::unbakeLayeredPptx(QStringList keys, QString outputPath,
                                                            QString packageDirectory,
                                                            std::function<void(QList<int>)> onWithheld) const {
    auto work = runInBackground([keys, outputPath, packageDirectory] {
        QList<int> withheld;
        QString written = PowerPointDecrypter().unbakeLayeredPptxNow(keys, outputPath, packageDirectory, &withheld);
        return std::make_pair(std::move(written), std::move(withheld));
    });
    auto [written, withheld] = co_await std::move(work);
    if (onWithheld) {
        onWithheld(std::move(withheld));
    }
    co_return written;
}

QString PowerPointDecrypter::unbakeLayeredPptxNow(const QStringList& keys, const QString& outputPath,
                                                  const QString& packageDirectory, QList<int>* withheldSlides) const {
    return withPptxWorkMeter(kPptxOpenBudget, "PowerPoint open", [&] {
        QList<int> withheld;
        QString written = unbakeMetered(keys, outputPath, packageDirectory, withheld);
        std::sort(withheld.begin(), withheld.end());
        if (withheldSlides) {
            *withheldSlides = std::move(withheld);
        }
        tressel::log().i(QStringLiteral("PowerPoint open: %1 work steps of %2")
                             .arg(WorkMeter::current()->used())
                             .arg(WorkMeter::current()->budget()));
        return written;
    });
}

// What the steps of one open share, in the order the steps fill it.
struct PowerPointDecrypter::Unbake {
    Unbake(const QStringList& keys, const QString& packageDirectory, QList<int>& withheld)
        : folder(packageDirectory), members(keys), withheldSlides(withheld) {}

    const QDir folder;
    QString slidesFolder;
    bool hasSlidesFolder = false;
    // What the seal wrote, by slide (empty for a package sealed before the
    // list existed).
    QHash<std::int64_t, PptxSealedSlideFile> written;
    // The redacted deck, its slides as the slide list names them, and each
    // listed slide's part by its place.
    PptxArchive deck;
    QList<SlideInfo> listed;
    QMap<int, QString> slidePartByIndex;
    // The slide files "encrypted_slides" holds, by slide: bundles, and the
    // single slide files of older packages.
    QMap<std::int64_t, QString> bundles;
    QMap<std::int64_t, QString> legacy;
    // The listed slides the deck shows as the stand-in of a sealed slide.
    QSet<std::int64_t> standIns;
    SealedMembers members;
    QList<int>& withheldSlides;
    std::optional<PptxBundleRestore> plan;
    bool edited = false;
};

QString PowerPointDecrypter::unbakeMetered(const QStringList& keys, const QString& outputPath,
                                           const QString& packageDirectory, QList<int>& withheldSlides) const {
    tressel::log().i(QStringLiteral("Opening layered PowerPoint package %1 into %2 with %3 candidate keys")
                         .arg(packageDirectory, outputPath)
                         .arg(keys.size()));
    Unbake run(keys, packageDirectory, withheldSlides);
    readPackage(run, packageDirectory);
    listSlideFiles(run);
    checkListAgainstDeck(run);
    planBundles(run);
    QElapsedTimer timer;
    timer.start();
    openLegacySlides(run);
    // A slide whose key the reader holds, and which that key does not open,
    // is damage, not a slide the reader may not see.
    if (const QStringList damage = run.members.damage(); !damage.isEmpty()) {
        throw damagedPptxPackage(damage);
    }
    if (run.plan) {
        PptxNamedParts replacing = run.plan->replacing;
        if (run.plan->contentTypes) {
            replacing.emplace_back(kContentTypes, *run.plan->contentTypes);
        }
        run.deck = baker_.editParts(run.deck, replacing, run.plan->adding);
        run.edited = true;
    }
    if (!run.edited) {
        run.deck = baker_.editParts(run.deck);
    }
    tressel::log().i(QStringLiteral("Restored the slides in %1ms").arg(timer.elapsed()));
    timer.restart();
    baker_.repackPptx(run.deck, outputPath);
    tressel::log().i(QStringLiteral("Wrote the restored presentation in %1ms").arg(timer.elapsed()));
    return outputPath;
}

void PowerPointDecrypter::readPackage(Unbake& run, const QString& packageDirectory) const {
    if (!QFileInfo(packageDirectory).isDir()) {
        tressel::log().w(QStringLiteral("The package directory was not found: %1").arg(packageDirectory));
        throw malformedPptx(QStringLiteral("The package directory was not found"));
    }
    const QString originalPath = run.folder.filePath(QStringLiteral("original.pptx"));
    if (!isRegularPackageFile(originalPath)) {
        throw malformedPptx(QStringLiteral("original.pptx not found in package"));
    }
    run.slidesFolder = run.folder.filePath(QStringLiteral("encrypted_slides"));
    QFileInfo slidesInfo(run.slidesFolder);
    run.hasSlidesFolder = slidesInfo.isDir() && !slidesInfo.isSymLink();
    // What the seal wrote, checked against what the folder holds before
    // anything is read (a package sealed before the list existed has none).
    if (const auto inventory = checkPptxPackageInventory(packageDirectory)) {
        for (const PptxSealedSlideFile& file : *inventory) {
            run.written.insert(file.slide, file);
        }
    }
    try {
        run.deck = baker_.loadPptxBytes(readPackageFile(originalPath, pptxPackageFileCap()),
                                        QStringLiteral("original.pptx"));
        run.listed = slideFinder_.findSlidesIn(run.deck);
    } catch (const FormatError& e) {
        throw _unreadableDeck(e);
    }
    auto hasEntry = [&](const QString& name) { return run.deck.find(name) != nullptr; };
    for (const SlideInfo& slide : run.listed) {
        const QString part = resolveSlidePartPathIn(hasEntry, slide.path);
        if (!run.deck.find(part)) {
            throw malformedPptx(QStringLiteral("Slide part missing from package: %1").arg(quotedInput(slide.path)));
        }
        run.slidePartByIndex.insert(slide.index, part);
    }
}

void PowerPointDecrypter::listSlideFiles(Unbake& run) {
    if (run.hasSlidesFolder) {
        for (const PackageFolderEntry& entry : listPackageFolder(run.slidesFolder)) {
            const bool slideFile = pptxSlideBundleNumber(entry.name) || pptxLegacySlideFragmentNumber(entry.name);
            if (entry.kind == PackageFolderEntry::Kind::Other && slideFile) {
                // A named pipe, a socket or a device where a sealed slide
                // belongs is never read, and the package is refused: the
                // slide it stands for would stay redacted without a word.
                const QString part = QStringLiteral("encrypted_slides/") + entry.name;
                throw malformedPptx(
                    QStringLiteral("The package holds %1, which is not a regular file").arg(part), {part});
            }
            if (entry.kind != PackageFolderEntry::Kind::File) {
                tressel::log().d(QStringLiteral("Passing over %1 in encrypted_slides: not a plain file").arg(entry.name));
                continue;
            }
            if (const std::optional<std::int64_t> n = pptxSlideBundleNumber(entry.name)) {
                run.bundles.insert(*n, entry.name);
            } else if (const std::optional<std::int64_t> m = pptxLegacySlideFragmentNumber(entry.name)) {
                run.legacy.insert(*m, entry.name);
            } else {
                tressel::log().d(QStringLiteral("Ignoring %1 in encrypted_slides").arg(entry.name));
            }
        }
    }
    for (auto it = run.bundles.constBegin(); it != run.bundles.constEnd(); ++it) {
        if (run.legacy.contains(it.key())) {
            const QString legacyName = run.legacy.value(it.key());
            throw malformedPptx(QStringLiteral("The package seals slide %1 twice, as %2 and as %3; a baker writes one or "
                                               "the other")
                                    .arg(it.key())
                                    .arg(it.value(), legacyName),
                                {QStringLiteral("encrypted_slides/") + it.value(),
                                 QStringLiteral("encrypted_slides/") + legacyName});
        }
    }
}

void PowerPointDecrypter::checkListAgainstDeck(Unbake& run) {
    // The deck's stand-ins say which slides were sealed, whether or not the
    // package still lists them: a slide the list names must stand in the
    // deck as the blank slide, and a blank slide without its sealed file is
    // a sealed slide the package no longer carries (or one the sender's own
    // deck held blank already).
    run.standIns = blankSlidesOf(run.deck, run.slidePartByIndex);
    QStringList problems;
    QList<std::int64_t> listedSealed = run.written.keys();
    std::sort(listedSealed.begin(), listedSealed.end());
    for (std::int64_t n : listedSealed) {
        if (run.slidePartByIndex.contains(int(n)) && !run.standIns.contains(n)) {
            problems.append(QStringLiteral("tr_manifest.json lists slide %1 as sealed, but the presentation shows "
                                           "slide %1 itself, not the stand-in of a sealed slide")
                                .arg(n));
        }
    }
    if (!problems.isEmpty()) {
        throw damagedPptxPackage(problems);
    }
}

void PowerPointDecrypter::planBundles(Unbake& run) const {
    // A blank slide without its sealed file (the list, when there is one,
    // does not name it: a listed one is refused above) is either a sealed
    // slide whose file was removed with its line of the list, or a slide
    // the sender's own copy already showed blank (an opened copy sealed
    // again), which no key of this package opens. The package cannot tell
    // which: it counts as shut, so that a key held that opens nothing is
    // still damage, but it is never named as the damage before a sealed
    // file no key opens. Nor is it told as withheld for want of a key: no
    // sealed file of it is there to withhold, and a missing file is damage
    // or nothing, as the keys decide.
    for (auto it = run.slidePartByIndex.constBegin(); it != run.slidePartByIndex.constEnd(); ++it) {
        const std::int64_t n = it.key();
        if (run.standIns.contains(n) && !run.bundles.contains(n) && !run.legacy.contains(n)) {
            run.members.shut(bundleEntry(n), QStringLiteral("slide %1").arg(n), SealedMembers::Shut::NoFile);
        }
    }
    if (run.bundles.isEmpty()) {
        return;
    }
    auto open = [&](std::int64_t n) -> std::optional<QByteArray> {
        const auto record = run.written.constFind(n);
        const QByteArray sealed =
            record != run.written.constEnd()
                ? readPptxSealedSlideFile(run.slidesFolder, *record)
                : readPackageFile(QDir(run.slidesFolder).filePath(run.bundles.value(n)), pptxPackageFileCap());
        std::optional<QByteArray> plain = run.members.open(*this, sealed);
        if (!plain) {
            tressel::log().w(QStringLiteral("No key opens the bundle of slide %1; it stays redacted").arg(n));
            run.members.shut(bundleEntry(n), QStringLiteral("slide %1").arg(n), sealed);
            run.withheldSlides.append(int(n));
        }
        return plain;
    };
    run.plan = planBundleRestore(run.deck, run.bundles.keys(), open);
}

void PowerPointDecrypter::openLegacySlides(Unbake& run) const {
    for (const SlideInfo& slide : run.listed) {
        const std::int64_t index = slide.index;
        if (run.bundles.contains(index) || !run.legacy.contains(index)) {
            continue;
        }
        const QString file = run.legacy.value(index);
        const QByteArray sealed = readPackageFile(QDir(run.slidesFolder).filePath(file), kPptxReadLimits.maxEntryBytes);
        const std::optional<QByteArray> opened = run.members.open(*this, sealed);
        if (!opened) {
            tressel::log().w(
                QStringLiteral("No key opens the legacy slide file of slide %1; it stays redacted").arg(index));
            run.members.shut(QStringLiteral("encrypted_slides/") + file, QStringLiteral("slide %1").arg(index), sealed);
            run.withheldSlides.append(int(index));
        }
        run.deck =
            baker_.editParts(run.deck, {{run.slidePartByIndex.value(int(index)), opened.value_or(pptxBlankSlide())}});
        run.edited = true;
    }
}

}  // namespace tressel
