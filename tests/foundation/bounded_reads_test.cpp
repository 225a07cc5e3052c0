// Every read of a file ends at its bound, whatever stat says: a file larger
// than the reader's cap, and one that keeps giving bytes past the size it had
// when it was opened (/proc/self/pagemap says 0 bytes and never ends), are
// refused with the file's name, and nothing is written.
#include "foundation/bounded_read.h"
#include "foundation/file_helpers.h"

#include "foundation_fixture.h"

#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

using namespace tressel;

namespace {

const QString kNeverEnding = QStringLiteral("/proc/self/pagemap");

bool readable(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char record[8] = {};  // pagemap answers whole 8-byte records only
    const bool gives = ::read(fd, record, sizeof record) > 0;
    ::close(fd);
    return gives;
}

class BoundedReads : public tressel::test::FoundationSandbox {};

}  // namespace

TEST_F(BoundedReads, EveryReaderStopsAtItsBoundAndWritesNothing) {
    if (!readable(kNeverEnding)) {
        GTEST_SKIP() << "this system gives no " << kNeverEnding.toStdString();
    }
    const QString big = writeFile("big.bin", QByteArray(10, 'b'));
    const QString working = path("w/Tressel");
    ASSERT_TRUE(QDir().mkpath(working));

    // Each reader is given a source and a cap (negative: the reader's own or
    // none, so that only the size the file had bounds the read).
    struct Reader {
        const char* name;
        std::function<void(const QString& source, qint64 cap)> read;
    };
    const QString copy = path("copy.bin");
    const std::vector<Reader> readers = {
        {"readFile", [](const QString& source, qint64 cap) { readFile(source, cap < 0 ? kReadFileCap : cap); }},
        {"readRegularFile", [](const QString& source, qint64 cap) { readRegularFile(source, cap < 0 ? 1 << 30 : cap); }},
        {"readPackageFile", [](const QString& source, qint64 cap) { readPackageFile(source, cap < 0 ? 1 << 30 : cap); }},
        {"copyFileContents", [&](const QString& source, qint64 cap) { copyFileContents(source, copy, cap); }},
    };
    const struct {
        const char* name;
        QString source;
        qint64 cap;
        const char* text;
    } sources[] = {
        {"a file that never ends", kNeverEnding, -1, "pagemap grew while Tressel was reading it"},
        {"a file over the cap", big, 4, "big.bin is larger than 4 bytes"},
    };
    for (const Reader& reader : readers) {
        for (const auto& source : sources) {
            SCOPED_TRACE(std::string(reader.name) + ", " + source.name);
            try {
                reader.read(source.source, source.cap);
                ADD_FAILURE() << "read to the end";
            } catch (const ReadLimitError& error) {
                EXPECT_STREQ(error.what(), source.text);
                EXPECT_EQ(error.pastCap(), source.cap >= 0);
            }
            EXPECT_FALSE(QFileInfo::exists(copy)) << "a refused copy leaves nothing";
        }
    }

    // A sealed file that never ends is not copied into "received": the open
    // goes on with the original, and nothing is left there.
    EXPECT_EQ(ensureVoviFileInSharedDirectory("pagemap.vovi", working, kNeverEnding), kNeverEnding);
    EXPECT_TRUE(QDir(working + "/received").isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}

TEST_F(BoundedReads, OrdinaryFilesReadWholeUpToTheirCap) {
    const QByteArray bytes(3 * 1024 * 1024 + 5, 'x');
    const QString file = writeFile("whole.bin", bytes);
    EXPECT_EQ(readFile(file, bytes.size()), bytes) << "a file exactly at the cap";
    EXPECT_EQ(readRegularFile(file, bytes.size()), bytes);
    copyFileContents(file, path("copy.bin"), bytes.size());
    EXPECT_EQ(readFile(path("copy.bin")), bytes);
    EXPECT_EQ(readFile(writeFile("empty.bin", QByteArray())), QByteArray());

    // A small file whose size stat does not tell reads within the margin.
    if (readable(QStringLiteral("/proc/self/status"))) {
        EXPECT_TRUE(readFile(QStringLiteral("/proc/self/status")).startsWith("Name:"));
    }
    EXPECT_EQ(readLimitText("/some/folder/report.xlsx", qint64(64) << 20), "report.xlsx is larger than 64 MiB");
    const QString longName = QString(300, QLatin1Char('n'));
    EXPECT_EQ(readGrowthText(longName).size(), qsizetype(200 + QStringLiteral(" grew while Tressel was reading it").size()))
        << "a long name is quoted cut short";
}

// The loop under every whole-file read (the PDF helper's too): it counts what
// each read gave, never a size taken before, and stops a piece past its limit
// at most, also on a source that never ends.
TEST_F(BoundedReads, TheReadLoopStopsAPiecePastItsLimit) {
    const QByteArray ten(10, 't');
    const QString tenBytes = writeFile("ten.bin", ten);
    const struct {
        const char* name;
        QString source;
        qint64 limit;
        WholeRead::End end;
        qint64 mostRead;
    } cases[] = {
        {"a file at its limit", tenBytes, 10, WholeRead::End::Whole, 10},
        {"a file a byte over", tenBytes, 9, WholeRead::End::PastLimit, 10},
        {"a source that never ends", QStringLiteral("/dev/zero"), 100, WholeRead::End::PastLimit, 100 + 64},
        {"a folder", path(""), 100, WholeRead::End::Failed, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ::open(QFile::encodeName(c.source).constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        QByteArray bytes;
        qint64 counted = 0;
        const WholeRead read = readWhole(fd, bytes, c.limit, 64, [&](qint64 got, qint64 total) {
            counted += got;
            EXPECT_EQ(total, counted);
        });
        ::close(fd);
        EXPECT_EQ(read.end, c.end);
        EXPECT_EQ(read.error, c.end == WholeRead::End::Failed ? EISDIR : 0);
        EXPECT_EQ(qint64(bytes.size()), counted) << "what was read, and only that";
        EXPECT_LE(counted, c.mostRead);
        if (c.end == WholeRead::End::PastLimit) {
            EXPECT_GT(counted, c.limit);
        }
    }
    QByteArray whole;
    const int fd = ::open(QFile::encodeName(tenBytes).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    readWhole(fd, whole, 10, 64, [](qint64, qint64) {});
    ::close(fd);
    EXPECT_EQ(whole, ten);
}
