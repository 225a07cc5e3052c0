#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace tressel {

// One chosen file. The desktop dialogs never load the contents.
struct Picked {
    QString name;                     // the file name
    QString path;                     // its full path
    std::optional<QByteArray> bytes;  // its contents, when a dialog delivers them

    bool hasBytes() const { return bytes.has_value(); }

    // "Picked(name: …, path: …, hasBytes: …)".
    QString toString() const;
};

// One type group of a file dialog: its label and the extensions it offers
// (without dots).
struct FileTypeGroup {
    QString label;
    QStringList extensions;
};

// The file and folder dialogs, behind one port so that tests can put a fake
// in their place.
class FilePickerPort {
public:
    virtual ~FilePickerPort() = default;

    // One file of any type; none when cancelled.
    virtual QCoro::Task<std::optional<Picked>> pickSingle() = 0;
    // One file of the given type group; ports without type filters offer
    // any file.
    virtual QCoro::Task<std::optional<Picked>> pickSingleOfType(FileTypeGroup group);
    // Any number of files of any type, in the dialog's order; empty when cancelled.
    virtual QCoro::Task<QList<Picked>> pickMultiple() = 0;
    // One folder; the dialog starts in `initialDirectory` when given. None
    // when cancelled; a failing dialog throws.
    virtual QCoro::Task<std::optional<QString>> pickDirectory(std::optional<QString> initialDirectory = {}) = 0;
};

// The port over the desktop's own file dialogs, for a caller given no picker:
// the shell installs it when the application starts (shell/real_file_picker.h).
// Throws when none was installed.
std::shared_ptr<FilePickerPort> desktopFilePicker();
void setDesktopFilePicker(std::shared_ptr<FilePickerPort> port);
// The picker of a view given none: the installed dialogs, looked up at each
// pick (a view may be made before they are installed), so every view shows
// the one port the shell installed.
std::shared_ptr<FilePickerPort> installedFilePicker();

// The dialogs as the views use them: it tells its listeners (changed())
// after every pick that chose something.
class FilePickerService : public QObject {
    Q_OBJECT
public:
    explicit FilePickerService(std::shared_ptr<FilePickerPort> port, QObject* parent = nullptr);

    // What a failing file dialog gives: it is always logged, then answered
    // like a cancel (`swallow`) or passed on to the caller (`raise`).
    enum class OnFailure { swallow, raise };

    QCoro::Task<std::optional<Picked>> pickFile(OnFailure onFailure = OnFailure::swallow);
    QCoro::Task<std::optional<Picked>> pickFileOfType(FileTypeGroup group);
    QCoro::Task<QList<Picked>> pickMultipleFiles(OnFailure onFailure = OnFailure::swallow);
    // A folder dialog that fails is logged, reported to the crash reporter
    // and passed on to the caller.
    QCoro::Task<std::optional<QString>> pickDirectory(std::optional<QString> initialDirectory = {});

signals:
    void changed();

private:
    std::shared_ptr<FilePickerPort> port_;
};

}  // namespace tressel
