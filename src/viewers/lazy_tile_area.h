#pragma once

// A scrolling area whose children exist only while they are on screen or
// close to it: the owner tells where each of its N tiles lies for a given
// width, makes a tile on demand and brings one up to date; tiles that scroll
// far out of view are destroyed.
//
// By keyboard the tiles are one Tab stop, as a desktop list is: Tab enters
// at the current tile and leaves the area from it; the arrow keys move
// between tiles (Up and Down by rows, Left and Right in a grid), bring the
// tile they reach into view and never leave the area. A tile takes the
// keyboard through its focus target (the tile itself, or one control of it);
// a tile without one (a heading) is passed over.

#include <QHash>
#include <QList>
#include <QRect>
#include <QScrollArea>

#include <functional>
#include <optional>

namespace tressel {

class LazyTileArea : public QScrollArea {
    Q_OBJECT
public:
    struct Layout {
        QList<QRect> tiles;  // in content coordinates
        int contentHeight = 0;
        int columns = 1;  // tiles per row: the arrows move by this many up and down
    };
    using Planner = std::function<Layout(int width)>;
    using Factory = std::function<QWidget*(int index, QWidget* parent)>;
    using Updater = std::function<void(int index, QWidget* tile)>;

    // `margin`: how far beyond the visible part (above and below) tiles are
    // kept or made.
    LazyTileArea(Planner planner, Factory factory, Updater updater, int margin = 120, QWidget* parent = nullptr);

    // New tiles: every tile is made anew (`count` changed or `rebuildAll`), or
    // the live ones are brought up to date in place.
    void refresh(bool rebuildAll);

    // The control of a tile that takes the keyboard, or none; default: the
    // tile itself when it takes focus, else its first child that does.
    using FocusTarget = std::function<QWidget*(QWidget* tile)>;
    void setFocusTarget(FocusTarget target) { focusTarget_ = std::move(target); }
    // Brings tile `index` into view and gives it the keyboard; false when it
    // takes none.
    bool focusTile(int index);
    // The tile the keyboard enters at.
    int currentTile() const { return current_; }

    // The live tiles by index.
    const QHash<int, QWidget*>& liveTiles() const { return live_; }
    const Layout& currentLayout() const { return layout_; }
    // Where the area's content is laid out now (its usable width).
    int contentWidth() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void relayout();
    void placeVisible();
    QWidget* targetOf(QWidget* tile) const;
    // The focus target of a tile made or brought up to date: a Tab stop only
    // for the current tile, placed in the chain where the area stands.
    void fitIntoKeyboard(int index, QWidget* tile);
    QWidget* makeTile(int index);
    // The next tile from `from`, `step` tiles at a time, that takes the
    // keyboard (made when it is not live).
    std::optional<int> neighbour(int from, int step);

    Planner planner_;
    Factory factory_;
    Updater updater_;
    int margin_;
    FocusTarget focusTarget_;
    Layout layout_;
    QHash<int, QWidget*> live_;
    QWidget* content_;
    int current_ = 0;
};

}  // namespace tressel
