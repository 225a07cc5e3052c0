/*
 * Checks the helpers that look at local files: whether a file can be read, its size and time,
 * which entries of a folder are visible, and whether JSON text is malformed. The cases work mainly
 * on real files in temporary folders; faults that a disk will not give on request come from
 * ScriptedDevice, handed in through a device factory. Coroutines are run to their end with await,
 * or with failureOf where the expected outcome is an exception's text and not a plain answer.
 */
#include "viewers/file_inspection.h"

#include "support/async.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tressel {
namespace file_inspection_tests {
namespace {

using test::await;

// The file is closed when this returns, so its bytes are written out before a test inspects them.
// A failed ASSERT here ends this helper but not the test that called it.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A device that fails where it is told to and counts the bytes asked of it.
class ScriptedDevice : public QIODevice {
public:
    enum class Fault { none, open, read };
    ScriptedDevice(QByteArray bytes, Fault fault, int* reads) : bytes_(std::move(bytes)), fault_(fault), reads_(reads) {}

    // A refused open does not reach the base class, so the device stays closed and no read is
    // counted.
    bool open(OpenMode mode) override { return fault_ != Fault::open && QIODevice::open(mode); }
    qint64 size() const override { return bytes_.size(); }
    bool isSequential() const override { return false; }

protected:
    qint64 readData(char* data, qint64 max) override {
        // Counted before the fault is looked at, so a failing read counts as well; one call counts
        // as one, whatever its size.
        ++*reads_;
        if (fault_ == Fault::read) {
            return -1;
        }
        const qint64 n = std::min<qint64>(max, bytes_.size() - pos());
        memcpy(data, bytes_.constData() + pos(), size_t(n));
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray bytes_;
    Fault fault_;
    int* reads_;
};

TEST(FileInspection, CanReadLocalFileAnswersForFoldersMissingEmptyAndFailingFiles) {
    QTemporaryDir dir;
    const QString empty = dir.filePath("empty.txt");
    const QString full = dir.filePath("full.txt");
    writeFile(empty, {});
    writeFile(full, "hello");

    struct Case {
        const char* what;
        QString path;
        ScriptedDevice::Fault fault;
        bool expected;
        int expectedReads;
    };
    // The folder and missing rows get a device that would open without fault, so their false must
    // come from the path itself. The read counts tell an empty file, which is accepted unread,
    // from a filled one, which must yield data once.
    const Case cases[] = {
        {"folder", dir.path(), ScriptedDevice::Fault::none, false, 0},
        {"missing", dir.filePath("missing.txt"), ScriptedDevice::Fault::none, false, 0},
        {"empty file is not read", empty, ScriptedDevice::Fault::none, true, 0},
        {"readable file", full, ScriptedDevice::Fault::none, true, 1},
        {"refused open (no access, locked)", full, ScriptedDevice::Fault::open, false, 0},
        {"failing read", full, ScriptedDevice::Fault::read, false, 1},
    };
    for (const Case& c : cases) {
        int reads = 0;
        // The device holds the same bytes as the file on disk, so the two agree in size.
        const QByteArray content = c.path == full ? QByteArray("hello") : QByteArray();
        auto devices = [&, fault = c.fault](const QString&) -> std::unique_ptr<QIODevice> {
            return std::make_unique<ScriptedDevice>(content, fault, &reads);
        };
        EXPECT_EQ(await(canReadLocalFile(c.path, devices)), c.expected) << c.what;
        EXPECT_EQ(reads, c.expectedReads) << c.what;
    }
    // The real files, without a seam. A pipe is no file: opening it would
    // wait for a writer.
    EXPECT_TRUE(await(canReadLocalFile(full)));
    EXPECT_TRUE(await(canReadLocalFile(empty)));
    EXPECT_FALSE(await(canReadLocalFile(dir.path())));
    const QString pipe = dir.filePath("pipe");
    ASSERT_EQ(mkfifo(pipe.toLocal8Bit().constData(), 0600), 0);
    EXPECT_FALSE(await(canReadLocalFile(pipe)));
    EXPECT_FALSE(await(readLocalFileMetadata(pipe)).has_value());
    // The JSON check has no answer for something that is not a regular file and throws, where the
    // two checks above give false and no value.
    EXPECT_NE(test::failureOf(isMalformedJsonFile(pipe)).find("not a regular file"), std::string::npos);
}

TEST(FileInspection, CanReadLocalFileRunsOffTheInterfaceThreadAndPassesOtherFailuresOn) {
    QTemporaryDir dir;
    const QString full = dir.filePath("full.txt");
    writeFile(full, "x");
    QThread* seen = nullptr;
    auto devices = [&](const QString& path) -> std::unique_ptr<QIODevice> {
        seen = QThread::currentThread();
        return std::make_unique<QFile>(path);
    };
    EXPECT_TRUE(await(canReadLocalFile(full, devices)));
    EXPECT_NE(seen, QThread::currentThread());

    // A refused open or a failed read becomes false, but an exception of another kind must come
    // out unchanged.
    auto throwing = [](const QString&) -> std::unique_ptr<QIODevice> { throw std::logic_error("not a file error"); };
    EXPECT_EQ(test::failureOf(canReadLocalFile(full, throwing)), "not a file error");
}

TEST(FileInspection, ReadVisibleFilesKeepsVisibleRegularFilesOnly) {
    QTemporaryDir dir;
    writeFile(dir.filePath("report.vovi"), "12345");
    writeFile(dir.filePath(".hidden.vovi"), "1");
    // A name that holds a backslash: its last part, read with backslashes as
    // separators, begins with a dot.
    writeFile(dir.filePath("old\\.cache.vovi"), "1");
    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    QTemporaryDir other;
    // A link to a folder counts as the folder it leads to, so it is left out like sub.
    ASSERT_EQ(symlink(other.path().toLocal8Bit().constData(), dir.filePath("link-to-folder").toLocal8Bit().constData()),
              0);

    const QList<LocalFileMetadata> files = await(readVisibleFiles(dir.path()));
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0].file, dir.filePath("report.vovi"));
    EXPECT_EQ(files[0].size, 5);
    EXPECT_EQ(files[0].modified, QFileInfo(dir.filePath("report.vovi")).lastModified());

    EXPECT_TRUE(await(readVisibleFiles(dir.filePath("missing"))).isEmpty());
}

TEST(FileInspection, HiddenNamesAreReadWithEitherSeparator) {
    // The last part of the path decides: a dot folder further up, as in /home/.me/report.vovi,
    // does not hide the file.
    const std::pair<const char*, bool> cases[] = {
        {"C:\\Users\\me\\.secret.vovi", true}, {"C:\\Users\\.me\\report.vovi", false},
        {"/home/me/.secret.vovi", true},       {"/home/.me/report.vovi", false},
        {".top", true},                        {"plain.vovi", false},
    };
    for (const auto& [path, hidden] : cases) {
        EXPECT_EQ(isHiddenEntryPath(QString::fromUtf8(path)), hidden) << path;
    }
}

TEST(FileInspection, ReadLocalFileMetadataOfRegularFilesOnly) {
    QTemporaryDir dir;
    const QString file = dir.filePath("a.pdf");
    writeFile(file, QByteArray(1500, 'x'));
    const QString link = dir.filePath("link.pdf");
    ASSERT_TRUE(QFile::link(file, link));

    const auto metadata = await(readLocalFileMetadata(file));
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->file, file);
    EXPECT_EQ(metadata->size, 1500);
    EXPECT_EQ(metadata->modified.timeSpec(), Qt::LocalTime);

    const auto throughLink = await(readLocalFileMetadata(link));
    ASSERT_TRUE(throughLink.has_value());
    // The link's own path is reported, with the size of the file it leads to.
    EXPECT_EQ(throughLink->file, link);
    EXPECT_EQ(throughLink->size, 1500);

    EXPECT_FALSE(await(readLocalFileMetadata(dir.path())).has_value());
    EXPECT_FALSE(await(readLocalFileMetadata(dir.filePath("missing"))).has_value());
}

TEST(FileInspection, MalformedJsonFiles) {
    QTemporaryDir dir;
    QByteArray deep;
    // One level more than allowed. The case below closes each bracket again, so the text is well
    // formed and depth alone makes it malformed.
    for (std::size_t i = 0; i < kJsonInspectionMaxDepth + 1; ++i) {
        deep += '[';
    }
    const std::pair<QByteArray, bool> cases[] = {
        {"{", true},
        {"{} trailing", true},
        {"", true},
        {"{\"a\": [1, 2,]}", true},
        {"{}", false},
        {"[]", false},
        {"42", false},
        {" {\"a\": {\"b\": [1, \"x\"]}}\n", false},
        {deep + QByteArray(int(kJsonInspectionMaxDepth) + 1, ']'), true},
    };
    int n = 0;
    for (const auto& [text, malformed] : cases) {
        const QString path = dir.filePath(QStringLiteral("case%1.json").arg(n++));
        writeFile(path, text);
        EXPECT_EQ(await(isMalformedJsonFile(path)), malformed) << text.left(40).constData();
    }
    EXPECT_FALSE(test::failureOf(isMalformedJsonFile(dir.filePath("missing.json"))).empty());
    const QString latin1 = dir.filePath("latin1.json");
    // The byte E9 followed by a quote is no valid UTF-8 sequence; bad encoding is thrown as a
    // failure and not reported as malformed JSON.
    writeFile(latin1, "{\"caf\xe9\": 1}");
    EXPECT_NE(test::failureOf(isMalformedJsonFile(latin1)).find("not UTF-8"), std::string::npos);
}

TEST(FileInspection, MalformedJsonOverTheSizeCap) {
    QByteArray big(kJsonInspectionMaxBytes + 1, ' ');
    // A zero followed by spaces is valid JSON, so being one byte over the cap is the one reason
    // for the answer.
    big[0] = '0';
    EXPECT_TRUE(_isMalformedJson(big));
    QTemporaryDir dir;
    const QString path = dir.filePath("big.json");
    writeFile(path, big);
    EXPECT_TRUE(await(isMalformedJsonFile(path)));
}

}  // namespace
}  // namespace file_inspection_tests
}  // namespace tressel
