/*
 * Exercises the free functions that name, move, copy, read, write and open files, on real files
 * below a temporary folder that each fixture test gets anew. moveToDirectory takes its destination
 * from a stored preference, so its tests call storeWorkingFolder first, while
 * ensureVoviFileInSharedDirectory is handed the folder as an argument. Task results are unwrapped
 * with await, and openFile ends in the fixture's recording launcher, so launched shows what
 * reached the desktop. Tests that point a reader at a named pipe hold a NamedPipeRelease and then
 * ask whether it was needed, which turns a waiting read into a failed check. The FileTypes tests
 * work on names alone and need no fixture.
 */
#include "foundation/file_helpers.h"

#include "foundation_fixture.h"
#include "support/named_pipes.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>
#include <unistd.h>

using namespace tressel;
using tressel::test::await;

namespace {

class FileHelpersTest : public tressel::test::FoundationSandbox {
protected:
    // The mask drops the file type bits, so a regular file's 0100644 compares as plain 0644. A
    // failed stat records a failure but lets the test run on, and the zeroed struct then makes the
    // answer 0. Links are followed.
    mode_t mode(const QString& file) const {
        struct stat status {};
        EXPECT_EQ(::stat(QFile::encodeName(file).constData(), &status), 0) << file.toStdString();
        return status.st_mode & 07777;
    }
    // chmod ignores the umask, so the file gets exactly these bits. The ASSERT leaves only this
    // helper when it fails; the calling test carries on.
    void setMode(const QString& file, mode_t mode) const {
        ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), mode), 0);
    }
};

}  // namespace

TEST_F(FileHelpersTest, AvailableFilePathAddsACounterBeforeTheExtension) {
    struct Case {
        // Names created in the row's folder before the call; expected is a bare name that is
        // joined to the same folder afterwards.
        QStringList taken;
        const char* name;
        const char* expected;
    };
    // The counter goes before the last extension (a.tar.gz gives "a.tar (1).gz"), but .vovi.pdf
    // counts as one extension in either case of letters. The lowest free number wins: with x.pdf
    // and "x (2).pdf" taken the answer is "x (1).pdf". The leading dot of .env starts no
    // extension, whereas a bare .vovi.pdf is all extension, so its counter follows an empty stem.
    // Folders in the name are dropped, whether absolute or climbing.
    const Case cases[] = {
        {{}, "report.pdf", "report.pdf"},
        {{"report.vovi.pdf"}, "report.vovi.pdf", "report (1).vovi.pdf"},
        {{"Report.VOVI.PDF"}, "Report.VOVI.PDF", "Report (1).VOVI.PDF"},
        {{"a.tar.gz"}, "a.tar.gz", "a.tar (1).gz"},
        {{"README"}, "README", "README (1)"},
        {{".env"}, ".env", ".env (1)"},
        {{"x.pdf", "x (1).pdf"}, "x.pdf", "x (2).pdf"},
        {{"x.pdf", "x (2).pdf"}, "x.pdf", "x (1).pdf"},
        {{"a.vovi"}, "/somewhere/else/a.vovi", "a (1).vovi"},
        {{".vovi.pdf"}, ".vovi.pdf", " (1).vovi.pdf"},
        {{}, "../../escape.txt", "escape.txt"},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each row has a folder of its own, or files left by earlier rows would count as taken.
        const QString folder = path(QString("case%1").arg(index++));
        QDir().mkpath(folder);
        for (const QString& name : c.taken) {
            // writeFile wants a path relative to the sandbox, so the absolute folder is cut back
            // to its last part, such as "case1".
            writeFile(QFileInfo(folder).fileName() + "/" + name);
        }
        EXPECT_EQ(availableFilePath(folder, c.name), folder + "/" + c.expected) << c.name;
    }
}

TEST_F(FileHelpersTest, AvailableFilePathRefusesNamesThatAreNoFile) {
    QDir().mkpath(path("out"));
    // The last part of each of these is empty, "." or "..", which leaves no file name to build on:
    // "a/.." is refused for its ending, although it starts with an ordinary name.
    for (const char* name : {"", ".", "..", "a/..", "/"}) {
        EXPECT_THROW(availableFilePath(path("out"), name), std::invalid_argument) << name;
    }
}

TEST_F(FileHelpersTest, OnlyFilesAndLinksMakeANameTaken) {
    QDir().mkpath(path("out/x.pdf"));  // a folder
    EXPECT_EQ(availableFilePath(path("out"), "x.pdf"), path("out/x.pdf"));
    // QFileInfo::exists follows links and answers false for a dangling one, so the name counts as
    // taken only if the link itself is looked for.
    ASSERT_TRUE(QFile::link(path("nowhere"), path("out/y.pdf")));  // a dangling link
    EXPECT_EQ(availableFilePath(path("out"), "y.pdf"), path("out/y (1).pdf"));
}

TEST_F(FileHelpersTest, MoveToDirectoryMovesIntoOpenedReadOnly) {
    // Must come before the move, which finds its destination through this preference.
    storeWorkingFolder(path("w/Tressel"));
    const QString source = writeFile("tmp/report.pdf", "opened text");
    // Sets write and execute bits on purpose, so that the check of the moved file's mode has
    // something to find if they are not cleared.
    setMode(source, 0755);
    // Occupies the plain name, so the moved file has to take the counter and the older copy is not
    // replaced.
    writeFile("w/Tressel/opened/report.pdf", "older copy");

    const QString moved = await(moveToDirectory(source));

    EXPECT_EQ(moved, path("w/Tressel/opened/report (1).pdf"));
    EXPECT_FALSE(QFileInfo::exists(source));
    EXPECT_EQ(readFile(moved), "opened text");
    // 0333 covers write and execute for owner, group and others. The source's 0755 would leave
    // 0311 here.
    EXPECT_EQ(mode(moved) & 0333, 0u) << "no write or execute bit may remain";
    EXPECT_FALSE(isFileWritable(moved));
    EXPECT_TRUE(QFileInfo(path("support/Tressel")).isDir());
}

TEST_F(FileHelpersTest, MoveToDirectoryLeavesAFileAlreadyInPlaceAlone) {
    storeWorkingFolder(path("w/Tressel"));
    const QString inPlace = writeFile("w/Tressel/opened/notes.txt");
    // The owner's write bit is the witness: a file already in the opened folder must skip the
    // read-only step as well as the move, so 0644 has to survive.
    setMode(inPlace, 0644);
    EXPECT_EQ(await(moveToDirectory(path("w/Tressel//opened/./notes.txt"))), path("w/Tressel//opened/./notes.txt"));
    EXPECT_EQ(mode(inPlace), 0644u);
}

TEST_F(FileHelpersTest, MoveToDirectoryFailsClearlyAndKeepsTheSource) {
    // The argument also creates tmp/a.pdf, whose survival is checked at the end of the test.
    EXPECT_THROW(await(moveToDirectory(writeFile("tmp/a.pdf"))), std::runtime_error);  // no working folder

    storeWorkingFolder(path("w/Tressel"));
    // A try block instead of EXPECT_THROW, because the start of the message is part of what
    // callers are promised.
    try {
        await(moveToDirectory(path("tmp/missing.pdf")));
        ADD_FAILURE() << "moved a missing file";
    } catch (const std::runtime_error& error) {
        EXPECT_TRUE(QString(error.what()).startsWith("Error moving file: "));
    }
    EXPECT_TRUE(QFileInfo::exists(path("tmp/a.pdf")));
}

TEST_F(FileHelpersTest, SealedFilesFromElsewhereAreCopiedIntoReceived) {
    const QString working = path("w/Tressel");
    QDir().mkpath(working);

    const QString inside = writeFile("w/Tressel/baked/a.vovi");
    // Being anywhere below the working folder is enough: a file in baked is handed back as it is
    // and not copied to received.
    EXPECT_EQ(ensureVoviFileInSharedDirectory("a.vovi", working, inside), inside);

    // A sibling whose name merely begins with the working folder's is elsewhere.
    const QString sibling = writeFile("w/Tressel2/a.vovi", "first");
    setMode(sibling, 0755);
    const QString first = ensureVoviFileInSharedDirectory("a.vovi", working, sibling);
    EXPECT_EQ(first, working + "/received/a.vovi");
    EXPECT_EQ(readFile(first), "first");
    // The copy loses the execute bits that the sibling's 0755 carried, while the sibling itself
    // stays where it was.
    EXPECT_EQ(mode(first) & 0111, 0u);
    EXPECT_TRUE(QFileInfo::exists(sibling));

    const QString second = ensureVoviFileInSharedDirectory("a.vovi", working, writeFile("dl/a.vovi", "second"));
    // A taken name gets an underscore and thirteen digits before the extension, not the " (1)" of
    // availableFilePath. The folder is escaped because a temporary path may hold characters that
    // mean something in a pattern, and anchoring makes the whole path match, not just a part of
    // it.
    EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(
                                       QRegularExpression::escape(working + "/received/a_") + "[0-9]{13}\\.vovi"))
                    .match(second)
                    .hasMatch())
        << second.toStdString();
    EXPECT_EQ(readFile(second), "second");
    EXPECT_EQ(readFile(first), "first");

    // Takes the name first, so the next call has to add its digits. They must go before the whole
    // .vovi.pdf, as in "c_<digits>.vovi.pdf", or the double extension would be broken up.
    writeFile("w/Tressel/received/c.vovi.pdf");
    const QString cover = ensureVoviFileInSharedDirectory("c.vovi.pdf", working, writeFile("dl/c.vovi.pdf"));
    EXPECT_TRUE(cover.endsWith(".vovi.pdf")) << cover.toStdString();
    EXPECT_TRUE(QFileInfo(cover).fileName().startsWith("c_"));
}

TEST_F(FileHelpersTest, TheCallersNameNeverLeadsOutOfReceived) {
    const QString working = path("w/Tressel");
    // Only the last part of the requested name is used, so the climbing "../../" is dropped and
    // the copy lands directly in received.
    const QString copied = ensureVoviFileInSharedDirectory("../../evil.vovi", working, writeFile("dl/x.vovi"));
    EXPECT_EQ(copied, working + "/received/evil.vovi");
    EXPECT_FALSE(QFileInfo::exists(path("evil.vovi")));
}

TEST_F(FileHelpersTest, AFailedCopyContinuesWithTheOriginal) {
    // No working folder: nothing is copied anywhere (joined to an empty
    // folder, "received" would be "/received" or relative to the current
    // folder).
    const QString loose = writeFile("dl/loose.vovi");
    // A folder of nothing but spaces is treated like an empty one: both give back the original
    // path.
    for (const char* working : {"", "  "}) {
        EXPECT_EQ(ensureVoviFileInSharedDirectory("loose.vovi", working, loose), loose) << '"' << working << '"';
    }
    EXPECT_FALSE(QFileInfo::exists("/received/loose.vovi"));

    const QString missing = path("dl/missing.vovi");
    // Even a source that does not exist comes back as its own path, without an exception, so the
    // caller meets the problem when it uses the file.
    EXPECT_EQ(ensureVoviFileInSharedDirectory("missing.vovi", path("w/Tressel"), missing), missing);
    writeFile("blocked");  // a file where the working folder should be
    const QString file = writeFile("dl/b.vovi");
    EXPECT_EQ(ensureVoviFileInSharedDirectory("b.vovi", path("blocked"), file), file);
}

TEST_F(FileHelpersTest, WritableMeansAnyWriteBit) {
    const QString file = writeFile("f.txt");
    // The permission bits decide, not whether this process could write: 0446 denies its owner
    // writing but counts as writable through the bit for others, and 0464 does so through the
    // group's.
    const std::pair<mode_t, bool> cases[] = {{0644, true}, {0444, false}, {0464, true}, {0446, true}, {0400, false}};
    for (const auto& [bits, writable] : cases) {
        setMode(file, bits);
        EXPECT_EQ(isFileWritable(file), writable) << std::oct << bits;
    }
    // A file that cannot be examined counts as writable: it is left alone.
    EXPECT_TRUE(isFileWritable(path("missing.txt")));

    setMode(file, 0775);
    setFileReadOnly(file);
    // 0775 loses its write and execute bits and keeps read for everyone.
    EXPECT_EQ(mode(file), 0444u);
    setFileReadOnly(path("missing.txt"));  // never throws
}

TEST_F(FileHelpersTest, ReadFileGivesTheBytesOrThrows) {
    // The length 3 is given explicitly because the data starts with a zero byte, which would
    // otherwise end the string at once.
    EXPECT_EQ(readFile(writeFile("r.bin", QByteArray("\x00\x01\xff", 3))), QByteArray("\x00\x01\xff", 3));
    EXPECT_THROW(readFile(path("missing.bin")), std::runtime_error);
}

TEST_F(FileHelpersTest, OpenFileHandsOverOnlyFilesThatMayBeOpened) {
    const QString pdf = writeFile("opened/report.pdf");
    EXPECT_TRUE(await(openFile(pdf)));
    ASSERT_EQ(launched.size(), 1);
    EXPECT_EQ(launched.first(), QUrl::fromLocalFile(pdf));

    // Letter case, a trailing dot and a trailing space must not hide a refused extension.
    for (const char* name : {"run.desktop", "SETUP.EXE", "tool.sh", "trick.AppImage", "evil.desktop.", "x.py "}) {
        EXPECT_FALSE(await(openFile(writeFile(QString("opened/") + name)))) << name;
    }
    // The link's own name ends in .pdf but it leads to a .desktop file, so openFile has to judge
    // the target too.
    ASSERT_TRUE(QFile::link(writeFile("elsewhere/start.desktop"), path("opened/harmless.pdf")));
    EXPECT_FALSE(await(openFile(path("opened/harmless.pdf"))));
    EXPECT_FALSE(await(openFile(path("opened/missing.pdf"))));
    EXPECT_FALSE(await(openFile(path("opened"))));  // a folder is not a file
    // Still the one launch from the start: the refused files were stopped before the launcher, not
    // merely reported as false.
    EXPECT_EQ(launched.size(), 1);

    // With a permitted file the result is the launcher's own answer, so a desktop that declines is
    // reported as false.
    launcherAnswer = false;
    EXPECT_FALSE(await(openFile(pdf)));
}

TEST(FileTypes, CheckFileTypeForOpeningNormalisesTheExtension) {
    // Spaces, outer dots and letter case are ignored, and the last part decides: "pdf.exe" and
    // ".exe. " are refused, ".tar.gz" is allowed. An extension with nothing left, such as "" or
    // ".", is allowed.
    const std::pair<const char*, bool> cases[] = {
        {".exe", false}, {".pdf", true},       {"exe", false},     {".EXE", false}, {" .Desktop ", false},
        {".AppImage", false}, {"sh", false},   {".ex_", false},    {".docx", true}, {"", true},
        {"pdf.exe", false}, {".tar.sh", false}, {".exe. ", false},  {".tar.gz", true}, {".", true},
    };
    for (const auto& [extension, allowed] : cases) {
        EXPECT_EQ(checkFileTypeForOpening(extension), allowed) << extension;
    }
}

TEST(FileTypes, PageNumbersComeFromTheFirstUnderscoreNumberBeforeADot) {
    // The digits must stand between an underscore and a dot: in a_1_2.pdf the 1 is followed by
    // another underscore, so 2 is the answer, and x_7 has no dot and gives 0. A number too large
    // for an int also gives 0.
    const std::pair<const char*, int> cases[] = {
        {"page_12.pdf", 12}, {"a_1_2.pdf", 2}, {"cover.pdf", 0}, {"temp_pdf_3.pdf.vovi", 3},
        {"x_99999999999999999999.pdf", 0}, {"x_7", 0},
    };
    for (const auto& [name, number] : cases) {
        EXPECT_EQ(extractPageNumber(name), number) << name;
    }
    // Numbers are compared as numbers, so 2 comes before 10, which plain text order would reverse.
    // The cover has no page number, counts as 0 and goes first.
    EXPECT_EQ(sortPDFFilesByPageNumber({"/t/temp_pdf_10.pdf", "/t/temp_pdf_2.pdf", "/t_5/cover.pdf", "/t/temp_pdf_1.pdf"}),
              QStringList({"/t_5/cover.pdf", "/t/temp_pdf_1.pdf", "/t/temp_pdf_2.pdf", "/t/temp_pdf_10.pdf"}));
}

// A whole-file write never goes through a link, and its failure keeps the
// error number: a full disk is told by it, in the words every writer uses.
TEST_F(FileHelpersTest, AWholeFileWriteNeverFollowsALinkAndKeepsItsErrorNumber) {
    const QString target = writeFile("target.txt", "kept");
    const QString link = path("link.txt");
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
    try {
        writeWholeFile(link, "written through");
        ADD_FAILURE() << "written through a link";
    } catch (const FileWriteFailure& failure) {
        // ELOOP is what open reports when it is told not to follow links and meets one.
        EXPECT_EQ(failure.error(), ELOOP);
        EXPECT_FALSE(failure.outOfSpace());
    }
    EXPECT_EQ(readFile(target), "kept");
    EXPECT_TRUE(QFileInfo(link).isSymLink());

    writeWholeFile(path("plain.txt"), "plain");
    EXPECT_EQ(readFile(path("plain.txt")), "plain");
    // Built by hand, since the error number alone decides: ENOSPC makes outOfSpace true and
    // replaces the given "Could not write" with the disk-full sentence, which names the file
    // without its folder.
    const FileWriteFailure full(QStringLiteral("Could not write"), path("report.txt"), ENOSPC);
    EXPECT_TRUE(full.outOfSpace());
    EXPECT_STREQ(full.what(), "There is not enough space on the disk to write report.txt. Free some space and try again.");
}

TEST_F(FileHelpersTest, CopyFileContentsCopiesIntoANewFileOnly) {
    // The 11 extra bytes make a copy done in power-of-two blocks of 16 bytes or more end on a
    // short block.
    QByteArray bytes(3 * 1024 * 1024 + 11, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // The i / 7 term stretches the pattern's period to 896 bytes. That is a multiple of 7, so
        // no power-of-two block size is a multiple of it, and a block repeated or out of place
        // changes the result.
        bytes[i] = char(i * 31 + i / 7);
    }
    const QString source = writeFile("source.bin", bytes);
    copyFileContents(source, path("copy.bin"));
    EXPECT_EQ(readFile(path("copy.bin")), bytes);
    EXPECT_EQ(mode(path("copy.bin")), mode_t(0644));
    copyFileContents(writeFile("empty.bin", QByteArray()), path("empty copy.bin"));
    EXPECT_EQ(QFileInfo(path("empty copy.bin")).size(), 0);

    // An existing target (a file or a link) is never written through; a
    // missing source leaves nothing behind.
    const QString kept = writeFile("kept.bin", "kept");
    EXPECT_THROW(copyFileContents(source, kept), std::runtime_error);
    EXPECT_EQ(readFile(kept), "kept");
    ASSERT_TRUE(QFile::link(kept, path("link.bin")));
    EXPECT_THROW(copyFileContents(source, path("link.bin")), std::runtime_error);
    EXPECT_EQ(readFile(kept), "kept");
    EXPECT_THROW(copyFileContents(path("missing.bin"), path("from-missing.bin")), std::runtime_error);
    EXPECT_FALSE(QFileInfo::exists(path("from-missing.bin")));
}

TEST_F(FileHelpersTest, ReadRegularFileReadsOnlyRegularFilesAndNeverWaits) {
    const QString file = writeFile("part.bin", "part bytes");
    ASSERT_TRUE(QDir().mkpath(path("folder")));
    ASSERT_TRUE(QFile::link(file, path("link.bin")));
    ASSERT_TRUE(test::replaceWithNamedPipe(path("pipe.bin")));
    // An empty optional means turned away without an exception. A link is turned away even when it
    // leads to a regular file, unlike in readFile, which follows it.
    const struct {
        const char* name;
        QString path;
        std::optional<QByteArray> bytes;
    } cases[] = {
        {"regular file", file, QByteArray("part bytes")},
        {"missing", path("missing.bin"), std::nullopt},
        {"folder", path("folder"), std::nullopt},
        {"link to a file", path("link.bin"), std::nullopt},
        {"named pipe", path("pipe.bin"), std::nullopt},
        {"device", QStringLiteral("/dev/zero"), std::nullopt},
    };
    for (const auto& c : cases) {
        // Must exist before the read starts, since a read that waits would not return to let
        // anything else run here.
        const test::NamedPipeRelease release(path(""));
        EXPECT_EQ(readRegularFile(c.path, 1024), c.bytes) << c.name;
        EXPECT_FALSE(release.released()) << c.name << ": the read waited on a named pipe";
    }
    // The file holds 10 bytes: going over the cap is an error, not a shortened result or an empty
    // optional.
    EXPECT_THROW(readRegularFile(file, 4), std::runtime_error) << "larger than the cap";
    const test::NamedPipeRelease release(path(""));
    // The package reader throws for a pipe where readRegularFile answers with an empty optional.
    EXPECT_THROW(readPackageFile(path("pipe.bin"), 1024), std::runtime_error);
    EXPECT_FALSE(release.released()) << "the package read waited on a named pipe";
}

// What the user points the application at is read only if it is a regular
// file (a link to one counts): everything else is told apart without being
// opened, and refused by the readers at once, without waiting on it.
TEST_F(FileHelpersTest, UserPathsAreReadOnlyWhenTheyAreRegularFilesAndNeverWaitedOn) {
    const QString file = writeFile("doc.txt", "doc bytes");
    ASSERT_TRUE(QFile::link(file, path("link.txt")));
    ASSERT_TRUE(QDir().mkpath(path("folder.vovi")));
    ASSERT_TRUE(test::replaceWithNamedPipe(path("pipe.vovi")));
    ASSERT_TRUE(test::replaceWithSocket(path("socket.vovi")));
    ASSERT_TRUE(QFile::link(path("pipe.vovi"), path("pipe-link.vovi")));
    const struct {
        const char* name;
        QString path;
        bool regular;
    } cases[] = {
        {"regular file", file, true},
        {"link to a file", path("link.txt"), true},
        {"folder", path("folder.vovi"), false},
        {"named pipe", path("pipe.vovi"), false},
        {"link to a named pipe", path("pipe-link.vovi"), false},
        {"socket", path("socket.vovi"), false},
        {"device", QStringLiteral("/dev/zero"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::NamedPipeRelease release(path(""));
        EXPECT_EQ(isNonRegularFile(c.path), !c.regular);
        const QString copy = path(QStringLiteral("copy-%1").arg(QString::fromLatin1(c.name)));
        if (c.regular) {
            EXPECT_EQ(readFile(c.path), QByteArray("doc bytes"));
            copyFileContents(c.path, copy);
            EXPECT_EQ(readFile(copy), QByteArray("doc bytes"));
        } else {
            // The call is expected to throw before close runs. Should it return a descriptor
            // instead, close keeps the failed check from leaking it.
            EXPECT_THROW(::close(openRegularFileForReading(c.path)), NotRegularFileError);
            EXPECT_THROW(readFile(c.path), NotRegularFileError);
            EXPECT_THROW(copyFileContents(c.path, copy), NotRegularFileError);
            // The source has to be refused before the target is created, or an empty copy would
            // stay behind.
            EXPECT_FALSE(QFileInfo::exists(copy));
        }
        EXPECT_FALSE(release.released()) << "a read waited on a named pipe";
    }
    // A missing path is not reported as non-regular, so the two cases stay apart and the reader's
    // own error tells of the absence.
    EXPECT_FALSE(isNonRegularFile(path("missing.vovi")));
    EXPECT_THROW(readFile(path("missing.vovi")), std::runtime_error);
    EXPECT_EQ(notRegularFileText("pipe.vovi"),
              "pipe.vovi is not a regular file, so Tressel cannot open it. Nothing was sent or copied.");
    EXPECT_EQ(notRegularFilesText({"a", "b"}),
              "a and b are not regular files, so Tressel cannot open them. Nothing was sent or copied.");
    // Three names are written out and the rest counted: five names give "a, b, c and 2 more".
    EXPECT_EQ(notRegularFilesText({"a", "b", "c", "d", "e"}),
              "a, b, c and 2 more are not regular files, so Tressel cannot open them. Nothing was sent or copied.");
}
