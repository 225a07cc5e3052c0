#pragma once

// The membership of a document's items (fields, pages, slides) in the custom
// layers of the layered editor, and what the item views derive from it. An
// item in no custom layer counts as being in the fixed layer "whole-document"
// ("Basic Access").

#include <QColor>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

namespace tressel {

inline const QString kBasicAccessLayerId = QStringLiteral("whole-document");

// Item key -> the ids of the custom layers that hold it, in insertion order
// and without repeats. An item in none has no entry (or an empty list).
using LayerMemberships = QMap<QString, QStringList>;

// Every layer in layer order ("whole-document" first) with its colour.
using LayerColors = QList<std::pair<QString, QColor>>;

std::optional<QColor> layerColor(const LayerColors& colors, const QString& id);

// How an item is listed in the field list: the heading it stands under and
// its label.
struct FieldDisplay {
    QString group;
    QString label;
};

// The ids in display order: the known ones in layer order, then the unknown
// ones sorted by code units.
QStringList orderedLayerMembershipIds(const QStringList& ids, const LayerColors& colors);

// The custom layers of the item (empty when it is in none).
QStringList customLayersOf(const LayerMemberships& memberships, const QString& item);

// What the dots and spoken labels show for an item: "whole-document" first
// when the item is in no custom layer and that layer is known, then its
// custom layers in their order.
QStringList displayedLayerIds(const LayerMemberships& memberships, const QString& item, const LayerColors& colors);

// A new map in which `item` is (include) or is not in `layerId`; an item left
// in no layer loses its entry. The given map is not changed.
LayerMemberships withLayerMembership(const LayerMemberships& memberships, const QString& item, const QString& layerId,
                                     bool include);

// For each item that is in some layer, in `items` order: the trimmed,
// de-duplicated e-mail addresses of its layers, sorted by code units and
// joined with ", " (empty text when its layers carry none).
QList<std::pair<QString, QString>> mapLayerMembershipsToFieldPermissions(
    const QStringList& items, const LayerMemberships& memberships, const QHash<QString, QStringList>& layerEmails);

// One row of the field list: a heading (item empty) or an item.
struct FieldsRow {
    bool heading = false;
    QString item;
    QString label;
    QString group;
};
QList<FieldsRow> fieldRows(const QStringList& items, const QHash<QString, FieldDisplay>& displays);

// "1 layer", "0 layers", "3 layers".
QString layerCountText(qsizetype count);

}  // namespace tressel
