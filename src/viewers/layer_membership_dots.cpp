/*
 * Draws one small filled circle per layer id, left to right, wrapping onto new lines to fit the
 * width. The constructor orders the ids and makes the child widgets once, so another set of layers
 * needs a new widget. heightForWidth and placeDots both wrap by perLine, so the height reported
 * and the places of the dots agree.
 */
#include "viewers/layer_membership_dots.h"

#include <QPainter>

namespace tressel {

namespace {

class Dot : public QWidget {
public:
    Dot(QColor color, QWidget* parent) : QWidget(parent), color_(color) {
        setFixedSize(LayerMembershipDots::kDot, LayerMembershipDots::kDot);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color_);
        painter.drawEllipse(QRectF(0, 0, width(), height()));
    }

private:
    QColor color_;
};

}  // namespace

LayerMembershipDots::LayerMembershipDots(QString itemId, QStringList layerIds, LayerColors layerColors,
                                         QWidget* parent)
    : QWidget(parent), ordered_(orderedLayerMembershipIds(layerIds, layerColors)) {
    setObjectName(QStringLiteral("layer-membership-dots-") + itemId);
    if (ordered_.isEmpty()) {
        hide();
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        return;
    }
    const QString text = QStringLiteral("Layers: ") + ordered_.join(QStringLiteral(", "));
    setToolTip(text);
    setAccessibleName(text);
    for (const QString& id : ordered_) {
        // An id missing from layerColors still gets a dot, in grey.
        auto* dot = new Dot(layerColor(layerColors, id).value_or(QColor(Qt::gray)), this);
        dot->setObjectName(QStringLiteral("layer-membership-dot-%1-%2").arg(itemId, id));
        dots_.append(dot);
    }
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    placeDots();
}

// The last dot needs no gap after it, so one gap is added to the width first: 20 px holds (20 + 4)
// / 12 = 2 dots, 19 px only 1. At least 1, as callers divide by it.
int LayerMembershipDots::perLine(int width) const { return qMax(1, (width + kGap) / (kDot + kGap)); }

QSize LayerMembershipDots::sizeHint() const {
    if (ordered_.isEmpty()) {
        return {0, 0};
    }
    const int n = int(ordered_.size());
    return {n * kDot + (n - 1) * kGap, kDot};
}

QSize LayerMembershipDots::minimumSizeHint() const { return ordered_.isEmpty() ? QSize(0, 0) : QSize(kDot, kDot); }

int LayerMembershipDots::heightForWidth(int width) const {
    if (ordered_.isEmpty()) {
        return 0;
    }
    // Rounds up: 5 dots in 30 px go 2 to a line, so (5 + 1) / 2 = 3 lines and 3 * 8 + 2 * 4 = 32
    // px.
    const int lines = (int(ordered_.size()) + perLine(width) - 1) / perLine(width);
    return lines * kDot + (lines - 1) * kGap;
}

void LayerMembershipDots::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeDots();
}

void LayerMembershipDots::placeDots() {
    const int columns = perLine(width() > 0 ? width() : sizeHint().width());
    for (int i = 0; i < dots_.size(); ++i) {
        dots_[i]->move((i % columns) * (kDot + kGap), (i / columns) * (kDot + kGap));
    }
}

}  // namespace tressel
