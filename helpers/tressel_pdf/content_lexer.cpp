#include "content_lexer.h"

#include "content_decoding.h"
#include "content_scan.h"
#include "content_stops.h"
#include "pdf_files.h"

#include "foundation/refusal_lines.h"
#include "pdf/pdf_characters.h"

#include <qpdf/Pipeline.hh>

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace tressel::pdfhelper::contentcheck {
namespace {

bool isNumeric(unsigned char c) { return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-'; }

// A name as written ("/F#31") in the form qpdf keys it ("/F1").
std::string decodedName(const std::string& written) {
    std::string name;
    for (size_t i = 0; i < written.size(); ++i) {
        if (written[i] == '#' && i + 2 < written.size() && std::isxdigit(static_cast<unsigned char>(written[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(written[i + 2]))) {
            name += static_cast<char>(std::strtol(written.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            name += written[i];
        }
    }
    return name;
}

// The components of a colour space given by a resource (the renderer takes
// three for one it cannot read).
int colorSpaceComponents(QPDFObjectHandle space) {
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
        return names.isArray() ? std::max(1, names.getArrayNItems()) : 3;
    }
    return family(name);
}

// A content-stream lexer that reads the stream the way the renderer parses
// it, as far as its work depends on it: it counts operators and `q` nesting,
// notes the resources drawn by name, and skips comments, strings and inline
// image data. An inline image's data ends where the renderer ends it: unfiltered
// data after its size in bytes (from /W, /H, /BPC and the colour space), zlib,
// hexadecimal, ASCII85 and run-length data where the decoding ends; past that
// the renderer reads on to the next `EI`, as it does for other filters (their
// data is not decoded here). It holds none of the content.
class ContentLexer : public Pipeline {
public:
    ContentLexer(PageTally& tally, QPDFObjectHandle resources)
        : Pipeline("content", nullptr), tally_(tally), resources_(std::move(resources)) {}
    ~ContentLexer() override { endInflate(); }
    ContentLexer(const ContentLexer&) = delete;
    ContentLexer& operator=(const ContentLexer&) = delete;

    void write(unsigned char const* data, size_t len) override {
        addBytes(len);
        const long long operatorsBefore = operators_;
        size_t i = 0;
        while (i < len) {
            if (state_ == State::ImageBytes) {
                const size_t take = static_cast<size_t>(std::min<unsigned long long>(imageBytesLeft_, len - i));
                addImageBytes(take);
                i += take;
                imageBytesLeft_ -= take;
                if (imageBytesLeft_ == 0) endImageData();
            } else if (state_ == State::ImageInflate) {
                const size_t taken = inflateSome(data + i, len - i);
                addImageBytes(taken);
                i += taken;
            } else {
                step(data[i++]);
            }
        }
        charge(static_cast<std::uint64_t>(operators_ - operatorsBefore) * kWorkPerOperator);
    }
    // The end of one stream ends whatever token, comment, string or image
    // is open (the next stream starts afresh, which reads no less than the
    // renderer's joined streams); the nesting carries on.
    void finish() override {
        endWord();
        state_ = State::Normal;
        mode_ = Mode::Content;
        endInflate();
    }

    // The resources drawn by name, and whether there were too many names to
    // list (every resource of the kinds then counts).
    // How many times each is drawn (a form is read again each time).
    const std::map<std::pair<Use, std::string>, long long>& uses() const { return uses_; }
    long long operators() const { return operators_; }
    bool tooManyNames() const { return tooManyNames_; }
    std::map<std::pair<Use, std::string>, long long> takeUses() { return std::move(uses_); }

private:
    static constexpr size_t kMaxWord = 256;
    static constexpr size_t kMaxNames = 4096;

    enum class State {
        Normal, Comment, Literal, LiteralEscape, Hex, AfterLess, AfterGreater,
        ImageStart, ImageBytes, ImageInflate, ImageHex, ImageA85, ImageA85End, ImageRunLength, ImageRunCopy,
        ImageRunRepeat
    };
    // What the tokens mean: content, an inline image's dictionary (a key, a
    // value, an element in a key's place), or the rest of an image up to EI.
    enum class Mode { Content, ImageKey, ImageValue, ImageKeyElement, SkipToImageEnd };
    enum class Token { String, Open, Close, Other };

    // No token is longer than the bound: the renderer (and qpdf's tokenizer)
    // would hold it whole, and more than once.
    std::string limitText() const { return readableSize(static_cast<qint64>(maxToken_)).toStdString(); }
    void addStringByte() {
        if (++stringBytes_ > maxToken_) throw Excess{"holds a string longer than " + limitText()};
    }
    [[noreturn]] void tooLargeImage() const { throw Excess{"holds an inline image larger than " + limitText()}; }
    void addImageBytes(size_t count) {
        imageBytes_ += count;
        if (imageBytes_ > maxToken_) tooLargeImage();
    }

    void addBytes(size_t count) {
        charge(count * kWorkPerContentByte);
        tally_.bytes += count;
        if (tally_.bytes > kMaxPageContentBytes) throw Excess{"holds more content than the helper reads"};
    }

    void step(unsigned char c) {
        if (mode_ == Mode::SkipToImageEnd || (state_ >= State::ImageStart && state_ != State::ImageBytes &&
                                              state_ != State::ImageInflate)) {
            addImageBytes(1);
        }
        switch (state_) {
        case State::Comment:
            if (c == '\n' || c == '\r') state_ = State::Normal;
            return;
        case State::Literal:
            addStringByte();
            if (c == '\\') state_ = State::LiteralEscape;
            else if (c == '(') ++literalDepth_;
            else if (c == ')' && --literalDepth_ == 0) state_ = State::Normal, token(Token::String);
            return;
        case State::LiteralEscape:
            addStringByte();
            state_ = State::Literal;
            return;
        case State::Hex:
            addStringByte();
            if (c == '>') state_ = State::Normal, token(Token::String);
            return;
        case State::AfterLess:
            state_ = State::Normal;
            if (c == '<') token(Token::Open);
            else if (c == '>') token(Token::String);
            else state_ = State::Hex;
            return;
        case State::AfterGreater:
            state_ = State::Normal;
            if (c == '>') {
                token(Token::Close);
                return;
            }
            token(Token::Other);
            step(c);
            return;
        case State::ImageStart:
            beginImageData();
            if (!isPdfWhite(c)) step(c);  // one white-space byte after ID is not data
            return;
        case State::ImageHex:
            if (c == '>') endImageData();
            return;
        case State::ImageA85:
            if (c == '~') state_ = State::ImageA85End;
            else if (!((c >= '!' && c <= 'u') || c == 'z' || c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
                endImageData();
                step(c);
            }
            return;
        case State::ImageA85End:
            endImageData();
            if (c != '>') step(c);
            return;
        case State::ImageRunLength:
            if (c < 128) imageBytesLeft_ = c + 1ull, state_ = State::ImageRunCopy;
            else if (c > 128) state_ = State::ImageRunRepeat;
            else endImageData();
            return;
        case State::ImageRunCopy:
            if (--imageBytesLeft_ == 0) state_ = State::ImageRunLength;
            return;
        case State::ImageRunRepeat:
            state_ = State::ImageRunLength;
            return;
        case State::ImageBytes:
            if (--imageBytesLeft_ == 0) endImageData();
            return;
        case State::ImageInflate:
            inflateSome(&c, 1);
            return;
        case State::Normal:
            break;
        }
        if (!isPdfRegular(c)) {
            endWord();
            if (state_ != State::Normal) {
                step(c);  // the word began an inline image's data
                return;
            }
            switch (c) {
            case '%': state_ = State::Comment; break;
            case '(': state_ = State::Literal, literalDepth_ = 1, stringBytes_ = 0; break;
            case '<': state_ = State::AfterLess, stringBytes_ = 0; break;
            case '>': state_ = State::AfterGreater; break;
            case '[': token(Token::Open); break;
            case ']': token(Token::Close); break;
            case '/': word_ = "/", wordLength_ = 1; break;
            default:
                if (!isPdfWhite(c)) token(Token::Other);
            }
            return;
        }
        if (word_.size() < kMaxWord) word_ += static_cast<char>(c);
        if (++wordLength_ > maxToken_) {
            throw Excess{std::string(word_[0] == '/' ? "holds a name" : "holds a number or keyword") +
                         " longer than " + limitText()};
        }
    }

    // A word ends at white space or a delimiter: a name, a number or a
    // keyword (an operator in content).
    void endWord() {
        if (wordLength_ == 0) return;
        const bool name = word_[0] == '/';
        const bool number = !name && std::all_of(word_.begin(), word_.end(), [](char c) {
            return isNumeric(static_cast<unsigned char>(c));
        });
        const bool truncated = wordLength_ > word_.size();
        std::string word = std::move(word_);
        word_.clear();
        wordLength_ = 0;
        if (truncated && !name) word = "?";  // no keyword the check knows
        switch (mode_) {
        case Mode::Content:
            if (name) lastName_ = std::move(word);
            else if (!number) contentOperator(word);
            return;
        case Mode::ImageKey:
            if (name) {
                imageKey_ = decodedName(word);
                mode_ = Mode::ImageValue;
                valueDepth_ = 0;
                sawArrayName_ = false;
            } else if (number || word == "ID" || word == "true" || word == "false" || word == "null") {
                startImageData();  // the renderer takes the data to begin here
            } else {
                // Not an inline image after all: the renderer reads on from
                // BI as content; the dictionary's keywords counted already.
                mode_ = Mode::Content;
                contentOperator(word);
            }
            return;
        case Mode::ImageValue:
            if (!name && !number) countOperator(word);
            imageValue(word, name);
            return;
        case Mode::ImageKeyElement:
            if (!name && !number) countOperator(word);
            return;
        case Mode::SkipToImageEnd:
            if (word == "EI") mode_ = Mode::Content;
            return;
        }
    }

    void token(Token kind) {
        switch (mode_) {
        case Mode::Content:
        case Mode::SkipToImageEnd:
            return;
        case Mode::ImageKey:
            if (kind == Token::Open) {
                mode_ = Mode::ImageKeyElement;
                valueDepth_ = 1;
            } else {
                startImageData();
            }
            return;
        case Mode::ImageValue:
            if (kind == Token::Open) {
                ++valueDepth_;
                return;
            }
            if (kind == Token::Close && valueDepth_ > 0) --valueDepth_;
            if (valueDepth_ == 0) mode_ = Mode::ImageKey;
            return;
        case Mode::ImageKeyElement:
            if (kind == Token::Open) ++valueDepth_;
            else if (kind == Token::Close && --valueDepth_ == 0) startImageData();
            return;
        }
    }

    // Counts an operator toward the page's operators and the nesting.
    void countOperator(const std::string& word) {
        ++operators_;
        if (++tally_.operators > kMaxPageOperators) {
            throw Excess{"holds more than " + std::to_string(kMaxPageOperators) + " drawing operators"};
        }
        if (word == "q") {
            if (++depth_ > kMaxGraphicsNesting) throw Excess{"nests graphics states too deeply"};
        } else if (word == "Q") {
            if (depth_ > 0) --depth_;
        }
    }

    void contentOperator(const std::string& word) {
        countOperator(word);
        if (word == "Do") use(Use::XObject);
        else if (word == "Tf") use(Use::Font);
        else if (word == "scn" || word == "SCN") use(Use::Pattern);
        else if (word == "gs") use(Use::ExtGState);
        else if (word == "sh") use(Use::Shading);
        else if (word == "BI") beginImageDictionary();
        lastName_.clear();
    }

    void use(Use kind) {
        if (lastName_.empty() || tooManyNames_) return;
        long long& times = uses_[{kind, decodedName(lastName_)}];
        times = std::min(times + 1, kMaxPageOperators + 1);
        if (uses_.size() > kMaxNames) {
            tooManyNames_ = true;
            uses_.clear();
        }
    }

    // --- Inline images ---

    void beginImageDictionary() {
        mode_ = Mode::ImageKey;
        width_ = height_ = bitsPerComponent_ = 0;
        hasColorSpace_ = false;
        colorSpace_.clear();
        filter_.clear();
    }

    // A word of a value: the keys that decide the size of the data.
    void imageValue(const std::string& word, bool name) {
        const std::string& key = imageKey_;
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
            if (key == "/CS" || key == "/ColorSpace") hasColorSpace_ = true, colorSpace_ = "[" + decodedName(word);
            else if (key == "/F" || key == "/Filter") filter_ = decodedName(word);
        }
    }

    static long long integerOf(const std::string& word) {
        const double value = std::strtod(word.c_str(), nullptr);
        if (!std::isfinite(value)) return 0;
        return static_cast<long long>(std::clamp(value, -2147483648.0, 2147483647.0));
    }

    void startImageData() {
        imageBytes_ = 0;
        mode_ = Mode::Content;
        state_ = State::ImageStart;
    }

    // The components the renderer takes for the image's colour space: none
    // given, or one it cannot find among the resources, reads as one bit of
    // one component.
    int imageComponents(bool& found) {
        found = true;
        const std::string& space = colorSpace_;
        if (space == "/DeviceGray" || space == "/G") return 1;
        if (space == "/DeviceRGB" || space == "/RGB") return 3;
        if (space == "/DeviceCMYK" || space == "/CMYK") return 4;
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

    void beginImageData() {
        const std::string& filter = filter_;
        state_ = State::Normal;
        if (filter.empty()) {
            bool found = false;
            const int components = hasColorSpace_ ? imageComponents(found) : 1;
            const unsigned long long bits =
                hasColorSpace_ && found ? static_cast<unsigned long long>(static_cast<unsigned>(bitsPerComponent_)) : 1;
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

    void endImageData() {
        state_ = State::Normal;
        mode_ = Mode::SkipToImageEnd;
        endInflate();
    }

    void beginInflate() {
        inflating_ = inflateInit(&zlib_) == Z_OK;
        if (!inflating_) {
            mode_ = Mode::SkipToImageEnd;
            return;
        }
        state_ = State::ImageInflate;
    }

    void endInflate() {
        if (inflating_) inflateEnd(&zlib_);
        inflating_ = false;
    }

    // Feeds zlib data to the decoder until it ends; returns the bytes taken.
    size_t inflateSome(unsigned char const* data, size_t len) {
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
        if (result != Z_OK && !(result == Z_BUF_ERROR && zlib_.avail_in == 0)) endImageData();
        return taken;
    }

    PageTally& tally_;
    QPDFObjectHandle resources_;
    State state_ = State::Normal;
    Mode mode_ = Mode::Content;
    int literalDepth_ = 0;
    int depth_ = 0;
    std::string word_;
    size_t wordLength_ = 0;
    const size_t maxToken_ = maxTokenBytes();
    size_t stringBytes_ = 0;
    size_t imageBytes_ = 0;
    std::string lastName_;
    std::map<std::pair<Use, std::string>, long long> uses_;
    long long operators_ = 0;
    bool tooManyNames_ = false;
    // The inline image being read.
    std::string imageKey_;
    int valueDepth_ = 0;
    bool sawArrayName_ = false;
    long long width_ = 0, height_ = 0, bitsPerComponent_ = 0;
    bool hasColorSpace_ = false;
    std::string colorSpace_;
    std::string filter_;
    unsigned long long imageBytesLeft_ = 0;
    z_stream zlib_{};
    bool inflating_ = false;
};

}  // namespace

Scanned readDrawing(const std::vector<QPDFObjectHandle>& streams, QPDFObjectHandle resources, PageTally& tally) {
    const size_t bytesBefore = tally.bytes;
    ContentLexer lexer(tally, std::move(resources));
    for (const auto& stream : streams) pipeDecoded(stream, lexer);
    Scanned read;
    read.bytes = tally.bytes - bytesBefore;
    read.operators = lexer.operators();
    read.tooManyNames = lexer.tooManyNames();
    read.uses = lexer.takeUses();
    return read;
}

}  // namespace tressel::pdfhelper::contentcheck
