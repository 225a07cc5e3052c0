#pragma once

// The zip reader that every Office engine shares. It lists an archive's
// entries as stored (names exactly as written, kinds told apart, two entries
// of one name both kept, in central-directory order) without inflating
// anything, and inflates one entry when asked, checking its CRC-32 and the
// caps. Its refusals carry a neutral reason; each engine words them for its
// own users. Entry names are only ever used as keys, never as file-system
// paths.
#include "sealing/format_error.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

typedef struct zip zip_t;
typedef struct zip_source zip_source_t;
typedef struct zip_file zip_file_t;

namespace tressel {

// The caps of one archive read.
struct ZipReadLimits {
    std::int64_t maxEntries = 10000;
    std::int64_t maxEntryBytes = std::int64_t(256) * 1024 * 1024;
    std::int64_t maxTotalBytes = std::int64_t(512) * 1024 * 1024;
};

// One entry as the central directory describes it.
struct ZipEntryInfo {
    // Other: a folder, or any entry that is neither a regular file nor a link.
    enum class Kind { File, Symlink, Other };

    QString storedName;  // exactly as stored
    Kind kind = Kind::File;
    // The inflated size the central directory declares (the reader holds
    // every entry to it), -1 when it declares none.
    std::int64_t declaredSize = -1;
};

// An entry exactly as the archive holds it, for copying into another archive
// without inflating it: its compressed bytes (a view sharing the archive's
// buffer), the compression method (0 stored, 8 deflated), the CRC-32 and the
// inflated size.
struct ZipStoredForm {
    QByteArray data;
    int method = 0;
    std::uint32_t crc = 0;
    std::int64_t size = 0;
};

// Why an archive was refused, with the fact behind it (the library's text,
// or the cap and the count that went over it). Neither names a format. A
// format error, so that one catch takes it with the XML reader's.
class ZipArchiveError : public FormatError {
public:
    enum class Reason { Malformed, TooManyEntries, EntryTooLarge, TooLargeInAll };

    ZipArchiveError(Reason reason, const QString& fact, QString entry = {}, std::int64_t count = 0,
                    std::int64_t cap = 0);

    Reason reason() const { return reason_; }
    // The library's text for a malformed archive; otherwise a line naming
    // the cap, for logs.
    const QString& fact() const { return fact_; }
    const QString& entry() const { return entry_; }  // the entry over a cap
    std::int64_t count() const { return count_; }    // entries, for TooManyEntries
    std::int64_t cap() const { return cap_; }

private:
    Reason reason_;
    QString fact_;
    QString entry_;
    std::int64_t count_;
    std::int64_t cap_;
};

// One entry read a piece at a time as its caller asks (ZipArchiveReader::
// stream), holding nothing else: for a reader that pulls its input.
class ZipEntryStream {
public:
    ZipEntryStream(ZipEntryStream&&) noexcept;
    ~ZipEntryStream();

    // Fills up to `size` bytes and gives how many, 0 at the end. A byte past
    // the declared size, an end short of it or a CRC-32 that disagrees (told
    // at the end) is refused as ZipArchiveReader::read refuses it
    // (ZipArchiveError).
    std::ptrdiff_t read(char* into, std::ptrdiff_t size);

private:
    friend class ZipArchiveReader;
    struct Closer {
        void operator()(zip_file_t* file) const;
    };
    ZipEntryStream(zip_file_t* file, QString name, std::int64_t declared);

    std::unique_ptr<zip_file_t, Closer> file_;
    QString name_;
    std::int64_t declared_ = 0;
    std::int64_t filled_ = 0;
};

class ZipArchiveReader {
public:
    // Opens `archive` (kept by reference: it must outlive the reader) and
    // lists its entries. Throws ZipArchiveError.
    ZipArchiveReader(const QByteArray& archive, const ZipReadLimits& limits);
    // Opens the archive in the file at `path`, read a piece at a time when
    // asked (nothing of it is held): every check and refusal as for an
    // archive in memory, but `storedForm` gives nothing and `readShared`
    // copies. Throws ZipArchiveError (a file that cannot be read is
    // Malformed, with the system's text).
    ZipArchiveReader(const QString& path, const ZipReadLimits& limits);
    ~ZipArchiveReader();
    ZipArchiveReader(const ZipArchiveReader&) = delete;
    ZipArchiveReader& operator=(const ZipArchiveReader&) = delete;

    const std::vector<ZipEntryInfo>& entries() const { return entries_; }

    // Inflates entry `index`, checking its CRC-32, the entry cap and the cap
    // on everything inflated through this reader. Throws ZipArchiveError.
    QByteArray read(std::size_t index);

    // As `read`, except that a stored entry (kept as it is in the archive)
    // comes back as a view sharing the archive's buffer, after the same
    // checks, instead of a copy. Its bytes are not followed by a '\0', and
    // it keeps the whole archive's buffer alive while it lives.
    QByteArray readShared(std::size_t index);

    // As `read`, but held to `maxBytes` alone and not counted toward the
    // total: for parts the caller caps by a rule of its own (pictures).
    QByteArray readOutsideTotal(std::size_t index, std::int64_t maxBytes);

    // Inflates entry `index` through a small window, keeping nothing: its
    // CRC-32 is checked and it must inflate to exactly its declared size.
    // Not counted toward the total. Throws ZipArchiveError (Malformed).
    void verify(std::size_t index);

    // Holds entry `index` to the caps `read` holds it to before inflating
    // anything (its declared size against the entry cap, and against what is
    // left of the total), and counts its declared size toward the total now:
    // for an entry the caller inflates later with `forEachChunk`, which
    // holds it to exactly that size. Throws ZipArchiveError.
    void charge(std::size_t index);

    // Inflates entry `index` a piece of at most `chunkBytes` at a time,
    // handing each to `visit` in order while it answers true, holding
    // nothing else. The declared size is held to the entry cap before
    // anything is inflated; an entry that inflates past its declared size,
    // stops short of it, or fails its CRC-32 is refused as `read` refuses
    // it (after the pieces before the fault were handed on). Not counted
    // toward the total (see `charge`). False when `visit` stopped it, the
    // rest then left unread and unchecked. Throws ZipArchiveError;
    // exceptions of `visit` pass through.
    bool forEachChunk(std::size_t index, std::int64_t chunkBytes,
                      const std::function<bool(std::string_view chunk)>& visit);

    // Entry `index` for its caller to read a piece at a time (the reader
    // must outlive it): its declared size is held to the entry cap first,
    // and it is checked as `forEachChunk` checks it. Not counted toward the
    // total (see `charge`). Throws ZipArchiveError.
    ZipEntryStream stream(std::size_t index);

    // Entry `index` as the archive holds it (stored or deflated, not
    // encrypted, its header where the directory says), or nothing. Read it
    // with `verify` first: the bytes are not checked here.
    std::optional<ZipStoredForm> storedForm(std::size_t index) const;

private:
    struct Closer {
        void operator()(zip_t* za) const;
    };

    // Entry `index`'s declared size, refused when it declares none or more
    // than the entry cap.
    std::int64_t declaredWithinLimit(std::size_t index) const;
    // Where entry `index`'s bytes lie in the archive in memory, when the
    // directory plainly describes it (stored or deflated, not encrypted, its
    // sizes and CRC-32 as the library has them, `declared` bytes inflated):
    // such an entry is read without the library. Otherwise null.
    const unsigned char* plainlyInArchive(std::size_t index, std::int64_t declared) const;
    // Opens the archive from `source` (taking it) and lists its entries.
    void open(zip_source_t* source);
    QByteArray read(std::size_t index, bool shareStored, std::int64_t maxEntryBytes, bool counted);

    std::unique_ptr<zip_t, Closer> za_;
    const QByteArray* archive_ = nullptr;  // null for an archive read from a file
    // Where each entry's bytes (as stored or deflated) lie in the archive
    // (at -1: not known).
    struct Located {
        std::int64_t at = -1;
        std::int64_t compressed = 0;
        std::int64_t size = 0;
        int method = -1;
        std::uint32_t crc = 0;
    };
    std::vector<Located> located_;
    // Opened with the library's consistency checks (an archive in which a
    // name repeats is opened without them).
    bool consistent_ = false;
    ZipReadLimits limits_;
    std::vector<ZipEntryInfo> entries_;
    std::int64_t total_ = 0;
    std::int64_t archiveSize_ = 0;
};

}  // namespace tressel
