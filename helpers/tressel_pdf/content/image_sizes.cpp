#include "content/image_sizes.h"

#include "content/content_stops.h"

#include "foundation/jpeg_markers.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tressel::pdfhelper::contentcheck {
namespace {

// A JBIG2 symbol, counted for what the symbols' sizes stand in the coded
// data alone (a glyph of a page scanned at 300 dpi or so), and the bit
// planes of a halftone grid's grey values at most.
constexpr double kSymbolPixels = 1024;
constexpr double kGreyPlanes = 32;

// A decoded byte of a picture counted (decoding LZW or zlib data takes a
// few nanoseconds a byte).
constexpr std::uint64_t kWorkPerDecodedImageByte = 2;

// A filter's name as written in full (inline images and some writers use
// the short forms).
std::string fullName(const std::string& name) {
    if (name == "/Fl") return "/FlateDecode";
    if (name == "/LZW") return "/LZWDecode";
    if (name == "/A85") return "/ASCII85Decode";
    if (name == "/AHx") return "/ASCIIHexDecode";
    if (name == "/RL") return "/RunLengthDecode";
    return name;
}

// The count past its limit. Not a std::exception: qpdf takes those, thrown
// from a pipeline, for damaged stream data.
struct PastLimit {};

class Counter : public Pipeline {
public:
    explicit Counter(std::uint64_t limit) : Pipeline("picture count", nullptr), limit_(limit) {}
    void write(unsigned char const*, size_t length) override {
        charge(length * kWorkPerDecodedImageByte);
        count_ += length;
        if (count_ > limit_) throw PastLimit{};
    }
    void finish() override {}
    std::uint64_t count() const { return count_; }

private:
    std::uint64_t limit_;
    std::uint64_t count_ = 0;
};

std::vector<QPDFObjectHandle> itemsOf(QPDFObjectHandle value) {
    if (value.isArray()) return value.getArrayAsVector();
    if (value.isNull()) return {};
    return {value};
}

// The filters the renderer decodes whole, from the first ("" for an entry
// that is not a name).
std::vector<std::string> decodedWhole(const std::vector<std::string>& filters) {
    std::vector<std::string> whole;
    for (size_t i = 0; i < filters.size(); ++i) {
        if (filters[i].empty()) break;
        const std::string name = fullName(filters[i]);
        const bool last = i + 1 == filters.size();
        if ((name == "/FlateDecode" || name == "/RunLengthDecode") && last) break;
        if (name != "/FlateDecode" && name != "/RunLengthDecode" && name != "/LZWDecode" &&
            name != "/ASCII85Decode" && name != "/ASCIIHexDecode") {
            break;
        }
        whole.push_back(name);
    }
    return whole;
}

// Reads a picture's raw data up to the sizes its codec declares, and stops
// it there (the rest is never read).
struct SizesFound {};

class CodecSizes : public Pipeline {
public:
    enum class Codec { Jpx, Jbig2, Jpeg };
    CodecSizes(Codec codec, std::uint64_t limit) : Pipeline("codec sizes", nullptr), codec_(codec), limit_(limit) {}
    void write(unsigned char const* data, size_t length) override {
        // Read (and decoded, behind another filter) as far as the sizes
        // stand, no further than the count of what a run may hold: data
        // whose sizes stand further on is held past it.
        charge(length * kWorkPerDecodedImageByte);
        read_ += length;
        if (read_ > limit_) {
            size_.bytes = static_cast<double>(limit_) + 1;
            throw SizesFound{};
        }
        if (codec_ == Codec::Jpeg) {
            // Walked as the decoder walks it, up to its frame header.
            if (!jpegMarkers_.feed(data, length, *this)) throw SizesFound{};
            return;
        }
        for (size_t i = 0; i < length;) {
            if (skip_ > 0) {
                const size_t step = static_cast<size_t>(std::min<std::uint64_t>(skip_, length - i));
                skip_ -= step;
                i += step;
                continue;
            }
            const size_t take = std::min(length - i, kHeadBytes - head_.size());
            head_.append(reinterpret_cast<const char*>(data) + i, take);
            i += take;
            // Each header held is read before more is taken.
            for (;;) {
                progressed_ = false;
                const bool more = codec_ == Codec::Jpx ? jpx() : jbig2();
                if (!more) throw SizesFound{};
                if (skip_ > 0 || !progressed_) break;
            }
        }
    }
    void finish() override {}
    CodecSize size() const { return size_; }

private:
    // Enough for any header read here.
    static constexpr size_t kHeadBytes = 64;

    std::uint64_t at(size_t offset, int bytes) const {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<unsigned char>(head_[offset + i]);
        return value;
    }
    // Drops the header just read and skips `more` bytes after it.
    void consume(size_t used, std::uint64_t more) {
        progressed_ = true;
        head_.erase(0, used);
        if (!head_.empty() && more > 0) {
            const size_t dropped = static_cast<size_t>(std::min<std::uint64_t>(more, head_.size()));
            head_.erase(0, dropped);
            more -= dropped;
        }
        skip_ = more;
    }

    // JPEG 2000: a bare codestream, or JP2 boxes around one ("jp2c"); the
    // image size stands in the codestream's SIZ segment right after SOC.
    // Answers whether to read on.
    bool jpx() {
        if (!inCodestream_) {
            if (head_.size() >= 2 && at(0, 2) == 0xff4f) {
                inCodestream_ = true;
            } else {
                if (head_.size() < 8) return true;
                std::uint64_t length = at(0, 4);
                const std::uint64_t type = at(4, 4);
                size_t header = 8;
                if (length == 1) {
                    if (head_.size() < 16) return true;
                    length = at(8, 8);
                    header = 16;
                }
                if (type == 0x6a703263) {  // "jp2c"
                    consume(header, 0);
                    inCodestream_ = true;
                } else if (type == 0x6a703268) {  // "jp2h", a box of boxes
                    consume(header, 0);
                    return true;
                } else if (length == 0 || length < header) {
                    return false;
                } else {
                    consume(header, length - header);
                    return true;
                }
            }
        }
        // SOC, SIZ, Lsiz, Rsiz, Xsiz, Ysiz, XOsiz, YOsiz, ..., Csiz.
        if (head_.size() < 42) return true;
        if (at(0, 2) != 0xff4f || at(2, 2) != 0xff51) return false;
        const std::uint64_t width = at(8, 4), height = at(12, 4), left = at(16, 4), top = at(20, 4);
        const double components = static_cast<double>(std::max<std::uint64_t>(at(40, 2), 1));
        if (width > left && height > top) {
            const double pixels = static_cast<double>(width - left) * static_cast<double>(height - top);
            size_.pixels += pixels;
            size_.bytes += pixels * components * 4 + pixels * std::min(components, 4.0);
        }
        return false;
    }

public:
    // What JBIG2's dictionaries and the regions drawn from them make the
    // decoder work out besides the regions' own pixels: a halftone region
    // lays a pattern on every cell of its grid (which may reach far past
    // the region) after decoding the grid's grey values, a plane of bits at
    // a time; a pattern dictionary decodes all its patterns side by side in
    // one bitmap; a symbol dictionary decodes each symbol it makes (their
    // sizes stand only in the coded data: each counts as a glyph of
    // kSymbolPixels), and a text region lays a symbol at each instance.
    struct Jbig2Work {
        double halftoneCells = 0;
        double largestPattern = 0;
        double symbols = 0;
    };
    Jbig2Work jbig2Work() const { return jbig2Work_; }

private:
    // Reads the dictionary or region header of the segment in hand, as far
    // as it needs; false while more of it must come first.
    bool jbig2Dictionaries() {
        const auto holds = [this](size_t bytes) { return dataLength_ >= bytes; };
        const auto waits = [this, &holds](size_t bytes) { return holds(bytes) && head_.size() < bytes; };
        if (type_ == 16 && holds(7)) {  // pattern dictionary: flags, HDPW, HDPH, GRAYMAX
            if (waits(7)) return false;
            const double pattern = static_cast<double>(at(1, 1)) * static_cast<double>(at(2, 1));
            const double collective = pattern * (static_cast<double>(at(3, 4)) + 1);
            size_.pixels += collective;
            size_.bytes += collective / 4;  // the bitmap, and each pattern cut from it
            jbig2Work_.largestPattern = std::max(jbig2Work_.largestPattern, pattern);
        } else if ((type_ == 20 || type_ == 22 || type_ == 23) && holds(26)) {
            // Halftone region: region information (17), flags, HGW, HGH, ...
            if (waits(26)) return false;
            jbig2Work_.halftoneCells += static_cast<double>(at(18, 4)) * static_cast<double>(at(22, 4));
        } else if ((type_ == 4 || type_ == 6 || type_ == 7) && holds(19)) {
            // Text region: region information (17), flags (2), Huffman
            // flags (2) with SBHUFF, refinement AT (4) with SBREFINE and
            // template 0, then SBNUMINSTANCES.
            if (waits(19)) return false;
            const std::uint64_t flags = at(17, 2);
            const size_t count = 19 + ((flags & 1) != 0 ? 2 : 0) + ((flags & 2) != 0 && (flags & 0x8000) == 0 ? 4 : 0);
            if (holds(count + 4)) {
                if (waits(count + 4)) return false;
                jbig2Work_.symbols += static_cast<double>(at(count, 4));
            }
        } else if (type_ == 0 && holds(2)) {
            // Symbol dictionary: flags (2), AT pixels without SDHUFF (8 with
            // template 0, else 2), refinement AT (4) with SDREFAGG and
            // template 0, SDNUMEXSYMS, SDNUMNEWSYMS.
            if (waits(2)) return false;
            const std::uint64_t flags = at(0, 2);
            size_t count = 2;
            if ((flags & 1) == 0) count += ((flags >> 10) & 3) == 0 ? 8 : 2;
            if ((flags & 2) != 0 && (flags & 0x1000) == 0) count += 4;
            if (holds(count + 8)) {
                if (waits(count + 8)) return false;
                jbig2Work_.symbols += static_cast<double>(at(count, 4)) + static_cast<double>(at(count + 4, 4));
            }
        }
        return true;
    }

    // JBIG2 as a PDF embeds it: segments one after another, each a header
    // and its data. A page's information and every region (text, halftone,
    // generic, refinement; immediate or intermediate) begin with their width
    // and height, and each is decoded whole.
    bool jbig2() {
        if (!inSegmentData_) {
            // Number (4), flags (1), the referred-to count...
            if (head_.size() < 6) return true;
            const unsigned flags = static_cast<unsigned char>(head_[4]);
            const std::uint64_t number = at(0, 4);
            size_t offset = 5;
            std::uint64_t referred = static_cast<unsigned char>(head_[5]) >> 5;
            if (referred == 7) {
                if (head_.size() < 9) return true;
                referred = at(5, 4) & 0x1fffffff;
                // Far more referred-to segments than a header holds here: read no further.
                if (referred > 8) return false;
                offset = 9 + (referred + 8) / 8;
            } else {
                offset = 6;
            }
            const size_t numberBytes = number <= 256 ? 1 : number <= 65536 ? 2 : 4;
            offset += static_cast<size_t>(referred) * numberBytes + ((flags & 0x40) != 0 ? 4 : 1);
            if (head_.size() < offset + 4) return true;
            type_ = flags & 0x3f;
            dataLength_ = at(offset, 4);
            consume(offset + 4, 0);
            inSegmentData_ = true;
            if (type_ == 51) return false;  // end of file
        }
        // Read first: each reads further into the segment than its size.
        if (!jbig2Dictionaries()) return true;
        const bool region = type_ == 4 || type_ == 6 || type_ == 7 || type_ == 20 || type_ == 22 || type_ == 23 ||
                            type_ == 36 || type_ == 38 || type_ == 39 || type_ == 40 || type_ == 42 || type_ == 43;
        if (region || type_ == 48) {
            if (head_.size() < 8) return true;
            const std::uint64_t width = at(0, 4), height = at(4, 4);
            // A striped page of unknown height: its stripes are regions of their own.
            if (!(type_ == 48 && height == 0xffffffff)) {
                const double pixels = static_cast<double>(width) * static_cast<double>(height);
                size_.pixels += pixels;
                size_.bytes += pixels / 8;
            }
        }
        // Data of unknown length (an immediate generic region's): nothing
        // after it is found without decoding it.
        if (dataLength_ == 0xffffffff) return false;
        inSegmentData_ = false;
        consume(0, dataLength_);
        return true;
    }

public:
    // JPEG (`jpeg::MarkerWalk`): the frame header gives the size the
    // decoder works at; a progressive frame keeps every coefficient of it
    // (two bytes a sample) until its last scan. A scan, or the end, before
    // any frame: nothing is decoded.
    bool segment(unsigned marker, const unsigned char* body, std::size_t size) {
        if (marker == 0xDA) return false;
        const std::optional<jpeg::Frame> frame = jpeg::frameOf(marker, body, size);
        if (!frame) return true;
        const double pixels = static_cast<double>(frame->width) * static_cast<double>(frame->height);
        size_.pixels += pixels;
        if (frame->progressive) size_.bytes += pixels * std::max(frame->components, 1) * 2;
        return false;
    }

private:
    Codec codec_;
    std::uint64_t limit_;
    std::uint64_t read_ = 0;
    std::string head_;
    std::uint64_t skip_ = 0;
    CodecSize size_;
    bool inCodestream_ = false;
    bool progressed_ = false;
    bool inSegmentData_ = false;
    unsigned type_ = 0;
    std::uint64_t dataLength_ = 0;
    jpeg::MarkerWalk jpegMarkers_;
    Jbig2Work jbig2Work_;
};

// A stream's filters narrowed to the first few for one read of its data;
// the dictionary is given back as it was however the read ends.
class NarrowedFilters {
public:
    explicit NarrowedFilters(QPDFObjectHandle dictionary)
        : dictionary_(dictionary),
          filter_(dictionary.getKey("/Filter")),
          parameters_(dictionary.getKey("/DecodeParms")) {}
    ~NarrowedFilters() {
        if (!changed_) return;
        dictionary_.replaceKey("/Filter", filter_);
        if (parameters_.isNull()) dictionary_.removeKey("/DecodeParms");
        else dictionary_.replaceKey("/DecodeParms", parameters_);
    }
    NarrowedFilters(const NarrowedFilters&) = delete;
    NarrowedFilters& operator=(const NarrowedFilters&) = delete;

    // Keeps `filters`, each with its entry of `parameters` (null past its end).
    void keep(const std::vector<QPDFObjectHandle>& filters, const std::vector<QPDFObjectHandle>& parameters) {
        auto filter = QPDFObjectHandle::newArray();
        auto parameter = QPDFObjectHandle::newArray();
        for (size_t i = 0; i < filters.size(); ++i) {
            filter.appendItem(filters[i]);
            parameter.appendItem(i < parameters.size() ? parameters[i] : QPDFObjectHandle::newNull());
        }
        changed_ = true;
        dictionary_.replaceKey("/Filter", filter);
        dictionary_.replaceKey("/DecodeParms", parameter);
    }

private:
    QPDFObjectHandle dictionary_;
    QPDFObjectHandle filter_;
    QPDFObjectHandle parameters_;
    bool changed_ = false;
};

// The data is read through the filters before the codec (decoded whole by
// the renderer too; every filter of a stream the codec reads decoded, as
// JBIG2 globals), the dictionary given back as it was however the read ends.
struct Found {
    CodecSize size;
    CodecSizes::Jbig2Work jbig2;
};
Found codecSizes(QPDFObjectHandle stream, CodecSizes::Codec codec, bool lastIsCodec) {
    if (!stream.isStream()) return {};
    QPDFObjectHandle dictionary = stream.getDict();
    std::vector<QPDFObjectHandle> filters = itemsOf(dictionary.getKey("/Filter"));
    std::vector<QPDFObjectHandle> parameters = itemsOf(dictionary.getKey("/DecodeParms"));
    NarrowedFilters narrowed(dictionary);
    if (!filters.empty()) {
        if (lastIsCodec) filters.pop_back();
        narrowed.keep(filters, parameters);
    }
    CodecSizes sizes(codec, pictureCountLimit());
    try {
        stream.pipeStreamData(&sizes, nullptr, 0, qpdf_dl_specialized, true, false);
    } catch (const SizesFound&) {
    } catch (const std::exception&) {
        // Damaged: the sizes found before the damage count.
    }
    return {sizes.size(), sizes.jbig2Work()};
}

}  // namespace

CodecSize codecSize(QPDFObjectHandle image) {
    if (!image.isStream()) return {};
    QPDFObjectHandle dictionary = image.getDict();
    std::vector<QPDFObjectHandle> filters = itemsOf(dictionary.getKey("/Filter"));
    // The codec is the last filter; what comes before it is decoded whole
    // first (and counted as such), so its data is read through them.
    if (filters.empty() || !filters.back().isName()) return {};
    const std::string codec = filters.back().getName();
    if (codec == "/JPXDecode") return codecSizes(image, CodecSizes::Codec::Jpx, true).size;
    if (codec == "/DCTDecode" || codec == "/DCT") return codecSizes(image, CodecSizes::Codec::Jpeg, true).size;
    if (codec != "/JBIG2Decode") return {};
    const Found own = codecSizes(image, CodecSizes::Codec::Jbig2, true);
    Found globals;
    QPDFObjectHandle parameters = dictionary.getKey("/DecodeParms");
    if (parameters.isArray() && parameters.getArrayNItems() > 0) {
        parameters = parameters.getArrayItem(parameters.getArrayNItems() - 1);
    }
    if (parameters.isDictionary()) {
        globals = codecSizes(parameters.getKey("/JBIG2Globals"), CodecSizes::Codec::Jbig2, false);
    }
    CodecSize size;
    size.pixels = own.size.pixels + globals.size.pixels;
    size.bytes = own.size.bytes + globals.size.bytes;
    // The dictionaries stand in either; the regions drawn from them too.
    const double cells = own.jbig2.halftoneCells + globals.jbig2.halftoneCells;
    const double pattern = std::max(own.jbig2.largestPattern, globals.jbig2.largestPattern);
    const double symbols = own.jbig2.symbols + globals.jbig2.symbols;
    // A cell: its pattern laid, and its grey value decoded a bit plane at a
    // time (at most 32), held as a word and a bit a plane.
    size.pixels += cells * (pattern + kGreyPlanes) + symbols * kSymbolPixels;
    size.bytes += cells * (4 + kGreyPlanes / 8) + symbols * kSymbolPixels / 8;
    return size;
}

std::uint64_t pictureCountLimit() {
    const long long cap = memoryCapBytes();
    return static_cast<std::uint64_t>(cap > 0 ? cap : 1LL << 30);
}

bool keptAsWritten(const std::vector<std::string>& filters) { return decodedWhole(filters).empty(); }

std::uint64_t heldImageBytes(QPDFObjectHandle image, std::uint64_t limit) {
    if (!image.isStream()) return 0;
    QPDFObjectHandle dictionary = image.getDict();
    std::vector<QPDFObjectHandle> filters = itemsOf(dictionary.getKey("/Filter"));
    std::vector<QPDFObjectHandle> parameters = itemsOf(dictionary.getKey("/DecodeParms"));
    std::vector<std::string> names;
    for (QPDFObjectHandle filter : filters) names.push_back(filter.isName() ? filter.getName() : std::string());
    const std::vector<std::string> whole = decodedWhole(names);
    // What a codec that decodes at its own size holds besides.
    const double codecBytes = codecSize(image).bytes;
    if (codecBytes > static_cast<double>(limit)) return limit + 1;
    const auto held = static_cast<std::uint64_t>(codecBytes);
    if (whole.empty()) {
        // The raw data, as long as the stream says.
        QPDFObjectHandle length = dictionary.getKey("/Length");
        if (!length.isInteger() || length.getIntValue() < 0) return std::min(held, limit + 1);
        return std::min(static_cast<std::uint64_t>(length.getIntValue()) + held, limit + 1);
    }
    Counter counter(limit);
    // qpdf decodes the data only when it can decode every filter: the
    // dictionary names those the renderer decodes whole while it is read,
    // and is given back as it was however the read ends.
    NarrowedFilters narrowed(dictionary);
    if (whole.size() < filters.size()) {
        std::vector<QPDFObjectHandle> kept;
        for (const std::string& name : whole) kept.push_back(QPDFObjectHandle::newName(name));
        narrowed.keep(kept, parameters);
    }
    try {
        image.pipeStreamData(&counter, nullptr, 0, qpdf_dl_specialized, true, false);
    } catch (const PastLimit&) {
        return limit + 1;
    } catch (const std::exception&) {
        // Damaged: what decoded before the damage counts.
    }
    return std::min(counter.count() + held, limit + 1);
}

std::uint64_t heldInlineImageBytes(const std::string& data, const std::vector<std::string>& filters, int earlyChange,
                                   std::uint64_t limit) {
    if (keptAsWritten(filters)) return std::min(static_cast<std::uint64_t>(data.size()), limit + 1);
    // Counted as a picture stream of its own, in a document of its own (one
    // for each thread, its data dropped once counted).
    thread_local QPDF* const scratch = [] {
        auto* pdf = new QPDF;
        pdf->emptyPDF();
        return pdf;
    }();
    thread_local QPDFObjectHandle image = QPDFObjectHandle::newStream(scratch);
    struct Dropped {
        ~Dropped() { image.replaceStreamData("", QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull()); }
    } dropped;
    auto filter = QPDFObjectHandle::newArray();
    auto parameters = QPDFObjectHandle::newArray();
    for (const std::string& name : filters) {
        filter.appendItem(QPDFObjectHandle::newName(name.empty() ? "/Unknown" : name));
        parameters.appendItem(fullName(name) == "/LZWDecode"
                                  ? QPDFObjectHandle::parse("<< /EarlyChange " + std::to_string(earlyChange) + " >>")
                                  : QPDFObjectHandle::newNull());
    }
    image.replaceStreamData(data, filter, parameters);
    return heldImageBytes(image, limit);
}

}  // namespace tressel::pdfhelper::contentcheck
