// How every Excel path reads a workbook's parts: a part that the workbook
// names more than once is refused before any worksheet is parsed, every part
// passes the well-formedness and namespace check the Word engine holds its
// parts to, and a workbook past a read cap is told so with its size and the
// cap, never as "not valid".

#include "excel/xlsx_column_finder.h"
#include "excel/xlsx_decrypter.h"
#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_layered_baker.h"
#include "excel/xlsx_preflight.h"
#include "excel/xlsx_refusal_matchers.h"
#include "excel/xlsx_test_support.h"
#include "foundation/refusal_lines.h"
#include "foundation/work_meter.h"
#include "sealing/decrypter.h"
#include "sealing/zip_extraction.h"
#include "support/key_sets.h"
#include "support/temp_files.h"
#include "word/word_xml_part.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace tressel {
namespace {

using test::testKey;
using test::workbookBuilder;
using test::xlsxRefusalOf;

const QString kRels = QStringLiteral("http://schemas.openxmlformats.org/package/2006/relationships");
const QString kOfficeRels = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships");

// A workbook part listing `entries` sheet entries, every one naming rId1.
QByteArray workbookNaming(int entries) {
    QByteArray sheets;
    for (int i = 0; i < entries; ++i) {
        sheets += "<sheet name=\"S" + QByteArray::number(i) + "\" sheetId=\"" + QByteArray::number(i + 1) +
                  "\" r:id=\"rId1\"/>";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><workbook xmlns=\"" +
           QByteArray(test::kSpreadsheetNs) + "\" xmlns:r=\"" + kOfficeRels.toUtf8() + "\"><sheets>" + sheets +
           "</sheets></workbook>";
}

QByteArray relsToSheet1() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships xmlns=\"" + kRels.toUtf8() +
           "\"><Relationship Id=\"rId1\" Type=\"" + kOfficeRels.toUtf8() +
           "/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>";
}

// A sheet of `rows` rows of three cells (about 90 bytes a row).
QString rowsOf(int rows) {
    QString text = QStringLiteral("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Amount</t></is></c></row>");
    for (int r = 2; r <= rows; ++r) {
        text += QStringLiteral("<row r=\"%1\"><c r=\"A%1\"><v>%1</v></c><c r=\"B%1\"><v>2</v></c><c r=\"C%1\"><f>A%1*2"
                               "</f><v>0</v></c></row>")
                    .arg(r);
    }
    return text;
}

// The package of `bytes` sealed for Sheet1!A, unpacked into `dir`.
QString sealedPackage(const QTemporaryDir& dir, const QByteArray& bytes) {
    const QStringList fields = {QStringLiteral("S!A")};
    const QByteArray sealed =
        XlsxLayeredBaker().duziLayeredXlsxNow("book.xlsx", bytes, test::keySetFor(fields), fields);
    const std::optional<QByteArray> outer = Decrypter().decrypt(sealed, {testKey('f')});
    EXPECT_TRUE(outer.has_value());
    const QString zip = test::writeTestFile(dir, "package.zip", outer.value_or(QByteArray()));
    const QString packageDir = dir.filePath("package");
    QDir().mkpath(packageDir);
    extractZip(packageDir, zip);
    return packageDir;
}

// Each way the engine reads a workbook, as the application calls it; `open`
// opens a package whose redacted workbook is `bytes`.
struct Path {
    const char* what;
    std::function<void(const QByteArray& bytes)> run;
};

std::vector<Path> everyPath() {
    const QStringList fields = {QStringLiteral("S!A")};
    return {
        {"admission", [](const QByteArray& bytes) { admitXlsxWorkbook(bytes); }},
        {"column listing", [](const QByteArray& bytes) { (void)XlsxColumnFinder::columnLocationsFromBytes(bytes); }},
        {"analysis", [fields](const QByteArray& bytes) { (void)XlsxLayeredBaker::analyze(bytes, fields); }},
        {"seal",
         [fields](const QByteArray& bytes) {
             (void)XlsxLayeredBaker().duziLayeredXlsxNow("book.xlsx", bytes, test::keySetFor(fields), fields);
         }},
        {"open",
         [](const QByteArray& bytes) {
             QTemporaryDir dir;
             const QString packageDir = sealedPackage(dir, workbookBuilder({{"S", rowsOf(3)}}).build());
             const QString original = packageDir + "/original.xlsx";
             ASSERT_TRUE(test::replaceTestFile(original, bytes));
             const QString output = dir.filePath("out.xlsx");
             const auto opened = [&] {
                 (void)XlsxDecrypter().unbakeLayeredXlsxNow({testKey('1')}, output, packageDir);
             };
             try {
                 opened();
             } catch (...) {
                 EXPECT_FALSE(QFile::exists(output));
                 EXPECT_FALSE(QFile::exists(output + ".partial"));
                 throw;
             }
         }},
    };
}

TEST(XlsxPartReading, APartNamedManyTimesIsRefusedBeforeAnySheetIsParsed) {
    // A worksheet of about 1 MB that ten thousand entries of a small
    // workbook part name: each path refuses it having inflated the archive
    // and parsed the workbook part, but not one worksheet.
    const QByteArray sheet = test::worksheetXml(rowsOf(10000));
    const QByteArray workbookPart = workbookNaming(10000);
    const WorkMeter::Steps noSheetParsed = WorkMeter::Steps(sheet.size() + 2 * workbookPart.size()) / 64 + 1000;
    const QByteArray bytes = workbookBuilder({{"S", ""}})
                                 .set("xl/worksheets/sheet1.xml", sheet)
                                 .set("xl/workbook.xml", workbookPart)
                                 .set("xl/_rels/workbook.xml.rels", relsToSheet1())
                                 .build();
    for (const Path& path : everyPath()) {
        SCOPED_TRACE(path.what);
        WorkMeter meter(WorkMeter::Steps(1) << 40, "test");
        std::optional<XlsxDuziException> refusal;
        {
            WorkMeter::Use use(meter);
            refusal = xlsxRefusalOf([&] { path.run(bytes); });
        }
        EXPECT_EQ(refusal->message(), xlsx::featuresUnsupported);
        EXPECT_EQ(refusal->details(), QStringList({"sheets \"S0\" and \"S1\" point at the same worksheet part "
                                                   "(xl/worksheets/sheet1.xml)"}));
        if (std::string_view(path.what) != "open") {
            EXPECT_LT(meter.used(), noSheetParsed);
        }
    }
    // Two entries naming one part by two relationships and two spellings.
    const QByteArray twoWays =
        workbookBuilder({{"A", ""}, {"B", ""}})
            .set("xl/_rels/workbook.xml.rels",
                 "<Relationships xmlns=\"" + kRels.toUtf8() + "\"><Relationship Id=\"rId1\" Target=\"worksheets/"
                 "sheet1.xml\"/><Relationship Id=\"rId2\" Target=\"/xl/worksheets/sheet1.xml\"/></Relationships>")
            .build();
    EXPECT_EQ(xlsxRefusalOf([&] { (void)XlsxColumnFinder::columnLocationsFromBytes(twoWays); }).details(),
              QStringList({"sheets \"A\" and \"B\" point at the same worksheet part (xl/worksheets/sheet1.xml)"}));
}

// The forms a namespace-aware well-formedness check refuses and a reader
// without namespaces, or one that leaves the declaration unread, would let
// through; each in the workbook part, its relationships, a worksheet and the
// shared strings. Every Excel path refuses each, and the Word reader refuses
// the same text.
TEST(XlsxPartReading, EveryPartIsCheckedAsTheWordReaderChecksIt) {
    const QByteArray declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";
    struct Part {
        QString name;
        QByteArray root;  // the root element's start, with its namespace
        QByteArray body;  // what it holds, and its end tag
    };
    const Part parts[] = {
        {"xl/workbook.xml",
         "<workbook xmlns=\"" + QByteArray(test::kSpreadsheetNs) + "\" xmlns:r=\"" + kOfficeRels.toUtf8() + "\"",
         "<sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels", "<Relationships xmlns=\"" + kRels.toUtf8() + "\"",
         "<Relationship Id=\"rId1\" Type=\"" + kOfficeRels.toUtf8() +
             "/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
        {"xl/worksheets/sheet1.xml", "<worksheet xmlns=\"" + QByteArray(test::kSpreadsheetNs) + "\"",
         "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData></worksheet>"},
        {"xl/sharedStrings.xml", "<sst xmlns=\"" + QByteArray(test::kSpreadsheetNs) + "\"",
         "<si><t>x</t></si></sst>"},
    };
    struct Form {
        const char* what;
        std::function<QByteArray(const Part&)> make;
    };
    const Form forms[] = {
        {"an undeclared prefix on the root",
         [&](const Part& p) { return declaration + p.root + " q:x=\"1\">" + p.body; }},
        {"an undeclared element prefix",
         [&](const Part& p) { return declaration + p.root + "><q:x/>" + p.body; }},
        {"one attribute named through two prefixes of one namespace",
         [&](const Part& p) {
             return declaration + p.root + " xmlns:p=\"urn:u\" xmlns:q=\"urn:u\" p:a=\"1\" q:a=\"2\">" + p.body;
         }},
        {"the default namespace bound to the xml namespace",
         [&](const Part& p) {
             return declaration + p.root + "><x xmlns=\"http://www.w3.org/XML/1998/namespace\"/>" + p.body;
         }},
        {"a doubled encoding",
         [](const Part& p) {
             return "<?xml version=\"1.0\" encoding=\"UTF-8\" encoding=\"UTF-8\"?>" + p.root + ">" + p.body;
         }},
        {"an encoding its bytes are not",
         [](const Part& p) { return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + p.root + ">" + p.body; }},
        {"an encoding name that is none",
         [](const Part& p) { return "<?xml version=\"1.0\" encoding=\"-8\"?>" + p.root + ">" + p.body; }},
        {"a declaration of another version",
         [](const Part& p) { return "<?xml version=\"1.1\"?>" + p.root + ">" + p.body; }},
    };
    const std::vector<Path> paths = everyPath();
    for (const Part& part : parts) {
        // As written, every path reads the part.
        const QByteArray plain = declaration + part.root + ">" + part.body;
        QByteArray bytes = workbookBuilder({{"S", rowsOf(3)}})
                               .set(part.name, plain)
                               .set("xl/sharedStrings.xml",
                                    part.name == "xl/sharedStrings.xml" ? plain : parts[3].root + ">" + parts[3].body)
                               .build();
        for (const Path& path : paths) {
            SCOPED_TRACE(std::string(path.what) + " of " + part.name.toStdString());
            if (std::string_view(path.what) == "open") {
                continue;  // a seal's own workbook part is written fresh
            }
            EXPECT_NO_THROW(path.run(bytes));
        }
        for (const Form& form : forms) {
            SCOPED_TRACE(std::string(form.what) + " in " + part.name.toStdString());
            const QByteArray xml = form.make(part);
            EXPECT_THROW((void)readXmlPart(xml, part.name), XmlPartRefusal);
            const QByteArray crafted = workbookBuilder({{"S", rowsOf(3)}})
                                           .set("xl/sharedStrings.xml", parts[3].root + ">" + parts[3].body)
                                           .set(part.name, xml)
                                           .build();
            for (const Path& path : paths) {
                SCOPED_TRACE(path.what);
                const XlsxDuziException refusal = xlsxRefusalOf([&] { path.run(crafted); });
                EXPECT_EQ(refusal.message(), xlsx::notValidWorkbook);
                EXPECT_EQ(refusal.details(), QStringList({part.name + ": malformed XML"}));
            }
        }
    }
}

TEST(XlsxPartReading, AWorkbookPastAReadCapIsToldItsSizeAndTheCap) {
    const QByteArray sheet = test::worksheetXml(rowsOf(2000));  // about 180 KB
    const QByteArray bytes = workbookBuilder({{"S", ""}}).set("xl/worksheets/sheet1.xml", sheet).build();
    struct Case {
        const char* what;
        ZipReadLimits limits;
        QString line;
    };
    const Case cases[] = {
        {"a sheet past the part cap", {10000, 128 * 1024, 512 * 1024},
         QStringLiteral("the sheet xl/worksheets/sheet1.xml holds %1 of XML; Tressel reads at most 128 KiB of one part "
                        "(split the sheet into smaller sheets or workbooks, and try again)")
             .arg(readableSize(sheet.size()))},
        {"a workbook past the total", {10000, 256 * 1024, 128 * 1024}, {}},
        {"more parts than the cap", {3, 256 * 1024, 512 * 1024},
         "the workbook holds 5 parts; Tressel reads at most 3 (remove what the workbook does not need, or split it, "
         "and try again)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const XlsxDuziException refusal =
            xlsxRefusalOf([&] { (void)XlsxWorkbook::parse(bytes, true, true, c.limits); });
        EXPECT_EQ(refusal.message(), xlsx::tooLargeToRead);
        ASSERT_EQ(refusal.details().size(), 1);
        if (c.line.isEmpty()) {
            // The sum of every part's size, past the cap.
            EXPECT_TRUE(refusal.details().first().startsWith("the workbook unpacks to "));
            EXPECT_TRUE(refusal.details().first().endsWith(
                "; Tressel reads at most 128 KiB of one workbook (split it into smaller workbooks and try again)"))
                << refusal.details().first().toStdString();
        } else {
            EXPECT_EQ(refusal.details().first(), c.line);
        }
    }
}

}  // namespace
}  // namespace tressel
