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
#include <memory>
#include <stdexcept>
#include <vector>

typedef struct zip zip_t;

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

class ZipArchiveReader {
public:
    // Opens `archive` (kept by reference: it must outlive the reader) and
    // lists its entries. Throws ZipArchiveError.
    ZipArchiveReader(const QByteArray& archive, const ZipReadLimits& limits);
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

private:
    struct Closer {
        void operator()(zip_t* za) const;
    };
    QByteArray read(std::size_t index, bool shareStored);

    std::unique_ptr<zip_t, Closer> za_;
    const QByteArray* archive_;
    // Where each stored entry's bytes begin in the archive (-1: not known).
    std::vector<std::int64_t> storedAt_;
    ZipReadLimits limits_;
    std::vector<ZipEntryInfo> entries_;
    std::int64_t total_ = 0;
    std::int64_t archiveSize_ = 0;
};

}  // namespace tressel
