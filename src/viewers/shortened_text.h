#pragma once

// Shortened texts of the viewers: section texts in rows, previews in dialogs.
#include <QString>

namespace tressel {

// `text` whole when it has at most `limit` UTF-16 code units; otherwise its
// start up to the last character boundary at or before `limit` followed by
// "...". A cut never splits a surrogate pair or a grapheme cluster.
QString shortenedText(const QString& text, qsizetype limit);

}  // namespace tressel
