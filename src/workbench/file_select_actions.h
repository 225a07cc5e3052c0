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
    std::function<void(QList<PermissionEntry>)> onPermissionsChanged;         // the openers changed
    std::function<void(bool)> onSaveAsShortcutChanged;                        // "save as shortcut" ticked or cleared
    std::function<void(bool)> onWrapBakesInPdfChanged;                        // covers on or off
    std::function<void(CoverSelection)> onCoverSelectionChanged;              // the cover chosen
    std::function<void()> onIngredientsRequested;                             // stage a file of their own as the cover
    std::function<void()> onIngredientsRemoved;                               // the staged cover removed
    std::function<void(QString)> onFileSelected;                              // a file chosen to seal
    std::function<void(QString)> onVoviFileSelected;                          // a sealed file chosen: open it
    std::function<void(QStringList)> onMultipleFilesSelected;                 // several files chosen to seal
    std::function<void(QString)> onFileRemoved;                               // one file taken off the selection
    std::function<void()> onClearSelection;                                   // the selection closed
    std::function<void()> onDuziPressed;                                      // seal (the Quick Duzi button)
    std::function<void()> onLayeredDuziPressed;                               // open the layered editor
    std::function<void()> onDudivivPressed;                                   // make a redacted copy (Dudiviv)
    std::function<void(QString)> onTtlChanged;                                // the expiry chosen
    std::function<void(QString)> onFileTitleChanged;                          // the display name typed
    std::function<void(std::optional<QDateTime>)> onOpenableAtChanged;        // the serve-after date chosen
};

}  // namespace tressel
