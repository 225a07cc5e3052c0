/*
 * Turns a press of the button into one baking run per selected file and reports the outcome.
 * handleDuziPressed() checks the form and awaits duziSelectedFiles(), which awaits startBaking()
 * for one file after another. startBaking() runs the service under a progress overlay, whose
 * success and error handlers leave their results in members (last surface, count, last path,
 * openers) that the batch loop reads once the await returns. The view, the driver and the surfaces
 * can go away while a coroutine is suspended, so guarded pointers are tested again after an await.
 * The form is reset only after the whole batch, because the loop keeps reading from it.
 */
#include "workbench/duzi_driver.h"

#include "api/http_reply.h"
#include "auth/auth_service.h"
#include "foundation/log_service.h"
#include "foundation/refusal_lines.h"
#include "powerpoint/pptx_duzi_exception.h"
#include "services/duzi_cover_step.h"
#include "shell/alert_overlay.h"
#include "shell/barrier_dialog.h"
#include "shell/file_share.h"
#include "shell/progress_overlay.h"
#include "shell/root_view.h"
#include "shell/theme.h"
#include "workbench/duzi_receipts.h"
#include "workbench/workbench_host.h"
#include "workbench/shortcut_name_dialog.h"
#include "workbench/workbench_cards.h"
#include "workbench/workbench_widgets.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include <filesystem>

namespace tressel {

namespace {

using namespace std::chrono_literals;

QString baseName(const QString& path) { return QFileInfo(path).fileName(); }

// The size of the file, or the reason it cannot be read.
std::variant<qint64, QString> fileSizeOf(const QString& path) {
    // With an error_code the call reports a missing or unreadable file instead of throwing. The
    // callers differ: handleDuziPressed() lets such a file pass its limit check, startBaking()
    // treats it as a failure.
    std::error_code error;
    const auto size = std::filesystem::file_size(std::filesystem::path(path.toStdString()), error);
    if (error) {
        return QString::fromStdString(error.message());
    }
    return static_cast<qint64>(size);
}

// The large-file question: only its buttons (and Escape) answer it.
class LargeFileDialog : public BarrierDialog {
public:
    // Must differ from the 0 given to Cancel. startBaking() goes on only for this value, so
    // another result of exec() counts as a refusal.
    static constexpr int proceed = 1;

    LargeFileDialog(QWidget* context, qint64 bytes)
        : BarrierDialog(context, QStringLiteral("large_file_dialog"), QStringLiteral("Large File Warning")) {
        setContentWidth(420);
        QLabel* text = plainLabel(largeFileWarningText(bytes));
        text->setObjectName(QStringLiteral("large_file_text"));
        text->setWordWrap(true);
        setTextStyle(text, TextStyle::bodyMedium);
        content()->addWidget(text);
        addAction(QStringLiteral("Cancel"), QStringLiteral("large_file_cancel_button"), DialogAction::text, 0);
        QPushButton* go = addAction(QStringLiteral("Continue Anyway"), QStringLiteral("large_file_continue_button"),
                                    DialogAction::confirm, proceed);
        go->setStyleSheet(QStringLiteral("QPushButton#large_file_continue_button { background: %1; color: white; }")
                              .arg(cssColor(palette::warning)));
    }

protected:
    // Takes the press without calling the base class, so a click beside the buttons does not reach
    // the handling there.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
};

QString receiptMessage(bool customCover) {
    return customCover
               ? QStringLiteral("Saved to your Baked folder with the selected custom cover pages visible before opening.")
               : QStringLiteral("Saved to your Baked folder. Only the allowed openers can open the protected contents.");
}

}  // namespace

TimedMessage applicationMessages() {
    return [](const QString& text, QRgb background, bool withOk, std::chrono::milliseconds duration) {
        // Looked up at the time of each message, not when the function is made, so the area may
        // come or go in between. Without one the text still reaches the log.
        if (MessageArea* area = MessageArea::instance()) {
            area->show({text, background, duration, withOk ? QStringLiteral("OK") : QString()});
        } else {
            log().i(QStringLiteral("Message not shown (no message area): ") + text);
        }
    };
}

QString largeFileWarningText(qint64 bytes) {
    return QStringLiteral(
               "You are about to duzi a large file! Your file is %1\n\nWe are continually updating our app to handle "
               "larger files so please be patient, it will finish baking!\n\nLarge files may:\n• Take a long time to "
               "encrypt\n• Use significant memory\n• Cause the app to become unresponsive\n\nDo you want to continue "
               "anyway?")
        .arg(readableSize(bytes));
}

DuziDriver::DuziDriver(WorkbenchHost* view, DuziDriverOptions options)
    : QObject(view), view_(view), options_(std::move(options)) {
    // Settled before showMessage gets its default below. A showMessage passed in also receives the
    // batch progress, but in the other order the default would look like a passed one and the
    // variant tagged "batch_progress" would never be used.
    if (!options_.showBatchProgress) {
        options_.showBatchProgress =
            options_.showMessage
                ? options_.showMessage
                : [](const QString& text, QRgb background, bool, std::chrono::milliseconds duration) {
                      if (MessageArea* area = MessageArea::instance()) {
                          area->show({text, background, duration, {}, {}, {}, QStringLiteral("batch_progress")});
                      }
                  };
    }
    if (!options_.showMessage) {
        options_.showMessage = applicationMessages();
    }
}

// Messages for a page that is hidden or gone are dropped, not kept for later.
void DuziDriver::message(const QString& text, QRgb background, bool withOk, std::chrono::milliseconds duration) {
    if (view_ && view_->isVisible()) {
        options_.showMessage(text, background, withOk, duration);
    }
}

void DuziDriver::showCard(QWidget* card) {
    if (lastSurface_ && !lastSurface_->isClosed()) {
        lastSurface_->present(card);
    }
}

// Closes the surface only when no card was presented on it, so a receipt or error card stays until
// its reader closes it. The reference is forgotten either way, and the next file then starts
// without a carried surface.
void DuziDriver::closeBatchSurface() {
    if (batchSurface_ && batchSurface_->presentedCount() == 0) {
        batchSurface_->close();
    }
    batchSurface_.clear();
}

// The order sets the precedence: a staged custom cover wins over the instruction cover, which
// needs both wrappedFilesEnabled and wrapBakesInPdf. A staged cover counts only while the cover
// control is shown.
CoverChoice DuziDriver::coverChoiceForDuzi() const {
    if (!view_) {
        return NoCover{};
    }
    const MainViewState& s = view_->state();
    if (s.showCoverControl() && s.stagedIngredients) {
        return IngredientsCover{s.stagedIngredients->stagedPath};
    }
    if (s.wrappedFilesEnabled && s.wrapBakesInPdf) {
        return InstructionCover{};
    }
    return NoCover{};
}

QCoro::Task<void> DuziDriver::handleDuziPressed() {
    QPointer<WorkbenchHost> view = view_;
    if (!view || view->state().selectedFiles.isEmpty()) {
        co_return;
    }
    // This reference points into the view, so it is not used after the first co_await; from there
    // on the state is read again through the guarded pointer.
    const MainViewState& s = view->state();
    if (s.stagedIngredients) {
        if (s.selectedFiles.size() >= 2) {
            message(QStringLiteral("Custom covers are added one file at a time. Select a single file to use one."),
                    palette::warning, false, 4s);
            co_return;
        }
        // An unreadable size is let through here, since startBaking() measures the file again and
        // reports the reason. A file exactly at the limit still passes.
        const auto size = fileSizeOf(s.selectedFiles.first());
        if (std::holds_alternative<qint64>(size) && std::get<qint64>(size) > kCustomCoverSizeLimit) {
            showCardOverWindow(view, [](std::function<void()> dismiss) {
                return AlertOverlay::error(
                    QStringLiteral("File too large for a cover"),
                    QStringLiteral("This file is over 50 MB, so it can't take a cover page. Remove the custom cover to "
                                   "duzi it as a raw .vovi."),
                    std::move(dismiss));
            });
            co_return;
        }
    }
    log().i(QStringLiteral("Duzi pressed: %1 file(s), name \"%2\", openers \"%3\", expiry %4%5")
                .arg(s.selectedFiles.size())
                .arg(s.fileTitle, s.grantAccessText, s.ttl,
                     s.openableAt ? QStringLiteral(", openable from ") + s.openableAt->toString(Qt::ISODate)
                                  : QString()));
    // The name is asked for before anything is baked. Cancelling or leaving it empty gives up the
    // whole press, and the form keeps its contents because resetForm() is not reached. The
    // shortcut itself is saved after the first file succeeds.
    if (s.saveAsShortcut && !s.permissionEntries.isEmpty()) {
        const std::optional<QString> name = co_await ShortcutNameDialog::show(view);
        if (!view || !name || name->isEmpty()) {
            co_return;
        }
        view->setShortcutName(*name);
    }
    // Fixed once for the whole batch, so all its files share the same opening time.
    const std::optional<QString> serveAfter = formatOpenableDateForAPI(view->state().openableAt);
    // Holds a failure back so that the form is reset on both outcomes before the caller sees the
    // exception.
    std::exception_ptr failure;
    try {
        co_await duziSelectedFiles(serveAfter);
    } catch (...) {
        failure = std::current_exception();
    }
    if (view) {
        view->resetForm();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> DuziDriver::duziSelectedFiles(std::optional<QString> serveAfter) {
    QPointer<WorkbenchHost> view = view_;
    QPointer<DuziDriver> self(this);
    bakedInBatch_ = 0;
    lastBakedPath_.reset();
    shortcutSaved_ = false;
    int failed = 0;
    int total = 0;
    bool lastSucceeded = false;
    // The files of a batch run under one surface and one progress card,
    // restarted for each file; it closes (or shows the receipt) at the end.
    batchSurface_.clear();
    // A local copy of the batch surface. If the driver is destroyed during an await, batchSurface_
    // can no longer be read, and this is the only way left to close the empty progress surface.
    QPointer<OverlaySurface> carried;
    const auto dropCarried = [&carried] {
        if (carried && carried->presentedCount() == 0) {
            carried->close();
        }
    };
    // The selection is read anew in each round because it may change during an await; a shorter
    // list simply ends the loop.
    for (int j = 0; view && self && j < view->state().selectedFiles.size(); ++j) {
        const QStringList files = view->state().selectedFiles;
        total = static_cast<int>(files.size());
        const QString path = files.at(j);
        // The title from the form applies to a single file only. In a batch it would give all
        // files the same name, so each one takes its own file name.
        const QString name = total == 1 ? view->state().fileTitle : baseName(path);
        log().i(QStringLiteral("Baking file %1/%2: %3").arg(j + 1).arg(total).arg(path));
        QElapsedTimer block;
        block.start();
        if (total > 1 && view->isVisible()) {
            options_.showBatchProgress(
                QStringLiteral("Baking file %1 of %2: %3").arg(j + 1).arg(total).arg(baseName(path)), palette::ink,
                false, 2s);
        }
        BakingRun run;
        run.file = path;
        run.grantAccessText = view->state().grantAccessText;
        run.ttl = view->state().ttl;
        run.serveAfter = serveAfter;
        run.name = name;
        run.isLastInBatch = j == total - 1;
        run.batchIndex = j;
        run.batchTotal = total;
        bool succeeded = false;
        cancelled_ = false;
        // A failure of one file must not end the batch: it is logged, `succeeded` stays false and
        // the loop goes on. An unreadable file arrives here as an exception, while a failure
        // during baking comes back as false.
        try {
            succeeded = co_await startBaking(std::move(run));
        } catch (const std::exception& error) {
            log().e(QStringLiteral("Failed to duzi file: %1").arg(path), error);
        }
        log().d(QStringLiteral("startBaking took %1 ms").arg(block.elapsed()));
        if (!self) {
            dropCarried();
            co_return;
        }
        carried = batchSurface_;
        lastSucceeded = succeeded;
        // A declined large-file question is not a failure. With three files, one declined and one
        // failed, the warning at the end says 1.
        if (!succeeded && !cancelled_) {
            ++failed;
        }
        // A card left open in the middle of a batch (an error card, never
        // the progress card carried to the next file) is read before the
        // next file starts.
        if (j < total - 1 && lastSurface_ && !lastSurface_->isClosed() && lastSurface_->presentedCount() > 0) {
            co_await qCoro(lastSurface_.data(), &OverlaySurface::closed);
        }
    }
    if (!self) {
        dropCarried();
        co_return;
    }
    // A single file has already shown its receipt or error card from startBaking(), so only an
    // empty leftover surface needs closing.
    if (total <= 1) {
        closeBatchSurface();
        co_return;
    }
    // The batch receipt normally comes from the success handler of the last file. When that file
    // fails, it is made here, provided at least one file was baked: with two of three done it
    // reads "2 of 3 files baked".
    if (!lastSucceeded && bakedInBatch_ > 0 && lastBakedPath_ && view) {
        // The last file failed: its card is read first, then the batch receipt.
        if (lastSurface_ && !lastSurface_->isClosed() && lastSurface_->presentedCount() > 0) {
            co_await qCoro(lastSurface_.data(), &OverlaySurface::closed);
        }
        if (!self) {
            dropCarried();
            co_return;
        }
        if (view && view->isVisible()) {
            const BatchReceipt receipt = batchReceipt(total);
            // The surface is still held when the last file failed before its overlay started, for
            // instance because it was unreadable. After an error card it is not, since onError
            // clears batchSurface_, and the receipt then goes over the window instead.
            if (batchSurface_ && !batchSurface_->isClosed()) {
                // The batch's progress card is still up: the receipt replaces it.
                lastSurface_ = batchSurface_;
                const auto close = [guarded = batchSurface_] {
                    if (guarded) {
                        guarded->close();
                    }
                };
                batchSurface_->present(AlertOverlay::duziReceipt(receipt.args, close, shareSecuredFile));
            } else {
                showCardOverWindow(view, [&](std::function<void()> dismiss) {
                    return AlertOverlay::duziReceipt(receipt.args, std::move(dismiss), shareSecuredFile);
                });
            }
        }
    }
    // A surface that now carries the receipt stays open, as only an empty one is closed.
    closeBatchSurface();
    if (failed > 0) {
        message(QStringLiteral("Warning: %1 file(s) failed to duzi.").arg(failed), palette::warning, true, 4s);
    }
}

DuziDriver::BatchReceipt DuziDriver::batchReceipt(int total) const {
    BatchReceipt receipt;
    // Openers, expiry, availability and folder below come from the last file that succeeded, as
    // the success handler overwrites them each time. Both callers make sure that lastBakedPath_ is
    // set.
    const bool all = bakedInBatch_ == total;
    receipt.args.title = all ? QStringLiteral("%1 files baked").arg(total)
                             : QStringLiteral("%1 of %2 files baked").arg(bakedInBatch_).arg(total);
    receipt.args.message =
        all ? QStringLiteral("All files were saved to your Baked folder with their configured opener rules.")
            : QStringLiteral("The baked files were saved to your Baked folder with their configured opener rules.");
    receipt.args.openers = batchOpeners_;
    receipt.args.expiry = batchExpiry_;
    receipt.args.availableFrom = batchAvailableFrom_;
    receipt.args.bakedDirectory = QFileInfo(lastBakedPath_.value_or(QString())).absolutePath();
    return receipt;
}

// The parameters are taken by value because the coroutine needs its own copies across the await.
// Standard exceptions are logged and end here: the file is already baked, and the caller still has
// to show its receipt.
QCoro::Task<void> DuziDriver::saveShortcut(QString name, QList<PermissionEntry> entries) {
    QPointer<WorkbenchHost> view = view_;
    if (!view) {
        co_return;
    }
    try {
        Shortcut shortcut;
        shortcut.shortcutName = name;
        shortcut.permissionsJson = entries;
        const std::optional<Shortcut> created = co_await view->authService().apiClient().createShortcut(shortcut);
        if (created) {
            log().i(QStringLiteral("Saved shortcut \"%1\" with %2 entries").arg(name).arg(entries.size()));
            if (view) {
                view->loadGroupsAndShortcuts();
            }
        } else {
            log().w(QStringLiteral("The server did not save the shortcut \"%1\"").arg(name));
        }
    } catch (const std::exception& error) {
        log().e(QStringLiteral("Error saving shortcut: %1").arg(QString::fromUtf8(error.what())));
    }
}

// Bakes one file. The result is true only when the overlay reports success; a refusal or a failed
// run gives false, and an unreadable file throws. cancelled_ tells the batch loop a refusal from a
// failure.
QCoro::Task<bool> DuziDriver::startBaking(BakingRun run) {
    QPointer<WorkbenchHost> view = view_;
    QPointer<DuziDriver> self(this);
    if (!view) {
        co_return false;
    }
    cancelled_ = false;
    // Repeats the reset in duziSelectedFiles() because a retry from the error card calls this
    // method directly, with batchIndex 0.
    if (run.batchIndex == 0) {
        bakedInBatch_ = 0;
        lastBakedPath_.reset();
        shortcutSaved_ = false;
    }
    // A retry brings its own entries, since the form has been reset by then; a first run takes
    // those of the form.
    const QList<PermissionEntry> openers = run.permissionEntries.value_or(view->state().permissionEntries);
    const QString input = run.file;
    const QString displayName = run.name.trimmed().isEmpty() ? baseName(input) : run.name.trimmed();

    const auto size = fileSizeOf(input);
    if (std::holds_alternative<QString>(size)) {
        const QString error = std::get<QString>(size);
        log().e(QStringLiteral("Error getting file size: %1").arg(error));
        const QString text = QStringLiteral("Unable to read file: %1").arg(error);
        // In a batch no card is shown for this; the exception makes the loop count the file, and
        // the closing message names the number.
        if (run.batchTotal == 1) {
            showCardOverWindow(view, [&text](std::function<void()> dismiss) {
                return AlertOverlay::error(QStringLiteral("Error"), QStringLiteral("Failed to duzi file: ") + text,
                                           std::move(dismiss));
            });
        }
        throw std::runtime_error(text.toStdString());
    }
    const qint64 bytes = std::get<qint64>(size);
    if (bytes > kLargeFileThreshold) {
        // The question is asked over the page, as between two runs.
        closeBatchSurface();
        auto* dialog = new LargeFileDialog(view, bytes);
        const int answer = co_await dialog->exec();
        // `self` is tested first because cancelled_ belongs to the driver, which may be gone after
        // the dialog.
        if (!self || !view || answer != LargeFileDialog::proceed) {
            if (self) {
                cancelled_ = true;
            }
            co_return false;
        }
    }

    // Shared, because the task writes these values and the handlers read them later from their own
    // copies of the captures.
    auto total = std::make_shared<QElapsedTimer>();
    total->start();
    // Settled now, while the staged cover is still in the form. The task uses this copy and does
    // not look at the form again.
    const CoverChoice cover = coverChoiceForDuzi();
    const bool customCover = std::holds_alternative<IngredientsCover>(cover);
    auto createMs = std::make_shared<qint64>(0);
    auto duziMs = std::make_shared<qint64>(0);
    auto notice = std::make_shared<std::optional<QString>>();
    const auto folder = view->state().tresselDirectory;
    const QString originator = view->authService().email().value_or(QString());
    QPointer<ProgressOverlayController> controller = view->progressController();
    const DuziServiceOptions serviceOptions = options_.service;

    // Copies what it needs, so it does not depend on this coroutine's locals. A coroutine lambda
    // keeps its captures in the function object and not in its frame, so that object must live
    // until the task has finished.
    std::function<QCoro::Task<QString>()> task = [=]() -> QCoro::Task<QString> {
        QElapsedTimer stopwatch;
        stopwatch.start();
        DuziService service(folder, input, originator, serviceOptions);
        *createMs = stopwatch.restart();
        // Progress is only display: a controller that is gone is skipped, and an exception from it
        // is swallowed so that it cannot break off the baking.
        DuziService::Progress progress = [controller](double value) {
            try {
                if (controller) {
                    controller->setProgress(value);
                }
            } catch (...) {
            }
        };
        // Every argument is named before it is awaited (no temporaries in
        // the awaited expression).
        QString baked;
        if (run.layeredRequest) {
            LayeredDuziRequest request = run.layeredRequest->copyWith(std::nullopt, std::nullopt, input);
            auto duzi = service.duziLayered(std::move(request), cover, displayName, progress, run.serveAfter);
            baked = co_await std::move(duzi);
        } else {
            // With no openers the service gets no value at all, not an empty list.
            std::optional<QList<PermissionEntry>> entries;
            if (!openers.isEmpty()) {
                entries = openers;
            }
            auto duzi = service.duziFile(run.grantAccessText, run.selectedFields, run.fieldPermissions, run.ttl,
                                         run.serveAfter, cover, displayName, progress, entries, run.textRedactions);
            baked = co_await std::move(duzi);
        }
        *duziMs = stopwatch.elapsed();
        *notice = service.wrapperNotice();
        co_return baked;
    };

    ProgressOverlay::Options<QString> options;
    options.controller = controller;
    options.title = QStringLiteral("Baking file");
    options.message = QStringLiteral("Tressel is encrypting this file locally and registering its openers.");
    options.operation = ProgressOverlayOperation::duzi;
    options.onSuccess = [self, view, run, openers, input, customCover, total, createMs, duziMs,
                         notice](QString baked, OverlaySurface* surface) -> QCoro::Task<void> {
        if (self) {
            self->lastSurface_ = surface;
        }
        log().i(QStringLiteral("Total Duzi Time: %1ms (service created in %2ms, duzi %3ms)")
                    .arg(total->elapsed())
                    .arg(*createMs)
                    .arg(*duziMs));
        if (*notice) {
            if (self) {
                self->message(**notice, palette::warning, false, 5s);
            }
        }
        // The flag is set before the await, so the shortcut is not saved a second time by a later
        // file. It stores the openers of the first file that succeeded.
        if (self && view && view->state().saveAsShortcut && view->state().shortcutName && !openers.isEmpty() &&
            !self->shortcutSaved_) {
            // One shortcut per duzi, even for a batch: saved after the first success.
            self->shortcutSaved_ = true;
            const QString shortcutName = *view->state().shortcutName;
            co_await self->saveShortcut(shortcutName, openers);
        }
        // Saving the shortcut may have suspended, so both are tested again. Without them there is
        // no receipt to show, and the surface is closed here because nothing else would do it.
        if (!self || !view) {
            if (surface) {
                surface->close();
            }
            co_return;
        }
        QStringList texts;
        // The receipt lists openers from three sources: the permission entries, the addresses
        // given for single fields and the free text of the form.
        for (const auto& [field, addresses] : run.fieldPermissions) {
            texts << addresses;
        }
        texts << run.grantAccessText;
        const QStringList receiptList =
            receiptOpeners(openers, texts, view->authService().email().value_or(QString()));
        const QString expiry = formatReceiptExpiry(run.ttl);
        const QString availableFrom = formatReceiptAvailableFrom(view->state().openableAt);
        // These members must be up to date before batchReceipt() is called below, which reads them
        // all. If the second of three files failed, the third raises the count to 2.
        ++self->bakedInBatch_;
        self->lastBakedPath_ = baked;
        self->batchOpeners_ = receiptList;
        self->batchExpiry_ = expiry;
        self->batchAvailableFrom_ = availableFrom;
        const auto close = [guarded = QPointer<OverlaySurface>(surface)] {
            if (guarded) {
                guarded->close();
            }
        };
        if (run.batchTotal == 1) {
            AlertOverlay::DuziReceiptArgs args;
            args.title = QStringLiteral("Baked");
            args.message = receiptMessage(customCover);
            args.openers = receiptList;
            args.expiry = expiry;
            args.availableFrom = availableFrom;
            args.originalFile = input;
            args.bakedFile = baked;
            surface->present(AlertOverlay::duziReceipt(args, close, shareSecuredFile));
        } else if (run.isLastInBatch) {
            // Only the last file shows a receipt, and it covers the whole batch, including files
            // that failed before it.
            surface->present(AlertOverlay::duziReceipt(self->batchReceipt(run.batchTotal).args, close, shareSecuredFile));
        } else {
            // A middle file closes silently: its card carries on to the next file.
            self->batchSurface_ = surface;
        }
    };
    // Also runs for files within a batch. It drops batchSurface_ because that surface now holds an
    // error card, so the next file must not put its progress on it.
    options.onError = [self, total, run, openers, customCover](std::exception_ptr failure,
                                                              OverlaySurface* surface) -> QCoro::Task<void> {
        if (self) {
            self->lastSurface_ = surface;
            self->batchSurface_.clear();
        }
        log().e(QStringLiteral("Baking failed after %1ms").arg(total->elapsed()));
        const auto close = [guarded = QPointer<OverlaySurface>(surface)] {
            if (guarded) {
                guarded->close();
            }
        };
        QString title = QStringLiteral("Error");
        QString text;
        // Rethrown to sort the failure by type. The two specific types carry their own message,
        // and only the cover failure changes the title; the rest goes through failureText().
        try {
            std::rethrow_exception(failure);
        } catch (const PptxDuziException& refused) {
            log().w(QStringLiteral("PowerPoint duzi rejected: %1").arg(refused.message()));
            text = QStringLiteral("Failed to duzi file: ") + refused.message();
        } catch (const IngredientsComposeException& cover) {
            title = QStringLiteral("Cover page failed");
            text = cover.message();
        } catch (...) {
            text = QStringLiteral("Failed to duzi file: ") + failureText(failure);
        }
        AlertOverlay* card = AlertOverlay::error(title, text, close);
        // A duzi that got no answer (a time-out, a lost connection) left
        // nothing behind and can simply be run again: the same file with the
        // same openers and settings, though the form has been reset since. A
        // custom cover went with the form, so such a seal offers no retry
        // that would quietly go without it.
        if (run.batchTotal == 1 && !customCover && HttpReply::isUnansweredText(text)) {
            // The copy already holds file, name, expiry and opening time; the openers are added
            // because a first run took them from the form.
            BakingRun again = run;
            again.permissionEntries = openers;
            // Nobody awaits this run. A QCoro task starts at once and goes on after its task
            // object is dropped, so the result can be ignored here.
            card->offerRetry([self, again] {
                if (self) {
                    auto baking = self->startBaking(again);
                    Q_UNUSED(baking);
                }
            });
        }
        surface->present(card);
        // Nothing is awaited in this handler; the co_return is what makes the lambda a coroutine
        // and gives the caller its Task.
        co_return;
    };
    // The surface is null for the first file and after an error card. Otherwise the file continues
    // on the surface of the one before it, which was kept open because that file was not the last.
    if (run.batchTotal > 1) {
        options.surface = batchSurface_;
        options.keepOpenOnSuccess = !run.isLastInBatch;
    }
    // Forgets the surface of the previous file, so that showCard() and the batch loop do not
    // mistake it for this one. The handlers set it again.
    lastSurface_.clear();
    const ProgressOutcome outcome = co_await ProgressOverlay::show<QString>(view, std::move(task), std::move(options));
    co_return outcome == ProgressOutcome::succeeded;
}

}  // namespace tressel
