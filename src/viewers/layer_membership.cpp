/*
 * Works out which layers an item belongs to and how that is listed, edited and turned into
 * permissions. The functions are pure: they take the memberships, colours and addresses as
 * arguments and return new values, so a caller must store what withLayerMembership returns. The
 * order of the colour list is the display order of the layers.
 */
#include "viewers/layer_membership.h"

#include <QSet>

#include <algorithm>
#include <optional>

namespace tressel {

std::optional<QColor> layerColor(const LayerColors& colors, const QString& id) {
    for (const auto& [layer, color] : colors) {
        if (layer == id) {
            return color;
        }
    }
    return std::nullopt;
}

// With colours for b then a, the ids z, a, c, b, a give b, a, c, z: coloured layers in colour
// order, the rest sorted behind them, each once.
QStringList orderedLayerMembershipIds(const QStringList& ids, const LayerColors& colors) {
    QSet<QString> known;
    QStringList ordered;
    for (const auto& [layer, color] : colors) {
        known.insert(layer);
        if (ids.contains(layer) && !ordered.contains(layer)) {
            ordered.append(layer);
        }
    }
    QStringList unknown;
    for (const QString& id : ids) {
        if (!known.contains(id) && !unknown.contains(id)) {
            unknown.append(id);
        }
    }
    std::sort(unknown.begin(), unknown.end());  // QString compares code units
    return ordered + unknown;
}

QStringList customLayersOf(const LayerMemberships& memberships, const QString& item) {
    return memberships.value(item);
}

QStringList displayedLayerIds(const LayerMemberships& memberships, const QString& item, const LayerColors& colors) {
    const QStringList custom = customLayersOf(memberships, item);
    QStringList shown;
    // The basic layer stands in only for an item without layers of its own, and only if it has a
    // colour; otherwise the list stays empty.
    if (custom.isEmpty() && layerColor(colors, kBasicAccessLayerId)) {
        shown.append(kBasicAccessLayerId);
    }
    return shown + custom;
}

LayerMemberships withLayerMembership(const LayerMemberships& memberships, const QString& item, const QString& layerId,
                                     bool include) {
    LayerMemberships copy = memberships;
    // Creates an empty entry when the item has none; the removal branch below deletes it again, so
    // no item is left with an empty list.
    QStringList& layers = copy[item];
    if (include) {
        if (!layers.contains(layerId)) {
            layers.append(layerId);
        }
    } else {
        layers.removeAll(layerId);
        if (layers.isEmpty()) {
            copy.remove(item);
        }
    }
    return copy;
}

QList<std::pair<QString, QString>> mapLayerMembershipsToFieldPermissions(
    const QStringList& items, const LayerMemberships& memberships, const QHash<QString, QStringList>& layerEmails) {
    QList<std::pair<QString, QString>> result;
    QSet<QString> done;
    for (const QString& item : items) {
        const QStringList layers = memberships.value(item);
        if (layers.isEmpty() || done.contains(item)) {
            continue;
        }
        done.insert(item);
        QSet<QString> seen;
        QStringList addresses;
        for (const QString& layer : layers) {
            for (const QString& raw : layerEmails.value(layer)) {
                const QString address = raw.trimmed();
                if (!address.isEmpty() && !seen.contains(address)) {
                    // Compared after trimming and case-sensitively. An item whose layers yield no
                    // address still gets a row, with empty text.
                    seen.insert(address);
                    addresses.append(address);
                }
            }
        }
        // Makes the text independent of the order of the layers.
        std::sort(addresses.begin(), addresses.end());
        result.append({item, addresses.join(QStringLiteral(", "))});
    }
    return result;
}

QList<FieldsRow> fieldRows(const QStringList& items, const QHash<QString, FieldDisplay>& displays) {
    QList<FieldsRow> rows;
    std::optional<QString> currentGroup;
    for (const QString& item : items) {
        const auto display = displays.constFind(item);
        if (display == displays.constEnd()) {
            rows.append({false, item, item, QString()});
            // Forgetting the group makes the next grouped item open a new heading: a and b in G, c
            // without a display, d in G give G, a, b, c, G, d.
            currentGroup.reset();
            continue;
        }
        if (currentGroup != display->group) {
            rows.append({true, QString(), display->group, display->group});
            currentGroup = display->group;
        }
        rows.append({false, item, display->label, display->group});
    }
    return rows;
}

QString layerCountText(qsizetype count) {
    return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? QStringLiteral("layer") : QStringLiteral("layers"));
}

}  // namespace tressel
