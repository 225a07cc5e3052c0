/*
 * Shows pages or slides as a grid of tiles, or a short message when there are none.
 * pageGridGeometry turns the width into columns and a tile size, the planner turns those into one
 * rectangle per item, and makeTile and updateTile build and fill the tile for an index. A click,
 * Space or Enter on a tile asks for the opposite of its current membership through
 * _setLayerMembership. The tile does not change its own state: it is redrawn from inputs_ when
 * setInputs brings the new memberships.
 */
#include "viewers/layered_page_view.h"

#include "shell/theme.h"
#include "viewers/item_panel_style.h"
#include "viewers/layer_membership_dots.h"
#include "viewers/lazy_tile_area.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace tressel {

namespace {

// Space between a tile's edge and its contents on all four sides, so the thumbnail is 18 px
// narrower than the tile.
constexpr int kTileInset = 9;

// The 18 px check mark of a tile: a filled accent box with a tick, or an
// empty grey box.
class CheckIcon : public QWidget {
public:
    explicit CheckIcon(QWidget* parent) : QWidget(parent) { setFixedSize(18, 18); }
    void setChecked(bool checked) {
        checked_ = checked;
        // Only paintEvent shows the state, so a change needs a repaint.
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box(2, 2, 14, 14);
        if (checked_) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(palette::accent));
            painter.drawRoundedRect(box, 2.5, 2.5);
            painter.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            QPolygonF tick;
            tick << QPointF(5.5, 9.2) << QPointF(8, 11.8) << QPointF(12.8, 6.4);
            painter.drawPolyline(tick);
        } else {
            painter.setPen(QPen(QColor(palette::muted), 1.6));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(box, 2.5, 2.5);
        }
    }

private:
    bool checked_ = false;
};

// The rounded plate behind a tile's dots.
class DotsPlate : public QWidget {
public:
    explicit DotsPlate(QWidget* parent) : QWidget(parent) {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(4, 4, 4, 4);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor plate(palette::sand);
        // Slightly see-through, so the thumbnail shows faintly behind the dots.
        plate.setAlphaF(0.9);
        painter.setPen(Qt::NoPen);
        painter.setBrush(plate);
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
    }
};

// One tile of the grid: the thumbnail with the dots' plate floating over its top right corner,
// then the check mark beside the name, then the status line. The owner fills it through the
// setters and the public members; the tile itself only paints, elides the name and reports taps.
class PageTile : public QWidget {
public:
    PageTile(PdfThumbnailSource source, int index, PDFPageThumbnail::Services services, std::function<void()> onTap,
             QWidget* parent)
        : QWidget(parent), onTap_(std::move(onTap)) {
        // A Tab stop of the grid (the grid makes one tile at a time one).
        setFocusPolicy(Qt::ClickFocus);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(kTileInset, kTileInset, kTileInset, kTileInset);
        column->setSpacing(6);
        top = new QWidget(this);
        auto* topLayout = new QVBoxLayout(top);
        topLayout->setContentsMargins(0, 0, 0, 0);
        thumbnail = new PDFPageThumbnail(std::move(source), index, {}, std::move(services), top);
        // Clicks on the thumbnail fall through to the tile, which handles the tap for its whole
        // area.
        thumbnail->setAttribute(Qt::WA_TransparentForMouseEvents);
        topLayout->addWidget(thumbnail);
        // A child of top but not in its layout, so that it can overlap the thumbnail; placePlate
        // sets its size and position.
        plate = new DotsPlate(top);
        // The stretch gives the thumbnail all the height that the two text lines leave.
        column->addWidget(top, 1);

        auto* line = new QHBoxLayout;
        line->setSpacing(7);
        check = new CheckIcon(this);
        line->addWidget(check);
        label = new QLabel(this);
        label->setTextFormat(Qt::PlainText);
        label->setFont(AppTheme::font(13, QFont::Medium));
        // The label's text must not affect its width: elide() cuts the text to the width, and a
        // long name would otherwise push the tile's contents wider.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        line->addWidget(label, 1);
        column->addLayout(line);
        status = new QLabel(this);
        status->setTextFormat(Qt::PlainText);
        status->setFont(AppTheme::font(11));
        // Starts the status under the name: 34 - 9 = 25 px, the 18 px check mark plus the 7 px
        // spacing.
        status->setContentsMargins(34 - kTileInset, 0, 0, 0);
        setMutedText(status);
        column->addWidget(status);
    }

    void setItem(const QString& text) {
        item_ = text;
        elide();
    }
    void setSelected(bool selected) {
        selected_ = selected;
        check->setChecked(selected);
        update();
    }
    // Takes over `dots`, which must not be null, and deletes the set shown before. With no dots
    // the plate is hidden too, or an empty patch would lie on the thumbnail.
    void setDots(LayerMembershipDots* dots) {
        delete dots_;
        dots_ = dots;
        dots->setParent(plate);
        plate->layout()->addWidget(dots);
        dots->setVisible(!dots->isEmpty());
        plate->setVisible(!dots->isEmpty());
        placePlate();
    }

    PDFPageThumbnail* thumbnail;
    QWidget* top;
    QWidget* plate;
    CheckIcon* check;
    QLabel* label;
    QLabel* status;
    // Checked by both the mouse and the key handler; updateTile sets it.
    bool tapEnabled = false;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double pen = selected_ ? 2 : 1;
        painter.setPen(QPen(QColor(selected_ ? palette::accent : palette::line), pen));
        painter.setBrush(Qt::white);
        // Inset by half the pen so the whole line lies inside the widget: 1 px for the 2 px border
        // of a selected tile, 0.5 px for the 1 px one.
        painter.drawRoundedRect(QRectF(rect()).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2), 8, 8);
        if (hasFocus()) {
            painter.setPen(QPen(QColor::fromRgba(palette::focus), 2));
            painter.setBrush(Qt::NoBrush);
            // With a 2 px pen the ring covers 2 to 4 px from the edge, just inside the border of a
            // selected tile, so both can be seen.
            painter.drawRoundedRect(QRectF(rect()).adjusted(3, 3, -3, -3), 6, 6);
        }
    }
    void focusInEvent(QFocusEvent* event) override {
        QWidget::focusInEvent(event);
        update();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QWidget::focusOutEvent(event);
        update();
    }
    // Space or Enter on the tile: what a click does.
    void keyPressEvent(QKeyEvent* event) override {
        const int key = event->key();
        if ((key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) && tapEnabled && onTap_) {
            onTap_();
            return;
        }
        // Other keys, and these keys while taps are off, go to the base class, which leaves them
        // for the parent widget.
        QWidget::keyPressEvent(event);
    }
    // The elided name and the plate's place both depend on the width, so both are worked out
    // again.
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        elide();
        placePlate();
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (tapEnabled && onTap_ && rect().contains(event->position().toPoint())) {
            onTap_();
        }
    }

private:
    // Cuts from the full name in item_, never from the label's text, so a name shortened in a
    // narrow tile comes back when the tile grows.
    void elide() {
        label->setText(label->fontMetrics().elidedText(item_, Qt::ElideRight, qMax(0, label->width())));
    }
    void placePlate() {
        // The size must be settled first, since the position uses it. Three dots make a plate 32 +
        // 8 = 40 px wide, so in a top area of 180 px it stands at x = 180 - 8 - 40 = 132.
        plate->adjustSize();
        plate->move(top->width() - 8 - plate->width(), 8);
        plate->raise();
    }

    std::function<void()> onTap_;
    QString item_;
    bool selected_ = false;
    LayerMembershipDots* dots_ = nullptr;
};

}  // namespace

PageGridGeometry pageGridGeometry(double availableWidth, const PdfThumbnailSource& source) {
    PageGridGeometry grid;
    // The column limits apply to the full width, before the padding is taken off.
    grid.columns = availableWidth >= 900 ? 4 : availableWidth >= 620 ? 3 : 2;
    const double across = availableWidth - kItemPanelPadding.left() - kItemPanelPadding.right();
    // Four columns have three gaps: with 884 px left after the padding, a tile is (884 - 36) / 4 =
    // 212 px wide.
    grid.tileWidth = (across - LayeredPageView::kSpacing * (grid.columns - 1)) / grid.columns;
    if (isSlideSource(source)) {
        // The thumbnail's width is the tile's less both 9 px insets. For a 212 px tile and slides
        // twice as wide as high, the height is 194 / 2 + 74 = 171 px. The ratio is then derived
        // from the size, while for pages below the size is derived from the ratio.
        grid.tileHeight = (grid.tileWidth - 18) / slideAspectRatio(source) + 74;
        grid.aspectRatio = grid.tileWidth / grid.tileHeight;
    } else {
        grid.aspectRatio = grid.columns == 2 ? 0.86 : 0.76;
        grid.tileHeight = grid.tileWidth / grid.aspectRatio;
    }
    return grid;
}

LayeredPageView::LayeredPageView(LayeredItemInputs inputs, PdfThumbnailSource thumbnailSource,
                                 PDFPageThumbnail::Services thumbnails, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), source_(std::move(thumbnailSource)), thumbnails_(std::move(thumbnails)) {
    stack_ = new QStackedLayout(this);
    empty_ = new QLabel(QStringLiteral("No pages detected in this PDF file."), this);
    empty_->setAlignment(Qt::AlignCenter);
    QFont italic = AppTheme::font(14);
    italic.setItalic(true);
    empty_->setFont(italic);
    setMutedText(empty_);
    stack_->addWidget(empty_);

    // Fills the grid row by row in item order. With 4 columns, 10 items take (10 + 3) / 4 = 3
    // rows, and item 9 stands in row 2, column 1, both counted from 0.
    auto planner = [this](int width) {
        LazyTileArea::Layout layout;
        const PageGridGeometry grid = pageGridGeometry(width, source_);
        layout.columns = grid.columns;
        const int rows = int((inputs_.items.size() + grid.columns - 1) / grid.columns);
        for (int i = 0; i < inputs_.items.size(); ++i) {
            const int row = i / grid.columns;
            const int column = i % grid.columns;
            const double x = kItemPanelPadding.left() + column * (grid.tileWidth + kSpacing);
            const double y = kItemPanelPadding.top() + row * (grid.tileHeight + kSpacing);
            // Each rectangle is rounded from its exact position, so fractions of a pixel do not
            // add up across the grid.
            layout.tiles.append(QRectF(x, y, grid.tileWidth, grid.tileHeight).toRect());
        }
        // Without items there are 0 rows, and qMax keeps the number of gaps from becoming -1.
        const double height = rows * grid.tileHeight + qMax(0, rows - 1) * kSpacing;
        layout.contentHeight = int(kItemPanelPadding.top() + height + kItemPanelPadding.bottom() + 0.5);
        return layout;
    };
    auto factory = [this](int index, QWidget* parent) { return makeTile(index, parent); };
    auto updater = [this](int index, QWidget* tile) { updateTile(index, tile); };
    area_ = new LazyTileArea(planner, factory, updater, 120, this);
    stack_->addWidget(area_);
    stack_->setCurrentWidget(inputs_.items.isEmpty() ? static_cast<QWidget*>(empty_) : area_);
}

void LayeredPageView::setInputs(LayeredItemInputs inputs, PdfThumbnailSource thumbnailSource) {
    // Compared before the move replaces inputs_. When only memberships or the source change,
    // refresh gets false.
    const bool sameItems = inputs.items == inputs_.items;
    inputs_ = std::move(inputs);
    // Replaced before the refresh, because updateTile passes source_ on to the thumbnails and the
    // planner takes slide shapes from it.
    source_ = std::move(thumbnailSource);
    area_->refresh(!sameItems);
    stack_->setCurrentWidget(inputs_.items.isEmpty() ? static_cast<QWidget*>(empty_) : area_);
}

QList<PDFPageThumbnail*> LayeredPageView::liveThumbnails() const {
    QList<PDFPageThumbnail*> thumbnails;
    for (QWidget* tile : area_->liveTiles()) {
        // The cast holds because makeTile, the area's factory, creates nothing but PageTile.
        thumbnails.append(static_cast<PageTile*>(tile)->thumbnail);
    }
    return thumbnails;
}

void LayeredPageView::_setLayerMembership(const QString& item, bool include) {
    setActiveLayerMembership(inputs_, item, include);
}

bool LayeredPageView::isSelected(const QString& item) const { return isItemSelected(inputs_, item); }

// Counts custom layers only, so outside Basic Access an item in none reads "0 layers".
QString LayeredPageView::statusText(const QString& item) const {
    const qsizetype custom = customLayersOf(inputs_.memberships, item).size();
    if (inputs_.basicAccessActive) {
        return custom == 0 ? QStringLiteral("Basic Access") : QStringLiteral("Custom layer");
    }
    return layerCountText(custom);
}

// The total counts custom layers, but the list is the one the dots show. An item in no custom
// layer is therefore spoken with "0 layers total; memberships: whole-document" when that layer is
// known.
QString LayeredPageView::accessibleText(const QString& item) const {
    const qsizetype custom = customLayersOf(inputs_.memberships, item).size();
    const QStringList shown = orderedLayerMembershipIds(
        displayedLayerIds(inputs_.memberships, item, inputs_.layerColors), inputs_.layerColors);
    return item + (isSelected(item) ? QStringLiteral(", included in") : QStringLiteral(", not included in")) +
           QStringLiteral(" the active layer, ") + layerCountText(custom) + QStringLiteral(" total; memberships: ") +
           shown.join(QStringLiteral(", "));
}

QWidget* LayeredPageView::makeTile(int index, QWidget* parent) {
    const QString item = inputs_.items[index];
    // The item is copied because setInputs replaces the list, while isSelected is asked at the
    // moment of the tap, so the toggle follows the current memberships. The tap stays tied to this
    // item, so a tile must not be updated for another one.
    auto onTap = [this, item] { _setLayerMembership(item, !isSelected(item)); };
    auto* tile = new PageTile(source_, index, thumbnails_, onTap, parent);
    updateTile(index, tile);
    return tile;
}

void LayeredPageView::updateTile(int index, QWidget* widget) {
    auto* tile = static_cast<PageTile*>(widget);
    const QString& item = inputs_.items[index];
    tile->setObjectName(QStringLiteral("layer-membership-") + item);
    tile->setItem(item);
    tile->setSelected(isSelected(item));
    // Under Basic Access nothing can be toggled by hand: membership there follows from being in no
    // custom layer.
    tile->tapEnabled = !inputs_.basicAccessActive;
    tile->setEnabled(!inputs_.basicAccessActive);
    tile->status->setText(statusText(item));
    tile->setAccessibleName(accessibleText(item));
    tile->setProperty("checked", isSelected(item));
    tile->setProperty("tapEnabled", !inputs_.basicAccessActive);
    // Created without a parent; setDots puts it on the plate, which then owns it.
    tile->setDots(new LayerMembershipDots(item, displayedLayerIds(inputs_.memberships, item, inputs_.layerColors),
                                          inputs_.layerColors));
    // The source may have changed while the items stayed the same, so it is handed over on each
    // update.
    tile->thumbnail->setInputs(source_, index);
}

}  // namespace tressel
