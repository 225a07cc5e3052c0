#include "commands/redacted_copy.h"

#include "command_line/command_line.h"
#include "command_line/helper_error.h"
#include "output/output_file.h"
#include "run/run_limits.h"

#include "foundation/bounded_read.h"
#include "foundation/refusal_lines.h"
#include "pdf/redacted_copy_estimate.h"
#include "pdf/redacted_copy_limits.h"

#include <QFile>

#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tressel::pdfhelper {
namespace {

// JPEG quality of photographic pages: scans keep their look at about the
// size they came in.
constexpr int kPhotoQuality = 80;
// A picture with more than this share of pixels equal to their left
// neighbour is drawn content (charts, coloured text) rather than a photo.
constexpr double kFlatShare = 0.75;
constexpr int kMaxPaletteColours = 256;
// A picture of at most this many colours is stored as they are, in a
// palette of 1, 2 or 4 bits a pixel.
constexpr int kMaxExactColours = 16;
// A grey picture is text or line art when at least this share of its
// pixels is pure white and at least kSharpShare of the others stand out
// from their left neighbour by kSharpStep levels or more (the edges of
// strokes, where a photograph's pixels change smoothly). Its grey levels
// are then the edges' smoothing, which keeps its look in four steps.
constexpr double kWhiteShare = 0.5;
constexpr double kSharpShare = 0.3;
constexpr int kSharpStep = 48;
// ... or when this share of its pixels is pure white or pure black (line
// art, large type).
constexpr double kTextShare = 0.9;
// A grey level that holds this share of a text picture's pixels and lies
// further than kFillError from the four steps is a fill (a shaded box, a
// table's bands), which the four steps would change visibly: such a
// picture keeps 16 steps.
constexpr double kFillShare = 0.005;
constexpr int kFillError = 12;
// ... and so does one where this share of its pixels are mid-tones that
// change gradually from their left neighbour (by less than kGradualStep):
// a photograph among the text (type's smoothing changes by large steps or
// not at all).
constexpr double kGradualShare = 0.02;
constexpr int kGradualStep = 12;
// A page of grey text with a little colour (a coloured heading, a link, a
// logo): at most this share of its pixels coloured, in at most
// kMaxTextColours colours (type's smoothing gives a ramp of each colour
// toward the paper; a photograph brings tens of thousands). Its grey is
// stored as a grey page's would be, its colours in the rest of a palette.
constexpr double kLittleColourShare = 0.25;
constexpr int kMaxTextColours = 4096;
// The JPEG qualities a scan's page chooses among when its stored picture
// would be larger than the input's picture: from the lowest, in steps.
constexpr int kLowestScanQuality = 10;
constexpr int kScanQualityStep = 5;
// ... and the size below which its picture is not halved again.
constexpr int kSmallestScanSide = 16;
// The sealed original is copied into the attachment in pieces of this size.
constexpr std::int64_t kChunkBytes = 1 << 20;

// The colours of a picture's coloured pixels with how often each begins a
// run, up to kMaxTextColours of them (a fixed table: it gives up past that),
// and each one's palette index once one is given.
class ColourTally {
public:
    struct Slot {
        QRgb colour = 0;
        std::uint32_t count = 0;
        int index = 0;
        bool used = false;
    };

    // Counts a run of `colour`; false once there are too many colours.
    bool add(QRgb colour) {
        Slot& slot = find(colour);
        if (!slot.used) {
            if (size_ >= kMaxTextColours) return false;
            slot = {colour, 0, 0, true};
            ++size_;
        }
        ++slot.count;
        return true;
    }
    // The slot of a colour counted, or a free one.
    Slot& find(QRgb colour) {
        std::size_t at = (colour * 2654435761u) & (slots_.size() - 1);
        while (slots_[at].used && slots_[at].colour != colour) at = (at + 1) & (slots_.size() - 1);
        return slots_[at];
    }
    int size() const { return size_; }
    std::vector<Slot>& table() { return slots_; }

private:
    std::vector<Slot> slots_ = std::vector<Slot>(2 * kMaxTextColours);
    int size_ = 0;
};

// What a picture holds, from one pass over its pixels.
struct PictureSummary {
    bool grey = true;
    bool fewColours = true;  // at most kMaxPaletteColours
    double flatShare = 0;
    double blackAndWhiteShare = 0;
    double whiteShare = 0;
    double sharpShare = 0;  // of the pixels not white
    double gradualShare = 0;  // of all pixels
    // How many grey pixels hold each level.
    std::array<std::uint32_t, 256> levels{};
    // Pictures with colour: the share of their pixels that are coloured,
    // and the colours (unless there are more than kMaxTextColours).
    double colourShare = 0;
    bool textColours = true;
    ColourTally colours;
    // The colours met (a colour picture of few colours), in their order,
    // without their alpha byte.
    std::vector<QRgb> palette;
};

// A small open-addressed set of colours; it gives up past the palette size.
class ColourSet {
public:
    // The colour's palette index, added if new; -1 once there are too many.
    int indexOf(QRgb colour, std::vector<QRgb>& palette) {
        std::size_t slot = (colour * 2654435761u) & (slots_.size() - 1);
        while (slots_[slot].used) {
            if (slots_[slot].colour == colour) return slots_[slot].index;
            slot = (slot + 1) & (slots_.size() - 1);
        }
        if (static_cast<int>(palette.size()) >= kMaxPaletteColours) return -1;
        slots_[slot] = {colour, static_cast<int>(palette.size()), true};
        palette.push_back(colour);
        return slots_[slot].index;
    }

private:
    struct Slot {
        QRgb colour = 0;
        int index = 0;
        bool used = false;
    };
    std::array<Slot, 1024> slots_{};
};

// A pixel's lightness, in levels: a grey pixel's own level.
int lightness(QRgb pixel) { return (77 * qRed(pixel) + 150 * qGreen(pixel) + 29 * qBlue(pixel)) >> 8; }

PictureSummary summarise(const QImage& image) {
    PictureSummary summary;
    ColourSet colours;
    // While every pixel is grey only the levels met are counted; they join
    // the palette if a colour turns up (a grey picture needs none).
    long long flat = 0;
    long long sharp = 0;
    long long gradual = 0;
    long long coloured = 0;
    const int width = image.width();
    const int height = image.height();
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        QRgb left = 0;
        int leftLevel = 0;
        for (int x = 0; x < width; ++x) {
            const QRgb pixel = row[x] & 0xffffffu;
            const bool grey = qRed(pixel) == qGreen(pixel) && qGreen(pixel) == qBlue(pixel);
            if (grey) {
                ++summary.levels[pixel & 0xffu];
            } else {
                ++coloured;
            }
            if (x > 0 && left == pixel) {
                ++flat;
                continue;
            }
            // Strokes' edges and gradual shades, by lightness (a grey
            // pixel's level).
            const int level = grey ? int(pixel & 0xffu) : lightness(pixel);
            if (x > 0 && pixel != 0xffffffu) {
                const int step = std::abs(level - leftLevel);
                sharp += step >= kSharpStep;
                gradual += step < kGradualStep && level >= 16 && level < 240;
            }
            left = pixel;
            leftLevel = level;
            if (!grey && summary.textColours && !summary.colours.add(pixel)) summary.textColours = false;
            if (summary.grey) {
                if (grey) continue;
                summary.grey = false;
                for (int met = 0; met < 256; ++met) {
                    if (summary.levels[static_cast<std::size_t>(met)] > 0) {
                        colours.indexOf(static_cast<QRgb>(met) * 0x010101u, summary.palette);
                    }
                }
            }
            if (summary.fewColours && colours.indexOf(pixel, summary.palette) < 0) summary.fewColours = false;
        }
    }
    const double pixels = double(width) * height;
    if (pixels <= 0) return summary;
    summary.flatShare = double(flat) / pixels;
    const double white = summary.levels[255];
    summary.whiteShare = white / pixels;
    summary.blackAndWhiteShare = (white + summary.levels[0]) / pixels;
    summary.sharpShare = pixels > white ? double(sharp) / (pixels - white) : 0.0;
    summary.gradualShare = double(gradual) / pixels;
    summary.colourShare = double(coloured) / pixels;
    return summary;
}

int greyLevelCount(const PictureSummary& summary) {
    return int(std::count_if(summary.levels.begin(), summary.levels.end(), [](std::uint32_t n) { return n > 0; }));
}

// Text or line art on white paper: its grey levels are the edges'
// smoothing (by what its pixels hold, whatever their colour).
bool textLike(const PictureSummary& summary) {
    return summary.blackAndWhiteShare >= kTextShare ||
           (summary.whiteShare >= kWhiteShare && summary.sharpShare >= kSharpShare);
}

// Text or line art drawn in grey.
bool greyText(const PictureSummary& summary) { return summary.grey && textLike(summary); }

// Grey text with a little colour, in more colours than an exact palette
// holds (a coloured heading's smoothing over grey type's).
bool colouredText(const PictureSummary& summary) {
    return !summary.grey && !summary.fewColours && summary.textColours &&
           summary.colourShare <= kLittleColourShare && textLike(summary);
}

// Photographic: neither mostly flat nor drawn in few colours (for a grey
// picture, whose levels always fit a palette: not text). A grey scan is
// photographic too.
bool photographic(const PictureSummary& summary) {
    if (summary.flatShare >= kFlatShare || colouredText(summary)) return false;
    if (summary.grey && greyLevelCount(summary) <= kMaxExactColours) return false;
    return summary.grey ? !greyText(summary) : !summary.fewColours;
}

// Deflates rows of `rowBytes` bytes. With `predict`, each row goes behind
// the PNG filter byte that makes it smallest (none, sub or up) for
// /Predictor 15 (pixels of `bytesPerPixel` bytes); without, as it is (grey
// levels and palette indices deflate best so).
class RowDeflater {
public:
    RowDeflater(std::size_t rowBytes, int bytesPerPixel, bool predict)
        : rowBytes_(rowBytes), bytesPerPixel_(bytesPerPixel), predict_(predict), previous_(rowBytes_, 0),
          filtered_(rowBytes_ + 1) {
        if (deflateInit(&stream_, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::bad_alloc();
    }
    ~RowDeflater() { deflateEnd(&stream_); }
    RowDeflater(const RowDeflater&) = delete;
    RowDeflater& operator=(const RowDeflater&) = delete;

    void addRow(const unsigned char* row) {
        if (!predict_) {
            feed(row, rowBytes_, Z_NO_FLUSH);
            return;
        }
        // The filter whose output sums smallest as signed bytes.
        long long sums[3] = {0, 0, 0};
        for (std::size_t i = 0; i < rowBytes_; ++i) {
            const int left = i >= std::size_t(bytesPerPixel_) ? row[i - bytesPerPixel_] : 0;
            sums[0] += std::abs(static_cast<signed char>(row[i]));
            sums[1] += std::abs(static_cast<signed char>(row[i] - left));
            sums[2] += std::abs(static_cast<signed char>(row[i] - previous_[i]));
        }
        const int filter = sums[2] <= sums[1] && sums[2] <= sums[0] ? 2 : (sums[1] < sums[0] ? 1 : 0);
        filtered_[0] = static_cast<unsigned char>(filter);
        for (std::size_t i = 0; i < rowBytes_; ++i) {
            const int left = i >= std::size_t(bytesPerPixel_) ? row[i - bytesPerPixel_] : 0;
            const int predicted = filter == 0 ? 0 : (filter == 1 ? left : previous_[i]);
            filtered_[i + 1] = static_cast<unsigned char>(row[i] - predicted);
        }
        std::copy(row, row + rowBytes_, previous_.begin());
        feed(filtered_.data(), filtered_.size(), Z_NO_FLUSH);
    }

    std::string finish() {
        feed(nullptr, 0, Z_FINISH);
        return std::move(out_);
    }

private:
    void feed(const unsigned char* data, std::size_t size, int flush) {
        stream_.next_in = const_cast<unsigned char*>(data);
        stream_.avail_in = static_cast<uInt>(size);
        int status = Z_OK;
        do {
            unsigned char chunk[64 * 1024];
            stream_.next_out = chunk;
            stream_.avail_out = sizeof chunk;
            status = deflate(&stream_, flush);
            if (status == Z_STREAM_ERROR) throw HelperError("INTERNAL_ERROR", "Could not compress a page picture");
            out_.append(reinterpret_cast<const char*>(chunk), sizeof chunk - stream_.avail_out);
        } while (stream_.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    }

    std::size_t rowBytes_;
    int bytesPerPixel_;
    bool predict_;
    std::vector<unsigned char> previous_;
    std::vector<unsigned char> filtered_;
    z_stream stream_{};
    std::string out_;
};

std::string predictorParms(int colours, int width) {
    return "/Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors " + std::to_string(colours) +
           " /BitsPerComponent 8 /Columns " + std::to_string(width) + " >>";
}

std::string hexTable(const std::vector<QRgb>& colours, bool grey) {
    static const char hex[] = "0123456789ABCDEF";
    std::string table;
    for (QRgb colour : colours) {
        // A grey palette gives one level a colour.
        const int parts[3] = {qRed(colour), qGreen(colour), qBlue(colour)};
        for (int i = grey ? 2 : 0; i < 3; ++i) {
            table += hex[parts[i] >> 4];
            table += hex[parts[i] & 15];
        }
    }
    return table;
}

// The picture as `bits`-bit values (1, 2 or 4), rows padded to whole
// bytes, high bits first, deflated; `valueOf` gives each pixel's value.
template <typename ValueOf>
std::string packedRows(const QImage& image, int bits, ValueOf valueOf) {
    const int width = image.width();
    const std::size_t rowBytes = (static_cast<std::size_t>(width) * bits + 7) / 8;
    const int perByte = 8 / bits;
    RowDeflater deflater(rowBytes, 1, false);
    std::vector<unsigned char> row(rowBytes);
    for (int y = 0; y < image.height(); ++y) {
        const auto* pixels = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        std::fill(row.begin(), row.end(), 0);
        for (int x = 0; x < width; ++x) {
            const int shift = 8 - bits * (x % perByte + 1);
            row[static_cast<std::size_t>(x / perByte)] |= static_cast<unsigned char>(valueOf(pixels[x] & 0xffffffu) << shift);
        }
        deflater.addRow(row.data());
    }
    return deflater.finish();
}

// Whether a grey text picture has fills that four steps would change.
bool hasGreyFills(const PictureSummary& summary, double pixels) {
    for (int level = 0; level < 256; ++level) {
        const int nearest = (level * 3 + 127) / 255 * 85;
        if (std::abs(level - nearest) > kFillError &&
            summary.levels[static_cast<std::size_t>(level)] >= kFillShare * pixels) {
            return true;
        }
    }
    return false;
}

// Grey text with a little colour: its grey pixels in the steps a grey
// page's would take (four, or 16 with grey fills or a photograph), its
// colours in the rest of a palette of 256, the most frequent first; a
// colour that finds no place takes the nearest entry (the rarer steps of a
// colour's smoothing, one or two levels from a neighbour).
StoredPicture colouredTextPicture(const QImage& image, PictureSummary& summary) {
    const bool fourSteps = summary.gradualShare < kGradualShare && !hasGreyFills(summary, double(image.width()) * image.height());
    const int steps = fourSteps ? 4 : 16;
    std::vector<QRgb> palette;
    for (int step = 0; step < steps; ++step) palette.push_back(static_cast<QRgb>(step * 255 / (steps - 1)) * 0x010101u);
    std::vector<ColourTally::Slot*> byCount;
    for (ColourTally::Slot& slot : summary.colours.table()) {
        if (slot.used) byCount.push_back(&slot);
    }
    std::sort(byCount.begin(), byCount.end(), [](const ColourTally::Slot* a, const ColourTally::Slot* b) {
        return a->count != b->count ? a->count > b->count : a->colour < b->colour;
    });
    const std::size_t kept = std::min(byCount.size(), std::size_t(kMaxPaletteColours) - palette.size());
    for (std::size_t i = 0; i < kept; ++i) {
        byCount[i]->index = static_cast<int>(palette.size());
        palette.push_back(byCount[i]->colour);
    }
    for (std::size_t i = kept; i < byCount.size(); ++i) {
        const QRgb colour = byCount[i]->colour;
        long long nearest = -1;
        for (std::size_t entry = 0; entry < palette.size(); ++entry) {
            const int dr = qRed(colour) - qRed(palette[entry]);
            const int dg = qGreen(colour) - qGreen(palette[entry]);
            const int db = qBlue(colour) - qBlue(palette[entry]);
            const long long distance = dr * dr + dg * dg + db * db;
            if (nearest < 0 || distance < nearest) {
                nearest = distance;
                byCount[i]->index = static_cast<int>(entry);
            }
        }
    }
    std::array<unsigned char, 256> greyIndex{};
    for (int level = 0; level < 256; ++level) greyIndex[std::size_t(level)] = static_cast<unsigned char>((level * (steps - 1) + 127) / 255);
    ColourTally& colours = summary.colours;
    // A colour's index, looked up once for each run of it.
    QRgb last = 0xffffffffu;
    int lastIndex = 0;
    const auto indexOf = [&](QRgb pixel) {
        if (qRed(pixel) == qGreen(pixel) && qGreen(pixel) == qBlue(pixel)) return int(greyIndex[pixel & 0xffu]);
        if (pixel != last) {
            last = pixel;
            lastIndex = colours.find(pixel).index;
        }
        return lastIndex;
    };
    // Two pixels a byte with up to 16 entries, else one.
    const int bits = palette.size() <= 16 ? 4 : 8;
    StoredPicture stored;
    if (bits == 4) {
        stored.data = packedRows(image, bits, indexOf);
    } else {
        const int width = image.width();
        RowDeflater deflater(static_cast<std::size_t>(width), 1, false);
        std::vector<unsigned char> row(static_cast<std::size_t>(width));
        for (int y = 0; y < image.height(); ++y) {
            const auto* pixels = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < width; ++x) row[std::size_t(x)] = static_cast<unsigned char>(indexOf(pixels[x] & 0xffffffu));
            deflater.addRow(row.data());
        }
        stored.data = deflater.finish();
    }
    stored.entries = "/ColorSpace [/Indexed /DeviceRGB " + std::to_string(palette.size() - 1) + " <" +
                     hexTable(palette, false) + ">] /BitsPerComponent " + std::to_string(bits) +
                     " /Filter /FlateDecode";
    return stored;
}

StoredPicture deflatedPicture(const QImage& image, PictureSummary& summary) {
    const int width = image.width();
    StoredPicture stored;
    std::vector<unsigned char> row;
    const int exactColours = summary.grey ? greyLevelCount(summary)
                                          : (summary.fewColours ? int(summary.palette.size()) : kMaxPaletteColours + 1);
    if (exactColours <= kMaxExactColours) {
        // Few colours (line art, type drawn without smoothing): each pixel
        // as it is, in as few bits as its colours need.
        const int bits = exactColours <= 2 ? 1 : (exactColours <= 4 ? 2 : 4);
        std::vector<QRgb> palette;
        if (summary.grey) {
            for (int level = 0; level < 256; ++level) {
                if (summary.levels[static_cast<std::size_t>(level)] > 0) palette.push_back(static_cast<QRgb>(level) * 0x010101u);
            }
        } else {
            palette = summary.palette;
        }
        std::array<unsigned char, 256> greyIndex{};
        for (std::size_t i = 0; i < palette.size() && summary.grey; ++i) greyIndex[qBlue(palette[i]) & 0xff] = static_cast<unsigned char>(i);
        ColourSet colours;
        std::vector<QRgb> seen;
        for (QRgb colour : palette) colours.indexOf(colour, seen);
        if (summary.grey) {
            stored.data = packedRows(image, bits, [&greyIndex](QRgb pixel) { return int(greyIndex[pixel & 0xffu]); });
        } else {
            stored.data = packedRows(image, bits, [&](QRgb pixel) { return colours.indexOf(pixel, seen); });
        }
        if (summary.grey && palette.size() == 2 && palette[0] == 0u && palette[1] == 0xffffffu) {
            stored.entries = "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /FlateDecode";
        } else {
            stored.entries = std::string("/ColorSpace [/Indexed ") + (summary.grey ? "/DeviceGray " : "/DeviceRGB ") +
                             std::to_string(palette.size() - 1) + " <" + hexTable(palette, summary.grey) +
                             ">] /BitsPerComponent " + std::to_string(bits) + " /Filter /FlateDecode";
        }
    } else if (greyText(summary) && summary.gradualShare < kGradualShare &&
               !hasGreyFills(summary, double(width) * image.height())) {
        // Grey text: its edges' smoothing in four steps, four pixels a
        // byte.
        stored.data = packedRows(image, 2, [](QRgb pixel) { return (int(pixel & 0xffu) * 3 + 127) / 255; });
        stored.entries = "/ColorSpace /DeviceGray /BitsPerComponent 2 /Filter /FlateDecode";
    } else if (greyText(summary)) {
        // With fills or a photograph: 16 steps, two pixels a byte.
        stored.data = packedRows(image, 4, [](QRgb pixel) { return (int(pixel & 0xffu) * 15 + 127) / 255; });
        stored.entries = "/ColorSpace /DeviceGray /BitsPerComponent 4 /Filter /FlateDecode";
    } else if (summary.grey) {
        RowDeflater deflater(static_cast<std::size_t>(width), 1, false);
        row.resize(static_cast<std::size_t>(width));
        for (int y = 0; y < image.height(); ++y) {
            const auto* pixels = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < width; ++x) row[x] = static_cast<unsigned char>(qBlue(pixels[x]));
            deflater.addRow(row.data());
        }
        stored.data = deflater.finish();
        stored.entries = "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode";
    } else if (colouredText(summary)) {
        stored = colouredTextPicture(image, summary);
    } else if (summary.fewColours) {
        ColourSet colours;
        std::vector<QRgb> palette = summary.palette;
        std::vector<QRgb> seen;
        for (QRgb colour : palette) colours.indexOf(colour, seen);
        RowDeflater deflater(static_cast<std::size_t>(width), 1, false);
        row.resize(static_cast<std::size_t>(width));
        for (int y = 0; y < image.height(); ++y) {
            const auto* pixels = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < width; ++x) {
                row[x] = static_cast<unsigned char>(colours.indexOf(pixels[x] & 0xffffffu, seen));
            }
            deflater.addRow(row.data());
        }
        stored.data = deflater.finish();
        stored.entries = "/ColorSpace [/Indexed /DeviceRGB " + std::to_string(palette.size() - 1) + " <" +
                         hexTable(palette, false) + ">] /BitsPerComponent 8 /Filter /FlateDecode";
    } else {
        RowDeflater deflater(static_cast<std::size_t>(width) * 3, 3, true);
        row.resize(static_cast<std::size_t>(width) * 3);
        for (int y = 0; y < image.height(); ++y) {
            const auto* pixels = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < width; ++x) {
                row[3 * x] = static_cast<unsigned char>(qRed(pixels[x]));
                row[3 * x + 1] = static_cast<unsigned char>(qGreen(pixels[x]));
                row[3 * x + 2] = static_cast<unsigned char>(qBlue(pixels[x]));
            }
            deflater.addRow(row.data());
        }
        stored.data = deflater.finish();
        stored.entries = "/ColorSpace /DeviceRGB /BitsPerComponent 8 " + predictorParms(3, width);
    }
    return stored;
}

// libjpeg's way out of a failure is a jump: back to where the picture is
// given up (nothing with a destructor lives between the two).
struct JpegFailure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void jpegFailed(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->jump, 1);
}

// The picture's 32-bit pixels go to the encoder as they lie (the fourth byte
// unused); a grey picture goes as one level a pixel. Baseline, chroma halved
// both ways (libjpeg's defaults).
std::optional<StoredPicture> jpegPicture(const QImage& image, bool grey, int quality = kPhotoQuality) {
    struct State {
        jpeg_compress_struct info{};
        JpegFailure failure{};
        unsigned char* out = nullptr;
        unsigned long outSize = 0;
    };
    auto state = std::make_unique<State>();
    std::vector<unsigned char> greyRow(grey ? static_cast<std::size_t>(image.width()) : 0);
    state->info.err = jpeg_std_error(&state->failure.manager);
    state->failure.manager.error_exit = jpegFailed;
    if (setjmp(state->failure.jump) != 0) {
        jpeg_destroy_compress(&state->info);
        std::free(state->out);
        return std::nullopt;
    }
    jpeg_create_compress(&state->info);
    jpeg_mem_dest(&state->info, &state->out, &state->outSize);
    state->info.image_width = static_cast<JDIMENSION>(image.width());
    state->info.image_height = static_cast<JDIMENSION>(image.height());
    state->info.input_components = grey ? 1 : 4;
    state->info.in_color_space = grey ? JCS_GRAYSCALE : (Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRX : JCS_EXT_XRGB);
    jpeg_set_defaults(&state->info);
    jpeg_set_quality(&state->info, quality, TRUE);
    jpeg_start_compress(&state->info, TRUE);
    while (state->info.next_scanline < state->info.image_height) {
        const uchar* line = image.constScanLine(static_cast<int>(state->info.next_scanline));
        JSAMPROW row = const_cast<JSAMPROW>(line);
        if (grey) {
            const auto* pixels = reinterpret_cast<const QRgb*>(line);
            for (std::size_t x = 0; x < greyRow.size(); ++x) greyRow[x] = static_cast<unsigned char>(qBlue(pixels[x]));
            row = greyRow.data();
        }
        jpeg_write_scanlines(&state->info, &row, 1);
    }
    jpeg_finish_compress(&state->info);
    jpeg_destroy_compress(&state->info);
    StoredPicture stored;
    stored.data.assign(reinterpret_cast<const char*>(state->out), state->outSize);
    std::free(state->out);
    stored.entries = std::string("/ColorSpace ") + (grey ? "/DeviceGray" : "/DeviceRGB") +
                     " /BitsPerComponent 8 /Filter /DCTDecode";
    return stored;
}

// The sealed original as the copy takes it: an open file and how many bytes
// it holds. A regular file that gives its size is copied from where it lies,
// and the copy checks that it ends there. One that gives none (a /proc file
// says 0 bytes while it reads on) is read to its end first, into a file
// without a name in `folder` (nothing is left however the run ends), no
// further than `maxBytes` and one byte (past that it is `overlong`); an
// empty one is refused.
class SealedOriginal {
public:
    SealedOriginal(const QString& path, const std::string& folder, std::int64_t maxBytes) {
        const std::string native = nativePath(path);
        file_ = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat status {};
        if (file_ < 0 || ::fstat(file_, &status) != 0) failed();
        if (S_ISREG(status.st_mode) && status.st_size > 0) {
            size_ = status.st_size;
            return;
        }
        int spool = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (spool < 0) {
            // Elsewhere a temporary file, whose name the C library removes
            // at once.
            if (std::FILE* file = std::tmpfile()) {
                spool = ::fcntl(::fileno(file), F_DUPFD_CLOEXEC, 0);
                std::fclose(file);
            }
        }
        if (spool < 0) failed();
        std::vector<char> chunk(static_cast<std::size_t>(kChunkBytes));
        std::int64_t total = 0;
        for (;;) {
            const ssize_t read = readSome(file_, chunk.data(), chunk.size());
            if (read < 0) {
                ::close(spool);
                failed();
            }
            if (read == 0) break;
            total += read;
            if (total > maxBytes) {
                // Longer than anything the copy may carry: how much longer
                // does not matter.
                ::close(spool);
                overlong_ = true;
                size_ = total;
                return;
            }
            if (!writeAll(spool, chunk.data(), static_cast<std::size_t>(read))) {
                const int error = errno;
                ::close(spool);
                throw HelperError("WRITE_FAILED", "Could not hold the sealed original while copying it: " +
                                                      std::string(std::strerror(error)));
            }
        }
        ::close(file_);
        file_ = spool;
        if (total == 0) throw HelperError("READ_FAILED", "The sealed original " + native + " is empty");
        if (::lseek(file_, 0, SEEK_SET) != 0) failed();
        size_ = total;
    }
    ~SealedOriginal() {
        if (file_ >= 0) ::close(file_);
    }
    SealedOriginal(const SealedOriginal&) = delete;
    SealedOriginal& operator=(const SealedOriginal&) = delete;

    int file() const { return file_; }
    std::int64_t size() const { return size_; }
    // Read no further than past the limit: `size` is a lower bound.
    bool overlong() const { return overlong_; }

private:
    static bool writeAll(int file, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t written = ::write(file, data, size);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }

    [[noreturn]] static void failed() {
        throw HelperError("READ_FAILED", "Could not read the sealed original: " + std::string(std::strerror(errno)));
    }

    int file_ = -1;
    std::int64_t size_ = 0;
    bool overlong_ = false;
};

// Encodes and writes pages on a thread of its own while the caller draws
// the next: one page is handed over at a time and the next waits until the
// writer is done with it, so two pages' pictures are held at most. What the
// writer throws comes back to the caller at its next hand-over or at the
// finish; the writer's thread is stopped and joined before it is let go.
class PageWriter {
public:
    using Write = std::function<void(int page, const CopyPage& made)>;

    explicit PageWriter(Write write) : write_(std::move(write)), thread_([this] { run(); }) {}
    ~PageWriter() {
        {
            const std::lock_guard lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    PageWriter(const PageWriter&) = delete;
    PageWriter& operator=(const PageWriter&) = delete;

    // Waits until the page before is written, then hands `made` over.
    void hand(int page, CopyPage made) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !pending_; });
        if (failure_) std::rethrow_exception(failure_);
        pending_ = std::move(made);
        page_ = page;
        lock.unlock();
        changed_.notify_all();
    }

    // Waits until every page handed over is written.
    void finish() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !pending_; });
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return pending_ || finished_; });
            if (!pending_) return;
            lock.unlock();
            std::exception_ptr failure;
            try {
                write_(page_, *pending_);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            pending_.reset();
            if (failure) {
                failure_ = failure;
                finished_ = true;
            }
            changed_.notify_all();
            if (failure) return;
        }
    }

    Write write_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<CopyPage> pending_;  // handed over, until written
    int page_ = 0;
    bool finished_ = false;
    std::exception_ptr failure_;
    std::thread thread_;  // last: it starts once the rest is made
};

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", value);
    std::string out(text);
    while (!out.empty() && out.back() == '0') out.pop_back();
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out.empty() ? "0" : out;
}

std::string reference(int object) { return std::to_string(object) + " 0 R"; }

// What the copy takes after its pages and attachment at most: the /Filespec
// dictionary, the page tree, the catalog and the cross-reference table
// (three objects a page).
std::int64_t copyTailBytes(int pageCount) {
    return 1024 + 80 * std::int64_t(std::max(0, pageCount));
}

}  // namespace

StoredPicture storePicture(const QImage& picture, std::int64_t within) {
    const QImage image = picture.format() == QImage::Format_RGB32 || picture.format() == QImage::Format_ARGB32
                             ? picture
                             : picture.convertToFormat(QImage::Format_RGB32);
    PictureSummary summary = summarise(image);
    StoredPicture stored;
    bool photo = false;
    if (photographic(summary)) {
        // A JPEG larger than the pixels themselves (crafted noise) is
        // deflated instead, so that no page passes its largest size
        // (`largestCopyPageBytes`).
        auto jpeg = jpegPicture(image, summary.grey);
        if (jpeg && std::int64_t(jpeg->data.size()) <= 3 * std::int64_t(image.width()) * image.height()) {
            stored = std::move(*jpeg);
            photo = true;
        }
    }
    if (!photo) stored = deflatedPicture(image, summary);
    stored.pixels = image.size();
    if (within <= 0 || std::int64_t(stored.data.size()) <= within) return stored;
    // A scan's page larger than the input's picture: JPEG at the highest
    // quality (in steps) whose picture fits, found by halving the range (a
    // JPEG grows with its quality); at half the pixels each way when even the
    // lowest does not fit (the smallest met when nothing does: a picture of
    // a few bytes). Every candidate is the drawn page with its areas
    // covered, never the input's picture.
    QImage smaller = image;
    const auto encode = [&](int quality) {
        std::optional<StoredPicture> jpeg = jpegPicture(smaller, summary.grey, quality);
        if (jpeg) jpeg->pixels = smaller.size();
        return jpeg;
    };
    const auto fits = [within](const std::optional<StoredPicture>& jpeg) {
        return jpeg && std::int64_t(jpeg->data.size()) <= within;
    };
    for (;;) {
        // Most often the copy's own quality fits (a page that was not a
        // photograph, a clean scan deflated): one encoding.
        if (!photo || smaller.size() != image.size()) {
            std::optional<StoredPicture> jpeg = encode(kPhotoQuality);
            if (fits(jpeg)) return std::move(*jpeg);
        }
        // ... else a step below it (a scan stored a little more tightly
        // than the copy's quality: a second encoding).
        if (std::optional<StoredPicture> jpeg = encode(kPhotoQuality - kScanQualityStep); fits(jpeg)) {
            return std::move(*jpeg);
        }
        std::optional<StoredPicture> fitting = encode(kLowestScanQuality);
        if (fits(fitting)) {
            // Steps above the lowest and below those tried: the highest
            // that fits.
            int low = 0;
            int high = (kPhotoQuality - kLowestScanQuality) / kScanQualityStep - 2;
            while (low < high) {
                const int middle = (low + high + 1) / 2;
                std::optional<StoredPicture> jpeg = encode(kLowestScanQuality + middle * kScanQualityStep);
                if (fits(jpeg)) {
                    fitting = std::move(jpeg);
                    low = middle;
                } else {
                    high = middle - 1;
                }
            }
            return std::move(*fitting);
        }
        if (fitting && fitting->data.size() < stored.data.size()) stored = std::move(*fitting);
        if (smaller.width() <= kSmallestScanSide && smaller.height() <= kSmallestScanSide) return stored;
        smaller = smaller.scaled(std::max(1, smaller.width() / 2), std::max(1, smaller.height() / 2),
                                 Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (smaller.isNull()) return stored;
        if (smaller.format() != QImage::Format_RGB32) smaller.convertTo(QImage::Format_RGB32);
    }
}

HelperError copyTooLarge(std::int64_t maxBytes) {
    return HelperError(kTooComplexCode, "The redacted copy of this PDF would be larger than the " +
                                            readableSize(maxBytes).toStdString() +
                                            " a redacted copy may take, so it could not be opened again; nothing "
                                            "was written");
}

HelperError sealedTooLarge(std::int64_t bytes, bool atLeast) {
    return HelperError(kTooComplexCode, "The sealed original (" + std::string(atLeast ? "more than " : "") +
                                            readableSize(bytes).toStdString() +
                                            ") is larger than a redacted copy may carry (" +
                                            readableSize(redacted_copy::kMaxInputBytes).toStdString() +
                                            " before sealing); nothing was written");
}

std::int64_t copyPayloadBytes(std::int64_t manifestBytes, std::int64_t sealedBytes) {
    return 4 + manifestBytes + sealedBytes;
}

std::int64_t largestCopyPageBytes(QSize pixels) {
    // Three bytes a pixel and a filter byte a row, what deflate adds to
    // data it cannot shrink (a thousandth at most), and the page's objects
    // with the image dictionary (a palette's table at most).
    const std::int64_t raw = std::int64_t(std::max(1, pixels.height())) * (3 * std::int64_t(std::max(1, pixels.width())) + 1);
    return raw + raw / 1000 + 4096;
}

std::pair<std::vector<int>, bool> copyOrder(int pageCount, std::int64_t payloadBytes,
                                            std::int64_t largestPagesBytes, std::int64_t maxBytes) {
    const bool sampled = payloadBytes + largestPagesBytes + copyTailBytes(pageCount) > maxBytes;
    return {redacted_copy::drawingOrder(pageCount, sampled), sampled};
}

void writeRedactedCopy(const CopyRequest& request) {
    // Objects: 1 catalog, 2 page tree, 3 the embedded file, 4 its /Filespec
    // dictionary; page i (from 0) is 5 + 3i, its content 6 + 3i, its
    // picture 7 + 3i. Pages come first, so each is written as it is made.
    const int objectCount = 5 + 3 * request.pageCount;
    std::vector<std::int64_t> offsets(static_cast<std::size_t>(objectCount), 0);

    std::string folder = std::filesystem::path(nativePath(request.output)).parent_path().string();
    if (folder.empty()) folder = ".";
    // (An original read to its end is read no further than the copy may take.)
    const SealedOriginal sealed(request.sealedOriginal, folder,
                                std::min(request.maxSealedBytes, request.maxBytes - copyPayloadBytes(request.manifest.size(), 0)));
    const std::int64_t sealedBytes = sealed.size();
    if (sealedBytes > request.maxSealedBytes) {
        throw sealedTooLarge(sealed.overlong() ? request.maxSealedBytes : sealedBytes, sealed.overlong());
    }
    const std::int64_t payloadBytes = copyPayloadBytes(request.manifest.size(), sealedBytes);
    const auto tooLarge = [&request]() { return copyTooLarge(request.maxBytes); };
    // A copy whose attachment alone is over the cap is refused before any
    // page is drawn.
    if (payloadBytes + 1024 * std::int64_t(request.pageCount) > request.maxBytes) throw tooLarge();

    OutputFile file(request.output);
    const auto begin = [&](int object) {
        offsets[static_cast<std::size_t>(object)] = file.offset();
        file.write(std::to_string(object) + " 0 obj\n");
    };
    file.write(std::string("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"));
    const std::int64_t headerBytes = file.offset();
    int pagesWritten = 0;

    // Page `page`'s three objects, its picture encoded by what it holds.
    const auto writePage = [&](int page, const CopyPage& made) {
        const int pageObject = 5 + 3 * page;
        // Drawn here, it is encoded on this thread; a drawing process sends
        // it encoded.
        const StoredPicture encoded = made.stored ? StoredPicture{} : storePicture(made.picture, made.storeWithin);
        const StoredPicture& stored = made.stored ? *made.stored : encoded;
        const QSize pixels = made.stored ? made.pixels : encoded.pixels;
        // The page is refused as soon as the copy would pass the cap with
        // the payload still to come.
        if (file.offset() + static_cast<std::int64_t>(stored.data.size()) + payloadBytes > request.maxBytes) {
            throw tooLarge();
        }
        const std::string w = number(made.points.width());
        const std::string h = number(made.points.height());
        begin(pageObject);
        file.write("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + w + " " + h +
                   "] /Resources << /XObject << /Im0 " + reference(pageObject + 2) + " >> >> /Contents " +
                   reference(pageObject + 1) + " >>\nendobj\n");
        const std::string content = "q " + w + " 0 0 " + h + " 0 0 cm /Im0 Do Q\n";
        begin(pageObject + 1);
        file.write("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream\nendobj\n");
        begin(pageObject + 2);
        file.write("<< /Type /XObject /Subtype /Image /Width " + std::to_string(pixels.width()) + " /Height " +
                   std::to_string(pixels.height()) + " " + stored.entries + " /Length " +
                   std::to_string(stored.data.size()) + " >>\nstream\n");
        file.write(stored.data);
        file.write(std::string("\nendstream\nendobj\n"));
        // Drawn in a sampled order, the pages so far tell the copy's size:
        // one that clearly will not fit is refused now rather than when the
        // pages drawn reach the cap.
        ++pagesWritten;
        if (request.sampled && redacted_copy::clearlyPastCap(file.offset() - headerBytes, pagesWritten,
                                                              request.pageCount, payloadBytes, request.maxBytes)) {
            throw tooLarge();
        }
    };
    {
        // Pages are drawn here (the renderer's limits watch this thread)
        // and encoded and written on the writer's thread, page k while page
        // k + 1 is drawn.
        PageWriter writer(writePage);
        for (int turn = 0; turn < request.pageCount; ++turn) {
            const int page = request.order.empty() ? turn : request.order[static_cast<std::size_t>(turn)];
            writer.hand(page, request.makePage(page));
        }
        writer.finish();
    }

    // The attachment: the manifest's length (big-endian), the manifest and
    // the sealed original, copied from its file.
    begin(3);
    file.write("<< /Type /EmbeddedFile /Subtype /application#2Foctet-stream /Params << /Size " +
               std::to_string(payloadBytes) + " >> /Length " + std::to_string(payloadBytes) + " >>\nstream\n");
    const auto length = static_cast<std::uint32_t>(request.manifest.size());
    const char lengthBytes[4] = {char((length >> 24) & 0xff), char((length >> 16) & 0xff), char((length >> 8) & 0xff),
                                 char(length & 0xff)};
    file.write(lengthBytes, 4);
    file.write(request.manifest.constData(), static_cast<std::size_t>(request.manifest.size()));
    std::int64_t copied = 0;
    std::vector<char> chunk(static_cast<std::size_t>(std::min(kChunkBytes, std::max<std::int64_t>(sealedBytes, 1))));
    while (copied < sealedBytes) {
        const ssize_t read = readSome(
            sealed.file(), chunk.data(), static_cast<std::size_t>(std::min<std::int64_t>(chunk.size(), sealedBytes - copied)));
        if (read <= 0) break;
        file.write(chunk.data(), static_cast<std::size_t>(read));
        copied += read;
    }
    // Exactly as long as it was: fewer bytes, or one more, is a file that
    // changed meanwhile.
    char beyond = 0;
    if (copied != sealedBytes || readSome(sealed.file(), &beyond, 1) != 0) {
        throw HelperError("WRITE_FAILED", "The sealed original changed while it was being copied into the PDF");
    }
    file.write(std::string("\nendstream\nendobj\n"));
    begin(4);
    file.write(std::string("<< /Type /Filespec /F (.tressel) /UF (.tressel) /EF << /F 3 0 R /UF 3 0 R >> >>\nendobj\n"));

    begin(2);
    file.write("<< /Type /Pages /Count " + std::to_string(request.pageCount) + " /Kids [");
    for (int page = 0; page < request.pageCount; ++page) {
        file.write((page % 16 == 0 ? "\n" : " ") + reference(5 + 3 * page));
    }
    file.write(std::string(" ] >>\nendobj\n"));
    begin(1);
    file.write(std::string("<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles << /Names [(.tressel) 4 0 R] >> "
                           ">> >>\nendobj\n"));

    const std::int64_t table = file.offset();
    file.write("xref\n0 " + std::to_string(objectCount) + "\n0000000000 65535 f\r\n");
    for (int object = 1; object < objectCount; ++object) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "%010lld 00000 n\r\n", static_cast<long long>(offsets[object]));
        file.write(entry, 20);
    }
    file.write("trailer\n<< /Size " + std::to_string(objectCount) + " /Root 1 0 R >>\nstartxref\n" +
               std::to_string(table) + "\n%%EOF\n");
    if (file.offset() > request.maxBytes) throw tooLarge();
    file.place();
}

}  // namespace tressel::pdfhelper
