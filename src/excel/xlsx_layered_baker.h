#pragma once

// The layered duzi of a workbook: chosen columns and every formula cell that
// depends on them sealed into per-column fragments of one layered package,
// beside a redacted copy that every reader of the document can open.

#include "excel/xlsx_duzi_analysis.h"
#include "excel/xlsx_redaction.h"
#include "foundation/work_meter.h"
#include "sealing/key_set.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <utility>
#include <vector>

namespace tressel {

// What the sender confirms before a duzi: the extra cells that will be
// redacted, and the header formulas kept visible as their label text.
struct XlsxTaintAudit {
    std::vector<TaintedCell> taintedCells;
    std::vector<std::pair<QString, QString>> clearedCandidates;  // sheet, address
    QStringList notKept;  // what the redacted copy does not keep (xlsxNotKept)
};

class XlsxLayeredBaker {
public:
    // (plain bytes, key as 64 hexadecimal digits) -> sealed bytes, a fresh IV
    // each call.
    using SealFunction = std::function<QByteArray(const QByteArray&, const QString&)>;

    explicit XlsxLayeredBaker(SealFunction seal);
    // A baker around the sealing core's Baker::duziData.
    XlsxLayeredBaker();

    // The sealed package, in a one-shot worker.
    QCoro::Task<QByteArray> duziLayeredXlsx(QString originalFilename, QByteArray bytes, KeySet keySet,
                                            QStringList selectedFields) const;
    // The same on the calling thread (for a worker of the services).
    QByteArray duziLayeredXlsxNow(const QString& originalFilename, const QByteArray& bytes, const KeySet& keySet,
                                  const QStringList& selectedFields) const;
    // The same for a caller that hands its bytes over: they go once the
    // workbook is parsed and analysed, before the redaction.
    QByteArray duziLayeredXlsxNow(const QString& originalFilename, QByteArray&& bytes, const KeySet& keySet,
                                  const QStringList& selectedFields) const;

    // Parse with the strip, field check, preflight, taint, shared spans.
    static XlsxDuziAnalysis analyze(const QByteArray& bytes, const QStringList& selectedFields);
    // Refuses, from the analysis alone and before any of the work of the
    // seal, a selection whose package is sure to pass what its opener reads
    // (the manifest measured as it will be written, the fragments at least as
    // large as they can be): the seal makes these checks right after its
    // analysis, and the sender's confirmation after its own, so that such a
    // selection is refused before the seal is asked for.
    static void requireSealable(const XlsxDuziAnalysis& analysis);
    // The redaction pass; consumes the analysis.
    static XlsxRedaction redactArchive(XlsxDuziAnalysis& analysis, const QString& originalFilename);
    // Field -> sealing key; refuses missing or ambiguous keys.
    static QHash<QString, QString> _resolveFieldKeys(const KeySet& keySet, const QStringList& selectedFields);
    // Encodes an archive; `what` names it in the refusal.
    static QByteArray _zip(const std::vector<ZipWriteEntry>& archive, const QString& what);

    // The audit's two lists on the calling thread, and in a one-shot worker.
    static XlsxTaintAudit auditNow(const QByteArray& bytes, const QStringList& selectedFields);
    static QCoro::Task<XlsxTaintAudit> audit(QByteArray bytes, QStringList selectedFields);

private:
    // `handedOver`: the bytes when the caller gave them up, let go once the
    // workbook is parsed.
    static XlsxDuziAnalysis analyzeMetered(const QByteArray& bytes, const QStringList& selectedFields,
                                           QByteArray* handedOver = nullptr);
    QByteArray sealMetered(const QString& originalFilename, const QByteArray& bytes, const KeySet& keySet,
                           const QStringList& selectedFields, QByteArray* handedOver = nullptr) const;
    SealFunction seal_;
};

// The checks the seal makes of its package against what the opener reads
// (xlsx_package_limits.h): the manifest and the redacted workbook's parts,
// then each member as it is made. Throw XlsxDuziException "This workbook
// could not be repackaged" with a line giving the size and the limit.
void requireWithinOpenerLimits(const XlsxRedaction& redaction);
// Refuses at once, before the redaction, a selection whose list of redacted
// cells would pass what the opener reads of the manifest, or of one of its
// texts (measured from the analysis as the redaction writes it).
void requireManifestCanBeOpened(const XlsxDuziAnalysis& analysis);
void requireOpenableMember(const ZipWriteEntry& member, qsizetype selectedColumns);

// The steps the opener takes on the package of `redaction` with every key
// (its archive listed and inflated, each part parsed, each fragment parsed
// and put back cell by cell), never fewer: the seal charges them to its own
// meter before it writes, so that what it seals within its budget opens
// within the same budget (xlsx_work.h).
WorkMeter::Steps openersSteps(const XlsxRedaction& redaction);

}  // namespace tressel
