/*
 * Drives SaveFile through real folders and checks what stands on disk after a commit, a drop
 * without one, a failed move, a full disk, a size limit and a kill. Most of it runs for both
 * kinds, with and without a named file beside the target. Failures that need a process of their
 * own run this same program again with a filter on SaveFileChild; the folder and kind reach that
 * child through two environment variables, and its findings come back as exit code and printed
 * text. The last test calls the leftover sweep directly, with a clock moved forward instead of
 * waiting.
 */
#include "foundation/file_helpers.h"
#include "foundation/save_file.h"

#include "support/temp_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tressel::save_file_tests {
namespace {

using test::readTestFile;
using test::writeTestFile;

// The folder a child run writes in; unset in an ordinary run.
const char* const kChildFolder = "TRESSEL_SAVE_FILE_CHILD_FOLDER";
// "named" when the child writes without an unnamed file.
const char* const kChildKind = "TRESSEL_SAVE_FILE_CHILD_KIND";
// Exit code of the shell when its mount fails. It has to differ from the 0 and 1 that a gtest
// program ends with, so the parent can tell "cannot test here" from a failed child.
constexpr int kCannotMount = 77;
// The room a child gets, both as tmpfs size and as file size limit. The child tries to write four
// times this, so changing it keeps the two in step.
constexpr qint64 kRoomKiB = 64;

// Hidden is needed because files set aside have names that start with a dot; without it a leftover
// would go unseen and the "nothing else" checks would pass for nothing. The list comes sorted by
// name, so it can be compared whole.
QStringList everything(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Asks for the kind through the one option that decides it. The first test then checks that the
// file reports the same kind, so a temporary folder whose file system has no unnamed files fails
// there.
SaveFileOptions optionsFor(SaveFile::Kind kind) {
    SaveFileOptions options;
    options.allowUnnamed = kind == SaveFile::Kind::Unnamed;
    return options;
}

const SaveFile::Kind kKinds[] = {SaveFile::Kind::Unnamed, SaveFile::Kind::Named};

// A process id no process holds: a child that has ended and was reaped.
QString goneProcessId() {
    // The id has to be read while the process is still known to QProcess, which reports 0 after
    // the end. Waiting for the finish then reaps it, so that the id no longer belongs even to a
    // zombie.
    QProcess gone;
    gone.start("true", {});
    EXPECT_TRUE(gone.waitForStarted());
    const QString id = QString::number(gone.processId());
    EXPECT_TRUE(gone.waitForFinished());
    return id;
}

// The name of a system (boot, machine, container) that is not this one.
QString otherSystem() {
    // Both candidates have the same shape, twelve hexadecimal digits, so one of them differs from
    // this system's name whatever that is.
    const QString other = leftoverSystem() == QLatin1String("0123456789ab") ? "ba9876543210" : "0123456789ab";
    EXPECT_NE(other, leftoverSystem());
    return other;
}

TEST(SaveFile, ReplacesAnEarlierFileOnlyWhenCommitted) {
    for (const SaveFile::Kind kind : kKinds) {
        QTemporaryDir dir;
        const QString target = writeTestFile(dir, "report.pdf", "the earlier report");
        {
            // The inner block matters: the destructor has run before the folder is listed, so
            // anything it should have cleared away would show.
            SaveFile file(target, optionsFor(kind));
            EXPECT_EQ(file.kind(), kind);
            file.write("the new ");
            file.write("report");
            // Until the commit the earlier file is what stands there.
            EXPECT_EQ(readTestFile(target), "the earlier report");
            file.commit();
        }
        EXPECT_EQ(readTestFile(target), "the new report");
        EXPECT_EQ(everything(dir.path()), QStringList({"report.pdf"}));
        // The mask leaves only the execute bits, and an empty set means that none is on: a saved
        // document must not come out executable.
        EXPECT_EQ(QFileInfo(target).permissions() & (QFile::ExeUser | QFile::ExeGroup | QFile::ExeOther),
                  QFile::Permissions());

        // Dropped without a commit: the file stays, nothing else appears.
        {
            // Second half of the contract: here the destructor runs with bytes written and no
            // commit, and has to discard them.
            SaveFile file(target, optionsFor(kind));
            file.write("never placed");
        }
        EXPECT_EQ(readTestFile(target), "the new report");
        EXPECT_EQ(everything(dir.path()), QStringList({"report.pdf"}));
    }
}

TEST(SaveFile, AWriterByPathMayReplaceTheFileAside) {
    QTemporaryDir dir;
    const QString target = writeTestFile(dir, "deck.pptx", "earlier");
    SaveFile file(target);
    // The name carries the output's own file name, which is how a later writer finds leftovers of
    // that output. It lies in the same folder because a rename can replace a file in one step only
    // within one file system.
    const QString aside = file.path();
    EXPECT_TRUE(QFileInfo(aside).fileName().startsWith(".deck.pptx.writing-")) << aside.toStdString();
    EXPECT_EQ(QFileInfo(aside).absolutePath(), QFileInfo(target).absolutePath());
    // As a zip library does: its own file renamed over the path it was given.
    writeTestFile(dir, "library-temp", "written by the library");
    // After this rename the path leads to the library's file, while a descriptor opened earlier
    // would still lead to the old one. The commit must therefore place what stands at the path, or
    // the library's bytes would be lost.
    ASSERT_EQ(::rename(QFile::encodeName(dir.filePath("library-temp")).constData(), QFile::encodeName(aside).constData()), 0);
    file.commit();
    EXPECT_EQ(readTestFile(target), "written by the library");
    EXPECT_EQ(everything(dir.path()), QStringList({"deck.pptx"}));
}

TEST(SaveFile, AFailedMoveLeavesTheOutputAndNothingElse) {
    // A folder stands at the output: the move fails, the folder stays.
    for (const SaveFile::Kind kind : kKinds) {
        QTemporaryDir dir;
        // The inner folder makes "out" non-empty, so the last check can show that its contents
        // survived as well as its name.
        ASSERT_TRUE(QDir(dir.path()).mkpath("out/inner"));
        SaveFile file(dir.filePath("out"), optionsFor(kind));
        file.write("bytes");
        // ADD_FAILURE records the failure and lets the loop go on to the other kind; the caught
        // error must still carry a system error number, not 0.
        try {
            file.commit();
            ADD_FAILURE() << "a commit over a folder went through";
        } catch (const FileWriteFailure& failure) {
            EXPECT_NE(failure.error(), 0);
        }
        EXPECT_EQ(everything(dir.path()), QStringList({"out"}));
        EXPECT_EQ(everything(dir.filePath("out")), QStringList({"inner"}));
    }
}

// Starts this program's child test `test`, writing in `folder` with `kind`.
QProcess* startChild(QProcess& child, const QString& folder, const QString& kind, const QString& test) {
    // Starts from the full environment, as the child needs the usual paths and library settings,
    // and adds the two variables to it. Both output channels are merged so that a failing parent
    // can print one text with everything the child said.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildFolder), folder);
    environment.insert(QString::fromLatin1(kChildKind), kind);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Returns without waiting. The caller owns the process object, sets any modifier before this
    // call, and waits for the end or for output itself.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=SaveFileChild.") + test});
    return &child;
}

// In the child: writes past the room there is over an earlier file; prints
// the error number the failure kept.
TEST(SaveFileChild, WritesPastTheRoomThereIs) {
    const QString folder = qEnvironmentVariable(kChildFolder);
    // In an ordinary run of the whole program the variable is unset and the test skips itself, so
    // it writes nowhere.
    if (folder.isEmpty()) {
        GTEST_SKIP() << "runs as a child of the tests below";
    }
    const bool named = qEnvironmentVariable(kChildKind) == QLatin1String("named");
    const QString target = folder + "/sheet.xlsx";
    ASSERT_TRUE(test::replaceTestFile(target, "the earlier sheet"));
    try {
        SaveFile file(target, optionsFor(named ? SaveFile::Kind::Named : SaveFile::Kind::Unnamed));
        const QByteArray block(16 * 1024, 'x');
        // Makes 4 * 64 / 16 = 16 blocks of 16 KiB, 256 KiB in total against 64 KiB of room, so the
        // failure comes well before the loop could end normally.
        for (qint64 i = 0; i < 4 * kRoomKiB / 16; ++i) {
            file.write(block);
        }
        file.commit();
        ADD_FAILURE() << "the write went through";
    } catch (const FileWriteFailure& failure) {
        // The parents search the output for these exact words, so the format here and their
        // expected strings have to change together.
        std::printf("ERRNO=%d OUT_OF_SPACE=%d\n", failure.error(), failure.outOfSpace() ? 1 : 0);
        std::printf("TEXT=%s\n", failure.what());
    }
    // Checked in the child because the tmpfs of the full disk test exists only in the child's
    // mount namespace; the parent would find an empty folder.
    EXPECT_EQ(readTestFile(target), "the earlier sheet");
    EXPECT_EQ(everything(folder), QStringList({"sheet.xlsx"}));
}

TEST(SaveFile, AFullDiskKeepsItsErrorNumberAndTheEarlierFile) {
    for (const QString& kind : {QStringLiteral("unnamed"), QStringLiteral("named")}) {
        QTemporaryDir mountPoint;
        QProcess child;
        // Sets the child up by hand because startChild runs the program directly, while here it
        // has to run under unshare. Mapped to root in its own namespace, the shell may mount. The
        // word "sh" fills $0, so folder, program and filter arrive as $1 to $3 and need no
        // quoting. The exec lets the test program's exit code become the one read below.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kChildFolder), mountPoint.path());
        environment.insert(QString::fromLatin1(kChildKind), kind);
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        // A small file system of its own, in a private mount namespace.
        child.start(QStringLiteral("unshare"),
                    {"--map-root-user", "--mount", "sh", "-c",
                     QStringLiteral("mount -t tmpfs -o size=%1k tmpfs \"$1\" || exit %2; exec \"$2\" --gtest_filter=\"$3\"")
                         .arg(kRoomKiB)
                         .arg(kCannotMount),
                     "sh", mountPoint.path(), QCoreApplication::applicationFilePath(),
                     "SaveFileChild.WritesPastTheRoomThereIs"});
        ASSERT_TRUE(child.waitForFinished(120000));
        const QByteArray output = child.readAll();
        // Either the mount was refused (77) or unshare itself complained, which shows here because
        // the channels are merged. Neither says anything about SaveFile, so the test is skipped
        // with the reason.
        if (child.exitCode() == kCannotMount || output.startsWith("unshare:")) {
            GTEST_SKIP() << "no private mount namespace here: " << output.left(300).toStdString();
        }
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        // An exit code of 0 is not enough: a child that skipped its test ends with 0 too. The
        // count proves that the test ran and passed.
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
        EXPECT_TRUE(output.contains(QByteArray("ERRNO=") + QByteArray::number(ENOSPC) + " OUT_OF_SPACE=1"))
            << kind.toStdString() << "\n" << output.toStdString();
        // The text for the user names the file without its folder.
        EXPECT_TRUE(output.contains("There is not enough space on the disk to write sheet.xlsx")) << output.toStdString();
    }
}

TEST(SaveFile, AFileSizeLimitKeepsItsErrorNumberAndTheEarlierFile) {
    for (const QString& kind : {QStringLiteral("unnamed"), QStringLiteral("named")}) {
        QTemporaryDir dir;
        QProcess child;
        // Runs in the child after the fork and before the program is loaded; the limit and the
        // ignored signal both outlast the exec. The limit is 64 * 1024 = 65536 bytes a file.
        child.setChildProcessModifier([] {
            const rlimit limit{kRoomKiB * 1024, kRoomKiB * 1024};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            // By default this signal ends the process at the limit. Ignored, it lets the write
            // fail with EFBIG, which is the error the child has to report.
            std::signal(SIGXFSZ, SIG_IGN);
        });
        startChild(child, dir.path(), kind, "WritesPastTheRoomThereIs");
        ASSERT_TRUE(child.waitForFinished(120000));
        const QByteArray output = child.readAll();
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
        // A size limit is not a full disk: the number is kept, but the out of space flag stays 0.
        EXPECT_TRUE(output.contains(QByteArray("ERRNO=") + QByteArray::number(EFBIG) + " OUT_OF_SPACE=0"))
            << kind.toStdString() << "\n" << output.toStdString();
    }
}

// In the child: writes over an earlier file and waits to be killed.
TEST(SaveFileChild, WritesUntilKilled) {
    const QString folder = qEnvironmentVariable(kChildFolder);
    if (folder.isEmpty()) {
        GTEST_SKIP() << "runs as a child of the tests below";
    }
    const bool named = qEnvironmentVariable(kChildKind) == QLatin1String("named");
    SaveFile file(folder + "/notes.txt", optionsFor(named ? SaveFile::Kind::Named : SaveFile::Kind::Unnamed));
    // Written before the word is printed, so a parent that has read "WRITING" knows the file set
    // aside is already in use.
    file.write(QByteArray(64 * 1024, 'n'));
    std::printf("WRITING\n");
    // Standard output is a pipe here and is buffered in full; without the flush the word would
    // stay in the child and the parent would wait in vain.
    std::fflush(stdout);
    std::getchar();  // the parent never answers: it kills this process
    file.commit();
}

TEST(SaveFile, AKilledWriterLeavesNothingVisibleAndTheNextWriterSweepsItsFile) {
    for (const SaveFile::Kind kind : kKinds) {
        const bool named = kind == SaveFile::Kind::Named;
        QTemporaryDir dir;
        const QString target = writeTestFile(dir, "notes.txt", "earlier notes");
        const QString dead = goneProcessId();
        // Another output's, its process gone: of this system, and of another.
        const QString otherOutput = ".other.txt.writing-" + leftoverSystem() + "-" + dead + "-abcdef";
        const QString otherSystems = ".other.txt.writing-" + otherSystem() + "-" + dead + "-abcdef";
        writeTestFile(dir, otherOutput, "another output's");
        writeTestFile(dir, otherSystems, "another system's");
        // Which of the two hidden names sorts first depends on this system's name, so the order is
        // left to sort().
        QStringList untouched{otherOutput, otherSystems, "notes.txt"};
        untouched.sort();
        QProcess child;
        startChild(child, dir.path(), named ? "named" : "unnamed", "WritesUntilKilled");
        ASSERT_TRUE(child.waitForStarted());
        QByteArray said;
        // The word may arrive in pieces and after gtest's own lines, so the output is gathered. A
        // child that ends early also ends the loop, and the assertion then shows what it said.
        while (!said.contains("WRITING") && child.state() == QProcess::Running) {
            child.waitForReadyRead(60000);
            said += child.readAll();
        }
        ASSERT_TRUE(said.contains("WRITING")) << said.toStdString();
        // SIGKILL cannot be caught, so no destructor runs in the child. The wait that follows
        // reaps it; until then its id would still count as taken and the next writer could leave
        // its file alone.
        child.kill();
        ASSERT_TRUE(child.waitForFinished(60000));
        QStringList after = everything(dir.path());
        EXPECT_EQ(readTestFile(target), "earlier notes");
        if (named) {
            // The kill left the hidden file of the dead process, and only it.
            ASSERT_EQ(after.size(), 4) << after.join(' ').toStdString();
            EXPECT_EQ(after.filter(QRegularExpression("^\\.notes\\.txt\\.writing-" + leftoverSystem() +
                                                      "-[0-9]+-[A-Za-z0-9]{6}$"))
                          .size(),
                      1)
                << after.join(' ').toStdString();
        } else {
            // An unnamed file has no entry in the folder and vanishes with the last descriptor on
            // it, so the kill leaves no trace.
            EXPECT_EQ(after, untouched);
        }
        // The next writer of the same output removes it; another output's is not its to judge.
        SaveFile next(target, optionsFor(SaveFile::Kind::Named));
        // The next writer is of the named kind in both rounds, so its own file set aside must be
        // gone after the commit too.
        next.write("new notes");
        next.commit();
        EXPECT_EQ(readTestFile(target), "new notes");
        // The file of other.txt stays although its process is gone on this very system: a writer
        // sweeps only for its own output.
        EXPECT_EQ(everything(dir.path()), untouched);
    }
}

TEST(SaveFile, LeftoversGoWhenTheirProcessIsGoneOrTheyAreOld) {
    QTemporaryDir outside;
    const QString kept = writeTestFile(outside, "kept.txt", "not ours");
    // Entries get their real time of making, and age is imitated by handing the sweep a later
    // clock.
    const auto now = std::chrono::system_clock::now();
    const QString own = QString::number(::getpid());
    const QString dead = goneProcessId();
    const QString ours = leftoverSystem() + "-";
    const QString others = otherSystem() + "-";
    // The longest run of the PDF helper, rounded up (a 200 MiB input: under 12 hours).
    const std::chrono::hours longestRun(12);
    // Past the age after which any run is over (`now` is taken before the entries are made).
    const std::chrono::hours pastAnyRun = kForeignLeftoverAge + std::chrono::hours(1);

    struct Case {
        const char* name;
        bool folder;
        std::chrono::hours age;  // how far `now` is moved on
        bool removed;
    };
    const QString prefix = ".sealing-";
    // Three rules meet here. A dead id of this system, or one with no system in its name, goes at
    // once. A live id without a system goes by age: kept at 0 hours, removed at 2. A live id with
    // this system's name stays at 12 hours and goes past kForeignLeftoverAge, and for another
    // system's name that age alone counts, whether the id runs here or not.
    const std::vector<std::pair<QString, Case>> cases = {
        {prefix + dead + "-aaaaaa", {"a dead process's folder", true, std::chrono::hours(0), true}},
        {prefix + own + "-bbbbbb", {"a live process's folder", true, std::chrono::hours(0), false}},
        {prefix + own + "-cccccc", {"a live process's folder an hour old", true, std::chrono::hours(2), true}},
        {prefix + dead + "-dddddd", {"a file where folders are looked for", false, std::chrono::hours(0), false}},
        {"sealing-" + dead + "-eeeeee", {"a name that is not hidden", true, std::chrono::hours(0), false}},
        {prefix + "x" + dead + "-ffffff", {"a name not of the pattern", true, std::chrono::hours(0), false}},
        // Names that carry their system: a process id is judged only by the system it belongs to.
        {prefix + ours + dead + "-hhhhhh", {"this system's, its process gone", true, std::chrono::hours(0), true}},
        {prefix + ours + own + "-iiiiii", {"this system's, its process running", true, std::chrono::hours(0), false}},
        {prefix + ours + own + "-jjjjjj", {"this system's, running as long as a helper may", true, longestRun, false}},
        {prefix + ours + own + "-kkkkkk",
         {"this system's, older than any run (its id taken since)", true, pastAnyRun, true}},
        {prefix + others + dead + "-llllll", {"another system's, an id not running here", true, std::chrono::hours(0), false}},
        {prefix + others + dead + "-mmmmmm", {"another system's, as old as a helper may run", true, longestRun, false}},
        {prefix + others + own + "-nnnnnn", {"another system's, older than any run", true, pastAnyRun, true}},
        {prefix + others + dead + "-oooooo", {"another system's file where folders are looked for", false,
                                              pastAnyRun, false}},
    };
    // A fresh folder for each case keeps the count returned at 0 or 1 and stops one case from
    // hiding another.
    for (const auto& [name, c] : cases) {
        QTemporaryDir folder;
        if (c.folder) {
            ASSERT_TRUE(QDir(folder.path()).mkpath(name + "/inner"));
            writeTestFile(folder, name + "/inner/sealed.vovi", "partial");
            // A link inside goes as a link; what it names stays.
            ASSERT_TRUE(QFile::link(kept, folder.filePath(name + "/link")));
        } else {
            writeTestFile(folder, name, "a file");
        }
        writeTestFile(folder, "report.vovi", "a finished seal");
        // The true asks for folders, so a plain file with a matching name stays, however old it
        // is.
        const int removed = removeAbandonedEntries(folder.path(), leftoverPattern(".sealing-"), true, now + c.age);
        EXPECT_EQ(removed, c.removed ? 1 : 0) << c.name;
        QStringList expected = c.removed ? QStringList({"report.vovi"}) : QStringList({name, "report.vovi"});
        expected.sort();
        QStringList found = everything(folder.path());
        found.sort();
        EXPECT_EQ(found, expected) << c.name;
        EXPECT_EQ(readTestFile(kept), "not ours") << c.name;
    }

    // A link named like a leftover is never followed, nor removed.
    QTemporaryDir links;
    // By name, dead process and age this entry would qualify, so being a link is the one thing
    // that keeps it.
    ASSERT_TRUE(QFile::link(outside.path(), links.filePath(prefix + dead + "-gggggg")));
    EXPECT_EQ(removeAbandonedEntries(links.path(), leftoverPattern(".sealing-"), true, now + pastAnyRun), 0);
    EXPECT_EQ(readTestFile(kept), "not ours");
    EXPECT_EQ(everything(links.path()).size(), 1);
}

}  // namespace
}  // namespace tressel::save_file_tests
