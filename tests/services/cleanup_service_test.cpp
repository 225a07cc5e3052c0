// The sweep of opened copies with an injected clock and timer.
#include "services/cleanup_service.h"

#include "support/async.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <utime.h>

namespace tressel {
namespace {

// Runs the sweep of opened copies against a real temporary folder, with the clock, the timer and
// the folder lookup supplied by the test. The fixture writes aged files into "opened", and
// service() builds a CleanupService whose clock lambda reads the fixture's now, so moving now ages
// all the files at once. The timer factory hands out a ManualTimer that never fires by itself: it
// stores the callback, and a test runs it through lastTimer. Sweeps started by the timer are not
// awaited, so those tests poll until the file is gone.
class ManualTimer : public CleanupTimer {
public:
    // Counts constructions, so a test can tell a reused timer from a fresh one.
    explicit ManualTimer(int* created) { ++*created; }
    void start(std::chrono::milliseconds interval, std::function<void()> onTick) override {
        this->interval = interval;
        tick = std::move(onTick);
        active = true;
    }
    void cancel() override { active = false; }
    bool isActive() const override { return active; }
    std::chrono::milliseconds interval{0};
    std::function<void()> tick;
    bool active = false;
};

class Cleanup : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(QDir(dir.path()).mkpath("opened")); }

    // A read-only file last changed `age` seconds before `now`.
    QString copy(const QString& name, qint64 age, bool writable = false) {
        const QString path = dir.filePath("opened/" + name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("plaintext");
        file.close();
        const time_t when = time_t(now.addSecs(-age).toSecsSinceEpoch());
        const utimbuf times{when, when};
        // Set only after close(), because bytes flushed later would move the modification time to
        // the real clock.
        EXPECT_EQ(utime(path.toLocal8Bit().constData(), &times), 0);
        QFile::setPermissions(path, writable ? QFileDevice::ReadOwner | QFileDevice::WriteOwner : QFileDevice::ReadOwner);
        return path;
    }

    CleanupService service(std::optional<QString> folder) {
        // 120 seconds is the age limit and 60 seconds the sweep interval, which reaches the timer
        // as 60000 ms.
        return CleanupService([folder]() -> QCoro::Task<std::optional<QString>> { co_return folder; },
                              std::chrono::seconds(120), std::chrono::seconds(60), true, [this] { return now; },
                              [this] {
                                  auto timer = std::make_unique<ManualTimer>(&timersCreated);
                                  // The raw pointer is taken before ownership leaves with the
                                  // return value, so it is valid only while the service keeps that
                                  // timer.
                                  lastTimer = timer.get();
                                  return timer;
                              });
    }

    QTemporaryDir dir;
    QDateTime now = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
    int timersCreated = 0;
    ManualTimer* lastTimer = nullptr;
};

TEST_F(Cleanup, DeletesOldReadOnlyCopiesOnly) {
    // 121 and 119 lie one second either side of the 120 second limit.
    const QString old = copy("old.pdf", 121);
    const QString young = copy("young.pdf", 119);
    const QString kept = copy("kept.docx", 100000, true);
    ASSERT_TRUE(QDir(dir.path()).mkpath("opened/sub"));
    const QString nested = dir.filePath("opened/sub/inner.txt");
    QFile(nested).open(QIODevice::WriteOnly);
    const QString outside = dir.filePath("outside.txt");
    QFile(outside).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QFile::link(outside, dir.filePath("opened/link.txt")));

    CleanupService cleanup = service(dir.filePath("opened"));
    const CleanupSweep first = test::await(cleanup.cleanupOldFiles());
    EXPECT_EQ(first.deleted, 1);
    EXPECT_EQ(first.skipped, 1);
    EXPECT_FALSE(QFile::exists(old));
    EXPECT_TRUE(QFile::exists(young));
    EXPECT_TRUE(QFile::exists(kept));
    EXPECT_TRUE(QFile::exists(nested));
    // isSymLink() looks at the entry itself, whereas exists() would follow the link and report on
    // outside.txt.
    EXPECT_TRUE(QFileInfo(dir.filePath("opened/link.txt")).isSymLink());
    EXPECT_TRUE(QFile::exists(outside));

    // Two seconds later the younger copy is old enough.
    now = now.addSecs(2);
    // The young copy is now 119 + 2 = 121 seconds old.
    const CleanupSweep second = test::await(cleanup.cleanupOldFiles());
    EXPECT_EQ(second.deleted, 1);
    EXPECT_FALSE(QFile::exists(young));
    EXPECT_TRUE(QFile::exists(kept));
}

TEST_F(Cleanup, NoFolderEndsTheSweep) {
    copy("old.pdf", 500);
    for (const std::optional<QString>& folder :
         {std::optional<QString>(), std::optional<QString>(""), std::optional<QString>(dir.filePath("missing"))}) {
        CleanupService cleanup = service(folder);
        const CleanupSweep sweep = test::await(cleanup.cleanupOldFiles());
        EXPECT_EQ(sweep.deleted + sweep.skipped, 0);
    }
    // At 500 seconds this copy is well past the limit, so its survival shows that no other folder
    // was swept instead.
    EXPECT_TRUE(QFile::exists(dir.filePath("opened/old.pdf")));
}

TEST_F(Cleanup, OneTimerSweepingAtOnceAndOnEveryTick) {
    const QString first = copy("first.pdf", 500);
    CleanupService cleanup = service(dir.filePath("opened"));
    cleanup.startAutoCleanup();
    EXPECT_TRUE(test::spinUntil([&] { return !QFile::exists(first); }));
    // A start while already running must keep the existing timer, hence the count of 1 below.
    cleanup.startAutoCleanup();
    EXPECT_EQ(timersCreated, 1);
    ASSERT_NE(lastTimer, nullptr);
    EXPECT_EQ(lastTimer->interval, std::chrono::milliseconds(60000));

    const QString second = copy("second.pdf", 500);
    lastTimer->tick();
    EXPECT_TRUE(test::spinUntil([&] { return !QFile::exists(second); }));

    cleanup.stopAutoCleanup();
    EXPECT_FALSE(cleanup.isRunning());
    cleanup.startAutoCleanup();  // a start after a stop starts afresh
    EXPECT_EQ(timersCreated, 2);
}

}  // namespace
}  // namespace tressel
