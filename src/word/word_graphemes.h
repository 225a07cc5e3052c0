#pragma once

// Extended grapheme clusters (what a reader takes for one character) of a
// text, in UTF-16 code units. The Word engine's selections, redaction bars
// and read-back all count characters through these two functions, so they
// always agree with each other.
#include <QString>

#include <vector>

namespace tressel {

// One flag per offset 0..text.size(): true where a cluster begins or ends
// (0 and text.size() always are).
std::vector<bool> graphemeBoundaries(const QString& text);

// The number of extended grapheme clusters in `text`.
qsizetype graphemeClusterCount(const QString& text);

}  // namespace tressel
