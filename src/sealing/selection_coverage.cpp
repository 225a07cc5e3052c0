/*
 * Words the two notices about partly sealed files: what stays readable inside a selection, and
 * which parts an open left out. UncoveredItems merges counts by kind as they are added and words
 * them on request; WithheldParts shortens its numbers to ranges, cuts long names and counts what
 * no longer fits. Both pass their pieces through joinedInWords, and both give an empty string when
 * there is nothing to tell.
 */
#include "sealing/selection_coverage.h"

#include <algorithm>

namespace tressel {

namespace {

// The most ranges or names a withheld sentence lists before it counts the rest.
constexpr qsizetype kListedRanges = 6;
constexpr qsizetype kListedNames = 4;
// The most characters of one name it shows.
constexpr qsizetype kNameChars = 40;

QString capitalised(QString text) {
    if (!text.isEmpty()) {
        text[0] = text[0].toUpper();
    }
    return text;
}

// A name as one short line: controls become spaces, a long one is cut.
QString shownName(const QString& name) {
    QString shown;
    // One character past the limit is enough to tell that the name must be cut.
    for (const QChar c : name.left(kNameChars + 1)) {
        shown.append(c.isPrint() || c.isSurrogate() ? c : QLatin1Char(' '));
    }
    if (shown.size() > kNameChars) {
        shown.truncate(kNameChars);
        // The cut may fall inside a surrogate pair; its lone first half is dropped.
        if (shown.back().isHighSurrogate()) {
            shown.chop(1);
        }
        shown.append(QChar(0x2026));
    }
    return QChar(0x201C) + shown + QChar(0x201D);
}

// The numbers each once, in order.
QList<int> uniqueAscending(QList<int> numbers) {
    // std::unique drops only neighbouring duplicates, so the sort has to come first.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

}  // namespace

void UncoveredItems::add(const QString& one, const QString& many, int count) {
    // A kind with nothing in it gets no entry, so it cannot turn up in the line as a zero.
    if (count <= 0) {
        return;
    }
    for (Kind& kind : kinds_) {
        // `one` alone identifies a kind; `many` stays as it was first given.
        if (kind.one == one) {
            kind.count += count;
            return;
        }
    }
    kinds_.push_back({one, many, count});
}

int UncoveredItems::countOf(const QString& one) const {
    for (const Kind& kind : kinds_) {
        if (kind.one == one) {
            return kind.count;
        }
    }
    return 0;
}

QString UncoveredItems::line(const QString& where) const {
    if (kinds_.empty()) {
        return {};
    }
    QStringList parts;
    for (const Kind& kind : kinds_) {
        parts.append(QString::number(kind.count) + QLatin1Char(' ') + (kind.count == 1 ? kind.one : kind.many));
    }
    // Two kinds with one thing each still take the plural verb.
    const bool single = kinds_.size() == 1 && kinds_.front().count == 1;
    return joinedInWords(parts) + QLatin1Char(' ') + where +
           (single ? QStringLiteral(" stays visible to every reader") : QStringLiteral(" stay visible to every reader"));
}

QString joinedInWords(const QStringList& items) {
    if (items.size() <= 1) {
        return items.value(0);
    }
    return items.mid(0, items.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + items.last();
}

int WithheldParts::count() const {
    return int(uniqueAscending(numbers).size() + names.size() + std::max<qint64>(counted, 0));
}

QString WithheldParts::sentence() const {
    if (isEmpty()) {
        return {};
    }
    if (numbers.isEmpty() && names.isEmpty()) {
        return counted == 1 ? QStringLiteral("1 ") + one + QStringLiteral(" was withheld: no key for it.")
                            : QString::number(counted) + QLatin1Char(' ') + many +
                                  QStringLiteral(" were withheld: no key for them.");
    }
    QStringList listed;
    qsizetype rest = 0;
    const QList<int> sorted = uniqueAscending(numbers);
    // The numbers 2, 3, 4, 5, 9 give the runs 2–5 and 9; `j` stops at the last number of each run.
    for (qsizetype i = 0; i < sorted.size();) {
        qsizetype j = i;
        while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) {
            ++j;
        }
        if (listed.size() < kListedRanges) {
            listed.append(j == i ? QString::number(sorted[i])
                                 : QString::number(sorted[i]) + QChar(0x2013) + QString::number(sorted[j]));
        } else {
            // A run that is not listed counts by its parts: 20 to 24 adds 5.
            rest += j - i + 1;
        }
        i = j + 1;
    }
    for (const QString& name : names) {
        // The limit counts the ranges already listed too, so four of them leave no room for a
        // name.
        if (listed.size() < kListedNames) {
            listed.append(shownName(name));
        } else {
            ++rest;
        }
    }
    // Parts neither numbered nor named are counted with the rest.
    rest += std::max<qint64>(counted, 0);
    if (rest > 0) {
        listed.append(QStringLiteral("%1 more %2").arg(rest).arg(rest == 1 ? one : many));
    }
    // Counts parts, not entries: 2–5 is one entry but four parts, so it takes the plural.
    const bool single = count() == 1;
    return capitalised(single ? one : many) + QLatin1Char(' ') + joinedInWords(listed) +
           (single ? QStringLiteral(" was withheld: no key for it.") : QStringLiteral(" were withheld: no key for them."));
}

}  // namespace tressel
