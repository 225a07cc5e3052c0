/*
 * Checks how an archive is unpacked into a folder, using real archives that are mostly written
 * with libzip into a temporary directory. A typical test builds an archive, runs the extraction,
 * then looks at the folder and the failure message. Refused archives must leave the output folder
 * empty, even when a good entry precedes the bad one. The last test calls the plain function
 * because it needs the exception's type; the others wait for the background variant.
 */
#include "sealing/zip_extraction.h"

#include "foundation/file_helpers.h"
#include "support/async.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <zip.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace tressel {
namespace {

struct Entry {
    QByteArray name;
    QByteArray content;
    unsigned mode = 0;  // Unix file type and permissions; 0 leaves libzip's default
};

// Writes a zip archive with the given entries, in order.
void writeZip(const QString& path, const std::vector<Entry>& entries) {
    int error = 0;
    // ZIP_TRUNCATE discards an archive already at this path, so a loop can reuse the path. A
    // failed ASSERT leaves only this helper, and the calling test goes on.
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    for (const Entry& entry : entries) {
        zip_int64_t index = -1;
        if (entry.name.endsWith('/')) {
            index = zip_dir_add(archive, entry.name.constData(), ZIP_FL_ENC_UTF_8);
        } else {
            // The bytes are not copied: libzip reads them during zip_close, so the entries must
            // live until then. The final 0 keeps libzip from freeing memory that the QByteArray
            // owns.
            zip_source_t* source = zip_source_buffer(archive, entry.content.constData(),
                                                     static_cast<zip_uint64_t>(entry.content.size()), 0);
            index = zip_file_add(archive, entry.name.constData(), source, ZIP_FL_ENC_UTF_8);
        }
        ASSERT_GE(index, 0) << entry.name.constData();
        if (entry.mode != 0) {
            // The Unix mode belongs in the upper 16 bits of the external attributes, hence the
            // shift. A link is made this way too, with its target as the content.
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             entry.mode << 16);
        }
    }
    ASSERT_EQ(zip_close(archive), 0);
}

// The marker text keeps a missing file from passing for an empty one.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

class ZipExtraction : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString zipPath() const { return dir.filePath("archive.zip"); }
    QString out() const { return dir.filePath("out"); }
    // Lists the top level only. A missing folder also gives an empty list, so an emptiness check
    // holds whether or not the output folder was created. QDir::System adds broken links and
    // special files such as pipes.
    QStringList everythingBelow(const QString& folder) const {
        QStringList names;
        for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
            names << info.fileName();
        }
        return names;
    }
};

TEST_F(ZipExtraction, WritesFilesAndFoldersInArchiveOrder) {
    // No entry exists for a/ or a/b/, so the extraction has to create the parents of c.txt itself.
    writeZip(zipPath(), {{"top.txt", "top"}, {"a/b/c.txt", "deep"}, {"empty/", {}}});
    test::await(extractZipInBackground(out(), zipPath()));

    EXPECT_EQ(readAll(out() + "/top.txt"), "top");
    EXPECT_EQ(readAll(out() + "/a/b/c.txt"), "deep");
    EXPECT_TRUE(QFileInfo(out() + "/empty").isDir());
    EXPECT_FALSE(QFileInfo(out() + "/top.txt").permissions() & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther));
}

TEST_F(ZipExtraction, RefusesHostileEntriesBeforeWritingAnything) {
    struct Case {
        Entry entry;
        std::string message;
    };
    // Both relative names lead to evil.txt beside the output folder: in the second, the first ..
    // cancels a and the next one leaves the folder. The name ./ means the output folder itself and
    // is refused too. The last three stay inside by name and are refused for the file type in
    // their mode.
    const std::vector<Case> cases = {
        {{"../evil.txt", "x"}, "ZIP entry escapes output directory"},
        {{"a/../../evil.txt", "x"}, "ZIP entry escapes output directory"},
        {{"/tmp/absolute-evil.txt", "x"}, "ZIP entry escapes output directory"},
        {{"./", {}}, "ZIP entry escapes output directory"},
        {{"link", "/etc/passwd", S_IFLNK | 0777}, "ZIP entry is a link or special file: link"},
        {{"pipe", {}, S_IFIFO | 0644}, "ZIP entry is a link or special file: pipe"},
        {{"device", {}, S_IFCHR | 0644}, "ZIP entry is a link or special file: device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.name.constData());
        // The good entry comes first: if it were written before the second was checked and then
        // left there, the emptiness check below would fail.
        writeZip(zipPath(), {{"first.txt", "fine"}, c.entry});
        EXPECT_EQ(test::failureOf(extractZipInBackground(out(), zipPath())), c.message);
        EXPECT_TRUE(everythingBelow(out()).isEmpty());
        EXPECT_FALSE(QFile::exists(dir.filePath("evil.txt")));
    }
}

TEST_F(ZipExtraction, CapsTheEntryCountAndTheUnpackedSize) {
    // Together these unpack to 1200 bytes, but runs of one letter compress well, so the limit has
    // to count unpacked bytes and not the archive's size.
    writeZip(zipPath(), {{"a.txt", QByteArray(600, 'a')}, {"b.txt", QByteArray(600, 'b')}});

    EXPECT_EQ(test::failureOf(extractZipInBackground(out(), zipPath(), {.maxEntries = 1, .maxTotalBytes = 1 << 20})),
              "ZIP archive has too many entries: 2 (max: 1)");
    EXPECT_EQ(test::failureOf(extractZipInBackground(out(), zipPath(), {.maxEntries = 10, .maxTotalBytes = 1000})),
              "ZIP archive is too large when unpacked (max: 1000 bytes)");
    EXPECT_TRUE(everythingBelow(out()).isEmpty());

    // Both limits are inclusive: exactly 2 entries and 1200 bytes pass.
    EXPECT_EQ(test::failureOf(extractZipInBackground(out(), zipPath(), {.maxEntries = 2, .maxTotalBytes = 1200})), "");
}

TEST_F(ZipExtraction, NeverWritesThroughALinkAlreadyInTheFolder) {
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QDir().mkpath(out()));
    ASSERT_TRUE(QFile::link(elsewhere.path(), out() + "/inside"));
    // The name has no .. in it; only resolving the link already on disk shows that the file would
    // land in the other directory.
    writeZip(zipPath(), {{"inside/planted.txt", "x"}});

    EXPECT_EQ(test::failureOf(extractZipInBackground(out(), zipPath())), "ZIP entry escapes output directory");
    EXPECT_FALSE(QFile::exists(elsewhere.filePath("planted.txt")));
}

TEST_F(ZipExtraction, RefusesWhatIsNotAnArchive) {
    QFile file(zipPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("this is not a zip archive at all");
    file.close();
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message has this prefix.
    EXPECT_EQ(test::failureOf(extractZipInBackground(out(), zipPath())).rfind("Cannot read ZIP archive: ", 0), 0u);
    EXPECT_EQ(test::failureOf(extractZipInBackground(out(), dir.filePath("missing.zip"))).rfind(
                  "Cannot read ZIP archive: ", 0),
              0u);
}


// A full disk while an archive is unpacked, made for real: this test runs
// again inside a private mount namespace over a small file system of its
// own, and there a write that finds no room is a FileWriteFailure that says
// so, never another failure.
TEST_F(ZipExtraction, AFullDiskIsSaidAsOne) {
    const char* const smallDiskVariable = "TRESSEL_TEST_SMALL_UNPACK_DISK";
    const QString smallDisk = qEnvironmentVariable(smallDiskVariable);
    // Empty in the ordinary run, which starts the child and returns. The child finds the variable
    // set and goes on to the extraction below.
    if (smallDisk.isEmpty()) {
        QTemporaryDir mountPoint;
        ASSERT_TRUE(mountPoint.isValid());
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        QProcess run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(smallDiskVariable), mountPoint.path());
        run.setProcessEnvironment(environment);
        run.setProcessChannelMode(QProcess::MergedChannels);
        // Mapping the user to root lets mount work inside the namespace. The words after the
        // script become $0 to $3: a name for the shell, the mount point, this program and a filter
        // for this one test. Code 77 reports a failed mount, and exec passes on the test program's
        // own exit code.
        run.start(QStringLiteral("unshare"),
                  {"--map-root-user", "--mount", "sh", "-c",
                   QStringLiteral("mount -t tmpfs -o size=256k tmpfs \"$1\" || exit 77; exec \"$2\" --gtest_filter=\"$3\""),
                   "sh", mountPoint.path(), QCoreApplication::applicationFilePath(),
                   QStringLiteral("%1.%2").arg(info->test_suite_name(), info->name())});
        if (!run.waitForStarted() || !run.waitForFinished(180000)) {
            run.kill();
            FAIL() << "the run inside a private mount namespace did not end";
        }
        const QByteArray output = run.readAll();
        if (run.exitCode() == 77 || output.startsWith("unshare:")) {
            GTEST_SKIP() << "no private mount namespace here: " << output.left(300).toStdString();
        }
        EXPECT_EQ(run.exitCode(), 0) << output.toStdString();
        // A filter that matches nothing also exits with 0, so the count proves that the child ran
        // this test.
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
        return;
    }
    // The archive lies elsewhere; what it unpacks to (1 MiB) does not fit.
    writeZip(zipPath(), {{"small.txt", "fits"}, {"large.bin", QByteArray(1 << 20, 'x')}});
    const QString target = smallDisk + "/out";
    try {
        extractZip(target, zipPath());
        ADD_FAILURE() << "the archive was unpacked onto a full disk";
    } catch (const FileWriteFailure& failure) {
        EXPECT_TRUE(failure.outOfSpace()) << failure.what();
        EXPECT_EQ(QString::fromUtf8(failure.what()), noSpaceText(target + "/large.bin"));
    }
}

}  // namespace
}  // namespace tressel
