// A full disk while the sealed or the opened file is written, made for real:
// the working folder on a small file system of its own, mounted in a private
// mount namespace for one run of this test program.
#include "services/decrypt_service.h"
#include "services/duzi_service.h"
#include "services/services_fixture.h"

#include <QProcess>
#include <QProcessEnvironment>

namespace tressel {
namespace full_disk_tests {
namespace {

using test::await;

// Set in the run inside the private mount namespace: the small file system.
const char* const kSmallDiskVariable = "TRESSEL_TEST_SMALL_DISK";
// Its size: room for one sealed copy of the input below, not for two.
constexpr int kSmallDiskKiB = 1024;
constexpr int kInputKiB = 300;
constexpr int kFillerKiB = 520;
// The exit code of the namespace's script when it cannot mount.
constexpr int kCannotMount = 77;

const QString kNoSpace = QStringLiteral("There is not enough space on the disk to write ");

// Everything a folder holds, hidden entries too, and in its sub-folders.
QStringList everythingBelow(const QString& folder) {
    QStringList found;
    const QDir root(folder);
    for (const QFileInfo& entry :
         root.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        found << entry.fileName();
        if (entry.isDir() && !entry.isSymLink()) {
            for (const QString& inner : everythingBelow(entry.filePath())) {
                found << entry.fileName() + "/" + inner;
            }
        }
    }
    return found;
}

class FullDisk : public test::ServicesAgainstServer {
protected:
    // Outside the namespace: runs this very test again inside one, over a
    // small file system; true when that run was made (its result checked).
    bool runInsideSmallDisk() {
        const QString smallDisk = qEnvironmentVariable(kSmallDiskVariable);
        if (!smallDisk.isEmpty()) {
            return false;
        }
        QTemporaryDir mountPoint;
        EXPECT_TRUE(mountPoint.isValid());
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        QProcess run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kSmallDiskVariable), mountPoint.path());
        run.setProcessEnvironment(environment);
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(QStringLiteral("unshare"),
                  {"--map-root-user", "--mount", "sh", "-c",
                   QStringLiteral("mount -t tmpfs -o size=%1k tmpfs \"$1\" || exit %2; exec \"$2\" --gtest_filter=\"$3\"")
                       .arg(kSmallDiskKiB)
                       .arg(kCannotMount),
                   "sh", mountPoint.path(), QCoreApplication::applicationFilePath(),
                   QStringLiteral("%1.%2").arg(info->test_suite_name(), info->name())});
        if (!run.waitForStarted() || !run.waitForFinished(180000)) {
            run.kill();
            ADD_FAILURE() << "the run inside a private mount namespace did not end";
            return true;
        }
        const QByteArray output = run.readAll();
        if (run.exitCode() == kCannotMount || output.startsWith("unshare:")) {
            skipped = "no private mount namespace here: " + output.left(300).toStdString();
            return true;
        }
        EXPECT_EQ(run.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
        return true;
    }

    std::string skipped;
};

TEST_F(FullDisk, TheSealedAndTheOpenedFileSayTheDiskIsFull) {
    if (runInsideSmallDisk()) {
        if (!skipped.empty()) {
            GTEST_SKIP() << skipped;
        }
        return;
    }
    const QString smallDisk = qEnvironmentVariable(kSmallDiskVariable);
    const QString smallWorking = smallDisk + "/Tressel";
    const QByteArray plain(kInputKiB * 1024, 'q');
    const QString filler = smallDisk + "/filler";
    const auto fill = [&](int kib) {
        QFile file(filler);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(QByteArray(kib * 1024, 'f')), kib * 1024);
    };

    // A file sealed on the ordinary disk, to be opened below.
    DuziService elsewhere(workingFolder, writeInput("report.txt", plain), alice.email);
    const QString sealed = await(elsewhere.duziFile("bob@example.com", {}, {}, "3600", std::nullopt, NoCover{}, "", {}));

    // From here the working folder is on the small disk.
    await(saveSharedPref(pref::kTresselDirectory, smallWorking));

    // A seal with too little room left for the sealed file.
    fill(kSmallDiskKiB - kInputKiB / 2);
    DuziService sealing(smallWorking, writeInput("big.txt", plain), alice.email);
    const std::string refusal =
        test::failureOf(sealing.duziFile("bob@example.com", {}, {}, "3600", std::nullopt, NoCover{}, "", {}));
    EXPECT_NE(refusal.find(kNoSpace.toStdString()), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("Free some space and try again."), std::string::npos) << refusal;
    EXPECT_TRUE(everythingBelow(smallWorking + "/baked").isEmpty()) << everythingBelow(smallWorking + "/baked").join(", ").toStdString();
    EXPECT_TRUE(everythingBelow(smallWorking + "/raw").isEmpty());

    // An open with room for the copy in "received", not for the opened file.
    fill(kFillerKiB);
    signInAs(bob);
    DecryptService opening(smallWorking, sealed, bob.email);
    EXPECT_TRUE(await(opening.decryptFile({})).isEmpty());
    EXPECT_TRUE(opening.formattedError().contains(kNoSpace)) << opening.formattedError().toStdString();
    EXPECT_TRUE(everythingBelow(smallWorking + "/opened").isEmpty()) << everythingBelow(smallWorking + "/opened").join(", ").toStdString();
}

}  // namespace
}  // namespace full_disk_tests
}  // namespace tressel
