#include "services/instance_lock.h"

#include "foundation/log_service.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tressel {

namespace {

// A folder only this user can enter: a real folder (not a link), ours, with
// no rights for group or others.
bool isPrivateFolder(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        return false;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

QString InstanceLock::defaultSocketPath(Environment env) {
    const QString environment = toString(env).section(QLatin1Char('.'), 1);
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && isPrivateFolder(runtime)) {
        return QDir(runtime).filePath(QStringLiteral("tressel-%1.socket").arg(environment));
    }
    const QString folder = QDir(QDir::tempPath()).filePath(QStringLiteral("tressel-%1").arg(::getuid()));
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
        log().w(QStringLiteral("Cannot create the private folder of the instance channel"));
        return {};
    }
    if (!isPrivateFolder(folder)) {
        log().w(QStringLiteral("The folder of the instance channel is not private to this user; no channel"));
        return {};
    }
    return QDir(folder).filePath(QStringLiteral("%1.socket").arg(environment));
}

InstanceLock::InstanceLock(QString socketPath) : socketPath_(std::move(socketPath)) {}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool InstanceLock::claim() {
    if (fd_ >= 0) {
        return true;
    }
    if (socketPath_.isEmpty()) {
        return false;
    }
    // The socket's folder is private to this user (defaultSocketPath), so
    // nobody else can hold or replace the lock file.
    const QByteArray lockPath = QFile::encodeName(socketPath_ + QStringLiteral(".lock"));
    const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        log().w(QStringLiteral("Cannot open the instance lock"));
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

}  // namespace tressel
