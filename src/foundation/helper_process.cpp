#include "foundation/helper_process.h"

#include <QTimer>

#include <coroutine>
#include <memory>
#include <utility>

namespace tressel {

namespace {

struct ProcessWatch {
    bool done = false;
    HelperProcessEnd end;
    std::coroutine_handle<> waiting;

    void finish() {
        if (done) {
            return;
        }
        done = true;
        if (auto handle = std::exchange(waiting, {})) {
            QTimer::singleShot(0, [handle] { handle.resume(); });
        }
    }
};

// Let go of the process when the wait ends, or when the waiting frame is
// destroyed while the process still runs (its end then resumes nothing).
struct Released {
    std::shared_ptr<ProcessWatch> watch;
    QMetaObject::Connection finished;
    QMetaObject::Connection failed;
    ~Released() {
        watch->waiting = {};
        QObject::disconnect(finished);
        QObject::disconnect(failed);
    }
};

struct ProcessEnded {
    std::shared_ptr<ProcessWatch> watch;
    bool await_ready() const noexcept { return watch->done; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { watch->waiting = handle; }
    void await_resume() const noexcept {}
};

}  // namespace

QCoro::Task<HelperProcessEnd> runHelperProcess(QProcess* process, std::chrono::milliseconds timeout) {
    auto watch = std::make_shared<ProcessWatch>();
    const Released released{
        watch, QObject::connect(process, &QProcess::finished, [watch] { watch->finish(); }),
        QObject::connect(process, &QProcess::errorOccurred, [watch](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) {
                watch->end.failedToStart = true;
                watch->finish();
            }
        })};
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setInterval(timeout);
    QObject::connect(&deadline, &QTimer::timeout, [watch, process] {
        watch->end.timedOut = true;
        process->kill();
    });

    process->start(QIODevice::ReadOnly);
    deadline.start();
    // A named awaiter: GCC 12 destroys a brace-initialised temporary of a
    // co_await expression twice, which would drop one reference to the watch
    // too many.
    ProcessEnded ended{watch};
    co_await ended;
    deadline.stop();
    co_return watch->end;
}

}  // namespace tressel
