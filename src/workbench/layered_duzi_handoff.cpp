/*
 * Links the workbench to the layered editor and takes the editor's request on to the bake.
 * handleLayeredDuziPressed copies the workbench state into the editor's inputs and opens it, with
 * handleDoLayeredDuziPressed as its onDuzi. That method fills empty permissions with the owner,
 * has preValidateDuzi ask the server with a temporary key set, then starts the bake and resets the
 * form. The steps go through deps_, whose empty members the constructor replaces with working
 * defaults.
 */
#include "workbench/layered_duzi_handoff.h"

#include "api/key_ring.h"
#include "auth/auth_service.h"
#include "foundation/log_service.h"
#include "foundation/name_helpers.h"
#include "shell/alert_overlay.h"
#include "shell/overlay_surface.h"
#include "shell/page_layer.h"
#include "shell/snack_bar.h"
#include "workbench/duzi_driver.h"
#include "workbench/duzi_receipts.h"
#include "workbench/layered_duzi_view.h"
#include "workbench/layered_editor_services.h"
#include "workbench/workbench_host.h"

#include <QFileInfo>

#include <qcoro/qcorosignal.h>

#include <memory>

namespace tressel {

namespace {

QCoro::Task<void> showErrorCard(QWidget* context, QString title, QString text) {
    // The close action is needed to make the card, and the card to open the surface. The shared
    // slot breaks this circle: it is empty at first and filled once the surface exists. As a
    // QPointer it turns null again when the surface is destroyed.
    auto holder = std::make_shared<QPointer<OverlaySurface>>();
    AlertOverlay* card = AlertOverlay::error(title, text, [holder] {
        if (*holder) {
            (*holder)->close();
        }
    });
    OverlaySurface* surface = OverlaySurface::open(context, card);
    *holder = surface;
    // The caller goes on only after the card has been closed.
    co_await qCoro(surface, &OverlaySurface::closed);
}

// The layered duzi through the workbench's duzi driver, under its progress
// card.
QCoro::Task<bool> bakeThroughDriver(QPointer<WorkbenchHost> view, LayeredBakeArgs args) {
    // A workbench that has gone gives a null driver, and so the same exception as one without a
    // driver.
    DuziDriver* driver = view ? view->duziDriver() : nullptr;
    if (!driver) {
        throw std::logic_error("The workbench has no duzi driver.");
    }
    const LayeredDuziRequest& request = args.request;
    BakingRun run;
    run.file = request.file();
    run.grantAccessText = request.grantAccessText();
    run.ttl = request.ttl();
    run.selectedFields = request.selectedFields();
    run.fieldPermissions = args.fieldPermissions;
    run.serveAfter = formatOpenableDateForAPI(args.openableAt);
    run.name = args.fileTitle;
    run.isLastInBatch = true;
    // The full request travels along with the single fields copied from it above and below.
    run.layeredRequest = request;
    run.permissionEntries = request.basePermissions();
    run.textRedactions = request.textRedactions();
    co_return co_await driver->startBaking(std::move(run));
}

}  // namespace

LayeredDuziHandoff::LayeredDuziHandoff(WorkbenchHost& view, AuthService& auth, Dependencies dependencies)
    : view_(view), auth_(auth), deps_(std::move(dependencies)) {
    // Only empty members are filled, so a caller can replace single steps and keep the defaults
    // for the rest.
    if (!deps_.generateKeys) {
        deps_.generateKeys = [](OrderedTextMap fields, QString title, bool store,
                                std::optional<QList<PermissionEntry>> entries) {
            return KeyRing::generateKeys(std::move(fields), std::move(title), store, std::move(entries));
        };
    }
    if (!deps_.validate) {
        AuthService* service = &auth_;
        deps_.validate = [service](Json permissions, Json layers) {
            return service->apiClient().validatePermissionsAndLayers(std::move(permissions), std::move(layers));
        };
    }
    if (!deps_.showError) {
        deps_.showError = showErrorCard;
    }
    if (!deps_.openEditor) {
        deps_.openEditor = [](QWidget* context, LayeredDuziView* editor) { PageLayer::open(context, editor); };
    }
    if (!deps_.log) {
        deps_.log = &log();
    }
    if (!deps_.showMessage) {
        QWidget* screen = &view_;
        deps_.showMessage = [screen](const QString& text, QRgb colour, bool) {
            showSnackBar(screen, text, colour, std::chrono::seconds(3));
        };
    }
    if (!deps_.startBaking) {
        // A guarded pointer, as the stored function may be called after the workbench has gone;
        // bakeThroughDriver tests it.
        QPointer<WorkbenchHost> view(&view_);
        deps_.startBaking = [view](LayeredBakeArgs args) { return bakeThroughDriver(view, std::move(args)); };
    }
}

void LayeredDuziHandoff::handleLayeredDuziPressed() {
    const MainViewState& s = view_.state();
    // Exactly one file is required: none returns silently, while two or more show a warning.
    if (s.selectedFiles.isEmpty()) {
        return;
    }
    if (s.selectedFiles.size() > 1) {
        deps_.showMessage(
            QStringLiteral("Layered baking is only available for single files. Please select only one file."),
            barColor::warning, false);
        return;
    }
    const QString file = s.selectedFiles.front();
    deps_.log->i(QStringLiteral("Opening the layered editor for %1 (display name \"%2\", openers \"%3\", expiry %4)")
                .arg(QFileInfo(file).fileName(), s.fileTitle, s.grantAccessText, s.ttl));
    LayeredDuziView::Inputs in;
    in.file = file;
    const std::optional<QString>& email = auth_.email();
    // A missing and an empty address are treated alike: the editor then gets the placeholder.
    in.userEmail = email && !email->isEmpty() ? *email : QString::fromLatin1(kPlaceholderAddress);
    in.ttl = s.ttl;
    in.grantAccessText = s.grantAccessText;
    in.displayName = s.fileTitle;
    in.serveAfter = formatReceiptAvailableFrom(s.openableAt);
    // Holds a plain pointer to this object, which must therefore exist for as long as the editor
    // can call it.
    in.onDuzi = [this](LayeredDuziRequest request) { return handleDoLayeredDuziPressed(std::move(request)); };
    in.entries = s.permissionEntries;
    in.groups = s.groups;
    in.shortcuts = s.shortcuts;
    in.groupsEnabled = s.groupsEnabled;
    in.shortcutsEnabled = s.shortcutsEnabled;
    in.pdfSectionRedactionEnabled = s.pdfSectionRedactionEnabled;
    LayeredDuziView::Services services = withLayeredEditorDefaults(deps_.editorServices, layeredEditorHooksFor(view_));
    services.connectivity = deps_.connectivity;
    // Filled last, so a choice set by the caller or by the defaults is kept.
    if (!services.chooseAnotherFile) {
        QPointer<WorkbenchHost> host(&view_);
        services.chooseAnotherFile = [host](QString replacing) -> QCoro::Task<bool> {
            if (!host) {
                co_return false;
            }
            co_return co_await host->chooseAnotherFile(std::move(replacing));
        };
    }
    // Kept in editor_ so that validation cards can open over the editor instead of the workbench.
    editor_ = new LayeredDuziView(std::move(in), std::move(services));
    deps_.openEditor(&view_, editor_);
}

// Returns true only after a finished bake on a live workbench. False leaves the editor open, as
// its caller closes the page only on success.
QCoro::Task<bool> LayeredDuziHandoff::handleDoLayeredDuziPressed(LayeredDuziRequest request) {
    deps_.log->i(QStringLiteral("Layered duzi of %1 (display name \"%2\", openers \"%3\", expiry %4, fields %5)")
                .arg(QFileInfo(request.file()).fileName(), view_.state().fileTitle, request.grantAccessText(),
                     request.ttl(), request.selectedFields().join(QStringLiteral(", "))));
    const std::optional<QString>& email = auth_.email();
    const QString owner = email.value_or(QString());
    const QList<PermissionEntry> base = request.basePermissions();
    // Copies the field permissions and puts the owner where a field has no entries: A empty and B
    // with x become A with the owner and B with x.
    ContentPermissions content;
    for (const auto& [field, entries] : request.contentPermissions()) {
        if (entries.isEmpty()) {
            deps_.log->i(QStringLiteral("Defaulting empty permissions for field \"%1\" to owner email: %2").arg(field, owner));
            content.emplace_back(field, QList<PermissionEntry>{PermissionEntry::email(owner)});
        } else {
            content.emplace_back(field, entries);
        }
    }
    // Refuses an owner default without an address before any server call.
    const LayeredDuziRequest toDuzi = request.copyWith(base, content);
    const OrderedTextMap fieldPermissions = toDuzi.toLegacyFieldPermissions();

    // view_ is a plain reference and cannot tell whether the workbench still exists, so this
    // pointer is tested after each wait.
    QPointer<WorkbenchHost> alive(&view_);
    const bool accepted = co_await preValidateDuzi(toDuzi.file(), toDuzi.grantAccessText(), toDuzi.selectedFields(),
                                                   fieldPermissions, base);
    if (!accepted || !alive) {
        co_return false;
    }
    auto startBaking = deps_.startBaking;
    // Opening date and title are read from the workbench after validation, not when the editor was
    // opened. The check above makes this read possible.
    LayeredBakeArgs args{toDuzi, fieldPermissions, view_.state().openableAt, view_.state().fileTitle};
    const bool baked = co_await startBaking(std::move(args));
    if (!baked || !alive) {
        co_return false;
    }
    // Reached only after success, so a refused or failed bake keeps the user's form.
    alive->resetForm();
    co_return true;
}

// Turns the child keys into what the server checks: a list of field and path pairs, and one opener
// text for each layer path.
LayeredDuziHandoff::ValidationLayers LayeredDuziHandoff::validationLayers(const KeySet& keys,
                                                                           const QStringList& selectedFields,
                                                                           const OrderedTextMap& fieldPermissions,
                                                                           const QString& grantAccessText) {
    ValidationLayers out;
    for (const ChildKey& child : keys.child) {
        // Keys of fields that were not selected, or whose path is "unknown", are left out.
        if (!selectedFields.contains(child.field) || child.path == QLatin1String("unknown")) {
            continue;
        }
        // Only the part before the first comma names the layer: "a,b" gives "a", and a path
        // without a comma is used whole.
        const int comma = child.path.indexOf(QLatin1Char(','));
        const QString layerPath = comma < 0 ? child.path : child.path.left(comma);
        // The general openers stand in for a field that has no text of its own.
        QString addresses = grantAccessText;
        for (const auto& [field, text] : fieldPermissions) {
            if (field == child.field) {
                addresses = text;
            }
        }
        // Two keys can share a layer path. With "a,1" for F and "a,2" for G, layerOpeners keeps
        // one pair for "a" holding G's text, while layers gets two entries.
        auto known = std::find_if(out.layerOpeners.begin(), out.layerOpeners.end(),
                                  [&](const auto& pair) { return pair.first == layerPath; });
        if (known != out.layerOpeners.end()) {
            known->second = addresses;
        } else {
            out.layerOpeners.emplace_back(layerPath, addresses);
        }
        out.layers.push_back(Json{{"field", child.field.toStdString()}, {"path", layerPath.toStdString()}});
    }
    return out;
}

QCoro::Task<bool> LayeredDuziHandoff::preValidateDuzi(QString file, QString grantAccessText,
                                                      QStringList selectedFields, OrderedTextMap fieldPermissions,
                                                      QList<PermissionEntry> basePermissions) {
    QPointer<WorkbenchHost> alive(&view_);
    // The card opens over the editor while it exists, otherwise over the workbench. Either may go
    // during a wait, hence the guarded copy.
    QWidget* context = editor_ ? static_cast<QWidget*>(editor_.data()) : &view_;
    QPointer<QWidget> guardedContext(context);
    // Carries the message out of the catch block, because C++ does not allow co_await inside a
    // handler.
    QString failure;
    try {
        auto generate = deps_.generateKeys;
        // A throw-away key set: only its key paths are read.
        const KeySet keys = co_await generate(fieldPermissions, QFileInfo(file).fileName(), false, basePermissions);
        const ValidationLayers layers = validationLayers(keys, selectedFields, fieldPermissions, grantAccessText);
        const Json permissions = buildLayeredPermissions(layers.layerOpeners, grantAccessText, basePermissions);
        auto validate = deps_.validate;
        const ApiResponse answer = co_await validate(permissions, layers.layers);
        // An answer without an error is acceptance; one with an error is shown in the server's
        // words and ends in false without a throw.
        if (!answer.error) {
            co_return true;
        }
        if (alive && guardedContext) {
            auto show = deps_.showError;
            co_await show(guardedContext, QStringLiteral("Invalid settings"), *answer.error);
        }
        co_return false;
    } catch (const std::exception& error) {
        failure = withoutExceptionWords(QString::fromUtf8(error.what()));
    }
    deps_.log->e(QStringLiteral("Validation of the layered duzi failed: ") + failure);
    // The failure is logged in any case, but the card needs both the workbench and its context to
    // be alive.
    if (alive && guardedContext) {
        auto show = deps_.showError;
        co_await show(guardedContext, QStringLiteral("Validation failed"), failure);
    }
    co_return false;
}

}  // namespace tressel
