#include "sealing/shared/private_output.h"

#include "foundation/file_helpers.h"
#include "sealing/shared/stream_pipeline.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tressel::shared {

namespace {

[[noreturn]] void failWriting(const QString& path, int error) {
    throw FileFailure("write", path, error);
}

QString leftoverPrefix(const QString& target) {
    return QLatin1Char('.') + QFileInfo(target).fileName() + QStringLiteral(".opening-");
}

// An owner-only file with the leftover name of this process; its path in `path`.
int makeNamed(const QString& target, QByteArray& path) {
    const QFileInfo info(target);
    path = QFile::encodeName(info.dir().filePath(leftoverPrefix(target) + QString::number(::getpid()) +
                                                 QStringLiteral("-XXXXXX")));
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        failWriting(target, errno);
    }
    return fd;
}

}  // namespace

PrivateOutput::PrivateOutput(const QString& target, bool allowUnnamed) : target_(target) {
    if (allowUnnamed) {
        const QByteArray folder = QFile::encodeName(QFileInfo(target).absolutePath());
        fd_ = ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            kind_ = Kind::Unnamed;
            return;
        }
        // EISDIR / EOPNOTSUPP: the kernel or file system has no unnamed files.
        if (errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL) {
            failWriting(target, errno);
        }
    }
    kind_ = Kind::Named;
    removeLeftoversOf(target);
    fd_ = makeNamed(target, namedPath_);
}

PrivateOutput::~PrivateOutput() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!committed_ && !namedPath_.isEmpty()) {
        ::unlink(namedPath_.constData());
    }
}

void PrivateOutput::commit() {
    const QByteArray target = QFile::encodeName(target_);
    if (kind_ == Kind::Unnamed) {
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd_);
        if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, target.constData(), AT_SYMLINK_FOLLOW) == 0) {
            committed_ = true;
        } else if (errno == EEXIST) {
            // A file stands at the target: link under a leftover name and rename over it.
            removeLeftoversOf(target_);
            for (int attempt = 0; attempt < 100 && namedPath_.isEmpty(); ++attempt) {
                QByteArray candidate = QFile::encodeName(QFileInfo(target_).dir().filePath(
                    leftoverPrefix(target_) + QString::number(::getpid()) + QLatin1Char('-') +
                    QString::number(attempt)));
                if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, candidate.constData(), AT_SYMLINK_FOLLOW) == 0) {
                    namedPath_ = candidate;
                } else if (errno != EEXIST) {
                    failWriting(target_, errno);
                }
            }
            if (namedPath_.isEmpty()) {
                failWriting(target_, EEXIST);
            }
        } else {
            failWriting(target_, errno);
        }
    }
    if (::close(std::exchange(fd_, -1)) != 0) {
        failWriting(target_, errno);
    }
    if (!committed_) {
        if (std::rename(namedPath_.constData(), target.constData()) != 0) {
            failWriting(target_, errno);
        }
        committed_ = true;
    }
}

void PrivateOutput::removeLeftoversOf(const QString& target) {
    const QFileInfo info(target);
    const QString prefix = leftoverPrefix(target);
    const QStringList names =
        info.dir().entryList({prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        const QString rest = name.mid(prefix.size());
        bool isNumber = false;
        const qint64 pid = rest.section(QLatin1Char('-'), 0, 0).toLongLong(&isNumber);
        if (!isNumber || pid <= 0 || !rest.contains(QLatin1Char('-'))) {
            continue;
        }
        // Only files of this user whose process is gone.
        const QByteArray path = QFile::encodeName(info.dir().filePath(name));
        struct stat status {};
        if (::lstat(path.constData(), &status) != 0 || status.st_uid != ::getuid() || !S_ISREG(status.st_mode)) {
            continue;
        }
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            ::unlink(path.constData());
        }
    }
}

}  // namespace tressel::shared
