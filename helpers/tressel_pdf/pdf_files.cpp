#include "pdf_files.h"

#include "helper_error.h"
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
// string, a name, a number or keyword. Stream data, from the keyword
// "stream" to "endstream", is passed over (streams are read in pieces, never
// as one token). Linear: each byte is looked at once.
class TokenBound {
public:
    // With `oneObject`, reading ends at the first "endobj" or "stream"
    // keyword: the end of one object's syntax.
    explicit TokenBound(size_t bound, bool oneObject = false) : bound_(bound), oneObject_(oneObject) {}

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

    void step(unsigned char c) {
        switch (state_) {
        case State::Comment:
            if (c == '\n' || c == '\r') state_ = State::Normal;
            return;
        case State::Literal:
            grow("a string");
            if (c == '\\') state_ = State::LiteralEscape;
            else if (c == '(') ++depth_;
            else if (c == ')' && --depth_ == 0) state_ = State::Normal;
            return;
        case State::LiteralEscape:
            grow("a string");
            state_ = State::Literal;
            return;
        case State::AfterLess:
            state_ = State::Normal;
            if (c == '<') return;  // a dictionary
            state_ = State::Hex;
            length_ = 0;
            [[fallthrough]];
        case State::Hex:
            if (c == '>') state_ = State::Normal;
            else grow("a string");
            return;
        case State::Word:
            if (!isWhite(c) && !isDelimiter(c)) {
                grow(word_[0] == '/' ? "a name" : "a number or keyword");
                if (word_.size() < kKeep) word_ += static_cast<char>(c);
                return;
            }
            state_ = State::Normal;
            if (oneObject_ && (word_ == "endobj" || word_ == "stream")) {
                done_ = true;
                return;
            }
            if (word_ == "stream") {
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
        length_ = 1;
        switch (c) {
        case '%': state_ = State::Comment; return;
        case '(': state_ = State::Literal, depth_ = 1, length_ = 0; return;
        case '<': state_ = State::AfterLess; return;
        case ')': case '>': case '[': case ']': case '{': case '}': return;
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
    const bool oneObject_;
    bool done_ = false;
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
// reached: their syntax is read through the same bound (decoded as it comes)
// before anything reaches them.
class TokenBoundPipeline : public Pipeline {
public:
    TokenBoundPipeline() : Pipeline("token bound", nullptr), bound_(maxTokenBytes()) {}
    void write(unsigned char const* data, size_t len) override {
        if (WorkMeter* meter = WorkMeter::current(); meter != nullptr && !meter->tryCharge(len * kWorkPerSyntaxByte)) {
            throw WorkSpentInPipeline{};
        }
        bound_.feed(reinterpret_cast<const char*>(data), len);
    }
    void finish() override {}

private:
    static constexpr std::uint64_t kWorkPerSyntaxByte = 2;
    TokenBound bound_;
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
        TokenBound bound(maxTokenBytes(), true);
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
        TokenBoundPipeline bound;
        try {
            QPDFObjectHandle stream = pdf.getObjectByID(number, 0);
            if (!stream.isStream()) continue;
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
    // position moved past it and any that follow.
    qpdf_offset_t findAndSkipNextEOL() override {
        char buffer[10240];
        for (;;) {
            const qpdf_offset_t start = position_;
            const size_t length = read(buffer, sizeof buffer);
            if (length == 0) return tell();
            const char* cr = static_cast<const char*>(std::memchr(buffer, '\r', length));
            const char* lf = static_cast<const char*>(std::memchr(buffer, '\n', length));
            const char* end = cr && lf ? std::min(cr, lf) : cr ? cr : lf;
            if (end == nullptr) continue;
            const qpdf_offset_t result = start + (end - buffer);
            position_ = result + 1;
            char c = 0;
            while (read(&c, 1) == 1) {
                if (c != '\r' && c != '\n') {
                    unreadCh(c);
                    break;
                }
            }
            return result;
        }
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
    std::shared_ptr<InputSource> source = boundedSource(path);
    auto pdf = std::make_unique<QPDF>();
    pdf->setSuppressWarnings(true);
    try {
        pdf->processInputSource(source);
    } catch (const QPDFExc& error) {
        refuseUnreadable(error, path.toStdString());
    } catch (const std::exception& error) {
        throw HelperError("INVALID_PDF", "Could not read the PDF " + path.toStdString() + ": " + error.what());
    }
    checkObjectsWhereTheyStand(*pdf, *source, path.toStdString());
    checkObjectStreams(*pdf, path.toStdString());
    checkOpened(*pdf, path.toStdString());
    return pdf;
}

std::unique_ptr<QPDF> openPdfFromMemory(const QByteArray& bytes, const std::string& description) {
    try {
        TokenBound(maxTokenBytes()).feed(bytes.constData(), static_cast<size_t>(bytes.size()));
    } catch (const LongToken& token) {
        refuseLongToken(description, token);
    }
    auto pdf = std::make_unique<QPDF>();
    pdf->setSuppressWarnings(true);
    try {
        pdf->processMemoryFile(description.c_str(), bytes.constData(), static_cast<size_t>(bytes.size()));
    } catch (const QPDFExc& error) {
        refuseUnreadable(error, description);
    } catch (const std::exception& error) {
        throw HelperError("INVALID_PDF", "Could not read the PDF " + description + ": " + error.what());
    }
    {
        // The bytes as qpdf reads them (the caller's, not copied).
        Buffer held(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.constData())),
                    static_cast<size_t>(bytes.size()));
        BufferInputSource source(description, &held);
        checkObjectsWhereTheyStand(*pdf, source, description);
    }
    checkObjectStreams(*pdf, description);
    checkOpened(*pdf, description);
    return pdf;
}

void writePdf(QPDF& pdf, const QString& path, bool plainObjects) {
    const std::string target = nativePath(path);
    const std::string partial = target + ".partial-" + std::to_string(::getpid());
    try {
        QPDFWriter writer(pdf, partial.c_str());
        if (plainObjects) writer.setObjectStreamMode(qpdf_o_disable);
        writer.write();
        std::filesystem::rename(partial, target);
    } catch (const std::exception& error) {
        std::remove(partial.c_str());
        throw HelperError("WRITE_FAILED", "Could not write the PDF " + path.toStdString() + ": " + error.what());
    }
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
