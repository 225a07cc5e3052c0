/*
 * Turns a sealed file that is already registered into the file the user receives, and returns its
 * path. The cover choice selects one of three outcomes: the sealed file unchanged, the instruction
 * cover, or a custom cover built by the PDF helper. Both cover paths write a new PDF beside the
 * sealed file and delete the plain one only after the PDF has its final name, so a failure before
 * that leaves the sealed file where it was. They differ in how they fail: the instruction cover
 * falls back to the plain file and sets a notice, while the custom cover throws.
 */
#include "services/duzi_cover_step.h"

#include "foundation/crash_reporter.h"
#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "foundation/save_file.h"
#include "pdf/cli_pdf_utils.h"
#include "pdf/redacted_copy_limits.h"
#include "pdf/wrapper_pdf.h"
#include "sealing/guarded_worker.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>


namespace tressel {

// A cover's sealed file is found again by both readers (the parsed one and
// the raw scanner decode at most 64 MiB of an attachment), and the whole
// cover, with a custom cover file of at most 20 MiB, is read by the open
// service (up to its PDF read cap, the redacted copy's limit).
static_assert(DuziCoverStep::kDefaultSizeCap <= WrapperPdf::kMaxDecodedAttachmentBytes &&
              DuziCoverStep::kDefaultSizeCap <= BoundedByteCollector::kLimit);
// The sum is 50 + 20 + 1 = 71 MiB, so raising the size cap also needs room under the copy limit.
static_assert(DuziCoverStep::kDefaultSizeCap + (20LL << 20) + (1LL << 20) <= redacted_copy::kMaxCopyBytes);

namespace {

// The digits are lower case, which is why the registered checksum is lowered before it is compared
// with this.
QString sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A failed delete is only logged: the cover is complete by then, and a leftover plain copy doesn't
// undo it.
void deleteSealed(const QString& sealedPath) {
    if (!QFile::remove(sealedPath)) {
        log().w(QStringLiteral("Could not delete the plain sealed file %1 after wrapping it")
                    .arg(QFileInfo(sealedPath).fileName()));
    }
}

}  // namespace

IngredientsComposeException::IngredientsComposeException(const QString& message)
    : std::runtime_error(message.toStdString()) {}

DuziCoverStep::DuziCoverStep(QString displayName, Options options)
    : displayName_(std::move(displayName)), options_(std::move(options)) {
    // After this the probe is never empty, so it is called without a check. The default holds its
    // own copy of the tool rather than a pointer to this object.
    if (!options_.helperProbe) {
        options_.helperProbe = [tool = options_.tool] { return tool.isAvailable(); };
    }
}

QString DuziCoverStep::retainedFileNote(const QString& sealedPath) {
    return QStringLiteral("Your file was secured and registered as a raw .vovi (%1); only the cover failed.")
        .arg(QFileInfo(sealedPath).fileName());
}

QCoro::Task<QString> DuziCoverStep::finish(QString sealedPath, CoverChoice choice, QString checksum) {
    if (const auto* custom = std::get_if<IngredientsCover>(&choice)) {
        auto compose = composeIngredientsWrapper(std::move(sealedPath), custom->stagedPath, std::move(checksum));
        co_return co_await std::move(compose);
    }
    // Any choice other than the two covers gives false and returns the sealed path untouched. The
    // checksum is used by the custom cover alone.
    const bool wrap = std::holds_alternative<InstructionCover>(choice);
    auto apply = applyWrapperOutputPreference(std::move(sealedPath), wrap);
    co_return co_await std::move(apply);
}

QCoro::Task<QString> DuziCoverStep::applyWrapperOutputPreference(QString sealedPath, bool wrap) {
    wrapperNotice_.reset();
    if (!wrap) {
        co_return sealedPath;
    }
    // The ending is added, not replaced: "a.docx.vovi" becomes "a.docx.vovi.pdf".
    const QString finalPath = sealedPath + QStringLiteral(".pdf");
    try {
        const qint64 size = QFileInfo(sealedPath).size();
        // A file of exactly the cap, 52428800 bytes by default, still gets its cover; one byte
        // more keeps it plain, without being read.
        if (size > options_.sizeCap) {
            wrapperNotice_ = kCoverNotice;
            co_return sealedPath;
        }
        auto reading = runInBackground([sealedPath, cap = options_.sizeCap] { return readFile(sealedPath, cap); });
        QByteArray sealed = co_await std::move(reading);
        auto wrapping = WrapperPdf::wrap(std::move(sealed), QFileInfo(sealedPath).fileName());
        QByteArray cover = co_await std::move(wrapping);
        auto writing = runInBackground([cover = std::move(cover), finalPath] {
            writeFileThroughPartial(finalPath, cover);
            return true;
        });
        co_await std::move(writing);
    } catch (const std::exception& error) {
        // Reading, wrapping and writing all fail into this handler. The sealed file has not been
        // deleted yet, so its path is still a valid result.
        wrapperNotice_ = kCoverNotice;
        log().e(QStringLiteral("Could not create the cover PDF"), error);
        reportToCrashReporter(QStringLiteral("applyWrapperOutputPreference"), error);
        co_return sealedPath;
    }
    deleteSealed(sealedPath);
    co_return finalPath;
}

QCoro::Task<QString> DuziCoverStep::composeIngredientsWrapper(QString sealedPath, QString stagedCoverPath,
                                                              QString checksum) {
    wrapperNotice_.reset();
    // Built first because each failure text below ends with it.
    const QString note = retainedFileNote(sealedPath);
    if (QFileInfo(sealedPath).size() > options_.sizeCap) {
        throw IngredientsComposeException(QStringLiteral("This file is over 50 MB, so it can't take a cover page. ") +
                                          note);
    }
    if (!options_.helperProbe()) {
        throw IngredientsComposeException(
            QStringLiteral("The PDF helper tool was not found, so the ingredients cover could not be created. ") +
            note);
    }
    const QString finalPath = sealedPath + QStringLiteral(".pdf");
    try {
        // The helper writes the cover aside (by the hidden name of the
        // application's writer); it takes its name only once verified.
        SaveFile placed(finalPath);
        const QString partialPath = placed.path();
        auto composing = options_.tool.composeWrapper(sealedPath, displayName_, QFileInfo(sealedPath).fileName(),
                                                      stagedCoverPath, partialPath);
        co_await std::move(composing);

        // Two independent readers must both find exactly the registered
        // sealed file: the raw stream scanner and the PDF parser.
        struct Scan {
            QByteArray pdf;
            std::optional<QString> rawChecksum;
        };
        auto scanning = runInBackground([partialPath] {
            Scan scan{readFile(partialPath), std::nullopt};
            // With no attachment found the checksum stays empty, and an empty optional never
            // equals the expected text, so a missing file fails like a wrong one.
            if (const auto found = CliPdfUtils::extractEmbeddedVoviAttachment(scan.pdf)) {
                scan.rawChecksum = sha256Hex(found->bytes);
            }
            return scan;
        });
        Scan scan = co_await std::move(scanning);
        // The bytes are moved away here, so the raw scan has to come first.
        auto parsing = WrapperPdf::embeddedVoviChecksumInBackground(std::move(scan.pdf));
        const std::optional<QString> parsedChecksum = co_await std::move(parsing);
        const QString expected = checksum.toLower();
        if (scan.rawChecksum != expected || parsedChecksum != expected) {
            throw IngredientsComposeException(
                QStringLiteral("The composed cover failed verification (embedded payload did not match the "
                               "registered checksum), so it was discarded. ") +
                note);
        }
        // The job borrows the object by pointer; this coroutine waits for the job below, which
        // keeps the object alive until the commit returns.
        SaveFile* const placing = &placed;
        auto committing = runInBackground([placing] {
            placing->commit();
            return true;
        });
        co_await std::move(committing);
    } catch (const IngredientsComposeException&) {
        // Passed on as it is, since the next handler would wrap the text again and repeat the
        // note.
        throw;
    } catch (const std::exception& error) {
        const QString text = error.what();
        log().e(QStringLiteral("The ingredients cover could not be created"), error);
        throw IngredientsComposeException(QStringLiteral("The ingredients cover could not be created: ") + text +
                                          QStringLiteral(". ") + note);
    }
    // Reached only after the commit, so every exception above leaves the sealed file that the note
    // tells the user about.
    deleteSealed(sealedPath);
    co_return finalPath;
}

}  // namespace tressel
