#pragma once

// When a dialog window closes (a `QDialog`: the desktop's file and folder
// dialogs, the alert dialog), whichever way, the window below it takes the
// keyboard back. The route observer (shell/route_observer.h), which follows
// every dialog window, does it: the window is asked to become active at once
// (`activate`, default `QWidget::activateWindow`), and when no window of the
// application is active `settle` later (and again four times as late: the
// platform may report the dialog's focus leaving after that), Qt is told the
// window is the active one. An X server without a window manager drops the
// request when its time stamp is older than the dialog's going: the window
// then gets the keys but, not active in Qt's eyes, draws no focus (no ring,
// no drop pad border, no field frame).
#include "auth/auth_clock.h"

#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>

namespace tressel {

struct DialogWindowReturn {
    std::shared_ptr<AuthClock> clock;          // default: the system clock
    std::function<void(QWidget*)> activate;    // default: activateWindow
    std::chrono::milliseconds settle{150};
};

// Tests play a platform that drops the request, on a clock of their own;
// `{}` restores the defaults.
void setDialogWindowReturn(DialogWindowReturn windowReturn);

// What the route observer calls when `dialog`, a dialog window, has gone.
void returnToWindowBelow(QWidget* dialog);

// The same for any window that must be seen to hold the keyboard: `target`'s
// window is asked to become active, and Qt is told it is when no window of
// the application took the keyboard (`leaving`, when given, is the window
// that just went and no longer counts). The sign-in screen calls it when it
// hands the keys to a field (first shown, after a refusal): without it the
// field gets the keys on an X server without a window manager but draws
// neither its frame nor its cursor.
void takeKeyboard(QWidget* target, QWidget* leaving = nullptr);

}  // namespace tressel
