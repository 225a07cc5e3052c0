#pragma once

// One-shot background tasks of a duzi and of the layered editor. Each task
// moves its inputs into a fresh worker as the values they are (bytes, key
// sets, text sections; their texts and arrays are Qt's implicitly shared
// ones, whose counts are atomic, so the caller's copies may live on beside
// them and a key is never written out again as text to cross), runs exactly
// one engine call there and hands back
// the engine's value or its exception with its type intact (DocxDuziException,
// PdfRedactToolException, field refusals, …). No progress, no time-out, no
// retry: the streamed whole-file seal is the guarded worker's job.
#include "excel/xlsx_taint.h"
#include "pdf/pdf_redact_tool.h"
#include "sealing/key_set.h"
#include "sealing/prepared_document.h"
#include "sealing/text_redaction.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tressel {

// What a layered document duzi needs besides its inputs. The defaults are the
// application's own: the PDF helper beside the executable and the
// application-support folder, both worked out on the calling thread.
struct LayeredDocumentOptions {
    PdfRedactTool tool;
    QString scratchParent;  // empty: the application-support folder
};

// Sealed layered PDF ("pdf", selected "Page N" labels) or deck ("pptx",
// selected slide labels). The type is compared in lower case. The engine
// works in a fresh scratch folder of its own below the application-support
// folder, removed afterwards whatever the outcome; its bytes come back as
// they are (the engine seals its outer package itself). Must be started from
// the interface thread: from any other thread it fails at once with
// std::logic_error and starts nothing.
QCoro::Task<QByteArray> duziLayeredDocumentInBackground(QByteArray bytes, QString type, KeySet keys,
                                                        QStringList selectedFields,
                                                        LayeredDocumentOptions options = {});

// A deck sealed for its selected slide labels as duziLayeredDocumentInBackground
// seals one, its sealed package written to `outputPath` (".vovi" added unless
// it ends so) rather than returned, so that the deck is the one large thing
// held; nothing stands at the path on failure. Same thread rule.
QCoro::Task<void> duziLayeredPptxToFileInBackground(QByteArray bytes, KeySet keys, QStringList selectedFields,
                                                    QString outputPath, LayeredDocumentOptions options = {});

// A text with its marked sections sealed (TextRedactionService).
QCoro::Task<QByteArray> duziTextRedactionsInBackground(KeySet keys, QString text, QList<TextRedaction> sections);

// CSV or JSON fields sealed by the sealing core's field baker; any other type
// is refused with its own text.
QCoro::Task<QByteArray> duziStructuredDataInBackground(QByteArray bytes, QString type, KeySet keys,
                                                       QStringList selectedFields);

// A Word document with its marked sections sealed by the layered Word engine.
// Refusals are DocxDuziException.
QCoro::Task<QByteArray> duziLayeredDocxInBackground(QByteArray fileContent, KeySet keys, QString originalFilename,
                                                    QList<TextRedaction> textRedactions);

// The same, its sealed package written to `outputPath` (exactly that path)
// rather than returned (WordLayeredBaker::duziLayeredDocxToFileNow): the
// document's bytes are the one large thing held, and only while the worker
// runs. Nothing stands at the path on a refusal. Gives the sealed file's
// checksum (as calculateChecksumInBackground gives it), taken as it was
// written. `read`: the document as the plan before it read it
// (DocxRedactionPlanRecord::readDocument), moved into the worker and sealed
// instead of reading `fileContent` again; anything else, or a document read
// of other bytes, is let go and the bytes are read.
QCoro::Task<QString> duziLayeredDocxToFileInBackground(QByteArray fileContent, KeySet keys, QString originalFilename,
                                                    QList<TextRedaction> textRedactions, QString outputPath,
                                                    std::unique_ptr<PreparedDocument> read = nullptr);

// A workbook with its selected columns ("Sheet!C") and every formula cell
// that depends on them sealed by the layered Excel engine. Refusals are
// XlsxDuziException.
QCoro::Task<QByteArray> duziLayeredXlsxInBackground(QByteArray bytes, KeySet keys, QString originalFilename,
                                                    QStringList selectedFields);

// What the sender confirms before a workbook duzi, values only.
struct XlsxTaintRecord {
    std::vector<TaintedCell> audit;  // the extra cells the formula analysis redacts
    // Header cells kept as their label text: (sheet, cell), per sheet in the
    // analysis' sheet order, within a sheet in its cell order.
    std::vector<std::pair<QString, QString>> substitutedLabels;
    // What the redacted copy does not keep of the workbook (xlsxNotKept).
    QStringList notKept;
};

// The Excel engine's analysis of the selection; refusals are
// XlsxDuziException (a formula over two protected columns:
// "xlsx_multi_field_formula").
QCoro::Task<XlsxTaintRecord> analyzeXlsxTaintInBackground(QByteArray bytes, QStringList selectedFields);

// What the layered editor needs of a Word document, values only.
struct DocxTextSpan {
    qsizetype start = 0;
    qsizetype end = 0;
    bool operator==(const DocxTextSpan&) const = default;
};
struct DocxHyperlinkSpan {
    QString displayText;
    qsizetype end = 0;
    qsizetype start = 0;
    bool operator==(const DocxHyperlinkSpan&) const = default;
};
struct DocxAnalysisRecord {
    int bodyFieldResults = 0;     // body fields whose cleared result drew text
    int bodyOpaqueTextRuns = 0;   // opaque text runs in the body
    QList<DocxTextSpan> fieldSpans;  // field results in the flat text (UTF-16 offsets)
    QList<DocxHyperlinkSpan> hyperlinkSpans;
    QStringList notRedactableStores;  // story parts that pass through unredacted
    int opaqueSubtrees = 0;
    QString plainText;  // the body's flat text in which sections are marked
    QStringList strippedCarriers;  // disclosure lines of what the strip removed
};
struct DocxRedactionPlanRecord {
    int droppedLabelControls = 0;
    int sealedLabelControls = 0;
    // One line each of what stays readable inside the selected passages.
    QStringList insideSelections;
    // The document as the plan read it (its tree and text mapping), for the
    // seal that follows to take rather than read the bytes again.
    std::shared_ptr<PreparedDocumentSlot> readDocument;
};

// The Word engine's analysis; refusals are DocxDuziException.
QCoro::Task<DocxAnalysisRecord> analyzeDocxInBackground(QByteArray bytes);

// The Word engine's dry run over the marked sections.
QCoro::Task<DocxRedactionPlanRecord> planDocxRedactionInBackground(QByteArray bytes, QList<TextRedaction> sections);

// What stays readable inside a layered selection of the file at `path`, as
// the confirmation before the seal says it: the engine's one line
// (UncoveredItems::line with its words), or none when the seal covers
// everything its selection covers. A deck ("pptx", slide labels): the parts
// its selected slides share with the slides left in the deck
// (pptx_selection_contents.h). A layered PDF ("pdf", page labels): none, each
// sealed page's file takes the page's annotations, form widgets and links,
// and the file is not read. A workbook ("xlsx", columns): none, its
// admission refuses what a column could carry beside its cells (comments,
// charts, pivot tables, data validations, conditional formats). A Word
// document's line comes with its plan (planDocxRedactionInBackground), which
// needs the marked passages. The type is compared in lower case; any other
// type has none. Refusals are the engine's (PptxDuziException).
QCoro::Task<QStringList> uncoveredInSelectionInBackground(QString path, QString type, QStringList selectedFields);

// The lowercase hexadecimal SHA-256 of the file (equal to sha256sum).
QCoro::Task<QString> calculateChecksumInBackground(QString path);

}  // namespace tressel
