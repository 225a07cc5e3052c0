#pragma once

// What the workbench's flows (the duzi driver, the open flow, the
// redacted-copy driver, the layered hand-off) see of the screen they run
// for: its fields and the few actions they call. The screen (MainView,
// workbench/main_view.h) is one; the flows never include it.
#include "api/exchanged_models.h"
#include "api/permission_entry.h"
#include "services/ingredients_picker_service.h"

#include <QDateTime>
#include <QList>
#include <QRgb>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tressel {

class AuthClock;
class AuthService;
class DuziDriver;
class ProgressOverlayController;
class RedactedCopyDriver;

// The fields of the home screen, as the body and the later flows read them.
struct MainViewState {
    std::optional<QString> tresselDirectory;
    bool isLoading = true;
    QStringList selectedFiles;
    QString selectionLabel;
    QString grantAccessText;
    QString ttl = QStringLiteral("2592000");
    QString fileTitle;
    bool openingVovi = false;
    int openGeneration = 0;
    QList<PermissionEntry> permissionEntries;
    QList<Group> groups;
    QList<Shortcut> shortcuts;
    bool saveAsShortcut = false;
    std::optional<QString> shortcutName;
    bool optionsLoading = false;
    bool optionsFailed = false;
    bool groupsEnabled = false;
    bool shortcutsEnabled = false;
    bool pdfSectionRedactionEnabled = false;
    bool wrappedFilesEnabled = true;
    bool wrapBakesInPdf = true;
    bool ingredientsEnabled = true;
    std::optional<StagedIngredients> stagedIngredients;
    std::optional<QString> ingredientsError;
    std::optional<QDateTime> openableAt;

    std::optional<QString> selectedFile() const;
    bool showCoverControl() const;
    bool showIngredientsBatchNote() const;
    CoverSelection coverSelection() const;
};

// The address used for the default openers when no one is signed in.
inline constexpr const char* kPlaceholderAddress = "someone@example.com";

class WorkbenchHost : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

    virtual const MainViewState& state() const = 0;
    virtual AuthService& authService() const = 0;
    virtual AuthClock& clock() const = 0;
    // The progress card's controller, one per screen.
    virtual ProgressOverlayController* progressController() const = 0;
    virtual DuziDriver* duziDriver() const = 0;
    virtual RedactedCopyDriver* redactedCopy() const = 0;
    // A snack bar: text, background, whether it carries an "OK".
    virtual void showMessage(const QString& text, QRgb background, bool withOk) = 0;
    // The name under which the current rules are saved after the duzi.
    virtual void setShortcutName(std::optional<QString> name) = 0;
    virtual QCoro::Task<void> loadGroupsAndShortcuts() = 0;
    virtual void handleFileRemoved(const QString& path) = 0;
    // Opens a sealed file as when it is handed to the workbench.
    virtual void handleVoviFileSelected(const QString& path) = 0;
    virtual void resetForm() = 0;
    // Asks for one file in the desktop's file dialog and puts it in the
    // place of `replacing` in the selection; false when none was chosen
    // (the selection is then unchanged).
    virtual QCoro::Task<bool> chooseAnotherFile(QString replacing) = 0;
};

}  // namespace tressel
