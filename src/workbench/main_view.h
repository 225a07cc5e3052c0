#pragma once

// The signed-in home screen: it owns every choice made there (selection,
// openers, expiry, serve-after date, display name, cover, "Save as
// shortcut"), loads the account's feature flags, groups and shortcuts, takes
// files from the body and from the application-wide pending file, and hands
// all of it to the body on every change.
#include "api/exchanged_models.h"
#include "api/permission_entry.h"
#include "auth/auth_clock.h"
#include "services/cleanup_service.h"
#include "services/ingredients_picker_service.h"
#include "shell/app_scaffold.h"
#include "workbench/duzi_driver.h"
#include "workbench/file_select_actions.h"
#include "workbench/file_select_view.h"
#include "workbench/layered_duzi_handoff.h"
#include "workbench/open_flow.h"
#include "workbench/redacted_copy_driver.h"
#include "workbench/workbench_host.h"

#include <QDateTime>
#include <QMap>
#include <QPointer>
#include <QRect>
#include <QRgb>
#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QLabel;

namespace tressel {

class AuthService;
class FilePickerService;
class FileSelectView;
class FileStateService;
class HideMyEmailBanner;
class MobileScreenTransition;
class ProgressOverlayController;

class MainView : public WorkbenchHost {
    Q_OBJECT
public:
    // A snack bar: text, background, whether it carries an "OK" that only
    // closes it.
    using ShowMessage = std::function<void(const QString& text, QRgb background, bool withOk)>;

    struct Dependencies {
        // The frame around the screen; its `auth` and the menu's `files`
        // are filled in from below.
        AppScaffold::Dependencies frame;
        AuthService* auth = nullptr;        // default: the application's
        FileStateService* files = nullptr;  // default: the application's
        std::shared_ptr<AuthClock> clock;   // default: the system clock
        ShowMessage showMessage;            // default: the application's message area
        // A bar with an action (text, colour, action label, action key, action).
        std::function<void(const QString&, QRgb, const QString&, const QString&, std::function<void()>)>
            showActionMessage;  // default: the application's message area
        // The serve-after pickers and the local time of the body (defaults:
        // its dialogs and the system clock).
        std::function<QDateTime()> now;
        std::function<QCoro::Task<std::optional<QDate>>(QWidget*, DatePickerRequest)> pickDate;
        std::function<QCoro::Task<std::optional<QTime>>(QWidget*, QTime)> pickTime;
        // Default: IngredientsPickerService.
        std::function<QCoro::Task<IngredientsPickOutcome>(QString)> stageCover;
        std::function<void(const std::optional<StagedIngredients>&)> discardCover;
        // The sweeper of opened copies; defaults: "opened" of the working
        // folder, the system timer.
        CleanupService::FolderProvider cleanupFolder;
        CleanupService::TimerFactory cleanupTimers;
        CleanupService::Clock cleanupClock;  // default: the system clock
        // The file dialogs (the custom cover's and the body's) and sharing
        // (defaults: the desktop's).
        std::shared_ptr<FilePickerService> picker;
        std::function<QCoro::Task<void>(QString, QRect)> shareFile;
        // Runs the open of a sealed file (default: the workbench's open flow).
        std::function<void(QString path, int generation)> startDecryption;
        // The duzi actions of the body (12, 13, 14), plugged in by the flows;
        // the standard duzi defaults to the workbench's duzi driver.
        std::function<void()> onDuzi;
        std::function<void()> onLayeredDuzi;
        std::function<void()> onDudiviv;  // default: the redacted-copy driver
        // Seams of the redacted-copy duzi.
        RedactedCopyDriver::Options redactedCopy;
        // The layered editor's hand-off (used when `onLayeredDuzi` is empty).
        LayeredDuziHandoff::Dependencies layered;
        // Seams of the stores and the server (defaults: getSharedPref,
        // saveSharedPref, the API client's feature flags).
        std::function<QCoro::Task<QString>(QString)> readPreference;
        std::function<QCoro::Task<void>(QString, QString)> savePreference;
        std::function<QCoro::Task<QMap<QString, bool>>()> featureFlags;
        // The duzi driver's and the open flow's seams (timed snack bars, the
        // services' options, the wait before an open's lookup).
        DuziDriverOptions duzi;
        OpenFlowOptions open;
    };

    // Over the application's services.
    MainView();
    explicit MainView(Dependencies dependencies, QWidget* parent = nullptr);
    ~MainView() override;

    const MainViewState& state() const override { return state_; }
    const Dependencies& dependencies() const { return deps_; }
    RedactedCopyDriver* redactedCopy() const override { return redactedCopy_.get(); }
    CleanupService* cleanupService() const { return cleanup_.get(); }
    FileSelectActions actions();
    // The screen switch's current key: "loading" or "workbench".
    QString screenKey() const;
    FileSelectView* body() const { return body_; }
    HideMyEmailBanner* banner() const { return banner_; }
    LayeredDuziHandoff* layeredHandoff() const { return layered_.get(); }
    AppScaffold* scaffold() const { return scaffold_; }
    MobileScreenTransition* screens() const { return screens_; }
    // The flows: every bake and every open of the screen runs through these.
    DuziDriver* duziDriver() const override { return duziDriver_; }
    SealedFileOpener* opener() const { return opener_; }
    ProgressOverlayController* progressController() const override { return progress_; }
    AuthService& authService() const override { return *deps_.auth; }
    AuthClock& clock() const override { return *deps_.clock; }
    // A snack bar through `Dependencies::showMessage`.
    void showMessage(const QString& text, QRgb background, bool withOk) override;
    // The name under which the current rules are saved after the duzi.
    void setShortcutName(std::optional<QString> name) override;
    // The header's brand action: present only in open mode.
    std::function<void()> brandAction();

    // ---- start-up ----
    QCoro::Task<void> loadGroupsAndShortcuts() override;

    // ---- files ----
    void handleFileSelected(const QString& path);
    void handleVoviFileSelected(const QString& path) override;
    void handleMultipleFilesSelected(const QStringList& files);
    void handleFileRemoved(const QString& path) override;
    QCoro::Task<bool> chooseAnotherFile(QString replacing) override;
    void clearSelectedFiles();
    void resetForm() override;

    // ---- form ----
    void handlePermissionsChanged(QList<PermissionEntry> entries);
    void handleTtlChanged(const QString& ttl);
    void handleFileTitleChanged(const QString& title);
    void handleOpenableAtChanged(std::optional<QDateTime> at);
    void handleSaveAsShortcutChanged(bool value);
    void handleCoverSelectionChanged(CoverSelection selection);
    QCoro::Task<void> handleWrapBakesInPdfChanged(bool value);
    QCoro::Task<void> handleIngredientsRequested();
    void handleIngredientsRemoved();

    // The e-mails of the "+" rules that name no group, joined with ", ".
    static QString permissionsToGrantAccessText(const QList<PermissionEntry>& entries);
    // The line logged after the flags, groups and shortcuts were loaded.
    static QString optionsLoadedLine(const MainViewState& state);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The parts the constructor makes, in its order.
    void fillServiceDefaults();
    void makeFlows();
    void buildContent();
    void buildBody();
    void buildFrame();

    void startUp();
    QCoro::Task<void> loadWrappedFilesPreference();
    QCoro::Task<void> loadTresselDirectory();
    // Leaves the loading line with the default openers and loads the flags.
    void leaveLoading();
    void startCleanup();
    void listenForFileChanges();
    void checkForPendingFile();
    void onFileChanged();
    void startDecryption(const QString& path);
    // Takes out of `files` what is not a regular file and refuses it with
    // one card; false when nothing is left.
    bool keepRegularFiles(QStringList& files);
    void resetCoverChoice();
    QString defaultGrantAccessText() const;
    QString userEmail() const;
    void applyDefaultOpenersIfNeeded();
    void recomputeSelectionTexts();
    void afterNextFrame(std::function<void()> work);
    void rebuild();

    Dependencies deps_;
    MainViewState state_;
    std::unique_ptr<CleanupService> cleanup_;
    std::unique_ptr<RedactedCopyDriver> redactedCopy_;
    std::unique_ptr<LayeredDuziHandoff> layered_;
    bool started_ = false;
    std::unique_ptr<TimerHandle> pendingCheck_;
    QMetaObject::Connection fileListener_;
    QMetaObject::Connection authListener_;
    HideMyEmailBanner* banner_ = nullptr;
    AppScaffold* scaffold_ = nullptr;
    QWidget* content_ = nullptr;
    MobileScreenTransition* screens_ = nullptr;
    QLabel* loading_ = nullptr;
    FileSelectView* body_ = nullptr;
    ProgressOverlayController* progress_ = nullptr;
    DuziDriver* duziDriver_ = nullptr;
    SealedFileOpener* opener_ = nullptr;
};

}  // namespace tressel
