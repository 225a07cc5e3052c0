// redact-attach on scanned pages: a page that is one JPEG drawn over its box
// is drawn from the JPEG itself, and its copy looks as the renderer draws
// the page (turned, cropped, grey or colour), with its areas covered; any
// other page, and a JPEG that does not agree with its dictionary, is left
// to the renderer.
#include "pdf_fixtures.h"
#include "tressel_pdf_test_objects.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tressel {
namespace tressel_pdf_scan_pages_tests {
namespace {

using test::pdfStream;

// A smooth picture with a few sharp shapes, as JPEG (what a scanner stores).
std::string pictureJpeg(QSize size, bool grey) {
    QImage picture(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            row[x] = qRgb(60 + 180 * x / size.width(), 220 - 150 * y / size.height(), 120 + 60 * (x + y) / (size.width() + size.height()));
        }
    }
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(QRectF(size.width() * 0.1, size.height() * 0.6, size.width() * 0.3, size.height() * 0.25),
                     QColor(30, 40, 140));
    painter.setBrush(QColor(200, 60, 40));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(size.width() * 0.7, size.height() * 0.3), size.width() * 0.15, size.width() * 0.15);
    painter.end();
    if (grey) picture = picture.convertToFormat(QImage::Format_Grayscale8);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(92);
    EXPECT_TRUE(writer.write(picture));
    return jpeg.toStdString();
}

struct ScanShape {
    const char* what;
    std::string pageEntries = "/MediaBox [0 0 144 108]";
    std::string content = "q 144 0 0 108 0 0 cm /Im Do Q";
    QSize pixels{400, 300};  // 200 DPI over 144 x 108 points
    bool grey = false;
    std::string imageExtra = {};
    bool fromPicture = true;  // drawn from its JPEG
};

QByteArray scanDocument(const std::vector<ScanShape>& pages, const std::function<std::string(const ScanShape&)>& jpegOf) {
    std::map<int, std::string> o;
    o[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    o[3] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    std::string kids;
    for (size_t i = 0; i < pages.size(); ++i) {
        const int page = 10 + 3 * static_cast<int>(i);
        const ScanShape& shape = pages[i];
        o[page] = "<< /Type /Page /Parent 2 0 R " + shape.pageEntries + " /Resources << /Font << /F1 3 0 R >> " +
                  "/XObject << /Im " + std::to_string(page + 2) + " 0 R >> >> /Contents " + std::to_string(page + 1) +
                  " 0 R >>";
        o[page + 1] = pdfStream("", shape.content);
        o[page + 2] = pdfStream("/Type /XObject /Subtype /Image /Width " + std::to_string(shape.pixels.width()) +
                                    " /Height " + std::to_string(shape.pixels.height()) + " /ColorSpace " +
                                    (shape.grey ? "/DeviceGray" : "/DeviceRGB") +
                                    " /BitsPerComponent 8 /Filter /DCTDecode " + shape.imageExtra,
                                jpegOf(shape));
        kids += std::to_string(page) + " 0 R ";
    }
    o[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
    return test::assemblePdf(o);
}

struct HelperRun {
    int exitCode = -1;
    QString reply;
    int fromPictures = 0;  // pages drawn from their JPEG, over every process
};

HelperRun runHelper(const QStringList& arguments, int processes) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TRESSEL_PDF_WORK_REPORT"), QStringLiteral("1"));
    environment.insert(QStringLiteral("TRESSEL_PDF_DRAWING_PROCESSES"), QString::number(processes));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(test::helperBinary(), arguments);
    EXPECT_TRUE(process.waitForFinished(120000));
    HelperRun run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.reply = QString::fromUtf8(process.readAllStandardOutput());
    static const QRegularExpression counted(QStringLiteral(R"(pages drawn from their pictures: (\d+))"));
    for (auto match = counted.globalMatch(QString::fromUtf8(process.readAllStandardError())); match.hasNext();) {
        run.fromPictures += match.next().captured(1).toInt();
    }
    return run;
}

QImage renderedPage(const QString& pdf, int page, const QString& png) {
    const HelperRun run = runHelper({"render-page", "--input", pdf, "--output", png, "--page", QString::number(page),
                                     "--dpi", "150"},
                                    1);
    EXPECT_EQ(run.exitCode, 0) << run.reply.toStdString();
    return QImage(png).convertToFormat(QImage::Format_RGB32);
}

// The mean difference of two pictures' channels, in levels (of 255).
double meanDifference(const QImage& a, const QImage& b) {
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* rowA = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* rowB = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            sum += std::abs(qRed(rowA[x]) - qRed(rowB[x])) + std::abs(qGreen(rowA[x]) - qGreen(rowB[x])) +
                   std::abs(qBlue(rowA[x]) - qBlue(rowB[x]));
        }
    }
    return sum / (3.0 * a.width() * a.height());
}

class ScanPages : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        sealed_ = dir_.filePath(QStringLiteral("original.tressel"));
        ASSERT_TRUE(test::writeFile(sealed_, QByteArray("TRVK\x01", 5) + QByteArray(48, '\x05')));
    }
    QString write(const QString& name, const QByteArray& bytes) {
        const QString path = dir_.filePath(name);
        EXPECT_TRUE(test::writeFile(path, bytes));
        return path;
    }
    HelperRun redact(const QString& input, const QString& output, const QString& areas, int processes) {
        return runHelper({"redact-attach", "--input", input, "--output", output, "--sections", areas, "--encrypted",
                          sealed_, "--manifest", R"({"type":"pdf_redaction_v2"})"},
                         processes);
    }

    QTemporaryDir dir_;
    QString sealed_;
};

// Each page of the copy looks as the renderer draws the page, whichever way
// it was drawn, and its area is black where the page shows it.
TEST_F(ScanPages, CopiesLookAsTheRendererDrawsThePages) {
    std::vector<ScanShape> pages = {
        {"colour"},
        {.what = "grey", .grey = true},
        {"turned a quarter", "/MediaBox [0 0 144 108] /Rotate 90"},
        {"turned half", "/MediaBox [0 0 144 108] /Rotate 180"},
        {"turned three quarters, cropped", "/MediaBox [0 0 144 108] /CropBox [36 18 108 90] /Rotate -90"},
        {"a box away from the origin", "/MediaBox [100 200 244 308]", "q 144 0 0 108 100 200 cm /Im Do Q"},
        // Not a multiple of an eighth of the copy's resolution: decoded at
        // the next scale up and brought to the page's pixels.
        {.what = "scanned at 270 DPI", .pixels = {540, 405}},
        {.what = "two matrices", .content = "q 2 0 0 2 0 0 cm q 72 0 0 54 0 0 cm /Im Do Q Q"},
        {.what = "one text operator more", .content = "q 144 0 0 108 0 0 cm /Im Do Q BT /F1 9 Tf 10 10 Td (x) Tj ET",
         .fromPicture = false},
        {.what = "an inverting /Decode", .imageExtra = "/Decode [1 0 1 0 1 0]", .fromPicture = false},
        {.what = "the picture short of the page", .content = "q 140 0 0 108 0 0 cm /Im Do Q", .fromPicture = false},
    };
    const QString input = write(QStringLiteral("scans.pdf"), scanDocument(pages, [](const ScanShape& shape) {
                                    return pictureJpeg(shape.pixels, shape.grey);
                                }));
    // An area on every page, in the points of the page as shown.
    QString areas = QStringLiteral("[");
    for (size_t page = 0; page < pages.size(); ++page) {
        areas += QStringLiteral(R"(%1{"page":%2,"x":20,"y":24,"width":30,"height":20})")
                     .arg(page ? QStringLiteral(",") : QString())
                     .arg(page);
    }
    areas += QStringLiteral("]");
    int expectedFromPictures = 0;
    for (const ScanShape& shape : pages) expectedFromPictures += shape.fromPicture ? 1 : 0;

    for (const int processes : {1, 3}) {
        SCOPED_TRACE(processes);
        const QString output = dir_.filePath(QStringLiteral("copy.pdf"));
        const HelperRun run = redact(input, output, areas, processes);
        ASSERT_EQ(run.exitCode, 0) << run.reply.toStdString();
        EXPECT_EQ(run.fromPictures, expectedFromPictures);
        for (size_t page = 0; page < pages.size(); ++page) {
            SCOPED_TRACE(pages[page].what);
            const QImage expected = renderedPage(input, static_cast<int>(page), dir_.filePath(QStringLiteral("in.png")));
            const QImage copy = renderedPage(output, static_cast<int>(page), dir_.filePath(QStringLiteral("out.png")));
            ASSERT_EQ(copy.size(), expected.size());
            // Outside the area: the renderer's picture, within what JPEG
            // storage and the decoder's own downsampling change (about 1.2
            // levels either way; a page turned or cropped amiss differs by
            // tens).
            QImage uncovered = expected;
            QPainter(&uncovered).fillRect(QRect(41, 50, 64, 42), Qt::black);
            EXPECT_LT(meanDifference(uncovered, copy), 2.0);
            // The area (20..50 x 24..44 points: 41.7..104.2 x 50..91.7
            // pixels at 150 DPI) is black, a few pixels in from its edges
            // (where JPEG storage rings).
            for (const QPoint inside : {QPoint(48, 56), QPoint(72, 70), QPoint(98, 86)}) {
                const QColor colour = copy.pixelColor(inside);
                EXPECT_LE(std::max({colour.red(), colour.green(), colour.blue()}), 8)
                    << inside.x() << "," << inside.y();
            }
        }
        EXPECT_TRUE(QFile::remove(output));
    }
}

// A JPEG that does not agree with its dictionary, or that the decoder finds
// damaged or too large to decode at the page's scale, is never trusted: the
// page goes to the renderer, whose bounds answer for it as before.
TEST_F(ScanPages, PicturesThatDoNotAgreeGoToTheRenderer) {
    const std::string jpeg = pictureJpeg(QSize(400, 300), false);
    // The picture's frame header (SOF0) claims 60000 x 60000 pixels.
    std::string huge = jpeg;
    const size_t frame = huge.find("\xff\xc0");
    ASSERT_NE(frame, std::string::npos);
    huge[frame + 5] = static_cast<char>(60000 >> 8);
    huge[frame + 6] = static_cast<char>(60000 & 0xff);
    huge[frame + 7] = static_cast<char>(60000 >> 8);
    huge[frame + 8] = static_cast<char>(60000 & 0xff);
    struct Case {
        const char* what;
        ScanShape shape;
        std::string data;
    };
    const std::vector<Case> cases = {
        {"a lying width", ScanShape{.what = "", .pixels = {401, 300}}, jpeg},
        {"grey by the dictionary, colour by the picture", ScanShape{.what = "", .grey = true}, jpeg},
        {"cut short", ScanShape{.what = ""}, jpeg.substr(0, jpeg.size() / 2)},
        {"huge by both", ScanShape{.what = "", .pixels = {60000, 60000}}, huge},
        {"not a JPEG", ScanShape{.what = ""}, std::string(4000, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString input =
            write(QStringLiteral("odd.pdf"), scanDocument({c.shape}, [&c](const ScanShape&) { return c.data; }));
        const QString output = dir_.filePath(QStringLiteral("copy.pdf"));
        const HelperRun run = redact(input, output, QStringLiteral("[]"), 1);
        EXPECT_EQ(run.fromPictures, 0);
        // Drawn by the renderer as it draws such a page, or refused with one
        // of its replies; never a crash.
        if (run.exitCode == 0) {
            EXPECT_TRUE(QFile::remove(output));
        } else {
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_TRUE(run.reply.startsWith(QStringLiteral(R"({"success":false)"))) << run.reply.toStdString();
            EXPECT_FALSE(QFile::exists(output));
        }
    }
}

}  // namespace
}  // namespace tressel_pdf_scan_pages_tests
}  // namespace tressel
