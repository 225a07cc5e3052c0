/*
 * Seals chosen columns of small Excel workbooks, opens the packages with different sets of keys,
 * and compares the cells that come out with the cells that went in. Most tests share one path:
 * sealAndUnpack bakes a workbook, removes the outer seal and unpacks the zip into a temporary
 * folder, then the test may edit that folder and opens it through unbake, or through
 * unbakeLayeredXlsxNow where a refusal is expected. A successful open is judged by the cell map of
 * the written workbook, a refusal by its message and its exact detail lines. Other tests call the
 * analysis, the audit or the key lookup directly, without building a package. Edits change files
 * on disk, so the tests that damage a package seal a fresh one for each case.
 */
#include "excel/xlsx_decrypter.h"
#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_layered_baker.h"
#include "excel/xlsx_refusal_matchers.h"
#include "excel/xlsx_test_support.h"
#include "office/package_zip.h"
#include "office/xml_part.h"
#include "sealing/baker.h"
#include "sealing/decrypter.h"
#include "sealing/zip_extraction.h"
#include "support/async.h"
#include "support/key_sets.h"
#include "support/named_pipes.h"

#include <QDir>

#include <algorithm>
#include <functional>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tressel {
namespace xlsx_layered_tests {
namespace {

using test::cellsOf;
using test::keySetFor;
using test::testKey;
using test::xlsxRefusalOf;

// A file that cannot be opened and a file with no content both give an empty array, so a caller
// that needs to tell them apart has to check something else, as the CSV test does with its own
// assertion.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The assertion leaves only this helper, not the test that called it: the test is marked failed
// but runs on. The bytes are flushed and the file is closed when the QFile goes out of scope, so a
// caller may read the path as soon as this returns.
void writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Seals `fields` of `bytes`, opens the outer seal and unzips the package.
struct SealedPackage {
    // Removes its folder when the package is destroyed, so the paths built from it hold only while
    // the SealedPackage lives. Opened workbooks are written here, beside the unpacked package and
    // not inside it, where they would become part of what the opener is given.
    QTemporaryDir dir;
    QString packageDir;
    KeySet keys;
    // Parsed once, right after unpacking. Changing this copy does not touch the disk: the tests
    // copy it, edit the copy and pass that to writeManifest. The ordered type keeps the keys in
    // file order, which is what lets tests compare a dump as text.
    nlohmann::ordered_json manifest;
};

// The keys are issued per field in the order of the list, and the tests lean on that: with the
// fields Data!A and Data!B, testKey('1') opens the first column and testKey('2') the second. The
// name ends up in the manifest as originalFilename.
std::unique_ptr<SealedPackage> sealAndUnpack(const QByteArray& bytes, const QStringList& fields,
                                             const QString& name = QStringLiteral("book.xlsx")) {
    // Held by pointer because the QTemporaryDir inside cannot be copied, and so that the folder
    // keeps a single owner while tests pass the package around by reference.
    auto package = std::make_unique<SealedPackage>();
    package->keys = keySetFor(fields);
    const QByteArray sealed =
        test::await(XlsxLayeredBaker().duziLayeredXlsx(name, bytes, package->keys, fields));
    // The outer seal has its own key, testKey('f'), apart from the column keys. Opening it gives
    // the zip, in which the column data is still sealed. The check below is an EXPECT since a
    // fatal ASSERT cannot be used in a function that returns a value.
    const std::optional<QByteArray> outer = Decrypter().decrypt(sealed, {testKey('f')});
    EXPECT_TRUE(outer.has_value());
    const QString zip = package->dir.filePath("package.zip");
    writeAll(zip, outer.value_or(QByteArray()));
    package->packageDir = package->dir.filePath("package");
    QDir().mkpath(package->packageDir);
    extractZip(package->packageDir, zip);
    package->manifest = nlohmann::ordered_json::parse(readAll(package->packageDir + "/tr_manifest.json").toStdString());
    return package;
}

// `withheld`, when given, receives the columns the open tells as left out.
QString unbake(const SealedPackage& package, const QStringList& keys, const QString& name,
               QStringList* withheld = nullptr) {
    // The output lies in the package's own temporary folder, so two packages may use the same file
    // name without clashing, while a repeated name for one package means the later open writes to
    // the same path.
    const QString output = package.dir.filePath(name);
    // Stays empty when the caller passes no list, so the opener is also exercised without a
    // listener.
    std::function<void(QStringList)> told;
    if (withheld) {
        *withheld = {QStringLiteral("<not told>")};
        // The list starts with a marker that is no column name. If the opener never reports, the
        // marker stays and a test expecting an empty list fails, so "nothing was withheld" cannot
        // be confused with "nothing was said". It also clears what an earlier open left in the
        // same list.
        told = [withheld](QStringList columns) { *withheld = std::move(columns); };
    }
    return test::await(XlsxDecrypter().unbakeLayeredXlsx(keys, output, package.packageDir, told));
}

// Column C is selected, and the formulas in Products D2 to D5 and in Summary B2 read it, so their
// results would give the prices away. They are sealed under the field Products!C as well, and the
// one key for that field has to bring all of them back.
TEST(XlsxLayered, SealsAColumnAndItsDependentsAndRestoresWhatTheKeysOpen) {
    const QByteArray input = test::excelFixture("products.xlsx");
    const auto package = sealAndUnpack(input, {"Products!C"});

    // The whole manifest is compared as text, so key order counts as well as content. No label is
    // substituted here, and the format version is 1; the header formula test below has one and
    // gets version 2. Summary holds no selected column, so its fragment has an empty column and a
    // taint name, while column D of Products gets no fragment of its own.
    EXPECT_EQ(package->manifest.dump(),
              R"({"formatVersion":1,"originalFilename":"book.xlsx","fields":{"Products!C":[{"fragment":"s0_C.xml","sheet":"Products","column":"C"},{"fragment":"s1_taint1.xml","sheet":"Summary","column":""}]},"taintAudit":[{"sheet":"Products","cell":"D2","field":"Products!C","reason":"formula references Products!C"},{"sheet":"Products","cell":"D3","field":"Products!C","reason":"formula references Products!C"},{"sheet":"Products","cell":"D4","field":"Products!C","reason":"formula references Products!C"},{"sheet":"Products","cell":"D5","field":"Products!C","reason":"formula references Products!C"},{"sheet":"Summary","cell":"B2","field":"Products!C","reason":"formula references Products!C"}],"substitutedLabels":[]})");
    // One sealed file for each fragment the manifest lists, named after it with .enc added; the
    // opener tests below show that a missing or an extra file is refused.
    EXPECT_EQ(QDir(package->packageDir + "/encrypted_columns").entryList(QDir::Files),
              QStringList({"s0_C.xml.enc", "s1_taint1.xml.enc"}));

    const QMap<QString, QString> before = cellsOf(input);
    QStringList withheld;
    const QMap<QString, QString> redacted = cellsOf(readAll(unbake(*package, {}, "none.xlsx", &withheld)));
    EXPECT_EQ(withheld, QStringList{"Products!C"});  // its two fragments, named once
    EXPECT_EQ(redacted.value("Products!C1"), QStringLiteral("Price"));
    for (const char* cell : {"Products!C2", "Products!C7", "Products!D3", "Summary!B2"}) {
        EXPECT_EQ(redacted.value(cell), kXlsxRedactedText) << cell;
    }
    EXPECT_EQ(redacted.value("Products!A2"), QStringLiteral("Apple"));

    // testKey('9') belongs to no column of this package. It stands first in the list to show that
    // a foreign key does no harm as long as another held key opens the column.
    const QMap<QString, QString> restored =
        cellsOf(readAll(unbake(*package, {testKey('9'), testKey('1')}, "all.xlsx", &withheld)));
    EXPECT_EQ(restored, before);
    EXPECT_EQ(withheld, QStringList());
}

// The table has four strings, and A2 points at number 2, "Secret", which is stored in two runs. If
// that entry stayed in the redacted workbook the text could be read there even though the cell is
// redacted, so the table has to be rebuilt without it.
TEST(XlsxLayered, SharedStringsGoInlineAndTheTableIsRebuilt) {
    const QString rows =
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
        "<row r=\"2\"><c r=\"A2\" t=\"s\" s=\"3\"><v>2</v></c><c r=\"B2\" t=\"s\"><v>3</v></c></row>";
    const QByteArray input =
        test::workbookBuilder({{"Data", rows}})
            .set("xl/sharedStrings.xml",
                 QByteArray("<sst xmlns=\"") + test::kSpreadsheetNs +
                     "\"><si><t>Name</t></si><si><t>Code</t></si><si><r><t>Se</t></r><r><rPr><b/></rPr><t>cret</t>"
                     "</r></si><si><t>kept</t></si></sst>")
            .build();
    const auto package = sealAndUnpack(input, {"Data!A"});
    const QString redactedPath = unbake(*package, {}, "none.xlsx");
    const XlsxWorkbook redacted = XlsxWorkbook::parse(readAll(redactedPath));
    // Name, Code and kept are left of the four strings. With "Secret" gone, "kept" moves from
    // index 3 to index 2, so the index stored in B2 has to be rewritten too; the check that B2
    // still reads "kept" covers that.
    ASSERT_EQ(redacted.sharedStrings().size(), 3u);
    EXPECT_EQ(redacted.sharedStringText(2), QStringLiteral("kept"));
    const QMap<QString, QString> cells = cellsOf(readAll(redactedPath));
    EXPECT_EQ(cells.value("Data!A2"), kXlsxRedactedText);
    EXPECT_EQ(cells.value("Data!B2"), QStringLiteral("kept"));
    // The entry is tested before it is dereferenced. If the sheet were absent, the text would be
    // empty and the check below would fail in the ordinary way.
    const QByteArray sheet = redacted.entry("xl/worksheets/sheet1.xml") ? *redacted.entry("xl/worksheets/sheet1.xml")
                                                                        : QByteArray();
    EXPECT_TRUE(sheet.contains("<c r=\"A2\" s=\"3\" t=\"inlineStr\"><is><t>[REDACTED]</t></is></c>"));

    const QMap<QString, QString> restored = cellsOf(readAll(unbake(*package, {testKey('1')}, "all.xlsx")));
    // The text comes back joined from its two runs, "Se" and "cret".
    EXPECT_EQ(restored.value("Data!A2"), QStringLiteral("Secret"));
    EXPECT_EQ(restored, cellsOf(input));
}

TEST(XlsxLayered, SheetsWrittenOutOfOrderSealAsTheSameSheetsWrittenInOrder) {
    // Two sheets, two selected columns with a labelled formula above the
    // header, formulas reading them beside them and from the other sheet,
    // kept and sealed shared strings; then the same cells with rows or cells
    // of one sheet or both written out of order. Each is redacted and opened
    // to the same cells.
    const auto dataRow = [](int k) {
        const QString n = QString::number(k);
        return QStringLiteral("<c r=\"A%1\"><v>%2</v></c><c r=\"B%1\" t=\"s\"><v>%3</v></c>"
                              "<c r=\"C%1\"><f>A%1+1</f><v>0</v></c><c r=\"D%1\" t=\"s\"><v>%4</v></c>")
            .arg(n)
            .arg(k * 7)
            .arg(k % 2)
            .arg(2 + k % 2);
    };
    // A1 is a formula made of two text literals, so it reads no cell, and its label "Amount" has
    // to survive redaction like a typed header.
    const QString header = QStringLiteral("<c r=\"A1\"><f>\"Amo\"&amp;\"unt\"</f><v>Amount</v></c>"
                                          "<c r=\"B1\" t=\"inlineStr\"><is><t>Code</t></is></c>");
    // A2 reads the sealed column A and B2 the sealed column B, both from another sheet. C2 is a
    // plain number that has to stay visible.
    const QStringList sumsCells = {QStringLiteral("<c r=\"A2\"><f>SUM(Data!A2:A6)</f><v>0</v></c>"),
                                   QStringLiteral("<c r=\"B2\"><f>Data!B3</f><v>0</v></c>"),
                                   QStringLiteral("<c r=\"C2\"><v>3</v></c>")};
    const auto sheets = [&](bool rowsBackwards, bool cellsBackwards, bool sumsBackwards) {
        QStringList rows;
        for (int k = 2; k <= 6; ++k) {
            QString cells = dataRow(k);
            if (cellsBackwards && k == 4) {
                // Splitting at the closing tag drops the tag, so the loop puts it back on each
                // piece. Row 4 gives four cells and an empty piece after the last tag; without
                // SkipEmptyParts that piece would come first in the reversed row as a closing tag
                // with nothing to close.
                const QStringList parts = cells.split(QStringLiteral("</c>"), Qt::SkipEmptyParts);
                cells.clear();
                for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
                    cells += *part + QStringLiteral("</c>");
                }
            }
            rows.append(QStringLiteral("<row r=\"%1\">%2</row>").arg(k).arg(cells));
        }
        // Only rows 2 to 6 are in this list. The header row is added in front of them afterwards,
        // so the sheet then runs 1, 6, 5, 4, 3, 2.
        if (rowsBackwards) {
            std::reverse(rows.begin(), rows.end());
        }
        QStringList sums = sumsCells;
        if (sumsBackwards) {
            std::reverse(sums.begin(), sums.end());
        }
        return test::workbookBuilder({{"Data", "<row r=\"1\">" + header + "</row>" + rows.join(QString())},
                                      {"Sums", "<row r=\"2\">" + sums.join(QString()) + "</row>"}})
            .set("xl/sharedStrings.xml", QByteArray("<sst xmlns=\"") + test::kSpreadsheetNs +
                                             "\"><si><t>even</t></si><si><t>odd</t></si><si><t>kept</t></si>"
                                             "<si><r><t>al</t></r><r><t>so</t></r></si></sst>")
            .build();
    };
    const QStringList fields = {"Data!A", "Data!B"};
    const QByteArray inOrder = sheets(false, false, false);
    const auto inOrderPackage = sealAndUnpack(inOrder, fields);
    // cellsOf gives a map keyed by address, so two workbooks compare equal when their cells agree,
    // whatever order the rows and cells were written in. This result is the yardstick for the
    // cases below.
    const QMap<QString, QString> redacted = cellsOf(readAll(unbake(*inOrderPackage, {}, "none.xlsx")));
    EXPECT_EQ(redacted.value("Data!A1"), QStringLiteral("Amount"));
    EXPECT_EQ(redacted.value("Data!B3"), kXlsxRedactedText);
    EXPECT_EQ(redacted.value("Data!C3"), kXlsxRedactedText);
    EXPECT_EQ(redacted.value("Data!D2"), QStringLiteral("kept"));
    EXPECT_EQ(redacted.value("Data!D3"), QStringLiteral("also"));
    EXPECT_EQ(redacted.value("Sums!A2"), kXlsxRedactedText);
    EXPECT_EQ(redacted.value("Sums!C2"), QStringLiteral("3"));

    struct Case {
        const char* name;
        bool rowsBackwards, cellsBackwards, sumsBackwards;
    };
    const Case cases[] = {
        {"rows last to first", true, false, false},
        {"one row's cells right to left", false, true, false},
        {"the other sheet's cells right to left", false, false, true},
        {"all of them", true, true, true},
    };
    for (const Case& c : cases) {
        const QByteArray input = sheets(c.rowsBackwards, c.cellsBackwards, c.sumsBackwards);
        const auto package = sealAndUnpack(input, fields);
        // The fragments and the substituted labels must not depend on the order of writing. The
        // audit list in the manifest is not compared, so nothing here fixes the order of its
        // entries.
        EXPECT_EQ(package->manifest["fields"], inOrderPackage->manifest["fields"]) << c.name;
        EXPECT_EQ(package->manifest["substitutedLabels"], inOrderPackage->manifest["substitutedLabels"]) << c.name;
        EXPECT_EQ(cellsOf(readAll(unbake(*package, {}, "none.xlsx"))), redacted) << c.name;
        // With the key of column A alone, column B stays redacted. There is no literal expectation
        // for that state, so the package is compared with the in-order one opened with the same
        // key.
        EXPECT_EQ(cellsOf(readAll(unbake(*package, {testKey('1')}, "a.xlsx"))),
                  cellsOf(readAll(unbake(*inOrderPackage, {testKey('1')}, "a.xlsx"))))
            << c.name;
        // Compared with the cells of the in-order input and not with this case's own input, which
        // also shows that the shuffled workbook held the same cells to begin with.
        EXPECT_EQ(cellsOf(readAll(unbake(*package, {testKey('1'), testKey('2')}, "all.xlsx"))), cellsOf(inOrder))
            << c.name;
    }
}

// The header formula joins two literals and reads nothing from the sealed column, so the audit
// reports no tainted cell and lists A1 as a cleared candidate instead. Its shown value may then
// stay in the redacted copy as a label.
TEST(XlsxLayered, HeaderFormulaKeepsItsLabelAndTheManifestIsVersionTwo) {
    const QByteArray input = test::oneSheetWorkbook(
        "<row r=\"1\"><c r=\"A1\"><f>\"Amo\"&amp;\"unt\"</f><v>Amount</v></c></row>"
        "<row r=\"2\"><c r=\"A2\"><v>5</v></c></row>",
        "Data");
    const XlsxTaintAudit audit = XlsxLayeredBaker::auditNow(input, {"Data!A"});
    EXPECT_TRUE(audit.taintedCells.empty());
    EXPECT_EQ(audit.clearedCandidates, (std::vector<std::pair<QString, QString>>{{"Data", "A1"}}));

    const auto package = sealAndUnpack(input, {"Data!A"});
    // Version 2 goes with a manifest that lists substituted labels. The first test, where that
    // list is empty, gets version 1.
    EXPECT_EQ(package->manifest["formatVersion"], 2);
    EXPECT_EQ(package->manifest["substitutedLabels"].dump(), R"([{"sheet":"Data","cell":"A1"}])");
    const QMap<QString, QString> redacted = cellsOf(readAll(unbake(*package, {}, "none.xlsx")));
    // The reader without a key still sees the column title, while the value below it is sealed.
    // With the key the cells match the input again.
    EXPECT_EQ(redacted.value("Data!A1"), QStringLiteral("Amount"));
    EXPECT_EQ(redacted.value("Data!A2"), kXlsxRedactedText);
    EXPECT_EQ(cellsOf(readAll(unbake(*package, {testKey('1')}, "all.xlsx"))), cellsOf(input));
}

// Each refusal is checked by its full detail text, since that text tells the user what to change.
// The last part fixes which refusal wins when a workbook has several things wrong with it.
TEST(XlsxLayered, AnalysisRefusals) {
    const QByteArray products = test::excelFixture("products.xlsx");
    const XlsxDuziException unknown =
        xlsxRefusalOf([&] { (void)XlsxLayeredBaker::analyze(products, {"Nope!C", "Products!B"}); });
    EXPECT_EQ(unknown.message(), xlsx::fieldNotFound);
    // Neither column exists in this workbook, and each gets a line of its own, in the order of the
    // request, so the user can correct them in one go.
    ASSERT_EQ(unknown.details().size(), 2);
    EXPECT_EQ(unknown.details().first(),
              "no column \"Nope!C\" in this workbook \u2014 columns are addressed as Sheet!Letter (e.g. Products!C); "
              "if the file changed, re-select the columns and try again");

    // C2 holds the master of a shared formula over C2:H2, and the five cells D2 to H2 only refer
    // to it by its number. Sealing column C alone takes the master away and would leave those five
    // without a formula to continue.
    QString shared = "<row r=\"2\"><c r=\"C2\"><f t=\"shared\" ref=\"C2:H2\" si=\"0\">1+1</f><v>0</v></c>";
    for (const char* column : {"D", "E", "F", "G", "H"}) {
        shared += QStringLiteral("<c r=\"%1\"><f t=\"shared\" si=\"0\"/><v>0</v></c>").arg(QLatin1String(column) + "2");
    }
    shared += "</row>";
    const QByteArray torn = test::oneSheetWorkbook("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>" + shared, "S");
    const XlsxDuziException tornError = xlsxRefusalOf([&] { (void)XlsxLayeredBaker::analyze(torn, {"S!C"}); });
    EXPECT_EQ(tornError.message(), xlsx::couldNotRedact);
    // Three of the five cells left behind are named and the rest are counted: D2, E2, F2 and 2
    // more. This keeps the message short however wide the span is.
    EXPECT_EQ(tornError.details(),
              QStringList({"sheet \"S\" cell C2 holds the master of a shared formula spanning C2:H2 that this "
                           "redaction must remove, but D2, E2, F2 and 2 more still continue it and would be left "
                           "pointing at a formula that is gone \u2014 unshare the formula in Excel (retype it in each "
                           "cell) or select every column the span covers"}));

    const QByteArray split = test::oneSheetWorkbook(
        "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"2\"><c r=\"C2\"><f t=\"shared\" ref=\"C2:D2\" "
        "si=\"0\">1+1</f><v>2</v></c><c r=\"D2\"><f t=\"shared\" si=\"0\"/><v>2</v></c></row>",
        "S");
    // Both cells of the span are selected here, so no cell is left without its master, but master
    // and follower would be sealed under different keys. The fields are passed as D, C and named
    // in the message as C, D.
    EXPECT_EQ(xlsxRefusalOf([&] { (void)XlsxLayeredBaker::analyze(split, {"S!D", "S!C"}); }).details(),
              QStringList({"sheet \"S\" cell C2 holds the master of a shared formula spanning C2:D2 whose cells are "
                           "split across the \"S!C\" and \"S!D\" columns, so a recipient holding only one of those "
                           "keys would restore part of the formula and not the rest \u2014 unshare the formula in "
                           "Excel (retype it in each cell)"}));

    // A workbook the admission refuses and whose taint conflicts: the
    // admission's refusal comes first, and a missing field's before both.
    const QByteArray both = test::oneSheetWorkbook(
        "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\"><v>1</v></c>"
        "<c r=\"B2\"><v>1</v></c><c r=\"C2\" zz=\"1\"><f>A2+B2</f><v>2</v></c></row>",
        "S");
    // C2 reads both A2 and B2, so it depends on two fields with different keys, and it also
    // carries the unknown attribute zz. Only the attribute is reported.
    const XlsxDuziException admission = xlsxRefusalOf([&] { (void)XlsxLayeredBaker::analyze(both, {"S!A", "S!B"}); });
    EXPECT_EQ(admission.message(), xlsx::featuresUnsupported);
    EXPECT_EQ(admission.details(), QStringList({"unsupported attribute zz on <c>, in sheet \"S\""}));
    // The same workbook with a column that does not exist: the missing field is reported ahead of
    // the attribute.
    EXPECT_EQ(xlsxRefusalOf([&] { (void)XlsxLayeredBaker::analyze(both, {"S!A", "S!Z"}); }).message(),
              xlsx::fieldNotFound);
}

TEST(XlsxLayered, KeysAndStateRefusals) {
    const QByteArray single = test::excelFixture("single.xlsx");
    KeySet none = keySetFor({});
    // Issues two keys for the same column. Sealing under either could leave a recipient with the
    // one that does not fit, so this is refused just like having no key at all.
    KeySet twice = keySetFor({"Data!A", "Data!A"});
    for (const KeySet& keys : {none, twice}) {
        const XlsxDuziException error =
            xlsxRefusalOf([&] { (void)XlsxLayeredBaker().duziLayeredXlsxNow("x.xlsx", single, keys, {"Data!A"}); });
        EXPECT_EQ(error.message(), xlsx::couldNotEncrypt);
    }
    // One column has two keys and the other has none. Both problems are collected into one
    // refusal, in the order of the fields asked for, and neither hides the other.
    const XlsxDuziException ambiguous =
        xlsxRefusalOf([&] { (void)XlsxLayeredBaker::_resolveFieldKeys(twice, {"Data!A", "Data!B"}); });
    EXPECT_EQ(ambiguous.details(),
              QStringList({"2 encryption keys were issued for the column \"Data!A\", so the right one cannot be chosen",
                           "no encryption key was issued for the column \"Data!B\""}));
}

// Redacting uses the analysis up, so a second call with the same object throws and does not work
// from what is left. This and an empty field list are mistakes of the calling code, and they are
// reported with standard exceptions, not with the refusal type whose text is meant for the user.
TEST(XlsxLayered, AnAnalysisIsRedactedOnce) {
    XlsxDuziAnalysis analysis = XlsxLayeredBaker::analyze(test::excelFixture("single.xlsx"), {"Data!A"});
    (void)XlsxLayeredBaker::redactArchive(analysis, "a.xlsx");
    EXPECT_THROW((void)XlsxLayeredBaker::redactArchive(analysis, "a.xlsx"), std::logic_error);
    EXPECT_THROW((void)XlsxLayeredBaker().duziLayeredXlsxNow("a", {}, keySetFor({}), {}), std::invalid_argument);
}

// Replaces the manifest on disk with the given one and leaves package.manifest as it was, so a
// case can still start its edit from the original.
void writeManifest(const SealedPackage& package, const nlohmann::ordered_json& manifest) {
    writeAll(package.packageDir + "/tr_manifest.json", QByteArray::fromStdString(manifest.dump()));
}

TEST(XlsxLayered, ARedactedCellTheWriterDoesNotMeetRefusesTheWorksheet) {
    // A row inside a redacted cell (the admission would refuse it; the
    // analysis alone does not): the writer puts the outer cell's stand-in in
    // its place and never meets the inner cell, whose stand-in the plan holds.
    const QByteArray bytes = test::oneSheetWorkbook(
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>id</t></is></c></row>"
        "<row r=\"2\"><c r=\"A2\"><v>1</v><row r=\"3\"><c r=\"A3\"><v>2</v></c></row></c></row>",
        "Data");
    // Built with XlsxDuziAnalysis::of, since the usual analyze call would already turn this
    // workbook away. The map goes from sheet name to column letter to field, so both A2 and the
    // nested A3 are planned for redaction.
    XlsxDuziAnalysis analysis =
        XlsxDuziAnalysis::of(XlsxWorkbook::parse(bytes, true), {{"Data", {{"A", "Data!A"}}}});
    const XlsxDuziException error = xlsxRefusalOf([&] { (void)XlsxLayeredBaker::redactArchive(analysis, "a.xlsx"); });
    EXPECT_EQ(error.message(), xlsx::couldNotRedact);
    EXPECT_EQ(error.details(), QStringList({"sheet \"Data\": 1 of 2 redacted cells were not replaced by their stand-ins "
                                            "when the worksheet was written"}));
}

TEST(XlsxLayered, UnbakeRefusesABrokenPackageBeforeAnyKeyAndWritesNothing) {
    const QByteArray input = test::excelFixture("single.xlsx");
    using Edit = std::function<void(SealedPackage&)>;
    // sealAndUnpack is called with the single field Data!A on the first sheet, so this is the only
    // column file in the package and the one that most edits aim at.
    const QString enc = "/encrypted_columns/s0_A.xml.enc";
    struct Case {
        const char* what;
        Edit edit;
        QStringList details;
    };
    // Each case spoils one thing in an otherwise good package. A version is accepted only as a
    // number: the text "1" is refused just like the number 3, with the value quoted. A renamed
    // file gives two lines, one for the name that is missing and one for the name nobody listed. A
    // named pipe in the place of a file counts as that file missing.
    const Case cases[] = {
        {"version 3", [](SealedPackage& p) { auto m = p.manifest; m["formatVersion"] = 3; writeManifest(p, m); },
         {"this file was written in package format \"3\", which this version of Tressel cannot open \u2014 update "
          "Tressel and try again"}},
        {"version as text", [](SealedPackage& p) { auto m = p.manifest; m["formatVersion"] = "1"; writeManifest(p, m); },
         {"this file was written in package format \"1\", which this version of Tressel cannot open \u2014 update "
          "Tressel and try again"}},
        {"not JSON", [](SealedPackage& p) { writeAll(p.packageDir + "/tr_manifest.json", "{"); },
         {"tr_manifest.json is not valid JSON"}},
        {"missing and extra fragment files",
         [enc](SealedPackage& p) { QFile::rename(p.packageDir + enc, p.packageDir + "/encrypted_columns/x.enc"); },
         {"the file is missing its encrypted_columns/s0_A.xml.enc",
          "the file carries column data \"x.enc\" that tr_manifest.json does not account for"}},
        {"fragment as a named pipe",
         [enc](SealedPackage& p) { ASSERT_TRUE(test::replaceWithNamedPipe(p.packageDir + enc)); },
         {"the file is missing its encrypted_columns/s0_A.xml.enc"}},
        {"manifest as a named pipe",
         [](SealedPackage& p) { ASSERT_TRUE(test::replaceWithNamedPipe(p.packageDir + "/tr_manifest.json")); },
         {"the file is missing its tr_manifest.json"}},
        {"workbook as a named pipe",
         [](SealedPackage& p) { ASSERT_TRUE(test::replaceWithNamedPipe(p.packageDir + "/original.xlsx")); },
         {"the file is missing its original.xlsx"}},
        {"sub folder", [](SealedPackage& p) { QDir().mkpath(p.packageDir + "/encrypted_columns/sub"); },
         {"the file carries column data \"sub\" that tr_manifest.json does not account for"}},
        {"link", [enc](SealedPackage& p) { QFile::link(p.packageDir + enc, p.packageDir + "/encrypted_columns/l.enc"); },
         {"the file carries a link \"l.enc\" where column data belongs"}},
        {"fragment shape", [](SealedPackage& p) { auto m = p.manifest; m["fields"]["Data!A"][0]["fragment"] = "s0 A.xml"; writeManifest(p, m); },
         {"tr_manifest.json names a fragment \"s0 A.xml\", which is not a shape Tressel writes"}},
        {"fragment twice", [](SealedPackage& p) { auto m = p.manifest; m["fields"]["Data!B"] = m["fields"]["Data!A"]; writeManifest(p, m); },
         {"tr_manifest.json names the fragment \"s0_A.xml\" more than once"}},
        {"sheet by another case", [](SealedPackage& p) { auto m = p.manifest; m["fields"]["Data!A"][0]["sheet"] = "data"; writeManifest(p, m); },
         {"the package names a sheet \"data\" that the workbook does not contain"}},
        {"filed under another field",
         [](SealedPackage& p) {
             // The entry is moved whole, so its fragment, sheet and column remain correct and only
             // the field it is filed under is wrong. Building a new object leaves no Data!A entry
             // behind that would still match.
             auto m = p.manifest;
             nlohmann::ordered_json fields;
             fields["Data!Z"] = m["fields"]["Data!A"];
             m["fields"] = fields;
             writeManifest(p, m);
         },
         {"column data sealed for the \"Data!A\" column is filed under the \"Data!Z\" column"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sealed anew for each case, because the edit changes files on disk and damage from one
        // case would otherwise show up in the next.
        auto package = sealAndUnpack(input, {"Data!A"});
        c.edit(*package);
        const QString output = package->dir.filePath("out.xlsx");
        // Made after the edit, when any named pipe is already in place, and before the open.
        // Reading a pipe that has no writer blocks, so without this guard an opener that tried it
        // would hang the test; with it, the wait is reported as a failure below.
        const test::NamedPipeRelease release(package->packageDir);
        // The key that fits the column is passed in every case, so a refusal cannot be put down to
        // a missing key.
        const XlsxDuziException error = xlsxRefusalOf(
            [&] { (void)XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1')}, output, package->packageDir); });
        EXPECT_FALSE(release.released()) << "the opener waited on a named pipe";
        EXPECT_EQ(error.message(), xlsx::cannotOpen);
        EXPECT_EQ(error.details(), c.details);
        EXPECT_FALSE(QFile::exists(output));
        // A refused open must leave neither the finished workbook nor a partial file next to it.
        EXPECT_FALSE(QFile::exists(output + ".partial"));
    }
}

// Column data is damaged for the reader who holds its key and cannot open
// it with that key, and stays redacted for one who holds no key of it. The
// workbook's own stand-ins say a column was sealed when the manifest no
// longer does. Column data missing or linked is refused whatever the keys.
TEST(XlsxLayered, DamageIsToldByTheKeysHeld) {
    const QString rows =
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Name</t></is></c><c r=\"B1\" t=\"inlineStr\"><is><t>Code</t>"
        "</is></c></row><row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>Ann</t></is></c><c r=\"B2\"><v>7</v></c></row>"
        "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t>Bo</t></is></c><c r=\"B3\"><v>9</v></c></row>";
    const QByteArray input = test::workbookBuilder({{"Data", rows}}).build();
    const QString columnA = QStringLiteral("/encrypted_columns/s0_A.xml.enc");
    const QString damaged = "encrypted_columns/s0_A.xml.enc (the \"Data!A\" column data on sheet \"Data\") is "
                            "damaged: the key you hold for it does not open it, so it was changed or cut short after "
                            "it was sealed";
    // The file must exist and hold at least one byte: readAll gives an empty array for a missing
    // file, and the bit flip below would then index past its end.
    auto rewrite = [](const QString& path, const std::function<void(QByteArray&)>& edit) {
        QByteArray bytes = readAll(path);
        edit(bytes);
        writeAll(path, bytes);
    };
    struct Case {
        const char* what;
        std::function<void(SealedPackage&)> edit;
        QStringList withKey;     // the refusal with the keys of columns A and B
        QStringList withoutKey;  // with the key of column B alone: empty when it opens
    };
    // Flipping one bit and cutting the file short lead to the same line, because in both cases the
    // key held no longer opens the data. For a reader with the key of column B alone these cases
    // open, with column A redacted as it would be for an undamaged package.
    const Case cases[] = {
        {"a bit flipped",
         [&](SealedPackage& p) { rewrite(p.packageDir + columnA, [](QByteArray& b) { b[b.size() / 2] = char(b[b.size() / 2] ^ 4); }); },
         {damaged}, {}},
        {"cut to 70 bytes", [&](SealedPackage& p) { rewrite(p.packageDir + columnA, [](QByteArray& b) { b.truncate(70); }); },
         {damaged}, {}},
        {"dropped from the manifest with its file",
         [](SealedPackage& p) {
             QFile::remove(p.packageDir + "/encrypted_columns/s0_A.xml.enc");
             auto m = p.manifest;
             m["fields"].erase("Data!A");
             writeManifest(p, m);
         },
         {"the file is missing the column data of 2 redacted cells on sheet \"Data\", though you hold its key"}, {}},
        {"deleted", [](SealedPackage& p) { QFile::remove(p.packageDir + "/encrypted_columns/s0_A.xml.enc"); },
         {"the file is missing its encrypted_columns/s0_A.xml.enc"},
         {"the file is missing its encrypted_columns/s0_A.xml.enc"}},
        {"a link to another column",
         [](SealedPackage& p) {
             // The link carries the expected name and leads to real column data, but it is not
             // followed: the name counts as missing, and the link is reported on a line of its
             // own.
             const QString folder = p.packageDir + "/encrypted_columns/";
             QFile::remove(folder + "s0_A.xml.enc");
             QFile::link(folder + "s0_B.xml.enc", folder + "s0_A.xml.enc");
         },
         {"the file is missing its encrypted_columns/s0_A.xml.enc",
          "the file carries a link \"s0_A.xml.enc\" where column data belongs"},
         {"the file is missing its encrypted_columns/s0_A.xml.enc",
          "the file carries a link \"s0_A.xml.enc\" where column data belongs"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto package = sealAndUnpack(input, {"Data!A", "Data!B"});
        c.edit(*package);
        const QString output = package->dir.filePath("out.xlsx");
        // Opened with the keys of both columns, so any column data that does not open has to be
        // damage and cannot be a column this reader was never given.
        const XlsxDuziException error = xlsxRefusalOf(
            [&] { (void)XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1'), testKey('2')}, output, package->packageDir); });
        EXPECT_EQ(error.message(), xlsx::cannotOpen);
        EXPECT_EQ(error.details(), c.withKey);
        EXPECT_FALSE(QFile::exists(output));
        EXPECT_FALSE(QFile::exists(output + ".partial"));
        // These cases are refused for the reader without column A's key too, with the same lines.
        // Whether a listed file is there can be told without any key.
        if (!c.withoutKey.isEmpty()) {
            EXPECT_EQ(xlsxRefusalOf([&] {
                          (void)XlsxDecrypter().unbakeLayeredXlsxNow({testKey('2')}, output, package->packageDir);
                      }).details(),
                      c.withoutKey);
            continue;
        }
        // Column A's damage must not cost this reader anything: the column they have a key for
        // opens in full, and A looks like any column they may not see.
        const QMap<QString, QString> cells = cellsOf(readAll(unbake(*package, {testKey('2')}, "partly.xlsx")));
        EXPECT_EQ(cells.value("Data!A2"), kXlsxRedactedText);
        EXPECT_EQ(cells.value("Data!B2"), QStringLiteral("7"));
    }
}

// The column data of one column on several sheets is sealed under the
// column's one key and judged as one: a key that opens it on one sheet makes
// its data on another that does not open (or is gone) damage, whatever
// other column stays shut on that sheet; with no key of it, all of it stays
// redacted.
TEST(XlsxLayered, AColumnsDataOnSeveralSheetsIsJudgedTogether) {
    const QString data =
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Name</t></is></c><c r=\"B1\" t=\"inlineStr\"><is><t>Code</t>"
        "</is></c></row><row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>Ann</t></is></c><c r=\"B2\"><v>7</v></c></row>"
        "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t>Bo</t></is></c><c r=\"B3\"><v>9</v></c></row>";
    // Calc!A2 copies a name out of the sealed column, so it is sealed under the key of Data!A as
    // well. That gives the column one fragment on each of the two sheets.
    const QString calc = "<row r=\"2\"><c r=\"A2\" t=\"str\"><f>Data!A2</f><v>Ann</v></c></row>";
    const QByteArray input = test::workbookBuilder({{"Data", data}, {"Calc", calc}}).build();
    const QString onCalc = QStringLiteral("/encrypted_columns/s1_taint1.xml.enc");
    struct Case {
        const char* what;
        std::function<void(SealedPackage&)> edit;
        QStringList keys;
        QStringList refusal;   // empty when it opens
        QStringList withheld;  // when it opens
    };
    const Case cases[] = {
        {"intact", [](SealedPackage&) {}, {testKey('1'), testKey('2')}, {}, {}},
        {"tampered on one sheet with the key held",
         [&](SealedPackage& p) {
             // Only the fragment on Calc is changed. The one on Data still opens with
             // testKey('1'), which proves that the reader holds the right key, so the failure on
             // Calc can be reported as damage to that exact file.
             QByteArray bytes = readAll(p.packageDir + onCalc);
             bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 4);
             writeAll(p.packageDir + onCalc, bytes);
         },
         {testKey('1'), testKey('2')},
         {"encrypted_columns/s1_taint1.xml.enc (the \"Data!A\" column data on sheet \"Calc\") is damaged: the key you "
          "hold for it does not open it, so it was changed or cut short after it was sealed"},
         {}},
        {"no key of the column", [](SealedPackage&) {}, {testKey('2')}, {}, {"Data!A"}},
        {"gone from one sheet while another column there stays shut",
         [](SealedPackage& p) {
             // Takes the fragment on Data away along with its manifest entry and leaves the one on
             // Calc. Column B on Data stays shut as well, since its key is not passed, and that
             // must not be taken as the explanation for the redacted cells A2 and A3. The refusal
             // can name the column, because the manifest still lists Data!A for the other sheet.
             QFile::remove(p.packageDir + "/encrypted_columns/s0_A.xml.enc");
             auto m = p.manifest;
             nlohmann::ordered_json onOtherSheets = nlohmann::ordered_json::array();
             for (const auto& entry : m["fields"]["Data!A"]) {
                 if (entry["sheet"] != "Data") {
                     onOtherSheets.push_back(entry);
                 }
             }
             m["fields"]["Data!A"] = onOtherSheets;
             writeManifest(p, m);
         },
         {testKey('1')},
         {"the file is missing the \"Data!A\" column data of 2 redacted cells on sheet \"Data\", though you hold its "
          "key"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto package = sealAndUnpack(input, {"Data!A", "Data!B"});
        // The edits depend on this layout: one of them names the Calc fragment by its file name,
        // and another picks entries by their sheet. If the sealing order or the naming changed,
        // the test stops here and not with a puzzling refusal later.
        ASSERT_EQ(package->manifest["fields"]["Data!A"].size(), 2u);
        ASSERT_EQ(package->manifest["fields"]["Data!A"][1]["fragment"], "s1_taint1.xml");
        c.edit(*package);
        const QString output = package->dir.filePath("out.xlsx");
        if (!c.refusal.isEmpty()) {
            const XlsxDuziException error = xlsxRefusalOf(
                [&] { (void)XlsxDecrypter().unbakeLayeredXlsxNow(c.keys, output, package->packageDir); });
            EXPECT_EQ(error.message(), xlsx::cannotOpen);
            EXPECT_EQ(error.details(), c.refusal);
            EXPECT_FALSE(QFile::exists(output));
            continue;
        }
        QStringList withheld;
        const QMap<QString, QString> cells = cellsOf(readAll(unbake(*package, c.keys, "out.xlsx", &withheld)));
        EXPECT_EQ(withheld, c.withheld);
        // Data!A2 and Calc!A2 must open or stay shut together, so one expected value serves both.
        // Column B's key is held in both cases that open, hence the fixed 7 below.
        const QString a = c.withheld.isEmpty() ? QStringLiteral("Ann") : kXlsxRedactedText;
        EXPECT_EQ(cells.value("Data!A2"), a);
        EXPECT_EQ(cells.value("Calc!A2"), a);
        EXPECT_EQ(cells.value("Data!B2"), QStringLiteral("7"));
    }
}

// A selected column that seals no cell (only its label, kept above the
// header) still writes its column data, with no cells, under its own key: a
// reader holding that key alone sees the other column as one they may not
// see, not as damage, while the keys still tell damage to either column.
TEST(XlsxLayered, AColumnThatSealsNoCellStillWritesItsColumnData) {
    const QString rows =
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Name</t></is></c><c r=\"B1\" t=\"inlineStr\"><is><t>Note</t>"
        "</is></c></row><row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>Ann</t></is></c></row>"
        "<row r=\"3\"><c r=\"A3\"><v>9</v></c></row>";
    const QByteArray input = test::workbookBuilder({{"Data", rows}}).build();
    const QString keyA = testKey('1');
    const QString keyB = testKey('2');
    // What is expected when the damaged file can be named for certain: either the other held key
    // opens its own column, or only one column is left shut. The marker %1 occurs three times and
    // a single arg call fills them all.
    const auto damaged = [](const QString& column) {
        return QStringLiteral("encrypted_columns/s0_%1.xml.enc (the \"Data!%1\" column data on sheet \"Data\") is "
                              "damaged: the key you hold for it does not open it, so it was changed or cut short after "
                              "it was sealed")
            .arg(column);
    };
    // One key that opens nothing, two columns shut: either was changed.
    const QString eitherDamaged =
        "a key you hold opens none of the sealed parts, so one of those no key opens was changed, cut short or "
        "removed after it was sealed: encrypted_columns/s0_A.xml.enc (the \"Data!A\" column data on sheet \"Data\"), "
        "encrypted_columns/s0_B.xml.enc (the \"Data!B\" column data on sheet \"Data\")";
    // The returned function keeps its own copy of the column letter, since it runs long after this
    // call has ended. Flipping the middle bit changes the content and leaves the length alone.
    const auto flip = [](const QString& column) {
        return [column](SealedPackage& p) {
            const QString path = p.packageDir + "/encrypted_columns/s0_" + column + ".xml.enc";
            QByteArray bytes = readAll(path);
            bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 4);
            writeAll(path, bytes);
        };
    };
    // A package as sealed before empty columns wrote their data.
    const auto withoutColumnB = [](SealedPackage& p) {
        QFile::remove(p.packageDir + "/encrypted_columns/s0_B.xml.enc");
        auto m = p.manifest;
        m["fields"].erase("Data!B");
        writeManifest(p, m);
    };
    const QMap<QString, QString> all = cellsOf(input);
    // Column B has only its header, so there is nothing in it to redact. Whoever lacks A's key
    // sees the input with A2 and A3 replaced, and lacking B's key makes no difference to the
    // cells.
    QMap<QString, QString> withoutA = all;
    withoutA["Data!A2"] = kXlsxRedactedText;
    withoutA["Data!A3"] = kXlsxRedactedText;

    struct Case {
        const char* what;
        std::function<void(SealedPackage&)> edit;
        QStringList keys;
        QMap<QString, QString> cells;  // what opens; empty: refused
        QStringList damage;
    };
    // Whether a key opens anything decides these cases. With A's data changed, B's key still opens
    // B, so A is simply a column this reader may not see. A's key alone opens nothing and two
    // columns are shut, so the fault can only be narrowed down to one of the two.
    const Case cases[] = {
        {"column B's key alone", {}, {keyB}, withoutA, {}},
        {"both keys", {}, {keyA, keyB}, all, {}},
        {"no key", {}, {}, withoutA, {}},
        {"column A's data changed, both keys", flip("A"), {keyA, keyB}, {}, {damaged("A")}},
        {"column A's data changed, its key alone", flip("A"), {keyA}, {}, {eitherDamaged}},
        {"column A's data changed, column B's key alone", flip("A"), {keyB}, withoutA, {}},
        {"column B's empty data changed, both keys", flip("B"), {keyA, keyB}, {}, {damaged("B")}},
        {"column B's empty data changed, its key alone", flip("B"), {keyB}, {}, {eitherDamaged}},
        {"sealed before: both keys", withoutColumnB, {keyA, keyB}, all, {}},
        {"sealed before: column A's key alone", withoutColumnB, {keyA}, all, {}},
        // Nothing the reader can trust tells this package from one whose
        // column A data was changed: the package's own lists are the
        // sender's to write and anyone's to rewrite. Said as damage, as the
        // keys alone say it.
        {"sealed before: column B's key alone", withoutColumnB, {keyB}, {}, {damaged("A")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto package = sealAndUnpack(input, {"Data!A", "Data!B"});
        // An empty function marks an untouched package. Only for those can the manifest and the
        // sealed text of the empty column be checked as they were written.
        if (c.edit) {
            c.edit(*package);
        } else {
            EXPECT_EQ(package->manifest["fields"].dump(),
                      R"({"Data!A":[{"fragment":"s0_A.xml","sheet":"Data","column":"A"}],)"
                      R"("Data!B":[{"fragment":"s0_B.xml","sheet":"Data","column":"B"}]})");
            // The empty column still gives a complete element that names its sheet, column and
            // field. That is enough for key B to prove itself by opening something, which is what
            // separates a reader without rights to A from a reader facing damage.
            EXPECT_EQ(Decrypter().decrypt(readAll(package->packageDir + "/encrypted_columns/s0_B.xml.enc"), {keyB}),
                      kXmlPartDeclaration + "<trFragment sheet=\"Data\" col=\"B\" field=\"Data!B\"></trFragment>");
        }
        const QString output = package->dir.filePath("out.xlsx");
        // An empty map stands for a refusal. It cannot be mistaken for an expected result, because
        // a workbook that opens here always has at least its header cells.
        if (c.cells.isEmpty()) {
            const XlsxDuziException error =
                xlsxRefusalOf([&] { (void)XlsxDecrypter().unbakeLayeredXlsxNow(c.keys, output, package->packageDir); });
            EXPECT_EQ(error.message(), xlsx::cannotOpen);
            EXPECT_EQ(error.details(), c.damage);
            EXPECT_FALSE(QFile::exists(output));
            continue;
        }
        EXPECT_EQ(cellsOf(readAll(unbake(*package, c.keys, "out.xlsx"))), c.cells);
    }
}

// What the opener carries into the opened copy it has checked: a theme (or
// any XML part it only carries over) that is not well-formed is refused.
TEST(XlsxLayered, UnbakeRefusesACarriedPartThatIsNotWellFormed) {
    auto package = sealAndUnpack(test::excelFixture("single.xlsx"), {"Data!A"});
    const QString original = package->packageDir + "/original.xlsx";
    std::vector<ZipWriteEntry> entries;
    bool themed = false;
    for (const ZipEntry& entry : readZipEntries(readAll(original))) {
        QByteArray bytes = entry.bytes;
        if (entry.name == QLatin1String("xl/theme/theme1.xml")) {
            // The new attribute goes in right before an existing name attribute, so the same tag
            // ends up with two of that name. XML does not allow that, although the tags still
            // balance, so a check that only matched tags would miss it.
            const qsizetype at = bytes.indexOf(" name=\"");
            ASSERT_GT(at, 0);
            bytes.insert(at, " name=\"twice\"");
            themed = true;
        }
        entries.push_back({entry.name, bytes, false});
    }
    // Makes sure that the fixture has a theme and that it was changed. Otherwise the package would
    // be intact and the missing refusal below would point at the wrong cause.
    ASSERT_TRUE(themed);
    writeAll(original, writeZipEntries(entries));
    const QString output = package->dir.filePath("out.xlsx");
    // Run with the key and without any: the theme is carried over in both cases, so holding no key
    // must not skip the check.
    for (const QStringList& keys : {QStringList{testKey('1')}, QStringList{}}) {
        const XlsxDuziException error =
            xlsxRefusalOf([&] { (void)XlsxDecrypter().unbakeLayeredXlsxNow(keys, output, package->packageDir); });
        EXPECT_EQ(error.details(), QStringList({"xl/theme/theme1.xml: malformed XML"}));
        EXPECT_FALSE(QFile::exists(output));
    }
}

TEST(XlsxLayered, UnbakeRefusesFragmentsThatDoNotFitTheirPlaceholders) {
    const QString column = "the \"Data!A\" column data on sheet \"Data\"";
    struct Case {
        const char* fragment;
        QString detail;
    };
    const Case cases[] = {
        {"<trFragment xmlns=\"urn:x\" sheet=\"Data\" col=\"A\" field=\"Data!A\"/>",
         column + " does not describe itself the way Tressel wrote it"},
        {"<trFragment sheet=\"Data\" col=\"A\" field=\"Data!A\" labelCells=\"C1\"/>",
         column + " declares a label cell C1 outside its own column"},
        {"<trFragment sheet=\"Data\" col=\"A\" field=\"Data!A\" labelCells=\"a1\"/>",
         column + " declares a label cell \"a1\", which is not an address"},
        {"<trFragment sheet=\"Data\" col=\"A\" field=\"Data!A\"><x/></trFragment>",
         column + " carries an unexpected <x> element"},
        {"<trFragment sheet=\"Data\" col=\"A\" field=\"Data!A\"><c r=\"A1\"><v>1</v></c></trFragment>",
         "sheet \"Data\" cell A1 is not a redacted cell, but the \"Data!A\" column data claims it"},
        {"<trFragment sheet=\"Data\" col=\"A\" field=\"Data!A\"><c r=\"A2\"/><c r=\"A2\"/></trFragment>",
         "sheet \"Data\" cell A2 is not a redacted cell, but the \"Data!A\" column data claims it"},
        {"<trFragment sheet=\"Other\" col=\"A\" field=\"Data!A\"/>",
         "column data sealed for sheet \"Other\" is filed under sheet \"Data\""},
        {"<notFragment/>", column + " is not column data"},
        {"<trFragment", column + " is corrupt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fragment);
        auto package = sealAndUnpack(test::excelFixture("single.xlsx"), {"Data!A"});
        // The replacement is sealed under the column's real key, so it opens without trouble and
        // the refusal has to come from what the text says.
        writeAll(package->packageDir + "/encrypted_columns/s0_A.xml.enc", Baker().duziData(c.fragment, testKey('1')));
        const QString output = package->dir.filePath("out.xlsx");
        const XlsxDuziException error = xlsxRefusalOf(
            [&] { (void)XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1')}, output, package->packageDir); });
        EXPECT_EQ(error.details(), QStringList({c.detail}));
        EXPECT_FALSE(QFile::exists(output));
    }
}

TEST(XlsxLayered, UnbakeOfAPackageWithoutFragments) {
    auto package = sealAndUnpack(test::excelFixture("single.xlsx"), {"Data!A"});
    auto manifest = package->manifest;
    // An empty object, so the manifest is still well formed but lists no column data. The folder
    // is removed as well, which shows that it may be absent when nothing is listed for it.
    manifest["fields"] = nlohmann::ordered_json::object();
    // Written as a floating point number and still accepted as version 2, unlike the text "1" in
    // the earlier test.
    manifest["formatVersion"] = 2.0;
    writeManifest(*package, manifest);
    QDir(package->packageDir + "/encrypted_columns").removeRecursively();
    const QMap<QString, QString> cells = cellsOf(readAll(unbake(*package, {}, "out.xlsx")));
    EXPECT_EQ(cells.value("Data!A2"), kXlsxRedactedText);
    // The workbook still shows the column's stand-ins: for the reader who
    // holds its key, its data is missing.
    const QString output = package->dir.filePath("keyed.xlsx");
    EXPECT_EQ(xlsxRefusalOf([&] { (void)XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1')}, output, package->packageDir); })
                  .details(),
              QStringList({"the file is missing the column data of 4 redacted cells on sheet \"Data\", though you hold "
                           "its key"}));
}

// The first sheet of each workbook as LibreOffice Calc's CSV (private
// profile, time-out).
QStringList csvOf(const QStringList& workbooks, const QString& folder) {
    // Declared before the process, so it is destroyed after it and the profile folder outlives the
    // program that uses it. A profile of its own keeps the run apart from any LibreOffice already
    // open and from the user's settings.
    QTemporaryDir profile;
    QProcess soffice;
    QStringList arguments = {"-env:UserInstallation=file://" + profile.path(), "--headless", "--convert-to", "csv",
                             "--outdir", folder};
    arguments.append(workbooks);
    soffice.start("soffice", arguments);
    // Waits up to three minutes, then kills the program and waits again so that it has ended
    // before the files are read. A program that never started comes through here too, and its
    // missing files read as empty text.
    if (!soffice.waitForFinished(180000)) {
        soffice.kill();
        soffice.waitForFinished();
    }
    QStringList csv;
    // One entry for each workbook in the order given, even when its file is missing, so callers
    // can index the list. The CSV takes its name from the workbook's base name, so the workbooks
    // of one call must have different names or they would overwrite each other.
    for (const QString& workbook : workbooks) {
        csv.append(QString::fromUtf8(readAll(folder + "/" + QFileInfo(workbook).completeBaseName() + ".csv")));
    }
    return csv;
}

TEST(XlsxLayered, WorkbookSettingsSurviveAsLibreOfficeShowsThem) {
    // Dates in the 1904 system, a hidden sheet and a print area.
    const QByteArray input = test::excelFixture("dates1904.xlsx");
    const auto package = sealAndUnpack(input, {"Dates!B"});
    const QString inputPath = package->dir.filePath("input.xlsx");
    writeAll(inputPath, input);
    const QString redactedPath = unbake(*package, {}, "redacted.xlsx");
    const QString restoredPath = unbake(*package, {testKey('1')}, "restored.xlsx");

    const XlsxWorkbook redacted = XlsxWorkbook::parse(readAll(redactedPath));
    const QByteArray workbookPart = *redacted.entry("xl/workbook.xml");
    // Spreadsheet dates are stored as day counts. Without this flag the same numbers would be read
    // from the 1900 starting point, and each date would shift by about four years.
    EXPECT_TRUE(workbookPart.contains("<workbookPr date1904=\"1\"/>")) << workbookPart.toStdString();
    EXPECT_TRUE(workbookPart.contains("name=\"Hidden\" sheetId=\"2\" state=\"hidden\""));
    EXPECT_TRUE(workbookPart.contains("<definedName name=\"_xlnm.Print_Area\" localSheetId=\"0\">"));

    const QString out = package->dir.filePath("csv");
    QDir().mkpath(out);
    const QStringList csv = csvOf({inputPath, redactedPath, restoredPath}, out);
    // Stops here when the conversion produced nothing. Three empty texts would compare equal to
    // one another, so the comparisons below would say nothing.
    ASSERT_FALSE(csv[0].isEmpty()) << "LibreOffice gave no CSV";
    EXPECT_TRUE(csv[0].contains("2024-03-02")) << csv[0].toStdString();
    EXPECT_EQ(csv[2], csv[0]);
    QString expected = csv[0];
    // Rows 2 to 5 hold 200, 300, 400 and 500 in the sealed column. Taking the comma along ties the
    // match to the start of a CSV field. The rest of the text must stay identical, which shows
    // that redaction changed nothing else that LibreOffice displays.
    for (int i = 2; i <= 5; ++i) {
        expected.replace(QStringLiteral(",%1").arg(i * 100), QStringLiteral(",[REDACTED]"));
    }
    EXPECT_EQ(csv[1], expected);
}

// An ordinary workbook with what the rebuilt workbook does not keep: the
// structure protected with a password, "read-only recommended", the second
// sheet active, a filter with rows hidden by it, a validation list drawn
// from another sheet (an extension list).
QByteArray workbookWithSettingsTheSealDoesNotKeep() {
    QString rows = QStringLiteral("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Name</t></is></c>"
                                  "<c r=\"B1\" t=\"inlineStr\"><is><t>Size</t></is></c></row>");
    // Column B holds ten times the row number. The filter below covers A1:B7, and its colId 1
    // counts from zero, so it means column B. It lets 20, 40, 60 and 70 through, which leaves 30
    // and 50, rows 3 and 5, as the ones it hides. Row 8 holds 80 but lies outside the range.
    for (int r = 2; r <= 8; ++r) {
        // Rows 3 and 5 fail the filter; row 8, below its range, was hidden by hand.
        const bool hidden = r == 3 || r == 5 || r == 8;
        rows += QStringLiteral("<row r=\"%1\"%2><c r=\"A%1\"><v>%1</v></c><c r=\"B%1\"><v>%3</v></c></row>")
                    .arg(r)
                    .arg(hidden ? QStringLiteral(" hidden=\"1\"") : QString())
                    .arg(r * 10);
    }
    const QString after = QStringLiteral(
        "<autoFilter ref=\"A1:B7\"><filterColumn colId=\"1\"><filters><filter val=\"20\"/><filter val=\"40\"/>"
        "<filter val=\"60\"/><filter val=\"70\"/></filters></filterColumn></autoFilter>"
        "<extLst><ext uri=\"{CCE6A557-97BC-4b89-ADB6-D9C93CAAB3DF}\" "
        "xmlns:x14=\"http://schemas.microsoft.com/office/spreadsheetml/2009/9/main\">"
        "<x14:dataValidations count=\"1\" xmlns:xm=\"http://schemas.microsoft.com/office/excel/2006/main\">"
        "<x14:dataValidation type=\"list\"><x14:formula1><xm:f>Lists!$A$1:$A$3</xm:f></x14:formula1>"
        "<xm:sqref>A2:A7</xm:sqref></x14:dataValidation></x14:dataValidations></ext></extLst>");
    test::DocxBuilder builder = test::workbookBuilder({{"Data", rows, after}, {"Lists", QString()}});
    // The workbook part is given whole, so it has to restate both sheets with the names and
    // relationship ids that belong to them. The second sheet is active through activeTab 1, which
    // counts from zero.
    builder.set(QStringLiteral("xl/workbook.xml"),
                QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><workbook xmlns=\"%1\" "
                               "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                               "<fileSharing readOnlyRecommended=\"1\"/><workbookPr/>"
                               "<workbookProtection lockStructure=\"1\" workbookPassword=\"CC3D\"/>"
                               "<bookViews><workbookView activeTab=\"1\"/></bookViews><sheets>"
                               "<sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/>"
                               "<sheet name=\"Lists\" sheetId=\"2\" r:id=\"rId2\"/></sheets></workbook>")
                    .arg(QLatin1String(test::kSpreadsheetNs))
                    .toUtf8());
    return builder.build();
}

TEST(XlsxLayered, TheConfirmationListsWhatTheRedactedCopyDoesNotKeepAndNoRowStaysHiddenByADroppedFilter) {
    const QByteArray input = workbookWithSettingsTheSealDoesNotKeep();
    // The audit runs before anything is sealed, so these lines can be shown to the user while
    // there is still a choice. The filter line counts 2 rows, 3 and 5; row 8 is hidden too, but
    // not by the filter.
    const XlsxTaintAudit audit = XlsxLayeredBaker::auditNow(input, {"Data!B"});
    EXPECT_EQ(audit.notKept,
              QStringList({"\"read-only recommended\" and the password to modify",
                           "the workbook's protection (and its password)",
                           "the workbook's views (the active sheet, the window's size and place)",
                           "the filter on sheet \"Data\" (the 2 rows it hid are shown)",
                           "the extension list on sheet \"Data\", with its data validation lists"}));
    // A workbook with none of these has nothing to list.
    EXPECT_TRUE(XlsxLayeredBaker::auditNow(test::oneSheetWorkbook(
                                               "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
                                               "<row r=\"2\"><c r=\"A2\"><v>2</v></c></row>",
                                               "Data"),
                                           {"Data!A"})
                    .notKept.isEmpty());

    // The rows the filter hid are shown in the redacted copy and in the
    // restored one; the row hidden by hand below the filter's range stays
    // hidden.
    const auto package = sealAndUnpack(input, {"Data!B"});
    // Both copies are checked, because opening with the key does not bring the filter back either.
    // A row left hidden with no filter to explain it would be easy to overlook.
    for (const QStringList& keys : {QStringList(), QStringList({testKey('1')})}) {
        SCOPED_TRACE(keys.join(",").toStdString());
        const QString path = unbake(*package, keys, keys.isEmpty() ? "redacted.xlsx" : "restored.xlsx");
        const XlsxWorkbook opened = XlsxWorkbook::parse(readAll(path));
        const QByteArray sheet = *opened.entry("xl/worksheets/sheet1.xml");
        // Looks for hidden directly after the row number. The check on row 8 below uses the same
        // spelling and expects to find it, which shows that a hidden row is really written this
        // way and that the searches here could have matched.
        for (int r = 2; r <= 7; ++r) {
            EXPECT_FALSE(sheet.contains(QStringLiteral("<row r=\"%1\" hidden").arg(r).toUtf8())) << r;
        }
        EXPECT_TRUE(sheet.contains("<row r=\"8\" hidden=\"1\"")) << sheet.toStdString();
        EXPECT_FALSE(sheet.contains("autoFilter"));
    }
}

}  // namespace
}  // namespace xlsx_layered_tests
}  // namespace tressel
