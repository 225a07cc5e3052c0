/*
 * Resolves the colours of one slide in two steps. ThemeColors::slideTheme tries up to three theme
 * parts in order and takes the first that yields colours; parseColorScheme reads each part and
 * keeps the result in themes_, so slides sharing a master share the work. The scheme it returns is
 * then handed to fillColor, which looks up scheme names in it. Running out of budget passes
 * through, while other read errors only cost the slide its scheme colours.
 */
#include "powerpoint/preview/preview_colors.h"

#include "foundation/log_service.h"
#include "powerpoint/preview/preview_budget.h"
#include "powerpoint/preview/preview_deck.h"
#include "powerpoint/preview/preview_xml.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tressel::preview {

namespace {

// Takes exactly six hex digits, so "FF8000" becomes an opaque orange; any other length or a failed
// parse gives no colour.
std::optional<QColor> hexColor(const QString& value) {
    if (value.size() != 6) {
        return std::nullopt;
    }
    bool ok = false;
    const uint rgb = value.toUInt(&ok, 16);
    if (!ok) {
        return std::nullopt;
    }
    return QColor(QRgb(0xFF000000u | rgb));
}

}  // namespace

ColorScheme ThemeColors::parseColorScheme(const QString& part) {
    // An empty scheme is kept too, so a theme part that could not be read is neither parsed nor
    // charged again for the next slide.
    const auto cached = themes_.constFind(part);
    if (cached != themes_.constEnd()) {
        return *cached;
    }
    ColorScheme colors;
    try {
        const XmlDocument document = deck_.xml(part);
        const pugi::xml_node scheme = firstDescendant(document->document_element(), "clrScheme");
        if (!scheme) {
            log().d(QStringLiteral("Theme part %1 has no clrScheme").arg(part));
        }
        for (pugi::xml_node entry : scheme.children()) {
            if (entry.type() != pugi::node_element) {
                continue;
            }
            std::optional<QColor> color;
            if (const pugi::xml_node srgb = firstDescendant(entry, "srgbClr")) {
                color = hexColor(fromXml(srgb.attribute("val").value()));
            } else if (const pugi::xml_node sys = firstDescendant(entry, "sysClr")) {
                // A system colour's val is a name, not a number; lastClr carries the hex value to
                // use.
                color = hexColor(fromXml(sys.attribute("lastClr").value()));
            }
            if (color) {
                // Keyed by the element's local name, such as "dk1", which is the form fillColor
                // looks up. An entry without a readable colour is left out.
                colors.insert(localOf(entry), *color);
            }
        }
    } catch (const OverBudget&) {
        // Leaves before the insert below, so a read cut short by the budget is not remembered as
        // an empty theme.
        throw;
    } catch (const std::exception& e) {
        log().d(QStringLiteral("Ignoring unparseable theme part %1: %2").arg(part, QString::fromUtf8(e.what())));
        // Colours read before the error are dropped: the empty result makes slideTheme go on to
        // the next candidate.
        colors.clear();
    }
    themes_.insert(part, colors);
    return colors;
}

ColorScheme ThemeColors::slideTheme(const QString& slide) {
    try {
        // Most specific first. An unreadable relationships part throws out of this block and ends
        // the whole search, not just one candidate.
        std::vector<std::optional<QString>> candidates;
        candidates.push_back(deck_.relatedPartByType(slide, QStringLiteral("themeOverride")));
        const std::optional<QString> layout = deck_.relatedPartByType(slide, QStringLiteral("slideLayout"));
        if (layout && deck_.contains(*layout)) {
            candidates.push_back(deck_.relatedPartByType(*layout, QStringLiteral("themeOverride")));
            const std::optional<QString> master = deck_.relatedPartByType(*layout, QStringLiteral("slideMaster"));
            if (master && deck_.contains(*master)) {
                candidates.push_back(deck_.relatedPartByType(*master, QStringLiteral("theme")));
            }
        }
        for (const std::optional<QString>& candidate : candidates) {
            if (candidate && deck_.contains(*candidate)) {
                ColorScheme colors = parseColorScheme(*candidate);
                if (!colors.isEmpty()) {
                    return colors;
                }
            }
        }
        log().d(QStringLiteral("No color scheme resolved for %1 \u2014 scheme colors unavailable").arg(slide));
    } catch (const OverBudget&) {
        throw;
    } catch (const std::exception& e) {
        log().w(QStringLiteral("Skipping theme colors for %1").arg(slide), e);
    }
    return {};
}

std::optional<QColor> fillColor(pugi::xml_node element, const ColorScheme& theme) {
    if (!element || firstChild(element, "noFill")) {
        return std::nullopt;
    }
    pugi::xml_node fill = firstChild(element, "solidFill");
    if (!fill) {
        fill = firstChild(element, "gradFill");
    }
    if (!fill) {
        fill = firstChild(element, "pattFill");
    }
    if (!fill) {
        return std::nullopt;
    }
    pugi::xml_node color;
    // The callback cannot stop the walk, so the test on color keeps the first match in document
    // order: for a gradient, the first colour listed in it.
    forEachXmlElement(fill, [&](pugi::xml_node node) {
        if (!color && node != fill && (isNamed(node, "srgbClr") || isNamed(node, "schemeClr"))) {
            color = node;
        }
    });
    if (!color) {
        return std::nullopt;
    }
    std::optional<QColor> result;
    const QString value = fromXml(color.attribute("val").value());
    if (isNamed(color, "srgbClr")) {
        result = hexColor(value);
    } else {
        static const QHash<QString, QString> aliases{{"tx1", "dk1"}, {"bg1", "lt1"}, {"tx2", "dk2"}, {"bg2", "lt2"}};
        // "tx1" is looked up as "dk1"; a name without an alias, such as "accent1", is looked up as
        // it stands.
        const QString name = aliases.value(value, value);
        const auto it = theme.constFind(name);
        if (it == theme.constEnd()) {
            log().d(QStringLiteral("Unresolved scheme color \"%1\"").arg(value));
            return std::nullopt;
        }
        result = *it;
    }
    if (!result) {
        return std::nullopt;
    }
    const pugi::xml_node alpha = firstDescendant(color, "alpha");
    // Alpha counts in 1/100000: 50000 gives 127.5, rounded to 128 of 255. No alpha element or no
    // readable val means opaque, and the clamp keeps out-of-range values within what setAlpha
    // takes.
    const double val = alpha ? doubleAttribute(alpha, "val").value_or(100000) : 100000;
    result->setAlpha(std::clamp(int(std::lround(val / 100000.0 * 255)), 0, 255));
    return result;
}

}  // namespace tressel::preview
