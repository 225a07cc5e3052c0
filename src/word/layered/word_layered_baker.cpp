#include "word/layered/word_layered_baker.h"

#include "word/layered/word_layered_seal_internal.h"

#include "foundation/log_service.h"
#include "foundation/refusal_lines.h"
#include "foundation/work_meter.h"
#include "office/byte_count.h"
#include "office/xml_part.h"
#include "office/zip_deflate_in_pieces.h"
#include "foundation/large_buffer.h"
#include "office/zip_file_writer.h"
#include "sealing/baker.h"
#include "sealing/shared/logger.h"
#include "sealing/shared/stream_baker.h"
#include "sealing/tressel_crypto.h"
#include "sealing/tressel_crypto_engine.h"
#include "sealing/guarded_worker.h"
#include "sealing/key_set.h"
#include "sealing/text_redaction.h"
#include "word/docx_duzi_exception.h"
#include "word/layered/word_layered_package.h"
#include "word/layered/word_packager.h"
#include "word/layered/word_selection_contents.h"
#include "word/word_graphemes.h"

#include <QCryptographicHash>
#include <QSet>
#include <QElapsedTimer>

#include <zlib.h>

#include <QFile>

#include <algorithm>
#include <cstdio>
#include <future>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <stdexcept>
#include <utility>

namespace tressel {

namespace {

// Every member is deflated at the fastest level, the document's time
// mattering more than its last bytes; the sealed sections, and a redacted
// copy that is mostly pictures (as the document stored them, compressed
// already), are stored as they are: deflating them again would only take
// time (most of a photo report's seal).
constexpr int kDeflateLevel = 1;

// Parts of the redacted copy from this size on are deflated in this many
// pieces side by side.
constexpr qsizetype kDeflateInPiecesBytes = qsizetype(1) << 20;
constexpr int kDeflatePieces = 4;

constexpr const char* kSealOperation = "layered Word seal";

}  // namespace

namespace layered_seal {

DocxDuziException notRepackaged(const QStringList& details) {
    return DocxDuziException(docx::unsupportedFeature, QStringLiteral("This document could not be repackaged"),
                             details);
}

}  // namespace layered_seal

using namespace layered_seal;

WordLayeredBaker::WordLayeredBaker(DuziData duziData) : duziData_(std::move(duziData)) {}

DocxDuziAnalysis WordLayeredBaker::analyze(const QByteArray& bytes, const DocxReadLimits& limits) {
    return analyzeDocument(bytes, limits, MainDocumentSize::Measured);
}

namespace layered_seal {

// The analysis; `size`: whether the main document's size is measured during
// it (the seal's reckoning reads it; its read-back does not); `prelude`: where
// the walks the redaction pass begins with go, taken meanwhile (a seal's);
// `extent`: how much of the mapping is kept (the read-back keeps only the
// flat text); `ready`: given the flat text on the mapping's thread as soon as
// it is walked (WordTextMapper::extract).
DocxDuziAnalysis analyzeDocument(const QByteArray& bytes, const DocxReadLimits& limits, MainDocumentSize size,
                                 WordPassPrelude* prelude, WordTextMapper::Extent extent,
                                 const WordTextMapper::FlatTextReady& ready) {
    // The stripped main document is only read as a tree here: it is written
    // only if its bytes are asked for.
    return analyzePackage(WordPackage::parse(bytes, limits, WordPackage::MainDocumentBytes::OnRequest), size, prelude,
                          extent, ready);
}

// The analysis of a package read (its main document left for writing on
// request).
DocxDuziAnalysis analyzePackage(WordPackage package, MainDocumentSize size, WordPassPrelude* prelude,
                                WordTextMapper::Extent extent, const WordTextMapper::FlatTextReady& ready) {
    // The preflight and the text mapping only read the stripped tree: the
    // mapping is taken on a helper thread meanwhile, charging this thread's
    // work meter. A refusal of the preflight still comes first; the mapping
    // is then waited for and its outcome dropped.
    auto mapped = std::async(std::launch::async, [&package, extent, &ready, meter = WorkMeter::current()] {
        if (!meter) {
            return WordTextMapper::extract(package.document(), extent, ready);
        }
        // The mapping counts its steps on a meter of its own, of what is left
        // of the operation's budget, and charges their sum once it is done:
        // two threads charging one counter step by step wait on each other.
        // The operation is refused as before, in the same words, when the
        // two together pass its budget.
        WorkMeter own(meter->remaining(), meter->operation());
        std::unique_ptr<WordTextMapping> mapping;
        {
            const WorkMeter::Use use(own);
            mapping = WordTextMapper::extract(package.document(), extent, ready);
        }
        meter->charge(own.used());
        return mapping;
    });
    // The main document's size is measured on a helper thread of its own
    // meanwhile (it charges no work).
    std::future<qint64> measured;
    if (size == MainDocumentSize::Measured) {
        measured = std::async(std::launch::async, [&package] { return package.mainDocumentSize(); });
    }
    // So are the walks the seal's pass begins with: they only read the tree,
    // as the preflight and the mapping do, and count on meters of their own.
    std::future<WordPassPrelude> walked;
    if (prelude) {
        WorkMeter* const meter = WorkMeter::current();
        walked = std::async(std::launch::async, [&package, meter] {
            return walkPassPrelude(package.document(),
                                   meter ? meter->remaining() : std::numeric_limits<WorkMeter::Steps>::max(),
                                   meter ? meter->operation() : std::string(kSealOperation));
        });
    }
    PreflightReport report = [&] {
        try {
            PreflightReport preflight = runPreflight(package);
            if (measured.valid()) {
                measured.get();
            }
            return preflight;
        } catch (...) {
            if (measured.valid()) {
                measured.wait();
            }
            if (walked.valid()) {
                walked.wait();
            }
            mapped.wait();
            throw;
        }
    }();
    if (walked.valid()) {
        try {
            *prelude = walked.get();
        } catch (...) {
            mapped.wait();
            throw;
        }
    }
    auto mapping = mapped.get();
    QStringList stores;
    for (const QString& name : report.admittedParts()) {
        if (report.storyDocument(name)) {
            stores.append(name);
        }
    }
    return DocxDuziAnalysis{std::move(package), std::move(report), std::move(mapping), std::move(stores)};
}

}  // namespace layered_seal

DocxReadForSeal::DocxReadForSeal(QByteArray bytes, DocxDuziAnalysis analysis, WorkMeter::Steps steps)
    : bytes_(std::move(bytes)), analysis_(std::move(analysis)), steps_(steps) {}

bool DocxReadForSeal::isReadOf(const QByteArray& bytes) const {
    // The bytes the caller holds are most often the very array read.
    return (bytes_.constData() == bytes.constData() && bytes_.size() == bytes.size()) || bytes_ == bytes;
}

DocxRedactionPlan WordLayeredBaker::plan(const QByteArray& bytes, const QList<TextRedaction>& redactions) {
    return planForSeal(bytes, redactions).plan;
}

DocxPlannedSeal WordLayeredBaker::planForSeal(const QByteArray& bytes, const QList<TextRedaction>& redactions) {
    return meteredWork(kSealOperation, layeredPackageLimits().sealSteps, [&] {
        DocxDuziAnalysis analysis = analyze(bytes, layered::sealReadLimits);
        const WorkMeter::Steps readSteps = WorkMeter::current()->used();
        const QList<WordSelection> selections = selectionsOf(redactions);
        checkSealCost(analysis, selections);
        DocxRedactionPlan plan =
            planRedaction(analysis.strippedDoc(), selections, documentHyperlinkRels(analysis.package),
                          layered::maxCopiedFormattingBytes(analysis.package.mainDocumentSize()));
        plan.uncovered = uncoveredInsideSelections(*analysis.mapping, selections);
        return DocxPlannedSeal{std::move(plan), std::make_unique<DocxReadForSeal>(bytes, std::move(analysis), readSteps)};
    });
}

QHash<QString, QString> WordLayeredBaker::resolveSectionKeys(const KeySet& keys,
                                                             const QList<TextRedaction>& redactions) {
    QStringList problems;
    QStringList sections;
    QHash<QString, QString> layerOf;
    for (const TextRedaction& redaction : redactions) {
        const QString section = QStringLiteral("Section %1").arg(redaction.section());
        const auto found = layerOf.constFind(section);
        if (found == layerOf.constEnd()) {
            layerOf.insert(section, redaction.fieldName());
            sections.append(section);
        } else if (*found != redaction.fieldName()) {
            problems.append(QStringLiteral("%1 is named both \"%2\" and \"%3\", so its encryption key cannot be chosen")
                                .arg(section, *found, redaction.fieldName()));
        }
    }
    QStringList layers;
    QHash<QString, QStringList> sectionsOfLayer;
    for (const QString& section : sections) {
        const QString& layer = layerOf[section];
        if (!sectionsOfLayer.contains(layer)) {
            layers.append(layer);
        }
        sectionsOfLayer[layer].append(section);
    }
    for (const QString& layer : layers) {
        const QStringList& shared = sectionsOfLayer[layer];
        if (shared.size() > 1) {
            problems.append(QStringLiteral("%1 are both named \"%2\", so they would be encrypted with one key and every "
                                           "recipient of either could open both")
                                .arg(shared.join(QStringLiteral(" and ")), layer));
        }
    }
    QHash<QString, QString> resolved;
    for (const QString& section : sections) {
        const QString& layer = layerOf[section];
        int count = 0;
        for (const ChildKey& child : keys.child) {
            if (child.field == layer) {
                ++count;
                resolved.insert(section, child.duziKey);
            }
        }
        if (count == 0) {
            problems.append(QStringLiteral("no encryption key was issued for %1").arg(section));
        } else if (count > 1) {
            problems.append(QStringLiteral("%1 encryption keys were issued for %2, so the right one cannot be chosen")
                                .arg(count)
                                .arg(section));
        }
    }
    if (!problems.isEmpty()) {
        throw DocxDuziException(docx::keyMatchFailed,
                                QStringLiteral("This document could not be encrypted with the keys provided"), problems);
    }
    return resolved;
}

// Where a seal puts its package together: the redacted copy written
// (`writeCopy`, answering its size) and read back from where it lies
// (`copy`), then the package around it sealed (`seal`: the copy as
// "original.docx", stored as it is or, unless `storeCopy`, deflated again,
// then `members`).
class PackageOut {
public:
    virtual ~PackageOut() = default;
    // `sections`, `sectionBytes`, `manifestBytes`: what the package will
    // hold besides the copy (the sections' plain bytes together).
    virtual qint64 writeCopy(const std::vector<ZipWriteEntry>& copyEntries, qsizetype sections, qint64 sectionBytes,
                             qsizetype manifestBytes) = 0;
    virtual CopyToReadBack copy() const = 0;
    virtual void seal(bool storeCopy, std::vector<ZipWriteEntry> members, const QString& key) = 0;
};

namespace {

// The layered package put together and sealed in one array: the redacted
// copy is written where the package holds it (its first member,
// "original.docx"), read back from there; the sealed sections and the
// manifest are written after it, and the whole is sealed in place
// (`Baker::duziInPlace`). A copy of pictures, copied as the document stores
// them, is so held once: not again in the package, nor in its seal.
class SealedPackage {
public:
    // `sectionBytes`: the sections' plain bytes together, which their seals
    // grow by a header and a block at the most.
    static SealedPackage around(const std::vector<ZipWriteEntry>& copyEntries, qsizetype sections,
                                qint64 sectionBytes, qsizetype manifestBytes) {
        const std::optional<qsizetype> copyRoom = zipEntriesRoom(copyEntries);
        if (!copyRoom) {
            throw notRepackaged({QStringLiteral("failed to encode the document archive")});
        }
        // After the copy: its directory record, each section's sealed bytes,
        // records and name, the manifest at its deflate bound, the end of the
        // directory and the seal's padding.
        constexpr qint64 kRecords = 30 + 46 + 2 * 64;
        const qint64 room = copyAt() + *copyRoom + kRecords + sectionBytes +
                            sections * (kRecords + Baker::kHeaderRoom + Baker::kPaddingRoom) +
                            qint64(compressBound(uLong(manifestBytes))) + kRecords + kZipEndOfDirectorySize +
                            Baker::kPaddingRoom;
        SealedPackage package;
        package.buffer_ = uninitializedLargeRoom(qsizetype(room));
        package.copySize_ = writeZipEntriesInto(copyEntries, package.buffer_.data() + copyAt(), *copyRoom);
        if (package.copySize_ <= 0) {
            throw notRepackaged({QStringLiteral("failed to encode the document archive")});
        }
        return package;
    }

    // The redacted copy: a view of the array, while it lives and is not sealed.
    QByteArray copy() const { return QByteArray::fromRawData(buffer_.constData() + copyAt(), copySize_); }

    // The package sealed under `key`: the copy as "original.docx" (stored
    // where it lies, or, unless `storeCopy`, deflated again into an array of
    // its own, the copy's let go before the seal), then `members`.
    QByteArray seal(bool storeCopy, std::vector<ZipWriteEntry> members, const QString& key) && {
        std::vector<ZipWriteEntry> entries;
        entries.push_back({layered::originalMember, copy(), storeCopy, kDeflateLevel});
        std::move(members.begin(), members.end(), std::back_inserter(entries));
        members.clear();
        QByteArray package;
        if (storeCopy) {
            package = std::move(buffer_);
        } else {
            const std::optional<qsizetype> room = zipEntriesRoom(entries);
            if (!room) {
                throw notRepackaged({QStringLiteral("failed to encode the package archive")});
            }
            package = uninitializedLargeRoom(Baker::kHeaderRoom + *room + Baker::kPaddingRoom);
        }
        const qsizetype size = writeZipEntriesInto(entries, package.data() + Baker::kHeaderRoom,
                                                   package.size() - Baker::kHeaderRoom - Baker::kPaddingRoom);
        entries.clear();
        buffer_ = QByteArray();
        if (size <= 0) {
            throw notRepackaged({QStringLiteral("failed to encode the package archive")});
        }
        return Baker().duziInPlace(std::move(package), size, key);
    }

private:
    // Where the copy starts: past the seal's header and the package's local
    // header of "original.docx", its first member.
    static qsizetype copyAt() {
        static const qsizetype at =
            Baker::kHeaderRoom + zipLocalHeaderSize(ZipEntryHeader{layered::originalMember.toStdString()});
        return at;
    }

    QByteArray buffer_;
    qsizetype copySize_ = 0;
};

// The package put together in memory and sealed in place (`SealedPackage`).
class PackageInMemory : public PackageOut {
public:
    qint64 writeCopy(const std::vector<ZipWriteEntry>& copyEntries, qsizetype sections, qint64 sectionBytes,
                     qsizetype manifestBytes) override {
        package_.emplace(SealedPackage::around(copyEntries, sections, sectionBytes, manifestBytes));
        copy_ = package_->copy();
        return copy_.size();
    }

    CopyToReadBack copy() const override { return {&copy_, {}}; }

    void seal(bool storeCopy, std::vector<ZipWriteEntry> members, const QString& key) override {
        copy_ = QByteArray();
        sealed_ = std::move(*package_).seal(storeCopy, std::move(members), key);
        package_.reset();
    }

    QByteArray takeSealed() { return std::move(sealed_); }

private:
    std::optional<SealedPackage> package_;
    QByteArray copy_;
    QByteArray sealed_;
};

// The package put together in files beside `outputPath` and sealed from
// there into it, a piece at a time: the redacted copy is written to
// "<output>.copy.partial" (its pictures copied as the document stores them)
// and read back from that file; the package to "<output>.package.partial"
// (the copy stored in it a step at a time); the streamed seal writes
// "<output>.tmp" and moves it onto an output whose name ends in ".vovi" (the
// application's), else "<output>.partial.vovi", moved onto the output once
// complete. The document the caller holds is so the one large thing in
// memory. Every file but the output is removed whatever the outcome, and
// nothing stands at the output unless the seal completed.
class PackageInFile : public PackageOut {
public:
    explicit PackageInFile(QString outputPath)
        : outputPath_(std::move(outputPath)), copyPath_(outputPath_ + QStringLiteral(".copy.partial")),
          packagePath_(outputPath_ + QStringLiteral(".package.partial")),
          sealedPath_(shared::StreamBaker::finalPathFor(outputPath_) == outputPath_
                          ? outputPath_
                          : shared::StreamBaker::finalPathFor(outputPath_ + QStringLiteral(".partial"))) {}

    PackageInFile(const PackageInFile&) = delete;
    PackageInFile& operator=(const PackageInFile&) = delete;

    ~PackageInFile() override {
        QFile::remove(copyPath_);
        QFile::remove(packagePath_);
        if (sealedPath_ != outputPath_) {
            QFile::remove(sealedPath_);
        }
    }

    qint64 writeCopy(const std::vector<ZipWriteEntry>& copyEntries, qsizetype, qint64, qsizetype) override {
        ZipFileWriter copy(copyPath_);
        for (const ZipWriteEntry& entry : copyEntries) {
            copy.add(entry);
        }
        return copy.finish();
    }

    CopyToReadBack copy() const override { return {nullptr, copyPath_}; }

    void seal(bool storeCopy, std::vector<ZipWriteEntry> members, const QString& key) override {
        {
            ZipFileWriter package(packagePath_);
            if (storeCopy) {
                package.addFile(layered::originalMember, copyPath_);
            } else {
                // A copy mostly of text (its pictures less than half of it),
                // deflated again.
                QFile copy(copyPath_);
                if (!copy.open(QIODevice::ReadOnly)) {
                    throw std::runtime_error(
                        QStringLiteral("Cannot read %1: %2").arg(copyPath_, copy.errorString()).toStdString());
                }
                package.add({layered::originalMember, copy.readAll(), false, kDeflateLevel});
            }
            QFile::remove(copyPath_);
            for (const ZipWriteEntry& member : members) {
                package.add(member);
            }
            members.clear();
            package.finish();
        }
        TresselCryptoEngine engine(TresselCrypto::instance());
        shared::NoopLogger logger;
        shared::StreamBaker sealer(engine, logger);
        sealer.setHelperEngines([] { return std::make_unique<TresselCryptoEngine>(TresselCrypto::instance()); });
        checksum_ = sealer.duziStream(packagePath_, key, [](qint64) {}, sealedPath_);
        QFile::remove(packagePath_);
        if (sealedPath_ != outputPath_ &&
            std::rename(QFile::encodeName(sealedPath_).constData(), QFile::encodeName(outputPath_).constData()) != 0) {
            throw std::runtime_error(QStringLiteral("Cannot move the sealed document to %1").arg(outputPath_).toStdString());
        }
    }

    // The sealed file's checksum, once sealed.
    const QString& checksum() const { return checksum_; }

private:
    QString outputPath_;
    QString copyPath_;
    QString packagePath_;
    QString sealedPath_;
    QString checksum_;
};

}  // namespace

QString WordLayeredBaker::barredPlainText(const WordTextMapping& mapping, const QList<WordSelection>& selections) {
    return barredTextOf(mapping, selections).text();
}

void WordLayeredBaker::validateRedactedPackage(const QByteArray& redactedPackage, const WordTextMapping& mapping,
                                               const QList<WordSelection>& selections) {
    checkReadBack(redactedPackage, barredTextOf(mapping, selections));
}

QByteArray WordLayeredBaker::zip(std::vector<ZipWriteEntry> entries, const QString& what) {
    for (ZipWriteEntry& entry : entries) {
        entry.level = kDeflateLevel;
    }
    QByteArray bytes = writeZipEntries(entries);
    if (bytes.isEmpty()) {
        throw notRepackaged({QStringLiteral("failed to encode the %1 archive").arg(what)});
    }
    return bytes;
}

QByteArray WordLayeredBaker::manifestJson(const QString& inputFileName, const DocxDuziAnalysis& analysis,
                                          const WordRedactionResult& result) {
    QStringList sections;
    for (const WordSectionFragment& fragment : result.fragments) {
        sections.append(fragment.section);
    }
    return compactJsonBytes(
        tressel::manifestJson(inputFileName, sections, analysis.package.stripReport().strippedCarriers));
}

QByteArray WordLayeredBaker::duziLayeredDocxNow(const QString& inputFileName, const QByteArray& bytes,
                                                const KeySet& keys, const QList<TextRedaction>& redactions,
                                                std::unique_ptr<DocxReadForSeal> read) const {
    if (redactions.isEmpty()) {
        throw std::invalid_argument("A layered docx duzi needs at least one selection");
    }
    PackageInMemory out;
    meteredWork(kSealOperation, layeredPackageLimits().sealSteps,
                [&] { seal(inputFileName, bytes, std::move(read), keys, redactions, out); });
    return out.takeSealed();
}

QString WordLayeredBaker::duziLayeredDocxToFileNow(const QString& inputFileName, const QByteArray& bytes,
                                                   const KeySet& keys, const QList<TextRedaction>& redactions,
                                                   const QString& outputPath,
                                                   std::unique_ptr<DocxReadForSeal> read) const {
    if (redactions.isEmpty()) {
        throw std::invalid_argument("A layered docx duzi needs at least one selection");
    }
    PackageInFile out(outputPath);
    meteredWork(kSealOperation, layeredPackageLimits().sealSteps,
                [&] { seal(inputFileName, bytes, std::move(read), keys, redactions, out); });
    return out.checksum();
}

namespace {

// Each section's JSON, checked against what the opener reads.
struct SectionData {
    std::vector<QByteArray> plaintexts;
    // What the opener will spend beyond reading the copy (the read-back
    // measures that below).
    std::uint64_t openSteps = 0;
    qint64 ranges = 0;
};

SectionData sectionDataOf(const WordRedactionResult& result, const LayeredPackageLimits& limits) {
    SectionData data;
    qint64 plaintextBytes = 0;
    for (const WordSectionFragment& fragment : result.fragments) {
        const OrderedJson json = fragment.toJson();
        chargeWork(jsonValueCount(json));
        if (jsonValueCount(json) > limits.maxJsonValues) {
            throw notRepackaged({QStringLiteral("%1 would hold more than the %2 values of section data a "
                                                "recipient's Tressel reads — split its passages over more "
                                                "sections")
                                     .arg(fragment.section, readableCount(qint64(limits.maxJsonValues)))});
        }
        data.plaintexts.push_back(compactJsonBytes(json));
        plaintextBytes += data.plaintexts.back().size();
        data.openSteps += layered::openStepsOfSection(data.plaintexts.back().size(), fragment);
        data.ranges += fragment.ranges.size();
        if (data.plaintexts.back().size() > limits.maxFragmentBytes ||
            plaintextBytes > limits.maxSectionBytes) {
            throw notRepackaged({QStringLiteral("the sealed sections would take more than the %1 a "
                                                "recipient's Tressel reads for one document's sections — "
                                                "seal fewer or shorter passages at a time")
                                     .arg(readableSize(std::min(limits.maxFragmentBytes,
                                                                limits.maxSectionBytes)))});
        }
    }
    return data;
}

// The sections sealed, each under its key, its plaintext let go as it is
// sealed; refuses sections larger than the opener reads.
std::vector<ZipWriteEntry> sealedSectionsOf(const WordRedactionResult& result, std::vector<QByteArray>& plaintexts,
                                            const QHash<QString, QString>& sectionKeys,
                                            const WordLayeredBaker::DuziData& duziData,
                                            const LayeredPackageLimits& limits) {
    std::vector<ZipWriteEntry> archive;
    qint64 sealedBytes = 0;
    for (qsizetype i = 0; i < result.fragments.size(); ++i) {
        const WordSectionFragment& fragment = result.fragments[i];
        const int number = sectionNumberOf(fragment.section);
        QByteArray sealed = duziData(plaintexts[size_t(i)], sectionKeys.value(fragment.section));
        plaintexts[size_t(i)] = QByteArray();
        sealedBytes += sealed.size();
        if (sealed.size() > limits.maxFragmentBytes || sealedBytes > limits.maxSectionBytes) {
            throw notRepackaged({QStringLiteral("the sealed sections would take more than the %1 a "
                                                "recipient's Tressel reads for one document's sections — "
                                                "seal fewer or shorter passages at a time")
                                     .arg(readableSize(std::min(limits.maxFragmentBytes,
                                                                limits.maxSectionBytes)))});
        }
        archive.push_back({fragmentMemberOf(number), std::move(sealed), true});
    }
    return archive;
}

// Sets the copy's members to be deflated, the large ones in pieces side by
// side ahead; answers the bytes of binary parts stored as the document holds them.
qint64 prepareCopyEntries(std::vector<ZipWriteEntry>& copyEntries) {
    // Pictures and other binary parts go into the copy as the document
    // stores them; a copy mostly of them is stored in the package as it is.
    qint64 storedBinaryBytes = 0;
    for (const ZipWriteEntry& entry : copyEntries) {
        storedBinaryBytes += entry.asStored ? qint64(entry.asStored->data.size()) : 0;
    }
    // The large parts (the main document) are deflated in pieces side by side
    // and copied into the archive as deflated.
    for (ZipWriteEntry& entry : copyEntries) {
        entry.level = kDeflateLevel;
        if (!entry.asStored && !entry.stored && entry.bytes.size() >= kDeflateInPiecesBytes) {
            if (std::optional<ZipStoredForm> form = deflateInPieces(entry.bytes, kDeflateLevel, kDeflatePieces)) {
                entry.asStored = std::move(*form);
                entry.bytes = QByteArray();
            }
        }
    }
    return storedBinaryBytes;
}

// The document a seal works on, into `analysis`: `read` when it was read of
// `bytes` (the plan's reading, charged now as if the seal read it; the pass
// then takes the walks it begins with itself), else `bytes` read now, those
// walks taken meanwhile into `prelude`. Answers whether `read` was taken.
bool documentToSeal(const QByteArray& bytes, std::unique_ptr<DocxReadForSeal> read,
                    std::optional<DocxDuziAnalysis>& analysis, WordPassPrelude& prelude) {
    if (read && read->isReadOf(bytes)) {
        chargeWork(read->steps());
        analysis.emplace(read->takeAnalysis());
        return true;
    }
    read.reset();
    analysis.emplace(analyzeDocument(bytes, layered::sealReadLimits, MainDocumentSize::Measured, &prelude));
    return false;
}

}  // namespace

void WordLayeredBaker::seal(const QString& inputFileName, const QByteArray& bytes,
                            std::unique_ptr<DocxReadForSeal> read, const KeySet& keys,
                            const QList<TextRedaction>& redactions, PackageOut& out) const {
    log().i(QStringLiteral("=== docx layered duzi: %1 ===").arg(inputFileName));
    QElapsedTimer timer;
    timer.start();
    // Each step's time and the work steps charged up to it, for measuring
    // how near ordinary documents come to the budget.
    auto step = [&timer](const QString& what) {
        log().d(QStringLiteral("%1 in %2ms (%3 work steps so far)")
                    .arg(what)
                    .arg(timer.restart())
                    .arg(WorkMeter::current() ? WorkMeter::current()->used() : 0));
    };
    const LayeredPackageLimits limits = layeredPackageLimits();
    // The document's trees and texts are let go as soon as they have served:
    // the text the redacted copy must show is kept as its length and digest
    // for the read-back, and the mapping goes before the copy is written.
    WordPassPrelude prelude;
    std::optional<DocxDuziAnalysis> analysis;
    const bool readAhead = documentToSeal(bytes, std::move(read), analysis, prelude);
    step(readAhead ? QStringLiteral("Took the document as the plan read it") : QStringLiteral("Analysed the document"));
    const QHash<QString, QString> sectionKeys = resolveSectionKeys(keys, redactions);
    const QList<WordSelection> selections = selectionsOf(redactions);
    checkSealCost(*analysis, selections);
    // The text the redacted copy must show, taken while the mapping still
    // describes the untouched document: the pass rewrites the analysis's own
    // tree (nothing after it reads that tree as it was).
    // Its digest is taken on a helper thread while the pass runs (the text
    // is the mapping's, shared, and nothing changes it).
    std::optional<BarredText> barred = barredTextOf(*analysis->mapping, selections);
    auto expectedDigest = std::async(std::launch::async, [&barred] { return barred->digest(); });
    const WordRelationships hyperlinkRels = documentHyperlinkRels(analysis->package);
    const qint64 maxCopiedFormatting = layered::maxCopiedFormattingBytes(analysis->package.mainDocumentSize());
    WordRedactionResult result =
        redactDocumentInPlace(analysis->package.takeDocument(), std::move(analysis->mapping), selections,
                              hyperlinkRels, readAhead ? nullptr : &prelude, maxCopiedFormatting);
    const BarredText::Digest expected = expectedDigest.get();
    barred.reset();
    log().d(QStringLiteral("Redacted %1 section(s), %2 bar run(s)").arg(result.fragments.size()).arg(result.barRuns.size()));
    step(QStringLiteral("Redaction pass"));

    // Each section's JSON, checked against what the opener reads before
    // anything is zipped or sealed: taken on a helper thread while the
    // redacted copy is built (it reads only the fragments, which nothing
    // changes meanwhile), counting its steps on a meter of its own. Its
    // refusals come before the copy's.
    WorkMeter* const meter = WorkMeter::current();
    auto sectionData = std::async(std::launch::async, [&result, &limits, meter] {
        return onOwnMeter(meter, [&result, &limits] { return sectionDataOf(result, limits); });
    });
    // The helper's steps are charged, and its refusal given, before anything
    // this thread met meanwhile.
    const auto takeSectionData = [&sectionData, meter] {
        OwnMeterOutcome<SectionData> outcome = sectionData.get();
        if (meter) {
            meter->charge(outcome.steps);
        }
        if (outcome.failure) {
            std::rethrow_exception(outcome.failure);
        }
        return std::move(*outcome.value);
    };
    std::optional<QByteArray> manifest;
    std::vector<ZipWriteEntry> copyEntries;
    try {
        manifest = manifestJson(inputFileName, *analysis, result);
        if (manifest->size() > limits.maxManifestBytes) {
            throw notRepackaged({QStringLiteral("tr_manifest.json would take %1, more than the %2 a recipient's "
                                                "Tressel reads")
                                     .arg(readableSize(manifest->size()), readableSize(limits.maxManifestBytes))});
        }
        copyEntries = buildRedactedPackage(analysis->package, analysis->report, *result.redacted);
    } catch (...) {
        takeSectionData();
        throw;
    }
    SectionData sections = takeSectionData();
    for (WordSectionFragment& fragment : result.fragments) {
        fragment.ranges.clear();
    }
    std::uint64_t openSteps = sections.openSteps;
    result.barRuns.clear();
    result.redacted.reset();
    analysis.reset();
    const qint64 copyTags = checkCopyFitsOpener(copyEntries);
    openSteps += layered::openStepsOfManifestAndSpans(manifest->size(), result.fragments.size(), sections.ranges,
                                                      copyTags);
    const qint64 storedBinaryBytes = prepareCopyEntries(copyEntries);
    // The copy is written where the package is put together (`PackageOut`):
    // in the array the package is then sealed in (`SealedPackage`), or in a
    // file beside the output (`PackageInFile`). A copy of pictures is held
    // once at the most, not again in the package and in its seal.
    qint64 sectionBytes = 0;
    for (const QByteArray& plaintext : sections.plaintexts) {
        sectionBytes += plaintext.size();
    }
    const qint64 copySize = out.writeCopy(copyEntries, result.fragments.size(), sectionBytes, manifest->size());
    copyEntries.clear();
    const bool storeCopy = storedBinaryBytes * 2 > copySize;
    if (copySize > limits.copy.zip.maxTotalBytes + limits.copy.maxBinaryBytes) {
        throw notRepackaged({QStringLiteral("the redacted document would take %1, more than the %2 a recipient's "
                                            "Tressel reads")
                                 .arg(readableSize(copySize),
                                      readableSize(limits.copy.zip.maxTotalBytes + limits.copy.maxBinaryBytes))});
    }
    step(QStringLiteral("Rebuilt the redacted package"));

    // The sections are sealed on a helper thread while the copy is read back
    // (they need nothing the read-back learns, and each sealed section takes
    // its plaintext's place); they are given only once the copy is known to
    // read back and its open to fit, so their refusals come after those.
    // The package is built after (building it beside the read-back would
    // add its copies to the read-back's memory).
    auto sealing = std::async(std::launch::async, [&, meter] {
        return onOwnMeter(meter, [&] {
            return sealedSectionsOf(result, sections.plaintexts, sectionKeys, duziData_, limits);
        });
    });
    try {
        const WorkMeter::Steps beforeReadBack = meter ? meter->used() : 0;
        checkReadBack(out.copy(), expected);
        openSteps += (meter ? meter->used() : 0) - beforeReadBack;
        step(QStringLiteral("Read the redacted package back"));
        checkOpenFitsOpener(openSteps);
    } catch (...) {
        sealing.wait();
        throw;
    }
    log().d(QStringLiteral("The open is reckoned at %1 work steps").arg(openSteps));
    OwnMeterOutcome<std::vector<ZipWriteEntry>> sealedSections = sealing.get();
    if (meter) {
        meter->charge(sealedSections.steps);
    }
    if (sealedSections.failure) {
        std::rethrow_exception(sealedSections.failure);
    }
    std::vector<ZipWriteEntry> members = std::move(*sealedSections.value);
    members.push_back({layered::manifestMember, *manifest, false, kDeflateLevel});
    out.seal(storeCopy, std::move(members), keys.greatGrandchild.duziKey);
    step(QStringLiteral("Sealed the sections and built the package"));
    log().i(QStringLiteral("=== docx layered duzi complete (%1 work steps) ===").arg(meter ? meter->used() : 0));
}

QCoro::Task<QByteArray> WordLayeredBaker::duziLayeredDocx(QString inputFileName, QByteArray bytes, KeySet keys,
                                                          QList<TextRedaction> redactions) const {
    auto work = [baker = *this, inputFileName = std::move(inputFileName), bytes = std::move(bytes),
                 keys = std::move(keys), redactions = std::move(redactions)]() {
        return baker.duziLayeredDocxNow(inputFileName, bytes, keys, redactions);
    };
    co_return co_await runInBackground(std::move(work));
}

}  // namespace tressel
