/*
 * Sorts a file into one of the SealedFileKind values from its first kilobyte at most. The checks
 * run in a fixed order: file type, container header, then PDF signature, and the first that
 * matches decides. The coroutine runs the same synchronous function on a worker and hands back its
 * result.
 */
#include "services/sealed_file_check.h"

#include "foundation/file_helpers.h"
#include "sealing/guarded_worker.h"
#include "sealing/shared/sealed_container.h"

#include <QFile>

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace tressel {

namespace {

// A PDF reader accepts its signature anywhere in the first kilobyte.
constexpr qint64 kHeadSize = 1024;

}  // namespace

SealedFileKind inspectSealedFileNow(const QString& path) {
    if (isNonRegularFile(path)) {
        return SealedFileKind::notRegular;
    }
    int fd = -1;
    try {
        fd = openRegularFileForReading(path);
    } catch (const NotRegularFileError&) {
        return SealedFileKind::notRegular;
    } catch (const std::exception&) {
        return SealedFileKind::unreadable;
    }
    QFile file;
    // Once this succeeds, QFile owns the descriptor and closes it on every later return; until
    // then it has to be closed by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return SealedFileKind::unreadable;
    }
    const QByteArray head = file.read(kHeadSize);
    // An empty file also yields no bytes, but without an error, so it goes on and ends as
    // notSealed.
    if (head.isEmpty() && file.error() != QFileDevice::NoError) {
        return SealedFileKind::unreadable;
    }
    using shared::SealedContainer;
    // first() must not ask for more bytes than were read, so a short file gives a shorter header.
    const QByteArrayView header = QByteArrayView(head).first(std::min(head.size(), SealedContainer::kHeaderSize));
    switch (SealedContainer::inspect(header)) {
    case SealedContainer::Problem::None:
    case SealedContainer::Problem::UnsupportedVersion:  // a container the open refuses with its own words
        return SealedFileKind::container;
    case SealedContainer::Problem::NotAContainer:
    case SealedContainer::Problem::TooShort:
        break;
    }
    if (head.contains("%PDF-")) {
        return SealedFileKind::pdf;
    }
    return SealedFileKind::notSealed;
}

QCoro::Task<SealedFileKind> inspectSealedFile(QString path) {
    auto reading = runInBackground([path] { return inspectSealedFileNow(path); });
    co_return co_await std::move(reading);
}

QString notSealedTitle() { return QStringLiteral("Not a sealed Tressel file"); }

QString notSealedText(const QString& fileName) {
    return QStringLiteral("%1 is not a sealed Tressel file, so Tressel cannot open it. Nothing was sent or copied.")
        .arg(fileName);
}

}  // namespace tressel
