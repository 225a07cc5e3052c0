// What the layered editor reads of each file type, with the real finders and
// engines, and how a stale or failed load ends.
#include "workbench/layered_editor_loading.h"

#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_test_support.h"
#include "pdf/pdf_test_documents.h"
#include "support/async.h"
#include "support/docx_builder.h"
#include "support/pptx_builder.h"
#include "viewers/docx_strip_disclosure_dialog.h"
#include "viewers/viewers_test_support.h"
#include "word/docx_duzi_exception.h"

#include <QFile>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QTemporaryDir>
#include <QWidget>

#include <qcoro/qcorofuture.h>

#include <gtest/gtest.h>

#include <memory>

namespace tressel {
namespace {

using test::await;

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

LayeredLoadOutcome loadWith(const QString& path, test::RecordedLog& log) {
    LayeredLoaderPorts ports;
    ports.log = &log.log;
    return await(loadLayeredFile(path, ports));
}

TEST(LayeredLoading, FileTypeIsTheLastSuffixInLowerCase) {
    EXPECT_EQ(layeredFileType("/home/a/Report.final.DOCX"), "docx");
    EXPECT_EQ(layeredFileType("/home/a.b/notes"), "b/notes");  // as the path reads
    EXPECT_EQ(layeredFileType("noext"), "");
    EXPECT_TRUE(isLayeredTextType("txt"));
    EXPECT_TRUE(isLayeredTextType("docx"));
    EXPECT_FALSE(isLayeredTextType("pdf"));
}

TEST(LayeredLoading, PdfPagesWithTheOpenDocumentForThumbnails) {
    QTemporaryDir dir;
    const QString path = writeFile(dir, "three.PDF", test::makePdf(3));
    test::RecordedLog log;
    const LayeredLoadOutcome outcome = loadWith(path, log);
    ASSERT_TRUE(outcome.load.has_value()) << outcome.error.toStdString();
    EXPECT_EQ(outcome.load->fileType, "pdf");
    EXPECT_EQ(outcome.load->items, (QStringList{"Page 1", "Page 2", "Page 3"}));
    ASSERT_TRUE(outcome.load->pdfDocument);
    EXPECT_EQ(outcome.load->pdfDocument->pageSizes.size(), 3);
    EXPECT_EQ(outcome.load->thumbnails, PdfThumbnailSource(PdfPathThumbnailSource{path, outcome.load->pdfDocument}));
    EXPECT_FALSE(outcome.load->text.has_value());

    // A file that is no PDF at all: the fixed text, logged as an error.
    const LayeredLoadOutcome broken = loadWith(writeFile(dir, "junk.pdf", "not a pdf"), log);
    EXPECT_FALSE(broken.load.has_value());
    EXPECT_EQ(broken.error, kLayeredFileUnreadable);
    EXPECT_EQ(log.errors.size(), 1);
}

TEST(LayeredLoading, WorkbookColumnsLabelledBySheetAndHeader) {
    QTemporaryDir dir;
    const QString rows = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Item</t></is></c>"
                         "<c r=\"C1\" t=\"inlineStr\"><is><t>Total</t></is></c></row>"
                         "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\"><v>2</v></c><c r=\"C2\"><v>3</v></c></row>";
    const QString path = writeFile(dir, "budget.xlsx", test::workbookBuilder({{"Budget", rows}}).build());
    test::RecordedLog log;
    const LayeredLoadOutcome outcome = loadWith(path, log);
    ASSERT_TRUE(outcome.load.has_value()) << outcome.error.toStdString();
    EXPECT_EQ(outcome.load->items, (QStringList{"Budget!A", "Budget!B", "Budget!C"}));
    EXPECT_EQ(outcome.load->fieldDisplays.value("Budget!C").label, QString::fromUtf8("Column C \u00B7 Total"));
    EXPECT_EQ(outcome.load->fieldDisplays.value("Budget!B").label, "Column B");
    EXPECT_EQ(outcome.load->fieldDisplays.value("Budget!A").group, "Budget");

    // A column on a sheet with a blank name is an item without a heading.
    const LayeredXlsxColumns listed = layeredXlsxColumns({{" ", "D", QStringLiteral("Id")}, {"S", "E", std::nullopt}});
    EXPECT_EQ(listed.items, (QStringList{" !D", "S!E"}));
    EXPECT_FALSE(listed.fieldDisplays.contains(" !D"));
    EXPECT_EQ(listed.fieldDisplays.value("S!E").label, "Column E");

    // A workbook the engine refuses: its own describing text, as a warning.
    const QByteArray noAddress = test::oneSheetWorkbook("<row><c><v>1</v></c></row>", "Data");
    const LayeredLoadOutcome refused = loadWith(writeFile(dir, "refused.xlsx", noAddress), log);
    EXPECT_FALSE(refused.load.has_value());
    EXPECT_TRUE(refused.error.startsWith(xlsx::cellsWithoutAddresses)) << refused.error.toStdString();
    ASSERT_EQ(log.warnings.size(), 1);
    EXPECT_TRUE(log.warnings[0].startsWith("Workbook rejected while reading its columns: "));
}

TEST(LayeredLoading, WordDocumentAnalysedWithItsBytesKept) {
    QTemporaryDir dir;
    const QByteArray bytes =
        test::DocxBuilder::minimal("<w:p><w:r><w:t xml:space=\"preserve\">Salary 100, address Main St</w:t></w:r></w:p>")
            .build();
    test::RecordedLog log;
    const LayeredLoadOutcome outcome = loadWith(writeFile(dir, "letter.docx", bytes), log);
    ASSERT_TRUE(outcome.load.has_value()) << outcome.error.toStdString();
    EXPECT_EQ(outcome.load->docxBytes, bytes);
    ASSERT_TRUE(outcome.load->docxAnalysis.has_value());
    EXPECT_TRUE(outcome.load->docxAnalysis->plainText.contains("Salary 100"));
    EXPECT_EQ(outcome.load->text, outcome.load->docxAnalysis->plainText);
    EXPECT_TRUE(outcome.load->items.isEmpty());

    // A refused document: the grouped refusal, logged as a warning only.
    const QByteArray refusedBytes =
        test::DocxBuilder::minimal("<w:p><w:r><w:t>a</w:t></w:r></w:p>").set("word/unknown.bin", "x").build();
    std::optional<DocxDuziException> refusal;
    try {
        await(analyzeDocxInBackground(refusedBytes));
    } catch (const DocxDuziException& error) {
        refusal = error;
    }
    ASSERT_TRUE(refusal.has_value());
    const LayeredLoadOutcome refused = loadWith(writeFile(dir, "refused.docx", refusedBytes), log);
    EXPECT_FALSE(refused.load.has_value());
    EXPECT_EQ(refused.error, describeDocxBlockerGrouped(*refusal));
    ASSERT_EQ(log.warnings.size(), 1);
    EXPECT_TRUE(log.warnings[0].startsWith("Document rejected while analyzing it: "));
    EXPECT_TRUE(log.errors.isEmpty());
}

TEST(LayeredLoading, TextFilesMustBeUtf8) {
    QTemporaryDir dir;
    test::RecordedLog log;
    const LayeredLoadOutcome text = loadWith(writeFile(dir, "notes.txt", "caf\xC3\xA9 line\r\nnext"), log);
    ASSERT_TRUE(text.load.has_value());
    EXPECT_EQ(text.load->text, QString::fromUtf8("caf\xC3\xA9 line\r\nnext"));
    const LayeredLoadOutcome latin = loadWith(writeFile(dir, "latin.txt", "caf\xE9"), log);
    EXPECT_EQ(latin.error, kLayeredFileUnreadable);
}

TEST(LayeredLoading, UnreadableStructuredFilesAndDecksLoadWithoutItems) {
    QTemporaryDir dir;
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {{"broken.csv", "\xFF\xFE,\x80"}, {"broken.json", "{\"a\": "}, {"broken.pptx", "not a deck"}};
    for (const auto& c : cases) {
        test::RecordedLog log;
        const LayeredLoadOutcome outcome = loadWith(writeFile(dir, c.name, c.bytes), log);
        ASSERT_TRUE(outcome.load.has_value()) << c.name;
        EXPECT_TRUE(outcome.load->items.isEmpty()) << c.name;
        EXPECT_EQ(log.errors.size(), 1) << c.name;  // the finder's own line
    }
    test::RecordedLog log;
    const LayeredLoadOutcome deck = loadWith(writeFile(dir, "again.pptx", "not a deck"), log);
    EXPECT_EQ(deck.load->thumbnails, PdfThumbnailSource(PowerPointThumbnailUnavailable{}));

    // A readable CSV lists its header cells.
    const LayeredLoadOutcome csv = loadWith(writeFile(dir, "people.csv", "name,email\nann,a@b.c\n"), log);
    EXPECT_EQ(csv.load->items, (QStringList{"name", "email"}));
}

TEST(LayeredLoading, DeckSlidesWithTheirPreviews) {
    QTemporaryDir dir;
    const QString path = writeFile(dir, "deck.pptx", test::PptxBuilder::withSlides({"Quarterly", "Plans"}).build());
    test::RecordedLog log;
    const LayeredLoadOutcome outcome = loadWith(path, log);
    ASSERT_TRUE(outcome.load.has_value()) << outcome.error.toStdString();
    EXPECT_EQ(outcome.load->items.size(), 2);
    EXPECT_TRUE(outcome.load->items[0].startsWith("Slide 1"));
    ASSERT_TRUE(outcome.load->slidePreviews.has_value());
    const auto* source = std::get_if<PowerPointThumbnailSource>(&outcome.load->thumbnails);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->slides->size(), 2);
}

TEST(LayeredLoading, AStaleLoadChangesNothingAndClosesItsDocument) {
    QTemporaryDir dir;
    const QString path = writeFile(dir, "three.pdf", test::makePdf(3));
    // Loads whose reading waits until the test opens the gate; the document
    // each one opened is watched.
    struct Gated {
        std::shared_ptr<QPromise<void>> gate = std::make_shared<QPromise<void>>();
        std::weak_ptr<const PdfPageLayout> opened;
    };
    auto gatedPorts = [](Gated& gated) {
        gated.gate->start();
        LayeredLoaderPorts ports;
        ports.openPdf = [&gated](QString file) -> QCoro::Task<PdfDocumentHandle> {
            QFuture<void> waiting = gated.gate->future();
            co_await waiting;
            auto opening = openPdfPageLayout(file);
            PdfDocumentHandle document = co_await std::move(opening);
            gated.opened = document;
            co_return document;
        };
        return ports;
    };

    // A newer load started meanwhile.
    int generation = 1;
    Gated first;
    auto stale = loadLayeredFileFor(path, [&generation] { return generation == 1; }, gatedPorts(first));
    generation = 2;
    first.gate->finish();
    EXPECT_FALSE(await(std::move(stale)).has_value());
    QCoreApplication::processEvents();
    EXPECT_TRUE(first.opened.expired());

    // The editor closed meanwhile.
    auto page = std::make_unique<QWidget>();
    QPointer<QWidget> shown(page.get());
    Gated second;
    auto orphan = loadLayeredFileFor(path, [shown] { return !shown.isNull(); }, gatedPorts(second));
    page.reset();
    second.gate->finish();
    EXPECT_FALSE(await(std::move(orphan)).has_value());
    QCoreApplication::processEvents();  // finished coroutine frames go with the next turn
    EXPECT_TRUE(second.opened.expired());

    // The newest load keeps what it opened.
    Gated current;
    auto fresh = loadLayeredFileFor(path, [] { return true; }, gatedPorts(current));
    current.gate->finish();
    const std::optional<LayeredLoadOutcome> outcome = await(std::move(fresh));
    ASSERT_TRUE(outcome && outcome->load);
    EXPECT_EQ(outcome->load->items.size(), 3);
    QCoreApplication::processEvents();
    EXPECT_FALSE(current.opened.expired());
}

}  // namespace
}  // namespace tressel
