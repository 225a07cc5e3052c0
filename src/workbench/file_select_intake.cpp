/*
 * Picks and drops take a numbered ticket, test their files one by one, sort them into sealed and
 * regular paths and pass the outcome to deliverIntake, which runs the outcomes in ticket order.
 * Files from the recent list skip ticket and test and go straight through handleSelectedFiles.
 * Loading the recent list uses a generation number instead, so that the latest load alone may
 * write its result. The view can be deleted while a coroutine is suspended, so each one that needs
 * the view afterwards holds a QPointer to it and tests that before touching a member.
 */
#include "workbench/file_select_view.h"

#include "foundation/crash_reporter.h"
#include "foundation/file_helpers.h"
#include "foundation/file_picker.h"
#include "foundation/log_service.h"
#include "foundation/name_helpers.h"
#include "foundation/refusal_lines.h"
#include "foundation/working_folder.h"
#include "shell/barrier_dialog.h"
#include "shell/connectivity_port.h"
#include "shell/dialog_return.h"
#include "shell/keyboard_focus.h"
#include "shell/route_observer.h"
#include "shell/theme.h"
#include "viewers/file_inspection.h"
#include "workbench/cover_page_control.h"
#include "workbench/empty_workbench.h"
#include "workbench/permission_editor.h"
#include "workbench/workbench_icons.h"
#include "workbench/workbench_widgets.h"

#include <QDir>
#include <QFileInfo>

#include <utility>

namespace tressel {

// The files the view is handed: picked, dropped or chosen, checked that
// they can be read, and the recent files and folders it opens.

namespace {

QString baseName(const QString& path) { return QFileInfo(path).fileName(); }

// Shared by picks and drops; for 3 it gives "3 file(s) were inaccessible and removed from
// selection".
QString refusedText(int refused) {
    return QStringLiteral("%1 file(s) were inaccessible and removed from selection").arg(refused);
}

}  // namespace

// A single pick ends here when its file cannot be read; picks of several files and drops show the
// count from refusedText instead.
void FileSelectView::showInaccessibleFileWarning() {
    // The file test is asynchronous, so the view may have been hidden before the result came; then
    // no dialog is put up.
    if (!isVisible()) {
        return;
    }
    auto* dialog = new BarrierDialog(this, QStringLiteral("inaccessible_file_dialog"),
                                     QStringLiteral("File Cannot Be Accessed"));
    auto* text = plainLabel(QStringLiteral("This file cannot be accessed and cannot be processed.\n"
                                           "\n"
                                           "This often happens with files from:\n"
                                           "• Shared folders or cloud locations\n"
                                           "• System or temporary directories\n"
                                           "• Files with restricted permissions\n"
                                           "\n"
                                           "Please save or copy the file to a regular folder first, such as:\n"
                                           "• Downloads folder\n"
                                           "• Documents folder"));
    text->setObjectName(QStringLiteral("inaccessible_file_text"));
    text->setWordWrap(true);
    dialog->content()->addWidget(text);
    dialog->addAction(QStringLiteral("OK"), QStringLiteral("inaccessible_file_ok"), DialogAction::confirm, 1);
    dialog->open();
}

// ---- recent files ----

QCoro::Task<void> FileSelectView::loadRecentFiles() {
    // Each start raises recentGeneration_, and a result is kept only while the number is
    // unchanged. With loads 3 and 4 under way, load 3 finds the counter at 4 and drops its list,
    // even if it finishes last.
    QPointer<FileSelectView> self(this);
    const int generation = ++recentGeneration_;
    recentState_ = WorkbenchRecentState::loading;
    rebuildFaces();
    // Copied into the coroutine's frame, so that both functions stay alive if the view is deleted
    // during a co_await.
    const auto workingFolder = deps_.workingFolder;
    const FolderLister lister = deps_.listFolder;
    std::optional<QString> failure;
    try {
        const std::optional<QString> folder = co_await workingFolder();
        // No working folder is not a failure: the list is shown as ready and empty, not in the
        // error state.
        if (!folder) {
            if (self && generation == recentGeneration_) {
                recentFiles_.clear();
                recentState_ = WorkbenchRecentState::ready;
                rebuildFaces();
            }
            co_return;
        }
        QList<WorkbenchRecentFile> files = co_await listRecentFiles(*folder, lister);
        // self comes first in the test, because recentGeneration_ is itself a member of the view.
        if (self && generation == recentGeneration_) {
            recentFiles_ = std::move(files);
            recentState_ = WorkbenchRecentState::ready;
            rebuildFaces();
        }
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (failure) {
        // An outdated load still logs its failure, but leaves the state to the newer one.
        // recentFiles_ keeps its former content here; only the state changes.
        log().w(QStringLiteral("Unable to load recent local files: %1").arg(*failure));
        if (self && generation == recentGeneration_) {
            recentState_ = WorkbenchRecentState::error;
            rebuildFaces();
        }
    }
}

QCoro::Task<void> FileSelectView::shareRecentFile(WorkbenchRecentFile file, QRect origin) {
    QPointer<FileSelectView> self(this);
    // Copied before the wait, since setInputs can replace inputs_ while the share call is still
    // running.
    const auto share = inputs_.shareFile;
    std::optional<QString> failure;
    try {
        // A missing share function is turned into an exception, so that it ends in the same log
        // entry and alert as a share that failed.
        if (!share) {
            throw std::runtime_error("no share sheet");
        }
        co_await share(file.path, origin);
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (failure) {
        log().e(QStringLiteral("Unable to open share sheet for %1").arg(file.path), *failure);
        if (self) {
            self->showAlert(QStringLiteral(
                "Tressel could not open the share sheet. The baked file is still saved in your Baked folder."));
        }
    }
}

void FileSelectView::openBakedFiles() { openTresselFolder(QString::fromLatin1(folder::kBaked)); }

void FileSelectView::openReceivedFiles() { openTresselFolder(QString::fromLatin1(folder::kReceived)); }

// The two callers above do not wait for the task, so failures to read the folder are logged and
// shown here. The name is taken by value because the coroutine can outlive the caller's string.
QCoro::Task<void> FileSelectView::openTresselFolder(QString name) {
    QPointer<FileSelectView> self(this);
    const auto workingFolder = deps_.workingFolder;
    std::optional<QString> folder;
    try {
        folder = co_await workingFolder();
    } catch (const std::exception& error) {
        log().e(QStringLiteral("Could not read the working folder"), error);
    }
    if (!self) {
        co_return;
    }
    // Empty both when no folder is set and when reading it threw; either way the user gets this
    // alert, and the exception has been logged above.
    if (!folder) {
        showAlert(QStringLiteral("Tressel directory not set"));
        co_return;
    }
    co_await openDirectory(QDir(*folder).filePath(name));
}

QCoro::Task<void> FileSelectView::openDirectory(QString path) {
    // Cleaned first, so "/a/b/../c/" is logged and opened as "/a/c".
    const QString normalised = path.isEmpty() ? QString() : QDir::cleanPath(path);
    log().i(QStringLiteral("Opening directory: %1").arg(normalised));
    if (normalised.isEmpty()) {
        log().e(QStringLiteral("No directory path provided"));
        showAlert(QStringLiteral("No directory path provided"));
        co_return;
    }
    QPointer<FileSelectView> self(this);
    QString failure;
    try {
        // The qualification is needed: inside the class the plain name finds this method first,
        // and it would call itself instead of the free function.
        auto opening = ::tressel::openDirectory(normalised);
        co_await std::move(opening);
    } catch (const std::exception& error) {
        log().e(QStringLiteral("Error opening directory %1").arg(normalised), error);
        failure = QString::fromUtf8(error.what());
    }
    if (!failure.isEmpty() && self) {
        // The failure's full text, as the failure gives it.
        showAlert(QStringLiteral("Exception: ") + failure);
    }
}

void FileSelectView::showAlert(const QString& message) {
    // An alert for a hidden view is dropped, not kept for later.
    if (!isVisible()) {
        return;
    }
    showAlertDialog(this, message);
}

// ---- files ----

QCoro::Task<bool> FileSelectView::isFileInaccessible(QString path) {
    // The result is the reverse of canRead. No member is touched after the wait, so this needs no
    // pointer to the view; a caller that goes on using the view must test its own.
    const auto canRead = deps_.canRead;
    const bool readable = co_await canRead(path);
    if (!readable) {
        log().w(QStringLiteral("Cannot access file: %1").arg(path));
    }
    co_return !readable;
}

// Runs deliveries strictly by ticket number. If intakeDelivered_ is 4 and ticket 5 finishes first,
// 5 waits in the map; when 4 arrives both run, 4 first, and the counter ends at 6. Every ticket
// has to come through here once, with an empty delivery if there is nothing to do, or all later
// ones wait for it.
void FileSelectView::deliverIntake(int ticket, std::function<void()> delivery) {
    intakeWaiting_[ticket] = std::move(delivery);
    // An older pick or drop still testing its files holds the newer ones back.
    while (!intakeWaiting_.empty() && intakeWaiting_.begin()->first == intakeDelivered_) {
        // Moved out, erased and counted before it runs, so a delivery that leads back into
        // deliverIntake finds the map and the counter already up to date.
        std::function<void()> next = std::move(intakeWaiting_.begin()->second);
        intakeWaiting_.erase(intakeWaiting_.begin());
        ++intakeDelivered_;
        if (next) {
            next();
        }
    }
}

// Asks for one file or several. An open dialog holds no ticket, so it delays no drop made
// meanwhile, and picks are ordered by when their dialogs were answered.
QCoro::Task<void> FileSelectView::handleFilePick(bool allowMultiple) {
    QPointer<FileSelectView> self(this);
    const auto picker = deps_.picker;
    // Taken once the dialog has answered; always handed back, also on failure.
    std::optional<int> ticket;
    std::optional<QString> failure;
    try {
        if (!allowMultiple) {
            // An empty answer ends quietly without a ticket. A failure has to arrive as an
            // exception to reach the message with the retry button below.
            const std::optional<Picked> picked = co_await picker->pickFile(FilePickerService::OnFailure::raise);
            if (!picked || !self) {
                co_return;
            }
            ticket = takeIntakeTicket();
            const bool inaccessible = co_await isFileInaccessible(picked->path);
            if (!self) {
                co_return;
            }
            const QString path = picked->path;
            // The kind is judged by the name the picker gives, not by the path; a drop has only
            // the path to go by.
            const bool sealed = isTresselFile(picked->name);
            // std::exchange empties the ticket before the delivery runs. If the delivery throws,
            // the handler below then has no ticket to hand back a second time; a number already
            // passed would stay at the front of the map and block the rest.
            deliverIntake(*std::exchange(ticket, std::nullopt), [this, inaccessible, path, sealed] {
                if (inaccessible) {
                    log().w(QStringLiteral("File selected is inaccessible: %1").arg(path));
                    showInaccessibleFileWarning();
                    return;
                }
                // The callbacks are read when the delivery runs, not when the file was picked, so
                // a setInputs in between takes effect.
                const auto& select = sealed ? inputs_.actions.onVoviFileSelected : inputs_.actions.onFileSelected;
                if (select) {
                    select(path);
                }
            });
            co_return;
        }
        const QList<Picked> picked = co_await picker->pickMultipleFiles(FilePickerService::OnFailure::raise);
        if (picked.isEmpty() || !self) {
            co_return;
        }
        ticket = takeIntakeTicket();
        QStringList sealed;
        QStringList regular;
        int refused = 0;
        for (const Picked& file : picked) {
            // What is not a regular file goes on to the workbench, which
            // refuses it by its name (never opened here).
            if (isNonRegularFile(file.path) && !QFileInfo(file.path).isDir()) {
                (isTresselFile(file.name) ? sealed : regular).append(file.path);
                continue;
            }
            // Tested one after another, which keeps both lists in the order picked.
            const bool inaccessible = co_await isFileInaccessible(file.path);
            if (!self) {
                co_return;
            }
            if (inaccessible) {
                log().w(QStringLiteral("File selected is inaccessible: %1").arg(file.path));
                ++refused;
                continue;
            }
            (isTresselFile(file.name) ? sealed : regular).append(file.path);
        }
        deliverIntake(*std::exchange(ticket, std::nullopt), [this, sealed, regular, refused] {
            // Only the message depends on the view being visible; the files are handed on either
            // way.
            if (refused > 0 && isVisible()) {
                deps_.showMessage(refusedText(refused), palette::warning, true);
            }
            // Two sealed files alone: the first is opened. One sealed and two regular: the two
            // regular ones are handed on and the sealed one is left out. Nothing left: no callback
            // runs.
            if (!sealed.isEmpty() && regular.isEmpty()) {
                if (inputs_.actions.onVoviFileSelected) {
                    inputs_.actions.onVoviFileSelected(sealed.first());
                }
            } else if (!regular.isEmpty() && inputs_.actions.onMultipleFilesSelected) {
                inputs_.actions.onMultipleFilesSelected(regular);
            }
        });
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!failure || !self) {
        co_return;
    }
    // Still set only if the failure came after the ticket was taken and before its delivery; the
    // empty delivery lets later tickets pass.
    if (ticket) {
        deliverIntake(*ticket, nullptr);
    }
    log().e(QStringLiteral("Could not open the file picker"), *failure);
    reportToCrashReporter(QStringLiteral("File picker"), *failure);
    if (isVisible()) {
        // The retry starts a new pick in the same mode. The message can outlast the view, hence
        // the guarded pointer in its handler.
        deps_.showActionMessage(
            QStringLiteral("Tressel could not open the file picker. Your current selection is unchanged."),
            palette::error, QStringLiteral("Try again"), QStringLiteral("file_picker_retry_button"),
            [self, allowMultiple] {
                if (self) {
                    self->handleFilePick(allowMultiple);
                }
            });
    }
}

QCoro::Task<void> FileSelectView::handleDroppedFiles(QStringList paths, int nonLocal) {
    QPointer<FileSelectView> self(this);
    // Taken before the first test, since a drop brings its files along and its place in the order
    // is settled at once.
    const int ticket = takeIntakeTicket();
    QStringList sealed;
    QStringList regular;
    // Items that were not local files count as refused from the start: 2 of them and 1 unreadable
    // file are reported as 3.
    int refused = nonLocal;
    for (QString path : paths) {
        if (path.startsWith(QLatin1String("file://"))) {
            path = path.mid(7);
        }
        // A dropped pipe, socket or device goes on to the workbench,
        // which refuses it by its name as every other way in does (never
        // opened here).
        if (isNonRegularFile(path) && !QFileInfo(path).isDir()) {
            (isTresselFile(path) ? sealed : regular).append(path);
            continue;
        }
        const bool inaccessible = co_await isFileInaccessible(path);
        if (!self) {
            co_return;
        }
        if (inaccessible) {
            log().w(QStringLiteral("File dropped is inaccessible: %1").arg(path));
            ++refused;
            continue;
        }
        // A path that passed the read test but does not exist is logged and left out, without
        // adding to the refused count.
        if (!QFileInfo::exists(path)) {
            log().i(QStringLiteral("File does not exist at path: %1").arg(path));
            continue;
        }
        (isTresselFile(path) ? sealed : regular).append(path);
    }
    // Delivered even when both lists are empty, so that the ticket is used up and later picks and
    // drops can go on.
    deliverIntake(ticket, [this, sealed, regular, refused] {
        if (refused > 0 && isVisible()) {
            deps_.showMessage(refusedText(refused), palette::warning, true);
        }
        if (!sealed.isEmpty() && regular.isEmpty()) {
            if (inputs_.actions.onVoviFileSelected) {
                inputs_.actions.onVoviFileSelected(sealed.first());
            }
            // With three sealed files the first is opened, and the message names it so the user
            // knows the other two were left.
            if (sealed.size() >= 2 && isVisible()) {
                deps_.showMessage(QStringLiteral("Multiple .vovi files dropped. Only \"%1\" will be decrypted.")
                                      .arg(baseName(sealed.first())),
                                  palette::ink, false);
            }
        } else if (!regular.isEmpty() && inputs_.actions.onMultipleFilesSelected) {
            inputs_.actions.onMultipleFilesSelected(regular);
        }
    });
}

// The direct way in for paths already chosen, such as a recent file: no read test, no ticket, and
// the callback runs before this returns.
void FileSelectView::handleSelectedFiles(const QStringList& files) {
    if (files.isEmpty()) {
        return;
    }
    QStringList sealed;
    QStringList regular;
    for (const QString& file : files) {
        (isTresselFile(file) ? sealed : regular).append(file);
    }
    // files is not empty here, so without a regular file there is at least one sealed one and
    // first() is valid.
    if (regular.isEmpty()) {
        if (inputs_.actions.onVoviFileSelected) {
            inputs_.actions.onVoviFileSelected(sealed.first());
        }
        if (sealed.size() > 1) {
            deps_.showMessage(
                QStringLiteral("Multiple .vovi files selected. Only \"%1\" will be decrypted.").arg(baseName(sealed.first())),
                palette::ink, false);
        }
    } else if (inputs_.actions.onMultipleFilesSelected) {
        inputs_.actions.onMultipleFilesSelected(regular);
    }
}

}  // namespace tressel
