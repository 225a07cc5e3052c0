#include "shell/real_file_picker.h"

#include "foundation/log_service.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>

#include <qcoro/qcorosignal.h>

namespace tressel {

namespace {

Picked pickedFromPath(const QString& path) {
    const QFileInfo info(path);
    return Picked{info.fileName(), info.absoluteFilePath(), std::nullopt};
}

// Owns a dialog for one pick; copes with a dialog that was deleted meanwhile.
class DialogPtr {
public:
    explicit DialogPtr(QFileDialog* dialog) : dialog_(dialog) {}
    DialogPtr(DialogPtr&& other) noexcept : dialog_(other.dialog_) { other.dialog_.clear(); }
    DialogPtr(const DialogPtr&) = delete;
    DialogPtr& operator=(const DialogPtr&) = delete;
    DialogPtr& operator=(DialogPtr&&) = delete;
    ~DialogPtr() {
        if (dialog_) {
            dialog_->deleteLater();
        }
    }
    QFileDialog* get() const { return dialog_.data(); }
    QFileDialog* operator->() const { return dialog_.data(); }

private:
    QPointer<QFileDialog> dialog_;
};

// Tells once how a dialog ended: its result, or Rejected when the dialog
// went away without one.
class DialogOutcome : public QObject {
    Q_OBJECT
public:
    explicit DialogOutcome(QDialog* dialog) {
        connect(dialog, &QDialog::finished, this, &DialogOutcome::settle);
        connect(dialog, &QObject::destroyed, this, [this] { settle(QDialog::Rejected); });
    }

signals:
    void decided(int result);

private:
    void settle(int result) {
        if (!settled_) {
            settled_ = true;
            emit decided(result);
        }
    }

    bool settled_ = false;
};

// The window the dialog belongs to: the active main window, never another
// dialog that may close first. While Qt takes no window for active (no window
// manager gave the keyboard back after an earlier dialog), the application's
// one plain window that shows: a dialog without a parent is modal to nothing
// and leaves nothing to hand the keyboard back to when it closes.
QWidget* dialogParent() {
    QWidget* active = QApplication::activeWindow();
    if (active) {
        return qobject_cast<QDialog*>(active) ? nullptr : active;
    }
    QWidget* found = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || w->windowType() != Qt::Window || qobject_cast<QDialog*>(w)) {
            continue;
        }
        if (found) {
            return nullptr;
        }
        found = w;
    }
    return found;
}

DialogPtr makeDialog(QFileDialog::FileMode mode, const QString& title) {
    DialogPtr dialog(new QFileDialog(dialogParent(), title));
    dialog->setFileMode(mode);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setWindowModality(Qt::WindowModal);
    // Not the process's working folder, which means nothing to the user.
    dialog->setDirectory(QDir::homePath());
    if (mode == QFileDialog::Directory) {
        dialog->setOption(QFileDialog::ShowDirsOnly, true);
    }
    return dialog;
}

// Shows the dialog without a nested event loop and gives the chosen paths;
// empty when cancelled.
QCoro::Task<QStringList> runDialog(QFileDialog* dialog) {
    QPointer<QFileDialog> guard(dialog);
    // The window below takes the keyboard back when the dialog closes (the
    // shell follows every dialog window for that), whichever way it closed.
    DialogOutcome outcome(dialog);
    dialog->open();
    const int result = co_await qCoro(&outcome, &DialogOutcome::decided);
    if (!guard || result != QDialog::Accepted) {
        co_return QStringList();
    }
    co_return dialog->selectedFiles();
}

}  // namespace

QCoro::Task<std::optional<Picked>> RealFilePicker::pickSingle() { co_return co_await pickOne(QString()); }

QCoro::Task<std::optional<Picked>> RealFilePicker::pickOne(QString nameFilter) {
    try {
        auto dialog = makeDialog(QFileDialog::ExistingFile, QObject::tr("Choose a file"));
        if (!nameFilter.isEmpty()) {
            dialog->setNameFilter(nameFilter);
        }
        const QStringList paths = co_await runDialog(dialog.get());
        if (paths.isEmpty()) {
            co_return std::nullopt;
        }
        co_return pickedFromPath(paths.first());
    } catch (const std::exception& error) {
        log().e(QStringLiteral("FilePicker error while picking a file"), error);
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<Picked>> RealFilePicker::pickSingleOfType(FileTypeGroup group) {
    QStringList patterns;
    for (const QString& extension : group.extensions) {
        patterns << QStringLiteral("*.") + extension;
    }
    co_return co_await pickOne(QStringLiteral("%1 (%2)").arg(group.label, patterns.join(QLatin1Char(' '))));
}

QCoro::Task<QList<Picked>> RealFilePicker::pickMultiple() {
    QList<Picked> picked;
    try {
        auto dialog = makeDialog(QFileDialog::ExistingFiles, QObject::tr("Choose files"));
        const QStringList paths = co_await runDialog(dialog.get());
        for (const QString& path : paths) {
            picked.append(pickedFromPath(path));
        }
    } catch (const std::exception& error) {
        log().e(QStringLiteral("FilePicker error while picking files"), error);
        picked.clear();
    }
    co_return picked;
}

QCoro::Task<std::optional<QString>> RealFilePicker::pickDirectory(std::optional<QString> initialDirectory) {
    auto dialog = makeDialog(QFileDialog::Directory, QObject::tr("Choose a folder"));
    if (initialDirectory) {
        dialog->setDirectory(*initialDirectory);
    }
    const QStringList paths = co_await runDialog(dialog.get());
    if (paths.isEmpty()) {
        co_return std::nullopt;
    }
    co_return QFileInfo(paths.first()).absoluteFilePath();
}

void installDesktopFilePicker() { setDesktopFilePicker(std::make_shared<RealFilePicker>()); }

}  // namespace tressel

#include "real_file_picker.moc"
