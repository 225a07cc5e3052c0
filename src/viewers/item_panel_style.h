#pragma once

// What the layered editor's item views share in their look.

#include "shell/theme.h"

#include <QColor>
#include <QMargins>
#include <QPalette>
#include <QWidget>

namespace tressel {

// Padding of the field list and of the page grid: left, top, right, bottom.
inline constexpr QMargins kItemPanelPadding{12, 4, 12, 12};

// Grey text for status lines and empty-state notices.
inline void setMutedText(QWidget* label) {
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, QColor(palette::muted));
    label->setPalette(colours);
}

}  // namespace tressel
