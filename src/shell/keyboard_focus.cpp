#include "shell/keyboard_focus.h"

#include <QApplication>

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

QWidget* windowFocus(QWidget* window) {
    if (!window) {
        return nullptr;
    }
    QWidget* focused = QApplication::focusWidget();
    if (focused && focused->window() == window) {
        return focused;
    }
    return window->focusWidget();
}

void releaseFocusWithin(QWidget* widget) {
    if (!widget || widget->isWindow()) {
        return;
    }
    QWidget* kept = widget->window()->focusWidget();
    if (kept && (kept == widget || widget->isAncestorOf(kept))) {
        kept->clearFocus();  // clears the chain up to the window while it is still attached
    }
}

bool takesFocus(const QWidget* widget) { return (widget->focusPolicy() & Qt::TabFocus) || widget->focusProxy(); }

bool focusFirstInside(QWidget* area, const std::function<bool(const QWidget*)>& wanted, QWidget* top) {
    if (!area) {
        return false;
    }
    if (!top) {
        top = area->window();
    }
    if (wanted(area)) {
        return focusWhenShown(area, top);
    }
    for (QWidget* w = area->nextInFocusChain(); w && w != area; w = w->nextInFocusChain()) {
        if (area->isAncestorOf(w) && wanted(w) && focusWhenShown(w, top)) {
            return true;
        }
    }
    return false;
}

}  // namespace tressel
