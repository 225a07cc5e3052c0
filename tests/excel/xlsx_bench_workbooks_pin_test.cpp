// What the engine says about the benchmark workbooks (smaller, same shapes:
// a value column, a chain as deep as the sheet, a share of the column's
// total), pinned as it stood before the speed work: the tainted cells with
// their reasons and labels, the kept header formulas, every refusal line, the
// redacted package and what an unbake writes. Each case is rendered as text;
// the pin is its line count, a few lines as written and the SHA-256 of the
// whole text, so any change of wording, order or bytes shows.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>

#include "excel/xlsx_decrypter.h"
#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_layered_baker.h"
#include "excel/xlsx_test_support.h"
#include "office/zip_archive_reader.h"
#include "sealing/decrypter.h"
#include "sealing/zip_extraction.h"
#include "support/key_sets.h"

namespace tressel {
namespace xlsx_bench_workbooks_pin_tests {
namespace {

using test::keySetFor;
using test::testKey;

// The data rows are 2 to 241, below the header. The line counts pinned below follow from this
// number and the hashes from the rows it makes, so changing it means pinning the cases anew.
constexpr int kRows = 240;

// The text goes into the XML as given, so a caller must pass it already escaped. Both arguments
// are filled in by one call, which keeps a percent sign and digit in the text from being taken for
// a placeholder.
QString inlineCell(const QString& at, const QString& text) {
    return QStringLiteral("<c r=\"%1\" t=\"inlineStr\"><is><t>%2</t></is></c>").arg(at, text);
}
QString numberCell(const QString& at, int value) {
    return QStringLiteral("<c r=\"%1\" t=\"n\"><v>%2</v></c>").arg(at).arg(value);
}
// `extra` lands straight after the closing quote of the address, so an attribute passed in it must
// bring its own leading space. The value element is left empty: these cells carry no cached
// result.
QString formulaCell(const QString& at, const QString& formula, const QString& extra = {}) {
    return QStringLiteral("<c r=\"%1\"%3><f>%2</f><v></v></c>").arg(at, formula, extra);
}

// The sheet "Data" as the bench's generator writes it: header labels in row
// 1, then A values, B2 = `firstB` and Bk = B(k-1)+Ck, C constants,
// D = Ak/SUM(A:A). `extra(k)` adds cells at the end of row k.
struct Shape {
    // Controls columns B and C together, since the running total in B reads the steps in C. Column
    // D hangs on `share` alone, and the header row names all four columns whichever are filled.
    bool chain = true;
    bool share = true;
    // The default is what ties the chain to column A: B2 reads A2, and each later B cell reads the
    // one above it, so a taint of A reaches B241.
    QString firstB = QStringLiteral("A2");
    bool headerFormulas = false;  // B1 a formula over constants, D1 one over A2
    // Called once for each data row with the row's number. It may return an empty string for a row
    // that needs nothing more, and may be left unset.
    std::function<QString(int)> extra;
};

// Row 3, for example, holds A3 = 9, B3 = B2+C3, C3 = 3 and D3 = A3/SUM(A:A). Cells are appended in
// column order, with those of `extra` last, so `extra` should start at column E to keep the order.
QByteArray benchWorkbook(const Shape& shape) {
    QString rows = QStringLiteral("<row r=\"1\">") + inlineCell("A1", "Amount");
    if (shape.headerFormulas) {
        // The formula joins two constants and reads no cell, so no selected column can taint it.
        // Its cached value equals the plain label used otherwise, which keeps the label of column
        // B the same in both forms.
        rows += QStringLiteral("<c r=\"B1\" t=\"str\"><f>\"Run\"&amp;\"ning\"</f><v>Running</v></c>");
    } else {
        rows += inlineCell("B1", "Running");
    }
    rows += inlineCell("C1", "Step");
    if (shape.headerFormulas) {
        // This header does depend on column A. The cached 6 is the value of A2, 2 * 3, and it
        // shows up as the header label of D1 in the pinned analysis.
        rows += QStringLiteral("<c r=\"D1\"><f>A2</f><v>6</v></c>");
    } else {
        rows += inlineCell("D1", "Share");
    }
    rows += QStringLiteral("</row>");
    for (int k = 2; k < kRows + 2; ++k) {
        const QString n = QString::number(k);
        rows += QStringLiteral("<row r=\"%1\">").arg(k) + numberCell("A" + n, k * 3);
        if (shape.chain) {
            // The first data row has no running total above it to add to, so it takes `firstB` in
            // place of the general formula; B1 is a header.
            rows += formulaCell("B" + n, k == 2 ? shape.firstB : QStringLiteral("B%1+C%2").arg(k - 1).arg(k));
            rows += numberCell("C" + n, k % 7);
        }
        if (shape.share) {
            // The whole-column range takes in each A cell and the header, so a D cell depends on
            // column A twice, by its own row and by the sum.
            rows += formulaCell("D" + n, QStringLiteral("A%1/SUM(A:A)").arg(k));
        }
        if (shape.extra) {
            rows += shape.extra(k);
        }
        rows += QStringLiteral("</row>");
    }
    return test::oneSheetWorkbook(rows, QStringLiteral("Data"));
}

// The digest is in lowercase hex, and the pins are compared as text, so they must be lowercase
// too.
QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The entries of a zip archive in order, each its name and its bytes, a
// workbook inside read the same way: what an archive holds without the
// times the writer stamps on it.
QByteArray zipContent(const QByteArray& archive) {
    QByteArray content;
    ZipArchiveReader reader(archive, ZipReadLimits{});
    for (size_t i = 0; i < reader.entries().size(); ++i) {
        const QString& name = reader.entries()[i].storedName;
        const QByteArray bytes = reader.read(i);
        // Names are hashed along with the bytes, so a renamed or reordered entry changes the
        // result even when the contents stay the same.
        content += name.toUtf8() + '\n';
        // A nested workbook is opened as well, because its raw bytes would carry the times of its
        // own entries into the hash.
        content += name.endsWith(QLatin1String(".xlsx")) ? zipContent(bytes) : bytes;
        content += '\n';
    }
    return content;
}

// Renders a refusal in two views: the code, message and details held by the exception, then the
// text that describeXlsxBlocker makes of them. The prefixes tell the views apart, so a change in
// one alone can be seen in the text.
QStringList refusalLines(const XlsxDuziException& error) {
    QStringList lines = {QStringLiteral("refused %1: %2").arg(error.code(), error.message())};
    for (const QString& detail : error.details()) {
        lines.append(QStringLiteral("- ") + detail);
    }
    for (const QString& line : describeXlsxBlocker(error).split(QLatin1Char('\n'))) {
        lines.append(QStringLiteral("shown: ") + line);
    }
    return lines;
}

// The analysis as the audit dialog and the manifest see it, or the refusal.
QStringList analysisLines(const QByteArray& bytes, const QStringList& fields) {
    QStringList lines;
    try {
        const XlsxDuziAnalysis analysis = XlsxLayeredBaker::analyze(bytes, fields);
        // Tainted cells are listed here in full and again below sheet by sheet, since the result
        // offers both views and they must stay in step. One tainted cell therefore gives two
        // lines: 240 B cells and 240 D cells make 960 in the combined case.
        for (const TaintedCell& cell : analysis.taint.taintedCells()) {
            lines.append(QStringLiteral("tainted %1!%2 %3 | %4 | %5")
                             .arg(cell.sheet, cell.cell, cell.field, cell.reason,
                                  cell.headerLabel ? *cell.headerLabel : QStringLiteral("(no label)")));
        }
        for (const XlsxSheet& sheet : analysis.workbook.sheets()) {
            // The pair bounds a half-open range: `last` is one past the final cell, and a sheet
            // without tainted cells has both ends equal.
            const auto [first, last] = analysis.taint.cellsOfSheet(sheet.index);
            for (const TaintResult::Cell* cell = first; cell != last; ++cell) {
                lines.append(QStringLiteral("by sheet %1!%2 %3")
                                 .arg(sheet.name, analysis.taint.address(*cell), analysis.taint.field(*cell)));
            }
        }
        // These are the header formulas the analysis kept. They are printed after both lists of
        // tainted cells, so a workbook with nothing tainted can still give lines.
        for (const auto& [sheet, addresses] : analysis.taint.clearedCandidates.entries) {
            for (const QString& address : addresses) {
                lines.append(QStringLiteral("kept header %1!%2").arg(sheet, address));
            }
        }
    } catch (const XlsxDuziException& error) {
        // Assigned, not appended: a refusal replaces whatever had been gathered, so the text is
        // either a full analysis or a refusal, never a mix.
        lines = refusalLines(error);
    }
    return lines;
}

// The count and the two outer lines give a readable hint when a case fails; only the hash covers
// the lines between them.
struct Pin {
    qsizetype lines;
    QString first;
    QString last;
    QString sha256;
};

void expectPinned(const char* name, const QStringList& lines, const Pin& pin) {
    const QString text = lines.join(QLatin1Char('\n'));
    // The checks are EXPECTs so that one failure reports all four differences together.
    EXPECT_EQ(lines.size(), pin.lines) << name;
    // value() gives a default string for an index out of range, so a case with no lines needs no
    // branch of its own, even where the last index comes out as -1.
    EXPECT_EQ(lines.value(0), pin.first) << name;
    EXPECT_EQ(lines.value(lines.size() - 1), pin.last) << name;
    // The hash is over the whole text, but a failure prints just the first 4000 characters, enough
    // to compare the wording without flooding the log.
    EXPECT_EQ(sha256(text.toUtf8()), pin.sha256) << name << "\n" << text.left(4000).toStdString();
}

TEST(XlsxBenchWorkbooksPin, AnalysisOfTheBenchShapes) {
    struct Case {
        const char* name;
        Shape shape;
        QStringList fields;
        Pin pin;
    };
    const Shape combined;
    Shape chain;
    // Without column D only the 240 B cells are tainted, so the count halves to 480 lines. The
    // share case below halves it the other way, leaving D and dropping B and C.
    chain.share = false;
    Shape share;
    share.chain = false;
    Shape plusOne;
    // This case has the same hash as the combined one: the analysis text names what a formula
    // references, not its arithmetic, so adding a constant to B2 must leave it untouched.
    plusOne.firstB = QStringLiteral("A2+1");
    Shape headers;
    headers.headerFormulas = true;
    // The counts follow from the formulas. Selecting C taints B3 to B241, 239 cells and 478 lines,
    // since B2 reads only A2. Selecting B taints nothing, as no other column reads it. With A and
    // C together those same 239 cells conflict: 100 are listed and 139 counted. With formula
    // headers, D1 joins the 480 tainted cells for 962 lines, and selecting A and B puts B2 to B241
    // in conflict, 100 listed and 140 counted.
    const Case cases[] = {
        {"combined",
         combined,
         {"Data!A"},
         {960, "tainted Data!B2 Data!A | formula references Data!A | Running", "by sheet Data!D241 Data!A",
          "f294cc2103168f14caa598b4a5d36d38f386edebad8dd645a8bb9dd6d482c573"}},
        {"chain",
         chain,
         {"Data!A"},
         {480, "tainted Data!B2 Data!A | formula references Data!A | Running", "by sheet Data!B241 Data!A",
          "37e6ff0c030a7363365d5ee3d5c6f55cd2768a2213545b2221932081eaa074ca"}},
        {"share",
         share,
         {"Data!A"},
         {480, "tainted Data!D2 Data!A | formula references Data!A | Share", "by sheet Data!D241 Data!A",
          "c262f24e8373cb5316f7d93a18b4532b4b3f7f302f007dcc834d915eeb5a8d25"}},
        {"combined, B2 = A2 + 1",
         plusOne,
         {"Data!A"},
         {960, "tainted Data!B2 Data!A | formula references Data!A | Running", "by sheet Data!D241 Data!A",
          "f294cc2103168f14caa598b4a5d36d38f386edebad8dd645a8bb9dd6d482c573"}},
        {"combined, the steps",
         combined,
         {"Data!C"},
         {478, "tainted Data!B3 Data!C | formula references Data!C | Running", "by sheet Data!B241 Data!C",
          "ce394bccda6e2d90463d464662f441bbb62f57836b1d7747119ed839b0341ee3"}},
        {"combined, the chain's own column",
         combined,
         {"Data!B"},
         {0, "", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}},
        {"combined, values and steps",
         combined,
         {"Data!A", "Data!C"},
         // The conflicting cells are listed a hundred times, the rest counted.
         {204, "refused xlsx_multi_field_formula: A formula depends on more than one protected field",
          QString::fromUtf8(u8"shown: • 139 more cells depend on more than one protected field"),
          "076eba38d1a7852e44f7b6bc70cb745e24c422db6c1eabed3919b82719152da1"}},
        {"combined, unknown fields",
         combined,
         {"Data!Z", "Other!A"},
         {6, "refused xlsx_unsupported_feature: Selected field not found in workbook",
          QString::fromUtf8(u8"shown: • no column \"Other!A\" in this workbook — columns are addressed as Sheet!Letter "
                            u8"(e.g. Products!C); if the file changed, re-select the columns and try again"),
          "20ffc513f52b8aee3bff895af797b081b370940cb234acbe494a5c59362e6d6e"}},
        {"header formulas",
         headers,
         {"Data!B", "Data!D"},
         {2, "kept header Data!B1", "kept header Data!D1",
          "d6ec3035d2ebbed2b388e91539cb097b26b3832c5db082078d01c0e1837eaa54"}},
        {"header formulas, values",
         headers,
         {"Data!A"},
         {962, "tainted Data!D1 Data!A | formula references Data!A | 6", "by sheet Data!D241 Data!A",
          "c84062f6813a47f41a4385203ce10dbc0defb9e6652e3359f1a27d4cbda56998"}},
        {"header formulas, values and the chain",
         headers,
         {"Data!A", "Data!B"},
         {204, "refused xlsx_multi_field_formula: A formula depends on more than one protected field",
          QString::fromUtf8(u8"shown: • 140 more cells depend on more than one protected field"),
          "3003d3cc75b995fbd351f96205ccda13cd95965ac55b98eefd196cab28ee0f76"}},
    };
    for (const Case& c : cases) {
        expectPinned(c.name, analysisLines(benchWorkbook(c.shape), c.fields), c.pin);
    }
}

TEST(XlsxBenchWorkbooksPin, RefusalsOfBrokenBenchShapes) {
    // Every 40th row carries what the preflight or the formula scan refuses.
    Shape preflight;
    preflight.extra = [](int k) -> QString {
        // The rows hit are 40, 80, 120, 160, 200 and 240, so a fault whose wording does not name
        // its row repeats six times.
        if (k % 40 != 0) return {};
        const QString n = QString::number(k);
        // Each cell breaks the expected form in its own way: an unknown attribute, children that
        // do not suit the type, doubled children, a style that is not a number, a comment, loose
        // text. The leading zero in the second G address makes it name the same cell as the first,
        // so G240 and G0240 collide.
        return QStringLiteral(
                   "<c r=\"E%1\" foo=\"1\"><v>1</v></c>"
                   "<c r=\"F%1\" t=\"n\"><v>1</v><is><t>x</t></is></c>"
                   "<c r=\"G%1\" t=\"inlineStr\"><v>1</v></c>"
                   "<c r=\"G0%1\"><v>2</v><v>3</v></c>"
                   "<c r=\"H%1\" s=\"x\"><f>A1</f><f>A2</f><is><t>y</t></is></c>"
                   "<!-- note %1 --><c r=\"I%1\"><v> </v>text</c>")
            .arg(n);
    };
    Shape scan;
    scan.extra = [](int k) -> QString {
        if (k % 40 != 0) return {};
        const QString n = QString::number(k);
        return formulaCell("E" + n, QStringLiteral("INDIRECT(A%1)").arg(k)) +
               formulaCell("F" + n, QStringLiteral("Sheet2!A1+Names")) +
               formulaCell("G" + n, QString(), QStringLiteral(" ")) +
               QStringLiteral("<c r=\"H%1\"><f t=\"shared\" si=\"%1\"/><v></v></c>").arg(n) +
               QStringLiteral("<c r=\"I%1\"><f t=\"shared\" si=\"%2\" ref=\"I%1:I1\">A1</f><v></v></c>")
                   .arg(n, QString::number(k + 100000)) +
               QStringLiteral("<c r=\"J%1\"><f t=\"array\" ref=\"J%1:K%2\">A%1</f><v></v></c>")
                   .arg(n, QString::number(k + 1));
    };
    struct Case {
        const char* name;
        Shape shape;
        Pin pin;
    };
    const Case cases[] = {
        {"preflight",
         preflight,
         // Each repeated line is said once with its count ("… (6 times)").
         {106, "refused xlsx_unsupported_feature: This workbook contains features that cannot be safely redacted yet",
          QString::fromUtf8(u8"shown: • two cells share the address G240 (written \"G240\" and \"G0240\") in sheet "
                            u8"\"Data\"; the workbook is ambiguous"),
          "f98b5f879b0215619b2cc95dce109d9ffed43653332c1d22c8e92cd515a26922"}},
        {"formula scan",
         scan,
         {68,
          "refused xlsx_unsupported_feature: This workbook contains formulas that cannot be checked for dependencies "
          "on the columns you selected",
          QString::fromUtf8(u8"shown: • sheet \"Data\" cell I200 continues the formula at I240 (=A1), which shifts a "
                            u8"reference off the worksheet grid"),
          "4b4b77e4045c95c4c38ac5dee47a27df5f44cd16965b898e6d59c1b469e033b9"}},
    };
    for (const Case& c : cases) {
        // Only column A is selected, and the faulty cells sit in column E and beyond, so the usual
        // columns stay as the bench writes them.
        expectPinned(c.name, analysisLines(benchWorkbook(c.shape), {"Data!A"}), c.pin);
    }
}

// The redacted package, the fragments and the manifest, with a stand-in seal
// that writes the key before the bytes, so that the whole output is fixed
// (but for the times in the archives).
TEST(XlsxBenchWorkbooksPin, DuziOutputBytes) {
    // Nothing is encrypted, so the hash covers the plain contents, and a piece sealed under a
    // different key changes it as well.
    const auto seal = [](const QByteArray& bytes, const QString& key) { return key.toLatin1() + ':' + bytes; };
    struct Case {
        const char* name;
        Shape shape;
        QStringList fields;
        QString sha256;
    };
    Shape headers;
    headers.headerFormulas = true;
    const Case cases[] = {
        {"combined", Shape{}, {"Data!A"}, "2f732965612a37ca1c06811e3d3638e820847e14ed3a0f5a2a93f9e52d1da377"},
        {"combined, the steps",
         Shape{},
         {"Data!C"},
         "f8ab8abe7869562cb2b2e088d6930c541b6b358113df760b55ac07af267838ba"},
        {"header formulas",
         headers,
         {"Data!B", "Data!D"},
         "092b8b2a39a19e9fb4cfd353f21bde9aac540c2215207c1c855af2cf60ff5c74"},
    };
    for (const Case& c : cases) {
        const QByteArray bytes = benchWorkbook(c.shape);
        const QByteArray sealed =
            XlsxLayeredBaker(seal).duziLayeredXlsxNow("bench.xlsx", bytes, keySetFor(c.fields), c.fields);
        // The package as a whole is sealed under the key 'f', apart from the column keys. Its
        // prefix has to be checked and cut off before the rest can be read as a zip archive.
        const QByteArray outerKey = testKey('f').toLatin1() + ':';
        ASSERT_TRUE(sealed.startsWith(outerKey)) << c.name;
        const QByteArray content = zipContent(sealed.mid(outerKey.size()));
        EXPECT_EQ(sha256(content), c.sha256) << c.name;
    }
}

// The same for the shapes the bench shapes leave out: shared formulas
// filled down (each follower taking its master's references), the string
// table, dependents on another sheet, text the writer escapes and empty
// cells, each pinned as the seal wrote it before its records were packed
// smaller and its worksheets let go as they are written.
TEST(XlsxBenchWorkbooksPin, DuziOutputBytesOfOtherShapes) {
    const auto seal = [](const QByteArray& bytes, const QString& key) { return key.toLatin1() + ':' + bytes; };
    QString filled = QStringLiteral("<row r=\"1\">") + inlineCell("A1", "Amount") + inlineCell("B1", "Twice") +
                     inlineCell("C1", "Sum") + QStringLiteral("</row>");
    // Forty rows, 2 to 41, matching the spans the three master formulas declare; the two must
    // change together.
    for (int k = 2; k <= 41; ++k) {
        const QString n = QString::number(k);
        filled += QStringLiteral("<row r=\"%1\">").arg(k) + numberCell("A" + n, k);
        if (k == 2) {
            // Row 2 holds the masters, with the formula text and the span. The C formula mixes a
            // relative reference with an absolute one: filled down, D2 moves with the row while
            // $A$2 stays, so each C cell depends on A2.
            filled += QStringLiteral(
                "<c r=\"B2\"><f t=\"shared\" ref=\"B2:B41\" si=\"0\">A2*2</f><v>4</v></c>"
                "<c r=\"C2\" s=\"1\"><f t=\"shared\" ref=\"C2:C41\" si=\"1\">D2+$A$2</f><v>6</v></c>"
                "<c r=\"D2\"><f t=\"shared\" ref=\"D2:D41\" si=\"2\">E2*3</f><v>0</v></c>");
        } else {
            // Followers carry only the index of their formula. B3 thus stands for A3*2, C3 for
            // D3+$A$2 and D3 for E3*3, and the engine must work out those references itself to
            // find what they depend on.
            filled += QStringLiteral("<c r=\"B%1\"><f t=\"shared\" si=\"0\"/><v>0</v></c>"
                                     "<c r=\"C%1\" s=\"1\"><f t=\"shared\" si=\"1\"/><v>0</v></c>"
                                     "<c r=\"D%1\"><f t=\"shared\" si=\"2\"/><v>0</v></c>")
                          .arg(n);
        }
        filled += numberCell("E" + n, k % 5) + QStringLiteral("</row>");
    }
    const QByteArray sharedFormulas = test::oneSheetWorkbook(filled, QStringLiteral("Data"));

    QString strings;
    for (int k = 1; k <= 20; ++k) {
        // The numbers are positions in the string table below. Row 1 names item 1 in A and item 4
        // in B; over the rows A cycles through items 0 to 2 and B alternates between 3 and 4, so
        // the sealed and the kept column share no text.
        strings += QStringLiteral("<row r=\"%1\"><c r=\"A%1\" t=\"s\"><v>%2</v></c><c r=\"B%1\" t=\"s\"><v>%3</v></c>"
                                  "<c r=\"C%1\" t=\"str\"><f>A%1&amp;B%1</f><v>x</v></c></row>")
                       .arg(k)
                       .arg(k % 3)
                       .arg(3 + k % 2);
    }
    // The five items must stay in this order, as the cells name them by position. They include
    // kept outer spaces, a text split into two formatted runs and an escaped ampersand.
    const QByteArray sharedStrings =
        test::workbookBuilder({{"Data", strings}})
            .set("xl/sharedStrings.xml",
                 QByteArray("<sst xmlns=\"") + test::kSpreadsheetNs +
                     "\"><si><t>Name</t></si><si><t xml:space=\"preserve\"> Code </t></si><si><r><t>Se</t></r><r>"
                     "<rPr><b/></rPr><t>cret</t></r></si><si><t>kept</t></si><si><t>a &amp; b</t></si></sst>")
            .build();

    QString data = QStringLiteral("<row r=\"1\">") + inlineCell("A1", "Amount") + QStringLiteral("</row>");
    QString other;
    for (int k = 2; k <= 12; ++k) {
        const QString n = QString::number(k);
        data += QStringLiteral("<row r=\"%1\">").arg(k) + numberCell("A" + n, k) + QStringLiteral("</row>");
        // Columns A and D read the first sheet directly, B only through A on its own sheet. The
        // sum in D grows with the row, from A2:A2 to A2:A12. No formula reads column C.
        other += QStringLiteral("<row r=\"%1\">").arg(k) +
                 formulaCell("A" + n, QStringLiteral("'R&amp;D data'!A%1*2").arg(k)) +
                 formulaCell("B" + n, QStringLiteral("A%1+1").arg(k)) + numberCell("C" + n, k) +
                 formulaCell("D" + n, QStringLiteral("SUM('R&amp;D data'!A2:A%1)").arg(k)) +
                 QStringLiteral("</row>");
    }
    // The sheet name is escaped here because it goes into XML, while the selected field below uses
    // the plain form, R&D data. Its space and ampersand are also why the formulas put it in
    // quotes.
    const QByteArray acrossSheets = test::workbookBuilder({{"R&amp;D data", data}, {"Other", other}}).build();

    QString escaped = QStringLiteral("<row r=\"1\">") + inlineCell("A1", "A &lt;b&gt; &amp; \"c\"") +
                      inlineCell("B1", "it's &amp;") + QStringLiteral("</row>");
    for (int k = 2; k <= 10; ++k) {
        const QString n = QString::number(k);
        // Covers markup characters in a selected text, in a formula's string and in a cached
        // value, beside a kept text with outer spaces and a tab written as a character reference.
        // Column B reads A, so it is tainted; column C is not.
        escaped += QStringLiteral("<row r=\"%1\">").arg(k) +
                   inlineCell("A" + n, "x &lt; y &amp;&amp; \"z\" &gt; 'w'") +
                   QStringLiteral("<c r=\"B%1\" t=\"str\"><f>A%1&amp;\"&lt;&amp;&gt;\"</f><v>&lt;v&gt;</v></c>"
                                  "<c r=\"C%1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">  keep &#9; me </t>"
                                  "</is></c></row>")
                       .arg(n);
    }
    const QByteArray escapedText = test::oneSheetWorkbook(escaped, QStringLiteral("Data"));

    QString empty = QStringLiteral("<row r=\"1\">") + inlineCell("A1", "Amount") + inlineCell("B1", "Next") +
                    QStringLiteral("</row>");
    for (int k = 2; k <= 12; ++k) {
        const QString n = QString::number(k);
        empty += QStringLiteral("<row r=\"%1\" spans=\"1:3\">").arg(k);
        // Column A takes three forms in turn: row 2 has a number, row 3 a self-closed cell, row 4
        // an empty cell with a style. Column B reads A in each row, so its cells are dependents
        // whether or not A holds anything.
        empty += k % 3 == 0   ? QStringLiteral("<c r=\"A%1\"/>").arg(n)
                 : k % 3 == 1 ? QStringLiteral("<c r=\"A%1\" s=\"2\"></c>").arg(n)
                              : numberCell("A" + n, k);
        empty += formulaCell("B" + n, QStringLiteral("A%1").arg(k)) + QStringLiteral("<c r=\"C%1\"/>").arg(n) +
                 QStringLiteral("</row>");
    }
    // A row without any cells, after the last one that has them.
    empty += QStringLiteral("<row r=\"13\"/>");
    const QByteArray emptyCells = test::oneSheetWorkbook(empty, QStringLiteral("Data"));

    // Rows written last to first, each row's cells right to left, an array
    // formula over cells of its own: cells met out of order.
    QString backwards;
    for (int k = 12; k >= 2; --k) {
        const QString n = QString::number(k);
        backwards += QStringLiteral("<row r=\"%1\">").arg(k);
        if (k == 2) {
            // Row 2 is written last, so the followers C12 to C3 come before the master that holds
            // their formula. The array formula likewise appears only in D2, though its span covers
            // D3 and D4, whose rows have gone by.
            backwards += QStringLiteral("<c r=\"D2\"><f t=\"array\" ref=\"D2:D4\">A2:A4*2</f><v>4</v></c>"
                                        "<c r=\"C2\"><f t=\"shared\" ref=\"C2:C12\" si=\"0\">B2+A2</f><v>0</v></c>");
        } else {
            backwards += QStringLiteral("<c r=\"C%1\"><f t=\"shared\" si=\"0\"/><v>0</v></c>").arg(n);
        }
        backwards += formulaCell("B" + n, QStringLiteral("A%1*3").arg(k)) + numberCell("A" + n, k) +
                     QStringLiteral("</row>");
    }
    const QByteArray outOfOrder = test::oneSheetWorkbook(backwards, QStringLiteral("Data"));

    struct Case {
        const char* name;
        QByteArray bytes;
        QStringList fields;
        QString sha256;
    };
    // The shared formula workbook is sealed three ways. Selecting A taints B directly and the
    // whole of C through $A$2; selecting E taints D and through it C; selecting B taints nothing.
    // In the two-field case no formula reads Other!C, so no cell depends on both fields and the
    // seal is not refused.
    const Case cases[] = {
        {"cells out of order",
         outOfOrder,
         {"Data!A"},
         "c5398745cc31c7feb16c720a0aa4a282d587a8c8615cfa2c10fe410feac5f496"},
        {"shared formulas, the values", sharedFormulas, {"Data!A"}, 
         "2c9a5dba30b904a4f3eee3dcdeed48156a0889ab0fea6f92255731a5da291add"},
        {"shared formulas, the last value column",
         sharedFormulas,
         {"Data!E"},
         "b0fa90d00e4c2140124dbca7a2e7ac928749513a08294087f35f45cd1a43bbef"},
        {"shared formulas, the first formula column", sharedFormulas, {"Data!B"}, 
         "f043a455766fe62971cc09d88d6f093fd2ddd9226a1c9432751ea008bf0c7527"},
        {"shared strings", sharedStrings, {"Data!A"}, 
         "30f03ffd36b13f6fa706c950c8be514862d17ef9e78240b8f9c2dfc1d3e70509"},
        {"dependents on another sheet", acrossSheets, {"R&D data!A"}, 
         "7fa1270525a357aedaa7ca96686911803e03ad55c945007ead45a1a539597e4e"},
        {"dependents on another sheet, two fields", acrossSheets, {"R&D data!A", "Other!C"}, 
         "07c911c20276d3d341e41871fe7753b8bd5bba059a3c6868cd99113165d0ffa6"},
        {"escaped text", escapedText, {"Data!A"}, 
         "575e116df2484a54d8dcb3ca197dc01dd42d99c1aee5d91ccc01e0ec85a9df59"},
        {"empty cells", emptyCells, {"Data!A"}, 
         "13a536e5acd621583823e883c69b62b6d8342f40e1db525f74950cdb6c65de6e"},
    };
    for (const Case& c : cases) {
        const QByteArray sealed =
            XlsxLayeredBaker(seal).duziLayeredXlsxNow("shapes.xlsx", c.bytes, keySetFor(c.fields), c.fields);
        const QByteArray outerKey = testKey('f').toLatin1() + ':';
        ASSERT_TRUE(sealed.startsWith(outerKey)) << c.name;
        const QByteArray content = zipContent(sealed.mid(outerKey.size()));
        EXPECT_EQ(sha256(content), c.sha256) << c.name << "\n" << content.left(3000).toStdString();
    }
}

// A file that cannot be opened gives an empty array, the same as an empty file.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A real duzi, then unbakes with no key, each key alone and every key: what
// the written workbook holds.
TEST(XlsxBenchWorkbooksPin, UnbakeOutputBytes) {
    Shape headers;
    headers.headerFormulas = true;
    const QByteArray bytes = benchWorkbook(headers);
    const QStringList fields = {"Data!B", "Data!D"};
    const QByteArray sealed = XlsxLayeredBaker().duziLayeredXlsxNow("bench.xlsx", bytes, keySetFor(fields), fields);
    QTemporaryDir dir;
    const std::optional<QByteArray> outer = Decrypter().decrypt(sealed, {testKey('f')});
    ASSERT_TRUE(outer.has_value());
    {
        // The inner scope closes the file, which writes out any buffered bytes before extractZip
        // reads it by path.
        QFile zip(dir.filePath("package.zip"));
        ASSERT_TRUE(zip.open(QIODevice::WriteOnly));
        zip.write(*outer);
    }
    const QString packageDir = dir.filePath("package");
    QDir().mkpath(packageDir);
    extractZip(packageDir, dir.filePath("package.zip"));
    struct Case {
        const char* name;
        QStringList keys;
        QString sha256;
    };
    // Keys follow the order of the fields, '1' for B and '2' for D. The last case passes them the
    // other way round, so opening must not depend on the order in which keys are given.
    const Case cases[] = {
        {"no key", {}, "1d98a25629f37566ae74ca79a119dcb607cec5e2c3b2c04c21e2779ecd424c6b"},
        {"B's key", {testKey('1')}, "e3fb9f1749b560b081c7abdf51e9284968a228a2f431c5905b19174e8ff812cd"},
        {"D's key", {testKey('2')}, "9e1cf1fc8d5e2fdfb4b02b8deeabc782298cf134ee41a298747d1822cc64ac90"},
        {"every key", {testKey('2'), testKey('1')}, "cd1df90d8ccd5b91164d8682ce0878df1e1ab1cfcb62390ff981d3058793df32"},
    };
    for (const Case& c : cases) {
        const QString output = dir.filePath(QStringLiteral("out.xlsx"));
        // The cases share one output path, so the previous workbook is removed first; otherwise it
        // could stand in for one that was not written. They also share the unpacked package, so an
        // unbake must leave that as it found it.
        QFile::remove(output);
        ASSERT_EQ(XlsxDecrypter().unbakeLayeredXlsxNow(c.keys, output, packageDir), output);
        const QByteArray content = zipContent(readAll(output));
        EXPECT_EQ(sha256(content), c.sha256) << c.name;
    }
}

}  // namespace
}  // namespace xlsx_bench_workbooks_pin_tests
}  // namespace tressel
