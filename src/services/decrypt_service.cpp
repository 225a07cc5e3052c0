/*
 * Takes one sealed file from disk to a read-only readable copy, in a chain of awaited steps that
 * share one Open record holding paths, keys and bytes already read. decryptFile checks and copies
 * the input, peels a cover PDF by running a second service on its attachment, and otherwise hands
 * over to openSealed. There the keys are asked for, a redacted copy is answered directly, and the
 * rest is streamed through the guarded worker and routed by its first bytes. Steps report trouble
 * by setFailure and an empty or false result, so a caller must test the result before going on.
 */
#include "services/decrypt_service.h"

#include "services/decrypt_service_internal.h"

#include "services/sealed_file_check.h"

#include "api/key_ring.h"
#include "foundation/crash_reporter.h"
#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "foundation/save_file.h"
#include "foundation/name_helpers.h"
#include "foundation/working_folder.h"
#include "pdf/pdf_attachment_utils.h"
#include "pdf/pdf_redaction_service.h"
#include "pdf/wrapper_pdf.h"
#include "sealing/sealed_members.h"
#include "sealing/sealed_package.h"
#include "sealing/sealing_tasks.h"
#include "sealing/shared/logger.h"
#include "sealing/shared/stream_pipeline.h"
#include "sealing/tressel_crypto.h"
#include "sealing/tressel_crypto_engine.h"
#include "services/format_opener.h"
#include "services/layered_tasks.h"
#include "services/working_folder_gate.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tressel {

namespace {

using Json = nlohmann::ordered_json;
using decrypt_names::finalExtension;
using decrypt_names::withoutFinalExtension;

const QString kNoValidKey = QStringLiteral("Unable to decrypt file - no valid key found");
const QString kPeelFailed = QStringLiteral("Wrapper PDF peel failed");
// A full disk in the words every writer uses (noSpaceText), for the opened file.
const QString kOutOfSpace =
    QStringLiteral("There is not enough space on the disk to write the opened file. Free some space and try again.");
const QString kDiskFull = QStringLiteral("The disk is full");

// Why the sealed file did not open. A failed attempt is told as it failed (a
// full disk as a full disk); otherwise it is decided by the keys held. The
// key the file is sealed under is released with the keys of its members to
// everyone the file is shared with, so when keys are held and none opens
// the file, the file was changed or cut short after it was sealed; only
// when no key is held is there no valid key.
std::pair<QString, QString> whyNotOpened(const QString& sealedName, const QStringList& keys,
                                         const WorkerMessage& result, const std::optional<QString>& attemptFailure) {
    // A missing or non-boolean entry counts as false, so a result that was never filled in is read
    // as "nothing flagged" instead of raising a type error.
    const auto flag = [&result](const char* name) {
        return result.contains(name) && result[name].is_boolean() && result[name].get<bool>();
    };
    // Tested before the general failure, since a result may carry an error text as well and the
    // full disk has its own wording.
    if (flag("outOfSpace")) {
        return {kOutOfSpace, kDiskFull};
    }
    if (flag("failed") || result.contains("error")) {
        // The worker's final text wins, then the error an earlier message left, then a generic
        // one.
        const QString text = result.contains("error") && result["error"].is_string()
                                 ? QString::fromStdString(result["error"].get<std::string>())
                                 : attemptFailure.value_or(QStringLiteral("Decryption failed"));
        return {text, QStringLiteral("Decryption error")};
    }
    // The damage list is used here with the whole sealed file as its single entry: it holds the
    // rule that tells "no key held" from "keys held, none fits", and an empty list means the
    // former.
    SealedMembers members(keys);
    members.shut(sealedName, QStringLiteral("the sealed file"), SealedMembers::Shut::NoKeyOpensIt);
    const QStringList damage = members.damage();
    if (damage.isEmpty()) {
        return {kNoValidKey, kNoValidKey};
    }
    return {QStringLiteral("Unable to decrypt file - ") + damage.join(QStringLiteral("; ")),
            QStringLiteral("Damaged file")};
}

bool endsWithPdf(const QString& text) { return text.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive); }

// The first bytes of a file; empty when it cannot be read.
QByteArray headOf(const QString& path, qint64 count) {
    // Reads until count bytes are in or the file ends, because one read may give fewer than asked.
    // An interrupted read is repeated; any other error ends the loop and keeps what was read so
    // far.
    try {
        const int fd = openRegularFileForReading(path);
        QByteArray head(count, Qt::Uninitialized);
        qint64 filled = 0;
        while (filled < count) {
            const ssize_t n = ::read(fd, head.data() + filled, size_t(count - filled));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            filled += n;
        }
        ::close(fd);
        // The buffer was allocated uninitialized, so the unread tail must be cut off: a 3-byte
        // file asked for 4 gives 3 bytes, not 3 and a stray one.
        head.truncate(filled);
        return head;
    } catch (const std::exception&) {
        return {};
    }
}

// The names are tried first, which spares reading the file. A file shorter than four bytes can't
// match the signature, and neither can one that can't be read, as its head is empty.
bool looksLikePdf(const QString& sealedName, const QString& path) {
    if (endsWithPdf(sealedName) || endsWithPdf(path)) {
        return true;
    }
    return headOf(path, 4) == "%PDF";
}

// A leftover temporary file must not turn a finished open into a failed one, so a refused delete
// is only logged, by file name without its folder.
void removeQuietly(const QString& path) {
    if (QFileInfo::exists(path) && !QFile::remove(path)) {
        log().w(QStringLiteral("Failed to delete temp file: %1").arg(QFileInfo(path).fileName()));
    }
}

// A failure of the cover peel: its message and the cause.
class WrapperPeelException : public std::runtime_error {
public:
    // what() joins message and cause for the log, while message() keeps the message alone for the
    // failure shown to the user.
    WrapperPeelException(const QString& message, const QString& cause)
        : std::runtime_error((message + QStringLiteral(": ") + cause).toStdString()), message_(message) {}
    const QString& message() const { return message_; }

private:
    QString message_;
};

}  // namespace

// The file name a cover's attachment may be written under: the sender's
// text, so only its last component, without control characters, never a
// name that names no file, at most 255 bytes, ending ".vovi".
QString coverAttachmentName(const QString& attachmentName, const QString& coverPath) {
    QString name = attachmentName;
    // Backslashes become slashes first, so that a Windows path is cut as well:
    // "C:\docs\plan.docx.vovi" gives "plan.docx.vovi".
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    name = name.section(QLatin1Char('/'), -1);
    name.erase(std::remove_if(name.begin(), name.end(), [](QChar c) { return c.category() == QChar::Other_Control; }),
               name.end());
    // The length is counted in UTF-8 bytes, not characters, since that is how file systems limit a
    // name: 200 two-byte letters are 400 bytes and are refused. The control characters are already
    // gone here, so a name made only of them is caught as empty.
    const bool usable = !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
                        name.toUtf8().size() <= 255 && isSealedFileName(name);
    if (usable) {
        return name;
    }
    // The cover's own name stands in: "offer.pdf" gives "offer.vovi", and "plan.docx.vovi.pdf"
    // gives "plan.docx.vovi" with no second suffix.
    QString base = QFileInfo(coverPath).fileName();
    if (endsWithPdf(base)) {
        base.chop(4);
    }
    if (!isSealedFileName(base)) {
        base += kSealedFileSuffix;
    }
    return base;
}

DecryptService::DecryptService(std::optional<QString> workingFolder, QString inputPath, QString userEmail,
                               DecryptServiceOptions options)
    : workingFolder_(std::move(workingFolder)),
      inputPath_(std::move(inputPath)),
      userEmail_(std::move(userEmail)),
      options_(std::move(options)) {}

QString DecryptService::formattedError() const {
    if (!error_) {
        return QStringLiteral("Unknown error");
    }
    // A 404 replaces the recorded error and reason altogether. Other failures are joined from what
    // is set, for example "Nested wrapper PDFs are not supported (Unsupported wrapper nesting)
    // [Status: 400]".
    if (statusCode_ == 404) {
        return QStringLiteral(
            "This account does not have access to this document.\nTry with a different account or ask the document "
            "owner for access [Status: 404]");
    }
    QString text = *error_;
    if (reason_) {
        text += QStringLiteral(" (") + *reason_ + QLatin1Char(')');
    }
    if (statusCode_) {
        text += QStringLiteral(" [Status: ") + QString::number(*statusCode_) + QLatin1Char(']');
    }
    return text;
}

QString DecryptService::previewSuffix(const std::optional<QString>& viewAsEmail) {
    if (!viewAsEmail || viewAsEmail->isEmpty()) {
        return {};
    }
    QString address = *viewAsEmail;
    address.replace(QLatin1Char('@'), QStringLiteral("_at_"));
    address.replace(QLatin1Char('.'), QLatin1Char('_'));
    for (const QChar c : QStringLiteral("<>:\"/\\|?*")) {
        address.replace(c, QLatin1Char('_'));
    }
    return QStringLiteral("_as_") + address;
}

void DecryptService::setWithheld(WithheldParts withheld) {
    if (withheld.isEmpty()) {
        withheld_.reset();
        return;
    }
    // Logged before the move below, which leaves the parameter without its contents.
    log().i(QStringLiteral("The open left out %1 %2 for want of their keys")
                .arg(withheld.count())
                .arg(withheld.count() == 1 ? withheld.one : withheld.many));
    withheld_ = std::move(withheld);
}

// Also the way to clear a failure, with three empty values. It drops openableAt_ each time, so a
// caller that has such a time must set it after this call, as openSealed does.
void DecryptService::setFailure(std::optional<QString> error, std::optional<QString> reason, std::optional<int> status) {
    error_ = std::move(error);
    reason_ = std::move(reason);
    statusCode_ = status;
    openableAt_.reset();
}

QCoro::Task<QString> DecryptService::decryptFile(Progress progress, std::optional<QString> viewAsEmail,
                                                 int wrapperPeelDepth) {
    // The same service may be asked to open again, so results of the previous call are dropped
    // before the first step that can end early.
    setFailure(std::nullopt, std::nullopt, std::nullopt);
    docxRestoreCount_.reset();
    withheld_.reset();
    log().d(QStringLiteral("Opening a sealed file (preview: %1)").arg(viewAsEmail && !viewAsEmail->isEmpty() ? "yes" : "no"));

    // Before anything is asked or copied: a file that cannot be sealed.
    auto inspecting = inspectSealedFile(inputPath_);
    const SealedFileKind kind = co_await std::move(inspecting);
    if (kind == SealedFileKind::notSealed || kind == SealedFileKind::notRegular) {
        const QString name = QFileInfo(inputPath_).fileName();
        log().w(QStringLiteral("Not a sealed file: %1").arg(name));
        // The status is 200 although the open failed: success is told by a non-empty path, not by
        // the status.
        setFailure(kind == SealedFileKind::notRegular ? notRegularFileText(name) : notSealedText(name), std::nullopt,
                   200);
        co_return QString();
    }

    auto folder = ensureWorkingFolder(options_.picker);
    // Kept in the member, so workingFolder() gives the folder really used, which may differ from
    // the one passed in.
    workingFolder_ = co_await std::move(folder);
    // What an open killed midway left in the folders it writes into (a
    // writer's file aside, hidden) goes first.
    auto sweeping = runInBackground([root = *workingFolder_] {
        for (const char* name : {folder::kOpened, folder::kReceived}) {
            SaveFile::removeLeftoversIn(QDir(root).filePath(QString::fromLatin1(name)));
        }
        return true;
    });
    co_await std::move(sweeping);

    // Each open works in a scratch folder of its own, removed on every path.
    const QString parent = options_.scratchParent.isEmpty() ? appSupportRoot() : options_.scratchParent;
    // Folder trouble is thrown, not recorded with setFailure, so a caller has to handle both kinds
    // of failure.
    if (!QDir().mkpath(parent)) {
        throw std::runtime_error(("Could not create " + parent).toStdString());
    }
    QTemporaryDir scratch(QDir(parent).filePath(QStringLiteral("open_XXXXXX")));
    if (!scratch.isValid()) {
        throw std::runtime_error(("Could not create a scratch folder: " + scratch.errorString()).toStdString());
    }
    // Lives in this coroutine's frame with the scratch folder. The steps hold it by reference, so
    // each of them must be awaited to its end before this function returns.
    Open open;
    open.progress = std::move(progress);
    open.viewAs = viewAsEmail;
    open.suffix = previewSuffix(viewAsEmail);
    open.split = cleanWorkingDirectory(scratch.filePath(QString::fromLatin1(folder::kWorkingSplit)));
    open.zip = cleanWorkingDirectory(scratch.filePath(QString::fromLatin1(folder::kWorkingZip)));

    open.sealedName = QFileInfo(inputPath_).fileName();
    // The names come off from the right: "plan.docx.vovi" leaves the stem "plan.docx", whose own
    // last extension gives the type. Output names later drop that extension too and put the
    // preview suffix after "plan".
    open.stem = withoutFinalExtension(open.sealedName);
    open.type = cleanFileExtension(finalExtension(open.stem));
    open.sealedPath = ensureVoviFileInSharedDirectory(open.sealedName, *workingFolder_, inputPath_);

    // A cover PDF: peel it once.
    const bool pdfLike = looksLikePdf(open.sealedName, open.sealedPath);
    // A PDF over the cap is not read into memory here; it skips the peel and goes to openSealed
    // like other files.
    const bool readable = pdfLike && QFileInfo(open.sealedPath).size() <= options_.pdfReadCap;
    if (readable) {
        std::optional<WrapperVoviAttachment> inner;
        try {
            QByteArray bytes;
            try {
                auto reading = runInBackground([path = open.sealedPath, cap = options_.pdfReadCap] { return readFile(path, cap); });
                bytes = co_await std::move(reading);
            } catch (const std::exception& error) {
                // Both inner blocks turn their errors into one type with its own message, so the
                // outer handler records a failure for the caller instead of letting an exception
                // out.
                throw WrapperPeelException(QStringLiteral("Could not read wrapper PDF for decryption"), error.what());
            }
            try {
                auto finding = WrapperPdf::extractEmbeddedVoviAttachmentInBackground(bytes);
                inner = co_await std::move(finding);
            } catch (const std::exception& error) {
                throw WrapperPeelException(QStringLiteral("Could not read wrapper PDF attachments"), error.what());
            }
            // Kept so that the redacted-copy test needn't read the same file again.
            open.pdfBytes = bytes;
        } catch (const WrapperPeelException& failure) {
            log().w(QStringLiteral("Wrapper PDF peel failed"), failure);
            setFailure(failure.message(), kPeelFailed, 400);
            co_return QString();
        }
        if (inner) {
            // The caller's open has depth 0 and the one started below has depth 1, so a cover
            // found inside a cover stops here, before anything is written.
            if (wrapperPeelDepth > 0) {
                setFailure(QStringLiteral("Nested wrapper PDFs are not supported"),
                           QStringLiteral("Unsupported wrapper nesting"), 400);
                co_return QString();
            }
            const QString tempRoot = options_.temporaryFolder.isEmpty() ? QDir::tempPath() : options_.temporaryFolder;
            // Removed when this block is left, which is after the nested open has finished with
            // the file inside.
            QTemporaryDir peel(QDir(tempRoot).filePath(QStringLiteral("tr_wrapper_XXXXXX")));
            const QString innerPath = peel.filePath(coverAttachmentName(inner->fileName, open.sealedPath));
            bool written = false;
            if (peel.isValid()) {
                QFile file(innerPath);
                // A short write counts as failure too. The file object ends with its block, which
                // closes the file before the nested open reads it.
                written = file.open(QIODevice::WriteOnly) && file.write(inner->bytes) == inner->bytes.size();
            }
            if (!written) {
                log().w(QStringLiteral("Could not prepare wrapper PDF for decryption: ") + peel.errorString());
                setFailure(QStringLiteral("Could not prepare wrapper PDF for decryption"), kPeelFailed, 400);
                co_return QString();
            }
            DecryptServiceOptions innerOptions = options_;
            // The caller's checksum is of the cover's bytes. Left in place, it would have the keys
            // asked for under the cover's checksum instead of the inner file's.
            innerOptions.inputChecksum.reset();
            // A service of its own, with its own failure fields, on the same working folder, so
            // its opened copy lands where this one's would.
            DecryptService nested(workingFolder_, innerPath, userEmail_, innerOptions);
            auto opening = nested.decryptFile(open.progress, viewAsEmail, wrapperPeelDepth + 1);
            const QString result = co_await std::move(opening);
            setFailure(nested.error_, nested.reason_, nested.statusCode_);
            docxRestoreCount_ = nested.docxRestoreCount_;
            withheld_ = nested.withheld_;
            co_return result;
        }
    }

    auto opening = openSealed(open);
    co_return co_await std::move(opening);
}

QCoro::Task<QString> DecryptService::openSealed(Open& open) {
    QString checksum;
    if (options_.inputChecksum) {
        checksum = *options_.inputChecksum;
    } else {
        auto hashing = calculateChecksumInBackground(open.sealedPath);
        checksum = co_await std::move(hashing);
    }
    auto asking = KeyRing::getDerivedKeys(checksum, userEmail_, false, open.viewAs);
    const KeyResult keys = co_await std::move(asking);
    log().d(QStringLiteral("Keys granted: %1").arg(keys.keys() ? keys.keys()->size() : 0));

    // A successful answer that brings no key list is treated as a refusal. An empty list is still
    // a grant and goes on.
    const bool granted = keys.isSuccess() && keys.keys().has_value();
    if (!granted) {
        // A refused redacted copy still goes on, with open.keys left empty, so it can be shown in
        // its redacted form. For other files the refusal ends the open here.
        auto testing = isRedactedCopy(open);
        if (!co_await std::move(testing)) {
            setFailure(keys.error(), keys.reason(), keys.statusCode());
            // Must follow setFailure, which clears this field.
            openableAt_ = keys.openableAt();
            log().e(QStringLiteral("The key request was refused: ") + keys.error().value_or(QString()));
            co_return QString();
        }
    } else {
        open.keys = *keys.keys();
    }

    // After a refusal the answer is already in the record, so this second call costs nothing.
    auto testing = isRedactedCopy(open);
    if (co_await std::move(testing)) {
        auto opening = openRedactedCopy(open);
        const std::optional<QString> opened = co_await std::move(opening);
        // When the copy could not be opened this way, the file goes on to the streamed opening
        // like any other.
        if (opened) {
            co_return *opened;
        }
    }

    auto streaming = openStreamed(open);
    if (!co_await std::move(streaming)) {
        co_return QString();
    }
    auto routing = routeOpened(open);
    co_return co_await std::move(routing);
}

QCoro::Task<bool> DecryptService::isRedactedCopy(Open& open) {
    if (!open.redactedCopy) {
        // Settled as false before trying: if reading or testing throws, the answer stays "no", the
        // work isn't repeated, and the dereference at the end stays valid.
        open.redactedCopy = false;
        try {
            if (looksLikePdf(open.sealedName, open.sealedPath) &&
                QFileInfo(open.sealedPath).size() <= options_.pdfReadCap) {
                // Empty when the cover check didn't read the file; otherwise its bytes are used
                // again.
                if (open.pdfBytes.isEmpty()) {
                    auto reading = runInBackground([path = open.sealedPath, cap = options_.pdfReadCap] { return readFile(path, cap); });
                    open.pdfBytes = co_await std::move(reading);
                }
                auto testing = PdfAttachmentUtils::pdfBytesHaveTresselAttachmentInBackground(open.pdfBytes);
                open.redactedCopy = co_await std::move(testing);
            }
        } catch (const std::exception& error) {
            log().w(QStringLiteral("Could not test for a redacted copy"), error);
        }
    }
    co_return *open.redactedCopy;
}

QCoro::Task<std::optional<QString>> DecryptService::openRedactedCopy(Open& open) {
    try {
        auto unbaking = PdfRedactionService::unbakePdfRedaction(open.keys, open.pdfBytes);
        const PdfRedactionOpenResult result = co_await std::move(unbaking);
        // Without keys the result is named as redacted whatever the helper reports.
        const bool unredacted = !open.keys.isEmpty() && result.originalRecovered;
        // The name shows the outcome: "plan.vovi.pdf" is written as "plan.pdf" when the original
        // was recovered and stays "plan.vovi.pdf" when it is still redacted.
        const QString name = withoutFinalExtension(open.stem) + open.suffix +
                             (unredacted ? QStringLiteral(".pdf") : QStringLiteral(".vovi.pdf"));
        const QString opened = QDir(*workingFolder_).filePath(QString::fromLatin1(folder::kOpened));
        // The background task gets its own copies of the values. The file is made read-only last,
        // once its contents are written.
        auto writing = runInBackground([opened, name, bytes = result.bytes] {
            if (!QDir().mkpath(opened)) {
                throw std::runtime_error("Could not create the opened folder");
            }
            const QString target = availableFilePath(opened, name);
            writeWholeFile(target, bytes);
            setFileReadOnly(target);
            return target;
        });
        const QString written = co_await std::move(writing);
        co_return written;
    } catch (const std::exception& error) {
        // Not recorded as the open's failure, since the caller still has the streamed opening to
        // try.
        log().e(QStringLiteral("Could not open the redacted copy"), error);
    }
    co_return std::nullopt;
}

QCoro::Task<bool> DecryptService::openStreamed(Open& open) {
    // Lies in the scratch folder's zip part, so it is removed with that folder even where no
    // explicit delete is reached.
    open.tempOutput = QDir(open.zip).filePath(QStringLiteral("temp_decrypt_") +
                                                QString::number(QDateTime::currentMSecsSinceEpoch()));
    const qint64 length = QFileInfo(open.sealedPath).size();
    WorkerMessage request{{"input", open.sealedPath.toStdString()}, {"output", open.tempOutput.toStdString()}};
    // Plain pointers serve here because this coroutine, and the open it belongs to, stay suspended
    // in the await below while the worker runs.
    const Open* state = &open;
    DecryptService* self = this;
    WorkerMessageHandler onMessage = [state, self, length](const WorkerMessage& message) {
        // An error message doesn't end the opening. It is kept in error_, where it supplies the
        // wording if the whole run fails, and is cleared if a later key succeeds.
        if (message.is_object() && message.contains("error") && message["error"].is_string()) {
            self->setFailure(QString::fromStdString(message["error"].get<std::string>()),
                             QStringLiteral("Decryption error"), 200);
            return;
        }
        // Progress is a share of the sealed length, so an empty or unreadable size would mean
        // dividing by zero.
        if (length <= 0) {
            return;
        }
        if (message.is_object() && message.contains("progress") && message["progress"].is_number()) {
            const double read = message["progress"].get<double>();
            const int index = message.contains("attemptIndex") && message["attemptIndex"].is_number_integer()
                                  ? message["attemptIndex"].get<int>()
                                  : 0;
            int total = message.contains("totalAttempts") && message["totalAttempts"].is_number_integer()
                            ? message["totalAttempts"].get<int>()
                            : 1;
            total = std::clamp(total, 1, 1000);
            const double fraction = std::clamp(read / double(length), 0.0, 1.0);
            // Each attempt gets an equal slice of the first 95 percent. Halfway through the second
            // of two keys, index 1 and fraction 0.5 give 1.5 * 0.95 / 2 = 0.7125. The total is
            // held to at least 1 above, so the division is defined.
            state->report(std::clamp((index + fraction) * 0.95 / total, 0.0, 0.95));
        } else if (message.is_number_integer()) {
            // A bare number is a count of bytes read with no attempt named, and is scaled over the
            // whole 95 percent.
            state->report(std::clamp(std::clamp(message.get<double>() / double(length), 0.0, 1.0) * 0.95, 0.0, 0.95));
        }
    };
    WorkerMessage result;
    try {
        auto running = runGuardedIsolate(decryptStreamTaskWith(open.keys), std::move(request), std::move(onMessage),
                                         options_.workerOptions);
        result = co_await std::move(running);
    } catch (const WorkerTimeoutException&) {
        setFailure(QStringLiteral("Decryption timed out"), QStringLiteral("Decryption did not complete in time"), 200);
        removeQuietly(open.tempOutput);
        co_return false;
    } catch (const IsolateWorkerException& failure) {
        // An error the worker sent before it broke off says more than the generic text, so it is
        // preferred, with the exception's message as the reason.
        setFailure(error_.value_or(QStringLiteral("Decryption failed in background worker")), failure.message(), 200);
        removeQuietly(open.tempOutput);
        co_return false;
    }
    // The last step up to 1.0 is reported once the worker has ended, before its result is looked
    // at, so full progress doesn't mean the file opened.
    open.report(1.0);
    // Only an explicit true counts; a missing or mistyped "ok" is a failure.
    if (!(result.contains("ok") && result["ok"].is_boolean() && result["ok"].get<bool>())) {
        const auto [error, reason] = whyNotOpened(open.sealedName, open.keys, result, error_);
        setFailure(error, reason, 200);
        removeQuietly(open.tempOutput);
        co_return false;
    }
    // Clears what failed attempts left: when the second key opens the file, the first one's error
    // must not remain beside a good result.
    setFailure(std::nullopt, std::nullopt, std::nullopt);
    // The position in open.keys of the key that opened the file, or -1 when the worker names none.
    const std::int64_t keyIndex = result.contains("keyIndex") && result["keyIndex"].is_number_integer()
                                      ? result["keyIndex"].get<std::int64_t>()
                                      : -1;
    // The package's own key is not one of its members' keys.
    open.memberKeys = memberKeysOf(open.keys, qsizetype(keyIndex));
    co_return true;
}

QCoro::Task<QString> DecryptService::routeOpened(Open& open) {
    try {
        const QByteArray head = headOf(open.tempOutput, 8);
        // Decided by content, not by the file's name. An unreadable file has an empty head and so
        // is neither ZIP nor PDF here.
        const bool isZip = head.size() >= 2 && head.startsWith("PK");
        const bool isPdf = head.size() >= 4 && head.startsWith("%PDF");
        // A sealed PDF can itself hold a redacted copy. One over the cap isn't tested and is
        // routed as an ordinary PDF.
        if (isPdf && QFileInfo(open.tempOutput).size() <= options_.pdfReadCap) {
            auto reading = runInBackground([path = open.tempOutput, cap = options_.pdfReadCap] { return readFile(path, cap); });
            const QByteArray bytes = co_await std::move(reading);
            auto testing = PdfAttachmentUtils::pdfBytesHaveTresselAttachmentInBackground(bytes);
            if (co_await std::move(testing)) {
                // Starts as the bytes unchanged, so when the keys can't restore the copy the user
                // still gets it, redacted, and the open succeeds.
                QByteArray out = bytes;
                try {
                    auto unbaking = PdfRedactionService::unbakePdfRedaction(open.keys, bytes);
                    out = (co_await std::move(unbaking)).bytes;
                } catch (const std::exception& error) {
                    log().w(QStringLiteral("Could not open the redacted copy inside; keeping it redacted"), error);
                }
                const QString opened = QDir(*workingFolder_).filePath(QString::fromLatin1(folder::kOpened));
                QDir().mkpath(opened);
                // For "plan.pdf.vovi" the stem is "plan.pdf", so the copy is named "plan.pdf",
                // with any preview suffix before the extension.
                const QString target = availableFilePath(opened, withoutFinalExtension(open.stem) + open.suffix + ".pdf");
                writeWholeFile(target, out);
                setFileReadOnly(target);
                removeQuietly(open.tempOutput);
                co_return target;
            }
        }
        auto routing = routeDecryptedContent(open, isZip);
        const QString routed = co_await std::move(routing);
        // Only after the routing has finished, as the opener's content points at this file.
        removeQuietly(open.tempOutput);
        co_return routed;
    } catch (...) {
        // The handler is an ordinary function that rethrows the exception to sort it by type. It
        // records the failure, and the shared end below then deletes the temporary file and
        // returns the empty path.
        handleDecryptFailure(std::current_exception(), open);
    }
    removeQuietly(open.tempOutput);
    co_return QString();
}

void DecryptService::handleDecryptFailure(const std::exception_ptr& failure, const Open& open) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        // The opener's own words for its own errors.
        if (open.opener) {
            // The opener is set only once routing has picked one, so an error before that, such as
            // a failed read, goes straight to the general cases. The same happens when the opener
            // has no words for the error.
            if (std::optional<OpenFailure> described = open.opener->describe(error)) {
                setFailure(described->error, described->reason, described->status);
                return;
            }
        }
        // Tested before the catch-all, so a full disk is logged as a warning and doesn't reach the
        // crash reporter.
        if (shared::isOutOfSpace(error)) {
            log().w(QStringLiteral("The disk is full"), error);
            setFailure(QString::fromUtf8(error.what()), kDiskFull, 200);
            return;
        }
        log().e(QStringLiteral("Unexpected error during decryption"), error);
        reportToCrashReporter(QStringLiteral("decryptFile"), error);
        // No reason and no status are set, so formattedError shows this text alone.
        setFailure(QStringLiteral("Unexpected error during decryption: ") + QString::fromUtf8(error.what()), std::nullopt,
                   std::nullopt);
    }
}

}  // namespace tressel
