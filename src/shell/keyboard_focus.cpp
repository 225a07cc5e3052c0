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

// A widget's children in the order the screen shows them: those its layouts
// hold, in the layouts' order, then any placed by hand.
void collectLayout(QLayout* layout, QList<QWidget*>& out, QSet<QWidget*>& seen) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* w = item->widget()) {
            if (!seen.contains(w)) {
                seen.insert(w);
                out.append(w);
            }
        } else if (QLayout* inner = item->layout()) {
            collectLayout(inner, out, seen);
        }
    }
}

QList<QWidget*> childrenInOrder(QWidget* widget) {
    QList<QWidget*> out;
    QSet<QWidget*> seen;
    if (QLayout* layout = widget->layout()) {
        collectLayout(layout, out, seen);
    }
    for (QWidget* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!seen.contains(child)) {
            seen.insert(child);
            out.append(child);
        }
    }
    return out;
}

bool takesTab(const QWidget* widget) { return widget->focusPolicy() & Qt::TabFocus; }

// The controls under `widget` (itself first) that take Tab focus, in screen
// order; another window inside it is not looked into.
void collectInOrder(QWidget* widget, QList<QWidget*>& out) {
    if (takesTab(widget)) {
        out.append(widget);
    }
    for (QWidget* child : childrenInOrder(widget)) {
        if (!child->isWindow()) {
            collectInOrder(child, out);
        }
    }
}

// The last control under `widget` (itself included) in screen order that
// takes Tab focus; looked for from the end, so it stops at the first found.
QWidget* lastInside(QWidget* widget) {
    if (widget->isWindow()) {
        return nullptr;
    }
    const QList<QWidget*> children = childrenInOrder(widget);
    for (auto it = children.crbegin(); it != children.crend(); ++it) {
        if (QWidget* found = lastInside(*it)) {
            return found;
        }
    }
    return takesTab(widget) ? widget : nullptr;
}

// The control shown right before `host` in its window: in what comes before
// it under each of its parents, nearest first, then the parent itself. Only
// the part of the window before `host` up to that control is looked at.
QWidget* controlBefore(QWidget* host) {
    const QWidget* top = host->window();
    for (QWidget* branch = host; branch != top; branch = branch->parentWidget()) {
        QWidget* parent = branch->parentWidget();
        const QList<QWidget*> siblings = childrenInOrder(parent);
        for (qsizetype i = siblings.indexOf(branch) - 1; i >= 0; --i) {
            if (QWidget* found = lastInside(siblings[i])) {
                return found;
            }
        }
        if (takesTab(parent)) {
            return parent;
        }
    }
    return nullptr;
}

}  // namespace

void keepTabOrder(QWidget* host) {
    if (!host) {
        return;
    }
    // `host`'s controls in screen order; the rest of the window is looked at
    // only for the control before them.
    QList<QWidget*> controls;
    if (host->isWindow()) {
        if (takesTab(host)) {
            controls.append(host);
        }
        for (QWidget* child : childrenInOrder(host)) {
            if (!child->isWindow()) {
                collectInOrder(child, controls);
            }
        }
    } else {
        collectInOrder(host, controls);
    }
    if (controls.isEmpty()) {
        return;
    }
    // Placed after the control before them on the screen (none: among
    // themselves); a control whose keys go to another control of the window
    // is placed by it.
    const QWidget* top = host->window();
    QWidget* previous = host->isWindow() ? nullptr : controlBefore(host);
    for (QWidget* w : std::as_const(controls)) {
        QWidget* proxy = w->focusProxy();
        if (proxy && proxy->window() == top && takesTab(proxy)) {
            continue;
        }
        if (previous) {
            QWidget::setTabOrder(previous, w);
        }
        previous = w;
    }
}

}  // namespace tressel
