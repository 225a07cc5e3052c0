#pragma once

// The content lexer as its two files share it: the class whose members live
// in content_lexer.cpp (tokens, operators, the names a stream draws by) and
// inline_image_data.cpp (an inline image's dictionary and where its data
// ends).

#include "content/content_lexer.h"
#include "content/content_scan.h"
#include "content/content_stops.h"
#include "content/shading_functions.h"
#include "input/pdf_files.h"

#include "foundation/refusal_lines.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFObjGen.hh>

#include <zlib.h>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tressel::pdfhelper::contentcheck {

// A name as written ("/F#31") in the form qpdf keys it ("/F1").
std::string decodedName(const std::string& written);

// A content-stream lexer that reads the stream the way the renderer parses
// it, as far as its work depends on it: it counts operators and `q` nesting,
// notes the resources drawn by name, and skips comments, strings and inline
// image data. An inline image's data ends where the renderer ends it: unfiltered
// data after its size in bytes (from /W, /H, /BPC and the colour space), zlib,
// hexadecimal, ASCII85 and run-length data where the decoding ends; past that
// the renderer reads on to the next `EI`, as it does for other filters (their
// data is not decoded here). It holds none of the content but, while the
// pages' pictures are counted, the data of the inline image being read
// (within the token bound) when the renderer decodes it whole.
class ContentLexer : public Pipeline {
public:
    // `countPictures`: the bytes the renderer keeps of inline images are
    // counted (`pictureBytes`).
    ContentLexer(PageTally& tally, QPDFObjectHandle resources, double extent, bool countPictures)
        : Pipeline("content", nullptr),
          tally_(tally),
          resources_(std::move(resources)),
          extent_(extent),
          countPictures_(countPictures) {}
    ~ContentLexer() override { endInflate(); }
    ContentLexer(const ContentLexer&) = delete;
    ContentLexer& operator=(const ContentLexer&) = delete;

    void write(unsigned char const* data, size_t len) override;
    // The end of one stream ends whatever token, comment, string or image
    // is open (the next stream starts afresh, which reads no less than the
    // renderer's joined streams); the nesting carries on.
    void finish() override;

    // The resources drawn by name, and whether there were too many names to
    // list (every resource of the kinds then counts).
    // How many times each is drawn (a form is read again each time).
    const std::map<std::pair<Use, std::string>, long long>& uses() const { return uses_; }
    long long operators() const { return operators_; }
    bool tooManyNames() const { return tooManyNames_; }
    std::map<std::pair<Use, std::string>, long long> takeUses() { return std::move(uses_); }
    std::map<std::pair<Use, std::string>, double> takeScales() { return std::move(scales_); }
    const Painting& painting() const { return painting_; }
    // What the renderer keeps of the inline images' data, each counted
    // through `heldInlineImageBytes` (image_sizes.h), up to just past the
    // count's limit.
    std::uint64_t pictureBytes() const { return pictureBytes_; }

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
    void addStringByte();
    // A string of content ended: its bytes are glyphs shown, should an
    // operator show them.
    void shown(size_t bytes) {
        if (mode_ == Mode::Content) stringsShown_ += static_cast<long long>(bytes);
    }
    [[noreturn]] void tooLargeImage() const { throw Excess{"holds an inline image larger than " + limitText()}; }
    void addImageBytes(size_t count);
    void addBytes(size_t count);

    // Tokens, operators and names (content_lexer.cpp).
    void step(unsigned char c);
    // A word ends at white space or a delimiter: a name, a number or a
    // keyword (an operator in content).
    void endWord();
    void token(Token kind);
    // Counts an operator toward the page's operators and the nesting.
    void countOperator(const std::string& word);
    void contentOperator(const std::string& word);
    void use(Use kind);

    // What the operators paint (content_painting.cpp): the operands they
    // take, the graphics state's matrix, line width, blend mode and soft
    // mask, the path, and the text shown in a Type 3 font.
    void number(const std::string& word);
    void paintingOperator(const std::string& word);
    void point(double x, double y, bool segment);
    void paint(double area, double weight);
    double paintWeight() const;
    void paintPath(bool fill, bool stroke);
    QPDFObjectHandle resource(const char* category);
    void drawXObject();
    void drawInlineImage();
    void setGraphicsState();
    void paintShading();
    void setFont();
    void showText();

    // Inline images (inline_image_data.cpp).
    void beginImageDictionary();
    // A word of a value: the keys that decide the size of the data.
    void imageValue(const std::string& word, bool name);
    static long long integerOf(const std::string& word);
    void startImageData();
    // The components the renderer takes for the image's colour space: none
    // given, or one it cannot find among the resources, reads as one bit of
    // one component.
    int imageComponents(bool& found);
    void beginImageData();
    void endImageData();
    // The data of the inline image being read, as the renderer takes it,
    // for the count of what it keeps; the count at the image's end.
    void pictureData(unsigned char const* data, size_t len);
    void endPicture();
    void beginInflate();
    void endInflate();
    // Feeds zlib data to the decoder until it ends; returns the bytes taken.
    size_t inflateSome(unsigned char const* data, size_t len);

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
    // Painting.
    static constexpr int kOperands = 6;
    double numbers_[kOperands] = {};
    int numberCount_ = 0;
    struct Graphics {
        double ctm[6] = {1, 0, 0, 1, 0, 0};
        double lineWidth = 1;
        bool blended = false;
        bool masked = false;
    };
    Graphics graphics_;
    std::vector<Graphics> saved_;
    struct Path {
        bool empty = true;
        double minX = 0, minY = 0, maxX = 0, maxY = 0;
        double length = 0;
    };
    Path path_;
    double currentX_ = 0, currentY_ = 0;
    double extent_ = 0;
    Painting painting_;
    std::map<std::pair<Use, std::string>, double> scales_;
    double textMatrix_[6] = {1, 0, 0, 1, 0, 0};
    double fontSize_ = 0;
    long long stringsShown_ = 0;
    struct Type3Font {
        bool type3 = false;
        double glyphArea = 0;
        double procedureBytes = 0;
    };
    Type3Font type3_;
    std::map<std::string, Type3Font> type3Fonts_;
    std::map<std::string, MeshCover> meshes_;
    std::map<QPDFObjGen, double> codecPixels_;
    // The inline image being read.
    std::string imageKey_;
    int valueDepth_ = 0;
    bool sawArrayName_ = false;
    long long width_ = 0, height_ = 0, bitsPerComponent_ = 0;
    bool hasColorSpace_ = false;
    std::string colorSpace_;
    std::string filter_;
    // Every filter named, and the LZW data's /EarlyChange.
    std::vector<std::string> filters_;
    int earlyChange_ = 1;
    bool earlyChangeNext_ = false;
    // The count of what the renderer keeps of inline images.
    bool countPictures_ = false;
    bool inPicture_ = false;
    bool pictureHeld_ = false;  // its data is decoded for the count
    std::string pictureData_;
    std::uint64_t pictureSize_ = 0;
    std::uint64_t pictureBytes_ = 0;
    unsigned long long imageBytesLeft_ = 0;
    z_stream zlib_{};
    bool inflating_ = false;
};

}  // namespace tressel::pdfhelper::contentcheck
