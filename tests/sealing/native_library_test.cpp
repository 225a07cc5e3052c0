// The exported interface of libtressel_crypto.so, driven directly through
// its exports.
#include "sealing/tressel_crypto.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

using tressel::TresselCrypto;

namespace {

// The order matters: the header's declarations are compared with this list as it stands, while the
// symbols from nm are compared with a sorted copy. A new export has to be added at the place where
// the header declares it.
const QStringList kExports = {
    "tressel_crypto_init",         "tressel_random_bytes",        "tressel_aes_cbc_encrypt",
    "tressel_aes_cbc_decrypt",     "tressel_hmac_sha256",         "tressel_aes_encrypt_init",
    "tressel_aes_encrypt_update",  "tressel_aes_encrypt_final",   "tressel_aes_encrypt_cleanup",
    "tressel_aes_decrypt_init",    "tressel_aes_decrypt_update",  "tressel_aes_decrypt_final",
    "tressel_aes_decrypt_cleanup", "tressel_hmac_init",           "tressel_hmac_update",
    "tressel_hmac_final",          "tressel_hmac_cleanup",        "tressel_sha256_init",
    "tressel_sha256_update",       "tressel_sha256_final",        "tressel_sha256_cleanup",
};

tressel::TresselCryptoBindings& native() { return TresselCrypto::instance().bindings(); }

std::array<uint8_t, 32> key() {
    std::array<uint8_t, 32> k{};
    // The largest value is 31 * 7 + 1 = 218, so no byte wraps and all 32 differ.
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
    return k;
}
std::array<uint8_t, 16> iv() {
    std::array<uint8_t, 16> v{};
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(0xA0 + i);
    return v;
}

}  // namespace

TEST(NativeLibrary, ExportsExactlyTheTwentyOneFunctionsDeclaredInOrder) {
    QProcess nm;
    // The -D option reads the dynamic symbol table, and --defined-only drops what the library
    // imports, such as the functions it calls in other libraries.
    nm.start("nm", {"-D", "--defined-only", QStringLiteral(TRESSEL_BIN_DIR "/libtressel_crypto.so")});
    ASSERT_TRUE(nm.waitForFinished(30000));
    ASSERT_EQ(nm.exitCode(), 0) << nm.readAllStandardError().toStdString();
    QStringList exported;
    for (const QByteArray& line : nm.readAllStandardOutput().split('\n')) {
        // A defined symbol is printed as address, type and name, which gives three fields once the
        // spaces are collapsed. The empty piece after the last newline gives one field and is
        // passed over.
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Defined symbols of the library itself; the dynamic section may add
        // none of its own, so every defined name must be one of ours.
        if (fields.size() == 3) exported << QString::fromLatin1(fields[2]);
    }
    QStringList expectedSorted = kExports;
    expectedSorted.sort();
    exported.sort();
    EXPECT_EQ(exported, expectedSorted);

    QFile header(QStringLiteral(TRESSEL_SOURCE_DIR "/native/include/tressel_crypto.h"));
    ASSERT_TRUE(header.open(QIODevice::ReadOnly));
    QStringList declared;
    // Any such name directly followed by an opening parenthesis counts, even inside a header
    // comment, and a repeated one is listed twice. Mentioning a function with its parentheses in
    // the header's comments would therefore break the comparison.
    static const QRegularExpression declaration(QStringLiteral(R"(\b(tressel_\w+)\()"));
    auto it = declaration.globalMatch(QString::fromUtf8(header.readAll()));
    while (it.hasNext()) declared << it.next().captured(1);
    EXPECT_EQ(declared, kExports);
}

TEST(NativeLibrary, InitAndRandomBytes) {
    EXPECT_EQ(native().tressel_crypto_init(), 1);
    std::array<uint8_t, 18> buffer{};
    EXPECT_EQ(native().tressel_random_bytes(nullptr, 16), -1);
    EXPECT_EQ(native().tressel_random_bytes(buffer.data(), 0), -1);
    EXPECT_EQ(native().tressel_random_bytes(buffer.data(), -5), -1);
    // The refused calls must not have written anything, and the check below that 16 bytes were
    // filled depends on the buffer still being zero here.
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; }));
    // Fills exactly 16 bytes: the guard bytes after them stay untouched
    // (a run of 16 zero bytes from the generator is practically impossible).
    EXPECT_EQ(native().tressel_random_bytes(buffer.data(), 16), 0);
    EXPECT_FALSE(std::all_of(buffer.begin(), buffer.begin() + 16, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(buffer[16], 0);
    EXPECT_EQ(buffer[17], 0);
}

TEST(NativeLibrary, OneShotAesLengthsAndRefusals) {
    auto k = key();
    auto v = iv();
    std::array<uint8_t, 64> in{};
    std::array<uint8_t, 64> out{};
    struct Case { int32_t length; int32_t expected; };
    // Padding adds between 1 and 16 bytes, so a length that is already whole blocks grows by a
    // full block: 15 becomes 16, but 16 becomes 32. Zero and negative lengths are refused rather
    // than sealed as an empty message.
    for (const Case c : {Case{1, 16}, Case{15, 16}, Case{16, 32}, Case{17, 32}, Case{0, -1}, Case{-1, -1}}) {
        EXPECT_EQ(native().tressel_aes_cbc_encrypt(k.data(), v.data(), in.data(), c.length, out.data()), c.expected)
            << c.length;
    }
    EXPECT_EQ(native().tressel_aes_cbc_encrypt(nullptr, v.data(), in.data(), 16, out.data()), -1);
    EXPECT_EQ(native().tressel_aes_cbc_encrypt(k.data(), nullptr, in.data(), 16, out.data()), -1);
    EXPECT_EQ(native().tressel_aes_cbc_encrypt(k.data(), v.data(), nullptr, 16, out.data()), -1);
    EXPECT_EQ(native().tressel_aes_cbc_encrypt(k.data(), v.data(), in.data(), 16, nullptr), -1);

    std::array<uint8_t, 32> sealed{};
    // Twenty bytes take 12 of padding and fill the 32-byte array exactly. Decrypting returns 20,
    // the length without the padding, although all 32 bytes were passed in.
    ASSERT_EQ(native().tressel_aes_cbc_encrypt(k.data(), v.data(), in.data(), 20, sealed.data()), 32);
    EXPECT_EQ(native().tressel_aes_cbc_decrypt(k.data(), v.data(), sealed.data(), 32, out.data()), 20);
    EXPECT_EQ(native().tressel_aes_cbc_decrypt(k.data(), v.data(), sealed.data(), 31, out.data()), -1);
    EXPECT_EQ(native().tressel_aes_cbc_decrypt(k.data(), v.data(), sealed.data(), 0, out.data()), -1);
    // A wrong key leaves invalid padding in the last block (all but certainly
    // for a fixed key pair; checked here for one).
    auto wrong = key();
    wrong[0] ^= 1;
    EXPECT_EQ(native().tressel_aes_cbc_decrypt(wrong.data(), v.data(), sealed.data(), 32, out.data()), -1);
}

TEST(NativeLibrary, StreamsReportLengthsAndCanBeCleanedUpAfterFailure) {
    auto k = key();
    auto v = iv();
    std::array<uint8_t, 48> out{};
    int outLength = -1;

    // A stream that never ended on a block boundary fails its final, and its
    // context can still be cleaned up.
    EVP_CIPHER_CTX* decrypt = native().tressel_aes_decrypt_init(k.data(), v.data());
    ASSERT_NE(decrypt, nullptr);
    std::array<uint8_t, 7> partial{};
    // Seven bytes are less than a block, so the update accepts them and holds them back. The
    // missing nine are noticed only by the final call.
    EXPECT_EQ(native().tressel_aes_decrypt_update(decrypt, out.data(), &outLength, partial.data(), 7), 0);
    EXPECT_EQ(native().tressel_aes_decrypt_final(decrypt, out.data(), &outLength), -1);
    native().tressel_aes_decrypt_cleanup(decrypt);

    EVP_CIPHER_CTX* encrypt = native().tressel_aes_encrypt_init(k.data(), v.data());
    ASSERT_NE(encrypt, nullptr);
    EXPECT_EQ(native().tressel_aes_encrypt_update(encrypt, out.data(), &outLength, partial.data(), -1), -1);
    // The refused update leaves the context usable. No input was taken, so the final call writes a
    // single block made of padding alone, hence the length of 16.
    EXPECT_EQ(native().tressel_aes_encrypt_final(encrypt, out.data(), &outLength), 0);
    EXPECT_EQ(outLength, 16);
    native().tressel_aes_encrypt_cleanup(encrypt);

    EVP_MAC_CTX* mac = native().tressel_hmac_init(k.data(), 32);
    ASSERT_NE(mac, nullptr);
    size_t macLength = 0;
    // No update came before this, so the tag is that of an empty message, and it still has the
    // full 32 bytes.
    EXPECT_EQ(native().tressel_hmac_final(mac, out.data(), &macLength), 0);
    EXPECT_EQ(macLength, 32u);
    native().tressel_hmac_cleanup(mac);

    EVP_MD_CTX* digest = native().tressel_sha256_init();
    ASSERT_NE(digest, nullptr);
    unsigned int digestLength = 0;
    // As with the tag above, nothing was fed in, so the expected text is the SHA-256 digest of an
    // empty message.
    EXPECT_EQ(native().tressel_sha256_final(digest, out.data(), &digestLength), 0);
    EXPECT_EQ(digestLength, 32u);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(out.data()), 32).toHex(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    native().tressel_sha256_cleanup(digest);
}
