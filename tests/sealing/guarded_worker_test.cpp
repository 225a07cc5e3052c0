/*
 * Runs small workers through runGuardedIsolate and checks how the wait for them ends: with the
 * first message whose "done" is true, or with a failure from the worker, its silent exit, the time
 * limit or the message handler. The limit and the grace after an exit come from ManualTimers, so
 * they run out when a test fires them and not by the clock. Workers send through their port and
 * are told to stop through it as well. The last test covers runInBackground, which takes a plain
 * task without messages.
 */
#include "sealing/guarded_worker.h"

#include "support/async.h"
#include "manual_timers.h"
#include "support/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tressel {
namespace {

using namespace std::chrono_literals;
using test::ManualTimers;
using test::failureOf;

// ManualTimers finds a timer by its duration, so the limit and the grace must differ for a test to
// fire one and not the other.
constexpr auto kLimit = std::chrono::milliseconds(600'000);
constexpr auto kGrace = 50ms;

// The factory comes from the caller's `timers`, which each test declares before it starts a worker
// so that it outlives the wait.
GuardedWorkerOptions manualOptions(ManualTimers& timers) {
    GuardedWorkerOptions options;
    options.timeLimit = kLimit;
    options.exitGrace = kGrace;
    options.timers = timers.factory();
    return options;
}

TEST(GuardedWorker, CompletesWithTheFirstResultAndHandsEverythingElseToTheHandler) {
    ManualTimers timers;
    std::vector<WorkerMessage> seen;
    const WorkerMessage result = test::await(runGuardedIsolate(
        [](WorkerMessage request, WorkerPort port) {
            port.send(1);
            port.send({{"done", false}, {"n", request["n"]}});
            port.send(2);
            port.send({{"done", true}, {"which", "first"}});
            // A second result after the first is dropped: it neither replaces the result nor
            // reaches the handler, which sees three messages out of five.
            port.send({{"done", true}, {"which", "second"}});
        },
        {{"n", 7}}, [&](const WorkerMessage& message) { seen.push_back(message); }, manualOptions(timers)));

    EXPECT_EQ(result["which"], "first");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], 1);
    EXPECT_EQ(seen[1], (WorkerMessage{{"done", false}, {"n", 7}}));
    EXPECT_EQ(seen[2], 2);
}

TEST(GuardedWorker, AnEscapingExceptionBecomesAWorkerFailure) {
    ManualTimers timers;
    // The handler is empty here, so a worker's failure must reach the waiting side without one.
    auto task = runGuardedIsolate([](WorkerMessage, WorkerPort) { throw std::runtime_error("disk on fire"); },
                                  WorkerMessage::object(), {}, manualOptions(timers));
    try {
        test::await(std::move(task));
        FAIL() << "expected a failure";
    } catch (const IsolateWorkerException& error) {
        EXPECT_EQ(error.message(), "background worker crashed: disk on fire");
        EXPECT_EQ(error.toString(), "IsolateWorkerException: background worker crashed: disk on fire");
    }
}

TEST(GuardedWorker, AnExitWithoutResultFailsOnlyAfterTheGrace) {
    ManualTimers timers;
    std::vector<WorkerMessage> seen;
    // Maps whose "done" is not true are progress like any other message.
    const std::vector<WorkerMessage> progress = {5, {{"done", false}}, {{"done", "true"}}, {{"done", 1}}};
    // `progress` is captured by reference, so the test has to await the task before it ends.
    auto running = runGuardedIsolate(
        [&progress](WorkerMessage, WorkerPort port) {
            for (const WorkerMessage& message : progress) {
                port.send(message);
            }
        },
        WorkerMessage::object(), [&](const WorkerMessage& message) { seen.push_back(message); },
        manualOptions(timers));
    // The grace timer is armed once the worker is gone. Waiting for that shows that the exit was
    // noticed, while the task must still be open in case a result is on its way.
    ASSERT_TRUE(test::spinUntil([&] { return timers.armed(kGrace) != nullptr; }));
    EXPECT_FALSE(running.isReady());
    EXPECT_EQ(seen, progress);
    EXPECT_TRUE(timers.fire(kGrace));
    EXPECT_EQ(failureOf(std::move(running)), "background worker exited before completing");
}

TEST(GuardedWorker, AResultSentJustBeforeExitingCompletesNormally) {
    ManualTimers timers;
    // Nothing fires the grace timer in this test. If the exit overtook the result, the wait could
    // not complete with it.
    const WorkerMessage result = test::await(runGuardedIsolate(
        [](WorkerMessage, WorkerPort port) { port.send({{"done", true}, {"ok", true}}); }, WorkerMessage::object(),
        {}, manualOptions(timers)));
    EXPECT_EQ(result["ok"], true);
}

TEST(GuardedWorker, TheTimeLimitStopsASilentWorkerButEachMessageRestartsIt) {
    ManualTimers timers;
    std::atomic<bool> ended{false};
    std::atomic<int> beats{0};
    auto running = runGuardedIsolate(
        [&](WorkerMessage, WorkerPort port) {
            while (!port.stopRequested()) {
                // Three messages, numbered 0 to 2, and then silence; the worker keeps running
                // until it is told to stop.
                if (beats.load() < 3) {
                    port.send(beats.fetch_add(1));
                }
                std::this_thread::yield();
            }
            ended = true;
        },
        WorkerMessage::object(), {}, manualOptions(timers));

    // The start arms the limit once and each of the three messages again.
    ASSERT_TRUE(test::spinUntil([&] { return timers.armCount(kLimit) == 4; }));
    EXPECT_FALSE(ended.load());
    EXPECT_TRUE(timers.fire(kLimit));
    try {
        test::await(std::move(running));
        FAIL() << "expected a time-out";
    } catch (const WorkerTimeoutException&) {
    }
    // `ended` is set only after the worker has left its loop, so the time-out really did ask it to
    // stop. The wait also keeps `ended` and `beats` alive for as long as the worker uses them.
    EXPECT_TRUE(test::spinUntil([&] { return ended.load(); }));
}

TEST(GuardedWorker, AFailingMessageHandlerFailsTheWait) {
    ManualTimers timers;
    // The worker would go on until asked to stop and no timer is fired, so the handler's exception
    // is what ends the wait, with its message unchanged.
    EXPECT_EQ(failureOf(runGuardedIsolate(
                  [](WorkerMessage, WorkerPort port) {
                      port.send(1);
                      while (!port.stopRequested()) {
                          std::this_thread::yield();
                      }
                  },
                  WorkerMessage::object(), [](const WorkerMessage&) { throw std::runtime_error("handler broke"); },
                  manualOptions(timers))),
              "handler broke");
}

TEST(OneShotWorker, GivesBackTheValueOrRaisesTheTasksException) {
    // Covers a task that returns a value, one declared to return int that throws, and one
    // returning nothing that throws.
    EXPECT_EQ(test::await(runInBackground([] { return QStringLiteral("ok"); })), QStringLiteral("ok"));
    EXPECT_EQ(failureOf(runInBackground([]() -> int { throw std::invalid_argument("bad input"); })), "bad input");
    EXPECT_EQ(failureOf(runInBackground([] { throw std::runtime_error("void failed"); })), "void failed");
}

}  // namespace
}  // namespace tressel
