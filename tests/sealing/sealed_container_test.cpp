// The sealed container as both families write and read it, its malformed,
// truncated, tampered and wrong-key forms, and an independent implementation.
#include "foundation/log_service.h"
#include "sealing/baker.h"
#include "sealing/decrypter.h"
#include "sealing/format_error.h"
#include "sealing/hex_coding.h"
#include "sealing/shared/engine_baker.h"
#include "sealing/shared/engine_decrypter.h"
#include "sealing/shared/quiet_hex_coding.h"
#include "sealing/shared/sealed_container.h"
#include "sealing/tressel_crypto.h"
#include "sealing/tressel_crypto_engine.h"

#include <algorithm>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>
#include "support/messages.h"

using tressel::FormatError;
using tressel::LogService;
using tressel::TresselCrypto;

using tressel::test::messageOf;

namespace sealed_container_tests {
namespace {

// Both keys are 64 lower-case digits, or 32 bytes, and differ from the first digit on. The log
// test relies on the lower case, since it searches lower-cased lines for the start of each key.
const QString kKey = QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
const QString kOtherKey = QStringLiteral("ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100");

// Pairs one way of sealing with one way of opening, both taking the key as hexadecimal text. The
// families built below share some halves, so that each in-place path is also run against the
// ordinary ones. A seal that is refused throws, while an open that is refused gives nullopt.
struct Family {
    const char* name;
    std::function<QByteArray(const QByteArray&, const QString&)> seal;
    std::function<std::optional<QByteArray>(const QByteArray&, const QString&)> open;
};

class SealedContainer : public ::testing::Test {
protected:
    // Only decrypter_ is given log_, and the sealing package's objects get noop_. Whatever lands
    // in events_ therefore came from the application's reader, which the tests that count lines
    // depend on.
    SealedContainer()
        : log_(true, [this](const LogService::Event& e) { events_.push_back(e); }),
          engine_(TresselCrypto::instance()),
          sharedBaker_(engine_, noop_),
          sharedDecrypter_(engine_, noop_),
          decrypter_(&log_) {
        families_ = {
            {"application", [this](const QByteArray& d, const QString& k) { return baker_.duziData(d, k); },
             [this](const QByteArray& s, const QString& k) { return decrypter_.tryDecrypt(s, k); }},
            {"sealing package", [this](const QByteArray& d, const QString& k) { return sharedBaker_.duziData(d, k); },
             [this](const QByteArray& s, const QString& k) { return sharedDecrypter_.tryDecrypt(s, k); }},
            {"application, in place", [this](const QByteArray& d, const QString& k) { return sealInPlace(d, k); },
             [this](const QByteArray& s, const QString& k) { return decrypter_.tryDecrypt(s, k); }},
            {"application, opened in place",
             [this](const QByteArray& d, const QString& k) { return baker_.duziData(d, k); },
             [this](const QByteArray& s, const QString& k) { return openInPlace(s, k); }},
        };
    }

    // `data` sealed where it lies: in an array with room before and after it.
    QByteArray sealInPlace(const QByteArray& data, const QString& key) const {
        // The array has to be laid out as the writer expects: room for the header, then the data,
        // then room for the padding. The data's length is passed separately because the array's
        // own size includes both rooms.
        QByteArray buffer(tressel::Baker::kHeaderRoom + data.size() + tressel::Baker::kPaddingRoom, '\0');
        std::copy(data.begin(), data.end(), buffer.begin() + tressel::Baker::kHeaderRoom);
        return baker_.duziInPlace(std::move(buffer), data.size(), key);
    }

    // `sealed` opened over a copy of its own: the plaintext in that copy's
    // array, which is left empty; when nothing opens, the copy unchanged.
    std::optional<QByteArray> openInPlace(const QByteArray& sealed, const QString& key) const {
        // Built from pointer and size so that the bytes are really copied. A plain assignment
        // would share the array with `sealed`, and the check that the plaintext lies in the same
        // array would then mean nothing.
        QByteArray copy(sealed.constData(), sealed.size());
        const char* const array = copy.constData();
        std::optional<QByteArray> plaintext = decrypter_.tryDecryptInPlace(copy, key);
        if (!plaintext) {
            EXPECT_EQ(copy, sealed) << "left as it was";
        } else {
            // On success the array has passed to the plaintext, so the caller's copy no longer
            // holds it. An empty plaintext is let through without comparing addresses.
            EXPECT_TRUE(copy.isEmpty());
            EXPECT_TRUE(plaintext->isEmpty() || plaintext->constData() == array) << "in the same array";
        }
        return plaintext;
    }

    // Every reader's answer for `sealed` under `key`.
    void expectNothing(const QByteArray& sealed, const QString& key, const std::string& what) {
        for (const Family& f : families_) {
            EXPECT_EQ(f.open(sealed, key), std::nullopt) << f.name << ": " << what;
        }
    }

    // The order of these members matters, as they are built from top to bottom: log_ writes to
    // events_, the shared pair uses engine_ and noop_, and decrypter_ takes the address of log_.
    std::vector<LogService::Event> events_;
    LogService log_;
    tressel::TresselCryptoEngine engine_;
    tressel::shared::NoopLogger noop_;
    tressel::shared::EngineBaker sharedBaker_;
    tressel::shared::EngineDecrypter sharedDecrypter_;
    tressel::Baker baker_;
    tressel::Decrypter decrypter_;
    std::vector<Family> families_;
};


}  // namespace

TEST_F(SealedContainer, LayoutSizesAndOpeningAcrossFamilies) {
    struct Case { int plaintext; int sealed; };
    // The header takes 53 bytes: 4 of magic, 1 of version, 16 of IV and 32 of tag. The padded
    // ciphertext follows, so 15 bytes give 53 + 16 = 69, 16 give 53 + 32 = 85, and 1000 give 53 +
    // 1008 = 1061.
    for (const Case c : {Case{1, 69}, Case{15, 69}, Case{16, 85}, Case{17, 85}, Case{1000, 1061}}) {
        const QByteArray plaintext(c.plaintext, 'q');
        for (const Family& writer : families_) {
            const QByteArray sealed = writer.seal(plaintext, kKey);
            EXPECT_EQ(sealed.size(), c.sealed) << writer.name;
            EXPECT_EQ(sealed.left(5), QByteArray("TRVK\x01"));
            // The tag covers IV and ciphertext under the same key.
            const QByteArray key = QByteArray::fromHex(kKey.toLatin1());
            EXPECT_EQ(sealed.mid(21, 32), TresselCrypto::instance().hmacSha256(key, sealed.mid(5, 16) + sealed.mid(53)));
            EXPECT_EQ(TresselCrypto::instance().aesDecrypt(key, sealed.mid(5, 16), sealed.mid(53)), plaintext);
            // Each writer's output goes to each reader, its own included, which makes sixteen
            // pairs for each size. The upper-case key must open the same container, since the case
            // of the digits carries no meaning.
            for (const Family& reader : families_) {
                EXPECT_EQ(reader.open(sealed, kKey), plaintext) << writer.name << " -> " << reader.name;
                EXPECT_EQ(reader.open(sealed, kKey.toUpper()), plaintext) << reader.name;
            }
        }
    }
    for (const Family& writer : families_) {
        const QByteArray first = writer.seal("same", kKey);
        const QByteArray second = writer.seal("same", kKey);
        // Sealing the same text twice under one key must give different containers, because each
        // seal takes a new IV. The second check looks at the IV itself, since a difference
        // elsewhere would satisfy the first.
        EXPECT_NE(first, second) << writer.name;
        EXPECT_NE(first.mid(5, 16), second.mid(5, 16)) << writer.name;
    }
}

// Sealed in place across the steps the writer takes (whole blocks of 1 MiB
// and a last one of any length), the container opens to the bytes it was
// made of; an array without room for the seal's header and padding is
// refused.
TEST_F(SealedContainer, SealedInPlaceAcrossItsStepsItOpens) {
    constexpr qsizetype kStep = 1048576;
    for (const qsizetype size : {kStep - 1, kStep, kStep + 1, 2 * kStep + 17}) {
        QByteArray plaintext(size, '\0');
        for (qsizetype i = 0; i < size; ++i) {
            // The pattern repeats every 251 bytes, which fits neither the 16-byte blocks nor the 1
            // MiB steps, so a block that was swapped, repeated or skipped would show up in the
            // comparison.
            plaintext[i] = char(i * 131 % 251);
        }
        const QByteArray sealed = sealInPlace(plaintext, kKey);
        // The division rounds down and the added 1 is the padding block: for exactly 1 MiB that is
        // 53 + 65537 * 16 = 1048645 bytes.
        EXPECT_EQ(sealed.size(), 53 + (size / 16 + 1) * 16) << size;
        EXPECT_EQ(decrypter_.tryDecrypt(sealed, kKey), plaintext) << size;
    }
    // Ten bytes need only 6 of padding, yet 15 bytes of room are refused. The room demanded does
    // not shrink to what the given length would use.
    EXPECT_THROW(baker_.duziInPlace(QByteArray(53 + 10 + 15, 'x'), 10, kKey), std::invalid_argument);
}

TEST_F(SealedContainer, WritersRefuseEmptyDataAndBadKeys) {
    for (const Family& f : families_) {
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { f.seal(QByteArray(), kKey); }), "Plaintext cannot be empty")
            << f.name;
        // The three bad keys fail at different points. With 63 digits the text cannot be decoded
        // at all, 62 digits decode to 31 bytes and fail on length, and 64 letters g have the right
        // length but are not hexadecimal. The first and last are a FormatError, the middle one an
        // invalid_argument.
        EXPECT_EQ(messageOf<FormatError>([&] { f.seal("x", kKey.left(63)); }), "Hex string must have an even length")
            << f.name;
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { f.seal("x", kKey.left(62)); }),
                  "Key must be 32 bytes for AES-256")
            << f.name;
        EXPECT_EQ(messageOf<FormatError>([&] { f.seal("x", QString(64, u'g')); }),
                  "Hex string contains a character that is not a hexadecimal digit")
            << f.name;
    }
}

TEST_F(SealedContainer, ReadersAnswerNothingForMalformedTruncatedTamperedOrWrongKeyInput) {
    const QByteArray sealed = baker_.duziData("secret plaintext", kKey);
    expectNothing(sealed, kOtherKey, "wrong key");
    expectNothing(sealed, kKey.left(62), "62-digit key");
    expectNothing(sealed, kKey.left(63), "63-digit key");
    expectNothing(sealed, QString(64, u'z'), "key that is not hexadecimal");
    expectNothing(sealed, kKey + "00", "33-byte key");

    // Starts after the magic and version, which are changed separately below. From here on each
    // byte belongs to the IV, the tag or the ciphertext, and a single flipped bit in any of them
    // must be enough for a refusal.
    for (qsizetype at = 5; at < sealed.size(); ++at) {
        QByteArray tampered = sealed;
        tampered[at] = static_cast<char>(tampered[at] ^ 0x01);
        expectNothing(tampered, kKey, "byte " + std::to_string(at) + " changed");
    }
    QByteArray magic = sealed;
    magic[0] = 'X';
    expectNothing(magic, kKey, "wrong magic");
    QByteArray version = sealed;
    version[4] = 2;
    expectNothing(version, kKey, "version 2");
    // The lengths fall on the edges of the layout: within the magic and just after it, one byte
    // short of the header, the header with no ciphertext, and the header with 15 bytes, one less
    // than a block.
    for (qsizetype length : {0, 3, 4, 52, 53, 68}) {
        expectNothing(sealed.left(length), kKey, "truncated to " + std::to_string(length));
    }
    expectNothing(sealed.left(sealed.size() - 1), kKey, "one byte short");
    // The length is still a whole number of blocks, so it gives no reason to refuse; the tag has
    // to catch the added block.
    expectNothing(sealed + QByteArray(16, '\0'), kKey, "one block appended");
}

TEST_F(SealedContainer, OnlyTheApplicationReaderRaisesAndOnlyAfterTheTagMatched) {
    // Headers whose tag is right for a ciphertext that does not decrypt:
    // only someone with the key can make one.
    const QByteArray key = QByteArray::fromHex(kKey.toLatin1());
    const QByteArray iv(16, '\x05');
    // The first block of sixteen zero bytes alone decrypts to them: no padding.
    const QByteArray unpadded = TresselCrypto::instance().aesEncrypt(key, iv, QByteArray(16, '\0')).left(16);
    struct Case { const char* what; QByteArray ciphertext; const char* error; bool argument; };
    // The flag in each row tells which exception type to expect: true for std::invalid_argument,
    // false for std::runtime_error. The empty ciphertext is refused as a bad argument, the other
    // two as failed decryptions.
    const Case cases[] = {
        {"empty", QByteArray(), "Ciphertext cannot be empty", true},
        {"not whole blocks", QByteArray(17, 'c'), "AES decryption failed", false},
        {"bad padding", unpadded, "AES decryption failed", false},
    };
    for (const Case& c : cases) {
        // The tag is computed over the IV and the ciphertext in the order the container stores
        // them, so it matches and the reader goes on to decrypt.
        const QByteArray sealed =
            "TRVK\x01" + iv + TresselCrypto::instance().hmacSha256(key, iv + c.ciphertext) + c.ciphertext;
        ASSERT_EQ(sealed.size(), 53 + c.ciphertext.size());
        events_.clear();
        const std::function<void()> open = [&] { decrypter_.tryDecrypt(sealed, kKey); };
        EXPECT_EQ(c.argument ? messageOf<std::invalid_argument>(open) : messageOf<std::runtime_error>(open), c.error)
            << c.what;
        QByteArray taken = sealed;
        const std::function<void()> openInPlace = [&] { decrypter_.tryDecryptInPlace(taken, kKey); };
        EXPECT_EQ(c.argument ? messageOf<std::invalid_argument>(openInPlace)
                             : messageOf<std::runtime_error>(openInPlace),
                  c.error)
            << c.what;
        // The array is given up even though the call threw. This differs from a plain refusal,
        // after which openInPlace expects the caller's bytes unchanged.
        EXPECT_TRUE(taken.isEmpty()) << c.what;
        ASSERT_EQ(events_.size(), 2u) << c.what;
        // The two calls above each logged one line. One is removed so that the count of 1 below
        // shows that the sealing package's reader added none, while the line left over is still
        // there to be examined.
        events_.pop_back();
        EXPECT_EQ(sharedDecrypter_.tryDecrypt(sealed, kKey), std::nullopt) << c.what;
        ASSERT_EQ(events_.size(), 1u) << c.what;
        EXPECT_EQ(events_.back().message, "_tryDecrypt: crypto engine failure, propagating: ");
        EXPECT_EQ(events_.back().error, c.error);
        // With another key the tag does not match: nothing, and no line.
        EXPECT_EQ(decrypter_.tryDecrypt(sealed, kOtherKey), std::nullopt) << c.what;
        EXPECT_EQ(events_.size(), 1u) << c.what;
    }
}

// A container read from memory is tagged and decrypted where its bytes lie,
// in steps of 1 MiB: across those steps it opens to what was sealed, and a
// change to any byte of its IV, tag or ciphertext (first, last, either side
// of a step) or a cut at a step makes every reader answer nothing, and the
// application's without a line, as for a wrong key.
TEST_F(SealedContainer, OpensAcrossItsStepsAndRefusesAChangeWhereverItLies) {
    constexpr qsizetype kStep = 1048576;
    constexpr qsizetype kHeader = 53;
    // Padding decides where the ciphertext ends. A plaintext of kStep - 17 bytes gives one block
    // less than a step, kStep - 16 fills a step exactly, kStep runs one block over, and 2 * kStep
    // + 17 leaves 32 bytes for a third step.
    const qsizetype sizes[] = {1, 15, 16, 4099, kStep - 17, kStep - 16, kStep, 2 * kStep + 17};
    for (const qsizetype size : sizes) {
        QByteArray plaintext(size, '\0');
        for (qsizetype i = 0; i < size; ++i) {
            plaintext[i] = char(i * 131 % 251);
        }
        for (const Family& writer : families_) {
            const QByteArray sealed = writer.seal(plaintext, kKey);
            for (const Family& reader : families_) {
                const std::optional<QByteArray> opened = reader.open(sealed, kKey);
                // Compared inside EXPECT_TRUE, so a failure does not print megabytes of both
                // arrays. The check of `opened` comes first because reading an empty optional is
                // undefined.
                EXPECT_TRUE(opened && *opened == plaintext) << writer.name << " -> " << reader.name << ", " << size;
            }
        }
    }

    QByteArray plaintext(2 * kStep + 17, 'p');
    const QByteArray sealed = baker_.duziData(plaintext, kKey);
    const qsizetype end = sealed.size();
    struct Position { const char* what; qsizetype at; };
    const Position positions[] = {
        {"IV, first byte", 5},
        {"IV, last byte", 20},
        {"tag, first byte", 21},
        {"tag, last byte", 52},
        {"ciphertext, first byte", kHeader},
        {"ciphertext, last byte of the first step", kHeader + kStep - 1},
        {"ciphertext, first byte of the second step", kHeader + kStep},
        {"ciphertext, first byte of the last step", kHeader + 2 * kStep},
        {"ciphertext, last block", end - 16},
        {"ciphertext, last byte", end - 1},
    };
    events_.clear();
    for (const Position& p : positions) {
        QByteArray tampered = sealed;
        tampered[p.at] = static_cast<char>(tampered[p.at] ^ 0x80);
        expectNothing(tampered, kKey, p.what);
    }
    // The cuts leave ciphertexts of kStep, kStep + 16 and 2 * kStep + 16 bytes, all whole blocks,
    // so the length alone does not give them away.
    const qsizetype cuts[] = {kHeader + kStep, kHeader + kStep + 16, end - 16};
    for (const qsizetype length : cuts) {
        expectNothing(sealed.left(length), kKey, "cut to " + std::to_string(length));
    }
    EXPECT_TRUE(events_.empty());
    ASSERT_EQ(decrypter_.tryDecrypt(sealed, kKey), plaintext);

    // Parsed, the container is views into the data it came from.
    tressel::shared::SealedContainer container;
    ASSERT_EQ(tressel::shared::SealedContainer::parse(sealed, container),
              tressel::shared::SealedContainer::Problem::None);
    // Addresses are compared, not contents: the parts point into `sealed` and may be used only
    // while its array exists and is not reallocated.
    EXPECT_EQ(container.iv.data(), sealed.constData() + 5);
    EXPECT_EQ(container.tag.data(), sealed.constData() + 21);
    EXPECT_EQ(container.ciphertext.data(), sealed.constData() + kHeader);
    EXPECT_EQ(container.ciphertext.size(), end - kHeader);
}

TEST_F(SealedContainer, DecryptTriesKeysInOrderAndStopsAtTheFirstThatOpens) {
    const QByteArray sealed = baker_.duziData("layer", kKey);
    // The third key is not hexadecimal: trying it would leave a log line.
    EXPECT_EQ(decrypter_.decrypt(sealed, {kOtherKey, kKey, "not hex!"}), QByteArray("layer"));
    for (const LogService::Event& e : events_) {
        EXPECT_FALSE(e.message.contains("not valid hex")) << e.message.toStdString();
    }
    // With no keys to try the answer is nothing, not an error. In the next call neither a wrong
    // key nor an undecodable one raises an exception, and the list simply runs out.
    EXPECT_EQ(decrypter_.decrypt(sealed, {}), std::nullopt);
    EXPECT_EQ(decrypter_.decrypt(sealed, {kOtherKey, "0"}), std::nullopt);
}

TEST_F(SealedContainer, TheApplicationReaderLogsEachRefusalWithoutTheKey) {
    const QByteArray sealed = baker_.duziData("x", kKey);
    QByteArray version = sealed;
    version[4] = 2;
    const QString oddKey = kKey.left(63);
    // The calls run in the order in which the events are indexed below: magic, length, version,
    // undecodable key, key of 31 bytes. The sixth call, with a wrong key, must add nothing, so
    // moving a line here shifts the indexes.
    decrypter_.tryDecrypt(QByteArray("XXXX") + sealed.mid(4), kKey);
    decrypter_.tryDecrypt(sealed.left(52), kKey);
    decrypter_.tryDecrypt(version, kKey);
    decrypter_.tryDecrypt(sealed, oddKey);
    decrypter_.tryDecrypt(sealed, kKey.left(62));
    decrypter_.tryDecrypt(sealed, kOtherKey);
    ASSERT_EQ(events_.size(), 5u);  // the wrong key is not logged
    EXPECT_EQ(events_[2].message, "_tryDecrypt: Unsupported version: 2");
    EXPECT_EQ(events_[3].message, "_tryDecrypt: key is not valid hex: ");
    EXPECT_EQ(events_[3].error, "Hex string must have an even length");
    EXPECT_EQ(events_[4].message, "_tryDecrypt: Invalid key length");
    for (const LogService::Event& e : events_) {
        EXPECT_EQ(e.level, LogService::Level::Error);
        // Lower-casing also finds a key that was logged in capitals. Searching for the first 20
        // digits catches a shortened key, and covers the 62-digit and 63-digit ones, which begin
        // the same way.
        const QString line = LogService::format(e).toLower();
        EXPECT_FALSE(line.contains(kKey.left(20))) << line.toStdString();
        EXPECT_FALSE(line.contains(kOtherKey.left(20))) << line.toStdString();
    }
}

TEST(HexCoding, BothCodingsReadAndWriteTheSameText) {
    // The length is given because the first byte is zero, and a constructor that looks for the
    // terminator would stop there with an empty array.
    const QByteArray bytes("\x00\x0f\x10\xab\xff", 5);
    EXPECT_EQ(tressel::HexCoding::toHex(bytes), "000f10abff");
    EXPECT_EQ(tressel::shared::QuietHexCoding::toHex(bytes), "000f10abff");
    EXPECT_EQ(tressel::HexCoding::toHex({}), "");

    // A row has either bytes or an error, never both. The sign, the space and the non-Latin digits
    // are things that general number parsing may accept, so they show that each character is
    // checked as a hexadecimal digit.
    struct Case { QString text; std::optional<QByteArray> bytes; const char* error; };
    const Case cases[] = {
        {"", QByteArray(), nullptr},
        {"000F10aBfF", bytes, nullptr},
        {"abc", std::nullopt, "Hex string must have an even length"},
        {"0g", std::nullopt, "Hex string contains a character that is not a hexadecimal digit"},
        {"+1", std::nullopt, "Hex string contains a character that is not a hexadecimal digit"},
        {" 1", std::nullopt, "Hex string contains a character that is not a hexadecimal digit"},
        {"\u0661\u0662", std::nullopt, "Hex string contains a character that is not a hexadecimal digit"},
    };
    for (const Case& c : cases) {
        for (auto fromHex : {&tressel::HexCoding::fromHex, &tressel::shared::QuietHexCoding::fromHex}) {
            if (c.bytes) {
                EXPECT_EQ(fromHex(c.text), *c.bytes) << c.text.toStdString();
            } else {
                EXPECT_EQ(messageOf<FormatError>([&] { fromHex(c.text); }), c.error) << c.text.toStdString();
            }
        }
    }
}

TEST_F(SealedContainer, InteroperatesWithAnIndependentImplementation) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Every job goes to one Python process (its start is most of the time);
    // a job's answer is its output, or nothing when it did not open.
    struct Job {
        QString command;
        QString key;
        QByteArray input;
    };
    // Writes job i to in-i and lists it on one line as command, key, input path and output path,
    // separated by tabs. The script is then run once over the list, and the answers come back in
    // the order of the jobs.
    auto runAll = [&](const std::vector<Job>& jobs) {
        QFile list(dir.filePath("jobs"));
        EXPECT_TRUE(list.open(QIODevice::WriteOnly | QIODevice::Truncate));
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            const QString in = dir.filePath(QStringLiteral("in-%1").arg(i));
            const QString out = dir.filePath(QStringLiteral("out-%1").arg(i));
            QFile input(in);
            EXPECT_TRUE(input.open(QIODevice::WriteOnly | QIODevice::Truncate));
            input.write(jobs[i].input);
            // An existing file counts as an answer, so one left from an earlier run has to go
            // before the script starts.
            QFile::remove(out);
            list.write(QStringList{jobs[i].command, jobs[i].key, in, out}.join('\t').toUtf8() + '\n');
        }
        // Closed by hand so that the buffered lines are on disk before Python reads them. The
        // input files are closed when each turn of the loop ends.
        list.close();
        QProcess python;
        python.start("python3", {QStringLiteral(TRESSEL_TEST_DATA_DIR "/sealing/sealed_container.py"), "batch",
                                 list.fileName()});
        EXPECT_TRUE(python.waitForFinished(60000));
        EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
        std::vector<std::optional<QByteArray>> answers;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            QFile out(dir.filePath(QStringLiteral("out-%1").arg(i)));
            answers.push_back(out.open(QIODevice::ReadOnly) ? std::optional(out.readAll()) : std::nullopt);
        }
        return answers;
    };

    // Per size and family: ours opened by them with the key and with another
    // key, and the plaintext sealed by them.
    struct Round {
        // Points into families_, which must not grow or be reordered while the rounds are in use.
        const Family* family;
        QByteArray plaintext;
        QByteArray ours;
    };
    std::vector<Round> rounds;
    std::vector<Job> jobs;
    for (int size : {1, 16, 4099}) {
        QByteArray plaintext(size, '\0');
        for (int i = 0; i < size; ++i) plaintext[i] = static_cast<char>(i * 31 + size);
        for (const Family& f : families_) {
            const QByteArray ours = f.seal(plaintext, kKey);
            rounds.push_back({&f, plaintext, ours});
            // The order of these three is relied on below: round r finds its answers at 3 * r, 3 *
            // r + 1 and 3 * r + 2. Three sizes and four families make 12 rounds and 36 jobs.
            jobs.push_back({"open", kKey, ours});
            jobs.push_back({"open", kOtherKey, ours});
            jobs.push_back({"seal", kKey, plaintext});
        }
    }
    const std::vector<std::optional<QByteArray>> answers = runAll(jobs);
    ASSERT_EQ(answers.size(), jobs.size());
    for (std::size_t r = 0; r < rounds.size(); ++r) {
        const Family& f = *rounds[r].family;
        const QByteArray& plaintext = rounds[r].plaintext;
        const int size = plaintext.size();
        EXPECT_EQ(answers[3 * r], plaintext) << f.name << " " << size;
        EXPECT_EQ(answers[3 * r + 1], std::nullopt) << f.name;

        const std::optional<QByteArray>& theirs = answers[3 * r + 2];
        ASSERT_TRUE(theirs.has_value());
        // Only the sizes can be compared with ours, since the two containers are sealed separately
        // and carry different IVs. That the contents agree is shown by opening theirs.
        EXPECT_EQ(theirs->size(), rounds[r].ours.size());
        EXPECT_EQ(f.open(*theirs, kKey), plaintext) << f.name << " " << size;
        EXPECT_EQ(f.open(*theirs, kOtherKey), std::nullopt) << f.name;
    }
}

}  // namespace sealed_container_tests
