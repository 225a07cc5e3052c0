/*
 * Keeps a hash of live tile widgets in step with a planned list of rectangles, making and deleting
 * them as the view moves. A resize or refresh runs relayout(), which asks the planner for the
 * rectangles and ends in placeVisible(); scrolling goes to placeVisible() directly. Keyboard focus
 * hangs on current_: its tile is spared when others scroll away, and an event filter on the focus
 * targets turns arrow, Home and End keys into focusTile() calls. placeVisible() indexes
 * layout_.tiles by the keys of live_, so a key past the end must be gone before it runs.
 */
#include "viewers/lazy_tile_area.h"

#include "shell/keyboard_focus.h"

#include <QApplication>
#include <QKeyEvent>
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
    // The tiles are the Tab stop, never the area around them (it would draw
    // no focus).
    setFocusPolicy(Qt::NoFocus);
    setWidget(content_);
    // The planner, and the factory for tiles in range, already run here, so whatever they use must
    // be ready before the area is built.
    relayout();
}

int LazyTileArea::contentWidth() const { return viewport()->width(); }

void LazyTileArea::refresh(bool rebuildAll) {
    // A tile that had the keys gives them to the one made in its place.
    QWidget* focused = QApplication::focusWidget();
    // Asked before any tile is deleted, because a deleted widget loses the focus.
    const bool hadKeys = focused && content_->isAncestorOf(focused);
    if (rebuildAll) {
        for (QWidget* tile : std::as_const(live_)) {
            delete tile;
        }
        live_.clear();
    } else {
        for (auto it = live_.cbegin(); it != live_.cend(); ++it) {
            // This comes before the new plan is made, so the updater can be called with an index
            // the new plan no longer has. The refit follows because the update may have changed
            // which control takes the keyboard.
            updater_(it.key(), it.value());
            fitIntoKeyboard(it.key(), it.value());
        }
    }
    relayout();
    if (hadKeys && !(QApplication::focusWidget() && content_->isAncestorOf(QApplication::focusWidget()))) {
        focusTile(current_);
    }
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
    // With 4 tiles a current_ of 9 becomes 3; with none the upper bound is 0, so current_ rests at
    // 0.
    current_ = qBound(0, current_, qMax(0, int(layout_.tiles.size()) - 1));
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
    // Scrolled to 500 with a margin of 120 and a viewport 400 high, this starts at 380 and is 640
    // high. The same rectangle decides what goes and what is made.
    const QRect keep(0, top - margin_, qMax(1, contentWidth()), viewport()->height() + 2 * margin_);
    for (auto it = live_.begin(); it != live_.end();) {
        // The tile the keyboard enters at stays, so the Tab stop is always there.
        if (!layout_.tiles[it.key()].intersects(keep) && it.key() != current_) {
            delete it.value();
            it = live_.erase(it);
        } else {
            ++it;
        }
    }
    if (!layout_.tiles.isEmpty() && !live_.contains(current_)) {
        makeTile(current_);
    }
    for (int i = 0; i < layout_.tiles.size(); ++i) {
        const QRect& tile = layout_.tiles[i];
        if (tile.top() > keep.bottom()) {
            break;  // tiles are laid out top to bottom
        }
        if (!tile.intersects(keep) || live_.contains(i)) {
            continue;
        }
        makeTile(i);
    }
}

QWidget* LazyTileArea::makeTile(int index) {
    QWidget* made = factory_(index, content_);
    made->setGeometry(layout_.tiles[index]);
    // A child added to a parent already on screen stays hidden until it is shown.
    made->show();
    live_.insert(index, made);
    fitIntoKeyboard(index, made);
    return made;
}

QWidget* LazyTileArea::targetOf(QWidget* tile) const {
    if (!tile) {
        return nullptr;
    }
    if (focusTarget_) {
        return focusTarget_(tile);
    }
    if (tile->focusPolicy() != Qt::NoFocus) {
        return tile;
    }
    for (QWidget* child : tile->findChildren<QWidget*>()) {
        if (child->focusPolicy() != Qt::NoFocus) {
            return child;
        }
    }
    return nullptr;
}

void LazyTileArea::fitIntoKeyboard(int index, QWidget* tile) {
    QWidget* target = targetOf(tile);
    if (!target) {
        return;
    }
    target->removeEventFilter(this);
    target->installEventFilter(this);
    // eventFilter() learns from this property which tile a key or focus event belongs to.
    target->setProperty("lazyTileIndex", index);
    if (index == current_) {
        target->setFocusPolicy(Qt::StrongFocus);
        // Made later than the controls after the area: without this it
        // would come after them in Tab order.
        keepTabOrder(target);
    } else if (!target->hasFocus()) {
        // ClickFocus, not NoFocus: Tab skips the control, a click still reaches it, and the
        // default search in targetOf() still finds it.
        target->setFocusPolicy(Qt::ClickFocus);
    }
}

std::optional<int> LazyTileArea::neighbour(int from, int step) {
    // `step` must not be 0, or a tile without a target would be tried forever. With step 1
    // headings are passed over; in a grid of 3 columns, Down from tile 4 tries tile 7 and gives up
    // if that takes no keyboard.
    for (int i = from + step; i >= 0 && i < layout_.tiles.size(); i += step) {
        QWidget* tile = live_.value(i);
        if (!tile) {
            tile = makeTile(i);
        }
        if (targetOf(tile)) {
            return i;
        }
        if (std::abs(step) > 1) {
            return std::nullopt;  // a row of a grid without this column
        }
    }
    return std::nullopt;
}

bool LazyTileArea::focusTile(int index) {
    if (index < 0 || index >= layout_.tiles.size()) {
        return false;
    }
    const int before = current_;
    // Set before scrolling, since the scroll runs placeVisible(), which spares the tile at
    // current_ and may drop the one left.
    current_ = index;
    const QRect rect = layout_.tiles[index];
    // The margin is counted from the tile's centre: a tile 100 high asks for 58 px either way,
    // which is the whole tile and 8 px more.
    ensureVisible(rect.center().x(), rect.center().y(), 0, rect.height() / 2 + 8);
    QWidget* tile = live_.value(index);
    if (!tile) {
        tile = makeTile(index);
    }
    QWidget* target = targetOf(tile);
    if (!target) {
        current_ = before;
        return false;
    }
    // The filter and index must be in place before the focus arrives; the FocusIn then finds index
    // equal to current_ and does not call back here.
    fitIntoKeyboard(index, tile);
    // The keys move first: the tile left is then no Tab stop any more.
    target->setFocus(Qt::TabFocusReason);
    if (before != index && live_.contains(before)) {
        fitIntoKeyboard(before, live_.value(before));
    }
    return true;
}

bool LazyTileArea::eventFilter(QObject* watched, QEvent* event) {
    auto* target = qobject_cast<QWidget*>(watched);
    if (!target || !target->property("lazyTileIndex").isValid()) {
        return QScrollArea::eventFilter(watched, event);
    }
    const int index = target->property("lazyTileIndex").toInt();
    if (event->type() == QEvent::FocusIn && index != current_) {
        // A click gave it the keyboard: Tab now enters here.
        focusTile(index);
        return false;
    }
    if (event->type() != QEvent::KeyPress) {
        return QScrollArea::eventFilter(watched, event);
    }
    auto* key = static_cast<QKeyEvent*>(event);
    // Arrow keys may carry the keypad flag, so it is ignored; with other modifiers the key goes on
    // to the control.
    if (key->modifiers() & ~Qt::KeypadModifier) {
        return false;
    }
    const int columns = qMax(1, layout_.columns);
    int step = 0;
    switch (key->key()) {
    case Qt::Key_Up:
        step = -columns;
        break;
    case Qt::Key_Down:
        step = columns;
        break;
    case Qt::Key_Left:
        step = columns > 1 ? -1 : 0;
        break;
    case Qt::Key_Right:
        step = columns > 1 ? 1 : 0;
        break;
    case Qt::Key_Home:
    case Qt::Key_End: {
        const bool home = key->key() == Qt::Key_Home;
        // Starting one place outside the list makes the first or last tile the first one tried.
        if (const std::optional<int> end = neighbour(home ? -1 : int(layout_.tiles.size()), home ? 1 : -1)) {
            focusTile(*end);
        }
        return true;
    }
    default:
        return false;
    }
    if (step == 0) {
        return true;  // never out of the area
    }
    if (const std::optional<int> next = neighbour(index, step)) {
        focusTile(*next);
    }
    return true;
}

}  // namespace tressel
