#pragma once

#include "foundation/file_picker.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tressel {

// The port over Qt's file dialogs (the desktop's own where the platform
// offers them). Dialogs are window-modal to the active window and shown
// without blocking the event loop.
class RealFilePicker : public FilePickerPort {
public:
    QCoro::Task<std::optional<Picked>> pickSingle() override;
    QCoro::Task<std::optional<Picked>> pickSingleOfType(FileTypeGroup group) override;
    QCoro::Task<QList<Picked>> pickMultiple() override;
    QCoro::Task<std::optional<QString>> pickDirectory(std::optional<QString> initialDirectory = {}) override;

private:
    // One existing file; an empty filter offers every file.
    QCoro::Task<std::optional<Picked>> pickOne(QString nameFilter);
};

// Makes the desktop's dialogs the picker of callers given none
// (foundation/file_picker.h's desktopFilePicker).
void installDesktopFilePicker();

}  // namespace tressel
