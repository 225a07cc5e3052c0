/*
 * Keeps one of three faces in the view's column: the empty workbench, a notice while a sealed file
 * is being opened, or the form for the selected files. State comes in through setInputs, which
 * compares it with the former inputs, restarts the file inspection if the selection moved and
 * rebuilds the faces; user actions go out through the callbacks in inputs_.actions. Reading files
 * and asking for a date run as coroutines that check the view still exists, and the inspection
 * also checks a generation number, before using a result. Loading and the first focus wait until
 * the view is first shown.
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

#include <QApplication>
#include <QCalendarWidget>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextCharFormat>
#include <QTimeEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace tressel {

namespace {

// One sheet serves both pickers, because each rule names the widget class it is for. %1, the
// accent colour, is filled in at all three places and %2 is the text colour.
void applyAccentScheme(QWidget* picker) {
    picker->setStyleSheet(QStringLiteral("QCalendarWidget QAbstractItemView { selection-background-color: %1; "
                                         "selection-color: white; background: white; color: %2; }"
                                         "QCalendarWidget QWidget#qt_calendar_navigationbar { background: %1; }"
                                         "QTimeEdit { background: white; color: %2; border: 1px solid %1; "
                                         "padding: 8px; font-size: 18px; }")
                              .arg(cssColor(palette::accent), cssColor(palette::ink)));
}


// The time picker: a small modal dialog over the window.
QCoro::Task<std::optional<QTime>> pickTimeInDialog(QWidget* context, QTime initial) {
    // Guarded pointers are used because the dialog and its controls can be destroyed while the
    // answer is awaited.
    QPointer<BarrierDialog> dialog = new BarrierDialog(context, QStringLiteral("serve_after_time_dialog"),
                                                       QStringLiteral("Serve after"));
    // Built from hour and minute alone, so 14:37:52 starts the control at 14:37.
    auto* edit = new QTimeEdit(QTime(initial.hour(), initial.minute()));
    edit->setObjectName(QStringLiteral("serve_after_time"));
    edit->setDisplayFormat(QStringLiteral("HH:mm"));
    applyAccentScheme(edit);
    dialog->content()->addWidget(edit);
    dialog->addAction(QStringLiteral("Cancel"), QStringLiteral("serve_after_time_cancel"), DialogAction::text, 0);
    dialog->addAction(QStringLiteral("OK"), QStringLiteral("serve_after_time_ok"), DialogAction::confirm, 1);
    QPointer<QTimeEdit> held(edit);
    const int answer = co_await dialog->exec();
    // Only 1, the value given to OK, counts as a choice; any other answer, or a control that is
    // gone, gives no time.
    if (answer != 1 || !held) {
        co_return std::nullopt;
    }
    co_return held->time();
}

// Lower case and without the dot, as layeredDuziAvailable prepares the extension it compares with
// these.
constexpr const char* kLayeredTypes[] = {"csv", "docx", "json", "pdf", "pptx", "txt", "xlsx"};

}  // namespace

QCoro::Task<std::optional<QDate>> pickDateInDialog(QWidget* context, DatePickerRequest request) {
    // The default for deps_.pickDate. It returns a day from the requested range, or nothing if the
    // dialog was not confirmed.
    QPointer<BarrierDialog> dialog = new BarrierDialog(context, QStringLiteral("serve_after_date_dialog"),
                                                       QStringLiteral("Serve after"));
    auto* calendar = new QCalendarWidget;
    calendar->setObjectName(QStringLiteral("serve_after_calendar"));
    calendar->setDateRange(request.first, request.last);
    calendar->setSelectedDate(request.initial);
    calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    applyAccentScheme(calendar);
    dialog->content()->addWidget(calendar);
    dialog->addAction(QStringLiteral("Cancel"), QStringLiteral("serve_after_date_cancel"), DialogAction::text, 0);
    dialog->addAction(QStringLiteral("OK"), QStringLiteral("serve_after_date_ok"), DialogAction::confirm, 1);
    // The keyboard goes to the days: the arrows move the day, Enter takes it.
    QObject::connect(calendar, &QCalendarWidget::activated, dialog, [dialog] {
        // Finishing with 1 gives the same answer as the OK button, so the code after the wait
        // needs no case of its own for this.
        if (dialog) {
            dialog->finish(1);
        }
    });
    QPointer<QCalendarWidget> held(calendar);
    // Opened first, then focused, then awaited: a setFocus after the co_await would run only once
    // the dialog had been answered.
    dialog->open();
    calendar->setFocus(Qt::OtherFocusReason);
    const int answer = co_await dialog->exec();
    if (answer != 1 || !held) {
        co_return std::nullopt;
    }
    co_return held->selectedDate();
}

FileSelectView::FileSelectView(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), deps_(std::move(dependencies)) {
    // Comes first, since later code calls these functions without testing whether they are set.
    fillDefaults();
    // The port is optional; formInputs counts a missing one as online. A change of connection only
    // needs the form refreshed, as that is where sealing is allowed or refused.
    if (deps_.connectivity) {
        connect(deps_.connectivity, &ConnectivityPort::changed, this, [this] { refreshForm(); });
    }
    // A child of the view, not of the form, so the display name survives when the form is
    // replaced.
    fileTitle_ = new TextController(this);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    // shownOnce_ is still false, so this places a face without moving the focus or reading a file.
    rebuildFaces();
}

// The desktop's, the system clock's and the working folder's for every seam
// left empty.
void FileSelectView::fillDefaults() {
    // picker and showMessage get no default although they are called without a test, so the owner
    // has to supply both.
    if (!deps_.workingFolder) {
        deps_.workingFolder = currentTresselDirectory;
    }
    if (!deps_.listFolder) {
        deps_.listFolder = [](QString folder) { return readVisibleFiles(std::move(folder)); };
    }
    if (!deps_.canRead) {
        deps_.canRead = [](QString path) { return canReadLocalFile(std::move(path)); };
    }
    if (!deps_.showActionMessage) {
        // Without a function for messages with a button, the text is still shown through
        // showMessage; the button and its action are dropped.
        const ShowMessage plain = deps_.showMessage;
        deps_.showActionMessage = [plain](const QString& text, QRgb background, const QString&, const QString&,
                                          std::function<void()>) { plain(text, background, false); };
    }
    if (!deps_.readMetadata) {
        deps_.readMetadata = [](QString path) { return readLocalFileMetadata(std::move(path)); };
    }
    if (!deps_.isMalformedJson) {
        deps_.isMalformedJson = [](QString path) { return isMalformedJsonFile(std::move(path)); };
    }
    if (!deps_.now) {
        deps_.now = [] { return QDateTime::currentDateTime(); };
    }
    if (!deps_.afterFrame) {
        // A zero timer runs the work once control is back in the event loop. With the view as its
        // context, the work is dropped if the view is destroyed first.
        deps_.afterFrame = [this](std::function<void()> work) { QTimer::singleShot(0, this, std::move(work)); };
    }
    if (!deps_.pickDate) {
        deps_.pickDate = pickDateInDialog;
    }
    if (!deps_.pickTime) {
        deps_.pickTime = pickTimeInDialog;
    }
}

FileSelectView::~FileSelectView() {
    // Every result still on its way is dropped.
    ++recentGeneration_;
    ++inspectionGeneration_;
}

// All first-time work hangs on the first show; later shows do no more than the base class.
void FileSelectView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!shownOnce_) {
        // Set before the calls below, because rebuildFaces leaves the focus alone while it is
        // false.
        shownOnce_ = true;
        fileTitle_->setText(inputs_.fileTitle);
        loadRecentFiles();
        // Its first part runs before it returns, so the rebuild after it already sees the reset
        // size and JSON state.
        refreshSelectedFileInspection();
        rebuildFaces();
        // The workbench comes in with the keyboard on its main action (the
        // focus of the page it replaced went to the window's footer), unless
        // a dialog or card already laid over it holds the keys.
        if (!docxViewerRouteObserver().top()) {
            QWidget* entry = faceEntry();
            if (focusWhenShown(entry, this)) {
                // Drawn as the control with the keyboard also where no
                // window manager activates the window (a start straight
                // on the workbench, with the session kept).
                takeKeyboard(entry);
            }
        }
    }
}

// The control that should get the keyboard in the present face. The opening notice has neither
// form nor drop pad, so it gives null, and rebuildFaces then moves no focus.
QWidget* FileSelectView::faceEntry() const {
    if (form_) {
        return form_->findChild<QLineEdit*>(QStringLiteral("permission_principal_input"));
    }
    return empty_ ? empty_->pad() : nullptr;
}

void FileSelectView::setInputs(FileSelectInputs inputs) {
    // The former inputs are kept whole until the end, as each step below decides by comparing old
    // with new.
    const FileSelectInputs old = std::move(inputs_);
    inputs_ = std::move(inputs);
    const bool selectionMoved = inputs_.selectedFile != old.selectedFile || inputs_.files != old.files ||
                                inputs_.openingVovi != old.openingVovi;
    // A title the user typed comes back as an input. When it equals the text already in the field,
    // the field is left alone.
    if (inputs_.fileTitle != old.fileTitle && inputs_.fileTitle != fileTitle_->text()) {
        fileTitle_->setText(inputs_.fileTitle);
    }
    if (shownOnce_ && selectionMoved) {
        // Sets the inspection's first values at once, before the rebuild.
        refreshSelectedFileInspection();
    }
    rebuildFaces();
    // Before the first show nothing has been loaded; showEvent will load with whatever inputs are
    // in place by then.
    if (!shownOnce_) {
        return;
    }
    // A difference in case or outer spaces is not another user. For a real change the list is
    // cleared here, because loadRecentFiles keeps the old entries while it loads and one user's
    // files would stay on screen for the next.
    if (inputs_.userEmail.trimmed().toLower() != old.userEmail.trimmed().toLower()) {
        recentFiles_.clear();
        recentState_ = WorkbenchRecentState::loading;
        rebuildFaces();
        loadRecentFiles();
    } else if (!old.selectionLabel.isEmpty() && inputs_.selectionLabel.isEmpty()) {
        loadRecentFiles();
    }
}

// ---- faces ----

EmptyWorkbenchInputs FileSelectView::emptyInputs() {
    // The callbacks are stored in the face, so each holds a guarded pointer and does nothing once
    // the view is gone.
    QPointer<FileSelectView> self(this);
    EmptyWorkbenchInputs in;
    in.onPickFiles = [self] {
        if (self) {
            self->handleFilePick();
        }
    };
    in.onDropFiles = [self](QStringList paths, int nonLocal) {
        if (self) {
            self->handleDroppedFiles(paths, nonLocal);
        }
    };
    in.onOpenBakedFolder = [self] {
        if (self) {
            self->openBakedFiles();
        }
    };
    in.onOpenReceivedFolder = [self] {
        if (self) {
            self->openReceivedFiles();
        }
    };
    in.recentFiles = recentFiles_;
    in.recentState = recentState_;
    in.onOpenRecentFile = [self](WorkbenchRecentFile file) {
        if (self) {
            // Takes the same route as any chosen path: a sealed file is opened, another one goes
            // to the selection.
            self->handleSelectedFiles({file.path});
        }
    };
    in.onShareRecentFile = [self](WorkbenchRecentFile file, QRect origin) {
        if (self) {
            self->shareRecentFile(file, origin);
        }
    };
    in.onRetryRecentFiles = [self] {
        if (self) {
            self->loadRecentFiles();
        }
    };
    return in;
}

void FileSelectView::rebuildFaces() {
    // A face that comes takes the keyboard (the address field of the form,
    // the drop pad) when the keyboard was in this view or nowhere: at once,
    // or when the dialogs and cards over the page have gone. A face that
    // goes while it holds the focus never hands it to the next control of
    // the window: the focus waits on the view meanwhile. The focus is read
    // as the window keeps it: keys also reach a window Qt does not take for
    // active (a file dialog just closed, no window manager).
    RouteObserver& routes = docxViewerRouteObserver();
    // Under a dialog or card the window's own focus belongs to what lies on top, so the route
    // observer is asked which control had it on this page.
    const bool covered = routes.isCovered(this);
    QWidget* had = covered ? routes.coveredFocus(this) : window()->focusWidget();
    // No focus, or focus on the window itself, counts as nowhere. It has to be worked out before
    // placeFaces, which may move the focus.
    const bool focusHere = !had || had == window() || had == this || isAncestorOf(had);
    QWidget* before = faceEntry();
    placeFaces();
    QWidget* entry = faceEntry();
    // With the focus in another part of the window, such as its footer, a change of face must not
    // pull it away.
    if (!shownOnce_ || !isVisible() || !entry || !focusHere) {
        return;
    }
    // A different entry control means that another face, or a fresh form, has come.
    if (entry != before) {
        routes.focusWhenUncovered(entry);
    } else if (!covered && window()->focusWidget() == this) {
        // The same face stayed but the focus is waiting on the view, so it goes back to the entry
        // control.
        focusWhenShown(entry, this);
    }
}

void FileSelectView::placeFaces() {
    // The label decides first: without one the empty face is shown, even if openingVovi is set.
    // After that openingVovi chooses the notice, and otherwise the form is shown.
    const bool empty = inputs_.selectionLabel.isEmpty();
    // A dropped face is hidden now and deleted once control returns to the
    // event loop (its buttons may still be running a handler). It stays
    // where it is until then: taken out of the tree, a form of a hundred
    // files would first be restyled as a window of its own.
    auto drop = [this](auto& widget) {
        if (widget) {
            QWidget* w = widget;
            // Cleared before the focus moves, so that code run by the focus change no longer finds
            // the face that is going.
            widget = nullptr;
            // Has to happen before hide(), because Qt passes the focus of a hidden control on to
            // another one.
            if (w->isAncestorOf(window()->focusWidget())) {
                setFocus(Qt::OtherFocusReason);
            }
            w->hide();
            w->deleteLater();
        }
    };
    // The opening notice has no update of its own; it is dropped and built anew on each pass,
    // which also picks up a new label.
    drop(face_);
    if (empty || inputs_.openingVovi) {
        drop(form_);
        formPaths_.clear();
    }
    if (empty) {
        if (empty_) {
            empty_->setInputs(emptyInputs());
        } else {
            // A new pad each time the empty face comes back.
            empty_ = new EmptyWorkbench(emptyInputs());
            column_->addWidget(empty_);
        }
        return;
    }
    drop(empty_);
    if (inputs_.openingVovi) {
        face_ = buildOpening();
        column_->addWidget(face_);
        return;
    }
    // The lists are compared in order, so the same files in another order also count as another
    // selection. With the same list the form stays and only its inputs are renewed.
    if (!form_ || formPaths_ != selectedFiles()) {
        // Another selection: a fresh form with its own style and panels.
        drop(form_);
        buildForm();
    } else {
        refreshForm();
    }
}

// The stretches above and below centre the notice vertically, and the label is read once, when it
// is built.
QWidget* FileSelectView::buildOpening() {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("opening_vovi"));
    auto* outer = new QVBoxLayout(view);
    outer->addStretch();
    auto* column = new QVBoxLayout;
    column->setSpacing(10);
    auto* padlock = new QLabel;
    padlock->setObjectName(QStringLiteral("opening_vovi_padlock"));
    padlock->setPixmap(workbenchIcon(WorkbenchIcon::padlockOpen, palette::accent, 40).pixmap(40, 40));
    column->addWidget(padlock, 0, Qt::AlignHCenter);
    auto* title = plainLabel(QStringLiteral("Opening ") + inputs_.selectionLabel);
    title->setObjectName(QStringLiteral("opening_vovi_title"));
    title->setAlignment(Qt::AlignCenter);
    setTextStyle(title, TextStyle::title);
    column->addWidget(title);
    auto* line = plainLabel(QStringLiteral("Checking your access and preparing the file…"));
    line->setAlignment(Qt::AlignCenter);
    setTextStyle(line, TextStyle::bodySmall);
    column->addWidget(line);
    auto* back = new QPushButton(QStringLiteral("Back to Home"));
    back->setObjectName(QStringLiteral("cancel_opening_vovi"));
    back->setIcon(workbenchIcon(WorkbenchIcon::back, palette::body, 16));
    setButtonKind(back, ButtonKind::text);
    // The handler keeps its own copy, since running it can replace inputs_, and with it the stored
    // callback, while the call is still going on.
    const auto clear = inputs_.actions.onClearSelection;
    connect(back, &QPushButton::clicked, view, [clear] {
        if (clear) {
            clear();
        }
    });
    column->addWidget(back, 0, Qt::AlignHCenter);
    auto* limit = new QWidget;
    limit->setMaximumWidth(620);
    // The labels and the button were added to a layout without a widget; they get their parent
    // here. The width limit keeps the text from spreading across a wide window.
    limit->setLayout(column);
    outer->addWidget(limit, 0, Qt::AlignHCenter);
    outer->addStretch();
    return view;
}

// ---- the selection ----

QStringList FileSelectView::selectedFiles() const {
    // The list wins over the single file, so selectedFile counts only when files is empty. The
    // form, the output text and the inspection all rely on this one answer.
    if (!inputs_.files.isEmpty()) {
        return inputs_.files;
    }
    if (inputs_.selectedFile) {
        return {*inputs_.selectedFile};
    }
    return {};
}

bool FileSelectView::layeredDuziAvailable() const {
    // While the check of a JSON file is pending the layered editor is not offered, so it is never
    // offered first and then withdrawn for a malformed file.
    if (!inputs_.selectedFile || jsonCheckPending_ || jsonMalformed_) {
        return false;
    }
    const QString& path = *inputs_.selectedFile;
    // "/x/Report.PDF" gives "pdf". Without a dot lastIndexOf returns -1 and the whole path is
    // taken.
    const QString extension = path.mid(path.lastIndexOf(QLatin1Char('.')) + 1).toLower();
    for (const char* type : kLayeredTypes) {
        if (extension == QLatin1String(type)) {
            // A file called just "pdf" would match the list, so a dot is required as well.
            return path.contains(QLatin1Char('.'));
        }
    }
    return false;
}

bool FileSelectView::dudivivAvailable() const {
    if (!inputs_.selectedFile) {
        return false;
    }
    const QString& name = *inputs_.selectedFile;
    // The ending is compared in any case, so "A.PDF" qualifies; names that isCoverFileName
    // recognises are left out although they end the same way.
    return name.toLower().endsWith(QLatin1String(".pdf")) && !isCoverFileName(name);
}

QString FileSelectView::outputFileName() const {
    if (selectedFiles().size() > 1) {
        return QStringLiteral("One Vovi per selected file");
    }
    // A chosen cover gives the wrapper. Without the cover control the wrap setting decides, and it
    // counts only while wrapped files are enabled, matching the choice buildCoverOptions shows.
    if (inputs_.coverSelection != CoverSelection::none ||
        (!inputs_.showCoverControl && inputs_.wrappedFilesEnabled && inputs_.wrapInPdf)) {
        return QStringLiteral("Readable wrapper (.vovi.pdf)");
    }
    return QStringLiteral("Protected Vovi (.vovi)");
}

QCoro::Task<void> FileSelectView::refreshSelectedFileInspection() {
    QPointer<FileSelectView> self(this);
    // Raised even if no file is inspected below, so that a result still on its way for the former
    // selection is dropped.
    const int generation = ++inspectionGeneration_;
    const std::optional<QString> file = inputs_.selectedFile;
    const bool several = selectedFiles().size() > 1;
    bool isJson = false;
    if (file && !inputs_.openingVovi) {
        const QString name = QFileInfo(*file).fileName();
        // The ending is taken with its dot and in any case: "notes.JSON" gives ".json", and a name
        // without a dot is not JSON.
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        isJson = dot >= 0 && name.mid(dot).toLower() == QLatin1String(".json");
    }
    // Several files: the label counts them and the list names them, so no
    // second line repeats the count.
    sizeText_.clear();
    jsonMalformed_ = false;
    // Set before the first wait, so the form built next already holds the layered editor back
    // until the check is done.
    jsonCheckPending_ = isJson;
    if (!file || inputs_.openingVovi || several) {
        co_return;
    }
    // Copied, like the path, so that the waits below do not depend on members of a view that may
    // be gone or hold another file by then.
    const auto readMetadata = deps_.readMetadata;
    const auto isMalformedJson = deps_.isMalformedJson;
    const QString path = *file;
    QString size;
    bool malformed = false;
    std::optional<QString> failure;
    try {
        const std::optional<LocalFileMetadata> metadata = co_await readMetadata(path);
        if (metadata) {
            size = readableSize(metadata->size);
        }
        if (isJson) {
            malformed = co_await isMalformedJson(path);
        }
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
        // A JSON file that cannot be read or parsed counts as malformed.
        malformed = isJson;
    }
    // self is tested first, because the generation number can only be read through a living view.
    if (!self || generation != inspectionGeneration_) {
        co_return;
    }
    sizeText_ = size;
    jsonMalformed_ = malformed;
    // The flags are settled before refreshForm, which reads them to decide whether the layered
    // editor is available.
    jsonCheckPending_ = false;
    refreshForm();
    // Reported only after the generation test, so a failure for a file no longer selected is
    // dropped without a message.
    if (failure) {
        log().w(QStringLiteral("File inspection failed for %1: %2").arg(path, *failure));
        reportToCrashReporter(QStringLiteral("File inspection"), *failure);
    }
    if (malformed) {
        showMalformedJsonWarning(path);
    }
}

void FileSelectView::showMalformedJsonWarning(const QString& path) {
    log().w(QStringLiteral("JSON validation failed for file: %1").arg(path));
    QPointer<FileSelectView> self(this);
    // After the frame, and only when this file is still the malformed one.
    deps_.afterFrame([self, path] {
        // The selection may have changed before the frame was done. With no file selected the
        // comparison is unequal too, so the warning is skipped.
        if (!self || !self->isVisible() || self->inputs_.selectedFile != path || !self->jsonMalformed_) {
            return;
        }
        self->deps_.showMessage(QStringLiteral("Warning: Malformed JSON - Layered Baking is unavailable for this file."),
                                palette::warning, true);
    });
}

// ---- the form ----

PermissionEditorInputs FileSelectView::editorInputs() {
    // The editor gets the complete set on every refresh, not just the changes, so a setting left
    // out here would reach it with its default value.
    PermissionEditorInputs in;
    in.entries = inputs_.permissionEntries;
    in.currentUserEmail = inputs_.userEmail;
    in.groups = inputs_.groups;
    in.shortcuts = inputs_.shortcuts;
    in.onChanged = inputs_.actions.onPermissionsChanged;
    // One flag both offers the tick box and enables the shortcuts, so the box never shows while
    // shortcuts are off.
    in.showSaveAsShortcut = inputs_.shortcutsEnabled;
    in.groupsEnabled = inputs_.groupsEnabled;
    in.shortcutsEnabled = inputs_.shortcutsEnabled;
    in.saveAsShortcut = inputs_.saveAsShortcut;
    in.onSaveAsShortcutChanged = inputs_.actions.onSaveAsShortcutChanged;
    in.optionsLoading = inputs_.optionsLoading;
    in.optionsFailed = inputs_.optionsFailed;
    in.onRetryOptions = inputs_.onReloadOptions;
    return in;
}

QWidget* FileSelectView::buildCoverOptions() {
    // 0 is no cover options, 1 the full cover choice, 2 only the instruction cover on or off, 3 a
    // note for batches. The first condition that holds wins, so the note appears only if neither
    // control does.
    int kind = 0;
    if (inputs_.showCoverControl) {
        kind = 1;
    } else if (inputs_.wrappedFilesEnabled) {
        kind = 2;
    } else if (inputs_.showIngredientsBatchNote) {
        kind = 3;
    }
    const FileSelectActions& a = inputs_.actions;
    CoverPageControlInputs cover;
    if (kind == 1) {
        cover.offerInstruction = inputs_.wrappedFilesEnabled;
        cover.offerCustom = true;
        cover.selection = inputs_.coverSelection;
        cover.customCoverName = inputs_.ingredientsName;
        cover.customCoverSummary = inputs_.ingredientsSummary;
        cover.customCoverError = inputs_.ingredientsError;
        cover.onSelectionChanged = a.onCoverSelectionChanged;
        cover.onCustomRequested = a.onIngredientsRequested;
        cover.onCustomRemoved = a.onIngredientsRemoved;
    } else if (kind == 2) {
        cover.offerInstruction = true;
        // Here the control stands for a plain yes or no: wrapInPdf true is shown as instruction
        // and false as none, and the handler below turns the choice back into a bool.
        cover.selection = inputs_.wrapInPdf ? CoverSelection::instruction : CoverSelection::none;
        const auto wrap = a.onWrapBakesInPdfChanged;
        cover.onSelectionChanged = [wrap](CoverSelection choice) {
            if (wrap) {
                wrap(choice == CoverSelection::instruction);
            }
        };
        // A custom cover is not offered in this kind, so these two have nothing to do.
        cover.onCustomRequested = [] {};
        cover.onCustomRemoved = [] {};
    }
    // The same kind keeps its widget and only gets new inputs. The note is not a CoverPageControl,
    // so the cast gives null and it stays as it is. Kind 0 has no widget and goes on below, ending
    // in null again.
    if (kind == coverKind_ && cover_) {
        if (auto* control = qobject_cast<CoverPageControl*>(cover_)) {
            control->setInputs(std::move(cover));
        }
        return cover_;
    }
    // A change between 1 and 2 also makes a new control, although the class is the same.
    coverKind_ = kind;
    if (kind == 1 || kind == 2) {
        cover_ = new CoverPageControl(std::move(cover));
    } else if (kind == 3) {
        auto* note = plainLabel(
            QStringLiteral("Custom covers are added one file at a time. Select a single file to use one."));
        note->setObjectName(QStringLiteral("ingredients_batch_note"));
        note->setWordWrap(true);
        setTextStyle(note, TextStyle::bodySmall);
        cover_ = note;
    } else {
        cover_ = nullptr;
    }
    return cover_;
}

SelectedDuziSetupInputs FileSelectView::formInputs() {
    QPointer<FileSelectView> self(this);
    SelectedDuziSetupInputs in;
    for (const QString& path : selectedFiles()) {
        in.files.append({path, QFileInfo(path).fileName()});
    }
    in.selectionLabel = inputs_.selectionLabel;
    // Empty until the inspection has answered, and also when several files are selected.
    in.selectionDetail = sizeText_;
    in.onAddFiles = [self] {
        if (self) {
            self->handleFilePick();
        }
    };
    in.onFileRemoved = inputs_.actions.onFileRemoved;
    in.onClose = inputs_.actions.onClearSelection;
    // Made once for each form and updated after that, so a refresh, for instance on a change of
    // connection, does not replace the editor the user is working in.
    if (editor_) {
        editor_->setInputs(editorInputs());
    } else {
        editor_ = new PermissionEditor(editorInputs());
    }
    in.permissionEditor = editor_;
    in.layeredAvailable = layeredDuziAvailable();
    in.dudivivAvailable = dudivivAvailable();
    in.jsonMalformed = jsonMalformed_;
    in.ttl = inputs_.ttl;
    in.onTtlChanged = inputs_.actions.onTtlChanged;
    in.hasServeAfter = inputs_.openableAt.has_value();
    in.serveAfterText = inputs_.openableAt ? formatDateTime(*inputs_.openableAt) : QStringLiteral("Right away");
    in.onPickServeAfter = [self] {
        if (self) {
            self->selectDateTime();
        }
    };
    // Copied for the handler. Clearing reports an empty date, which comes back as an input and is
    // shown as "Right away".
    const auto openableAt = inputs_.actions.onOpenableAtChanged;
    in.onClearServeAfter = [openableAt] {
        if (openableAt) {
            openableAt(std::nullopt);
        }
    };
    in.coverOptions = buildCoverOptions();
    in.outputDescription = outputFileName();
    in.displayNameController = fileTitle_;
    in.onDisplayNameChanged = inputs_.actions.onFileTitleChanged;
    // Without a connectivity port the app counts as online; the reason text is set only when
    // sealing is refused.
    const bool online = !deps_.connectivity || deps_.connectivity->hasInternet();
    in.canDuzi = online;
    if (!online) {
        in.duziUnavailableReason = QStringLiteral("Baking is unavailable while you are offline.");
    }
    // Each style leads to a method that validates the form before it runs the matching callback.
    in.onDuzi = [self](DuziSetupStyle style) {
        if (!self) {
            return;
        }
        switch (style) {
        case DuziSetupStyle::standard:
            self->onDuziPressedWithValidation();
            break;
        case DuziSetupStyle::layered:
            self->onLayeredDuziPressedWithValidation();
            break;
        case DuziSetupStyle::dudiviv:
            self->onDudivivPressedWithValidation();
            break;
        }
    };
    return in;
}

void FileSelectView::buildForm() {
    // The editor and the cover options belong to the form they stand in.
    editor_ = nullptr;
    cover_ = nullptr;
    coverKind_ = 0;
    // Remembered so that placeFaces can tell a refresh of this selection from a new one.
    formPaths_ = selectedFiles();
    // editor_ and cover_ have to be null by now: formInputs reuses what it finds there, and the
    // former widgets are destroyed along with the dropped form.
    form_ = new SelectedDuziSetup(formInputs());
    form_->setObjectName(QStringLiteral("selected_duzi_setup"));
    column_->addWidget(form_);
}

void FileSelectView::refreshForm() {
    // With no form, editor_ and cover_ may still point to widgets of a dropped one, so formInputs
    // must not run.
    if (form_) {
        form_->setInputs(formInputs());
    }
}

// A press that arrives when the form is gone or hidden counts as invalid, so none of the three
// actions below starts.
bool FileSelectView::validateForm() { return form_ && form_->isVisible() && form_->validate(); }

void FileSelectView::onDuziPressedWithValidation() {
    if (!validateForm()) {
        return;
    }
    // Done after validation and before the callback. A line edit that loses the focus emits
    // editingFinished, so handlers of that signal run before sealing starts.
    if (QWidget* focused = QApplication::focusWidget()) {
        focused->clearFocus();
    }
    if (inputs_.actions.onDuziPressed) {
        inputs_.actions.onDuziPressed();
    }
}

void FileSelectView::onLayeredDuziPressedWithValidation() {
    if (validateForm() && inputs_.actions.onLayeredDuziPressed) {
        inputs_.actions.onLayeredDuziPressed();
    }
}

void FileSelectView::onDudivivPressedWithValidation() {
    if (validateForm() && inputs_.actions.onDudivivPressed) {
        inputs_.actions.onDudivivPressed();
    }
}

// 5 March 2031, 14:07 gives "03/05/2031 at 14:07".
QString FileSelectView::formatDateTime(const QDateTime& at) {
    return at.toString(QStringLiteral("MM/dd/yyyy")) + QStringLiteral(" at ") + at.toString(QStringLiteral("HH:mm"));
}

QCoro::Task<void> FileSelectView::selectDateTime() {
    QPointer<FileSelectView> self(this);
    // Read once, so that the range and the first day shown agree even if midnight passes in
    // between.
    const QDateTime now = deps_.now();
    const QDateTime current = inputs_.openableAt.value_or(now);
    DatePickerRequest request;
    request.first = now.date();
    // The range ends on 1 January ten years on: from any day in 2030 the last day offered is 1
    // January 2040.
    request.last = QDate(now.date().year() + 10, 1, 1);
    // A stored date that has passed would lie before the range, so the calendar then starts on
    // today. The time picker still starts from the stored time.
    request.initial = current > now ? current.date() : now.date();
    const auto pickDate = deps_.pickDate;
    const auto pickTime = deps_.pickTime;
    const std::optional<QDate> date = co_await pickDate(this, request);
    // Cancelling the date ends it all without a change. The view must also still be visible, or
    // the time dialog would open over a page the user has left.
    if (!date || !self || !self->isVisible()) {
        co_return;
    }
    const std::optional<QTime> time = co_await pickTime(this, QTime(current.time().hour(), current.time().minute()));
    if (!time || !self) {
        co_return;
    }
    // A time earlier than now on today is kept as chosen.
    if (inputs_.actions.onOpenableAtChanged) {
        // Built from hour and minute with the seconds at 0, so choosing 14:07 means 14:07:00 on
        // the chosen day. The callback is read after both dialogs, so it is the current one.
        inputs_.actions.onOpenableAtChanged(QDateTime(*date, QTime(time->hour(), time->minute(), 0)));
    }
}

}  // namespace tressel
