// The thread's binding and the sealing package's engine over it: argument
// checks, failure messages, handle ownership and loading.
#include "sealing/tressel_crypto.h"
#include "sealing/tressel_crypto_engine.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include "support/messages.h"

using tressel::CipherHandle;
using tressel::DigestHandle;
using tressel::MacHandle;
using tressel::TresselCrypto;
using tressel::TresselCryptoEngine;
using tressel::shared::CryptoHandle;
using tressel::shared::CryptoHandleTypeError;

using tressel::test::messageOf;

namespace binding_tests {
namespace {

// Drives the calling thread's TresselCrypto, and engines built over it, through bad arguments,
// failing decryptions, abandoned streams and library loading. A stream is opened by an Init call,
// fed by Update and closed by Final, with its state held in the handle. The tests on this thread
// share one instance and one set of handle counters, so they expect the count to be back at zero
// when they finish; a handle left open by one test would upset the next. Work that needs a fresh
// instance runs on a thread of its own.
TresselCrypto& crypto() { return TresselCrypto::instance(); }

// Key and IV have exactly the lengths the argument checks demand, 32 and 16 bytes, so a failure
// elsewhere comes from what that test changes.
const QByteArray kKey(32, '\x11');
const QByteArray kIv(16, '\x22');

// Adds up all three handle families, so one number shows a leak in any of them.
int openHandles() {
    return CipherHandle::openOnThisThread() + MacHandle::openOnThisThread() + DigestHandle::openOnThisThread();
}


}  // namespace

// Where two arguments are wrong, the earlier one is reported: the second case passes a 15-byte IV
// and an empty plaintext and expects the IV message.
TEST(TresselCrypto, ArgumentErrorsComeFirstAndInOrder) {
    TresselCryptoEngine engine(crypto());
    struct Case {
        const char* name;
        // Takes the shared base type, so the calls go through the interface that the engine
        // implements.
        std::function<void(tressel::shared::CryptoEngine*)> call;
        const char* message;
    };
    const QByteArray none;
    const Case cases[] = {
        {"short key", [&](auto* e) { e->aesEncrypt(QByteArray(31, 'k'), kIv, "x"); }, "Key must be 32 bytes for AES-256"},
        {"IV before plaintext", [&](auto* e) { e->aesEncrypt(kKey, QByteArray(15, 'i'), none); }, "IV must be 16 bytes"},
        {"empty plaintext", [&](auto* e) { e->aesEncrypt(kKey, kIv, none); }, "Plaintext cannot be empty"},
        {"decrypt key", [&](auto* e) { e->aesDecrypt(QByteArray(33, 'k'), kIv, "x"); }, "Key must be 32 bytes for AES-256"},
        {"empty ciphertext", [&](auto* e) { e->aesDecrypt(kKey, kIv, none); }, "Ciphertext cannot be empty"},
        {"hmac empty key", [&](auto* e) { e->hmacSha256(none, "x"); }, "Key cannot be empty"},
        {"hmac empty data", [&](auto* e) { e->hmacSha256(kKey, none); }, "Data cannot be empty"},
        {"stream key", [&](auto* e) { e->aesEncryptInit(QByteArray(16, 'k'), kIv); }, "Key must be 32 bytes for AES-256"},
        {"stream IV", [&](auto* e) { e->aesDecryptInit(kKey, QByteArray(8, 'i')); }, "IV must be 16 bytes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.call(&engine); }), c.message) << c.name;
    }
    // The refused stream Inits must not leave a context behind.
    EXPECT_EQ(openHandles(), 0);
}

TEST(TresselCrypto, OneShotResultsAndNativeFailures) {
    const QByteArray plain(16, 'p');
    const QByteArray sealed = crypto().aesEncrypt(kKey, kIv, plain);
    // Padding is added even to a full block: 16 bytes of plaintext become 16 + 16 = 32.
    EXPECT_EQ(sealed.size(), 32);
    EXPECT_EQ(crypto().aesDecrypt(kKey, kIv, sealed), plain);

    QByteArray otherKey = kKey;
    otherKey[5] = 'x';
    // CBC carries no check of the key itself, so a wrong key shows only as bad padding, and about
    // one in 256 would pass by chance. The fixed key, IV and plaintext give the same outcome on
    // each run.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { crypto().aesDecrypt(otherKey, kIv, sealed); }),
              "AES decryption failed");
    // 20 bytes are not a multiple of the 16-byte block, so this fails whatever the key.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { crypto().aesDecrypt(kKey, kIv, sealed.left(20)); }),
              "AES decryption failed");

    // A block holding nothing but padding opens to nothing, not to an error.
    const QByteArray paddingOnly = crypto().aesEncrypt(kKey, kIv, QByteArray(16, 'p')).mid(16);
    // In CBC the previous ciphertext block serves as the IV of the next, so the first block is
    // passed as IV to open the second alone. It decrypts to sixteen bytes of value 16, which are
    // all stripped as padding.
    EXPECT_EQ(crypto().aesDecrypt(kKey, sealed.left(16), paddingOnly), QByteArray());

    const QByteArray a = crypto().randomBytes();
    const QByteArray b = crypto().randomBytes();
    EXPECT_EQ(a.size(), 16);
    EXPECT_NE(a, b);
}

TEST(TresselCrypto, StreamsReleaseTheirContextOnEveryPath) {
    ASSERT_EQ(openHandles(), 0);
    {
        CipherHandle handle = crypto().aesEncryptInit(kKey, kIv);
        // 15 bytes do not fill a block, so they wait in the context and nothing comes out yet.
        EXPECT_EQ(crypto().aesEncryptUpdate(handle, QByteArray(15, 'a')), QByteArray());
        EXPECT_EQ(openHandles(), 1);
        EXPECT_EQ(crypto().aesEncryptFinal(handle), crypto().aesEncrypt(kKey, kIv, QByteArray(15, 'a')));
        EXPECT_FALSE(handle.isOpen());
        // The handle is still in scope here, so it was the final that released the context, not
        // the destructor.
        EXPECT_EQ(openHandles(), 0);
        EXPECT_EQ(messageOf<std::logic_error>([&] { crypto().aesEncryptUpdate(handle, "x"); }),
                  "Stream handle is already finished");
    }
    {
        // A wrong key: the final's padding check fails, and the handle is
        // released all the same.
        const QByteArray sealed = crypto().aesEncrypt(kKey, kIv, "some plaintext");
        QByteArray otherKey = kKey;
        otherKey[0] = 'x';
        CipherHandle handle = crypto().aesDecryptInit(otherKey, kIv);
        // The update does not report the wrong key: the 14-byte text sealed to a single block, and
        // padding can be judged only once the final says no more data follows.
        crypto().aesDecryptUpdate(handle, sealed);
        EXPECT_EQ(messageOf<std::runtime_error>([&] { crypto().aesDecryptFinal(handle); }),
                  "AES decrypt final failed. Check for invalid padding or corrupted data.");
        EXPECT_FALSE(handle.isOpen());
        EXPECT_EQ(openHandles(), 0);
    }
    {
        // Streams abandoned before their final release on scope exit.
        MacHandle mac = crypto().hmacInit(kKey);
        DigestHandle digest = crypto().sha256Init();
        CipherHandle cipher = crypto().aesDecryptInit(kKey, kIv);
        crypto().aesDecryptUpdate(cipher, QByteArray(7, 'z'));
        EXPECT_EQ(openHandles(), 3);
        // The 7 bytes fed in are no whole block, so the final fails. It still gives up its
        // context, taking the count from 3 to 2.
        EXPECT_EQ(messageOf<std::runtime_error>([&] { crypto().aesDecryptFinal(cipher); }),
                  "AES decrypt final failed. Check for invalid padding or corrupted data.");
        EXPECT_EQ(openHandles(), 2);
    }
    // The MAC and digest streams never reached a final, so their destructors must have released
    // them.
    EXPECT_EQ(openHandles(), 0);
    MacHandle mac = crypto().hmacInit(kKey);
    // A final straight after Init is valid and gives the tag of empty data, which the one-shot
    // hmacSha256 refuses.
    EXPECT_EQ(crypto().hmacFinal(mac).size(), 32);
    DigestHandle digest = crypto().sha256Init();
    EXPECT_EQ(crypto().sha256Final(digest).size(), 32);
    EXPECT_EQ(openHandles(), 0);
}

TEST(TresselCryptoEngine, RefusesAHandleOfAnotherFamilyBeforeAnyWork) {
    TresselCryptoEngine engine(crypto());
    CryptoHandle mac = engine.hmacInit(kKey);
    CryptoHandle cipher = engine.aesEncryptInit(kKey, kIv);
    // The engine's handles share one type, so the compiler cannot catch a mix-up and the family is
    // checked at run time. The check has to precede any change to the stream, or the rightful
    // owner could not go on with it.
    EXPECT_THROW(engine.aesEncryptUpdate(mac, "data"), CryptoHandleTypeError);
    EXPECT_THROW(engine.sha256Final(cipher), CryptoHandleTypeError);
    EXPECT_THROW(engine.hmacFinal(cipher), CryptoHandleTypeError);
    // Both handles are still usable afterwards.
    EXPECT_TRUE(mac.isOpen());
    EXPECT_TRUE(cipher.isOpen());

    // A handle from one engine continues through another of the same thread.
    TresselCryptoEngine other(crypto());
    engine.hmacUpdate(mac, "da");
    other.hmacUpdate(mac, "ta");
    // The handle, not the engine, carries the running state, so "da" and "ta" fed through two
    // engines give the tag of "data".
    EXPECT_EQ(other.hmacFinal(mac), crypto().hmacSha256(kKey, "data"));
    EXPECT_FALSE(mac.isOpen());
    // Of 20 bytes, 16 come out now and 4 stay behind; the final pads those 4 with 12 more to a
    // last block of 16.
    EXPECT_EQ(other.aesEncryptUpdate(cipher, QByteArray(20, 'c')).size(), 16);
    EXPECT_EQ(engine.aesEncryptFinal(cipher).size(), 16);
    EXPECT_FALSE(cipher.isOpen());
    EXPECT_EQ(messageOf<std::logic_error>([&] { engine.aesEncryptFinal(cipher); }),
              "Stream handle is already finished");
    EXPECT_EQ(openHandles(), 0);
}

TEST(TresselCrypto, EachThreadHasItsOwnInstance) {
    TresselCrypto* here = &crypto();
    TresselCrypto* there = nullptr;
    QByteArray tag;
    std::thread worker([&] {
        there = &TresselCrypto::instance();
        tag = there->hmacSha256(kKey, "data");
    });
    // The join must come before the reads below, since the worker writes both variables without a
    // lock. The pointer is only compared afterwards, not followed.
    worker.join();
    EXPECT_NE(here, there);
    EXPECT_EQ(here, &crypto());
    EXPECT_EQ(tag, crypto().hmacSha256(kKey, "data"));
}

TEST(TresselCrypto, AFailedLoadIsNotRememberedAndALaterUseTriesAgain) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(TresselCrypto::kLibraryFileName);
    // A new thread has no instance yet, so the first load really happens at this path. This thread
    // may already hold one from earlier tests.
    std::thread worker([&] {
        // The temporary folder is still empty, so there is nothing to load.
        EXPECT_THROW(TresselCrypto::instanceFrom(path), std::runtime_error);
        // ASSERT inside the lambda leaves only the lambda; the join below still runs.
        ASSERT_TRUE(QFile::copy(TresselCrypto::libraryPath(), path));
        TresselCrypto& loaded = TresselCrypto::instanceFrom(path);
        EXPECT_EQ(loaded.randomBytes().size(), 16);
        // Once a load has succeeded, asking again gives the same object.
        EXPECT_EQ(&loaded, &TresselCrypto::instanceFrom(path));
    });
    worker.join();
}

}  // namespace binding_tests
