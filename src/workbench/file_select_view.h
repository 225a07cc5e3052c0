#pragma once

// The body of the workbench, rebuilt with the workbench's values on every
// change: the drop pad with the recent files while nothing is selected, the
// opening view while a sealed file is opened, the selection otherwise. Every
// change of the selection goes back through the workbench's actions; the
// recent list and the folder buttons are the body's own.
#include "api/exchanged_models.h"
#include "api/permission_entry.h"
#include "workbench/empty_workbench.h"
#include "workbench/file_select_actions.h"
#include "workbench/recent_files.h"

#include <QDateTime>
#include <QPointer>
#include <QRect>
#include <QRgb>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QStackedWidget;
class QVBoxLayout;

namespace tressel {

class FilePickerService;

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

    struct Dependencies {
        std::shared_ptr<FilePickerService> picker;  // required
        ShowMessage showMessage;                    // required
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
    QCoro::Task<void> handleFilePick();
    QCoro::Task<void> handleDroppedFiles(QStringList paths, int nonLocal = 0);
    void handleSelectedFiles(const QStringList& files);

protected:
    void showEvent(QShowEvent* event) override;

private:
    QCoro::Task<bool> isFileInaccessible(QString path);
    void rebuildFaces();
    EmptyWorkbenchInputs emptyInputs();
    QWidget* buildOpening();
    QWidget* buildSelection();

    Dependencies deps_;
    FileSelectInputs inputs_;
    bool shownOnce_ = false;
    QList<WorkbenchRecentFile> recentFiles_;
    WorkbenchRecentState recentState_ = WorkbenchRecentState::loading;
    int recentGeneration_ = 0;
    QVBoxLayout* column_ = nullptr;
    EmptyWorkbench* empty_ = nullptr;
    QWidget* face_ = nullptr;  // the opening view or the selection
};

}  // namespace tressel
