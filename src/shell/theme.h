#pragma once

// The application's one look: a light, warm-paper theme with an orange
// accent, the "Geist" typeface, a visible focus ring on buttons that have
// keyboard focus, and no press effects. Views name colours by their palette
// role; the theme sets the application's palette, fonts and style sheet once
// at start-up.
#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>

class QApplication;
class QWidget;

namespace tressel {

// The palette roles.
namespace palette {
inline constexpr QRgb ink = 0xFF111111;
inline constexpr QRgb body = 0xFF3F3F3F;
inline constexpr QRgb muted = 0xFF6B6B6B;
inline constexpr QRgb line = 0xFFD6C9B1;
inline constexpr QRgb rule = 0xFFE7DED0;
inline constexpr QRgb paper = 0xFFFBF7F0;
inline constexpr QRgb sand = 0xFFF5EFE4;
inline constexpr QRgb accent = 0xFFE89350;
inline constexpr QRgb amber = 0xFFD98B30;
inline constexpr QRgb focus = 0xFFAC3700;
inline constexpr QRgb error = 0xFF9E1D19;
// The page background: one step off paper.
inline constexpr QRgb scaffold = 0xFFFBF8F0;
// Snack-bar colour of warnings such as the session-expiry message.
inline constexpr QRgb warning = 0xFF6C3E00;
inline constexpr QRgb success = 0xFF0A5A2B;
}  // namespace palette

// "#rrggbb" (or "#aarrggbb" when not opaque) of a palette value, for style sheets.
QString cssColor(QRgb rgba);

// The button kinds of the style sheet, set as the "buttonStyle" property.
enum class ButtonKind { primary, primaryCompact, secondary, link, linkDanger, text };
void setButtonKind(QWidget* button, ButtonKind kind);

// The text styles the views use; set as the "textStyle" property.
enum class TextStyle {
    display,      // 28 px, 700, ink
    title,        // 18 px, 600, ink
    bodyLarge,    // 16 px, body
    bodyMedium,   // 14 px, body
    bodySmall,    // 12 px, muted
    labelLarge,   // 14 px, 600, ink
    labelSmall,   // "Geist Mono" 12 px, 500, muted, spaced
    caption,      // 11 px, 600, muted, spaced: the section captions of the sign-in steps
};
void setTextStyle(QWidget* label, TextStyle style);

class AppTheme {
public:
    static constexpr const char* fontFamily = "Geist";
    static constexpr const char* monoFamily = "Geist Mono";

    // Starts reading the system's font configuration (fontconfig: about
    // 20 ms of configuration files and caches) on a worker thread, so it
    // overlaps with making the application object instead of delaying the
    // first frame; once apply() has run, the same thread registers the
    // "Geist" fonts and reads Qt's font database (about 15 ms), overlapping
    // with making the window. Call once, before the application object.
    static void warmUpFonts();
    // Waits for the warm-up's fonts of the first frame (nothing to wait for
    // without a warm-up, or before apply()): the faces the splash window
    // paints with. Call before the splash measures or draws text.
    static void waitForFonts();
    // Waits for every font of the warm-up. Call before anything beyond the
    // splash window measures or draws text.
    static void waitForAllFonts();

    // Registers the "Geist" fonts when they are installed with the
    // application (on the warm-up's thread when there is one), sets the
    // palette, default font and style sheet. Idempotent.
    static void apply(QApplication& app);

    // The application style sheet.
    static QString styleSheet();

    // A font of the family with the given pixel size and weight.
    static QFont font(int pixelSize, QFont::Weight weight = QFont::Normal);
    static QFont monoFont(int pixelSize, QFont::Weight weight = QFont::Medium);

    // The families that were found and registered ("Geist", "Geist Mono"),
    // empty when the application runs without its font files.
    static QStringList registeredFamilies();
};

}  // namespace tressel
