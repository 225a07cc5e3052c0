#pragma once

// The first look at a file handed to the open: whether it can be a sealed
// Tressel file at all, judged by its first bytes alone, before anything is
// asked of the server or copied anywhere.
#include <QString>

#include <qcoro/qcorotask.h>

namespace tressel {

enum class SealedFileKind {
    container,   // begins with a sealed container's header
    pdf,         // a PDF (a cover around a sealed file, or a redacted copy: told apart later)
    notSealed,   // anything else: never sent to the server, never copied
    notRegular,  // a named pipe, a socket, a device or a folder: never opened
    unreadable,  // could not be read; the open reports its own failure
};

// Reads at most the first kilobyte of `path` on the calling thread; what is
// not a regular file is never waited on.
SealedFileKind inspectSealedFileNow(const QString& path);
// The same in a worker.
QCoro::Task<SealedFileKind> inspectSealedFile(QString path);

// What the user is told about a file that is not sealed.
QString notSealedTitle();
QString notSealedText(const QString& fileName);

}  // namespace tressel
