#include "input/token_bound.h"

#include "command_line/helper_error.h"
#include "input/input_limits.h"
#include "run/run_limits.h"

#include "foundation/refusal_lines.h"
#include "pdf/pdf_characters.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tressel::pdfhelper {

namespace {

constexpr std::string_view kEndStream = "endstream";

}  // namespace

void refuseLongToken(const std::string& name, const LongToken& token) {
    throw HelperError(kTooComplexCode, "The PDF " + name + " holds " + token.what + " longer than " +
                                           readableSize(static_cast<qint64>(maxTokenBytes())).toStdString());
}

void TokenBound::feed(const char* data, size_t size) {
    const char* end = data + size;
    while (data < end && !done_) {
        // Syntax, byte by byte (the states before StreamData); white space
        // between tokens changes nothing.
        if (state_ < State::StreamData) {
            if (state_ == State::Normal) {
                while (data < end && isPdfWhite(*data)) ++data;
                if (data == end) break;
                ++tokens_;
            }
            step(static_cast<unsigned char>(*data++));
            continue;
        }
        switch (state_) {
        case State::StreamData:
            data = skipStreamData(data, end);
            continue;
        case State::StreamDataCR:
        case State::StreamLength:
        case State::StreamEndWhite:
        case State::StreamEnd:
        case State::StreamEndAfter: {
            const char* stop = checkStreamLength(data, end);
            // The reading that takes over should the length not hold reads
            // the same bytes (no further once it met a long token: that
            // refusal stands if it takes over).
            if (fallback_ && !fallbackRefused_) {
                try {
                    fallback_->feed(data, static_cast<size_t>(stop - data));
                } catch (const LongToken& token) {
                    fallbackRefused_ = std::make_shared<LongToken>(token);
                }
            }
            data = stop;
            if (lengthHeld_) {
                lengthHeld_ = false;
                fallback_.reset();
                fallbackRefused_.reset();
            } else if (lengthWrong_) {
                lengthFailed();
            }
            continue;
        }
        default:
            step(static_cast<unsigned char>(*data++));
        }
    }
    // Reading a file from its start is the run's work: each token (a file
    // of very many short tokens takes seconds of it), the bytes besides
    // (stream data passed over) charged by the reader.
    if (reading_ == Reading::File && tokens_ > 0) {
        const std::uint64_t tokens = tokens_;
        tokens_ = 0;
        chargeWork(tokens * kWorkPerFileToken);
    }
}

void TokenBound::finish() {
    if (state_ == State::StreamEndAfter) {
        // "endstream" ends the input.
        state_ = State::Normal;
        fallback_.reset();
        fallbackRefused_.reset();
    } else if (fallback_) {
        lengthFailed();
    }
}

void TokenBound::lengthFailed() {
    const std::shared_ptr<LongToken> refused = std::move(fallbackRefused_);
    const std::shared_ptr<TokenBound> next = std::move(fallback_);
    if (refused) throw *refused;
    *this = *next;
    trustLength_ = true;
}

void TokenBound::grow(const char* what) {
    if (++length_ > bound_) throw LongToken{what};
}

// A token has ended: at the outermost level, one object's value is
// complete.
void TokenBound::ended() {
    if (reading_ == Reading::OneValue && nesting_ <= 0) valueDone_ = true;
}

void TokenBound::confirmLength() {
    directLength_ = lengthValue_;
    directNesting_ = lengthNesting_;
    lengthSeen_ = LengthSeen::None;
}

// Follows "/Length N" in a dictionary: N is its direct length unless
// "G R" follows (a reference).
void TokenBound::wordEnded(unsigned char terminator) {
    const bool whole = length_ == word_.size();
    if (lengthSeen_ != LengthSeen::None) {
        const bool integer = whole && word_.size() <= 15 &&
                             word_.find_first_not_of("0123456789") == std::string::npos;
        switch (lengthSeen_) {
        case LengthSeen::Name:
            lengthSeen_ = integer ? LengthSeen::Value : LengthSeen::None;
            if (integer) lengthValue_ = std::stoll(word_);
            return;
        case LengthSeen::Value:
            if (integer) {
                lengthSeen_ = LengthSeen::ValueThenInteger;
                return;
            }
            confirmLength();
            break;
        case LengthSeen::ValueThenInteger:
            if (word_ == "R") {
                lengthSeen_ = LengthSeen::None;
                return;
            }
            confirmLength();
            break;
        case LengthSeen::None:
            break;
        }
    }
    // Most words are none of these: a look at the first letter and the
    // length settles it.
    if (!whole) return;
    switch (word_[0]) {
    case '/':
        if (word_ == "/Length") {
            lengthSeen_ = LengthSeen::Name;
            lengthNesting_ = nesting_;
        }
        return;
    case 'o':
    case 'e':
        if (word_ == "obj" || word_ == "endobj") directLength_ = -1;
        return;
    case 's':
        if (word_ != "stream" || reading_ != Reading::File) return;
        break;
    default:
        return;
    }
    // Its data begins after the end of this line.
    const long long length = directLength_;
    const bool direct = trustLength_ && length >= 0 && directNesting_ == nesting_ + 2 &&
                        (terminator == '\n' || terminator == '\r');
    directLength_ = -1;
    state_ = State::StreamData;
    matched_ = 0;
    if (!direct) return;
    fallback_ = std::make_shared<TokenBound>(*this);
    fallback_->trustLength_ = false;
    // The tokens read so far are this reading's to charge.
    fallback_->tokens_ = 0;
    state_ = terminator == '\r' ? State::StreamDataCR : State::StreamLength;
    remaining_ = length;
}

// A token other than a word begins.
void TokenBound::otherToken() {
    if (lengthSeen_ == LengthSeen::Value || lengthSeen_ == LengthSeen::ValueThenInteger) {
        confirmLength();
    } else {
        lengthSeen_ = LengthSeen::None;
    }
}

void TokenBound::step(unsigned char c) {
    switch (state_) {
    case State::Comment:
        if (c == '\n' || c == '\r') state_ = State::Normal;
        return;
    case State::Literal:
        grow("a string");
        if (c == '\\') state_ = State::LiteralEscape;
        else if (c == '(') ++depth_;
        else if (c == ')' && --depth_ == 0) state_ = State::Normal, ended();
        return;
    case State::LiteralEscape:
        grow("a string");
        state_ = State::Literal;
        return;
    case State::AfterLess:
        state_ = State::Normal;
        if (c == '<') {  // a dictionary
            nesting_ += 2;
            return;
        }
        state_ = State::Hex;
        length_ = 0;
        [[fallthrough]];
    case State::Hex:
        if (c == '>') state_ = State::Normal, ended();
        else grow("a string");
        return;
    case State::Word:
        if (isPdfRegular(c)) {
            grow(word_[0] == '/' ? "a name" : "a number or keyword");
            if (word_.size() < kKeep) word_ += static_cast<char>(c);
            return;
        }
        state_ = State::Normal;
        if (reading_ == Reading::OneObject && (word_ == "endobj" || word_ == "stream")) {
            done_ = true;
            return;
        }
        ended();
        wordEnded(c);
        if (state_ != State::Normal) return;  // stream data begins
        break;
    default:
        break;
    }
    if (isPdfWhite(c)) return;
    if (c == '%') {
        state_ = State::Comment;
        return;
    }
    if (valueDone_ && ++tokensAfter_ > 2) {
        done_ = true;
        return;
    }
    if (c != '/' && isPdfDelimiter(c)) otherToken();
    length_ = 1;
    switch (c) {
    case '(': state_ = State::Literal, depth_ = 1, length_ = 0; return;
    case '<': state_ = State::AfterLess; return;
    case '[': nesting_ += 2; return;
    case ']': nesting_ -= 2, ended(); return;
    case '>': --nesting_, ended(); return;  // half of a dictionary's end
    case ')': case '{': case '}': ended(); return;
    default:
        state_ = State::Word;
        word_.assign(1, static_cast<char>(c));
    }
}

// Passes over stream data up to and past "endstream" (which may arrive
// split between pieces); answers where reading goes on.
const char* TokenBound::skipStreamData(const char* data, const char* end) {
    while (data < end) {
        if (matched_ > 0) {
            if (*data == kEndStream[matched_]) {
                ++data;
                if (++matched_ == kEndStream.size()) {
                    state_ = State::Normal;
                    return data;
                }
                continue;
            }
            matched_ = 0;
            continue;
        }
        const void* found = std::memchr(data, 'e', static_cast<size_t>(end - data));
        if (found == nullptr) return end;
        data = static_cast<const char*>(found) + 1;
        matched_ = 1;
    }
    return end;
}

const char* TokenBound::checkStreamLength(const char* data, const char* end) {
    while (data < end) {
        const auto c = static_cast<unsigned char>(*data);
        switch (state_) {
        case State::StreamDataCR:
            if (c == '\n') ++data;
            state_ = State::StreamLength;
            continue;
        case State::StreamLength: {
            const long long take = std::min<long long>(remaining_, end - data);
            data += take;
            remaining_ -= take;
            if (remaining_ == 0) state_ = State::StreamEndWhite;
            continue;
        }
        case State::StreamEndWhite:
            if (isPdfWhite(c)) {
                ++data;
                continue;
            }
            state_ = State::StreamEnd;
            matched_ = 0;
            continue;
        case State::StreamEnd:
            if (c != static_cast<unsigned char>(kEndStream[matched_])) {
                lengthWrong_ = true;
                return data;
            }
            ++data;
            if (++matched_ == kEndStream.size()) state_ = State::StreamEndAfter;
            continue;
        case State::StreamEndAfter:
            if (isPdfRegular(c)) {
                lengthWrong_ = true;
                return data;
            }
            state_ = State::Normal;
            lengthHeld_ = true;
            return data;
        default:
            return data;
        }
    }
    return end;
}

ObjectStreamBound::ObjectStreamBound(size_t bound, long long first, long long count)
    : Pipeline("token bound", nullptr), bound_(bound), whole_(bound, TokenBound::Reading::Syntax),
      first_(std::clamp(first, -(1LL << 50), 1LL << 50)), count_(std::max(0LL, count)) {}

void ObjectStreamBound::write(unsigned char const* data, size_t len) {
    charge(len);
    const char* bytes = reinterpret_cast<const char*>(data);
    whole_.feed(bytes, len);
    if (tableRead_) {
        feedObjects(bytes, len, position_);
    } else {
        kept_.append(bytes, len);
        readTable();
        if (tableRead_) {
            // The objects that begin in what was read so far.
            feedObjects(kept_.data(), kept_.size(), 0);
            std::string().swap(kept_);
        }
    }
    position_ += static_cast<long long>(len);
}

void ObjectStreamBound::charge(size_t bytes) {
    static constexpr std::uint64_t kWorkPerSyntaxByte = 2;
    if (WorkMeter* meter = WorkMeter::current(); meter != nullptr && !meter->tryCharge(bytes * kWorkPerSyntaxByte)) {
        throw WorkSpentInPipeline{};
    }
}

// Reads the table's integers as far as they have come, as qpdf reads them
// (a token at a time, comments passed over). Anything but an integer ends
// the table: qpdf then reads no object of the stream.
void ObjectStreamBound::readTable() {
    while (!tableRead_) {
        if (static_cast<long long>(numbers_.size() / 2) >= count_) {
            finishTable();
            return;
        }
        if (inComment_) {
            while (parsed_ < kept_.size() && kept_[parsed_] != '\r' && kept_[parsed_] != '\n') ++parsed_;
            if (parsed_ == kept_.size()) return;
            inComment_ = false;
        }
        while (parsed_ < kept_.size() && isPdfWhite(kept_[parsed_])) ++parsed_;
        if (parsed_ == kept_.size()) return;
        if (kept_[parsed_] == '%') {
            inComment_ = true;
            continue;
        }
        // A token is looked at once it has ended (a long one is the whole
        // reading's to refuse).
        size_t end = parsed_;
        while (end < kept_.size() && isPdfRegular(kept_[end])) ++end;
        if (end == kept_.size()) return;  // the token goes on in the next piece
        const std::string token = kept_.substr(parsed_, std::min<size_t>(end - parsed_, 32));
        parsed_ = end;
        const size_t sign = !token.empty() && (token[0] == '+' || token[0] == '-') ? 1 : 0;
        const bool integer = token.size() > sign && token.size() < 19 &&
                             token.find_first_not_of("0123456789", sign) == std::string::npos;
        if (!integer) {
            numbers_.clear();
            finishTable();
            return;
        }
        numbers_.push_back(std::stoll(token));
    }
}

void ObjectStreamBound::finishTable() {
    tableRead_ = true;
    for (size_t i = 1; i < numbers_.size(); i += 2) {
        // qpdf takes a negative offset too: it points before /First.
        const long long at = numbers_[i] + first_;
        if (std::abs(numbers_[i]) <= (1LL << 40) && at >= 0) offsets_.push_back(at);
    }
    std::vector<long long>().swap(numbers_);
    std::sort(offsets_.begin(), offsets_.end());
    offsets_.erase(std::unique(offsets_.begin(), offsets_.end()), offsets_.end());
}

// Hands the bytes from `at` on to every object's reading under way,
// starting the readings of the objects that begin among them.
void ObjectStreamBound::feedObjects(const char* data, size_t len, long long at) {
    size_t done = 0;
    while (done < len) {
        while (next_ < offsets_.size() && offsets_[next_] < at + static_cast<long long>(done)) ++next_;
        if (next_ < offsets_.size() && offsets_[next_] == at + static_cast<long long>(done)) {
            readings_.emplace_back(bound_, TokenBound::Reading::OneValue);
            ++next_;
        }
        size_t upTo = len;
        if (next_ < offsets_.size() && offsets_[next_] < at + static_cast<long long>(len)) {
            upTo = static_cast<size_t>(offsets_[next_] - at);
        }
        if (!readings_.empty()) {
            charge((upTo - done) * readings_.size());
            for (TokenBound& reading : readings_) reading.feed(data + done, upTo - done);
            readings_.remove_if([](const TokenBound& reading) { return reading.done(); });
        }
        done = upTo;
    }
}

}  // namespace tressel::pdfhelper
