#pragma once

// Named pipes and sockets where files belong, for readers that must refuse
// them rather than wait on them.
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tressel::test {

// Replaces whatever is at `path` with a named pipe that nobody writes to.
// False when the pipe could not be made.
bool replaceWithNamedPipe(const QString& path);

// Replaces whatever is at `path` with a bound local socket's file (the
// socket itself is closed at once). False when it could not be made.
bool replaceWithSocket(const QString& path);

// While it lives, watches the named pipes below `folder`: when `grace` has
// passed, it opens and closes each of them once, which frees a reader that
// is stuck opening or reading one, and remembers that it had to.
class NamedPipeRelease {
public:
    explicit NamedPipeRelease(QString folder, std::chrono::seconds grace = std::chrono::seconds(20));
    ~NamedPipeRelease();
    NamedPipeRelease(const NamedPipeRelease&) = delete;
    NamedPipeRelease& operator=(const NamedPipeRelease&) = delete;

    // Whether a reader had to be freed.
    bool released() const { return released_; }

private:
    QString folder_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::atomic<bool> released_{false};
    std::thread watcher_;
};

}  // namespace tressel::test
