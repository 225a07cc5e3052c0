#pragma once

// The one way the application writes an output: the bytes go to a file
// aside in the output's folder, are flushed and synced, and the file takes
// the output's name in one step (commit). Until then the output path is
// untouched: a file that stood there stays as it was on every failure, and
// nothing else is left behind. A process killed while writing leaves
// nothing visible: the file aside has no name where the file system allows
// (O_TMPFILE), and elsewhere a hidden one naming the process
// (".<output name>.<infix>-<system>-<pid>-XXXXXX", `foundation/leftover_names.h`)
// that the next writer of the same output, or `removeLeftovers`, removes once
// that process is gone.
#include "foundation/leftover_names.h"

#include <QByteArrayView>
#include <QString>

#include <chrono>
#include <functional>
#include <sys/types.h>

namespace tressel {

struct SaveFileOptions {
    // The file's permission bits (less the umask). Never an execute bit.
    mode_t mode = 0644;
    // False always gives the file a hidden name (and a writer that needs a
    // path gets one anyway, `SaveFile::path`).
    bool allowUnnamed = true;
    // The word in the hidden name, which tells what was being written.
    QString infix = QStringLiteral("writing");
};

class SaveFile {
public:
    enum class Kind {
        Unnamed,  // O_TMPFILE in the output's folder: nothing is left even after a crash
        Named,    // a hidden file beside the output, for file systems without O_TMPFILE
    };

    // Makes the file aside in the folder of `target`; throws
    // FileWriteFailure (with the system's error number) when it cannot.
    explicit SaveFile(const QString& target, SaveFileOptions options = {});
    // Discards the file unless it was committed.
    ~SaveFile();
    SaveFile(const SaveFile&) = delete;
    SaveFile& operator=(const SaveFile&) = delete;

    const QString& target() const { return target_; }
    Kind kind() const { return kind_; }
    // The open file (-1 once `path` handed it over to a writer by path).
    int fd() const { return fd_; }

    // Writes all of `bytes`; throws FileWriteFailure, keeping the error
    // number (a full disk says so), and the file is discarded.
    void write(QByteArrayView bytes);

    // The hidden name of the file, for a writer that opens it by path (a
    // zip or PDF library); an unnamed file is given one first. Such a writer
    // may also replace the file at that path with one of its own. The file
    // is no longer written through `fd` or `write` afterwards.
    QString path();

    // Syncs the file and gives it the output's name, replacing a file (or a
    // link, never followed) standing there in one step. Throws
    // FileWriteFailure when it cannot; the output path is then as it was and
    // the file aside is gone.
    void commit();

    // Removes the file aside (once committed, nothing).
    void discard();

    // The hidden name's pattern for `target` and `infix`, up to its owner.
    static QString hiddenPrefix(const QString& target, const QString& infix);

    // Removes from the folder of `target` the hidden files this writer left
    // for it (any infix of `infixes`) that `isAbandoned` lets go: the
    // leftovers of a crash. Only regular files of this user; links are
    // never followed. Gives how many.
    static int removeLeftoversOf(const QString& target, const QStringList& infixes,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
    // The same for every output in `folder` ("writing" and "opening").
    static int removeLeftoversIn(const QString& folder,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

private:
    void fail(const QString& what, int error);
    void giveName();

    QString target_;
    SaveFileOptions options_;
    QByteArray namedPath_;  // empty for an unnamed file not yet linked
    int fd_ = -1;
    Kind kind_ = Kind::Unnamed;
    bool byPath_ = false;
    bool done_ = false;
};

// Whether a leftover (a hidden file aside, a private folder of a seal or a
// PDF split) whose name carries `system` and `pid` and that was last changed
// at `changed` may go. Of this system: its process is gone, or it is older
// than kForeignLeftoverAge (its id may have been taken since). Of another
// system (another boot, machine or container): only once older than
// kForeignLeftoverAge, as its process cannot be seen from here. Of the old
// form (no system): its process is gone, or it is older than kLeftoverAge.
bool isAbandoned(const QString& system, qint64 pid, std::chrono::system_clock::time_point changed,
                 std::chrono::system_clock::time_point now);

// The whole-name pattern of the hidden entries that begin with `prefix`
// (taken as it is, not as a pattern), for removeAbandonedEntries.
QString leftoverPattern(const QString& prefix);

// Removes from `folder` the hidden leftovers named by `pattern` (a whole-name
// regular expression ending in `leftoverOwnerPattern()`, whose captures
// "system" and "pid" name the process that made the entry): folders with
// what they hold when `folders` is true, else regular files. Only entries of
// this user that `isAbandoned` lets go and `keep` (given the entry's path)
// does not keep; a link is never followed (one in the pattern's place is
// left, one inside a removed folder is removed as a link). Gives how many
// entries went. The one sweep of every such entry: a writer's files aside,
// a seal's folders, the PDF helper's private folders.
int removeAbandonedEntries(const QString& folder, const QString& pattern, bool folders,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                           const std::function<bool(const QString&)>& keep = {});

}  // namespace tressel
