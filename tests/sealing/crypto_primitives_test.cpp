// The binding's primitives against published known-answer vectors, the
// openssl command line, and their own one-shot forms.
#include "sealing/tressel_crypto.h"

#include <QCryptographicHash>
#include <QProcess>

#include <gtest/gtest.h>

#include <random>

using tressel::TresselCrypto;

namespace crypto_primitives_tests {
namespace {

// Compares AES-256-CBC, HMAC-SHA-256 and SHA-256 with fixed vectors, with other implementations
// and with themselves. The stream helpers each open a handle, feed it the given pieces in order
// and finish it, so a test can set the result beside a one-shot call on the joined data. Random
// input comes from generators with fixed seeds, so a failing size or split comes back on the next
// run. Binary values are mostly compared as hex text where a readable failure message helps.
QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

TresselCrypto& crypto() { return TresselCrypto::instance(); }

// Uses one draw per byte and keeps its low 8 bits. The generator is passed by reference, so each
// call moves it on, and adding or reordering calls changes all later data.
QByteArray randomData(std::mt19937& rng, int size) {
    QByteArray data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng() & 0xFF);
    return data;
}

// An empty list goes straight from Init to Final, which gives the digest of no data.
QByteArray sha256Stream(const QList<QByteArray>& parts) {
    auto handle = crypto().sha256Init();
    for (const QByteArray& part : parts) crypto().sha256Update(handle, part);
    return crypto().sha256Final(handle);
}

QByteArray hmacStream(const QByteArray& key, const QList<QByteArray>& parts) {
    auto handle = crypto().hmacInit(key);
    for (const QByteArray& part : parts) crypto().hmacUpdate(handle, part);
    return crypto().hmacFinal(handle);
}

// Each update returns only the blocks completed so far, so the pieces of output must be joined in
// order with the final block last.
QByteArray encryptStream(const QByteArray& key, const QByteArray& iv, const QList<QByteArray>& parts) {
    auto handle = crypto().aesEncryptInit(key, iv);
    QByteArray out;
    for (const QByteArray& part : parts) out += crypto().aesEncryptUpdate(handle, part);
    const QByteArray last = crypto().aesEncryptFinal(handle);
    // The final always yields one block, because padding is added even when the data ends on a
    // block boundary: 20 bytes give 16 from the update and 16 here, and 16 bytes give the same.
    EXPECT_EQ(last.size(), 16);
    return out + last;
}

QByteArray decryptStream(const QByteArray& key, const QByteArray& iv, const QList<QByteArray>& parts) {
    auto handle = crypto().aesDecryptInit(key, iv);
    QByteArray out;
    for (const QByteArray& part : parts) out += crypto().aesDecryptUpdate(handle, part);
    // The last plaintext comes from the final, since the closing block is held back until its
    // padding can be removed.
    return out + crypto().aesDecryptFinal(handle);
}

// `data` cut at random points, with empty pieces mixed in.
QList<QByteArray> randomSplit(std::mt19937& rng, const QByteArray& data) {
    QList<QByteArray> parts;
    qsizetype at = 0;
    while (at < data.size()) {
        if (rng() % 4 == 0) parts << QByteArray();
        // The length is 0 to 39, cut to what is left. A zero adds another empty piece and the loop
        // draws again. Pieces both shorter and longer than a 16-byte block occur, so data is
        // carried over between updates.
        const qsizetype length = std::min<qsizetype>(data.size() - at, rng() % 40);
        parts << data.mid(at, length);
        at += length;
    }
    // Closes with an empty piece, so even empty data gives a list with one entry and an update
    // with nothing is tried before the final.
    parts << QByteArray();
    return parts;
}

// Feeds the input to openssl and returns its standard output alone. If the program does not start,
// the text returned matches no expected result, so the caller's comparison fails.
QByteArray runOpenssl(const QStringList& arguments, const QByteArray& input) {
    QProcess openssl;
    openssl.start("openssl", arguments);
    if (!openssl.waitForStarted(30000)) return "openssl did not start";
    openssl.write(input);
    // openssl reads until its input ends; with the channel left open it would wait for more and
    // the call would run into the timeout.
    openssl.closeWriteChannel();
    openssl.waitForFinished(30000);
    EXPECT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
    return openssl.readAllStandardOutput();
}

}  // namespace

TEST(KnownAnswers, Aes256CbcNistSp800_38A) {
    // F.2.5 / F.2.6: four blocks under one key; our output adds one block of
    // PKCS#7 padding after them.
    const QByteArray key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const QByteArray iv = hex("000102030405060708090a0b0c0d0e0f");
    const QByteArray plaintext = hex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const QByteArray ciphertext = hex(
        "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
        "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");

    const QByteArray sealed = crypto().aesEncrypt(key, iv, plaintext);
    // 64 bytes of plaintext and one block of padding make 80.
    ASSERT_EQ(sealed.size(), 80);
    EXPECT_EQ(sealed.left(64).toHex(), ciphertext.toHex());
    // The cut at 20 falls inside the second block, so 4 bytes have to be carried into the next
    // update.
    EXPECT_EQ(encryptStream(key, iv, {plaintext.left(20), plaintext.mid(20)}), sealed);
    EXPECT_EQ(crypto().aesDecrypt(key, iv, sealed), plaintext);

    // Block by block, each output block is the NIST one.
    for (int block = 0; block < 4; ++block) {
        // CBC mixes each block with the ciphertext before it, so that block can stand in as the
        // IV. For block 2 this is bytes 16 to 31 of the ciphertext; block 0 has none before it and
        // takes the real IV.
        const QByteArray chainIv = block == 0 ? iv : ciphertext.mid((block - 1) * 16, 16);
        // Each call seals one block and returns 32 bytes; only the first 16 belong to the vector,
        // the rest is padding.
        EXPECT_EQ(crypto().aesEncrypt(key, chainIv, plaintext.mid(block * 16, 16)).left(16).toHex(),
                  ciphertext.mid(block * 16, 16).toHex())
            << "block " << block;
    }
}

TEST(KnownAnswers, HmacSha256Rfc4231) {
    struct Case { const char* name; QByteArray key; QByteArray data; const char* tag; };
    const Case cases[] = {
        {"1", QByteArray(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", QByteArray(20, '\xaa'), QByteArray(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), QByteArray(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"5 (first 128 bits)", QByteArray(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {"6", QByteArray(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", QByteArray(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases) {
        const QByteArray expected(c.tag);
        const QByteArray tag = crypto().hmacSha256(c.key, c.data);
        ASSERT_EQ(tag.size(), 32) << c.name;
        // Compares only as many hex digits as the case lists: case 5 gives 32 digits, so the first
        // 16 bytes of the tag are checked, while the other cases cover all 64.
        EXPECT_EQ(tag.toHex().left(expected.size()), expected) << c.name;
        // The same data in three pieces, one of them empty, must give the same tag, also for the
        // 131-byte keys that are hashed first.
        EXPECT_EQ(hmacStream(c.key, {c.data.left(3), QByteArray(), c.data.mid(3)}), tag) << c.name;
    }
}

TEST(KnownAnswers, Sha256OfEmptyAndAbc) {
    EXPECT_EQ(sha256Stream({}).toHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // One empty update must leave the digest as if there had been no update.
    EXPECT_EQ(sha256Stream({QByteArray()}).toHex(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Stream({"a", "", "bc"}).toHex(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptoPrimitives, AgreeWithTheOpensslCommandLine) {
    std::mt19937 rng(20261214);
    // The sizes sit around the block edge: 1 and 15 bytes seal to 16, while 16 and 17 seal to 32.
    // The last is one byte over 64 KiB.
    for (int size : {1, 15, 16, 17, 1000, 65537}) {
        const QByteArray key = randomData(rng, 32);
        const QByteArray iv = randomData(rng, 16);
        const QByteArray data = randomData(rng, size);
        const QString keyHex = QString::fromLatin1(key.toHex());
        // Passing key and IV as hex makes openssl use them directly, with no password derivation
        // and no salt header in front, so the outputs can be equal byte for byte. Its default
        // padding is PKCS#7 too.
        EXPECT_EQ(crypto().aesEncrypt(key, iv, data),
                  runOpenssl({"enc", "-aes-256-cbc", "-K", keyHex, "-iv", QString::fromLatin1(iv.toHex())}, data))
            << size;
        // The key is random bytes, so it goes in as hex, and -binary asks for the raw 32-byte tag
        // instead of a printed line.
        EXPECT_EQ(crypto().hmacSha256(key, data),
                  runOpenssl({"dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + keyHex, "-binary"}, data))
            << size;
        EXPECT_EQ(sha256Stream({data}), runOpenssl({"dgst", "-sha256", "-binary"}, data)) << size;
    }
}

TEST(CryptoPrimitives, StreamsEqualOneShotForAnySplit) {
    std::mt19937 rng(7);
    const QByteArray key = randomData(rng, 32);
    const QByteArray iv = randomData(rng, 16);
    // Goes through each size from 0 to 40, then in steps of 13 (53, 66 and so on) up to 118. The
    // small sizes cover the block edges at 16 and 32 from both sides.
    for (int size = 0; size <= 130; size += (size < 40 ? 1 : 13)) {
        const QByteArray data = randomData(rng, size);
        for (int round = 0; round < 3; ++round) {
            const QList<QByteArray> parts = randomSplit(rng, data);
            // Qt's own hash is the reference here, so this compares two implementations and not
            // only two ways of calling one.
            EXPECT_EQ(sha256Stream(parts), QCryptographicHash::hash(data, QCryptographicHash::Sha256)) << size;
            if (data.isEmpty()) {
                // The one-shot forms refuse empty input; the streams take it.
                EXPECT_EQ(encryptStream(key, iv, parts).size(), 16);
                continue;
            }
            const QByteArray sealed = crypto().aesEncrypt(key, iv, data);
            EXPECT_EQ(encryptStream(key, iv, parts), sealed) << size;
            // The ciphertext is cut afresh, so the pieces fed to decryption match neither the
            // blocks nor the pieces used for sealing.
            EXPECT_EQ(decryptStream(key, iv, randomSplit(rng, sealed)), data) << size;
            EXPECT_EQ(hmacStream(key, parts), crypto().hmacSha256(key, data)) << size;
        }
    }
}

}  // namespace crypto_primitives_tests
