/*
 * Shows the fields as a scrolling column of headings and tick-box rows, or a short message when
 * there are none. fieldRows flattens items and headings into rows_, and the planner, makeRow and
 * updateRow all address a row by its index there. A click on a row goes through its tick box to
 * _setLayerMembership, and the new state comes back through setInputs, which refreshes the rows.
 * The texts, ticks and dots are derived from inputs_ in updateRow.
 */
#include "viewers/layered_list_view.h"

#include "shell/marks.h"
#include "shell/theme.h"
#include "viewers/item_panel_style.h"
#include "viewers/layer_membership_dots.h"
#include "viewers/lazy_tile_area.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace tressel {

namespace {

// Extra space above a heading, left out when the heading is the first row.
constexpr int kHeadingGap = 10;

// The row's tick box, drawn here: a rounded square, filled in the accent
// colour with a white tick when ticked; paler while it cannot be changed.
class FieldCheckBox : public QCheckBox {
public:
    static constexpr int kBox = 16;

    explicit FieldCheckBox(QWidget* parent) : QCheckBox(parent) {
        // 20 px square: the 16 px box and 2 px on each side, which the focus ring fills.
        setFixedSize(kBox + 4, kBox + 4);
        // Where the tick is drawn, for the pictures' tests.
        setProperty("tickBox", tickBox());
    }

    // Where the box is drawn inside the widget, and its tick.
    static QRectF box() { return QRectF(2, 2, kBox, kBox); }
    static QRectF tickBox() { return box().adjusted(1, 1, -1, -1); }

protected:
    // The whole square takes the click, since the box is painted here and need not match the area
    // the style would report.
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
    // The application's sheet gives every tick box the height of a touch
    // target (its label's row); this one paints its box and its focus ring
    // within its own small square, which must stay whole in the row. The
    // sheet's size is set as the widget is polished, so the square is set
    // again after every polish.
    bool event(QEvent* event) override {
        const bool handled = QCheckBox::event(event);
        if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange) {
            setFixedSize(kBox + 4, kBox + 4);
        }
        return handled;
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool on = isChecked();
        QColor edge;
        if (isEnabled()) {
            edge = QColor::fromRgba(on ? palette::accent : palette::muted);
        } else {
            edge = QColor::fromRgba(on ? 0xFFF0C39E : palette::line);
        }
        // The 2 px line is centred on an outline drawn 1 px inside the box, so it covers pixels 2
        // to 4 from the widget's edge and stays within the 16 px.
        painter.setPen(QPen(edge, 2));
        painter.setBrush(on ? edge : QColor(Qt::white));
        painter.drawRoundedRect(box().adjusted(1, 1, -1, -1), 3, 3);
        if (on) {
            paintCheckMark(painter, tickBox(), Qt::white);
        }
        if (hasFocus()) {
            // Outline at 1 px with a 2 px pen: the ring covers 0 to 2 px from the edge, just
            // outside the box.
            painter.setPen(QPen(QColor::fromRgba(palette::focus), 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
        }
    }
};

// A field row: the check box, the label over its status line, the dots; a
// divider above it unless a heading stands there.
class FieldRowWidget : public QWidget {
public:
    FieldRowWidget(bool dividerAbove, QWidget* parent) : QWidget(parent), dividerAbove_(dividerAbove) {
        auto* row = new QHBoxLayout(this);
        // The 1 px top margin keeps the contents off the divider; the planner makes such rows 1 px
        // taller to match.
        row->setContentsMargins(4, dividerAbove ? 1 : 0, 4, 0);
        row->setSpacing(12);
        check = new FieldCheckBox(this);
        row->addWidget(check);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        title = new QLabel(this);
        title->setTextFormat(Qt::PlainText);
        title->setFont(AppTheme::font(14, QFont::Medium));
        status = new QLabel(this);
        status->setTextFormat(Qt::PlainText);
        status->setFont(AppTheme::font(12));
        setMutedText(status);
        // The stretches above and below keep the two lines of text centred in the row.
        texts->addStretch();
        texts->addWidget(title);
        texts->addWidget(status);
        texts->addStretch();
        row->addLayout(texts, 1);
        dotsSlot = new QHBoxLayout;
        row->addLayout(dotsSlot);
    }

    QCheckBox* check;
    QLabel* title;
    QLabel* status;
    QHBoxLayout* dotsSlot;
    // Replaced on every updateRow; null until the first one, so deleting it then does nothing.
    QWidget* dots = nullptr;

protected:
    void paintEvent(QPaintEvent*) override {
        if (dividerAbove_) {
            QPainter painter(this);
            painter.fillRect(QRect(0, 0, width(), 1), QColor(palette::rule));
        }
    }
    // A click beside the tick box acts as a click on it: click() emits clicked just as a direct
    // one does, so both take the same path. Releasing the button outside the row does nothing.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (check->isEnabled() && rect().contains(event->position().toPoint())) {
            check->click();
        }
    }

private:
    bool dividerAbove_;
};

bool inNoCustomLayer(const LayeredItemInputs& inputs, const QString& item) {
    return customLayersOf(inputs.memberships, item).isEmpty();
}

}  // namespace

LayeredListView::LayeredListView(LayeredItemInputs inputs, QHash<QString, FieldDisplay> fieldDisplays,
                                 QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), displays_(std::move(fieldDisplays)) {
    // The rows must exist before the area is made, because its three callbacks index rows_.
    rows_ = fieldRows(inputs_.items, displays_);
    stack_ = new QStackedLayout(this);
    empty_ = new QLabel(QStringLiteral("No fields detected in this file."), this);
    empty_->setAlignment(Qt::AlignCenter);
    setMutedText(empty_);
    stack_->addWidget(empty_);

    // Stacks the rows from the top padding down. For a heading, two items and a heading, the
    // offsets below the padding are 0, 28, 85 and 152: a heading is 28 high, an item after the
    // first row 56 + 1, and the second heading has a 10 px gap above it.
    auto planner = [this](int width) {
        LazyTileArea::Layout layout;
        int y = kItemPanelPadding.top();
        // Kept at 0 or more, so a view narrower than its padding gives empty rows and not negative
        // widths.
        const int rowWidth = qMax(0, width - kItemPanelPadding.left() - kItemPanelPadding.right());
        for (int i = 0; i < rows_.size(); ++i) {
            const bool heading = rows_[i].heading;
            if (i > 0) {
                y += heading ? kHeadingGap : 0;
            }
            const int height = heading ? kHeadingHeight : kRowHeight + (i > 0 ? 1 : 0);
            layout.tiles.append(QRect(kItemPanelPadding.left(), y, rowWidth, height));
            y += height;
        }
        layout.contentHeight = y + kItemPanelPadding.bottom();
        return layout;
    };
    auto factory = [this](int index, QWidget* parent) { return makeRow(index, parent); };
    auto updater = [this](int index, QWidget* row) { updateRow(index, row); };
    area_ = new LazyTileArea(planner, factory, updater, 120, this);
    stack_->addWidget(area_);
    // The cast gives both branches one type; QLabel* and LazyTileArea* do not convert to each
    // other.
    stack_->setCurrentWidget(rows_.isEmpty() ? static_cast<QWidget*>(empty_) : area_);
}

void LayeredListView::setInputs(LayeredItemInputs inputs, QHash<QString, FieldDisplay> fieldDisplays) {
    // Built and compared before the moves below empty the arguments and replace rows_. A change of
    // memberships alone leaves the rows equal, so refresh then gets false.
    QList<FieldsRow> rows = fieldRows(inputs.items, fieldDisplays);
    const bool sameRows = rows == rows_;
    inputs_ = std::move(inputs);
    displays_ = std::move(fieldDisplays);
    rows_ = std::move(rows);
    // Runs after all three members are replaced, since the callbacks read inputs_ and rows_.
    area_->refresh(!sameRows);
    stack_->setCurrentWidget(rows_.isEmpty() ? static_cast<QWidget*>(empty_) : area_);
}

void LayeredListView::_setLayerMembership(const QString& item, bool include) {
    setActiveLayerMembership(inputs_, item, include);
}

// Counts custom layers only. Outside Basic Access an item in two of them reads "2 layers", and one
// in none "Not assigned to a layer".
QString LayeredListView::statusText(const LayeredItemInputs& inputs, const QString& item) {
    const qsizetype custom = customLayersOf(inputs.memberships, item).size();
    if (inputs.basicAccessActive) {
        return custom == 0 ? QStringLiteral("Included in Basic Access") : QStringLiteral("Assigned to a custom layer");
    }
    return custom == 0 ? QStringLiteral("Not assigned to a layer") : layerCountText(custom);
}

// Reads for example "Address, City, included in the fixed Basic Access layer" for label City under
// heading Address. In the other case the layers shown are counted, so an item in no custom layer
// is spoken as "1 layer: whole-document" when that layer is known, though statusText calls it not
// assigned.
QString LayeredListView::accessibleText(const LayeredItemInputs& inputs, const FieldsRow& row) {
    QString text = row.group.isEmpty() ? row.label : row.group + QStringLiteral(", ") + row.label;
    if (inputs.basicAccessActive) {
        text += inNoCustomLayer(inputs, row.item) ? QStringLiteral(", included in") : QStringLiteral(", excluded from");
        text += QStringLiteral(" the fixed Basic Access layer");
    } else {
        const QStringList shown = orderedLayerMembershipIds(
            displayedLayerIds(inputs.memberships, row.item, inputs.layerColors), inputs.layerColors);
        text += QStringLiteral(", ") + layerCountText(shown.size()) + QStringLiteral(": ") +
                shown.join(QStringLiteral(", "));
    }
    return text;
}

QWidget* LayeredListView::makeRow(int index, QWidget* parent) {
    const FieldsRow& row = rows_[index];
    if (row.heading) {
        auto* heading = new QLabel(row.group, parent);
        heading->setTextFormat(Qt::PlainText);
        heading->setFont(AppTheme::font(13, QFont::Bold));
        heading->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
        heading->setAccessibleName(row.group);
        heading->setProperty("accessibleRole", QStringLiteral("heading"));
        heading->setObjectName(QStringLiteral("layer-membership-heading"));
        return heading;
    }
    // Each item row but one at the very top gets the divider, the same test by which the planner
    // adds its 1 px.
    auto* widget = new FieldRowWidget(index > 0, parent);
    // clicked is emitted for clicks but not for setChecked, so updateRow can set the tick without
    // starting another edit. The item is captured by value because setInputs replaces rows_; the
    // row stays tied to that item for its whole life.
    QObject::connect(widget->check, &QCheckBox::clicked, this,
                     [this, item = row.item](bool checked) { _setLayerMembership(item, checked); });
    updateRow(index, widget);
    return widget;
}

void LayeredListView::updateRow(int index, QWidget* widget) {
    const FieldsRow& row = rows_[index];
    auto* field = dynamic_cast<FieldRowWidget*>(widget);
    // Headings are plain labels and end here: their text is set once in makeRow.
    if (!field) {
        return;
    }
    field->setObjectName(QStringLiteral("layer-membership-") + row.item);
    field->title->setText(row.label);
    field->status->setText(statusText(inputs_, row.item));
    field->check->setChecked(isItemSelected(inputs_, row.item));
    // Being in Basic Access follows from being in no custom layer, so it is shown but cannot be
    // ticked by hand.
    field->check->setEnabled(!inputs_.basicAccessActive);
    const QString spoken = accessibleText(inputs_, row);
    field->check->setAccessibleName(spoken);
    field->setAccessibleName(spoken);
    // The dots take their layers only when constructed, so a new widget replaces the old one.
    // Deleting the old one also takes it out of dotsSlot.
    delete field->dots;
    field->dots = new LayerMembershipDots(row.item, displayedLayerIds(inputs_.memberships, row.item, inputs_.layerColors),
                                          inputs_.layerColors, field);
    field->dotsSlot->addWidget(field->dots, 0, Qt::AlignVCenter);
    field->dots->setVisible(!static_cast<LayerMembershipDots*>(field->dots)->isEmpty());
}

}  // namespace tressel
