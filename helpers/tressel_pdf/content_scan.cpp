#include "content_scan.h"

#include "helper_error.h"
#include "pdf_files.h"
#include "run_limits.h"

#include "foundation/refusal_lines.h"
#include "pdf/pdf_characters.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tressel::pdfhelper {
namespace {

struct Excess {
    std::string what;
};

// The run's work meter spent inside the check. Not a std::exception: qpdf
// takes those, thrown from a pipeline, for damaged stream data.
struct WorkSpent {};

void charge(std::uint64_t steps) {
    if (WorkMeter* meter = WorkMeter::current(); meter != nullptr && !meter->tryCharge(steps)) throw WorkSpent{};
}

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

// The resource kinds a content stream draws by name.
enum class Use { XObject, Font, Pattern, ExtGState, Shading };

// What one page's streams have added up to so far.
struct PageTally {
    size_t bytes = 0;
    long long operators = 0;
};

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

// Inflates zlib data as it comes and hands on each piece at once, so that
// everything that decodes before damaged data reaches the lexer (a decoder
// that fails a whole buffer at a time would hide up to that buffer). At the
// damage, or at the end of the data, it stops taking bytes.
class Inflater : public Pipeline {
public:
    explicit Inflater(Pipeline* next) : Pipeline("inflate", next) { open_ = inflateInit(&zlib_) == Z_OK; }
    ~Inflater() override { inflateEnd(&zlib_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    void write(unsigned char const* data, size_t len) override {
        while (open_ && len > 0) {
            const uInt take = static_cast<uInt>(std::min<size_t>(len, kPiece));
            zlib_.next_in = const_cast<unsigned char*>(data);
            zlib_.avail_in = take;
            data += take;
            len -= take;
            while (open_ && zlib_.avail_in > 0) {
                unsigned char out[kPiece];
                zlib_.next_out = out;
                zlib_.avail_out = kPiece;
                const int result = inflate(&zlib_, Z_NO_FLUSH);
                const size_t produced = kPiece - zlib_.avail_out;
                if (produced > 0) getNext()->write(out, produced);
                if (result != Z_OK) open_ = false;  // the end, damage, or no way on
            }
        }
    }
    // The lexer is finished by its owner, once per stream.
    void finish() override {}

private:
    static constexpr size_t kPiece = 16384;
    z_stream zlib_{};
    bool open_ = false;
};

// Whether the stream's one filter is zlib's, without a predictor: the
// usual form of content, which the scan inflates itself.
bool isPlainFlate(QPDFObjectHandle stream) {
    QPDFObjectHandle dictionary = stream.getDict();
    QPDFObjectHandle filter = dictionary.getKey("/Filter");
    QPDFObjectHandle parameters = dictionary.getKey("/DecodeParms");
    if (filter.isArray()) {
        if (filter.getArrayNItems() != 1) return false;
        filter = filter.getArrayItem(0);
        if (parameters.isArray()) parameters = parameters.getArrayItem(0);
    }
    if (!filter.isNameAndEquals("/FlateDecode") && !filter.isNameAndEquals("/Fl")) return false;
    if (!parameters.isDictionary()) return true;
    QPDFObjectHandle predictor = parameters.getKey("/Predictor");
    return !predictor.isInteger() || predictor.getIntValue() <= 1;
}

// Decodes one stream into the lexer as its bytes come, so that nothing but
// the decoder's window is held, and what decodes before damaged data counts
// like any other content. Other filters than zlib's are qpdf's to decode.
void pipeDecoded(QPDFObjectHandle stream, ContentLexer& lexer) {
    try {
        if (isPlainFlate(stream)) {
            Inflater inflater(&lexer);
            stream.pipeStreamData(&inflater, 0, qpdf_dl_none, true, false);
        } else {
            stream.pipeStreamData(&lexer, 0, qpdf_dl_specialized, true, false);
        }
    } catch (const Excess&) {
        throw;
    } catch (const std::exception&) {
        // The rest does not decode: the renderer stops there too.
    }
    lexer.finish();
}

// Resources and what tells them apart: a dictionary of its own, or (written
// inside its holder) the object that holds it.
struct Resources {
    QPDFObjectHandle dictionary;
    QPDFObjGen key;
};

// A stream that draws with one set of resources: a form, a pattern, a
// glyph, an appearance.
struct Drawing {
    std::vector<QPDFObjectHandle> streams;
    Resources resources;
    int id = -1;
};

// Counts the words of a PostScript calculator function as it decodes (its
// operands and operators, braces included).
class WordCounter : public Pipeline {
public:
    WordCounter() : Pipeline("function words", nullptr) {}
    void write(const unsigned char* data, size_t size) override {
        charge(static_cast<std::uint64_t>(size) * kWorkPerContentByte);
        for (size_t i = 0; i < size; ++i) {
            const bool apart = isPdfWhite(data[i]) || data[i] == '{' || data[i] == '}';
            if (data[i] == '{' || data[i] == '}') ++words;
            else if (!apart && !inWord_) ++words;
            inWord_ = !apart;
        }
    }
    void finish() override {}
    long long words = 0;

private:
    bool inWord_ = false;
};

// The operations of the functions the shadings of a document name, each
// function measured once for the document.
class FunctionCosts {
public:
    // The operations one evaluation of `function` takes (an array of
    // functions, one each): a PostScript calculator's words, a stitching
    // function's parts and a few for the rest. Without recursion; a function
    // met again on the way counts once more at most.
    long long operationsOf(QPDFObjectHandle function) {
        static constexpr long long kPast = 1LL << 40;
        long long total = 0;
        std::vector<QPDFObjectHandle> pending{function};
        std::set<QPDFObjGen> seen;
        while (!pending.empty() && total < kPast) {
            QPDFObjectHandle next = pending.back();
            pending.pop_back();
            charge(kWorkPerObject);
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

private:
    long long wordsOf(QPDFObjectHandle program) {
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

    std::map<QPDFObjGen, long long> words_;
};

// The drawings still to read for one page, each stream taken once with each
// set of resources it is drawn with.
class WorkList {
public:
    explicit WorkList(FunctionCosts& functions) : functions_(functions) {}

    // A shading painted `times` times: its function's work per pixel (a
    // function-based one) or for its table of steps (axial, radial).
    void addShading(QPDFObjectHandle shading, long long times) {
        if (shading.isStream()) shading = shading.getDict();
        if (!shading.isDictionary()) return;
        QPDFObjectHandle type = shading.getKey("/ShadingType");
        const long long kind = type.isInteger() ? type.getIntValue() : 0;
        if (kind < 1 || kind > 3) return;
        const long long operations = functions_.operationsOf(shading.getKey("/Function"));
        const auto addTimes = [times](long long& sum, long long each) {
            static constexpr long long kPast = 1LL << 50;
            sum = each > 0 && times > kPast / each ? kPast : std::min(kPast, sum + times * each);
        };
        if (kind == 1) addTimes(shadingPerPixel_, operations);
        else addTimes(shadingOperations_, operations * kShadingSteps);
    }
    long long shadingPerPixel() const { return shadingPerPixel_; }
    long long shadingOperations() const { return shadingOperations_; }

    // Adds `drawing` as drawn `times` times by the drawing `parent`: a form
    // is read again each time it is drawn. -1: read once for the page (its
    // content, appearances, and what the renderer reads once and keeps:
    // patterns, glyphs; soft masks, held only while drawn).
    void add(Drawing drawing, int parent, long long times) {
        const auto key = std::make_pair(drawing.streams.front().getObjGen(), drawing.resources.key);
        charge(kWorkPerOperator);
        auto [found, added] = ids_.emplace(key, static_cast<int>(nodes_.size()));
        if (added) {
            charge(kWorkPerObject);
            if (nodes_.size() >= static_cast<size_t>(kMaxPageContentStreams)) tooMany();
            nodes_.emplace_back();
            drawing.id = found->second;
            pending_.push_back(std::move(drawing));
        }
        if (++edges_ > kMaxEdges) tooMany();
        if (parent >= 0) nodes_[static_cast<size_t>(parent)].drawn.emplace_back(found->second, times);
        else roots_.push_back(found->second);
    }
    bool empty() const { return pending_.empty(); }
    Drawing take() {
        Drawing drawing = std::move(pending_.back());
        pending_.pop_back();
        return drawing;
    }
    void setOperators(int id, long long operators) { nodes_[static_cast<size_t>(id)].operators = operators; }

    // What the renderer reads for the page with every form counted each
    // time it is drawn (a form that leads back to itself is drawn no further,
    // as the renderer does): the operators, and the forms drawn, each up to
    // just past its limit. Without recursion.
    struct Drawn {
        long long operators = 0;
        long long forms = 0;
    };
    Drawn drawn() const {
        static constexpr long long kPast = std::max(kMaxPageOperators, kMaxPageFormsDrawn) + 1;
        const auto add = [](long long a, long long b) { return std::min(kPast, a + b); };
        const auto times = [](long long count, long long each) {
            return each == 0 ? 0 : (count > kPast / each ? kPast : std::min(kPast, count * each));
        };
        enum : char { kNew, kOpen, kDone };
        std::vector<char> state(nodes_.size(), kNew);
        std::vector<Drawn> cost(nodes_.size());
        Drawn total;
        for (int root : roots_) {
            if (state[static_cast<size_t>(root)] != kNew) continue;
            state[static_cast<size_t>(root)] = kOpen;
            std::vector<std::pair<int, size_t>> stack{{root, 0}};
            while (!stack.empty()) {
                auto& [id, next] = stack.back();
                const Node& node = nodes_[static_cast<size_t>(id)];
                if (next < node.drawn.size()) {
                    const int child = node.drawn[next++].first;
                    if (state[static_cast<size_t>(child)] == kNew) {
                        state[static_cast<size_t>(child)] = kOpen;
                        stack.emplace_back(child, 0);
                    }
                    continue;
                }
                Drawn sum{node.operators, 0};
                for (const auto& [child, count] : node.drawn) {
                    if (state[static_cast<size_t>(child)] != kDone) continue;
                    const Drawn& each = cost[static_cast<size_t>(child)];
                    sum.operators = add(sum.operators, times(count, each.operators));
                    sum.forms = add(sum.forms, times(count, add(each.forms, 1)));
                }
                cost[static_cast<size_t>(id)] = sum;
                state[static_cast<size_t>(id)] = kDone;
                stack.pop_back();
            }
            total.operators = add(total.operators, cost[static_cast<size_t>(root)].operators);
            total.forms = add(total.forms, cost[static_cast<size_t>(root)].forms);
        }
        return total;
    }

private:
    static constexpr long long kMaxEdges = 1'000'000;
    // The renderer works out an axial or radial shading's function for a
    // table of this many steps.
    static constexpr long long kShadingSteps = 256;
    FunctionCosts& functions_;
    long long shadingPerPixel_ = 0;
    long long shadingOperations_ = 0;
    struct Node {
        long long operators = 0;
        std::vector<std::pair<int, long long>> drawn;
    };
    [[noreturn]] static void tooMany() {
        throw Excess{"draws more than " + std::to_string(kMaxPageContentStreams) +
                     " forms, patterns, glyphs and appearances"};
    }

    std::map<std::pair<QPDFObjGen, QPDFObjGen>, int> ids_;
    std::vector<Node> nodes_;
    std::vector<int> roots_;
    std::vector<Drawing> pending_;
    long long edges_ = 0;
};

Resources resourcesOf(QPDFObjectHandle dictionary, QPDFObjGen holder) {
    return {dictionary, dictionary.isIndirect() ? dictionary.getObjGen() : holder};
}

// A stream drawn with its own resources, else with `fallback` (those of
// what draws it: the renderer does the same).
Drawing drawingOf(QPDFObjectHandle stream, const Resources& fallback) {
    QPDFObjectHandle own = stream.getDict().getKey("/Resources");
    return {{stream}, own.isDictionary() ? resourcesOf(own, stream.getObjGen()) : fallback};
}

// The page's resources, its own or inherited from the page tree (walked up
// with a visited set).
Resources pageResources(QPDFObjectHandle page) {
    std::set<QPDFObjGen> seen;
    for (QPDFObjectHandle node = page; node.isDictionary() && seen.size() <= 1024;
         node = node.getKey("/Parent")) {
        if (node.isIndirect() && !seen.insert(node.getObjGen()).second) break;
        QPDFObjectHandle resources = node.getKey("/Resources");
        if (resources.isDictionary()) return resourcesOf(resources, node.getObjGen());
    }
    // None: the same for every page that has none.
    return {QPDFObjectHandle::newNull(), QPDFObjGen()};
}

// The page's content streams, in the order they are drawn.
std::vector<QPDFObjectHandle> contentStreams(QPDFObjectHandle page) {
    QPDFObjectHandle contents = page.getKey("/Contents");
    if (contents.isStream()) return {contents};
    std::vector<QPDFObjectHandle> streams;
    if (contents.isArray()) {
        for (auto& item : contents.aitems()) {
            if (item.isStream()) streams.push_back(item);
        }
    }
    return streams;
}

// The appearance streams of the page's annotations (each state of one).
void addAppearances(QPDFObjectHandle page, const Resources& resources, WorkList& pending) {
    QPDFObjectHandle annotations = page.getKey("/Annots");
    if (!annotations.isArray()) return;
    for (auto& annotation : annotations.aitems()) {
        if (!annotation.isDictionary()) continue;
        QPDFObjectHandle normal = annotation.getKey("/AP").getKey("/N");
        if (normal.isStream()) {
            pending.add(drawingOf(normal, resources), -1, 1);
        } else if (normal.isDictionary()) {
            for (auto& [state, appearance] : normal.ditems()) {
                if (appearance.isStream()) pending.add(drawingOf(appearance, resources), -1, 1);
            }
        }
    }
}

const char* categoryOf(Use kind) {
    switch (kind) {
    case Use::XObject: return "/XObject";
    case Use::Font: return "/Font";
    case Use::Pattern: return "/Pattern";
    case Use::ExtGState: return "/ExtGState";
    case Use::Shading: return "/Shading";
    }
    return "";
}

// What a resource draws when it is used: a form, a tiling pattern, the
// glyphs of a Type 3 font, the group of a soft mask.
void addDrawn(Use kind, QPDFObjectHandle entry, const Resources& resources, WorkList& pending, int parent,
              long long times) {
    switch (kind) {
    case Use::XObject:
        if (entry.isStream() && entry.getDict().getKey("/Subtype").isNameAndEquals("/Form")) {
            pending.add(drawingOf(entry, resources), parent, times);
        }
        return;
    case Use::Pattern:
        if (entry.isStream() && entry.getDict().getKey("/PatternType").isInteger() &&
            entry.getDict().getKey("/PatternType").getIntValue() == 1) {
            pending.add(drawingOf(entry, resources), -1, 1);
        } else if (entry.isDictionary() && entry.getKey("/PatternType").isInteger() &&
                   entry.getKey("/PatternType").getIntValue() == 2) {
            pending.addShading(entry.getKey("/Shading"), times);
        }
        return;
    case Use::Shading:
        pending.addShading(entry, times);
        return;
    case Use::Font: {
        if (!entry.isDictionary() || !entry.getKey("/Subtype").isNameAndEquals("/Type3")) return;
        QPDFObjectHandle own = entry.getKey("/Resources");
        const Resources glyphResources =
            own.isDictionary() ? resourcesOf(own, entry.isIndirect() ? entry.getObjGen() : resources.key) : resources;
        QPDFObjectHandle procedures = entry.getKey("/CharProcs");
        if (!procedures.isDictionary()) return;
        for (auto& [glyph, procedure] : procedures.ditems()) {
            if (procedure.isStream()) pending.add({{procedure}, glyphResources}, -1, 1);
        }
        return;
    }
    case Use::ExtGState: {
        QPDFObjectHandle group = entry.isDictionary() ? entry.getKey("/SMask") : QPDFObjectHandle::newNull();
        group = group.isDictionary() ? group.getKey("/G") : QPDFObjectHandle::newNull();
        if (group.isStream()) pending.add(drawingOf(group, resources), -1, 1);
        return;
    }
    }
}

// What one drawing's streams name, as the lexer found it: kept for the
// document, so that a stream drawn on many pages (with the same resources)
// is read once.
using Uses = std::map<std::pair<Use, std::string>, long long>;
struct Scanned {
    size_t bytes = 0;
    long long operators = 0;
    Uses uses;
    bool tooManyNames = false;
};

// Everything found drawn by name in `resources`.
void addUses(const Scanned& scanned, Resources resources, WorkList& pending, int parent) {
    if (!resources.dictionary.isDictionary()) return;
    if (scanned.tooManyNames) {
        for (Use kind : {Use::XObject, Use::Font, Use::Pattern, Use::ExtGState, Use::Shading}) {
            QPDFObjectHandle entries = resources.dictionary.getKey(categoryOf(kind));
            if (!entries.isDictionary()) continue;
            for (auto& [name, entry] : entries.ditems()) addDrawn(kind, entry, resources, pending, parent, 1);
        }
        return;
    }
    for (const auto& [use, times] : scanned.uses) {
        const auto& [kind, name] = use;
        QPDFObjectHandle entries = resources.dictionary.getKey(categoryOf(kind));
        if (entries.isDictionary() && entries.hasKey(name)) {
            addDrawn(kind, entries.getKey(name), resources, pending, parent,
                     kind == Use::XObject || kind == Use::Shading || kind == Use::Pattern ? times : 1);
        }
    }
}

// Runs `step`; an object that does not read ends only that step (the
// renderer draws what it can read).
template <typename Step>
void tolerant(Step step) {
    try {
        step();
    } catch (const Excess&) {
        throw;
    } catch (const std::exception&) {
    }
}

// The drawings read so far in the document, by their streams and resources.
// Past a number of names kept, drawings are read again where they recur
// (each time charged to the run's work), so that what is kept stays small.
class ScanMemo {
public:
    // The streams, and the resources as written: a reference ("5 0 R"), or
    // the whole of a dictionary written inside its page (pages that each
    // hold the same one look the same names up alike).
    using Key = std::pair<std::vector<QPDFObjGen>, std::string>;
    static Key keyOf(const Drawing& drawing) {
        Key key{{}, QPDFObjectHandle(drawing.resources.dictionary).unparse()};
        charge(key.second.size() * kWorkPerContentByte);
        for (const auto& stream : drawing.streams) key.first.push_back(stream.getObjGen());
        return key;
    }
    const Scanned* find(const Key& key) const {
        const auto found = scanned_.find(key);
        return found == scanned_.end() ? nullptr : &found->second;
    }
    const Scanned& keep(Key key, Scanned scanned) {
        kept_ += scanned.uses.size() + key.first.size() + key.second.size() / 64;
        if (kept_ > kMaxKept) {
            last_ = std::move(scanned);
            return last_;
        }
        return scanned_.emplace(std::move(key), std::move(scanned)).first->second;
    }

    FunctionCosts& functions() { return functions_; }

private:
    static constexpr size_t kMaxKept = 1'000'000;
    FunctionCosts functions_;
    std::map<Key, Scanned> scanned_;
    Scanned last_;
    size_t kept_ = 0;
};

// Reads everything the page draws: a work list, not recursion. Answers
// what the renderer reads for it.
PageContent scan(QPDFObjectHandle page, ScanMemo& memo) {
    PageTally tally;
    WorkList work(memo.functions());
    Resources resources{QPDFObjectHandle::newNull(), QPDFObjGen()};
    tolerant([&] { resources = pageResources(page); });
    {
        std::vector<QPDFObjectHandle> streams;
        tolerant([&] { streams = contentStreams(page); });
        // The page's streams are drawn as one.
        if (!streams.empty()) work.add({streams, resources}, -1, 1);
    }
    tolerant([&] { addAppearances(page, resources, work); });
    while (!work.empty()) {
        const Drawing drawing = work.take();
        ScanMemo::Key key = ScanMemo::keyOf(drawing);
        const Scanned* scanned = memo.find(key);
        if (scanned != nullptr) {
            // Read before, for another page: it counts on this one the same.
            tally.bytes += scanned->bytes;
            if (tally.bytes > kMaxPageContentBytes) throw Excess{"holds more content than the helper reads"};
            tally.operators += scanned->operators;
            if (tally.operators > kMaxPageOperators) {
                throw Excess{"holds more than " + std::to_string(kMaxPageOperators) + " drawing operators"};
            }
        } else {
            const size_t bytesBefore = tally.bytes;
            ContentLexer lexer(tally, drawing.resources.dictionary);
            for (const auto& stream : drawing.streams) pipeDecoded(stream, lexer);
            Scanned read;
            read.bytes = tally.bytes - bytesBefore;
            read.operators = lexer.operators();
            read.tooManyNames = lexer.tooManyNames();
            read.uses = lexer.takeUses();
            scanned = &memo.keep(std::move(key), std::move(read));
        }
        work.setOperators(drawing.id, scanned->operators);
        tolerant([&] { addUses(*scanned, drawing.resources, work, drawing.id); });
    }
    const WorkList::Drawn drawn = work.drawn();
    if (drawn.operators > kMaxPageOperators) {
        throw Excess{"holds more than " + std::to_string(kMaxPageOperators) + " drawing operators"};
    }
    if (drawn.forms > kMaxPageFormsDrawn) {
        throw Excess{"draws forms more than " + std::to_string(kMaxPageFormsDrawn) + " times"};
    }
    return {drawn.operators, tally.operators, tally.bytes, work.shadingPerPixel(), work.shadingOperations()};
}

}  // namespace

struct PageContentCheck::Memo {
    ScanMemo scanned;
};

PageContentCheck::PageContentCheck(QPDF& pdf) : pdf_(pdf), memo_(std::make_unique<Memo>()) {}

PageContentCheck::~PageContentCheck() = default;

PageContent PageContentCheck::check(int page) {
    const auto& pages = pdf_.getAllPages();
    if (page < 0 || page >= static_cast<int>(pages.size())) return {};
    const PageInWork inWork(page);
    try {
        return scan(pages[static_cast<size_t>(page)], memo_->scanned);
    } catch (const Excess& excess) {
        throw HelperError(kTooComplexCode, "Page " + std::to_string(page + 1) + " of the PDF " + excess.what);
    } catch (const WorkSpent&) {
        WorkMeter::current()->refuse();
    }
}

PageContent checkPageContent(QPDF& pdf, int page) { return PageContentCheck(pdf).check(page); }

std::vector<PageContent> checkAllPageContent(QPDF& pdf) {
    PageContentCheck check(pdf);
    const int count = static_cast<int>(pdf.getAllPages().size());
    std::vector<PageContent> pages;
    pages.reserve(static_cast<size_t>(count));
    for (int page = 0; page < count; ++page) pages.push_back(check.check(page));
    return pages;
}

}  // namespace tressel::pdfhelper
