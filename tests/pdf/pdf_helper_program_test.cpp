// The PDF helper program itself, driven through the bridge on small PDFs.
#include "pdf/pdf_redact_tool.h"
#include "pdf_fixtures.h"

#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <qpdf/QPDFOutlineDocumentHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <functional>
#include <map>

namespace tressel {
namespace {

using test::await;
using test::refusal;

PdfRedactTool helper() { return PdfRedactTool({test::helperBinary(), PdfRedactTool::kDefaultTimeout}); }


// A PDF opened with qpdf for checking its structure. Destinations point at page objects, not page
// numbers, so the constructor records the index of each page object, and outline and links
// translate through it.
struct OpenedPdf {
    explicit OpenedPdf(const QString& path) {
        pdf.setSuppressWarnings(true);
        pdf.processFile(QFile::encodeName(path).constData());
        const auto& all = pdf.getAllPages();
        for (size_t i = 0; i < all.size(); ++i) pageIndex[all[i].getObjGen()] = static_cast<int>(i);
    }

    // Gives the index from 0, or -1 for an object that is no page of this document. Callers add 1,
    // so a destination that leads nowhere shows up as page 0.
    int indexOf(QPDFObjectHandle page) const {
        const auto found = pageIndex.find(page.getObjGen());
        return found == pageIndex.end() ? -1 : found->second;
    }

    // "title->page" per outline entry, children indented by one blank.
    std::vector<std::string> outline() {
        std::vector<std::string> lines;
        QPDFOutlineDocumentHelper outlines(pdf);
        // Held in a std::function so that the lambda can call itself for the children; it captures
        // by reference and therefore must not outlive this call.
        std::function<void(std::vector<QPDFOutlineObjectHelper>, std::string)> walk = [&](auto items, std::string indent) {
            for (auto& item : items) {
                lines.push_back(indent + item.getTitle() + "->" + std::to_string(indexOf(item.getDestPage()) + 1));
                walk(item.getKids(), indent + " ");
            }
        };
        walk(outlines.getTopLevelOutlines(), "");
        return lines;
    }

    // Per page, "to N" for a link to page N and "uri" for a web link.
    std::vector<std::vector<std::string>> links() {
        std::vector<std::vector<std::string>> result;
        QPDFOutlineDocumentHelper outlines(pdf);
        for (QPDFObjectHandle page : pdf.getAllPages()) {
            std::vector<std::string> pageLinks;
            QPDFObjectHandle annotations = page.getKey("/Annots");
            if (annotations.isArray()) {
                for (auto& annotation : annotations.aitems()) {
                    QPDFObjectHandle dest = annotation.getKey("/Dest");
                    // A named destination is first resolved to its explicit array, whose first
                    // item is the page. That way a link through "end" and a direct link are
                    // reported alike.
                    if (dest.isName() || dest.isString()) dest = outlines.resolveNamedDest(dest);
                    if (dest.isArray()) {
                        pageLinks.push_back("to " + std::to_string(indexOf(dest.getArrayItem(0)) + 1));
                    } else if (annotation.getKey("/A").getKey("/S").isNameAndEquals("/URI")) {
                        pageLinks.push_back("uri");
                    }
                }
            }
            // Pages without links add an empty list, so the position in the result stays the page
            // index.
            result.push_back(pageLinks);
        }
        return result;
    }

    // The map holds copies of the file helpers, but these still refer to objects of pdf. Use them
    // only while this OpenedPdf exists.
    std::map<std::string, QPDFFileSpecObjectHelper> attachments() {
        std::map<std::string, QPDFFileSpecObjectHelper> found;
        for (auto& [name, spec] : QPDFEmbeddedFileDocumentHelper(pdf).getEmbeddedFiles()) found.emplace(name, *spec);
        return found;
    }

    QPDF pdf;
    std::map<QPDFObjGen, int> pageIndex;
};

// Returns the decoded content, so an attachment that was compressed in the PDF still compares
// equal to the original bytes.
QByteArray streamData(QPDFFileSpecObjectHelper& spec) {
    auto buffer = spec.getEmbeddedFileStream().getStreamData();
    return QByteArray(reinterpret_cast<const char*>(buffer->getBuffer()), static_cast<qsizetype>(buffer->getSize()));
}

// Each test gets a new fixture object and with it a new temporary folder, which is removed when
// the test ends.
class PdfHelperProgram : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so a missing helper is reported once
    // and plainly.
    void SetUp() override {
        ASSERT_TRUE(QFile::exists(test::helperBinary()));
        ASSERT_TRUE(dir.isValid());
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A folder
    // within the name must already exist.
    QString file(const QString& name, const QByteArray& bytes) {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(test::writeFile(path, bytes));
        return path;
    }

    // Splits a four-page document with outline and links. The paths come back in page order, so
    // pages[0] is page 1. The "split" folder is not made beforehand; splitting has to create it.
    QStringList splitSample() {
        const QString input = file("in.pdf", test::textPdf(4, true));
        return await(helper().splitPages(input, dir.filePath("split"), "temp_pdf"));
    }

    QTemporaryDir dir;
};

TEST_F(PdfHelperProgram, SplitWritesOneMarkedFilePerPage) {
    const QStringList pages = splitSample();
    ASSERT_EQ(pages.size(), 4);
    for (int i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pages[i], dir.filePath(QStringLiteral("split/temp_pdf_%1.pdf").arg(i + 1)));
        const QByteArray bytes = test::readFile(pages[i]);
        // The markers are looked for in the raw file bytes, so they have to be stored
        // uncompressed.
        for (const char* marker : {"TresselLayeredPageIndex", "TresselLayeredInternalLinks", "TresselLayeredToc"}) {
            EXPECT_TRUE(bytes.contains(marker)) << marker;
        }
        EXPECT_EQ(OpenedPdf(pages[i]).pdf.getAllPages().size(), 1u);
        EXPECT_TRUE(test::pdfText(pages[i]).contains(QStringLiteral("SECRET%1").arg(i + 1)));
    }
    // An outline entry travels only with the page it leads to.
    EXPECT_FALSE(test::readFile(pages[0]).contains("Section 1.1"));
    EXPECT_TRUE(test::readFile(pages[1]).contains("Section 1.1"));

    EXPECT_TRUE(await(helper().areLayeredPages(pages)));
    // The document before splitting carries no markers, and an empty list does not count as
    // layered pages either.
    EXPECT_FALSE(await(helper().areLayeredPages({dir.filePath("in.pdf")})));
    EXPECT_FALSE(await(helper().areLayeredPages({})));
    EXPECT_TRUE(await(helper().supportsLayeredPdfMetadata()));
}

TEST_F(PdfHelperProgram, MergeRestoresPageOrderLinksAndOutline) {
    const QStringList pages = splitSample();
    ASSERT_EQ(pages.size(), 4);
    const QString merged = dir.filePath("merged.pdf");
    // The pages are handed over as 3, 1, 4, 2, so the right order can only come from what the
    // split stored in them.
    await(helper().mergePages(merged, {pages[2], pages[0], pages[3], pages[1]}));

    const QString text = test::pdfText(merged);
    const auto at = [&](const char* needle) { return text.indexOf(QLatin1String(needle)); };
    // A missing text has position -1. Once SECRET1 is known to be present, each "less than" below
    // also proves that the later text was found.
    EXPECT_GE(at("SECRET1"), 0);
    EXPECT_LT(at("SECRET1"), at("SECRET2"));
    EXPECT_LT(at("SECRET2"), at("SECRET3"));
    EXPECT_LT(at("SECRET3"), at("SECRET4"));

    OpenedPdf result(merged);
    EXPECT_EQ(result.outline(), (std::vector<std::string>{"Chapter 1->1", " Section 1.1->2", "Chapter 2->3"}));
    const auto links = result.links();
    ASSERT_EQ(links.size(), 4u);
    // The source page has the page link first and the web link second; after merging, the restored
    // page link follows the links that stayed on the page.
    EXPECT_EQ(links[0], (std::vector<std::string>{"uri", "to 3"}));
    // The named destination "end" led to the last page, here page 4.
    EXPECT_EQ(links[1], (std::vector<std::string>{"to 4"}));
    EXPECT_TRUE(links[2].empty());
    // The split's markers must not survive into the merged file.
    EXPECT_FALSE(test::readFile(merged).contains("TresselLayered"));
}

TEST_F(PdfHelperProgram, MergeOfSomePagesKeepsWhatLeadsToThem) {
    const QStringList pages = splitSample();
    ASSERT_EQ(pages.size(), 4);
    const QString merged = dir.filePath("some.pdf");
    // Pages 3 and 1 are merged, again out of order. Page 1 stays first and page 3 becomes page 2,
    // so Chapter 2 and the link to it must now lead to 2. Section 1.1 led to the absent page 2 and
    // drops out.
    await(helper().mergePages(merged, {pages[2], pages[0]}));

    OpenedPdf result(merged);
    ASSERT_EQ(result.pdf.getAllPages().size(), 2u);
    EXPECT_EQ(result.outline(), (std::vector<std::string>{"Chapter 1->1", "Chapter 2->2"}));
    EXPECT_EQ(result.links()[0], (std::vector<std::string>{"uri", "to 2"}));

    const auto error = refusal([&] { await(helper().mergePages(merged, {dir.filePath("missing.pdf")})); });
    EXPECT_EQ(error.code(), "INPUT_NOT_FOUND");
}

TEST_F(PdfHelperProgram, RedactionCoversAreasAndCarriesTheSealedOriginal) {
    const QString input = file("input.pdf", test::boxesPdf());
    // The length is passed explicitly so that exactly the five leading bytes are taken.
    const QByteArray sealed = QByteArray("TRVK\x01", 5) + QByteArray(100, '\x7f');
    const QString sealedPath = file("original.tressel", sealed);
    const QString manifest = QStringLiteral(R"({"type":"pdf_redaction_v2","originalFilename":"a.pdf","imageDpi":150})");
    const QString output = dir.filePath("output.pdf");
    // Shows that pdftotext finds the text beforehand; otherwise an empty result would make the
    // later check for its absence meaningless.
    ASSERT_TRUE(test::pdfText(input).contains("TOPSECRET"));

    // Areas are page index from 0, left, top, width and height in points from the top-left corner.
    // The first covers the red box exactly. The second names index 5 of a one-page document, which
    // gives a warning about page 6 and does not stop the redaction.
    const auto result = await(helper().createRedactedPdfWithAttachment(
        sealedPath, input, manifest, output, {{0, 72, 72, 200, 100}, {5, 0, 0, 10, 10}}));
    EXPECT_EQ(result.pagesProcessed, 1);
    ASSERT_EQ(result.warnings.size(), 1);
    EXPECT_TRUE(result.warnings[0].contains("page 6"));

    EXPECT_FALSE(test::pdfText(output).contains("TOPSECRET"));
    const QString png = dir.filePath("output.png");
    // At 72 dots per inch one pixel is one point, so the pixel checks below can use the
    // coordinates of the boxes directly.
    const auto size = await(helper().renderPageToPng(72, output, png, 0));
    EXPECT_EQ(size.width, 612);
    const QImage image(png);
    ASSERT_FALSE(image.isNull());
    // Just inside two opposite corners, and the centre: the box runs from (72, 72) to (272, 172),
    // so (271, 171) is its last pixel.
    for (const QPoint inside : {QPoint(73, 73), QPoint(172, 122), QPoint(271, 171)}) {
        EXPECT_EQ(image.pixelColor(inside), QColor(Qt::black)) << inside.x() << "," << inside.y();
    }
    // The centre of the blue box, x 72 to 172 and y 600 to 650. It is checked by range, not for an
    // exact shade, and shows that content outside the areas remains.
    const QColor blue = image.pixelColor(122, 625);
    EXPECT_GT(blue.blue(), 200);
    EXPECT_LT(blue.red(), 60);
    EXPECT_EQ(image.pixelColor(400, 400), QColor(Qt::white));

    OpenedPdf redacted(output);
    auto attachments = redacted.attachments();
    ASSERT_EQ(attachments.size(), 1u);
    ASSERT_EQ(attachments.begin()->first, ".tressel");
    const QByteArray manifestBytes = manifest.toUtf8();
    const quint32 length = static_cast<quint32>(manifestBytes.size());
    QByteArray expected;
    // The attachment starts with the manifest's length as four bytes, highest first, then the
    // manifest, then the sealed file. This manifest has 69 bytes, which gives 00 00 00 45 in
    // hexadecimal.
    for (int shift : {24, 16, 8, 0}) expected.append(static_cast<char>((length >> shift) & 0xff));
    expected += manifestBytes + sealed;
    EXPECT_EQ(streamData(attachments.begin()->second), expected);
}

// The redaction tells each page it draws, in order, and nothing of that
// reaches the reply or the error text.
TEST_F(PdfHelperProgram, RedactionTellsEveryPageItDraws) {
    const QString input = file("input.pdf", test::textPdf(4, true));
    const QString sealedPath = file("original.tressel", QByteArray("TRVK\x01", 5) + QByteArray(10, '\x7f'));
    const QString manifest = QStringLiteral(R"({"type":"pdf_redaction_v2","originalFilename":"a.pdf","imageDpi":150})");
    QList<std::pair<int, int>> told;
    // The callback writes to told by reference, so told has to outlive the awaited call below.
    const PdfRedactTool tool = helper().withPageProgress([&told](int drawn, int pages) { told.append({drawn, pages}); });
    const auto result =
        await(tool.createRedactedPdfWithAttachment(sealedPath, input, manifest, dir.filePath("output.pdf"),
                                                   {{1, 72, 72, 200, 100}}));
    EXPECT_EQ(result.pagesProcessed, 4);
    EXPECT_TRUE(result.warnings.isEmpty());
    // Only page 2 has an area, yet all four pages are drawn and told. The first number counts from
    // 1 up to the total.
    EXPECT_EQ(told, (QList<std::pair<int, int>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
}

TEST_F(PdfHelperProgram, RenderGivesAPngOnWhite) {
    QDir(dir.path()).mkpath("a folder");
    // The blanks, quotes and apostrophe check that a path reaches the helper as one unchanged
    // argument.
    const QString input = file("a folder/it's \"a\" doc.pdf", test::textPdf(2));
    const QString png = dir.filePath("a folder/page 2.png");
    // A Letter page is 8.5 by 11 inches, so 100 dots per inch give 850 by 1100 pixels. The last
    // argument is the page index from 0, here the second page.
    const auto size = await(helper().renderPageToPng(100, input, png, 1));
    EXPECT_EQ(size.width, 850);
    EXPECT_EQ(size.height, 1100);
    const QImage image(png);
    ASSERT_EQ(image.size(), QSize(850, 1100));
    // Nothing is drawn in this corner, so it shows the background, which must be white and opaque.
    EXPECT_EQ(image.pixelColor(5, 5), QColor(Qt::white));

    // Index 2 would be a third page, and the document has two.
    EXPECT_EQ(refusal([&] { await(helper().renderPageToPng(100, input, png, 2)); }).code(), "PAGE_OUT_OF_RANGE");
    const QString notPdf = file("not.pdf", "hello");
    EXPECT_EQ(refusal([&] { await(helper().renderPageToPng(100, notPdf, png, 0)); }).code(), "INVALID_PDF");
}

TEST_F(PdfHelperProgram, WrapperEmbedsTheSealedFile) {
    const QByteArray sealed = QByteArray("TRVK\x01", 5) + QByteArray(64, 'z');
    const QString vovi = file("report.vovi", sealed);
    const QString output = dir.filePath("report.vovi.pdf.partial");
    const auto result =
        await(helper().composeWrapper(vovi, "Report", "report.vovi", file("cover.pdf", test::textPdf(2)), output));
    EXPECT_EQ(result.pageCount, 2);
    EXPECT_EQ(result.ingredientsPages, 2);
    EXPECT_TRUE(result.searchableText);
    OpenedPdf cover(output);
    auto attachments = cover.attachments();
    ASSERT_EQ(attachments.count("report.vovi"), 1u);
    auto& spec = attachments.at("report.vovi");
    EXPECT_EQ(streamData(spec), sealed);
    EXPECT_EQ(spec.getDescription(), "Tressel encrypted file");
    EXPECT_EQ(spec.getFilename(), "report.vovi");

    // A text file works as a cover too, with its extension in capitals, and replaces the earlier
    // output at the same path. Its text has to stay searchable in the page made from it.
    const auto fromText = await(
        helper().composeWrapper(vovi, "Notes", "report.vovi", file("NOTES.TXT", "Open me with Tressel.\n"), output));
    EXPECT_EQ(fromText.pageCount, 1);
    EXPECT_TRUE(fromText.searchableText);
    EXPECT_TRUE(test::pdfText(output).contains("Open me with Tressel."));

    // A composed cover is itself refused as a cover.
    EXPECT_EQ(refusal([&] { await(helper().validateIngredients(output, "pdf")); }).code(),
              "INGREDIENTS_CONTAINS_VOVI");
}

TEST_F(PdfHelperProgram, CoverFilesAreCheckedWithTheirCodes) {
    const auto ok = await(helper().validateIngredients(file("c.txt", "Hello cover\n"), "txt"));
    EXPECT_EQ(ok.pageCount, 1);
    EXPECT_TRUE(ok.searchableText);
    const auto pdf = await(helper().validateIngredients(file("c.pdf", test::textPdf(3)), "pdf"));
    EXPECT_EQ(pdf.pageCount, 3);
    EXPECT_TRUE(pdf.searchableText);

    struct Case {
        QString name;
        QByteArray bytes;
        QString kind;
        QString code;
    };
    // Each entry provokes one code. The big file is one byte over 20 MiB and holds only blanks,
    // yet it is refused for its size, so size is judged before content. The PNG signature under a
    // .pdf name shows that content counts, not the name. Lengths are explicit because one of the
    // literals contains a zero byte, where a plain conversion would stop.
    const Case cases[] = {
        {"locked.pdf", test::encryptedPdf(test::textPdf(1)), "pdf", "INGREDIENTS_ENCRYPTED"},
        {"sealed.txt", QByteArray("TRVK\x01rest", 9), "txt", "INGREDIENTS_CONTAINS_VOVI"},
        {"big.pdf", QByteArray(20 * 1024 * 1024 + 1, ' '), "pdf", "INGREDIENTS_TOO_LARGE"},
        {"image.pdf", QByteArray("\x89PNG\r\n\x1a\n", 8), "pdf", "INGREDIENTS_UNSUPPORTED_TYPE"},
        {"binary.txt", QByteArray("\xff\xfe\x00\x01", 4), "txt", "INGREDIENTS_UNSUPPORTED_TYPE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QString path = file(c.name, c.bytes);
        EXPECT_EQ(refusal([&] { await(helper().validateIngredients(path, c.kind)); }).code(), c.code);
    }
}

TEST_F(PdfHelperProgram, UnknownSubcommandsAndOptionsAreRefused) {
    // run passes raw arguments, which allows calls that the typed methods would not make.
    auto error = refusal([&] { await(helper().run({"frobnicate"})); });
    EXPECT_EQ(error.code(), "INVALID_ARGUMENTS");
    EXPECT_TRUE(error.error().contains("invalid choice")) << error.error().toStdString();

    error = refusal([&] { await(helper().run({"validate-ingredients", "--input", "a", "--ingredients", "b"})); });
    EXPECT_TRUE(error.error().contains("unrecognized arguments")) << error.error().toStdString();

    // Both missing options are named in a single message, so a caller learns of them at once.
    error = refusal([&] { await(helper().run({"split-pages", "--input", "a"})); });
    EXPECT_TRUE(error.error().contains("the following arguments are required: --output-dir, --base-name"));

    // No such file is created here; the kind is refused before the file matters.
    error = refusal([&] { await(helper().validateIngredients("a.doc", "doc")); });
    EXPECT_TRUE(error.error().contains("invalid choice")) << error.error().toStdString();
}

}  // namespace
}  // namespace tressel
