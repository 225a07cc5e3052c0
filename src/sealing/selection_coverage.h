#pragma once

// What a seal of parts of a file leaves readable inside the parts selected,
// and what an open leaves out: the one way every engine says so.
//
// A selection covers a passage, a slide, a column or an area; whatever lies
// inside it that the seal does not seal with it (a picture in a passage, a
// slide's notes, a comment on a column's cell) is counted by kind, and the
// confirmation before the seal names it in one line. An open with keys for
// some of the sealed parts only tells which parts it left out.
#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

namespace tressel {

// The things of each kind a selection holds that stay readable to every reader.
class UncoveredItems {
public:
    // Adds `count` things of one kind, named `one` ("picture") and `many`
    // ("pictures"); kinds keep the order they were first added in.
    void add(const QString& one, const QString& many, int count = 1);
    bool isEmpty() const { return kinds_.empty(); }
    // How many of the kind named `one`; 0 when none.
    int countOf(const QString& one) const;

    // "1 picture and 1 footnote inside the selected passages stay visible to
    // every reader" (`where`: "inside the selected passages"); empty when
    // there is nothing.
    QString line(const QString& where) const;

    bool operator==(const UncoveredItems&) const = default;

private:
    struct Kind {
        QString one;
        QString many;
        int count = 0;
        bool operator==(const Kind&) const = default;
    };
    std::vector<Kind> kinds_;
};

// "a", "a and b", "a, b and c".
QString joinedInWords(const QStringList& items);

// The sealed parts an open left out, by number (pages, slides, sections), by
// name (columns) or by their count alone (field values, which carry no name).
struct WithheldParts {
    QString one;   // "page"
    QString many;  // "pages"
    QList<int> numbers;  // ascending, each once
    QStringList names;   // in the file's order
    qint64 counted = 0;  // parts neither numbered nor named

    bool isEmpty() const { return numbers.isEmpty() && names.isEmpty() && counted <= 0; }
    // How many parts (a number given twice is one part).
    int count() const;

    // "Pages 2 and 4 were withheld: no key for them." Runs of numbers are
    // ranges ("Pages 2-5, 9 and 12-40 …"); past a few ranges or names the
    // rest is counted ("… and 37 more pages"), so the sentence stays short
    // however many parts were left out. Empty when nothing was.
    QString sentence() const;

    bool operator==(const WithheldParts&) const = default;
};

}  // namespace tressel
