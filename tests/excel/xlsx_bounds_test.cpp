// The Excel engine's bounds at their edges, reached with small workbooks by
// lowering the caps and budgets in the test: the work meter of each
// operation, the caps of shared and array formula spans, the opener's limits
// that the sealer checks first, and the bounded read of a workbook file.

#include "excel/xlsx_column_finder.h"
#include "excel/xlsx_decrypter.h"
#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_layered_baker.h"
#include "excel/xlsx_package_limits.h"
#include "excel/xlsx_preflight.h"
#include "excel/xlsx_refusal_matchers.h"
#include "excel/xlsx_sheet_windows.h"
#include "excel/xlsx_taint.h"
#include "excel/xlsx_test_support.h"
#include "foundation/refusal_lines.h"
#include "foundation/work_meter.h"
#include "sealing/decrypter.h"
#include "sealing/zip_extraction.h"
#include "support/async.h"
#include "support/key_sets.h"
#include "support/named_pipes.h"
#include "support/temp_files.h"
#include "office/zip_archive_reader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tressel {
namespace xlsx_bounds_tests {
namespace {

using test::testKey;
using test::xlsxRefusalOf;

// Rows 2 … rows + 1 of sheet Data below a header: A a value, and `cells(r)`.
QByteArray dataRows(int rows, const std::function<QString(int)>& cells) {
    QString text = QStringLiteral("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Amount</t></is></c></row>");
    for (int r = 2; r <= rows + 1; ++r) {
        text += QStringLiteral("<row r=\"%1\"><c r=\"A%1\"><v>%1</v></c>").arg(r) + cells(r) + QStringLiteral("</row>");
    }
    return test::oneSheetWorkbook(text, QStringLiteral("Data"));
}

// The refusal of a seal of `fields` of `bytes`.
XlsxDuziException sealRefusalOf(const QByteArray& bytes, const QStringList& fields) {
    return xlsxRefusalOf(
        [&] { (void)XlsxLayeredBaker().duziLayeredXlsxNow("book.xlsx", bytes, test::keySetFor(fields), fields); });
}

// Columns B, C, D filled down from row 2 as Excel saves a fill: one shared
// formula per column, each reading A of its row; with `overlap`, an array
// formula in E2 declares a span over all of them as well.
QByteArray filledDown(int rows, bool overlap = false) {
    const int last = rows + 1;
    return dataRows(rows, [&](int r) {
        QString cells;
        int si = 0;
        for (const char* column : {"B", "C", "D"}) {
            cells += r == 2 ? QStringLiteral("<c r=\"%1%2\"><f t=\"shared\" si=\"%3\" ref=\"%1%2:%1%4\">A%2*2</f>"
                                             "<v>0</v></c>")
                                  .arg(QLatin1String(column))
                                  .arg(r)
                                  .arg(si)
                                  .arg(last)
                            : QStringLiteral("<c r=\"%1%2\"><f t=\"shared\" si=\"%3\"/><v>0</v></c>")
                                  .arg(QLatin1String(column))
                                  .arg(r)
                                  .arg(si);
            ++si;
        }
        if (overlap && r == 2) {
            cells += QStringLiteral("<c r=\"E2\"><f t=\"array\" ref=\"B2:E%1\">A2+A3+A4</f><v>0</v></c>").arg(last);
        }
        return cells;
    });
}

// A shared formula of `references` references in B2, continued by
// `followers` cells below it.
QByteArray longSharedFormula(int references, int followers) {
    QStringList terms;
    for (int i = 1; i <= references; ++i) {
        terms.append(QStringLiteral("$A$%1").arg(i + 1));
    }
    return dataRows(followers + 1, [&](int r) {
        return r == 2 ? QStringLiteral("<c r=\"B2\"><f t=\"shared\" si=\"0\" ref=\"B2:B%1\">%2</f></c>")
                            .arg(followers + 2)
                            .arg(terms.join(QLatin1Char('+')))
                      : QStringLiteral("<c r=\"B%1\"><f t=\"shared\" si=\"0\"/></c>").arg(r);
    });
}

// A chain B2 =A2, Bk =B(k-1)+1, and in C a narrow range reading two rows of
// it: every pass of the propagation changes one cell that every reader
// range of column B could hold.
QByteArray chainWithRangeReaders(int rows) {
    return dataRows(rows, [](int r) {
        return QStringLiteral("<c r=\"B%1\"><f>%2</f></c><c r=\"C%1\"><f>SUM(B%1:B%3)</f></c>")
            .arg(r)
            .arg(r == 2 ? QStringLiteral("A2") : QStringLiteral("B%1+1").arg(r - 1))
            .arg(r + 1);
    });
}

// What the analysis says: the count of tainted cells, or the refusal's
// message and lines.
std::string analysisSays(const QByteArray& bytes) {
    try {
        return "tainted " +
               std::to_string(XlsxLayeredBaker::analyze(bytes, {QStringLiteral("Data!A")}).taint.taintedCount());
    } catch (const XlsxDuziException& refusal) {
        return "refused: " + refusal.toString().toStdString();
    }
}

// Steps the analysis charges to a meter of the caller's.
WorkMeter::Steps analysisSteps(const QByteArray& bytes) {
    WorkMeter meter(WorkMeter::Steps(1) << 40, "test");
    WorkMeter::Use use(meter);
    (void)XlsxLayeredBaker::analyze(bytes, {QStringLiteral("Data!A")});
    return meter.used();
}

const std::string kMeterSays = "This document needs more work than Tressel allows for one ";

TEST(XlsxBounds, SpansCostWhatTheirFormulasWrittenOutWouldAndOverlapsAreCappedAlone) {
    // Floors low enough for workbooks of a few hundred rows; above them the
    // caps follow the worksheets' XML.
    const taint::SpanCapsForTesting caps({.references = 600, .visits = 3000});
    struct Case {
        const char* what;
        QByteArray workbook;
        std::vector<std::string> says;  // the start, then pieces of the text
    };
    const Case cases[] = {
        // 900 references, more than the floor, in 40 KB of XML.
        {"300 rows filled down in three columns", filledDown(300), {"tainted 900"}},
        {"the same under a span over all of them", filledDown(300, true),
         {"refused: This workbook contains formulas that cannot be checked", "cell E2 holds a shared or array formula",
          "cover too", "more than the 600 references"}},
        // 100 followers each taking 80 references: 8,000, where the same
        // formulas written out would take 56 KB.
        {"a long formula shared over 100 cells", longSharedFormula(80, 100),
         {"refused: This workbook contains formulas that cannot be checked",
          "cell B2 holds a shared or array formula of 80 references (=$A$2+$A$3", "with those formulas written out"}},
        {"a long formula shared over 5 cells", longSharedFormula(80, 5), {"tainted 6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string said = analysisSays(c.workbook);
        EXPECT_EQ(said.substr(0, c.says[0].size()), c.says[0]) << said.substr(0, 600);
        for (size_t i = 1; i < c.says.size(); ++i) {
            EXPECT_NE(said.find(c.says[i]), std::string::npos) << c.says[i] << "\n" << said.substr(0, 600);
        }
        EXPECT_EQ(said.find("unshare"), std::string::npos);
    }
}

TEST(XlsxBounds, AChainReadByNarrowRangesIsCorrectAndItsWorkGrowsWithTheChain) {
    EXPECT_EQ(analysisSays(chainWithRangeReaders(300)), "tainted 600");
    // Twice the chain, about twice the steps (the passes times the readers
    // would be four times).
    const WorkMeter::Steps small = analysisSteps(chainWithRangeReaders(1000));
    const WorkMeter::Steps large = analysisSteps(chainWithRangeReaders(2000));
    EXPECT_LT(double(large) / double(small), 2.6) << small << " " << large;
}

TEST(XlsxBounds, EachOperationEndsWithTheMetersTextWhenItsBudgetIsSpent) {
    const QByteArray bytes = filledDown(50);
    const QStringList fields = {QStringLiteral("Data!A")};
    QTemporaryDir dir;
    const QString packageDir = dir.filePath("package");
    {
        const QByteArray sealed =
            XlsxLayeredBaker().duziLayeredXlsxNow("book.xlsx", bytes, test::keySetFor(fields), fields);
        const std::optional<QByteArray> outer = Decrypter().decrypt(sealed, {testKey('f')});
        ASSERT_TRUE(outer.has_value());
        QFile zip(dir.filePath("package.zip"));
        ASSERT_TRUE(zip.open(QIODevice::WriteOnly));
        zip.write(*outer);
        zip.close();
        QDir().mkpath(packageDir);
        extractZip(packageDir, zip.fileName());
    }
    const QString output = dir.filePath("out.xlsx");
    struct Case {
        const char* operation;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"Excel admission", [&] { admitXlsxWorkbook(bytes); }},
        {"Excel admission", [&] { (void)XlsxColumnFinder::columnLocationsFromBytes(bytes); }},
        {"Excel analysis", [&] { (void)XlsxLayeredBaker::analyze(bytes, fields); }},
        {"Excel seal",
         [&] { (void)XlsxLayeredBaker().duziLayeredXlsxNow("book.xlsx", bytes, test::keySetFor(fields), fields); }},
        {"Excel open", [&] { (void)XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1')}, output, packageDir); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        {
            // The ordinary budget passes; what it took, less one, refuses.
            WorkMeter::Steps used = 0;
            {
                WorkMeter meter(WorkMeter::Steps(1) << 40, "test");
                WorkMeter::Use use(meter);
                c.run();
                used = meter.used();
            }
            ASSERT_GT(used, 0u);
            QFile::remove(output);
            {
                const WorkMeter::BudgetForTesting budget(used);
                EXPECT_NO_THROW(c.run());
            }
            QFile::remove(output);
            const WorkMeter::BudgetForTesting budget(used - 1);
            const XlsxDuziException refusal = xlsxRefusalOf(c.run);
            EXPECT_EQ(refusal.code(), xlsx::unsupportedFeature);
            EXPECT_EQ(refusal.message().toStdString(), kMeterSays + c.operation + ". Nothing was written.");
            EXPECT_FALSE(QFileInfo::exists(output));
            EXPECT_FALSE(QFileInfo::exists(output + ".partial"));
        }
        // Wherever before its last step the meter runs out (a part read, the
        // taint, the column's cells, the package written), the same text:
        // no step between reports a spent meter as a failure of its own.
        {
            WorkMeter::Steps used = 0;
            {
                WorkMeter meter(WorkMeter::Steps(1) << 40, "test");
                WorkMeter::Use use(meter);
                c.run();
                used = meter.used();
            }
            QFile::remove(output);
            for (WorkMeter::Steps lowered = 1; lowered < used; lowered += used / 30 + 1) {
                SCOPED_TRACE(lowered);
                const WorkMeter::BudgetForTesting budget(lowered);
                EXPECT_EQ(xlsxRefusalOf(c.run).message().toStdString(),
                          kMeterSays + c.operation + ". Nothing was written.");
                EXPECT_FALSE(QFileInfo::exists(output));
            }
        }
    }
}

// --- Whatever the seal writes, its opener opens -------------------------------

struct Sealed {
    QTemporaryDir dir;
    QString packageDir;
    qint64 size(const QString& member) const { return QFileInfo(packageDir + "/" + member).size(); }
};

std::unique_ptr<Sealed> sealAndUnpack(const QByteArray& bytes, const QStringList& fields) {
    auto sealed = std::make_unique<Sealed>();
    const QByteArray package =
        XlsxLayeredBaker().duziLayeredXlsxNow("book.xlsx", bytes, test::keySetFor(fields), fields);
    const std::optional<QByteArray> outer = Decrypter().decrypt(package, {testKey('f')});
    EXPECT_TRUE(outer.has_value());
    QFile zip(sealed->dir.filePath("package.zip"));
    EXPECT_TRUE(zip.open(QIODevice::WriteOnly));
    zip.write(outer.value_or(QByteArray()));
    zip.close();
    sealed->packageDir = sealed->dir.filePath("package");
    QDir().mkpath(sealed->packageDir);
    extractZip(sealed->packageDir, zip.fileName());
    return sealed;
}

TEST(XlsxBounds, TheSealRefusesAtOnceWhatItsOpenerWouldAndTheOpenerOpensEverythingBelow) {
    const QByteArray bytes = filledDown(40);
    const QStringList fields = {QStringLiteral("Data!A")};
    const auto reference = sealAndUnpack(bytes, fields);
    const qint64 manifest = reference->size("tr_manifest.json");
    const qint64 original = reference->size("original.xlsx");
    QDir columns(reference->packageDir + "/encrypted_columns");
    const QStringList fragments = columns.entryList(QDir::Files);
    ASSERT_EQ(fragments.size(), 1);
    const qint64 fragment = QFileInfo(columns.filePath(fragments.first())).size();
    ASSERT_GT(manifest, 0);

    struct Case {
        const char* what;
        std::function<void(xlsx_package::OpenerLimits&, qint64 delta)> set;
        std::string line;  // in the seal's refusal
    };
    const Case cases[] = {
        {"the manifest", [&](auto& l, qint64 d) { l.manifestBytes = manifest + d; }, "tr_manifest.json"},
        {"the largest member", [&](auto& l, qint64 d) { l.memberBytes = std::max(original, fragment) + d; },
         original > fragment ? "original.xlsx" : "encrypted_columns/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // At the limit: sealed, and opened with the key.
        {
            xlsx_package::OpenerLimits limits;
            c.set(limits, 0);
            const xlsx_package::OpenerLimitsForTesting at(limits);
            const auto sealed = sealAndUnpack(bytes, fields);
            const QString output = sealed->dir.filePath("out.xlsx");
            EXPECT_NO_THROW(XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1')}, output, sealed->packageDir));
            EXPECT_EQ(test::cellsOf(test::readTestFile(output)).value("Data!B3"), "0");
        }
        // One byte past it: the seal refuses before it writes, and the opener
        // refuses the package sealed at the wider limit.
        xlsx_package::OpenerLimits limits;
        c.set(limits, -1);
        const xlsx_package::OpenerLimitsForTesting below(limits);
        const XlsxDuziException sealRefusal = sealRefusalOf(bytes, fields);
        EXPECT_EQ(sealRefusal.message(), xlsx::couldNotRepackage);
        ASSERT_EQ(sealRefusal.details().size(), 1);
        EXPECT_TRUE(sealRefusal.details().first().contains(QString::fromStdString(c.line)))
            << sealRefusal.details().first().toStdString();
        EXPECT_TRUE(sealRefusal.details().first().contains("more than the"))
            << sealRefusal.details().first().toStdString();
        const XlsxDuziException openRefusal = xlsxRefusalOf([&] {
            (void)XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1')}, reference->dir.filePath("x.xlsx"),
                                                       reference->packageDir);
        });
        EXPECT_EQ(openRefusal.message(), xlsx::cannotOpen);
        EXPECT_TRUE(openRefusal.details().first().contains("is larger than"))
            << openRefusal.details().first().toStdString();
    }
}

// The bytes of the manifest's list of redacted cells in a package.
qint64 auditListBytes(const QByteArray& manifest) {
    const qsizetype from = manifest.indexOf("\"taintAudit\":") + qsizetype(strlen("\"taintAudit\":"));
    const qsizetype to = manifest.indexOf(",\"substitutedLabels\":");
    return to - from;
}

TEST(XlsxBounds, TheListOfRedactedCellsIsMeasuredFromTheAnalysisAsItIsWritten) {
    // Reasons naming a column and naming a tainted cell; a sheet name and an
    // address that JSON escapes or that are not written plainly.
    QString rows = QStringLiteral("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Amount</t></is></c></row>");
    for (int r = 2; r <= 30; ++r) {
        rows += QStringLiteral("<row r=\"%1\"><c r=\"A%1\"><v>%1</v></c><c r=\"B%1\"><f>%2</f></c>"
                               "<c r=\"%3\"><f>SUM(B%1:B%4)</f></c></row>")
                    .arg(r)
                    .arg(r == 2 ? QStringLiteral("A2") : QStringLiteral("B%1+1").arg(r - 1))
                    .arg(r == 12 ? QStringLiteral("C012") : QStringLiteral("C%1").arg(r))
                    .arg(r + 1);
    }
    for (const QString& sheet : {QStringLiteral("Data"), QStringLiteral("Q\"4 'a'")}) {
        SCOPED_TRACE(sheet.toStdString());
        const QByteArray bytes = test::oneSheetWorkbook(rows, QString(sheet).replace("\"", "&quot;"));
        const QStringList fields = {sheet + QStringLiteral("!A")};
        const XlsxDuziAnalysis analysis = XlsxLayeredBaker::analyze(bytes, fields);
        const XlsxAuditListSize measured = measureAuditList(analysis.taint);
        const auto sealed = sealAndUnpack(bytes, fields);
        const QByteArray manifest = test::readTestFile(sealed->packageDir + "/tr_manifest.json");
        EXPECT_EQ(measured.bytes, auditListBytes(manifest));
        qint64 longest = 0;
        const nlohmann::json parsed = nlohmann::json::parse(manifest.toStdString());
        for (const auto& entry : parsed["taintAudit"]) {
            for (const auto& [key, value] : entry.items()) {
                longest = std::max<qint64>(longest, qint64(value.dump().size()) - 2);
            }
        }
        EXPECT_EQ(measured.longestText, longest);
    }
}

TEST(XlsxBounds, AManifestPastWhatTheOpenerReadsIsRefusedBeforeTheRedactionWithItsTrueReason) {
    // 120 dependent cells (B, C and D of 40 rows read A): the manifest's list
    // of them, measured from the analysis, is the manifest but for a few
    // lines; a limit one byte below that list refuses the seal before the
    // redaction, and says what helps the one column selected.
    const QByteArray bytes = filledDown(40);
    const QStringList fields = {QStringLiteral("Data!A")};
    const qint64 list = auditListBytes(test::readTestFile(sealAndUnpack(bytes, fields)->packageDir + "/tr_manifest.json"));
    xlsx_package::OpenerLimits limits;
    limits.manifestBytes = list - 1;
    const xlsx_package::OpenerLimitsForTesting lowered(limits);
    WorkMeter meter(WorkMeter::Steps(1) << 40, "test");
    WorkMeter::Use use(meter);
    const XlsxDuziException refusal = sealRefusalOf(bytes, fields);
    EXPECT_EQ(refusal.message(), xlsx::couldNotRepackage);
    EXPECT_EQ(refusal.details(),
              QStringList({QStringLiteral("its list of redacted cells (tr_manifest.json) would take %1, more than the "
                                          "%2 Tressel reads when it opens the package (it names each of the 120 cells "
                                          "that read the selected column); split the workbook into smaller workbooks "
                                          "and try again")
                               .arg(readableSize(list), readableSize(limits.manifestBytes))}));
    // Nothing of the package was written: only the analysis's steps.
    const WorkMeter::Steps refused = meter.used();
    WorkMeter whole(WorkMeter::Steps(1) << 40, "test");
    {
        const xlsx_package::OpenerLimitsForTesting wide{xlsx_package::OpenerLimits{}};
        WorkMeter::Use useWhole(whole);
        (void)XlsxLayeredBaker().duziLayeredXlsxNow("book.xlsx", bytes, test::keySetFor(fields), fields);
    }
    const WorkMeter::Steps analysis = [&] {
        WorkMeter alone(WorkMeter::Steps(1) << 40, "test");
        WorkMeter::Use useAlone(alone);
        (void)XlsxLayeredBaker::analyze(bytes, fields);
        return alone.used();
    }();
    EXPECT_EQ(refused, analysis);
    EXPECT_GT(whole.used(), analysis);
    // The sender's confirmation says the same before the seal is asked for.
    const XlsxDuziException audited = xlsxRefusalOf([&] { (void)XlsxLayeredBaker::auditNow(bytes, fields); });
    EXPECT_EQ(audited.details(), refusal.details());
    // Two columns selected: fewer columns would help.
    {
        const QByteArray two = dataRows(40, [](int r) {
            return QStringLiteral("<c r=\"B%1\"><v>1</v></c><c r=\"C%1\"><f>B%1*2</f></c>"
                                  "<c r=\"D%1\"><f>A%1*2</f></c><c r=\"E%1\"><f>A%1*3</f></c>")
                .arg(r);
        });
        xlsx_package::OpenerLimits small;
        small.manifestBytes = 1000;
        const xlsx_package::OpenerLimitsForTesting lower(small);
        const XlsxDuziException twoRefused = sealRefusalOf(two, {QStringLiteral("Data!A"), QStringLiteral("Data!B")});
        ASSERT_EQ(twoRefused.details().size(), 1);
        EXPECT_TRUE(twoRefused.details().first().contains("select fewer columns, or split the workbook"))
            << twoRefused.details().first().toStdString();
    }
}

TEST(XlsxBounds, TheOpenerReadsTheWorkbooksRelationshipsNoLargerThanTheSealWritesThem) {
    // As many sheets as an admitted workbook of nine parts can hold, and
    // shared strings: every relationship the seal writes.
    const xlsx_package::AdmittedWorkbookLimitsForTesting admitted(ZipReadLimits{9, 64 * 1024, 512 * 1024});
    const QString cells = QStringLiteral("<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\" t=\"s\"><v>0</v></c></row>");
    const QByteArray bytes = test::workbookBuilder({{"S1", cells}, {"S2", cells}, {"S3", cells}, {"S4", cells}})
                                 .set("xl/sharedStrings.xml", test::sharedStringsXml({"kept"}))
                                 .build();
    ASSERT_EQ(readZipEntries(bytes).size(), 9u);
    const auto sealed = sealAndUnpack(bytes, {QStringLiteral("S1!A")});
    const QString original = sealed->packageDir + "/original.xlsx";
    const QString part = QStringLiteral("xl/_rels/workbook.xml.rels");
    const std::vector<ZipEntry> entries = readZipEntries(test::readTestFile(original));
    QByteArray relationships;
    for (const ZipEntry& entry : entries) {
        relationships = entry.name == part ? entry.bytes : relationships;
    }
    ASSERT_EQ(relationships.count("<Relationship "), 5);
    const std::int64_t cap = xlsx_package::openerLimits().workbookRelationshipsBytes;
    ASSERT_LT(relationships.size(), cap);
    // The same part padded to the cap opens; a byte more is refused before
    // anything is inflated, and nothing is written.
    const QString output = sealed->dir.filePath("out.xlsx");
    for (const std::int64_t size : {cap, cap + 1}) {
        SCOPED_TRACE(size);
        QByteArray padded = relationships;
        padded.insert(padded.lastIndexOf("</Relationships>"), QByteArray(qsizetype(size) - relationships.size(), ' '));
        std::vector<ZipWriteEntry> rewritten;
        for (const ZipEntry& entry : entries) {
            rewritten.push_back({entry.name, entry.name == part ? padded : entry.bytes});
        }
        ASSERT_TRUE(test::replaceTestFile(original, writeZipEntries(rewritten)));
        const auto open = [&] {
            (void)XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1')}, output, sealed->packageDir);
        };
        if (size == cap) {
            open();
            EXPECT_EQ(test::cellsOf(test::readTestFile(output)), test::cellsOf(bytes));
            QFile::remove(output);
            continue;
        }
        const XlsxDuziException refusal = xlsxRefusalOf(open);
        EXPECT_EQ(refusal.message(), xlsx::cannotOpen);
        EXPECT_EQ(refusal.details(),
                  QStringList({QStringLiteral("its redacted workbook is larger than Tressel reads: its relationships "
                                              "(xl/_rels/workbook.xml.rels) hold %1 of XML; Tressel reads at most %2 "
                                              "of them")
                                   .arg(readableSize(size), readableSize(cap))}));
        EXPECT_FALSE(QFile::exists(output));
        EXPECT_FALSE(QFile::exists(output + ".partial"));
    }
}

TEST(XlsxBounds, SharedTextCopiedIntoEverySealedCellStopsAtWhatTheOpenerReads) {
    // One 4 KiB shared text named by 200 cells of the sealed column: a 19 KiB
    // workbook whose sealed cells carry 800 KiB of copies.
    QString rows;
    for (int r = 2; r <= 201; ++r) {
        rows += QStringLiteral("<row r=\"%1\"><c r=\"A%1\" t=\"s\"><v>0</v></c></row>").arg(r);
    }
    const QByteArray bytes = test::workbookBuilder({{"Data", rows}})
                                 .set("xl/sharedStrings.xml", test::sharedStringsXml({QString(4096, QLatin1Char('x'))}))
                                 .build();
    const QStringList fields = {QStringLiteral("Data!A")};
    xlsx_package::OpenerLimits limits;
    limits.memberBytes = 256 * 1024;
    const xlsx_package::OpenerLimitsForTesting lowered(limits);
    const XlsxDuziException refusal = sealRefusalOf(bytes, fields);
    EXPECT_EQ(refusal.message(), xlsx::couldNotRepackage);
    EXPECT_EQ(refusal.details(),
              QStringList({QStringLiteral("the sealed cells would take more than 256 KiB, the most Tressel seals of "
                                          "one workbook (each cell that holds a shared text carries its own copy of "
                                          "it); split the workbook into smaller workbooks and try again")}));

    // Under a cap that holds the copies, the same workbook seals.
    limits.memberBytes = 4 * 1024 * 1024;
    const xlsx_package::OpenerLimitsForTesting wide(limits);
    EXPECT_NO_THROW((void)XlsxLayeredBaker().duziLayeredXlsxNow("book.xlsx", bytes, test::keySetFor(fields), fields));
}

TEST(XlsxBounds, SealedCellsSureToPassWhatTheOpenerReadsAreRefusedBeforeTheRedaction) {
    // Column A: 2,100 cells naming one shared text of 100 characters; column
    // B: a formula reading each (enough cells that the redaction's walk
    // charges its steps). The least the fragments take: each A cell as
    // `<c r="A2" t="inlineStr"><is><t>…</t></is></c>` without its closing
    // `</is>` (31 bytes, its address and the 107 of `<t>…</t>`), each B cell
    // as `<c r="B2"/>` (9 bytes and its address).
    constexpr int kRows = 2100;
    QString rows;
    qint64 least = 0;
    for (int r = 2; r <= kRows + 1; ++r) {
        rows += QStringLiteral("<row r=\"%1\"><c r=\"A%1\" t=\"s\"><v>0</v></c><c r=\"B%1\"><f>A%1&amp;\"\"</f>"
                               "</c></row>")
                    .arg(r);
        const qint64 address = 1 + QString::number(r).size();
        least += (31 + 107 + address) + (9 + address);
    }
    const QByteArray bytes = test::workbookBuilder({{"Data", rows}})
                                 .set("xl/sharedStrings.xml", test::sharedStringsXml({QString(100, QLatin1Char('x'))}))
                                 .build();
    const QStringList fields = {QStringLiteral("Data!A")};
    const WorkMeter::Steps analysis = [&] {
        WorkMeter alone(WorkMeter::Steps(1) << 40, "test");
        WorkMeter::Use use(alone);
        (void)XlsxLayeredBaker::analyze(bytes, fields);
        return alone.used();
    }();
    const struct {
        qint64 cap;
        bool beforeTheRedaction;  // else refused as the fragments are written
    } cases[] = {{least - 1, true}, {least, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cap);
        xlsx_package::OpenerLimits limits;
        limits.memberBytes = c.cap;
        const xlsx_package::OpenerLimitsForTesting lowered(limits);
        WorkMeter meter(WorkMeter::Steps(1) << 40, "test");
        WorkMeter::Use use(meter);
        const XlsxDuziException refusal = sealRefusalOf(bytes, fields);
        EXPECT_EQ(refusal.message(), xlsx::couldNotRepackage);
        EXPECT_EQ(refusal.details(),
                  QStringList({QStringLiteral("the sealed cells would take more than %1, the most Tressel seals of "
                                              "one workbook (each cell that holds a shared text carries its own copy "
                                              "of it); split the workbook into smaller workbooks and try again")
                                   .arg(readableSize(c.cap))}));
        EXPECT_EQ(meter.used() == analysis, c.beforeTheRedaction) << meter.used() << " " << analysis;
    }
}

TEST(XlsxBounds, WhatTheSealWritesWithinItsBudgetOpensWithinTheSameBudget) {
    // The shapes whose open takes the most next to their seal: a column of
    // the smallest cells, every one redacted (each stand-in takes three
    // times its cell), shared strings put inline, formulas on two sheets.
    const QByteArray tinyColumn = dataRows(400, [](int) { return QString(); });
    QString strings;
    for (int r = 2; r <= 301; ++r) {
        strings += QStringLiteral("<row r=\"%1\"><c r=\"A%1\" t=\"s\"><v>%2</v></c><c r=\"B%1\"><f>A%1&amp;\"x\"</f>"
                                  "</c></row>")
                       .arg(r)
                       .arg(r % 3);
    }
    const QByteArray sharedStrings =
        test::workbookBuilder({{"Data", strings}})
            .set("xl/sharedStrings.xml", test::sharedStringsXml({"a", "b", "c"}))
            .build();
    const QByteArray twoSheets =
        test::workbookBuilder({{"Data", "<row r=\"2\"><c r=\"A2\"><v>1</v></c></row>"},
                               {"Other", "<row r=\"1\"><c r=\"A1\"><f>Data!A2*2</f><v>2</v></c>"
                                         "<c r=\"B1\"><f>A1+1</f><v>3</v></c></row>"}})
            .build();
    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"filled down", filledDown(60)},
        {"a column of the smallest cells", tinyColumn},
        {"shared strings", sharedStrings},
        {"two sheets", twoSheets},
    };
    const QStringList fields = {QStringLiteral("Data!A")};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WorkMeter::Steps sealed = 0;
        {
            WorkMeter meter(WorkMeter::Steps(1) << 40, "test");
            WorkMeter::Use use(meter);
            (void)XlsxLayeredBaker().duziLayeredXlsxNow("book.xlsx", c.bytes, test::keySetFor(fields), fields);
            sealed = meter.used();
        }
        // Sealed and opened with every key at the steps the seal took.
        const WorkMeter::BudgetForTesting budget(sealed);
        const auto package = sealAndUnpack(c.bytes, fields);
        const QString output = package->dir.filePath("out.xlsx");
        EXPECT_NO_THROW(XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1')}, output, package->packageDir));
        EXPECT_EQ(test::cellsOf(test::readTestFile(output)), test::cellsOf(c.bytes));
    }
}

TEST(XlsxBounds, ARedactedSheetPastWhatTheOpenerReadsIsRefusedAsItIsWritten) {
    // Every cell of column A redacted: the redacted sheet outgrows the sheet.
    const QByteArray bytes = dataRows(300, [](int) { return QString(); });
    const QStringList fields = {QStringLiteral("Data!A")};
    const auto reference = sealAndUnpack(bytes, fields);
    const QByteArray original = test::readTestFile(reference->packageDir + "/original.xlsx");
    ZipArchiveReader reader(original, ZipReadLimits{});
    qint64 sheet = -1;
    for (size_t i = 0; i < reader.entries().size(); ++i) {
        if (reader.entries()[i].storedName == "xl/worksheets/sheet1.xml") {
            sheet = reader.read(i).size();
        }
    }
    ASSERT_GT(sheet, 0);
    xlsx_package::OpenerLimits limits;
    limits.workbook.maxEntryBytes = sheet;
    {
        const xlsx_package::OpenerLimitsForTesting at(limits);
        const auto sealed = sealAndUnpack(bytes, fields);
        const QString output = sealed->dir.filePath("out.xlsx");
        EXPECT_NO_THROW(XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1')}, output, sealed->packageDir));
        EXPECT_EQ(test::cellsOf(test::readTestFile(output)), test::cellsOf(bytes));
    }
    limits.workbook.maxEntryBytes = sheet - 1;
    const xlsx_package::OpenerLimitsForTesting below(limits);
    const XlsxDuziException refusal = sealRefusalOf(bytes, fields);
    EXPECT_EQ(refusal.message(), xlsx::couldNotRepackage);
    EXPECT_EQ(refusal.details(),
              QStringList({QStringLiteral("the redacted sheet \"Data\" would take more than the %1 Tressel reads of one "
                                          "part when it opens the package: each of its 300 redacted cells is written in "
                                          "its place as the inline text \"[REDACTED]\"; split the sheet into "
                                          "smaller workbooks and try again")
                               .arg(readableSize(sheet - 1))}));
    // The package sealed at the wider limit: its opener refuses it by size.
    const XlsxDuziException openRefusal = xlsxRefusalOf([&] {
        (void)XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1')}, reference->dir.filePath("x.xlsx"),
                                                   reference->packageDir);
    });
    EXPECT_EQ(openRefusal.message(), xlsx::cannotOpen);
    EXPECT_EQ(openRefusal.details(),
              QStringList({QStringLiteral("its redacted workbook is larger than Tressel reads: the sheet "
                                          "xl/worksheets/sheet1.xml holds %1 of XML; Tressel reads at most %2 of one "
                                          "part")
                               .arg(readableSize(sheet), readableSize(sheet - 1))}));
}

// The inflated size of `name` in the zip `archive`, or -1.
qint64 partSize(const QByteArray& archive, const QString& name) {
    ZipArchiveReader reader(archive, ZipReadLimits{});
    for (size_t i = 0; i < reader.entries().size(); ++i) {
        if (reader.entries()[i].storedName == name) {
            return reader.read(i).size();
        }
    }
    return -1;
}

TEST(XlsxBounds, EverySelectionOfASheetAtTheAdmittedCapSealsIntoAPackageItsOpenerReads) {
    // The shapes whose redacted sheet grows the most: every column of the
    // smallest cells redacted, and kept text the writer escapes beside a
    // redacted column. Each sheet is admitted at exactly its own size.
    const QString columns = QStringLiteral("ABCDEF");
    QString header = QStringLiteral("<row r=\"1\">");
    for (const QChar column : columns) {
        header += QStringLiteral("<c r=\"%1%2\" t=\"inlineStr\"><is><t>%1</t></is></c>").arg(column).arg(1);
    }
    header += QStringLiteral("</row>");
    QString emptyCells = header;
    for (int r = 2; r <= 500; ++r) {
        emptyCells += QStringLiteral("<row r=\"%1\">").arg(r);
        for (const QChar column : columns) {
            emptyCells += QStringLiteral("<c r=\"%1%2\"/>").arg(column).arg(r);
        }
        emptyCells += QStringLiteral("</row>");
    }
    QString escapedText = QStringLiteral("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Amount</t></is></c></row>");
    for (int r = 2; r <= 200; ++r) {
        escapedText += QStringLiteral("<row r=\"%1\"><c r=\"A%1\"><v>%1</v></c><c r=\"B%1\" t=\"inlineStr\"><is><t>%2"
                                      "</t></is></c></row>")
                           .arg(r)
                           .arg(QString(200, QLatin1Char('>')));
    }
    QStringList everyColumn;
    for (const QChar column : columns) {
        everyColumn << QStringLiteral("Data!") + column;
    }
    const struct {
        const char* what;
        QByteArray bytes;
        QStringList fields;
        double growth;  // at least, the redacted sheet against the sheet
    } cases[] = {
        {"every column of empty cells", test::oneSheetWorkbook(emptyCells, QStringLiteral("Data")), everyColumn, 3.5},
        {"kept text the writer escapes", test::oneSheetWorkbook(escapedText, QStringLiteral("Data")),
         {QStringLiteral("Data!A")}, 3.0},
    };
    const QString sheetPart = QStringLiteral("xl/worksheets/sheet1.xml");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const qint64 sheet = partSize(c.bytes, sheetPart);
        ASSERT_GT(sheet, 0);
        const QMap<QString, QString> expected = test::cellsOf(c.bytes);
        QTemporaryDir out;
        const QString output = out.filePath("out.xlsx");
        qint64 redacted = -1;
        {
            const xlsx_package::AdmittedWorkbookLimitsForTesting admitted({10000, sheet, 512 * 1024});
            try {
                admitXlsxWorkbook(c.bytes);
            } catch (const XlsxDuziException& refusal) {
                ADD_FAILURE() << describeXlsxBlocker(refusal).toStdString();
            }
            const auto sealed = sealAndUnpack(c.bytes, c.fields);
            redacted = partSize(test::readTestFile(sealed->packageDir + "/original.xlsx"), sheetPart);
            EXPECT_LE(redacted, xlsx_package::openerLimits().workbook.maxEntryBytes);
            QStringList keys;
            for (int i = 0; i < c.fields.size(); ++i) {
                keys << testKey(char('1' + i));
            }
            EXPECT_NO_THROW(XlsxDecrypter().unbakeLayeredXlsxNow(keys, output, sealed->packageDir));
        }
        // Past what an opener reading no more than the admitted sheet would.
        EXPECT_GT(double(redacted), c.growth * double(sheet)) << redacted << " of " << sheet;
        EXPECT_EQ(test::cellsOf(test::readTestFile(output)), expected);
    }
}

TEST(XlsxBounds, ARowOrTextTheOpenerCannotTakeAFewAtATimeIsRefusedAsTheSealWritesIt) {
    // One row, or one kept shared text, of '>'s, which the writer escapes to
    // four times their size: past the admitted cap, the opener cannot take
    // it with the sheet's (the table's) opening and end. Under every cap the
    // seal either refuses with the reason or writes a package that opens.
    QString rows;
    for (int r = 1; r <= 20; ++r) {
        rows += QStringLiteral("<row r=\"%1\"><c r=\"A%1\"><v>%1</v></c><c r=\"B%1\" t=\"inlineStr\"><is><t>b%1"
                               "</t></is></c></row>")
                    .arg(r);
    }
    const QString longText(3000, QLatin1Char('>'));
    const QString longRow =
        rows + QStringLiteral("<row r=\"21\"><c r=\"A21\"><v>21</v></c><c r=\"B21\" t=\"inlineStr\"><is><t>%1</t>"
                              "</is></c></row>")
                   .arg(longText);
    const QString sharedRows =
        rows + QStringLiteral("<row r=\"21\"><c r=\"A21\"><v>21</v></c><c r=\"B21\" t=\"s\"><v>0</v></c></row>");
    const QByteArray namedWorkbook = test::workbookPartWithDefinedNames(
        QStringLiteral("<definedName name=\"Long\">Data!$B$1%1</definedName>").arg(longText));
    const struct {
        const char* what;
        QByteArray bytes;
        QString part;
        QString refusal;
    } cases[] = {
        {"a long row", test::oneSheetWorkbook(longRow, QStringLiteral("Data")), "xl/worksheets/sheet1.xml",
         "the redacted sheet \"Data\" would hold"},
        {"a long shared text",
         test::workbookBuilder({{"Data", sharedRows}})
             .set("xl/sharedStrings.xml", test::sharedStringsXml({longText}))
             .build(),
         "xl/sharedStrings.xml", "the rebuilt shared strings (xl/sharedStrings.xml) would hold"},
        {"a long defined name", test::workbookBuilder({{"Data", rows}}).set("xl/workbook.xml", namedWorkbook).build(),
         "xl/workbook.xml",
         "the rebuilt workbook part (xl/workbook.xml) would hold %1 that Tressel cannot read a few defined names at a "
         "time when it opens the package"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QMap<QString, QString> expected = test::cellsOf(c.bytes);
        int refused = 0;
        int opened = 0;
        // From the workbook's largest part on: each cap admits the workbook.
        const qint64 largest = partSize(c.bytes, c.part);
        for (qint64 cap = largest; cap <= 4 * largest; cap += 256) {
            SCOPED_TRACE(cap);
            const xlsx_package::AdmittedWorkbookLimitsForTesting admitted({10000, cap, 512 * 1024});
            std::unique_ptr<Sealed> sealed;
            try {
                sealed = sealAndUnpack(c.bytes, {QStringLiteral("Data!A")});
            } catch (const XlsxDuziException& refusal) {
                const QString text = describeXlsxBlocker(refusal);
                EXPECT_TRUE(text.contains(c.refusal.section(QStringLiteral("%1"), 0, 0))) << text.toStdString();
                EXPECT_TRUE(text.contains(c.refusal.contains(QStringLiteral("%1"))
                                              ? c.refusal.section(QStringLiteral("%1"), 1)
                                              : QStringLiteral("that must be read together when the package is opened")))
                    << text.toStdString();
                ++refused;
                continue;
            }
            const QString output = sealed->dir.filePath("out.xlsx");
            try {
                XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1')}, output, sealed->packageDir);
            } catch (const XlsxDuziException& refusal) {
                ADD_FAILURE() << "sealed, but does not open: " << describeXlsxBlocker(refusal).toStdString();
                continue;
            }
            EXPECT_EQ(test::cellsOf(test::readTestFile(output)), expected);
            ++opened;
        }
        EXPECT_GT(refused, 0);
        EXPECT_GT(opened, 0);
    }
}

TEST(XlsxBounds, ARedactedSheetPastTheAdmittedCapOpensOnlyInTheFormTresselWritesIt) {
    // Every cell of column A redacted: the redacted sheet outgrows the
    // sheet, admitted at exactly its own size.
    const QByteArray bytes = dataRows(300, [](int) { return QString(); });
    const QString sheetPart = QStringLiteral("xl/worksheets/sheet1.xml");
    const qint64 sheet = partSize(bytes, sheetPart);
    ASSERT_GT(sheet, 0);
    const xlsx_package::AdmittedWorkbookLimitsForTesting admitted({10000, sheet, 512 * 1024});
    const auto sealed = sealAndUnpack(bytes, {QStringLiteral("Data!A")});
    const QString original = sealed->packageDir + "/original.xlsx";
    const qint64 redacted = partSize(test::readTestFile(original), sheetPart);
    ASSERT_GT(redacted, sheet);
    const QString output = sealed->dir.filePath("out.xlsx");
    EXPECT_NO_THROW(XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1')}, output, sealed->packageDir));
    EXPECT_EQ(test::cellsOf(test::readTestFile(output)), test::cellsOf(bytes));
    const QByteArray opened = test::readTestFile(output);
    ASSERT_TRUE(QFile::remove(output));
    // Inflated a few bytes at a time into windows of a few rows, never
    // held whole: the same workbook.
    {
        const SheetWindowBytesForTesting windows(sheet / 50);
        const SheetInflateChunkBytesForTesting pieces(sheet / 70);
        EXPECT_NO_THROW(XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1')}, output, sealed->packageDir));
        const auto entriesOf = [](const QByteArray& archive) {
            std::map<QString, QByteArray> entries;
            for (const ZipEntry& entry : readZipEntries(archive)) {
                entries[entry.name] = entry.bytes;
            }
            return entries;
        };
        EXPECT_EQ(entriesOf(test::readTestFile(output)), entriesOf(opened));
        ASSERT_TRUE(QFile::remove(output));
    }

    // The same sheet in a form pugixml does not write is read whole, which
    // no package of Tressel's needs past an admitted part.
    std::vector<ZipWriteEntry> entries;
    for (const ZipEntry& entry : readZipEntries(test::readTestFile(original))) {
        entries.push_back({entry.name, entry.name == sheetPart ? QByteArray(entry.bytes).replace("?><", "?>\r\n<")
                                                                : entry.bytes});
    }
    ASSERT_TRUE(test::replaceTestFile(original, writeZipEntries(entries)));
    const XlsxDuziException refusal = xlsxRefusalOf(
        [&] { (void)XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1')}, output, sealed->packageDir); });
    EXPECT_EQ(refusal.message(), xlsx::cannotOpen);
    EXPECT_EQ(refusal.details(),
              QStringList({QStringLiteral("the sheet \"Data\" holds %1 of XML that Tressel cannot read a few rows at "
                                          "a time; Tressel reads at most %2 of such a sheet")
                               .arg(readableSize(redacted + 2), readableSize(sheet))}));
    EXPECT_FALSE(QFile::exists(output));
}

TEST(XlsxBounds, ASheetPastTheAdmittedCapIsRefusedWithItsSizeAndTheCapBeforeAnyWork) {
    const QByteArray bytes = filledDown(200);
    const qint64 sheet = partSize(bytes, QStringLiteral("xl/worksheets/sheet1.xml"));
    ASSERT_GT(sheet, 0);
    const QStringList fields = {QStringLiteral("Data!A")};
    const xlsx_package::AdmittedWorkbookLimitsForTesting admitted({10000, sheet - 1, 512 * 1024});
    const std::function<void()> paths[] = {
        [&] { (void)XlsxColumnFinder::columnLocationsFromBytes(bytes); },
        [&] { admitXlsxWorkbook(bytes); },
        [&] { (void)XlsxLayeredBaker::analyze(bytes, fields); },
        [&] { (void)XlsxLayeredBaker().duziLayeredXlsxNow("book.xlsx", bytes, test::keySetFor(fields), fields); },
    };
    for (const auto& path : paths) {
        WorkMeter meter(WorkMeter::Steps(1) << 40, "test");
        WorkMeter::Use use(meter);
        const XlsxDuziException refusal = xlsxRefusalOf(path);
        EXPECT_EQ(refusal.message(), xlsx::tooLargeToRead);
        EXPECT_EQ(refusal.details(),
                  QStringList({QStringLiteral("the sheet xl/worksheets/sheet1.xml holds %1 of XML; Tressel reads at "
                                              "most %2 of one part (split the sheet into smaller sheets or workbooks, "
                                              "and try again)")
                                   .arg(readableSize(sheet), readableSize(sheet - 1))}));
        // Refused as the archive is read: no worksheet parsed.
        EXPECT_LT(meter.used(), sheet / 64);
    }
}

// --- Reading the workbook file ------------------------------------------------

TEST(XlsxBounds, TheWorkbookFileIsReadUpToItsCapWhateverItsSizeSays) {
    QTemporaryDir dir;
    const QString file = dir.filePath("book.xlsx");
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QByteArray(1000, 'x'));
    out.close();
    const QString pipe = dir.filePath("pipe.xlsx");
    ASSERT_TRUE(test::replaceWithNamedPipe(pipe));
    struct Case {
        const char* what;
        QString path;
        qint64 cap;
        std::string error;  // empty: read whole
    };
    const Case cases[] = {
        {"a file at the cap", file, 1000, {}},
        {"a file one byte past it", file, 999,
         "\"book.xlsx\" is larger than the 999 bytes Tressel reads of a workbook"},
        {"a file whose size reads 0 and whose reading does not end", QStringLiteral("/proc/self/pagemap"), 4096,
         "\"pagemap\" is larger than the 4 KiB Tressel reads of a workbook"},
        {"a named pipe", pipe, 4096, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            const QByteArray bytes = readXlsxWorkbookFile(c.path, c.cap);
            EXPECT_TRUE(c.error.empty());
            EXPECT_EQ(bytes.size(), 1000);
        } catch (const std::exception& error) {
            ASSERT_FALSE(c.error.empty()) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }
}

TEST(XlsxBounds, AnAddressOfMillionsOfCharactersIsQuotedCut) {
    const std::string address = "A" + std::string(5'000'000, '1') + "x";
    const QByteArray bytes = test::oneSheetWorkbook(
        QStringLiteral("<row r=\"1\"><c r=\"%1\"><v>1</v></c></row>").arg(QString::fromStdString(address)));
    const std::function<void()> runs[] = {
        [&] { (void)XlsxColumnFinder::columnLocationsFromBytes(bytes); },
        [&] { (void)XlsxLayeredBaker::analyze(bytes, {"Sheet1!A"}); },
    };
    for (const auto& run : runs) {
        try {
            run();
            ADD_FAILURE() << "no refusal";
        } catch (const XlsxDuziException& refusal) {
            EXPECT_LT(refusal.toString().toUtf8().size(), 64 * 1024);
        } catch (const std::exception& error) {
            const std::string what = error.what();
            EXPECT_EQ(what.rfind("Bad cell ref: A111", 0), 0u) << what.substr(0, 300);
            EXPECT_LT(what.size(), 1000u);
        }
    }
}

}  // namespace
}  // namespace xlsx_bounds_tests
}  // namespace tressel
