/*
 * Follows an inline image from its dictionary to the end of its data, so that the lexer steps over
 * the bytes the renderer would read and counts what it would hold. imageValue gathers the size,
 * colour space and filters, and startImageData opens the count. beginImageData then chooses how
 * the end of the data is found: a computed length, a zlib stream, or a lexer state for another
 * encoding; failing these, the lexer goes on to the search for EI. pictureData and endPicture add
 * the picture to a running total that stops one past its limit.
 */
#include "content/content_lexer_machine.h"

#include "content/image_sizes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tressel::pdfhelper::contentcheck {
namespace {

// The components of a colour space given by a resource (the renderer takes
// three for one it cannot read).
int colorSpaceComponents(QPDFObjectHandle space) {
    // An /Indexed sample is one palette index and a /Separation sample one tint, whatever space
    // lies beneath them. A name not listed counts as three.
    const auto family = [](const std::string& name) {
        if (name == "/DeviceGray" || name == "/G" || name == "/CalGray" || name == "/Indexed" || name == "/I" ||
            name == "/Separation" || name == "/Pattern") {
            return 1;
        }
        if (name == "/DeviceCMYK" || name == "/CMYK") return 4;
        return 3;
    };
    if (space.isName()) return family(space.getName());
    if (!space.isArray() || space.getArrayNItems() == 0 || !space.getArrayItem(0).isName()) return 3;
    const std::string name = space.getArrayItem(0).getName();
    if (name == "/ICCBased") {
        QPDFObjectHandle profile = space.getArrayItem(1);
        QPDFObjectHandle n = profile.isStream() ? profile.getDict().getKey("/N") : QPDFObjectHandle::newNull();
        return n.isInteger() && (n.getIntValue() == 1 || n.getIntValue() == 3 || n.getIntValue() == 4)
                   ? static_cast<int>(n.getIntValue())
                   : 3;
    }
    if (name == "/DeviceN") {
        QPDFObjectHandle names = space.getArrayItem(1);
        // An empty list of names still counts as one component, so that the row size is not
        // multiplied by zero.
        return names.isArray() ? std::max(1, names.getArrayNItems()) : 3;
    }
    return family(name);
}

}  // namespace

// Clears what an earlier inline image left, since a key absent from this dictionary must not keep
// its old value. /EarlyChange starts at 1, the default PDF gives LZW data.
void ContentLexer::beginImageDictionary() {
    mode_ = Mode::ImageKey;
    width_ = height_ = bitsPerComponent_ = 0;
    hasColorSpace_ = false;
    colorSpace_.clear();
    filter_.clear();
    filters_.clear();
    earlyChange_ = 1;
    earlyChangeNext_ = false;
}

// Called for each word of a value. valueDepth_ is 0 for a value that stands directly after its key
// and 1 inside an array; a direct value completes the entry and turns the lexer back to keys.
void ContentLexer::imageValue(const std::string& word, bool name) {
    const std::string& key = imageKey_;
    // The filters and LZW parameters, for the count of what the renderer
    // keeps (a few at most are real).
    static constexpr size_t kMaxFilters = 16;
    if (key == "/F" || key == "/Filter") {
        // A direct value starts the list afresh, while the elements of an array add to it in
        // order. An element that is not a name keeps its place as an empty string.
        if (valueDepth_ == 0) filters_.clear();
        if (valueDepth_ <= 1 && filters_.size() < kMaxFilters) filters_.push_back(name ? decodedName(word) : "");
    } else if (key == "/DP" || key == "/DecodeParms") {
        // Parameters arrive word by word, so the name /EarlyChange marks the next word as its
        // value. If it is given more than once, the last value stands.
        if (earlyChangeNext_ && !name) earlyChange_ = static_cast<int>(integerOf(word));
        earlyChangeNext_ = name && decodedName(word) == "/EarlyChange";
    }
    if (valueDepth_ == 0) {
        const long long number = name ? 0 : integerOf(word);
        if (key == "/W" || key == "/Width") width_ = number;
        else if (key == "/H" || key == "/Height") height_ = number;
        else if (key == "/BPC" || key == "/BitsPerComponent") bitsPerComponent_ = number;
        else if (key == "/CS" || key == "/ColorSpace") hasColorSpace_ = true, colorSpace_ = name ? word : "";
        else if (key == "/F" || key == "/Filter") filter_ = name ? decodedName(word) : "";
        mode_ = Mode::ImageKey;
    } else if (name && valueDepth_ == 1 && !sawArrayName_) {
        // An array: its first name (a filter, a colour-space family).
        sawArrayName_ = true;
        // The leading bracket tells imageComponents that this is the family of an array, not a
        // name to look up in the resources.
        if (key == "/CS" || key == "/ColorSpace") hasColorSpace_ = true, colorSpace_ = "[" + decodedName(word);
        else if (key == "/F" || key == "/Filter") filter_ = decodedName(word);
    }
}

// A fraction is cut toward zero (8.9 gives 8) and a word that is no number gives 0. The clamp
// comes before the cast because converting a double outside the integer's range is undefined; it
// also lets beginImageData narrow the sizes to int without loss.
long long ContentLexer::integerOf(const std::string& word) {
    const double value = std::strtod(word.c_str(), nullptr);
    if (!std::isfinite(value)) return 0;
    return static_cast<long long>(std::clamp(value, -2147483648.0, 2147483647.0));
}

void ContentLexer::startImageData() {
    // endPicture comes before the assignments below because it still needs inPicture_ and
    // pictureHeld_ as the previous picture left them; with no picture open it returns at once.
    drawInlineImage();
    endPicture();
    inPicture_ = countPictures_;
    pictureHeld_ = !keptAsWritten(filters_);
    imageBytes_ = 0;
    mode_ = Mode::Content;
    state_ = State::ImageStart;
}

// Sets found to false only for a named space the resources lack; beginImageData then counts one
// bit a pixel in place of the declared depth.
int ContentLexer::imageComponents(bool& found) {
    found = true;
    const std::string& space = colorSpace_;
    if (space == "/DeviceGray" || space == "/G") return 1;
    if (space == "/DeviceRGB" || space == "/RGB") return 3;
    if (space == "/DeviceCMYK" || space == "/CMYK") return 4;
    // Only the family of the array was kept, so the space is rebuilt with that single item;
    // /ICCBased and /DeviceN, lacking their second item, count as three.
    if (!space.empty() && space[0] == '[') {
        const std::string family = space.substr(1);
        return colorSpaceComponents(QPDFObjectHandle::newArray({QPDFObjectHandle::newName(family)}));
    }
    if (space.empty() || space[0] != '/') return 3;
    QPDFObjectHandle spaces = resources_.isDictionary() ? resources_.getKey("/ColorSpace")
                                                        : QPDFObjectHandle::newNull();
    QPDFObjectHandle entry = spaces.isDictionary() ? spaces.getKey(space) : QPDFObjectHandle::newNull();
    if (entry.isNull()) {
        found = false;
        return 1;
    }
    return colorSpaceComponents(entry);
}

void ContentLexer::beginImageData() {
    const std::string& filter = filter_;
    state_ = State::Normal;
    // Without a filter the length follows from the dictionary: 10 by 5 pixels of RGB at 8 bits
    // take 24 bits a pixel, 240 bits or 30 bytes a row, 150 bytes in all. With filters the first
    // one decides, as it is the outermost encoding of the data.
    if (filter.empty()) {
        bool found = false;
        const int components = hasColorSpace_ ? imageComponents(found) : 1;
        const unsigned long long bits =
            hasColorSpace_ && found ? static_cast<unsigned long long>(static_cast<unsigned>(bitsPerComponent_)) : 1;
        // A negative size wraps: a width of -1 becomes 4294967295, and at one bit a pixel the
        // row's bits plus 7 already pass the limit, so no data is read.
        const auto asUnsigned = [](long long value) {
            return static_cast<unsigned long long>(static_cast<unsigned>(static_cast<int>(value)));
        };
        // As the renderer works it out, in 32 bits; past them it reads
        // no data and goes on to EI.
        const unsigned long long limit = 0xffffffffull;
        const unsigned long long perRow = bits * static_cast<unsigned long long>(components);
        unsigned long long size = 0;
        bool valid = perRow <= limit;
        if (valid) {
            const unsigned long long rowBits = perRow * asUnsigned(width_);
            valid = asUnsigned(width_) == 0 || rowBits / asUnsigned(width_) == perRow;
            valid = valid && rowBits + 7 <= limit;
            if (valid) {
                const unsigned long long pitch = (rowBits + 7) / 8;
                size = pitch * asUnsigned(height_);
                valid = asUnsigned(height_) == 0 || (size / asUnsigned(height_) == pitch && size <= limit);
            }
        }
        if (valid && size > maxToken_) tooLargeImage();
        // A zero width, height or bit depth gives size 0, which leaves no bytes to step over.
        if (valid && size > 0) {
            state_ = State::ImageBytes;
            imageBytesLeft_ = size;
            return;
        }
        mode_ = Mode::SkipToImageEnd;
        return;
    }
    if (filter == "/FlateDecode" || filter == "/Fl") {
        beginInflate();
    } else if (filter == "/ASCIIHexDecode" || filter == "/AHx") {
        state_ = State::ImageHex;
    } else if (filter == "/ASCII85Decode" || filter == "/A85") {
        state_ = State::ImageA85;
    } else if (filter == "/RunLengthDecode" || filter == "/RL") {
        state_ = State::ImageRunLength;
    } else {
        mode_ = Mode::SkipToImageEnd;
    }
}

void ContentLexer::endImageData() {
    state_ = State::Normal;
    mode_ = Mode::SkipToImageEnd;
    endInflate();
}

void ContentLexer::pictureData(unsigned char const* data, size_t len) {
    if (!inPicture_) return;
    pictureSize_ += len;
    // Data kept as written counts by its size alone.
    if (pictureHeld_) pictureData_.append(reinterpret_cast<const char*>(data), len);
}

// The total never passes limit + 1, which stands for "too much". With a limit of 100 and 90 bytes
// counted, 10 are left; a picture of 50 bytes kept as written counts as 11, and the total becomes
// 101.
void ContentLexer::endPicture() {
    if (!inPicture_) return;
    inPicture_ = false;
    const std::uint64_t limit = pictureCountLimit();
    const std::uint64_t left = limit - std::min(pictureBytes_, limit);
    const std::uint64_t held = pictureHeld_ ? heldInlineImageBytes(pictureData_, filters_, earlyChange_, left)
                                            : std::min(pictureSize_, left + 1);
    pictureBytes_ = std::min(pictureBytes_ + held, limit + 1);
    // Swapping with an empty string gives the buffer's memory back, where clear() could keep its
    // capacity.
    std::string().swap(pictureData_);
    pictureSize_ = 0;
}

void ContentLexer::beginInflate() {
    inflating_ = inflateInit(&zlib_) == Z_OK;
    if (!inflating_) {
        mode_ = Mode::SkipToImageEnd;
        return;
    }
    state_ = State::ImageInflate;
}

// The flag makes this harmless when no zlib stream is open, so endImageData can call it after any
// encoding.
void ContentLexer::endInflate() {
    if (inflating_) inflateEnd(&zlib_);
    inflating_ = false;
}

// Takes at most 16384 bytes of input a call and returns how many zlib used, so that the caller can
// go on from the byte after them. The output is only counted, each piece overwriting the last.
size_t ContentLexer::inflateSome(unsigned char const* data, size_t len) {
    static constexpr size_t kPiece = 16384;
    const uInt take = static_cast<uInt>(std::min<size_t>(len, kPiece));
    zlib_.next_in = const_cast<unsigned char*>(data);
    zlib_.avail_in = take;
    int result = Z_OK;
    while (zlib_.avail_in > 0 && result == Z_OK) {
        unsigned char out[kPiece];
        zlib_.next_out = out;
        zlib_.avail_out = kPiece;
        result = inflate(&zlib_, Z_NO_FLUSH);
        addBytes(kPiece - zlib_.avail_out);  // the renderer decodes it too
    }
    const size_t taken = take - zlib_.avail_in;
    // The end of the stream and damaged data both end the image data here. Running out of input
    // does not: the stream stays open for the next call.
    if (result != Z_OK && !(result == Z_BUF_ERROR && zlib_.avail_in == 0)) endImageData();
    return taken;
}

}  // namespace tressel::pdfhelper::contentcheck
