// render-page's picture: whatever the page holds (colours, a picture with
// soft edges, text whose edges the renderer leaves part clear, a size that
// is no multiple of anything, more pixels than one piece of the file holds),
// the PNG it writes reads back as the renderer's own drawing of the page
// laid onto white.
#include "pdf_fixtures.h"
#include "tressel_pdf_test_objects.h"

#include <QDir>
#include <QImage>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tressel {
namespace {

using test::pdfStream;

// Noise: what deflate cannot shorten, so the file runs to many pieces.
std::string noise(std::size_t bytes, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(bytes, '\0');
    for (char& byte : data) byte = static_cast<char>(random() & 0xff);
    return data;
}

QByteArray pageDocument(const std::string& mediaBox, int pictureSide) {
    const std::string side = std::to_string(pictureSide);
    std::map<int, std::string> o;
    o[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    o[2] = "<< /Type /Pages /Kids [10 0 R] /Count 1 >>";
    o[3] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    o[10] = "<< /Type /Page /Parent 2 0 R /MediaBox " + mediaBox +
            " /Resources << /Font << /F1 3 0 R >> /XObject << /Im 12 0 R >> >> /Contents 11 0 R >>";
    o[11] = pdfStream("", "0.2 0.6 0.9 rg 5 5 40 30 re f q 60 0 0 60 50 10 cm /Im Do Q "
                          "BT /F1 13 Tf 0.8 0.1 0.3 rg 6 50 Td (Soft edges, odd sizes) Tj ET");
    // A coloured picture whose soft mask fades it out to the right.
    o[12] = pdfStream("/Type /XObject /Subtype /Image /Width " + side + " /Height " + side +
                          " /ColorSpace /DeviceRGB /BitsPerComponent 8 /SMask 13 0 R",
                      noise(static_cast<std::size_t>(pictureSide) * pictureSide * 3, 7));
    std::string fade;
    for (int y = 0; y < pictureSide; ++y) {
        for (int x = 0; x < pictureSide; ++x) fade += static_cast<char>(255 - 255 * x / pictureSide);
    }
    o[13] = pdfStream("/Type /XObject /Subtype /Image /Width " + side + " /Height " + side +
                          " /ColorSpace /DeviceGray /BitsPerComponent 8",
                      fade);
    return test::assemblePdf(o);
}

// The renderer's drawing laid onto white: each pixel of opacity a keeps its
// premultiplied colour and gains 255 - a of white. Counts the pixels the
// renderer left part clear.
QImage expectedPicture(const QString& pdf, int dpi, int& partlyClear) {
    QPdfDocument document;
    document.load(pdf);
    const QSizeF points = document.pagePointSize(0);
    const QSize pixels(qRound(points.width() * dpi / 72.0), qRound(points.height() * dpi / 72.0));
    QPdfDocumentRenderOptions options;
    options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
    QImage drawn = document.render(0, pixels, options).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage white(drawn.size(), QImage::Format_RGB32);
    for (int y = 0; y < drawn.height(); ++y) {
        const auto* from = reinterpret_cast<const QRgb*>(drawn.constScanLine(y));
        auto* to = reinterpret_cast<QRgb*>(white.scanLine(y));
        for (int x = 0; x < drawn.width(); ++x) {
            const unsigned clear = 255u - qAlpha(from[x]);
            if (clear > 0 && clear < 255) ++partlyClear;
            to[x] = qRgb(qRed(from[x]) + clear, qGreen(from[x]) + clear, qBlue(from[x]) + clear);
        }
    }
    return white;
}

TEST(PagePicture, ReadsBackAsTheRendererDrawsThePageOnWhite) {
    struct Case {
        const char* what;
        std::string mediaBox;
        int pictureSide;
        int dpi;
    };
    const Case cases[] = {
        {"small, odd sizes", "[0 0 101 77]", 9, 150},
        {"one pixel wide", "[0 0 0.4 40]", 3, 100},
        {"many pieces of noise", "[0 0 300 300]", 400, 300},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    int partlyClear = 0;
    for (const Case& one : cases) {
        SCOPED_TRACE(one.what);
        const QString pdf = dir.filePath(QStringLiteral("page.pdf"));
        const QString png = dir.filePath(QStringLiteral("page.png"));
        ASSERT_TRUE(test::writeFile(pdf, pageDocument(one.mediaBox, one.pictureSide)));
        QProcess helper;
        helper.start(test::helperBinary(), {"render-page", "--input", pdf, "--output", png, "--page", "0", "--dpi",
                                            QString::number(one.dpi)});
        ASSERT_TRUE(helper.waitForFinished(60000));
        ASSERT_EQ(helper.exitCode(), 0) << helper.readAllStandardOutput().toStdString();
        const QImage written(png);
        ASSERT_FALSE(written.isNull());
        EXPECT_FALSE(written.hasAlphaChannel());
        const QImage expected = expectedPicture(pdf, one.dpi, partlyClear);
        ASSERT_EQ(written.size(), expected.size());
        EXPECT_EQ(written.convertToFormat(QImage::Format_RGB32), expected);
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
    }
    // Soft edges among the pixels compared: laying onto white is seen.
    EXPECT_GT(partlyClear, 0);
}

}  // namespace
}  // namespace tressel
