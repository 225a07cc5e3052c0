#include "content_scan.h"

#include "helper_error.h"
#include "run_limits.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <zlib.h>

#include <algorithm>
#include <set>
#include <vector>

namespace tressel::pdfhelper {
namespace {

struct Excess {
    std::string what;
};

bool isWhite(unsigned char c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool isDelimiter(unsigned char c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
           c == '/' || c == '%';
}

// A content-stream lexer that knows only what it must to find the `q` and
// `Q` operators: comments, literal and hex strings and inline image data
// are skipped, everything else is split into tokens.
class NestingCounter : public Pipeline {
public:
    explicit NestingCounter(size_t& bytes) : Pipeline("nesting", nullptr), bytes_(bytes) {}

    void write(unsigned char const* data, size_t len) override {
        bytes_ += len;
        if (bytes_ > kMaxPageContentBytes) throw Excess{"holds more content than the helper reads"};
        for (size_t i = 0; i < len; ++i) step(data[i]);
    }
    // The end of one stream ends whatever token, comment or string is open
    // (the next stream of the page starts afresh); the nesting carries on.
    void finish() override {
        endToken();
        state_ = State::Normal;
    }

private:
    enum class State { Normal, Comment, Literal, LiteralEscape, Hex, AfterLess, Image };

    void step(unsigned char c) {
        switch (state_) {
        case State::Comment:
            if (c == '\n' || c == '\r') state_ = State::Normal;
            return;
        case State::Literal:
            if (c == '\\') state_ = State::LiteralEscape;
            else if (c == '(') ++literalDepth_;
            else if (c == ')' && --literalDepth_ == 0) state_ = State::Normal;
            return;
        case State::LiteralEscape:
            state_ = State::Literal;
            return;
        case State::Hex:
            if (c == '>') state_ = State::Normal;
            return;
        case State::AfterLess:
            state_ = c == '<' ? State::Normal : State::Hex;
            if (state_ == State::Hex && c == '>') state_ = State::Normal;
            return;
        case State::Image:
            // Inline image data ends at white space, "EI" and white space.
            window_ = ((window_ << 8) | c) & 0xffffffffu;
            if (isWhite(static_cast<unsigned char>(window_ >> 24)) && ((window_ >> 8) & 0xffff) == 0x4549 &&
                (isWhite(c) || isDelimiter(c))) {
                state_ = State::Normal;
            }
            return;
        case State::Normal:
            break;
        }
        if (isWhite(c) || isDelimiter(c)) {
            endToken();
            if (c == '%') state_ = State::Comment;
            else if (c == '(') state_ = State::Literal, literalDepth_ = 1;
            else if (c == '<') state_ = State::AfterLess;
            return;
        }
        if (tokenLength_ < sizeof token_) token_[tokenLength_] = static_cast<char>(c);
        ++tokenLength_;
    }

    void endToken() {
        if (tokenLength_ == 1 && token_[0] == 'q') {
            if (++depth_ > kMaxGraphicsNesting) throw Excess{"nests graphics states too deeply"};
        } else if (tokenLength_ == 1 && token_[0] == 'Q') {
            if (depth_ > 0) --depth_;
        } else if (tokenLength_ == 2 && token_[0] == 'I' && token_[1] == 'D') {
            state_ = State::Image;
            window_ = 0x20;  // the byte after "ID" counts as white space
        }
        tokenLength_ = 0;
    }

    size_t& bytes_;
    State state_ = State::Normal;
    int literalDepth_ = 0;
    int depth_ = 0;
    char token_[2] = {};
    size_t tokenLength_ = 0;
    unsigned long window_ = 0;
};

// Inflates zlib data as it comes and hands on each piece at once, so that
// everything that decodes before damaged data reaches the counter (a decoder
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
    void finish() override { getNext()->finish(); }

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

// Decodes one stream into the counter as its bytes come, so that nothing
// but the decoder's window is held, and what decodes before damaged data
// counts like any other content. Other filters than zlib's are qpdf's to
// decode.
void pipeDecoded(QPDFObjectHandle stream, NestingCounter& counter) {
    try {
        if (isPlainFlate(stream)) {
            Inflater inflater(&counter);
            stream.pipeStreamData(&inflater, 0, qpdf_dl_none, true, false);
        } else {
            stream.pipeStreamData(&counter, 0, qpdf_dl_specialized, true, false);
        }
    } catch (const std::exception&) {
        // The rest does not decode: the renderer stops there too.
    }
    counter.finish();
}

// The page's content streams, in the order they are drawn.
std::vector<QPDFObjectHandle> contentStreams(QPDFPageObjectHelper& page) {
    QPDFObjectHandle contents = page.getObjectHandle().getKey("/Contents");
    if (contents.isStream()) return {contents};
    std::vector<QPDFObjectHandle> streams;
    if (contents.isArray()) {
        for (auto& item : contents.aitems()) {
            if (item.isStream()) streams.push_back(item);
        }
    }
    return streams;
}

void scan(QPDFPageObjectHelper page, size_t& bytes) {
    {
        // One graphics-state stack runs through all the page's streams.
        NestingCounter counter(bytes);
        for (auto& stream : contentStreams(page)) pipeDecoded(stream, counter);
    }
    // The forms the page names draw with a graphics-state stack of their own.
    QPDFObjectHandle xobjects = page.getObjectHandle().getKey("/Resources").getKey("/XObject");
    if (!xobjects.isDictionary()) return;
    std::set<QPDFObjGen> seen;
    for (auto& [name, xobject] : xobjects.ditems()) {
        if (!xobject.isStream() || !xobject.getDict().getKey("/Subtype").isNameAndEquals("/Form")) continue;
        if (!seen.insert(xobject.getObjGen()).second) continue;
        NestingCounter counter(bytes);
        pipeDecoded(xobject, counter);
    }
}

}  // namespace

void checkPageContent(QPDF& pdf, int page) {
    const auto& pages = pdf.getAllPages();
    if (page < 0 || page >= static_cast<int>(pages.size())) return;
    size_t bytes = 0;
    try {
        scan(QPDFPageObjectHelper(pages[static_cast<size_t>(page)]), bytes);
    } catch (const Excess& excess) {
        throw HelperError(kTooComplexCode, "Page " + std::to_string(page + 1) + " of the PDF " + excess.what);
    } catch (const std::exception&) {
        // A page whose objects do not read is the renderer's to judge: it
        // draws what it can, as it would without this check.
    }
}

void checkAllPageContent(QPDF& pdf) {
    const int count = static_cast<int>(pdf.getAllPages().size());
    for (int page = 0; page < count; ++page) checkPageContent(pdf, page);
}

}  // namespace tressel::pdfhelper
