#pragma once

// The body of the workbench, rebuilt with the workbench's values on every
// change: the drop pad with the recent files while nothing is selected, the
// opening view while a sealed file is opened, the Quick Duzi form (with the
// permission editor and the cover choice the body builds for it) otherwise.
// Every change of the selection and every start of work goes back through
// the workbench's actions; the recent list and the folder buttons, the
// inspection of a single selected file and the serve-after pickers are the
// body's own.
#include "api/exchanged_models.h"
#include "api/permission_entry.h"
#include "viewers/file_inspection.h"
#include "workbench/empty_workbench.h"
#include "workbench/file_select_actions.h"
#include "workbench/permission_editor.h"
#include "workbench/recent_files.h"
#include "workbench/selected_duzi_setup.h"

#include <QDate>
#include <QDateTime>
#include <QPointer>
#include <QRect>
#include <QRgb>
#include <QTime>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QStackedWidget;
class QVBoxLayout;

namespace tressel {

class ConnectivityPort;
class FilePickerService;
class PermissionEditor;
class TextController;

// What the serve-after date picker offers: the first and last selectable
// dates and the one selected when it opens.
struct DatePickerRequest {
    QDate first;
    QDate last;
    QDate initial;
};

// The serve-after date picker: a small modal dialog over `context` whose
// days take the keyboard (arrows move the day, Enter takes it). None when
// cancelled.
QCoro::Task<std::optional<QDate>> pickDateInDialog(QWidget* context, DatePickerRequest request);

struct FileSelectInputs {
    std::optional<QString> selectedFile;
    QStringList files;
    QString selectionLabel;
    QString fileTitle;
    QString ttl;
    std::optional<QDateTime> openableAt;
    bool openingVovi = false;
    QString userEmail;
    std::function<QCoro::Task<void>(QString, QRect)> shareFile;
    QList<PermissionEntry> permissionEntries;
    QList<Group> groups;
    QList<Shortcut> shortcuts;
    bool saveAsShortcut = false;
    bool optionsLoading = false;
    bool optionsFailed = false;
    std::function<void()> onReloadOptions;
    bool groupsEnabled = false;
    bool shortcutsEnabled = false;
    bool wrappedFilesEnabled = true;
    bool wrapInPdf = true;
    bool showCoverControl = false;
    bool showIngredientsBatchNote = false;
    CoverSelection coverSelection = CoverSelection::instruction;
    std::optional<QString> ingredientsName;
    std::optional<QString> ingredientsSummary;
    std::optional<QString> ingredientsError;
    FileSelectActions actions;
};

class FileSelectView : public QWidget {
    Q_OBJECT
public:
    using ShowMessage = std::function<void(const QString& text, QRgb background, bool withOk)>;
    // A bar with an action: its label, the action button's key and what it runs.
    using ShowActionMessage = std::function<void(const QString& text, QRgb background, const QString& actionLabel,
                                                 const QString& actionKey, std::function<void()> action)>;

    struct Dependencies {
        std::shared_ptr<FilePickerService> picker;  // required
        ShowMessage showMessage;                    // required
        ShowActionMessage showActionMessage;        // default: the bar without its action
        // Whether baking is possible now; none: always online.
        ConnectivityPort* connectivity = nullptr;
        // The inspection of a single selected file (defaults:
        // readLocalFileMetadata, isMalformedJsonFile).
        std::function<QCoro::Task<std::optional<LocalFileMetadata>>(QString)> readMetadata;
        std::function<QCoro::Task<bool>(QString)> isMalformedJson;
        // The serve-after pickers and the current local time (defaults:
        // small modal dialogs, the system clock). None: cancelled.
        std::function<QDateTime()> now;
        // Runs work after the current frame (default: the next event-loop pass).
        std::function<void(std::function<void()>)> afterFrame;
        std::function<QCoro::Task<std::optional<QDate>>(QWidget*, DatePickerRequest)> pickDate;
        std::function<QCoro::Task<std::optional<QTime>>(QWidget*, QTime)> pickTime;
        // The visible files of a folder, listed off the interface thread
        // (default: readVisibleFiles).
        FolderLister listFolder;
        // Whether a file can be read, false for folders and missing files
        // (default: canReadLocalFile).
        std::function<QCoro::Task<bool>(QString)> canRead;
        // The stored working folder (default: currentTresselDirectory).
        std::function<QCoro::Task<std::optional<QString>>()> workingFolder;
    };

    explicit FileSelectView(Dependencies dependencies, QWidget* parent = nullptr);
    ~FileSelectView() override;

    void setInputs(FileSelectInputs inputs);
    const FileSelectInputs& inputs() const { return inputs_; }

    // ---- recent files and folders ----
    QCoro::Task<void> loadRecentFiles();
    QCoro::Task<void> shareRecentFile(WorkbenchRecentFile file, QRect origin);
    void openBakedFiles();
    void openReceivedFiles();
    QCoro::Task<void> openTresselFolder(QString name);
    QCoro::Task<void> openDirectory(QString path);
    void showAlert(const QString& message);

    const QList<WorkbenchRecentFile>& recentFiles() const { return recentFiles_; }
    WorkbenchRecentState recentState() const { return recentState_; }
    int recentGeneration() const { return recentGeneration_; }
    EmptyWorkbench* emptyFace() const { return empty_; }

    // ---- files ----
    // The file dialog: several files, or one when `allowMultiple` is false.
    QCoro::Task<void> handleFilePick(bool allowMultiple = true);
    QCoro::Task<void> handleDroppedFiles(QStringList paths, int nonLocal = 0);
    void handleSelectedFiles(const QStringList& files);

    // ---- the selection ----
    QStringList selectedFiles() const;
    bool layeredDuziAvailable() const;
    bool dudivivAvailable() const;
    QString outputFileName() const;
    const QString& sizeText() const { return sizeText_; }
    bool jsonMalformed() const { return jsonMalformed_; }
    bool jsonCheckPending() const { return jsonCheckPending_; }
    int inspectionGeneration() const { return inspectionGeneration_; }
    QCoro::Task<void> refreshSelectedFileInspection();

    // ---- the form ----
    SelectedDuziSetup* form() const { return form_; }
    PermissionEditor* permissionEditor() const { return editor_; }
    QWidget* coverOptions() const { return cover_; }
    TextController* fileTitleController() const { return fileTitle_; }
    // The serve-after pickers; "03/07/2027 at 09:05".
    QCoro::Task<void> selectDateTime();
    static QString formatDateTime(const QDateTime& at);
    // The form's primary action: validates the form, then asks the workbench.
    void onDuziPressedWithValidation();
    void onLayeredDuziPressedWithValidation();
    void onDudivivPressedWithValidation();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void fillDefaults();
    QCoro::Task<bool> isFileInaccessible(QString path);
    void rebuildFaces();
    void placeFaces();
    // Where the next keystroke goes on the face shown: the form's address
    // field, the drop pad; none while a sealed file opens.
    QWidget* faceEntry() const;
    EmptyWorkbenchInputs emptyInputs();
    QWidget* buildOpening();
    void buildForm();
    SelectedDuziSetupInputs formInputs();
    void refreshForm();
    QWidget* buildCoverOptions();
    PermissionEditorInputs editorInputs();
    bool validateForm();
    void showMalformedJsonWarning(const QString& path);
    void showInaccessibleFileWarning();
    // Picks and drops hand their files on in the order they were made.
    int takeIntakeTicket() { return intakeIssued_++; }
    void deliverIntake(int ticket, std::function<void()> delivery);

    Dependencies deps_;
    FileSelectInputs inputs_;
    bool shownOnce_ = false;
    QList<WorkbenchRecentFile> recentFiles_;
    WorkbenchRecentState recentState_ = WorkbenchRecentState::loading;
    int recentGeneration_ = 0;
    QVBoxLayout* column_ = nullptr;
    EmptyWorkbench* empty_ = nullptr;
    QWidget* face_ = nullptr;  // the opening view
    QPointer<SelectedDuziSetup> form_;
    QStringList formPaths_;
    QPointer<PermissionEditor> editor_;
    QPointer<QWidget> cover_;
    int coverKind_ = 0;
    TextController* fileTitle_ = nullptr;
    QString sizeText_;
    bool jsonMalformed_ = false;
    bool jsonCheckPending_ = false;
    int inspectionGeneration_ = 0;
    int intakeIssued_ = 0;
    int intakeDelivered_ = 0;
    std::map<int, std::function<void()>> intakeWaiting_;
};

}  // namespace tressel
