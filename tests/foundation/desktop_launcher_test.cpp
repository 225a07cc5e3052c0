// The desktop launcher's answer comes from the launcher program's own exit:
// a launcher that finds no application is a refusal, whatever starting it
// said.
#include "foundation/desktop_launcher.h"
#include "foundation/file_helpers.h"
#include "support/async.h"
#include "support/launcher_stub.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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

    // A launcher that cannot be started takes nothing.
    DesktopLauncher::install({});
    DesktopLauncher::useProgram(dir.filePath(QStringLiteral("no-such-launcher")));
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

}  // namespace
}  // namespace tressel
