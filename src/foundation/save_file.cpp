/*
 * Builds an output in a separate file in the same folder and publishes it under the final name
 * with a link or a rename. The constructor opens that file, `write` or an outside writer using
 * `path` fills it, and `commit` syncs and publishes it. Errors after construction go through
 * `fail`, which discards the file before throwing, and `done_` marks that nothing is left to
 * publish or remove. The sweep functions delete hidden files and folders whose owning process is
 * judged gone, and both the named route and `path` run one before making a new name.
 */
#include "foundation/save_file.h"

#include "foundation/file_helpers.h"
#include "foundation/log_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <utility>

namespace tressel {

namespace {

// The path in the file system's own encoding, ready for the system calls.
QByteArray folderOf(const QString& target) { return QFile::encodeName(QFileInfo(target).absolutePath()); }

// Six letters or digits, as mkstemp's.
QString randomTail() {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString tail;
    for (int i = 0; i < 6; ++i) {
        // `sizeof` counts the closing zero byte, so one is taken off; `bounded` leaves out its
        // upper limit, which gives indexes 0 to 61.
        tail += QLatin1Char(kLetters[QRandomGenerator::global()->bounded(int(sizeof kLetters - 1))]);
    }
    return tail;
}

void syncFolder(const QByteArray& folder) {
    // The new name reaches the disk with the folder; a failure here changes
    // nothing the caller could act on (the file is in place).
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

// For "/out/report.txt" and "writing" this gives ".report.txt.writing-". The sweep pattern in
// `removeLeftoversOf` is built from the same pieces, so the two must change together.
QString SaveFile::hiddenPrefix(const QString& target, const QString& infix) {
    return QLatin1Char('.') + QFileInfo(target).fileName() + QLatin1Char('.') + infix + QLatin1Char('-');
}

SaveFile::SaveFile(const QString& target, SaveFileOptions options) : target_(target), options_(std::move(options)) {
    // Drops execute and special bits before either way of opening uses the mode.
    options_.mode &= 0666;
    if (options_.allowUnnamed) {
        fd_ = ::open(folderOf(target_).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, options_.mode);
        if (fd_ >= 0) {
            kind_ = Kind::Unnamed;
            return;
        }
        // EISDIR / EOPNOTSUPP / EINVAL: the kernel or file system has no unnamed files.
        if (errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL) {
            // The error number is saved first, because building the message may change `errno`.
            const int error = errno;
            done_ = true;
            throw FileWriteFailure(QStringLiteral("Could not create"), target_, error);
        }
    }
    kind_ = Kind::Named;
    removeLeftoversOf(target_, {options_.infix});
    // Made like mkstemp's file, with the mode (less the umask) asked for.
    const QString prefix = hiddenPrefix(target_, options_.infix) + leftoverOwner();
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        const QByteArray candidate = QFile::encodeName(QFileInfo(target_).dir().filePath(prefix + randomTail()));
        // O_EXCL makes the call fail with EEXIST when the name is taken, so an existing file is
        // never opened or emptied, and another tail is tried. Any other error ends the loop, as a
        // new name would not help.
        fd_ = ::open(candidate.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options_.mode);
        if (fd_ >= 0) {
            namedPath_ = candidate;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (fd_ < 0) {
        const int error = errno;
        done_ = true;
        throw FileWriteFailure(QStringLiteral("Could not create"), target_, error);
    }
}

SaveFile::~SaveFile() { discard(); }

// Can be called repeatedly: the descriptor is swapped for -1 before it is closed, and the unlink
// runs only while `done_` is false. An unnamed file disappears with its last descriptor, so only a
// named one needs the unlink.
void SaveFile::discard() {
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
    if (!done_ && !namedPath_.isEmpty()) {
        ::unlink(namedPath_.constData());
    }
    done_ = true;
}

// `error` arrives by value, so the close and unlink in `discard` cannot replace the number that is
// reported.
void SaveFile::fail(const QString& what, int error) {
    discard();
    throw FileWriteFailure(what, target_, error);
}

// One call may take only part of the bytes, so the loop goes on from `written`, and a call
// interrupted by a signal is repeated. After `path` the descriptor is -1, so writing then fails
// and discards the file.
void SaveFile::write(QByteArrayView bytes) {
    qint64 written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + written, size_t(bytes.size() - written));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(QStringLiteral("Could not write"), errno);
        }
        written += n;
    }
}

void SaveFile::giveName() {
    // The unnamed file is linked under a hidden name of this process.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd_);
    const QString prefix = hiddenPrefix(target_, options_.infix) + leftoverOwner();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray candidate = QFile::encodeName(QFileInfo(target_).dir().filePath(prefix + randomTail()));
        // AT_SYMLINK_FOLLOW makes the link lead to the open file instead of to the /proc entry. A
        // link never replaces an existing name, so a clash shows as EEXIST and the next tail is
        // tried.
        if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, candidate.constData(), AT_SYMLINK_FOLLOW) == 0) {
            namedPath_ = candidate;
            return;
        }
        if (errno != EEXIST) {
            fail(QStringLiteral("Could not write"), errno);
        }
    }
    fail(QStringLiteral("Could not write"), EEXIST);
}

QString SaveFile::path() {
    // A second call finds the name set and the descriptor closed, and gives the same path again.
    if (namedPath_.isEmpty()) {
        // A writer by path leaves a named file when killed: what an earlier
        // one left for this output goes first.
        removeLeftoversOf(target_, {options_.infix});
        giveName();
    }
    if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) {
        fail(QStringLiteral("Could not write"), errno);
    }
    // Tells `commit` to reopen the file by name, as the descriptor is gone.
    byPath_ = true;
    return QFile::decodeName(namedPath_);
}

void SaveFile::commit() {
    // Covers a second commit as well as one after a discard or a failure.
    if (done_) {
        throw FileWriteFailure(QStringLiteral("Could not write"), target_, EBADF);
    }
    const QByteArray target = QFile::encodeName(target_);
    if (byPath_) {
        // The writer may have put a file of its own at the path: sync what
        // stands there now, never through a link.
        fd_ = ::open(namedPath_.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd_ < 0) {
            fail(QStringLiteral("Could not write"), errno);
        }
        struct stat info {};
        if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
            fail(QStringLiteral("Could not write"), EINVAL);
        }
        ::fchmod(fd_, info.st_mode & 0666);
    }
    // The contents are synced before the name appears, so a crash cannot leave the output's name
    // on data that never reached the disk.
    if (::fsync(fd_) != 0) {
        fail(QStringLiteral("Could not write"), errno);
    }
    if (namedPath_.isEmpty()) {
        // Where nothing stands at the output, the file is linked there in one step.
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd_);
        if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, target.constData(), AT_SYMLINK_FOLLOW) == 0) {
            ::close(std::exchange(fd_, -1));
            done_ = true;
            syncFolder(folderOf(target_));
            return;
        }
        // EEXIST means something already has the output's name. A link cannot replace it but a
        // rename can, so the file first gets a hidden name.
        if (errno != EEXIST) {
            fail(QStringLiteral("Could not write"), errno);
        }
        giveName();
    }
    // Some file systems report a failed write only when the file closes.
    if (::close(std::exchange(fd_, -1)) != 0) {
        fail(QStringLiteral("Could not write"), errno);
    }
    // Both names are in one folder, so the rename stays within one file system and swaps the file
    // in a single step.
    if (std::rename(namedPath_.constData(), target.constData()) != 0) {
        fail(QStringLiteral("Could not move into place"), errno);
    }
    // Set only after the rename, so that a failed one still has its hidden file removed by `fail`.
    done_ = true;
    syncFolder(folderOf(target_));
}

int SaveFile::removeLeftoversOf(const QString& target, const QStringList& infixes,
                                std::chrono::system_clock::time_point now) {
    QStringList words;
    for (const QString& infix : infixes) {
        words << QRegularExpression::escape(infix);
    }
    // Escaping makes the dots in a file name match only dots. For "report.txt" and the infixes
    // "writing" and "opening" the middle part becomes "(?:writing|opening)-".
    const QString pattern = QRegularExpression::escape(QLatin1Char('.') + QFileInfo(target).fileName() + QLatin1Char('.')) +
                            QStringLiteral("(?:%1)-").arg(words.join(QLatin1Char('|'))) + leftoverOwnerPattern();
    return removeAbandonedEntries(QFileInfo(target).absolutePath(), pattern, false, now);
}

int SaveFile::removeLeftoversIn(const QString& folder, std::chrono::system_clock::time_point now) {
    // Accepts any output name but only these two infixes; files made with another word stay.
    return removeAbandonedEntries(folder, QStringLiteral("\\..+\\.(?:writing|opening)-") + leftoverOwnerPattern(), false,
                                  now);
}

QString leftoverPattern(const QString& prefix) { return QRegularExpression::escape(prefix) + leftoverOwnerPattern(); }

bool isAbandoned(const QString& system, qint64 pid, std::chrono::system_clock::time_point changed,
                 std::chrono::system_clock::time_point now) {
    const auto age = now - changed;
    // A process number from another system means nothing here and could belong to an unrelated
    // local process, so age alone decides.
    if (!system.isEmpty() && system != leftoverSystem()) {
        return age >= kForeignLeftoverAge;
    }
    if (age >= (system.isEmpty() ? std::chrono::system_clock::duration(kLeftoverAge)
                                 : std::chrono::system_clock::duration(kForeignLeftoverAge))) {
        return true;
    }
    // `kill` treats zero and negative numbers as process groups, and a number too large for
    // `pid_t` would change in the cast. Such entries stay until their age lets them go.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
        return false;
    }
    // A process of another user answers EPERM: it runs, so its entry stays.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Narrows the entries step by step: listed kind, leading dot, name pattern, owner, actual file
// type, then abandonment. Whatever fails a step is left alone.
int removeAbandonedEntries(const QString& folder, const QString& pattern, bool folders,
                           std::chrono::system_clock::time_point now, const std::function<bool(const QString&)>& keep) {
    const QRegularExpression name(QRegularExpression::anchoredPattern(pattern));
    int removed = 0;
    std::vector<FolderEntry> entries;
    try {
        entries = listFolderEntries(folder);
    } catch (const std::exception& error) {
        // A folder that cannot be listed is logged and counts as nothing removed, so a failed
        // listing does not stop the save that started the sweep.
        log().w(QStringLiteral("Could not look for leftovers"), error);
        return 0;
    }
    for (const FolderEntry& entry : entries) {
        const FolderEntry::Kind wanted = folders ? FolderEntry::Kind::Folder : FolderEntry::Kind::File;
        if (entry.kind != wanted || !entry.name.startsWith(QLatin1Char('.'))) {
            continue;
        }
        const QRegularExpressionMatch match = name.match(entry.name);
        if (!match.hasMatch()) {
            continue;
        }
        bool number = false;
        const qint64 pid = match.captured(QStringLiteral("pid")).toLongLong(&number);
        const QByteArray path = QFile::encodeName(QDir(folder).filePath(entry.name));
        struct stat info {};
        // `lstat` describes a link itself, so a link put in the entry's place fails the type check
        // below instead of passing as its target.
        if (!number || ::lstat(path.constData(), &info) != 0 || info.st_uid != ::getuid()) {
            continue;
        }
        if ((folders && !S_ISDIR(info.st_mode)) || (!folders && !S_ISREG(info.st_mode))) {
            continue;  // changed since it was listed
        }
        const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        // `keep` is asked last, only about entries that would otherwise go, and may be empty.
        if (!isAbandoned(match.captured(QStringLiteral("system")), pid, changed, now) ||
            (keep && keep(QFile::decodeName(path)))) {
            continue;
        }
        // With an error code `remove_all` reports failure without throwing file system errors, so
        // the loop goes on. A folder removed only in part is not counted.
        std::error_code error;
        // remove_all removes a link it meets, never what the link names.
        const bool gone = folders ? std::filesystem::remove_all(path.toStdString(), error) > 0 && !error
                                  : ::unlink(path.constData()) == 0;
        if (gone) {
            ++removed;
        }
    }
    if (removed > 0) {
        log().i(QStringLiteral("Removed %1 leftover(s) of an interrupted operation in %2").arg(removed).arg(folder));
    }
    return removed;
}

}  // namespace tressel
