/*
 * Checks how a refusal is turned into text: the plain form with indented details, and the bulleted
 * description in which several unsupported-part lines are folded into one. The folding depends on
 * recognising those lines by their exact wording, so the builder, the reader and the hint text are
 * tested against each other.
 */
#include "excel/xlsx_duzi_exception.h"

#include <gtest/gtest.h>

namespace tressel {
namespace {

TEST(XlsxDuziException, TextFormsWithAndWithoutDetails) {
    const XlsxDuziException bare(xlsx::unsupportedFeature, QStringLiteral("Nothing here"));
    EXPECT_EQ(bare.toString(), QStringLiteral("Nothing here"));
    EXPECT_EQ(describeXlsxBlocker(bare), QStringLiteral("Nothing here"));

    // Details show up in toString, one indented line each, whereas what() carries the message
    // alone.
    const XlsxDuziException two(xlsx::unsupportedFeature, QStringLiteral("Two"), {"a", "b"});
    EXPECT_EQ(two.toString(), QStringLiteral("Two\n  - a\n  - b"));
    EXPECT_EQ(QString::fromUtf8(two.what()), QStringLiteral("Two"));
}

TEST(XlsxDuziException, UnsupportedPartHintIsTheReviewedText) {
    // Pins the length in UTF-16 units, so even a one-character edit that adds or drops text fails
    // here.
    EXPECT_EQ(xlsx::unsupportedPartHint.size(), 145);
    EXPECT_TRUE(xlsx::unsupportedPartHint.startsWith(QStringLiteral("(charts, pivots")));
}

TEST(XlsxDuziException, DescribeFoldsUnsupportedPartsAtTheFirstPlace) {
    // The two part lines sit at positions 2 and 4 with B between them. They merge at position 2,
    // the hint is written once after both names, and B moves up behind them.
    const XlsxDuziException error(
        xlsx::unsupportedFeature, xlsx::featuresUnsupported,
        {"A", xlsxUnsupportedPartLine("xl/charts/chart1.xml"), "B", xlsxUnsupportedPartLine("xl/drawings/drawing1.xml")});
    EXPECT_EQ(describeXlsxBlocker(error),
              xlsx::featuresUnsupported + ":\n\u2022 A\n\u2022 unsupported parts: xl/charts/chart1.xml, "
                                          "xl/drawings/drawing1.xml " +
                  xlsx::unsupportedPartHint + "\n\u2022 B");

    // A lone part line is left in its singular wording; folding starts at two.
    const QStringList single = summarizeXlsxOffenders({xlsxUnsupportedPartLine("xl/a.xml"), "x"});
    EXPECT_EQ(single, QStringList({xlsxUnsupportedPartLine("xl/a.xml"), "x"}));
    // Names are not de-duplicated.
    EXPECT_EQ(summarizeXlsxOffenders({xlsxUnsupportedPartLine("p"), xlsxUnsupportedPartLine("p")}),
              QStringList({"unsupported parts: p, p " + xlsx::unsupportedPartHint}));
}

TEST(XlsxDuziException, UnsupportedPartOfReadsOnlyTheExactForm) {
    struct Case {
        QString line;
        std::optional<QString> part;
    };
    // An empty part name is still a match and gives an engaged optional holding an empty string,
    // unlike nullopt for no match. The two lines that join the hint directly to the prefix or to
    // "x" lack the separating space and must not match.
    const Case cases[] = {
        {xlsxUnsupportedPartLine("xl/charts/chart1.xml"), QStringLiteral("xl/charts/chart1.xml")},
        {xlsxUnsupportedPartLine(""), QString()},
        {xlsxUnsupportedPartLine("a b"), QStringLiteral("a b")},
        {"unsupported part: xl/x.xml (something else)", std::nullopt},
        {"unsupported part: " + xlsx::unsupportedPartHint, std::nullopt},
        {"unsupported part: x" + xlsx::unsupportedPartHint, std::nullopt},
        {"unsupported archive entry: xl/", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xlsxUnsupportedPartOf(c.line), c.part) << c.line.toStdString();
    }
    // Sharing the prefix is not enough: with another ending the line passes through unchanged.
    const QString otherEnding = QStringLiteral("unsupported part: xl/x.xml (something else)");
    EXPECT_EQ(summarizeXlsxOffenders({otherEnding}), QStringList({otherEnding}));
}

}  // namespace
}  // namespace tressel
