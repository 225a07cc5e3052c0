#include "powerpoint/powerpoint_layered_baker.h"

#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "foundation/refusal_lines.h"
#include "office/package_zip.h"
#include "powerpoint/powerpoint_decrypter.h"
#include "powerpoint/pptx_blank_slide.h"
#include "powerpoint/pptx_duzi_exception.h"
#include "powerpoint/pptx_package_manifest.h"
#include "powerpoint/pptx_part_graph.h"
#include "powerpoint/pptx_part_names.h"
#include "powerpoint/pptx_work.h"
#include "office/zip_file_writer.h"
#include "sealing/decrypter.h"
#include "sealing/guarded_worker.h"
#include "sealing/shared/logger.h"
#include "sealing/shared/stream_baker.h"
#include "sealing/tressel_crypto.h"
#include "sealing/tressel_crypto_engine.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QRegularExpression>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace tressel {

namespace {

const QString kContentTypes = QStringLiteral("[Content_Types].xml");
const QString kAborted = QStringLiteral("layered duzi aborted; no output written");

// Refuses, before anything is written, a package file the opener would not
// read (pptxPackageFileCap).
void checkOpenerReads(const QString& file, qint64 size) {
    const std::int64_t cap = pptxPackageFileCap();
    if (size > cap) {
        throw PptxDuziException(pptx::packageTooLarge,
                                QStringLiteral("The package's %1 would be %2, and a layered package is opened only "
                                               "with files of at most %3; seal fewer or smaller slides; ")
                                        .arg(file, readableSize(size), readableSize(cap)) +
                                    kAborted,
                                {file});
    }
}

const QRegularExpression& labelPattern() {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("Slide ([1-9][0-9]*)(?::[\\s\\S]*)?")));
    return pattern;
}

std::optional<std::int64_t> labelNumber(const QString& label) {
    const QRegularExpressionMatch match = labelPattern().match(label);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    bool ok = false;
    const qlonglong n = match.captured(1).toLongLong(&ok);
    return ok ? std::optional<std::int64_t>(n) : std::nullopt;
}

QString plural(qsizetype count, const QString& one, const QString& many) {
    return count == 1 ? one : many;
}

// Working files that stand only once the seal has checked them: removed when
// the seal ends before that, and then the folders made for them, when they
// hold nothing else.
class RemovedUnlessKept {
public:
    explicit RemovedUnlessKept(QStringList paths = {}) : paths_(std::move(paths)) {}
    RemovedUnlessKept(const RemovedUnlessKept&) = delete;
    RemovedUnlessKept& operator=(const RemovedUnlessKept&) = delete;
    ~RemovedUnlessKept() {
        for (const QString& path : paths_) {
            QFile::remove(path);
        }
        for (const QString& folder : folders_) {
            QDir().rmdir(folder);
        }
    }
    void add(const QString& path) { paths_.append(path); }
    void addFolder(const QString& folder) { folders_.append(folder); }
    void keep() {
        paths_.clear();
        folders_.clear();
    }

private:
    QStringList paths_;
    QStringList folders_;
};

// Moves a checked working file to its name.
void moveWorkingFile(const QString& from, const QString& to) {
    // One step, replacing what stands there.
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        throw std::runtime_error(QStringLiteral("Cannot move %1 to %2").arg(from, to).toStdString());
    }
}

void writeWorkingFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        throw std::runtime_error(writeFailureText(QStringLiteral("Cannot write"), path, file.errorString()).toStdString());
    }
}

bool stripEdits(const QString& name) {
    const QStringList keys = pptxPartNameKeys(name);
    return name == kContentTypes || keys.contains(QStringLiteral("docprops/app.xml")) ||
           keys.contains(QStringLiteral("docprops/core.xml"));
}

bool isRelsPart(const QString& name) {
    const QStringList keys = pptxPartNameKeys(name);
    return std::any_of(keys.begin(), keys.end(), [](const QString& key) { return pptxOwnerOfRelsPart(key).has_value(); });
}

// Part edits in the order they were made; a later edit of one name replaces
// the earlier.
class Replacements {
public:
    void set(const QString& name, const QByteArray& bytes) {
        if (!bytes_.contains(name)) {
            order_.append(name);
        }
        bytes_.insert(name, bytes);
    }
    bool contains(const QString& name) const { return bytes_.contains(name); }
    PptxNamedParts parts() const {
        PptxNamedParts parts;
        for (const QString& name : order_) {
            parts.emplace_back(name, bytes_.value(name));
        }
        return parts;
    }

private:
    QStringList order_;
    QHash<QString, QByteArray> bytes_;
};

// The selected slides' numbers in the order they were first named; a slide
// selected twice under different labels is refused.
QList<std::int64_t> slidesSelectedOnce(const QList<std::pair<QString, std::int64_t>>& recorded) {
    QList<std::int64_t> numberOrder;
    QHash<std::int64_t, QStringList> labelsOf;
    for (const auto& [label, n] : recorded) {
        if (!labelsOf.contains(n)) {
            numberOrder.append(n);
        }
        labelsOf[n].append(label);
    }
    QStringList doubled;
    for (std::int64_t n : numberOrder) {
        if (labelsOf.value(n).size() >= 2) {
            doubled += labelsOf.value(n);
        }
    }
    if (!doubled.isEmpty()) {
        throw PptxDuziException(pptx::unknownSlideSelection,
                                QStringLiteral("Multiple selections resolve to the same slide: %1 \u2014 ")
                                        .arg(doubled.join(QStringLiteral(", "))) +
                                    kAborted,
                                doubled);
    }
    return numberOrder;
}

// Each selected slide's child key; a slide with none, or with more than one,
// is refused.
QHash<std::int64_t, QString> oneKeyPerSlide(const QList<std::pair<QString, std::int64_t>>& recorded,
                                            const KeySet& keys) {
    QHash<std::int64_t, QString> keyOf;
    QStringList missing;
    QStringList ambiguous;
    for (const auto& [label, n] : recorded) {
        QList<const ChildKey*> matches;
        for (const ChildKey& child : keys.child) {
            if (child.field == label) {
                matches.append(&child);
            }
        }
        if (matches.size() == 1) {
            keyOf.insert(n, matches.first()->duziKey);
        } else {
            (matches.isEmpty() ? missing : ambiguous).append(QString::number(n));
        }
    }
    if (!missing.isEmpty()) {
        throw PptxDuziException(pptx::missingSlideKey,
                                QStringLiteral("No child key for slide%1 %2 \u2014 ")
                                        .arg(plural(missing.size(), QString(), QStringLiteral("s")),
                                             missing.join(QStringLiteral(", "))) +
                                    kAborted,
                                missing);
    }
    if (!ambiguous.isEmpty()) {
        throw PptxDuziException(pptx::missingSlideKey,
                                QStringLiteral("Ambiguous child key for slide%1 %2 \u2014 multiple keys were issued and "
                                               "the right one cannot be chosen; ")
                                        .arg(plural(ambiguous.size(), QString(), QStringLiteral("s")),
                                             ambiguous.join(QStringLiteral(", "))) +
                                    kAborted,
                                ambiguous);
    }
    return keyOf;
}

}  // namespace

QCoro::Task<QByteArray> PowerPointLayeredBaker::duziLayeredPptx(QByteArray deck, KeySet keys, QStringList labels,
                                                               QString workingFolder) const {
    auto work = runInBackground([deck = std::move(deck), keys = std::move(keys), labels = std::move(labels),
                                 workingFolder = std::move(workingFolder)] {
        return PowerPointLayeredBaker().duziLayeredPptxNow(deck, keys, labels, workingFolder);
    });
    co_return co_await std::move(work);
}

std::pair<QList<std::pair<QString, std::int64_t>>, QStringList> PowerPointLayeredBaker::resolveSlideSelections(
    const QStringList& labels, const QSet<std::int64_t>& slideNumbers) {
    QList<std::pair<QString, std::int64_t>> recorded;
    QSet<QString> seen;
    QStringList unknown;
    for (const QString& label : labels) {
        const std::optional<std::int64_t> n = labelNumber(label);
        if (!n || !slideNumbers.contains(*n)) {
            unknown.append(label);
            continue;
        }
        if (!seen.contains(label)) {
            seen.insert(label);
            recorded.append({label, *n});
        }
    }
    return {recorded, unknown};
}

QStringList PowerPointLayeredBaker::thumbnailParts(const PptxPartGraph& graph) {
    QSet<QString> needed;
    QList<const PptxRelationship*> thumbnailLinks;
    for (const QString& relsPart : graph.entryNames()) {
        const auto relationships = graph.relationshipsByPart().constFind(relsPart);
        if (relationships == graph.relationshipsByPart().constEnd()) {
            continue;
        }
        for (const PptxRelationship& relationship : *relationships) {
            if (!relationship.resolved) {
                continue;
            }
            if (relationship.type == pptx::thumbnailRelationshipType) {
                thumbnailLinks.append(&relationship);
            } else {
                needed.insert(*relationship.targetPart);
            }
        }
    }
    static const QRegularExpression byName(
        QRegularExpression::anchoredPattern(QStringLiteral("docprops/thumbnail\\.[^/]+")));
    QStringList parts;
    for (const QString& name : graph.entryNames()) {
        const QStringList keys = pptxPartNameKeys(name);
        const bool thumbnail =
            std::any_of(keys.begin(), keys.end(), [](const QString& key) { return byName.match(key).hasMatch(); });
        if (thumbnail && !stripEdits(name) && !parts.contains(name)) {
            parts.append(name);
        }
    }
    for (const PptxRelationship* link : thumbnailLinks) {
        const QString& target = *link->targetPart;
        if (!stripEdits(target) && !isRelsPart(target) && !needed.contains(target) && !parts.contains(target)) {
            parts.append(target);
        }
    }
    return parts;
}

PptxArchive PowerPointLayeredBaker::applyStrip(const PptxArchive& deck, const QStringList& removed,
                                               const PptxNamedParts& replacing) const {
    Replacements edits;
    for (const auto& [name, bytes] : replacing) {
        edits.set(name, bytes);
    }
    std::optional<QString> app;
    std::optional<QString> core;
    for (const PptxEntry& entry : deck.entries()) {
        const QStringList keys = pptxPartNameKeys(entry.name);
        if (!app && keys.contains(QStringLiteral("docprops/app.xml"))) {
            app = entry.name;
        }
        if (!core && keys.contains(QStringLiteral("docprops/core.xml"))) {
            core = entry.name;
        }
    }
    const PptxEntry* contentTypes = deck.find(kContentTypes);
    edits.set(kContentTypes, baker_.removeContentTypeOverrides(pptxEntryBytes(deck, *contentTypes), removed));
    if (app) {
        edits.set(*app, baker_.stripAppTitles(pptxEntryBytes(deck, *deck.find(*app))));
    }
    if (core) {
        edits.set(*core, baker_.blankCoreTitle(pptxEntryBytes(deck, *deck.find(*core))));
    }
    return baker_.editParts(deck, edits.parts(), {}, removed);
}

void PowerPointLayeredBaker::checkEveryEntryReadBack(const PptxArchive& written, const PptxArchive& readBack) {
    // Folder entries ("ppt/", "ppt/slides/", as some zip libraries list them)
    // are no parts: the zip writer leaves them out and the reader passes over
    // them, so only parts are counted on either side.
    const auto parts = [](const PptxArchive& archive) {
        return std::count_if(archive.entries().begin(), archive.entries().end(),
                             [](const PptxEntry& entry) { return !entry.isFolder(); });
    };
    const auto writtenParts = parts(written);
    const auto readBackParts = parts(readBack);
    if (writtenParts == readBackParts) {
        return;
    }
    QMap<QString, QStringList> groups;
    for (const PptxEntry& entry : written.entries()) {
        if (entry.isFolder()) {
            continue;
        }
        groups[QString(entry.name).replace(QLatin1Char('\\'), QLatin1Char('/'))].append(entry.name);
    }
    for (auto it = groups.constBegin(); it != groups.constEnd(); ++it) {
        if (it.value().size() >= 2) {
            throw malformedPptx(QStringLiteral("The redacted presentation failed its entry check: %1 is written %2 "
                                               "times (%3), and reading the deck back keeps only one of them")
                                    .arg(it.key())
                                    .arg(it.value().size())
                                    .arg(it.value().join(QStringLiteral(", "))),
                                it.value());
        }
    }
    throw malformedPptx(QStringLiteral("The redacted presentation failed its entry check: %1 entries were written but "
                                       "%2 read back")
                            .arg(writtenParts)
                            .arg(readBackParts));
}

QByteArray PowerPointLayeredBaker::duziLayeredPptxNow(const QByteArray& deckBytes, const KeySet& keys,
                                                      const QStringList& labels, const QString& workingFolder) const {
    return withPptxWorkMeter(kPptxSealBudget, "PowerPoint seal", [&] {
        const QString sealedPath = QDir(workingFolder).filePath(QStringLiteral("temp_pptx.sealed.vovi"));
        duziMetered(deckBytes, keys, labels, workingFolder, sealedPath);
        QByteArray sealed = readFile(sealedPath);
        QFile::remove(sealedPath);
        log().i(QStringLiteral("PowerPoint seal: %1 work steps of %2")
                    .arg(WorkMeter::current()->used())
                    .arg(WorkMeter::current()->budget()));
        return sealed;
    });
}

QString PowerPointLayeredBaker::duziLayeredPptxToFileNow(const QByteArray& deckBytes, const KeySet& keys,
                                                         const QStringList& labels, const QString& workingFolder,
                                                         const QString& outputPath) const {
    return withPptxWorkMeter(kPptxSealBudget, "PowerPoint seal", [&] {
        const QString sealedPath = shared::StreamBaker::finalPathFor(outputPath);
        duziMetered(deckBytes, keys, labels, workingFolder, sealedPath);
        log().i(QStringLiteral("PowerPoint seal: %1 work steps of %2")
                    .arg(WorkMeter::current()->used())
                    .arg(WorkMeter::current()->budget()));
        return sealedPath;
    });
}

// What the steps of one layered seal share, in the order the steps fill it.
struct PowerPointLayeredBaker::Run {
    Run(const KeySet& sealKeys, const QString& workingFolder, const QString& sealedTo)
        : keys(sealKeys), folder(workingFolder), sealedPath(sealedTo) {}

    // Marks `name` for removal from the deck, once.
    void remove(const QString& name) {
        if (!removedSet.contains(name)) {
            removedSet.insert(name);
            removed.append(name);
        }
    }

    const KeySet& keys;
    const QDir folder;
    const QString sealedPath;
    QElapsedTimer timer;
    // The caller's deck, the slides as the slide list names them, and the
    // selection: each selected slide's key, their numbers ascending.
    QByteArray source;
    QList<SlideInfo> listed;
    QHash<std::int64_t, QString> keyOf;
    QList<std::int64_t> selected;
    // The deck, the graph of its parts, and what the selection seals.
    PptxArchive deck;
    PptxPartGraph graph;
    QStringList slideParts;
    QStringList selectedParts;
    PptxSlideNumbers sealedNumbers;
    QString presentation;
    // The bundles written, and the deck's edits.
    QString slidesFolder;
    RemovedUnlessKept slideFiles;
    QList<PptxSealedSlideFile> sealedFiles;
    Replacements replacements;
    QStringList removed;
    QSet<QString> removedSet;
    // The redacted deck's and the package's files; the partial files go
    // before the bundles when the seal ends early.
    QString originalPath;
    QString packagePath;
    QString redactedPartial;
    QString packagePartial;
    RemovedUnlessKept partials;
    qint64 redactedSize = 0;
    qint64 packageSize = 0;
};

void PowerPointLayeredBaker::duziMetered(const QByteArray& deckBytes, const KeySet& keys, const QStringList& labels,
                                         const QString& workingFolder, const QString& sealedPath) const {
    Run run(keys, workingFolder, sealedPath);
    readSelection(run, deckBytes, labels);
    loadDeck(run);
    sealSlides(run);
    stripThumbnailsAndSections(run);
    writeAndCheckRedactedDeck(run);
    writePackage(run);
    sealPackage(run);
}

void PowerPointLayeredBaker::readSelection(Run& run, const QByteArray& deckBytes, const QStringList& labels) const {
    // Only slide numbers are logged: labels carry titles.
    log().i(QStringLiteral("=== PowerPoint Layered Baking: temp_pptx.pptx ==="));
    QStringList numbers;
    for (const QString& label : labels) {
        const std::optional<std::int64_t> n = labelNumber(label);
        numbers.append(n ? QString::number(*n) : QStringLiteral("?"));
    }
    log().d(QStringLiteral("Selected slides: %1").arg(numbers.join(QStringLiteral(", "))));
    // A layered seal selects at least one slide.
    if (labels.isEmpty()) {
        throw PptxDuziException(pptx::unknownSlideSelection,
                                QStringLiteral("A layered pptx duzi must select at least one slide \u2014 no slides were "
                                               "selected; ") +
                                    kAborted);
    }
    // The caller's deck is kept as source.pptx in the working folder.
    const QString sourcePath = run.folder.filePath(QStringLiteral("source.pptx"));
    writeWorkingFile(sourcePath, deckBytes);
    log().d(QStringLiteral("Saved original to: %1").arg(sourcePath));
    // The seal reads the caller's bytes (the same as the file just written)
    // rather than a second copy of the deck.
    if (deckBytes.size() > kPptxReadLimits.maxTotalBytes) {
        throw std::runtime_error(QStringLiteral("%1 is larger than %2")
                                     .arg(sourcePath, readableSize(kPptxReadLimits.maxTotalBytes))
                                     .toStdString());
    }
    run.source = deckBytes;
    // The slides as the slide list names them.
    run.timer.start();
    try {
        run.listed = slideFinder_.findSlidesIn(run.source);
    } catch (const FormatError& e) {
        throw _unreadablePresentation(e);
    }
    log().i(QStringLiteral("Found %1 slides in %2ms").arg(run.listed.size()).arg(run.timer.elapsed()));
    // Every selection names a slide of the deck.
    QSet<std::int64_t> indexes;
    for (const SlideInfo& slide : run.listed) {
        indexes.insert(slide.index);
    }
    const auto [recorded, unknown] = resolveSlideSelections(labels, indexes);
    if (!unknown.isEmpty()) {
        throw PptxDuziException(pptx::unknownSlideSelection,
                                QStringLiteral("Selected slide%1 not found in presentation: %2 \u2014 ")
                                        .arg(plural(unknown.size(), QString(), QStringLiteral("s")),
                                             unknown.join(QStringLiteral(", "))) +
                                    kAborted,
                                unknown);
    }
    // No slide is selected twice under different labels.
    run.selected = slidesSelectedOnce(recorded);
    // Each selected slide has exactly one child key.
    run.keyOf = oneKeyPerSlide(recorded, run.keys);
    std::sort(run.selected.begin(), run.selected.end());
}

void PowerPointLayeredBaker::loadDeck(Run& run) const {
    // The deck and the graph of its parts.
    run.deck = baker_.loadPptxBytes(run.source, QStringLiteral("source.pptx"));
    run.graph = PptxPartGraph::fromArchive(run.deck);
    run.slideParts = run.graph.slidePartsInOrder();
    checkSlideListsAgree(run.deck, run.slideParts, run.listed);
    for (std::int64_t n : run.selected) {
        run.selectedParts.append(run.slideParts[n - 1]);
        run.sealedNumbers.insert(n);
    }
    // The presentation part is reached from the package root, or no part can be shown to be shared.
    const PptxPartGraph& graph = run.graph;
    const std::optional<QString> presentation = graph.lookup(QStringLiteral("ppt/presentation.xml"));
    const QStringList kept = graph.keep(run.selectedParts);
    if (!presentation || !kept.contains(*presentation)) {
        const std::optional<QString> rootRels = graph.lookup(QStringLiteral("_rels/.rels"));
        const QString shown = presentation.value_or(QStringLiteral("ppt/presentation.xml"));
        const QString cause = rootRels ? QStringLiteral("%1 does not link %2").arg(*rootRels, shown)
                                       : QStringLiteral("The presentation has no _rels/.rels to link %1").arg(shown);
        throw malformedPptx(cause + QStringLiteral(", so no part can be shown to be shared with the rest of the deck "
                                                   "rather than belonging to a redacted slide; re-saving the deck in "
                                                   "PowerPoint may repair it; ") +
                                kAborted,
                            {rootRels.value_or(QStringLiteral("_rels/.rels"))});
    }
    run.presentation = *presentation;
    // A deck with custom shows is refused.
    const QStringList shows = baker_.customShowNames(graph.presentation()->first);
    if (!shows.isEmpty()) {
        throw PptxDuziException(pptx::unsupportedFeature,
                                QStringLiteral("The presentation defines %1 custom %2 (Slide Show \u25b8 Custom Slide "
                                               "Show), which a layered duzi does not support; delete them in "
                                               "PowerPoint and duzi again; ")
                                        .arg(shows.size())
                                        .arg(plural(shows.size(), QStringLiteral("show"), QStringLiteral("shows"))) +
                                    kAborted,
                                shows);
    }
}

void PowerPointLayeredBaker::checkSlideListsAgree(const PptxArchive& deck, const QStringList& slideParts,
                                                  const QList<SlideInfo>& listed) {
    // The part graph and the slide list agree on every slide position.
    auto hasEntry = [&](const QString& name) { return deck.find(name) != nullptr; };
    const qsizetype positions = std::max(slideParts.size(), listed.size());
    for (qsizetype i = 0; i < positions; ++i) {
        const std::optional<QString> a = i < slideParts.size() ? std::optional<QString>(slideParts[i]) : std::nullopt;
        const std::optional<QString> b =
            i < listed.size() ? std::optional<QString>(resolveSlidePartPathIn(hasEntry, listed[i].path)) : std::nullopt;
        if (a == b) {
            continue;
        }
        QStringList parts;
        if (a) {
            parts.append(*a);
        }
        if (b) {
            parts.append(*b);
        }
        throw malformedPptx(QStringLiteral("Slide position %1 (r:id %2) is %3 by the OPC rule but %4 by the slide "
                                           "list's rule; a deck is never sealed under two readings of its slide list; ")
                                    .arg(i + 1)
                                    .arg(i < listed.size() ? listed[i].rId : QStringLiteral("unknown"),
                                         a.value_or(QStringLiteral("no slide")), b.value_or(QStringLiteral("no slide"))) +
                                kAborted,
                            parts);
    }
}

void PowerPointLayeredBaker::sealSlides(Run& run) const {
    const QByteArray contentTypes = pptxEntryBytes(run.deck, *run.deck.find(kContentTypes));
    run.timer.restart();
    // Each selected slide is sealed as a bundle with the parts only it uses
    // and written to its file in "encrypted_slides" at once, so that one
    // slide's bundle is held at a time, never all of them: the memory of a
    // seal follows the deck, not the selection. The deck keeps a blank slide
    // in its place. The files stand only once the whole seal is checked.
    run.slidesFolder = run.folder.filePath(QStringLiteral("encrypted_slides"));
    if (!QFileInfo::exists(run.slidesFolder)) {
        if (!QDir().mkpath(run.slidesFolder)) {
            throw std::runtime_error(QStringLiteral("Cannot create %1").arg(run.slidesFolder).toStdString());
        }
        run.slideFiles.addFolder(run.slidesFolder);
    }
    for (std::int64_t n : run.selected) {
        sealSlide(run, n, contentTypes);
    }
}

void PowerPointLayeredBaker::sealSlide(Run& run, std::int64_t n, const QByteArray& contentTypes) const {
    const PptxArchive& deck = run.deck;
    const QString p = run.slideParts[n - 1];
    const QString r = pptxRelsPartOf(p);
    log().i(QStringLiteral("Sealing slide %1: %2").arg(n).arg(p));
    if (!deck.find(r)) {
        const std::optional<QString> other = run.graph.lookup(r);
        throw malformedPptx(QStringLiteral("Selected slide %1's part %2 has no %3%4, so its layout link cannot be "
                                           "kept; ")
                                    .arg(n)
                                    .arg(p, r,
                                         other ? QStringLiteral(" (only %1, spelled another way)").arg(*other)
                                               : QString()) +
                                kAborted,
                            {r});
    }
    const QStringList exclusive = run.graph.exclusive(p, run.selectedParts);
    const QByteArray relsBytes = pptxEntryBytes(deck, *deck.find(r));
    QByteArray sealedBundle;
    {
        // The slide's own parts leave the deck: read once, not kept in
        // it (a deflated picture would stay inflated there).
        PptxNamedParts parts;
        parts.emplace_back(p, pptxEntryBytes(deck, *deck.find(p)));
        parts.emplace_back(r, relsBytes);
        for (const QString& part : exclusive) {
            parts.emplace_back(part, pptxEntryBytes(deck, *deck.find(part), PptxArchive::Keep::NotKept));
        }
        const QList<PptxContentTypeOverride> overrides = baker_.contentTypeOverridesFor(contentTypes, exclusive);
        const QByteArray plain = buildPptxSlideBundle(run.slideParts, overrides, parts, n, p);
        chargeWork(WorkMeter::Steps(plain.size()) * pptxWork::entryByte);
        sealedBundle = duziData(plain, run.keyOf.value(n));
    }
    const QString fileName = pptxSlideBundleFileName(n);
    checkOpenerReads(QStringLiteral("encrypted_slides/") + fileName, sealedBundle.size());
    const QString slideFile = QDir(run.slidesFolder).filePath(fileName);
    run.slideFiles.add(slideFile);
    writeWorkingFile(slideFile, sealedBundle);
    run.sealedFiles.append({n, fileName, sealedBundle.size(), pptxSha256(sealedBundle)});
    log().d(QStringLiteral("Sealed slide %1 -> %2 (%3 bytes)").arg(n).arg(fileName).arg(sealedBundle.size()));
    run.replacements.set(p, pptxBlankSlide());
    run.replacements.set(r, baker_.layoutOnlyRels(relsBytes, r));
    for (const QString& part : exclusive) {
        run.remove(part);
    }
    log().d(QStringLiteral("Sealed slide %1 with %2 parts of its own").arg(n).arg(exclusive.size()));
}

void PowerPointLayeredBaker::stripThumbnailsAndSections(Run& run) const {
    const PptxPartGraph& graph = run.graph;
    // The document thumbnail (a picture of the first slide) is removed.
    const QStringList thumbnails = thumbnailParts(graph);
    for (const QString& part : thumbnails) {
        if (run.replacements.contains(part)) {
            continue;
        }
        run.remove(part);
        const std::optional<QString> rels = graph.lookup(pptxRelsPartOf(part));
        if (rels && !run.replacements.contains(*rels)) {
            run.remove(*rels);
        }
    }
    // Relationships to a thumbnail are cut from every part that keeps them.
    const QSet<QString> thumbnailSet(thumbnails.begin(), thumbnails.end());
    for (const QString& relsPart : graph.entryNames()) {
        const auto relationships = graph.relationshipsByPart().constFind(relsPart);
        if (relationships == graph.relationshipsByPart().constEnd() || run.removedSet.contains(relsPart) ||
            run.replacements.contains(relsPart)) {
            continue;
        }
        QList<PptxRelationship> cut;
        for (const PptxRelationship& relationship : *relationships) {
            if (relationship.type == pptx::thumbnailRelationshipType ||
                (relationship.resolved && thumbnailSet.contains(*relationship.targetPart))) {
                cut.append(relationship);
            }
        }
        if (!cut.isEmpty()) {
            run.replacements.set(relsPart,
                                 baker_.relsWithout(pptxEntryBytes(run.deck, *run.deck.find(relsPart)), cut, relsPart));
        }
    }
    if (!thumbnails.isEmpty()) {
        log().i(QStringLiteral("Removing the document thumbnail: %1").arg(thumbnails.join(QStringLiteral(", "))));
    }
    // Section names that list sealed slides are redacted.
    if (!run.removedSet.contains(run.presentation)) {
        if (const std::optional<QByteArray> renamed =
                baker_.redactSectionNames(graph.presentation()->first, run.sealedNumbers)) {
            run.replacements.set(run.presentation, *renamed);
        }
    }
}

void PowerPointLayeredBaker::writeAndCheckRedactedDeck(Run& run) const {
    // The redacted deck is zipped straight into its working file
    // (media the deck stores written from the deck's own bytes) and read back
    // from there; it stands under its name once checked.
    PptxArchive stripped = applyStrip(run.deck, run.removed, run.replacements.parts());
    run.originalPath = run.folder.filePath(QStringLiteral("original.pptx"));
    run.packagePath = run.folder.filePath(QStringLiteral("temp_pptx.pptx_package.zip"));
    run.redactedPartial = run.originalPath + QStringLiteral(".partial");
    run.packagePartial = run.packagePath + QStringLiteral(".partial");
    run.partials.add(run.redactedPartial);
    run.partials.add(run.packagePartial);
    run.redactedSize = baker_.zipPptxTo(stripped, run.redactedPartial);
    checkOpenerReads(QStringLiteral("original.pptx"), run.redactedSize);
    QFile redactedFile(run.redactedPartial);
    const uchar* mapped = redactedFile.open(QIODevice::ReadOnly) ? redactedFile.map(0, run.redactedSize) : nullptr;
    if (!mapped) {
        throw std::runtime_error(QStringLiteral("Cannot read back %1: %2")
                                     .arg(run.redactedPartial, redactedFile.errorString())
                                     .toStdString());
    }
    PptxArchive readBack;
    try {
        readBack = PptxArchive::open(QByteArray::fromRawData(reinterpret_cast<const char*>(mapped), run.redactedSize));
    } catch (const ZipArchiveError& e) {
        log().w(QStringLiteral("The redacted presentation cannot be read back"), e);
        throw malformedPptx(QStringLiteral("The redacted presentation cannot be read back; ") + kAborted);
    }
    // The deck read back is the one written, with nothing of a sealed slide
    // left in its parts or its metadata.
    checkEveryEntryReadBack(stripped, readBack);
    checkPptxStripInvariant(readBack, run.removed, run.selectedParts, run.graph);
    checkStrippedMetadata(readBack, run.removed, run.sealedNumbers);
    checkBundlesRestore(run, readBack);
    log().i(QStringLiteral("Sealed and checked all slides in %1ms").arg(run.timer.elapsed()));
    // Only the sealed bundles go on: the deck's bytes, its inflated parts and
    // the read-back are let go before the package is built.
    readBack = {};
    redactedFile.close();
    stripped = {};
    run.deck = {};
    run.source = {};
}

void PowerPointLayeredBaker::checkBundlesRestore(const Run& run, const PptxArchive& readBack) {
    // Every bundle restores into the deck read back, as an opener will do
    // it: each read from its file as the opener reads it (no further than
    // the size the package's list records, against its SHA-256) and opened
    // with its key, one at a time.
    QHash<std::int64_t, PptxSealedSlideFile> listed;
    for (const PptxSealedSlideFile& file : run.sealedFiles) {
        listed.insert(file.slide, file);
    }
    const auto openWritten = [&](std::int64_t n) -> std::optional<QByteArray> {
        const PptxSealedSlideFile file = listed.value(n);
        QByteArray sealedBundle;
        try {
            sealedBundle = readPptxSealedSlideFile(run.slidesFolder, file);
        } catch (const PptxDuziException& e) {
            throw std::runtime_error(QStringLiteral("encrypted_slides/%1 does not read back as it was written: %2; ")
                                         .arg(file.file, e.parts().join(QStringLiteral("; ")))
                                         .toStdString() +
                                     kAborted.toStdString());
        }
        std::optional<QByteArray> plain = Decrypter().tryDecryptInPlace(sealedBundle, run.keyOf.value(n));
        if (!plain) {
            throw std::runtime_error(QStringLiteral("encrypted_slides/%1 does not open with its key as it was written")
                                         .arg(file.file)
                                         .toStdString());
        }
        return plain;
    };
    planBundleRestore(readBack, run.selected, openWritten, PptxRestorePlan::ChecksOnly);
}

void PowerPointLayeredBaker::writePackage(Run& run) const {
    // The package is written to its working file entry by entry, the
    // redacted deck stored in it a step at a time from its own file.
    run.timer.restart();
    ZipFileWriter package(run.packagePartial);
    for (const PptxSealedSlideFile& sealedFile : run.sealedFiles) {
        package.addFile(QStringLiteral("encrypted_slides/") + sealedFile.file,
                        QDir(run.slidesFolder).filePath(sealedFile.file));
        log().d(QStringLiteral("Package entry for slide %1").arg(sealedFile.slide));
    }
    package.addFile(QStringLiteral("original.pptx"), run.redactedPartial);
    // The list of what was sealed: the opener names a bundle that is
    // missing, replaced or of another size as damage.
    package.add({kPptxPackageManifest, writePptxPackageManifest(run.sealedFiles), true});
    run.packageSize = package.finish();
    moveWorkingFile(run.redactedPartial, run.originalPath);
    moveWorkingFile(run.packagePartial, run.packagePath);
    run.partials.keep();
    run.slideFiles.keep();
    log().i(QStringLiteral("Created package ZIP: %1 (%2 bytes) in %3ms")
                .arg(run.packagePath)
                .arg(run.packageSize)
                .arg(run.timer.elapsed()));
}

void PowerPointLayeredBaker::sealPackage(Run& run) const {
    // The package is sealed from its file into the sealed file, a step at
    // a time.
    run.timer.restart();
    chargeWork(WorkMeter::Steps(run.packageSize) * pptxWork::entryByte);
    TresselCryptoEngine engine(TresselCrypto::instance());
    shared::NoopLogger logger;
    shared::StreamBaker sealer(engine, logger);
    sealer.setHelperEngines([] { return std::make_unique<TresselCryptoEngine>(TresselCrypto::instance()); });
    sealer.duziStream(run.packagePath, run.keys.greatGrandchild.duziKey, [](qint64) {}, run.sealedPath);
    log().i(QStringLiteral("Sealed the package (%1 bytes) in %2ms")
                .arg(QFileInfo(run.sealedPath).size())
                .arg(run.timer.elapsed()));
    log().i(QStringLiteral("Saved redacted presentation: %1 (%2 bytes)").arg(run.originalPath).arg(run.redactedSize));
}

}  // namespace tressel
