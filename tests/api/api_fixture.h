#pragma once

// A server client talking to a freshly started local server, with the
// preference stores in memory and a temporary settings file.
#include "api/tressel_api_client.h"
#include "foundation/preferences.h"
#include "support/async.h"
#include "support/local_server.h"

#include <QCryptographicHash>
#include <QSettings>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

namespace tressel::test {

inline const char* const kServerConfig = R"({
  "feature_flags": {"groups": null, "shortcuts": true},
  "groups": [
    {"id": "g-fin", "group_name": "Finance", "organization": "acme.com", "members": ["carol@acme.com"]},
    {"id": "g-other", "group_name": "Other", "organization": "other.com", "members": []}
  ],
  "app_versions": {"linux": {"version": "1.4.0", "build_number": 40, "is_critical": true, "release_notes": "Fixes"}}
})";

inline QString randomChecksum() {
    return QString::fromLatin1(
        QCryptographicHash::hash(QUuid::createUuid().toByteArray(), QCryptographicHash::Sha256).toHex());
}

inline KeyResult awaitKeys(QCoro::Task<KeyResult>&& task) { return await(std::move(task)); }

// The failure a task ends with: "<none>" when it succeeds, else its text,
// prefixed with "ApiException: " for the client's own failure type.
template <typename T>
QCoro::Task<std::string> failureTextOf(QCoro::Task<T> task) {
    try {
        co_await std::move(task);
    } catch (const ApiException& e) {
        co_return std::string("ApiException: ") + e.what();
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    co_return std::string("<none>");
}

// Points the preference helpers at an in-memory secure store and a settings
// file in `dir`.
inline void installTestStores(const QTemporaryDir& dir) {
    PreferenceStores::install(std::make_shared<PreferenceStores>(
        std::make_shared<MemorySecureStore>(),
        std::make_shared<QSettings>(dir.filePath("prefs.ini"), QSettings::IniFormat)));
}

class ApiAgainstServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(settingsDir.isValid());
        installTestStores(settingsDir);
        LocalServer::Options options;
        options.configJson = QString::fromLatin1(kServerConfig);
        ASSERT_TRUE(server.start(options)) << server.lastError().toStdString();
        client = std::make_unique<TresselApiClient>(server.apiUrl());
    }

    void TearDown() override {
        client.reset();
        PreferenceStores::install(nullptr);
    }

    // Makes `account` the signed-in one: bearer token and stored tokens.
    void signIn(const LocalServer::Account& account) {
        client->setSessionToken(account.accessToken);
        await(saveSharedPref(pref::kAccessToken, account.accessToken));
        await(saveSharedPref(pref::kRefreshToken, account.refreshToken));
    }

    QString stored(const char* key) { return await(getSharedPref(QString::fromLatin1(key))); }

    QTemporaryDir settingsDir;
    LocalServer server;
    std::unique_ptr<TresselApiClient> client;
};

}  // namespace tressel::test
