#pragma once

// Reading and writing the zip archive of an Office package in memory. Every
// entry read is inflated and its CRC-32 checked; the archive's size is capped
// so that a small hostile file cannot expand into an unbounded amount of
// memory. Entry names are only ever used as keys, never as file-system paths;
// nothing is read from or written to disk.
#include "office/zip_archive_reader.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <stdexcept>
#include <vector>

namespace tressel {

struct ZipEntry {
    // Other: a folder, or any entry that is neither a regular file nor a link.
    using Kind = ZipEntryInfo::Kind;

    QString name;          // as stored, with "\" turned into "/"
    QString storedName;    // exactly as stored in the central directory
    Kind kind = Kind::File;
    QByteArray bytes;      // inflated content
};

// A refusal of the reader: `detail()` is the line that tells the user why.
class ZipReadError : public std::runtime_error {
public:
    explicit ZipReadError(const QString& detail)
        : std::runtime_error(detail.toStdString()), detail_(detail) {}
    const QString& detail() const { return detail_; }

private:
    QString detail_;
};

// Decodes every entry of `archive` in central-directory order. A damaged
// archive or a checksum mismatch throws ZipReadError with the "malformed zip"
// line; an archive over `limits` throws it with a line naming the cap.
std::vector<ZipEntry> readZipEntries(const QByteArray& archive, const ZipReadLimits& limits = {});

// The lines of Word's refusals of an archive: the "malformed zip" line with
// the reader's text, and an entry over the per-part cap.
QString malformedZipLine(const QString& readerText);
QString zipEntryTooLargeLine(const QString& storedName, std::int64_t cap);

// One entry to write: its name ("/" separates folders) and its bytes,
// deflated unless `stored` asks to keep them as they are; `level` 1 (fastest)
// to 9 (smallest), 0 for zlib's default. An entry given `asStored` (a part
// as another archive holds it, `ZipArchiveReader::storedForm`) is copied as
// it is, compressed bytes, method and CRC-32, and `bytes` is not used.
struct ZipWriteEntry {
    QString name;
    QByteArray bytes;
    bool stored = false;
    int level = 0;
    std::optional<ZipStoredForm> asStored = std::nullopt;
    // When not empty, the entry's bytes are these, one after another, and
    // `bytes` is not used: a part put together from pieces of others is
    // written without being made whole first. The views must stay valid
    // until writeZipEntries returns.
    std::vector<std::string_view> pieces = {};
    // When set, the entry's bytes are what `produce` hands the sink it is
    // given, one piece after another, `producedSize` bytes in all (any other
    // count is the caller's mistake: no archive is written), and neither
    // `bytes` nor `pieces` is used: a part larger than anyone should hold is
    // written as it is made, each piece compressed as it comes.
    using Sink = std::function<void(std::string_view piece)>;
    std::function<void(const Sink& sink)> produce = {};
    quint64 producedSize = 0;
};

// An entry's bytes deflated as they come, for a part that is written piece
// by piece and never held whole: the same stream writeZipEntries makes of
// the whole at the same level (deflate's output does not depend on how its
// input is cut), kept as the form an entry copies (`ZipWriteEntry::asStored`,
// with its CRC-32 and size). `expectedSize`: about the bytes to come; room
// for their worst case is asked for and its pages used only as written.
class ZipEntryDeflater {
public:
    explicit ZipEntryDeflater(int level, std::int64_t expectedSize = 0);
    ~ZipEntryDeflater();
    ZipEntryDeflater(const ZipEntryDeflater&) = delete;
    ZipEntryDeflater& operator=(const ZipEntryDeflater&) = delete;

    void add(std::string_view bytes);
    // The bytes given so far.
    std::int64_t size() const { return size_; }
    // The deflated form; nothing when the encoder failed. Once only.
    std::optional<ZipStoredForm> finish();

private:
    struct Stream;
    bool deflateSome(bool finish);

    std::unique_ptr<Stream> stream_;
    QByteArray out_;
    std::int64_t written_ = 0;
    std::int64_t size_ = 0;
    std::uint32_t crc_ = 0;
    bool failed_ = false;
};

// Encodes `entries` as a zip archive in the given order, names in UTF-8, with
// no folder entries, written straight into the one array returned (each entry
// is copied or deflated once). Returns no bytes (an empty array) when there is
// nothing to write (an archive without entries), when the archive would need
// the 64-bit extensions (an entry or the whole over 4 GiB, or over 65535
// entries) or the encoder fails; callers refuse
// that with their own line. A name that is empty, ends in "/" or repeats an
// earlier one is a caller's mistake: std::invalid_argument.
QByteArray writeZipEntries(const std::vector<ZipWriteEntry>& entries);

// The same archive written at `out`, which has `room` bytes, for a writer
// that puts it inside a larger whole (an archive that is itself an entry of
// another): its size, or -1 where writeZipEntries would give no bytes or the
// room is less than zipEntriesRoom. A stored entry whose bytes lie where the
// archive holds them (at `out`, past its local header) is left in place.
// `zipEntriesRoom`: the room the writing needs at the most (every deflated
// entry at its bound); nothing where no archive is written.
std::optional<qsizetype> zipEntriesRoom(const std::vector<ZipWriteEntry>& entries);
qsizetype writeZipEntriesInto(const std::vector<ZipWriteEntry>& entries, char* out, qsizetype room);

// The records of an archive as writeZipEntries writes them, for writers that
// put an archive together elsewhere (a file written entry by entry): 32-bit
// sizes and offsets, regular files made on Unix, no extra fields.
struct ZipEntryHeader {
    std::string name;  // UTF-8
    quint16 flags = 0;
    quint16 method = 0;
    quint32 crc = 0;
    quint32 compressedSize = 0;
    quint32 size = 0;
    quint32 offset = 0;
};
// The local time of the writing in the archive's two-second DOS form.
struct ZipDosTime {
    quint16 time = 0;
    quint16 date = 0;
};
ZipDosTime zipDosTimeNow();
// Sizes of the records (a header's with its name).
inline qsizetype zipLocalHeaderSize(const ZipEntryHeader& entry) { return 30 + qsizetype(entry.name.size()); }
inline qsizetype zipCentralHeaderSize(const ZipEntryHeader& entry) { return 46 + qsizetype(entry.name.size()); }
inline constexpr qsizetype kZipEndOfDirectorySize = 22;
// Each writes its record at `out`, which has room for it, and returns the
// byte after it.
char* writeZipLocalHeader(char* out, const ZipEntryHeader& entry, ZipDosTime when);
char* writeZipCentralHeader(char* out, const ZipEntryHeader& entry, ZipDosTime when);
char* writeZipEndOfDirectory(char* out, quint16 entries, quint32 directorySize, quint32 directoryAt);

}  // namespace tressel
