// The start that puts the heap on huge pages (the launcher's, the bench
// driver's restart): it adds glibc's tunable to what the user set, happens
// once, and leaves a user's own choice alone.
#include "foundation/huge_page_heap.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr char kChildFlag[] = "TRESSEL_TEST_HUGE_PAGE_CHILD";

// Run as a child of the test below: restarts with this test binary's own
// arguments and prints the tunables it then has.
TEST(HugePageHeap, ChildPrintsItsTunables) {
    if (qEnvironmentVariableIsEmpty(kChildFlag)) {
        return;
    }
    QFile cmdline(QStringLiteral("/proc/self/cmdline"));
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    QList<QByteArray> arguments = cmdline.readAll().split('\0');
    arguments.removeLast();
    std::vector<char*> argv;
    for (QByteArray& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    tressel::restartWithHugePageHeap(argv.data());
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    std::printf("TUNABLES=[%s]\n", tunables ? tunables : "");
    std::fflush(stdout);
}

TEST(HugePageHeap, RestartAddsTheTunableOnceBesideTheUsers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitized builds keep their own allocator and do not restart";
#endif
    struct Case {
        const char* before;  // null: unset
        QByteArray after;
    };
    const Case cases[] = {
        {nullptr, "glibc.malloc.hugetlb=1"},
        {"", "glibc.malloc.hugetlb=1"},
        {"glibc.malloc.tcache_count=7", "glibc.malloc.tcache_count=7:glibc.malloc.hugetlb=1"},
        {"glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0"},
    };
    for (const Case& c : cases) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kChildFlag), QStringLiteral("1"));
        environment.remove(QStringLiteral("GLIBC_TUNABLES"));
        if (c.before) {
            environment.insert(QStringLiteral("GLIBC_TUNABLES"), QString::fromLatin1(c.before));
        }
        QProcess child;
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=HugePageHeap.ChildPrintsItsTunables")});
        ASSERT_TRUE(child.waitForFinished(60000));
        EXPECT_EQ(child.exitCode(), 0);
        const QByteArray output = child.readAllStandardOutput();
        EXPECT_EQ(output.count("TUNABLES="), 1) << output.constData();
        EXPECT_TRUE(output.contains("TUNABLES=[" + c.after + "]")) << (c.before ? c.before : "(unset)") << "\n"
                                                                  << output.constData();
    }
}

TEST(HugePageHeap, PeerTunablesLoseOnlyTheHugePageSetting) {
    EXPECT_EQ(tressel::tunablesWithoutHugePageHeap("glibc.malloc.hugetlb=1"), "");
    EXPECT_EQ(tressel::tunablesWithoutHugePageHeap("glibc.malloc.tcache_count=7:glibc.malloc.hugetlb=1"),
              "glibc.malloc.tcache_count=7");
    EXPECT_EQ(tressel::tunablesWithoutHugePageHeap("glibc.malloc.hugetlb=0"), "glibc.malloc.hugetlb=0");
}

}  // namespace
