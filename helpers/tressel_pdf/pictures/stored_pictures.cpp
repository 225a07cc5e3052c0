#include "pictures/stored_pictures.h"

#include "command_line/helper_error.h"

#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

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


}  // namespace tressel::pdfhelper
