#pragma once

// The fixed names and JSON shapes of the layered Word package: the archive
// that holds the redacted copy ("original.docx"), one sealed fragment per
// section ("encrypted_sections/section_<N>.enc") and the manifest
// ("tr_manifest.json"). Writer and reader share everything here.
#include "word/word_package.h"

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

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
// up to four times the bytes of the text they stand for.
inline constexpr DocxReadLimits redactedCopyLimits{
    {10000, std::int64_t(80) * 1024 * 1024, std::int64_t(128) * 1024 * 1024}, qint64(80) * 1024 * 1024};

// The most the sealed fragments of one package may take together; an
// admitted document's fragments (its selected runs, escaped as JSON: at most
// about twice its main document) stay well below it.
inline constexpr qint64 maxSectionBytes = qint64(64) * 1024 * 1024;

// The most XML one formatting element of the main document (`w:rPr`,
// `w:pPr`) may take; a real one takes a few hundred bytes. Every piece a
// selection cuts from a run, and every bar, carries a copy of its run's
// formatting: the pass copies at most `maxCopiedFormattingBytes` of it.
inline constexpr qint64 maxFormattingBytes = 64 * 1024;
inline constexpr qint64 maxCopiedFormattingBytes = qint64(32) * 1024 * 1024;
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

}  // namespace tressel
