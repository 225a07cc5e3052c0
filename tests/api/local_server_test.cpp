// What the local server keeps on disk and prints.
#include "api_fixture.h"

#include <QFile>

using namespace tressel;
using namespace tressel::test;

TEST_F(ApiAgainstServer, StoredKeysAndTokensAreNeverInTheClearAndFilesAreOwnerOnly) {
    const auto alice = server.registerAccount("alice@acme.com", "a long password");
    signIn(alice);
    const KeySet keys = await(client->generateKeys({{"Salary", "bob@acme.com"}}, "pay.csv", true));
    ASSERT_TRUE(keys.documentId.has_value());
    // A used refresh token presented again within its grace gets the pair
    // its refresh handed out, which the server keeps for that -- sealed.
    ASSERT_TRUE(await(client->refreshToken()));
    const auto again = server.call("POST", "/api/v1/auth/token-refresh",
                                   {{"grant_type", "refresh_token"}, {"refresh_token", alice.refreshToken.toStdString()}});
    ASSERT_EQ(again.status, 200);

    const QStringList secrets{keys.master.privateKey, keys.greatGrandchild.duziKey, keys.child.at(0).duziKey,
                              alice.accessToken, alice.refreshToken, "a long password",
                              QString::fromStdString(again.body["access_token"].get<std::string>()),
                              QString::fromStdString(again.body["refresh_token"].get<std::string>())};
    QFile db(server.dbPath());
    ASSERT_TRUE(db.open(QIODevice::ReadOnly));
    const QByteArray stored = db.readAll();
    ASSERT_TRUE(stored.contains("alice@acme.com"));  // the data really is in the file
    const QString printed = server.requestLog().join('\n');
    for (const QString& secret : secrets) {
        EXPECT_FALSE(stored.contains(secret.toUtf8()));
        EXPECT_FALSE(printed.contains(secret));
    }
    for (const QString& path : {server.dbPath(), server.dbPath() + ".key"}) {
        EXPECT_EQ(QFile::permissions(path) & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
                  QFile::Permissions()) << path.toStdString();
    }
}
