#pragma once

// Reading the zip archive of an Office package into memory. Every entry is
// inflated and its CRC-32 checked; the archive's size is capped so that a
// small hostile file cannot expand into an unbounded amount of memory. Entry
// names are only ever used as keys, never as file-system paths.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace tressel {

// The caps of one archive read.
struct ZipReadLimits {
    std::int64_t maxEntries = 10000;
    std::int64_t maxEntryBytes = std::int64_t(256) * 1024 * 1024;
    std::int64_t maxTotalBytes = std::int64_t(512) * 1024 * 1024;
};

struct ZipEntry {
    // Other: a folder, or any entry that is neither a regular file nor a link.
    enum class Kind { File, Symlink, Other };

    QString name;          // as stored, with "\" turned into "/"
    QString storedName;    // exactly as stored in the central directory
    Kind kind = Kind::File;
    QByteArray bytes;      // inflated content
};

// A refusal of the reader: `detail()` is the line that tells a Word user
// why; `reason()` is the same fault named for no format in particular (the
// zip library's own message, or the cap that was passed).
class ZipReadError : public std::runtime_error {
public:
    explicit ZipReadError(const QString& detail, const QString& reason = {})
        : std::runtime_error(detail.toStdString()), detail_(detail), reason_(reason.isEmpty() ? detail : reason) {}
    const QString& detail() const { return detail_; }
    const QString& reason() const { return reason_; }

private:
    QString detail_;
    QString reason_;
};

// Decodes every entry of `archive` in central-directory order. A damaged
// archive or a checksum mismatch throws ZipReadError with the "malformed zip"
// line; an archive over `limits` throws it with a line naming the cap.
std::vector<ZipEntry> readZipEntries(const QByteArray& archive, const ZipReadLimits& limits = {});

}  // namespace tressel
