#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace tressel {

class SaveFile;

// The first free path for `name` in `folder`: the name itself, then
// "<stem> (1)<ext>", "<stem> (2)<ext>", …; ".vovi.pdf" counts as one
// extension. Only an existing file or link makes a name taken. Throws
// std::invalid_argument when `name` ends in no file name ("", ".", "..").
QString availableFilePath(const QString& folder, const QString& name);

// ---- Paths the user points the application at ----
// Every place that takes a path from the user (an open, a file to seal, a
// cover file, the layered editor) asks `isNonRegularFile` first and reads
// only through `openRegularFileForReading`, so that a named pipe, a socket, a
// device or a folder is refused at once and never waited on.

// True when something other than a regular file lies at `path` (a link is
// followed): a named pipe, a socket, a device or a folder. Asked of the file
// system without opening anything. False for a regular file and where
// nothing is (a missing file is reported where it is read).
bool isNonRegularFile(const QString& path);

// The refusal of such a path, by its file name: "<name> is not a regular
// file, so Tressel cannot open it. Nothing was sent or copied."; several
// names are listed (three at most, the rest counted).
QString notRegularFileText(const QString& name);
QString notRegularFilesText(const QStringList& names);
// The title of the card that says it.
QString notRegularFileTitle();

// What a read of a user's path raises for something that is not a regular
// file; its text names the path.
class NotRegularFileError : public std::runtime_error {
public:
    explicit NotRegularFileError(const QString& path);
};

// Opens `path` for reading (a link is followed) without waiting on it and
// gives the descriptor, which the caller closes. Anything but a regular file
// throws NotRegularFileError ("Cannot open <path>: it is not a regular
// file"); a file that cannot be opened throws std::runtime_error.
int openRegularFileForReading(const QString& path);

// ---- Bounded reads ----
// Every read of a file ends at its cap and at `kReadGrowthMargin` past the
// size the file had when it was opened, whichever comes first, reading one
// byte past the bound to see it: a file that grows while it is read, or one
// whose size stat does not tell (/proc/self/pagemap says 0 bytes and never
// ends), is refused at once instead of being read for ever.
inline constexpr qint64 kReadGrowthMargin = qint64(64) * 1024;
// The cap of `readFile`: the whole-file readers hold the file in memory, and
// none of the documents they take (packages of 512 MiB at most) comes near it.
inline constexpr qint64 kReadFileCap = qint64(1) << 30;

// A read that reached its bound. Its text names the file by its name:
// "<name> is larger than 64 MiB" (the cap) or "<name> grew while Tressel was
// reading it" (past the size it had when it was opened).
class ReadLimitError : public std::runtime_error {
public:
    ReadLimitError(const QString& text, bool pastCap) : std::runtime_error(text.toStdString()), pastCap_(pastCap) {}
    // Whether the read passed its cap (rather than the size the file had).
    bool pastCap() const { return pastCap_; }

private:
    bool pastCap_;
};
QString readLimitText(const QString& path, qint64 cap);
QString readGrowthText(const QString& path);

// The bound of one read of the open file `fd` (taken from its size now):
// `limit()` bytes at most. A negative cap means none beyond the growth
// margin.
class ReadBound {
public:
    // Throws ReadLimitError at once when the file is already larger than the cap.
    ReadBound(int fd, const QString& path, qint64 cap = -1);

    qint64 limit() const { return limit_; }
    // The file's size when the bound was taken.
    qint64 startSize() const { return startSize_; }
    // Throws ReadLimitError when `total` bytes read pass the bound.
    void check(qint64 total) const {
        if (total > limit_) {
            refuse();
        }
    }
    [[noreturn]] void refuse() const;

private:
    QString path_;
    qint64 cap_;
    qint64 startSize_;
    qint64 limit_;
};

// Copies the contents of the regular file `from` to the new file `to` (which
// must not exist; it is created with mode 0644, never through a link) in the
// kernel where it can (copy_file_range), otherwise through 1 MiB buffers.
// The read is bounded (`ReadBound`, with `maxBytes` as its cap when not
// negative). On failure nothing is left at `to` and std::runtime_error
// (ReadLimitError for the bound) says why.
void copyFileContents(const QString& from, const QString& to, qint64 maxBytes = -1);
// The same into the application's writer (`SaveFile`), which the caller
// commits; on failure it is discarded.
void copyFileContents(const QString& from, SaveFile& to, qint64 maxBytes = -1);
// Copies the regular file `from` to `to` through the application's writer:
// `to` appears whole or not at all, and a file standing there stays on
// failure. Throws as copyFileContents and SaveFile do.
void copyFileInto(const QString& from, const QString& to);

// Moves a file into "opened" of the working folder under a free name and
// makes it read-only; returns the new path. A file already there under its
// own name is returned unchanged. Throws "Error moving file: …".
QCoro::Task<QString> moveToDirectory(QString source);

// Makes sure a sealed file the user opens lies inside the working folder:
// a file from elsewhere is copied into "received" (under a unique name when
// the name is taken) and the copy is returned; the given file when it
// already lies inside, no working folder is given, or the copy fails.
// Never throws.
QString ensureVoviFileInSharedDirectory(const QString& fileName, const QString& workingFolder, const QString& file);

// Clears every write and execute bit of the file. Never throws.
void setFileReadOnly(const QString& path);

// Clears every execute bit of the file: nothing the application writes is
// runnable. Never throws; false when it failed.
bool clearExecuteBits(const QString& path);

// True when the file carries any write bit (owner, group or other), and
// when it cannot be examined.
bool isFileWritable(const QString& path);

// The whole regular file (opened as `openRegularFileForReading` does), read
// no further than its bound (`ReadBound` with the cap `maxBytes`). Throws when
// it cannot be read, ReadLimitError past the bound.
QByteArray readFile(const QString& path, qint64 maxBytes = kReadFileCap);

// Hands the file to its default application and waits for the desktop's
// answer (DesktopLauncher::launch). False for a missing file, a type that is
// never opened automatically, or a hand-over no application took. Never
// throws.
QCoro::Task<bool> openFile(QString path);

// False when files with this extension are never opened automatically. The
// extension is compared in lower case, with or without its leading dot;
// trailing dots and blanks are ignored, and a compound extension
// ("pdf.exe", ".tar.sh") counts as its last part.
bool checkFileTypeForOpening(const QString& extension);

// The files ordered by the page number of their base names, ascending.
QStringList sortPDFFilesByPageNumber(const QStringList& files);

// The digits of the first "_<digits>." in name; 0 when there is none or
// they do not form a number.
int extractPageNumber(const QString& name);

// Whether a failed write's errno value means the disk (or the user's quota) is full.
bool isNoSpaceError(int error);
// "There is not enough space on the disk to write <file name>. Free some space and try again."
QString noSpaceText(const QString& path);
// The text of a failed write of `path` (`what` names the step: "Cannot
// write"): a full disk as noSpaceText, anything else as "<what> <path>: <reason>".
// `error` is an errno value; `reason` a system error text as Qt's files give it.
QString writeFailureText(const QString& what, const QString& path, int error);
QString writeFailureText(const QString& what, const QString& path, const QString& reason);
// A failed write in writeFailureText's words, keeping the system's error
// number: a full disk is told from any other failure by the number, never
// by the words.
class FileWriteFailure : public std::runtime_error {
public:
    FileWriteFailure(const QString& what, const QString& path, int error);
    int error() const { return error_; }
    bool outOfSpace() const { return isNoSpaceError(error_); }

private:
    int error_;
};
// Writes `bytes` as the whole of `path` through the application's one
// writer (`SaveFile`, foundation/save_file.h): aside, synced, then moved into
// place in one step. On failure the path is as it was, nothing else is
// left, and FileWriteFailure tells the first failure with its error number.
// The file gets no execute bit. A link standing at `path` is refused (ELOOP),
// never written through nor replaced.
void writeWholeFile(const QString& path, const QByteArray& bytes);

// The same, replacing whatever regular file or link stands at `path`.
void writeFileThroughPartial(const QString& path, const QByteArray& bytes);

// One direct entry of a folder, classified without following links.
struct FolderEntry {
    enum class Kind { File, Folder, Link, Other };
    QString name;
    Kind kind = Kind::Other;
};

// The direct entries of `folder` (no descent, links not followed), in the
// order the system lists them; none when the folder does not exist.
std::vector<FolderEntry> listFolderEntries(const QString& folder);

// The bytes of the regular file at `path`, opened without following a link;
// nothing when there is no regular file there (missing, a folder or a link).
// Read no further than its bound (`ReadBound` with the cap `maxBytes`): a
// file larger than the cap, or one that grows while read, throws
// ReadLimitError.
std::optional<QByteArray> readRegularFile(const QString& path, qint64 maxBytes);

// The entries of `folder` as a package reader walks them: like
// `listFolderEntries`, sorted by name. Throws std::runtime_error when
// `folder` is not a folder (a link to one is not).
using PackageFolderEntry = FolderEntry;
std::vector<PackageFolderEntry> listPackageFolder(const QString& folder);

// Whether `path` is a regular file (a link to one is not).
bool isRegularPackageFile(const QString& path);

// `readRegularFile`, throwing std::runtime_error where it finds no regular file.
QByteArray readPackageFile(const QString& path, qint64 maxBytes);

}  // namespace tressel
