/*
 * Opens a sealed file picked on the workbench: it waits a moment, inspects the file, asks the key
 * server what may be shown, lets the user choose a view where there is a choice, then decrypts
 * under a progress card and passes the copy to the desktop. startDecryption runs these steps in
 * that order, and a step that says stop ends the run. Each step is a coroutine, so the view, the
 * opener or the selection may change while it waits; the steps hold guarded pointers and compare
 * generation and path again after waiting. The free functions turn the server's answer into a
 * dialog, a card or a text and keep no state.
 */
#include "workbench/open_flow.h"

#include "api/http_reply.h"
#include "api/key_ring.h"
#include "auth/auth_service.h"
#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "foundation/name_helpers.h"
#include "pdf/wrapper_pdf.h"
#include "services/layered_tasks.h"
#include "services/sealed_file_check.h"
#include "shell/alert_overlay.h"
#include "shell/progress_overlay.h"
#include "workbench/workbench_host.h"
#include "workbench/duzi_receipts.h"
#include "workbench/open_time_dialogs.h"
#include "workbench/workbench_cards.h"

#include <QFile>
#include <QDateTime>
#include <QFileInfo>

#include <qcoro/qcorosignal.h>

#include <memory>
#include <utility>

namespace tressel {

namespace {

// A cover PDF larger than this is not read whole for its embedded checksum.
constexpr qint64 kPreviewPdfReadCap = 268435456;

QString baseName(const QString& path) { return QFileInfo(path).fileName(); }

// An absent value is logged as "null" and not as "false", because openTimeDialogFor treats the two
// differently: an unknown owner matches neither the owner's nor the recipient's dialogs.
QString flag(const std::optional<bool>& value) {
    return value ? (*value ? QStringLiteral("true") : QStringLiteral("false")) : QStringLiteral("null");
}

// Wakes a waiting open when the workbench's clock says so.
class Wake : public QObject {
    Q_OBJECT
public:
    void fire() { emit fired(); }
Q_SIGNALS:
    void fired();
};

AlertOverlay* deniedCard(const QString& title, const QString& message, const QString& path,
                         std::function<void()> dismiss) {
    AlertOverlayContent content;
    content.kind = AlertOverlayContent::Kind::denied;
    content.title = title;
    content.message = message;
    content.path = path;
    return new AlertOverlay(content, std::move(dismiss));
}

// The service's failure as a card shows it.
QString serviceFailureText(const std::optional<int>& status, const std::optional<QString>& error,
                           const std::optional<QString>& reason, const QString& formatted) {
    // A status of 200 with an error is an answer that arrived but declined, so its own words are
    // shown. Error "Blocked" with reason "quota" gives "Blocked (quota)", and without a reason
    // just "Blocked". Any other status falls back to the service's formatted text.
    if (status == 200 && error) {
        return reason ? QStringLiteral("%1 (%2)").arg(*error, *reason) : *error;
    }
    return formatted;
}

}  // namespace

// All eight values go in with a single arg call, so a "%1" inside a server text is not taken for a
// placeholder. A missing recipient list reads "none", while a list that is present but empty
// leaves the place blank.
QString PreviewMetadata::logLine() const {
    return QStringLiteral(
               "[PREVIEW] success: %1, owner: %2, layering: %3, error: %4, reason: %5, status: %6, recipients: %7, "
               "message: %8")
        .arg(isSuccess ? QStringLiteral("true") : QStringLiteral("false"), flag(isOwner), flag(hasLayering),
             error.value_or(QStringLiteral("none")), reason.value_or(QStringLiteral("none")),
             statusCode ? QString::number(*statusCode) : QStringLiteral("none"),
             authorizedUsers ? authorizedUsers->join(QStringLiteral(", ")) : QStringLiteral("none"),
             msg.value_or(QStringLiteral("none")));
}

// Picks at most one dialog from the answer. The optional flags are compared with true or false
// explicitly, so a flag the server left out selects nothing. A successful answer with owner true,
// layering false and message "hi" gives ownerNotice; the same answer with layering true and no
// recipients gives none, message or not.
OpenTimeDialog openTimeDialogFor(const PreviewMetadata& m, const QString& path) {
    const bool hasMessage = m.msg && !m.msg->isEmpty();
    // The list must be present and not empty here because openTimeChoice dereferences it for
    // viewChooser without testing again. The two notices rely on hasMessage in the same way.
    if (m.isSuccess && m.isOwner == true && m.hasLayering == true && m.authorizedUsers && !m.authorizedUsers->isEmpty()) {
        return OpenTimeDialog::viewChooser;
    }
    if (m.isSuccess && m.isOwner == true && m.hasLayering == false && hasMessage) {
        return OpenTimeDialog::ownerNotice;
    }
    // A recipient sees the notice only when the file's name also passes the cover test; with any
    // other name the message is left unshown and the open goes on.
    if (m.isSuccess && m.isOwner == false && hasMessage && isCoverFileName(path)) {
        return OpenTimeDialog::redactedNotice;
    }
    return OpenTimeDialog::none;
}

// Maps a refusal to its title, text and kind; the first member, true only for a plain 403, selects
// the denied card in presentRefusal. The order of the tests matters, since a 403 can mean either
// "too early" or "no permission".
RefusalCard refusalCardFor(const std::optional<int>& status, const std::optional<QString>& error,
                           const std::optional<QString>& reason, const QString& formatted,
                           const std::optional<QDateTime>& openableAt) {
    // This must come before the general 403: with a valid date the user is told when to come back,
    // and without one, or with an invalid date, the same status becomes "No key for this Vovi".
    if (status == 403 && openableAt && openableAt->isValid()) {
        return {false, QStringLiteral("This Vovi cannot be opened yet"),
                QStringLiteral("It can be opened from %1 (your local time).").arg(formatReceiptAvailableFrom(openableAt))};
    }
    if (status == 403) {
        return {true, QStringLiteral("No key for this Vovi"),
                error.value_or(QStringLiteral("Access denied. You don't have permission to access this file."))};
    }
    if (status == 410) {
        return {false, QStringLiteral("This Vovi has expired"),
                error.value_or(QStringLiteral("This file has expired and can no longer be opened."))};
    }
    // Takes every remaining status, including none at all. Without a server error the text stays
    // general, as the cause is not known here.
    return {false, QStringLiteral("Vovi could not be opened"),
            error ? serviceFailureText(status, error, reason, formatted)
                  : QStringLiteral("We were unable to open the file at this time. Either the file is not yet openable "
                                   "or you may not have permission to access this file.")};
}

// Used when the open threw. The exception's text is shown only if the service recorded no error of
// its own; otherwise the service's error is the more exact one and the exception's text is left to
// the log.
QString openFailureText(const std::optional<int>& status, const std::optional<QString>& error,
                        const std::optional<QString>& reason, const QString& formatted, const QString& failure) {
    if (!error) {
        return QStringLiteral("Failed to open file: ") + failure;
    }
    return serviceFailureText(status, error, reason, formatted);
}

namespace {

// An open that got no answer (a time-out, a lost connection) can simply be
// made again: its card offers "Try again", which opens the file anew.
void offerOpenAgain(AlertOverlay* card, const QString& text, QPointer<WorkbenchHost> view, const QString& path) {
    // The decision rests on the text shown on the card, so a caller must pass the same wording
    // that HttpReply recognises; a reworded text would lose its retry.
    if (!HttpReply::isUnansweredText(text)) {
        return;
    }
    // The path is held by copy because the callers reset the form soon after the card is up, and
    // by then the view's selection can no longer be relied on. The view is guarded since the
    // card's action may come after it is gone.
    card->offerRetry([view, path] {
        if (view) {
            view->handleVoviFileSelected(path);
        }
    });
}

// The card of an open the server refused (or that failed before it opened).
void presentRefusal(const DecryptService& service, QPointer<WorkbenchHost> view, const QString& path,
                    OverlaySurface* surface) {
    // The card's action may run after the surface was destroyed, so it goes through a guarded
    // pointer and then does nothing.
    const auto close = [guarded = QPointer<OverlaySurface>(surface)] {
        if (guarded) {
            guarded->close();
        }
    };
    const RefusalCard card = refusalCardFor(service.statusCode(), service.error(), service.reason(),
                                            service.formattedError(), service.openableAt());
    // A denied card carries no retry, as asking again would meet the same permission. The other
    // card gets one if its text says that no answer came.
    if (card.denied) {
        surface->present(deniedCard(card.title, card.text, path, close));
    } else {
        AlertOverlay* shown = AlertOverlay::error(card.title, card.text, close);
        offerOpenAgain(shown, card.text, view, path);
        surface->present(shown);
    }
}

// What the open shows of a key answer before it opens: its listed fields,
// never its keys.
PreviewMetadata previewMetadataOf(const KeyResult& answer) {
    // Copying the fields lets the caller drop the key answer at the end of its block, before any
    // dialog waits for the user.
    PreviewMetadata metadata;
    metadata.isSuccess = answer.isSuccess();
    metadata.isOwner = answer.isOwner();
    metadata.hasLayering = answer.hasLayering();
    metadata.authorizedUsers = answer.authorizedUsers();
    metadata.msg = answer.msg();
    metadata.error = answer.error();
    metadata.reason = answer.reason();
    metadata.statusCode = answer.statusCode();
    return metadata;
}

}  // namespace

// Builds the sentence of the receipt, then adds the restore summary and the note on withheld
// parts, each after one space. An empty set of withheld parts adds nothing, so the text does not
// end in a stray space.
QString openedHandoffMessage(const QString& name, const std::optional<DocxRestoreCount>& restored, bool viewerOpened,
                             const std::optional<WithheldParts>& withheld) {
    QString message = viewerOpened
                          ? QStringLiteral("%1 was handed to your default viewer.").arg(name)
                          : QStringLiteral("No viewer accepted %1. The opened copy is still available on this device.")
                                .arg(name);
    if (restored) {
        message += QLatin1Char(' ') + restored->summary();
    }
    if (withheld && !withheld->isEmpty()) {
        message += QLatin1Char(' ') + withheld->sentence();
    }
    return message;
}

namespace {

// The checksum of the open-time lookup and whether it is the file's own
// (not the one a cover PDF carries for its embedded file).
struct LookupChecksum {
    QString checksum;
    bool ofTheFile = true;
};

// Looks for a checksum carried inside a PDF first and hashes the file itself when there is none.
// The ending is compared in lower case, so "Cover.PDF" is examined too.
QCoro::Task<LookupChecksum> lookupChecksumOf(QString path) {
    if (path.toLower().endsWith(QLatin1String(".pdf"))) {
        try {
            const QFileInfo info(path);
            // A PDF of exactly 268435456 bytes (256 MiB) is still read into memory; one byte more
            // and it is hashed as an ordinary file, so a carried checksum is not found.
            if (info.size() <= kPreviewPdfReadCap) {
                QByteArray bytes = readFile(path);
                const std::optional<QString> embedded =
                    co_await WrapperPdf::embeddedVoviChecksumInBackground(std::move(bytes));
                if (embedded) {
                    LookupChecksum carried;
                    carried.checksum = *embedded;
                    // Tells preview that this checksum belongs to the embedded file. Passed on as
                    // the checksum of the PDF, it would describe other bytes than the service is
                    // given.
                    carried.ofTheFile = false;
                    co_return carried;
                }
            }
        } catch (const std::exception& error) {
            // A PDF that cannot be read or parsed does not end the lookup; control falls through
            // to the file's own checksum. An error from that later hashing is outside this try and
            // reaches the caller.
            log().w(QStringLiteral("[PREVIEW] Wrapper PDF metadata checksum check failed: %1")
                        .arg(QString::fromUtf8(error.what())));
        }
    }
    auto hashing = calculateChecksumInBackground(path);
    LookupChecksum own;
    own.checksum = co_await std::move(hashing);
    co_return own;
}

// The size and last change of a file, to tell whether it changed since.
std::pair<qint64, QDateTime> stampOf(const QString& path) {
    // A new QFileInfo is made on each call, because one object kept between two calls could answer
    // from its cache and hide a change.
    const QFileInfo info(path);
    return {info.size(), info.lastModified()};
}

}  // namespace

QCoro::Task<QString> calculatePreviewMetadataChecksum(QString path) {
    auto lookup = lookupChecksumOf(std::move(path));
    const LookupChecksum found = co_await std::move(lookup);
    co_return found.checksum;
}

// The view is also the QObject parent, so the opener is destroyed with it. Coroutines still
// waiting at that point notice through their guarded pointers.
SealedFileOpener::SealedFileOpener(WorkbenchHost* view, OpenFlowOptions options)
    : QObject(view), view_(view), options_(std::move(options)) {}

// Tells whether a waiting open may still act: the view is visible, an open is under way, and both
// generation and path match. An open begun as generation 3 stops once the state says 4, even for
// the same path, so a repeated choice of one file does not run twice.
bool SealedFileOpener::isCurrentDecryption(int generation, const QString& path) const {
    if (!view_ || !view_->isVisible()) {
        return false;
    }
    const MainViewState& s = view_->state();
    return s.openGeneration == generation && s.openingVovi && s.selectedFile() == path;
}

// The arguments are taken by value since they must outlive the caller's first return to the event
// loop. After each wait self is tested before isCurrentDecryption, which is a member call and
// needs a living opener. A run that is no longer current leaves without resetting the form, which
// may already belong to a newer open.
QCoro::Task<void> SealedFileOpener::startDecryption(QString path, int generation) {
    QPointer<SealedFileOpener> self(this);
    QPointer<WorkbenchHost> view = view_;
    if (!view) {
        co_return;
    }
    auto settling = settle();
    co_await std::move(settling);
    if (!self || !isCurrentDecryption(generation, path)) {
        co_return;
    }
    auto inspecting = admitSealedFile(path, generation);
    const bool admitted = co_await std::move(inspecting);
    if (!admitted || !self || !isCurrentDecryption(generation, path)) {
        co_return;
    }
    auto previewing = preview(path, generation);
    const PreviewStep step = co_await std::move(previewing);
    if (!step.proceed || !self || !isCurrentDecryption(generation, path)) {
        co_return;
    }
    auto opening = openUnderCard(path, step.viewAs, step.fileChecksum);
    co_await std::move(opening);
}

QCoro::Task<void> SealedFileOpener::settle() {
    // The run goes on from the event loop, never inside the clock's own
    // callback, and the waker is let go only after its signal returned.
    auto* wake = new Wake;
    QPointer<Wake> waking(wake);
    auto timer = view_->clock().startTimer(options_.settle, [waking] {
        if (waking) {
            // The queued call also covers a clock that calls back at once: the signal is then sent
            // only after the co_await below has connected to it. Sent directly it could come
            // before anyone listens, and the open would wait without end.
            QMetaObject::invokeMethod(waking.data(), &Wake::fire, Qt::QueuedConnection);
        }
    });
    co_await qCoro(wake, &Wake::fired);
    wake->deleteLater();
}

// False has two meanings for the form: a run that is no longer current leaves it alone, while a
// refused file gets a card and a reset. The caller stops in both cases.
QCoro::Task<bool> SealedFileOpener::admitSealedFile(QString path, int generation) {
    QPointer<SealedFileOpener> self(this);
    QPointer<WorkbenchHost> view = view_;
    // A file that cannot be a sealed file goes no further: its checksum is
    // not sent and nothing is copied.
    auto inspecting = inspectSealedFile(path);
    const SealedFileKind kind = co_await std::move(inspecting);
    if (!self || !isCurrentDecryption(generation, path)) {
        co_return false;
    }
    // Only these two kinds are turned away; any other result of the inspection goes on to the
    // server lookup.
    if (kind == SealedFileKind::notSealed || kind == SealedFileKind::notRegular) {
        log().w(QStringLiteral("Not a sealed file; nothing is opened: %1").arg(baseName(path)));
        const bool regular = kind == SealedFileKind::notSealed;
        const QString title = regular ? notSealedTitle() : notRegularFileTitle();
        const QString text = regular ? notSealedText(baseName(path)) : notRegularFileText(baseName(path));
        showCardOverWindow(view, [&](std::function<void()> dismiss) {
            return AlertOverlay::error(title, text, std::move(dismiss));
        });
        view->resetForm();
        co_return false;
    }
    co_return true;
}

// Finds out how the file is to be opened: as whom, and with which checksum already known. The
// step's proceed is only ever lowered here, when the run is no longer current or openTimeChoice
// returns nothing; an error in the lookup leaves it as it is.
QCoro::Task<SealedFileOpener::PreviewStep> SealedFileOpener::preview(QString path, int generation) {
    QPointer<SealedFileOpener> self(this);
    QPointer<WorkbenchHost> view = view_;
    PreviewStep step;
    // Taken before the hashing, so that a change during the hashing, the server call or a dialog
    // shows in the comparison at the end.
    const auto stamp = stampOf(path);
    try {
        auto looking = lookupChecksumOf(path);
        const LookupChecksum lookup = co_await std::move(looking);
        const QString checksum = lookup.checksum;
        if (lookup.ofTheFile) {
            step.fileChecksum = checksum;
        }
        if (!self || !isCurrentDecryption(generation, path)) {
            step.proceed = false;
            co_return step;
        }
        PreviewMetadata metadata;
        {
            // The released keys are not needed here: only the listed fields are kept.
            const QString email = view->authService().email().value_or(QString());
            const KeyResult answer = co_await KeyRing::getDerivedKeys(checksum, email, true);
            metadata = previewMetadataOf(answer);
        }
        if (!self || !isCurrentDecryption(generation, path)) {
            step.proceed = false;
            co_return step;
        }
        log().i(metadata.logLine());
        auto choosing = openTimeChoice(metadata, path, generation);
        const std::optional<std::optional<QString>> chosen = co_await std::move(choosing);
        // An empty outer optional means stop. A present one holding an empty inner value means
        // open without a chosen recipient, so the two must not be merged.
        if (!chosen) {
            step.proceed = false;
            co_return step;
        }
        step.viewAs = *chosen;
    } catch (const std::exception& error) {
        // The lookup only prepares the choice of view, so its failure does not block the open. The
        // run goes on without a recipient, and decryptFile brings its own answer about access.
        log().w(QStringLiteral("Error checking file metadata for preview mode: %1").arg(QString::fromUtf8(error.what())));
        step.viewAs.reset();
    }
    // The file's own checksum goes on only while the file is unchanged.
    if (step.fileChecksum && stampOf(path) != stamp) {
        // If the file grew from 1000 to 1010 bytes while a dialog was open, the checksum describes
        // the old content. Without it openUnderCard leaves the service's inputChecksum as the
        // options had it.
        step.fileChecksum.reset();
    }
    co_return step;
}

// Returns nothing when the open must stop, otherwise a value that holds the recipient's e-mail or
// is empty for the owner's view and for files that offer no choice.
QCoro::Task<std::optional<std::optional<QString>>> SealedFileOpener::openTimeChoice(PreviewMetadata metadata,
                                                                                    QString path, int generation) {
    QPointer<SealedFileOpener> self(this);
    QPointer<WorkbenchHost> view = view_;
    std::optional<QString> viewAs;
    switch (openTimeDialogFor(metadata, path)) {
    case OpenTimeDialog::viewChooser: {
        const QStringList users = *metadata.authorizedUsers;
        const std::optional<UserViewTarget> target = co_await showUserViewSelectorDialog(view, users, metadata.msg);
        // Tested before the cancelled case, so that a dialog closed late does not reset the form
        // of a newer open.
        if (!self || !isCurrentDecryption(generation, path)) {
            co_return std::nullopt;
        }
        if (!target) {
            log().i(QStringLiteral("View selection cancelled; nothing is opened"));
            view->resetForm();
            co_return std::nullopt;
        }
        if (const auto* recipient = std::get_if<RecipientViewTarget>(&*target)) {
            viewAs = recipient->email;
        }
        log().i(QStringLiteral("User selected to view file as: %1").arg(viewAs.value_or(QStringLiteral("owner"))));
        break;
    }
    case OpenTimeDialog::ownerNotice:
        // The notices offer no choice, so viewAs stays empty. Nothing is touched after them here;
        // preview returns and startDecryption does the check for a changed selection.
        co_await showOwnerMessageDialog(view, *metadata.msg);
        break;
    case OpenTimeDialog::redactedNotice:
        co_await showRedactedVersionDialog(view, *metadata.msg);
        break;
    case OpenTimeDialog::none:
        break;
    }
    co_return std::optional<std::optional<QString>>(viewAs);
}

// Runs the decryption under the progress card. The service is shared by the task and both end
// handlers, because the status, error and reason it gathers are read after the task has finished.
QCoro::Task<void> SealedFileOpener::openUnderCard(QString path, std::optional<QString> viewAs,
                                                  std::optional<QString> fileChecksum) {
    QPointer<SealedFileOpener> self(this);
    QPointer<WorkbenchHost> view = view_;
    DecryptServiceOptions serviceOptions = options_.service;
    if (fileChecksum) {
        serviceOptions.inputChecksum = fileChecksum;
    }
    auto service = std::make_shared<DecryptService>(view->state().tresselDirectory, path,
                                                    view->authService().email().value_or(QString()), serviceOptions);
    QPointer<ProgressOverlayController> controller = view->progressController();
    std::function<QCoro::Task<QString>()> task = [service, controller, viewAs]() -> QCoro::Task<QString> {
        DecryptService::Progress progress = [controller](double value) {
            // An exception from the progress display is swallowed so that it cannot break off a
            // decryption that is going well.
            try {
                if (controller) {
                    controller->setProgress(value);
                }
            } catch (...) {
            }
        };
        co_return co_await service->decryptFile(progress, viewAs);
    };
    ProgressOverlay::Options<QString> options;
    options.controller = controller;
    options.title = QStringLiteral("Opening ") + baseName(path);
    options.message = QStringLiteral("Tressel is checking access before decrypting this Vovi locally.");
    options.operation = ProgressOverlayOperation::open;
    options.onSuccess = [self, view, service, path](QString opened, OverlaySurface* surface) -> QCoro::Task<void> {
        if (self) {
            self->lastSurface_ = surface;
        }
        // A refusal does not have to throw: the task can end normally with an empty path, and that
        // case lands here and not in onError. The reasons are then read from the service.
        if (!opened.isEmpty()) {
            auto handing = handOver(self, opened, service, surface);
            co_await std::move(handing);
        } else {
            presentRefusal(*service, view, path, surface);
        }
        log().i(QStringLiteral("File open results: %1").arg(opened.isEmpty() ? QStringLiteral("none") : opened));
        // The form is reset last, after the handover has finished or the refusal is on its card.
        // The view may have gone during the handover, hence the test.
        if (view) {
            view->resetForm();
        }
        co_return;
    };
    options.onError = [self, view, service, path](std::exception_ptr failure, OverlaySurface* surface) -> QCoro::Task<void> {
        if (self) {
            self->lastSurface_ = surface;
        }
        // Made before the card since both the card and the retry test need the same text; the
        // retry appears only if that text is recognised as unanswered.
        const QString text = openFailureText(service->statusCode(), service->error(), service->reason(),
                                             service->formattedError(), failureText(failure));
        AlertOverlay* shown = AlertOverlay::error(QStringLiteral("Error"), text, [guarded = QPointer<OverlaySurface>(surface)] {
            if (guarded) {
                guarded->close();
            }
        });
        offerOpenAgain(shown, text, view, path);
        surface->present(shown);
        if (view) {
            view->resetForm();
        }
        log().e(QStringLiteral("Failed to open file: %1").arg(failureText(failure)));
        co_return;
    };
    // Forgets the surface of the previous open, so that lastSurface_ stays empty until one of the
    // handlers sets it for this one.
    lastSurface_.clear();
    co_await ProgressOverlay::show<QString>(view, std::move(task), std::move(options));
}

// Works without a living opener, which is passed as a guarded pointer because it may be destroyed
// while the desktop is answering. The opened copy is then still handed over, but no receipt is
// shown through it.
QCoro::Task<void> SealedFileOpener::handOver(QPointer<SealedFileOpener> self, QString opened,
                                             std::shared_ptr<DecryptService> service, OverlaySurface* surface) {
    const auto close = [guarded = QPointer<OverlaySurface>(surface)] {
        if (guarded) {
            guarded->close();
        }
    };
    try {
        // Lower case makes "Plan.DOCX" count as ".docx" in the type check. A name without a suffix
        // gives just ".".
        const QString extension = QLatin1Char('.') + QFileInfo(opened).suffix().toLower();
        const QString name = baseName(opened);
        if (checkFileTypeForOpening(extension)) {
            // The desktop answers when its launcher has taken the copy or failed.
            const QPointer<OverlaySurface> waiting(surface);
            auto handing = openFile(opened);
            const bool accepted = co_await std::move(handing);
            if (self) {
                self->showOpenedHandoff(opened, *service, waiting.data(), accepted);
            }
        } else {
            // Never handed to another application: the receipt names the copy.
            QString receipt = name;
            if (service->withheld()) {
                receipt += QLatin1Char(' ') + service->withheld()->sentence();
            }
            // The empty optional stands for "no viewer was asked", as opposed to false, which says
            // that one was asked and did not accept.
            surface->present(AlertOverlay::openReceipt(receipt, opened, std::nullopt, close));
        }
    } catch (const std::exception& error) {
        // An exception on the way to the viewer is reported like a viewer that refused: the
        // receipt says that the opened copy is still on the device.
        log().e(QStringLiteral("Could not hand the opened file over"), error);
        if (self) {
            self->showOpenedHandoff(opened, *service, surface, false);
        }
    }
}

// Shows the receipt after the viewer has answered. With the workbench hidden or gone there is no
// card at all.
void SealedFileOpener::showOpenedHandoff(const QString& path, const DecryptService& service, OverlaySurface* surface,
                                         bool viewerOpened) {
    if (!view_ || !view_->isVisible()) {
        return;
    }
    const QString message =
        openedHandoffMessage(baseName(path), service.docxRestoreCount(), viewerOpened, service.withheld());
    // The user may have closed the progress card while the viewer was starting. The receipt then
    // gets a card of its own over the window, so the outcome is not lost with the surface.
    if (!surface || surface->isClosed()) {
        showCardOverWindow(view_, [&](std::function<void()> dismiss) {
            return AlertOverlay::openReceipt(message, path, viewerOpened, std::move(dismiss));
        });
        return;
    }
    surface->present(AlertOverlay::openReceipt(message, path, viewerOpened,
                                               [guarded = QPointer<OverlaySurface>(surface)] {
                                                   if (guarded) {
                                                       guarded->close();
                                                   }
                                               }));
}

}  // namespace tressel

#include "open_flow.moc"
