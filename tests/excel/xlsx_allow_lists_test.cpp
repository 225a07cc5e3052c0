/*
 * Pins the xlsx allow lists at their known sizes and roots, then checks which strings the value
 * shapes accept. Shapes flagged handWritten are run beside xlsxShapeMatchesByPattern on fixed edge
 * cases and seeded random strings, and the two must give the same verdict. A table of named shapes
 * then states expected verdicts outright, which catches a matcher and a pattern that are wrong in
 * the same way.
 */
#include "excel/xlsx_allow_lists.h"

#include <QRandomGenerator>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace tressel {
namespace {

TEST(XlsxAllowLists, CensusOfElementsAndShapes) {
    EXPECT_EQ(xlsxWorksheetAllowList().elements.size(), 44u);
    EXPECT_EQ(xlsxSharedStringsAllowList().elements.size(), 22u);
    EXPECT_EQ(xlsxStylesAllowList().elements.size(), 50u);
    EXPECT_EQ(xlsxCorePropertiesAllowList().elements.size(), 12u);
    EXPECT_EQ(xlsxAppPropertiesAllowList().elements.size(), 19u);
    EXPECT_EQ(xlsxValueShapes().size(), 38u);
    EXPECT_EQ(xlsxWorksheetAllowList().root, "worksheet");
    EXPECT_EQ(xlsxStylesAllowList().root, "styleSheet");
}

TEST(XlsxAllowLists, SharedStringItemsCarryTheWorksheetsRunAttributes) {
    const XlsxAllowList& list = xlsxSharedStringsAllowList();
    // find gives an index, or -1 for an element not listed, as the row check below shows; the cast
    // to size_t presumes that sz is listed.
    const XlsxElementRule& sz = list.elements[size_t(list.find("sz"))];
    ASSERT_NE(sz.attributeShape("val"), nullptr);
    EXPECT_EQ(sz.attributeShape("val")->label, QStringLiteral("Decimal"));
    EXPECT_NE(list.elements[size_t(list.find("sst"))].attributeShape("uniqueCount"), nullptr);
    EXPECT_EQ(list.find("row"), -1);
}

// A value built from the characters the shapes are about, so that both
// matches and near misses come up often.
QString randomValue(QRandomGenerator& random) {
    // Line ends matter because a regular expression's $ can also match before a final newline. The
    // two non-ASCII characters take several bytes in the UTF-8 the matcher reads, but one unit in
    // the QString.
    static const QString alphabet = QStringLiteral("0123456789ABZaez:.-+Ee \n\r\u00e9\u2028trufalsinlStr");
    // Lengths run from 0 to 7, so longer limits are tested only by the fixed strings.
    const int length = int(random.bounded(8));
    QString value;
    for (int i = 0; i < length; ++i) {
        value += alphabet.at(int(random.bounded(alphabet.size())));
    }
    return value;
}

TEST(XlsxAllowLists, HandWrittenMatchersAgreeWithTheirPatterns) {
    // The constant seed repeats the same values on each run, so a failure can be reproduced.
    QRandomGenerator random(20261214);
    const QStringList fixed = {"",        "0",     "01",    "-1.5e+3", "1.",     "1e",    "A1",    "XFD1048576",
                               "ABCD1",   "A1:B2", "A1:",   "1:5",     ":5",     "true",  "TRUE",  "inlineStr",
                               "s\n",     "1\n",   "A1\n",  "n",       "str",    "1.0E5", "-",     "--1",
                               QString(31, 'x'),   QString(32, 'x'),   QString(255, 'y'),  QString(256, 'y'),
                               "a\u2028b", "\u00e9t\u00e9", "line\r"};
    int handWritten = 0;
    for (const XlsxValueShape& shape : xlsxValueShapes()) {
        if (!shape.handWritten) {
            continue;
        }
        ++handWritten;
        QStringList values = fixed;
        for (int i = 0; i < 20000; ++i) {
            values.append(randomValue(random));
        }
        for (const QString& value : values) {
            // Named so that the bytes outlive the string_view made from them.
            const QByteArray utf8 = value.toUtf8();
            ASSERT_EQ(shape.matches(std::string_view(utf8.constData(), size_t(utf8.size()))),
                      xlsxShapeMatchesByPattern(shape, value))
                << shape.label.toStdString() << " on \"" << value.toStdString() << "\"";
        }
    }
    // Without this count the loop would pass silently if shapes lost their handWritten flag.
    EXPECT_EQ(handWritten, 9);
}

TEST(XlsxAllowLists, ShapesMatchTheWholeValueOnly) {
    struct Case {
        const char* shape;
        const char* value;
        bool matches;
    };
    // The near misses differ by one step: 400 against 401, one space against two, a trailing
    // newline.
    const Case cases[] = {
        {"Zoom", "0", true},          {"ZoomCurrent", "0", false},   {"ZoomCurrent", "5", false},
        {"ZoomCurrent", "10", true},  {"ZoomCurrent", "400", true},  {"ZoomCurrent", "401", false},
        {"BuiltinStyleName", "Heading 5", false}, {"BuiltinStyleName", "80% - Accent1", false},
        {"BuiltinStyleName", "Comma [0]", true},  {"BuiltinStyleName", "RowLevel_7", true},
        {"TableStyleName", "TableStyleMedium9", true}, {"Ignorable", "x14ac xr xr2 xr3", true},
        {"Ignorable", "x14ac  xr", false}, {"Guid", "{00000000-0000-0000-0000-000000000000}", true},
        {"CellType", "x", false},     {"RelId", "rId1\n", false},   {"AsciiSheetName", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xlsxValueShape(c.shape).matches(c.value), c.matches) << c.shape << " " << c.value;
    }
}

}  // namespace
}  // namespace tressel
