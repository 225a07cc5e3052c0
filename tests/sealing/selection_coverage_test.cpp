// The one way every engine names what a selection leaves readable and what
// an open left out.
#include "sealing/selection_coverage.h"

#include <gtest/gtest.h>

namespace tressel {
namespace selection_coverage_tests {
namespace {

// Builds up counts kind by kind and checks the one sentence made from them, including the
// agreement of noun and verb.
TEST(UncoveredItems, OneLineNamesEachKindInTheOrderMet) {
    const QString where = QStringLiteral("inside the selected passages");
    UncoveredItems none;
    EXPECT_TRUE(none.isEmpty());
    // With nothing left uncovered the line is empty, not a sentence about zero items.
    EXPECT_EQ(none.line(where), QString());

    UncoveredItems one;
    one.add("picture", "pictures");
    one.add("footnote", "footnotes", 0);  // nothing of a kind adds nothing
    EXPECT_EQ(one.line(where), "1 picture inside the selected passages stays visible to every reader");

    UncoveredItems many;
    many.add("picture", "pictures");
    many.add("footnote", "footnotes");
    // Two kinds take the plural verb, although each is counted once.
    EXPECT_EQ(many.line(where), "1 picture and 1 footnote inside the selected passages stay visible to every reader");
    many.add("text box", "text boxes", 2);
    // A kind met again adds to its first entry: 1 + 2 gives 3 pictures, and they keep their place
    // at the front.
    many.add("picture", "pictures", 2);
    EXPECT_EQ(many.countOf("picture"), 3);
    EXPECT_EQ(many.line(where),
              "3 pictures, 1 footnote and 2 text boxes inside the selected passages stay visible to every reader");
}

TEST(WithheldParts, TheSentenceSaysWhichAndStaysShort) {
    // The pages 1, 3, 5 up to 1999 are 1000 pages without neighbours, so no ranges form. Six are
    // named and 1000 - 6 = 994 are counted.
    QList<int> everyOther;
    for (int page = 1; page <= 2000; page += 2) {
        everyOther.append(page);
    }
    // 1999 pages, yet they need no more than two ranges, 1 to 999 and 1001 to 2000, so none has to
    // be counted.
    QList<int> allButOne;
    for (int page = 1; page <= 2000; ++page) {
        if (page != 1000) {
            allButOne.append(page);
        }
    }
    // Far longer than a sentence may carry. The expected text keeps 40 characters of it and an
    // ellipsis.
    const QString longName(5000, QLatin1Char('x'));
    // The parts are given as singular, plural, page numbers, names and a bare count. Numbers are
    // sorted and duplicates dropped, so {4, 2} reads "2 and 4" and {5, 5} is one page. Of six
    // names four are quoted and two counted, and a bare count joins the names as "2 more columns".
    const struct {
        const char* name;
        WithheldParts parts;
        QString sentence;
    } cases[] = {
        {"nothing", {"page", "pages", {}, {}, 0}, {}},
        {"one page", {"page", "pages", {3}, {}, 0}, "Page 3 was withheld: no key for it."},
        {"two pages", {"page", "pages", {4, 2}, {}, 0}, "Pages 2 and 4 were withheld: no key for them."},
        {"runs become ranges", {"slide", "slides", {1, 2, 3, 7, 9, 10}, {}, 0},
         QString::fromUtf8("Slides 1\u20133, 7 and 9\u201310 were withheld: no key for them.")},
        {"a page given twice counts once", {"page", "pages", {5, 5}, {}, 0}, "Page 5 was withheld: no key for it."},
        {"a thousand pages apart", {"page", "pages", everyOther, {}, 0},
         "Pages 1, 3, 5, 7, 9, 11 and 994 more pages were withheld: no key for them."},
        {"all but one in two ranges", {"page", "pages", allButOne, {}, 0},
         QString::fromUtf8("Pages 1\u2013999 and 1001\u20132000 were withheld: no key for them.")},
        {"one column", {"column", "columns", {}, {"Salary"}, 0},
         QString::fromUtf8("Column \u201cSalary\u201d was withheld: no key for it.")},
        {"names past four are counted", {"field", "fields", {}, {"a", "b", "c", "d", "e", "f"}, 0},
         QString::fromUtf8("Fields \u201ca\u201d, \u201cb\u201d, \u201cc\u201d, \u201cd\u201d and 2 more fields were "
                           "withheld: no key for them.")},
        {"a long name with a line break is cut", {"column", "columns", {}, {"two\nlines", longName}, 0},
         QString::fromUtf8("Columns \u201ctwo lines\u201d and \u201c") + QString(40, QLatin1Char('x')) +
             QString::fromUtf8("\u2026\u201d were withheld: no key for them.")},
        {"values told by their count", {"field value", "field values", {}, {}, 2},
         "2 field values were withheld: no key for them."},
        {"one value", {"field value", "field values", {}, {}, 1}, "1 field value was withheld: no key for it."},
        {"named and counted together", {"column", "columns", {}, {"Salary"}, 2},
         QString::fromUtf8("Columns \u201cSalary\u201d and 2 more columns were withheld: no key for them.")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.parts.sentence(), c.sentence) << c.name;
        // The length stays bounded whatever the input, here even for a thousand separate pages and
        // a name of 5000 characters.
        EXPECT_LT(c.parts.sentence().size(), 400) << c.name;
    }
}

}  // namespace
}  // namespace selection_coverage_tests
}  // namespace tressel
