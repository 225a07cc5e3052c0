#pragma once

// Seals one chosen file end to end: working folder, key set, layers and
// permissions validated by the server, the seal (streamed whole file, or
// selected parts through the layered engines), checksum, registration and
// its confirmation, the plaintext copy in "raw", and finally the cover.
// Progress is a fraction that only rises, reported on the interface thread.
#include "api/exchanged_models.h"
#include "api/layer_names.h"
#include "api/permission_entry.h"
#include "pdf/pdf_redact_tool.h"
#include "sealing/guarded_worker.h"
#include "sealing/key_set.h"
#include "sealing/sealing_tasks.h"
#include "sealing/text_redaction.h"
#include "services/duzi_cover_step.h"
#include "services/layered_tasks.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <stdexcept>

namespace tressel {

class FilePickerService;

// An argument that does not fit the service (which argument, and its value).
class DuziArgumentError : public std::invalid_argument {
public:
    DuziArgumentError(QString name, QString message, QString invalidValue);
    const QString& name() const { return name_; }
    const QString& invalidValue() const { return invalidValue_; }

private:
    QString name_;
    QString invalidValue_;
};

// A seal whose registration got no answer, and whose server could not be
// asked since whether it holds it: the document may be registered, so the
// sealed file is kept, at `keptPath` (under its finished name in "baked"
// when it could take it), and sealing the input again could register a
// second document. what() is the registration's failure.
class RegistrationUnknownException : public std::runtime_error {
public:
    RegistrationUnknownException(QString keptPath, const std::string& cause);
    const QString& keptPath() const { return keptPath_; }

private:
    QString keptPath_;
};

// Seals a Word document with its marked sections (bytes, key set, original
// file name, sections), writes the sealed layered package to the path given
// (nothing stands there on a refusal) and gives the sealed file's checksum;
// the last is the document as the plan before it read it, if any, which it
// takes instead of reading the bytes again.
using WordLayeredTask = std::function<QCoro::Task<QString>(QByteArray, KeySet, QString, QList<TextRedaction>, QString,
                                                           std::unique_ptr<PreparedDocument>)>;

struct DuziServiceOptions {
    qint64 coverSizeCap = DuziCoverStep::kDefaultSizeCap;
    // Whether the PDF helper is present (the cover step); the tool's own check when empty.
    std::function<bool()> helperProbe;
    PdfRedactTool tool;
    // The Word layered-duzi task; the application's own when empty.
    WordLayeredTask wordTask;
    // The guarded worker of the whole-file seal (time-out, timers) and its
    // task; the streamed seal when empty.
    GuardedWorkerOptions workerOptions;
    KeyedWorkerEntry wholeFileEntry;
    // The folder dialog shown while no working folder is usable.
    FilePickerService* picker = nullptr;
    // Where layered PDF and deck duzis make their scratch folders; the
    // application-support folder when empty.
    QString scratchParent;
};

class DuziService {
public:
    using Progress = std::function<void(double)>;

    DuziService(std::optional<QString> workingFolder, QString inputPath, QString originator,
                DuziServiceOptions options = {});

    // Seals the input and gives the path of the final output in "baked".
    // `ttl` is "*" (never expires) or whole seconds; `serveAfter` a local
    // ISO-8601 date-time. Failures are exceptions whose text is shown to
    // the user; engine refusals keep their types (DocxDuziException,
    // PdfRedactToolException, …), a failed custom cover is an
    // IngredientsComposeException.
    QCoro::Task<QString> duziFile(QString defaultOpeners, QStringList selectedFields, OrderedTextMap fieldPermissions,
                                  QString ttl, std::optional<QString> serveAfter, CoverChoice cover,
                                  QString displayName, Progress progress,
                                  std::optional<QList<PermissionEntry>> permissionEntries = std::nullopt,
                                  std::optional<QList<TextRedaction>> textRedactions = std::nullopt,
                                  std::optional<QByteArray> preReadContent = std::nullopt,
                                  std::shared_ptr<PreparedDocumentSlot> preparedDocument = nullptr);

    // A duzi from the layered editor. The request must name this service's
    // file (DuziArgumentError otherwise).
    QCoro::Task<QString> duziLayered(LayeredDuziRequest request, CoverChoice cover, QString displayName,
                                     Progress progress, std::optional<QString> serveAfter);

    // After a duzi: why the plain sealed file was kept instead of a cover.
    const std::optional<QString>& wrapperNotice() const { return wrapperNotice_; }

    const std::optional<QString>& workingFolder() const { return workingFolder_; }
    const QString& inputPath() const { return inputPath_; }

    // The Word guards.
    static void requireDocxLayeredInputs(const std::optional<QByteArray>& preReadContent,
                                         const std::optional<QList<TextRedaction>>& textRedactions);
    static void docxSpanOnlyRefusal(const QString& type, bool hasSelectedFields, bool hasTextRedactions);

    // The longest expiry a duzi takes: 100 years, in seconds.
    static constexpr qint64 kMaxTtlSeconds = 3155760000;

    // The input's type: its lower-case extension, cleaned ("Report.PDF" → "pdf").
    static QString fileTypeOf(const QString& path);

private:
    struct Run;
    // `preReadContent` is taken: a Word document's bytes go to its seal,
    // which writes the sealed package itself, and are not held here; so does
    // what `preparedDocument` holds.
    QCoro::Task<QString> sealFields(Run& run, const QStringList& selectedFields,
                                    const std::optional<QList<TextRedaction>>& textRedactions,
                                    std::optional<QByteArray> preReadContent,
                                    std::shared_ptr<PreparedDocumentSlot> preparedDocument);
    QCoro::Task<QString> sealWholeFile(Run& run);
    QCoro::Task<void> registerDocument(Run& run);
    QCoro::Task<void> keepPlaintextCopy();

    std::optional<QString> workingFolder_;
    QString inputPath_;
    QString originator_;
    DuziServiceOptions options_;
    std::optional<QString> wrapperNotice_;
};

}  // namespace tressel
