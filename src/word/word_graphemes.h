#pragma once

// Extended grapheme clusters (what a reader takes for one character) of a
// text, in UTF-16 code units. The Word engine's selections, redaction bars
// and read-back all count characters through these two functions, so they
// always agree with each other.
#include <QString>
#include <QStringView>

#include <optional>
#include <vector>

namespace tressel {

// One flag per offset 0..text.size(): true where a cluster begins or ends
// (0 and text.size() always are).
std::vector<bool> graphemeBoundaries(const QString& text);

// The number of extended grapheme clusters in `text`.
qsizetype graphemeClusterCount(const QString& text);

// Whether `offset` (0..text.size()) begins or ends a cluster, as
// graphemeBoundaries(text)[offset] says, reckoned from the text around it
// alone: from the nearest offset before it where a boundary stands whatever
// precedes it (a plain character after one that cannot hold on to it) to the
// nearest such offset after it. Nothing when those lie further than
// `maxWindow` code units apart (a long stretch of no plain character): the
// caller then takes the whole text's boundaries.
std::optional<bool> isGraphemeBoundaryNear(QStringView text, qsizetype offset, qsizetype maxWindow = 65536);

}  // namespace tressel
