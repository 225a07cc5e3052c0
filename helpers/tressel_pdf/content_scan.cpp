#include "content_scan.h"

#include "helper_error.h"
#include "run_limits.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <set>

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
    void finish() override { endToken(); }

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

void scan(QPDFPageObjectHelper page, size_t& bytes) {
    {
        NestingCounter counter(bytes);
        page.pipeContents(&counter);
    }
    // The forms the page names draw with a graphics-state stack of their own.
    QPDFObjectHandle xobjects = page.getObjectHandle().getKey("/Resources").getKey("/XObject");
    if (!xobjects.isDictionary()) return;
    std::set<QPDFObjGen> seen;
    for (auto& [name, xobject] : xobjects.ditems()) {
        if (!xobject.isStream() || !xobject.getDict().getKey("/Subtype").isNameAndEquals("/Form")) continue;
        if (!seen.insert(xobject.getObjGen()).second) continue;
        NestingCounter counter(bytes);
        xobject.pipeStreamData(&counter, 0, qpdf_dl_generalized, false, false);
        counter.finish();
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
        // Content that does not decode is the renderer's to judge: it draws
        // what it can, as it would without this check.
    }
}

void checkAllPageContent(QPDF& pdf) {
    const int count = static_cast<int>(pdf.getAllPages().size());
    for (int page = 0; page < count; ++page) checkPageContent(pdf, page);
}

}  // namespace tressel::pdfhelper
