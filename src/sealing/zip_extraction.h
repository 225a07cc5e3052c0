#pragma once

// Unpacking a zip archive (an opened page package or Office package) into a
// folder. Archives come from other people: every entry is checked before
// anything is written, entries that would land outside the folder and link or
// special entries are refused, and the number of entries and the unpacked
// size are capped.
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>

namespace tressel {

struct ZipExtractionLimits {
    std::int64_t maxEntries = 65536;
    std::int64_t maxTotalBytes = std::int64_t{4} << 30;  // 4 GiB unpacked
};

// Writes every entry of the archive at `zipPath` below `outputFolder`, in
// archive order; the archive is read where it lies (an opened package is
// unpacked straight from the file it was opened into, never copied first).
// Refusals and read failures throw FormatError or std::runtime_error with a
// user-facing text, a failed write FileWriteFailure (a full disk told as
// one); entries written before a failure stay.
void extractZip(const QString& outputFolder, const QString& zipPath, const ZipExtractionLimits& limits = {});

// extractZip in a one-shot background worker.
QCoro::Task<void> extractZipInBackground(QString outputFolder, QString zipPath, ZipExtractionLimits limits = {});

}  // namespace tressel
