#include "services/duzi_service.h"

#include "api/key_ring.h"
#include "api/tressel_api_client.h"
#include "excel/xlsx_workbook.h"
#include "foundation/env_config.h"
#include "foundation/file_helpers.h"
#include "foundation/leftover_names.h"
#include "foundation/log_service.h"
#include "foundation/name_helpers.h"
#include "foundation/preferences.h"
#include "foundation/save_file.h"
#include "foundation/working_folder.h"
#include "sealing/sealing_tasks.h"
#include "services/working_folder_gate.h"
#include "word/docx_duzi_exception.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

namespace tressel {

namespace {

using Json = nlohmann::ordered_json;

const QString kDocx = QStringLiteral("docx");

// Whole seconds as text, or "*" for a document that never expires (0 on the
// wire, which the server reads as never).
qint64 parseTtl(const QString& ttl) {
    const QString text = ttl.trimmed();
    if (text == QLatin1String("*")) {
        return 0;
    }
    bool ok = false;
    const qint64 seconds = text.toLongLong(&ok);
    const bool digitsOnly = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
        return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
    if (!digitsOnly) {
        throw std::invalid_argument(
            QStringLiteral("The expiry \"%1\" is not a number of seconds or \"*\"").arg(ttl).toStdString());
    }
    if (!ok || seconds > DuziService::kMaxTtlSeconds) {
        throw std::invalid_argument(QStringLiteral("The expiry of %1 seconds is out of range: at most 100 years "
                                                   "(%2 seconds), or \"*\" for never")
                                        .arg(text.left(40))
                                        .arg(DuziService::kMaxTtlSeconds)
                                        .toStdString());
    }
    return seconds;
}

// A local ISO-8601 date-time (or one with its own offset) as the same
// instant in UTC, ending in "Z".
QString openableDateOf(const QString& serveAfter) {
    QDateTime when = QDateTime::fromString(serveAfter.trimmed(), Qt::ISODateWithMs);
    if (!when.isValid()) {
        when = QDateTime::fromString(serveAfter.trimmed(), Qt::ISODate);
    }
    if (!when.isValid()) {
        throw std::invalid_argument(
            QStringLiteral("The serve-after date \"%1\" is not a valid date and time").arg(serveAfter).toStdString());
    }
    return when.toUTC().toString(Qt::ISODateWithMs);
}

QString withoutFinalVovi(const QString& path) {
    return hasExactSealedEnding(path) ? path.left(path.size() - kSealedFileSuffix.size()) : path;
}

// The hidden folder a seal writes in until it is registered, named by the
// sealing process (`foundation/leftover_names.h`) so that the next seal
// knows an abandoned one.
const char kSealingFolderPrefix[] = ".sealing-";
// Put in a sealing folder whose seal is registered but could not take its
// finished name: the only sealed copy, never swept.
const char kRegisteredMark[] = ".registered";

// Removes from "baked" what seals killed before they finished left there:
// their sealing folders and the files aside of outputs.
int removeAbandonedSeals(const QString& baked) {
    const auto registered = [](const QString& folder) {
        struct stat info {};
        return ::lstat(QFile::encodeName(QDir(folder).filePath(QString::fromLatin1(kRegisteredMark))).constData(),
                       &info) == 0;
    };
    const int folders = removeAbandonedEntries(baked, leftoverPattern(QString::fromLatin1(kSealingFolderPrefix)), true,
                                               std::chrono::system_clock::now(), registered);
    return folders + SaveFile::removeLeftoversIn(baked);
}

// Where a seal that is (or may be) registered keeps its sealed file, and
// why it could not take its finished name.
struct KeptSeal {
    QString path;
    std::error_code moved;
};

// Gives the sealed file its finished name; when it cannot take it, the file
// (the only sealed copy) stays where it is, and the mark keeps the next seal
// from sweeping it.
KeptSeal keepSealedFile(QTemporaryDir& aside, const QString& outputPath, const QString& finishedPath) {
    KeptSeal kept{finishedPath, {}};
    std::filesystem::rename(outputPath.toStdString(), finishedPath.toStdString(), kept.moved);
    if (!kept.moved) {
        return kept;
    }
    kept.path = outputPath;
    aside.setAutoRemove(false);
    try {
        writeWholeFile(aside.filePath(QString::fromLatin1(kRegisteredMark)), QByteArray());
    } catch (const std::exception& error) {
        log().w(QStringLiteral("Could not mark the registered seal as kept"), error);
    }
    return kept;
}

}  // namespace

RegistrationUnknownException::RegistrationUnknownException(QString keptPath, const std::string& cause)
    : std::runtime_error(cause), keptPath_(std::move(keptPath)) {}

DuziArgumentError::DuziArgumentError(QString name, QString message, QString invalidValue)
    : std::invalid_argument(message.toStdString()), name_(std::move(name)), invalidValue_(std::move(invalidValue)) {}

struct DuziService::Run {
    Progress callback;
    double last = 0.0;
    QString type;
    QString displayName;
    qint64 ttl = 0;
    std::optional<QString> openableDate;
    KeySet keys;
    Json permissions = Json::array();
    Json layers = Json::array();
    QString outputPath;
    QString checksum;
    QElapsedTimer sealTimer;

    // Passes the value on only when it is above the last one passed.
    void report(double value) {
        value = std::clamp(value, 0.0, 1.0);
        if (value > last) {
            last = value;
            if (callback) {
                callback(value);
            }
        }
    }
};

DuziService::DuziService(std::optional<QString> workingFolder, QString inputPath, QString originator,
                         DuziServiceOptions options)
    : workingFolder_(std::move(workingFolder)),
      inputPath_(std::move(inputPath)),
      originator_(std::move(originator)),
      options_(std::move(options)) {
    if (!options_.wordTask) {
        options_.wordTask = duziLayeredDocxToFileInBackground;
    }
    if (!options_.wholeFileEntry) {
        options_.wholeFileEntry = isolateDuziStreamWithProgress;
    }
}

QString DuziService::fileTypeOf(const QString& path) {
    return cleanFileExtension(QFileInfo(path).suffix().toLower());
}

void DuziService::docxSpanOnlyRefusal(const QString& type, bool hasSelectedFields, bool hasTextRedactions) {
    if (type == kDocx && !hasSelectedFields && hasTextRedactions) {
        throw DocxDuziException(docx::selectionUnsupportedForType,
                                QStringLiteral("This document could not be encrypted"),
                                {QStringLiteral("redaction selections were made, but this build cannot layer a Word "
                                                "document yet — refusing rather than encrypting the file with the "
                                                "selections ignored")});
    }
}

void DuziService::requireDocxLayeredInputs(const std::optional<QByteArray>& preReadContent,
                                           const std::optional<QList<TextRedaction>>& textRedactions) {
    if (!textRedactions || textRedactions->isEmpty()) {
        throw std::invalid_argument("A layered Word duzi needs the selected sections from LayeredDuziView");
    }
    if (!preReadContent) {
        throw std::invalid_argument(
            "A layered Word duzi needs the document bytes the selections were made against, not a fresh read of "
            "the file");
    }
}

QCoro::Task<QString> DuziService::duziFile(QString defaultOpeners, QStringList selectedFields,
                                           OrderedTextMap fieldPermissions, QString ttl,
                                           std::optional<QString> serveAfter, CoverChoice cover, QString displayName,
                                           Progress progress, std::optional<QList<PermissionEntry>> permissionEntries,
                                           std::optional<QList<TextRedaction>> textRedactions,
                                           std::optional<QByteArray> preReadContent,
                                           std::shared_ptr<PreparedDocumentSlot> preparedDocument) {
    wrapperNotice_.reset();
    Run run;
    run.callback = std::move(progress);
    run.type = fileTypeOf(inputPath_);
    const bool fieldLevel = !selectedFields.isEmpty();

    // Guards, before any server call and any progress: a named pipe, a
    // socket, a device or a folder is never read.
    if (isNonRegularFile(inputPath_)) {
        throw std::runtime_error(notRegularFileText(QFileInfo(inputPath_).fileName()).toStdString());
    }
    docxSpanOnlyRefusal(run.type, fieldLevel, textRedactions && !textRedactions->isEmpty());
    if (run.type == kDocx && fieldLevel) {
        requireDocxLayeredInputs(preReadContent, textRedactions);
    }
    // What the server would take wrongly is refused before keys are made.
    run.displayName = displayName;
    run.ttl = parseTtl(ttl);
    if (serveAfter && !serveAfter->trimmed().isEmpty()) {
        run.openableDate = openableDateOf(*serveAfter);
    }

    // The working folder.
    auto folder = ensureWorkingFolder(options_.picker);
    workingFolder_ = co_await std::move(folder);
    run.report(0.05);

    // The key set.
    const QString fileName = QFileInfo(inputPath_).fileName();
    auto generating = KeyRing::generateKeys(fieldPermissions, fileName, true, permissionEntries);
    run.keys = co_await std::move(generating);
    run.report(0.15);

    // The layers and the permissions sent with them.
    OrderedTextMap layerGrants;
    for (const ChildKey& child : run.keys.child) {
        if (!selectedFields.contains(child.field) || child.path == QLatin1String("unknown")) {
            continue;
        }
        const QString keyPath = child.path.section(QLatin1Char(','), 0, 0);
        const auto own = std::find_if(fieldPermissions.begin(), fieldPermissions.end(),
                                      [&](const auto& entry) { return entry.first == child.field; });
        layerGrants.emplace_back(keyPath, own != fieldPermissions.end() ? own->second : defaultOpeners);
        run.layers.push_back(Json{{"field", child.field.toStdString()}, {"path", keyPath.toStdString()}});
    }
    run.permissions = buildLayeredPermissions(layerGrants, defaultOpeners, permissionEntries.value_or(QList<PermissionEntry>{}));
    run.report(0.25);

    // The server validates them.
    TresselApiClient* client = KeyRing::client();
    if (client == nullptr) {
        throw std::runtime_error("No server client is installed");
    }
    auto validating = client->validatePermissionsAndLayers(run.permissions, run.layers);
    const ApiResponse validation = co_await std::move(validating);
    run.report(0.35);
    if (validation.error) {
        throw std::runtime_error(("Validation failed: " + *validation.error).toStdString());
    }

    // The output's name in "baked".
    run.sealTimer.start();
    const QString baked = QDir(*workingFolder_).filePath(QString::fromLatin1(folder::kBaked));
    if (!QDir().mkpath(baked)) {
        throw std::runtime_error(("Could not create " + baked).toStdString());
    }
    auto sweeping = runInBackground([baked] { return removeAbandonedSeals(baked); });
    co_await std::move(sweeping);
    const QString base = QFileInfo(inputPath_).completeBaseName();
    QString name = EnvConfig::outputNamePrefix(base) + base;
    if (run.keys.documentId) {
        name += QLatin1Char('.') + QString::number(*run.keys.documentId);
    }
    name += QLatin1Char('.') + run.type + kSealedFileSuffix;
    const QString finishedPath = QDir(baked).filePath(name);
    // Until the server has confirmed the registration, the sealed file lives
    // in a hidden folder of its own in "baked": a seal that fails at any step
    // leaves nothing under a finished name (the folder goes with whatever
    // is in it), and one killed is swept by the next seal (by the system and
    // process id in the folder's name).
    QTemporaryDir aside(QDir(baked).filePath(QString::fromLatin1(kSealingFolderPrefix) + leftoverOwner() +
                                             QStringLiteral("XXXXXX")));
    if (!aside.isValid()) {
        throw std::runtime_error(("Could not create a folder in " + baked + ": " + aside.errorString()).toStdString());
    }
    run.outputPath = aside.filePath(name);

    // The seal: chosen parts through their engine, else the whole file streamed.
    if (fieldLevel) {
        auto sealing =
            sealFields(run, selectedFields, textRedactions, std::move(preReadContent), std::move(preparedDocument));
        run.checksum = co_await std::move(sealing);
        run.report(0.85);
        run.report(0.90);
    } else {
        auto sealing = sealWholeFile(run);
        run.checksum = co_await std::move(sealing);
        run.report(0.95);
    }

    // Registration and its confirmation; then the sealed file takes its
    // finished name. A registration whose outcome is unknown keeps its
    // sealed file as well: the document may be registered.
    auto registering = registerDocument(run);
    try {
        co_await std::move(registering);
    } catch (const RegistrationUnknownException& unknown) {
        const KeptSeal kept = keepSealedFile(aside, run.outputPath, finishedPath);
        throw RegistrationUnknownException(kept.path, unknown.what());
    }
    const KeptSeal kept = keepSealedFile(aside, run.outputPath, finishedPath);
    if (kept.moved) {
        throw std::runtime_error(QStringLiteral("The sealed file is registered but could not be moved into place "
                                                "(%1); it is kept as %2")
                                     .arg(QString::fromStdString(kept.moved.message()), kept.path)
                                     .toStdString());
    }
    run.outputPath = finishedPath;
    run.report(1.0);

    // The plaintext copy in "raw".
    auto copying = keepPlaintextCopy();
    co_await std::move(copying);

    // The cover.
    DuziCoverStep step(fileName, DuziCoverOptions{options_.coverSizeCap, options_.helperProbe, options_.tool});
    std::optional<QString> finalPath;
    try {
        auto finishing = step.finish(run.outputPath, cover, run.checksum);
        finalPath = co_await std::move(finishing);
    } catch (...) {
        wrapperNotice_ = step.wrapperNotice();
        throw;
    }
    wrapperNotice_ = step.wrapperNotice();
    co_return *finalPath;
}

QCoro::Task<QString> DuziService::sealFields(Run& run, const QStringList& selectedFields,
                                             const std::optional<QList<TextRedaction>>& textRedactions,
                                             std::optional<QByteArray> preReadContent,
                                             std::shared_ptr<PreparedDocumentSlot> preparedDocument) {
    run.report(0.40);
    const QString fileName = QFileInfo(inputPath_).fileName();
    if (run.type == kDocx) {
        // The document's seal writes its sealed package to the output itself
        // (its checksum taken as it is written), and the bytes the selections
        // were made against go to it, with the document as the plan read
        // them when this is the first seal of the request: the service holds
        // none of them.
        std::unique_ptr<PreparedDocument> read = preparedDocument ? preparedDocument->take() : nullptr;
        preparedDocument.reset();
        auto task = options_.wordTask(std::move(*preReadContent), run.keys, fileName, *textRedactions,
                                      run.outputPath, std::move(read));
        preReadContent.reset();
        co_return co_await std::move(task);
    }
    QByteArray bytes;
    if (preReadContent) {
        bytes = std::move(*preReadContent);
        preReadContent.reset();
    } else {
        // A workbook is read as the Excel engine reads one: bounded while read.
        auto reading = runInBackground([path = inputPath_, workbook = run.type == QLatin1String("xlsx")] {
            return workbook ? readXlsxWorkbookFile(path) : readFile(path);
        });
        bytes = co_await std::move(reading);
    }
    if (run.type == QLatin1String("pptx")) {
        // The deck's seal writes its sealed package to the output itself: the
        // deck is the one large thing held.
        auto task = duziLayeredPptxToFileInBackground(std::move(bytes), run.keys, selectedFields, run.outputPath,
                                                      LayeredDocumentOptions{options_.tool, options_.scratchParent});
        co_await std::move(task);
        auto checksum = calculateChecksumInBackground(run.outputPath);
        co_return co_await std::move(checksum);
    }
    QByteArray sealed;
    if (run.type == QLatin1String("pdf")) {
        auto task = duziLayeredDocumentInBackground(std::move(bytes), run.type, run.keys, selectedFields,
                                                    LayeredDocumentOptions{options_.tool, options_.scratchParent});
        sealed = co_await std::move(task);
    } else if (run.type == QLatin1String("xlsx")) {
        auto task = duziLayeredXlsxInBackground(std::move(bytes), run.keys, fileName, selectedFields);
        sealed = co_await std::move(task);
    } else if (run.type == QLatin1String("txt")) {
        if (!textRedactions || textRedactions->isEmpty()) {
            throw std::invalid_argument("Text redaction encryption requires TextRedaction objects from LayeredDuziView");
        }
        auto decoding = QString::fromUtf8(bytes);
        auto task = duziTextRedactionsInBackground(run.keys, std::move(decoding), *textRedactions);
        sealed = co_await std::move(task);
    } else {
        auto task = duziStructuredDataInBackground(std::move(bytes), run.type, run.keys, selectedFields);
        sealed = co_await std::move(task);
    }
    auto writing = runInBackground([sealed = std::move(sealed), path = run.outputPath] {
        writeFileThroughPartial(path, sealed);
        return true;
    });
    co_await std::move(writing);
    auto checksum = calculateChecksumInBackground(run.outputPath);
    co_return co_await std::move(checksum);
}

QCoro::Task<QString> DuziService::sealWholeFile(Run& run) {
    const QFileInfo input(inputPath_);
    if (!input.exists()) {
        throw std::runtime_error(("Input file does not exist: " + inputPath_).toStdString());
    }
    const qint64 size = input.size();
    run.report(0.40);
    WorkerMessage request{{"input", inputPath_.toStdString()},
                          {"output", withoutFinalVovi(run.outputPath).toStdString()}};
    Run* state = &run;
    WorkerMessageHandler onMessage = [state, size](const WorkerMessage& message) {
        if (message.is_number_integer() && size > 0) {
            const double done = std::clamp(double(message.get<qint64>()) / double(size), 0.0, 1.0);
            state->report(0.40 + 0.55 * done);
        }
    };
    WorkerMessage result;
    try {
        auto sealing = runGuardedIsolate(duziStreamTaskWith(run.keys.greatGrandchild.duziKey, options_.wholeFileEntry),
                                         std::move(request), std::move(onMessage), options_.workerOptions);
        result = co_await std::move(sealing);
    } catch (const WorkerTimeoutException&) {
        throw std::runtime_error("Encryption timed out - the background worker did not complete in time.");
    } catch (const IsolateWorkerException& failure) {
        throw std::runtime_error(("Encryption failed: " + failure.message()).toStdString());
    }
    if (result.contains("error")) {
        const Json& error = result["error"];
        const std::string text = error.is_string() ? error.get<std::string>() : error.dump();
        throw std::runtime_error("Encryption failed in isolate: " + text);
    }
    if (!result.contains("checksum") || !result["checksum"].is_string()) {
        throw std::runtime_error(
            "Encryption completed but no checksum returned. This may indicate a file access permission issue.");
    }
    co_return QString::fromStdString(result["checksum"].get<std::string>());
}

QCoro::Task<void> DuziService::registerDocument(Run& run) {
    DocumentRegistration registration;
    registration.originator = originator_;
    registration.checksum = run.checksum;
    registration.masterPublicKey = run.keys.master.publicKey;
    registration.masterPrivateKey = run.keys.master.privateKey;
    registration.filename = QFileInfo(inputPath_).fileName();
    registration.filetitle = run.displayName.isEmpty() ? registration.filename : run.displayName;
    registration.ttl = run.ttl;
    registration.permissions = run.permissions;
    registration.layers = run.layers;
    registration.fileType = run.type;
    registration.fileSize = QFileInfo(inputPath_).size();
    registration.encryptionTimeMs = run.sealTimer.elapsed();
    registration.openableDate = run.openableDate;
    registration.documentId = run.keys.documentId;

    TresselApiClient* client = KeyRing::client();
    auto registering = client->registerDocument(std::move(registration));
    const ApiResponse answer = co_await std::move(registering);
    if (answer.error && answer.outcomeUnknown) {
        throw RegistrationUnknownException(QString(), answer.error->toStdString());
    }
    if (answer.error) {
        throw std::runtime_error(answer.error->toStdString());
    }
    // The check that the server holds it: a check that gets no answer
    // leaves a registration that was acknowledged unknown, never undone (its
    // sealed file is kept, and no retry registers a second document).
    auto lookup = client->isRegistered(run.checksum, run.keys.documentId);
    const std::optional<bool> held = co_await std::move(lookup);
    if (!held) {
        throw RegistrationUnknownException(QString(), "Document registration could not be verified: the server did "
                                                      "not answer whether it holds it");
    }
    if (!*held) {
        throw std::runtime_error("Document registration could not be verified");
    }
}

QCoro::Task<void> DuziService::keepPlaintextCopy() {
    const QString raw = QDir(*workingFolder_).filePath(QString::fromLatin1(folder::kRaw));
    const QString target = QDir(raw).filePath(QFileInfo(inputPath_).fileName());
    if (QFileInfo(target).exists() && QFileInfo(target).canonicalFilePath() == QFileInfo(inputPath_).canonicalFilePath()) {
        co_return;  // the input already is the plaintext copy
    }
    auto copying = runInBackground([input = inputPath_, raw, target] {
        if (!QDir().mkpath(raw)) {
            throw std::runtime_error(("Could not create " + raw).toStdString());
        }
        SaveFile copy(target);
        try {
            copyFileContents(input, copy);
        } catch (const std::exception& error) {
            log().e(QStringLiteral("Plaintext copy failed"), error);
            throw std::runtime_error(("Could not copy " + QFileInfo(input).fileName() + " into raw").toStdString());
        }
        copy.commit();
        return true;
    });
    co_await std::move(copying);
}

QCoro::Task<QString> DuziService::duziLayered(LayeredDuziRequest request, CoverChoice cover, QString displayName,
                                              Progress progress, std::optional<QString> serveAfter) {
    const QString own = QDir::cleanPath(QFileInfo(inputPath_).absoluteFilePath());
    const QString requested = QDir::cleanPath(QFileInfo(request.file()).absoluteFilePath());
    if (own != requested) {
        throw DuziArgumentError(QStringLiteral("request.file"),
                                QStringLiteral("Layered duzi request must target the service-selected file"),
                                request.file());
    }
    const QList<TextRedaction>& sections = request.textRedactions();
    if (fileTypeOf(inputPath_) == kDocx) {
        requireDocxLayeredInputs(request.preReadContent(), sections);
    }
    QStringList selected;
    for (const auto& [field, entries] : request.contentPermissions()) {
        selected << field;
    }
    auto duzi = duziFile(request.grantAccessText(), selected, request.toLegacyFieldPermissions(), request.ttl(),
                         std::move(serveAfter), std::move(cover), std::move(displayName), std::move(progress),
                         request.basePermissions(), sections, request.preReadContent(), request.preparedDocument());
    co_return co_await std::move(duzi);
}

}  // namespace tressel
