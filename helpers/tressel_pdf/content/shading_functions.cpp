/*
 * Estimates how costly a shading is to draw: how many operations its functions take for one
 * evaluation, and how much area the triangles and patches of its mesh cover. Both read streams
 * through small qpdf pipelines that count as the data decodes and do not store the decoded whole,
 * charging work for each byte. FunctionCosts walks a function with its parts and remembers the
 * word count of each calculator program. meshCover checks and clamps the shading's dictionary into
 * a Layout, which MeshReader then relies on to cut the data into records and add up their boxes.
 */
#include "content/shading_functions.h"

#include "content/content_decoding.h"
#include "content/content_stops.h"

#include "pdf/pdf_characters.h"

#include <qpdf/Pipeline.hh>

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <vector>

namespace tressel::pdfhelper::contentcheck {
namespace {

// Counts the words of a PostScript calculator function as it decodes (its
// operands and operators, braces included).
class WordCounter : public Pipeline {
public:
    WordCounter() : Pipeline("function words", nullptr) {}
    void write(const unsigned char* data, size_t size) override {
        charge(static_cast<std::uint64_t>(size) * kWorkPerContentByte);
        for (size_t i = 0; i < size; ++i) {
            const bool apart = isPdfWhite(data[i]) || data[i] == '{' || data[i] == '}';
            // A brace is a word of its own and also ends the word before it: "{1 add}" counts
            // four.
            if (data[i] == '{' || data[i] == '}') ++words;
            else if (!apart && !inWord_) ++words;
            inWord_ = !apart;
        }
    }
    void finish() override {}
    long long words = 0;

private:
    // Kept between calls of write, so that a word split over two pieces of data counts once.
    bool inWord_ = false;
};

}  // namespace

// Walks arrays and stitching functions with a list of its own instead of recursion, so deep
// nesting does not use up the call stack. The sum stops at 2^40. An array of one exponential
// function and one stitching function with two exponential parts, all distinct objects, gives 8 +
// 4 + 8 + 8 = 28.
long long FunctionCosts::operationsOf(QPDFObjectHandle function) {
    static constexpr long long kPast = 1LL << 40;
    long long total = 0;
    std::vector<QPDFObjectHandle> pending{function};
    std::set<QPDFObjGen> seen;
    while (!pending.empty() && total < kPast) {
        QPDFObjectHandle next = pending.back();
        pending.pop_back();
        charge(kWorkPerObject);
        // An indirect object counts once however often it is referred to, which also ends the walk
        // on functions that refer back to themselves.
        if (next.isIndirect() && !seen.insert(next.getObjGen()).second) continue;
        if (next.isArray()) {
            for (auto& item : next.aitems()) pending.push_back(item);
            continue;
        }
        QPDFObjectHandle dictionary = next.isStream() ? next.getDict() : next;
        if (!dictionary.isDictionary()) continue;
        QPDFObjectHandle type = dictionary.getKey("/FunctionType");
        const long long kind = type.isInteger() ? type.getIntValue() : -1;
        if (kind == 4 && next.isStream()) {
            total += wordsOf(next);
        } else if (kind == 3) {
            // A stitching function costs a little for choosing its part; the parts are added when
            // their turn comes. All of them are counted, though one evaluation uses only one.
            total += 4;
            QPDFObjectHandle parts = dictionary.getKey("/Functions");
            if (parts.isArray()) {
                for (auto& part : parts.aitems()) pending.push_back(part);
            }
        } else {
            total += 8;
        }
    }
    return std::min(total, kPast);
}

// The count is remembered by object number across calls. Direct objects share the number 0 0, so
// they are neither looked up nor stored.
long long FunctionCosts::wordsOf(QPDFObjectHandle program) {
    const auto found = words_.find(program.getObjGen());
    if (program.isIndirect() && found != words_.end()) return found->second;
    WordCounter counter;
    try {
        program.pipeStreamData(&counter, 0, qpdf_dl_generalized, true, false);
    } catch (const std::exception&) {
        // What decodes before damage is what the renderer reads.
    }
    if (program.isIndirect()) words_[program.getObjGen()] = counter.words;
    return counter.words;
}

namespace {

// Reads a mesh shading's data as it decodes, a vertex or patch at a time
// (each starts on a whole byte, as the renderer reads them), and adds up the
// boxes of its triangles and patches.
class MeshReader : public Pipeline {
public:
    // The shading's dictionary as meshCover has clamped it. The decode values are in the order x
    // low, x high, y low, y high.
    struct Layout {
        int type = 0;
        int coordinateBits = 0, componentBits = 0, flagBits = 0;
        int components = 0;
        long long perRow = 0;
        double decode[4] = {0, 1, 0, 1};
    };
    // Works out how many bytes a record takes. A type 6 patch with 8 flag bits, 16-bit coordinates
    // and three 8-bit components has 8 + 384 + 96 = 488 bits, 61 bytes; one that shares an edge
    // has 128 + 48 bits fewer, 312 bits or 39 bytes. A type 4 vertex with the same sizes takes 8 +
    // 32 + 24 = 64 bits, 8 bytes.
    explicit MeshReader(const Layout& layout) : Pipeline("mesh", nullptr), layout_(layout) {
        const int coordinates = layout.type >= 6 ? (layout.type == 6 ? 12 : 16) : 1;
        const int colours = layout.type >= 6 ? 4 : 1;
        const long long bits = static_cast<long long>(layout.type == 5 ? 0 : layout.flagBits) +
                               2LL * coordinates * layout.coordinateBits +
                               static_cast<long long>(colours) * layout.components * layout.componentBits;
        recordBytes_ = static_cast<size_t>((bits + 7) / 8);
        // After a patch that shares an edge with the one before: four points
        // and two colours fewer.
        const long long shared = layout.type >= 6 ? bits - 2LL * 4 * layout.coordinateBits -
                                                        2LL * layout.components * layout.componentBits
                                                  : bits;
        sharedBytes_ = static_cast<size_t>((shared + 7) / 8);
        record_.reserve(recordBytes_);
    }

    void write(const unsigned char* data, size_t size) override {
        charge(static_cast<std::uint64_t>(size) * kWorkPerContentByte);
        for (size_t i = 0; i < size; ++i) {
            record_.push_back(data[i]);
            // The size is compared after a byte is added, so a record must be at least one byte
            // long; meshCover ensures this by turning away meshes with no coordinate bits. A
            // record cut off at the end of the data is never taken.
            if (record_.size() == wanted()) take();
        }
    }
    void finish() override {}

    MeshCover cover;

private:
    // The length of a patch depends on its own flag. The flag has at most 8 bits, so the first
    // byte settles it and the answer stays the same while the rest of the record arrives.
    size_t wanted() const {
        if (layout_.type < 6 || record_.empty() || layout_.flagBits <= 0) return recordBytes_;
        return bits(0, layout_.flagBits) == 0 ? recordBytes_ : sharedBytes_;
    }
    // Reads count bits from bit position at, the highest bit of each byte first; bits past the end
    // of the record read as 0. From the byte 0xA5, four bits at 0 give 10 and four bits at 4 give
    // 5.
    unsigned long long bits(long long at, int count) const {
        unsigned long long value = 0;
        for (int i = 0; i < count; ++i, ++at) {
            const size_t byte = static_cast<size_t>(at / 8);
            const int bit = byte < record_.size() ? (record_[byte] >> (7 - at % 8)) & 1 : 0;
            value = (value << 1) | static_cast<unsigned>(bit);
        }
        return value;
    }
    // Maps the raw value from 0 to 2^n - 1 onto the axis's decode range: with 8 bits and a range
    // of 0 to 100, a raw 51 gives 51 * 100 / 255 = 20. The case of 64 bits or more avoids a shift
    // as wide as the type, which is undefined.
    double coordinate(long long at, int axis) const {
        const int n = layout_.coordinateBits;
        const double most = n >= 64 ? 1.8446744073709552e19 : static_cast<double>((1ULL << n) - 1);
        const double low = layout_.decode[2 * axis], high = layout_.decode[2 * axis + 1];
        return low + static_cast<double>(bits(at, n)) * (high - low) / (most > 0 ? most : 1);
    }
    // Handles one complete record. The points follow the flag directly, x before y, and the
    // colours after them are not read, since only positions matter for the area.
    void take() {
        const long long flagBits = layout_.type == 5 ? 0 : layout_.flagBits;
        // A patch that shares an edge with the one before brings four
        // points fewer.
        const unsigned long long flag = layout_.type != 5 && layout_.flagBits > 0 ? bits(0, layout_.flagBits) : 0;
        const bool whole = layout_.type < 6 || flag == 0;
        const int points = layout_.type < 6 ? 1 : (layout_.type == 6 ? 12 : 16) - (whole ? 0 : 4);
        double minX = HUGE_VAL, maxX = -HUGE_VAL, minY = HUGE_VAL, maxY = -HUGE_VAL;
        for (int p = 0; p < points; ++p) {
            const long long at = flagBits + 2LL * p * layout_.coordinateBits;
            const double x = coordinate(at, 0), y = coordinate(at + layout_.coordinateBits, 1);
            minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
        }
        // Cleared only now, because the flag and the coordinates above are read from it, and
        // before the returns below, so that the next byte starts a new record.
        record_.clear();
        if (layout_.type >= 6) {
            if (!whole) {
                // The shared edge lies on the patch before.
                minX = std::min(minX, last_[0]), maxX = std::max(maxX, last_[1]);
                minY = std::min(minY, last_[2]), maxY = std::max(maxY, last_[3]);
            }
            add(minX, maxX, minY, maxY);
            return;
        }
        // Triangles: a free-form vertex of flag 0 begins one (the third
        // closes it), another closes one with the two before it; in a
        // lattice, each vertex past a row's first closes two with the row
        // before (counted as one box over the cell).
        const double vertex[2] = {minX, minY};
        if (layout_.type == 4) {
            const bool fresh = flag == 0;
            // freshRun_ goes 1, 2, 3 over vertices of flag 0 and starts again at 1; another flag
            // sets it to 0. The first two set seen_ to 0 and 1, so nothing closes until the third
            // finds seen_ at 2. A vertex of flag 1 after that finds 3 and closes a triangle at
            // once.
            freshRun_ = fresh ? freshRun_ % 3 + 1 : 0;
            if (fresh && freshRun_ < 3) seen_ = freshRun_ - 1;
        }
        if (layout_.type == 5 && layout_.perRow >= 2) {
            ++column_;
            if (column_ > layout_.perRow) column_ = 1, ++row_;
            if (row_ == 0 || column_ == 1) {
                previous_[0] = vertex[0], previous_[1] = vertex[1], seen_ = 1;
                return;
            }
        }
        if (seen_ >= 2) {
            add(std::min({vertex[0], previous_[0], older_[0]}), std::max({vertex[0], previous_[0], older_[0]}),
                std::min({vertex[1], previous_[1], older_[1]}), std::max({vertex[1], previous_[1], older_[1]}));
            if (layout_.type == 5) ++cover.patches;
        }
        older_[0] = previous_[0], older_[1] = previous_[1];
        previous_[0] = vertex[0], previous_[1] = vertex[1];
        ++seen_;
    }
    // Records the box for a following patch that shares an edge, then adds its area. The sum is
    // held at 1e30, and a box whose area is not finite still counts as a patch.
    void add(double minX, double maxX, double minY, double maxY) {
        last_[0] = minX, last_[1] = maxX, last_[2] = minY, last_[3] = maxY;
        const double area = (maxX - minX) * (maxY - minY);
        if (std::isfinite(area)) cover.area = std::min(cover.area + area, 1e30);
        ++cover.patches;
    }

    Layout layout_;
    size_t recordBytes_ = 1;
    size_t sharedBytes_ = 1;
    std::vector<unsigned char> record_;
    double previous_[2] = {0, 0}, older_[2] = {0, 0};
    double last_[4] = {0, 0, 0, 0};
    long long seen_ = 0, row_ = 0, column_ = 0;
    int freshRun_ = 0;
};

// The number of colour values stored with each vertex or corner, which the record length depends
// on. /N and the /DeviceN names are clamped to 1 to 32.
int componentsOf(QPDFObjectHandle space) {
    if (space.isArray() && space.getArrayNItems() > 0) {
        QPDFObjectHandle family = space.getArrayItem(0);
        if (family.isNameAndEquals("/ICCBased") && space.getArrayNItems() > 1 && space.getArrayItem(1).isStream()) {
            QPDFObjectHandle n = space.getArrayItem(1).getDict().getKey("/N");
            if (n.isInteger()) return static_cast<int>(std::clamp<long long>(n.getIntValue(), 1, 32));
        }
        if (family.isNameAndEquals("/DeviceN") && space.getArrayNItems() > 1 && space.getArrayItem(1).isArray()) {
            return std::clamp(space.getArrayItem(1).getArrayNItems(), 1, 32);
        }
        // Other arrays are judged by their family name, so an array that starts with /CalRGB or
        // /Lab gives 3; a family not named below gives 1.
        space = family;
    }
    if (space.isNameAndEquals("/DeviceCMYK")) return 4;
    if (space.isNameAndEquals("/DeviceRGB") || space.isNameAndEquals("/CalRGB") || space.isNameAndEquals("/Lab")) return 3;
    return 1;
}

}  // namespace

MeshCover meshCover(QPDFObjectHandle shading) {
    if (!shading.isStream()) return {};
    QPDFObjectHandle dictionary = shading.getDict();
    QPDFObjectHandle type = dictionary.getKey("/ShadingType");
    MeshReader::Layout layout;
    // Clamping before the cast keeps a huge value from wrapping into the range 4 to 7; a type of 9
    // or more becomes 8 and is turned away on the next line.
    layout.type = type.isInteger() ? static_cast<int>(std::clamp<long long>(type.getIntValue(), 0, 8)) : 0;
    if (layout.type < 4 || layout.type > 7) return {};
    const auto integer = [&dictionary](const char* key) {
        QPDFObjectHandle value = dictionary.getKey(key);
        return value.isInteger() ? value.getIntValue() : 0LL;
    };
    layout.coordinateBits = static_cast<int>(std::clamp<long long>(integer("/BitsPerCoordinate"), 0, 32));
    layout.componentBits = static_cast<int>(std::clamp<long long>(integer("/BitsPerComponent"), 0, 16));
    layout.flagBits = static_cast<int>(std::clamp<long long>(integer("/BitsPerFlag"), 0, 8));
    layout.perRow = std::clamp<long long>(integer("/VerticesPerRow"), 0, 1LL << 40);
    // With a /Function, the data holds one parameter in place of the colour components, whatever
    // the colour space.
    layout.components = dictionary.hasKey("/Function") ? 1 : componentsOf(dictionary.getKey("/ColorSpace"));
    QPDFObjectHandle decode = dictionary.getKey("/Decode");
    if (layout.coordinateBits == 0 || !decode.isArray() || decode.getArrayNItems() < 4) return {};
    for (int i = 0; i < 4; ++i) {
        QPDFObjectHandle value = decode.getArrayItem(i);
        // An entry that is not a finite number becomes 0. Within 1e9 either way a box measures at
        // most 2e9 a side, so its area stays near 4e18, far from overflowing a double.
        layout.decode[i] = value.isNumber() && std::isfinite(value.getNumericValue())
                               ? std::clamp(value.getNumericValue(), -1e9, 1e9)
                               : 0;
    }
    MeshReader reader(layout);
    pipeDecoded(shading, reader);
    return reader.cover;
}

}  // namespace tressel::pdfhelper::contentcheck
