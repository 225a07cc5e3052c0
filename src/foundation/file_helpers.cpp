/*
 * Reads, copies, moves, lists and opens files, with limits on size and checks on what kind of
 * entry a path names. Reads and copies open a descriptor first, check on it that the file is
 * regular, and take their byte limit from a ReadBound measured on the same descriptor. Copies into
 * a SaveFile are committed after the last byte has arrived, and a failure leaves by exception
 * before that. The functions that bring files into the working folder choose a free name, copy,
 * and then adjust the permissions. Package and folder listings look at entries without following
 * links.
 */
#include "foundation/file_helpers.h"

#include "foundation/bounded_read.h"
#include "foundation/desktop_launcher.h"
#include "foundation/env_config.h"
#include "foundation/large_buffer.h"
#include "foundation/log_service.h"
#include "foundation/preferences.h"
#include "foundation/refusal_lines.h"
#include "foundation/save_file.h"
#include "foundation/working_folder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tressel {

namespace {

// Owner and User are both named because Qt on Unix sets the owner's mode bit when either flag is
// present; clearing one of them alone would leave the bit set.
constexpr QFileDevice::Permissions kWriteBits =
    QFileDevice::WriteOwner | QFileDevice::WriteUser | QFileDevice::WriteGroup | QFileDevice::WriteOther;
constexpr QFileDevice::Permissions kExecuteBits =
    QFileDevice::ExeOwner | QFileDevice::ExeUser | QFileDevice::ExeGroup | QFileDevice::ExeOther;

// The stem followed by the extension gives back the whole name, so a counter or time can be put
// between them.
struct NameParts {
    QString stem;
    QString extension;  // with its dot; empty when there is none
};

// ".vovi.pdf" is one extension; otherwise the extension runs from the last
// dot, except for a name whose only dot is its first character.
NameParts splitName(const QString& baseName) {
    static const QString coverSuffix = QStringLiteral(".vovi.pdf");
    if (baseName.endsWith(coverSuffix, Qt::CaseInsensitive)) {
        // Both parts are cut from the name itself, so its own case survives: "Plan.VOVI.pdf" gives
        // "Plan" and ".VOVI.pdf".
        return {baseName.left(baseName.size() - coverSuffix.size()), baseName.right(coverSuffix.size())};
    }
    const qsizetype dot = baseName.lastIndexOf(QLatin1Char('.'));
    // Covers no dot at all (-1) as well as a leading one (0). "a.tar.gz" has its last dot at 5 and
    // splits into "a.tar" and ".gz".
    if (dot <= 0) {
        return {baseName, QString()};
    }
    return {baseName.left(dot), baseName.mid(dot)};
}

// An existing entry that is not a folder, or any link (even a dangling one,
// which would otherwise be written through).
bool isNameTaken(const QString& path) {
    const QFileInfo info(path);
    return info.isSymLink() || (info.exists() && !info.isDir());
}

// Unlike isNameTaken this also counts a folder. The link test is separate because exists() follows
// links and is false for a dangling one.
bool entryExists(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// cleanPath also resolves "..", so a name from outside must be cut down to its last part before it
// comes here.
QString joined(const QString& folder, const QString& name) {
    return QDir::cleanPath(folder + QLatin1Char('/') + name);
}

// Works on the text of the path alone: links are not resolved, and the file need not exist.
QString cleanAbsolute(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

// The extension of a file name for the never-open check: from the last dot,
// ignoring trailing dots and blanks that the desktop would not see as part
// of the type.
QString typeExtension(const QString& path) {
    QString name = QFileInfo(path).fileName();
    while (!name.isEmpty() && (name.endsWith(QLatin1Char('.')) || name.back().isSpace())) {
        name.chop(1);
    }
    // A leading dot counts here, unlike in splitName: a file named just ".desktop" has the type
    // ".desktop" and is caught by the check.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot);
}

QString systemErrorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Reads the open regular file `fd` whole, no further than its bound, and
// closes it.
QByteArray readWholeAndClose(int fd, const QString& path, qint64 cap) {
    // Takes over the descriptor. The closer stands before the bound and the buffer, so the
    // descriptor is closed even when one of them throws.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const ReadBound bound(fd, path, cap);
    // Room for the size the file had and a step past it, where a file that
    // did not grow since it was measured shows its end.
    constexpr qint64 kStep = qint64(64) * 1024;
    // A file of 10,000 bytes under a larger limit gets 75,536 bytes of room. After the first
    // 10,000 are read a full step of 65,536 is still free, so the read that finds the end needs no
    // resize.
    QByteArray bytes = uninitializedLargeBuffer(qsizetype(std::min(bound.startSize(), bound.limit()) + kStep));
    const WholeRead read = readWhole(fd, bytes, bound.limit(), kStep, [](qint64, qint64) {});
    if (read.end == WholeRead::End::Failed) {
        throw std::runtime_error(
            QStringLiteral("Could not read %1: %2").arg(path, systemErrorText(read.error)).toStdString());
    }
    // refuse() throws, so the return below is reached for a file read to its end.
    if (read.end == WholeRead::End::PastLimit) {
        bound.refuse();
    }
    return bytes;
}

}  // namespace

QString readLimitText(const QString& path, qint64 cap) {
    return QStringLiteral("%1 is larger than %2").arg(quotedInput(QFileInfo(path).fileName()), readableSize(cap));
}

QString readGrowthText(const QString& path) {
    return QStringLiteral("%1 grew while Tressel was reading it").arg(quotedInput(QFileInfo(path).fileName()));
}

// Fixes the byte limit from the size the file has now; a negative cap means no cap. The descriptor
// stays the caller's, also when this throws.
ReadBound::ReadBound(int fd, const QString& path, qint64 cap) : path_(path), cap_(cap) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        throw std::runtime_error(
            QStringLiteral("Could not read %1: %2").arg(path, systemErrorText(errno)).toStdString());
    }
    startSize_ = std::max<qint64>(status.st_size, 0);
    // Adding the margin to a huge size would overflow, so the limit then stops one below the
    // largest value, which leaves room for the limit + 1 that copyDescriptor computes.
    const qint64 grown = startSize_ > std::numeric_limits<qint64>::max() - kReadGrowthMargin
                             ? std::numeric_limits<qint64>::max() - 1
                             : startSize_ + kReadGrowthMargin;
    // The smaller bound wins: the cap, or the starting size plus the growth margin. Without a cap
    // the growth bound stands alone.
    limit_ = cap_ < 0 ? grown : std::min(cap_, grown);
    // A file already over its cap is refused before a byte of it is read.
    if (cap_ >= 0 && startSize_ > cap_) {
        refuse();
    }
}

// Throws on both paths, and callers rely on that. Which of the two bounds became the limit decides
// the message: the cap reports a file that is too large, the margin one that grew during the read.
// When both are equal, the cap is named.
void ReadBound::refuse() const {
    if (cap_ >= 0 && limit_ == cap_) {
        throw ReadLimitError(readLimitText(path_, cap_), true);
    }
    throw ReadLimitError(readGrowthText(path_), false);
}

// Folders in the name are dropped, so the result lies directly in the folder. The name is looked
// up, not reserved: nothing is created here.
QString availableFilePath(const QString& folder, const QString& name) {
    const QString baseName = QFileInfo(name).fileName();
    // "", "." and ".." name no file: joined to the folder they would give
    // the folder itself or its parent.
    if (baseName.isEmpty() || baseName == QLatin1String(".") || baseName == QLatin1String("..")) {
        throw std::invalid_argument(QStringLiteral("Not a file name: \"%1\"").arg(name).toStdString());
    }
    const QString first = joined(folder, baseName);
    if (!isNameTaken(first)) {
        return first;
    }
    const NameParts parts = splitName(baseName);
    // With "Plan.vovi.pdf" taken this tries "Plan (1).vovi.pdf", then "Plan (2).vovi.pdf", until
    // one is free. The number goes before the whole compound extension, so the file keeps its
    // type.
    for (qint64 n = 1;; ++n) {
        const QString candidate =
            joined(folder, QStringLiteral("%1 (%2)%3").arg(parts.stem).arg(n).arg(parts.extension));
        if (!isNameTaken(candidate)) {
            return candidate;
        }
    }
}

// The path is taken by value because the coroutine suspends while it reads the preference, and a
// reference could outlive the caller's string. Copying and then deleting, instead of renaming,
// also works when the two folders are on different file systems.
QCoro::Task<QString> moveToDirectory(QString source) {
    const QString workingFolder =
        normalizeStoredDirPath(co_await getSharedPref(QLatin1String(pref::kTresselDirectory)));
    if (workingFolder.isEmpty()) {
        throw std::runtime_error("Error moving file: no working folder has been chosen");
    }
    getAppSupportDirectory();

    const QString opened = joined(workingFolder, QLatin1String(folder::kOpened));
    const QString baseName = QFileInfo(source).fileName();
    // Without this check a file already in place would find its own name taken and be moved to
    // "name (1)".
    if (cleanAbsolute(joined(opened, baseName)) == cleanAbsolute(source)) {
        log().d(QStringLiteral("The file already lies in the opened folder: %1").arg(baseName));
        co_return source;
    }

    checkDirectory(opened);
    const QString target = availableFilePath(opened, baseName);
    try {
        copyFileInto(source, target);
    } catch (const std::exception& failure) {
        const QString error = QString::fromStdString(failure.what());
        log().e(QStringLiteral("Error moving file %1").arg(baseName), error);
        throw std::runtime_error(QStringLiteral("Error moving file: %1").arg(error).toStdString());
    }
    if (!QFile::remove(source)) {
        // The move did not happen: keep the original, drop the copy.
        QFile::remove(target);
        const QString error = QStringLiteral("could not delete %1").arg(source);
        log().e(QStringLiteral("Error moving file %1").arg(baseName), error);
        throw std::runtime_error(QStringLiteral("Error moving file: %1").arg(error).toStdString());
    }
    // Comes last, once the original is gone and the copy is certain to stay. A failure here is
    // logged and does not undo the move.
    setFileReadOnly(target);
    co_return target;
}

// Gives the path to go on with: the copy in the received folder, or the original when it already
// lies in the working folder or the copy fails. Failures reported as std::exception are logged and
// not passed on, so the caller can still use the file.
QString ensureVoviFileInSharedDirectory(const QString& fileName, const QString& workingFolder, const QString& file) {
    try {
        if (workingFolder.trimmed().isEmpty()) {
            // Without a working folder "received" would land in whatever the
            // current folder happens to be.
            log().w(QStringLiteral("Failed to copy .vovi file to received directory, continuing with original: "),
                    QStringLiteral("no working folder has been chosen"));
            return file;
        }
        if (isPathInside(file, workingFolder)) {
            return file;
        }
        const QString received = joined(workingFolder, QLatin1String(folder::kReceived));
        checkDirectory(received);

        // Only the name is taken from the caller: it never leads outside "received".
        QString baseName = QFileInfo(fileName).fileName();
        // A name ending in "/" has an empty last part; the source file's own name is used instead.
        if (baseName.isEmpty() || baseName == QLatin1String("..")) {
            baseName = QFileInfo(file).fileName();
        }
        QString destination = joined(received, baseName);
        // Any entry counts as taken, folders and dangling links included. At millisecond 1234567
        // "Plan.vovi.pdf" becomes "Plan_1234567.vovi.pdf".
        if (entryExists(destination)) {
            const NameParts parts = splitName(baseName);
            const QString unique = QStringLiteral("%1_%2%3")
                                       .arg(parts.stem)
                                       .arg(QDateTime::currentMSecsSinceEpoch())
                                       .arg(parts.extension);
            log().d(QStringLiteral("File already exists, using unique name: %1").arg(unique));
            destination = joined(received, unique);
        }
        try {
            copyFileInto(file, destination);
        } catch (const std::exception& error) {
            log().w(QStringLiteral("Failed to copy .vovi file to received directory, continuing with original: "),
                    error);
            return file;
        }
        // The result is not checked: a failure has already been logged, and the copy is used all
        // the same.
        clearExecuteBits(destination);
        log().d(QStringLiteral("Copied .vovi file to: %1").arg(destination));
        return destination;
    } catch (const std::exception& error) {
        log().w(QStringLiteral("Failed to copy .vovi file to received directory, continuing with original: "),
                error);
    }
    return file;
}

// Keeps the read bits as they were and clears write and execute for everyone: mode 0755 becomes
// 0444. A failure is logged, not reported to the caller.
void setFileReadOnly(const QString& path) {
    const QFileDevice::Permissions permissions = QFile::permissions(path);
    const QFileDevice::Permissions readOnly = permissions & ~(kWriteBits | kExecuteBits);
    if (!QFile::setPermissions(path, readOnly)) {
        log().w(QStringLiteral("Error setting file read-only: "),
                QStringLiteral("could not change the permissions of %1").arg(path));
        return;
    }
    log().d(QStringLiteral("Set read-only: %1").arg(QFileInfo(path).fileName()));
}

// True means that no execute bit is left, also when there was none to clear. Mode 0755 becomes
// 0644.
bool clearExecuteBits(const QString& path) {
    const QFileDevice::Permissions permissions = QFile::permissions(path);
    if (!(permissions & kExecuteBits)) {
        return true;
    }
    if (!QFile::setPermissions(path, permissions & ~kExecuteBits)) {
        log().w(QStringLiteral("Could not clear the execute permission of %1").arg(path));
        return false;
    }
    return true;
}

// Asks whether any write bit is set, not whether this user may write, which fits setFileReadOnly
// clearing all of them: 0644 & 0222 leaves 0200 (writable), 0444 & 0222 leaves 0. Links are
// followed.
bool isFileWritable(const QString& path) {
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        log().w(QStringLiteral("Error checking if file is writable: "), QString::fromLocal8Bit(std::strerror(errno)));
        // A file that cannot be examined counts as writable; a later write then reports the real
        // error.
        return true;
    }
    return (status.st_mode & 0222) != 0;
}

// Follows links, unlike readRegularFile, and throws for anything that is not a regular file. The
// opened descriptor passes to readWholeAndClose.
QByteArray readFile(const QString& path, qint64 maxBytes) {
    log().d(QStringLiteral("Reading file: %1").arg(path));
    return readWholeAndClose(openRegularFileForReading(path), path, maxBytes);
}

// False covers a missing file, a refused type, a std::exception on the way and a desktop that did
// not take the file; each is logged. The path is a copy because the coroutine still needs it after
// the launch has suspended it.
QCoro::Task<bool> openFile(QString path) {
    QUrl url;
    try {
        const QFileInfo info(path);
        if (!info.isFile()) {
            log().e(QStringLiteral("Error opening file: %1").arg(path), QStringLiteral("the file does not exist"));
            co_return false;
        }
        // A link is judged by its own name and by the file it leads to.
        const QString target = info.canonicalFilePath();
        // Both names must pass: a link "notes.txt" leading to "run.sh" passes by its own name and
        // is stopped by its target's.
        if (!checkFileTypeForOpening(typeExtension(path)) || !checkFileTypeForOpening(typeExtension(target))) {
            log().e(QStringLiteral("Error opening file: %1").arg(path),
                    QStringLiteral("files of this type are never opened automatically"));
            co_return false;
        }
        url = QUrl::fromLocalFile(info.absoluteFilePath());
    } catch (const std::exception& error) {
        log().e(QStringLiteral("Error opening file: %1").arg(path), error);
        co_return false;
    }
    bool taken = false;
    try {
        auto launching = DesktopLauncher::launch(url);
        taken = co_await std::move(launching);
    } catch (const std::exception& error) {
        log().e(QStringLiteral("Error opening file: %1").arg(path), error);
        co_return false;
    }
    if (!taken) {
        log().e(QStringLiteral("Error opening file: %1").arg(path), QStringLiteral("no application accepted the file"));
    }
    co_return taken;
}

// True means the type may be opened. The dot is optional and case is ignored: " .PDF.EXE. " is
// trimmed to ".pdf.exe", cut to ".exe" and refused, and so is a plain "exe".
bool checkFileTypeForOpening(const QString& extension) {
    QString normalized = extension.trimmed().toLower();
    // Trailing dots and blanks are not part of the type the desktop sees.
    while (!normalized.isEmpty() && (normalized.endsWith(QLatin1Char('.')) || normalized.back().isSpace())) {
        normalized.chop(1);
    }
    // A file without an extension is not held back by this check.
    if (normalized.isEmpty()) {
        return true;
    }
    // A compound extension ("pdf.exe") is of the type of its last part.
    const qsizetype dot = normalized.lastIndexOf(QLatin1Char('.'));
    normalized = dot < 0 ? QLatin1Char('.') + normalized : normalized.mid(dot);
    return !EnvConfig::doNotOpenFileTypes().contains(normalized);
}

// The numbers are taken once, before sorting, so a name without one is logged once and not at
// every comparison. They compare as integers, which puts "scan_2.pdf" before "scan_10.pdf". The
// stable sort keeps the given order among equal numbers; names without a number count as 0 and
// come first.
QStringList sortPDFFilesByPageNumber(const QStringList& files) {
    QList<std::pair<int, QString>> numbered;
    numbered.reserve(files.size());
    for (const QString& file : files) {
        numbered.append({extractPageNumber(QFileInfo(file).fileName()), file});
    }
    std::stable_sort(numbered.begin(), numbered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    QStringList sorted;
    sorted.reserve(files.size());
    for (const auto& entry : numbered) {
        sorted.append(entry.second);
    }
    return sorted;
}

// Takes the first run of digits that stands between "_" and a dot: "scan_12.pdf" gives 12,
// "scan_2_final.pdf" gives 0.
int extractPageNumber(const QString& name) {
    static const QRegularExpression pattern(QStringLiteral("_([0-9]+)\\."));
    const QRegularExpressionMatch match = pattern.match(name);
    if (!match.hasMatch()) {
        log().e(QStringLiteral("PDF_REASSEMBLY_DEBUG: No page number found in filename: %1").arg(name));
        return 0;
    }
    bool ok = false;
    const int number = match.captured(1).toInt(&ok);
    // A run of digits too large for an int fails to convert and counts as 0, like a missing
    // number.
    return ok ? number : 0;
}

// Checks the folder itself first because listFolderEntries answers a missing folder or a link with
// an empty list; for a package that has to be an error. Sorting gives a fixed order, which readdir
// does not promise.
std::vector<PackageFolderEntry> listPackageFolder(const QString& folder) {
    struct stat info {};
    if (::lstat(QFile::encodeName(folder).constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        throw std::runtime_error(QStringLiteral("Cannot list %1").arg(folder).toStdString());
    }
    std::vector<PackageFolderEntry> entries = listFolderEntries(folder);
    std::sort(entries.begin(), entries.end(),
              [](const PackageFolderEntry& a, const PackageFolderEntry& b) { return a.name < b.name; });
    return entries;
}

// lstat looks at the entry itself, so a link to a regular file gives false.
bool isRegularPackageFile(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

// Turns the empty answer of readRegularFile into an exception, so a link, a folder or a missing
// file cannot pass for an empty package file.
QByteArray readPackageFile(const QString& path, qint64 maxBytes) {
    std::optional<QByteArray> bytes = readRegularFile(path, maxBytes);
    if (!bytes) {
        throw std::runtime_error(QStringLiteral("%1 is not a regular file").arg(path).toStdString());
    }
    // The explicit move is needed: a value inside an optional is not moved by a plain return and
    // would be copied.
    return std::move(*bytes);
}

}  // namespace tressel

namespace tressel {

namespace {

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

}  // namespace

// False for a path that cannot be examined, so a missing file is not reported as being of the
// wrong kind. Links are followed.
bool isNonRegularFile(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && !S_ISREG(info.st_mode);
}

QString notRegularFileTitle() { return QStringLiteral("Not a regular file"); }

QString notRegularFileText(const QString& name) { return notRegularFilesText({name}); }

// Needs at least one name. Three names read "a, b and c"; five read "a, b, c and 2 more", so the
// message stays short however many files were chosen.
QString notRegularFilesText(const QStringList& names) {
    constexpr qsizetype kNamed = 3;
    if (names.size() == 1) {
        return QStringLiteral("%1 is not a regular file, so Tressel cannot open it. Nothing was sent or copied.")
            .arg(names.first());
    }
    QString listed;
    if (names.size() > kNamed) {
        listed = names.mid(0, kNamed).join(QStringLiteral(", ")) +
                 QStringLiteral(" and %1 more").arg(names.size() - kNamed);
    } else {
        listed = names.mid(0, names.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + names.last();
    }
    return QStringLiteral("%1 are not regular files, so Tressel cannot open them. Nothing was sent or copied.")
        .arg(listed);
}

NotRegularFileError::NotRegularFileError(const QString& path)
    : std::runtime_error(QStringLiteral("Cannot open %1: it is not a regular file").arg(path).toStdString()) {}

// The caller owns the returned descriptor and must close it. O_NONBLOCK serves the opening alone
// and is cleared again before the descriptor is handed out.
int openRegularFileForReading(const QString& path) {
    // Without O_NONBLOCK, opening a named pipe waits for a writer that may
    // never come; the type is checked on the descriptor, not the name.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // errno is saved at once, since building the message below could change it.
        const int error = errno;
        if (error == ENXIO || error == EISDIR) {
            // A socket, or a folder opened for reading only where it may not be.
            throw NotRegularFileError(path);
        }
        throw std::runtime_error(QStringLiteral("Cannot open %1: %2").arg(path, systemError(error)).toStdString());
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        throw NotRegularFileError(path);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

namespace {

// Copies what `in` holds to `out`, up to one byte past `limit`; gives 0 or
// the error number that stopped it (`pastBound` set when the file held more).
int copyDescriptor(int in, int out, qint64 limit, bool& pastBound) {
    // One byte past the bound shows a file that grew.
    const qint64 room = limit + 1;
    // Counts the bytes of both ways of copying together, so the limit still holds when the copy
    // changes over halfway.
    qint64 copied = 0;
    int error = 0;
    bool inKernel = true;
    for (;;) {
        if (inKernel) {
            // Asks for 1 GiB at most in one call. With a limit of 100 and a file of 150 bytes it
            // asks for 101; getting all 101 shows the file is too long without copying the rest.
            const size_t want = size_t(std::min<qint64>(qint64(1) << 30, room - copied));
            // The null offsets make the kernel use and advance the positions of both descriptors,
            // so the read loop below can carry on from the same place.
            const ssize_t n = want == 0 ? 0 : ::copy_file_range(in, nullptr, out, nullptr, want, 0);
            if (n > 0) {
                copied += n;
                if (copied > limit) {
                    pastBound = true;
                    break;
                }
                continue;
            }
            if (n == 0) {
                // The end, or a file the kernel will not copy (some report 0
                // for /proc files): a read tells which.
                inKernel = false;
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            // These errors say that the kernel cannot copy between these two files, not that the
            // data cannot be read, so plain reads and writes take over.
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
                inKernel = false;  // the offsets of both files are still where the kernel left them
                continue;
            }
            error = errno;
            break;
        }
        // Whole buffers: some /proc files answer only whole records.
        std::vector<char> buffer(size_t(1) << 20);
        for (;;) {
            const ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n == 0) {
                break;
            }
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                error = errno;
                break;
            }
            copied += n;
            // Checked before the write, so the buffer that passes the limit is not written. The
            // output is incomplete then, and the callers discard it.
            if (copied > limit) {
                pastBound = true;
                break;
            }
            // A write may take fewer bytes than it was given; the loop goes on from where it
            // stopped.
            for (ssize_t done = 0; done < n;) {
                const ssize_t written = ::write(out, buffer.data() + done, size_t(n - done));
                if (written < 0 && errno == EINTR) {
                    continue;
                }
                if (written < 0) {
                    error = errno;
                    break;
                }
                done += written;
            }
            // The break above left just the write loop; this one ends the reading.
            if (error != 0) {
                break;
            }
        }
        // The read loop ends at the end of the file, past the limit or on an error, so the copy is
        // over in each case.
        break;
    }
    return error;
}

}  // namespace

void copyFileContents(const QString& from, const QString& to, qint64 maxBytes) {
    const QByteArray toName = QFile::encodeName(to);
    const int in = openRegularFileForReading(from);
    // An optional lets the bound be built inside the try, where a refusal still closes the input,
    // and be used after it.
    std::optional<ReadBound> bound;
    try {
        bound.emplace(in, from, maxBytes);
    } catch (...) {
        ::close(in);
        throw;
    }
    // O_EXCL refuses any entry already at the path, a link included, so the unlink calls below
    // remove a file that this call created.
    const int out = ::open(toName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        throw std::runtime_error(QStringLiteral("Could not create %1: %2").arg(to, systemError(error)).toStdString());
    }
    bool pastBound = false;
    int error = copyDescriptor(in, out, bound->limit(), pastBound);
    ::close(in);
    // Closing can be the first to report a failed write, on network file systems for example. Its
    // error counts when nothing went wrong earlier, so the first cause is kept.
    if (::close(out) != 0 && error == 0 && !pastBound) {
        error = errno;
    }
    // The partial file is removed first because refuse() throws.
    if (pastBound) {
        ::unlink(toName.constData());
        bound->refuse();
    }
    if (error != 0) {
        ::unlink(toName.constData());
        throw FileWriteFailure(QStringLiteral("Could not copy %1 to").arg(from), to, error);
    }
}

// commit is reached when the copy was complete; a failed copy leaves by exception before it.
void copyFileInto(const QString& from, const QString& to) {
    SaveFile file(to);
    copyFileContents(from, file);
    file.commit();
}

// Writes at the current position of the SaveFile's descriptor and does not commit: that is left to
// the caller. On failure the target is discarded before the exception leaves.
void copyFileContents(const QString& from, SaveFile& to, qint64 maxBytes) {
    const int in = openRegularFileForReading(from);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{in};
    ReadBound bound(in, from, maxBytes);
    bool pastBound = false;
    const int error = copyDescriptor(in, to.fd(), bound.limit(), pastBound);
    if (pastBound) {
        to.discard();
        bound.refuse();
    }
    if (error != 0) {
        to.discard();
        throw FileWriteFailure(QStringLiteral("Could not copy %1 to").arg(from), to.target(), error);
    }
}

// A used-up disk quota is treated like a full disk, since freeing space helps in both cases.
bool isNoSpaceError(int error) { return error == ENOSPC || error == EDQUOT; }

QString noSpaceText(const QString& path) {
    return QStringLiteral("There is not enough space on the disk to write %1. Free some space and try again.")
        .arg(QFileInfo(path).fileName());
}

QString writeFailureText(const QString& what, const QString& path, int error) {
    return isNoSpaceError(error) ? noSpaceText(path) : QStringLiteral("%1 %2: %3").arg(what, path, systemError(error));
}

// For callers that have the reason as text and no error number. It is compared with the system's
// own wording, so a shortage of space is recognised when the text matches exactly.
QString writeFailureText(const QString& what, const QString& path, const QString& reason) {
    for (const int error : {ENOSPC, EDQUOT}) {
        if (reason == systemError(error)) {
            return noSpaceText(path);
        }
    }
    return QStringLiteral("%1 %2: %3").arg(what, path, reason);
}

FileWriteFailure::FileWriteFailure(const QString& what, const QString& path, int error)
    : std::runtime_error(writeFailureText(what, path, error).toStdString()), error_(error) {}

void writeWholeFile(const QString& path, const QByteArray& bytes) {
    // Never through a link: one standing at the path is refused, not replaced.
    struct stat info {};
    // lstat sees the link itself, where stat would follow it. A path that does not exist yet fails
    // the test and is written normally.
    if (::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISLNK(info.st_mode)) {
        throw FileWriteFailure(QStringLiteral("Could not create"), path, ELOOP);
    }
    writeFileThroughPartial(path, bytes);
}

void writeFileThroughPartial(const QString& path, const QByteArray& bytes) {
    SaveFile file(path);
    file.write(bytes);
    file.commit();
}

std::vector<FolderEntry> listFolderEntries(const QString& folder) {
    std::vector<FolderEntry> entries;
    const QByteArray folderName = QFile::encodeName(folder);
    const int fd = ::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // A missing folder, something that is not a folder, or a link gives an empty list. Other
        // failures, such as a denied permission, throw, so they are not mistaken for an empty
        // folder.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
            return entries;
        }
        throw std::runtime_error(QStringLiteral("Could not list %1: %2").arg(folder, systemError(errno)).toStdString());
    }
    // On success the stream owns the descriptor and closedir closes both; it is closed by hand
    // when fdopendir fails.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        throw std::runtime_error(QStringLiteral("Could not list %1").arg(folder).toStdString());
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        struct stat info;
        FolderEntry::Kind kind = FolderEntry::Kind::Other;
        // Looked up relative to the open folder and without following links, so a link is listed
        // as a Link whatever it leads to. An entry that cannot be examined, such as one deleted
        // meanwhile, stays Other.
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(info.st_mode)) {
                kind = FolderEntry::Kind::Link;
            } else if (S_ISDIR(info.st_mode)) {
                kind = FolderEntry::Kind::Folder;
            } else if (S_ISREG(info.st_mode)) {
                kind = FolderEntry::Kind::File;
            }
        }
        entries.push_back({QFile::decodeName(entry->d_name), kind});
    }
    ::closedir(dir);
    return entries;
}

// nullopt means that no regular file stands at the path, while an empty array is an empty file.
// Other open errors, failed reads and files past their bound throw.
std::optional<QByteArray> readRegularFile(const QString& path, qint64 maxBytes) {
    // Without O_NONBLOCK, opening a named pipe waits for a writer that may
    // never come; the type is only known once the file is open.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // Besides a missing path these are a link (ELOOP), a path through something that is no
        // folder (ENOTDIR), a folder (EISDIR) and a socket (ENXIO).
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR || errno == EISDIR || errno == ENXIO) {
            return std::nullopt;
        }
        throw std::runtime_error(QStringLiteral("Could not read %1: %2").arg(path, systemError(errno)).toStdString());
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return readWholeAndClose(fd, path, maxBytes);
}

}  // namespace tressel
