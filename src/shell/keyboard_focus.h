#pragma once

// Handing the keyboard focus to a control of a view that is being made
// anew. A layout shows the widgets added to a shown parent only on a later
// pass, and a hidden widget cannot take the focus: these show what stands
// between the control and the view at once, so the focus moves in the same
// step and never passes through the next control of the window (the
// footer's links).
#include <QWidget>

#include <functional>

namespace tressel {

// The control that has the keyboard in `window`: the application's focus
// while the window is active, else the one the window remembers (keys that
// reach a window Qt does not see as active still go there).
QWidget* windowFocus(QWidget* window);

// Whether `widget` shows once its layouts' pending shows have run: nothing
// between it and `top` was hidden on purpose.
bool showsOnceLaidOut(const QWidget* widget, const QWidget* top);

// Shows what stands between `widget` and `top` that only waits for a
// layout's queued show.
void showPendingChain(QWidget* widget, const QWidget* top);

// Gives `widget` the focus now when it is enabled and shows once laid out
// under `top`; whether it did.
bool focusWhenShown(QWidget* widget, QWidget* top);

// Before `widget` is taken out of its window (to be deleted): a focus the
// window keeps inside it is cleared, so the window never points at a control
// that is gone. Hiding alone does not clear it while Qt takes no window for
// active (no window manager), and the window would then hand a deleted
// control to the input method.
void releaseFocusWithin(QWidget* widget);

// Whether Tab reaches `widget`, itself or through its focus proxy.
bool takesFocus(const QWidget* widget);

// Gives the keyboard to `area` itself when `wanted` accepts it, else to the
// first control inside it, in Tab order, that `wanted` accepts and that
// shows under `top` (`area`'s window when null); whether one took it.
bool focusFirstInside(QWidget* area, const std::function<bool(const QWidget*)>& wanted = takesFocus,
                      QWidget* top = nullptr);

// Puts the controls inside `host` that take Tab focus in the window's Tab
// order where the screen shows them: in the order the layouts hold them,
// after the control before them on the screen. Widgets made after the rest
// of the window (a part of `host` built anew) would otherwise come last,
// after the window's footer and menu. It looks at `host`'s own widgets and,
// for the control before them, only at what lies before `host` back to that
// control, never at the whole window (it runs on every arrow key of a list).
void keepTabOrder(QWidget* host);

}  // namespace tressel
