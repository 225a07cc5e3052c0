#pragma once

// Reading the zip archive of an Office package into memory. Every entry is
// inflated and its CRC-32 checked; the archive's size is capped so that a
// small hostile file cannot expand into an unbounded amount of memory. Entry
// names are only ever used as keys, never as file-system paths.
#include "word/zip_archive_reader.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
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

}  // namespace tressel
