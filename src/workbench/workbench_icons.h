#pragma once

// The line icons of the workbench's form and permission editor, drawn here
// so that they take the colour of the control that shows them.
#include <QIcon>
#include <QRgb>

namespace tressel {

enum class WorkbenchIcon {
    person,
    group,
    globe,
    close,
    plus,
    file,
    calendar,
    chevronDown,
    chevronUp,
    bookmark,
    clock,
    padlockOpen,
    back,
};

QIcon workbenchIcon(WorkbenchIcon kind, QRgb colour, int size = 16);

}  // namespace tressel
