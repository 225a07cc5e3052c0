/*
 * Deletes files from one folder once they have gone unchanged for too long, on a repeating timer.
 * startAutoCleanup runs a first sweep and arms the timer, whose ticks each start another one. A
 * sweep asks the folder provider anew where to look, then judges the files one by one, so that an
 * exception over one does not stop the rest. Folder, clock and timer come in as functions, and the
 * last two have built-in defaults.
 */
#include "services/cleanup_service.h"

#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "foundation/working_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

namespace tressel {

namespace {

class QtCleanupTimer : public CleanupTimer {
public:
    void start(std::chrono::milliseconds interval, std::function<void()> onTick) override {
        // Without this a second start would leave the earlier callback connected, and each tick
        // would run both.
        QObject::disconnect(connection_);
        connection_ = QObject::connect(&timer_, &QTimer::timeout, &timer_, std::move(onTick));
        timer_.start(interval);
    }
    void cancel() override { timer_.stop(); }
    bool isActive() const override { return timer_.isActive(); }

private:
    QTimer timer_;
    QMetaObject::Connection connection_;
};

constexpr QFileDevice::Permissions kWriteBits =
    QFileDevice::WriteOwner | QFileDevice::WriteUser | QFileDevice::WriteGroup | QFileDevice::WriteOther;

}  // namespace

CleanupService::CleanupService(FolderProvider folderProvider, std::chrono::seconds maxAge,
                               std::chrono::seconds interval, bool enabled, Clock clock, TimerFactory timers)
    : folderProvider_(std::move(folderProvider)),
      maxAge_(maxAge),
      interval_(interval),
      enabled_(enabled),
      clock_(std::move(clock)),
      timers_(std::move(timers)) {
    if (!clock_) {
        clock_ = [] { return QDateTime::currentDateTimeUtc(); };
    }
    if (!timers_) {
        timers_ = [] { return std::make_unique<QtCleanupTimer>(); };
    }
}

// Timer callbacks hold their own copy of the pointer, so they can learn that the service is gone
// without touching it.
CleanupService::~CleanupService() {
    *alive_ = false;
}

CleanupService::FolderProvider CleanupService::openedFolderProvider() {
    return []() -> QCoro::Task<std::optional<QString>> {
        auto reading = currentTresselDirectory();
        const std::optional<QString> working = co_await std::move(reading);
        if (!working || working->isEmpty()) {
            co_return std::nullopt;
        }
        co_return QDir(*working).filePath(QString::fromLatin1(folder::kOpened));
    };
}

void CleanupService::startAutoCleanup() {
    if (timer_ && timer_->isActive()) {
        log().d(QStringLiteral("Cleanup is already running"));
        return;
    }
    // The coroutine starts running at the call and goes on after its Task object is dropped, so
    // the result may be ignored here.
    auto first = cleanupOldFiles();
    Q_UNUSED(first);
    timer_ = timers_();
    timer_->start(std::chrono::duration_cast<std::chrono::milliseconds>(interval_),
                  [this, alive = alive_] {
                      if (*alive) {
                          auto sweep = cleanupOldFiles();
                          Q_UNUSED(sweep);
                      }
                  });
}

void CleanupService::stopAutoCleanup() {
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
}

QCoro::Task<CleanupSweep> CleanupService::cleanupOldFiles() {
    CleanupSweep counts;
    std::optional<QString> folder;
    try {
        auto providing = folderProvider_();
        folder = co_await std::move(providing);
    } catch (const std::exception& error) {
        log().w(QStringLiteral("Cleanup could not find its folder"), error);
        co_return counts;
    }
    if (!folder || folder->isEmpty()) {
        log().d(QStringLiteral("Cleanup: no working folder"));
        co_return counts;
    }
    const QDir dir(*folder);
    if (!dir.exists()) {
        log().d(QStringLiteral("Cleanup: %1 does not exist").arg(*folder));
        co_return counts;
    }
    const QDateTime now = clock_();
    // With a maximum age of 120 seconds and a sweep at 12:00:00 the cutoff is 11:58:00. A file
    // changed exactly then stays; one from 11:57:59 is old enough.
    const QDateTime cutoff = now.addSecs(-maxAge_.count());
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        try {
            // isFile follows links, so a link to a file needs a test of its own.
            if (entry.isSymLink() || !entry.isFile()) {
                continue;  // folders and links are passed over
            }
            const QDateTime modified = entry.lastModified().toUTC();
            if (modified >= cutoff) {
                continue;
            }
            // Whole hours, for the log only: 5400 seconds show as 1h, 300 seconds as 0h.
            const qint64 hours = modified.secsTo(now) / 3600;
            const QString name = entry.fileName();
            const QString path = entry.absoluteFilePath();
            if (isFileWritable(path)) {
                log().i(QStringLiteral("Skipping file with changed permissions: %1 (age: %2h)").arg(name).arg(hours));
                ++counts.skipped;
                continue;
            }
            const QFileDevice::Permissions mode = QFile::permissions(path);
            // Some platforms refuse to remove a read-only file, so the owner's write bit is set
            // first; mode keeps the earlier bits for the case that the removal fails.
            const bool cleared = QFile::setPermissions(path, mode | QFileDevice::WriteOwner | QFileDevice::WriteUser);
            QFile file(path);
            if (file.remove()) {
                ++counts.deleted;
                log().i(QStringLiteral("Cleaned up old file: %1 (age: %2h)").arg(name).arg(hours));
                continue;
            }
            // A file left writable here would look to the next sweep like one the user wants to
            // keep, and would be passed over from then on. Nothing needs undoing when the bits
            // could not be set above.
            if (cleared && !QFile::setPermissions(path, mode & ~kWriteBits)) {
                log().w(QStringLiteral("Could not make %1 read-only again").arg(name));
            }
            log().w(QStringLiteral("Failed to delete %1: %2 (error code: %3)")
                        .arg(name, file.errorString())
                        .arg(int(file.error())));
            ++counts.skipped;
        } catch (const std::exception& error) {
            log().w(QStringLiteral("Error processing file %1: %2").arg(entry.absoluteFilePath(), QString::fromUtf8(error.what())));
        }
    }
    if (counts.deleted > 0 || counts.skipped > 0) {
        log().i(QStringLiteral("Cleanup complete for %1: deleted %2 file(s), skipped %3 open file(s)")
                    .arg(*folder)
                    .arg(counts.deleted)
                    .arg(counts.skipped));
    }
    co_return counts;
}

}  // namespace tressel
