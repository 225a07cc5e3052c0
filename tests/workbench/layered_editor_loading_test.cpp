// What the layered editor reads of each file type, with the real finders and
// engines, and how a stale or failed load ends.
#include "workbench/layered_editor_loading.h"

#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_test_support.h"
#include "pdf/pdf_test_documents.h"
#include "support/async.h"
#include "support/temp_files.h"
#include "support/docx_builder.h"
#include "support/pptx_builder.h"
#include "viewers/docx_strip_disclosure_dialog.h"
#include "viewers/viewers_test_support.h"
#include "word/docx_duzi_exception.h"

#include <QFile>
#include <QTemporaryDir>


#include <gtest/gtest.h>

#include <memory>

namespace tressel {
namespace {

using test::await;

// Runs the loading coroutine to its end and gives its result; what the load throws comes out of
// await, which failureOf relies on. Only the log port is set, and it is a plain pointer, so the
// caller's log must live through the call.
LayeredLoad loadWith(const QString& path, test::RecordedLog& log) {
    LayeredLoaderPorts ports;
    ports.log = &log.log;
    return await(loadLayeredFile(path, ports));
}

// What a load throws, as "<kind>: <text>".
std::string failureOf(const QString& path) {
    // The two engine refusals are told apart from all other exceptions because the editor shows
    // their text to the sender. A load that succeeds falls through to "none".
    try {
        // A log of its own, so error lines of an expected failure do not count in the log of the
        // calling test.
        test::RecordedLog log;
        (void)loadWith(path, log);
    } catch (const DocxDuziException& refusal) {
        return "word: " + describeDocxBlockerGrouped(refusal).toStdString();
    } catch (const XlsxDuziException& refusal) {
        return "excel: " + refusal.message().toStdString();
    } catch (const std::exception&) {
        // The text is dropped, so tests can only rely on the failure not being an engine refusal.
        return "other";
    }
    return "none";
}

// In the first name ".final" is passed over and "DOCX" becomes "docx". A name without a dot gives
// an empty type, not the name itself.
TEST(LayeredLoading, FileTypeIsTheLastSuffixInLowerCase) {
    EXPECT_EQ(layeredFileType("/home/a/Report.final.DOCX"), "docx");
    EXPECT_EQ(layeredFileType("noext"), "");
}

TEST(LayeredLoading, PdfPagesWithTheOpenDocument) {
    QTemporaryDir dir;
    test::RecordedLog log;
    // The suffix is in capitals on purpose: the load must still choose the PDF path and report the
    // type in lower case.
    const LayeredLoad load = loadWith(test::writeTestFile(dir, "three.PDF", test::makePdf(3)), log);
    EXPECT_EQ(load.fileType, "pdf");
    EXPECT_EQ(load.items, (QStringList{"Page 1", "Page 2", "Page 3"}));
    ASSERT_TRUE(load.pdfDocument);
    EXPECT_EQ(load.pdfDocument->pageSizes.size(), 3);
    // No text at all, which is different from an empty text.
    EXPECT_FALSE(load.text.has_value());
    // A file that is no PDF at all is no engine refusal.
    EXPECT_EQ(failureOf(test::writeTestFile(dir, "junk.pdf", "not a pdf")), "other");
}

TEST(LayeredLoading, WorkbookColumnsLabelledBySheetAndHeader) {
    QTemporaryDir dir;
    // B1 is left out while B2 has a value. Column B must still be listed, so columns come from all
    // rows and not from the header row alone.
    const QString rows = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Item</t></is></c>"
                         "<c r=\"C1\" t=\"inlineStr\"><is><t>Total</t></is></c></row>"
                         "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\"><v>2</v></c><c r=\"C2\"><v>3</v></c></row>";
    test::RecordedLog log;
    const LayeredLoad load = loadWith(test::writeTestFile(dir, "budget.xlsx", test::workbookBuilder({{"Budget", rows}}).build()), log);
    EXPECT_EQ(load.items, (QStringList{"Budget!A", "Budget!B", "Budget!C"}));
    // The header is added after the column letter when there is one. Column B has none, so its
    // label stops at the letter.
    EXPECT_EQ(load.fieldDisplays.value("Budget!C").label, QString::fromUtf8("Column C \u00B7 Total"));
    EXPECT_EQ(load.fieldDisplays.value("Budget!B").label, "Column B");
    EXPECT_EQ(load.fieldDisplays.value("Budget!A").group, "Budget");

    // A column on a sheet with a blank name is an item without a heading.
    const LayeredXlsxColumns listed = layeredXlsxColumns({{" ", "D", QStringLiteral("Id")}, {"S", "E", std::nullopt}});
    EXPECT_EQ(listed.items, (QStringList{" !D", "S!E"}));
    EXPECT_FALSE(listed.fieldDisplays.contains(" !D"));
    EXPECT_EQ(listed.fieldDisplays.value("S!E").label, "Column E");

    // A workbook the engine refuses: its refusal reaches the editor as it is.
    const QByteArray noAddress = test::oneSheetWorkbook("<row><c><v>1</v></c></row>", "Data");
    EXPECT_EQ(failureOf(test::writeTestFile(dir, "refused.xlsx", noAddress)), "excel: " + xlsx::cellsWithoutAddresses.toStdString());
}

TEST(LayeredLoading, WordDocumentAnalysedWithItsBytesKept) {
    QTemporaryDir dir;
    const QByteArray bytes =
        test::DocxBuilder::minimal("<w:p><w:r><w:t xml:space=\"preserve\">Salary 100, address Main St</w:t></w:r></w:p>")
            .build();
    test::RecordedLog log;
    const LayeredLoad load = loadWith(test::writeTestFile(dir, "letter.docx", bytes), log);
    // The bytes are kept exactly as read, next to the analysis made from them.
    EXPECT_EQ(load.docxBytes, bytes);
    ASSERT_TRUE(load.docxAnalysis);
    EXPECT_TRUE(load.docxAnalysis->plainText.contains("Salary 100"));
    // The text offered for marking is the analysis's own plain text, so offsets chosen in one hold
    // in the other. A Word file is marked by passage and therefore has no items.
    EXPECT_EQ(load.text, load.docxAnalysis->plainText);
    EXPECT_TRUE(load.items.isEmpty());

    // An unknown part added to an otherwise minimal package is enough for a refusal.
    const QByteArray refused =
        test::DocxBuilder::minimal("<w:p><w:r><w:t>a</w:t></w:r></w:p>").set("word/unknown.bin", "x").build();
    // rfind with position 0 is a prefix test: it gives 0 only when the string starts with "word:
    // ". The wording after it is left open.
    EXPECT_EQ(failureOf(test::writeTestFile(dir, "refused.docx", refused)).rfind("word: ", 0), 0u);
}

TEST(LayeredLoading, TextFilesMustBeUtf8) {
    QTemporaryDir dir;
    test::RecordedLog log;
    // The two bytes C3 A9 become one character, and the line break stays as carriage return and
    // line feed. A load that tidied line ends would shift the offsets after them.
    const LayeredLoad text = loadWith(test::writeTestFile(dir, "notes.txt", "caf\xC3\xA9 line\r\nnext"), log);
    EXPECT_EQ(text.text, QString::fromUtf8("caf\xC3\xA9 line\r\nnext"));
    // A sequence cut off at the end is not UTF-8 either.
    EXPECT_EQ(failureOf(test::writeTestFile(dir, "latin.txt", "caf\xE9")), "other");
}

TEST(LayeredLoading, UnreadableStructuredFilesAndDecksLoadWithoutItems) {
    QTemporaryDir dir;
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {{"broken.csv", "\xFF\xFE,\x80"}, {"broken.json", "{\"a\": "}, {"broken.pptx", "not a deck"}};
    for (const auto& c : cases) {
        // A fresh log for each file, so the count of one below means one line per failure, neither
        // silence nor a repeat.
        test::RecordedLog log;
        const LayeredLoad load = loadWith(test::writeTestFile(dir, c.name, c.bytes), log);
        EXPECT_TRUE(load.items.isEmpty()) << c.name;
        EXPECT_FALSE(load.slidePreviews) << c.name;
        EXPECT_EQ(log.errors.size(), 1) << c.name;  // the finder's own line
    }
    test::RecordedLog log;
    const LayeredLoad csv = loadWith(test::writeTestFile(dir, "people.csv", "name,email\nann,a@b.c\n"), log);
    // The items are the names in the header row. The data row under it adds none.
    EXPECT_EQ(csv.items, (QStringList{"name", "email"}));
}

TEST(LayeredLoading, DeckSlidesWithTheirPreviews) {
    QTemporaryDir dir;
    const QString path = test::writeTestFile(dir, "deck.pptx", test::PptxBuilder::withSlides({"Quarterly", "Plans"}).build());
    test::RecordedLog log;
    const LayeredLoad load = loadWith(path, log);
    EXPECT_EQ(load.items.size(), 2);
    // Only the start is fixed, so the rest of the label may change. Numbering starts at 1 while
    // the list index starts at 0.
    EXPECT_TRUE(load.items[0].startsWith("Slide 1"));
    ASSERT_TRUE(load.slidePreviews);
    // One preview for each of the two slides, so items and previews agree in number.
    EXPECT_EQ(load.slidePreviews->size(), 2);
    EXPECT_GT(load.slideAspectRatio, 0);
}

}  // namespace
}  // namespace tressel
