#pragma once

// What an SVG picture costs to draw on a preview, read from its text in one
// pass before it is drawn (a gzipped one inflated a piece at a time).

#include <QByteArray>
#include <QSize>
#include <QtGlobal>

#include <algorithm>
#include <optional>

namespace tressel::preview {

class Budget;

// What an SVG's text says of the work of drawing it: its elements, and for
// dashed outlines the most dashes they can be cut into. Every coordinate
// pair may start a segment as long as the diagonal of the box that holds
// every number of the drawing (a circle, an ellipse, a rectangle or an arc
// runs at most about 4.5 times the largest number per pair of numbers it
// takes), and a dash pattern runs at least its shortest pattern long, so no
// outline holds more dashes than pairs x 5 x largest number / shortest
// pattern. Both are read in the drawing's own units, which transforms scale
// alike.
struct SvgShape {
    qint64 elements = 0;
    qint64 numbers = 0;
    double largest = 1;                  // the largest magnitude of any number
    std::optional<double> shortestDash;  // the shortest positive dash pattern, when any is dashed

    double dashes() const {
        if (!shortestDash) {
            return 0;
        }
        const double perPair = std::min(5.0 * largest / *shortestDash + 1, 1e15);
        return (double(elements) + double(numbers) / 2) * perPair;
    }
};

// The shape of an SVG picture (inflated when it is gzipped); the inflated
// bytes are charged to `budget` as XML.
SvgShape svgShapeOf(const QByteArray& bytes, Budget& budget);

// The steps of drawing a picture of `shape` at `size`: each element at a
// cost that grows with that size, and each dash a dashed outline may be cut
// into, which a dash pattern lays in the drawing's own units however small it
// is drawn.
double svgDrawSteps(const SvgShape& shape, const QSize& size);

}  // namespace tressel::preview
