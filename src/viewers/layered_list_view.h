#pragma once

// The field list of the layered editor: one check-box row per field, grouped
// under headings, each with its layer dots. It edits only the membership map,
// never in place: each toggle hands a new map to its owner, who stores it and
// hands the view its new inputs.

#include "viewers/layer_membership.h"

#include <QWidget>

#include <functional>

class QLabel;
class QStackedLayout;

namespace tressel {

class LazyTileArea;

// What the editor gives both item views on every rebuild.
struct LayeredItemInputs {
    QStringList items;
    QString activeLayerId;
    bool basicAccessActive = true;
    LayerMemberships memberships;
    LayerColors layerColors;
    std::function<void(LayerMemberships)> onMembershipsChanged;
};

class LayeredListView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 56;
    static constexpr int kHeadingHeight = 28;

    LayeredListView(LayeredItemInputs inputs, QHash<QString, FieldDisplay> fieldDisplays, QWidget* parent = nullptr);

    void setInputs(LayeredItemInputs inputs, QHash<QString, FieldDisplay> fieldDisplays);

    const QList<FieldsRow>& rows() const { return rows_; }
    LazyTileArea* scrollArea() const { return area_; }

    // The one editing step: a new map with `item` in or out of the active
    // layer, handed to the owner.
    void _setLayerMembership(const QString& item, bool include);

    // The status line and spoken label of a field row.
    static QString statusText(const LayeredItemInputs& inputs, const QString& item);
    static QString accessibleText(const LayeredItemInputs& inputs, const FieldsRow& row);

private:
    QWidget* makeRow(int index, QWidget* parent);
    void updateRow(int index, QWidget* row);

    LayeredItemInputs inputs_;
    QHash<QString, FieldDisplay> displays_;
    QList<FieldsRow> rows_;
    QStackedLayout* stack_;
    QLabel* empty_;
    LazyTileArea* area_;
};

}  // namespace tressel
