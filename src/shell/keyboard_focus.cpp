#include "shell/keyboard_focus.h"

#include <vector>

namespace tressel {

bool showsOnceLaidOut(const QWidget* widget, const QWidget* top) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (w == top) {
            return true;
        }
        if (w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide)) {
            return false;
        }
    }
    return false;
}

void showPendingChain(QWidget* widget, const QWidget* top) {
    std::vector<QWidget*> chain;
    for (QWidget* w = widget; w && w != top; w = w->parentWidget()) {
        chain.push_back(w);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if ((*it)->isHidden()) {
            (*it)->show();
        }
    }
}

bool focusWhenShown(QWidget* widget, QWidget* top) {
    if (!widget || !top || !widget->isEnabled() || !showsOnceLaidOut(widget, top)) {
        return false;
    }
    showPendingChain(widget, top);
    widget->setFocus(Qt::OtherFocusReason);
    return true;
}

}  // namespace tressel
