/*
 * Unpacks a zip archive into a folder in two passes over its entries. The first, planEntries,
 * reads only the archive's directory and turns each entry into a PlannedEntry with a checked
 * target path, so an archive refused there leaves the disk untouched. The second walks that plan,
 * makes folders and streams file contents, holding the real byte counts against the declared ones.
 * Links already on disk are looked for during this second pass, because the plan checks only the
 * text of the paths.
 */
#include "sealing/zip_extraction.h"

#include "foundation/file_helpers.h"
#include "sealing/format_error.h"
#include "sealing/guarded_worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <vector>

namespace tressel {

namespace {

constexpr std::int64_t kReadChunk = 1 << 16;

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The index, not the name, reopens the entry later, since two entries may share a name. The size
// is the declared one and serves as a ceiling while writing.
struct PlannedEntry {
    zip_uint64_t index;
    QString name;
    QString target;
    bool folder;
    zip_uint64_t size;
};

[[noreturn]] void refuse(const QString& message) { throw FormatError(message.toStdString()); }

// The slash is part of the compared prefix: with root /out, /out/a passes, while /outer/a and /out
// itself do not. Both paths must already be cleaned, as a .. left inside would pass this text
// comparison.
bool isStrictlyInside(const QString& root, const QString& path) {
    return path.startsWith(root + QLatin1Char('/')) && path.size() > root.size() + 1;
}

// Refuses when any existing folder between the root and the target, or the
// target itself, is a link: writing through it could land outside the root.
void refuseLinksOnTheWay(const QString& root, const QString& target) {
    const QStringList parts = target.mid(root.size() + 1).split(QLatin1Char('/'));
    QString path = root;
    for (const QString& part : parts) {
        path += QLatin1Char('/') + part;
        if (QFileInfo(path).isSymLink()) {
            refuse(QStringLiteral("ZIP entry escapes output directory"));
        }
    }
}

std::vector<PlannedEntry> planEntries(zip_t* archive, const QString& root, const ZipExtractionLimits& limits) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) {
        refuse(QStringLiteral("ZIP archive directory cannot be read"));
    }
    if (count > limits.maxEntries) {
        refuse(QStringLiteral("ZIP archive has too many entries: %1 (max: %2)").arg(count).arg(limits.maxEntries));
    }
    std::vector<PlannedEntry> plan;
    plan.reserve(static_cast<size_t>(count));
    std::int64_t total = 0;
    const QDir rootDir(root);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0 ||
            (stat.valid & ZIP_STAT_SIZE) == 0) {
            refuse(QStringLiteral("ZIP archive entry %1 cannot be read").arg(i));
        }
        const QString name = QString::fromUtf8(stat.name);
        bool folder = name.endsWith(QLatin1Char('/'));

        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 &&
            system == ZIP_OPSYS_UNIX) {
            // Unix archivers keep the file mode in the upper 16 bits. Attributes of 0xA1FF0000
            // give mode 0xA1FF and type 0xA000, a symbolic link, which is refused. Type 0 means
            // that no type was recorded, and then the trailing slash alone decides.
            const unsigned type = (attributes >> 16) & S_IFMT;
            if (type == S_IFDIR) {
                folder = true;
            } else if (type != 0 && type != S_IFREG) {
                refuse(QStringLiteral("ZIP entry is a link or special file: %1").arg(name));
            }
        }

        // filePath returns an absolute name as it is, and cleanPath resolves the dots, so both
        // ways out show up in the result: under /out, a/../b becomes /out/b and is accepted, while
        // a/../../x becomes /x and is refused, like /etc/x.
        const QString target = QDir::cleanPath(rootDir.filePath(name));
        if (name.isEmpty() || !isStrictlyInside(root, target)) {
            refuse(QStringLiteral("ZIP entry escapes output directory"));
        }
        if (!folder) {
            total += static_cast<std::int64_t>(stat.size);
            if (stat.size > static_cast<zip_uint64_t>(limits.maxTotalBytes) || total > limits.maxTotalBytes) {
                refuse(QStringLiteral("ZIP archive is too large when unpacked (max: %1 bytes)")
                           .arg(limits.maxTotalBytes));
            }
        }
        plan.push_back({index, name, target, folder, stat.size});
    }
    return plan;
}

void makeFolder(const QString& root, const QString& folder) {
    refuseLinksOnTheWay(root, folder);
    if (!QDir().mkpath(folder)) {
        throw std::runtime_error(QStringLiteral("Cannot create folder %1").arg(folder).toStdString());
    }
    // Looked at again because mkpath follows links, and one may have appeared since the first
    // look.
    refuseLinksOnTheWay(root, folder);
}

void writeEntry(zip_t* archive, const QString& root, const PlannedEntry& entry, std::int64_t& written,
                const ZipExtractionLimits& limits) {
    makeFolder(root, QFileInfo(entry.target).path());
    refuseLinksOnTheWay(root, entry.target);

    std::unique_ptr<zip_file_t, EntryCloser> source(zip_fopen_index(archive, entry.index, 0));
    if (!source) {
        throw std::runtime_error(
            QStringLiteral("ZIP entry cannot be read: %1 (%2)").arg(entry.name, zip_strerror(archive)).toStdString());
    }
    // Written through a descriptor of its own, never through a link; a
    // failed write keeps the system's error number, so that a full disk is
    // told as one.
    const QByteArray path = QFile::encodeName(entry.target);
    // O_NOFOLLOW covers only the last part of the path, hence the check of the folders above. An
    // existing file is emptied and overwritten, so of two file entries with one target the later
    // wins.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        throw FileWriteFailure(QStringLiteral("Cannot write"), entry.target, errno);
    }
    // Closes the descriptor when an exception leaves the function. On the normal way out the held
    // number is set to -1 first, so that the close below is the only one and its result can be
    // checked.
    const std::unique_ptr<int, void (*)(int*)> closing(new int(fd), [](int* held) {
        if (*held >= 0) {
            ::close(*held);
        }
        delete held;
    });
    std::vector<char> buffer(kReadChunk);
    zip_uint64_t entryBytes = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(source.get(), buffer.data(), buffer.size());
        if (n < 0) {
            throw FormatError(QStringLiteral("ZIP entry is damaged: %1 (%2)")
                                  .arg(entry.name, zip_file_strerror(source.get()))
                                  .toStdString());
        }
        if (n == 0) {
            break;
        }
        entryBytes += static_cast<zip_uint64_t>(n);
        written += n;
        // The chunk is counted before it is written, so no byte beyond the declared size or the
        // total cap reaches the disk. The written counter is shared by all entries of one
        // extraction.
        if (entryBytes > entry.size || written > limits.maxTotalBytes) {
            refuse(QStringLiteral("ZIP entry is larger than its directory says: %1").arg(entry.name));
        }
        // write may take less than it was given: if 40000 of 65536 bytes go out, the next round
        // offers the remaining 25536.
        for (const char* at = buffer.data(); at < buffer.data() + n;) {
            const ssize_t put = ::write(fd, at, size_t(buffer.data() + n - at));
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                throw FileWriteFailure(QStringLiteral("Cannot write"), entry.target, put < 0 ? errno : EIO);
            }
            at += put;
        }
    }
    *closing = -1;
    // Some file systems report a failed write only on close. After EINTR the descriptor is already
    // released on Linux, so close is not repeated.
    if (::close(fd) != 0 && errno != EINTR) {
        throw FileWriteFailure(QStringLiteral("Cannot write"), entry.target, errno);
    }
}

}  // namespace

void extractZip(const QString& outputFolder, const QString& zipPath, const ZipExtractionLimits& limits) {
    int error = 0;
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(QFile::encodeName(zipPath).constData(),
                                                           ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) {
        zip_error_t details;
        zip_error_init_with_code(&details, error);
        const QString text = QString::fromUtf8(zip_error_strerror(&details));
        zip_error_fini(&details);
        throw FormatError(QStringLiteral("Cannot read ZIP archive: %1").arg(text).toStdString());
    }

    // cleanPath strips a trailing slash, which the prefix comparisons rely on.
    const QString root = QDir::cleanPath(QFileInfo(outputFolder).absoluteFilePath());
    const std::vector<PlannedEntry> plan = planEntries(archive.get(), root, limits);

    if (!QDir().mkpath(root)) {
        throw std::runtime_error(QStringLiteral("Cannot create folder %1").arg(root).toStdString());
    }
    std::int64_t written = 0;
    for (const PlannedEntry& entry : plan) {
        if (entry.folder) {
            makeFolder(root, entry.target);
        } else {
            writeEntry(archive.get(), root, entry, written, limits);
        }
    }
}

QCoro::Task<void> extractZipInBackground(QString outputFolder, QString zipPath, ZipExtractionLimits limits) {
    // The task is a named local: GCC 12 destroys the temporaries of a co_await
    // expression twice when the awaited task throws.
    auto work = runInBackground([outputFolder, zipPath, limits] { extractZip(outputFolder, zipPath, limits); });
    co_await std::move(work);
}

}  // namespace tressel
