#include "pdf_files.h"

#include "helper_error.h"
#include "output_file.h"
#include "run_limits.h"

#include "foundation/bounded_json.h"
#include "foundation/refusal_lines.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/InputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <fcntl.h>
#include <unistd.h>

namespace tressel::pdfhelper {

std::string nativePath(const QString& path) { return QFile::encodeName(path).toStdString(); }

namespace {

constexpr size_t kReadPiece = 1u << 20;

[[noreturn]] void refuseTooLarge(const std::string& code, const std::string& what, qint64 maxBytes) {
    throw HelperError(code, "The " + what + " is larger than " + readableSize(maxBytes).toStdString());
}

// A token over the bound, found in object syntax (not a std::exception: qpdf
// takes those, thrown from a pipeline, for damaged stream data).
struct LongToken {
    std::string what;  // "a string", "a name", ...
};

// Reads PDF object syntax as it comes, a piece at a time and holding none of
// it, and stops at a token longer than the bound: a literal or hexadecimal
// string, a name, a number or keyword. Linear: each byte is looked at once.
class TokenBound {
public:
    enum class Reading {
        // A file from its start: stream data, from the keyword "stream" to
        // "endstream", is passed over (streams are read in pieces, never as
        // one token).
        File,
        // One object of a file: reading ends at its "endobj" or "stream".
        OneObject,
        // One object of an object stream: reading ends once its value is
        // complete and the two tokens after it (qpdf looks ahead for a
        // reference's "0 R") are read.
        OneValue,
        // What qpdf's tokenizer reads: every byte is syntax.
        Syntax,
    };

    explicit TokenBound(size_t bound, Reading reading = Reading::File) : bound_(bound), reading_(reading) {}

    bool done() const { return done_; }

    void feed(const char* data, size_t size) {
        const char* end = data + size;
        while (data < end && !done_) {
            if (state_ == State::StreamData) {
                data = skipStreamData(data, end);
                continue;
            }
            step(static_cast<unsigned char>(*data++));
        }
    }

private:
    enum class State { Normal, Comment, Literal, LiteralEscape, AfterLess, Hex, Word, StreamData };

    static bool isWhite(unsigned char c) {
        return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
    }
    static bool isDelimiter(unsigned char c) {
        return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
               c == '/' || c == '%';
    }

    void grow(const char* what) {
        if (++length_ > bound_) throw LongToken{what};
    }

    // A token has ended: at the outermost level, one object's value is
    // complete.
    void ended() {
        if (reading_ == Reading::OneValue && nesting_ <= 0) valueDone_ = true;
    }

    void step(unsigned char c) {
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
            if (!isWhite(c) && !isDelimiter(c)) {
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
            if (word_ == "stream" && reading_ == Reading::File) {
                // Its data begins after the end of this line.
                state_ = State::StreamData;
                matched_ = 0;
                return;
            }
            break;
        case State::Normal:
        case State::StreamData:
            break;
        }
        if (isWhite(c)) return;
        if (c == '%') {
            state_ = State::Comment;
            return;
        }
        if (valueDone_ && ++tokensAfter_ > 2) {
            done_ = true;
            return;
        }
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
    const char* skipStreamData(const char* data, const char* end) {
        static constexpr std::string_view kEnd = "endstream";
        while (data < end) {
            if (matched_ > 0) {
                if (*data == kEnd[matched_]) {
                    ++data;
                    if (++matched_ == kEnd.size()) {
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

    static constexpr size_t kKeep = 16;
    const size_t bound_;
    const Reading reading_;
    bool done_ = false;
    long long nesting_ = 0;  // two for each open array or dictionary
    bool valueDone_ = false;
    int tokensAfter_ = 0;
    State state_ = State::Normal;
    size_t length_ = 0;
    int depth_ = 0;
    std::string word_;
    size_t matched_ = 0;
};

[[noreturn]] void refuseLongToken(const std::string& name, const LongToken& token) {
    throw HelperError(kTooComplexCode, "The PDF " + name + " holds " + token.what + " longer than " +
                                           readableSize(static_cast<qint64>(maxTokenBytes())).toStdString());
}

// The run's work meter spent inside a pipeline.
struct WorkSpentInPipeline {};

// Object streams hold objects that qpdf parses only when they are first
// reached, each from where the stream's own table puts it (pairs of object
// number and offset at its start, the offsets counted from /First). Their
// syntax is read through the same bound as it decodes, before anything
// reaches them: the whole of it from its start, and each object again from
// its offset to the end of its value (an offset may fall inside another
// object's comment or string, where a reader from the start sees short
// tokens). The readings of the objects run side by side, so the stream is
// decoded once and never held.
class ObjectStreamBound : public Pipeline {
public:
    ObjectStreamBound(long long first, long long count)
        : Pipeline("token bound", nullptr), whole_(maxTokenBytes(), TokenBound::Reading::Syntax),
          first_(std::clamp(first, -(1LL << 50), 1LL << 50)),
          count_(std::max(0LL, count)) {}

    void write(unsigned char const* data, size_t len) override {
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
        position_ += len;
    }
    void finish() override {}

private:
    static constexpr std::uint64_t kWorkPerSyntaxByte = 2;

    void charge(size_t bytes) {
        if (WorkMeter* meter = WorkMeter::current(); meter != nullptr && !meter->tryCharge(bytes * kWorkPerSyntaxByte)) {
            throw WorkSpentInPipeline{};
        }
    }

    static bool isWhite(char c) {
        return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
    }

    // Reads the table's integers as far as they have come, as qpdf reads
    // them (a token at a time, comments passed over). Anything but an
    // integer ends the table: qpdf then reads no object of the stream.
    void readTable() {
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
            while (parsed_ < kept_.size() && isWhite(kept_[parsed_])) ++parsed_;
            if (parsed_ == kept_.size()) return;
            if (kept_[parsed_] == '%') {
                inComment_ = true;
                continue;
            }
            // A token is looked at once it has ended (a long one is the
            // whole reading's to refuse).
            size_t end = parsed_;
            while (end < kept_.size() && !isWhite(kept_[end]) && std::strchr("()<>[]{}/%", kept_[end]) == nullptr) ++end;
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

    void finishTable() {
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
    void feedObjects(const char* data, size_t len, long long at) {
        size_t done = 0;
        while (done < len) {
            while (next_ < offsets_.size() && offsets_[next_] < at + static_cast<long long>(done)) ++next_;
            if (next_ < offsets_.size() && offsets_[next_] == at + static_cast<long long>(done)) {
                readings_.emplace_back(maxTokenBytes(), TokenBound::Reading::OneValue);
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

    TokenBound whole_;
    const long long first_;
    const long long count_;
    long long position_ = 0;
    bool tableRead_ = false;
    std::string kept_;  // the stream from its start, until the table is read
    size_t parsed_ = 0;
    bool inComment_ = false;
    std::vector<long long> numbers_;
    std::vector<long long> offsets_;
    size_t next_ = 0;
    std::list<TokenBound> readings_;
};

// What qpdf reads of a PDF, watched as it reads it. qpdf's tokenizer reads
// through the source's own small buffer (InputSource::fastRead): when it
// has used up that buffer within one token it moves to the buffer's end
// and fills it again from there, and it moves elsewhere (to the end of its
// token, or to another place) in any other case. So a run of such refills,
// one right after another, is syntax qpdf read on end to end: it goes
// through the bound from where qpdf began to read it, and a token over the
// bound is refused once qpdf has read no more than the bound of it,
// whatever route led qpdf there (a cross-reference table or trailer in
// stream data, a /Prev or /XRefStm, a stream's /Length that ends inside
// its data, the scan of a damaged file for objects and trailers). A read
// into any other buffer (stream data, a search for a keyword) is not
// syntax. Once refused, every read is refused again.
class TokenWatchingSource : public InputSource {
public:
    explicit TokenWatchingSource(std::shared_ptr<InputSource> inner) : inner_(std::move(inner)) {}

    // qpdf asks for the next line at every line of a damaged file it scans
    // for objects and trailers, and reads a token or two there: a step of
    // the run's work each.
    qpdf_offset_t findAndSkipNextEOL() override {
        if (refused_) throw *refused_;
        if (WorkMeter* meter = WorkMeter::current(); meter != nullptr && !meter->tryCharge(kWorkPerLine)) {
            try {
                meter->refuse();
            } catch (const WorkLimitExceeded& spent) {
                refused_ = ReadRefused{spent.what()};
            }
            throw *refused_;
        }
        const qpdf_offset_t result = inner_->findAndSkipNextEOL();
        moved();
        return result;
    }
    const std::string& getName() const override { return inner_->getName(); }
    qpdf_offset_t tell() override { return inner_->tell(); }
    void seek(qpdf_offset_t offset, int whence) override {
        inner_->seek(offset, whence);
        // Perhaps the refill of a token that goes on (decided at the next
        // read), else the end of a token or a move elsewhere.
        if (whence == SEEK_SET && offset == filledEnd_) {
            refillNext_ = true;
            return;
        }
        moved();
    }
    void rewind() override {
        inner_->rewind();
        moved();
    }
    void unreadCh(char ch) override {
        inner_->unreadCh(ch);
        moved();
    }
    size_t read(char* buffer, size_t length) override {
        if (refused_) throw *refused_;
        const qpdf_offset_t at = inner_->tell();
        const bool refill = refillNext_ && at == filledEnd_;
        const size_t got = inner_->read(buffer, length);
        setLastOffset(inner_->getLastOffset());
        const auto self = reinterpret_cast<std::uintptr_t>(this);
        const auto into = reinterpret_cast<std::uintptr_t>(buffer);
        if (into < self || into >= self + sizeof(*this)) {
            moved();
            return got;
        }
        if (refill) {
            // qpdf read the last buffer to its end in one token: from where
            // it began (the start of that buffer, or inside it) to here.
            if (!syntax_) syntax_.emplace(maxTokenBytes(), TokenBound::Reading::Syntax);
            const qpdf_offset_t from = std::clamp(begin_, filledAt_, filledEnd_);
            try {
                syntax_->feed(filled_.data() + (from - filledAt_), static_cast<size_t>(filledEnd_ - from));
            } catch (const LongToken& token) {
                refused_ = ReadRefused{"The PDF " + inner_->getName() + " holds " + token.what + " longer than " +
                                        readableSize(static_cast<qint64>(maxTokenBytes())).toStdString()};
                throw *refused_;
            }
        } else {
            syntax_.reset();
            begin_ = at;
        }
        refillNext_ = false;
        filledAt_ = at;
        filledEnd_ = at + static_cast<qpdf_offset_t>(got);
        filled_.assign(buffer, buffer + got);
        return got;
    }

    // For a refusal that a reader in between took for damage.
    void refuseIfRefused() const {
        if (refused_) throw *refused_;
    }

private:
    // qpdf moved, or read, elsewhere than its tokenizer's buffer: what it
    // reads next through that buffer begins here.
    void moved() {
        syntax_.reset();
        refillNext_ = false;
        begin_ = inner_->tell();
    }

    // A line of the scan: about 0.15 µs of qpdf's work here.
    static constexpr std::uint64_t kWorkPerLine = 150;

    std::shared_ptr<InputSource> inner_;
    std::vector<char> filled_;  // the last buffer filled for the tokenizer
    qpdf_offset_t filledAt_ = 0;
    qpdf_offset_t filledEnd_ = -1;
    qpdf_offset_t begin_ = 0;  // where the tokenizer began to read
    bool refillNext_ = false;
    std::optional<TokenBound> syntax_;
    std::optional<ReadRefused> refused_;
};

// The objects qpdf parses from the file, each where the cross-reference
// table says it stands: read again from there through the bound, as far as
// the end of that object. (An offset may fall where the first read saw
// stream data, or the inside of another token.) Each offset once.
void checkObjectsWhereTheyStand(QPDF& pdf, InputSource& source, const std::string& name) {
    std::vector<qpdf_offset_t> offsets;
    for (const auto& [id, entry] : pdf.getXRefTable()) {
        if (entry.getType() == 1) offsets.push_back(entry.getOffset());
    }
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    std::vector<char> piece(64u << 10);
    for (const qpdf_offset_t offset : offsets) {
        chargeWork(kWorkPerObject / 16);
        if (offset < 0) continue;
        TokenBound bound(maxTokenBytes(), TokenBound::Reading::OneObject);
        try {
            source.seek(offset, SEEK_SET);
            // Most objects are short: the first read takes little.
            size_t want = 512;
            while (!bound.done()) {
                const size_t got = source.read(piece.data(), want);
                if (got == 0) break;
                chargeWork(got);
                bound.feed(piece.data(), got);
                want = piece.size();
            }
        } catch (const LongToken& token) {
            refuseLongToken(name, token);
        } catch (const std::exception&) {
            // What does not read is qpdf's to refuse when it is reached.
        }
    }
}

void checkObjectStreams(QPDF& pdf, const std::string& name) {
    std::set<int> streams;
    for (const auto& [id, entry] : pdf.getXRefTable()) {
        if (entry.getType() == 2) streams.insert(entry.getObjStreamNumber());
    }
    for (int number : streams) {
        chargeWork(kWorkPerObject);
        try {
            QPDFObjectHandle stream = pdf.getObjectByID(number, 0);
            if (!stream.isStream()) continue;
            QPDFObjectHandle dictionary = stream.getDict();
            QPDFObjectHandle first = dictionary.getKey("/First");
            QPDFObjectHandle count = dictionary.getKey("/N");
            ObjectStreamBound bound(first.isInteger() ? first.getIntValue() : 0,
                                    count.isInteger() ? count.getIntValue() : 0);
            stream.pipeStreamData(&bound, 0, qpdf_dl_specialized, true, false);
        } catch (const LongToken& token) {
            refuseLongToken(name, token);
        } catch (const WorkSpentInPipeline&) {
            WorkMeter::current()->refuse();
        } catch (const std::exception&) {
            // One that does not read is qpdf's to refuse when it is reached.
        }
    }
}

}  // namespace

size_t maxTokenBytes() {
    static const size_t bound = [] {
        bool ok = false;
        const qint64 lower = qEnvironmentVariable("TRESSEL_PDF_TOKEN_LIMIT_BYTES").toLongLong(&ok);
        return static_cast<size_t>(ok && lower > 0 ? std::min(lower, kMaxTokenBytes) : kMaxTokenBytes);
    }();
    return bound;
}

QByteArray readWholeFile(const QString& path, const std::string& what, qint64 maxBytes,
                         const std::string& tooLargeCode) {
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) {
        throw HelperError("INPUT_NOT_FOUND", "The " + what + " does not exist: " + path.toStdString());
    }
    // Plain reads of whole pieces: some /proc files refuse the reads a
    // buffered reader makes.
    const int file = ::open(nativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        throw HelperError("READ_FAILED", "Could not read the " + what + ": " + std::strerror(errno));
    }
    // Read in whole pieces until past the cap: the size on disk may be wrong
    // (a /proc file says 0) or grow while it is read. (Some /proc files
    // refuse reads of odd sizes, so the last piece is not cut to one byte.)
    QByteArray bytes;
    for (;;) {
        if (bytes.size() > maxBytes) {
            ::close(file);
            refuseTooLarge(tooLargeCode, what, maxBytes);
        }
        const qint64 want = kReadPiece;
        const qsizetype before = bytes.size();
        bytes.resize(before + want);
        ssize_t got = 0;
        do {
            got = ::read(file, bytes.data() + before, static_cast<size_t>(want));
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            const std::string reason = std::strerror(errno);
            ::close(file);
            throw HelperError("READ_FAILED", "Could not read the " + what + ": " + reason);
        }
        bytes.resize(before + got);
        if (got == 0) break;
        try {
            chargeWork(static_cast<std::uint64_t>(got) / kBytesPerWork + 1);
        } catch (...) {
            ::close(file);
            throw;
        }
    }
    ::close(file);
    if (bytes.size() > maxBytes) refuseTooLarge(tooLargeCode, what, maxBytes);
    bytes.squeeze();
    return bytes;
}

void writeWholeFile(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throw HelperError("WRITE_FAILED", "Could not write " + path.toStdString() + ": " +
                                              file.errorString().toStdString());
    }
}

namespace {

// What qpdf reads of a PDF opened by path: the first `size` bytes of the
// open file, those that the bounded first read counted, however the file
// changes (or whatever it claims) afterwards. Reads go through a block of
// its own, so that qpdf's many small reads and seeks (a cross-reference
// table is read an entry at a time) cost no system call each.
class BoundedFileSource : public InputSource {
public:
    BoundedFileSource(std::string name, std::FILE* file, qpdf_offset_t size)
        : name_(std::move(name)), file_(file), size_(size), block_(kBlock) {}
    ~BoundedFileSource() override { std::fclose(file_); }
    BoundedFileSource(const BoundedFileSource&) = delete;
    BoundedFileSource& operator=(const BoundedFileSource&) = delete;

    // As qpdf's own file source: the offset of the next end of line, the
    // position moved past it and any that follow. Looked for in the block
    // itself, a byte at a time, so that the scan of a damaged file (which
    // asks this at every line) stays linear however short its lines are.
    qpdf_offset_t findAndSkipNextEOL() override {
        const auto isEnd = [](char c) { return c == '\r' || c == '\n'; };
        for (;;) {
            if (position_ >= size_) return tell();
            if (position_ < blockStart_ || position_ >= blockStart_ + blockLength_) {
                load();
                if (position_ >= blockStart_ + blockLength_) return tell();  // the file was cut short
            }
            const char* begin = block_.data() + (position_ - blockStart_);
            const char* end = block_.data() + blockLength_;
            const char* found = std::find_if(begin, end, isEnd);
            position_ += found - begin;
            if (found != end) break;
        }
        const qpdf_offset_t result = position_++;
        while (position_ < size_) {
            if (position_ < blockStart_ || position_ >= blockStart_ + blockLength_) {
                load();
                if (position_ >= blockStart_ + blockLength_) break;
            }
            if (!isEnd(block_[static_cast<size_t>(position_ - blockStart_)])) break;
            ++position_;
        }
        return result;
    }
    const std::string& getName() const override { return name_; }
    qpdf_offset_t tell() override { return position_; }
    void seek(qpdf_offset_t offset, int whence) override {
        const qpdf_offset_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position_ : size_;
        if (offset < -base) throw std::runtime_error(name_ + ": seek before the start of the file");
        position_ = base + offset;
    }
    void rewind() override { position_ = 0; }
    size_t read(char* buffer, size_t length) override {
        setLastOffset(position_);
        size_t done = 0;
        while (done < length && position_ < size_) {
            if (position_ < blockStart_ || position_ >= blockStart_ + blockLength_) load();
            const size_t take = static_cast<size_t>(
                std::min<qpdf_offset_t>(static_cast<qpdf_offset_t>(length - done), blockStart_ + blockLength_ - position_));
            std::memcpy(buffer + done, block_.data() + (position_ - blockStart_), take);
            done += take;
            position_ += static_cast<qpdf_offset_t>(take);
        }
        return done;
    }
    void unreadCh(char) override {
        if (position_ > 0) --position_;
    }

private:
    static constexpr size_t kBlock = 64u << 10;

    void load() {
        blockStart_ = position_ - position_ % static_cast<qpdf_offset_t>(kBlock);
        const size_t want = static_cast<size_t>(std::min<qpdf_offset_t>(kBlock, size_ - blockStart_));
        size_t got = 0;
        while (got < want) {
            const ssize_t n = ::pread(::fileno(file_), block_.data() + got, want - got, blockStart_ + got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        // A file cut short since it was counted ends here.
        if (got < want) size_ = blockStart_ + static_cast<qpdf_offset_t>(got);
        blockLength_ = static_cast<qpdf_offset_t>(got);
        if (got == 0 && position_ < size_) throw std::runtime_error(name_ + ": could not read the file");
    }

    std::string name_;
    std::FILE* file_;
    qpdf_offset_t size_;
    std::vector<char> block_;
    qpdf_offset_t blockStart_ = 0;
    qpdf_offset_t blockLength_ = 0;
    qpdf_offset_t position_ = 0;
};

// Opens the PDF at `path` for qpdf after reading it through once, in pieces,
// up to the cap and one byte more.
std::shared_ptr<InputSource> boundedSource(const QString& path) {
    const std::string name = path.toStdString();
    std::FILE* file = std::fopen(nativePath(path).c_str(), "rb");
    if (file == nullptr) {
        throw HelperError("READ_FAILED", "Could not read the PDF " + name + ": " + std::strerror(errno));
    }
    std::vector<char> piece(kReadPiece);
    qpdf_offset_t size = 0;
    // The first read also reads the file's object syntax for tokens over
    // the bound, before qpdf parses any of it.
    TokenBound tokens(maxTokenBytes());
    for (;;) {
        const size_t want = static_cast<size_t>(std::min<qpdf_offset_t>(kMaxPdfBytes + 1 - size, kReadPiece));
        const size_t got = want == 0 ? 0 : std::fread(piece.data(), 1, want, file);
        size += static_cast<qpdf_offset_t>(got);
        if (size > kMaxPdfBytes) {
            std::fclose(file);
            refuseTooLarge(kTooComplexCode, "PDF " + name, kMaxPdfBytes);
        }
        try {
            tokens.feed(piece.data(), got);
        } catch (const LongToken& token) {
            std::fclose(file);
            refuseLongToken(name, token);
        }
        if (got < want || want == 0) {
            if (std::ferror(file)) {
                std::fclose(file);
                throw HelperError("READ_FAILED", "Could not read the PDF " + name);
            }
            break;
        }
        try {
            chargeWork(got / kBytesPerWork);
        } catch (...) {
            std::fclose(file);
            throw;
        }
    }
    std::clearerr(file);
    return std::make_shared<BoundedFileSource>(name, file, size);
}

[[noreturn]] void refuseUnreadable(const QPDFExc& error, const std::string& name) {
    if (error.getErrorCode() == qpdf_e_password) {
        throw HelperError("PDF_ENCRYPTED", "The PDF is password protected: " + name);
    }
    throw HelperError("INVALID_PDF", "Could not read the PDF " + name + ": " + error.what());
}

// Walks the page tree without recursion before qpdf (whose own walk
// recurses) or the renderer see it: a node met twice (a loop, or a node
// shared by two parents) is refused, and so is a tree deeper, with more
// nodes or with more pages than the helper handles. Answers the tree's
// nodes and pages.
std::set<QPDFObjGen> checkPageTree(QPDF& pdf, const std::string& name) {
    std::set<QPDFObjGen> nodes;
    QPDFObjectHandle pages = pdf.getRoot().getKey("/Pages");
    if (!pages.isDictionary()) return nodes;
    std::vector<std::pair<QPDFObjectHandle, int>> pending{{pages, 1}};
    long long pageCount = 0;
    long long nodeCount = 0;
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        if (node.isIndirect() && !nodes.insert(node.getObjGen()).second) {
            throw HelperError("INVALID_PDF", "Could not read the PDF " + name +
                                                 ": its page tree holds a loop or a node twice");
        }
        if (depth > kMaxPageTreeDepth) {
            throw HelperError(kTooComplexCode, "The page tree of the PDF " + name + " is nested more than " +
                                                   std::to_string(kMaxPageTreeDepth) + " levels deep");
        }
        QPDFObjectHandle kids = node.getKey("/Kids");
        if (!kids.isArray()) continue;
        for (auto& kid : kids.aitems()) {
            chargeWork(kWorkPerObject);
            if (!kid.isDictionary()) continue;
            if (kid.hasKey("/Kids") || kid.getKey("/Type").isNameAndEquals("/Pages")) {
                if (++nodeCount > kMaxPageTreeNodes) {
                    throw HelperError(kTooComplexCode, "The page tree of the PDF " + name + " has more than " +
                                                           readableCount(kMaxPageTreeNodes, "nodes").toStdString());
                }
                pending.emplace_back(kid, depth + 1);
            } else if (++pageCount > kMaxPages) {
                throw HelperError(kTooComplexCode, "The PDF " + name + " has more than " +
                                                       std::to_string(kMaxPages) + " pages");
            } else if (kid.isIndirect()) {
                nodes.insert(kid.getObjGen());
            }
        }
    }
    return nodes;
}

// Measures, without recursion, how deep the objects that each page reaches
// nest (and those of the interactive form, which the renderer reads with
// the annotations), before qpdf copies a page or the renderer draws it:
// both recurse on that depth. Pages and page-tree nodes are not crossed
// (qpdf's copy stops there too); a reference back to an object still open
// on the walk counts nothing more. Each object is measured once, its height
// kept for every other way that reaches it, so the walk is linear.
void checkObjectDepth(QPDF& pdf, const std::string& name, const std::set<QPDFObjGen>& pageNodes) {
    const auto keyOf = [](QPDFObjGen id) {
        return (static_cast<unsigned long long>(static_cast<unsigned>(id.getObj())) << 20) ^
               static_cast<unsigned long long>(static_cast<unsigned>(id.getGen()));
    };
    std::unordered_map<unsigned long long, int> heights;  // levels from an object down, itself included
    std::set<unsigned long long> open;
    struct Frame {
        QPDFObjectHandle object;
        std::vector<QPDFObjectHandle> children;
        size_t next = 0;
        int height = 0;  // of the deepest child so far
    };
    const auto refuse = [&] {
        throw HelperError(kTooComplexCode, "The PDF " + name + " nests its objects more than " +
                                               std::to_string(kMaxObjectDepth) + " levels deep");
    };
    // An object that does not read counts as nothing (the renderer draws
    // what it can read).
    const auto isContainer = [](QPDFObjectHandle object) {
        try {
            return object.isDictionary() || object.isArray() || object.isStream();
        } catch (const std::exception&) {
            return false;
        }
    };
    const auto childrenOf = [](QPDFObjectHandle object) {
        std::vector<QPDFObjectHandle> children;
        try {
            if (object.isArray()) {
                children = object.getArrayAsVector();
            } else {
                QPDFObjectHandle dictionary = object.isStream() ? object.getDict() : object;
                for (auto& [key, value] : dictionary.ditems()) children.push_back(value);
            }
        } catch (const std::exception&) {
            children.clear();
        }
        return children;
    };
    const auto measure = [&](QPDFObjectHandle root) {
        if (!isContainer(root)) return;
        if (root.isIndirect() && heights.count(keyOf(root.getObjGen()))) return;
        std::vector<Frame> stack;
        const auto push = [&](QPDFObjectHandle object) {
            if (stack.size() >= static_cast<size_t>(kMaxObjectDepth)) refuse();
            chargeWork(kWorkPerObject);
            if (object.isIndirect()) open.insert(keyOf(object.getObjGen()));
            stack.push_back({object, childrenOf(object), 0, 0});
        };
        push(root);
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next < frame.children.size()) {
                QPDFObjectHandle child = frame.children[frame.next++];
                if (!isContainer(child)) continue;
                if (child.isIndirect()) {
                    const QPDFObjGen id = child.getObjGen();
                    if (pageNodes.count(id)) continue;
                    const unsigned long long key = keyOf(id);
                    if (const auto known = heights.find(key); known != heights.end()) {
                        if (stack.size() + static_cast<size_t>(known->second) > static_cast<size_t>(kMaxObjectDepth)) {
                            refuse();
                        }
                        frame.height = std::max(frame.height, known->second);
                        continue;
                    }
                    if (open.count(key)) continue;
                }
                push(child);
                continue;
            }
            const int height = frame.height + 1;
            if (frame.object.isIndirect()) {
                const unsigned long long key = keyOf(frame.object.getObjGen());
                heights[key] = height;
                open.erase(key);
            }
            stack.pop_back();
            if (!stack.empty()) stack.back().height = std::max(stack.back().height, height);
        }
    };
    for (QPDFObjectHandle page : pdf.getAllPages()) {
        chargeWork(kWorkPerObject);
        // The page itself is crossed; its parent is the page tree.
        std::vector<QPDFObjectHandle> keys;
        for (auto& [key, value] : page.ditems()) {
            if (key != "/Parent") keys.push_back(value);
        }
        for (auto& value : keys) {
            if (!isContainer(value)) continue;
            if (value.isIndirect() && pageNodes.count(value.getObjGen())) continue;
            measure(value);
            if (value.isIndirect() && heights[keyOf(value.getObjGen())] + 1 > kMaxObjectDepth) refuse();
        }
    }
    measure(pdf.getRoot().getKey("/AcroForm"));
}

// What every opened PDF must pass: a catalog, and a page tree that the
// helper's other passes can walk.
void checkOpened(QPDF& pdf, const std::string& name) {
    try {
        pdf.getRoot();
        const std::set<QPDFObjGen> pageNodes = checkPageTree(pdf, name);
        pdf.getAllPages();
        checkObjectDepth(pdf, name, pageNodes);
    } catch (const HelperError&) {
        throw;
    } catch (const WorkLimitExceeded&) {
        throw;
    } catch (const QPDFExc& error) {
        refuseUnreadable(error, name);
    } catch (const std::exception& error) {
        throw HelperError("INVALID_PDF", "Could not read the PDF " + name + ": " + error.what());
    }
}

}  // namespace

std::unique_ptr<QPDF> openPdf(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) {
        throw HelperError("INPUT_NOT_FOUND", "The PDF does not exist: " + path.toStdString());
    }
    std::shared_ptr<InputSource> file = boundedSource(path);
    auto source = std::make_shared<TokenWatchingSource>(file);
    auto pdf = std::make_unique<QPDF>();
    pdf->setSuppressWarnings(true);
    try {
        try {
            pdf->processInputSource(source);
        } catch (const QPDFExc& error) {
            refuseUnreadable(error, path.toStdString());
        } catch (const std::exception& error) {
            throw HelperError("INVALID_PDF", "Could not read the PDF " + path.toStdString() + ": " + error.what());
        }
        checkObjectsWhereTheyStand(*pdf, *file, path.toStdString());
        checkObjectStreams(*pdf, path.toStdString());
        checkOpened(*pdf, path.toStdString());
        source->refuseIfRefused();
    } catch (const ReadRefused& refused) {
        throw HelperError(kTooComplexCode, refused.message);
    }
    return pdf;
}

std::unique_ptr<QPDF> openPdfFromMemory(const QByteArray& bytes, const std::string& description) {
    try {
        TokenBound(maxTokenBytes()).feed(bytes.constData(), static_cast<size_t>(bytes.size()));
    } catch (const LongToken& token) {
        refuseLongToken(description, token);
    }
    // The bytes as qpdf reads them (the caller's, not copied: the caller
    // keeps them while the document is in use).
    unsigned char* data = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.constData()));
    auto memory = std::make_shared<BufferInputSource>(description, new Buffer(data, static_cast<size_t>(bytes.size())),
                                                      true);
    auto source = std::make_shared<TokenWatchingSource>(memory);
    auto pdf = std::make_unique<QPDF>();
    pdf->setSuppressWarnings(true);
    try {
        try {
            pdf->processInputSource(source);
        } catch (const QPDFExc& error) {
            refuseUnreadable(error, description);
        } catch (const std::exception& error) {
            throw HelperError("INVALID_PDF", "Could not read the PDF " + description + ": " + error.what());
        }
        {
            Buffer held(data, static_cast<size_t>(bytes.size()));
            BufferInputSource again(description, &held);
            checkObjectsWhereTheyStand(*pdf, again, description);
        }
        checkObjectStreams(*pdf, description);
        checkOpened(*pdf, description);
        source->refuseIfRefused();
    } catch (const ReadRefused& refused) {
        throw HelperError(kTooComplexCode, refused.message);
    }
    return pdf;
}

void writePdf(QPDF& pdf, const QString& path, bool plainObjects) {
    // Without a name until it is complete (`output_file.h`).
    OutputFile file(path);
    try {
        QPDFWriter writer(pdf, nativePath(path).c_str(), file.stream(), false);
        if (plainObjects) writer.setObjectStreamMode(qpdf_o_disable);
        writer.write();
    } catch (const std::exception& error) {
        throw HelperError("WRITE_FAILED", "Could not write the PDF " + path.toStdString() + ": " + error.what());
    }
    file.place();
}

std::vector<QString> parsePathList(const QString& json, const std::string& option) {
    const Json parsed = parseBoundedJson(json.toUtf8(), {.maxBytes = kMaxListBytes});
    if (!parsed.is_array()) {
        throw HelperError("INVALID_ARGUMENTS", "argument --" + option + ": expected a JSON list of paths");
    }
    std::vector<QString> paths;
    for (const auto& item : parsed) {
        if (!item.is_string() || item.get<std::string>().empty()) {
            throw HelperError("INVALID_ARGUMENTS", "argument --" + option + ": every entry must be a non-empty path");
        }
        paths.push_back(QString::fromStdString(item.get<std::string>()));
    }
    return paths;
}

std::vector<std::string> takeWarnings(QPDF& pdf) {
    std::vector<std::string> texts;
    for (const auto& warning : pdf.getWarnings()) texts.emplace_back(warning.what());
    return texts;
}

QPDFObjectHandle plainCopy(QPDFObjectHandle object, int depth) {
    if (depth > 32 || object.isIndirect()) return QPDFObjectHandle::newNull();
    if (object.isName()) return QPDFObjectHandle::newName(object.getName());
    if (object.isInteger()) return QPDFObjectHandle::newInteger(object.getIntValue());
    if (object.isReal()) return QPDFObjectHandle::newReal(object.getRealValue());
    if (object.isBool()) return QPDFObjectHandle::newBool(object.getBoolValue());
    if (object.isString()) return QPDFObjectHandle::newString(object.getStringValue());
    if (object.isArray()) {
        auto copy = QPDFObjectHandle::newArray();
        for (auto& item : object.aitems()) copy.appendItem(plainCopy(item, depth + 1));
        return copy;
    }
    if (object.isDictionary()) {
        auto copy = QPDFObjectHandle::newDictionary();
        for (auto& [key, value] : object.ditems()) copy.replaceKey(key, plainCopy(value, depth + 1));
        return copy;
    }
    return QPDFObjectHandle::newNull();
}

}  // namespace tressel::pdfhelper
