#include "foundation/preferences.h"

#include "foundation/log_service.h"

#include "support/async.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

using namespace tressel;
using tressel::test::await;

namespace {

const QStringList kSecretKeys = {"session_token", "tressel_access_token", "tressel_refresh_token",
                                 "code_verifier"};

// A secure store whose backend never answers.
class UnavailableSecureStore : public SecureStore {
public:
    int calls = 0;
    QCoro::Task<std::optional<QString>> read(QString) override {
        ++calls;
        throw SecureStoreError("No keychain service available");
        co_return std::nullopt;
    }
    QCoro::Task<void> write(QString, QString) override {
        ++calls;
        throw SecureStoreError("No keychain service available");
        co_return;
    }
    QCoro::Task<void> remove(QString) override {
        ++calls;
        throw SecureStoreError("No keychain service available");
        co_return;
    }
};

class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        settingsPath = dir.filePath("prefs.conf");
        secure = std::make_shared<MemorySecureStore>();
        installStores(secure);
    }
    void TearDown() override { PreferenceStores::install(nullptr); }

    void installStores(std::shared_ptr<SecureStore> store) {
        PreferenceStores::install(std::make_shared<PreferenceStores>(
            std::move(store), std::make_shared<QSettings>(settingsPath, QSettings::IniFormat)));
    }

    QByteArray settingsFileText() const {
        QFile file(settingsPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir dir;
    QString settingsPath;
    std::shared_ptr<MemorySecureStore> secure;
};

}  // namespace

TEST_F(PreferencesTest, SecretKeysLiveOnlyInTheSecureStore) {
    await(saveSharedPref("email", "ann@example.com"));  // makes sure the settings file exists
    for (const QString& key : kSecretKeys) {
        const QString value = "secret-" + key + "-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
        await(saveSharedPref(key, value));
        EXPECT_EQ(await(getSharedPref(key)), value) << key.toStdString();
        EXPECT_EQ(await(secure->read(key)).value_or(QString()), value) << key.toStdString();
        const QByteArray text = settingsFileText();
        EXPECT_FALSE(text.contains(value.toUtf8())) << key.toStdString();
        EXPECT_FALSE(text.contains(key.toUtf8())) << key.toStdString();

        await(removeSharedPref(key));
        EXPECT_EQ(await(getSharedPref(key)), QString());
        EXPECT_FALSE(await(secure->read(key)).has_value());
    }
}

TEST_F(PreferencesTest, OtherKeysGoToThePlainStoreAndSurviveARestart) {
    await(saveSharedPref("tressel_directory", "/home/ann/Documents/Tressel"));
    await(saveSharedPref("wrapped_files_output_preference", "raw"));
    EXPECT_FALSE(await(secure->read("tressel_directory")).has_value());

    // A new settings object over the same file sees what was written.
    installStores(std::make_shared<MemorySecureStore>());
    EXPECT_EQ(await(getSharedPref("tressel_directory")), "/home/ann/Documents/Tressel");
    EXPECT_EQ(await(getSharedPref("wrapped_files_output_preference")), "raw");

    await(removeSharedPref("wrapped_files_output_preference"));
    installStores(std::make_shared<MemorySecureStore>());
    EXPECT_EQ(await(getSharedPref("wrapped_files_output_preference")), QString());
}

TEST_F(PreferencesTest, PlainValuesComeBackExactlyAfterARestart) {
    // Texts that a settings file could take for a list, a variant or an
    // escape sequence.
    const QStringList values = {
        R"({"name":"Ann, B","roles":["a","b"],"n":1})",
        "a,b",
        "@Variant(\\0\\0\\0\\x7f)",
        "@Invalid()",
        "C:\\Users\\ann\\Tressel",
        "line one\nline two",
        "  padded  ",
        "semi;colon = equals # hash",
        "\"quoted\"",
        "caf\u00e9 \u6f22\u5b57",
        "",
    };
    for (const QString& value : values) {
        await(saveSharedPref("user_data", value));
        installStores(std::make_shared<MemorySecureStore>());
        EXPECT_EQ(await(getSharedPref("user_data")), value) << value.toStdString();
    }
}

TEST_F(PreferencesTest, MissingKeysReadAsEmptyInBothStores) {
    EXPECT_EQ(await(getSharedPref("username")), QString());
    EXPECT_EQ(await(getSharedPref("tressel_access_token")), QString());
    await(removeSharedPref("username"));  // removing a missing key is harmless
    await(removeSharedPref("code_verifier"));
}

TEST(SessionFallbackSecureStore, KeepsSecretsInMemoryWhenNoSecretServiceAnswers) {
    auto unavailable = std::make_unique<UnavailableSecureStore>();
    auto* backend = unavailable.get();
    SessionFallbackSecureStore store(std::move(unavailable));

    testing::internal::CaptureStderr();
    await(store.write("tressel_access_token", "token-value-123"));
    const QString log = QString::fromStdString(testing::internal::GetCapturedStderr());

    EXPECT_TRUE(store.usingMemory());
    EXPECT_EQ(await(store.read("tressel_access_token")).value_or(QString()), "token-value-123");
    // Once switched, reads and writes stay in memory: the backend is not asked again.
    EXPECT_EQ(backend->calls, 1);
    await(store.remove("tressel_access_token"));
    EXPECT_FALSE(await(store.read("tressel_access_token")).has_value());
    if (tressel::log().development()) {  // the shipped build prints nothing
        EXPECT_TRUE(log.contains("WARNING"));
    }
    EXPECT_FALSE(log.contains("token-value-123"));
}

// A backend that refuses writes but still holds a secret from an earlier
// session, and can remove it.
class WriteRefusingSecureStore : public MemorySecureStore {
public:
    QCoro::Task<void> write(QString, QString) override {
        throw SecureStoreError("The keyring refused the write");
        co_return;
    }
};

TEST(SessionFallbackSecureStore, ARemovalStillReachesTheBackendAfterTheSwitch) {
    auto backend = std::make_unique<WriteRefusingSecureStore>();
    await(backend->MemorySecureStore::write("tressel_refresh_token", "from-an-earlier-session"));
    auto* held = backend.get();
    SessionFallbackSecureStore store(std::move(backend));

    await(store.write("tressel_access_token", "new"));
    ASSERT_TRUE(store.usingMemory());
    // Signing out removes both entries: the old one must not survive in the
    // backend, or the next start would restore a session the user ended.
    await(store.remove("tressel_refresh_token"));
    EXPECT_FALSE(await(held->read("tressel_refresh_token")).has_value());
}

TEST(SessionFallbackSecureStore, AReadFromAnUnavailableStoreIsEmpty) {
    SessionFallbackSecureStore store(std::make_unique<UnavailableSecureStore>());
    EXPECT_FALSE(await(store.read("session_token")).has_value());
    EXPECT_TRUE(store.usingMemory());
}

// Runs against the desktop Secret Service that scripts/test starts.
TEST(KeychainSecureStore, StoresReadsAndRemovesThroughTheSecretService) {
    if (qEnvironmentVariableIsEmpty("TRESSEL_SECRET_SERVICE")) {
        GTEST_SKIP() << "no Secret Service in this environment (scripts/test provides one)";
    }
    // A service name of its own, so parallel runs do not meet.
    const QString service = "TresselTest-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QTemporaryDir dir;
    const QString settingsPath = dir.filePath("prefs.conf");
    auto fallback = std::make_shared<SessionFallbackSecureStore>(std::make_unique<KeychainSecureStore>(service));
    PreferenceStores::install(std::make_shared<PreferenceStores>(
        fallback, std::make_shared<QSettings>(settingsPath, QSettings::IniFormat)));

    await(saveSharedPref("email", "ann@example.com"));
    await(saveSharedPref("tressel_refresh_token", "refresh-\u00e9-42"));
    EXPECT_FALSE(fallback->usingMemory());

    // Another client of the same service sees the secret: it is in the keyring.
    KeychainSecureStore direct(service);
    EXPECT_EQ(await(direct.read("tressel_refresh_token")).value_or(QString()), "refresh-\u00e9-42");
    EXPECT_EQ(await(getSharedPref("tressel_refresh_token")), "refresh-\u00e9-42");
    QFile file(settingsPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("refresh-"));

    await(removeSharedPref("tressel_refresh_token"));
    EXPECT_FALSE(await(direct.read("tressel_refresh_token")).has_value());
    EXPECT_EQ(await(getSharedPref("tressel_refresh_token")), QString());
    await(direct.remove("never-written"));  // a missing entry is not a failure
    PreferenceStores::install(nullptr);
}

namespace {

bool treeContains(const QString& root, const QByteArray& needle) {
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Runs only inside the child process of the test below, where no session
// bus can be reached.
TEST(KeychainFallbackChild, SecretsStayInMemoryWithoutASessionBus) {
    if (qEnvironmentVariableIsEmpty("TRESSEL_TEST_NO_SESSION_BUS")) {
        GTEST_SKIP() << "runs as the child of KeychainFallback.WithoutASecretServiceSecretsStayInMemory";
    }
    auto store = std::make_shared<SessionFallbackSecureStore>(std::make_unique<KeychainSecureStore>("TresselTest"));
    PreferenceStores::install(std::make_shared<PreferenceStores>(
        store, std::make_shared<QSettings>(QDir::home().filePath("prefs.conf"), QSettings::IniFormat)));
    await(saveSharedPref("email", "ann@example.com"));
    await(saveSharedPref("tressel_access_token", "no-bus-token-8c1f"));
    EXPECT_TRUE(store->usingMemory());
    EXPECT_EQ(await(getSharedPref("tressel_access_token")), "no-bus-token-8c1f");
    EXPECT_FALSE(treeContains(QDir::homePath(), "no-bus-token-8c1f"));
    PreferenceStores::install(nullptr);
}

TEST(KeychainFallback, WithoutASecretServiceSecretsStayInMemory) {
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TRESSEL_TEST_NO_SESSION_BUS", "1");
    environment.insert("HOME", home.path());
    environment.insert("XDG_CONFIG_HOME", home.filePath(".config"));
    environment.insert("XDG_DATA_HOME", home.filePath(".local/share"));
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.filePath("no-bus"));
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=KeychainFallbackChild.SecretsStayInMemoryWithoutASessionBus"});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    EXPECT_FALSE(output.contains("no-bus-token-8c1f")) << "a secret reached the log";
}
