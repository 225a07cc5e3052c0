// The one-shot tasks: values and refusals cross the worker boundary intact,
// the layered document dispatch works in scratch folders of its own.
#include "services/layered_tasks.h"

#include "pdf/pdf_redact_tool.h"
#include "powerpoint/powerpoint_layered_baker.h"
#include "powerpoint/pptx_duzi_exception.h"
#include "pdf/pdf_test_documents.h"
#include "sealing/decrypter.h"
#include "sealing/format_error.h"
#include "sealing/shared/field_baker.h"
#include "support/async.h"
#include "support/key_sets.h"
#include "support/pptx_builder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

namespace tressel {
namespace {

// Gives files and folders, hidden ones too, as paths relative to `folder`. An empty scratch folder
// left behind therefore still shows up, and an empty list means that nothing at all remains.
// Sorting is needed because the iterator promises no order, while the tests compare whole lists.
QStringList filesBelow(const QString& folder) {
    QStringList files;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files << QDir(folder).relativeFilePath(it.next());
    }
    files.sort();
    return files;
}

TEST(LayeredTasks, ChecksumEqualsSha256sum) {
    QTemporaryDir dir;
    const QString path = dir.filePath("data.bin");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // That is 5,242,897 bytes, an odd number: reading in chunks of an even size ends with a short
    // last chunk, which must be hashed at its true length.
    file.write(QByteArray(5 * 1024 * 1024 + 17, 'x'));
    // Without this the end of the data could still sit in the buffer while sha256sum reads the
    // file.
    file.close();
    QProcess sha;
    sha.start("sha256sum", {path});
    ASSERT_TRUE(sha.waitForFinished());
    // The program prints the hash, blanks and then the path, so the part before the first blank is
    // the hash.
    const QString expected = QString::fromLatin1(sha.readAllStandardOutput()).section(' ', 0, 0);
    EXPECT_EQ(test::await(calculateChecksumInBackground(path)), expected);
    // The failure to read happens in the worker and has to come out of the await as an exception,
    // not as an empty checksum.
    EXPECT_THROW(test::await(calculateChecksumInBackground(dir.filePath("missing"))), std::exception);
}

TEST(LayeredTasks, StructuredDataSealsFieldsAndKeepsRefusalTypes) {
    const KeySet keys = test::keySetFor({"email"});
    const QByteArray sealed =
        test::await(duziStructuredDataInBackground("name,email\nann,ann@x.org\n", "csv", keys, {"email"}));
    const auto inner = Decrypter().tryDecrypt(sealed, keys.greatGrandchild.duziKey);
    ASSERT_TRUE(inner.has_value());
    // Two layers are checked: the document key opens the whole file, and inside it the header and
    // the name stay readable while the email value is a quoted field that begins with the sealing
    // marker.
    EXPECT_TRUE(inner->startsWith("name,email\nann,\"!~**TR**~"));
    EXPECT_FALSE(inner->contains("ann@x.org"));

    // Refusals keep their type and text.
    try {
        // The await must throw the very type named in the catch. An exception flattened to a base
        // class on its way from the worker would miss the catch and fail the test.
        test::await(duziStructuredDataInBackground("<a/>", "xml", keys, {"email"}));
        ADD_FAILURE() << "no refusal";
    } catch (const shared::FieldSealingRefused& refusal) {
        EXPECT_EQ(std::string(refusal.what()),
                  "Field-level encryption of \"xml\" files is not handled here (only csv, json are). Aborting "
                  "rather than sealing the file unredacted.");
    }
    // Column "b" exists in the data, but the key set was made for "email" alone. The task refuses
    // instead of handing back a file with that column readable.
    EXPECT_THROW(test::await(duziStructuredDataInBackground("a,b\n1,2\n", "csv", keys, {"b"})),
                 shared::FieldSealingRefused);
}

TEST(LayeredTasks, TextSectionsSealedAndLimitsRefusedWithTheirType) {
    const KeySet keys = test::keySetFor({"Section 1"});
    // Offsets count from 0 and the end is exclusive: "hello " takes 0 to 5, "world" 6 to 10, so
    // the section is 6 to 11 and the "!" at 11 stays outside.
    const QList<TextRedaction> sections{TextRedaction(1, 6, 11, "world")};
    const QByteArray sealed = test::await(duziTextRedactionsInBackground(keys, "hello world!", sections));
    const auto inner = Decrypter().tryDecrypt(sealed, keys.greatGrandchild.duziKey);
    ASSERT_TRUE(inner.has_value());
    EXPECT_TRUE(inner->startsWith("hello !~**TR**~"));
    // The first "!" closes the marker, the second is the last character of the original text,
    // still readable after the sealed section.
    EXPECT_TRUE(inner->endsWith("~**TR**~!!"));

    // The text has 12 characters, so an end of 40 lies beyond it. The task must refuse this and
    // not quietly shorten the section.
    const QList<TextRedaction> outside{TextRedaction(1, 6, 40, "world")};
    EXPECT_THROW(test::await(duziTextRedactionsInBackground(keys, "hello world!", outside)), std::invalid_argument);
}

// `support` is the folder the task is told to make its scratch folders in. Each test has a new
// one, so whatever filesBelow finds there was put there by the test itself or left by the task.
class LayeredDocumentTask : public ::testing::Test {
protected:
    LayeredDocumentOptions options() const { return LayeredDocumentOptions{PdfRedactTool(), support.path()}; }
    QTemporaryDir support;
};

TEST_F(LayeredDocumentTask, PdfInAnyCaseGivesTheEnginePackageAndLeavesNoScratch) {
    // Leftovers of an interrupted run lie where shared scratch folders would be.
    ASSERT_TRUE(QDir(support.path()).mkpath("working_split"));
    // The name is the one page 1 carries in the finished package. A task that worked in this
    // shared folder could pick up the leftover and seal it as a page, which the loop over the
    // entries would notice.
    QFile stale(support.filePath("working_split/temp_pdf_1.pdf"));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("stale page");
    stale.close();

    const KeySet keys = test::keySetWith({"Page 2"});
    const QByteArray sealed =
        test::await(duziLayeredDocumentInBackground(test::makePdf(3), "PDF", keys, {"Page 2"}, options()));
    // The engine's package comes back as it is: one seal under the document key.
    const auto package = Decrypter().tryDecrypt(sealed, keys.greatGrandchild.duziKey);
    ASSERT_TRUE(package.has_value());
    ASSERT_TRUE(package->startsWith("PK"));
    const auto entries = test::unzipBytes(*package);
    QStringList names;
    for (const auto& [name, data] : entries) {
        names << name;
        EXPECT_NE(data, QByteArray("stale page")) << name.toStdString();
    }
    // The whole list is compared: the selected page 2 is there only in its sealed form with the
    // added ending, its neighbours stay plain PDFs, and no copy of the complete document travels
    // along.
    EXPECT_EQ(names, (QStringList{"temp_pdf_1.pdf", "temp_pdf_2.pdf.vovi", "temp_pdf_3.pdf"}));
    // Only the leftover is there; the duzi's own folder is gone.
    EXPECT_EQ(filesBelow(support.path()), (QStringList{"working_split", "working_split/temp_pdf_1.pdf"}));
}

TEST_F(LayeredDocumentTask, EngineRefusalPassesThroughAndLeavesNoScratch) {
    // There is a key for "Page 9" but the document has two pages, so the refusal is about the page
    // and not about a missing key.
    const KeySet keys = test::keySetWith({"Page 9"});
    EXPECT_THROW(test::await(duziLayeredDocumentInBackground(test::makePdf(2), "pdf", keys, {"Page 9"}, options())),
                 std::exception);
    EXPECT_TRUE(filesBelow(support.path()).isEmpty());

    // A helper that cannot keep page metadata: the engine's typed refusal.
    LayeredDocumentOptions noHelper = options();
    // The folder "nowhere" does not exist, so the tool cannot be started. The page selection below
    // is valid, which leaves the missing tool as the reason for the refusal.
    noHelper.tool = PdfRedactTool(PdfRedactTool::Options{support.filePath("nowhere/tressel_pdf")});
    try {
        test::await(duziLayeredDocumentInBackground(test::makePdf(2), "pdf", test::keySetWith({"Page 1"}),
                                                    {"Page 1"}, noHelper));
        ADD_FAILURE() << "no refusal";
    } catch (const PdfRedactToolException& refusal) {
        EXPECT_EQ(refusal.code(), "TOOL_NOT_FOUND");
    }
    // The exception leaves the task early, and the scratch folder has to be removed on that path
    // too.
    EXPECT_TRUE(filesBelow(support.path()).isEmpty());
}

TEST_F(LayeredDocumentTask, DeckThroughTheEngineInAScratchFolderOfItsOwn) {
    const QByteArray deck = test::PptxBuilder::withSlides({"Opening words", "Secret roadmap"}).build();
    const KeySet keys = test::keySetWith({"Slide 2"});
    const QByteArray sealed =
        test::await(duziLayeredDocumentInBackground(deck, "PPTX", keys, {"Slide 2"}, options()));
    const auto package = Decrypter().tryDecrypt(sealed, keys.greatGrandchild.duziKey);
    ASSERT_TRUE(package.has_value());
    const auto entries = test::unzipBytes(*package);
    // Unlike the page-by-page PDF package, the one for a deck holds an entry under the name
    // original.pptx.
    EXPECT_EQ(entries.count("original.pptx"), 1u);
    EXPECT_TRUE(filesBelow(support.path()).isEmpty());

    // The engine's refusal crosses with its code, text and parts; no scratch left.
    const auto refusal = [&](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const PptxDuziException& e) {
            return (e.code() + "|" + e.toString() + "|" + e.parts().join(",")).toStdString();
        }
        // Reached when the call returns normally. Exceptions of other types are not caught here
        // and fail the test by themselves.
        return "<none>";
    };
    // The engine is called directly, without the task, to get the expected text. The task's
    // refusal is then compared with it, so the wording is not repeated in this test.
    const std::string engine = refusal([&] {
        const PowerPointLayeredBaker baker;
        QTemporaryDir folder;
        (void)baker.duziLayeredPptxNow(deck, test::keySetWith({"Slide 9"}), {"Slide 9"}, folder.path());
    });
    EXPECT_EQ(engine.rfind("pptx_unknown_slide_selection|", 0), 0u) << engine;
    EXPECT_EQ(refusal([&] {
                  test::await(duziLayeredDocumentInBackground(deck, "pptx", test::keySetWith({"Slide 9"}),
                                                              {"Slide 9"}, options()));
              }),
              engine);
    EXPECT_TRUE(filesBelow(support.path()).isEmpty());
}

// The deck's seal written to the output file: the same package, the scratch
// folder gone, and nothing at the output path after a refusal.
TEST_F(LayeredDocumentTask, DeckSealedIntoAFileOfTheCallersChoosing) {
    const QByteArray deck = test::PptxBuilder::withSlides({"Opening words", "Secret roadmap"}).build();
    const KeySet keys = test::keySetWith({"Slide 2"});
    // A folder apart from `support`, so that the sealed file does not count as a scratch leftover.
    QTemporaryDir out;
    const QString path = out.filePath("deck.pptx.vovi");
    test::await(duziLayeredPptxToFileInBackground(deck, keys, {"Slide 2"}, path, options()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto package = Decrypter().tryDecrypt(file.readAll(), keys.greatGrandchild.duziKey);
    ASSERT_TRUE(package.has_value());
    EXPECT_EQ(test::unzipBytes(*package).count("original.pptx"), 1u);
    EXPECT_TRUE(filesBelow(support.path()).isEmpty());

    const QString refused = out.filePath("refused.pptx.vovi");
    EXPECT_THROW(test::await(duziLayeredPptxToFileInBackground(deck, test::keySetWith({"Slide 9"}), {"Slide 9"},
                                                               refused, options())),
                 PptxDuziException);
    // The caller must not find a partial or empty file at a path whose seal was refused.
    EXPECT_FALSE(QFile::exists(refused));
    EXPECT_TRUE(filesBelow(support.path()).isEmpty());
}

TEST_F(LayeredDocumentTask, StartedOffTheInterfaceThreadFailsAtOnce) {
    // The task is created on the other thread but awaited on this one, so it needs a place that
    // outlives the thread; the optional stays empty until then.
    std::optional<QCoro::Task<QByteArray>> task;
    const LayeredDocumentOptions opts = options();
    std::thread other([&] {
        // A QCoro task starts running as soon as it is called, so the thread check happens here,
        // on the wrong thread. The exception is kept in the task and appears at the await; thrown
        // out of the thread's function it would end the program.
        task.emplace(duziLayeredDocumentInBackground(test::makePdf(2), "pdf", test::keySetWith({"Page 1"}),
                                                     {"Page 1"}, opts));
    });
    // After the join the task is filled and no longer touched by the other thread, so it can be
    // read without a lock.
    other.join();
    try {
        test::await(std::move(*task));
        ADD_FAILURE() << "no refusal";
    } catch (const std::logic_error& error) {
        EXPECT_NE(std::string(error.what()).find("interface thread"), std::string::npos);
    }
    EXPECT_TRUE(filesBelow(support.path()).isEmpty());
}

}  // namespace
}  // namespace tressel

#include "office/package_zip.h"
#include "support/docx_builder.h"
#include "word/docx_duzi_exception.h"
#include "word/layered/word_layered_baker.h"

namespace tressel {
namespace {

// The three runs read "Alpha secret-one and the link stays." The space attribute keeps the blanks
// at the edges of the runs; without it the words could run together and the offsets would shift.
const QString kWordBody = QStringLiteral(
    "<w:p><w:r><w:t xml:space=\"preserve\">Alpha secret-one and </w:t></w:r>"
    "<w:hyperlink r:id=\"rId7\"><w:r><w:t>the link</w:t></w:r></w:hyperlink>"
    "<w:r><w:t xml:space=\"preserve\"> stays.</w:t></w:r></w:p>");

// The relationship must carry the same id, rId7, as the hyperlink in the body, otherwise the link
// has no target to resolve to.
QByteArray wordFixture() {
    return test::DocxBuilder::minimal(kWordBody)
        .documentRelationship(test::relationship("rId7", "hyperlink", "https://hidden.example/target", true))
        .build();
}

// The refusal a call throws: code, message and details in one text.
template <typename Call>
std::string docxRefusal(Call&& call) {
    try {
        call();
    } catch (const DocxDuziException& refusal) {
        return (refusal.code() + "|" + refusal.message() + "|" + refusal.details().join("|")).toStdString();
    }
    return "<none>";
}

TEST(WordTasks, AnalysisAndPlanCarryTheEngineValues) {
    const QByteArray bytes = wordFixture();
    const DocxAnalysisRecord record = test::await(analyzeDocxInBackground(bytes));
    // The engine's own result on the same bytes is the yardstick for each record: the tasks should
    // carry values across the worker boundary and not change them.
    const DocxDuziAnalysis direct = WordLayeredBaker::analyze(bytes);
    EXPECT_EQ(record.plainText, direct.mapping->flatText());
    ASSERT_EQ(record.hyperlinkSpans.size(), 1);
    EXPECT_EQ(record.hyperlinkSpans[0].displayText, "the link");
    // The span's offsets point into plainText with an exclusive end, so the length is end minus
    // start. Counted within the body, "the link" runs from 21 to 29, 8 characters.
    EXPECT_EQ(record.plainText.mid(record.hyperlinkSpans[0].start,
                                   record.hyperlinkSpans[0].end - record.hyperlinkSpans[0].start),
              "the link");
    EXPECT_EQ(record.opaqueSubtrees, direct.report.opaqueSubtrees());
    EXPECT_EQ(record.strippedCarriers, direct.package.stripReport().strippedCarriers);

    const qsizetype at = record.plainText.indexOf("secret-one");
    // The position is looked up and not written down, so the test survives a change of the text
    // before it. "secret-one" has 10 characters, hence at + 10. The layer name must match the one
    // the key set is made for.
    const QList<TextRedaction> sections{TextRedaction(1, int(at), int(at + 10), "secret-one", QString("Layer A"))};
    const DocxRedactionPlanRecord plan = test::await(planDocxRedactionInBackground(bytes, sections));
    const DocxRedactionPlan directPlan = WordLayeredBaker::plan(bytes, sections);
    EXPECT_EQ(plan.droppedLabelControls, directPlan.droppedLabelControls);
    EXPECT_EQ(plan.sealedLabelControls, directPlan.sealedLabelControls);

    const KeySet keys = test::keySetFor({"Layer A"});
    const QByteArray sealed = test::await(duziLayeredDocxInBackground(bytes, keys, "Report.docx", sections));
    const auto package = Decrypter().tryDecrypt(sealed, keys.greatGrandchild.duziKey);
    ASSERT_TRUE(package.has_value());
    EXPECT_TRUE(package->startsWith("PK"));
}

// The application's Word task writes the sealed package to exactly the path
// it is given and gives its checksum, the package opening to the same members
// as the one the in-memory task returns; a refusal crosses intact and leaves
// nothing at the path or beside it.
TEST(WordTasks, TheSealWrittenToItsFileOpensAsTheOneReturned) {
    const QByteArray bytes = wordFixture();
    // The analysis is a temporary that ends with this statement, so the text is kept as a string
    // of its own.
    const QString flat = WordLayeredBaker::analyze(bytes).mapping->flatText();
    const qsizetype at = flat.indexOf("secret-one");
    const QList<TextRedaction> sections{TextRedaction(1, int(at), int(at + 10), "secret-one", QString("Layer A"))};
    const KeySet keys = test::keySetFor({"Layer A"});
    QTemporaryDir dir;
    const QString out = dir.filePath("Report.docx.vovi");
    const QString checksum = test::await(duziLayeredDocxToFileInBackground(bytes, keys, "Report.docx", sections, out));
    // The listing includes hidden files, so a temporary file left next to the result would fail
    // this check as well.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Report.docx.vovi"});
    EXPECT_EQ(checksum, test::await(calculateChecksumInBackground(out)));
    QFile sealedFile(out);
    ASSERT_TRUE(sealedFile.open(QIODevice::ReadOnly));
    const auto written = Decrypter().tryDecrypt(sealedFile.readAll(), keys.greatGrandchild.duziKey);
    const auto returned = Decrypter().tryDecrypt(
        test::await(duziLayeredDocxInBackground(bytes, keys, "Report.docx", sections)), keys.greatGrandchild.duziKey);
    ASSERT_TRUE(written.has_value() && returned.has_value());
    const auto writtenMembers = readZipEntries(*written);
    const auto returnedMembers = readZipEntries(*returned);
    // Equal sizes are asserted first because the loop uses one index for both lists.
    ASSERT_EQ(writtenMembers.size(), returnedMembers.size());
    for (std::size_t i = 0; i < writtenMembers.size(); ++i) {
        EXPECT_EQ(writtenMembers[i].name, returnedMembers[i].name);
    }
    EXPECT_EQ(writtenMembers.back().bytes, returnedMembers.back().bytes);  // the manifest

    // The extra part word/unknown.bin is what the engine turns down; the text itself is ordinary.
    const QByteArray refused =
        test::DocxBuilder::minimal("<w:p><w:r><w:t>a</w:t></w:r></w:p>").set("word/unknown.bin", "x").build();
    const QString refusedOut = dir.filePath("refused.docx.vovi");
    EXPECT_EQ(docxRefusal([&] {
                  test::await(duziLayeredDocxToFileInBackground(refused, keys, "a.docx",
                                                                {TextRedaction(1, 0, 1, "a", QString("Layer A"))},
                                                                refusedOut));
              }),
              docxRefusal([&] { WordLayeredBaker::analyze(refused); }));
    // The folder looks just as it did before the refused seal: the earlier result is still there
    // and nothing was added.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Report.docx.vovi"});
}

// The plan keeps the document it read for the seal that follows: the file
// task takes it out of its slot (a second seal of the request would find the
// slot empty and read the bytes) and writes the package a seal of the bytes
// writes.
TEST(WordTasks, TheSealTakesTheDocumentThePlanRead) {
    const QByteArray bytes = wordFixture();
    const QString flat = WordLayeredBaker::analyze(bytes).mapping->flatText();
    const qsizetype at = flat.indexOf("secret-one");
    const QList<TextRedaction> sections{TextRedaction(1, int(at), int(at + 10), "secret-one", QString("Layer A"))};
    const KeySet keys = test::keySetFor({"Layer A"});
    const DocxRedactionPlanRecord plan = test::await(planDocxRedactionInBackground(bytes, sections));
    // The pointer is tested before it is followed, and the slot must be full now, or the empty
    // slot checked after the seal would say nothing.
    ASSERT_TRUE(plan.readDocument && plan.readDocument->holdsDocument());
    QTemporaryDir dir;
    const QString out = dir.filePath("Report.docx.vovi");
    // take() hands the document over to the seal and empties the slot. The bytes are passed as
    // well, for a call whose slot has nothing left.
    test::await(duziLayeredDocxToFileInBackground(bytes, keys, "Report.docx", sections, out, plan.readDocument->take()));
    EXPECT_FALSE(plan.readDocument->holdsDocument());
    QFile sealedFile(out);
    ASSERT_TRUE(sealedFile.open(QIODevice::ReadOnly));
    const auto written = Decrypter().tryDecrypt(sealedFile.readAll(), keys.greatGrandchild.duziKey);
    const auto fromBytes = Decrypter().tryDecrypt(
        test::await(duziLayeredDocxInBackground(bytes, keys, "Report.docx", sections)), keys.greatGrandchild.duziKey);
    ASSERT_TRUE(written.has_value() && fromBytes.has_value());
    const auto writtenMembers = readZipEntries(*written);
    const auto expectedMembers = readZipEntries(*fromBytes);
    ASSERT_EQ(writtenMembers.size(), expectedMembers.size());
    // Equal bytes of the redacted copy show that the document kept by the plan leads to the same
    // redaction as a new read of the bytes.
    EXPECT_EQ(writtenMembers.front().bytes, expectedMembers.front().bytes);  // the redacted copy
    EXPECT_EQ(writtenMembers.back().bytes, expectedMembers.back().bytes);    // the manifest
}

TEST(WordTasks, RefusalsCrossTheWorkerIntact) {
    const QByteArray refused =
        test::DocxBuilder::minimal("<w:p><w:r><w:t>a</w:t></w:r></w:p>").set("word/unknown.bin", "x").build();
    const std::string direct = docxRefusal([&] { WordLayeredBaker::analyze(refused); });
    ASSERT_NE(direct, "<none>");
    EXPECT_EQ(docxRefusal([&] { test::await(analyzeDocxInBackground(refused)); }), direct);
    // The section fits the text "a" exactly, from 0 to 1, so the document is the only thing left
    // to refuse.
    const QList<TextRedaction> sections{TextRedaction(1, 0, 1, "a", QString("Layer A"))};
    EXPECT_EQ(docxRefusal([&] {
                  test::await(duziLayeredDocxInBackground(refused, test::keySetFor({"Layer A"}), "a.docx", sections));
              }),
              direct);
}

}  // namespace
}  // namespace tressel

#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_layered_baker.h"
#include "excel/xlsx_test_support.h"

namespace tressel {
namespace {

// Both values go into one arg call, which fills %1 and %2 in a single pass; a percent sign inside
// a value is then not mistaken for a placeholder. The value goes in unescaped, so it must already
// be valid XML.
QString xlsxCell(const QString& address, const QString& value) {
    return QStringLiteral("<c r=\"%1\"><v>%2</v></c>").arg(address, value);
}

// The stored result is 0 for every formula and not the true one. Tests using this helper must look
// at the formula's references, not at its value.
QString xlsxFormula(const QString& address, const QString& formula) {
    return QStringLiteral("<c r=\"%1\"><f>%2</f><v>0</v></c>").arg(address, formula);
}

// The refusal a call throws: code, message and details in one text.
template <typename Call>
std::string xlsxRefusal(Call&& call) {
    try {
        call();
    } catch (const XlsxDuziException& refusal) {
        return (refusal.code() + "|" + refusal.message() + "|" + refusal.details().join("|")).toStdString();
    }
    return "<none>";
}

TEST(ExcelTasks, AnalysisRecordCarriesTheAuditAndTheKeptLabelsInOrder) {
    // Two sheets: a header formula of a protected column kept as its label on
    // each, formulas over the protected column tainted.
    const QString data = QStringLiteral("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Item</t></is></c>") +
                         "<c r=\"B1\"><f>\"Pri\"&amp;\"ce\"</f><v>Price</v></c></row><row r=\"2\">" +
                         xlsxCell("A2", "4") + xlsxCell("B2", "7") + xlsxFormula("C2", "B2*2") + "</row>";
    // Summary!B2 never names the protected column: it reads Data!C2, which reads Data!B2. The
    // audit has to follow that chain across the sheets.
    const QString summary = QStringLiteral("<row r=\"1\"><c r=\"A1\"><f>\"To\"&amp;\"tal\"</f><v>Total</v></c>") +
                            "</row><row r=\"2\">" + xlsxCell("A2", "3") + xlsxFormula("B2", "Data!C2+1") + "</row>";
    const QByteArray bytes = test::workbookBuilder({{"Data", data}, {"Summary", summary}}).build();
    const QStringList fields{"Data!B", "Summary!A"};

    const XlsxTaintRecord record = test::await(analyzeXlsxTaintInBackground(bytes, fields));
    const XlsxTaintAudit direct = XlsxLayeredBaker::auditNow(bytes, fields);
    EXPECT_EQ(record.audit, direct.taintedCells);
    EXPECT_EQ(record.substitutedLabels, direct.clearedCandidates);
    std::vector<QString> tainted;
    for (const TaintedCell& cell : record.audit) {
        tainted.push_back(cell.sheet + "!" + cell.cell + ":" + cell.field);
    }
    // Each text is the cell followed by the field it depends on. Summary!B2 is charged to Data!B,
    // where its chain ends, although column A of its own sheet is protected too.
    EXPECT_EQ(tainted, (std::vector<QString>{"Data!C2:Data!B", "Summary!B2:Data!B"}));
    EXPECT_EQ(record.substitutedLabels,
              (std::vector<std::pair<QString, QString>>{{"Data", "B1"}, {"Summary", "A1"}}));

    // Nothing kept as a label: an empty list.
    const QByteArray plain = test::oneSheetWorkbook(QStringLiteral("<row r=\"1\">") + xlsxCell("A1", "1") + "</row>" +
                                                    "<row r=\"2\">" + xlsxCell("A2", "2") + "</row>", "Data");
    // The protected column holds plain numbers and its header is no formula, so there is no label
    // to keep.
    EXPECT_TRUE(test::await(analyzeXlsxTaintInBackground(plain, {"Data!A"})).substitutedLabels.empty());
}

TEST(ExcelTasks, RefusalsCrossTheWorkerIntact) {
    const QByteArray twoFields = test::oneSheetWorkbook(
        QStringLiteral("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Item</t></is></c></row><row r=\"7\">") +
            xlsxCell("B7", "2") + xlsxCell("C7", "3") + xlsxFormula("D7", "B7*C7") + "</row>",
        "Budget");
    const QStringList fields{"Budget!B", "Budget!C"};
    const std::string direct = xlsxRefusal([&] { (void)XlsxLayeredBaker::analyze(twoFields, fields); });
    // Here the text is written out in full: it pins the code, the message and a detail line that
    // names the cell, its formula and both fields. The comparisons after it then rely on `direct`.
    EXPECT_EQ(direct, "xlsx_multi_field_formula|A formula depends on more than one protected field|"
                      "Budget!D7 =B7*C7 \u2192 fields: Budget!B, Budget!C");
    EXPECT_EQ(xlsxRefusal([&] { test::await(analyzeXlsxTaintInBackground(twoFields, fields)); }), direct);
    EXPECT_EQ(xlsxRefusal([&] {
                  test::await(duziLayeredXlsxInBackground(twoFields, test::keySetFor(fields), "b.xlsx", fields));
              }),
              direct);
    // A field the workbook lacks: a refusal with its detail lines.
    EXPECT_EQ(xlsxRefusal([&] {
                  // The key set is made for the same missing field, so the refusal is about the
                  // workbook and not about a key.
                  test::await(duziLayeredXlsxInBackground(twoFields, test::keySetFor({"Nope!C"}), "b.xlsx",
                                                          {"Nope!C"}));
              }),
              xlsxRefusal([&] { (void)XlsxLayeredBaker::analyze(twoFields, {"Nope!C"}); }));
}

TEST(ExcelTasks, DuziGivesTheEnginePackageUnderTheDocumentKey) {
    const QByteArray bytes = test::excelFixture("products.xlsx");
    // Stops here when the fixture could not be loaded, before the sealing fails for a less obvious
    // reason.
    ASSERT_FALSE(bytes.isEmpty());
    const KeySet keys = test::keySetFor({"Products!C"});
    const QByteArray sealed = test::await(duziLayeredXlsxInBackground(bytes, keys, "products.xlsx", {"Products!C"}));
    const auto package = Decrypter().tryDecrypt(sealed, keys.greatGrandchild.duziKey);
    ASSERT_TRUE(package.has_value());
    QStringList names;
    for (const auto& [name, data] : test::unzipBytes(*package)) {
        names << name;
    }
    // Membership is checked, not the full list, so further parts in the package do not break this
    // test. The protected column Products!C appears as an entry of its own, s0_C.
    EXPECT_TRUE(names.contains("tr_manifest.json"));
    EXPECT_TRUE(names.contains("original.xlsx"));
    EXPECT_TRUE(names.contains("encrypted_columns/s0_C.xml.enc"));
}

}  // namespace
}  // namespace tressel
