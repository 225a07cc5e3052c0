#pragma once

// Detail lines of a refusal, kept to a fixed size whatever the input: a
// crafted document can repeat one fault millions of times, or carry a name
// or formula of millions of characters that a line would quote.
//
// - `quotedInput` (foundation/quoted_input.h) cuts a piece of the input (a
//   name, formula, value, path) to a couple of hundred characters, ending in "…".
// - `RefusalLines` collects lines as they are found: identical lines are said
//   once with their count ("… (3 times)"), lines of one kind are listed a
//   hundred times and the rest counted on one line, and once the listed text
//   reaches its budget every further line is only counted. Nothing it holds
//   grows with the number of lines added.
// - `boundedRefusalLines` puts a finished list through the same bounds; each
//   engine's refusal type applies it to whatever it is given.

#include "foundation/quoted_input.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <concepts>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tressel {

namespace refusal {
// Characters of one line, whatever its caller quoted.
inline constexpr qsizetype kLineChars = 1000;
// Lines of one kind listed before the rest is counted.
inline constexpr qsizetype kListedPerKind = 100;
// Characters of all listed lines together; with the count lines the details
// stay under 64 KB of UTF-8 even when every character takes three bytes.
inline constexpr qsizetype kTextChars = 18000;
}  // namespace refusal


class RefusalLines {
public:
    // `more` names the kind of the lines added without a kind of their own.
    explicit RefusalLines(QString more = QString(), qsizetype listedPerKind = refusal::kListedPerKind)
        : more_(std::move(more)), listedPerKind_(listedPerKind) {}

    // Adds a line of a kind. `more` names the kind: the count of its lines
    // that are not listed is written before it ("<count><more>", so `more`
    // starts with a blank: " more cells … in sheet "Data"").
    void add(const QString& line, const QString& more) { add(line, more, 1); }
    void add(const QString& line) { add(line, more_, 1); }
    // Adds the line `makeLine` gives, made only when it may be listed: once
    // its kind is full the line is counted unseen (and so not matched against
    // an identical listed line).
    // Once the listed text has no room for another line, every line is
    // counted unseen too.
    template <typename MakeLine>
        requires std::invocable<MakeLine&>
    void add(MakeLine&& makeLine, const QString& more) {
        const auto kind = kindByMore_.constFind(more);
        if (kind != kindByMore_.cend() && kinds_[size_t(*kind)].listed >= listedPerKind_) {
            ++kinds_[size_t(*kind)].unlisted;
            ++added_;
            return;
        }
        if (listsNoMore()) {
            countUnseen(more);
            return;
        }
        add(makeLine(), more, 1);
    }
    template <typename MakeLine>
        requires std::invocable<MakeLine&>
    void add(MakeLine&& makeLine) {
        add(std::forward<MakeLine>(makeLine), more_);
    }
    // Adds what another collection holds, its lines and counts, as though
    // they had been added here.
    void add(const RefusalLines& other);

    bool isEmpty() const { return entries_.empty() && unlistedWithoutPlace_ == 0; }
    // Lines added, counting every repetition.
    qsizetype added() const { return added_; }

    // The lines in the order first found, each with its count when said more
    // than once, and after a kind's last listed line the count of its rest.
    QStringList lines() const;
    void appendTo(QStringList& details) const { details.append(lines()); }

private:
    struct Entry {
        QString line;
        qsizetype count;
        int kind;
    };
    struct Kind {
        QString more;
        qsizetype listed = 0;
        qsizetype unlisted = 0;
    };

    int kindOf(const QString& more);
    bool listsNoMore() const;
    void countUnseen(const QString& more);
    void add(const QString& line, const QString& more, qsizetype count);

    QString more_;
    qsizetype listedPerKind_;
    std::vector<Entry> entries_;
    QHash<QString, qsizetype> entryByLine_;
    std::vector<Kind> kinds_;
    QHash<QString, int> kindByMore_;
    qsizetype listedChars_ = 0;
    qsizetype unlistedWithoutPlace_ = 0;
    qsizetype added_ = 0;
};

// `lines` within the bounds above (each line its own kind-less line):
// identical lines said once with their count, long lines cut, and the lines
// past the text budget counted. Lines already within the bounds come back
// unchanged.
QStringList boundedRefusalLines(const QStringList& lines);

// `text` cut to the line bound (a refusal's message, when it quotes input).
QString boundedRefusalLine(const QString& text);

// A size as people read it, wherever it is shown (refusals, file details,
// questions): "512 bytes", "64 KiB", "64 MiB", "1.5 GiB" (binary units, one
// decimal where it is not a whole number of the unit).
QString readableSize(qint64 bytes);

// A count as people read it: "950", "12,000", "4.2 million", "1.5 billion";
// with `noun` after it ("4.2 million references").
QString readableCount(qint64 count);
QString readableCount(qint64 count, const QString& noun);

}  // namespace tressel
