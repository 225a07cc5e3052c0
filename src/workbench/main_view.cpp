/*
 * Runs the main screen: it takes files from the picker or the system's file handler, keeps the
 * form in one state object and starts the duzi, layered, redacted-copy and open flows.
 * Construction fills empty dependencies first, then builds flows, page, body and frame, because
 * each step uses what earlier ones made. Handlers change state_ and then call rebuild(), which
 * hands the body a complete set of inputs. Start-up waits for the first show event and swaps the
 * loading line for the workbench once the folder preference has been read or has failed.
 * Coroutines hold a QPointer to the view and test it after an await before touching state; opens
 * of sealed files are told apart by openGeneration.
 */
#include "workbench/main_view.h"

#include "auth/auth_service.h"
#include "foundation/crash_reporter.h"
#include "foundation/file_helpers.h"
#include "foundation/file_picker.h"
#include "foundation/log_service.h"
#include "foundation/name_helpers.h"
#include "foundation/preferences.h"
#include "services/file_state_service.h"
#include "shell/alert_overlay.h"
#include "shell/file_share.h"
#include "shell/motion.h"
#include "shell/progress_overlay.h"
#include "shell/root_view.h"
#include "shell/theme.h"
#include "workbench/file_select_view.h"
#include "workbench/hide_my_email_banner.h"
#include "workbench/workbench_cards.h"
#include "workbench/workbench_widgets.h"

#include <QEvent>
#include <QFileInfo>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace tressel {

namespace {

QString baseName(const QString& path) { return QFileInfo(path).fileName(); }

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// Runs a flow to its end; a failure that escapes it is logged.
QCoro::Task<void> runLogged(QCoro::Task<void> flow, QString what) {
    try {
        // Awaiting here brings a failure of the flow into the catch below. The callers drop the
        // task this function returns, so an exception that left it would reach nobody.
        co_await std::move(flow);
    } catch (const std::exception& error) {
        log().e(what, error);
    }
}

}  // namespace

std::optional<QString> MainViewState::selectedFile() const {
    if (selectedFiles.isEmpty()) {
        return std::nullopt;
    }
    return selectedFiles.first();
}

// Needs exactly one file that is not being opened. With the flag on, one regular file shows the
// control, two files show the batch note instead, and an empty selection shows neither.
bool MainViewState::showCoverControl() const {
    return ingredientsEnabled && selectedFiles.size() == 1 && !openingVovi;
}

// Does not test openingVovi: the handlers that set it leave a single file in the list, so a size
// above one already means regular files.
bool MainViewState::showIngredientsBatchNote() const { return ingredientsEnabled && selectedFiles.size() > 1; }

// A staged cover wins over the wrap preference, so with both present the answer is ingredients.
// The wrap preference counts only while its feature flag is on: wrapBakesInPdf true with
// wrappedFilesEnabled false gives none.
CoverSelection MainViewState::coverSelection() const {
    if (stagedIngredients) {
        return CoverSelection::ingredients;
    }
    if (wrappedFilesEnabled && wrapBakesInPdf) {
        return CoverSelection::instruction;
    }
    return CoverSelection::none;
}

MainView::MainView() : MainView(Dependencies{}) {}

MainView::MainView(Dependencies dependencies, QWidget* parent)
    : WorkbenchHost(parent), deps_(std::move(dependencies)) {
    // The order matters: makeFlows() and the build steps read dependencies filled here,
    // buildFrame() needs the page from buildContent(), and rebuild() uses body_, screens_ and
    // scaffold_, so it comes last.
    fillServiceDefaults();
    makeFlows();
    setObjectName(QStringLiteral("main_view"));
    buildContent();
    buildBody();
    buildFrame();
    rebuild();
}

// The application's services and the desktop's for every seam left empty.
void MainView::fillServiceDefaults() {
    if (!deps_.auth) {
        deps_.auth = &auth();
    }
    if (!deps_.files) {
        deps_.files = &FileStateService::instance();
    }
    if (!deps_.clock) {
        deps_.clock = std::make_shared<SystemAuthClock>();
    }
    if (!deps_.showMessage) {
        deps_.showMessage = [](const QString& text, QRgb background, bool withOk) {
            // The area is looked up when a message is shown, not when this default is installed,
            // so the view may be built before a message area exists. Until then the text goes to
            // the log.
            if (MessageArea* area = MessageArea::instance()) {
                area->show({text, background, std::chrono::milliseconds(4000),
                            withOk ? QStringLiteral("OK") : QString()});
            } else {
                log().i(QStringLiteral("Message not shown (no message area): ") + text);
            }
        };
    }
    if (!deps_.showActionMessage) {
        deps_.showActionMessage = [](const QString& text, QRgb background, const QString& actionLabel,
                                     const QString& actionKey, std::function<void()> action) {
            if (MessageArea* area = MessageArea::instance()) {
                area->show({text, background, std::chrono::milliseconds(4000), actionLabel, std::move(action),
                            actionKey});
            } else {
                log().i(QStringLiteral("Message not shown (no message area): ") + text);
            }
        };
    }
    if (!deps_.stageCover) {
        deps_.stageCover = [](QString path) { return IngredientsPickerService::stageAndValidate(std::move(path)); };
    }
    if (!deps_.discardCover) {
        deps_.discardCover = [](const std::optional<StagedIngredients>& staged) {
            IngredientsPickerService::discard(staged);
        };
    }
    if (!deps_.cleanupFolder) {
        deps_.cleanupFolder = CleanupService::openedFolderProvider();
    }
    if (!deps_.picker) {
        deps_.picker = std::make_shared<FilePickerService>(installedFilePicker());
    }
    if (!deps_.shareFile) {
        deps_.shareFile = shareSecuredFile;
    }
    if (!deps_.readPreference) {
        deps_.readPreference = getSharedPref;
    }
    if (!deps_.savePreference) {
        deps_.savePreference = saveSharedPref;
    }
    if (!deps_.featureFlags) {
        // The lambda captures the service pointer, not the view, so it does not depend on the
        // view's lifetime. It must come after the auth default above, or it would capture null.
        AuthService* authService = deps_.auth;
        deps_.featureFlags = [authService] { return authService->apiClient().getFeatureFlags(); };
    }
}

// The flows the screen runs (the redacted copy, the layered hand-off, the
// duzi driver, the open flow), and the actions left empty plugged into them.
void MainView::makeFlows() {
    redactedCopy_ = std::make_unique<RedactedCopyDriver>(this, deps_.redactedCopy);
    if (!deps_.onDudiviv) {
        // The raw pointer belongs to redactedCopy_, a member of this view. The button's callback
        // from actions() tests that the view is alive before it calls this one.
        deps_.onDudiviv = [driver = redactedCopy_.get()] { driver->handleDudivivPressed(); };
    }
    if (!deps_.onLayeredDuzi) {
        // Works on a copy: empty fields are filled from the frame's connectivity and the view's
        // own message function, while deps_.layered stays as given. The hand-off is built only
        // when no layered action was supplied, so layered_ may be null.
        LayeredDuziHandoff::Dependencies layered = deps_.layered;
        if (!layered.connectivity) {
            layered.connectivity = deps_.frame.connectivity;
        }
        if (!layered.showMessage) {
            layered.showMessage = deps_.showMessage;
        }
        layered_ = std::make_unique<LayeredDuziHandoff>(*this, *deps_.auth, std::move(layered));
        deps_.onLayeredDuzi = [this] { layered_->handleLayeredDuziPressed(); };
    }
    progress_ = new ProgressOverlayController(this);
    duziDriver_ = new DuziDriver(this, deps_.duzi);
    opener_ = new SealedFileOpener(this, deps_.open);
    // The callbacks below can be copied and kept elsewhere, so they hold guarded pointers; a press
    // after the driver has gone does nothing.
    QPointer<DuziDriver> driver(duziDriver_);
    if (!deps_.onDuzi) {
        deps_.onDuzi = [driver] {
            if (driver) {
                // The press handler is a plain function and cannot await, so the task is let go
                // here and runLogged() is the last place where its failure can be caught.
                runLogged(driver->handleDuziPressed(), QStringLiteral("The duzi failed"));
            }
        };
    }
    QPointer<SealedFileOpener> opener(opener_);
    if (!deps_.startDecryption) {
        deps_.startDecryption = [opener](QString path, int generation) {
            if (opener) {
                runLogged(opener->startDecryption(std::move(path), generation), QStringLiteral("The open failed"));
            }
        };
    }
}

// The page inside the frame: the banner over the switch between the loading
// line and the workbench.
void MainView::buildContent() {
    // Made without a parent; buildFrame() passes it to the scaffold, so that step has to follow
    // this one.
    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("main_view_content"));
    content_->setProperty("surface", QStringLiteral("scaffold"));
    content_->setAttribute(Qt::WA_StyledBackground);
    // The view watches the page's resize events to keep the banner's height limit in step; see
    // eventFilter().
    content_->installEventFilter(this);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    banner_ = new HideMyEmailBanner(*deps_.auth, content_);
    column->addWidget(banner_);
    screens_ = new MobileScreenTransition;
    screens_->setObjectName(QStringLiteral("main_view_screens"));
    column->addWidget(screens_, 1);
    auto* loadingPage = new QWidget;
    loadingPage->setObjectName(QStringLiteral("loading"));
    auto* loadingColumn = new QVBoxLayout(loadingPage);
    loading_ = new LiveLabel(QStringLiteral("Loading Tressel…"));
    loading_->setObjectName(QStringLiteral("loading_line"));
    loading_->setAlignment(Qt::AlignCenter);
    setTextStyle(loading_, TextStyle::bodyLarge);
    loadingColumn->addWidget(loading_, 0, Qt::AlignCenter);
    screens_->setScreen(QStringLiteral("loading"), loadingPage);
}

// The workbench's body, held here until start-up ends and the switch takes it.
void MainView::buildBody() {
    FileSelectView::Dependencies bodyDeps;
    bodyDeps.picker = deps_.picker;
    bodyDeps.showMessage = deps_.showMessage;
    bodyDeps.showActionMessage = deps_.showActionMessage;
    bodyDeps.connectivity = deps_.frame.connectivity;
    bodyDeps.now = deps_.now;
    bodyDeps.pickDate = deps_.pickDate;
    bodyDeps.pickTime = deps_.pickTime;
    body_ = new FileSelectView(bodyDeps, this);
    body_->setObjectName(QStringLiteral("workbench"));
    // A child widget appears together with its parent unless it was hidden explicitly. Without
    // this the body would lie over the frame while the loading line is still up.
    body_->hide();
}

// The frame around the page (header, menu, settings panel).
void MainView::buildFrame() {
    AppScaffold::Dependencies frame = deps_.frame;
    // The view's own services replace whatever the frame's dependencies carried, so the header,
    // the menu and this screen work with the same account and the same pending file.
    frame.auth = deps_.auth;
    frame.menu.files = deps_.files;
    scaffold_ = new AppScaffold(content_, std::move(frame));
    QPointer<MainView> self(this);
    scaffold_->setOnWrapBakesInPdfChanged([self](bool wrap) -> QCoro::Task<void> {
        if (self) {
            // The capture is read before the coroutine suspends and not after it, so the rest of
            // the run does not depend on the view or on the lambda object.
            co_await self->handleWrapBakesInPdfChanged(wrap);
        }
    });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scaffold_);
}

MainView::~MainView() {
    // A running open stops at its next check; nothing listens any more.
    ++state_.openGeneration;
    disconnect(fileListener_);
    pendingCheck_.reset();
    // Null when the view is destroyed before start-up got as far as startCleanup().
    if (cleanup_) {
        cleanup_->stopAutoCleanup();
    }
}

namespace {

// A member of the view as a callback that does nothing once the view is gone.
template <typename R, typename... Args>
auto whileAlive(QPointer<MainView> self, R (MainView::*method)(Args...)) {
    // The method's result is dropped, so plain handlers and coroutine handlers such as
    // handleIngredientsRequested() both fit. The parameter types are taken over as declared: a
    // const QString& stays a reference, a list taken by value is forwarded as an rvalue.
    return [self, method](Args... args) {
        if (self) {
            (self.data()->*method)(std::forward<Args>(args)...);
        }
    };
}

}  // namespace

FileSelectActions MainView::actions() {
    QPointer<MainView> self(this);
    // The duzi actions are plugged in by the flows; until then they do nothing.
    auto flow = [self](std::function<void()> MainView::Dependencies::*action) {
        // The action is looked up through the member pointer at the moment of the press, so what
        // counts is the function in deps_ then, not the one present when the inputs were built.
        return [self, action] {
            if (self && self->deps_.*action) {
                (self->deps_.*action)();
            }
        };
    };
    FileSelectActions a;
    a.onPermissionsChanged = whileAlive(self, &MainView::handlePermissionsChanged);
    a.onSaveAsShortcutChanged = whileAlive(self, &MainView::handleSaveAsShortcutChanged);
    a.onWrapBakesInPdfChanged = whileAlive(self, &MainView::handleWrapBakesInPdfChanged);
    a.onCoverSelectionChanged = whileAlive(self, &MainView::handleCoverSelectionChanged);
    a.onIngredientsRequested = whileAlive(self, &MainView::handleIngredientsRequested);
    a.onIngredientsRemoved = whileAlive(self, &MainView::handleIngredientsRemoved);
    a.onFileSelected = whileAlive(self, &MainView::handleFileSelected);
    a.onVoviFileSelected = whileAlive(self, &MainView::handleVoviFileSelected);
    a.onMultipleFilesSelected = whileAlive(self, &MainView::handleMultipleFilesSelected);
    a.onFileRemoved = whileAlive(self, &MainView::handleFileRemoved);
    a.onClearSelection = whileAlive(self, &MainView::clearSelectedFiles);
    a.onDuziPressed = flow(&Dependencies::onDuzi);
    a.onLayeredDuziPressed = flow(&Dependencies::onLayeredDuzi);
    a.onDudivivPressed = flow(&Dependencies::onDudiviv);
    a.onTtlChanged = whileAlive(self, &MainView::handleTtlChanged);
    a.onFileTitleChanged = whileAlive(self, &MainView::handleFileTitleChanged);
    a.onOpenableAtChanged = whileAlive(self, &MainView::handleOpenableAtChanged);
    return a;
}

QString MainView::screenKey() const {
    return state_.isLoading ? QStringLiteral("loading") : QStringLiteral("workbench");
}

// Returns an empty function unless a sealed file is being opened, so the frame gets a home action
// only in that state. The answer depends on the current state, which is why rebuild() asks again
// each time.
std::function<void()> MainView::brandAction() {
    if (!state_.openingVovi) {
        return {};
    }
    QPointer<MainView> self(this);
    return [self] {
        if (self) {
            self->clearSelectedFiles();
        }
    };
}

// ---- start-up ----

void MainView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A widget gets a show event each time it is shown again, for example after being hidden. The
    // flag keeps the preferences, the signal connection and the timer from being set up twice.
    if (!started_) {
        started_ = true;
        startUp();
    }
}

bool MainView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == content_ && event->type() == QEvent::Resize) {
        // Limits the banner to two fifths of the page, with the fraction cut off: a page 701
        // pixels high gives 280.4 and so a limit of 280. The event itself is passed on, not
        // consumed.
        banner_->setMaxHeight(static_cast<int>(content_->height() * 0.4));
    }
    return QWidget::eventFilter(watched, event);
}

void MainView::startUp() {
    // The two loads are coroutines that nobody awaits: each runs to its first suspension and
    // finishes later, in no fixed order. Both handle their own failures, since no caller would see
    // them.
    loadWrappedFilesPreference();
    loadTresselDirectory();
    listenForFileChanges();
    QPointer<MainView> self(this);
    afterNextFrame([self] {
        if (!self) {
            return;
        }
        self->checkForPendingFile();
        // Backs up the change signal. onFileChanged() leaves a file pending while the view is not
        // visible, so a later look is needed to pick it up. The destructor drops the timer.
        self->pendingCheck_ = self->deps_.clock->startTimer(std::chrono::seconds(1), [self] {
            if (self) {
                self->checkForPendingFile();
            }
        });
    });
}

QCoro::Task<void> MainView::loadWrappedFilesPreference() {
    QPointer<MainView> self(this);
    try {
        const QString value = co_await deps_.readPreference(QString::fromLatin1(pref::kWrappedFilesOutput));
        // An empty value means nothing was stored, and the state's default stays. Any stored text
        // other than "raw" counts as wrapping, which matches the "wrapped" and "raw" that
        // handleWrapBakesInPdfChanged() writes.
        if (self && !value.isEmpty()) {
            state_.wrapBakesInPdf = value != QLatin1String("raw");
            rebuild();
        }
    } catch (const std::exception& error) {
        log().e(QStringLiteral("Error loading wrapped files preference: %1").arg(QString::fromUtf8(error.what())));
    }
}

QCoro::Task<void> MainView::loadTresselDirectory() {
    QPointer<MainView> self(this);
    std::exception_ptr failure;
    try {
        const QString folder = co_await deps_.readPreference(QString::fromLatin1(pref::kTresselDirectory));
        if (!self) {
            co_return;
        }
        // An empty preference becomes nullopt, so the rest of the state has one way of saying that
        // no folder is set.
        state_.tresselDirectory = folder.isEmpty() ? std::nullopt : std::optional<QString>(folder);
        leaveLoading();
        startCleanup();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !self) {
        co_return;
    }
    const QString text = exceptionText(failure);
    log().e(QStringLiteral("Error loading Tressel directory"), text);
    reportToCrashReporter(QStringLiteral("MainView start-up"), text);
    // A failed read must not leave the user on the loading line. When it was startCleanup() that
    // threw, this is the second call; the optionsLoading check then keeps a load still under way
    // from being started again.
    leaveLoading();
    // Opened plaintext copies must not stay all session because some other
    // start-up step failed: the sweeper asks for the working folder itself
    // and sweeps only while one is known.
    try {
        startCleanup();
    } catch (const std::exception& error) {
        log().e(QStringLiteral("Could not start the cleanup of opened files"), error);
    }
}

void MainView::leaveLoading() {
    const QString grant = defaultGrantAccessText();
    // Has to be cleared before rebuild(), which moves the body into the switch only when loading
    // is over. The groups and shortcuts are fetched afterwards without waiting, so the form is
    // already on screen while they load.
    state_.isLoading = false;
    state_.grantAccessText = grant;
    if (!grant.isEmpty()) {
        state_.permissionEntries = {PermissionEntry::email(grant)};
    }
    rebuild();
    loadGroupsAndShortcuts();
}

void MainView::startCleanup() {
    // Built on the first call and reused after that, so the call after a start-up failure does not
    // create a second sweeper beside a running one.
    if (!cleanup_) {
        cleanup_ = std::make_unique<CleanupService>(deps_.cleanupFolder, std::chrono::seconds(120),
                                                    std::chrono::seconds(60), true, deps_.cleanupClock,
                                                    deps_.cleanupTimers);
    }
    cleanup_->startAutoCleanup();
}

QString MainView::optionsLoadedLine(const MainViewState& s) {
    return QStringLiteral(
               "Loaded %1 groups and %2 shortcuts (groups visible: %3, shortcuts visible: %4, PDF section redaction "
               "visible: %5, wrapped files visible: %6)")
        .arg(s.groups.size())
        .arg(s.shortcuts.size())
        .arg(boolText(s.groupsEnabled), boolText(s.shortcutsEnabled), boolText(s.pdfSectionRedactionEnabled),
             boolText(s.wrappedFilesEnabled));
}

QCoro::Task<void> MainView::loadGroupsAndShortcuts() {
    // A reload asked for while one is running is ignored. The flag is set before the first await
    // and cleared on both the success and the failure path; otherwise later reloads would be
    // blocked.
    if (state_.optionsLoading) {
        co_return;
    }
    state_.optionsLoading = true;
    state_.optionsFailed = false;
    rebuild();
    QPointer<MainView> self(this);
    // Copied into the coroutine, because after the first await the view, and deps_ with it, may be
    // gone while the remaining requests still run.
    AuthService* authService = deps_.auth;
    std::exception_ptr failure;
    try {
        const QMap<QString, bool> flags = co_await deps_.featureFlags();
        const bool groupsOn = featureFlagEnabled(flags, QStringLiteral("groups"));
        const bool shortcutsOn = featureFlagEnabled(flags, QStringLiteral("shortcuts"));
        QList<Group> groups;
        if (groupsOn) {
            groups = co_await authService->apiClient().getGroups();
        }
        // The shortcuts request takes the group names by id, so the groups have to be fetched
        // first. With the groups flag off the map is empty and the shortcuts are still requested.
        QHash<QString, QString> groupNames;
        for (const Group& group : groups) {
            groupNames.insert(group.id, group.groupName);
        }
        QList<Shortcut> shortcuts;
        if (shortcutsOn) {
            shortcuts = co_await authService->apiClient().getShortcuts(groupNames);
        }
        // State is written only after all the requests have succeeded. A failure halfway leaves
        // the earlier lists and flags as they were and sets just optionsFailed, so no half-loaded
        // mix is shown.
        if (self) {
            state_.groups = groups;
            state_.shortcuts = shortcuts;
            state_.groupsEnabled = groupsOn;
            state_.shortcutsEnabled = shortcutsOn;
            state_.pdfSectionRedactionEnabled = featureFlagEnabled(flags, QStringLiteral("pdf_section_redaction"));
            state_.wrappedFilesEnabled = featureFlagEnabled(flags, QStringLiteral("wrapped_files"));
            state_.ingredientsEnabled = featureFlagEnabled(flags, QStringLiteral("ingredients"));
            state_.optionsLoading = false;
            state_.optionsFailed = false;
            rebuild();
            log().i(optionsLoadedLine(state_));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log().e(QStringLiteral("Error loading groups and shortcuts"), exceptionText(failure));
        if (self) {
            state_.optionsLoading = false;
            state_.optionsFailed = true;
            rebuild();
        }
    }
}

void MainView::listenForFileChanges() {
    fileListener_ = connect(deps_.files, &FileStateService::changed, this, &MainView::onFileChanged);
    // A file handed in before the connection was made sent its signal too early for this view, so
    // the current value is looked at once by hand.
    if (deps_.files->pendingFile()) {
        onFileChanged();
    }
}

void MainView::checkForPendingFile() {
    const std::optional<QString> pending = deps_.files->pendingFile();
    if (!pending) {
        return;
    }
    log().i(QStringLiteral("Found pending file in MainView: %1").arg(*pending));
    // A file handed in is never dropped unopened: it goes the usual way.
    onFileChanged();
}

void MainView::onFileChanged() {
    const std::optional<QString> pending = deps_.files->pendingFile();
    // While the view is not visible the file stays pending in the service, for a later signal or
    // timer check to collect.
    if (!pending || !isVisible()) {
        log().d(QStringLiteral("File state changed; no pending file for the workbench"));
        return;
    }
    const QString path = *pending;
    log().i(QStringLiteral("Received pending file from file handler: %1").arg(path));
    // Cleared before the file is handled. handleMultipleFilesSelected() looks for a pending file
    // at its end and calls back here, so a file still marked pending would be taken again without
    // end.
    deps_.files->clearPendingFile();
    if (isTresselFile(path)) {
        handleVoviFileSelected(path);
    } else {
        handleFileSelected(path);
    }
}

// ---- files ----

void MainView::handleFileSelected(const QString& path) {
    log().i(QStringLiteral("Regular file selected: %1").arg(path));
    handleMultipleFilesSelected({path});
}

// Filters the list in place and returns whether the caller should go on. A folder chosen with
// a.pdf leaves a.pdf, shows the card for the folder and returns true; the folder alone returns
// false. An empty list returns true, as nothing was refused.
bool MainView::keepRegularFiles(QStringList& files) {
    // Asked of the file system without opening anything: a named pipe, a
    // socket, a device or a folder is refused before it is shown as chosen.
    QStringList kept;
    QStringList refused;
    for (const QString& file : std::as_const(files)) {
        (isNonRegularFile(file) ? refused : kept).append(file);
    }
    if (refused.isEmpty()) {
        return true;
    }
    files = kept;
    QStringList names;
    for (const QString& file : std::as_const(refused)) {
        names.append(baseName(file));
    }
    const QString text = notRegularFilesText(names);
    log().w(QStringLiteral("Refused before anything was opened: %1").arg(text));
    showCardOverWindow(this, [&](std::function<void()> dismiss) {
        return AlertOverlay::error(notRegularFileTitle(), text, std::move(dismiss));
    });
    return !files.isEmpty();
}

void MainView::handleMultipleFilesSelected(const QStringList& chosen) {
    log().i(QStringLiteral("Multiple files selected: %1 files").arg(chosen.size()));
    QStringList files = chosen;
    // Comes before any change to state: when every file is refused, the current selection, its
    // cover and a running open stay untouched.
    if (!keepRegularFiles(files)) {
        return;
    }
    QStringList sealed;
    QStringList regular;
    for (const QString& file : files) {
        (isTresselFile(file) ? sealed : regular).append(file);
    }
    // A staged cover belongs to the selection it was chosen for, so a changed selection discards
    // it.
    resetCoverChoice();
    QPointer<MainView> self(this);
    if (sealed.isEmpty() || !regular.isEmpty()) {
        QStringList selection;
        // Regular files join a regular selection: a and b, then b and c, give a, b, c. A choice
        // that mixes in sealed files starts from an empty list instead, so with a selected,
        // choosing c and d.vovi leaves c alone.
        if (sealed.isEmpty() && !state_.openingVovi) {
            selection = state_.selectedFiles;
        } else if (state_.openingVovi) {
            // The sealed file being opened is replaced, never joined: an
            // open still on its way stops at its next check.
            ++state_.openGeneration;
        }
        for (const QString& file : regular) {
            // Compared by path text, so a path chosen twice is listed once and keeps its first
            // position.
            if (!selection.contains(file)) {
                selection.append(file);
            }
        }
        state_.selectedFiles = selection;
        state_.openingVovi = false;
        recomputeSelectionTexts();
        applyDefaultOpenersIfNeeded();
        state_.openableAt.reset();
        rebuild();
        if (!sealed.isEmpty()) {
            const int removed = static_cast<int>(sealed.size());
            // Runs on a later turn of the event loop, after the rebuilt selection had a chance to
            // appear. The count is copied because the local lists are gone by then.
            afterNextFrame([self, removed] {
                if (self) {
                    self->deps_.showMessage(
                        QStringLiteral("%1 .vovi file(s) removed. Only regular files can be baked together.").arg(removed),
                        palette::warning, true);
                }
            });
        }
    } else {
        // One sealed file is opened at a time, so the first one replaces the whole selection and
        // the others are named only by the message below.
        const QString first = sealed.first();
        state_.selectedFiles = {first};
        state_.selectionLabel = baseName(first);
        state_.fileTitle = baseName(first);
        state_.openingVovi = true;
        state_.openableAt.reset();
        rebuild();
        const bool several = sealed.size() >= 2;
        afterNextFrame([self, first, several] {
            if (!self) {
                return;
            }
            if (several) {
                self->deps_.showMessage(
                    QStringLiteral("Multiple .vovi files selected. Only \"%1\" will be decrypted.").arg(baseName(first)),
                    palette::ink, true);
            }
            // The open gets its generation number when this runs, not when the file was chosen.
            self->startDecryption(first);
        });
    }
    // Picks up a file that was handed in while this choice was being handled. It goes through
    // onFileChanged(), which clears the pending mark first, so the mutual calls come to an end.
    if (deps_.files->pendingFile()) {
        onFileChanged();
    } else {
        log().d(QStringLiteral("No pending file after the selection changed"));
    }
}

void MainView::handleVoviFileSelected(const QString& path) {
    log().i(QStringLiteral("Vovi file selected for decryption: %1").arg(path));
    QStringList files{path};
    if (!keepRegularFiles(files)) {
        return;
    }
    resetCoverChoice();
    state_.selectedFiles = {path};
    state_.selectionLabel = baseName(path);
    state_.fileTitle = baseName(path);
    state_.openingVovi = true;
    state_.openableAt.reset();
    rebuild();
    // Unlike a sealed file in a multiple choice, this one starts at once, without waiting for the
    // next turn of the event loop.
    startDecryption(path);
}

void MainView::startDecryption(const QString& path) {
    // Every open carries its own number. If the counter stands at 4, this open gets 5; clearing
    // the selection raises it to 6, and the flow can tell from the difference that it is out of
    // date.
    const int generation = ++state_.openGeneration;
    if (deps_.startDecryption) {
        deps_.startDecryption(path, generation);
    } else {
        log().i(QStringLiteral("Sealed file waits for the open flow: %1").arg(path));
    }
}

void MainView::handleFileRemoved(const QString& path) {
    resetCoverChoice();
    state_.selectedFiles.removeAll(path);
    if (state_.selectedFiles.isEmpty()) {
        state_.openingVovi = false;
    }
    recomputeSelectionTexts();
    rebuild();
}

QCoro::Task<bool> MainView::chooseAnotherFile(QString replacing) {
    QPointer<MainView> self(this);
    // The local shared pointer keeps the picker alive while its dialog is open, even if the view
    // is destroyed in the meantime.
    const auto picker = deps_.picker;
    // A failing dialog is logged by the picker and answered like a cancel.
    const std::optional<Picked> chosen = co_await picker->pickFile();
    if (!chosen || !self) {
        co_return false;
    }
    // The refused file goes with its texts: a new choice that is refused in
    // turn leaves no selection, not the refused file's name over none.
    self->state_.selectedFiles.removeAll(replacing);
    self->recomputeSelectionTexts();
    if (isTresselFile(chosen->name)) {
        self->handleVoviFileSelected(chosen->path);
    } else {
        self->handleFileSelected(chosen->path);
    }
    // Empty here means the new file was refused as well, so the screen must leave the opening
    // state. The result is still true: it says that a file was chosen, not that it was accepted.
    if (self->state_.selectedFiles.isEmpty()) {
        self->state_.openingVovi = false;
        self->rebuild();
    }
    co_return true;
}

void MainView::clearSelectedFiles() {
    // Raising the number invalidates an open still on its way, so its result cannot land on the
    // emptied screen. The openers and the shortcut fields stay; resetForm() sets those back too.
    ++state_.openGeneration;
    resetCoverChoice();
    state_.selectedFiles.clear();
    state_.selectionLabel.clear();
    state_.fileTitle.clear();
    state_.openingVovi = false;
    rebuild();
}

void MainView::resetForm() {
    const QString grant = defaultGrantAccessText();
    ++state_.openGeneration;
    resetCoverChoice();
    state_.selectedFiles.clear();
    state_.selectionLabel.clear();
    state_.fileTitle.clear();
    state_.openingVovi = false;
    state_.grantAccessText = grant;
    state_.permissionEntries.clear();
    // Without a default address the list stays empty, instead of holding an entry with no address.
    if (!grant.isEmpty()) {
        state_.permissionEntries = {PermissionEntry::email(grant)};
    }
    state_.saveAsShortcut = false;
    state_.shortcutName.reset();
    rebuild();
}

void MainView::recomputeSelectionTexts() {
    const QStringList& files = state_.selectedFiles;
    QStringList names;
    for (const QString& file : files) {
        names << baseName(file);
    }
    if (files.isEmpty()) {
        state_.selectionLabel.clear();
    } else if (files.size() == 1) {
        state_.selectionLabel = names.first();
    } else {
        state_.selectionLabel = QStringLiteral("%1 files selected").arg(files.size());
    }
    // Replaces a title the user typed, so it belongs to changes of the selection only. For a.pdf
    // and b.txt the label is "2 files selected" and the title "a.pdf, b.txt"; with no files both
    // are empty.
    state_.fileTitle = names.join(QStringLiteral(", "));
}

void MainView::applyDefaultOpenersIfNeeded() {
    // Openers already entered survive adding more files; the default steps in when the text is
    // empty or nothing is selected. It is therefore called after the new selection is stored.
    if (!state_.selectedFiles.isEmpty() && !state_.grantAccessText.isEmpty()) {
        return;
    }
    state_.grantAccessText = defaultGrantAccessText();
    // The text can be empty while entries exist, since entries with a gid add nothing to it. The
    // test on the list keeps those entries from being replaced by the default.
    if (!state_.grantAccessText.isEmpty() && state_.permissionEntries.isEmpty()) {
        state_.permissionEntries = {PermissionEntry::email(state_.grantAccessText)};
    }
}

void MainView::resetCoverChoice() {
    const std::optional<StagedIngredients> staged = std::move(state_.stagedIngredients);
    // Moving out of an optional leaves it holding a moved-from value, so without this reset
    // stagedIngredients would still count as present. The state is emptied before the discard
    // callback runs.
    state_.stagedIngredients.reset();
    state_.ingredientsError.reset();
    if (staged) {
        deps_.discardCover(staged);
    }
}

QString MainView::userEmail() const {
    // A missing address and an empty one are treated alike: both give the placeholder.
    const std::optional<QString>& email = deps_.auth->email();
    return email && !email->isEmpty() ? *email : QString::fromLatin1(kPlaceholderAddress);
}

QString MainView::defaultGrantAccessText() const { return setupDefaultGrantAccessText(userEmail()); }

// ---- form ----

QString MainView::permissionsToGrantAccessText(const QList<PermissionEntry>& entries) {
    QStringList emails;
    for (const PermissionEntry& entry : entries) {
        // Only grants with an address of their own reach the text. Address a, an entry with a gid
        // and address b give "a, b"; a list of gid entries alone gives an empty string.
        if (!entry.isGrant() || entry.gid()) {
            continue;
        }
        const QString email = entry.emailAddress().value_or(QString());
        if (!email.isEmpty()) {
            emails << email;
        }
    }
    return emails.join(QStringLiteral(", "));
}

void MainView::handlePermissionsChanged(QList<PermissionEntry> entries) {
    // The text is derived first, because the next line moves the entries away.
    state_.grantAccessText = permissionsToGrantAccessText(entries);
    state_.permissionEntries = std::move(entries);
    rebuild();
}

void MainView::showMessage(const QString& text, QRgb background, bool withOk) {
    if (deps_.showMessage) {
        deps_.showMessage(text, background, withOk);
    }
}

void MainView::setShortcutName(std::optional<QString> name) {
    state_.shortcutName = std::move(name);
    rebuild();
}

void MainView::handleTtlChanged(const QString& ttl) {
    state_.ttl = ttl;
    rebuild();
}

void MainView::handleFileTitleChanged(const QString& title) {
    state_.fileTitle = title;
    rebuild();
}

void MainView::handleOpenableAtChanged(std::optional<QDateTime> at) {
    state_.openableAt = std::move(at);
    rebuild();
}

void MainView::handleSaveAsShortcutChanged(bool value) {
    state_.saveAsShortcut = value;
    // Switching the option off forgets the name, so switching it on again starts without one.
    if (!value) {
        state_.shortcutName.reset();
    }
    rebuild();
}

void MainView::handleCoverSelectionChanged(CoverSelection selection) {
    // This choice cannot be made by a selection alone: it follows from a staged file, which
    // handleIngredientsRequested() provides. The other two discard any staged cover and are stored
    // as the wrap preference, instruction as true and none as false.
    if (selection == CoverSelection::ingredients) {
        return;
    }
    resetCoverChoice();
    rebuild();
    handleWrapBakesInPdfChanged(selection == CoverSelection::instruction);
}

QCoro::Task<void> MainView::handleWrapBakesInPdfChanged(bool value) {
    state_.wrapBakesInPdf = value;
    rebuild();
    try {
        const QString output = value ? QStringLiteral("wrapped") : QStringLiteral("raw");
        // The screen has already changed, and a failed save is logged without taking the choice
        // back. Nothing of the view is used after this await, so no check that it is alive is
        // needed.
        co_await deps_.savePreference(QString::fromLatin1(pref::kWrappedFilesOutput), output);
    } catch (const std::exception& error) {
        log().e(QStringLiteral("Error saving wrapped files preference: %1").arg(QString::fromUtf8(error.what())));
    }
}

QCoro::Task<void> MainView::handleIngredientsRequested() {
    state_.ingredientsError.reset();
    rebuild();
    QPointer<MainView> self(this);
    // A failing dialog is logged by the picker and answered like a cancel.
    const auto picker = deps_.picker;
    FileTypeGroup coverTypes{QStringLiteral("PDF or text"), {QStringLiteral("pdf"), QStringLiteral("txt")}};
    const std::optional<Picked> chosen = co_await picker->pickFileOfType(std::move(coverTypes));
    // A cancelled dialog leaves an earlier cover in place; only its error line has been cleared.
    if (!chosen || !self) {
        co_return;
    }
    const IngredientsPickOutcome outcome = co_await deps_.stageCover(chosen->path);
    if (!self) {
        // Nobody will ever use this cover.
        if (outcome.staged) {
            // Calls the service directly, since deps_ went away with the view.
            IngredientsPickerService::discard(outcome.staged);
        }
        co_return;
    }
    // Read after both awaits, not before them: a cover that was removed while the dialog or the
    // staging ran has already been discarded and must not be discarded a second time.
    const std::optional<StagedIngredients> previous = state_.stagedIngredients;
    // A result without a staged file counts as a failure even when it brings no error text. The
    // earlier cover stays selected next to the error.
    if (outcome.error || !outcome.staged) {
        state_.ingredientsError = outcome.error.value_or(QStringLiteral("The cover could not be used."));
        rebuild();
        co_return;
    }
    state_.stagedIngredients = outcome.staged;
    state_.ingredientsError.reset();
    rebuild();
    // The old cover is given up only after the new one is in the state and on screen, so the state
    // never refers to a discarded file.
    if (previous) {
        deps_.discardCover(previous);
    }
}

void MainView::handleIngredientsRemoved() {
    resetCoverChoice();
    rebuild();
}

// ---- screen ----

void MainView::afterNextFrame(std::function<void()> work) { QTimer::singleShot(0, this, std::move(work)); }

// Sends the whole state, not a difference, so a handler has to finish its changes to state_ before
// calling this.
void MainView::rebuild() {
    // True once at most: after the switch has taken the body, its parent is no longer this view
    // and later rebuilds leave it where it is.
    if (!state_.isLoading && body_->parentWidget() == this) {
        screens_->setScreen(QStringLiteral("workbench"), body_);
    }
    scaffold_->setOnHome(brandAction());
    scaffold_->setShowDuziDefaults(state_.wrappedFilesEnabled);
    FileSelectInputs in;
    in.selectedFile = state_.selectedFile();
    in.files = state_.selectedFiles;
    in.selectionLabel = state_.selectionLabel;
    in.fileTitle = state_.fileTitle;
    in.ttl = state_.ttl;
    in.openableAt = state_.openableAt;
    in.openingVovi = state_.openingVovi;
    in.userEmail = userEmail();
    in.shareFile = deps_.shareFile;
    in.permissionEntries = state_.permissionEntries;
    in.groups = state_.groups;
    in.shortcuts = state_.shortcuts;
    in.saveAsShortcut = state_.saveAsShortcut;
    in.optionsLoading = state_.optionsLoading;
    in.optionsFailed = state_.optionsFailed;
    QPointer<MainView> self(this);
    // The body keeps this callback, so it carries a guarded pointer. A reload pressed while a load
    // is running is dropped by loadGroupsAndShortcuts().
    in.onReloadOptions = [self] {
        if (self) {
            self->loadGroupsAndShortcuts();
        }
    };
    in.groupsEnabled = state_.groupsEnabled;
    in.shortcutsEnabled = state_.shortcutsEnabled;
    in.wrappedFilesEnabled = state_.wrappedFilesEnabled;
    in.wrapInPdf = state_.wrapBakesInPdf;
    in.showCoverControl = state_.showCoverControl();
    in.showIngredientsBatchNote = state_.showIngredientsBatchNote();
    in.coverSelection = state_.coverSelection();
    // Without a staged cover the name and the summary keep their defaults, because the inputs are
    // built anew on each call.
    if (state_.stagedIngredients) {
        in.ingredientsName = state_.stagedIngredients->chosenName;
        in.ingredientsSummary = state_.stagedIngredients->summary();
    }
    in.ingredientsError = state_.ingredientsError;
    in.actions = actions();
    body_->setInputs(std::move(in));
}

}  // namespace tressel
