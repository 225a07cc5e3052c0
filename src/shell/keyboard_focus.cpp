#include "shell/keyboard_focus.h"

#include <QApplication>
#include <QLayout>
#include <QSet>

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

namespace {

// The widgets under `widget` (itself first) that take Tab focus: those its
// layouts hold in the layouts' order, then any placed by hand.
void collectInLayoutOrder(QWidget* widget, QList<QWidget*>& out, QSet<QWidget*>& seen);

void collectLayout(QLayout* layout, QList<QWidget*>& out, QSet<QWidget*>& seen) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* w = item->widget()) {
            collectInLayoutOrder(w, out, seen);
        } else if (QLayout* inner = item->layout()) {
            collectLayout(inner, out, seen);
        }
    }
}

void collectChildren(QWidget* widget, QList<QWidget*>& out, QSet<QWidget*>& seen) {
    if (QLayout* layout = widget->layout()) {
        collectLayout(layout, out, seen);
    }
    for (QWidget* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        collectInLayoutOrder(child, out, seen);
    }
}

void collectInLayoutOrder(QWidget* widget, QList<QWidget*>& out, QSet<QWidget*>& seen) {
    if (widget->isWindow() || seen.contains(widget)) {
        return;
    }
    seen.insert(widget);
    if (widget->focusPolicy() & Qt::TabFocus) {
        out.append(widget);
    }
    collectChildren(widget, out, seen);
}

}  // namespace

void keepTabOrder(QWidget* host) {
    if (!host) {
        return;
    }
    // The window's controls in screen order; `host`'s lie together in it.
    QWidget* top = host->window();
    QList<QWidget*> all;
    QSet<QWidget*> seen;
    if (top->focusPolicy() & Qt::TabFocus) {
        all.append(top);
    }
    seen.insert(top);
    collectChildren(top, all, seen);
    qsizetype first = -1;
    qsizetype last = -1;
    for (qsizetype i = 0; i < all.size(); ++i) {
        if (all[i] == host || host->isAncestorOf(all[i])) {
            first = first < 0 ? i : first;
            last = i;
        }
    }
    if (first < 0) {
        return;
    }
    // Placed after the control before them on the screen (none: among
    // themselves); a control whose keys go to another of the list is placed
    // by it.
    QWidget* previous = first > 0 ? all[first - 1] : nullptr;
    for (qsizetype i = first; i <= last; ++i) {
        QWidget* w = all[i];
        if (w->focusProxy() && all.contains(w->focusProxy())) {
            continue;
        }
        if (previous) {
            QWidget::setTabOrder(previous, w);
        }
        previous = w;
    }
}

}  // namespace tressel
