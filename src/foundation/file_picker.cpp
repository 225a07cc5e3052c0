/*
 * Puts the file and folder dialogs behind awaitable calls. A pick on the service goes to the port
 * it was built with; the forwarding port looks up the process-wide one at that moment, so one must
 * be installed before the first such pick. Each service method awaits its port, logs a
 * std::exception, and emits changed() only when something was chosen.
 */
#include "foundation/file_picker.h"

#include "foundation/crash_reporter.h"
#include "foundation/log_service.h"

#include <QPointer>

#include <stdexcept>

namespace tressel {

namespace {

std::shared_ptr<FilePickerPort>& desktopPort() {
    static std::shared_ptr<FilePickerPort> port;
    return port;
}

// Hands every pick to the dialogs installed at that moment.
class InstalledFilePicker : public FilePickerPort {
public:
    QCoro::Task<std::optional<Picked>> pickSingle() override {
        // The local copy keeps the dialogs alive until the pick ends, even when others are
        // installed meanwhile. With none installed the lookup throws inside the coroutine, so the
        // error reaches whoever awaits the task.
        const std::shared_ptr<FilePickerPort> port = desktopFilePicker();
        co_return co_await port->pickSingle();
    }
    QCoro::Task<std::optional<Picked>> pickSingleOfType(FileTypeGroup group) override {
        const std::shared_ptr<FilePickerPort> port = desktopFilePicker();
        co_return co_await port->pickSingleOfType(std::move(group));
    }
    QCoro::Task<QList<Picked>> pickMultiple() override {
        const std::shared_ptr<FilePickerPort> port = desktopFilePicker();
        co_return co_await port->pickMultiple();
    }
    QCoro::Task<std::optional<QString>> pickDirectory(std::optional<QString> initialDirectory) override {
        const std::shared_ptr<FilePickerPort> port = desktopFilePicker();
        co_return co_await port->pickDirectory(std::move(initialDirectory));
    }
};

}  // namespace

QString Picked::toString() const {
    // One arg() call fills all three places, so a file name containing "%2" is not itself
    // replaced.
    return QStringLiteral("Picked(name: %1, path: %2, hasBytes: %3)")
        .arg(name, path, hasBytes() ? QStringLiteral("true") : QStringLiteral("false"));
}

QCoro::Task<std::optional<Picked>> FilePickerPort::pickSingleOfType(FileTypeGroup group) {
    Q_UNUSED(group);
    // The filter is dropped here, so the file returned may lie outside the group.
    co_return co_await pickSingle();
}

std::shared_ptr<FilePickerPort> desktopFilePicker() {
    // Throwing here lets callers use the result without a null check; setting a null port brings
    // this state back.
    if (!desktopPort()) {
        throw std::logic_error("No file dialogs were installed");
    }
    return desktopPort();
}

void setDesktopFilePicker(std::shared_ptr<FilePickerPort> port) { desktopPort() = std::move(port); }

std::shared_ptr<FilePickerPort> installedFilePicker() { return std::make_shared<InstalledFilePicker>(); }

FilePickerService::FilePickerService(std::shared_ptr<FilePickerPort> port, QObject* parent)
    : QObject(parent), port_(std::move(port)) {}

QCoro::Task<std::optional<Picked>> FilePickerService::pickFile(OnFailure onFailure) {
    // The service may be deleted while the dialog is open: after the await only self and locals
    // are used, and the copied port does not depend on the member.
    QPointer<FilePickerService> self(this);
    const auto port = port_;
    std::optional<Picked> picked;
    try {
        picked = co_await port->pickSingle();
    } catch (const std::exception& error) {
        log().e(QStringLiteral("FilePicker error while picking a file"), error);
        if (onFailure == OnFailure::raise) {
            throw;
        }
        picked.reset();
    }
    if (picked && self) {
        emit self->changed();
    }
    co_return picked;
}

QCoro::Task<std::optional<Picked>> FilePickerService::pickFileOfType(FileTypeGroup group) {
    QPointer<FilePickerService> self(this);
    const auto port = port_;
    std::optional<Picked> picked;
    try {
        picked = co_await port->pickSingleOfType(std::move(group));
    } catch (const std::exception& error) {
        log().e(QStringLiteral("FilePicker error while picking a file"), error);
        // Without an OnFailure choice, a failure here looks like a cancel to the caller.
        picked.reset();
    }
    if (picked && self) {
        emit self->changed();
    }
    co_return picked;
}

QCoro::Task<QList<Picked>> FilePickerService::pickMultipleFiles(OnFailure onFailure) {
    QPointer<FilePickerService> self(this);
    const auto port = port_;
    QList<Picked> picked;
    try {
        picked = co_await port->pickMultiple();
    } catch (const std::exception& error) {
        log().e(QStringLiteral("FilePicker error while picking files"), error);
        if (onFailure == OnFailure::raise) {
            throw;
        }
        picked.clear();
    }
    // An empty list stands for a cancel or a swallowed failure, and neither signals a change.
    if (!picked.isEmpty() && self) {
        emit self->changed();
    }
    co_return picked;
}

QCoro::Task<std::optional<QString>> FilePickerService::pickDirectory(std::optional<QString> initialDirectory) {
    QPointer<FilePickerService> self(this);
    const auto port = port_;
    std::optional<QString> folder;
    try {
        folder = co_await port->pickDirectory(initialDirectory);
    } catch (const std::exception& error) {
        log().e(QStringLiteral("FilePicker error while picking a folder"), error);
        reportToCrashReporter(QStringLiteral("FilePickerService.pickDirectory"), error);
        // Rethrown every time, so an empty result means that no folder was chosen, not that the
        // dialog failed.
        throw;
    }
    if (folder && self) {
        emit self->changed();
    }
    co_return folder;
}

}  // namespace tressel
