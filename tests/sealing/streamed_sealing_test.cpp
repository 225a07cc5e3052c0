// Whole files sealed and opened as streams, checksums, and the unpacking of a
// folder of sealed page files.
#include "sealing/baker.h"
#include "sealing/decrypter.h"
#include "sealing/format_error.h"
#include "sealing/shared/crypto_stream_utils.h"
#include "sealing/shared/folder_decrypter.h"
#include "sealing/shared/layered_decrypter.h"
#include "sealing/shared/logger.h"
#include "sealing/shared/private_output.h"
#include "sealing/shared/stream_baker.h"
#include "sealing/shared/stream_pipeline.h"
#include "sealing/tressel_crypto.h"
#include "sealing/tressel_crypto_engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace tressel {
namespace streamed_sealing_tests {
namespace {

using shared::CryptoStreamUtils;

// Both keys are 64 hexadecimal digits, or 32 bytes. The tests derive malformed keys from kKey by
// cutting digits off.
const QString kKey = QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
const QString kOtherKey = QStringLiteral("ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100");

// Fills whole 32-bit words, so it does not write past the buffer. Up to three bytes at the end
// stay zero: for 10 MiB + 5 bytes that is the last one.
QByteArray randomBytes(qsizetype size) {
    QByteArray bytes(size, '\0');
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

// Runs the stream functions directly, without the worker, on files in a temporary folder that is
// removed after each test. Tests check the files left behind as well as the answers.
class StreamedSealing : public ::testing::Test {
protected:
    StreamedSealing() : engine_(TresselCrypto::instance()), baker_(engine_, logger_), folders_(engine_, logger_) {}

    QString path(const QString& name) const { return dir_.filePath(name); }

    // A failed ASSERT_TRUE leaves this helper and not the test that called it. The file is closed
    // on return, before the code under test reads it.
    void write(const QString& name, const QByteArray& bytes) const {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // Returns a marker rather than empty bytes, since an empty file is a valid result in these
    // tests.
    QByteArray read(const QString& name) const {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // Includes hidden files, because the private output files have names with a leading dot.
    // Folders and pipes are not listed.
    QStringList files() const { return QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

    // Opens with a single key and the default options. The progress vector may be null, and the
    // count is then dropped.
    bool open(const QString& input, const QString& key, const QString& output,
              std::vector<qint64>* progress = nullptr) {
        return CryptoStreamUtils::streamDecrypt(
            engine_, path(input), key,
            [&](qint64 total) {
                if (progress) {
                    progress->push_back(total);
                }
            },
            path(output));
    }

    QTemporaryDir dir_;
    // Members are constructed in the order of their declaration, so the engine and the logger must
    // stay above the baker and the folder decrypter, which are built from them.
    TresselCryptoEngine engine_;
    shared::NoopLogger logger_;
    shared::StreamBaker baker_;
    shared::FolderDecrypter folders_;
};

// The smallest sealed file: 53 bytes of header and, since padding is added even to empty input,
// one whole block of 16, which makes 69.
TEST_F(StreamedSealing, AnEmptyFileSealsTo69BytesAndOpensToAnEmptyFile) {
    write("empty", {});
    std::vector<qint64> sealProgress;
    baker_.duziStream(path("empty"), kKey, [&](qint64 t) { sealProgress.push_back(t); }, path("empty"));
    // Sealing reports plaintext bytes, and an empty file has none, so the callback is not run.
    EXPECT_TRUE(sealProgress.empty());
    EXPECT_EQ(read("empty.vovi").size(), 69);

    std::vector<qint64> openProgress;
    EXPECT_TRUE(open("empty.vovi", kKey, "opened", &openProgress));
    EXPECT_EQ(read("opened"), QByteArray());
    // Opening reports ciphertext bytes, so the single padding block still counts as 16.
    EXPECT_EQ(openProgress, std::vector<qint64>{16});
}

// The ending is compared with its case: out.vovi is kept as it is, while OUT.VOVI does not count
// as having it and gets a second one.
TEST_F(StreamedSealing, NamesTheOutputWithAnExactVoviEnding) {
    write("plain", "x");
    const std::vector<std::pair<QString, QString>> cases = {
        {"out", "out.vovi"}, {"out.vovi", "out.vovi"}, {"OUT.VOVI", "OUT.VOVI.vovi"}};
    for (const auto& [given, expected] : cases) {
        baker_.duziStream(path("plain"), kKey, {}, path(given));
        EXPECT_TRUE(QFile::exists(path(expected))) << given.toStdString();
        // The temporary name used while sealing must be gone once the sealed file is in place.
        EXPECT_FALSE(QFile::exists(path(expected + ".tmp")));
    }
}

TEST_F(StreamedSealing, ALargeFileRoundTripsWithByteCountsAndTheSha256sumChecksum) {
    // Not a multiple of 16, so the last block is partly padding: 10485765 bytes grow to 10485776
    // of ciphertext, and the sealed file has 10485829 with its header.
    const QByteArray plain = randomBytes(10 * 1024 * 1024 + 5);
    write("big.bin", plain);
    std::vector<qint64> sealProgress;
    const QString checksum =
        baker_.duziStream(path("big.bin"), kKey, [&](qint64 t) { sealProgress.push_back(t); }, path("big.bin"));

    ASSERT_FALSE(sealProgress.empty());
    EXPECT_TRUE(std::is_sorted(sealProgress.begin(), sealProgress.end()));
    EXPECT_EQ(sealProgress.back(), plain.size());
    // The checksum returned by sealing is that of the sealed file, header included, and not of the
    // plaintext.
    EXPECT_EQ(checksum, CryptoStreamUtils::calculateFileChecksum(path("big.bin.vovi"), engine_));
    QProcess sha256sum;
    // The system tool gives an answer independent of the engine. It prints 64 digits and then the
    // file name, so the name is cut off.
    sha256sum.start("sha256sum", {path("big.bin.vovi")});
    ASSERT_TRUE(sha256sum.waitForFinished());
    EXPECT_EQ(QString::fromLatin1(sha256sum.readAllStandardOutput().left(64)), checksum);
    EXPECT_EQ(files(), QStringList({"big.bin", "big.bin.vovi"}));

    std::vector<qint64> openProgress;
    EXPECT_TRUE(open("big.bin.vovi", kKey, "opened.bin", &openProgress));
    EXPECT_EQ(read("opened.bin"), plain);
    EXPECT_TRUE(std::is_sorted(openProgress.begin(), openProgress.end()));
    // The count ends at the ciphertext size, which is the file without its 53 bytes of header.
    EXPECT_EQ(openProgress.back(), read("big.bin.vovi").size() - 53);
}

// The streamed and the in-memory code must write the same container, so each one's output is
// opened by the other.
TEST_F(StreamedSealing, InteroperatesWithTheInMemoryContainerBothWays) {
    const QByteArray plain = randomBytes(100000);
    write("plain", plain);
    baker_.duziStream(path("plain"), kKey, {}, path("streamed"));
    EXPECT_EQ(Decrypter().tryDecrypt(read("streamed.vovi"), kKey), plain);

    write("memory.vovi", Baker().duziData(plain, kKey));
    EXPECT_TRUE(open("memory.vovi", kKey, "from-memory"));
    EXPECT_EQ(read("from-memory"), plain);
}

TEST_F(StreamedSealing, AnythingThatDoesNotOpenAnswersFalseAndLeavesTheOutputAlone) {
    write("plain", randomBytes(1000));
    baker_.duziStream(path("plain"), kKey, {}, path("sealed"));
    const QByteArray sealed = read("sealed.vovi");
    QByteArray flipped = sealed;
    // Byte 200 lies past the 53-byte header, so one bit of the ciphertext changes and the tag no
    // longer matches.
    flipped[200] = static_cast<char>(flipped[200] ^ 0x01);
    QByteArray version2 = sealed;
    // Byte 4 follows the four letters of the mark and holds the version. Version 2 is refused even
    // though the rest of the file is intact.
    version2[4] = 2;
    QByteArray notTrvk = sealed;
    notTrvk[0] = 'X';
    write("flipped.vovi", flipped);
    write("cut.vovi", sealed.chopped(1));
    write("version2.vovi", version2);
    write("not-trvk.vovi", notTrvk);
    // Shorter than the 53-byte header, so there is no whole tag to compare.
    write("short-header.vovi", sealed.left(40));
    write("existing", "keep me");

    // Besides a wrong key, the list holds keys with 63 digits, 62 digits and digits that are not
    // hexadecimal. Opening answers false for these, where sealing throws.
    const std::vector<std::pair<QString, QString>> cases = {
        {"sealed.vovi", kOtherKey},       {"sealed.vovi", kKey.left(63)},  {"sealed.vovi", kKey.left(62)},
        {"sealed.vovi", QString(64, 'g')}, {"flipped.vovi", kKey},          {"cut.vovi", kKey},
        {"version2.vovi", kKey},           {"not-trvk.vovi", kKey},         {"short-header.vovi", kKey}};
    // Taken before the loop, so the list has no file named output; one left by any of the cases
    // would show as a difference.
    const QStringList before = files();
    for (const auto& [input, key] : cases) {
        EXPECT_FALSE(open(input, key, "output")) << input.toStdString();
        // The same input is also opened onto a file that exists, which must keep its content when
        // the opening fails.
        EXPECT_FALSE(open(input, key, "existing")) << input.toStdString();
    }
    EXPECT_EQ(files(), before);
    EXPECT_EQ(read("existing"), "keep me");
}

TEST_F(StreamedSealing, ACorrectlyTaggedContainerThatDoesNotDecryptAnswersFalseWithoutOutput) {
    // Containers that only a holder of the key can make: the tag matches, the ciphertext does not decrypt.
    const QByteArray key = QByteArray::fromHex(kKey.toLatin1());
    const QByteArray iv(16, '\x07');
    // Builds a container by hand: mark and version, IV, tag, ciphertext. The tag covers the IV and
    // the ciphertext, so it matches whatever bytes are passed in.
    const auto container = [&](const QByteArray& ciphertext) {
        return QByteArray("TRVK\x01") + iv + engine_.hmacSha256(key, iv + ciphertext) + ciphertext;
    };
    // Two whole blocks whose last plaintext byte is 0: never valid padding.
    const QByteArray badPadding = engine_.aesEncrypt(key, iv, QByteArray(31, 'p') + '\0').left(32);
    write("bad-padding.vovi", container(badPadding));
    // 20 bytes are one block and a quarter, which cannot be decrypted as whole blocks.
    write("partial-block.vovi", container(badPadding.left(20)));
    // Even an empty plaintext has one block of ciphertext, so none at all is refused in spite of
    // its matching tag.
    write("no-ciphertext.vovi", container({}));
    write("existing", "keep me");
    const QStringList before = files();

    for (const QString input : {"bad-padding.vovi", "partial-block.vovi", "no-ciphertext.vovi"}) {
        EXPECT_FALSE(open(input, kKey, "output")) << input.toStdString();
        EXPECT_FALSE(open(input, kKey, "existing")) << input.toStdString();
    }
    EXPECT_EQ(files(), before);
    EXPECT_EQ(read("existing"), "keep me");
}

TEST_F(StreamedSealing, RefusesBadKeysBeforeTouchingAnyFile) {
    write("plain", "x");
    // 63 digits do not pair up, 62 digits pair up to 31 bytes, and 64 letters z have the right
    // length but the wrong characters. Each has its own message.
    const std::vector<std::pair<QString, std::string>> cases = {
        {kKey.left(63), "Hex string must have an even length"},
        {kKey.left(62), "Key must be 32 bytes for AES-256"},
        {QString(64, 'z'), "Hex string contains a character that is not a hexadecimal digit"}};
    for (const auto& [key, message] : cases) {
        try {
            baker_.duziStream(path("plain"), key, {}, path("out"));
            ADD_FAILURE() << "accepted " << key.toStdString();
        } catch (const std::exception& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
    // The key is judged before the output is created, so not even a temporary file is left.
    EXPECT_EQ(files(), QStringList({"plain"}));
}

TEST_F(StreamedSealing, AFailedSealRemovesOnlyItsOwnTemporaryFile) {
    // Files at the given name and at the final name both exist beforehand. A failed seal must
    // leave the two untouched, so the sealed bytes may replace out.vovi just after success.
    write("out", "a file the caller already had");
    write("out.vovi", "an older sealed file");
    EXPECT_THROW(baker_.duziStream(path("missing"), kKey, {}, path("out")), std::runtime_error);
    write("plain", randomBytes(CryptoStreamUtils::kChunkSize * 2));
    // The last argument is the stop check. It answers true from its first call, so the seal ends
    // with OperationStopped instead of finishing its two chunks.
    EXPECT_THROW(baker_.duziStream(path("plain"), kKey, {}, path("out"), [] { return true; }),
                 shared::OperationStopped);

    // A read that fails on the reading thread reaches the caller all the same.
    ASSERT_TRUE(QDir(dir_.path()).mkdir("folder"));
    EXPECT_THROW(baker_.duziStream(path("folder"), kKey, {}, path("out")), std::runtime_error);

    // The folder made above is missing from the list because files() names no folders.
    EXPECT_EQ(files(), QStringList({"out", "out.vovi", "plain"}));
    EXPECT_EQ(read("out"), "a file the caller already had");
    EXPECT_EQ(read("out.vovi"), "an older sealed file");
}

// A named pipe chosen as the file to seal, open or check is refused at once:
// opening it would wait for a writer. (Should an open wait all the same, a
// writer comes after five seconds and the expectations fail rather than hang.)
TEST_F(StreamedSealing, ANamedPipeIsRefusedWithoutWaitingForAWriter) {
    // mkfifo takes a path in the file system's own encoding, not a QString.
    const QByteArray fifo = QFile::encodeName(path("pipe.vovi"));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    std::atomic<bool> done = false;
    std::thread rescuer([&] {
        // 500 waits of 10 milliseconds make the five seconds. The flag is checked on each turn, so
        // the thread ends soon after the expected refusals.
        for (int i = 0; i < 500 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        while (!done) {
            // With O_NONBLOCK this open fails while nobody has the pipe open for reading, and so
            // cannot hang the helper thread itself. Once it succeeds, a waiting reader is
            // released.
            const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // Turns the outcome into text, so that a call that returns normally fails the comparison with
    // "no refusal" in place of a message.
    const auto refusal = [](auto&& call) {
        try {
            call();
        } catch (const std::runtime_error& error) {
            return std::string(error.what());
        }
        return std::string("no refusal");
    };
    const std::string expected = "Cannot open " + path("pipe.vovi").toStdString() + ": it is not a regular file";
    EXPECT_EQ(refusal([&] { baker_.duziStream(path("pipe.vovi"), kKey, {}, path("out")); }), expected);
    EXPECT_EQ(refusal([&] { open("pipe.vovi", kKey, "opened"); }), expected);
    EXPECT_EQ(refusal([&] { CryptoStreamUtils::calculateFileChecksum(path("pipe.vovi"), engine_); }), expected);
    // Must be set before the join, since the helper thread loops until it sees the flag.
    done = true;
    rescuer.join();
    // The pipe itself is not a regular file and is not listed, so an empty list means that no
    // output was made.
    EXPECT_EQ(files(), QStringList());
}

TEST_F(StreamedSealing, AStoppedOpenLeavesNoOutput) {
    // One byte past the in-memory limit, so the file is opened as a stream.
    write("plain", randomBytes(CryptoStreamUtils::kInMemoryLimit + 1));
    baker_.duziStream(path("plain"), kKey, {}, path("sealed"));
    int checks = 0;
    shared::OpenOptions options;
    // Answers false three times and true from the fourth check on, so the stop comes after the
    // opening has begun.
    options.stop = [&] { return ++checks > 3; };
    EXPECT_THROW(CryptoStreamUtils::streamDecrypt(engine_, path("sealed.vovi"), kKey, {}, path("opened"), options),
                 shared::OperationStopped);
    EXPECT_EQ(files(), QStringList({"plain", "sealed.vovi"}));
}

TEST_F(StreamedSealing, AFileChangedWhileItIsOpenedGivesTheOriginalOrNothing) {
    // Bytes the reader has already passed cannot change what was verified;
    // bytes ahead of it are read, verified and refused.
    const QByteArray plain = randomBytes(6 * CryptoStreamUtils::kOpenChunkSize + 100);
    write("plain", plain);
    baker_.duziStream(path("plain"), kKey, {}, path("sealed"));
    const QByteArray sealed = read("sealed.vovi");
    const qint64 header = 53;

    enum class Change { FlipBehind, FlipAhead, CutAhead, Grow };
    struct Case {
        const char* name;
        Change change;
        QStringList keys;
        // Whether helper engines are supplied. Without them the work stays on one thread, and the
        // outcome must be the same.
        bool helpers;
        // Whether the original plaintext is expected; otherwise the opening must fail and leave no
        // output.
        bool opens;
    };
    const QStringList one = {kKey};
    const QStringList several = {kOtherKey, kKey};
    const std::vector<Case> cases = {
        {"flip behind", Change::FlipBehind, one, true, true},
        {"flip behind, one thread", Change::FlipBehind, one, false, true},
        {"flip ahead", Change::FlipAhead, one, true, false},
        {"flip ahead, one thread", Change::FlipAhead, one, false, false},
        {"cut ahead", Change::CutAhead, one, true, false},
        {"grow", Change::Grow, one, true, false},
        // With several keys the change comes during the tag pass; the opening pass reads the changed file.
        {"several keys, flip behind", Change::FlipBehind, several, true, false},
        {"several keys, flip ahead", Change::FlipAhead, several, true, false},
    };
    for (const Case& c : cases) {
        // Puts the intact sealed file back, since the previous case has changed it on disk.
        write("sealed.vovi", sealed);
        bool changed = false;
        shared::OpenOptions options;
        if (c.helpers) {
            options.helperEngines = [] { return std::make_unique<TresselCryptoEngine>(TresselCrypto::instance()); };
        }
        // Runs during the opening itself, which places the change at a known point of the reading
        // without any timing.
        options.onRead = [&](qint64 readSoFar) {
            // The hook runs for further reads too, but the file is changed once. A second flip
            // would move with the reader and blur which bytes were affected.
            if (changed) {
                return;
            }
            changed = true;
            QFile file(path("sealed.vovi"));
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            switch (c.change) {
            case Change::FlipBehind:
            case Change::FlipAhead: {
                // Both positions are counted from the end of the header. Behind means 100 bytes
                // before the reading point; ahead means two chunks past it. If the first report
                // comes after one chunk, the flip ahead lands three chunks into the ciphertext of
                // more than six.
                const qint64 at = header + (c.change == Change::FlipBehind ? readSoFar - 100
                                                                           : readSoFar + 2 * CryptoStreamUtils::kOpenChunkSize);
                file.seek(at);
                // The new byte comes from the copy in memory and differs in one bit, so the write
                // is certain to change the file.
                file.write(QByteArray(1, static_cast<char>(sealed[at] ^ 0x40)));
                break;
            }
            case Change::CutAhead:
                // Leaves one chunk beyond what was read and drops the rest, so the reader meets an
                // early end.
                file.resize(header + readSoFar + CryptoStreamUtils::kOpenChunkSize);
                break;
            case Change::Grow:
                file.seek(file.size());
                // 16 bytes are one whole block, so the length alone still looks like valid
                // ciphertext.
                file.write(QByteArray(16, 'g'));
                break;
            }
        };
        const int opened =
            CryptoStreamUtils::streamDecryptWithAny(engine_, path("sealed.vovi"), c.keys, {}, path("opened"), options);
        // Guards against a case passing without its change, should the hook not have run.
        EXPECT_TRUE(changed) << c.name;
        EXPECT_EQ(opened >= 0, c.opens) << c.name;
        if (opened >= 0) {
            EXPECT_EQ(read("opened"), plain) << c.name;
            QFile::remove(path("opened"));
        }
        EXPECT_EQ(files(), QStringList({"plain", "sealed.vovi"})) << c.name;
    }
}

TEST_F(StreamedSealing, CandidateKeysAreCheckedInOneReadAndTheFirstThatFitsOpens) {
    const QByteArray plain = randomBytes(5 * CryptoStreamUtils::kOpenChunkSize + 3);
    write("plain", plain);
    baker_.duziStream(path("plain"), kKey, {}, path("sealed"));
    const qint64 ciphertext = read("sealed.vovi").size() - 53;
    // A malformed key, a wrong one, the right one and a duplicate of it. The first two are passed
    // over without an exception, and the answer is position 2, not 3.
    const QStringList keys = {kKey.left(10), kOtherKey, kKey, kKey};

    for (const bool helpers : {true, false}) {
        shared::OpenOptions options;
        if (helpers) {
            options.helperEngines = [] { return std::make_unique<TresselCryptoEngine>(TresselCrypto::instance()); };
        }
        qint64 read_ = 0;
        // Keeps the highest total reported, which must come to the ciphertext size exactly and not
        // run past it.
        options.onRead = [&](qint64 total) { read_ = std::max(read_, total); };
        std::vector<std::pair<qint64, int>> progress;
        const int opened = CryptoStreamUtils::streamDecryptWithAny(
            engine_, path("sealed.vovi"), keys, [&](qint64 p, int k) { progress.emplace_back(p, k); }, path("opened"),
            options);
        EXPECT_EQ(opened, 2);
        EXPECT_EQ(read("opened"), plain);
        ASSERT_FALSE(progress.empty());
        // Compares the byte counts alone; equal neighbours are allowed, falling ones are not.
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end(),
                                   [](const auto& a, const auto& b) { return a.first < b.first; }));
        EXPECT_EQ(progress.back(), std::make_pair(ciphertext, 2));
        EXPECT_EQ(read_, ciphertext);
        QFile::remove(path("opened"));

        // A wrong key and a malformed one together give -1, the answer for no key that fits.
        EXPECT_EQ(CryptoStreamUtils::streamDecryptWithAny(engine_, path("sealed.vovi"), {kOtherKey, kKey.left(62)}, {},
                                                          path("opened"), options),
                  -1);
        EXPECT_EQ(files(), QStringList({"plain", "sealed.vovi"}));
    }
}

TEST_F(StreamedSealing, LargeFilesThatDoNotOpenLeaveNothingWithOrWithoutHelperThreads) {
    // Above the in-memory limit by three chunks, so these failures take the streamed path, which
    // has begun to write plaintext before the end of the file is checked.
    const qint64 size = CryptoStreamUtils::kInMemoryLimit + 3 * CryptoStreamUtils::kOpenChunkSize;
    write("plain", randomBytes(size));
    baker_.duziStream(path("plain"), kKey, {}, path("sealed"));
    QByteArray flipped = read("sealed.vovi");
    // The change sits in the very last byte, so the mismatch can be known only after the whole
    // file has been read.
    flipped[flipped.size() - 1] = static_cast<char>(flipped[flipped.size() - 1] ^ 0x01);
    write("flipped.vovi", flipped);
    // Tagged correctly, but the last block's padding is invalid.
    const QByteArray key = QByteArray::fromHex(kKey.toLatin1());
    const QByteArray iv(16, '\x07');
    // The plaintext ends in a zero byte and fills whole blocks, so encryption adds one block of
    // padding. Cutting those 16 bytes off leaves the zero where a padding length of 1 to 16
    // belongs.
    const QByteArray ciphertext = engine_.aesEncrypt(key, iv, randomBytes(size - 1) + '\0').chopped(16);
    write("bad-padding.vovi", QByteArray("TRVK\x01") + iv + engine_.hmacSha256(key, iv + ciphertext) + ciphertext);
    write("existing", "keep me");
    const QStringList before = files();

    for (const bool helpers : {true, false}) {
        shared::OpenOptions options;
        if (helpers) {
            options.helperEngines = [] { return std::make_unique<TresselCryptoEngine>(TresselCrypto::instance()); };
        }
        const std::vector<std::pair<QString, QString>> cases = {
            {"sealed.vovi", kOtherKey}, {"flipped.vovi", kKey}, {"bad-padding.vovi", kKey}};
        for (const auto& [input, k] : cases) {
            // Tries a new name and an existing file, so both a leftover and a lost older file
            // would be noticed.
            for (const QString output : {"output", "existing"}) {
                EXPECT_FALSE(CryptoStreamUtils::streamDecrypt(engine_, path(input), k, {}, path(output), options))
                    << input.toStdString() << " helpers " << helpers;
            }
        }
    }
    EXPECT_EQ(files(), before);
    EXPECT_EQ(read("existing"), "keep me");
}

TEST_F(StreamedSealing, ThePlaintextIsWrittenWhereNoOtherProcessFindsItByName) {
    write("plain", randomBytes(CryptoStreamUtils::kInMemoryLimit + CryptoStreamUtils::kOpenChunkSize));
    baker_.duziStream(path("plain"), kKey, {}, path("sealed"));
    write("opened", "an older result");
    QStringList during;
    shared::OpenOptions options;
    // Lists the folder from inside the opening and keeps the latest listing, which shows what
    // another process could see at that moment.
    options.onRead = [&](qint64) { during = files(); };
    ASSERT_TRUE(CryptoStreamUtils::streamDecrypt(engine_, path("sealed.vovi"), kKey, {}, path("opened"), options));
    // The name opened is there because of the older result; no further name appears while the
    // plaintext is being written.
    EXPECT_EQ(during, QStringList({"opened", "plain", "sealed.vovi"}));
    EXPECT_EQ(read("opened"), read("plain"));
    EXPECT_EQ(files(), QStringList({"opened", "plain", "sealed.vovi"}));
    // The finished file grants no read permission to the group or to others.
    EXPECT_EQ(QFileInfo(path("opened")).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
}

TEST_F(StreamedSealing, NamedPrivateFilesAreRemovedOnFailureAndAfterACrash) {
    // Where unnamed files are not available, a named owner-only file stands in.
    {
        // Passing false asks for the named kind even where unnamed files are available. Leaving
        // this block without commit must remove the file.
        shared::PrivateOutput output(path("result"), false);
        EXPECT_EQ(output.kind(), shared::PrivateOutput::Kind::Named);
        shared::writeFully(output.fd(), "abc", 3, path("result"));
    }
    EXPECT_EQ(files(), QStringList());
    {
        write("result", "older");
        shared::PrivateOutput output(path("result"), false);
        shared::writeFully(output.fd(), "abc", 3, path("result"));
        // The commit puts the new content in place of the older file and leaves no second name
        // behind.
        output.commit();
    }
    EXPECT_EQ(files(), QStringList({"result"}));
    EXPECT_EQ(read("result"), "abc");

    // A crashed process's file carries its id; the next named file beside the same target removes it.
    QProcess gone;
    // A process that does nothing and ends supplies an id that belonged to a real process and is
    // no longer running.
    gone.start("true", {});
    ASSERT_TRUE(gone.waitForStarted());
    // Read before the wait, because QProcess gives 0 for a process that has finished.
    const qint64 gonePid = gone.processId();
    ASSERT_TRUE(gone.waitForFinished());
    // The name holds the target, the process id and a suffix. This one has the id of the ended
    // process and is removed when the next output for result is made.
    const QString leftover = ".result.opening-" + QString::number(gonePid) + "-a1b2c3";
    // Carries the id of this test process, which is alive, so the cleanup must leave it.
    const QString live = ".result.opening-" + QString::number(QCoreApplication::applicationPid()) + "-d4e5f6";
    write(leftover, "plaintext of a crashed open");
    write(live, "an open that is still running");
    // Belongs to another target, so it stays, whatever the process in its name is doing.
    write(".other.opening-1-x", "not ours to judge");
    { shared::PrivateOutput output(path("result"), false); }
    EXPECT_EQ(files(), QStringList({".other.opening-1-x", live, "result"}));
}

TEST_F(StreamedSealing, ChecksumMatchesSha256AndRaisesForAMissingFile) {
    write("abc", "abc");
    EXPECT_EQ(CryptoStreamUtils::calculateFileChecksum(path("abc"), engine_),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A file that cannot be read raises an error, so no checksum can be mistaken for that of an
    // empty file.
    EXPECT_THROW(CryptoStreamUtils::calculateFileChecksum(path("missing"), engine_), std::runtime_error);
}

TEST_F(StreamedSealing, UnpacksSealedPageFilesInPlaceWithoutFollowingLinks) {
    QTemporaryDir outside;
    const QByteArray sealedPage = Baker().duziData("page", kKey);
    write("a.pdf.vovi", sealedPage);
    ASSERT_TRUE(QDir(dir_.path()).mkpath("sub/deeper"));
    // The ending is found here in capitals too, and stripping it gives b.pdf.
    write("sub/b.pdf.VOVI", Baker().duziData("page b", kKey));
    write("sub/deeper/c.pdf.vovi", Baker().duziData("page c", kKey));
    write("c.pdf", "plain");
    // Sealed with a key that is not handed over, so it must stay sealed and no other.pdf may
    // appear.
    write("other.pdf.vovi", Baker().duziData("not for us", kOtherKey));
    QFile outsidePage(outside.filePath("x.pdf.vovi"));
    ASSERT_TRUE(outsidePage.open(QIODevice::WriteOnly));
    outsidePage.write(sealedPage);
    outsidePage.close();
    // One link leads to a folder and the next one to a file, both outside. Following either would
    // write plaintext beyond the folder being unpacked.
    ASSERT_TRUE(QFile::link(outside.path(), path("linked")));
    ASSERT_TRUE(QFile::link(outside.filePath("x.pdf.vovi"), path("link.pdf.vovi")));

    // The first key is malformed and is passed over; the second one opens the pages.
    folders_.recursivelyDecryptVoviFiles(dir_.path(), {kOtherKey.left(10), kKey});

    EXPECT_EQ(read("a.pdf"), "page");
    EXPECT_EQ(read("sub/b.pdf"), "page b");
    EXPECT_EQ(read("sub/deeper/c.pdf"), "page c");
    EXPECT_EQ(read("c.pdf"), "plain");
    // A page that opened is replaced: its sealed file is removed once the plain one stands beside
    // it.
    EXPECT_FALSE(QFile::exists(path("a.pdf.vovi")));
    EXPECT_FALSE(QFile::exists(path("sub/b.pdf.VOVI")));
    EXPECT_TRUE(QFile::exists(path("other.pdf.vovi")));
    EXPECT_FALSE(QFile::exists(path("other.pdf")));
    // The page outside would open with the key given, so its being untouched shows that the links
    // were not followed.
    EXPECT_TRUE(QFile::exists(outside.filePath("x.pdf.vovi")));
    EXPECT_FALSE(QFile::exists(outside.filePath("x.pdf")));
    EXPECT_FALSE(QFile::exists(path("link.pdf")));
}

}  // namespace
}  // namespace streamed_sealing_tests
}  // namespace tressel

namespace tressel {
namespace streamed_sealing_tests {
namespace {

// Whether `path` opens and gives a byte (a /proc file this system may lack).
bool givesBytes(const QString& path) {
    // A pagemap entry is 8 bytes, so one entry is enough for the check. Unbuffered reading keeps
    // Qt from asking for a larger block.
    QFile file(path);
    return file.open(QIODevice::ReadOnly | QIODevice::Unbuffered) && !file.read(8).isEmpty();
}

}  // namespace

// Sealing, summing and opening read no further than the size the file had
// when they began (and a small margin): a file that never ends or grows while
// it is read is refused, and nothing is left behind.
TEST_F(StreamedSealing, StreamedReadsStopWhereTheFileWasSizedAndLeaveNothing) {
    // A /proc file reports a size of 0 and yet gives bytes, so reading on until the end of file
    // would go far past the size taken at the start.
    const QString neverEnding = QStringLiteral("/proc/self/pagemap");
    if (!givesBytes(neverEnding)) {
        GTEST_SKIP() << "this system gives no /proc/self/pagemap";
    }
    const std::string endless = "pagemap grew while Tressel was reading it";
    try {
        // ReadLimitError is the one type caught here, so any other exception fails the test.
        baker_.duziStream(neverEnding, kKey, {}, path("out"));
        ADD_FAILURE() << "sealed a file that never ends";
    } catch (const ReadLimitError& error) {
        EXPECT_EQ(error.what(), endless);
    }
    try {
        CryptoStreamUtils::calculateFileChecksum(neverEnding, engine_);
        ADD_FAILURE() << "summed a file that never ends";
    } catch (const ReadLimitError& error) {
        EXPECT_EQ(error.what(), endless);
    }
    // The layered decrypter answers false for the same file, where sealing and summing throw.
    EXPECT_FALSE(shared::LayeredDecrypter(engine_, logger_)
                     .layeredDecryptStream(neverEnding, {kKey}, path("restored"), shared::TokenSetting::PlainText, 4096));
    EXPECT_EQ(files(), QStringList());

    // A file that grows while it is sealed: the reading thread is at most
    // three blocks ahead when the first one is done, far from the end.
    write("growing", QByteArray(5 * 1024 * 1024, 'x'));
    bool grown = false;
    // Appends 1 MiB at the first call alone. The progress callback runs repeatedly, and
    // std::exchange sets the flag and tests it in one step.
    const auto grow = [&](const QString& name) {
        if (!std::exchange(grown, true)) {
            QFile file(path(name));
            ASSERT_TRUE(file.open(QIODevice::Append));
            file.write(QByteArray(1024 * 1024, 'g'));
        }
    };
    try {
        // The file grows from within the progress callback, so it happens after the size was taken
        // and before the reading has finished.
        baker_.duziStream(path("growing"), kKey, [&](qint64) { grow("growing"); }, path("out"));
        ADD_FAILURE() << "sealed a file that grew";
    } catch (const ReadLimitError& error) {
        // The message holds the file's name without its folder.
        EXPECT_STREQ(error.what(), "growing grew while Tressel was reading it");
    }
    EXPECT_EQ(files(), QStringList({"growing"}));

    // A sealed file that grows while it is opened (past the in-memory size,
    // so it is streamed): the growth comes on the reading thread itself.
    write("plain", QByteArray(5 * 1024 * 1024, 'p'));
    baker_.duziStream(path("plain"), kKey, {}, path("sealed.vovi"));
    // Arms the helper again; without this the sealed file would not grow and would simply open.
    grown = false;
    shared::OpenOptions options;
    options.onRead = [&](qint64) { grow("sealed.vovi"); };
    // Growth by 1 MiB raises ReadLimitError, while the 16 bytes appended in the earlier test of
    // changed files end as a plain failure to open.
    EXPECT_THROW(
        CryptoStreamUtils::streamDecryptWithAny(engine_, path("sealed.vovi"), {kKey}, {}, path("opened"), options),
        ReadLimitError);
    // Neither the refused seal nor the refused opening has left a file: out.vovi and opened are
    // both absent.
    EXPECT_EQ(files(), QStringList({"growing", "plain", "sealed.vovi"}));
}

}  // namespace streamed_sealing_tests
}  // namespace tressel
