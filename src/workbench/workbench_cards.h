#pragma once

// Result cards of the workbench's flows shown outside an operation's
// surface, and the failure text those cards show.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <exception>
#include <functional>

namespace tressel {

class AlertOverlay;

// Lays the card built by `make` over the window of `context` on an
// `OverlaySurface` of its own, as an operation's result card is shown: a
// click outside the card, Escape, Enter or its button dismiss it and close
// the surface. `make` receives the dismiss callback to give the card. One
// such card at a time: while one is on top of the window, the new card
// replaces it on its surface and takes the keys; the surface keeps where
// the keys were before the first card, and gives them back there when it
// closes. The answer goes null once the card is replaced or closed.
QPointer<AlertOverlay> showCardOverWindow(QWidget* context,
                                          const std::function<AlertOverlay*(std::function<void()>)>& make);

// The text of a failure with every "Exception: " removed.
QString failureText(std::exception_ptr failure);

}  // namespace tressel
