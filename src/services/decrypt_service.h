#pragma once

// Opens one sealed file for the signed-in user and leaves a readable,
// read-only copy in "opened" of the working folder: a file from elsewhere is
// first copied into "received", a cover PDF is peeled (one level), the keys
// granted to the user are asked for, a redacted-copy PDF is answered without
// opening anything, and otherwise the file is opened in the guarded worker,
// trying each key in the server's order. The opened bytes are then routed:
// layered packages to their engines, field-level values restored, other
// files copied. Everything the server does not grant stays closed.
#include "pdf/pdf_redact_tool.h"
#include "pdf/redacted_copy_limits.h"
#include "sealing/guarded_worker.h"
#include "sealing/selection_coverage.h"
#include "word/layered/word_decrypter.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace tressel {

class FilePickerService;

// The name under which a cover's attachment is opened: the sender's name
// when it is one safe file name ending ".vovi" (last path component, control
// characters dropped, never "", "." or "..", at most 255 bytes), otherwise
// the cover's own name without ".pdf", ending ".vovi".
QString coverAttachmentName(const QString& attachmentName, const QString& coverPath);

enum class FieldRestorePass { Streamed, InMemory };

// Restores the sealed field values of an opened CSV, JSON or text file in
// place (escaped for the type). Streamed: the streamed pass, and the whole
// text in memory when it fails; InMemory: the in-memory pass alone. Gives
// the pass that restored the file. Runs on the calling thread.
// `withheldValues`, when given, receives how many values no key opened.
// `keys` are the members' keys (sealing/sealed_package.h): a value whose key
// is held and which that key does not open is damage, and the file is
// refused with SealedMembersDamaged naming it (nothing restored is left).
FieldRestorePass restoreFieldValues(const QString& path, const QStringList& keys, const QString& type,
                                    FieldRestorePass pass = FieldRestorePass::Streamed,
                                    qint64* withheldValues = nullptr);

struct DecryptServiceOptions {
    // The guarded worker of the streamed opening (time-out, timers).
    GuardedWorkerOptions workerOptions;
    // The folder dialog shown while no working folder is usable.
    FilePickerService* picker = nullptr;
    PdfRedactTool tool;
    // A file that looks like a PDF is read whole (cover peel, redacted-copy
    // test) only up to this size; a larger one is neither. The largest
    // redacted copy the helper writes, so every copy opens.
    qint64 pdfReadCap = redacted_copy::kMaxCopyBytes;  // 640 MiB
    // Where each open makes its scratch folder; the application-support
    // folder when empty.
    QString scratchParent;
    // Where cover PDFs are peeled; the system's temporary folder when empty.
    QString temporaryFolder;
    // The SHA-256 of the input file's bytes when the caller has just taken
    // it: the key request uses it instead of reading the file once more.
    // A cover's inner file is always hashed.
    std::optional<QString> inputChecksum;
};

class DecryptService {
public:
    using Progress = std::function<void(double)>;

    DecryptService(std::optional<QString> workingFolder, QString inputPath, QString userEmail,
                   DecryptServiceOptions options = {});

    // The path of the opened copy, or "" when the open failed (then the
    // failure fields say why). `viewAsEmail` is the recipient whose view an
    // owner previews. Only folder preparation, the copy into "received",
    // the checksum and the key request can throw.
    QCoro::Task<QString> decryptFile(Progress progress, std::optional<QString> viewAsEmail = std::nullopt,
                                     int wrapperPeelDepth = 0);

    const QString& inputPath() const { return inputPath_; }
    const QString& userEmail() const { return userEmail_; }
    const std::optional<QString>& workingFolder() const { return workingFolder_; }
    const std::optional<QString>& error() const { return error_; }
    const std::optional<QString>& reason() const { return reason_; }
    const std::optional<int>& statusCode() const { return statusCode_; }
    // A refusal because the serve-after time has not come: that time.
    const std::optional<QDateTime>& openableAt() const { return openableAt_; }
    // Restored and total sections of the last Word open.
    const std::optional<DocxRestoreCount>& docxRestoreCount() const { return docxRestoreCount_; }
    // The sealed parts the last open left out for want of their keys (pages,
    // slides, columns, fields, sections); nothing when it left none out.
    const std::optional<WithheldParts>& withheld() const { return withheld_; }

    // The failure for display.
    QString formattedError() const;

    // "_as_" and the address made safe for a file name; "" for none.
    static QString previewSuffix(const std::optional<QString>& viewAsEmail);

private:
    struct Open;
    QCoro::Task<QString> openSealed(Open& open);
    // The steps of openSealed. Whether the file is a redacted copy (worked
    // out once per open, with the bytes it read).
    QCoro::Task<bool> isRedactedCopy(Open& open);
    // A redacted copy answered with the keys held; none when it could not be.
    QCoro::Task<std::optional<QString>> openRedactedCopy(Open& open);
    // The streamed opening in the guarded worker; false (the failure set)
    // when it did not open.
    QCoro::Task<bool> openStreamed(Open& open);
    // The opened bytes routed to where they go; "" (the failure set) when
    // that failed.
    QCoro::Task<QString> routeOpened(Open& open);
    QCoro::Task<QString> routeDecryptedContent(Open& open, bool isZip);
    void handleDecryptFailure(const std::exception_ptr& failure, const Open& open);
    void setFailure(std::optional<QString> error, std::optional<QString> reason, std::optional<int> status);

    std::optional<QString> workingFolder_;
    QString inputPath_;
    QString userEmail_;
    DecryptServiceOptions options_;
    std::optional<QString> error_;
    std::optional<QString> reason_;
    std::optional<int> statusCode_;
    std::optional<QDateTime> openableAt_;
    std::optional<DocxRestoreCount> docxRestoreCount_;
    std::optional<WithheldParts> withheld_;
    // Keeps `withheld` as what the open left out, when it left out anything.
    void setWithheld(WithheldParts withheld);
};

}  // namespace tressel
