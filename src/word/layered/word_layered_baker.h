#pragma once

// The Word engine on the sealing side: analysis of a document for the
// viewer, the planning dry run, and the layered duzi that redacts the marked
// passages, rebuilds and re-checks the redacted copy, seals each section's
// fragment under its layer key and the whole layered package under the
// great-grandchild key. Holds no state between calls; writes nothing to disk
// but the output of `duziLayeredDocxToFileNow` and its files beside it.
#include "foundation/work_meter.h"
#include "office/package_zip.h"
#include "sealing/prepared_document.h"
#include "word/admission/word_preflight.h"
#include "word/layered/word_redaction.h"
#include "word/layered/word_text_mapping.h"
#include "word/word_package.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <vector>

namespace tressel {

struct KeySet;
class TextRedaction;
class PackageOut;  // where a seal puts its package together

struct DocxDuziAnalysis {
    WordPackage package;
    PreflightReport report;
    std::unique_ptr<WordTextMapping> mapping;  // of package.document()
    // Admitted parts with text of their own the duzi cannot redact (headers,
    // footers, footnotes, endnotes), in package order.
    QStringList notRedactableStores;

    const pugi::xml_document& strippedDoc() const { return package.document(); }
};

// A document read for its seal ahead of it (WordLayeredBaker::planForSeal):
// the analysis the seal would make of the same bytes, and the work steps it
// took, which the seal charges to its own meter as if it read the document
// then (its count and its budget stay what they are). Move-only: the seal
// takes it whole and rewrites its tree, so it is never shared.
class DocxReadForSeal final : public PreparedDocument {
public:
    DocxReadForSeal(QByteArray bytes, DocxDuziAnalysis analysis, WorkMeter::Steps steps);

    // Whether it was read of `bytes`.
    bool isReadOf(const QByteArray& bytes) const;
    WorkMeter::Steps steps() const { return steps_; }
    DocxDuziAnalysis takeAnalysis() { return std::move(analysis_); }

private:
    QByteArray bytes_;  // shared with the caller's, never copied
    DocxDuziAnalysis analysis_;
    WorkMeter::Steps steps_ = 0;
};

// The planning dry run and the document it read, kept for the seal.
struct DocxPlannedSeal {
    DocxRedactionPlan plan;
    std::unique_ptr<DocxReadForSeal> document;
};

class WordLayeredBaker {
public:
    // Seals bytes under a key given as 64 hexadecimal digits: each section's
    // data. The package around them is put together and sealed in one array
    // (Baker::duziInPlace), so that a copy of pictures is not held again.
    using DuziData = std::function<QByteArray(const QByteArray&, const QString&)>;

    explicit WordLayeredBaker(DuziData duziData);

    // Reads, strips, admits and maps a document. Throws DocxDuziException.
    static DocxDuziAnalysis analyze(const QByteArray& bytes, const DocxReadLimits& limits = {});

    // The planning dry run over the marked passages; nothing is sealed.
    static DocxRedactionPlan plan(const QByteArray& bytes, const QList<TextRedaction>& redactions);
    // The same, keeping the document it read for the seal that follows
    // (its tree and mapping are as read: the dry run only reads them).
    static DocxPlannedSeal planForSeal(const QByteArray& bytes, const QList<TextRedaction>& redactions);

    // The duzi, on the calling thread. `inputFileName` goes into the manifest
    // only. An empty list of redactions is std::invalid_argument; refusals are
    // DocxDuziException; nothing is produced unless everything succeeded.
    // `read`: the document as planForSeal read it, taken instead of reading
    // `bytes` again when it was read of them (else let go and `bytes` read).
    QByteArray duziLayeredDocxNow(const QString& inputFileName, const QByteArray& bytes, const KeySet& keys,
                                  const QList<TextRedaction>& redactions,
                                  std::unique_ptr<DocxReadForSeal> read = nullptr) const;

    // The same, the sealed package written to the file at `outputPath`
    // rather than returned: the redacted copy and the package are put
    // together in files beside it ("<outputPath>.….partial", removed whatever
    // the outcome) and read back and sealed from there a piece at a time, so
    // that the document given is the one large thing held (a photo report's
    // pictures are copied as it stores them, never held again). Nothing
    // stands at `outputPath` unless the seal completed; a file that stood
    // there is replaced only then. Failures to write are std::runtime_error.
    // Answers the sealed file's checksum (its SHA-256 in lower-case
    // hexadecimal, as sha256sum gives it), taken as it was written.
    QString duziLayeredDocxToFileNow(const QString& inputFileName, const QByteArray& bytes, const KeySet& keys,
                                     const QList<TextRedaction>& redactions, const QString& outputPath,
                                     std::unique_ptr<DocxReadForSeal> read = nullptr) const;

    // The same in a one-shot worker, on copies of the inputs.
    QCoro::Task<QByteArray> duziLayeredDocx(QString inputFileName, QByteArray bytes, KeySet keys,
                                            QList<TextRedaction> redactions) const;

    // Section name -> the duzi key of its layer; every problem in one
    // "docx_key_match_failed" refusal.
    static QHash<QString, QString> resolveSectionKeys(const KeySet& keys, const QList<TextRedaction>& redactions);

    // The flat text the redacted copy must show: every run stretch of every
    // selection replaced by one bar unit per character, tab, symbol and
    // non-breaking hyphen; separators and line breaks kept.
    static QString barredPlainText(const WordTextMapping& mapping, const QList<WordSelection>& selections);

    // Reads the redacted package back through the whole admission and
    // compares its flat text with barredPlainText; refuses otherwise.
    static void validateRedactedPackage(const QByteArray& redactedPackage, const WordTextMapping& mapping,
                                        const QList<WordSelection>& selections);

    // The archive's bytes; no bytes is refused as "failed to encode the <what> archive".
    static QByteArray zip(std::vector<ZipWriteEntry> entries, const QString& what);

    // The manifest of the layered package.
    static QByteArray manifestJson(const QString& inputFileName, const DocxDuziAnalysis& analysis,
                                   const WordRedactionResult& result);

private:
    void seal(const QString& inputFileName, const QByteArray& bytes, std::unique_ptr<DocxReadForSeal> read,
              const KeySet& keys, const QList<TextRedaction>& redactions, PackageOut& out) const;

    DuziData duziData_;
};

}  // namespace tressel
