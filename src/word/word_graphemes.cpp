#include "word/word_graphemes.h"

#include <QTextBoundaryFinder>

namespace tressel {

namespace {

// Calls `onEnd` with the end offset of every cluster, in order.
template <typename OnEnd>
void forEachClusterEnd(const QString& text, OnEnd onEnd) {
    if (text.isEmpty()) {
        return;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype at = finder.toNextBoundary(); at > 0; at = finder.toNextBoundary()) {
        onEnd(at);
    }
}

}  // namespace

std::vector<bool> graphemeBoundaries(const QString& text) {
    std::vector<bool> boundaries(size_t(text.size()) + 1, false);
    boundaries.front() = true;
    boundaries.back() = true;
    forEachClusterEnd(text, [&](qsizetype end) { boundaries[size_t(end)] = true; });
    return boundaries;
}

qsizetype graphemeClusterCount(const QString& text) {
    qsizetype count = 0;
    forEachClusterEnd(text, [&](qsizetype) { ++count; });
    return count;
}

}  // namespace tressel
