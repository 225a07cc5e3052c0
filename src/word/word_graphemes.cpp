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

namespace {

// Characters that may hold on to a following one (Grapheme_Cluster_Break
// Prepend) in the Basic Multilingual Plane; the others are astral, so any
// surrogate is taken to be one.
bool mayBePrepend(char16_t c) {
    return (c >= 0x0600 && c <= 0x0605) || c == 0x06DD || c == 0x070F || c == 0x0890 || c == 0x0891 ||
           c == 0x08E2 || c == 0x0D4E || QChar::isSurrogate(c);
}

// Whether a cluster boundary stands before text[at] whatever the text before
// it, and the clusters after it are those of the text read from there. So
// it is before an ASCII character or a CJK ideograph (neither extends,
// joins, pairs as a regional indicator, starts an emoji sequence nor is a
// Hangul jamo), unless the character before may prepend itself to it; a
// control always stands alone, but a line feed after a carriage return.
bool isPlainBoundary(QStringView text, qsizetype at) {
    if (at <= 0 || at >= text.size()) {
        return true;
    }
    const char16_t c = text[at].unicode();
    const char16_t before = text[at - 1].unicode();
    if (c < 0x20 || c == 0x7F) {
        return !(c == u'\n' && before == u'\r');
    }
    const bool plain = c < 0x80 || (c >= 0x4E00 && c <= 0x9FFF);
    return plain && !mayBePrepend(before);
}

}  // namespace

std::optional<bool> isGraphemeBoundaryNear(QStringView text, qsizetype offset, qsizetype maxWindow) {
    if (offset <= 0 || offset >= text.size()) {
        return true;
    }
    qsizetype from = offset;
    while (from > 0 && !isPlainBoundary(text, from)) {
        if (offset - --from > maxWindow) {
            return std::nullopt;
        }
    }
    qsizetype to = offset + 1;
    while (to < text.size() && !isPlainBoundary(text, to)) {
        if (++to - from > maxWindow) {
            return std::nullopt;
        }
    }
    if (from == offset) {
        return true;
    }
    const QString window = text.mid(from, to - from).toString();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, window);
    finder.setPosition(offset - from);
    return finder.isAtBoundary();
}

qsizetype graphemeClusterCount(const QString& text) {
    // Between two offsets where a boundary stands whatever precedes it, the
    // clusters are those of that stretch read alone: a stretch of one code
    // unit is one cluster (all of an ASCII or CJK text), and only a longer
    // one is read by the finder.
    const QStringView view(text);
    qsizetype count = 0;
    qsizetype from = 0;
    for (qsizetype at = 1; at <= view.size(); ++at) {
        if (at < view.size() && !isPlainBoundary(view, at)) {
            continue;
        }
        if (at - from == 1) {
            ++count;
        } else {
            QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, view.data() + from, at - from, nullptr, 0);
            while (finder.toNextBoundary() > 0) {
                ++count;
            }
        }
        from = at;
    }
    return count;
}

}  // namespace tressel
