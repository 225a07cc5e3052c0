// The seal and open tasks run in the guarded worker, as the services run them.
#include "sealing/baker.h"
#include "sealing/decrypter.h"
#include "sealing/sealing_tasks.h"
#include "sealing/shared/crypto_stream_utils.h"
#include "sealing/shared/stream_pipeline.h"
#include "sealing/tressel_crypto.h"
#include "sealing/tressel_crypto_engine.h"

#include "support/async.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tressel {
namespace sealing_tasks_tests {
namespace {

// 64 hexadecimal digits, which decode to the 32 bytes an AES-256 key needs. kOtherKey has the same
// form, so it fails by not fitting and not by being malformed.
const QString kKey = QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
const QString kOtherKey = QStringLiteral("ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100");

// Gives each test a temporary folder of its own and runs a task in the guarded worker. The final
// answer is the return value of run; what the worker reports on the way is collected in messages_.
class SealingTasks : public ::testing::Test {
protected:
    std::string path(const QString& name) const { return dir_.filePath(name).toStdString(); }

    // ASSERT_TRUE needs a function returning void, and on failure it leaves this helper, not the
    // calling test. The bytes are flushed when the QFile goes out of scope.
    void write(const QString& name, const QByteArray& bytes) const {
        QFile file(dir_.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // The marker makes a file that cannot be opened differ from an empty one in a comparison.
    QByteArray read(const QString& name) const {
        QFile file(dir_.filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // Hidden files are listed too, so a leftover temporary file with a leading dot shows up.
    // Sorting by name lets tests compare against a fixed list.
    QStringList files() const { return QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

    // Clears the reports of the previous run first, so that messages_ describes this run alone,
    // then blocks until the worker has answered.
    WorkerMessage run(WorkerEntry entry, WorkerMessage request) {
        messages_.clear();
        return test::await(runGuardedIsolate(std::move(entry), std::move(request),
                                                    [this](const WorkerMessage& m) { messages_.push_back(m); }));
    }

    QTemporaryDir dir_;
    std::vector<WorkerMessage> messages_;
};

TEST_F(SealingTasks, TheSealTaskReportsByteCountsAndTheChecksum) {
    // Ten bytes more than one chunk, so that the input takes at least two reads and there is
    // progress to compare.
    const QByteArray plain(shared::CryptoStreamUtils::kChunkSize + 10, 'p');
    write("plain.txt", plain);
    // Input and output carry the same name. The task appends .vovi to the output, so the plain
    // file is left as it was.
    const WorkerMessage result = run(duziStreamTaskWith(kKey),
                                     {{"input", path("plain.txt")}, {"output", path("plain.txt")}});

    ASSERT_TRUE(result.contains("checksum")) << result.dump();
    // A SHA-256 sum is 32 bytes, written as 64 hexadecimal digits.
    EXPECT_EQ(result["checksum"].get<std::string>().size(), 64u);
    ASSERT_GE(messages_.size(), 2u);
    for (size_t i = 0; i < messages_.size(); ++i) {
        ASSERT_TRUE(messages_[i].is_number_integer()) << messages_[i].dump();
        // Strictly rising: a repeated count would fail here as well as a falling one.
        if (i > 0) {
            EXPECT_GT(messages_[i].get<qint64>(), messages_[i - 1].get<qint64>());
        }
    }
    // Sealing counts plaintext bytes, so the last report equals the size of the input, without
    // header or padding.
    EXPECT_EQ(messages_.back(), plain.size());
    EXPECT_EQ(files(), QStringList({"plain.txt", "plain.txt.vovi"}));
    EXPECT_EQ(Decrypter().tryDecrypt(read("plain.txt.vovi"), kKey), plain);
}

TEST_F(SealingTasks, TheSealTaskAnswersFailuresAsErrorResults) {
    const WorkerMessage missing =
        run(duziStreamTaskWith(kKey), {{"input", path("missing")}, {"output", path("out")}});
    EXPECT_EQ(missing["done"], true);
    // rfind with position 0 matches at the start of the text alone, so this is a prefix check; the
    // rest of the message holds the temporary path.
    EXPECT_EQ(missing["error"].get<std::string>().rfind("Cannot open ", 0), 0u) << missing.dump();

    write("plain.txt", "x");
    // Three digits cannot form whole bytes. The key error comes back as an ordinary result with
    // done set, and no output file is made.
    const WorkerMessage badKey =
        run(duziStreamTaskWith(QStringLiteral("abc")), {{"input", path("plain.txt")}, {"output", path("out")}});
    EXPECT_EQ(badKey, (WorkerMessage{{"error", "Hex string must have an even length"}, {"done", true}}));
    EXPECT_EQ(files(), QStringList({"plain.txt"}));
}

TEST_F(SealingTasks, TheOpenTaskTriesKeysInOrderAndReportsEachAttempt) {
    const QByteArray plain(1000, 'q');
    write("sealed.vovi", Baker().duziData(plain, kKey));
    const QString wrong = kOtherKey;
    const QString right = kKey;

    // The right key stands in the middle. The answer gives its zero-based position, 1, and the
    // duplicate wrong key after it is not reached.
    const WorkerMessage result = run(decryptStreamTaskWith({wrong, right, wrong}),
                                     {{"input", path("sealed.vovi")}, {"output", path("opened")}});
    // Which key opened it, for the open service to tell from the keys of
    // a layered package's members.
    EXPECT_EQ(result, (WorkerMessage{{"done", true}, {"ok", true}, {"keyIndex", 1}}));
    EXPECT_EQ(read("opened"), plain);
    // Padding fills up to the next multiple of 16: 1000 bytes are 62 blocks and 8 bytes, so 8 more
    // are added and the ciphertext has 1008.
    const qint64 ciphertext = 1008;
    // A small file is read once and opened in memory: one report, for the key that fits.
    EXPECT_EQ(messages_, (std::vector<WorkerMessage>{
                             {{"progress", ciphertext}, {"attemptIndex", 1}, {"totalAttempts", 3}},
                         }));
}

TEST_F(SealingTasks, TheOpenTaskReportsOneRisingProgressOverTheTagPassAndTheOpeningPass) {
    // Larger than the in-memory limit, so that the file is streamed and progress arrives in
    // several reports.
    const QByteArray plain(shared::CryptoStreamUtils::kInMemoryLimit + 3 * shared::CryptoStreamUtils::kOpenChunkSize, 'q');
    write("plain", plain);
    ASSERT_EQ(run(duziStreamTaskWith(kKey),
                  {{"input", path("plain")}, {"output", path("sealed")}})["done"],
              true);
    // The header takes 53 bytes: 5 for the mark and version, 16 for the IV and 32 for the tag.
    // Opening counts the ciphertext after it.
    const qint64 ciphertext = read("sealed.vovi").size() - 53;
    const QString wrong = kOtherKey;
    const QString right = kKey;
    // One key alone and the same key between two wrong ones must give the same plaintext and the
    // same kind of progress.
    for (const QStringList& keys : {QStringList{right}, QStringList{wrong, right, wrong}}) {
        const WorkerMessage result =
            run(decryptStreamTaskWith(keys), {{"input", path("sealed.vovi")}, {"output", path("opened")}});
        EXPECT_EQ(result, (WorkerMessage{{"done", true}, {"ok", true}, {"keyIndex", keys.size() == 1 ? 0 : 1}}));
        EXPECT_EQ(read("opened"), plain);
        ASSERT_FALSE(messages_.empty());
        for (size_t i = 1; i < messages_.size(); ++i) {
            // With several keys the file is passed over for the tags and again for the opening,
            // but the count may not start over between the two.
            EXPECT_GT(messages_[i]["progress"].get<qint64>(), messages_[i - 1]["progress"].get<qint64>());
            EXPECT_EQ(messages_[i]["totalAttempts"], keys.size());
        }
        // The last report equals the ciphertext size once, not twice, even where two passes were
        // made.
        EXPECT_EQ(messages_.back()["progress"], ciphertext);
        EXPECT_EQ(messages_.back()["attemptIndex"], keys.size() == 1 ? 0 : 1);
        QFile::remove(dir_.filePath("opened"));
    }
}

TEST_F(SealingTasks, TheOpenTaskEndsWithoutOutputWhenNoKeyFits) {
    write("sealed.vovi", Baker().duziData("secret", kKey));
    // No keyIndex and no failed member: this is the plain answer that no key fitted. An empty key
    // list gives the same one.
    const WorkerMessage notOpened = {{"done", true}, {"ok", false}};
    for (const QStringList& keys : {QStringList{kOtherKey}, QStringList{}}) {
        EXPECT_EQ(run(decryptStreamTaskWith(keys), {{"input", path("sealed.vovi")}, {"output", path("opened")}}),
                  notOpened);
    }
    EXPECT_EQ(files(), QStringList({"sealed.vovi"}));
}

TEST_F(SealingTasks, AnAttemptThatRaisesIsReportedAndTheNextKeyTried) {
    write("sealed.vovi", Baker().duziData("secret", kKey));
    // The output's folder does not exist: every attempt that gets past the tag fails to write.
    const WorkerMessage result = run(decryptStreamTaskWith({kKey, kKey}),
                                     {{"input", path("sealed.vovi")}, {"output", path("no-such-folder/opened")}});
    // Told apart from a file no key opens: the attempts failed.
    EXPECT_EQ(result, (WorkerMessage{{"done", true}, {"ok", false}, {"failed", true}}));
    // Reports of single attempts carry an error without done, which tells them from a final error
    // answer.
    const auto errors = std::count_if(messages_.begin(), messages_.end(),
                                      [](const WorkerMessage& m) { return m.contains("error") && !m.contains("done"); });
    EXPECT_EQ(errors, 2);
}

// A write that finds the disk full is told as such, on a real full disk:
// a small memory file system of its own, mounted in a child process's own
// view of the mounts (where the system lets a process have one).
TEST_F(SealingTasks, AnOpenOntoAFullDiskSaysTheDiskIsFull) {
    // 256 KiB of plaintext for a file system of 64 KiB, so the write must run out of space.
    const QByteArray plain(256 * 1024, 'f');
    write("sealed.vovi", Baker().duziData(plain, kKey));
    ASSERT_TRUE(QDir(dir_.path()).mkdir("small"));
    const QByteArray small = QFile::encodeName(dir_.filePath("small"));
    const std::string input = path("sealed.vovi");
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    // The mounts are made in a child process, so the test process keeps its own view. The child
    // ends with _exit, which skips destructors; otherwise its copy of dir_ would delete the folder
    // the parent still uses.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe[0]);
        // This answer stands until the namespace and both mounts have succeeded, so a system that
        // forbids them leads to a skip and not to a failure.
        std::string answer = "unsupported";
        // A mount namespace alone needs privileges, so a user namespace is tried along with it
        // second. The mounts are then made private, which keeps the new file system from spreading
        // back to the parent's view.
        if ((::unshare(CLONE_NEWNS) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) &&
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("tressel-test", small.constData(), "tmpfs", 0, "size=64k") == 0) {
            answer = "opened";
            try {
                TresselCryptoEngine engine(TresselCrypto::instance());
                // A failed attempt reaches the callback as an exception pointer, while the call
                // itself returns a negative index. The outer catch covers what is thrown directly.
                const int opened = shared::CryptoStreamUtils::streamDecryptWithAny(
                    engine, QString::fromStdString(input), {kKey}, {}, QString::fromUtf8(small) + "/opened", {},
                    [&answer](std::exception_ptr failure) {
                        try {
                            std::rethrow_exception(failure);
                        } catch (const std::exception& e) {
                            answer = (shared::isOutOfSpace(e) ? "full: " : "other: ") + std::string(e.what());
                        }
                    });
                // No key fitted and no failure was reported. This gets its own answer so that it
                // cannot pass for an opened file.
                if (opened < 0 && answer == "opened") {
                    answer = "not opened";
                }
            } catch (const std::exception& e) {
                answer = (shared::isOutOfSpace(e) ? "full: " : "other: ") + std::string(e.what());
            }
        }
        [[maybe_unused]] const ssize_t n = ::write(pipe[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string answer;
    char buffer[512];
    // Reads until end of file, which comes once no write end is open. The parent therefore closes
    // its own copy before this loop; otherwise the read would wait forever.
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) {
        answer.append(buffer, size_t(n));
    }
    ::close(pipe[0]);
    int status = 0;
    // Collects the child after its answer has been read, so that no zombie process stays behind.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (answer == "unsupported") {
        GTEST_SKIP() << "no mount namespace for a small file system here";
    }
    EXPECT_EQ(answer.substr(0, 6), "full: ") << answer;
    EXPECT_NE(answer.find("not enough space on the disk"), std::string::npos) << answer;
    // Nothing is left beside the input outside the small file system.
    EXPECT_EQ(files(), QStringList({"sealed.vovi"}));
}

// The open task's answer: whether the key fitted, or the attempt failed,
// and whether the disk was full.
TEST_F(SealingTasks, TheOpenTaskTellsAFullDiskFromAKeyThatDoesNotFit) {
    // The failure is built from an operation, a path and an errno value, which makes the disk-full
    // rule testable without a full disk.
    const shared::FileFailure full("write", "/x/opened", ENOSPC);
    const shared::FileFailure other("write", "/x/opened", EACCES);
    EXPECT_TRUE(shared::isOutOfSpace(full));
    // An exhausted quota counts as a full disk too.
    EXPECT_TRUE(shared::isOutOfSpace(shared::FileFailure("write", "/x/opened", EDQUOT)));
    EXPECT_FALSE(shared::isOutOfSpace(other));
    // The words alone do not count: a plain runtime_error with the system's own text is not taken
    // for a full disk.
    EXPECT_FALSE(shared::isOutOfSpace(std::runtime_error("Cannot write /x/opened: No space left on device")));
    // The message for a full disk gives just the file name, opened, while other failures give the
    // whole path and the system's reason.
    EXPECT_EQ(std::string(full.what()), "There is not enough space on the disk to write opened. Free some space and try again.");
    EXPECT_EQ(std::string(other.what()).rfind("Cannot write /x/opened: ", 0), 0u) << other.what();
}

}  // namespace
}  // namespace sealing_tasks_tests
}  // namespace tressel
