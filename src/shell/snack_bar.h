#pragma once

// Transient message bars of the screens, shown in the application's message
// area (`MessageArea`) at the foot of the window.
#include <QColor>
#include <QString>

#include <chrono>
#include <functional>

class QWidget;

namespace tressel {

// The colours of message bars by what they say.
namespace barColor {
inline constexpr QRgb accent = 0xFFE89350;   // success notices
inline constexpr QRgb error = 0xFF9E1D19;    // error bars
inline constexpr QRgb refusal = 0xFFAC3700;  // refusals of the marking screens
inline constexpr QRgb warning = 0xFF6C3E00;  // warnings of the workbench
}  // namespace barColor

// Shows `text` for `duration` on behalf of `screen`, only while that screen is
// on screen and a message area exists. True when the bar was queued.
bool showSnackBar(const QWidget* screen, const QString& text, QRgb background, std::chrono::milliseconds duration);
// The same with an action (white) that closes the bar and then calls `onAction`.
bool showSnackBar(const QWidget* screen, const QString& text, QRgb background, std::chrono::milliseconds duration,
                  const QString& actionLabel, std::function<void()> onAction);
// Closes the bar on screen now, if any (the next one waiting follows).
void hideCurrentSnackBar();

}  // namespace tressel
