/*
 * Holds text of any length to fixed limits and words sizes and counts for readers. A line enters
 * through `add`, is matched against the lines already held, and is then either listed against a
 * character budget or only counted under its kind. `lines` later rebuilds the output from the
 * listed entries and those counters. `boundedRefusalLines` sends a finished list down the same
 * path, but only when it breaks a limit.
 */
#include "foundation/refusal_lines.h"

#include <QSet>

namespace tressel {

namespace {

// What a listed line costs of the budget beyond its own characters: its
// count, should it get one, and the separator before it.
constexpr qsizetype kLineOverhead = 24;

using quoting::cut;

QString counted(const QString& line, qsizetype count) {
    return count > 1 ? line + QStringLiteral(" (%1 times)").arg(count) : line;
}

}  // namespace

// Gives the index of a kind in `kinds_`, registering it on first sight. Kinds are bounded as well:
// 18000 / 24 allows 750 of them, and after that a new one gets -1 and its lines go to the count
// without a place.
int RefusalLines::kindOf(const QString& more) {
    const auto found = kindByMore_.constFind(more);
    if (found != kindByMore_.cend()) {
        return *found;
    }
    if (kinds_.size() >= size_t(refusal::kTextChars / kLineOverhead)) {
        return -1;
    }
    const int id = int(kinds_.size());
    kinds_.push_back({cut(more, refusal::kLineChars)});
    kindByMore_.insert(more, id);
    return id;
}

// A line of one character costs 25, so this turns true once `listedChars_` passes 17975.
bool RefusalLines::listsNoMore() const {
    return listedChars_ + kLineOverhead + 1 > refusal::kTextChars;
}

void RefusalLines::countUnseen(const QString& more) {
    ++added_;
    const auto kind = kindByMore_.constFind(more);
    // The rest of a kind is printed after its last listed line. A kind with nothing listed has no
    // such spot, so its line joins the general count.
    if (kind != kindByMore_.cend() && kinds_[size_t(*kind)].listed > 0) {
        ++kinds_[size_t(*kind)].unlisted;
    } else {
        ++unlistedWithoutPlace_;
    }
}

void RefusalLines::add(const RefusalLines& other) {
    // Entries pass through this collection's own bounds with their counts, so a line listed there
    // may end up only counted here.
    for (const Entry& entry : other.entries_) {
        add(entry.line, other.kinds_[size_t(entry.kind)].more, entry.count);
    }
    for (const Kind& kind : other.kinds_) {
        if (kind.unlisted == 0) {
            continue;
        }
        const int id = kindOf(kind.more);
        if (id >= 0 && kinds_[size_t(id)].listed > 0) {
            kinds_[size_t(id)].unlisted += kind.unlisted;
        } else {
            unlistedWithoutPlace_ += kind.unlisted;
        }
        // These lines have no text left to pass to `add`, so the total is raised here by hand.
        added_ += kind.unlisted;
    }
    unlistedWithoutPlace_ += other.unlistedWithoutPlace_;
    added_ += other.unlistedWithoutPlace_;
}

void RefusalLines::add(const QString& text, const QString& more, qsizetype count) {
    added_ += count;
    const QString line = text.size() > refusal::kLineChars ? cut(text, refusal::kLineChars) : text;
    // Matching uses the cut line, so texts that differ only beyond the cut become one entry. A
    // repeat adds to the first entry even when it names another kind.
    const auto same = entryByLine_.constFind(line);
    if (same != entryByLine_.cend()) {
        entries_[size_t(*same)].count += count;
        return;
    }
    const int kind = kindOf(more);
    if (kind < 0) {
        unlistedWithoutPlace_ += count;
        return;
    }
    Kind& data = kinds_[size_t(kind)];
    // A kind's first line also pays for the line that may count its rest.
    const qsizetype cost =
        line.size() + kLineOverhead + (data.listed == 0 ? data.more.size() + kLineOverhead : 0);
    // A first line of 100 characters whose kind text has 20 costs 100 + 24 + 20 + 24 = 168, the
    // next one 124. After a line that does not fit, a shorter one may still be listed.
    if (data.listed >= listedPerKind_ || listedChars_ + cost > refusal::kTextChars) {
        if (data.listed > 0) {
            data.unlisted += count;
        } else {
            unlistedWithoutPlace_ += count;
        }
        return;
    }
    listedChars_ += cost;
    ++data.listed;
    entryByLine_.insert(line, qsizetype(entries_.size()));
    entries_.push_back({line, count, kind});
}

QStringList RefusalLines::lines() const {
    std::vector<qsizetype> lastOfKind(kinds_.size(), -1);
    for (size_t i = 0; i < entries_.size(); ++i) {
        lastOfKind[size_t(entries_[i].kind)] = qsizetype(i);
    }
    QStringList output;
    output.reserve(qsizetype(entries_.size()) + 1);
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry& entry = entries_[i];
        output.append(counted(entry.line, entry.count));
        const Kind& kind = kinds_[size_t(entry.kind)];
        // With 130 different short lines of one kind and the default limit, the hundredth is
        // followed by a line counting 30.
        if (lastOfKind[size_t(entry.kind)] == qsizetype(i) && kind.unlisted > 0) {
            const QString more = kind.more.isEmpty() ? QStringLiteral(" more lines like the ones above") : kind.more;
            output.append(QString::number(kind.unlisted) + more);
        }
    }
    if (unlistedWithoutPlace_ > 0) {
        output.append(QString::number(unlistedWithoutPlace_) + QStringLiteral(" more lines not listed"));
    }
    return output;
}

QStringList boundedRefusalLines(const QStringList& lines) {
    qsizetype chars = 0;
    bool repeated = false;
    for (const QString& line : lines) {
        chars += line.size() + kLineOverhead;
        // The flag also stands for a line that is too long, since both cases need the full pass
        // below.
        repeated = repeated || line.size() > refusal::kLineChars;
    }
    if (!repeated && chars <= refusal::kTextChars) {
        // The views point into `lines`, which outlives the set, so no text is copied.
        QSet<QStringView> seen;
        for (const QString& line : lines) {
            if (seen.contains(line)) {
                repeated = true;
                break;
            }
            seen.insert(line);
        }
        if (!repeated) {
            return lines;
        }
    }
    // Each line is a kind of its own, so only the budget lists or counts.
    RefusalLines bounded(QStringLiteral(" more lines not listed"), refusal::kTextChars);
    // The lines share one kind, whose limit of 18000 is out of reach: at 24 characters or more
    // each, the budget ends after 750 at most.
    for (const QString& line : lines) {
        bounded.add(line);
    }
    return bounded.lines();
}

QString boundedRefusalLine(const QString& text) { return cut(text, refusal::kLineChars); }

namespace {

// `value` with one decimal, dropped when it is zero ("64", "1.5").
QString oneDecimal(double value) {
    // Rounds to the nearest tenth for values from zero up: 1.26 gives 13 and reads "1.3", 63.97
    // gives 640 and reads "64".
    const qint64 tenths = qint64(value * 10 + 0.5);
    if (tenths % 10 == 0)
        return QString::number(tenths / 10);
    return QStringLiteral("%1.%2").arg(tenths / 10).arg(tenths % 10);
}

}  // namespace

QString readableSize(qint64 bytes) {
    if (bytes == 1)
        return QStringLiteral("1 byte");
    if (bytes < 1024)
        return QStringLiteral("%1 bytes").arg(bytes);
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = double(bytes);
    int unit = -1;
    // 1536 is divided once and gives 1.5 with unit 0, "1.5 KiB". Sizes below 1024 have already
    // returned, so `unit` is at least 0 when it is used as an index.
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    // 1023.96 KiB reads as "1 MiB", not "1024 KiB".
    if (unit < 5 && qint64(value * 10 + 0.5) >= 10240) {
        value /= 1024;
        ++unit;
    }
    return oneDecimal(value) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString readableCount(qint64 count) {
    if (count < 0)
        return QString::number(count);
    if (count < 1'000'000) {
        QString digits = QString::number(count);
        // 12000 has five digits, so the comma goes in at position 2; 950 starts at 0 and stays as
        // it is.
        for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
            digits.insert(at, QLatin1Char(','));
        return digits;
    }
    if (count < 1'000'000'000)
        return oneDecimal(double(count) / 1e6) + QStringLiteral(" million");
    return oneDecimal(double(count) / 1e9) + QStringLiteral(" billion");
}

QString readableCount(qint64 count, const QString& noun) { return readableCount(count) + QLatin1Char(' ') + noun; }

}  // namespace tressel
