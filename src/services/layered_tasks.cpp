/*
 * Moves the costly work of sealing and analysing documents off the calling thread and gives the
 * result back through an awaited coroutine. Apart from the PDF path, a task moves its inputs into
 * a closure, passes that to `runInBackground` and awaits it; the engine objects are built inside
 * the closure, so they live and die in the worker. The PDF and deck seals first check the calling
 * thread, fill in a default scratch parent and refuse an empty selection. A Word seal can follow
 * `planDocxRedactionInBackground` and take over the document it already read. No mutable state is
 * kept here between calls.
 */
#include "services/layered_tasks.h"

#include "excel/xlsx_layered_baker.h"
#include "foundation/file_helpers.h"
#include "foundation/working_folder.h"
#include "pdf/pdf_baker.h"
#include "powerpoint/powerpoint_layered_baker.h"
#include "powerpoint/pptx_archive.h"
#include "powerpoint/pptx_selection_contents.h"
#include "sealing/guarded_worker.h"
#include "sealing/shared/crypto_stream_utils.h"
#include "sealing/shared/field_baker.h"
#include "sealing/shared/logger.h"
#include "sealing/tressel_crypto.h"
#include "sealing/tressel_crypto_engine.h"
#include "word/layered/word_layered_baker.h"
#include "word/layered/word_layered_package.h"
#include "word/layered/word_selection_contents.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

namespace tressel {

namespace {

// Compares the current thread with the one the application object lives in. Without an application
// object it gives false, so the layered seals then refuse to start.
bool onInterfaceThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

// Runs as a coroutine on the calling thread rather than through `runInBackground`. The caller has
// already refused an empty page list and filled in `options.scratchParent`.
QCoro::Task<QByteArray> duziLayeredPdf(QByteArray bytes, KeySet keys, QStringList pages,
                                       LayeredDocumentOptions options) {
    // The PDF engine keeps its heavy steps in workers of its own and awaits
    // the helper program on this thread's event loop.
    const PdfBaker baker = PdfBaker::withTool(options.tool);
    // `baker` is a local of this coroutine and the seal is awaited here, not handed on as a task,
    // so the baker outlives the work started from it.
    auto duzi = baker.duziLayeredPdfInOwnFolder(std::move(bytes), std::move(keys), std::move(pages),
                                                options.scratchParent);
    co_return co_await std::move(duzi);
}

// A fresh scratch folder of a deck's seal, removed whatever the outcome, with
// its working folder "working_split_pptx" made.
std::shared_ptr<QTemporaryDir> pptxScratchFolder(const QString& parent) {
    // `mkpath` also succeeds when the folder is already there. The parent has to exist first,
    // since QTemporaryDir makes only the last level of its path.
    if (!QDir().mkpath(parent)) {
        throw std::runtime_error(("Could not create " + parent).toStdString());
    }
    // Qt replaces the six X's with random characters, so two seals running under one parent get
    // separate folders. The folder and its contents are deleted when the last shared pointer goes;
    // a caller must therefore hold the pointer until its worker has finished.
    auto scratch = std::make_shared<QTemporaryDir>(QDir(parent).filePath(QStringLiteral("layered_pptx_XXXXXX")));
    if (!scratch->isValid()) {
        throw std::runtime_error(("Could not create a scratch folder: " + scratch->errorString()).toStdString());
    }
    // If this step throws, `scratch` already owns the outer folder and removes it while the stack
    // unwinds.
    if (!QDir().mkpath(scratch->filePath(QStringLiteral("working_split_pptx")))) {
        throw std::runtime_error("Could not create the scratch folder of a layered deck duzi");
    }
    return scratch;
}

}  // namespace

// The checks come before any folder is made, so a refused call leaves nothing on disk. As this is
// a coroutine, what they throw is kept in the task and reaches the caller when it awaits.
QCoro::Task<void> duziLayeredPptxToFileInBackground(QByteArray bytes, KeySet keys, QStringList selectedFields,
                                                    QString outputPath, LayeredDocumentOptions options) {
    if (!onInterfaceThread()) {
        throw std::logic_error("The layered document worker must be started from the interface thread");
    }
    if (options.scratchParent.isEmpty()) {
        options.scratchParent = appSupportRoot();
    }
    if (selectedFields.isEmpty()) {
        throw std::invalid_argument("A layered document duzi needs at least one selected page or slide");
    }
    // The pointer stays in the coroutine while the worker gets only the path in `folder`. The
    // coroutine ends after the await, on success or exception, so the folder is removed only once
    // the engine is done with it.
    const std::shared_ptr<QTemporaryDir> scratch = pptxScratchFolder(options.scratchParent);
    const QString folder = scratch->filePath(QStringLiteral("working_split_pptx"));
    auto work = [bytes = std::move(bytes), keys = std::move(keys), labels = std::move(selectedFields), folder,
                 outputPath]() {
        const PowerPointLayeredBaker baker;
        return baker.duziLayeredPptxToFileNow(bytes, keys, labels, folder, outputPath);
    };
    auto task = runInBackground(std::move(work));
    // Awaited for completion and for its exception; a failure in the worker is thrown again here
    // and passes on to the caller.
    co_await std::move(task);
}

// Chooses the engine by `type` once the shared checks have passed: a PDF goes to the coroutine
// above, a deck to a worker. The thread rule holds for both, although only the PDF path depends on
// this thread's event loop.
QCoro::Task<QByteArray> duziLayeredDocumentInBackground(QByteArray bytes, QString type, KeySet keys,
                                                        QStringList selectedFields,
                                                        LayeredDocumentOptions options) {
    if (!onInterfaceThread()) {
        throw std::logic_error("The layered document worker must be started from the interface thread");
    }
    if (options.scratchParent.isEmpty()) {
        options.scratchParent = appSupportRoot();
    }
    if (selectedFields.isEmpty()) {
        throw std::invalid_argument("A layered document duzi needs at least one selected page or slide");
    }
    // Only the comparison uses the lowered copy; the refusal at the end quotes `type` as given. So
    // "PDF" is sealed as "pdf", while "Xlsx" is refused with "Xlsx" in the message.
    const QString kind = type.toLower();
    if (kind == QLatin1String("pdf")) {
        // No scratch folder is made here for a PDF: the baker gets the parent in `options` and
        // makes its own.
        auto duzi = duziLayeredPdf(std::move(bytes), std::move(keys), std::move(selectedFields), std::move(options));
        co_return co_await std::move(duzi);
    }
    if (kind == QLatin1String("pptx")) {
        // Held by the coroutine across the await, as in the variant that writes to a file, so the
        // folder outlasts the worker that uses it.
        const std::shared_ptr<QTemporaryDir> scratch = pptxScratchFolder(options.scratchParent);
        const QString folder = scratch->filePath(QStringLiteral("working_split_pptx"));
        auto work = [bytes = std::move(bytes), keys = std::move(keys), labels = std::move(selectedFields), folder]() {
            const PowerPointLayeredBaker baker;
            return baker.duziLayeredPptxNow(bytes, keys, labels, folder);
        };
        auto task = runInBackground(std::move(work));
        co_return co_await std::move(task);
    }
    throw std::invalid_argument(
        QStringLiteral("Layered duzi of \"%1\" files is not handled here (only pdf, pptx are)").arg(type).toStdString());
}

// Needs no scratch folder and has no thread check. An empty `sections` is not refused here but
// passed to the service as it is.
QCoro::Task<QByteArray> duziTextRedactionsInBackground(KeySet keys, QString text, QList<TextRedaction> sections) {
    auto work = [keys = std::move(keys), text = std::move(text), sections = std::move(sections)]() {
        const TextRedactionService service;
        return service.duziTextWithRedactionsNow(keys, text, sections);
    };
    auto task = runInBackground(std::move(work));
    co_return co_await std::move(task);
}

QCoro::Task<QByteArray> duziStructuredDataInBackground(QByteArray bytes, QString type, KeySet keys,
                                                       QStringList selectedFields) {
    auto work = [bytes = std::move(bytes), type = std::move(type), keys = std::move(keys),
                 fields = std::move(selectedFields)]() {
        // The engine and logger must be declared before the baker that is built over them: locals
        // are destroyed in reverse order, so both are still there when the baker goes.
        TresselCryptoEngine engine(TresselCrypto::instance());
        shared::NoopLogger logger;
        shared::FieldBaker baker(engine, logger);
        return baker.duzi(bytes, type, keys, fields);
    };
    auto task = runInBackground(std::move(work));
    co_return co_await std::move(task);
}

// Returns the sealed package as bytes, and the engine reads `fileContent` itself; a document read
// earlier can only be handed to the variant that writes to a file.
QCoro::Task<QByteArray> duziLayeredDocxInBackground(QByteArray fileContent, KeySet keys, QString originalFilename,
                                                    QList<TextRedaction> textRedactions) {
    auto work = [bytes = std::move(fileContent), keys = std::move(keys), name = std::move(originalFilename),
                 sections = std::move(textRedactions)]() {
        const Baker baker;
        // The engine seals its pieces through this callback, which holds `baker` by reference.
        // `baker` must stay declared first so that it outlives the engine.
        const WordLayeredBaker engine([&baker](const QByteArray& data, const QString& key) {
            return baker.duziData(data, key);
        });
        return engine.duziLayeredDocxNow(name, bytes, keys, sections);
    };
    auto task = runInBackground(std::move(work));
    co_return co_await std::move(task);
}

QCoro::Task<QString> duziLayeredDocxToFileInBackground(QByteArray fileContent, KeySet keys, QString originalFilename,
                                                       QList<TextRedaction> textRedactions, QString outputPath,
                                                       std::unique_ptr<PreparedDocument> read) {
    // Only the Word engine's own reading is taken; it moves into the worker,
    // which alone holds it from then on.
    std::unique_ptr<DocxReadForSeal> document;
    // The type is tested before ownership moves. On a match `release` empties `read` and the
    // `reset` below does nothing; on a mismatch `read` still owns the object and that `reset`
    // frees it before the worker starts. A null `read` fails the test too and leaves `document`
    // empty.
    if (dynamic_cast<DocxReadForSeal*>(read.get()) != nullptr) {
        document.reset(static_cast<DocxReadForSeal*>(read.release()));
    }
    read.reset();
    // `mutable` is needed because the body moves `document` out of the closure. The `unique_ptr`
    // also makes the closure move-only, so it can be run once and not copied.
    auto work = [bytes = std::move(fileContent), keys = std::move(keys), name = std::move(originalFilename),
                 sections = std::move(textRedactions), outputPath = std::move(outputPath),
                 document = std::move(document)]() mutable {
        const Baker baker;
        const WordLayeredBaker engine([&baker](const QByteArray& data, const QString& key) {
            return baker.duziData(data, key);
        });
        return engine.duziLayeredDocxToFileNow(name, bytes, keys, sections, outputPath, std::move(document));
    };
    auto task = runInBackground(std::move(work));
    co_return co_await std::move(task);
}

// `mutable` lets the worker give up its own copy of the bytes to the engine; a const closure would
// turn that move into a copy and keep the workbook in memory throughout.
QCoro::Task<QByteArray> duziLayeredXlsxInBackground(QByteArray bytes, KeySet keys, QString originalFilename,
                                                    QStringList selectedFields) {
    auto work = [bytes = std::move(bytes), keys = std::move(keys), name = std::move(originalFilename),
                 fields = std::move(selectedFields)]() mutable {
        const Baker baker;
        const XlsxLayeredBaker engine([&baker](const QByteArray& data, const QString& key) {
            return baker.duziData(data, key);
        });
        // The workbook's bytes go once it is parsed.
        return engine.duziLayeredXlsxNow(name, std::move(bytes), keys, fields);
    };
    auto task = runInBackground(std::move(work));
    co_return co_await std::move(task);
}

QCoro::Task<XlsxTaintRecord> analyzeXlsxTaintInBackground(QByteArray bytes, QStringList selectedFields) {
    auto work = [bytes = std::move(bytes), fields = std::move(selectedFields)]() {
        // `analysis` stays in the worker; just the values copied into `record` cross back to the
        // caller.
        const XlsxDuziAnalysis analysis = XlsxLayeredBaker::analyze(bytes, fields);
        // A selection the seal would refuse is refused here, before the
        // sender confirms it.
        XlsxLayeredBaker::requireSealable(analysis);
        XlsxTaintRecord record;
        record.notKept = xlsxNotKept(analysis.workbook);
        record.audit = analysis.taint.taintedCells();
        // Flattens the cells grouped by sheet into pairs: a sheet "Q1" with cells A1 and B1 gives
        // ("Q1", A1) and ("Q1", B1), in the order the analysis holds them.
        for (const auto& [sheet, cells] : analysis.taint.clearedCandidates.entries) {
            for (const QString& cell : cells) {
                record.substitutedLabels.emplace_back(sheet, cell);
            }
        }
        return record;
    };
    auto task = runInBackground(std::move(work));
    co_return co_await std::move(task);
}

QCoro::Task<DocxAnalysisRecord> analyzeDocxInBackground(QByteArray bytes) {
    auto work = [bytes = std::move(bytes)]() {
        const DocxDuziAnalysis analysis = WordLayeredBaker::analyze(bytes, layered::sealReadLimits);
        // A reference into `analysis`, which must therefore live until the record is filled.
        const StripReport& strip = analysis.package.stripReport();
        DocxAnalysisRecord record;
        record.bodyFieldResults = strip.bodyFieldResults;
        record.bodyOpaqueTextRuns = strip.bodyOpaqueTextRuns;
        for (const WordFieldSpan& field : analysis.mapping->fields()) {
            record.fieldSpans.append(DocxTextSpan{field.start, field.end});
        }
        for (const WordHyperlinkSpan& link : analysis.mapping->hyperlinks()) {
            // The record's fields run text, end, start, so the end comes first: a link "here" over
            // offsets 10 to 14 becomes {"here", 14, 10}. Swapping the two would still compile.
            record.hyperlinkSpans.append(DocxHyperlinkSpan{link.displayText, link.end, link.start});
        }
        record.notRedactableStores = analysis.notRedactableStores;
        record.opaqueSubtrees = analysis.report.opaqueSubtrees();
        record.plainText = analysis.mapping->flatText();
        record.strippedCarriers = strip.strippedCarriers;
        return record;
    };
    auto task = runInBackground(std::move(work));
    co_return co_await std::move(task);
}

QCoro::Task<DocxRedactionPlanRecord> planDocxRedactionInBackground(QByteArray bytes, QList<TextRedaction> sections) {
    auto work = [bytes = std::move(bytes), sections = std::move(sections)]() {
        DocxPlannedSeal planned = WordLayeredBaker::planForSeal(bytes, sections);
        // `plan` refers into `planned`, so `planned` must stay in place; further down only its
        // `document` member is moved out.
        const DocxRedactionPlan& plan = planned.plan;
        DocxRedactionPlanRecord record{plan.droppedLabelControls, plan.sealedLabelControls, {}, {}};
        if (!plan.uncovered.isEmpty()) {
            record.insideSelections.append(plan.uncovered.line(kInsideSelectedPassages));
        }
        // The slot puts the move-only document behind a shared pointer, so the record itself can
        // still be copied.
        record.readDocument = std::make_shared<PreparedDocumentSlot>(std::move(planned.document));
        return record;
    };
    auto task = runInBackground(std::move(work));
    co_return co_await std::move(task);
}

QCoro::Task<QStringList> uncoveredInSelectionInBackground(QString path, QString type, QStringList selectedFields) {
    // Other types are answered before a worker starts, and the file at `path` is not opened.
    if (type.toLower() != QLatin1String("pptx")) {
        co_return QStringList();
    }
    auto work = [path = std::move(path), fields = std::move(selectedFields)]() {
        // The deck is read inside the worker, so disk access does not hold up the caller, and the
        // read is given the size limit for decks.
        const QByteArray deck = readPackageFile(path, kPptxReadLimits.maxTotalBytes);
        const UncoveredItems items = uncoveredOnSelectedSlides(deck, fields);
        return items.isEmpty() ? QStringList() : QStringList{items.line(kOnSelectedSlides)};
    };
    auto task = runInBackground(std::move(work));
    co_return co_await std::move(task);
}

QCoro::Task<QString> calculateChecksumInBackground(QString path) {
    auto work = [path = std::move(path)] {
        // Each call builds its own engine over the shared `TresselCrypto` instance, and the file
        // is read in the worker.
        TresselCryptoEngine engine(TresselCrypto::instance());
        return shared::CryptoStreamUtils::calculateFileChecksum(path, engine);
    };
    auto task = runInBackground(std::move(work));
    co_return co_await std::move(task);
}

}  // namespace tressel
