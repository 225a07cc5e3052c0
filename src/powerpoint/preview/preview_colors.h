#pragma once

// The colours a slide's shapes, lines, text and background are filled with:
// the colour scheme a slide resolves scheme colours against (its theme
// override, its layout's, else its master's theme; each theme part read once
// per deck) and the colour of a fill element.

#include "office/xml_part.h"

#include <QColor>
#include <QHash>
#include <QString>

#include <optional>

namespace tressel::preview {

class PreviewDeck;

// Scheme colours by name ("dk1", "accent1", …).
using ColorScheme = QHash<QString, QColor>;

class ThemeColors {
public:
    explicit ThemeColors(const PreviewDeck& deck) : deck_(deck) {}

    // The first scheme with colours among `slide`'s theme override, its
    // layout's theme override and its master's theme; none when nothing
    // resolves (logged; only OverBudget passes).
    ColorScheme slideTheme(const QString& slide);

private:
    ColorScheme parseColorScheme(const QString& part);

    const PreviewDeck& deck_;
    QHash<QString, ColorScheme> themes_;  // by theme part
};

// The colour of `element`'s solid, gradient or pattern fill (its first
// colour, with its alpha), scheme colours resolved in `theme`; none for no
// fill or a colour that does not resolve.
std::optional<QColor> fillColor(pugi::xml_node element, const ColorScheme& theme);

}  // namespace tressel::preview
