#include "workbench/file_select_view.h"

#include "foundation/crash_reporter.h"
#include "foundation/file_picker.h"
#include "foundation/log_service.h"
#include "foundation/name_helpers.h"
#include "foundation/working_folder.h"
#include "shell/theme.h"
#include "viewers/file_inspection.h"
#include "workbench/empty_workbench.h"
#include "workbench/workbench_widgets.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace tressel {

namespace {

QString baseName(const QString& path) { return QFileInfo(path).fileName(); }

QString refusedText(int refused) {
    return QStringLiteral("%1 file(s) were inaccessible and removed from selection").arg(refused);
}

}  // namespace

FileSelectView::FileSelectView(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), deps_(std::move(dependencies)) {
    if (!deps_.workingFolder) {
        deps_.workingFolder = currentTresselDirectory;
    }
    if (!deps_.listFolder) {
        deps_.listFolder = [](QString folder) { return readVisibleFiles(std::move(folder)); };
    }
    if (!deps_.canRead) {
        deps_.canRead = [](QString path) { return canReadLocalFile(std::move(path)); };
    }
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    rebuildFaces();
}

FileSelectView::~FileSelectView() {
    // Every result still on its way is dropped.
    ++recentGeneration_;
}

void FileSelectView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!shownOnce_) {
        shownOnce_ = true;
        loadRecentFiles();
    }
}

void FileSelectView::setInputs(FileSelectInputs inputs) {
    const FileSelectInputs old = std::move(inputs_);
    inputs_ = std::move(inputs);
    rebuildFaces();
    if (!shownOnce_) {
        return;
    }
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
    const bool empty = inputs_.selectionLabel.isEmpty();
    if (face_) {
        face_->hide();
        face_->setParent(nullptr);
        face_->deleteLater();
        face_ = nullptr;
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
    if (empty_) {
        empty_->hide();
        empty_->setParent(nullptr);
        empty_->deleteLater();
        empty_ = nullptr;
    }
    face_ = inputs_.openingVovi ? buildOpening() : buildSelection();
    column_->addWidget(face_);
}

QWidget* FileSelectView::buildOpening() {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("opening_vovi"));
    auto* outer = new QVBoxLayout(view);
    outer->addStretch();
    auto* column = new QVBoxLayout;
    column->setSpacing(10);
    auto* title = plainLabel(QStringLiteral("Opening ") + inputs_.selectionLabel);
    title->setObjectName(QStringLiteral("opening_vovi_title"));
    title->setAlignment(Qt::AlignCenter);
    setTextStyle(title, TextStyle::title);
    column->addWidget(title);
    auto* line = plainLabel(QStringLiteral("Checking your access and preparing the file…"));
    line->setAlignment(Qt::AlignCenter);
    setTextStyle(line, TextStyle::bodySmall);
    column->addWidget(line);
    auto* back = new QPushButton(QStringLiteral("← Back to Home"));
    back->setObjectName(QStringLiteral("cancel_opening_vovi"));
    setButtonKind(back, ButtonKind::text);
    const auto clear = inputs_.actions.onClearSelection;
    connect(back, &QPushButton::clicked, view, [clear] {
        if (clear) {
            clear();
        }
    });
    column->addWidget(back, 0, Qt::AlignHCenter);
    outer->addLayout(column);
    outer->addStretch();
    return view;
}

QWidget* FileSelectView::buildSelection() {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("selected_files"));
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(8);
    auto* label = plainLabel(inputs_.selectionLabel);
    label->setObjectName(QStringLiteral("selection_label"));
    setTextStyle(label, TextStyle::title);
    column->addWidget(label);
    const auto remove = inputs_.actions.onFileRemoved;
    for (const QString& file : inputs_.files) {
        auto* row = new QHBoxLayout;
        auto* name = plainLabel(baseName(file));
        name->setObjectName(QStringLiteral("selected_file_") + file);
        setTextStyle(name, TextStyle::bodyMedium);
        row->addWidget(name, 1);
        auto* drop = new QPushButton(QStringLiteral("Remove"));
        drop->setObjectName(QStringLiteral("remove_file_") + file);
        setButtonKind(drop, ButtonKind::link);
        connect(drop, &QPushButton::clicked, view, [remove, file] {
            if (remove) {
                remove(file);
            }
        });
        row->addWidget(drop);
        column->addLayout(row);
    }
    auto* clearButton = new QPushButton(QStringLiteral("Clear selection"));
    clearButton->setObjectName(QStringLiteral("clear_selection_button"));
    setButtonKind(clearButton, ButtonKind::secondary);
    const auto clear = inputs_.actions.onClearSelection;
    connect(clearButton, &QPushButton::clicked, view, [clear] {
        if (clear) {
            clear();
        }
    });
    column->addWidget(clearButton, 0, Qt::AlignLeft);
    column->addStretch();
    return view;
}

// ---- recent files ----

QCoro::Task<void> FileSelectView::loadRecentFiles() {
    QPointer<FileSelectView> self(this);
    const int generation = ++recentGeneration_;
    recentState_ = WorkbenchRecentState::loading;
    rebuildFaces();
    const auto workingFolder = deps_.workingFolder;
    const FolderLister lister = deps_.listFolder;
    std::optional<QString> failure;
    try {
        const std::optional<QString> folder = co_await workingFolder();
        if (!folder) {
            if (self && generation == recentGeneration_) {
                recentFiles_.clear();
                recentState_ = WorkbenchRecentState::ready;
                rebuildFaces();
            }
            co_return;
        }
        QList<WorkbenchRecentFile> files = co_await listRecentFiles(*folder, lister);
        if (self && generation == recentGeneration_) {
            recentFiles_ = std::move(files);
            recentState_ = WorkbenchRecentState::ready;
            rebuildFaces();
        }
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (failure) {
        log().w(QStringLiteral("Unable to load recent local files: %1").arg(*failure));
        if (self && generation == recentGeneration_) {
            recentState_ = WorkbenchRecentState::error;
            rebuildFaces();
        }
    }
}

QCoro::Task<void> FileSelectView::shareRecentFile(WorkbenchRecentFile file, QRect origin) {
    QPointer<FileSelectView> self(this);
    const auto share = inputs_.shareFile;
    std::optional<QString> failure;
    try {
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
    if (!folder) {
        showAlert(QStringLiteral("Tressel directory not set"));
        co_return;
    }
    co_await openDirectory(QDir(*folder).filePath(name));
}

QCoro::Task<void> FileSelectView::openDirectory(QString path) {
    const QString normalised = path.isEmpty() ? QString() : QDir::cleanPath(path);
    log().i(QStringLiteral("Opening directory: %1").arg(normalised));
    if (normalised.isEmpty()) {
        log().e(QStringLiteral("No directory path provided"));
        showAlert(QStringLiteral("No directory path provided"));
        co_return;
    }
    try {
        ::tressel::openDirectory(normalised);
    } catch (const std::exception& error) {
        log().e(QStringLiteral("Error opening directory %1").arg(normalised), error);
        // The failure's full text, as the failure gives it.
        showAlert(QStringLiteral("Exception: ") + QString::fromUtf8(error.what()));
    }
}

void FileSelectView::showAlert(const QString& message) {
    if (!isVisible()) {
        return;
    }
    showAlertDialog(this, message);
}

// ---- files ----

QCoro::Task<bool> FileSelectView::isFileInaccessible(QString path) {
    const auto canRead = deps_.canRead;
    const bool readable = co_await canRead(path);
    if (!readable) {
        log().w(QStringLiteral("Cannot access file: %1").arg(path));
    }
    co_return !readable;
}

QCoro::Task<void> FileSelectView::handleFilePick() {
    QPointer<FileSelectView> self(this);
    const auto picker = deps_.picker;
    const QList<Picked> picked = co_await picker->pickMultipleFiles();
    if (picked.isEmpty() || !self) {
        co_return;
    }
    QStringList sealed;
    QStringList regular;
    int refused = 0;
    for (const Picked& file : picked) {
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
    if (refused > 0) {
        deps_.showMessage(refusedText(refused), palette::warning, true);
    }
    if (!sealed.isEmpty() && regular.isEmpty()) {
        if (inputs_.actions.onVoviFileSelected) {
            inputs_.actions.onVoviFileSelected(sealed.first());
        }
    } else if (!regular.isEmpty() && inputs_.actions.onMultipleFilesSelected) {
        inputs_.actions.onMultipleFilesSelected(regular);
    }
}

QCoro::Task<void> FileSelectView::handleDroppedFiles(QStringList paths, int nonLocal) {
    QPointer<FileSelectView> self(this);
    QStringList sealed;
    QStringList regular;
    int refused = nonLocal;
    for (const QString& path : paths) {
        const bool inaccessible = co_await isFileInaccessible(path);
        if (!self) {
            co_return;
        }
        if (inaccessible) {
            log().w(QStringLiteral("File dropped is inaccessible: %1").arg(path));
            ++refused;
            continue;
        }
        if (!QFileInfo::exists(path)) {
            log().i(QStringLiteral("File does not exist at path: %1").arg(path));
            continue;
        }
        (isTresselFile(path) ? sealed : regular).append(path);
    }
    if (refused > 0) {
        deps_.showMessage(refusedText(refused), palette::warning, true);
    }
    if (!sealed.isEmpty() && regular.isEmpty()) {
        if (inputs_.actions.onVoviFileSelected) {
            inputs_.actions.onVoviFileSelected(sealed.first());
        }
        if (sealed.size() >= 2) {
            deps_.showMessage(
                QStringLiteral("Multiple .vovi files dropped. Only \"%1\" will be decrypted.").arg(baseName(sealed.first())),
                palette::ink, false);
        }
    } else if (!regular.isEmpty() && inputs_.actions.onMultipleFilesSelected) {
        inputs_.actions.onMultipleFilesSelected(regular);
    }
}

void FileSelectView::handleSelectedFiles(const QStringList& files) {
    if (files.isEmpty()) {
        return;
    }
    QStringList sealed;
    QStringList regular;
    for (const QString& file : files) {
        (isTresselFile(file) ? sealed : regular).append(file);
    }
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
