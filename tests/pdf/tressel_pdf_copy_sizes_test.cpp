// redact-attach keeps each page as small as what it holds allows: grey text
// with a little colour takes little more than the same page in grey, and a
// scan's page no more than its picture took in the input. The stored
// pictures are decoded here: the areas are black in them, whatever the
// encoding chosen.
#include "pdf_fixtures.h"
#include "tressel_pdf_test_objects.h"

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace tressel {
namespace tressel_pdf_copy_sizes_tests {
namespace {

using test::pdfStream;

// A half-Letter page (612 x 396 pt) of small type under a 20 pt heading;
// `heading` and `line` are the fill colours ("0 g" or an "rg") of the
// heading and of the fifth line of type.
std::string textPage(const std::string& heading, const std::string& line) {
    static const char* const words[] = {"the", "of", "and", "to", "in", "is", "that", "for", "it", "as", "was",
                                        "with", "be", "by", "on", "not", "this", "are", "or", "from", "which",
                                        "have", "they", "were", "would", "their", "been", "when", "will", "more"};
    QRandomGenerator pick(3);
    std::string content = "BT " + heading + " /F2 20 Tf 54 350 Td (Quarterly results and findings) Tj ET ";
    content += "BT 0 g /F1 9.5 Tf 11 TL 54 320 Td ";
    for (int row = 0; row < 24; ++row) {
        std::string text;
        while (text.size() < 110) text += std::string(words[pick.bounded(30)]) + " ";
        if (row == 4) content += line + " ";
        content += "(" + text + ") Tj T* ";
        if (row == 4) content += "0 g ";
    }
    return content + "ET";
}

// Pages of one document, each one content stream, or a picture (JPEG) drawn
// over the whole page by a `cm` and a `Do` as scanners write pages.
struct PageShape {
    std::string content = {};  // a text page's
    std::string jpeg = {};     // a scan page's picture
    QSize pixels = {};         // its size
    double points = 0;         // the scan page's side (a square page)
};

QByteArray document(const std::vector<PageShape>& pages) {
    std::map<int, std::string> o;
    o[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    o[3] = "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>";
    o[4] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>";
    std::string kids;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const int page = 10 + 3 * static_cast<int>(i);
        const PageShape& shape = pages[i];
        if (shape.jpeg.empty()) {
            o[page] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 396] /Resources << /Font << /F1 3 0 R /F2 4 0 "
                      "R >> >> /Contents " + std::to_string(page + 1) + " 0 R >>";
            o[page + 1] = pdfStream("", shape.content);
        } else {
            const std::string side = std::to_string(shape.points);
            o[page] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + side + " " + side +
                      "] /Resources << /XObject << /Scan " + std::to_string(page + 2) + " 0 R >> >> /Contents " +
                      std::to_string(page + 1) + " 0 R >>";
            o[page + 1] = pdfStream("", "q " + side + " 0 0 " + side + " 0 0 cm /Scan Do Q");
            o[page + 2] = pdfStream("/Type /XObject /Subtype /Image /Width " + std::to_string(shape.pixels.width()) +
                                        " /Height " + std::to_string(shape.pixels.height()) +
                                        " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
                                    shape.jpeg);
        }
        kids += std::to_string(page) + " 0 R ";
    }
    o[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
    return test::assemblePdf(o);
}

// A page picture as the copy stores it, decoded.
struct Stored {
    QImage picture;  // RGB32
    std::string filter;
    std::size_t bytes = 0;  // the stream's, as stored
};

// Decodes what a viewer would show of an image XObject the copy wrote:
// JPEG, or deflated grey, RGB or a palette over either (1 to 8 bits).
Stored decodeStored(QPDFObjectHandle image) {
    Stored stored;
    QPDFObjectHandle dict = image.getDict();
    stored.filter = dict.getKey("/Filter").getName();
    const auto raw = image.getRawStreamData();
    stored.bytes = raw->getSize();
    const int width = dict.getKey("/Width").getIntValueAsInt();
    const int height = dict.getKey("/Height").getIntValueAsInt();
    if (stored.filter == "/DCTDecode") {
        stored.picture = QImage::fromData(raw->getBuffer(), static_cast<int>(raw->getSize()), "JPEG")
                             .convertToFormat(QImage::Format_RGB32);
        EXPECT_EQ(stored.picture.size(), QSize(width, height));
        return stored;
    }
    const auto data = image.getStreamData(qpdf_dl_generalized);
    const unsigned char* bytes = data->getBuffer();
    const int bits = dict.getKey("/BitsPerComponent").getIntValueAsInt();
    QPDFObjectHandle space = dict.getKey("/ColorSpace");
    std::string base = space.isName() ? space.getName() : space.getArrayItem(1).getName();
    std::string table;
    if (space.isArray()) table = space.getArrayItem(3).getStringValue();
    const int components = base == "/DeviceRGB" && table.empty() ? 3 : 1;
    const std::size_t rowBytes = (std::size_t(width) * components * bits + 7) / 8;
    EXPECT_GE(data->getSize(), rowBytes * std::size_t(height));
    if (data->getSize() < rowBytes * std::size_t(height)) return stored;
    stored.picture = QImage(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = bytes + rowBytes * std::size_t(y);
        auto* out = reinterpret_cast<QRgb*>(stored.picture.scanLine(y));
        for (int x = 0; x < width; ++x) {
            if (components == 3) {
                out[x] = qRgb(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
                continue;
            }
            const int bit = x * bits;
            const int value = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1 << bits) - 1);
            if (table.empty()) {
                const int level = value * 255 / ((1 << bits) - 1);
                out[x] = qRgb(level, level, level);
            } else if (base == "/DeviceGray") {
                const int level = static_cast<unsigned char>(table.at(std::size_t(value)));
                out[x] = qRgb(level, level, level);
            } else {
                const auto at = [&](int channel) { return static_cast<unsigned char>(table.at(std::size_t(3 * value + channel))); };
                out[x] = qRgb(at(0), at(1), at(2));
            }
        }
    }
    return stored;
}

std::vector<Stored> storedPictures(const QString& path) {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(QFile::encodeName(path).constData());
    std::vector<Stored> pictures;
    for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
        pictures.push_back(
            decodeStored(page.getObjectHandle().getKey("/Resources").getKey("/XObject").getKey("/Im0")));
    }
    return pictures;
}

// The picture's pixels inside `area` (points from the page's top-left
// corner, on a page `pagePoints` in size), `margin` pixels in from its
// edges: the largest channel met, and their mean.
std::pair<int, double> insideArea(const QImage& picture, QSizeF pagePoints, QRectF area, int margin) {
    const double toX = picture.width() / pagePoints.width();
    const double toY = picture.height() / pagePoints.height();
    int largest = 0;
    double sum = 0;
    long long count = 0;
    for (int y = int(area.top() * toY) + margin; y < int(area.bottom() * toY) - margin; ++y) {
        for (int x = int(area.left() * toX) + margin; x < int(area.right() * toX) - margin; ++x) {
            const QRgb pixel = picture.pixel(x, y);
            for (const int channel : {qRed(pixel), qGreen(pixel), qBlue(pixel)}) {
                largest = std::max(largest, channel);
                sum += channel;
                ++count;
            }
        }
    }
    EXPECT_GT(count, 0);
    return {largest, count ? sum / double(count) : 0.0};
}

class CopySizes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        sealed_ = dir_.filePath(QStringLiteral("original.tressel"));
        ASSERT_TRUE(test::writeFile(sealed_, QByteArray("TRVK\x01", 5) + QByteArray(48, '\x05')));
    }

    // The copy of `pdf` with `area` covered on every page, drawn in the
    // helper's own process; drawn by three drawing processes, it is the same
    // file byte for byte.
    QString redacted(const QByteArray& pdf, int pages, QRectF area) {
        const QString input = dir_.filePath(QStringLiteral("input.pdf"));
        EXPECT_TRUE(test::writeFile(input, pdf));
        QString areas = QStringLiteral("[");
        for (int page = 0; page < pages; ++page) {
            areas += QStringLiteral(R"(%1{"page":%2,"x":%3,"y":%4,"width":%5,"height":%6})")
                         .arg(page ? QStringLiteral(",") : QString())
                         .arg(page)
                         .arg(area.x())
                         .arg(area.y())
                         .arg(area.width())
                         .arg(area.height());
        }
        areas += QStringLiteral("]");
        QByteArray copies[2];
        for (const int processes : {1, 3}) {
            const QString output = dir_.filePath(QStringLiteral("copy-%1.pdf").arg(processes));
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("TRESSEL_PDF_DRAWING_PROCESSES"), QString::number(processes));
            QProcess process;
            process.setProcessEnvironment(environment);
            process.start(test::helperBinary(), {"redact-attach", "--input", input, "--output", output, "--sections",
                                                 areas, "--encrypted", sealed_, "--manifest", R"({"a":1})"});
            EXPECT_TRUE(process.waitForFinished(120000));
            EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardOutput().toStdString();
            copies[processes == 1 ? 0 : 1] = test::readFile(output);
        }
        EXPECT_FALSE(copies[0].isEmpty());
        EXPECT_EQ(copies[0], copies[1]);
        return dir_.filePath(QStringLiteral("copy-1.pdf"));
    }

    // Page `page` of `pdf` as the renderer draws it at 150 DPI.
    QImage rendered(const QString& pdf, int page) {
        const QString png = dir_.filePath(QStringLiteral("page.png"));
        QProcess process;
        process.start(test::helperBinary(), {"render-page", "--input", pdf, "--output", png, "--page",
                                             QString::number(page), "--dpi", "150"});
        EXPECT_TRUE(process.waitForFinished(60000));
        return QImage(png).convertToFormat(QImage::Format_RGB32);
    }

    QTemporaryDir dir_;
    QString sealed_;
};

// Type drawn in colour over grey type (a heading, a line in red or blue)
// brings more shades than an exact palette holds: the page is stored as
// its grey twin would be, its colours in a palette beside the grey steps,
// within half as much again as the twin, looking as its input does and
// black where it is covered.
TEST_F(CopySizes, ALittleColourTakesLittleMoreThanTheSamePageInGrey) {
    const std::string black = "0 g";
    const std::vector<PageShape> pages = {
        {.content = textPage("0.8 0.1 0.1 rg", black)}, {.content = textPage(black, black)},
        {.content = textPage(black, "1 0 0 rg")},       {.content = textPage(black, black)},
        {.content = textPage("0.1 0.2 0.7 rg", "0 0.5 0 rg")},
    };
    // Over the heading's first words and the lines below them.
    const QRectF area(54, 20, 120, 60);
    const QString copy = redacted(document(pages), int(pages.size()), area);
    const std::vector<Stored> stored = storedPictures(copy);
    ASSERT_EQ(stored.size(), pages.size());
    const std::size_t grey = stored[1].bytes;
    std::vector<double> differences;
    for (std::size_t page = 0; page < pages.size(); ++page) {
        SCOPED_TRACE(page);
        EXPECT_EQ(stored[page].filter, "/FlateDecode");
        EXPECT_LE(double(stored[page].bytes), 1.5 * double(grey));
        ASSERT_EQ(stored[page].picture.size(), QSize(1275, 825));
        const auto [largest, mean] = insideArea(stored[page].picture, QSizeF(612, 396), area, 0);
        EXPECT_EQ(largest, 0);
        // Outside the area: the input as drawn, its colours kept (the grey
        // in four steps: a mean difference of a level or two).
        const QImage input = rendered(dir_.filePath(QStringLiteral("input.pdf")), int(page));
        ASSERT_EQ(input.size(), stored[page].picture.size());
        double difference = 0;
        long long coloured = 0, keptColour = 0;
        const QRect covered = QRectF(area.x() * 150 / 72, area.y() * 150 / 72, area.width() * 150 / 72,
                                     area.height() * 150 / 72)
                                  .toAlignedRect()
                                  .adjusted(-1, -1, 1, 1);
        for (int y = 0; y < input.height(); ++y) {
            for (int x = 0; x < input.width(); ++x) {
                if (covered.contains(x, y)) continue;
                const QRgb a = input.pixel(x, y);
                const QRgb b = stored[page].picture.pixel(x, y);
                difference += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
                              std::abs(qBlue(a) - qBlue(b));
                const auto saturation = [](QRgb p) {
                    return std::max({qRed(p), qGreen(p), qBlue(p)}) - std::min({qRed(p), qGreen(p), qBlue(p)});
                };
                if (saturation(a) >= 100) {
                    ++coloured;
                    keptColour += saturation(b) >= 80;
                }
            }
        }
        differences.push_back(difference / (3.0 * input.width() * input.height()));
        EXPECT_GE(keptColour, coloured * 95 / 100);
        if (page == 1 || page == 3) {
            EXPECT_EQ(coloured, 0);
        } else {
            EXPECT_GT(coloured, 500);
        }
    }
    // The grey twin differs by its type's smoothing in four steps (a few
    // levels on small type); the colour takes nothing more from the look.
    ASSERT_EQ(differences.size(), pages.size());
    EXPECT_LE(differences[1], 4.0);
    for (const double difference : differences) EXPECT_LE(difference, differences[1] + 0.5);
}

// A page that is one JPEG over its box takes no more in the copy than the
// JPEG did in the input: a picture coarser than the copy's resolution
// keeps its own pixels, one stored more tightly than the copy's quality is
// stored at a lower one, at fewer pixels if it must. The area stays black
// in each stored picture.
TEST_F(CopySizes, AScanPageTakesNoMoreThanItsPicture) {
    struct Case {
        const char* what;
        int pixels;
        double points;
        int quality;
        int storedPixels;  // 0: fewer than the picture's
    };
    const Case cases[] = {
        {"at 50 DPI", 200, 288, 90, 200},
        {"at 150 DPI, stored at quality 30", 300, 144, 30, 300},
        {"at 150 DPI, stored at quality 2", 300, 144, 2, 0},
        {"at 300 DPI", 600, 144, 85, 300},
    };
    std::vector<PageShape> pages;
    for (const Case& c : cases) {
        pages.push_back({.jpeg = test::scanJpeg(c.pixels, false, 9, c.quality),
                         .pixels = QSize(c.pixels, c.pixels),
                         .points = c.points});
    }
    const QRectF area(20, 20, 80, 80);
    const QString copy = redacted(document(pages), int(pages.size()), area);
    const std::vector<Stored> stored = storedPictures(copy);
    ASSERT_EQ(stored.size(), pages.size());
    for (std::size_t page = 0; page < pages.size(); ++page) {
        const Case& c = cases[page];
        SCOPED_TRACE(c.what);
        EXPECT_LE(stored[page].bytes, pages[page].jpeg.size());
        if (c.storedPixels > 0) {
            EXPECT_EQ(stored[page].picture.size(), QSize(c.storedPixels, c.storedPixels));
        } else {
            EXPECT_LT(stored[page].picture.width(), c.pixels);
        }
        ASSERT_FALSE(stored[page].picture.isNull());
        // JPEG rings at the area's edges; inside, a scan's grain would show
        // tens of levels.
        const auto [largest, mean] = insideArea(stored[page].picture, QSizeF(c.points, c.points), area,
                                                std::max(2, stored[page].picture.width() / 40));
        EXPECT_LE(largest, 24);
        EXPECT_LE(mean, 3.0);
    }
}

}  // namespace
}  // namespace tressel_pdf_copy_sizes_tests
}  // namespace tressel
