/*
 * Turns a drawn page into a complete PNG held in memory, compressing it row by row. Each row is
 * laid onto white, filtered against the row above and handed to zlib, whose output collects in one
 * fixed block that becomes an IDAT chunk whenever it fills. The chunk writer frames these blocks
 * as well as the header, resolution and end chunks, and PNG fixes their order: header first,
 * resolution before any IDAT, end last.
 */
#include "pictures/png_encoding.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <vector>

namespace tressel::pdfhelper {
namespace {

// Output is written in IDAT chunks of this size.
constexpr std::size_t kChunkBytes = 256u << 10;

void putBigEndian(QByteArray& out, std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    out.append(bytes, 4);
}

// One chunk: its length, type, data and the CRC of type and data.
void putChunk(QByteArray& out, const char (&type)[5], const unsigned char* data, std::size_t size) {
    // The length counts the data alone, not the type or the CRC.
    putBigEndian(out, static_cast<std::uint32_t>(size));
    out.append(type, 4);
    if (size > 0) out.append(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    uLong crc = ::crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    // Skipped for an empty chunk because zlib's CRC functions answer a null buffer with their
    // starting value, which would discard the CRC of the type.
    if (size > 0) crc = ::crc32_z(crc, data, size);
    putBigEndian(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

QByteArray encodePagePng(const QImage& page) {
    // Opaque pixels are written as they are, any other laid onto white.
    const bool known = page.format() == QImage::Format_RGB32 || page.format() == QImage::Format_ARGB32 ||
                       page.format() == QImage::Format_ARGB32_Premultiplied;
    const QImage picture = known ? page : page.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // RGB32 counts as premultiplied here; its pixels carry alpha 255, which `ontoWhite` returns
    // untouched.
    const bool premultiplied = picture.format() != QImage::Format_ARGB32;
    const int width = picture.width();
    const int height = picture.height();
    QByteArray out;
    // A null picture, including one whose conversion failed, has no size and gives an empty array.
    if (width <= 0 || height <= 0) return out;
    out.append("\x89PNG\r\n\x1a\n", 8);
    std::array<unsigned char, 13> header{};
    for (int i = 0; i < 4; ++i) {
        // Most significant byte first: a width of 2480 (0x9B0) is stored as 00 00 09 B0.
        header[static_cast<size_t>(i)] = static_cast<unsigned char>(static_cast<std::uint32_t>(width) >> (24 - 8 * i));
        header[static_cast<size_t>(4 + i)] =
            static_cast<unsigned char>(static_cast<std::uint32_t>(height) >> (24 - 8 * i));
    }
    header[8] = 8;  // bits per channel
    header[9] = 2;  // RGB
    // The last three bytes stay zero: deflate compression, the standard row filters, no
    // interlacing.
    putChunk(out, "IHDR", header.data(), header.size());
    if (picture.dotsPerMeterX() > 0 && picture.dotsPerMeterY() > 0) {
        std::array<unsigned char, 9> physical{};
        for (int i = 0; i < 4; ++i) {
            physical[static_cast<size_t>(i)] =
                static_cast<unsigned char>(static_cast<std::uint32_t>(picture.dotsPerMeterX()) >> (24 - 8 * i));
            physical[static_cast<size_t>(4 + i)] =
                static_cast<unsigned char>(static_cast<std::uint32_t>(picture.dotsPerMeterY()) >> (24 - 8 * i));
        }
        physical[8] = 1;  // per metre
        putChunk(out, "pHYs", physical.data(), physical.size());
    }

    z_stream stream{};
    if (::deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    const std::size_t rowBytes = 1 + 3 * static_cast<std::size_t>(width);
    // The row above (zero above the first), and the row filtered "Up": each
    // byte less the one above it.
    std::vector<unsigned char> above(rowBytes, 0), filtered(rowBytes);
    // Filter type 2 is "Up". Set once, since the pixel loop writes from index 1 on.
    filtered[0] = 2;
    std::vector<unsigned char> compressed(kChunkBytes);
    stream.next_out = compressed.data();
    stream.avail_out = static_cast<uInt>(compressed.size());
    bool failed = false;
    // Deflates `size` bytes (all that is left with `flush` Z_FINISH), each
    // full block of output becoming an IDAT chunk.
    auto deflateSome = [&](const unsigned char* data, std::size_t size, int flush) {
        stream.next_in = const_cast<Bytef*>(data);
        stream.avail_in = static_cast<uInt>(size);
        for (;;) {
            const int result = ::deflate(&stream, flush);
            // Only this result is a failure. Z_BUF_ERROR just means there was nothing to do, as
            // when a block filled exactly as the input ran out.
            if (result == Z_STREAM_ERROR) {
                failed = true;
                return;
            }
            if (stream.avail_out == 0) {
                putChunk(out, "IDAT", compressed.data(), compressed.size());
                stream.next_out = compressed.data();
                stream.avail_out = static_cast<uInt>(compressed.size());
                continue;
            }
            if (flush == Z_FINISH ? result == Z_STREAM_END : stream.avail_in == 0) return;
        }
    };
    for (int y = 0; y < height && !failed; ++y) {
        const auto* pixels = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        unsigned char* up = above.data() + 1;
        unsigned char* to = filtered.data() + 1;
        for (int x = 0; x < width; ++x) {
            const QRgb pixel = ontoWhite(pixels[x], premultiplied);
            const unsigned char red = static_cast<unsigned char>(qRed(pixel));
            const unsigned char green = static_cast<unsigned char>(qGreen(pixel));
            const unsigned char blue = static_cast<unsigned char>(qBlue(pixel));
            // The difference wraps modulo 256: 10 under 250 is stored as 16, and a reader's 16 +
            // 250 wraps back to 10. The old value must be used before `up` is overwritten for the
            // next row.
            to[0] = static_cast<unsigned char>(red - up[0]);
            to[1] = static_cast<unsigned char>(green - up[1]);
            to[2] = static_cast<unsigned char>(blue - up[2]);
            up[0] = red;
            up[1] = green;
            up[2] = blue;
            to += 3;
            up += 3;
        }
        // Returns with all input consumed unless it failed, so `filtered` can be reused for the
        // next row.
        deflateSome(filtered.data(), rowBytes, Z_NO_FLUSH);
    }
    if (!failed) deflateSome(nullptr, 0, Z_FINISH);
    const std::size_t left = compressed.size() - stream.avail_out;
    ::deflateEnd(&stream);
    if (failed) return {};
    // The last, partly filled block; nothing is left when the stream ended exactly on a block
    // boundary.
    if (left > 0) putChunk(out, "IDAT", compressed.data(), left);
    putChunk(out, "IEND", nullptr, 0);
    return out;
}

}  // namespace tressel::pdfhelper
