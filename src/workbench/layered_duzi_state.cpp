/*
 * Holds the rules of the layered editor apart from its widgets: which layers exist, which is
 * active, who opens each, and which items belong to which layer. Layers and memberships are the
 * source; fieldPermissions and selectedItems are derived from them by syncLegacyFieldState, so a
 * change to custom openers or memberships has to end there. The fixed base layer stands first in
 * the list, and several methods rely on layers.front() being it. Validation returns the first
 * problem as text to show, or nullopt when there is none.
 */
#include "workbench/layered_duzi_state.h"

#include <QColor>
#include <QHash>

#include <algorithm>
#include <cmath>

namespace tressel {

// The first eight layers take hand-picked colours. Later ones step the hue by the golden angle,
// which keeps neighbours far apart without a limit on the count, at fixed saturation and
// lightness. Sequence 8 gives 8 * 137.508 = 1100.064, so hue 20.064 and the RGB value 165, 81, 39.
QRgb layerColorForSequence(int sequence) {
    static constexpr QRgb kPalette[] = {0xFF2563EB, 0xFF7C3AED, 0xFF0F766E, 0xFFC2410C,
                                        0xFFBE185D, 0xFF4D7C0F, 0xFF0369A1, 0xFFB45309};
    if (sequence >= 0 && sequence < 8) {
        return kPalette[sequence];
    }
    const double hue = std::fmod(sequence * 137.508, 360.0);
    const double saturation = 0.62;
    const double lightness = 0.40;
    // Standard HSL to RGB: chroma is the spread between the strongest and weakest channel, here
    // 0.8 * 0.62 = 0.496, and the sixth of the colour wheel decides which channels get chroma and
    // x.
    const double chroma = (1 - std::abs(2 * lightness - 1)) * saturation;
    const double sector = hue / 60.0;
    const double x = chroma * (1 - std::abs(std::fmod(sector, 2.0) - 1));
    double r = 0, g = 0, b = 0;
    if (sector < 1) {
        r = chroma, g = x;
    } else if (sector < 2) {
        r = x, g = chroma;
    } else if (sector < 3) {
        g = chroma, b = x;
    } else if (sector < 4) {
        g = x, b = chroma;
    } else if (sector < 5) {
        r = x, b = chroma;
    } else {
        r = chroma, b = x;
    }
    // Shifts all three channels so that the middle between the largest and smallest equals the
    // lightness; here 0.4 - 0.248 = 0.152.
    const double m = lightness - chroma / 2;
    auto channel = [m](double v) { return std::clamp(static_cast<int>(std::lround((v + m) * 255)), 0, 255); };
    return qRgba(channel(r), channel(g), channel(b), 255);
}

// Blank parts are dropped, so \"a, , b\" gives two entries and empty text gives none. Addresses
// are neither validated nor checked for repeats here.
QList<PermissionEntry> emailEntries(const QString& text) {
    QList<PermissionEntry> entries;
    for (const QString& part : text.split(QLatin1Char(','))) {
        const QString address = part.trimmed();
        if (!address.isEmpty()) {
            entries << PermissionEntry::email(address);
        }
    }
    return entries;
}

// Names are checked before addresses, since a message that starts with a section's name is only
// clear when that name is unique. A section with blank permissions passes.
std::optional<QString> validateSections(const QList<TextRedaction>& sections) {
    if (const auto duplicate = findDuplicateTextRedactionFieldName(sections)) {
        return QStringLiteral("Each section needs a unique name. \"%1\" is used more than once.").arg(*duplicate);
    }
    for (const TextRedaction& section : sections) {
        if (section.permissions().trimmed().isEmpty()) {
            continue;
        }
        if (const auto error = PermissionEmailValidator::validateList(section.permissions())) {
            return section.fieldName() + QStringLiteral(": ") + *error;
        }
    }
    return std::nullopt;
}

bool isCurrentUserOpener(const PermissionEntry& entry, const QString& userEmail) {
    // Case and outer spaces are ignored. An entry without an address compares as empty text, so it
    // matches only when userEmail is blank too.
    return entry.emailAddress().value_or(QString()).trimmed().toLower() == userEmail.trimmed().toLower();
}

// Merges the given entries with the typed grant text into the base permissions, then sets up the
// fixed layer and one empty custom layer.
LayeredDuziViewState LayeredDuziViewState::start(const QList<PermissionEntry>& entries,
                                                 const QString& grantAccessText) {
    LayeredDuziViewState s;
    s.basePermissions = entries;
    for (const QString& part : grantAccessText.split(QLatin1Char(','))) {
        const QString address = part.trimmed();
        if (address.isEmpty()) {
            continue;
        }
        // The search covers the list as it grows, so a repeat within the text is dropped as well:
        // \"A, a\" adds one entry. Direction is not compared, so an address already present as a
        // blocked entry is not added again as a grant.
        const bool known = std::any_of(s.basePermissions.begin(), s.basePermissions.end(), [&](const auto& e) {
            return e.emailAddress() && e.emailAddress()->toLower() == address.toLower();
        });
        if (!known) {
            s.basePermissions << PermissionEntry::email(address);
        }
    }
    // The fixed layer has to come first. Layer 1 takes colour 0, the same number-minus-one rule
    // that addLayer follows.
    s.layers = {DuziLayer{kBasicAccessLayerId, QStringLiteral("Basic Access"), s.basePermissions, kBasicAccessColor, true},
                DuziLayer{QStringLiteral("layer-1"), QStringLiteral("Layer 1"), {}, layerColorForSequence(0), false}};
    return s;
}

bool LayeredDuziViewState::usesTextRedaction() const {
    return fileType == QLatin1String("txt") || fileType == QLatin1String("docx");
}

bool LayeredDuziViewState::pageMode() const {
    return fileType == QLatin1String("pdf") || fileType == QLatin1String("pptx");
}

const DuziLayer& LayeredDuziViewState::activeLayer() const {
    for (const DuziLayer& layer : layers) {
        if (layer.id == activeLayerId) {
            return layer;
        }
    }
    // An id that matches no layer falls back to the first one, so layers must not be empty here.
    return layers.front();
}

// Only grants with an address are listed; blocked entries are reported by blockedList.
QString LayeredDuziViewState::baseGrantAccessText() const {
    QStringList addresses;
    for (const PermissionEntry& entry : basePermissions) {
        if (entry.isGrant() && entry.emailAddress() && !entry.emailAddress()->isEmpty()) {
            addresses << *entry.emailAddress();
        }
    }
    return addresses.join(QStringLiteral(", "));
}

QString LayeredDuziViewState::blockedList() const {
    QStringList names;
    for (const PermissionEntry& entry : basePermissions) {
        // Names are compared as displayed, so two blocked entries that read the same appear once.
        if (entry.direction() == QLatin1String("-") && !names.contains(entry.displayName())) {
            names << entry.displayName();
        }
    }
    return names.join(QStringLiteral(", "));
}

int LayeredDuziViewState::pageCountForLayer(const DuziLayer& layer) const {
    int count = 0;
    for (const QString& item : items) {
        const QStringList custom = customLayersOf(memberships, item);
        // The fixed layer counts the items in no custom layer. With three pages and the first in
        // both layer-1 and layer-2, the fixed layer shows 2 and the others 1 each, so the counts
        // can add up to more than the number of items.
        if (layer.fixed ? custom.isEmpty() : custom.contains(layer.id)) {
            ++count;
        }
    }
    return count;
}

LayerColors LayeredDuziViewState::layerColors() const {
    LayerColors colors;
    for (const DuziLayer& layer : layers) {
        colors.append({layer.id, QColor::fromRgba(layer.color)});
    }
    return colors;
}

QString layeredUnitWord(const QString& fileType) {
    static const std::pair<const char*, const char*> kUnits[] = {
        {"pdf", "page"}, {"pptx", "slide"}, {"xlsx", "column"}, {"docx", "section"}, {"txt", "section"},
    };
    for (const auto& [type, unit] : kUnits) {
        if (fileType == QLatin1String(type)) {
            return QLatin1String(unit);
        }
    }
    // Any other type, including an empty one, is counted in fields. The comparison is
    // case-sensitive, so types are expected in lower case.
    return QStringLiteral("field");
}

QString LayeredDuziViewState::unitWord() const { return layeredUnitWord(fileType); }

void LayeredDuziViewState::addLayer() {
    // The counter is not wound back on removal, so after layer-3 is removed the next layer is
    // layer-4. Ids and default names are not handed out twice, and a new layer cannot pick up an
    // old one's items.
    const int n = nextLayerNumber++;
    const QString id = QStringLiteral("layer-%1").arg(n);
    layers.append(DuziLayer{id, QStringLiteral("Layer %1").arg(n), {}, layerColorForSequence(n - 1), false});
    activeLayerId = id;
    openerText.clear();
    openerError.reset();
}

// Removes a custom layer together with its memberships; an unknown id or the fixed layer changes
// nothing. The id is read again after the erase, so callers must not pass a reference to the
// removed layer's own id field.
void LayeredDuziViewState::removeLayer(const QString& id) {
    const auto at = std::find_if(layers.begin(), layers.end(),
                                 [&](const DuziLayer& layer) { return layer.id == id && !layer.fixed; });
    if (at == layers.end()) {
        return;
    }
    const qsizetype index = at - layers.begin();
    layers.erase(at);
    LayerMemberships kept;
    for (auto it = memberships.cbegin(); it != memberships.cend(); ++it) {
        QStringList ids = it.value();
        ids.removeAll(id);
        // An item left without a custom layer loses its entry and so falls back to the fixed
        // layer's count.
        if (!ids.isEmpty()) {
            kept.insert(it.key(), ids);
        }
    }
    if (activeLayerId == id) {
        // Picks the layer before the removed one. With the fixed layer and two custom ones,
        // removing index 2 leaves size 2 and selects index 1; removing index 1 selects the fixed
        // layer at 0.
        activeLayerId = layers.at(std::max<qsizetype>(0, std::min(index, layers.size()) - 1)).id;
        openerText.clear();
        openerError.reset();
    }
    // Comes last so that the derived fields are computed from the remaining layers.
    handleLayerMembershipsChanged(kept);
}

void LayeredDuziViewState::selectLayer(const QString& id) {
    // Tapping the active layer again keeps a half-typed opener and its error; a real switch clears
    // both, as they belong to the layer being left.
    if (id == activeLayerId) {
        return;
    }
    activeLayerId = id;
    openerText.clear();
    openerError.reset();
}

void LayeredDuziViewState::renameActiveLayer(const QString& text) {
    for (DuziLayer& layer : layers) {
        if (layer.id == activeLayerId && !layer.fixed) {
            int start = 0;
            while (start < text.size() && text.at(start).isSpace()) {
                ++start;
            }
            // Only leading spaces go. A trailing one has to stay, or a name of several words would
            // lose its gap while being typed. A name of spaces alone becomes empty.
            layer = layer.withName(text.mid(start));
        }
    }
}

void LayeredDuziViewState::setOpenerText(const QString& text) {
    openerText = text;
    openerError.reset();
}

// Adds the typed address to the active custom layer. On an error the text stays so that it can be
// corrected; once the address is valid the field is cleared, even when it is the owner's or
// already listed.
void LayeredDuziViewState::addOpenerToActiveLayer(const QString& userEmail) {
    const QString address = openerText.trimmed();
    if (address.isEmpty()) {
        openerError = QStringLiteral("Enter a person or domain.");
        return;
    }
    if (!PermissionEmailValidator::isValidPattern(address)) {
        openerError = QStringLiteral("Enter a valid email or domain pattern.");
        return;
    }
    openerText.clear();
    openerError.reset();
    if (address.toLower() == userEmail.trimmed().toLower()) {
        return;  // the owner opens every layer anyway
    }
    for (DuziLayer& layer : layers) {
        if (layer.id != activeLayerId || layer.fixed) {
            continue;
        }
        // A repeat in different case is dropped without an error, since the opener is already
        // there.
        const bool known = std::any_of(layer.permissions.begin(), layer.permissions.end(), [&](const auto& e) {
            return e.emailAddress() && e.emailAddress()->toLower() == address.toLower();
        });
        if (!known) {
            QList<PermissionEntry> entries = layer.permissions;
            entries << PermissionEntry::email(address);
            layer = layer.withPermissions(entries);
        }
    }
    syncLegacyFieldState();
}

void LayeredDuziViewState::removeOpenerFromLayer(const QString& layerId, const PermissionEntry& entry) {
    for (DuziLayer& layer : layers) {
        if (layer.id == layerId && !layer.fixed) {
            QList<PermissionEntry> entries = layer.permissions;
            // Takes out every entry equal to the given one. The layer is found by id, so it need
            // not be the active one.
            entries.removeAll(entry);
            layer = layer.withPermissions(entries);
        }
    }
    syncLegacyFieldState();
}

void LayeredDuziViewState::handleBasePermissionsChanged(const QList<PermissionEntry>& entries) {
    basePermissions = entries;
    // The base permissions are kept twice, here and in the fixed layer, and must change together.
    // The derived fields need no update because syncLegacyFieldState skips fixed layers.
    layers.front() = layers.front().withPermissions(entries);
}

void LayeredDuziViewState::handleLayerMembershipsChanged(const LayerMemberships& given) {
    memberships = given;
    syncLegacyFieldState();
}

void LayeredDuziViewState::setAllItemsForActiveLayer(bool select) {
    if (basicAccessActive()) {
        return;
    }
    // The changes gather in a copy and are stored once, so the derived fields are computed a
    // single time and not per item.
    LayerMemberships copy = memberships;
    for (const QString& item : items) {
        copy = withLayerMembership(copy, item, activeLayerId, select);
    }
    handleLayerMembershipsChanged(copy);
}

// Rebuilds fieldPermissions and selectedItems from scratch out of the custom layers and
// memberships. Anything written directly to those two is lost at the next call.
void LayeredDuziViewState::syncLegacyFieldState() {
    QHash<QString, QStringList> layerEmails;
    for (const DuziLayer& layer : layers) {
        if (layer.fixed) {
            continue;
        }
        QStringList addresses;
        for (const PermissionEntry& entry : layer.permissions) {
            if (entry.emailAddress()) {
                addresses << *entry.emailAddress();
            }
        }
        layerEmails.insert(layer.id, addresses);
    }
    fieldPermissions = mapLayerMembershipsToFieldPermissions(items, memberships, layerEmails);
    selectedItems.clear();
    // selectedItems takes its order from fieldPermissions, so the two always list the same items
    // in the same order.
    for (const auto& [item, addresses] : fieldPermissions) {
        selectedItems << item;
    }
}

// Gives each selected item the union of its custom layers' openers, as full entries rather than
// address text. With A and B on one layer and B and C on another, an item in both gets A, B, C. It
// reads selectedItems, so the derived fields must be up to date.
ContentPermissions LayeredDuziViewState::contentPermissionsFromLayers() const {
    ContentPermissions content;
    for (const QString& item : selectedItems) {
        QList<PermissionEntry> entries;
        for (const QString& id : customLayersOf(memberships, item)) {
            for (const DuziLayer& layer : layers) {
                if (layer.id != id || layer.fixed) {
                    continue;
                }
                for (const PermissionEntry& entry : layer.permissions) {
                    if (!entries.contains(entry)) {
                        entries << entry;
                    }
                }
            }
        }
        content.emplace_back(item, entries);
    }
    return content;
}

std::optional<QString> LayeredDuziViewState::validateItems() const {
    for (const auto& [item, addresses] : fieldPermissions) {
        // An item without addresses is not an error here; the first item with a bad address ends
        // the check and its name leads the message.
        if (addresses.trimmed().isEmpty()) {
            continue;
        }
        if (const auto error = PermissionEmailValidator::validateList(addresses)) {
            return item + QStringLiteral(": ") + *error;
        }
    }
    return std::nullopt;
}

}  // namespace tressel
