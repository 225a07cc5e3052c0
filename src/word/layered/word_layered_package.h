#pragma once

// The fixed names and JSON shapes of the layered Word package: the archive
// that holds the redacted copy ("original.docx"), one sealed fragment per
// section ("encrypted_sections/section_<N>.enc") and the manifest
// ("tr_manifest.json"). Writer and reader share everything here.
#include "foundation/testing_override.h"
#include "foundation/work_meter.h"
#include "word/docx_duzi_exception.h"
#include "word/word_package.h"

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tressel {

namespace layered {
inline const QString originalMember = QStringLiteral("original.docx");
inline const QString sectionsFolder = QStringLiteral("encrypted_sections");
inline const QString manifestMember = QStringLiteral("tr_manifest.json");
inline const QString fragmentNamespace = QStringLiteral("urn:tressel:docx-fragment:1");
inline const QString fragmentRoot = QStringLiteral("runs");
inline const QString fragmentPrefixSeed = QStringLiteral("tr");
inline constexpr int formatVersion = 1;

// The caps of the redacted copy, read back by the duzi and read by the
// opener: a copy of an admitted document (DocxReadLimits), whose bars take
// up to four times the bytes of the text they stand for and carry their
// runs' formatting. The whole text of the longest draft a seal's memory
// takes (about 40 MiB of formatted runs) as one selection is reckoned at
// about 96 MiB of main document (57 MiB as written).
inline constexpr DocxReadLimits redactedCopyLimits{
    {10000, std::int64_t(128) * 1024 * 1024, std::int64_t(192) * 1024 * 1024}, qint64(128) * 1024 * 1024};

// The most the sealed fragments of one package may take together; an
// admitted document's fragments (its selected runs, escaped as JSON: at most
// about twice its main document) stay well below it.
inline constexpr qint64 maxSectionBytes = qint64(64) * 1024 * 1024;

// What the seal reads of a document: a main document up to the package's
// own cap. What a seal of it costs is checked once the selections are known
// (`sealCostBytes`), so a long document with short passages seals and a
// whole selection of it is refused before the pass.
inline constexpr DocxReadLimits sealReadLimits{DocxReadLimits{}.zip, DocxReadLimits{}.zip.maxTotalBytes};

// The memory a seal may plan on, and what it costs: every byte of the main
// document (its bytes, tree, flat text, the pass's copy, the written copy
// and its read-back), every selected character (its bars in the copy and
// the read-back, its place in a section), every selected run piece (its
// copies, its bar run) and every redacted stretch (a range: its bookmarks,
// records, section JSON and wrapper). Measured on the bench's shapes
// (`bench/word_layered_shapes.py`) with room to spare.
inline constexpr qint64 maxSealBytes = qint64(900) * 1024 * 1024;
inline constexpr qint64 sealBytesPerDocumentByte = 10;
inline constexpr qint64 sealBytesPerSelectedCharacter = 24;
inline constexpr qint64 sealBytesPerSelectedPiece = 1024;
inline constexpr qint64 sealBytesPerRange = 2560;

// What a redacted stretch adds to the redacted copy at the least: its
// bookmark pair, a bar run per piece and four bytes of bar per character.
// A seal whose copy would pass the opener's cap is refused before the pass.
inline constexpr qint64 copyBytesPerRange = 120;
inline constexpr qint64 copyBytesPerPiece = 150;
inline constexpr qint64 copyBytesPerCharacter = 4;

// The step budgets of a seal and of an open (WorkMeter). A step is about the
// same work wherever it is charged: a node mapped, a piece of a run cut or
// copied, a child walked or spliced, 256 bytes scanned for a cut, and, in the
// admission both the seal's analysis and its read-back run, an element or
// attribute checked and 64 bytes inflated or parsed. What the pass does for
// each selected piece of a run and each redacted stretch beyond the nodes it
// walks (respelling, the bar's copy of the formatting, the fragment and its
// check) is charged before the pass, `sealStepsPerPiece` and
// `sealStepsPerRange` each, so that a step takes about the same time in the
// pass as in the admission (0.3 to 0.45 microseconds of CPU on the build
// machine). The long reviewed draft (40 MB of formatted runs) takes 22.8
// million steps to seal with 2,000 passages and 27.5 million with 10,000
// (about 19 million of them the two admissions), and 2.5 and 3.3 million to
// open; a report of 60 photos 3.8 and 1.9 million. The budgets leave these
// twice their steps and more, and end whatever reaches them within about 20
// seconds. The hardest
// ordinary shape, 200,000 formatted runs in one paragraph cut by 100,000
// passages, takes 56.2 million to seal and 6.6 million to open.
//
// The open's budget follows what a seal can write: the seal reads its
// redacted copy back through the whole admission (at least what the opener
// spends reading the copy), after admitting the document itself, so within
// its own budget the read-back takes at most about half of it; the sections
// (64 MiB at most) add a few million more. Before it writes, the seal reckons
// what the opener will spend on its package (the read-back's steps as
// measured, and `openStepsBeyondCopy`: the opener's own charges on the
// manifest, the sections and the spans) and refuses one past the open's
// budget, so whatever it seals opens.
inline constexpr std::uint64_t sealWorkBudget = 64'000'000;
inline constexpr std::uint64_t openWorkBudget = 40'000'000;
}  // namespace layered

// What the opener reads of one package. The sealer checks every package it
// writes against the same limits before it writes, so whatever it seals
// opens.
struct LayeredPackageLimits {
    qint64 maxManifestBytes = qint64(64) * 1024 * 1024;
    qint64 maxFragmentBytes = qint64(64) * 1024 * 1024;  // one sealed fragment
    qint64 maxSectionBytes = layered::maxSectionBytes;    // all sealed fragments together
    // Sections of one package: with the copy and the manifest, the most
    // members a zip archive holds without its 64-bit extensions.
    qint64 maxSections = 65533;
    // JSON values (objects, arrays, strings, numbers...) of the manifest and
    // of each fragment: a fragment of the most bytes holds no more than this.
    std::size_t maxJsonValues = 4'000'000;
    DocxReadLimits copy = layered::redactedCopyLimits;
    // The steps of one open (its work meter's budget); the seal refuses a
    // package whose open it reckons past them.
    std::uint64_t openSteps = layered::openWorkBudget;
    // Not the opener's: the memory a seal plans on (`layered::maxSealBytes`),
    // the steps of one seal, and the copies of run formatting a seal may make
    // whatever the document's size (`layered::maxCopiedFormattingBytes`).
    qint64 maxSealBytes = layered::maxSealBytes;
    std::uint64_t sealSteps = layered::sealWorkBudget;
    qint64 minCopiedFormattingBytes = qint64(32) * 1024 * 1024;
};

// The limits in force (lowered while a LayeredPackageLimitsForTesting lives).
LayeredPackageLimits layeredPackageLimits();

// Tests lower the limits rather than build packages at their size.
using LayeredPackageLimitsForTesting = TestingOverride<LayeredPackageLimits>::Scope;

// Runs `work` as one operation of `budget` steps charged to a WorkMeter on
// this thread; a spent meter ends it as a DocxDuziException whose message is
// the meter's own text.
template <typename Work>
auto meteredWork(const char* operation, WorkMeter::Steps budget, Work&& work) {
    WorkMeter meter(budget, operation);
    WorkMeter::Use use(meter);
    try {
        return work();
    } catch (const WorkLimitExceeded& exceeded) {
        throw DocxDuziException(docx::unsupportedFeature, QString::fromStdString(exceeded.what()));
    }
}

namespace layered {
inline constexpr std::uint64_t sealStepsPerPiece = 64;
inline constexpr std::uint64_t sealStepsPerRange = 128;

// The most XML one formatting element of the main document (`w:rPr`,
// `w:pPr`) may take; a real one takes a few hundred bytes.
inline constexpr qint64 maxFormattingBytes = 64 * 1024;

// Every run a selection takes pieces of carries a copy of its formatting
// into its section and into its bar, and the rest of a cut run and each line
// break kept in a bar one more: a selection of whole runs without breaks
// copies each run's formatting twice.
// The copies follow the document: at most `copiedFormattingPerDocumentByte`
// times its main document (the whole text of a document of runs without
// line breaks as one selection fits), and
// never less than `LayeredPackageLimits::minCopiedFormattingBytes`.
inline constexpr qint64 copiedFormattingPerDocumentByte = 2;
qint64 maxCopiedFormattingBytes(qint64 mainDocumentBytes);
// The refusal's line for copies of run formatting past `cap`: `reckoned`
// when the seal reckoned them before the pass, nothing when the pass met
// the cap as it copied.
QString copiedFormattingLine(qint64 cap, std::optional<qint64> reckoned = std::nullopt);
}  // namespace layered

struct WordSectionFragment;

namespace layered {
// The bytes the opener parses (JSON, a range's runs) per step of its meter.
inline constexpr std::uint64_t openBytesPerStep = 64;

// What the opener charges its work meter for a package beyond reading its
// redacted copy (the archive, its main document and relationships, which the
// seal's read-back through the whole admission charges at least as much):
// upper bounds of the opener's own charges, counted in one pass over what the
// seal holds.
// - One section: its data parsed as JSON, each range's runs parsed again as
//   XML, its runs and links checked (a lookup of names each), their links
//   carried over and their elements spliced in with the wrapper's
//   declarations.
std::uint64_t openStepsOfSection(qint64 plaintextBytes, const WordSectionFragment& fragment);
// - The manifest and its `sections`, and the copy's main document (`copyTags`,
//   its '<' count) cut where the spans of its `ranges` lie.
std::uint64_t openStepsOfManifestAndSpans(qint64 manifestBytes, qint64 sections, qint64 ranges, qint64 copyTags);
}  // namespace layered

// The name patterns readers apply. Each matches a whole name (a name with
// anything after it, a line break included, never matches); the first
// capture is the section number N, the second (anchors) the range index.
struct WordLayeredNamePatterns {
    QRegularExpression sectionName;   // Section <N>
    QRegularExpression fragmentFile;  // section_<N>.enc
    QRegularExpression anchor;        // _trSection<N>_<i>
};
const WordLayeredNamePatterns& wordLayeredNamePatterns();

// The captures of `pattern` matched against the whole of `text`; nothing
// when it does not match.
std::optional<QStringList> matchWholeName(const QRegularExpression& pattern, const QString& text);

QString sectionNameOf(int section);            // Section 3
QString fragmentFileNameOf(int section);       // section_3.enc
QString fragmentMemberOf(int section);         // encrypted_sections/section_3.enc
QString anchorNameOf(int section, int range);  // _trSection3_0

// The number N of a section name "Section <N>". Any other name (or a number
// beyond what a section can carry) is refused with DocxDuziException.
int sectionNumberOf(const QString& sectionName);

using OrderedJson = nlohmann::ordered_json;

// One hyperlink relationship of the document, keyed by its id in a map.
struct WordRelationship {
    QString target;
    QString targetMode;  // "External" or "Internal"
};

struct WordFragmentRel {
    QString id;
    QString target;
    QString targetMode;  // "External" or "Internal"
    OrderedJson toJson() const;
    friend bool operator==(const WordFragmentRel&, const WordFragmentRel&) = default;
};

struct WordSdtLabels {
    std::optional<QString> alias;
    std::optional<QString> tag;
    OrderedJson toJson() const;
    friend bool operator==(const WordSdtLabels&, const WordSdtLabels&) = default;
};

struct WordFragmentRange {
    QString bookmark;
    QString runsXml;
    QList<WordFragmentRel> rels;
    std::optional<WordSdtLabels> sdtLabels;
    OrderedJson toJson() const;
    friend bool operator==(const WordFragmentRange&, const WordFragmentRange&) = default;
};

struct WordSectionFragment {
    QString section;
    QList<WordFragmentRange> ranges;
    OrderedJson toJson() const;
    friend bool operator==(const WordSectionFragment&, const WordSectionFragment&) = default;
};

// The manifest: "sections" lists every section of `sectionNames` (any order,
// each once) in ascending numeric order.
OrderedJson manifestJson(const QString& originalFilename, const QStringList& sectionNames,
                         const QStringList& strippedCarriers);

// Compact UTF-8 bytes of a JSON value.
QByteArray compactJsonBytes(const OrderedJson& json);

// The number of values (objects, arrays, strings, numbers, ...) a JSON value
// holds, itself included, as the bounded JSON reader counts them.
std::size_t jsonValueCount(const OrderedJson& json);

}  // namespace tressel
