/*
 * Makes a redacted copy that carries its own sealed original, and opens such copies again. Making
 * one checks the request, seals the original, has the helper program write the copy with that seal
 * attached, and returns the copy either as it is or sealed once more. Opening takes the sealed
 * original from the PDF's attachment or from an unpacked folder and tries the keys in turn,
 * falling back to the redacted bytes. The coroutines put file, sealing and parsing work on the
 * worker pool and rethrow its exceptions where they are awaited.
 */
#include "pdf/pdf_redaction_service.h"

#include "foundation/log_service.h"
#include "foundation/refusal_lines.h"
#include "pdf/pdf_attachment_utils.h"
#include "pdf/pdf_file_helpers.h"
#include "pdf/pdf_worker.h"
#include "sealing/decrypter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <qpdf/QPDF.hh>

#include <algorithm>

#include <stdexcept>

namespace tressel {

namespace {

// Removes the duzi's temporary files when it ends, however it ends.
class TemporaryFiles {
public:
    explicit TemporaryFiles(QStringList paths) : paths_(std::move(paths)) {}
    // A path without a file is skipped, since a run that stops early may not have created all
    // three. A failed removal is only logged: an exception leaving a destructor would end the
    // program.
    ~TemporaryFiles() {
        QStringList left;
        for (const QString& path : paths_) {
            if (QFileInfo::exists(path) && !QFile::remove(path)) {
                left << QFileInfo(path).fileName();
            }
        }
        if (!left.isEmpty()) {
            log().w(QStringLiteral("Could not delete temp files: ") + left.join(QStringLiteral(", ")));
        }
    }
    TemporaryFiles(const TemporaryFiles&) = delete;
    TemporaryFiles& operator=(const TemporaryFiles&) = delete;

private:
    QStringList paths_;
};


// Keys are tried in list order and the first that opens the seal wins. With no keys, or none that
// fits, the result is `fallback` with false, so a wrong key is an ordinary outcome and not an
// error.
PdfRedactionOpenResult firstOpening(const QStringList& keys, const QByteArray& sealed, const QByteArray& fallback) {
    for (const QString& key : keys) {
        if (auto original = PdfRedactionService::unbakeData(sealed, key)) {
            return PdfRedactionOpenResult{std::move(*original), true};
        }
    }
    return PdfRedactionOpenResult{fallback, false};
}

}  // namespace

PdfRedactionService::PdfRedactionService(PdfRedactTool tool) : tool_(std::move(tool)) {}

// The first failing check decides the message. A PDF of exactly kMaxPdfBytes passes.
// duziPdfWithRedactions relies on the last check when it takes child.front().
void PdfRedactionService::checkRequest(const QList<RedactionArea>& areas, qint64 pdfSize, const KeySet& keys) {
    if (areas.isEmpty()) {
        throw std::invalid_argument("No redaction areas specified");
    }
    if (pdfSize > kMaxPdfBytes) {
        throw std::invalid_argument("PDF too large: " + std::to_string(pdfSize) +
                                    " bytes (max: " + std::to_string(kMaxPdfBytes) + ")");
    }
    if (keys.child.empty()) {
        throw std::invalid_argument("No child keys available for PDF redaction");
    }
}

namespace {

PdfRedactionManifest manifestFor(const QString& originalFileName, const QList<RedactionArea>& areas) {
    PdfRedactionManifest manifest;
    manifest.originalFilename = originalFileName;
    manifest.createdAt = QDateTime::currentDateTime();
    manifest.redactions = areas;
    return manifest;
}

void checkFits(const QList<RedactionArea>& areas, const QString& manifestJson) {
    const qint64 limit = PdfRedactTool::maxArgumentBytes();
    // The two texts travel as separate arguments, so the longer one decides and not their sum.
    // Sizes are taken after encoding because the limit counts bytes, and a non-ASCII letter in the
    // file name can need several.
    const qint64 needed = std::max<qint64>(QFile::encodeName(PdfRedactTool::sectionsArgument(areas)).size(),
                                           QFile::encodeName(manifestJson).size());
    if (needed <= limit) {
        return;
    }
    // Areas take about the same room each: this many would have fitted.
    const qint64 fitting = std::max<qint64>(1, qint64(areas.size()) * limit / needed);
    // For example, 3000 areas needing 150000 bytes against a limit of 100000 give 3000 * 100000 /
    // 150000 = 2000. The lower bound of 1 keeps the message from suggesting zero areas when a long
    // file name takes up the room.
    throw std::invalid_argument(QStringLiteral("%1 redaction areas are more than one redacted copy can take: their "
                                               "list needs %2 and the PDF helper is handed at most %3. Mark no "
                                               "more than about %4 areas. Nothing was written.")
                                    .arg(readableCount(areas.size()), readableSize(needed), readableSize(limit),
                                         readableCount(fitting))
                                    .toStdString());
}

}  // namespace

void PdfRedactionService::checkAreasFit(const QString& originalFileName, const QList<RedactionArea>& areas) {
    // This manifest is built only to be measured. The one sent later has another creation time,
    // but the timestamp's fixed width keeps the length the same, so the answer still holds then.
    checkFits(areas, manifestFor(originalFileName, areas).toJsonString());
}

QCoro::Task<QByteArray> PdfRedactionService::duziPdfWithRedactions(PdfRedactionFormat format, KeySet keys,
                                                                   QString originalFileName, QByteArray pdf,
                                                                   QList<RedactionArea> areas,
                                                                   QString workFolder) const {
    checkRequest(areas, pdf.size(), keys);
    const QString manifestJson = manifestFor(originalFileName, areas).toJsonString();
    checkFits(areas, manifestJson);

    const QDir work(workFolder);
    const QString input = work.filePath(QStringLiteral("input.pdf"));
    const QString output = work.filePath(QStringLiteral("output.pdf"));
    const QString original = work.filePath(QStringLiteral("original.tressel"));
    // Declared before the first write, so that a failure while preparing also removes what was
    // written. It lives in the coroutine's frame and so lasts across each co_await below.
    const TemporaryFiles cleanup({input, output, original});

    const QString childKey = keys.child.front().duziKey;
    auto preparing = pdfwork::start([pdf, input, original, childKey]() {
        writeFileBytes(input, pdf);
        writeFileBytes(original, Baker().duziData(pdf, childKey));
        return true;
    });
    auto prepared = co_await preparing;
    pdfwork::take(std::move(prepared));
    // The helper draws every page: its time, and so the bridge's, grows with
    // the file's bytes (never with the pages it declares).
    const PdfRedactTool tool =
        tool_.withTimeout(std::max(tool_.timeout(), redacted_copy::bridgeTimeFor(pdf.size())));

    // `tool` stays a named local because the task is a member coroutine of it and may use its
    // object until the helper has finished.
    auto redacting = tool.createRedactedPdfWithAttachment(original, input, manifestJson, output, areas);
    const RedactResult result = co_await std::move(redacting);
    for (const QString& warning : result.warnings) {
        log().w(QStringLiteral("Redaction warning: ") + warning);
    }

    const QString outerKey = keys.greatGrandchild.duziKey;
    // The output is read into memory here, before the coroutine ends and `cleanup` deletes the
    // file. A fullyBaked result has two layers: the outer key gives the redacted copy, and the
    // first child key is still needed for the original inside.
    auto finishing = pdfwork::start([output, format, outerKey]() {
        const QByteArray redacted = readFileBytes(output);
        return format == PdfRedactionFormat::fullyBaked ? Baker().duziData(redacted, outerKey) : redacted;
    });
    auto finished = co_await finishing;
    co_return pdfwork::take(std::move(finished));
}

// An exception becomes nullopt so that firstOpening can go on to the next key. A damaged seal
// therefore ends in the fallback just as a wrong key does, with the log telling of the error.
std::optional<QByteArray> PdfRedactionService::unbakeData(const QByteArray& sealed, const QString& key) {
    try {
        return Decrypter().tryDecrypt(sealed, key);
    } catch (const std::exception& error) {
        log().e(QStringLiteral("_unbakeData: the sealed original could not be opened: ") +
                QString::fromUtf8(error.what()));
        return std::nullopt;
    }
}

PdfRedactionOpenResult PdfRedactionService::unbakePdfRedactionNow(const QStringList& keys, const QByteArray& pdf) {
    auto document = parsePdfBytes(pdf);
    const auto attachment = PdfAttachmentUtils::extractTresselAttachment(*document);
    // Frees the parsed document before decryption, which needs only the extracted attachment.
    document.reset();
    if (!attachment) {
        log().w(QStringLiteral("No .tressel attachment in the PDF; keeping the redacted copy"));
        return PdfRedactionOpenResult{pdf, false};
    }
    const TresselPayload payload = PdfAttachmentUtils::parseTresselPayload(*attachment);
    return firstOpening(keys, payload.sealedOriginal, pdf);
}

QCoro::Task<PdfRedactionOpenResult> PdfRedactionService::unbakePdfRedaction(QStringList keys, QByteArray pdf) {
    auto future = pdfwork::start([keys, pdf]() { return unbakePdfRedactionNow(keys, pdf); });
    auto outcome = co_await future;
    co_return pdfwork::take(std::move(outcome));
}

PdfRedactionOpenResult PdfRedactionService::unbakePdfRedactionFromDirectoryNow(const QStringList& keys,
                                                                               const QString& folder) {
    const QDir dir(folder);
    const QString redactedPath = dir.filePath(QStringLiteral("redacted.pdf"));
    // Without redacted.pdf there is nothing to fall back to, so this throws, while a missing
    // sealed original below still leaves a readable copy to return.
    if (!QFileInfo(redactedPath).isFile()) {
        throw std::runtime_error("Invalid bundle: missing redacted.pdf");
    }
    const QByteArray redacted = readFileBytes(redactedPath);
    const QString sealedPath = dir.filePath(QStringLiteral("original.pdf.vovi"));
    if (!QFileInfo(sealedPath).isFile()) {
        log().w(QStringLiteral("Redaction bundle without original.pdf.vovi; keeping the redacted copy"));
        return PdfRedactionOpenResult{redacted, false};
    }
    return firstOpening(keys, readFileBytes(sealedPath), redacted);
}

QCoro::Task<PdfRedactionOpenResult> PdfRedactionService::unbakePdfRedactionFromDirectory(QStringList keys,
                                                                                         QString folder) {
    // The worker owns copies of the keys and the path but reads the folder itself, which must stay
    // in place until the task has finished.
    auto future = pdfwork::start([keys, folder]() { return unbakePdfRedactionFromDirectoryNow(keys, folder); });
    auto outcome = co_await future;
    co_return pdfwork::take(std::move(outcome));
}

}  // namespace tressel
