#pragma once

// The coloured dots of the layers that hold one item, wrapping onto further
// lines when the row is narrow; nothing at all when no layer holds it.

#include "viewers/layer_membership.h"

#include <QWidget>

namespace tressel {

class LayerMembershipDots : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDot = 8;
    static constexpr int kGap = 4;

    LayerMembershipDots(QString itemId, QStringList layerIds, LayerColors layerColors, QWidget* parent = nullptr);

    const QStringList& orderedIds() const { return ordered_; }
    bool isEmpty() const { return ordered_.isEmpty(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int perLine(int width) const;
    void placeDots();

    QStringList ordered_;
    QList<QWidget*> dots_;
};

}  // namespace tressel
