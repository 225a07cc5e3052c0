#pragma once

// Sweeps opened plaintext copies: once when started and then every interval,
// every file directly in the folder that was last changed longer ago than
// the maximum age is deleted, unless the user made it writable (a sign they
// want to keep it) or it cannot be deleted. Sub-folders and links are left.
#include <QDateTime>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tressel {

// A repeating timer on the interface thread.
class CleanupTimer {
public:
    virtual ~CleanupTimer() = default;
    virtual void start(std::chrono::milliseconds interval, std::function<void()> onTick) = 0;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
};

struct CleanupSweep {
    int deleted = 0;
    int skipped = 0;
};

class CleanupService {
public:
    using FolderProvider = std::function<QCoro::Task<std::optional<QString>>()>;
    using Clock = std::function<QDateTime()>;
    using TimerFactory = std::function<std::unique_ptr<CleanupTimer>()>;

    // `clock` and `timers` default to the system clock and a QTimer.
    CleanupService(FolderProvider folderProvider, std::chrono::seconds maxAge = std::chrono::seconds(120),
                   std::chrono::seconds interval = std::chrono::seconds(60), bool enabled = true, Clock clock = {},
                   TimerFactory timers = {});
    ~CleanupService();

    // The provider the workbench passes: "opened" of the stored working
    // folder, none when no working folder is stored.
    static FolderProvider openedFolderProvider();

    // One sweep at once (not awaited) and a timer for the next ones; only
    // logged when a timer already runs.
    void startAutoCleanup();
    // Cancels the timer; a sweep under way runs to its end.
    void stopAutoCleanup();
    // One sweep. Never throws.
    QCoro::Task<CleanupSweep> cleanupOldFiles();

    bool isRunning() const { return timer_ && timer_->isActive(); }
    std::chrono::seconds maxAge() const { return maxAge_; }
    std::chrono::seconds interval() const { return interval_; }
    bool enabled() const { return enabled_; }

private:
    FolderProvider folderProvider_;
    std::unique_ptr<CleanupTimer> timer_;
    std::chrono::seconds maxAge_;
    std::chrono::seconds interval_;
    bool enabled_;
    Clock clock_;
    TimerFactory timers_;
    // Sweeps started by the timer hold this; it outlives nothing they use.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tressel
