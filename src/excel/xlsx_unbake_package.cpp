// Where the unbake reads a layered workbook package's members from: the
// folder it was unpacked into, or the opened package itself (its archive in
// the file it was opened into), each member read where it lies, a member at
// a time, nothing of it unpacked.
#include "excel/xlsx_unbake_internal.h"

#include "excel/xlsx_decrypter.h"

#include "excel/xlsx_package_limits.h"
#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "foundation/refusal_lines.h"
#include "office/zip_archive_reader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tressel::xlsx_unbake {

namespace {

XlsxDuziException missing(const QString& relative) {
    return cannotOpen(QStringLiteral("the file is missing its ") + relative);
}

// The message gives the cap, not the member's real size.
XlsxDuziException tooLarge(const QString& relative, qint64 cap) {
    return cannotOpen(
        QStringLiteral("the file's %1 is larger than the %2 Tressel reads of it").arg(relative, readableSize(cap)));
}

XlsxDuziException damaged(const QString& relative, const ZipArchiveError& error) {
    return cannotOpen(QStringLiteral("the file's %1 could not be read: %2").arg(relative, error.fact()));
}

}  // namespace

// The kind of package is settled once, here: a path to a file is read as an archive, anything else
// as a folder, even a path that does not exist. archive_ looks at package_ because the parameter
// has been moved from, so package_ must be declared before archive_ in the class.
PackageMembers::PackageMembers(QString package)
    : package_(std::move(package)), archive_(QFileInfo(package_).isFile()) {}

// Copies only where the package is and its kind. The open reader and the name index are not
// shared; a copy makes its own at first use.
PackageMembers::PackageMembers(const PackageMembers& other) : package_(other.package_), archive_(other.archive_) {}

PackageMembers::~PackageMembers() = default;

// Opens the archive at first use and keeps it. If opening throws, reader_ stays empty and the next
// call tries again.
ZipArchiveReader& PackageMembers::reader() {
    if (!reader_) {
        const xlsx_package::OpenerLimits limits = xlsx_package::openerLimits();
        try {
            // One reader serves both the manifest and the other members, so its limit for a member
            // is the larger of the two; the tighter cap of each member is applied in entryWithin.
            reader_ = std::make_unique<ZipArchiveReader>(
                package_, ZipReadLimits{limits.outerEntries, std::max(limits.memberBytes, limits.manifestBytes),
                                        limits.outerBytes});
        } catch (const ZipArchiveError& error) {
            throw cannotOpen(QStringLiteral("the opened package is not an archive Tressel can read: ") + error.fact());
        }
    }
    return *reader_;
}

// Finds a member's index through a name table built on the first call. Gives nullopt when there is
// no such file and throws when the name occurs more than once.
std::optional<size_t> PackageMembers::entryOf(const QString& relative) {
    const std::vector<ZipEntryInfo>& entries = reader().entries();
    if (!byName_) {
        QHash<QString, qsizetype> byName;
        byName.reserve(qsizetype(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i) {
            const auto at = byName.find(entries[i].storedName);
            if (at == byName.end()) {
                byName.insert(entries[i].storedName, qsizetype(i));
            } else {
                // -1 marks a repeated name and replaces the first index. For entries a, b, a the
                // table holds a: -1 and b: 1.
                at.value() = -1;
            }
        }
        byName_ = std::move(byName);
    }
    // -2 stands for a name that is not in the table, to keep it apart from the -1 of a repeated
    // one.
    const qsizetype found = byName_->value(relative, -2);
    if (found == -1) {
        // Two readers could take two different members for one.
        throw cannotOpen(QStringLiteral("the file carries its %1 twice").arg(relative));
    }
    // The sign is tested before the value is used as an index. An entry that is not a plain file,
    // such as a link, counts as absent.
    if (found < 0 || entries[size_t(found)].kind != ZipEntryInfo::Kind::File) {
        return std::nullopt;
    }
    return size_t(found);
}

size_t PackageMembers::entryWithin(const QString& relative, qint64 cap) {
    const std::optional<size_t> entry = entryOf(relative);
    if (!entry) {
        throw missing(relative);
    }
    // Judged by the size the archive declares, before anything is inflated. A member of exactly
    // `cap` bytes is accepted.
    if (reader().entries()[*entry].declaredSize > cap) {
        throw tooLarge(relative, cap);
    }
    return *entry;
}

// Returns a whole member in memory, from the archive or the folder, with failures told as refusals
// in both cases.
QByteArray PackageMembers::read(const QString& relative, qint64 cap) {
    if (archive_) {
        const size_t entry = entryWithin(relative, cap);
        try {
            return reader().readOutsideTotal(entry, cap);
        } catch (const ZipArchiveError& error) {
            throw damaged(relative, error);
        }
    }
    const QString path = QDir(package_).filePath(relative);
    // The read itself stops at the cap plus one byte; a size past the cap is
    // said plainly before it.
    if (QFileInfo(path).size() > cap) {
        throw tooLarge(relative, cap);
    }
    // QFileInfo gives size 0 for a file that does not exist, so an absent member passes the size
    // test above and is reported here.
    std::optional<QByteArray> bytes = readRegularFile(path, cap);
    if (!bytes) {
        throw missing(relative);
    }
    return std::move(*bytes);
}

// Hands `use` a function that fills a buffer and returns the bytes read, or -1 on failure. That
// function refers to a stream or descriptor that lives only during this call, so `use` must not
// keep it.
void PackageMembers::readInChunks(const QString& relative, qint64 cap, const ChunkedUse& use) {
    if (archive_) {
        const size_t entry = entryWithin(relative, cap);
        // Optional so that the stream is made inside the try while `use` runs outside it: an
        // exception from `use` itself is not mistaken for a damaged member.
        std::optional<ZipEntryStream> stream;
        try {
            stream.emplace(reader().stream(entry));
        } catch (const ZipArchiveError& error) {
            throw damaged(relative, error);
        }
        use([&stream](char* into, std::ptrdiff_t size) -> std::ptrdiff_t {
            try {
                return stream->read(into, size);
            } catch (const ZipArchiveError&) {
                // A failure partway is told as -1, as read() tells it in the folder branch, so
                // `use` handles both sources alike.
                return -1;
            }
        });
        return;
    }
    const QString path = QDir(package_).filePath(relative);
    // O_NOFOLLOW makes the open fail if the last part of the path is a link, and O_NONBLOCK keeps
    // it from waiting on a named pipe. The type and size are then taken from the open descriptor,
    // so they belong to the very file being read.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw missing(relative);
    }
    // Closes the descriptor on every way out from here, including the size refusal below and an
    // exception thrown by `use`.
    const std::unique_ptr<int, void (*)(int*)> closing(new int(fd), [](int* held) {
        ::close(*held);
        delete held;
    });
    if (info.st_size > cap) {
        throw tooLarge(relative, cap);
    }
    use([fd](char* into, std::ptrdiff_t size) {
        for (;;) {
            const ssize_t got = ::read(fd, into, size_t(size));
            // Only a read interrupted by a signal is repeated; end of file (0) and other errors
            // (-1) go back to the caller.
            if (got >= 0 || errno != EINTR) {
                return std::ptrdiff_t(got);
            }
        }
    });
}

// Lists the direct children of `folder` by name, each once, whichever kind of package it is. An
// absent folder gives an empty listing with `present` false, not an exception.
PackageMembers::Listing PackageMembers::list(const QString& folder) {
    Listing listing;
    if (archive_) {
        // The slash keeps out neighbours that merely begin alike: "cols2/a" is not inside "cols".
        const QString prefix = folder + QLatin1Char('/');
        QSet<QString> seen;
        for (const ZipEntryInfo& entry : reader().entries()) {
            if (entry.storedName == folder) {
                listing.isLink = listing.isLink || entry.kind == ZipEntryInfo::Kind::Symlink;
                listing.present = listing.present || entry.kind == ZipEntryInfo::Kind::Other;
                continue;
            }
            if (!entry.storedName.startsWith(prefix)) {
                continue;
            }
            listing.present = true;
            // For folder "cols", the entry "cols/a/b" leaves "a/b" and is listed as "a". An entry
            // "cols/" leaves nothing, so it marks the folder present without adding a name.
            const QString rest = entry.storedName.mid(prefix.size());
            const qsizetype slash = rest.indexOf(QLatin1Char('/'));
            // What lies deeper shows as the folder it lies in.
            const QString name = slash < 0 ? rest : rest.left(slash);
            if (name.isEmpty() || seen.contains(name)) {
                continue;
            }
            seen.insert(name);
            // A link deeper down does not make the folder it is shown as a link.
            listing.entries.push_back({name, slash < 0 && entry.kind == ZipEntryInfo::Kind::Symlink});
        }
        std::sort(listing.entries.begin(), listing.entries.end(),
                  [](const Listing::Entry& a, const Listing::Entry& b) { return a.name < b.name; });
        return listing;
    }
    const QFileInfo info(QDir(package_).filePath(folder));
    // Tested before isDir, which follows links and would take a link to a folder for the folder
    // itself.
    listing.isLink = info.isSymLink();
    listing.present = !listing.isLink && info.isDir();
    if (!listing.present) {
        return listing;
    }
    // Hidden and System bring in dot files, broken links and special files, which the default
    // filter would leave out and the inventory would then not report.
    const QFileInfoList entries = QDir(info.filePath())
                                      .entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                     QDir::Name);
    for (const QFileInfo& entry : entries) {
        listing.entries.push_back({entry.fileName(), entry.isSymLink()});
    }
    return listing;
}

}  // namespace tressel::xlsx_unbake

namespace tressel {

// Returns those of `names` that the archive holds, in the order asked. An empty list means none
// was found; nullopt means the archive could not be read, which is logged and not thrown.
std::optional<QStringList> XlsxDecrypter::heldInOpenedPackage(const QString& path, const QStringList& names) {
    try {
        // Only the listing: no member is read.
        const ZipArchiveReader reader(path, ZipReadLimits{xlsx_package::openerLimits().outerEntries, 0, 0});
        QStringList held;
        for (const QString& name : names) {
            const QString folder = name + QLatin1Char('/');
            // A name matches as an entry of its own or as a folder with something in it: "xl" is
            // found through "xl/workbook.xml" but not through "xlsx".
            const bool found = std::any_of(reader.entries().begin(), reader.entries().end(), [&](const ZipEntryInfo& entry) {
                return entry.storedName == name || entry.storedName.startsWith(folder);
            });
            if (found) {
                held.append(name);
            }
        }
        return held;
    } catch (const ZipArchiveError& error) {
        tressel::log().w(QStringLiteral("The opened package is not an archive Tressel reads: %1").arg(error.fact()));
        return std::nullopt;
    }
}

}  // namespace tressel
