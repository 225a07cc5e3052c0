#include "commands/redacted_copy.h"

#include "command_line/command_line.h"
#include "command_line/helper_error.h"
#include "output/output_file.h"
#include "run/run_limits.h"

#include "foundation/bounded_read.h"
#include "foundation/refusal_lines.h"
#include "pdf/redacted_copy_estimate.h"
#include "pdf/redacted_copy_limits.h"

#include <QFile>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tressel::pdfhelper {
namespace {

// The sealed original is copied into the attachment in pieces of this size.
constexpr std::int64_t kChunkBytes = 1 << 20;

// The sealed original as the copy takes it: an open file and how many bytes
// it holds. A regular file that gives its size is copied from where it lies,
// and the copy checks that it ends there. One that gives none (a /proc file
// says 0 bytes while it reads on) is read to its end first, into a file
// without a name in `folder` (nothing is left however the run ends), no
// further than `maxBytes` and one byte (past that it is `overlong`); an
// empty one is refused.
class SealedOriginal {
public:
    SealedOriginal(const QString& path, const std::string& folder, std::int64_t maxBytes) {
        const std::string native = nativePath(path);
        file_ = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat status {};
        if (file_ < 0 || ::fstat(file_, &status) != 0) failed();
        if (S_ISREG(status.st_mode) && status.st_size > 0) {
            size_ = status.st_size;
            return;
        }
        int spool = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (spool < 0) {
            // Elsewhere a temporary file, whose name the C library removes
            // at once.
            if (std::FILE* file = std::tmpfile()) {
                spool = ::fcntl(::fileno(file), F_DUPFD_CLOEXEC, 0);
                std::fclose(file);
            }
        }
        if (spool < 0) failed();
        std::vector<char> chunk(static_cast<std::size_t>(kChunkBytes));
        std::int64_t total = 0;
        for (;;) {
            const ssize_t read = readSome(file_, chunk.data(), chunk.size());
            if (read < 0) {
                ::close(spool);
                failed();
            }
            if (read == 0) break;
            total += read;
            if (total > maxBytes) {
                // Longer than anything the copy may carry: how much longer
                // does not matter.
                ::close(spool);
                overlong_ = true;
                size_ = total;
                return;
            }
            if (!writeAll(spool, chunk.data(), static_cast<std::size_t>(read))) {
                const int error = errno;
                ::close(spool);
                throw HelperError("WRITE_FAILED", "Could not hold the sealed original while copying it: " +
                                                      std::string(std::strerror(error)));
            }
        }
        ::close(file_);
        file_ = spool;
        if (total == 0) throw HelperError("READ_FAILED", "The sealed original " + native + " is empty");
        if (::lseek(file_, 0, SEEK_SET) != 0) failed();
        size_ = total;
    }
    ~SealedOriginal() {
        if (file_ >= 0) ::close(file_);
    }
    SealedOriginal(const SealedOriginal&) = delete;
    SealedOriginal& operator=(const SealedOriginal&) = delete;

    int file() const { return file_; }
    std::int64_t size() const { return size_; }
    // Read no further than past the limit: `size` is a lower bound.
    bool overlong() const { return overlong_; }

private:
    static bool writeAll(int file, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t written = ::write(file, data, size);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }

    [[noreturn]] static void failed() {
        throw HelperError("READ_FAILED", "Could not read the sealed original: " + std::string(std::strerror(errno)));
    }

    int file_ = -1;
    std::int64_t size_ = 0;
    bool overlong_ = false;
};

// Encodes and writes pages on a thread of its own while the caller draws
// the next: one page is handed over at a time and the next waits until the
// writer is done with it, so two pages' pictures are held at most. What the
// writer throws comes back to the caller at its next hand-over or at the
// finish; the writer's thread is stopped and joined before it is let go.
class PageWriter {
public:
    using Write = std::function<void(int page, const CopyPage& made)>;

    explicit PageWriter(Write write) : write_(std::move(write)), thread_([this] { run(); }) {}
    ~PageWriter() {
        {
            const std::lock_guard lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    PageWriter(const PageWriter&) = delete;
    PageWriter& operator=(const PageWriter&) = delete;

    // Waits until the page before is written, then hands `made` over.
    void hand(int page, CopyPage made) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !pending_; });
        if (failure_) std::rethrow_exception(failure_);
        pending_ = std::move(made);
        page_ = page;
        lock.unlock();
        changed_.notify_all();
    }

    // Waits until every page handed over is written.
    void finish() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !pending_; });
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return pending_ || finished_; });
            if (!pending_) return;
            lock.unlock();
            std::exception_ptr failure;
            try {
                write_(page_, *pending_);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            pending_.reset();
            if (failure) {
                failure_ = failure;
                finished_ = true;
            }
            changed_.notify_all();
            if (failure) return;
        }
    }

    Write write_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<CopyPage> pending_;  // handed over, until written
    int page_ = 0;
    bool finished_ = false;
    std::exception_ptr failure_;
    std::thread thread_;  // last: it starts once the rest is made
};

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", value);
    std::string out(text);
    while (!out.empty() && out.back() == '0') out.pop_back();
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out.empty() ? "0" : out;
}

std::string reference(int object) { return std::to_string(object) + " 0 R"; }

// What the copy takes after its pages and attachment at most: the /Filespec
// dictionary, the page tree, the catalog and the cross-reference table
// (three objects a page).
std::int64_t copyTailBytes(int pageCount) {
    return 1024 + 80 * std::int64_t(std::max(0, pageCount));
}

}  // namespace

HelperError copyTooLarge(std::int64_t maxBytes) {
    return HelperError(kTooComplexCode, "The redacted copy of this PDF would be larger than the " +
                                            readableSize(maxBytes).toStdString() +
                                            " a redacted copy may take, so it could not be opened again; nothing "
                                            "was written");
}

HelperError sealedTooLarge(std::int64_t bytes, bool atLeast) {
    return HelperError(kTooComplexCode, "The sealed original (" + std::string(atLeast ? "more than " : "") +
                                            readableSize(bytes).toStdString() +
                                            ") is larger than a redacted copy may carry (" +
                                            readableSize(redacted_copy::kMaxInputBytes).toStdString() +
                                            " before sealing); nothing was written");
}

std::int64_t copyPayloadBytes(std::int64_t manifestBytes, std::int64_t sealedBytes) {
    return 4 + manifestBytes + sealedBytes;
}

std::int64_t largestCopyPageBytes(QSize pixels) {
    // Three bytes a pixel and a filter byte a row, what deflate adds to
    // data it cannot shrink (a thousandth at most), and the page's objects
    // with the image dictionary (a palette's table at most).
    const std::int64_t raw = std::int64_t(std::max(1, pixels.height())) * (3 * std::int64_t(std::max(1, pixels.width())) + 1);
    return raw + raw / 1000 + 4096;
}

std::pair<std::vector<int>, bool> copyOrder(int pageCount, std::int64_t payloadBytes,
                                            std::int64_t largestPagesBytes, std::int64_t maxBytes) {
    const bool sampled = payloadBytes + largestPagesBytes + copyTailBytes(pageCount) > maxBytes;
    return {redacted_copy::drawingOrder(pageCount, sampled), sampled};
}

void writeRedactedCopy(const CopyRequest& request) {
    // Objects: 1 catalog, 2 page tree, 3 the embedded file, 4 its /Filespec
    // dictionary; page i (from 0) is 5 + 3i, its content 6 + 3i, its
    // picture 7 + 3i. Pages come first, so each is written as it is made.
    const int objectCount = 5 + 3 * request.pageCount;
    std::vector<std::int64_t> offsets(static_cast<std::size_t>(objectCount), 0);

    std::string folder = std::filesystem::path(nativePath(request.output)).parent_path().string();
    if (folder.empty()) folder = ".";
    // (An original read to its end is read no further than the copy may take.)
    const SealedOriginal sealed(request.sealedOriginal, folder,
                                std::min(request.maxSealedBytes, request.maxBytes - copyPayloadBytes(request.manifest.size(), 0)));
    const std::int64_t sealedBytes = sealed.size();
    if (sealedBytes > request.maxSealedBytes) {
        throw sealedTooLarge(sealed.overlong() ? request.maxSealedBytes : sealedBytes, sealed.overlong());
    }
    const std::int64_t payloadBytes = copyPayloadBytes(request.manifest.size(), sealedBytes);
    const auto tooLarge = [&request]() { return copyTooLarge(request.maxBytes); };
    // A copy whose attachment alone is over the cap is refused before any
    // page is drawn.
    if (payloadBytes + 1024 * std::int64_t(request.pageCount) > request.maxBytes) throw tooLarge();

    OutputFile file(request.output);
    const auto begin = [&](int object) {
        offsets[static_cast<std::size_t>(object)] = file.offset();
        file.write(std::to_string(object) + " 0 obj\n");
    };
    file.write(std::string("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"));
    const std::int64_t headerBytes = file.offset();
    int pagesWritten = 0;

    // Page `page`'s three objects, its picture encoded by what it holds.
    const auto writePage = [&](int page, const CopyPage& made) {
        const int pageObject = 5 + 3 * page;
        // Drawn here, it is encoded on this thread; a drawing process sends
        // it encoded.
        const StoredPicture encoded = made.stored ? StoredPicture{} : storePicture(made.picture, made.storeWithin);
        const StoredPicture& stored = made.stored ? *made.stored : encoded;
        const QSize pixels = made.stored ? made.pixels : encoded.pixels;
        // The page is refused as soon as the copy would pass the cap with
        // the payload still to come.
        if (file.offset() + static_cast<std::int64_t>(stored.data.size()) + payloadBytes > request.maxBytes) {
            throw tooLarge();
        }
        const std::string w = number(made.points.width());
        const std::string h = number(made.points.height());
        begin(pageObject);
        file.write("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + w + " " + h +
                   "] /Resources << /XObject << /Im0 " + reference(pageObject + 2) + " >> >> /Contents " +
                   reference(pageObject + 1) + " >>\nendobj\n");
        const std::string content = "q " + w + " 0 0 " + h + " 0 0 cm /Im0 Do Q\n";
        begin(pageObject + 1);
        file.write("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream\nendobj\n");
        begin(pageObject + 2);
        file.write("<< /Type /XObject /Subtype /Image /Width " + std::to_string(pixels.width()) + " /Height " +
                   std::to_string(pixels.height()) + " " + stored.entries + " /Length " +
                   std::to_string(stored.data.size()) + " >>\nstream\n");
        file.write(stored.data);
        file.write(std::string("\nendstream\nendobj\n"));
        // Drawn in a sampled order, the pages so far tell the copy's size:
        // one that clearly will not fit is refused now rather than when the
        // pages drawn reach the cap.
        ++pagesWritten;
        if (request.sampled && redacted_copy::clearlyPastCap(file.offset() - headerBytes, pagesWritten,
                                                              request.pageCount, payloadBytes, request.maxBytes)) {
            throw tooLarge();
        }
    };
    {
        // Pages are drawn here (the renderer's limits watch this thread)
        // and encoded and written on the writer's thread, page k while page
        // k + 1 is drawn.
        PageWriter writer(writePage);
        for (int turn = 0; turn < request.pageCount; ++turn) {
            const int page = request.order.empty() ? turn : request.order[static_cast<std::size_t>(turn)];
            writer.hand(page, request.makePage(page));
        }
        writer.finish();
    }

    // The attachment: the manifest's length (big-endian), the manifest and
    // the sealed original, copied from its file.
    begin(3);
    file.write("<< /Type /EmbeddedFile /Subtype /application#2Foctet-stream /Params << /Size " +
               std::to_string(payloadBytes) + " >> /Length " + std::to_string(payloadBytes) + " >>\nstream\n");
    const auto length = static_cast<std::uint32_t>(request.manifest.size());
    const char lengthBytes[4] = {char((length >> 24) & 0xff), char((length >> 16) & 0xff), char((length >> 8) & 0xff),
                                 char(length & 0xff)};
    file.write(lengthBytes, 4);
    file.write(request.manifest.constData(), static_cast<std::size_t>(request.manifest.size()));
    std::int64_t copied = 0;
    std::vector<char> chunk(static_cast<std::size_t>(std::min(kChunkBytes, std::max<std::int64_t>(sealedBytes, 1))));
    while (copied < sealedBytes) {
        const ssize_t read = readSome(
            sealed.file(), chunk.data(), static_cast<std::size_t>(std::min<std::int64_t>(chunk.size(), sealedBytes - copied)));
        if (read <= 0) break;
        file.write(chunk.data(), static_cast<std::size_t>(read));
        copied += read;
    }
    // Exactly as long as it was: fewer bytes, or one more, is a file that
    // changed meanwhile.
    char beyond = 0;
    if (copied != sealedBytes || readSome(sealed.file(), &beyond, 1) != 0) {
        throw HelperError("WRITE_FAILED", "The sealed original changed while it was being copied into the PDF");
    }
    file.write(std::string("\nendstream\nendobj\n"));
    begin(4);
    file.write(std::string("<< /Type /Filespec /F (.tressel) /UF (.tressel) /EF << /F 3 0 R /UF 3 0 R >> >>\nendobj\n"));

    begin(2);
    file.write("<< /Type /Pages /Count " + std::to_string(request.pageCount) + " /Kids [");
    for (int page = 0; page < request.pageCount; ++page) {
        file.write((page % 16 == 0 ? "\n" : " ") + reference(5 + 3 * page));
    }
    file.write(std::string(" ] >>\nendobj\n"));
    begin(1);
    file.write(std::string("<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles << /Names [(.tressel) 4 0 R] >> "
                           ">> >>\nendobj\n"));

    const std::int64_t table = file.offset();
    file.write("xref\n0 " + std::to_string(objectCount) + "\n0000000000 65535 f\r\n");
    for (int object = 1; object < objectCount; ++object) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "%010lld 00000 n\r\n", static_cast<long long>(offsets[object]));
        file.write(entry, 20);
    }
    file.write("trailer\n<< /Size " + std::to_string(objectCount) + " /Root 1 0 R >>\nstartxref\n" +
               std::to_string(table) + "\n%%EOF\n");
    if (file.offset() > request.maxBytes) throw tooLarge();
    file.place();
}

}  // namespace tressel::pdfhelper
