// What the helper programs and the code that starts them share: the helper's
// process set up (no core file, its limits), its error output kept to a cap
// with its progress lines told apart, the kernel's processor limit, and a
// reply written whole when a signal interrupts the write.
#include "foundation/helper_process.h"
#include "foundation/helper_program.h"
#include "support/async.h"
#include "support/scoped_environment.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tressel {
namespace {

using test::await;

// The helper's process starts under the limits given, and with no core file
// whatever its caller allows.
TEST(HelperProgram, TheHelpersProcessStartsUnderItsLimits) {
    QProcess process;
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments({QStringLiteral("-c"), QStringLiteral("ulimit -t; ulimit -c; ulimit -d")});
    HelperChildLimits limits;
    limits.processor = rlimit{7, 12};
    limits.memory = rlimit{rlim_t(1) << 30, rlim_t(1) << 30};
    auto running = runHelperProcess(&process, std::chrono::minutes(5), limits);
    const HelperProcessEnd end = await(std::move(running));
    EXPECT_FALSE(end.failedToStart);
    EXPECT_FALSE(end.timedOut);
    EXPECT_EQ(process.readAllStandardOutput(), QByteArray("7\n0\n1048576\n"));
}

// The error output is kept up to its cap; the lines the caller takes (with
// or without a carriage return) are its and left out, wherever the pieces
// they come in are cut; a line that never ends is kept once it is too long
// to be one of them.
TEST(HelperProgram, ErrorOutputKeepsItsCapAndLeavesTakenLinesOut) {
    struct Case {
        const char* name;
        std::vector<QByteArray> pieces;
        qsizetype cap;
        QByteArray kept;
        QList<QByteArray> taken;
    };
    const QByteArray longLine(200, 'x');
    const std::vector<Case> cases = {
        {"progress among log lines", {"page 1 of 2\nwarn", "ing: odd\r\npage 2", " of 2\r\nlast"}, 1000,
         "warning: odd\r\nlast", {"page 1 of 2", "page 2 of 2"}},
        {"a line past the cap", {"first\n", QByteArray(5000, 'e') + "\n", "page 1 of 1\n"}, 100,
         "first\n" + QByteArray(94, 'e'), {"page 1 of 1"}},
        {"an unended long line", {longLine, longLine}, 1000, longLine + longLine, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<QByteArray> taken;
        HelperErrorOutput output(
            [&taken](QByteArrayView line) {
                if (!line.startsWith("page ")) {
                    return false;
                }
                taken.append(line.toByteArray());
                return true;
            },
            c.cap);
        for (const QByteArray& piece : c.pieces) {
            output.take(piece);
        }
        EXPECT_EQ(output.finish(), c.kept);
        EXPECT_EQ(taken, c.taken);
    }
}

// The same from a helper that writes far more than the cap: its run keeps
// the cap's worth.
TEST(HelperProgram, ARunKeepsTheCapOfItsErrorOutput) {
    QProcess process;
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments({QStringLiteral("-c"), QStringLiteral("yes error | head -c 1000000 >&2")});
    auto errors = std::make_shared<HelperErrorOutput>();
    auto running = runHelperProcess(&process, std::chrono::minutes(5), {}, errors);
    await(std::move(running));
    const QByteArray kept = errors->finish();
    EXPECT_EQ(kept.size(), HelperErrorOutput::kDefaultCap);
    EXPECT_TRUE(kept.startsWith("error\nerror\n"));
}

// Three times the processor time the work is expected to take, in whole
// seconds rounded up, never under the floor; a setting chooses another.
TEST(HelperProgram, TheKernelsProcessorLimitFollowsTheWork) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    constexpr const char* kSetting = "TRESSEL_TEST_KERNEL_CPU_SECONDS";
    EXPECT_EQ(kernelProcessorSeconds(milliseconds(0), kSetting), kKernelProcessorFloor);
    EXPECT_EQ(kernelProcessorSeconds(milliseconds(10'000), kSetting), kKernelProcessorFloor);
    EXPECT_EQ(kernelProcessorSeconds(milliseconds(20'001), kSetting), seconds(61));
    EXPECT_EQ(kernelProcessorSeconds(milliseconds(-5), kSetting), kKernelProcessorFloor);
    EXPECT_EQ(processorTimeForSteps(2e9), milliseconds(3000));
    EXPECT_EQ(kernelProcessorSeconds(processorTimeForSteps(14e9), kSetting), seconds(63));
    test::ScopedEnvironment settings;
    settings.set(kSetting, "2");
    EXPECT_EQ(kernelProcessorSeconds(milliseconds(20'001), kSetting), seconds(2));
    settings.set(kSetting, "99999999");
    EXPECT_EQ(kernelProcessorSeconds(milliseconds(0), kSetting), seconds(24 * 3600));
    settings.set(kSetting, "none");
    EXPECT_EQ(kernelProcessorSeconds(milliseconds(0), kSetting), kKernelProcessorFloor);
}

void interrupted(int) {}

// Whether thread `id` of this process is asleep in a write.
bool asleepInWrite(pid_t id) {
    std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t state = text.rfind(')');
    std::ifstream call("/proc/self/task/" + std::to_string(id) + "/syscall");
    long number = -1;
    call >> number;
    return state != std::string::npos && state + 2 < text.size() && text[state + 2] == 'S' && number == SYS_write;
}

// A write that a signal interrupts before it wrote anything is tried again:
// the whole reply arrives, in order, and the write answers true.
TEST(HelperProgram, WritesWholeWhenASignalInterruptsTheWrite) {
    struct sigaction handler {};
    handler.sa_handler = interrupted;
    sigemptyset(&handler.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);  // no SA_RESTART: the write fails with EINTR
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const int capacity = ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    // The pipe full before the reply is written: its first write sleeps
    // having written nothing.
    const std::string filling(std::size_t(capacity), 'f');
    ASSERT_TRUE(writeAll(ends[1], filling.data(), filling.size()));
    std::string reply;
    for (int i = 0; reply.size() < 100'000; ++i) {
        reply += std::to_string(i) + ",";
    }
    std::atomic<pid_t> writer{0};
    std::atomic<bool> whole{false};
    std::thread writing([&] {
        writer = pid_t(::gettid());
        whole = writeAll(ends[1], reply.data(), reply.size());
        ::close(ends[1]);
    });
    EXPECT_TRUE(test::spinUntil([&] { return writer.load() != 0 && asleepInWrite(writer.load()); }, 60000));
    ::pthread_kill(writing.native_handle(), SIGUSR1);
    std::string read;
    char piece[8192];
    for (ssize_t got; (got = ::read(ends[0], piece, sizeof piece)) != 0;) {
        if (got > 0) {
            read.append(piece, std::size_t(got));
        }
    }
    writing.join();
    ::close(ends[0]);
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_TRUE(whole.load());
    EXPECT_EQ(read.size(), filling.size() + reply.size());
    EXPECT_TRUE(read == filling + reply);
}

}  // namespace
}  // namespace tressel
