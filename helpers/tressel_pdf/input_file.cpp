#include "input_file.h"

#include "helper_error.h"
#include "pdf_files.h"
#include "read_watch.h"
#include "run_limits.h"
#include "token_bound.h"

#include "foundation/bounded_read.h"
#include "foundation/refusal_lines.h"

#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tressel::pdfhelper {

namespace {

constexpr size_t kReadPiece = 1u << 20;

[[noreturn]] void refuseTooLarge(const std::string& code, const std::string& what, qint64 maxBytes) {
    throw HelperError(code, "The " + what + " is larger than " + readableSize(maxBytes).toStdString());
}

// What the file system says of an open file: a file rewritten, grown,
// shrunk or truncated since says otherwise (its change time moves with any
// write, and cannot be set back).
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    static std::optional<FileStamp> of(int descriptor) {
        struct stat status {};
        if (::fstat(descriptor, &status) != 0) return std::nullopt;
        return FileStamp{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
    }
    bool operator==(const FileStamp& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// The first change a read of this run found (any reader, any thread).
std::mutex changedLock;
std::optional<ReadRefused> firstChange;

ReadRefused changedWhileRead(const std::string& what) {
    ReadRefused refused{"The " + what + " changed while it was being read", "READ_FAILED"};
    const std::lock_guard lock(changedLock);
    if (!firstChange) firstChange = refused;
    return refused;
}

// What qpdf reads of a PDF opened by path: the bytes from `start` (the
// header) to `start + size`, those that the bounded first read counted,
// checked at every read against that read. Reads go through a block of
// its own, so that qpdf's many small reads and seeks (a cross-reference
// table is read an entry at a time) cost no system call each.
class BoundedFileSource : public InputSource {
public:
    BoundedFileSource(std::string name, int file, qpdf_offset_t start, qpdf_offset_t size, FileStamp stamp)
        : name_(std::move(name)), file_(file), start_(start), size_(size), stamp_(stamp), block_(kBlock) {}
    ~BoundedFileSource() override { ::close(file_); }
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
            if (!inBlock()) load();
            const char* begin = block_.data() + (position_ - blockStart_);
            const char* end = block_.data() + blockLength_;
            const char* found = std::find_if(begin, end, isEnd);
            position_ += found - begin;
            if (found != end) break;
        }
        const qpdf_offset_t result = position_++;
        while (position_ < size_) {
            if (!inBlock()) load();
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
            if (!inBlock()) load();
            // load() holds the position inside the block, or refuses.
            const auto take = static_cast<size_t>(std::min<qpdf_offset_t>(static_cast<qpdf_offset_t>(length - done),
                                                                          blockStart_ + blockLength_ - position_));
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

    bool inBlock() const { return position_ >= blockStart_ && position_ < blockStart_ + blockLength_; }

    // Reads the block around the position (which lies before the end): all
    // of it that the first read counted, from a file that still is as that
    // read found it, or the read refuses.
    void load() {
        if (changed_) throw *changed_;
        blockLength_ = 0;
        blockStart_ = position_ - position_ % static_cast<qpdf_offset_t>(kBlock);
        const auto want = static_cast<size_t>(std::min<qpdf_offset_t>(kBlock, size_ - blockStart_));
        size_t got = 0;
        while (got < want) {
            const ssize_t n = ::pread(file_, block_.data() + got, want - got, start_ + blockStart_ + got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error(name_ + ": could not read the file: " + std::strerror(errno));
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        const std::optional<FileStamp> now = FileStamp::of(file_);
        if (got != want || !now || !(*now == stamp_)) {
            changed_ = changedWhileRead("PDF " + name_);
            throw *changed_;
        }
        blockLength_ = static_cast<qpdf_offset_t>(got);
    }

    std::string name_;
    int file_;
    qpdf_offset_t start_;
    qpdf_offset_t size_;
    FileStamp stamp_;
    std::vector<char> block_;
    qpdf_offset_t blockStart_ = 0;
    qpdf_offset_t blockLength_ = 0;
    qpdf_offset_t position_ = 0;
    std::optional<ReadRefused> changed_;
};

}  // namespace

void pauseForTest(const char* point) {
    if (qEnvironmentVariable("TRESSEL_PDF_TEST_PAUSE") != QLatin1String(point)) return;
    std::cerr << "paused at " << point << std::endl;
    char go = 0;
    while (::read(STDIN_FILENO, &go, 1) < 0 && errno == EINTR) {
    }
}

std::optional<ReadRefused> inputChange() {
    const std::lock_guard lock(changedLock);
    return firstChange;
}

void refuseIfAnInputChanged() {
    const std::lock_guard lock(changedLock);
    if (firstChange) throw *firstChange;
}

std::shared_ptr<InputSource> boundedSource(const QString& path) {
    const std::string name = path.toStdString();
    const int file = ::open(nativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        throw HelperError("READ_FAILED", "Could not read the PDF " + name + ": " + std::strerror(errno));
    }
    const std::optional<FileStamp> before = FileStamp::of(file);
    std::vector<char> piece(kReadPiece);
    qpdf_offset_t size = 0;
    qpdf_offset_t header = 0;
    // The first read also reads the file's object syntax, from its header
    // on, for tokens over the bound, before qpdf parses any of it.
    TokenBound tokens(maxTokenBytes());
    try {
        for (;;) {
            // Whole pieces (the first one holds the header, if there is one).
            size_t got = 0;
            while (got < piece.size()) {
                const ssize_t n = readSome(file, piece.data() + got, piece.size() - got);
                if (n < 0) throw HelperError("READ_FAILED", "Could not read the PDF " + name + ": " + std::strerror(errno));
                if (n == 0) break;
                got += static_cast<size_t>(n);
            }
            size_t from = 0;
            if (size == 0) {
                header = pdfHeaderOffset(piece.data(), got);
                from = static_cast<size_t>(header);
            }
            size += static_cast<qpdf_offset_t>(got);
            if (size > kMaxPdfBytes) refuseTooLarge(kTooComplexCode, "PDF " + name, kMaxPdfBytes);
            try {
                tokens.feed(piece.data() + from, got - from);
                if (got < piece.size()) tokens.finish();
            } catch (const LongToken& token) {
                refuseLongToken(name, token);
            }
            if (got < piece.size()) break;
            chargeWork(got / kBytesPerWork);
        }
        // The file as it was when the read began, its size the one counted
        // (a file whose size the file system does not give says 0).
        const std::optional<FileStamp> after = FileStamp::of(file);
        if (!before || !after || !(*before == *after) || (after->size != 0 && after->size != size)) {
            throw changedWhileRead("PDF " + name);
        }
        pauseForTest("counted");
        return std::make_shared<BoundedFileSource>(name, file, header, size - header, *after);
    } catch (...) {
        ::close(file);
        throw;
    }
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
    const std::optional<FileStamp> stamp = FileStamp::of(file);
    // Read in whole pieces until past the cap: the size on disk may be wrong
    // (a /proc file says 0) or grow while it is read. (Some /proc files
    // refuse reads of odd sizes, so the last piece is not cut to one byte.)
    QByteArray bytes;
    try {
        const WholeRead read = readWhole(file, bytes, maxBytes, kReadPiece, [](qint64 got, qint64 total) {
            if (total == got) pauseForTest("reading");
            chargeWork(static_cast<std::uint64_t>(got) / kBytesPerWork + 1);
        });
        if (read.end == WholeRead::End::Failed) {
            throw HelperError("READ_FAILED", "Could not read the " + what + ": " + std::strerror(read.error));
        }
        if (read.end == WholeRead::End::PastLimit) refuseTooLarge(tooLargeCode, what, maxBytes);
        // Read to its end, from a file that did not change meanwhile.
        const std::optional<FileStamp> after = FileStamp::of(file);
        if (!stamp || !after || !(*stamp == *after) || (after->size != 0 && after->size != bytes.size())) {
            const ReadRefused changed = changedWhileRead(what);
            throw HelperError(changed.code, changed.message);
        }
    } catch (...) {
        ::close(file);
        throw;
    }
    ::close(file);
    bytes.squeeze();
    return bytes;
}

}  // namespace tressel::pdfhelper
