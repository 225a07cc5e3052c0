#pragma once

// What the workbench body hands back to the workbench: every user action of
// the home screen, one callback each, in a fixed order.
#include "api/exchanged_models.h"
#include "api/permission_entry.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace tressel {

struct FileSelectActions {
    std::function<void(QList<PermissionEntry>)> onPermissionsChanged;         // 1
    std::function<void(bool)> onSaveAsShortcutChanged;                        // 2
    std::function<void(bool)> onWrapBakesInPdfChanged;                        // 3
    std::function<void(CoverSelection)> onCoverSelectionChanged;              // 4
    std::function<void()> onIngredientsRequested;                             // 5
    std::function<void()> onIngredientsRemoved;                               // 6
    std::function<void(QString)> onFileSelected;                              // 7
    std::function<void(QString)> onVoviFileSelected;                          // 8
    std::function<void(QStringList)> onMultipleFilesSelected;                 // 9
    std::function<void(QString)> onFileRemoved;                               // 10
    std::function<void()> onClearSelection;                                   // 11
    std::function<void()> onDuziPressed;                                      // 12
    std::function<void()> onLayeredDuziPressed;                               // 13
    std::function<void()> onDudivivPressed;                                   // 14
    std::function<void(QString)> onTtlChanged;                                // 15
    std::function<void(QString)> onFileTitleChanged;                          // 16
    std::function<void(std::optional<QDateTime>)> onOpenableAtChanged;       // 17
};

}  // namespace tressel
