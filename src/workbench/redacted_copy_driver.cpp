/*
 * Turns the selected PDF into a redacted copy and registers it. Pressing the action checks the
 * selection and opens the area screen; its submission comes back through onDuzi and runs bake
 * under a progress overlay. bake makes the keys, has the pages redacted in a scratch folder and
 * writes the result aside, and registerAndPlace moves it to its final name only after the server
 * has been asked. Failures travel as exceptions to the overlay's error callback, which picks the
 * card. The view can vanish during a co_await, so it is held weakly and tested again afterwards.
 */
#include "workbench/redacted_copy_driver.h"

#include "api/http_reply.h"
#include "api/key_ring.h"
#include "api/tressel_api_client.h"
#include "auth/auth_service.h"
#include "foundation/env_config.h"
#include "foundation/name_helpers.h"
#include "foundation/refusal_lines.h"
#include "foundation/save_file.h"
#include "foundation/working_folder.h"
#include "pdf/pdf_file_helpers.h"
#include "pdf/pdf_redaction_service.h"
#include "sealing/guarded_worker.h"
#include "services/duzi_service.h"
#include "services/layered_tasks.h"
#include "shell/alert_overlay.h"
#include "shell/barrier_dialog.h"
#include "shell/overlay_surface.h"
#include "shell/page_layer.h"
#include "shell/route_observer.h"
#include "shell/theme.h"
#include "viewers/pdf_redaction_screen.h"
#include "viewers/thumbnail_renderer.h"
#include "viewers/view_parts.h"
#include "workbench/duzi_receipts.h"
#include "workbench/workbench_host.h"
#include "workbench/workbench_cards.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QVBoxLayout>

#include <set>
#include <stdexcept>

namespace tressel {

namespace {

// Used both for the key request and for the registration's layers, so the two name the same field.
constexpr const char* kRedactedField = "redacted";


// An error card over `window`, as every result card is shown: its dismiss,
// Escape, Enter or a click outside the card closes it.
void showAlertCard(QWidget* window, const QString& key, const QString& title, const QString& text) {
    const QPointer<AlertOverlay> alert = showCardOverWindow(
        window, [&](std::function<void()> dismiss) { return AlertOverlay::error(title, text, std::move(dismiss)); });
    // The card pointer is tested first because it is a weak one and may be empty.
    if (alert) {
        alert->setObjectName(key);
    }
}

}  // namespace

// The logger is read from options_, not from the moved-from parameter, so options_ must be
// declared before log_ in the class.
RedactedCopyDriver::RedactedCopyDriver(WorkbenchHost* view, Options options)
    : view_(view), options_(std::move(options)), log_(options_.log ? options_.log : &log()) {}

RedactedCopyDriver::~RedactedCopyDriver() = default;

PdfRedactionScreen* RedactedCopyDriver::screen() const { return screen_; }

// Empty text covers both a vanished view and an account without an email. The receipt drops such
// an entry, and buildPermissions merely compares against it.
QString RedactedCopyDriver::ownerEmail() const {
    if (!view_) {
        return {};
    }
    return view_->authService().email().value_or(QString());
}

void RedactedCopyDriver::showWarning(const QString& text) {
    if (view_) {
        view_->showMessage(text, palette::warning, false);
    }
}

// ---- names and rules ----

QString RedactedCopyDriver::outputFileName(const QString& inputPath, std::optional<qint64> documentId,
                                           PdfRedactionFormat format) {
    // completeBaseName drops only the last suffix. With document id 42, "report.v2.pdf" gives the
    // prefix, then "report.v2.42", then ".vovi.pdf" or ".pdf.vovi" by format; without an id the
    // number and its dot are left out.
    const QString base = QFileInfo(inputPath).completeBaseName();
    QString name = EnvConfig::outputNamePrefix(base) + base;
    if (documentId) {
        name += QLatin1Char('.') + QString::number(*documentId);
    }
    return name + (format == PdfRedactionFormat::dudIvivd ? QStringLiteral(".vovi.pdf") : QStringLiteral(".pdf.vovi"));
}

// Works in two passes: the first makes one rule per opener and direction, the second adds the
// redacted path to the grants entitled to it. The split lets an entry's base paths depend on the
// format alone, and the redacted path on who was chosen.
Json RedactedCopyDriver::buildPermissions(const QList<PermissionEntry>& entries, const QStringList& grantedEmails,
                                          const QString& redactedPath, const QString& ownerEmail,
                                          PdfRedactionFormat format) {
    // The identity of a rule. A gid takes precedence over an email, and the direction is part of
    // the key, so rules of different direction for one opener stay apart. An entry with neither
    // has no key and is left out of the result.
    auto ruleKey = [](const PermissionEntry& entry) -> std::optional<QString> {
        if (entry.gid()) {
            return QStringLiteral("gid:%1:%2").arg(*entry.gid(), entry.direction());
        }
        if (entry.emailAddress()) {
            return QStringLiteral("email:%1:%2").arg(*entry.emailAddress(), entry.direction());
        }
        return std::nullopt;
    };
    std::vector<QString> order;
    std::map<QString, Json> objects;
    const bool fully = format == PdfRedactionFormat::fullyBaked;
    for (const PermissionEntry& entry : entries) {
        const std::optional<QString> key = ruleKey(entry);
        // The first entry with a given key makes the rule; later duplicates add no second one.
        if (!key || objects.count(*key)) {
            continue;
        }
        Json paths = Json::array();
        // Fully baked rules all start with the root key path. In the other format a rule that is
        // not a grant gets the redacted path here, while a grant starts empty and waits for the
        // second pass.
        if (fully) {
            paths.push_back(kRootKeyPath);
        } else if (!entry.isGrant()) {
            paths.push_back(redactedPath.toStdString());
        }
        Json object = Json::object();
        object["direction"] = entry.direction().toStdString();
        object["key_path"] = std::move(paths);
        if (entry.gid()) {
            object["gid"] = entry.gid()->toStdString();
        } else {
            object["email"] = entry.emailAddress()->toStdString();
        }
        objects.emplace(*key, std::move(object));
        order.push_back(*key);
    }
    // Group grants always gain the redacted path; email grants gain it only for the owner or a
    // chosen address, compared exactly, case included. Say Ann is chosen and Bob is not, neither
    // being the owner: outside the fully baked format Ann ends with the redacted path and Bob with
    // an empty list. Fully baked, Ann has the root and the redacted path, Bob the root alone.
    for (const PermissionEntry& entry : entries) {
        if (!entry.isGrant()) {
            continue;
        }
        std::optional<QString> key;
        if (entry.gid()) {
            key = ruleKey(entry);
        } else if (entry.emailAddress() &&
                   (*entry.emailAddress() == ownerEmail || grantedEmails.contains(*entry.emailAddress()))) {
            key = ruleKey(entry);
        }
        if (!key || !objects.count(*key)) {
            continue;
        }
        Json& paths = objects[*key]["key_path"];
        const std::string path = redactedPath.toStdString();
        // Duplicate entries lead to the same rule, so the path is looked for before it is added.
        if (std::find(paths.begin(), paths.end(), Json(path)) == paths.end()) {
            paths.push_back(path);
        }
    }
    Json result = Json::array();
    // The map is sorted by key, so the separate order list is what keeps the rules in the order of
    // their first entry.
    for (const QString& key : order) {
        result.push_back(objects[key]);
    }
    return result;
}

// Collects the names for the receipt: chosen emails first, then the owner, then the display names
// of granted groups. Each is trimmed, and blanks and repeats are dropped, so an owner who was also
// chosen appears once, at the earlier place.
QStringList RedactedCopyDriver::receiptOpeners(const QStringList& grantedEmails, const QString& ownerEmail,
                                               const QList<PermissionEntry>& entries) {
    QStringList openers;
    auto add = [&openers](const QString& text) {
        const QString trimmed = text.trimmed();
        if (!trimmed.isEmpty() && !openers.contains(trimmed)) {
            openers << trimmed;
        }
    };
    for (const QString& email : grantedEmails) {
        add(email);
    }
    add(ownerEmail);
    for (const PermissionEntry& entry : entries) {
        if (entry.isGrant() && entry.gid()) {
            add(entry.displayName());
        }
    }
    return openers;
}

QString RedactedCopyDriver::failureText(std::exception_ptr failure) {
    QString text;
    // Rethrowing is the way to learn the type behind an exception_ptr. The tool's exception is
    // caught ahead of the catch-all because its message comes from error(); everything else goes
    // through exceptionText.
    try {
        std::rethrow_exception(failure);
    } catch (const PdfRedactToolException& error) {
        text = error.error();
    } catch (...) {
        text = exceptionText(std::current_exception(), QStringLiteral("Unknown error"));
    }
    return withoutExceptionWords(text);
}

// ---- the dudiviv action ----

QCoro::Task<void> RedactedCopyDriver::handleDudivivPressed() {
    if (!view_) {
        co_return;
    }
    const MainViewState& state = view_->state();
    const std::optional<QString> selected = state.selectedFile();
    if (!selected || state.selectedFiles.isEmpty()) {
        co_return;
    }
    // Tested before the file count and type, so a staged cover is the reason shown even when those
    // would also refuse.
    if (state.stagedIngredients) {
        showAlertCard(view_->window(), QStringLiteral("dudiviv_cover_alert"), QStringLiteral("Dudiviv"),
                      QStringLiteral("Remove the custom cover to use Dudiviv. They can't be combined."));
        co_return;
    }
    if (state.selectedFiles.size() >= 2) {
        showWarning(QStringLiteral("Parbaking is only available for single files. Please select only one file."));
        co_return;
    }
    // Copied out of the state, since the selection may change while this coroutine is suspended.
    const QString path = *selected;
    // The suffix is compared in lower case, so "SCAN.PDF" is accepted. Cover files are refused
    // even when they end in .pdf.
    if (!path.toLower().endsWith(QLatin1String(".pdf")) || isCoverFileName(path)) {
        showWarning(QStringLiteral("Dudiviv is only available for PDF files."));
        co_return;
    }
    log_->i(QStringLiteral("Dudiviv pressed for file: ") + path);
    // This copy lives in the coroutine frame, so the checks after each co_await need not read a
    // member of a driver that may be gone.
    const QPointer<WorkbenchHost> view = view_;
    // The size is read in the background so that a slow disk does not hold up the window.
    auto sizing = runInBackground([path] { return QFileInfo(path).size(); });
    const qint64 size = co_await std::move(sizing);
    if (!view) {
        co_return;
    }
    if (size > PdfRedactionService::kMaxPdfBytes) {
        // Refused before any area is marked, with the service's own words.
        showAlertCard(view->window(), QStringLiteral("dudiviv_size_alert"), QStringLiteral("Dudiviv"),
                      QStringLiteral("PDF too large: %1 bytes (max: %2)").arg(size).arg(PdfRedactionService::kMaxPdfBytes));
        co_return;
    }
    // Sizes from kLargePdfBytes up to and including the maximum need a confirmation; smaller files
    // go straight to the area screen.
    if (size >= kLargePdfBytes) {
        auto* dialog = new BarrierDialog(view, QStringLiteral("large_pdf_dialog"), QStringLiteral("Large PDF File"));
        QLabel* text = plainLabel(
            QStringLiteral("This PDF file is %1 in size. PDF redaction processing is memory-intensive and may take "
                           "some time to complete for files of this size.\n\nDo you want to continue?")
                .arg(readableSize(size)),
            QStringLiteral("large_pdf_dialog_text"));
        text->setWordWrap(true);
        dialog->content()->addWidget(text);
        dialog->addAction(QStringLiteral("Cancel"), QStringLiteral("large_pdf_dialog_cancel"), DialogAction::text, 0);
        dialog->addAction(QStringLiteral("Continue"), QStringLiteral("large_pdf_dialog_confirm"), DialogAction::confirm,
                          1);
        const int answer = co_await dialog->exec();
        // Only Continue carries the answer 1, so Cancel and any other result stop here. The view
        // is tested as well, as it may have closed while the dialog was open.
        if (answer != 1 || !view) {
            co_return;
        }
    }

    // The state is read afresh, because title, permissions and expiry may have changed during the
    // waits above. The file stays the one that was pressed.
    const MainViewState& now = view->state();
    PdfRedactionScreen::Inputs inputs;
    inputs.file = path;
    inputs.initialFormat = PdfRedactionFormat::dudIvivd;
    inputs.permissions = now.permissionEntries;
    inputs.displayName = now.fileTitle.isEmpty() ? QFileInfo(path).fileName() : now.fileTitle;
    inputs.ttl = now.ttl;
    inputs.serveAfter = formatReceiptAvailableFrom(now.openableAt);
    // The screen, once made; the callbacks may outlive this driver.
    auto screenSlot = std::make_shared<QPointer<PdfRedactionScreen>>();
    // The view is tested before this is used. Access text and expiry are read at submission rather
    // than when the screen opened, so the run takes the values then current.
    inputs.onDuzi = [this, view, path](PdfRedactionSubmission submission) -> QCoro::Task<bool> {
        if (!view) {
            co_return false;
        }
        const MainViewState& current = view->state();
        co_return co_await handlePdfSectionRedactionPressed(path, current.grantAccessText, current.ttl,
                                                            std::move(submission));
    };
    // The screen does not exist yet when its callbacks are made, so they share a slot that is
    // filled right after construction. The slot holds a weak pointer, so a callback running after
    // the screen is destroyed does nothing to it.
    inputs.onBack = [screenSlot] {
        if (*screenSlot) {
            completeOwningRoute(*screenSlot, false);
        }
    };
    // Closes the area screen first, then takes the file out of the workbench if that is still
    // there.
    inputs.onChangeFile = [screenSlot, view, path] {
        if (*screenSlot) {
            completeOwningRoute(*screenSlot, false);
        }
        if (view) {
            view->handleFileRemoved(path);
        }
    };
    auto* screen = new PdfRedactionScreen(std::move(inputs), {options_.renderer, log_});
    *screenSlot = screen;
    screen_ = screen;
    // Called before the screen is shown, so whoever listens gets the pointer ahead of the wait
    // below, whichever way the screen is opened.
    if (options_.onScreenOpened) {
        options_.onScreenOpened(screen);
    }
    if (options_.openScreen) {
        co_await options_.openScreen(view, screen);
    } else {
        co_await PageLayer::push(view, screen);
    }
}

// ---- the duzi ----

namespace {

// The redacted copy made again from its error card: once made, the area
// screen closes as it does after its own Duzi, so the same areas are never
// sealed a second time from it.
QCoro::Task<void> retryRedaction(QPointer<WorkbenchHost> view, QString file, QString grantAccessText, QString ttl,
                                 PdfRedactionSubmission submission) {
    // The driver is reached through the view each time instead of being captured, so a retry
    // pressed after either has gone ends quietly.
    if (!view || !view->redactedCopy()) {
        co_return;
    }
    auto running = view->redactedCopy()->handlePdfSectionRedactionPressed(std::move(file), std::move(grantAccessText),
                                                                          std::move(ttl), std::move(submission));
    const bool made = co_await std::move(running);
    // Both are tested again because the run may have outlasted them. A run that did not succeed
    // leaves the area screen open with its areas.
    if (made && view && view->redactedCopy()) {
        if (PdfRedactionScreen* screen = view->redactedCopy()->screen()) {
            completeOwningRoute(screen, true);
        }
    }
}

}  // namespace

// Runs one submission from start to result card and returns true only if the overlay reports
// success. Both the area screen and the retry on the error card come through here, so checks that
// every run needs belong here or in bake, not in the button handler.
QCoro::Task<bool> RedactedCopyDriver::handlePdfSectionRedactionPressed(QString file, QString grantAccessText,
                                                                       QString ttl,
                                                                       PdfRedactionSubmission submission) {
    const QStringList granted = submission.grantedEmails();
    log_->i(QStringLiteral("PDF section redaction: file %1, %2 areas, granted [%3], grant access text \"%4\", "
                           "ttl %5, format %6")
                .arg(file)
                .arg(submission.redactions().size())
                .arg(granted.join(QStringLiteral(", ")), grantAccessText, ttl, toString(submission.selectedFormat())));
    if (!view_) {
        co_return false;
    }
    const QPointer<WorkbenchHost> view = view_;
    // The opening time is read before the run in two forms, one for the server and one for the
    // receipt, so both describe the same moment even if the form changes meanwhile.
    const std::optional<QString> serveAfter = formatOpenableDateForAPI(view->state().openableAt);
    const QString availableFrom = formatReceiptAvailableFrom(view->state().openableAt);
    const QList<PermissionEntry> entries = submission.permissions();
    const QString owner = ownerEmail();
    LogService* log = log_;

    ProgressOverlay::Options<QString> options;
    // bake picks its controller by this same rule. If the two differed, progress would be reported
    // to a controller this card does not follow.
    options.controller = view->progressController() ? view->progressController() : &progress_;
    options.title = QStringLiteral("Building the two-view PDF");
    options.message = QStringLiteral("Tressel is sealing the original behind the redacted copy and registering its openers.");
    options.operation = ProgressOverlayOperation::dudiviv;
    // Captures copies and a weak view rather than the driver. The body has no co_await, so its
    // captures are read only while the call lasts; adding one would mean copying them into locals
    // first.
    options.onSuccess = [view, file, granted, owner, entries, ttl, availableFrom](QString output,
                                                                                    OverlaySurface* surface)
        -> QCoro::Task<void> {
        AlertOverlay::DuziReceiptArgs receipt;
        receipt.title = QStringLiteral("Baked");
        receipt.message = QStringLiteral("Saved to your Baked folder. A normal PDF reader sees the redacted copy; "
                                         "allowed Tressel openers can recover the original.");
        receipt.originalFile = file;
        receipt.bakedFile = output;
        receipt.openers = receiptOpeners(granted, owner, entries);
        receipt.expiry = formatReceiptExpiry(ttl);
        receipt.availableFrom = availableFrom;
        // The receipt's dismiss may come after the surface is gone, so it closes through a weak
        // pointer.
        QPointer<OverlaySurface> guarded(surface);
        surface->present(AlertOverlay::duziReceipt(receipt, [guarded] {
            if (guarded) {
                guarded->close();
            }
        }));
        // The receipt was built from copies, so clearing the form does not blank what it shows.
        if (view) {
            view->resetForm();
        }
        co_return;
    };
    options.onError = [log, view, file, grantAccessText, ttl, submission](std::exception_ptr failure,
                                                                          OverlaySurface* surface) -> QCoro::Task<void> {
        const QString text = failureText(failure);
        log->e(QStringLiteral("PDF section redaction failed: ") + text);
        QPointer<OverlaySurface> guarded(surface);
        const auto close = [guarded] {
            if (guarded) {
                guarded->close();
            }
        };
        // A registration whose outcome is unknown kept its copy, and is
        // never run again from its card: that could register it twice.
        QString keptPath;
        // The text alone does not carry the kept path, so the failure is rethrown a second time to
        // look for this one type. Any other exception leaves keptPath empty and falls through to
        // the ordinary error card.
        try {
            std::rethrow_exception(failure);
        } catch (const RegistrationUnknownException& unknown) {
            keptPath = unknown.keptPath();
        } catch (...) {
        }
        if (!keptPath.isEmpty()) {
            surface->present(AlertOverlay::error(QStringLiteral("Registration not confirmed"),
                                                 registrationUnknownText(keptPath), close));
            co_return;
        }
        AlertOverlay* card =
            AlertOverlay::error(QStringLiteral("Error"), QStringLiteral("Failed to create redacted PDF: ") + text, close);
        // Without an answer (a time-out, a lost connection) nothing was kept:
        // the same areas can be sealed again from the card.
        if (HttpReply::isUnansweredText(text)) {
            card->offerRetry([view, file, grantAccessText, ttl, submission] {
                if (view && view->redactedCopy()) {
                    // Nobody awaits this run: a QCoro task starts at the call and carries on after
                    // its handle is dropped. The run shows its own progress and result cards.
                    auto again = retryRedaction(view, file, grantAccessText, ttl, submission);
                    Q_UNUSED(again);
                }
            });
        }
        surface->present(card);
        co_return;
    };
    // A plain lambda that returns bake's task. bake takes its arguments by value, so its frame
    // owns them and does not depend on this lambda staying alive.
    std::function<QCoro::Task<QString>()> task = [this, file, ttl, submission, serveAfter]() {
        return bake(file, ttl, submission, serveAfter);
    };
    const ProgressOutcome outcome = co_await ProgressOverlay::show<QString>(view, std::move(task), std::move(options));
    co_return outcome == ProgressOutcome::succeeded;
}

// Returns the path of the finished copy or throws. Key making and reading the input come before
// the scratch folder and the output exist, so a failure there has nothing to clean up.
QCoro::Task<QString> RedactedCopyDriver::bake(QString file, QString ttl, PdfRedactionSubmission submission,
                                              std::optional<QString> serveAfter) {
    const QStringList granted = submission.grantedEmails();
    const QString owner = ownerEmail();
    // The title from the form wins; an empty one, or a vanished view, falls back to the file name.
    const QString fileTitle = view_ && !view_->state().fileTitle.isEmpty() ? view_->state().fileTitle
                                                                           : QFileInfo(file).fileName();
    LogService* log = log_;
    // The card's bar (the controller the run's card follows): the keys and
    // the input first, then the pages as the helper draws them (most of the
    // run), then writing and registering.
    QPointer<ProgressOverlayController> progress =
        view_ && view_->progressController() ? view_->progressController() : &progress_;
    constexpr double kDrawingFrom = 0.1;
    constexpr double kDrawingTo = 0.9;
    // Holds the controller weakly, since the overlay or the view may end before the last report.
    const auto report = [progress](double value) {
        if (progress) {
            progress->setProgress(value);
        }
    };
    const PdfRedactTool tool = options_.tool.withPageProgress([report](int drawn, int pages) {
        // Maps pages onto the stretch from 0.1 to 0.9: page 5 of 10 gives 0.1 + 0.8 * 5 / 10 =
        // 0.5. The product is a double before the division, so no integer rounding creeps in.
        report(kDrawingFrom + (kDrawingTo - kDrawingFrom) * drawn / pages);
    });
    const auto workingFolder = options_.workingFolder;

    // Before anything is asked for: the helper must be able to take the areas.
    const QString inputName = QFileInfo(file).fileName();
    PdfRedactionService::checkAreasFit(inputName, submission.redactions());

    // The key set, with one field "redacted" for the chosen openers.
    OrderedTextMap fieldPermissions{
        {QString::fromLatin1(kRedactedField), granted.isEmpty() ? owner : granted.join(QStringLiteral(", "))}};
    // The single field lists the chosen emails joined by commas, or the owner alone when nobody
    // was chosen.
    auto generating = KeyRing::generateKeys(fieldPermissions, inputName, true);
    const KeySet keys = co_await std::move(generating);
    report(0.05);
    log->i(QStringLiteral("PDF section redaction key set for document %1")
               .arg(keys.documentId ? QString::number(*keys.documentId) : QStringLiteral("(none)")));

    // The input, read once.
    auto reading = runInBackground([file] {
        // Checked here as well as in the button handler, because the file may have grown while
        // areas were being marked and a retry does not pass through that handler.
        const qint64 size = QFileInfo(file).size();
        if (size > PdfRedactionService::kMaxPdfBytes) {
            throw std::runtime_error(QStringLiteral("PDF too large: %1 bytes (max: %2)")
                                         .arg(size)
                                         .arg(PdfRedactionService::kMaxPdfBytes)
                                         .toStdString());
        }
        return readFileBytes(file);
    });
    const QByteArray pdf = co_await std::move(reading);
    // The registration's file size is that of the input, whereas its checksum is taken from the
    // sealed output.
    const qint64 inputSize = pdf.size();
    report(kDrawingFrom);

    // A private scratch folder, removed whatever happens.
    const QString scratch = ThumbnailFolder::newFolder(QStringLiteral("pdf_redaction_"));
    // The redacted copy, aside in "baked" until its registration is confirmed.
    std::shared_ptr<SaveFile> placed;
    // Any failure in the block below is parked here so that the cleanup after it runs on both
    // outcomes.
    std::exception_ptr failure;
    QString output;
    try {
        const PdfRedactionService service(tool);
        auto redacting =
            service.duziPdfWithRedactions(submission.selectedFormat(), keys, inputName, pdf, submission.redactions(), scratch);
        const QByteArray bytes = co_await std::move(redacting);

        auto finding = bakedFolder(workingFolder);
        const QString baked = co_await std::move(finding);
        output = QDir(baked).filePath(outputFileName(file, keys.documentId, submission.selectedFormat()));
        auto writing = runInBackground([baked, output, bytes] {
            // mkpath also succeeds when the folder already exists, so only a real failure to
            // create it throws.
            if (!QDir().mkpath(baked)) {
                throw std::runtime_error(("Could not create " + baked).toStdString());
            }
            // What an interrupted writer left in "baked" goes first.
            SaveFile::removeLeftoversIn(baked);
            auto file = std::make_shared<SaveFile>(output);
            file->write(bytes);
            file->path();
            return file;
        });
        placed = co_await std::move(writing);
        report(0.95);
        // Summed from the file as written, while it still lies aside. It has to be ready before
        // registration, since the server is later asked about the document by this checksum.
        auto summing = calculateChecksumInBackground(placed->path());
        const QString checksum = co_await std::move(summing);

        // Must precede front(), which is undefined on an empty container.
        if (keys.child.empty()) {
            throw std::runtime_error("No child keys available for PDF redaction");
        }
        // Keeps the text before the first comma: "a,b" gives "a", and a path without a comma stays
        // whole. Permissions and layers both use this value, so the rules point at the registered
        // layer.
        const QString redactedPath = keys.child.front().path.section(QLatin1Char(','), 0, 0);
        DocumentRegistration registration;
        registration.originator = owner;
        registration.checksum = checksum;
        registration.filename = inputName;
        registration.filetitle = fileTitle;
        // "*" is sent as 0; otherwise the trimmed number is sent, so " 30 " becomes 30.
        registration.ttl = ttl.trimmed() == QLatin1String("*") ? 0 : ttl.trimmed().toLongLong();
        registration.masterPublicKey = keys.master.publicKey;
        registration.masterPrivateKey = keys.master.privateKey;
        registration.permissions =
            buildPermissions(submission.permissions(), granted, redactedPath, owner, submission.selectedFormat());
        registration.layers = Json::array({Json{{"field", kRedactedField}, {"path", redactedPath.toStdString()}}});
        registration.fileType = QStringLiteral("pdf");
        registration.fileSize = inputSize;
        registration.encryptionTimeMs = 0;
        registration.openableDate = serveAfter;
        registration.documentId = keys.documentId;
        // The copy is shared, not handed over: bake keeps its own reference so it can let go of
        // the file itself on either outcome.
        auto registering = registerAndPlace(std::move(registration), placed, output);
        co_await std::move(registering);
        log->i(QStringLiteral("PDF section redaction written to ") + output);
    } catch (...) {
        failure = std::current_exception();
    }
    // Never committed: nothing is left of it.
    placed.reset();
    // A scratch folder that cannot be removed is only logged; it neither fails a finished run nor
    // hides an earlier failure.
    if (!QDir(scratch).removeRecursively()) {
        log->w(QStringLiteral("Could not delete working directory: ") + scratch);
    }
    // The original exception goes on with its type intact, which the error callback needs to
    // recognise an unconfirmed registration.
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return output;
}

// Uses the given working-folder function if there is one, else the current directory setting; no
// folder or an empty one throws. The path is only computed here, and bake creates the folder when
// it writes.
QCoro::Task<QString> RedactedCopyDriver::bakedFolder(std::function<QCoro::Task<std::optional<QString>>()> workingFolder) {
    std::optional<QString> folder;
    if (workingFolder) {
        folder = co_await workingFolder();
    } else {
        folder = co_await currentTresselDirectory();
    }
    if (!folder || folder->isEmpty()) {
        throw std::runtime_error("Tressel directory not set");
    }
    // A name before :: is looked up among namespaces and types only, so folder::kBaked is not
    // affected by the local variable folder.
    co_return QDir(*folder).filePath(QString::fromLatin1(folder::kBaked));
}

// Registers first and commits afterwards, with three ends. A refusal throws with the copy
// uncommitted, a confirmed document is committed, and an unknown outcome is committed and then
// reported as an exception carrying the path.
QCoro::Task<void> RedactedCopyDriver::registerAndPlace(DocumentRegistration registration,
                                                       std::shared_ptr<SaveFile> placed, QString output) {
    LogService* log = log_;
    for (const Json& permission : registration.permissions) {
        log->d(QStringLiteral("PDF section redaction permission: ") + QString::fromStdString(permission.dump()));
    }
    TresselApiClient* client = KeyRing::client();
    if (!client) {
        throw std::runtime_error("No server client is installed");
    }
    // Copied out now because the registration is moved into the request, and the lookup below
    // still needs both.
    const QString checksum = registration.checksum;
    const std::optional<qint64> documentId = registration.documentId;
    auto registering = client->registerDocument(std::move(registration));
    const ApiResponse answer = co_await std::move(registering);
    // A registration whose outcome is unknown keeps its copy: the document
    // may be registered.
    bool unknown = answer.error && answer.outcomeUnknown;
    // A definite refusal ends here, before the commit, so bake's cleanup discards the copy.
    if (answer.error && !unknown) {
        throw std::runtime_error(("Registration failed: " + *answer.error).toStdString());
    }
    QString cause = answer.error.value_or(QString());
    if (!unknown) {
        // A check that gets no answer leaves the acknowledged registration
        // unknown: the copy is kept all the same.
        auto lookup = client->isRegistered(checksum, documentId);
        const std::optional<bool> held = co_await std::move(lookup);
        // An empty optional does not equal false, so this throws only when the server says it
        // lacks the document. No answer becomes unknown below, and true leads on to the commit.
        if (held == false) {
            throw std::runtime_error("Registration failed: the document could not be found on the server");
        }
        unknown = !held.has_value();
        // Also set when the document was found, but read only when the outcome is unknown.
        cause = QStringLiteral("the server did not answer whether it holds the document");
    }
    // The commit runs in the background like the write before it. Its error is rethrown with the
    // output path added, so the card can tell which file could not be placed.
    auto placing = runInBackground([placed, output] {
        try {
            placed->commit();
        } catch (const std::exception& error) {
            throw std::runtime_error(("Could not move the output into place: " + output + ": " + error.what()).toStdString());
        }
        return true;
    });
    co_await std::move(placing);
    // Thrown only after the commit, so the path shown to the user names a file already in place.
    if (unknown) {
        throw RegistrationUnknownException(output, ("Registration failed: " + cause).toStdString());
    }
}

}  // namespace tressel
