// Crafted workbooks whose refusal would grow with the input: each is built
// here, small on disk and large once read, and must be refused with a text of
// bounded size that names its cause once with its count.

#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_layered_baker.h"
#include "excel/xlsx_refusal_matchers.h"
#include "excel/xlsx_test_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace tressel {
namespace {

using test::xlsxRefusalOf;

constexpr qsizetype kMaxRefusalBytes = 64 * 1024;

// The rows of one sheet, each written by `cells(row)`.
QString rows(int from, int to, const std::function<QString(int)>& cells) {
    QString text;
    for (int r = from; r <= to; ++r) {
        text += QStringLiteral("<row r=\"%1\">").arg(r) + cells(r) + QStringLiteral("</row>");
    }
    return text;
}

// One row holding `count` cells with an attribute no cell may carry.
QByteArray unknownAttributeOnEveryCell(int count) {
    QString cells;
    cells.reserve(count * 12);
    for (int i = 0; i < count; ++i) {
        cells += QStringLiteral("<c zz=\"1\"/>");
    }
    return test::oneSheetWorkbook(QStringLiteral("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"2\">") + cells +
                                  QStringLiteral("</row>"));
}

// Rows as LibreOffice writes them: every formula carries aca="false".
QByteArray libreOfficeFormulas(int count) {
    return test::oneSheetWorkbook(rows(1, count, [](int r) {
        return QStringLiteral("<c r=\"A%1\" s=\"0\" t=\"n\"><v>%1</v></c><c r=\"B%1\" s=\"0\" t=\"n\"><f aca=\"false\">"
                              "A%1*2</f><v>%2</v></c>")
            .arg(r)
            .arg(2 * r);
    }));
}

// A shared formula whose master (at B1) reads A1 and holds a long literal,
// with followers in column A that shift that reference off the grid (each
// is named twice: as a follower and as a cell of the master's span).
QByteArray followersOffTheGrid(int literal, int followers, const QString& sheetName = QStringLiteral("Sheet1")) {
    const QString master = QStringLiteral("<c r=\"B1\"><f t=\"shared\" si=\"0\" ref=\"A1:B%1\">A1&amp;\"%2\"</f></c>")
                               .arg(followers + 1)
                               .arg(QString(literal, QLatin1Char('x')));
    return test::oneSheetWorkbook(
        QStringLiteral("<row r=\"1\"><c r=\"A1\"><v>1</v></c>") + master + QStringLiteral("</row>") +
            rows(2, followers + 1, [](int r) { return QStringLiteral("<c r=\"A%1\"><f t=\"shared\" si=\"0\"/></c>").arg(r); }),
        sheetName);
}

// Followers of a master that reads two protected columns: every one of them
// is a cell depending on two fields, quoting its master's long formula.
QByteArray conflictingFollowers(int literal, int followers) {
    const QString master = QStringLiteral("<c r=\"C2\"><f t=\"shared\" si=\"0\" ref=\"C2:C%1\">A2&amp;B2&amp;\"%2\"</f></c>")
                               .arg(followers + 2)
                               .arg(QString(literal, QLatin1Char('x')));
    return test::oneSheetWorkbook(
        QStringLiteral("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a</t></is></c><c r=\"B1\" t=\"inlineStr\"><is>"
                       "<t>b</t></is></c></row>") +
        rows(2, followers + 2, [&](int r) {
            return QStringLiteral("<c r=\"A%1\"><v>1</v></c><c r=\"B%1\"><v>2</v></c>").arg(r) +
                   (r == 2 ? master : QStringLiteral("<c r=\"C%1\"><f t=\"shared\" si=\"0\"/></c>").arg(r));
        }));
}

TEST(XlsxHostile, RefusalsStayBoundedAndCountWhatRepeats) {
    struct Case {
        const char* what;
        std::function<QByteArray()> workbook;
        QStringList fields;
        QString code;
        // Lines the refusal must hold as they are (causes named once with
        // their count); and text every other line must leave out.
        QStringList lines;
        QString absent;
    };
    const QString longName(100000, QLatin1Char('N'));
    const QString cutName = QString(199, QLatin1Char('N')) + QStringLiteral("\u2026");
    const Case cases[] = {
        {"an unknown attribute on 200,000 cells", [] { return unknownAttributeOnEveryCell(200000); },
         {"Sheet1!A"}, xlsx::unsupportedFeature,
         {"unsupported attribute zz on <c>, in sheet \"Sheet1\" (200000 times)"}, {}},
        {"LibreOffice's aca on 20,000 formulas", [] { return libreOfficeFormulas(20000); }, {"Sheet1!A"},
         xlsx::unsupportedFeature, {"unsupported attribute aca on <f>, in sheet \"Sheet1\" (20000 times)"}, {}},
        {"a master's 200,000-character literal quoted by 150 followers", [] { return followersOffTheGrid(200000, 150); },
         {"Sheet1!A"}, xlsx::unsupportedFeature, {}, QString(201, QLatin1Char('x'))},
        {"a 100,000-character sheet name quoted by 150 followers",
         [&] { return followersOffTheGrid(10, 150, longName); }, {longName + "!A"}, xlsx::unsupportedFeature,
         {QStringLiteral("sheet \"%1\" cell A2 continues the formula at B1 (=A1&\"xxxxxxxxxx\"), which shifts a "
                         "reference off the worksheet grid (2 times)")
              .arg(cutName)},
         QString(201, QLatin1Char('N'))},
        {"500 followers of a 100,000-character master on two fields", [] { return conflictingFollowers(100000, 500); },
         {"Sheet1!A", "Sheet1!B"}, xlsx::multiFieldFormula, {}, QString(201, QLatin1Char('x'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray bytes = c.workbook();
        const XlsxDuziException error =
            xlsxRefusalOf([&] { (void)XlsxLayeredBaker::analyze(bytes, c.fields); });
        EXPECT_EQ(error.code(), c.code);
        const QByteArray text = error.toString().toUtf8();
        EXPECT_LE(text.size(), kMaxRefusalBytes);
        EXPECT_LE(describeXlsxBlocker(error).toUtf8().size(), kMaxRefusalBytes);
        for (const QString& line : c.lines) {
            EXPECT_EQ(error.details().count(line), 1) << line.left(300).toStdString() << "\n"
                                                      << text.left(2000).toStdString();
        }
        if (!c.absent.isEmpty()) {
            EXPECT_FALSE(error.toString().contains(c.absent));
        }
        // What is not listed is counted.
        if (c.lines.isEmpty()) {
            EXPECT_TRUE(error.details().last().contains(QStringLiteral(" more "))) << error.details().last().left(300).toStdString();
        }
    }
}

}  // namespace
}  // namespace tressel
