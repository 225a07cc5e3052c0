#pragma once

// An SVG picture on a preview: its text (a gzipped one inflated a piece at a
// time, each piece charged first, up to a cap), what drawing it costs (read
// from that text in one pass before it is drawn: its elements, each repeat
// a <use> makes of them, its numbers and its dashes) and its drawing, which
// the run's budget ends between any two things it paints.

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <optional>

namespace tressel::preview {

class Budget;

// What an SVG's text says of the work of drawing it. A <use> draws what it
// names again, with the <use> elements inside it: `drawn`, `numbers` and
// `textSteps` count each such repeat (nested ones multiply), read without
// expanding anything. For dashed outlines, every coordinate pair may start
// a segment as long as the diagonal of the box that holds every number of
// the drawing (a circle, an ellipse, a rectangle or an arc runs at most
// about 4.5 times the largest number per pair of numbers it takes), and a
// dash pattern runs at least its shortest pattern long, so no outline holds
// more dashes than pairs x 5 x largest number / shortest pattern. Both are
// read in the drawing's own units, which transforms scale alike.
struct SvgShape {
    qint64 bytes = 0;     // of its text
    qint64 elements = 0;  // of its text
    double drawn = 0;     // elements drawn, each repeat counted
    double numbers = 0;   // numbers drawn, each repeat counted
    double textSteps = 0;                // laying out its texts, each repeat counted
    double largest = 1;                  // the largest magnitude of any number
    std::optional<double> shortestDash;  // the shortest positive dash pattern, when any is dashed

    double dashes() const {
        if (!shortestDash) {
            return 0;
        }
        const double perPair = std::min(5.0 * largest / *shortestDash + 1, 1e15);
        return std::min((drawn + numbers / 2) * perPair, 1e300);
    }
};

// At most this many elements are read into a drawing (each takes about
// 430 bytes there).
inline constexpr qint64 kMaxSvgElements = 500'000;
// Elements are drawn at most this many deep, one inside another, a <use>
// and what it draws counted (the drawing recurses through them).
inline constexpr qint64 kMaxSvgDepth = 2'000;

// The text of the SVG picture `bytes` (part `name`): the bytes themselves,
// or inflated when they are gzipped, each piece charged before it is
// inflated. A text past the previews' SVG cap is refused (OverBudget), a
// gzipped one as soon as it inflates past it, inflated no further.
QByteArray svgText(const QByteArray& bytes, Budget& budget, const QString& name);

// The shape of an SVG's `text`, its bytes charged as XML first. A text that
// is no XML fails; one of more than kMaxSvgElements elements, one drawn more
// than kMaxSvgDepth deep, one whose <use>s draw what holds them again
// (a <use> of itself, of an element around it, or a cycle through other
// elements: the drawing would never end), or one that embeds pictures of
// its own (which the drawing would read from wherever they point), is
// refused (OverBudget). Found in one pass over its elements and their
// references, without recursion.
SvgShape svgShapeOf(const QByteArray& text, Budget& budget, const QString& name);

// The steps of drawing a picture of `shape` at `size`: each element drawn
// (each repeat too) at a cost that grows with that size, its numbers, its
// texts, and each dash a dashed outline may be cut into, which a dash
// pattern lays in the drawing's own units however small it is drawn.
double svgDrawSteps(const SvgShape& shape, const QSize& size);

// `text` of `shape` drawn at `size` (at its own size, bounded, when `size`
// is not valid): reading it and drawing it are charged first, and the
// drawing stops between any two things it paints once the run's budget is
// spent, which raises OverBudget. A text the drawing cannot read fails.
QImage drawSvg(const QByteArray& text, const SvgShape& shape, const QSize& size, Budget& budget,
               const QString& name);

}  // namespace tressel::preview
