/*
 * Checks how refusal messages are kept short: quoted input is cut to a fixed length, repeated
 * lines become one line with a count, and lines of one kind are listed up to a limit and then
 * summed up. Lines go in through `add`, with an optional kind, and `lines` gives the finished
 * list. `boundedRefusalLines` is held to the same 64 KiB bound for a list that already exists. The
 * last tests pin the wording of sizes and counts.
 */
#include "foundation/refusal_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace tressel {
namespace {

// Measures bytes, not characters, and counts the five-byte separator between lines, so many short
// lines weigh more than their text.
qsizetype utf8Size(const QStringList& lines) { return lines.join(QStringLiteral("\n  - ")).toUtf8().size(); }

TEST(RefusalLines, QuotedInputIsCutWithAnEllipsis) {
    EXPECT_EQ(quotedInput(QStringLiteral("Sheet1")), "Sheet1");
    const QString exact(refusal::kQuotedChars, QLatin1Char('a'));
    EXPECT_EQ(quotedInput(exact), exact);
    const QString cut = quotedInput(QString(5000000, QLatin1Char('a')));
    // The ellipsis counts towards the limit, so one character fewer of the input is kept.
    EXPECT_EQ(cut.size(), refusal::kQuotedChars);
    EXPECT_TRUE(cut.endsWith(QStringLiteral("\u2026")));
    // UTF-8 input is decoded no further than it is kept; a pair is never cut.
    EXPECT_EQ(quotedInput(std::string(3000000, 'b')), QString(refusal::kQuotedChars - 1, QLatin1Char('b')) + "\u2026");
    // The leading letter puts every high surrogate at an odd index, so a cut keeping an even
    // number of UTF-16 units would split a pair.
    const QString pairs = QString::fromUtf8("a") + QString::fromUtf8("\xF0\x9F\x98\x80").repeated(300);
    const QString quoted = quotedInput(pairs.toStdString());
    // The unit just before the ellipsis: after a whole pair it is a low surrogate.
    EXPECT_FALSE(quoted.at(quoted.size() - 2).isHighSurrogate());
    EXPECT_EQ(quoted, quotedInput(pairs));
}

TEST(RefusalLines, SameLinesCountedKindsListedAHundredTimes) {
    RefusalLines lines;
    for (int i = 0; i < 3000000; ++i) {
        // The second argument names the kind and begins with a space because it is put straight
        // after a number, as in "150 more odd cells".
        lines.add(QStringLiteral("unsupported attribute zz on <c>"), QStringLiteral(" more attributes"));
    }
    for (int i = 0; i < 250; ++i) {
        lines.add(QStringLiteral("cell A%1 is odd").arg(i), QStringLiteral(" more odd cells"));
    }
    // A repeat that comes after another kind still counts towards the first line, which keeps its
    // place: 3,000,000 + 1.
    lines.add(QStringLiteral("unsupported attribute zz on <c>"), QStringLiteral(" more attributes"));
    lines.add(QStringLiteral("a line of no kind"));
    const QStringList out = lines.lines();
    ASSERT_EQ(out.size(), 1 + refusal::kListedPerKind + 1 + 1);
    EXPECT_EQ(out[0], "unsupported attribute zz on <c> (3000001 times)");
    EXPECT_EQ(out[1], "cell A0 is odd");
    // Of 250 distinct cells 100 are listed, at indexes 1 to 100, so the remaining 150 are summed
    // up at index 101.
    EXPECT_EQ(out[refusal::kListedPerKind + 1], "150 more odd cells");
    EXPECT_EQ(out.last(), "a line of no kind");
    // Counts every call, listed or not: 3,000,000 + 250 + 1 + 1.
    EXPECT_EQ(lines.added(), 3000252);
}

TEST(RefusalLines, NoInputGrowsTheTextPastItsBound) {
    // Many kinds of long lines, each quoting a long piece of input, in
    // characters that take three bytes each.
    RefusalLines lines;
    const QString wide(100000, QChar(0x4E2D));
    for (int kind = 0; kind < 2000; ++kind) {
        for (int i = 0; i < 150; ++i) {
            // The kind's own text is long and different for each kind, so the summaries have to
            // fit the bound as well as the lines.
            lines.add(QStringLiteral("%1 %2 %3").arg(kind).arg(i).arg(quotedInput(wide)),
                      QStringLiteral(" more of kind %1 ").arg(kind) + quotedInput(wide));
        }
    }
    // Added unquoted, this line alone takes 300,000 bytes, well over the 65,536 allowed.
    lines.add(wide);
    const QStringList out = lines.lines();
    EXPECT_LE(utf8Size(out), 64 * 1024);
    EXPECT_TRUE(out.last().endsWith(QStringLiteral(" more lines not listed"))) << out.last().toStdString();

    QStringList given;
    for (int i = 0; i < 20000; ++i) {
        given.append(QStringLiteral("line %1 ").arg(i) + wide.left(500));
    }
    given.append(wide);
    EXPECT_LE(utf8Size(boundedRefusalLines(given)), 64 * 1024);
}

TEST(RefusalLines, ShortListsComeBackAsGiven) {
    const QStringList given = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    EXPECT_EQ(boundedRefusalLines(given), given);
    // The repeated line stays where it first stood and takes the count.
    EXPECT_EQ(boundedRefusalLines({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a")}),
              QStringList({QStringLiteral("a (2 times)"), QStringLiteral("b")}));

    RefusalLines inner(QStringLiteral(" more inner lines"));
    for (int i = 0; i < 102; ++i) {
        inner.add(QStringLiteral("inner %1").arg(i));
    }
    // Repeats a listed line, so its count rises while the remainder stays at 102 - 100 = 2.
    inner.add(QStringLiteral("inner 0"));
    RefusalLines outer;
    outer.add(QStringLiteral("first"));
    // The inner collection brings its counts and its remainder along, not just its text.
    outer.add(inner);
    const QStringList out = outer.lines();
    ASSERT_EQ(out.size(), 1 + refusal::kListedPerKind + 1);
    EXPECT_EQ(out[1], "inner 0 (2 times)");
    EXPECT_EQ(out.last(), "2 more inner lines");
}

}  // namespace
}  // namespace tressel

namespace tressel {
namespace {

TEST(RefusalLines, SizesAndCountsReadAsPeopleSayThem) {
    // A trailing ".0" is dropped, and one byte under 1 GiB reads as "1 GiB", not "1024 MiB".
    const std::pair<qint64, const char*> sizes[] = {
        {0, "0 bytes"},          {1, "1 byte"},                {1023, "1023 bytes"},   {1024, "1 KiB"},
        {1536, "1.5 KiB"},       {64LL << 20, "64 MiB"},       {(64LL << 20) - 1, "64 MiB"},
        {(1LL << 30) - 1, "1 GiB"}, {3LL << 29, "1.5 GiB"},     {768LL << 20, "768 MiB"},
    };
    for (const auto& [bytes, text] : sizes)
        EXPECT_EQ(readableSize(bytes), QString::fromUtf8(text)) << bytes;
    // Below a million the count is exact, with separators; from there it is rounded to a tenth, so
    // 4,194,304 gives 4.2 million.
    const std::pair<qint64, const char*> counts[] = {
        {0, "0"},
        {950, "950"},
        {12000, "12,000"},
        {999999, "999,999"},
        {1'000'000, "1 million"},
        {4'194'304, "4.2 million"},
        {16'777'216, "16.8 million"},
        {1'500'000'000, "1.5 billion"},
    };
    for (const auto& [count, text] : counts)
        EXPECT_EQ(readableCount(count), QString::fromUtf8(text)) << count;
    EXPECT_EQ(readableCount(4'194'304, QStringLiteral("references")), "4.2 million references");
}

// One wording wherever a size is shown (file details and questions too):
// half a tenth rounds up, a size that rounds to 1024 of a unit reads as one
// of the next, and sizes past a tebibyte keep their unit.
TEST(RefusalLines, SizesReadOneWayWhereverTheyAreShown) {
    // 1075 and 1076 sit on either side of 1.05 KiB (1075.2 bytes), where the rounding turns from 1
    // to 1.1; 1280 is exactly 1.25 KiB and goes up to 1.3.
    const std::pair<qint64, const char*> cases[] = {
        {11, "11 bytes"},
        {1280, "1.3 KiB"},
        {1331, "1.3 KiB"},
        {1075, "1 KiB"},
        {1076, "1.1 KiB"},
        {1048575, "1 MiB"},
        {(3LL << 20) / 2, "1.5 MiB"},
        {100LL << 20, "100 MiB"},
        {400LL << 20, "400 MiB"},
        {(1LL << 30) + 1, "1 GiB"},
        {4LL << 30, "4 GiB"},
        {5497558138880LL, "5 TiB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(readableSize(bytes), QString::fromUtf8(text)) << bytes;
    }
}

}  // namespace
}  // namespace tressel
