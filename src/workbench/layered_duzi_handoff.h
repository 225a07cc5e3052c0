#pragma once

// The workbench's side of the layered duzi: it opens the layered editor for
// the one selected file with the workbench's choices, and takes back the
// request the editor hands in: owner-only defaults for fields left without
// openers, a check of the permissions and layers by the server, then the
// duzi itself. A success resets the workbench.
#include "api/api_response.h"
#include "api/exchanged_models.h"
#include "api/layer_names.h"
#include "sealing/key_set.h"
#include "workbench/layered_duzi_view.h"

#include <QDateTime>
#include <QPointer>
#include <QRgb>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QWidget;

namespace tressel {

class AuthService;
class ConnectivityPort;
class LogService;
class WorkbenchHost;

// What the duzi driver is handed for a layered duzi.
struct LayeredBakeArgs {
    LayeredDuziRequest request;         // the request to duzi (owner defaults applied)
    OrderedTextMap fieldPermissions;    // per field its addresses, ", "-joined
    std::optional<QDateTime> openableAt;  // the workbench's serve-after date
    QString fileTitle;
};

class LayeredDuziHandoff {
public:
    struct Dependencies {
        // Runs the duzi under the progress card; true when it succeeded.
        std::function<QCoro::Task<bool>(LayeredBakeArgs)> startBaking;
        // Default: KeyRing::generateKeys.
        std::function<QCoro::Task<KeySet>(OrderedTextMap, QString, bool, std::optional<QList<PermissionEntry>>)>
            generateKeys;
        // Default: the signed-in client's validatePermissionsAndLayers.
        std::function<QCoro::Task<ApiResponse>(Json permissions, Json layers)> validate;
        // An error card over `context` (title, text); ends when dismissed.
        std::function<QCoro::Task<void>(QWidget* context, QString title, QString text)> showError;
        // Shows the editor as a page of its own (default: a page layer over
        // the window).
        std::function<void(QWidget* context, LayeredDuziView* editor)> openEditor;
        // The reachability the editor's action bar follows (none: online).
        ConnectivityPort* connectivity = nullptr;
        // What the editor is built with besides the workbench's values
        // (loaders, confirmations); its connectivity is `connectivity`.
        LayeredDuziView::Services editorServices;
        // Default: the application's log.
        LogService* log = nullptr;
        // Snack bars of the workbench: text, colour, with "OK" (default:
        // the application's message area).
        std::function<void(const QString& text, QRgb colour, bool withOk)> showMessage;
    };

    LayeredDuziHandoff(WorkbenchHost& view, AuthService& auth, Dependencies dependencies);

    // The body's layered duzi action.
    void handleLayeredDuziPressed();
    // The editor's onDuzi.
    QCoro::Task<bool> handleDoLayeredDuziPressed(LayeredDuziRequest request);
    // True when the server accepts the permissions and layers; shows why
    // not otherwise.
    QCoro::Task<bool> preValidateDuzi(QString file, QString grantAccessText, QStringList selectedFields,
                                      OrderedTextMap fieldPermissions, QList<PermissionEntry> basePermissions);

    // The editor opened last, while it is open.
    LayeredDuziView* editor() const { return editor_; }

    // The layer list sent for validation: (field, layer path) of each child
    // key of a selected field with a known path, and the openers of each
    // layer path.
    struct ValidationLayers {
        Json layers = Json::array();
        OrderedTextMap layerOpeners;
    };
    static ValidationLayers validationLayers(const KeySet& keys, const QStringList& selectedFields,
                                             const OrderedTextMap& fieldPermissions, const QString& grantAccessText);

private:
    WorkbenchHost& view_;
    AuthService& auth_;
    Dependencies deps_;
    QPointer<LayeredDuziView> editor_;
};

}  // namespace tressel
