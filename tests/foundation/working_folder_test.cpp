/*
 * Pins down how the program settles on its working folder, keeps it stored and prepares it on
 * disk. The first tests check pure path rules on strings; the later ones run against a sandbox
 * fixture, storing a folder, calling the code under test and then looking at both the stored value
 * and the disk. Dialog tests put a scripted port behind a real picker service, so what the user
 * picks, cancels or fails to get flows through the same selection code. The remaining tests cover
 * the support folder, emptying a scratch folder and showing a folder on the desktop.
 */
#include "foundation/working_folder.h"

#include "foundation/crash_reporter.h"
#include "foundation/file_picker.h"
#include "foundation_fixture.h"

#include <QFileInfo>

#include <functional>
#include <stdexcept>

using namespace tressel;
using tressel::test::await;

namespace {

class WorkingFolderTest : public tressel::test::FoundationSandbox {};

// A folder dialog that answers from a script and records what it was given.
class ScriptedFolderPort : public FilePickerPort {
public:
    // Set this before a dialog is asked for: calling an empty std::function throws
    // std::bad_function_call, which would look like a failing dialog.
    std::function<std::optional<QString>(const std::optional<QString>&)> answer;
    // One entry per directory dialog, with nullopt kept for a dialog given no start folder, so the
    // size also counts the attempts.
    QList<std::optional<QString>> initialFolders;

    QCoro::Task<std::optional<Picked>> pickSingle() override { co_return std::nullopt; }
    QCoro::Task<QList<Picked>> pickMultiple() override { co_return QList<Picked>(); }
    QCoro::Task<std::optional<QString>> pickDirectory(std::optional<QString> initialDirectory) override {
        // Recorded before the answer runs, so a dialog whose answer throws is still counted; the
        // retry tests depend on this order.
        initialFolders.append(initialDirectory);
        co_return answer(initialDirectory);
    }
};

// Four sub-folders belong to the working folder, while the two scratch folders lie under the
// support folder. A plain file with the right name does not count, because isDir is asked rather
// than exists.
bool allWorkingFoldersExist(const QString& workingFolder, const QString& support) {
    for (const char* sub : {"raw", "baked", "opened", "received"}) {
        if (!QFileInfo(workingFolder + "/" + sub).isDir()) {
            return false;
        }
    }
    return QFileInfo(support + "/working_split").isDir() && QFileInfo(support + "/working_zip").isDir();
}

}  // namespace

TEST(WorkingFolderPaths, TresselSubdirPathJoinsAndRefusesBlankBases) {
    EXPECT_EQ(tresselSubdirPath("/home/ann/Documents"), "/home/ann/Documents/Tressel");
    EXPECT_EQ(tresselSubdirPath("/home/ann//Documents/"), "/home/ann/Documents/Tressel");
    for (const char* blank : {"", "   ", "\t\n"}) {
        try {
            tresselSubdirPath(blank);
            // Reached when nothing was thrown. It is a non-fatal failure, so the remaining blank
            // bases are still tried.
            ADD_FAILURE() << "accepted a blank base";
        } catch (const std::invalid_argument& error) {
            EXPECT_TRUE(QString(error.what()).contains("must be a non-blank directory"));
            EXPECT_TRUE(QString(error.what()).contains("base"));
        }
    }
}

// Unlike tresselSubdirPath, a blank value is no error here: it comes back as an empty string.
TEST(WorkingFolderPaths, NormalizeStoredDirPathTrimsAndCleans) {
    const std::pair<const char*, const char*> cases[] = {
        {"  /home/ann//Documents/./Tressel/  ", "/home/ann/Documents/Tressel"},
        {"/home/ann/old/../Tressel", "/home/ann/Tressel"},
        {"/home/ann/Tressel", "/home/ann/Tressel"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& [stored, expected] : cases) {
        EXPECT_EQ(normalizeStoredDirPath(stored), expected) << stored;
    }
}

// A plain string prefix test would get this wrong: "/w/Tressel2/a.vovi" starts with "/w/Tressel"
// but lies in another folder. Dots are resolved first, so "/w/Tressel/../elsewhere/a.vovi" counts
// as "/w/elsewhere/a.vovi" and is outside. A folder is inside itself, and an empty folder contains
// nothing.
TEST(WorkingFolderPaths, InsideIsDecidedByWholePathComponents) {
    struct Case {
        const char* path;
        const char* folder;
        bool inside;
    };
    const Case cases[] = {
        {"/w/Tressel/received/a.vovi", "/w/Tressel", true},
        {"/w/Tressel", "/w/Tressel/", true},
        {"/w/Tressel2/a.vovi", "/w/Tressel", false},
        {"/w/TresselX", "/w/Tressel", false},
        {"/w/Tressel/../elsewhere/a.vovi", "/w/Tressel", false},
        {"/w//Tressel/./a.vovi", "/w/Tressel", true},
        {"/w/a.vovi", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isPathInside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
    }
}

TEST_F(WorkingFolderTest, CheckWithoutAStoredFolderIsFalseAndTouchesNothing) {
    EXPECT_FALSE(await(checkTresselDirectory()));
    EXPECT_FALSE(await(currentTresselDirectory()).has_value());
    // The scratch folders lie under support, so its absence shows that the check gave up before
    // making them.
    EXPECT_FALSE(QFileInfo::exists(path("support")));
}

TEST_F(WorkingFolderTest, CheckMakesTheWorkingFolderItsSubFoldersAndTheScratchFolders) {
    // Stored untidily on purpose, with outer spaces, a doubled slash and a trailing one; the
    // expectations below use the clean path, so the value has to be normalised when read.
    storeWorkingFolder(" " + path("docs") + "//Tressel/ ");
    EXPECT_TRUE(await(checkTresselDirectory()));
    EXPECT_TRUE(allWorkingFoldersExist(path("docs/Tressel"), path("support")));
    EXPECT_EQ(await(currentTresselDirectory()).value_or(""), path("docs/Tressel"));
    // A second check over existing folders is harmless.
    EXPECT_TRUE(await(checkTresselDirectory()));
}

TEST_F(WorkingFolderTest, CheckIsFalseWhenAFolderCannotBeMade) {
    // A file where the working folder should be.
    writeFile("blocked/Tressel");
    // The parent of this folder is a plain file, so the folder cannot be created.
    storeWorkingFolder(path("blocked/Tressel/inner"));
    EXPECT_FALSE(await(checkTresselDirectory()));

    // The working folder exists but "baked" cannot be made.
    writeFile("docs/Tressel/baked");
    storeWorkingFolder(path("docs/Tressel"));
    EXPECT_FALSE(await(checkTresselDirectory()));
}

TEST_F(WorkingFolderTest, CheckDirectoryCreatesParentsAndReportsFailure) {
    EXPECT_TRUE(checkDirectory(path("a/b/c")));
    EXPECT_TRUE(QFileInfo(path("a/b/c")).isDir());
    EXPECT_TRUE(checkDirectory(path("a"), "d/e"));
    EXPECT_TRUE(QFileInfo(path("a/d/e")).isDir());
    writeFile("file");
    EXPECT_FALSE(checkDirectory(path("file"), "sub"));
    // An empty path gives false rather than an exception.
    EXPECT_FALSE(checkDirectory(""));
}

TEST_F(WorkingFolderTest, ChoosingAFolderStoresItsTresselFolderAndPreparesIt) {
    QDir().mkpath(path("old/Tressel"));
    storeWorkingFolder(path("old//Tressel/."));
    QDir().mkpath(path("new"));
    ScriptedFolderPort port;
    port.answer = [&](const std::optional<QString>&) { return std::optional<QString>(path("new")); };
    // The port lives on the stack, so the deleter does nothing; a default one would call delete on
    // a local variable. The port is declared before the picker and therefore outlives it.
    auto shared = std::shared_ptr<ScriptedFolderPort>(&port, [](auto*) {});
    FilePickerService picker(shared);

    await(selectNewDirectory(&picker));

    ASSERT_EQ(port.initialFolders.size(), 1);
    EXPECT_EQ(port.initialFolders.first().value_or(""), path("old/Tressel"));
    EXPECT_EQ(storedWorkingFolder(), path("new/Tressel"));
    EXPECT_TRUE(allWorkingFoldersExist(path("new/Tressel"), path("support")));
}

TEST_F(WorkingFolderTest, ConfirmingTheCurrentFolderDoesNotNestAnotherTressel) {
    QDir().mkpath(path("docs/Tressel"));
    storeWorkingFolder(path("docs/Tressel"));
    ScriptedFolderPort port;
    // Plays a user who confirms the start folder. That folder already ends in Tressel, so it must
    // be stored as it is, without a second Tressel appended.
    port.answer = [](const std::optional<QString>& initial) { return initial; };
    FilePickerService picker(std::shared_ptr<ScriptedFolderPort>(&port, [](auto*) {}));

    await(selectNewDirectory(&picker));

    EXPECT_EQ(storedWorkingFolder(), path("docs/Tressel"));
    EXPECT_FALSE(QFileInfo::exists(path("docs/Tressel/Tressel")));
}

TEST_F(WorkingFolderTest, CancellingOrFailingDialogsChangeNothing) {
    storeWorkingFolder(path("missing/Tressel"));
    ScriptedFolderPort port;
    FilePickerService picker(std::shared_ptr<ScriptedFolderPort>(&port, [](auto*) {}));

    port.answer = [](const std::optional<QString>&) { return std::optional<QString>(); };
    await(selectNewDirectory(&picker));
    EXPECT_EQ(storedWorkingFolder(), path("missing/Tressel"));
    // A folder that no longer exists is not offered as the start.
    EXPECT_FALSE(port.initialFolders.at(0).has_value());

    // Cleared so that the count below covers the failing dialogs alone.
    port.initialFolders.clear();
    port.answer = [](const std::optional<QString>&) -> std::optional<QString> {
        throw std::runtime_error("dialog unavailable");
    };
    await(selectNewDirectory(&picker));  // never throws
    // The first attempt and one retry. The retry happens even though the missing folder meant the
    // first attempt had no start folder either.
    EXPECT_EQ(port.initialFolders.size(), 2);
    EXPECT_EQ(storedWorkingFolder(), path("missing/Tressel"));
}

TEST_F(WorkingFolderTest, AFailedDialogIsRetriedOnceWithoutAStartFolder) {
    QDir().mkpath(path("docs/Tressel"));
    storeWorkingFolder(path("docs/Tressel"));
    QDir().mkpath(path("other"));
    ScriptedFolderPort port;
    port.answer = [&](const std::optional<QString>& initial) -> std::optional<QString> {
        if (initial) {
            throw std::runtime_error("cannot start there");
        }
        return path("other");
    };
    FilePickerService picker(std::shared_ptr<ScriptedFolderPort>(&port, [](auto*) {}));

    await(selectNewDirectory(&picker));

    // Fatal on purpose, since the lines below index both entries.
    ASSERT_EQ(port.initialFolders.size(), 2);
    EXPECT_TRUE(port.initialFolders.at(0).has_value());
    EXPECT_FALSE(port.initialFolders.at(1).has_value());
    EXPECT_EQ(storedWorkingFolder(), path("other/Tressel"));
}

TEST_F(WorkingFolderTest, AppSupportDirectoryIsMadeOnDemand) {
    EXPECT_EQ(getAppSupportDirectory(), path("support/Tressel"));
    EXPECT_TRUE(QFileInfo(path("support/Tressel")).isDir());
}

TEST_F(WorkingFolderTest, CleaningEmptiesAFolderWithoutFollowingLinks) {
    writeFile("scratch/a.pdf");
    writeFile("scratch/.hidden");
    writeFile("scratch/sub/deep/b.txt");
    const QString outside = writeFile("outside/keep.txt");
    // Following this link while deleting would remove keep.txt, which stands outside the scratch
    // folder.
    ASSERT_TRUE(QFile::link(path("outside"), path("scratch/link-to-outside")));
    ASSERT_TRUE(QFile::link(path("outside/keep.txt"), path("scratch/sub/file-link")));
    // QFileInfo::exists is false for a link whose target is missing, so a cleaner relying on it
    // would leave this entry behind.
    ASSERT_TRUE(QFile::link(path("nowhere"), path("scratch/dangling")));

    EXPECT_EQ(cleanWorkingDirectory(path("scratch")), path("scratch"));

    // Hidden is needed to list .hidden, and System to list the dangling link; without them
    // leftovers could go unnoticed.
    EXPECT_TRUE(QDir(path("scratch")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden |
                                                 QDir::System).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(outside));

    EXPECT_EQ(cleanWorkingDirectory(path("fresh/scratch")), path("fresh/scratch"));
    EXPECT_TRUE(QFileInfo(path("fresh/scratch")).isDir());
    writeFile("plain");
    EXPECT_THROW(cleanWorkingDirectory(path("plain")), std::runtime_error);
}

TEST_F(WorkingFolderTest, OpenDirectoryHandsAnExistingFolderToTheDesktop) {
    QDir().mkpath(path("docs"));
    await(openDirectory(path("docs//")));
    ASSERT_EQ(launched.size(), 1);
    EXPECT_EQ(launched.first(), QUrl::fromLocalFile(path("docs")));

    try {
        await(openDirectory(path("missing")));
        ADD_FAILURE() << "opened a missing folder";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(QString(error.what()), "Directory does not exist: " + path("missing"));
    }
    launcherAnswer = false;
    try {
        await(openDirectory(path("docs")));
        ADD_FAILURE() << "a folder nothing showed counted as shown";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(QString(error.what()), "No application could show the folder " + path("docs"));
    }
    // Both launches are for docs, one shown and one refused; the missing folder was rejected
    // before the launcher was asked.
    EXPECT_EQ(launched.size(), 2);
}
