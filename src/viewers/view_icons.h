#pragma once

// The small line icons of the viewers, drawn here so that they follow the
// colour of the control that shows them.
#include <QColor>
#include <QIcon>

namespace tressel {

enum class ViewIcon { add, sweep, edit, remove, people, selectAll };

QIcon viewIcon(ViewIcon kind, QRgb colour, int size = 16);

}  // namespace tressel
