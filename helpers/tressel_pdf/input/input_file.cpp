#include "input/input_file.h"

#include "command_line/command_line.h"
#include "command_line/helper_error.h"
#include "input/read_watch.h"
#include "input/token_bound.h"
#include "run/run_limits.h"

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

using Stamp = CheckedInput::Stamp;

// What the file system says of an open file: a file rewritten, grown,
// shrunk or truncated since says otherwise (its change time moves with any
// write, and cannot be set back).
std::optional<Stamp> stampOf(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return std::nullopt;
    return Stamp{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

bool same(const Stamp& one, const Stamp& other) {
    return one.device == other.device && one.inode == other.inode && one.size == other.size &&
           one.modified.tv_sec == other.modified.tv_sec && one.modified.tv_nsec == other.modified.tv_nsec &&
           one.changed.tv_sec == other.changed.tv_sec && one.changed.tv_nsec == other.changed.tv_nsec;
}

// The first change a read of this run found (any reader, any thread).
std::mutex changedLock;
std::optional<ReadRefused> firstChange;

ReadRefused changedWhileRead(const std::string& what) {
    ReadRefused refused{"The " + what + " changed while it was being read", "READ_FAILED"};
    const std::lock_guard lock(changedLock);
    if (!firstChange) firstChange = refused;
    return refused;
}

// What qpdf reads of the input: the bytes from the header to the end that
// the first read counted. Reads go through a block of its own, so that
// qpdf's many small reads and seeks (a cross-reference table is read an
// entry at a time) cost no system call each.
class BoundedFileSource : public InputSource {
public:
    explicit BoundedFileSource(std::shared_ptr<CheckedInput> input)
        : input_(std::move(input)), start_(input_->header()), size_(input_->size() - start_), block_(kBlock) {}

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
    const std::string& getName() const override { return input_->name(); }
    qpdf_offset_t tell() override { return position_; }
    void seek(qpdf_offset_t offset, int whence) override {
        const qpdf_offset_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position_ : size_;
        if (offset < -base) throw std::runtime_error(input_->name() + ": seek before the start of the file");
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

    // Reads the block around the position (which lies before the end).
    void load() {
        blockLength_ = 0;
        blockStart_ = position_ - position_ % static_cast<qpdf_offset_t>(kBlock);
        const auto want = static_cast<size_t>(std::min<qpdf_offset_t>(kBlock, size_ - blockStart_));
        blockLength_ = static_cast<qpdf_offset_t>(input_->readAt(block_.data(), want, start_ + blockStart_));
    }

    std::shared_ptr<CheckedInput> input_;
    qpdf_offset_t start_;
    qpdf_offset_t size_;
    std::vector<char> block_;
    qpdf_offset_t blockStart_ = 0;
    qpdf_offset_t blockLength_ = 0;
    qpdf_offset_t position_ = 0;
};

}  // namespace

TestPause::TestPause(const char* point)
    : pausing_(qEnvironmentVariable("TRESSEL_PDF_TEST_PAUSE") == QLatin1String(point)) {
    if (pausing_) std::cerr << "paused at " << point << std::endl;
}

void TestPause::hold() const {
    if (!pausing_) return;
    char go = 0;
    while (::read(STDIN_FILENO, &go, 1) < 0 && errno == EINTR) {
    }
}

void pauseForTest(const char* point) { TestPause(point).hold(); }

std::optional<ReadRefused> inputChange() {
    const std::lock_guard lock(changedLock);
    return firstChange;
}

void refuseIfAnInputChanged() {
    const std::lock_guard lock(changedLock);
    if (firstChange) throw *firstChange;
}

std::shared_ptr<CheckedInput> CheckedInput::read(const QString& path) {
    const std::string name = path.toStdString();
    const int opened = ::open(nativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (opened < 0) {
        throw HelperError("READ_FAILED", "Could not read the PDF " + name + ": " + std::strerror(errno));
    }
    // Above the descriptors a drawing process is given (`drawing_processes.h`),
    // so that placing them there never overwrites it.
    const int file = ::fcntl(opened, F_DUPFD_CLOEXEC, 10);
    ::close(opened);
    if (file < 0) {
        throw HelperError("READ_FAILED", "Could not read the PDF " + name + ": " + std::strerror(errno));
    }
    // Owns the descriptor from here on.
    std::shared_ptr<CheckedInput> input(new CheckedInput(name, file));
    const std::optional<Stamp> before = stampOf(file);
    std::vector<char> piece(kReadPiece);
    qpdf_offset_t size = 0;
    qpdf_offset_t header = 0;
    // The first read also reads the file's object syntax, from its header
    // on, for tokens over the bound, before qpdf parses any of it.
    TokenBound tokens(maxTokenBytes());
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
    const std::optional<Stamp> after = stampOf(file);
    if (!before || !after || !same(*before, *after) || (after->size != 0 && after->size != size)) {
        throw changedWhileRead("PDF " + name);
    }
    input->size_ = size;
    input->header_ = header;
    input->stamp_ = *after;
    pauseForTest("counted");
    return input;
}

std::shared_ptr<CheckedInput> CheckedInput::inherited(const QString& path, int descriptor, const std::string& stamp) {
    std::shared_ptr<CheckedInput> input(new CheckedInput(path.toStdString(), descriptor));
    ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    Stamp& told = input->stamp_;
    long long values[9] = {};
    if (std::sscanf(stamp.c_str(), "%lld %lld %lld %lld %lld %lld %lld %lld %lld", &values[0], &values[1], &values[2],
                    &values[3], &values[4], &values[5], &values[6], &values[7], &values[8]) != 9) {
        throw HelperError("INVALID_ARGUMENTS", "argument --input-stamp: not a stamp of the input", kUsageExitCode);
    }
    told.device = static_cast<dev_t>(values[0]);
    told.inode = static_cast<ino_t>(values[1]);
    told.size = static_cast<off_t>(values[2]);
    told.modified = {static_cast<time_t>(values[3]), static_cast<long>(values[4])};
    told.changed = {static_cast<time_t>(values[5]), static_cast<long>(values[6])};
    input->size_ = values[7];
    input->header_ = values[8];
    const std::optional<Stamp> now = stampOf(descriptor);
    if (!now || !same(*now, told)) throw changedWhileRead("PDF " + input->name_);
    return input;
}

CheckedInput::~CheckedInput() { ::close(descriptor_); }

std::string CheckedInput::stamp() const {
    char text[256];
    std::snprintf(text, sizeof text, "%lld %lld %lld %lld %lld %lld %lld %lld %lld",
                  static_cast<long long>(stamp_.device), static_cast<long long>(stamp_.inode),
                  static_cast<long long>(stamp_.size), static_cast<long long>(stamp_.modified.tv_sec),
                  static_cast<long long>(stamp_.modified.tv_nsec), static_cast<long long>(stamp_.changed.tv_sec),
                  static_cast<long long>(stamp_.changed.tv_nsec), static_cast<long long>(size_),
                  static_cast<long long>(header_));
    return text;
}

std::size_t CheckedInput::readAt(char* buffer, std::size_t length, std::int64_t offset) {
    if (changed_) throw *changed_;
    if (offset < 0 || offset >= size_) return 0;
    const auto want = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(length), size_ - offset));
    size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(descriptor_, buffer + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(name_ + ": could not read the file: " + std::strerror(errno));
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    const std::optional<Stamp> now = stampOf(descriptor_);
    if (got != want || !now || !same(*now, stamp_)) {
        changed_ = changedWhileRead("PDF " + name_);
        throw *changed_;
    }
    return got;
}

std::shared_ptr<InputSource> boundedSource(std::shared_ptr<CheckedInput> input) {
    return std::make_shared<BoundedFileSource>(std::move(input));
}

CheckedInputDevice::CheckedInputDevice(std::shared_ptr<CheckedInput> input) : input_(std::move(input)) {
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

qint64 CheckedInputDevice::readData(char* data, qint64 maxSize) {
    try {
        return static_cast<qint64>(input_->readAt(data, static_cast<std::size_t>(std::max<qint64>(maxSize, 0)), pos()));
    } catch (...) {
        // The change is the run's refusal (`refuseIfAnInputChanged`).
        return -1;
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
    const std::optional<Stamp> stamp = stampOf(file);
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
        const std::optional<Stamp> after = stampOf(file);
        if (!stamp || !after || !same(*stamp, *after) || (after->size != 0 && after->size != bytes.size())) {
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
