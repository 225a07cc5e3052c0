#include "viewers/lazy_tile_area.h"

#include <QResizeEvent>
#include <QScrollBar>

namespace tressel {

LazyTileArea::LazyTileArea(Planner planner, Factory factory, Updater updater, int margin, QWidget* parent)
    : QScrollArea(parent),
      planner_(std::move(planner)),
      factory_(std::move(factory)),
      updater_(std::move(updater)),
      margin_(margin),
      content_(new QWidget) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWidget(content_);
    relayout();
}

int LazyTileArea::contentWidth() const { return viewport()->width(); }

void LazyTileArea::refresh(bool rebuildAll) {
    if (rebuildAll) {
        for (QWidget* tile : std::as_const(live_)) {
            delete tile;
        }
        live_.clear();
    } else {
        for (auto it = live_.cbegin(); it != live_.cend(); ++it) {
            updater_(it.key(), it.value());
        }
    }
    relayout();
}

void LazyTileArea::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    relayout();
}

void LazyTileArea::scrollContentsBy(int dx, int dy) {
    QScrollArea::scrollContentsBy(dx, dy);
    placeVisible();
}

void LazyTileArea::relayout() {
    layout_ = planner_(contentWidth());
    content_->resize(contentWidth(), layout_.contentHeight);
    for (auto it = live_.begin(); it != live_.end();) {
        if (it.key() >= layout_.tiles.size()) {
            delete it.value();
            it = live_.erase(it);
        } else {
            it.value()->setGeometry(layout_.tiles[it.key()]);
            ++it;
        }
    }
    placeVisible();
}

void LazyTileArea::placeVisible() {
    const int top = verticalScrollBar()->value();
    const QRect keep(0, top - margin_, qMax(1, contentWidth()), viewport()->height() + 2 * margin_);
    for (auto it = live_.begin(); it != live_.end();) {
        if (!layout_.tiles[it.key()].intersects(keep)) {
            delete it.value();
            it = live_.erase(it);
        } else {
            ++it;
        }
    }
    for (int i = 0; i < layout_.tiles.size(); ++i) {
        const QRect& tile = layout_.tiles[i];
        if (tile.top() > keep.bottom()) {
            break;  // tiles are laid out top to bottom
        }
        if (!tile.intersects(keep) || live_.contains(i)) {
            continue;
        }
        QWidget* made = factory_(i, content_);
        made->setGeometry(tile);
        made->show();
        live_.insert(i, made);
    }
}

}  // namespace tressel
