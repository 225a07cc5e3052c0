/*
 * Puts a FIFO or a socket file at a path, and runs a background thread that frees readers blocked
 * on a FIFO. mkfifo and bind both refuse a path that exists, so the old entry is unlinked first.
 * The thread sleeps on a condition variable until the grace period ends, when it sweeps the folder
 * once, or until the destructor sets the stop flag and joins it.
 */
#include "support/named_pipes.h"

#include <QDirIterator>
#include <QFile>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace tressel::test {

bool replaceWithNamedPipe(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    ::unlink(name.constData());
    return ::mkfifo(name.constData(), 0600) == 0;
}

bool replaceWithSocket(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    ::unlink(name.constData());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed struct supplies the closing null, so one byte of sun_path must stay free: where
    // it has 108 bytes, a 107-byte name fits and a 108-byte one is refused.
    if (name.size() >= qsizetype(sizeof(address.sun_path))) {
        return false;
    }
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

NamedPipeRelease::NamedPipeRelease(QString folder, std::chrono::seconds grace) : folder_(std::move(folder)) {
    watcher_ = std::thread([this, grace] {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, grace, [this] { return stopping_; })) {
            return;
        }
        // QDir::System makes the listing include pipes, which Qt counts as neither files nor
        // directories.
        QDirIterator pipes(folder_, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                           QDirIterator::Subdirectories);
        while (pipes.hasNext()) {
            const QByteArray name = QFile::encodeName(pipes.next());
            struct stat info {};
            if (::lstat(name.constData(), &info) != 0 || !S_ISFIFO(info.st_mode)) {
                continue;
            }
            // Opened for reading and writing, a pipe never blocks; a reader
            // waiting to open it goes on, and reads its end once it is closed.
            const int fd = ::open(name.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                released_ = true;
                ::close(fd);
            }
        }
    });
}

NamedPipeRelease::~NamedPipeRelease() {
    {
        // Setting the flag under the mutex keeps the watcher from missing the wake-up between its
        // check and its sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    watcher_.join();
}

}  // namespace tressel::test
