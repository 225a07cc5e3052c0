#pragma once

// Running one of the application's helper programs (the PDF helper, the
// slides' drawing process): waited for without blocking the event loop, and
// killed when it runs past its time.

#include "foundation/helper_program.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QProcess>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

namespace tressel {

// A helper's error output (its log) as it comes, kept up to a cap (what
// comes past it is dropped): the lines `taken` answers true for (a progress
// line, without its line end) are its and left out of the text kept; a line
// that never ends is kept as text once it is longer than any such line.
class HelperErrorOutput {
public:
    using LineTaken = std::function<bool(QByteArrayView line)>;
    static constexpr qsizetype kDefaultCap = 16 * 1024;
    static constexpr qsizetype kLongestTakenLine = 64;

    explicit HelperErrorOutput(LineTaken taken = {}, qsizetype cap = kDefaultCap);

    void take(const QByteArray& bytes);
    // The text kept, the last line (without its end) included.
    QByteArray finish();

private:
    void line(QByteArrayView text, bool ended);
    void keep(QByteArrayView text);

    LineTaken taken_;
    qsizetype cap_;
    QByteArray pending_;
    QByteArray kept_;
};

// How a helper's run ended, besides its exit code and status.
struct HelperProcessEnd {
    bool failedToStart = false;
    bool timedOut = false;  // killed at its time-out
};

// Tests: while one lives, the time-outs of the helper runs started meanwhile
// are off the clock: they run out when `expire()` is called (on the thread
// that runs them), as a clock would at a moment the test chooses. One at a
// time.
class HelperTimeoutsForTesting {
public:
    HelperTimeoutsForTesting();
    ~HelperTimeoutsForTesting();
    HelperTimeoutsForTesting(const HelperTimeoutsForTesting&) = delete;
    HelperTimeoutsForTesting& operator=(const HelperTimeoutsForTesting&) = delete;

    // Runs out the time-outs of the runs still waiting.
    void expire();
};

// Starts `process` (its program and arguments given) for reading, set up as
// `setUpHelperChild` (foundation/helper_program.h) says with `limits`, and
// waits until it ends, fails to start, or runs past `timeout`, when it is
// killed. Its error output goes to `errorOutput` as it comes, when given.
// The waiting coroutine resumes from the event loop, never from inside one
// of the process's signals. Should the wait be dropped while the process
// runs, the process is killed and waited for, and its end resumes nothing.
QCoro::Task<HelperProcessEnd> runHelperProcess(QProcess* process, std::chrono::milliseconds timeout,
                                               HelperChildLimits limits = {},
                                               std::shared_ptr<HelperErrorOutput> errorOutput = {});

}  // namespace tressel
