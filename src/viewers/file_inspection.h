#pragma once

// File-level questions the workbench asks about what the user chose or
// dropped: can a file really be read, which visible files a folder holds,
// a file's size and modification time, whether a JSON file is malformed,
// and a size as people read it. No widgets, no state; every file-system
// access runs in a one-shot background worker.

#include <QByteArray>
#include <QDateTime>
#include <QIODevice>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tressel {

// One regular file: the path as given or as the folder listing made it, its
// modification time (local time) and its length in bytes.
struct LocalFileMetadata {
    QString file;
    QDateTime modified;
    std::int64_t size = 0;

    bool operator==(const LocalFileMetadata&) const = default;
};

// Opens nothing yet: gives the device through which a file is read. The
// default is a QFile of the path; tests pass devices that refuse to open or
// read, since they run as root and every file is readable to them.
using LocalFileDeviceFactory = std::function<std::unique_ptr<QIODevice>(const QString& path)>;

// True when a file exists at `path` and one byte of it can be read (an empty
// file is opened but not read). A folder, a missing file, or any failure to
// open, read or close gives false. An exception the factory throws is not
// caught.
QCoro::Task<bool> canReadLocalFile(QString path, LocalFileDeviceFactory devices = {});

// The regular files directly inside `directory` (links are followed; folders
// and anything else are skipped), leaving out hidden ones (their last path
// part, backslashes taken as separators, begins with "."), in listing order
// and unsorted. A missing folder gives an empty list; a failure of the
// listing itself is raised.
QCoro::Task<QList<LocalFileMetadata>> readVisibleFiles(QString directory);

// The metadata of a regular file (a link is followed); nothing for anything
// else or when the file system refuses.
QCoro::Task<std::optional<LocalFileMetadata>> readLocalFileMetadata(QString file);

// True when the file's text is not one well-formed JSON value. Text over
// `kJsonInspectionMaxBytes`, or nested deeper than `kJsonInspectionMaxDepth`,
// counts as malformed. A file that cannot be read, or that is not UTF-8, is
// raised as an error.
QCoro::Task<bool> isMalformedJsonFile(QString file);

// Caps of the JSON read by the malformed check and the field finder.
inline constexpr qint64 kJsonInspectionMaxBytes = 64LL << 20;
inline constexpr std::size_t kJsonInspectionMaxDepth = 64;

// The synchronous cores, for callers that already run in a worker.
bool canReadLocalFileNow(const QString& path, const LocalFileDeviceFactory& devices);
std::optional<LocalFileMetadata> readLocalFileMetadataNow(const QString& file);
QList<LocalFileMetadata> readVisibleFilesNow(const QString& directory);
// True when the last part of `path` (after the last "/" or "\") begins with ".".
bool isHiddenEntryPath(const QString& path);
// The parse of the malformed check: true when `text` is not one JSON value
// within the caps.
bool _isMalformedJson(const QByteArray& text);
// The whole file as UTF-8 bytes, at most `maxBytes` (0: no cap; over it:
// nothing). Throws std::runtime_error when it cannot be read or is not UTF-8.
std::optional<QByteArray> readUtf8FileCapped(const QString& path, qint64 maxBytes);

}  // namespace tressel
