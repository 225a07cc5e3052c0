#include "viewers/shortened_text.h"

#include "word/word_graphemes.h"

#include <vector>

namespace tressel {

QString shortenedText(const QString& text, qsizetype limit) {
    if (limit < 0) {
        limit = 0;
    }
    if (text.size() <= limit) {
        return text;
    }
    // Whether `limit` is a boundary depends on what stands before it and on
    // the character that starts there: a short look past it is enough.
    const QString head = text.left(limit + 2);
    const std::vector<bool> boundaries = graphemeBoundaries(head);
    qsizetype cut = limit;
    while (cut > 0 && !boundaries[size_t(cut)]) {
        --cut;
    }
    return text.left(cut) + QStringLiteral("...");
}

}  // namespace tressel
