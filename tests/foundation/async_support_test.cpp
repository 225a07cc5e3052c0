/*
 * Drives coroutines from plain test code through await, which hands back the value a task ends
 * with or rethrows its exception, for tasks that suspend on a timer and one that throws at once.
 */
#include "support/async.h"

#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

QCoro::Task<int> delayedAnswer() {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(1);
    co_await timer;
    co_return 42;
}

}  // namespace

TEST(AsyncSupport, AwaitRunsTheEventLoopUntilTheTaskEnds) {
    EXPECT_EQ(tressel::test::await(delayedAnswer()), 42);
}

namespace {

QCoro::Task<int> failingLater() {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(1);
    co_await timer;
    throw std::runtime_error("late failure");
}

QCoro::Task<void> failingAtOnce() {
    throw std::runtime_error("early failure");
    // The throw leaves before this line, but co_return is what makes the function a coroutine, so
    // the exception ends the task.
    co_return;
}

}  // namespace

TEST(AsyncSupport, AwaitRethrowsWhatEndsTheTask) {
    EXPECT_THROW(tressel::test::await(failingLater()), std::runtime_error);
    EXPECT_THROW(tressel::test::await(failingAtOnce()), std::runtime_error);
}
