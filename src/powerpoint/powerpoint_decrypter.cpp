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

}  // namespace

PptxBundleRestore planBundleRestore(const PptxArchive& deck, QList<std::int64_t> slideNumbers,
                                    const PptxBundleOpener& openBundle, PptxRestorePlan what) {
    const bool withBytes = what == PptxRestorePlan::WithBytes;
    // Two bundles that restore one part must give it the same bytes: an
    // open compares the bytes it keeps anyway, a dry run their SHA-256.
    const auto identity = [withBytes](const QByteArray& bytes) {
        return withBytes ? bytes : pptxSha256(bytes);
    };
    const PptxPartGraph graph = PptxPartGraph::fromArchive(deck);
    const QStringList slides = graph.slidePartsInOrder();
    std::sort(slideNumbers.begin(), slideNumbers.end());
    for (std::int64_t n : slideNumbers) {
        if (n > slides.size()) {
            throw malformedPptx(QStringLiteral("encrypted_slides/slide%1.parts.enc seals slide %1, but the presentation "
                                               "lists %2")
                                    .arg(n)
                                    .arg(slides.size() == 1 ? QStringLiteral("1 slide")
                                                            : QStringLiteral("%1 slides").arg(slides.size())),
                                {bundleEntry(n)});
        }
    }
    QHash<QString, QString> deckKeys;
    QSet<QString> deckNames;
    for (const QString& name : graph.entryNames()) {
        deckNames.insert(name);
        for (const QString& key : pptxPartNameKeys(name)) {
            deckKeys.insert(key, name);
        }
    }
    QHash<QString, Claim> claims;
    QHash<QString, QString> claimedKeys;
    QHash<QString, std::pair<PptxContentTypeOverride, std::int64_t>> overrideByPart;
    QHash<QString, MetOverride> overrideByKey;
    QList<MetOverride> met;
    QList<PptxContentTypeOverride> toAdd;
    PptxBundleRestore restore;
    QHash<QString, QByteArray> claimedBytes;

    for (std::int64_t n : slideNumbers) {
        const std::optional<QByteArray> opened = openBundle(n);
        if (!opened) {
            continue;
        }
        const QString slidePart = slides[n - 1];
        const QString slideRels = pptxRelsPartOf(slidePart);
        const PptxSlideBundle bundle = parsePptxSlideBundle(*opened, slides, n, slidePart);
        auto refusal = [&](const QString& rest, const QStringList& parts) {
            return malformedPptx(QStringLiteral("The bundle for slide %1 ").arg(n) + rest, parts);
        };
        QSet<QString> typedHere;
        for (const auto& [part, item] : bundle.overrides) {
            typedHere.insert(part);
        }
        PptxNamedParts parts = bundle.parts;
        std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [part, bytes] : parts) {
            chargeWork(pptxWork::partStep);
            const bool replacement = part == slidePart || part == slideRels;
            if (replacement && !deckNames.contains(part)) {
                throw refusal(QStringLiteral("restores %1 over the presentation's copy, but the presentation holds no "
                                             "part named %1")
                                  .arg(part),
                              {part});
            }
            const QStringList keys = pptxPartNameKeys(part);
            for (const QString& key : keys) {
                const auto inDeck = deckKeys.constFind(key);
                if (replacement || inDeck == deckKeys.constEnd()) {
                    const auto claimed = claimedKeys.constFind(key);
                    if (claimed != claimedKeys.constEnd() && *claimed != part) {
                        throw refusal(QStringLiteral("holds %1, and the bundle for slide %2 holds %3; part names "
                                                     "compare equal ignoring letter case and percent-encoding, so "
                                                     "neither can be chosen")
                                          .arg(part)
                                          .arg(claims.value(*claimed).position)
                                          .arg(*claimed),
                                      {*claimed, part});
                    }
                }
                if (!replacement && inDeck != deckKeys.constEnd()) {
                    const bool spelledApart = *inDeck != part;
                    throw refusal(QStringLiteral("holds %1, which the presentation already holds%2; a bundle restores "
                                                 "only parts the duzi removed")
                                      .arg(part, spelledApart ? QStringLiteral(" as ") + *inDeck : QString()),
                                  spelledApart ? QStringList{part, *inDeck} : QStringList{part});
                }
            }
            const bool typed = typedHere.contains(part);
            const auto earlier = claims.constFind(part);
            if (earlier == claims.constEnd()) {
                claims.insert(part, {n, typed});
                for (const QString& key : keys) {
                    claimedKeys.insert(key, part);
                }
                claimedBytes.insert(part, identity(bytes));
                (replacement ? restore.replacing : restore.adding).emplace_back(part, withBytes ? bytes : QByteArray());
                continue;
            }
            if (claimedBytes.value(part) != identity(bytes)) {
                throw refusal(QStringLiteral("and the bundle for slide %1 both restore %2, with different bytes")
                                  .arg(earlier->position)
                                  .arg(part),
                              {part});
            }
            if (earlier->typed != typed) {
                throw refusal(QStringLiteral("and the bundle for slide %1 both restore %2, but only one of them gives "
                                             "it a content type")
                                  .arg(earlier->position)
                                  .arg(part),
                              {part});
            }
        }
        for (const auto& [part, item] : bundle.overrides) {
            met.append({item, n, part});
            const auto earlier = overrideByPart.constFind(part);
            if (earlier != overrideByPart.constEnd()) {
                if (earlier->first.contentType != item.contentType) {
                    throw refusal(QStringLiteral("gives %1 the content type \"%2\", but the bundle for slide %3 gives "
                                                 "%4 \"%5\"; both type %6")
                                      .arg(item.partName, item.contentType)
                                      .arg(earlier->second)
                                      .arg(earlier->first.partName, earlier->first.contentType, part),
                                  {earlier->first.partName, item.partName});
                }
            } else {
                overrideByPart.insert(part, {item, n});
                toAdd.append(item);
            }
            const QStringList keys = pptxPartNameKeys(item.packagePath());
            for (const QString& key : keys) {
                const auto other = overrideByKey.constFind(key);
                if (other != overrideByKey.constEnd() && other->typedPart != part) {
                    throw refusal(QStringLiteral("gives %1 a content type, and the bundle for slide %2 gives %3 one; the "
                                                 "names compare equal ignoring letter case and percent-encoding, but "
                                                 "they type different parts (%4 and %5), so [Content_Types].xml could "
                                                 "not tell them apart")
                                      .arg(item.partName)
                                      .arg(other->slide)
                                      .arg(other->item.partName, other->typedPart, part),
                                  {other->item.partName, item.partName});
                }
            }
            for (const QString& key : keys) {
                overrideByKey.insert(key, {item, n, part});
            }
        }
        log().d(QStringLiteral("Planned the bundle for slide %1 (%2 parts)").arg(n).arg(bundle.parts.size()));
    }

    QHash<QString, QString> merged = deckKeys;
    for (auto it = claimedKeys.constBegin(); it != claimedKeys.constEnd(); ++it) {
        merged.insert(it.key(), it.value());
    }
    for (const MetOverride& entry : met) {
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
        const QString holder = claims.contains(first)
                                   ? QStringLiteral("the bundle for slide %1 restores").arg(claims.value(first).position)
                                   : QStringLiteral("the presentation holds");
        throw malformedPptx(QStringLiteral("The bundle for slide %1 gives %2 a content type for %3, but that name also "
                                           "answers to %4, which %5; part names compare equal ignoring letter case "
                                           "and percent-encoding, so [Content_Types].xml could not tell which part it "
                                           "types")
                                .arg(entry.slide)
                                .arg(entry.item.partName, entry.typedPart, first, holder),
                            QStringList{entry.item.partName, entry.typedPart} + others);
    }
    if (!toAdd.isEmpty()) {
        const PptxEntry* contentTypes = deck.find(kContentTypes);
        if (!contentTypes) {
            throw malformedPptx(QStringLiteral("The presentation has no [Content_Types].xml, so the content types the "
                                               "bundles carry cannot be restored"),
                                {kContentTypes});
        }
        restore.contentTypes =
            PowerPointBaker().addContentTypeOverrides(pptxEntryBytes(deck, *contentTypes), toAdd);
    }
    return restore;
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

QString PowerPointDecrypter::unbakeMetered(const QStringList& keys, const QString& outputPath,
                                           const QString& packageDirectory, QList<int>& withheldSlides) const {
    tressel::log().i(QStringLiteral("Opening layered PowerPoint package %1 into %2 with %3 candidate keys")
                .arg(packageDirectory, outputPath)
                .arg(keys.size()));
    const QDir folder(packageDirectory);
    if (!QFileInfo(packageDirectory).isDir()) {
        tressel::log().w(QStringLiteral("The package directory was not found: %1").arg(packageDirectory));
        throw malformedPptx(QStringLiteral("The package directory was not found"));
    }
    const QString originalPath = folder.filePath(QStringLiteral("original.pptx"));
    if (!isRegularPackageFile(originalPath)) {
        throw malformedPptx(QStringLiteral("original.pptx not found in package"));
    }
    const QString slidesFolder = folder.filePath(QStringLiteral("encrypted_slides"));
    QFileInfo slidesInfo(slidesFolder);
    const bool hasSlidesFolder = slidesInfo.isDir() && !slidesInfo.isSymLink();
    // What the seal wrote, checked against what the folder holds before
    // anything is read (a package sealed before the list existed has none).
    QHash<std::int64_t, PptxSealedSlideFile> written;
    if (const auto inventory = checkPptxPackageInventory(packageDirectory)) {
        for (const PptxSealedSlideFile& file : *inventory) {
            written.insert(file.slide, file);
        }
    }

    PptxArchive deck;
    QList<SlideInfo> listed;
    try {
        deck = baker_.loadPptxBytes(readPackageFile(originalPath, pptxPackageFileCap()),
                                    QStringLiteral("original.pptx"));
        listed = slideFinder_.findSlidesIn(deck);
    } catch (const FormatError& e) {
        throw _unreadableDeck(e);
    }
    auto hasEntry = [&](const QString& name) { return deck.find(name) != nullptr; };
    QMap<int, QString> slidePartByIndex;
    for (const SlideInfo& slide : listed) {
        const QString part = resolveSlidePartPathIn(hasEntry, slide.path);
        if (!deck.find(part)) {
            throw malformedPptx(QStringLiteral("Slide part missing from package: %1").arg(quotedInput(slide.path)));
        }
        slidePartByIndex.insert(slide.index, part);
    }

    QMap<std::int64_t, QString> bundles;
    QMap<std::int64_t, QString> legacy;
    if (hasSlidesFolder) {
        for (const PackageFolderEntry& entry : listPackageFolder(slidesFolder)) {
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
                bundles.insert(*n, entry.name);
            } else if (const std::optional<std::int64_t> m = pptxLegacySlideFragmentNumber(entry.name)) {
                legacy.insert(*m, entry.name);
            } else {
                tressel::log().d(QStringLiteral("Ignoring %1 in encrypted_slides").arg(entry.name));
            }
        }
    }
    for (auto it = bundles.constBegin(); it != bundles.constEnd(); ++it) {
        if (legacy.contains(it.key())) {
            const QString legacyName = legacy.value(it.key());
            throw malformedPptx(QStringLiteral("The package seals slide %1 twice, as %2 and as %3; a baker writes one or "
                                               "the other")
                                    .arg(it.key())
                                    .arg(it.value(), legacyName),
                                {QStringLiteral("encrypted_slides/") + it.value(),
                                 QStringLiteral("encrypted_slides/") + legacyName});
        }
    }

    // The deck's stand-ins say which slides were sealed, whether or not the
    // package still lists them: a slide the list names must stand in the
    // deck as the blank slide, and a blank slide without its sealed file is
    // a sealed slide the package no longer carries (or one the sender's own
    // deck held blank already).
    const QSet<std::int64_t> standIns = blankSlidesOf(deck, slidePartByIndex);
    {
        QStringList problems;
        QList<std::int64_t> listedSealed = written.keys();
        std::sort(listedSealed.begin(), listedSealed.end());
        for (std::int64_t n : listedSealed) {
            if (slidePartByIndex.contains(int(n)) && !standIns.contains(n)) {
                problems.append(QStringLiteral("tr_manifest.json lists slide %1 as sealed, but the presentation shows "
                                               "slide %1 itself, not the stand-in of a sealed slide")
                                    .arg(n));
            }
        }
        if (!problems.isEmpty()) {
            throw damagedPptxPackage(problems);
        }
    }
    // A blank slide without its sealed file (the list, when there is one,
    // does not name it: a listed one is refused above) is either a sealed
    // slide whose file was removed with its line of the list, or a slide
    // the sender's own copy already showed blank (an opened copy sealed
    // again), which no key of this package opens. The package cannot tell
    // which: it counts as shut, so that a key held that opens nothing is
    // still damage, but it is never named as the damage before a sealed
    // file no key opens.
    SealedMembers members(keys);
    for (auto it = slidePartByIndex.constBegin(); it != slidePartByIndex.constEnd(); ++it) {
        const std::int64_t n = it.key();
        if (standIns.contains(n) && !bundles.contains(n) && !legacy.contains(n)) {
            members.shut(bundleEntry(n), QStringLiteral("slide %1").arg(n), SealedMembers::Shut::NoFile);
            withheldSlides.append(int(n));
        }
    }

    std::optional<PptxBundleRestore> plan;
    if (!bundles.isEmpty()) {
        auto open = [&](std::int64_t n) -> std::optional<QByteArray> {
            const auto record = written.constFind(n);
            const QByteArray sealed =
                record != written.constEnd()
                    ? readPptxSealedSlideFile(slidesFolder, *record)
                    : readPackageFile(QDir(slidesFolder).filePath(bundles.value(n)), pptxPackageFileCap());
            std::optional<QByteArray> plain = members.open(*this, sealed);
            if (!plain) {
                tressel::log().w(QStringLiteral("No key opens the bundle of slide %1; it stays redacted").arg(n));
                members.shut(bundleEntry(n), QStringLiteral("slide %1").arg(n), sealed);
                withheldSlides.append(int(n));
            }
            return plain;
        };
        plan = planBundleRestore(deck, bundles.keys(), open);
    }

    QElapsedTimer timer;
    timer.start();
    bool edited = false;
    for (const SlideInfo& slide : listed) {
        const std::int64_t index = slide.index;
        if (bundles.contains(index) || !legacy.contains(index)) {
            continue;
        }
        const QByteArray sealed =
            readPackageFile(QDir(slidesFolder).filePath(legacy.value(index)), kPptxReadLimits.maxEntryBytes);
        const std::optional<QByteArray> opened = members.open(*this, sealed);
        if (!opened) {
            tressel::log().w(QStringLiteral("No key opens the legacy slide file of slide %1; it stays redacted").arg(index));
            members.shut(QStringLiteral("encrypted_slides/") + legacy.value(index),
                         QStringLiteral("slide %1").arg(index), sealed);
            withheldSlides.append(int(index));
        }
        deck = baker_.editParts(deck, {{slidePartByIndex.value(int(index)), opened.value_or(pptxBlankSlide())}});
        edited = true;
    }
    // A slide whose key the reader holds, and which that key does not open,
    // is damage, not a slide the reader may not see.
    if (const QStringList damage = members.damage(); !damage.isEmpty()) {
        throw damagedPptxPackage(damage);
    }
    if (plan) {
        PptxNamedParts replacing = plan->replacing;
        if (plan->contentTypes) {
            replacing.emplace_back(kContentTypes, *plan->contentTypes);
        }
        deck = baker_.editParts(deck, replacing, plan->adding);
        edited = true;
    }
    if (!edited) {
        deck = baker_.editParts(deck);
    }
    tressel::log().i(QStringLiteral("Restored the slides in %1ms").arg(timer.elapsed()));
    timer.restart();
    baker_.repackPptx(deck, outputPath);
    tressel::log().i(QStringLiteral("Wrote the restored presentation in %1ms").arg(timer.elapsed()));
    return outputPath;
}

}  // namespace tressel
