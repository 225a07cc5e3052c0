/*
 * Runs the life of the layered duzi page: it fills in default services, builds the frame, loads
 * the file on the first show and turns user actions into state changes. An operation changes
 * state_ or the redaction controller and as a rule calls rebuild, so the widgets follow the data.
 * Closing sets closed_ and raises the load generation. Coroutines check after a wait whether the
 * page still exists, because it may be closed or deleted while they are suspended.
 */
#include "workbench/layered_duzi_view.h"

#include "excel/xlsx_duzi_exception.h"
#include "foundation/crash_reporter.h"
#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "sealing/guarded_worker.h"
#include "shell/barrier_dialog.h"
#include "shell/connectivity_port.h"
#include "shell/route_observer.h"
#include "shell/snack_bar.h"
#include "shell/theme.h"
#include "viewers/docx_strip_disclosure_dialog.h"
#include "word/docx_duzi_exception.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace tressel {

// Matches the seconds as exact text: "86400" gives "24 Hours", while "7200" has no entry and falls
// back to "7200 seconds". "*" is tested first because it is not a number of seconds.
QString formatLayeredTtl(const QString& ttl) {
    if (ttl == QLatin1String("*")) {
        return QStringLiteral("Never expires");
    }
    static const QHash<QString, QString> known = {{QStringLiteral("3600"), QStringLiteral("1 Hour")},
                                                  {QStringLiteral("86400"), QStringLiteral("24 Hours")},
                                                  {QStringLiteral("604800"), QStringLiteral("1 Week")},
                                                  {QStringLiteral("2592000"), QStringLiteral("1 Month")}};
    return known.value(ttl, ttl + QStringLiteral(" seconds"));
}

namespace {

// Takes what follows the last dot, in lower case: "Report.PDF" gives "pdf". A name without a dot
// gives an empty type.
QString typeOf(const QString& path) {
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : path.mid(dot + 1).toLower();
}

}  // namespace

LayeredDuziView::LayeredDuziView(Inputs inputs, QWidget* parent) : LayeredDuziView(std::move(inputs), Services{}, parent) {}

// inputs_ must stay declared before state_: members are initialised in declaration order, and
// state_ is built from inputs_, not from the moved-from parameter. The hooks for the marking view,
// base editor, mode bar and another file get no default here, so code that calls them must test
// them first.
LayeredDuziView::LayeredDuziView(Inputs inputs, Services services, QWidget* parent)
    : QWidget(parent),
      inputs_(std::move(inputs)),
      services_(std::move(services)),
      state_(LayeredDuziViewState::start(inputs_.entries, inputs_.grantAccessText)),
      controller_(new TextRedactionController(this)) {
    setObjectName(QStringLiteral("layered_duzi_view"));
    setProperty("surface", QStringLiteral("scaffold"));
    // A QWidget subclass paints a style-sheet background only with this attribute set.
    setAttribute(Qt::WA_StyledBackground);
    if (!services_.loader) {
        // The unit names are copied into the closure, so this loader neither reads the file nor
        // depends on the view.
        services_.loader = [items = services_.initialItems](QString path) -> QCoro::Task<LayeredLoad> {
            LayeredLoad load;
            load.fileType = typeOf(path);
            load.items = items;
            co_return load;
        };
    }
    if (!services_.showMessage) {
        services_.showMessage = [this](const QString& text, QRgb colour, std::chrono::milliseconds duration) {
            showSnackBar(this, text, colour, duration);
        };
    }
    if (!services_.confirmDocx) {
        services_.confirmDocx =
            [](LayeredDuziView&, std::optional<QByteArray>,
               QList<TextRedaction>) -> QCoro::Task<std::optional<std::shared_ptr<PreparedDocumentSlot>>> {
            // An optional that holds a null pointer: the run goes on without a prepared document.
            // An empty optional would stop it instead.
            co_return std::shared_ptr<PreparedDocumentSlot>();
        };
    }
    if (!services_.confirmXlsx) {
        services_.confirmXlsx = [](LayeredDuziView& view, QStringList) -> QCoro::Task<std::optional<QByteArray>> {
            // The path is copied before the work moves to the background thread, which therefore
            // never touches the view.
            auto read = [path = view.inputs().file] { return readFile(path); };
            co_return co_await runInBackground(std::move(read));
        };
    }
    if (!services_.confirmSelection) {
        services_.confirmSelection = [](LayeredDuziView&, QStringList) -> QCoro::Task<bool> { co_return true; };
    }
    if (!services_.closePage) {
        services_.closePage = [](LayeredDuziView& view, bool result) { completeOwningRoute(&view, result); };
    }
    if (!services_.reportFailure) {
        services_.reportFailure = [](const QString& context, const QString& error) {
            reportToCrashReporter(context, error);
        };
    }

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* page = new QWidget;
    page->setMaximumWidth(kMaxContentWidth);
    outer->addWidget(page);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 16, 24, 16);
    column->setSpacing(12);
    column->addWidget(buildHeader());
    body_ = new QWidget;
    body_->setObjectName(QStringLiteral("layered_body"));
    bodyColumn_ = new QVBoxLayout(body_);
    bodyColumn_->setContentsMargins(0, 0, 0, 0);
    bodyColumn_->setSpacing(8);
    // Only the body has a stretch factor, so spare height goes to it and not to the header or
    // action bar.
    column->addWidget(body_, 1);
    column->addWidget(buildActionBar());

    // A change of the sections alters the counts and whether a duzi is possible, so the header and
    // action bar are refreshed without rebuilding the body.
    connect(controller_, &TextRedactionController::changed, this, [this] {
        updateHeader();
        updateActionBar();
    });
    if (services_.connectivity) {
        // The connection affects only the status text and canDuzi, so the action bar alone is
        // refreshed. With this as context object, Qt drops the connection when the view is
        // destroyed, even if the port lives on.
        connect(services_.connectivity, &ConnectivityPort::changed, this, [this] { updateActionBar(); });
    }
    rebuild();
}

// Members and child objects still exist in the destructor body, so the controller can be disposed
// here. After closeEditor the call does nothing.
LayeredDuziView::~LayeredDuziView() { closeRemoved(); }

void LayeredDuziView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A widget can be shown many times; started_ limits the automatic load to the first.
    // lastNarrow_ is set before the load rebuilds the page, so later resizes compare with the
    // layout in use.
    if (!started_) {
        started_ = true;
        lastNarrow_ = narrow();
        _loadFileFields();
    }
}

void LayeredDuziView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Rebuilds only when the width crosses kNarrowWidth: going from 1000 to 950 changes nothing,
    // going from 950 to 880 rebuilds the body. Resizes before the first show are ignored, as the
    // load rebuilds the page anyway.
    if (started_ && narrow() != lastNarrow_) {
        lastNarrow_ = narrow();
        rebuildBody();
        updateHeader();
    }
}

// Does its work once, however often it is called. Raising the generation makes a load still under
// way stale, and resetting the handle lets go of the PDF now instead of when the widget is finally
// deleted.
void LayeredDuziView::closeRemoved() {
    if (closed_) {
        return;
    }
    closed_ = true;
    ++state_.loadGeneration;
    state_.pdfDocument.reset();
    controller_->dispose();
}

void LayeredDuziView::closeEditor() {
    // Comes before closePage, so messages and load results that arrive during the closing are
    // already ignored.
    closeRemoved();
    services_.closePage(*this, false);
}

QCoro::Task<void> LayeredDuziView::leaveEditor() {
    if (closed_) {
        co_return;
    }
    if (!state_.isBaking && !state_.loadError && selectionCount() > 0) {
        QPointer<LayeredDuziView> self(this);
        // Made before the wait (see the area screen's question).
        const QString text = state_.usesTextRedaction()
                                 ? QStringLiteral("The sections you marked are not kept when you leave this page.")
                                 : QStringLiteral("The layers you set up are not kept when you leave this page.");
        const bool leave = co_await askDestructive(this, QStringLiteral("layered_leave"),
                                                   QStringLiteral("Leave the layer setup?"), text,
                                                   QStringLiteral("Leave"));
        // self is tested before closed_: the view may have been deleted while the question was
        // open, and its members could then not be read.
        if (!leave || !self || self->closed_) {
            co_return;
        }
    }
    closeEditor();
}

QCoro::Task<void> LayeredDuziView::chooseAnotherFile() {
    if (!services_.chooseAnotherFile || closed_) {
        co_return;
    }
    QPointer<LayeredDuziView> self(this);
    // A copy in the coroutine's own frame: if the page is deleted during the wait, services_ goes
    // with it, but the callable and its captures must last until its task ends.
    const auto choose = services_.chooseAnotherFile;
    const bool chosen = co_await choose(inputs_.file);
    if (chosen && self) {
        self->closeEditor();
    }
}

void LayeredDuziView::showMessage(const QString& text, QRgb colour, std::chrono::milliseconds duration) {
    if (!closed_) {
        services_.showMessage(text, colour, duration);
    }
}

bool LayeredDuziView::online() const { return !services_.connectivity || services_.connectivity->hasInternet(); }

// canDuzi, the leave question and the header and status texts all use this count, so they agree on
// whether anything is selected.
int LayeredDuziView::selectionCount() const {
    return state_.usesTextRedaction() ? static_cast<int>(controller_->redactions().size())
                                      : static_cast<int>(state_.selectedItems.size());
}

bool LayeredDuziView::canDuzi(bool isOnline) const {
    return isOnline && !state_.isLoading && !state_.loadError && selectionCount() > 0;
}

// Shows the first problem as an error message and also returns it; an empty result means the check
// passed.
std::optional<QString> LayeredDuziView::_validateAllFields() {
    const std::optional<QString> problem =
        state_.usesTextRedaction() ? validateSections(controller_->redactions()) : state_.validateItems();
    if (problem) {
        showMessage(*problem, barColor::error, kMessageDuration);
    }
    return problem;
}

// Being offline is tested first and hides a load failure. Three selected pages and two layers give
// "3 ASSIGNED PAGES · 2 LAYERS"; one page gives "1 ASSIGNED PAGE · 2 LAYERS".
QString LayeredDuziView::statusText() const {
    if (!online()) {
        return QStringLiteral("OFFLINE · RECONNECT TO DUZI");
    }
    if (state_.loadError) {
        // No count under the failure card: nothing of the file is selectable.
        return QStringLiteral("FILE NOT PREPARED");
    }
    // "1 SECTION", "2 SECTIONS": every count agrees with its noun.
    const auto counted = [](qsizetype n, const char* one, const char* many) {
        return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
    };
    if (state_.usesTextRedaction()) {
        return counted(selectionCount(), "SECTION", "SECTIONS") + QStringLiteral(" · READY TO LAYER");
    }
    const qsizetype assigned = selectionCount();
    return QStringLiteral("%1 ASSIGNED %2 · %3")
        .arg(assigned)
        .arg((assigned == 1 ? state_.unitWord() : state_.unitWords()).toUpper())
        .arg(counted(state_.layers.size(), "LAYER", "LAYERS"));
}

// A ttl of "3600" with two selected units gives "1 HOUR · 2 SELECTED"; after a load failure the
// expiry stands alone.
QString LayeredDuziView::headerFactsText() const {
    const QString expiry = formatLayeredTtl(inputs_.ttl).toUpper();
    if (state_.loadError) {
        return expiry;
    }
    return expiry + QStringLiteral(" · ") + QString::number(selectionCount()) + QStringLiteral(" SELECTED");
}

QString LayeredDuziView::helpText() const {
    const DuziLayer& layer = state_.activeLayer();
    if (layer.fixed) {
        QString units = state_.unitWords();
        // Index 0 exists because unitWords always ends in an "s".
        units[0] = units[0].toUpper();
        return QStringLiteral("%1 not assigned to another layer remain in Basic Access.").arg(units);
    }
    const QString unit = state_.unitWord();
    const QString name = layer.name.isEmpty() ? QStringLiteral("this layer") : layer.name;
    // The unit fills both "%1" places. The two-argument form replaces in a single pass, so a "%1"
    // typed into a layer name is left alone.
    return QStringLiteral("Select every %1 that belongs to %2. A %1 can belong to several layers.").arg(unit, name);
}

// ---- operations ----

void LayeredDuziView::_addLayer() {
    state_.addLayer();
    rebuild();
}

void LayeredDuziView::_removeLayer(const QString& id) {
    state_.removeLayer(id);
    rebuild();
}

void LayeredDuziView::_selectLayer(const QString& id) {
    // Without this, choosing the active layer again would rebuild the page for nothing.
    if (id == state_.activeLayerId) {
        return;
    }
    state_.selectLayer(id);
    rebuild();
}

void LayeredDuziView::_renameActiveLayer(const QString& text) {
    // The name field stays as typed; only what shows the name elsewhere follows.
    state_.renameActiveLayer(text);
    if (helpLabel_) {
        helpLabel_->setText(helpText());
    }
}

void LayeredDuziView::_addOpenerToActiveLayer() {
    state_.addOpenerToActiveLayer(inputs_.userEmail);
    rebuild();
}

void LayeredDuziView::_removeOpenerFromLayer(const QString& layerId, const PermissionEntry& entry) {
    state_.removeOpenerFromLayer(layerId, entry);
    rebuild();
}

void LayeredDuziView::_handleBasePermissionsChanged(QList<PermissionEntry> entries) {
    state_.handleBasePermissionsChanged(entries);
    rebuild();
}

void LayeredDuziView::_handleLayerMembershipsChanged(LayerMemberships memberships) {
    // Memberships are frozen while isBaking is set, so a late click cannot change them under a
    // running duzi. _setAllItemsForActiveLayer keeps the same rule.
    if (state_.isBaking) {
        return;
    }
    state_.handleLayerMembershipsChanged(memberships);
    rebuild();
}

void LayeredDuziView::_setAllItemsForActiveLayer(bool select) {
    if (state_.isBaking) {
        return;
    }
    state_.setAllItemsForActiveLayer(select);
    rebuild();
}

// Section names and permissions live in the controller, not in state_; _validateAllFields reads
// them from there.
void LayeredDuziView::_handleTextRedactionFieldNameChanged(int section, const QString& name) {
    controller_->updateFieldName(section, name);
    rebuild();
}

void LayeredDuziView::_handleTextRedactionPermissionsChanged(int section, const QString& text) {
    controller_->updatePermissions(section, text);
    rebuild();
}

// Leaves layers and memberships as they are, but canDuzi stays false until a new load clears the
// error.
void LayeredDuziView::setLoadError(const QString& text) {
    if (closed_) {
        return;
    }
    state_.loadError = text;
    rebuild();
}

// Rethrows the stored exception to sort it by type, so error must not be null. Refusals of the
// document or workbook return their own explanation; anything else is logged, reported and
// answered with the general kReadFailure text. The specific handlers must stay above the general
// ones, which would otherwise catch their exceptions.
QString LayeredDuziView::describeFailure(std::exception_ptr error, const QString& context) {
    try {
        std::rethrow_exception(error);
    } catch (const DocxDuziException& refusal) {
        return describeDocxBlockerGrouped(refusal);
    } catch (const XlsxDuziException& refusal) {
        return describeXlsxBlocker(refusal);
    } catch (const std::exception& other) {
        log().e(context, other);
        services_.reportFailure(context, QString::fromUtf8(other.what()));
    } catch (...) {
        log().e(context, QStringLiteral("unknown error"));
        services_.reportFailure(context, QStringLiteral("unknown error"));
    }
    return kReadFailure;
}

// ---- loading ----

QCoro::Task<void> LayeredDuziView::_loadFileFields() {
    // Each load takes its own number. If a second load starts while the first waits, the counter
    // moves from 1 to 2, the first no longer matches and its result is dropped.
    const int generation = ++state_.loadGeneration;
    state_.isLoading = true;
    state_.loadError.reset();
    rebuild();
    QPointer<LayeredDuziView> self(this);
    // Copied for the same reason as the hook in chooseAnotherFile: the closure must outlive the
    // wait even if the view does not.
    auto loader = services_.loader;
    std::optional<LayeredLoad> load;
    std::exception_ptr failure;
    try {
        load = co_await loader(inputs_.file);
    } catch (...) {
        // Only stored here, so that the staleness test below runs before a failure can touch the
        // page.
        failure = std::current_exception();
    }
    if (!self || self->closed_ || self->state_.loadGeneration != generation) {
        co_return;  // a newer load or the page's removal: what this one opened goes with `load`
    }
    if (failure) {
        QString text;
        try {
            std::rethrow_exception(failure);
        } catch (const DocxDuziException& refusal) {
            // A refusal is an expected answer about the file, so it is logged as a warning and not
            // reported, unlike what reaches describeFailure.
            log().w(QStringLiteral("Document rejected while analyzing it: ") + QString::fromUtf8(refusal.what()));
            text = describeDocxBlockerGrouped(refusal);
        } catch (const XlsxDuziException& refusal) {
            log().w(QStringLiteral("Workbook rejected while reading its columns: ") +
                    QString::fromUtf8(refusal.what()));
            text = describeXlsxBlocker(refusal);
        } catch (...) {
            text = self->describeFailure(std::current_exception(), QStringLiteral("Could not load the file"));
        }
        // Cleared on failure as well, or the state would go on saying that a load is running.
        self->state_.isLoading = false;
        self->state_.loadError = text;
        self->rebuild();
        co_return;
    }
    // Without a failure the loader has returned, so load holds a value.
    self->applyLoad(std::move(*load));
}

// Overwrites the file's fields in state_ even with empty values, so a PDF loaded after a docx
// leaves no docx bytes or analysis behind. The controller is initialised only when the load brings
// text. The single rebuild comes last, once the state is complete.
void LayeredDuziView::applyLoad(LayeredLoad load) {
    if (load.text) {
        controller_->initialize(*load.text);
    }
    state_.docxBytes = std::move(load.docxBytes);
    state_.docxAnalysis = std::move(load.docxAnalysis);
    // Replacing the held document closes the one of an earlier load.
    state_.pdfDocument = std::move(load.pdfDocument);
    state_.slidePreviews = std::move(load.slidePreviews);
    state_.slideAspectRatio = load.slideAspectRatio;
    state_.fileType = load.fileType;
    state_.fieldDisplays = std::move(load.fieldDisplays);
    state_.items = std::move(load.items);
    state_.isLoading = false;
    state_.syncLegacyFieldState();
    rebuild();
}

}  // namespace tressel
