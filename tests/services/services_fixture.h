/*
 * Two ways to run the services in isolation: ServicesAgainstServer gives each test its own local
 * server with accounts, while ScriptedServices works with whatever server the caller names. Both
 * replace the same process-wide state, namely the installed preference stores, the
 * application-support root and the client that KeyRing uses, so only one can be in force at a
 * time. The stores go in first because the working folder is saved through them. When either one
 * ends, KeyRing lets go of its client before that client is destroyed.
 */
#pragma once

// The services against a freshly started local server: alice, bob and carol
// have accounts, the preference stores are in memory, the working folder and
// the application-support folder lie in a temporary folder.
#include "api/key_ring.h"
#include "api/tressel_api_client.h"
#include "foundation/env_config.h"
#include "foundation/preferences.h"
#include "foundation/working_folder.h"
#include "sealing/decrypter.h"
#include "support/async.h"
#include "support/local_server.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>

namespace tressel::test {

class ServicesAgainstServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        PreferenceStores::install(std::make_shared<PreferenceStores>(
            std::make_shared<MemorySecureStore>(),
            std::make_shared<QSettings>(dir.filePath("prefs.ini"), QSettings::IniFormat)));
        setAppSupportRootForTesting(dir.filePath("support"));
        ASSERT_TRUE(server.start()) << server.lastError().toStdString();
        EnvConfig::useServerForTesting(server.baseUrl());
        client = std::make_unique<TresselApiClient>(server.apiUrl());
        KeyRing::useClient(client.get());
        alice = server.registerAccount("alice@example.com");
        bob = server.registerAccount("bob@example.com");
        carol = server.registerAccount("carol@example.com");
        workingFolder = dir.filePath("chosen/Tressel");
        // Needs the stores installed above. Awaiting the save means the folder is on record before
        // a test builds its first service.
        await(saveSharedPref(pref::kTresselDirectory, workingFolder));
        signInAs(alice);
    }

    void TearDown() override {
        // KeyRing was given a bare pointer and does not own the client, so it is detached before
        // the reset frees it.
        KeyRing::useClient(nullptr);
        client.reset();
        setAppSupportRootForTesting(QString());
        PreferenceStores::install(nullptr);
    }

    // Switches the acting user by swapping the token on the one shared client, so calls made
    // through KeyRing change account too.
    void signInAs(const LocalServer::Account& account) { client->setSessionToken(account.accessToken); }

    // Writing the same name twice replaces the earlier content. The file is closed when the
    // function returns, so the bytes are on disk by the time the caller has the path.
    QString writeInput(const QString& name, const QByteArray& bytes) {
        QDir().mkpath(dir.filePath("inputs"));
        const QString path = dir.filePath("inputs/" + name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return path;
    }

    // A file that cannot be opened gives the same empty result as an empty file.
    static QByteArray readAll(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Uses the system tool, so the expected checksum does not come from the code under test. The
    // tool prints the hash, spaces and the path; the part before the first space is the hash.
    static QString sha256sum(const QString& path) {
        QProcess sha;
        sha.start("sha256sum", {path});
        sha.waitForFinished();
        return QString::fromLatin1(sha.readAllStandardOutput()).section(' ', 0, 0);
    }

    // One row of the server's documents table, by checksum.
    QVariantMap documentRow(const QString& checksum) { return server.documentRow(checksum); }

    // Declared first and so destroyed last, after the server and the client.
    QTemporaryDir dir;
    LocalServer server;
    std::unique_ptr<TresselApiClient> client;
    LocalServer::Account alice;
    LocalServer::Account bob;
    LocalServer::Account carol;
    QString workingFolder;
};

// The services against a scripted server at `apiUrl`: stores in memory, the
// working folder and the application-support folder in a temporary folder.
// Undone when it goes out of scope.
class ScriptedServices {
public:
    explicit ScriptedServices(const QString& apiUrl) : client(apiUrl) {
        PreferenceStores::install(std::make_shared<PreferenceStores>(
            std::make_shared<MemorySecureStore>(),
            std::make_shared<QSettings>(dir.filePath("p.ini"), QSettings::IniFormat)));
        setAppSupportRootForTesting(dir.filePath("support"));
        workingFolder = dir.filePath("w/Tressel");
        await(saveSharedPref(pref::kTresselDirectory, workingFolder));
        client.setSessionToken(QString("token"));
        KeyRing::useClient(&client);
    }
    // The body runs before the members are destroyed, so the client is still alive while KeyRing
    // is detached from it.
    ~ScriptedServices() {
        KeyRing::useClient(nullptr);
        setAppSupportRootForTesting(QString());
        PreferenceStores::install(nullptr);
    }

    QTemporaryDir dir;
    QString workingFolder;
    TresselApiClient client;
};

}  // namespace tressel::test
