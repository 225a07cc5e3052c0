/*
 * Runs a task on a pool thread while the caller waits in a coroutine. The worker's messages, crash
 * text and exit notice go through one channel as queued calls to a receiver on the caller's
 * thread, so the handlers run there and the run's state needs no lock. Whichever of a result, a
 * crash, a handler's exception, a silent exit or a timeout comes first settles the run; later ones
 * are ignored. Settling ends the wait, after which the timers are cancelled, the channel is closed
 * and the result is returned or the failure rethrown.
 */
#include "sealing/guarded_worker.h"

#include <QObject>
#include <QPromise>
#include <QTimer>

#include <atomic>
#include <mutex>

namespace tressel {

namespace detail {

// Shared between the caller's run and its worker. The receiver lives on the
// caller's thread; it is unset (under the lock) before it is destroyed, so a
// worker never posts to a dead object.
struct WorkerChannel {
    std::mutex mutex;
    QObject* receiver = nullptr;
    // The handlers are set before the worker starts and called only from events on the receiver's
    // thread, so the mutex need not cover them.
    std::function<void(WorkerMessage)> onMessage;
    std::function<void(QString)> onCrash;
    std::function<void()> onExit;
    std::atomic<bool> stop{false};

    template <typename Fn>
    bool post(Fn fn) {
        // The lock is held across the queueing because close() has to wait for it: the receiver
        // cannot be destroyed between the null check and the post.
        std::lock_guard<std::mutex> lock(mutex);
        if (receiver == nullptr) {
            return false;
        }
        QMetaObject::invokeMethod(receiver, std::move(fn), Qt::QueuedConnection);
        return true;
    }

    // Runs twice on a normal end, once after the wait and once from ChannelCloser; the second call
    // changes nothing.
    void close() {
        stop.store(true);
        std::lock_guard<std::mutex> lock(mutex);
        receiver = nullptr;
    }
};

}  // namespace detail

namespace {

class QtWorkerTimer : public WorkerTimer {
public:
    QtWorkerTimer() { timer_.setSingleShot(true); }

    void arm(std::chrono::milliseconds interval, std::function<void()> onExpiry) override {
        // Drops the callback of the previous arming; otherwise each restart would add another and
        // one expiry would run them all.
        QObject::disconnect(&timer_, &QTimer::timeout, nullptr, nullptr);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, std::move(onExpiry));
        timer_.start(interval);
    }

    void cancel() override { timer_.stop(); }

private:
    QTimer timer_;
};

std::unique_ptr<WorkerTimer> makeTimer(const GuardedWorkerOptions& options) {
    if (options.timers) {
        return options.timers();
    }
    return std::make_unique<QtWorkerTimer>();
}

// Only a JSON boolean true counts: {"done": 1}, {"done": false} and a bare integer all go to the
// caller's handler as progress.
bool isResult(const WorkerMessage& message) {
    if (!message.is_object()) {
        return false;
    }
    const auto it = message.find("done");
    return it != message.end() && it->is_boolean() && it->get<bool>();
}

// The caller's side of one run; lives on the caller's thread.
struct GuardedRun {
    QPromise<void> settled;
    bool isSettled = false;
    std::optional<WorkerMessage> result;
    std::exception_ptr failure;

    GuardedRun() { settled.start(); }

    void complete(WorkerMessage message) {
        if (isSettled) {
            return;
        }
        isSettled = true;
        result = std::move(message);
        settled.finish();
    }

    void failOnce(std::exception_ptr error) {
        if (isSettled) {
            return;
        }
        isSettled = true;
        failure = std::move(error);
        settled.finish();
    }
};

}  // namespace

IsolateWorkerException::IsolateWorkerException(const QString& message)
    : std::runtime_error(message.toStdString()) {}

QString IsolateWorkerException::message() const { return QString::fromStdString(what()); }

QString IsolateWorkerException::toString() const {
    return QStringLiteral("IsolateWorkerException: ") + message();
}

WorkerTimeoutException::WorkerTimeoutException(std::chrono::milliseconds limit)
    : std::runtime_error(QStringLiteral("background worker made no progress for %1 ms")
                             .arg(limit.count())
                             .toStdString()) {}

WorkerPort::WorkerPort(std::shared_ptr<detail::WorkerChannel> channel) : channel_(std::move(channel)) {}

bool WorkerPort::send(WorkerMessage message) const {
    // The queued call holds its own reference to the channel. A true return means queued, not yet
    // handled.
    auto channel = channel_;
    return channel->post([channel, message = std::move(message)]() mutable {
        if (channel->onMessage) {
            channel->onMessage(std::move(message));
        }
    });
}

bool WorkerPort::stopRequested() const { return channel_->stop.load(); }

void WorkerPort::reportCrash(const QString& text) const {
    auto channel = channel_;
    channel->post([channel, text] {
        if (channel->onCrash) {
            channel->onCrash(text);
        }
    });
}

void WorkerPort::reportExit() const {
    auto channel = channel_;
    channel->post([channel] {
        if (channel->onExit) {
            channel->onExit();
        }
    });
}

QCoro::Task<WorkerMessage> runGuardedIsolate(WorkerEntry entry, WorkerMessage message,
                                             WorkerMessageHandler onMessage,
                                             GuardedWorkerOptions options) {
    GuardedRun run;
    QObject receiver;
    auto channel = std::make_shared<detail::WorkerChannel>();
    channel->receiver = &receiver;
    // Closes the channel before the receiver goes, also when the wait is abandoned.
    struct ChannelCloser {
        std::shared_ptr<detail::WorkerChannel> channel;
        // Relies on being declared after the receiver: locals are destroyed in reverse order.
        ~ChannelCloser() { channel->close(); }
    } closer{channel};

    std::unique_ptr<WorkerTimer> watchdog = makeTimer(options);
    std::unique_ptr<WorkerTimer> exitGrace = makeTimer(options);
    const auto timeLimit = options.timeLimit;
    auto armWatchdog = [&] {
        watchdog->arm(timeLimit, [&run, timeLimit] {
            run.failOnce(std::make_exception_ptr(WorkerTimeoutException(timeLimit)));
        });
    };

    channel->onMessage = [&](WorkerMessage received) {
        if (run.isSettled) {
            return;
        }
        if (isResult(received)) {
            run.complete(std::move(received));
            return;
        }
        // The limit restarts when a message arrives here, before its handler runs: with a 600 s
        // limit, a message arriving at 500 s moves the deadline to 1100 s.
        armWatchdog();
        if (onMessage) {
            try {
                onMessage(received);
            } catch (...) {
                run.failOnce(std::current_exception());
            }
        }
    };
    channel->onCrash = [&run](const QString& text) {
        run.failOnce(std::make_exception_ptr(
            IsolateWorkerException(QStringLiteral("background worker crashed: ") + text)));
    };
    channel->onExit = [&] {
        // After a crash or a result the run is already settled, so this expiry changes nothing; it
        // matters only for a task that returned without either.
        exitGrace->arm(options.exitGrace, [&run] {
            run.failOnce(std::make_exception_ptr(
                IsolateWorkerException(QStringLiteral("background worker exited before completing"))));
        });
    };

    QFuture<void> settled = run.settled.future();
    WorkerPort port(channel);
    QThreadPool* pool = options.pool != nullptr ? options.pool : QThreadPool::globalInstance();
    // Armed before the task is handed to the pool, so time spent queueing for a free thread counts
    // toward the limit.
    armWatchdog();
    QFuture<void> worker = QtConcurrent::run(pool, [entry = std::move(entry), message = std::move(message), port]() mutable {
        try {
            entry(std::move(message), port);
        } catch (const std::exception& error) {
            port.reportCrash(QString::fromUtf8(error.what()));
        } catch (...) {
            port.reportCrash(QStringLiteral("unknown error"));
        }
        port.reportExit();
    });

    // The pool task itself is not waited for: after a timeout it may still be running, with its
    // own entry, message and port, until it returns.
    Q_UNUSED(worker);
    co_await settled;

    watchdog->cancel();
    exitGrace->cancel();
    channel->close();
    if (run.failure) {
        std::rethrow_exception(run.failure);
    }
    // Without a failure the run was settled by complete(), so the result is present.
    co_return std::move(*run.result);
}

}  // namespace tressel
