#include "support/async.h"

#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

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
