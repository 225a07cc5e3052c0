#pragma once

// Background workers. A guarded worker runs one task on a pool thread, passes
// the task's messages back to the calling thread, and turns every way the
// task can go wrong (an escaping exception, an exit without a result, no
// progress in time) into a failure of the caller's wait. A one-shot worker
// runs a function off the calling thread and gives back its value or its
// exception.
#include <QFuture>
#include <QString>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <nlohmann/json.hpp>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace tressel {

// A message between a caller and its worker: a map of texts, numbers,
// booleans and lists, or a bare integer.
using WorkerMessage = nlohmann::ordered_json;

// A failure of the guarded worker itself (not of the task's work).
class IsolateWorkerException : public std::runtime_error {
public:
    explicit IsolateWorkerException(const QString& message);
    QString message() const;
    // "IsolateWorkerException: " followed by the message.
    QString toString() const;
};

// The guarded worker saw no message for longer than its time limit.
class WorkerTimeoutException : public std::runtime_error {
public:
    explicit WorkerTimeoutException(std::chrono::milliseconds limit);
};

namespace detail {
struct WorkerChannel;
}

// The worker's side of its reply channel. Copies share one channel; sending
// after the caller's wait has ended does nothing.
class WorkerPort {
public:
    explicit WorkerPort(std::shared_ptr<detail::WorkerChannel> channel);

    // Queues the message for the caller's handler; false when the channel is closed.
    bool send(WorkerMessage message) const;
    // True once the caller's wait has ended: long loops check it between chunks.
    bool stopRequested() const;

    // Used by the runner around the task.
    void reportCrash(const QString& text) const;
    void reportExit() const;

private:
    std::shared_ptr<detail::WorkerChannel> channel_;
};

// Entry function of a guarded task: the request map and the reply port.
using WorkerEntry = std::function<void(WorkerMessage request, WorkerPort port)>;
using WorkerMessageHandler = std::function<void(const WorkerMessage& message)>;

// A single-shot timer on the calling thread. Arming it again restarts it.
class WorkerTimer {
public:
    virtual ~WorkerTimer() = default;
    virtual void arm(std::chrono::milliseconds interval, std::function<void()> onExpiry) = 0;
    virtual void cancel() = 0;
};

using WorkerTimerFactory = std::function<std::unique_ptr<WorkerTimer>()>;

struct GuardedWorkerOptions {
    // How long the worker may stay silent: counted from its start and again
    // from each message it sends.
    std::chrono::milliseconds timeLimit{std::chrono::seconds(600)};
    // How long an exited worker's last messages may take to arrive.
    std::chrono::milliseconds exitGrace{50};
    // Timers for the two limits; QTimer-based when empty.
    WorkerTimerFactory timers;
    // Pool the task runs on; the global pool when null.
    QThreadPool* pool = nullptr;
};

// Runs `entry` with `message` on a worker thread. Completes with the first map
// whose "done" is true; every other message goes to `onMessage`, on the
// calling thread, in arrival order. Fails with IsolateWorkerException when the
// task throws ("background worker crashed: …") or ends without a result
// ("background worker exited before completing"), and with
// WorkerTimeoutException when the time limit passes. However the wait ends,
// the worker is asked to stop.
QCoro::Task<WorkerMessage> runGuardedIsolate(WorkerEntry entry, WorkerMessage message,
                                             WorkerMessageHandler onMessage,
                                             GuardedWorkerOptions options = {});

// Runs `fn` once on a pool thread and gives back its value; an exception it
// throws is raised again on the caller's side.
template <typename Fn>
auto runInBackground(Fn fn) -> QCoro::Task<std::invoke_result_t<Fn>> {
    using T = std::invoke_result_t<Fn>;
    if constexpr (std::is_void_v<T>) {
        QFuture<std::exception_ptr> future = QtConcurrent::run([fn = std::move(fn)]() mutable {
            try {
                fn();
            } catch (...) {
                return std::current_exception();
            }
            return std::exception_ptr{};
        });
        const std::exception_ptr error = co_await future;
        if (error) {
            std::rethrow_exception(error);
        }
    } else {
        struct Outcome {
            std::optional<T> value;
            std::exception_ptr error;
        };
        QFuture<Outcome> future = QtConcurrent::run([fn = std::move(fn)]() mutable {
            Outcome outcome;
            try {
                outcome.value.emplace(fn());
            } catch (...) {
                outcome.error = std::current_exception();
            }
            return outcome;
        });
        Outcome outcome = co_await future;
        if (outcome.error) {
            std::rethrow_exception(outcome.error);
        }
        co_return std::move(*outcome.value);
    }
}

}  // namespace tressel
