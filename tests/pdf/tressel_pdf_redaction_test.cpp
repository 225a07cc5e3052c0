// The PDF helper's redact-attach on documents that hide content in every
// place a PDF can: nothing of the input but its look may reach the copy.
#include "pdf/pdf_redact_tool.h"
#include "pdf/pdf_redaction_service.h"
#include "pdf/redacted_copy_estimate.h"
#include "pdf_fixtures.h"
#include "sealing/baker.h"
#include "pdf_test_documents.h"
#include "tressel_pdf_test_objects.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

namespace tressel {
namespace {

using test::await;
using test::pdfStream;

const char* const kSecrets[] = {"TEXTSECRET", "IMAGESECRET!", "FIELDSECRET", "NOTESECRET", "INFOSECRET",
                                "XMPSECRET", "ROTATEDSECRET"};

// Page 1 (Letter): text, an image, a filled form field and a note, with
// document information and XMP metadata. Page 2: the same size turned a
// quarter (shown 792 wide, 612 high) with a red box at x 100-150, y 200-300
// of its own space.
QByteArray hidingDocument() {
    std::map<int, std::string> o;
    o[1] = "<< /Type /Catalog /Pages 2 0 R /Metadata 5 0 R /AcroForm << /Fields [20 0 R] >> >>";
    o[2] = "<< /Type /Pages /Kids [10 0 R 11 0 R] /Count 2 >>";
    o[3] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    o[5] = pdfStream("/Type /Metadata /Subtype /XML", "<x:xmpmeta xmlns:x='adobe:ns:meta/'>XMPSECRET</x:xmpmeta>");
    o[9] = "<< /Title (INFOSECRET) /Author (INFOSECRET) >>";
    o[10] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 12 0 R /Annots [20 0 R 21 0 R] "
            "/Resources << /Font << /F1 3 0 R >> /XObject << /Im1 30 0 R >> >> >>";
    o[12] = pdfStream("", "BT /F1 24 Tf 72 700 Td (TEXTSECRET) Tj ET q 100 0 0 50 72 600 cm /Im1 Do Q");
    o[20] = "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (FIELDSECRET) /P 10 0 R "
            "/Rect [72 500 300 520] /AP << /N 31 0 R >> >>";
    o[21] = "<< /Type /Annot /Subtype /Text /Rect [400 700 420 720] /Contents (NOTESECRET) >>";
    o[30] = pdfStream("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB /BitsPerComponent 8",
                      "IMAGESECRET!");
    o[31] = pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 228 20] /Resources << /Font << /F1 3 0 R >> >>",
                      "BT /F1 12 Tf 2 5 Td (FIELDSECRET) Tj ET");
    o[11] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Rotate 90 /Contents 13 0 R "
            "/Resources << /Font << /F1 3 0 R >> >> >>";
    o[13] = pdfStream("", "1 0 0 rg 100 200 50 100 re f BT /F1 10 Tf 0 0 0 rg 102 250 Td (ROTATEDSECRET) Tj ET");
    return test::assemblePdf(o, "/Info 9 0 R");
}

QByteArray embeddedTressel(const QString& path) {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(QFile::encodeName(path).constData());
    auto spec = QPDFEmbeddedFileDocumentHelper(pdf).getEmbeddedFile(".tressel");
    if (!spec) return {};
    auto data = spec->getEmbeddedFileStream().getStreamData();
    return QByteArray(reinterpret_cast<const char*>(data->getBuffer()), static_cast<qsizetype>(data->getSize()));
}

TEST(TresselPdfRedaction, OnlyThePagesLookReachesTheCopy) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString input = dir.filePath("input.pdf");
    ASSERT_TRUE(test::writeFile(input, hidingDocument()));
    const QByteArray sealed = QByteArray("TRVK\x01", 5) + QByteArray(48, '\x05');
    const QString sealedPath = dir.filePath("original.tressel");
    ASSERT_TRUE(test::writeFile(sealedPath, sealed));
    const QString manifest =
        QStringLiteral(R"({"type":"pdf_redaction_v2","originalFilename":"Überblick 東京 \"q\".pdf","imageDpi":150})");
    const QString output = dir.filePath("output.pdf");
    const PdfRedactTool helper({test::helperBinary(), PdfRedactTool::kDefaultTimeout});

    // Where the quarter-turned page shows its red box, as the helper draws it.
    const QString shown = dir.filePath("shown.png");
    await(helper.renderPageToPng(72, input, shown, 1));
    const QImage before(shown);
    ASSERT_EQ(before.size(), QSize(792, 612));
    ASSERT_EQ(before.pixelColor(250, 125), QColor(Qt::red));

    const auto result = await(helper.createRedactedPdfWithAttachment(
        sealedPath, input, manifest, output, {{0, 72, 72, 200, 100}, {1, 200, 100, 100, 50}}));
    EXPECT_EQ(result.pagesProcessed, 2);
    EXPECT_TRUE(result.warnings.isEmpty());

    const std::string everything = test::everyPdfObject(output);
    for (const char* secret : kSecrets) EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
    EXPECT_EQ(everything.find("/Annots"), std::string::npos);
    EXPECT_EQ(everything.find("/AcroForm"), std::string::npos);
    EXPECT_TRUE(test::pdfText(output).trimmed().isEmpty());

    // The covered area is black at the place the page shows it; the rest
    // of the page keeps its look.
    await(helper.renderPageToPng(72, output, shown, 1));
    const QImage after(shown);
    ASSERT_EQ(after.size(), QSize(792, 612));
    for (const QPoint inside : {QPoint(201, 101), QPoint(250, 125), QPoint(298, 148)}) {
        EXPECT_EQ(after.pixelColor(inside), QColor(Qt::black)) << inside.x() << "," << inside.y();
    }
    EXPECT_EQ(after.pixelColor(600, 400), QColor(Qt::white));

    // The payload: the manifest's UTF-8 bytes behind their big-endian length,
    // then the sealed original.
    const QByteArray manifestBytes = manifest.toUtf8();
    const auto length = static_cast<quint32>(manifestBytes.size());
    QByteArray expected;
    for (int shift : {24, 16, 8, 0}) expected.append(static_cast<char>((length >> shift) & 0xff));
    EXPECT_EQ(embeddedTressel(output), expected + manifestBytes + sealed);
}

TEST(TresselPdfRedaction, RefusalsLeaveNoCopyBehind) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString plain = dir.filePath("plain.pdf");
    const QString locked = dir.filePath("locked.pdf");
    const QString sealed = dir.filePath("original.tressel");
    ASSERT_TRUE(test::writeFile(plain, test::textPdf(1)));
    ASSERT_TRUE(test::writeFile(locked, test::encryptedPdf(test::textPdf(1))));
    ASSERT_TRUE(test::writeFile(sealed, QByteArray("TRVK\x01", 5)));
    const QString output = dir.filePath("output.pdf");
    const QString manifest = QStringLiteral(R"({"type":"pdf_redaction_v2"})");
    const PdfRedactTool helper({test::helperBinary(), PdfRedactTool::kDefaultTimeout});

    struct Case {
        QString input;
        QString sealed;
        QString manifest;
        const char* code;
    };
    const Case cases[] = {
        {locked, sealed, manifest, "PDF_ENCRYPTED"},
        {dir.filePath("missing.pdf"), sealed, manifest, "INPUT_NOT_FOUND"},
        {plain, dir.filePath("missing.tressel"), manifest, "INPUT_NOT_FOUND"},
        {plain, sealed, QStringLiteral("not json"), "INVALID_ARGUMENTS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        try {
            await(helper.createRedactedPdfWithAttachment(c.sealed, c.input, c.manifest, output, {{0, 0, 0, 9, 9}}));
            ADD_FAILURE() << "not refused";
        } catch (const PdfRedactToolException& error) {
            EXPECT_EQ(error.code(), QLatin1String(c.code));
        }
        EXPECT_EQ(QDir(dir.path()).entryList({"output*"}, QDir::Files), QStringList{});
    }
}

// A sealed original whose size the file system does not give (a /proc file
// says 0 bytes and reads on) is read to its end and embedded whole; one that
// never ends is read no further than a copy may carry; an empty one is
// refused. Nothing is written on a refusal.
TEST(TresselPdfRedaction, TheOriginalIsReadToItsEndWhateverItsSizeSays) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString input = dir.filePath("input.pdf");
    ASSERT_TRUE(test::writeFile(input, test::textPdf(1)));
    const QString empty = dir.filePath("empty.tressel");
    ASSERT_TRUE(test::writeFile(empty, {}));
    const QString output = dir.filePath("output.pdf");
    const QString manifest = QStringLiteral(R"({"type":"pdf_redaction_v2"})");
    const PdfRedactTool helper({test::helperBinary(), PdfRedactTool::kDefaultTimeout});
    const auto redact = [&](const QString& sealed) {
        await(helper.createRedactedPdfWithAttachment(sealed, input, manifest, output, {}));
    };

    // The helper's own list of mappings, which names its program.
    redact(QStringLiteral("/proc/self/maps"));
    const QByteArray payload = embeddedTressel(output);
    EXPECT_GT(payload.size(), 4 + manifest.size() + 100);
    EXPECT_TRUE(payload.contains("tressel_pdf")) << payload.left(200).toStdString();
    ASSERT_TRUE(QFile::remove(output));

    struct Case {
        const char* what;
        QString sealed;
        const char* code;
        QString error;  // or what it starts with
    };
    const Case cases[] = {
        // 8 bytes for every page of the address space.
        {"endless", QStringLiteral("/proc/self/pagemap"), "PDF_TOO_COMPLEX",
         QStringLiteral("The redacted copy of this PDF would be larger than")},
        {"empty", empty, "READ_FAILED", "The sealed original " + empty + " is empty"},
    };
    qputenv("TRESSEL_PDF_COPY_LIMIT_BYTES", "4000000");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto refused = test::refusal([&] { redact(c.sealed); });
        EXPECT_EQ(refused.code(), QLatin1String(c.code));
        EXPECT_TRUE(refused.error().startsWith(c.error)) << refused.error().toStdString();
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"empty.tressel", "input.pdf"}));
    }
    qunsetenv("TRESSEL_PDF_COPY_LIMIT_BYTES");
}

// One 300 x 300 pt page covered by a photograph-like picture (coloured
// noise over a gradient, or grey noise over a grey one), stored as JPEG the
// way scanners write pages.
QByteArray scanPdf(bool grey = false) {
    const std::string jpeg = test::scanJpeg(300, grey, 7, 90);
    std::map<int, std::string> o;
    o[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    o[2] = "<< /Type /Pages /Kids [10 0 R] /Count 1 >>";
    o[10] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Resources << /XObject << /Scan 11 0 R >> >> "
            "/Contents 12 0 R >>";
    o[11] = pdfStream(std::string("/Type /XObject /Subtype /Image /Width 300 /Height 300 /ColorSpace ") +
                          (grey ? "/DeviceGray" : "/DeviceRGB") + " /BitsPerComponent 8 /Filter /DCTDecode",
                      jpeg);
    o[12] = pdfStream("", "q 300 0 0 300 0 0 cm /Scan Do Q");
    return test::assemblePdf(o);
}

// A grey photograph as a camera gives one: shades that change gradually,
// with a little grain.
std::string smoothPhotoJpeg() {
    QImage photo(300, 300, QImage::Format_Grayscale8);
    QRandomGenerator grain(5);
    for (int y = 0; y < 300; ++y) {
        for (int x = 0; x < 300; ++x) photo.scanLine(y)[x] = uchar(40 + (x + y) * 160 / 600 + grain.bounded(8));
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(90);
    EXPECT_TRUE(writer.write(photo));
    return jpeg.toStdString();
}

// A Letter page of dense text (9.5 pt Times, 64 lines of about 120
// characters, as a book or a contract set small), with a grey band behind
// part of it when `shaded`, with a grey photograph (1.5 inches square)
// among it when `photo`.
QByteArray denseTextPdf(bool shaded, bool photo = false) {
    static const char* const words[] = {"the", "of", "and", "to", "in", "is", "that", "for", "it", "as", "was",
                                        "with", "be", "by", "on", "not", "this", "are", "or", "from", "which",
                                        "have", "they", "were", "would", "their", "been", "when", "will", "more"};
    QRandomGenerator pick(11);
    std::string content = shaded ? "0.8 g 54 400 504 120 re f 0 g " : "";
    content += "BT /F1 9.5 Tf 11 TL 54 740 Td ";
    for (int line = 0; line < 64; ++line) {
        std::string text;
        while (text.size() < 120) text += std::string(words[pick.bounded(30)]) + " ";
        content += "(" + text + ") Tj T* ";
    }
    content += "ET";
    std::map<int, std::string> o;
    o[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    o[2] = "<< /Type /Pages /Kids [10 0 R] /Count 1 >>";
    o[3] = "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>";
    if (photo) {
        content += " q 108 0 0 108 400 300 cm /Photo Do Q";
        o[12] = pdfStream("/Type /XObject /Subtype /Image /Width 300 /Height 300 /ColorSpace /DeviceGray "
                          "/BitsPerComponent 8 /Filter /DCTDecode",
                          smoothPhotoJpeg());
    }
    o[10] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> " +
            std::string(photo ? "/XObject << /Photo 12 0 R >> " : "") + ">> /Contents 11 0 R >>";
    o[11] = pdfStream("", content);
    return test::assemblePdf(o);
}

// Black boxes on whole pixels at 150 DPI (72 pt = 150 pixels): black and
// white only; with `coloured`, a red and a blue box too.
QByteArray boxesOnPixelsPdf(bool coloured) {
    std::map<int, std::string> o;
    o[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    o[2] = "<< /Type /Pages /Kids [10 0 R] /Count 1 >>";
    o[10] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 432 432] /Contents 11 0 R >>";
    o[11] = pdfStream("", std::string("0 g 72 72 144 72 re f 288 216 72 144 re f") +
                              (coloured ? " 1 0 0 rg 72 288 72 72 re f 0 0 1 rg 216 216 72 72 re f" : ""));
    return test::assemblePdf(o);
}

struct StoredPage {
    std::string filter;
    std::string colourSpace;  // a name, or "/Indexed"
    size_t bytes = 0;         // as stored
    int bits = 0;             // a pixel's bits (a component's)
};

// How the copy stores each page's picture.
std::vector<StoredPage> storedPages(const QString& path) {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(QFile::encodeName(path).constData());
    std::vector<StoredPage> pages;
    for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
        auto image = page.getObjectHandle().getKey("/Resources").getKey("/XObject").getKey("/Im0");
        auto dict = image.getDict();
        auto space = dict.getKey("/ColorSpace");
        pages.push_back({dict.getKey("/Filter").getName(),
                         space.isArray() ? space.getArrayItem(0).getName() : space.getName(),
                         image.getRawStreamData()->getSize(), dict.getKey("/BitsPerComponent").getIntValueAsInt()});
    }
    return pages;
}

// How far apart two pictures of one size look: the mean difference of
// their channels over the pixels outside `skipped`, and the largest.
std::pair<double, int> difference(const QImage& a, const QImage& b, const QRect& skipped) {
    double sum = 0;
    long long count = 0;
    int largest = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (skipped.contains(x, y)) continue;
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            for (const int d : {qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q)}) {
                sum += std::abs(d);
                largest = std::max(largest, std::abs(d));
                ++count;
            }
        }
    }
    return {count > 0 ? sum / double(count) : 0.0, largest};
}

// Pages are kept small by what they hold: pictures of a few colours as they
// are in as few bits as those need, grey text in four steps (16 with grey
// fills), other drawn pages deflated, photographic pages stored as JPEG;
// every copy looks as its input does, with the areas covered.
TEST(TresselPdfRedaction, EachPageIsStoredByWhatItHolds) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString sealed = dir.filePath("original.tressel");
    ASSERT_TRUE(test::writeFile(sealed, QByteArray("TRVK\x01", 5) + QByteArray(48, '\x05')));
    const PdfRedactTool helper({test::helperBinary(), PdfRedactTool::kDefaultTimeout});

    struct Case {
        const char* name;
        QByteArray pdf;
        const char* filter;
        std::vector<const char*> spaces;  // any of these
        int bits;                          // 0: any
        size_t maxPageBytes;
        double maxMeanDifference;  // from the input, drawn at 150 DPI
        int maxDifference;
    };
    const Case cases[] = {
        {"text", test::textPdf(3), "/FlateDecode", {"/DeviceGray"}, 2, 150'000, 1, 48},
        // A dense page of small type, whose smoothing covers a fifth of it
        // (a grey JPEG of 590 KB before).
        {"dense text", denseTextPdf(false), "/FlateDecode", {"/DeviceGray"}, 2, 150'000, 5, 48},
        {"dense text on a grey band", denseTextPdf(true), "/FlateDecode", {"/DeviceGray"}, 4, 200'000, 1, 10},
        {"dense text with a photograph", denseTextPdf(false, true), "/FlateDecode", {"/DeviceGray"}, 4, 250'000, 1, 10},
        {"boxes", test::boxesPdf(), "/FlateDecode", {"/Indexed", "/DeviceRGB"}, 0, 150'000, 0.01, 2},
        {"black and white", boxesOnPixelsPdf(false), "/FlateDecode", {"/DeviceGray"}, 1, 2'000, 0, 0},
        {"four colours", boxesOnPixelsPdf(true), "/FlateDecode", {"/Indexed"}, 2, 2'000, 0, 0},
        {"scan", scanPdf(), "/DCTDecode", {"/DeviceRGB"}, 8, 400'000, 12, 255},
        // A grey scan's levels would fit a palette; it is a photograph all the same.
        {"grey scan", scanPdf(true), "/DCTDecode", {"/DeviceGray"}, 8, 120'000, 12, 255},
    };
    const QRectF area(50, 50, 100, 100);  // points
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString input = dir.filePath(QString::fromLatin1(c.name) + ".pdf");
        const QString output = dir.filePath(QString::fromLatin1(c.name) + "-copy.pdf");
        ASSERT_TRUE(test::writeFile(input, c.pdf));
        await(helper.createRedactedPdfWithAttachment(sealed, input, R"({"type":"pdf_redaction_v2"})", output,
                                                     {{0, area.x(), area.y(), area.width(), area.height()}}));
        const auto pages = storedPages(output);
        ASSERT_FALSE(pages.empty());
        for (const auto& page : pages) {
            EXPECT_EQ(page.filter, c.filter);
            EXPECT_NE(std::find_if(c.spaces.begin(), c.spaces.end(),
                                   [&](const char* space) { return page.colourSpace == space; }),
                      c.spaces.end())
                << page.colourSpace;
            if (c.bits != 0) {
                EXPECT_EQ(page.bits, c.bits);
            }
            EXPECT_LE(page.bytes, c.maxPageBytes);
        }
        const QString shown = dir.filePath("shown.png");
        await(helper.renderPageToPng(72, output, shown, 0));
        const QColor pixel = QImage(shown).pixelColor(area.center().toPoint());
        EXPECT_LT(pixel.red() + pixel.green() + pixel.blue(), 60) << pixel.name().toStdString();
        EXPECT_EQ(embeddedTressel(output).size(), 4 + 27 + 53);
        // Outside the area the copy looks as its input does.
        const QString drawnInput = dir.filePath("input.png");
        await(helper.renderPageToPng(150, input, drawnInput, 0));
        await(helper.renderPageToPng(150, output, shown, 0));
        const QImage before(drawnInput);
        const QImage after(shown);
        ASSERT_EQ(before.size(), after.size());
        const double scale = 150.0 / 72;
        const QRect covered = QRectF(area.topLeft() * scale, area.size() * scale).toAlignedRect().adjusted(-1, -1, 1, 1);
        const auto [mean, largest] = difference(before.convertToFormat(QImage::Format_RGB32),
                                                after.convertToFormat(QImage::Format_RGB32), covered);
        EXPECT_LE(mean, c.maxMeanDifference);
        EXPECT_LE(largest, c.maxDifference);
    }
}

// Paint that lets the page show through is laid onto white as a white page
// would show it, in the page picture and in the redacted copy alike.
TEST(TresselPdfRedaction, HalfOpaquePaintIsLaidOntoWhite) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::map<int, std::string> o;
    o[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    o[2] = "<< /Type /Pages /Kids [10 0 R] /Count 1 >>";
    o[10] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Resources << /ExtGState << /Half << /ca 0.5 >> "
            ">> >> /Contents 11 0 R >>";
    o[11] = pdfStream("", "q /Half gs 1 0 0 rg 0 0 50 100 re f Q 0 0 1 rg 50 0 25 100 re f");
    const QString input = dir.filePath("input.pdf");
    ASSERT_TRUE(test::writeFile(input, test::assemblePdf(o)));
    const QString sealed = dir.filePath("original.tressel");
    ASSERT_TRUE(test::writeFile(sealed, QByteArray("TRVK\x01", 5) + QByteArray(48, '\x05')));
    const PdfRedactTool helper({test::helperBinary(), PdfRedactTool::kDefaultTimeout});
    const QString copy = dir.filePath("copy.pdf");
    await(helper.createRedactedPdfWithAttachment(sealed, input, R"({"type":"pdf_redaction_v2"})", copy, {}));

    for (const QString& shown : {input, copy}) {
        SCOPED_TRACE(shown.toStdString());
        const QString png = dir.filePath("shown.png");
        await(helper.renderPageToPng(72, shown, png, 0));
        const QImage image(png);
        ASSERT_EQ(image.size(), QSize(100, 100));
        const QColor half = image.pixelColor(25, 50);
        EXPECT_EQ(half.red(), 255);
        EXPECT_NEAR(half.green(), 128, 2);
        EXPECT_NEAR(half.blue(), 128, 2);
        EXPECT_EQ(image.pixelColor(62, 50), QColor(Qt::blue));
        EXPECT_EQ(image.pixelColor(90, 50), QColor(Qt::white));
    }
}

// The copy never grows past what the opener reads: at the limit it is
// written and opens with the key; a byte less, or an original that alone
// would not fit, is refused and nothing is left behind.
TEST(TresselPdfRedaction, CopyStaysWithinWhatTheOpenerReads) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString input = dir.filePath("input.pdf");
    const QByteArray pdf = test::textPdf(2);
    ASSERT_TRUE(test::writeFile(input, pdf));
    const QString key = test::randomKey();
    const QString sealed = dir.filePath("original.tressel");
    ASSERT_TRUE(test::writeFile(sealed, Baker().duziData(pdf, key)));
    const QString manifest = QStringLiteral(R"({"type":"pdf_redaction_v2"})");
    const PdfRedactTool helper({test::helperBinary(), PdfRedactTool::kDefaultTimeout});
    const auto redact = [&](const QString& output) {
        await(helper.createRedactedPdfWithAttachment(sealed, input, manifest, output, {{0, 72, 72, 100, 20}}));
    };

    const QString unlimited = dir.filePath("unlimited.pdf");
    redact(unlimited);
    const qint64 size = QFileInfo(unlimited).size();

    struct Case {
        qint64 limit;
        bool written;
    };
    // Half way, the pages stop fitting while they are written.
    const qint64 halfWay = (size + QFileInfo(sealed).size()) / 2;
    for (const Case c :
         {Case{size, true}, Case{size - 1, false}, Case{halfWay, false}, Case{QFileInfo(sealed).size(), false}}) {
        SCOPED_TRACE(c.limit);
        qputenv("TRESSEL_PDF_COPY_LIMIT_BYTES", QByteArray::number(c.limit));
        const QString output = dir.filePath("copy.pdf");
        if (c.written) {
            redact(output);
            EXPECT_EQ(QFileInfo(output).size(), size);
            const auto opened = PdfRedactionService::unbakePdfRedactionNow({key}, test::readFile(output));
            EXPECT_TRUE(opened.originalRecovered);
            EXPECT_EQ(opened.bytes, pdf);
            QFile::remove(output);
        } else {
            const auto refused = test::refusal([&] { redact(output); });
            EXPECT_EQ(refused.code(), QLatin1String("PDF_TOO_COMPLEX"));
            EXPECT_TRUE(refused.error().contains(QLatin1String("larger than"))) << refused.error().toStdString();
        }
        EXPECT_EQ(QDir(dir.path()).entryList({"copy*"}, QDir::Files), QStringList{});
    }
    qunsetenv("TRESSEL_PDF_COPY_LIMIT_BYTES");
}

// `pages` small pages of text (4 inches square); page `huge` (if any) over
// the pixel cap at 150 DPI.
QByteArray smallPagesPdf(int pages, int huge) {
    std::map<int, std::string> o;
    o[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    o[3] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    std::string kids;
    for (int i = 0; i < pages; ++i) {
        const int object = 10 + 2 * i;
        kids += std::to_string(object) + " 0 R ";
        o[object] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::string(i == huge ? "14400 14400" : "288 288") +
                    "] /Resources << /Font << /F1 3 0 R >> >> /Contents " + std::to_string(object + 1) + " 0 R >>";
        std::string content = "BT /F1 9 Tf 11 TL 8 274 Td ";
        for (int line = 0; line < 24; ++line) {
            content += "(Page " + std::to_string(i + 1) + ", line " + std::to_string(line + 1) +
                       ": a few words of text to fill it) Tj T* ";
        }
        o[object + 1] = pdfStream("", content + "ET");
    }
    o[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    return test::assemblePdf(o);
}

// A long copy whose first pages show that it will not fit its cap is
// refused then, before the rest is drawn: with the cap at about a third of
// the copy, the page over the pixel cap that is drawn 40th (the cap itself
// would be reached near the 60th) is never drawn, with one process or
// several.
TEST(TresselPdfRedaction, ACopyThatClearlyWillNotFitIsRefusedFromItsFirstPages) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString sealed = dir.filePath("original.tressel");
    ASSERT_TRUE(test::writeFile(sealed, QByteArray("TRVK\x01", 5) + QByteArray(48, '\x05')));
    const PdfRedactTool helper({test::helperBinary(), PdfRedactTool::kDefaultTimeout});
    constexpr int kPages = 200;
    const QString ordinary = dir.filePath("ordinary.pdf");
    ASSERT_TRUE(test::writeFile(ordinary, smallPagesPdf(kPages, -1)));
    const QString input = dir.filePath("input.pdf");
    const int drawnFortieth = redacted_copy::drawingOrder(kPages, true)[39];
    ASSERT_TRUE(test::writeFile(input, smallPagesPdf(kPages, drawnFortieth)));
    const QString output = dir.filePath("copy.pdf");
    const auto redact = [&](const QString& from) {
        await(helper.createRedactedPdfWithAttachment(sealed, from, R"({"type":"pdf_redaction_v2"})", output, {}));
    };

    redact(ordinary);
    const qint64 whole = QFileInfo(output).size();
    QFile::remove(output);
    // Without a cap the page is refused for its size.
    const auto huge = test::refusal([&] { redact(input); });
    EXPECT_EQ(huge.code(), QLatin1String("PAGE_TOO_LARGE"));

    qputenv("TRESSEL_PDF_COPY_LIMIT_BYTES", QByteArray::number(whole * 3 / 10));
    for (const char* processes : {"1", "3"}) {
        SCOPED_TRACE(processes);
        qputenv("TRESSEL_PDF_DRAWING_PROCESSES", processes);
        const auto refused = test::refusal([&] { redact(input); });
        EXPECT_EQ(refused.code(), QLatin1String("PDF_TOO_COMPLEX"));
        EXPECT_TRUE(refused.error().startsWith(QLatin1String("The redacted copy of this PDF would be larger than the ")))
            << refused.error().toStdString();
        EXPECT_EQ(QDir(dir.path()).entryList({"copy*"}, QDir::Files | QDir::Hidden), QStringList{});
    }
    qunsetenv("TRESSEL_PDF_DRAWING_PROCESSES");
    qunsetenv("TRESSEL_PDF_COPY_LIMIT_BYTES");
}

}  // namespace
}  // namespace tressel
