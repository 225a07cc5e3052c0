#pragma once

// Running one of the application's helper programs (the PDF helper, the
// slides' drawing process): waited for without blocking the event loop, and
// killed when it runs past its time.

#include <QProcess>

#include <qcoro/qcorotask.h>

#include <chrono>

namespace tressel {

// How a helper's run ended, besides its exit code and status.
struct HelperProcessEnd {
    bool failedToStart = false;
    bool timedOut = false;  // killed at its time-out
};

// Starts `process` (its program, arguments and child set-up given) for
// reading and waits until it ends, fails to start, or runs past `timeout`,
// when it is killed. The waiting coroutine resumes from the event loop, never
// from inside one of the process's signals.
QCoro::Task<HelperProcessEnd> runHelperProcess(QProcess* process, std::chrono::milliseconds timeout);

}  // namespace tressel
