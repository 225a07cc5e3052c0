// The desktop launcher's answer comes from the launcher program's own exit:
// a launcher that finds no application is a refusal, whatever starting it
// said.
#include "foundation/desktop_launcher.h"
#include "foundation/file_helpers.h"
#include "foundation/huge_page_heap.h"
#include "support/async.h"
#include "support/launcher_stub.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tressel {
namespace {

using test::await;
using test::LauncherStub;

TEST(DesktopLauncher, TheLaunchersExitIsTheAnswer) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("report.pdf"));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("%PDF-1.4\n");
    out.close();
    const struct {
        int exitCode;
        QUrl url;
        bool taken;
        QString asked;
    } cases[] = {
        {0, QUrl::fromLocalFile(file), true, file},
        {3, QUrl::fromLocalFile(file), false, file},  // "no method available"
        {4, QUrl::fromLocalFile(file), false, file},  // the handler failed
        {0, QUrl(QStringLiteral("https://tressel.example/howto-duzi.html")), true,
         QStringLiteral("https://tressel.example/howto-duzi.html")},
        {3, QUrl(QStringLiteral("https://tressel.example/howto-duzi.html")), false,
         QStringLiteral("https://tressel.example/howto-duzi.html")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exitCode);
        LauncherStub launcher(dir.path(), c.exitCode);
        QFile::remove(dir.filePath(QStringLiteral("xdg-open-stub-%1.log").arg(c.exitCode)));
        EXPECT_EQ(await(DesktopLauncher::launch(c.url)), c.taken);
        EXPECT_EQ(launcher.asked(), QStringList{c.asked});
    }

    // A file handed to its viewer tells the same.
    {
        LauncherStub launcher(dir.path(), 3);
        EXPECT_FALSE(await(openFile(file)));
    }
    {
        LauncherStub launcher(dir.path(), 0);
        EXPECT_TRUE(await(openFile(file)));
    }

    // A launcher that cannot be started takes nothing (and is not waited for
    // as long as a real desktop's).
    DesktopLauncher::install({});
    DesktopLauncher::useProgram(dir.filePath(QStringLiteral("no-such-launcher")), std::chrono::seconds(3),
                                std::chrono::milliseconds(200));
    EXPECT_FALSE(await(DesktopLauncher::launch(QUrl::fromLocalFile(file))));
    DesktopLauncher::useProgram(QString());
}

// A launcher still running when the settle time ends is running the
// application in its place (as "xdg-open" does without a desktop
// environment): the address counts as taken.
TEST(DesktopLauncher, ALauncherStillRunningHasTakenTheAddress) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString release = dir.filePath(QStringLiteral("release"));
    const QString script = dir.filePath(QStringLiteral("viewer-in-front"));
    QFile out(script);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    // Runs until the test lets it go, as a viewer runs until it is closed.
    out.write("#!/bin/sh\nwhile [ ! -e '" + QFile::encodeName(release) + "' ]; do sleep 0.05; done\nexit 0\n");
    out.close();
    out.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    DesktopLauncher::install({});
    DesktopLauncher::useProgram(script, std::chrono::milliseconds(100));
    EXPECT_TRUE(await(DesktopLauncher::launch(QUrl(QStringLiteral("https://tressel.example/faq.html")))));
    DesktopLauncher::useProgram(QString());
    QFile let(release);
    EXPECT_TRUE(let.open(QIODevice::WriteOnly));
}

// The user's viewer runs in the environment the user started Tressel with,
// not with the heap setting the launcher gave Tressel's own process: a child
// of the test below starts again as the launcher starts the desktop program
// (ChildStartsAsTheLauncherDoes), then, as the desktop program's main does,
// takes its heap and hands a file to a launcher program that writes down the
// GLIBC_TUNABLES it sees (ChildHandsAFileToTheViewer).
constexpr char kChildFolder[] = "TRESSEL_TEST_LAUNCHER_CHILD";

TEST(DesktopLauncher, ChildStartsAsTheLauncherDoes) {
    if (qEnvironmentVariableIsEmpty(kChildFolder)) {
        return;
    }
    QByteArray self = QFile::encodeName(QCoreApplication::applicationFilePath());
    QByteArray filter("--gtest_filter=DesktopLauncher.ChildHandsAFileToTheViewer");
    std::vector<char*> argv{self.data(), filter.data(), nullptr};
    executeWithHugePageHeap(self.constData(), argv.data());
    FAIL() << "the test could not start itself again";
}

TEST(DesktopLauncher, ChildHandsAFileToTheViewer) {
    if (qEnvironmentVariableIsEmpty(kChildFolder)) {
        return;
    }
    const char* started = std::getenv("GLIBC_TUNABLES");
    std::printf("STARTED=[%s]\n", started ? started : "(unset)");
    std::fflush(stdout);
    useHugePageHeapIfStartedWithIt();
    const QString folder = qEnvironmentVariable(kChildFolder);
    const QString seen = folder + QStringLiteral("/seen");
    const QString viewer = folder + QStringLiteral("/viewer");
    QFile script(viewer);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nif [ -n \"${GLIBC_TUNABLES+x}\" ]; then v=\"[$GLIBC_TUNABLES]\"; else v='(unset)'; fi\n"
                 "printf '%s' \"$v\" > '" + QFile::encodeName(seen) + "'\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    DesktopLauncher::install({});
    DesktopLauncher::useProgram(viewer);
    EXPECT_TRUE(await(DesktopLauncher::launch(QUrl::fromLocalFile(folder + QStringLiteral("/report.pdf")))));
    DesktopLauncher::useProgram(QString());
}

TEST(DesktopLauncher, TheViewerGetsTheEnvironmentTresselWasStartedWith) {
    const struct {
        const char* user;  // null: unset
        const char* seen;
    } cases[] = {
        {nullptr, "(unset)"},
        {"glibc.malloc.tcache_count=7", "[glibc.malloc.tcache_count=7]"},
        {"", "[]"},
        {"glibc.malloc.hugetlb=0", "[glibc.malloc.hugetlb=0]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user ? c.user : "(unset)");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kChildFolder), dir.path());
        environment.remove(QStringLiteral("GLIBC_TUNABLES"));
        environment.remove(QStringLiteral("TRESSEL_GLIBC_TUNABLES_BEFORE"));
        if (c.user) {
            environment.insert(QStringLiteral("GLIBC_TUNABLES"), QString::fromLatin1(c.user));
        }
        QProcess child;
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=DesktopLauncher.ChildStartsAsTheLauncherDoes")});
        ASSERT_TRUE(child.waitForFinished(60000));
        const QByteArray output = child.readAllStandardOutput();
        EXPECT_EQ(child.exitCode(), 0) << output.constData();
        // The child itself ran with the heap setting (unless the user's own said otherwise) ...
        if (!c.user || !QByteArray(c.user).contains("hugetlb")) {
            EXPECT_TRUE(output.contains("glibc.malloc.hugetlb=1]")) << output.constData();
        }
        // ... and the viewer it started saw what the user had.
        QFile seen(dir.filePath(QStringLiteral("seen")));
        ASSERT_TRUE(seen.open(QIODevice::ReadOnly)) << output.constData();
        EXPECT_EQ(seen.readAll(), QByteArray(c.seen));
    }
}

}  // namespace
}  // namespace tressel
