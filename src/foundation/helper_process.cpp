#include "foundation/helper_process.h"

#include <QList>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <coroutine>
#include <memory>
#include <utility>

#include <unistd.h>

namespace tressel {

HelperErrorOutput::HelperErrorOutput(LineTaken taken, qsizetype cap) : taken_(std::move(taken)), cap_(cap) {}

void HelperErrorOutput::take(const QByteArray& bytes) {
    pending_.append(bytes);
    qsizetype start = 0;
    for (qsizetype end = pending_.indexOf('\n'); end >= 0; end = pending_.indexOf('\n', start)) {
        line(QByteArrayView(pending_).sliced(start, end - start), true);
        start = end + 1;
    }
    pending_.remove(0, start);
    if (pending_.size() > kLongestTakenLine) {
        keep(pending_);
        pending_.clear();
    }
}

QByteArray HelperErrorOutput::finish() {
    if (!pending_.isEmpty()) {
        line(pending_, false);
        pending_.clear();
    }
    return kept_;
}

void HelperErrorOutput::line(QByteArrayView text, bool ended) {
    QByteArrayView bare = text;
    if (bare.endsWith('\r')) {
        bare.chop(1);
    }
    if (taken_ && bare.size() <= kLongestTakenLine && taken_(bare)) {
        return;
    }
    keep(text);
    if (ended) {
        keep("\n");
    }
}

void HelperErrorOutput::keep(QByteArrayView text) {
    kept_.append(text.first(std::min(text.size(), std::max<qsizetype>(cap_ - kept_.size(), 0))));
}

namespace {

// The time-outs a live `HelperTimeoutsForTesting` holds off the clock.
std::atomic<QList<QPointer<QTimer>>*> heldTimeouts{nullptr};

}  // namespace

HelperTimeoutsForTesting::HelperTimeoutsForTesting() { heldTimeouts.store(new QList<QPointer<QTimer>>); }

HelperTimeoutsForTesting::~HelperTimeoutsForTesting() { delete heldTimeouts.exchange(nullptr); }

void HelperTimeoutsForTesting::expire() {
    for (const QPointer<QTimer>& timer : *heldTimeouts.load()) {
        if (timer) {
            timer->start(0);
        }
    }
}

namespace {

struct ProcessWatch {
    bool done = false;
    HelperProcessEnd end;
    std::coroutine_handle<> waiting;

    // The waiting frame resumes on the next turn of the event loop, and
    // only if it is still waiting then: a frame destroyed in between (its
    // `Released` clears `waiting`) is never resumed.
    void finish(const std::shared_ptr<ProcessWatch>& self) {
        if (done) {
            return;
        }
        done = true;
        if (waiting) {
            QTimer::singleShot(0, [self] {
                if (auto handle = std::exchange(self->waiting, {})) {
                    handle.resume();
                }
            });
        }
    }
};

// Let go of the process when the wait ends, or when the waiting frame is
// destroyed while the process still runs: then it is killed and waited for,
// and its end resumes nothing.
struct Released {
    std::shared_ptr<ProcessWatch> watch;
    QPointer<QProcess> process;
    QMetaObject::Connection finished;
    QMetaObject::Connection failed;
    QMetaObject::Connection errors;
    ~Released() {
        watch->waiting = {};
        QObject::disconnect(finished);
        QObject::disconnect(failed);
        QObject::disconnect(errors);
        if (process && process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(-1);
        }
    }
};

struct ProcessEnded {
    std::shared_ptr<ProcessWatch> watch;
    bool await_ready() const noexcept { return watch->done; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { watch->waiting = handle; }
    void await_resume() const noexcept {}
};

}  // namespace

QCoro::Task<HelperProcessEnd> runHelperProcess(QProcess* process, std::chrono::milliseconds timeout,
                                               HelperChildLimits limits,
                                               std::shared_ptr<HelperErrorOutput> errorOutput) {
    // The process ends with the caller's thread, however the application
    // ends (killed included); should the application have ended between the
    // start and this request, it ends itself. It writes no core file.
    const pid_t application = ::getpid();
    process->setChildProcessModifier([application, limits] {
        if (!setUpHelperChild(application, limits)) {
            ::_exit(127);
        }
    });
    auto watch = std::make_shared<ProcessWatch>();
    const Released released{
        watch, process, QObject::connect(process, &QProcess::finished, [watch] { watch->finish(watch); }),
        QObject::connect(process, &QProcess::errorOccurred,
                         [watch](QProcess::ProcessError error) {
                             if (error == QProcess::FailedToStart) {
                                 watch->end.failedToStart = true;
                                 watch->finish(watch);
                             }
                         }),
        errorOutput ? QObject::connect(process, &QProcess::readyReadStandardError,
                                       [errorOutput, process] { errorOutput->take(process->readAllStandardError()); })
                    : QMetaObject::Connection()};
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setInterval(timeout);
    QObject::connect(&deadline, &QTimer::timeout, [watch, process] {
        watch->end.timedOut = true;
        process->kill();
    });

    process->start(QIODevice::ReadOnly);
    if (QList<QPointer<QTimer>>* held = heldTimeouts.load()) {
        held->append(&deadline);
    } else {
        deadline.start();
    }
    // A named awaiter: GCC 12 destroys a brace-initialised temporary of a
    // co_await expression twice, which would drop one reference to the watch
    // too many.
    ProcessEnded ended{watch};
    co_await ended;
    deadline.stop();
    if (errorOutput) {
        errorOutput->take(process->readAllStandardError());
    }
    co_return watch->end;
}

}  // namespace tressel
