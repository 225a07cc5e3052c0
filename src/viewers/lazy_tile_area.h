#pragma once

// A scrolling area whose children exist only while they are on screen or
// close to it: the owner tells where each of its N tiles lies for a given
// width, makes a tile on demand and brings one up to date; tiles that scroll
// far out of view are destroyed.

#include <QHash>
#include <QList>
#include <QRect>
#include <QScrollArea>

#include <functional>

namespace tressel {

class LazyTileArea : public QScrollArea {
    Q_OBJECT
public:
    struct Layout {
        QList<QRect> tiles;  // in content coordinates
        int contentHeight = 0;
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

    // The live tiles by index.
    const QHash<int, QWidget*>& liveTiles() const { return live_; }
    const Layout& currentLayout() const { return layout_; }
    // Where the area's content is laid out now (its usable width).
    int contentWidth() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void relayout();
    void placeVisible();

    Planner planner_;
    Factory factory_;
    Updater updater_;
    int margin_;
    Layout layout_;
    QHash<int, QWidget*> live_;
    QWidget* content_;
};

}  // namespace tressel
