#pragma once

// The offender lines of one Word admission, kept to the bounds of a refusal
// as they are found (foundation/refusal_lines.h): identical lines said once
// with their count, and once the listed text is full every further line only
// counted. `add(makeLine)` makes a line only when it may still be listed, so
// a crafted document that repeats one fault a million times, or quotes a
// name of a million characters in each, costs no more than its count.
#include "foundation/refusal_lines.h"

#include <QString>
#include <QStringList>

#include <concepts>
#include <utility>

namespace tressel {

class OffenderLines {
public:
    void append(const QString& line) { lines_.add(line); }
    void append(const QStringList& lines) {
        for (const QString& line : lines) {
            lines_.add(line);
        }
    }
    template <typename MakeLine>
        requires std::invocable<MakeLine&>
    void add(MakeLine&& makeLine) {
        lines_.add(std::forward<MakeLine>(makeLine));
    }

    bool isEmpty() const { return lines_.isEmpty(); }
    // Lines added, every repetition counted.
    qsizetype added() const { return lines_.added(); }
    QStringList lines() const { return lines_.lines(); }

private:
    RefusalLines lines_{QStringLiteral(" more lines not listed"), refusal::kTextChars};
};

}  // namespace tressel
