// The JPEG marker walk reads a file's frame as the decoder does: for every
// case of the table the walk's frame (fed whole and a byte at a time) is
// the size Qt's JPEG reader (libjpeg) finds, or none where it finds none.
#include "foundation/jpeg_markers.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace tressel {
namespace {

QByteArray written(int width, int height, bool progressive) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(0x336699));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(progressive);
    EXPECT_TRUE(writer.write(image));
    return bytes;
}

// Where the frame header's marker (its FF) stands, found by the segments'
// lengths.
qsizetype frameAt(const QByteArray& bytes) {
    qsizetype at = 2;
    while (at + 3 < bytes.size()) {
        const auto marker = uchar(bytes[at + 1]);
        if (jpeg::isFrameMarker(marker)) return at;
        at += 2 + (uchar(bytes[at + 2]) << 8 | uchar(bytes[at + 3]));
    }
    ADD_FAILURE() << "no frame header";
    return 2;
}

QSize decoderSize(const QByteArray& bytes) {
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    return reader.size();
}

TEST(JpegMarkers, TheWalkFindsTheFrameTheDecoderReads) {
    const QByteArray baseline = written(40, 30, false);
    const QByteArray progressive = written(40, 30, true);
    const QByteArray thumbnail = written(8, 8, false);
    const auto inserted = [](QByteArray bytes, qsizetype at, const QByteArray& what) { return bytes.insert(at, what); };
    const struct {
        const char* name;
        std::function<QByteArray()> bytes;
        std::optional<QSize> frame;
        bool progressive;
    } rows[] = {
        {"baseline", [&] { return baseline; }, QSize(40, 30), false},
        {"progressive", [&] { return progressive; }, QSize(40, 30), true},
        {"a stray byte before the frame header",
         [&] { return inserted(progressive, frameAt(progressive), QByteArray("\x42", 1)); }, QSize(40, 30), true},
        {"stray bytes, fill and a stuffed zero before the frame header",
         [&] { return inserted(progressive, frameAt(progressive), QByteArray("\x00\x13\xff\x00\xff\xff", 6)); },
         QSize(40, 30), true},
        {"a restart marker before the frame header",
         [&] { return inserted(baseline, frameAt(baseline), QByteArray("\xff\xd3", 2)); }, QSize(40, 30), false},
        {"a thumbnail's frame inside an APP1 segment",
         [&] {
             const qsizetype length = thumbnail.size() + 2;
             return inserted(baseline, 2,
                             QByteArray("\xff\xe1", 2) + char(length >> 8) + char(length & 0xff) + thumbnail);
         },
         QSize(40, 30), false},
        {"cut short before the frame header", [&] { return baseline.left(frameAt(baseline)); }, std::nullopt, false},
        {"cut short inside the frame header", [&] { return baseline.left(frameAt(baseline) + 7); }, std::nullopt,
         false},
        {"a stray byte before SOI", [&] { return QByteArray("\x00", 1) + baseline; }, std::nullopt, false},
        {"no JPEG", [] { return QByteArray("GIF89a", 6); }, std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray bytes = row.bytes();
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
        const std::optional<jpeg::Frame> whole = jpeg::firstFrame(data, std::size_t(bytes.size()));
        ASSERT_EQ(whole.has_value(), row.frame.has_value());
        const QSize decoded = decoderSize(bytes);
        if (!row.frame) {
            EXPECT_FALSE(decoded.isValid()) << decoded.width() << "x" << decoded.height();
            continue;
        }
        EXPECT_EQ(QSize(whole->width, whole->height), *row.frame);
        EXPECT_EQ(decoded, *row.frame);
        EXPECT_EQ(whole->progressive, row.progressive);
        EXPECT_EQ(whole->components, 3);
        // Fed a byte at a time, as a stream's data comes.
        struct {
            std::optional<jpeg::Frame> frame;
            bool segment(unsigned marker, const unsigned char* body, std::size_t size) {
                frame = jpeg::frameOf(marker, body, size);
                return !frame && marker != 0xDA;
            }
        } visitor;
        jpeg::MarkerWalk walk;
        for (qsizetype i = 0; i < bytes.size() && walk.feed(data + i, 1, visitor);) ++i;
        ASSERT_TRUE(visitor.frame.has_value());
        EXPECT_EQ(QSize(visitor.frame->width, visitor.frame->height), *row.frame);
    }
}

}  // namespace
}  // namespace tressel
