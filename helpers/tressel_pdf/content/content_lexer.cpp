/*
 * Turns decoded content-stream bytes into tokens and tokens into counts of bytes, operators,
 * graphics-state nesting and names drawn. `readDrawing` runs a drawing's streams through one
 * lexer; `write` hands bytes to `step`, whose `state_` says what kind of byte comes next, while
 * `mode_` says what a finished word (`endWord`) or other token (`token`) means: content or part of
 * an inline image. Operators use the last name read, so the name must still be held when they run.
 * Limits are enforced while counting, by throwing `Excess`.
 */
#include "content/content_lexer.h"

#include "content/content_decoding.h"
#include "content/content_lexer_machine.h"

#include "pdf/pdf_characters.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tressel::pdfhelper::contentcheck {
namespace {

// A word is taken for a number when each of its kept characters passes this, so a lone "-" or
// "1.2.3" counts as one too.
bool isNumeric(unsigned char c) { return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-'; }

}  // namespace

// "/F#31" becomes "/F1": 0x31 is the character 1. A '#' without two hexadecimal digits after it
// stays as written, so "/A#4" is unchanged.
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

// The whole piece is counted against the page's bytes before any of it is read. State carries over
// between calls, so a token may be split anywhere between two pieces.
void ContentLexer::write(unsigned char const* data, size_t len) {
    addBytes(len);
    const long long operatorsBefore = operators_;
    size_t i = 0;
    while (i < len) {
        if (state_ == State::ImageBytes) {
            const size_t take = static_cast<size_t>(std::min<unsigned long long>(imageBytesLeft_, len - i));
            addImageBytes(take);
            pictureData(data + i, take);
            i += take;
            imageBytesLeft_ -= take;
            if (imageBytesLeft_ == 0) endImageData();
        } else if (state_ == State::ImageInflate) {
            // Bytes past the end of the zlib data are not taken; they go round the loop again in
            // whatever state follows. The loop relies on each call either taking bytes or leaving
            // this state.
            const size_t taken = inflateSome(data + i, len - i);
            addImageBytes(taken);
            pictureData(data + i, taken);
            i += taken;
        } else {
            // A byte of an image's data (a byte stepped again is not fed
            // twice; the first byte after ID is fed as it turns out data).
            if (mode_ == Mode::SkipToImageEnd || state_ > State::ImageStart) pictureData(data + i, 1);
            step(data[i++]);
        }
    }
    // Charged once for the piece, from the difference, rather than at each operator.
    charge(static_cast<std::uint64_t>(operators_ - operatorsBefore) * kWorkPerOperator);
}

// The open word is ended first, while its mode still holds, so an operator that is the stream's
// last bytes counts without white space after it. Only then are the state and the image dropped;
// `depth_` is left alone.
void ContentLexer::finish() {
    endWord();
    state_ = State::Normal;
    mode_ = Mode::Content;
    endInflate();
    endPicture();
}

void ContentLexer::addStringByte() {
    if (++stringBytes_ > maxToken_) throw Excess{"holds a string longer than " + limitText()};
}

void ContentLexer::addImageBytes(size_t count) {
    imageBytes_ += count;
    if (imageBytes_ > maxToken_) tooLargeImage();
}

void ContentLexer::addBytes(size_t count) {
    charge(count * kWorkPerContentByte);
    tally_.bytes += count;
    if (tally_.bytes > kMaxPageContentBytes) throw Excess{"holds more content than the helper reads"};
}

void ContentLexer::step(unsigned char c) {
    // Relies on the order of `State`: the image states come last, from `ImageStart` on.
    // `ImageBytes` and `ImageInflate` are left out because `write` counts their bytes in bulk, and
    // the first data byte, stepped again from `ImageStart`, was counted there.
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
        else if (c == ')' && --literalDepth_ == 0) state_ = State::Normal, shown(stringBytes_ - 1), token(Token::String);
        return;
    case State::LiteralEscape:
        addStringByte();
        state_ = State::Literal;
        return;
    case State::Hex:
        addStringByte();
        // Two digits make one byte. The first digit was used up in `AfterLess` and not counted,
        // but the closing '>' is: "<4142>" counts 4 and shows 2.
        if (c == '>') state_ = State::Normal, shown(stringBytes_ / 2), token(Token::String);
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
        // A lone '>' is a token by itself, and the byte after it has yet to be read as content.
        token(Token::Other);
        step(c);
        return;
    case State::ImageStart:
        beginImageData();
        if (!isPdfWhite(c)) {  // one white-space byte after ID is not data
            pictureData(&c, 1);
            step(c);
        }
        return;
    case State::ImageHex:
        if (c == '>') endImageData();
        return;
    case State::ImageA85:
        // The data ends at "~>", at a '~' alone, or at a byte the encoding does not have. A byte
        // that is not part of the end mark is stepped again, as it already belongs to what
        // follows.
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
        // A length byte below 128 announces that many bytes plus one, so 4 is followed by 5 bytes
        // to copy; above 128 a single byte to repeat follows; 128 itself ends the data.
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
    // Reached only by a byte that `step` passes on to itself, since `write` takes the bytes of
    // this state in bulk.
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
        // The slash is kept as the word's first character, which is how `endWord` tells a name
        // from a keyword. As the word before has just ended, "/A/B" gives two names.
        case '/': word_ = "/", wordLength_ = 1; break;
        default:
            if (!isPdfWhite(c)) token(Token::Other);
        }
        return;
    }
    // Only the first `kMaxWord` characters are kept, while `wordLength_` goes on counting, so a
    // long word costs little memory and still meets the token bound.
    if (word_.size() < kMaxWord) word_ += static_cast<char>(c);
    if (++wordLength_ > maxToken_) {
        throw Excess{std::string(word_[0] == '/' ? "holds a name" : "holds a number or keyword") +
                     " longer than " + limitText()};
    }
}

void ContentLexer::endWord() {
    if (wordLength_ == 0) return;
    const bool name = word_[0] == '/';
    const bool number = !name && std::all_of(word_.begin(), word_.end(), [](char c) {
        return isNumeric(static_cast<unsigned char>(c));
    });
    const bool truncated = wordLength_ > word_.size();
    // The word is taken out and its fields reset before it is acted on, so the next word starts
    // empty whichever way the switch returns.
    std::string word = std::move(word_);
    word_.clear();
    wordLength_ = 0;
    if (truncated && !name) word = "?";  // no keyword the check knows
    switch (mode_) {
    case Mode::Content:
        if (name) lastName_ = std::move(word);
        else if (number) this->number(word);
        else contentOperator(word);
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
        // A keyword inside the dictionary counts as an operator as well as being part of the
        // value.
        if (!name && !number) countOperator(word);
        imageValue(word, name);
        return;
    case Mode::ImageKeyElement:
        if (!name && !number) countOperator(word);
        return;
    case Mode::SkipToImageEnd:
        // The skipped bytes are still split into tokens, so only a word of its own ends the image:
        // "EI" inside a string, a comment or a longer word does not.
        if (word == "EI") mode_ = Mode::Content, endPicture();
        return;
    }
}

// Arrays and dictionaries share `Open` and `Close`, so one depth serves both. For "/F [/A /B]" the
// '[' raises it to 1 and the ']' returns it to 0, which ends the value and makes the next word a
// key. A string at depth 0 is a whole value.
void ContentLexer::token(Token kind) {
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

// `operators_` counts this drawing alone, while `tally_` runs on across the page and carries the
// limit. A `Q` without its `q` leaves the depth at 0, so it cannot make room for deeper nesting
// later.
void ContentLexer::countOperator(const std::string& word) {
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

void ContentLexer::contentOperator(const std::string& word) {
    countOperator(word);
    if (word == "Do") use(Use::XObject);
    else if (word == "Tf") use(Use::Font);
    else if (word == "scn" || word == "SCN") use(Use::Pattern);
    else if (word == "gs") use(Use::ExtGState);
    else if (word == "sh") use(Use::Shading);
    paintingOperator(word);
    if (word == "BI") beginImageDictionary();
    // Cleared last, after everything that may read it, so that a name serves one operator only: in
    // "/P1 scn 0.5 scn" the second `scn` finds no name and counts no pattern.
    lastName_.clear();
}

// Names are keyed decoded, so "/F#31" and "/F1" share one count. Once there are more than
// `kMaxNames` different ones the list is dropped for good, and `tooManyNames_` tells the caller
// that an empty list does not mean nothing is drawn.
void ContentLexer::use(Use kind) {
    if (lastName_.empty() || tooManyNames_) return;
    long long& times = uses_[{kind, decodedName(lastName_)}];
    times = std::min(times + 1, kMaxPageOperators + 1);
    if (uses_.size() > kMaxNames) {
        tooManyNames_ = true;
        uses_.clear();
    }
}

Scanned readDrawing(const std::vector<QPDFObjectHandle>& streams, QPDFObjectHandle resources, double extent,
                    PageTally& tally, bool countPictures) {
    // The tally may already hold other drawings of the page, so this one's bytes are the
    // difference: 1000 before and 1500 after give 500. The lexer's own counts start at 0.
    const size_t bytesBefore = tally.bytes;
    ContentLexer lexer(tally, std::move(resources), extent, countPictures);
    // One lexer reads all the streams, so nesting carries from one to the next, while
    // `pipeDecoded` finishes it after each and a token never spans two. An `Excess` leaves from
    // here with the tally already raised.
    for (const auto& stream : streams) pipeDecoded(stream, lexer);
    Scanned read;
    read.bytes = tally.bytes - bytesBefore;
    read.operators = lexer.operators();
    read.painting = lexer.painting();
    read.pictureBytes = lexer.pictureBytes();
    read.scales = lexer.takeScales();
    read.tooManyNames = lexer.tooManyNames();
    read.uses = lexer.takeUses();
    return read;
}

}  // namespace tressel::pdfhelper::contentcheck
