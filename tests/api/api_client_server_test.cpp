// The server client against the local server over real loopback HTTP.
#include "api/key_ring.h"
#include "api_fixture.h"
#include "support/answer_dropping_relay.h"

using namespace tressel;
using namespace tressel::test;

namespace {

// What seal() hands back. The checksum is random rather than worked out from file content; it is
// simply the name under which the document is registered and later asked for.
struct Sealed {
    KeySet keys;
    QString checksum;
};

// Fixture for tests that need a registered document. seal() generates keys, validates and
// registers with whatever session the client holds, so the owner must be signed in first.
// keysFor() then switches that same client to a reader and leaves it there, so seal whatever a
// test needs before reading, or sign the owner in again.
class KeysAndDocuments : public ApiAgainstServer {
protected:
    // Issues keys for `fields` as the signed-in owner, validates and registers.
    Sealed seal(const OrderedTextMap& fields, const QList<PermissionEntry>& entries, const OrderedTextMap& layerOpeners,
                std::optional<QString> openableDate = std::nullopt, qint64 ttl = 0) {
        // KeyRing's calls are static and go through the client named here. Naming it on each seal
        // keeps KeyRing on the fixture's present client even when a test has replaced that client.
        KeyRing::useClient(client.get());
        // The `true` asks the server to store the key set, and the answer then carries the
        // documentId that the registration sends back below. With `false` there is no documentId.
        Sealed out{await(KeyRing::generateKeys(fields, "report.csv", true, entries)), randomChecksum()};
        Json layers = Json::array();
        OrderedTextMap openersByPath;
        for (const ChildKey& child : out.keys.child) {
            layers.push_back({{"field", child.field.toStdString()}, {"path", child.path.toStdString()}});
            for (const auto& [field, openers] : layerOpeners) {
                if (field == child.field) {
                    openersByPath.emplace_back(child.path, openers);
                }
            }
        }
        const Json permissions = buildLayeredPermissions(openersByPath, "", entries);
        const ApiResponse valid = await(client->validatePermissionsAndLayers(permissions, layers));
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this
        // function returns a Sealed. After a failure here the registration is still tried, so one
        // cause can show up as two failures.
        EXPECT_EQ(valid.message, "Validation successful") << valid.error.value_or("").toStdString();

        DocumentRegistration reg;
        reg.originator = "someone-else@evil.org";  // the server takes the sender from the token
        reg.checksum = out.checksum;
        reg.filename = "report.csv";
        reg.ttl = ttl;
        reg.masterPublicKey = out.keys.master.publicKey;
        reg.masterPrivateKey = out.keys.master.privateKey;
        reg.permissions = permissions;
        reg.layers = layers;
        reg.fileType = "csv";
        reg.fileSize = 120;
        reg.encryptionTimeMs = 5;
        // Ties the registration to the key set the server stored during generation; the
        // permissions and layers sent with it are the very ones validated above.
        reg.documentId = out.keys.documentId;
        reg.openableDate = openableDate;
        const ApiResponse registered = await(client->registerDocument(reg));
        EXPECT_EQ(registered.message, "Registration successful") << registered.error.value_or("").toStdString();
        return out;
    }

    // Asks for the keys as `reader`. Token and email are taken from the same account because the
    // server releases keys only to the signed-in one; a test that wants them to differ has to call
    // the client directly. The client stays signed in as `reader` afterwards.
    KeyResult keysFor(const LocalServer::Account& reader, const QString& checksum, bool metadata = false) {
        client->setSessionToken(reader.accessToken);
        return awaitKeys(KeyRing::getDerivedKeys(checksum, reader.email, metadata));
    }
};

// The result of findChild is dereferenced unchecked, so `field` must be one the key set holds.
// Assert that first where the name itself is under test.
QString childKey(const KeySet& keys, const QString& field) { return keys.findChild(field)->duziKey; }

}  // namespace

// One document, six accounts. alice owns it, bob and carol come in through the wildcard, dave only
// through his layer, eve matches the wildcard but is excluded by name, and mallory matches
// nothing.
TEST_F(KeysAndDocuments, KeysAreReleasedAsThePermissionsAllow) {
    const auto alice = server.registerAccount("alice@acme.com");
    const auto bob = server.registerAccount("bob@acme.com");
    const auto carol = server.registerAccount("carol@acme.com");
    const auto dave = server.registerAccount("dave@else.org");
    const auto eve = server.registerAccount("eve@acme.com");
    const auto mallory = server.registerAccount("mallory@evil.org");
    signIn(alice);
    int expiries = 0;
    client->setOnSessionExpired([&] { ++expiries; });

    const QString name = QStringLiteral("Прізвище");
    const QList<PermissionEntry> entries{PermissionEntry::email("*@acme.com"), PermissionEntry::email("eve@acme.com", "-"),
                                         PermissionEntry::group("g-fin", QStringLiteral("Finance"))};
    // The field map is passed twice for two different uses: the first copy goes into key
    // generation as the field permissions, the second is turned into openers by key path for the
    // registered permissions.
    const Sealed doc = seal({{"Salary", "bob@acme.com"}, {name, "dave@else.org"}}, entries,
                            {{"Salary", "bob@acme.com"}, {name, "dave@else.org"}});
    ASSERT_TRUE(doc.keys.findChild(name));  // the server decoded the hex name
    ASSERT_TRUE(doc.keys.documentId.has_value());
    EXPECT_EQ(await(client->getDocumentId(doc.checksum)), doc.keys.documentId);

    const QString whole = doc.keys.greatGrandchild.duziKey;
    const KeyResult owner = keysFor(alice, doc.checksum, true);
    ASSERT_TRUE(owner.isSuccess());
    // Comparing string lists also checks the order: the key of the whole document comes first,
    // then the layer keys in the order the fields were given. The readers below get the same list
    // with the layers they may not open left out.
    EXPECT_EQ(owner.keys(), (QStringList{whole, childKey(doc.keys, "Salary"), childKey(doc.keys, name)}));
    EXPECT_EQ(owner.isOwner(), true);
    EXPECT_EQ(owner.hasLayering(), true);

    EXPECT_EQ(keysFor(bob, doc.checksum).keys(), (QStringList{whole, childKey(doc.keys, "Salary")}));
    EXPECT_EQ(keysFor(dave, doc.checksum).keys(), (QStringList{whole, childKey(doc.keys, name)}));
    EXPECT_EQ(keysFor(carol, doc.checksum).keys(), QStringList{whole});
    // The two are refused for different reasons, eve by her "-" entry and mallory for want of a
    // matching one, yet both get the same status and text, so the answer does not tell an excluded
    // reader that there is an entry about them.
    for (const auto& refused : {eve, mallory}) {
        const KeyResult r = keysFor(refused, doc.checksum);
        EXPECT_FALSE(r.isSuccess()) << refused.email.toStdString();
        EXPECT_EQ(r.statusCode(), 403);
        EXPECT_EQ(r.error(), "This document was not shared with you");
    }
    // Keys are released only for the signed-in account.
    client->setSessionToken(bob.accessToken);
    // Called on the client directly because keysFor() would switch the token to alice's along with
    // the email. Here bob's token asks for alice's keys, which gives 403, while a checksum nobody
    // registered gives 404.
    EXPECT_EQ(awaitKeys(client->getDerivedKeys(doc.checksum, alice.email)).statusCode(), 403);
    EXPECT_EQ(awaitKeys(client->getDerivedKeys(randomChecksum(), bob.email)).statusCode(), 404);
    // None of these ordinary refusals reads as a lost session.
    EXPECT_EQ(expiries, 0);
}

// Key generation reports a refusal by throwing, unlike validation and registration, which return
// an ApiResponse with `error` set. failureTextOf awaits the task and gives the exception's text,
// hence the "ApiException: " in front of the server's words.
TEST_F(KeysAndDocuments, GroupRulesOutsideTheOrganisationAreRefusedWithTheServersText) {
    signIn(server.registerAccount("alice@acme.com"));
    KeyRing::useClient(client.get());
    const std::pair<QString, std::string> cases[] = {
        {"nope", "Invalid gid: nope"},
        {"g-other", "Group g-other does not belong to your organization"},
    };
    for (const auto& [gid, expected] : cases) {
        EXPECT_EQ(await(failureTextOf(KeyRing::generateKeys(
                      {}, "a.txt", false, QList<PermissionEntry>{PermissionEntry::group(gid, std::nullopt)}))),
                  "ApiException: " + expected);
    }
    // The plain case as a contrast: no fields, no entries and no storing give a key set with
    // neither child keys nor a documentId, and no exception.
    const KeySet plain = await(KeyRing::generateKeys({}, "a.txt", false));
    EXPECT_TRUE(plain.child.empty());
    EXPECT_FALSE(plain.documentId.has_value());
}

// Covers the two limits in time that a registration can carry. Both documents are sealed before
// the first keysFor(), since that call leaves the client signed in as bob.
TEST_F(KeysAndDocuments, ExpiryAndServeAfterDate) {
    const auto alice = server.registerAccount("alice@acme.com");
    const auto bob = server.registerAccount("bob@acme.com");
    signIn(alice);
    const QList<PermissionEntry> toBob{PermissionEntry::email("bob@acme.com")};
    const Sealed shortLived = seal({}, toBob, {}, std::nullopt, 60);
    // Qt::ISODate writes whole seconds and, for a UTC time, a trailing Z. The milliseconds are
    // lost, so the openableAt() check below compares seconds since the epoch, and against the
    // parsed text rather than the original time.
    const QString later = QDateTime::currentDateTimeUtc().addSecs(3600).toString(Qt::ISODate);
    const Sealed notYet = seal({}, toBob, {}, later);

    EXPECT_TRUE(keysFor(bob, shortLived.checksum).isSuccess());
    const KeyResult early = keysFor(bob, notYet.checksum);
    EXPECT_EQ(early.statusCode(), 403);
    EXPECT_EQ(early.error(), "This document cannot be opened yet");
    EXPECT_TRUE(early.reason().value_or("").contains("can be opened from"));
    ASSERT_TRUE(early.openableAt());
    EXPECT_EQ(early.openableAt()->toSecsSinceEpoch(), QDateTime::fromString(later, Qt::ISODate).toSecsSinceEpoch());
    // The date holds back readers but not the owner: alice gets her keys for the document that bob
    // was just refused.
    EXPECT_TRUE(keysFor(alice, notYet.checksum).isSuccess());

    // The same database two minutes later: the 60-second document has expired.
    LocalServer later2;
    // A second server on the same database with its clock moved on avoids a real wait: a ttl of 60
    // seconds is over when the clock reads 120 seconds later. bob's token came from the first
    // server and is accepted here too, so the answer is 410 and not 401. It needs its own client,
    // because keysFor() asks the first server.
    LocalServer::Options options;
    options.dbPath = server.dbPath();
    options.timeOffsetSeconds = 120;
    ASSERT_TRUE(later2.start(options)) << later2.lastError().toStdString();
    TresselApiClient laterClient(later2.apiUrl());
    laterClient.setSessionToken(bob.accessToken);
    const KeyResult expired = awaitKeys(laterClient.getDerivedKeys(shortLived.checksum, bob.email));
    EXPECT_EQ(expired.statusCode(), 410);
    EXPECT_EQ(expired.error(), "This document has expired");
}

// If the server read the date in its own zone, 2099-01-01T00:00:00 at five and a half hours east
// would be 2098-12-31T18:30:00Z. The reason text has to name midnight UTC instead.
TEST_F(KeysAndDocuments, AServeAfterDateWithoutAnOffsetIsUtcWhateverTheServersZone) {
    // This call carries no token and is refused; it is made to leave a line in the request log.
    // The empty log after the second start() then shows that the server really began anew with the
    // TZ setting.
    server.call("GET", "/api/v1/feature_flags");
    ASSERT_TRUE(server.waitForRequests("GET /api/v1/feature_flags 401", 1));
    LocalServer::Options options;
    // POSIX TZ strings count hours west of UTC as positive, so the minus sign is what places this
    // zone east.
    options.environment << QStringLiteral("TZ=XYZ-5:30");  // five and a half hours east of UTC
    ASSERT_TRUE(server.start(options)) << server.lastError().toStdString();
    EXPECT_TRUE(server.requestLog().isEmpty());
    // Built again from apiUrl() after the restart. The accounts are registered after it as well,
    // and seal() points KeyRing at this new client.
    client = std::make_unique<TresselApiClient>(server.apiUrl());
    const auto alice = server.registerAccount("alice@acme.com");
    const auto bob = server.registerAccount("bob@acme.com");
    signIn(alice);
    const Sealed doc = seal({}, {PermissionEntry::email("bob@acme.com")}, {}, QStringLiteral("2099-01-01T00:00:00"));
    EXPECT_EQ(keysFor(bob, doc.checksum).reason(), "This document can be opened from 2099-01-01T00:00:00Z");
}

TEST_F(KeysAndDocuments, ValidationRefusalsCarryTheServersReason) {
    signIn(server.registerAccount("alice@acme.com"));
    // Only the path ending in 1' is declared as a layer, so the first case, which names 2', refers
    // to a key path the server cannot know.
    const Json layers = Json::parse(R"([{"field":"Salary","path":"m/0'/0'/0'/1'"}])");
    struct Case {
        Json permissions;
        QString error;
    };
    const Case cases[] = {
        {Json::parse(R"([{"direction":"+","email":"b@acme.com","key_path":["m/0'/0'/0'/2'"]}])"),
         "Unknown key path in permissions: m/0'/0'/0'/2'"},
        {Json::parse(R"([{"direction":"+","email":"bob@localhost","key_path":["m/0'/0'/0'"]}])"),
         "Invalid email in permissions: \"bob@localhost\""},
        {Json::parse(R"([{"direction":"?","email":"b@acme.com"}])"), "A permission's \"direction\" must be \"+\" or \"-\""},
        {Json::parse(R"([{"direction":"+","gid":"g-other"}])"), "Group g-other does not belong to your organization"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(await(client->validatePermissionsAndLayers(c.permissions, layers)).error, c.error);
    }
    // The accepted counterpart with the same `layers`: an opener on the declared path and a
    // pattern for the whole document. It shows that the refusals above came from the permissions
    // and not from the layer list.
    const Json fine = buildLayeredPermissions({{"m/0'/0'/0'/1'", "b@acme.com"}}, "*@acme.com", {});
    EXPECT_EQ(await(client->validatePermissionsAndLayers(fine, layers)).message, "Validation successful");
}

TEST_F(KeysAndDocuments, RegistrationRefusals) {
    const auto alice = server.registerAccount("alice@acme.com");
    signIn(alice);
    const Sealed doc = seal({}, {PermissionEntry::email("bob@acme.com")}, {});

    // A second key set registered under a checksum already taken.
    const KeySet second = await(KeyRing::generateKeys({}, "b.txt", true));
    DocumentRegistration reg;
    reg.checksum = doc.checksum;
    reg.masterPublicKey = second.master.publicKey;
    reg.masterPrivateKey = second.master.privateKey;
    reg.documentId = second.documentId;
    reg.permissions = buildLayeredPermissions({}, "bob@acme.com", {});
    EXPECT_EQ(await(client->registerDocument(reg)).error, "A document with this checksum is already registered");

    // Without a session nothing is registered.
    client->clearSessionToken();
    // Dropping the access token alone would not be enough: a 401 makes the client use the stored
    // refresh token and send the call again, which would sign alice back in and register the
    // document.
    await(removeSharedPref(pref::kRefreshToken));
    reg.checksum = randomChecksum();
    const ApiResponse anonymous = await(client->registerDocument(reg));
    EXPECT_FALSE(anonymous.isSuccess());
    EXPECT_EQ(awaitKeys(KeyRing::getDerivedKeys(doc.checksum, alice.email)).statusCode(), 401);
}

// ---- tokens and the session ----

TEST_F(ApiAgainstServer, ConcurrentUnauthorisedCallsShareOneRefreshAndResendOnce) {
    const auto alice = server.registerAccount("alice@acme.com");
    signIn(alice);
    client->setSessionToken(QStringLiteral("stale-access-token"));
    int expiries = 0;
    client->setOnSessionExpired([&] { ++expiries; });

    // Both calls are started before either is awaited, so both are on the way with the stale token
    // and both meet a 401. They have to share one refresh, since a refresh token is spent by its
    // first use and a second refresh with it would be refused.
    auto groupsTask = client->getGroups();
    auto flagsTask = client->getFeatureFlags();
    const QList<Group> groups = await(std::move(groupsTask));
    const QMap<QString, bool> flags = await(std::move(flagsTask));

    ASSERT_EQ(groups.size(), 1);
    EXPECT_EQ(groups[0], (Group{"g-fin", "Finance", 1}));
    EXPECT_EQ(flags.value("shortcuts"), true);
    // The default passed here is true, so a false result can only come from an entry in the map
    // and not from an absent one.
    EXPECT_EQ(flags.value("groups", true), false);  // null reads as false
    EXPECT_TRUE(featureFlagEnabled(flags, "ingredients"));
    ASSERT_TRUE(server.waitForRequests("GET /api/v1/feature_flags 200", 1));
    ASSERT_TRUE(server.waitForRequests("GET /api/v1/groups 200", 1));
    EXPECT_EQ(server.countRequests("POST /api/v1/auth/token-refresh"), 1);
    // Two requests for one call: the one refused with 401 and its single resend with the new
    // token.
    EXPECT_EQ(server.countRequests("GET /api/v1/groups"), 2);
    EXPECT_EQ(expiries, 0);
    // The new pair is stored and in use; the old refresh token is spent.
    EXPECT_NE(stored(pref::kRefreshToken), alice.refreshToken);
    EXPECT_EQ(client->sessionToken(), stored(pref::kAccessToken));
}

// The token goes stale twice, once before validation and once before registration. Each call has
// to refresh and resend by itself, which makes two refreshes, and the second one works only if the
// first stored the new refresh token.
TEST_F(ApiAgainstServer, RegistrationSurvivesAnAccessTokenThatExpiredDuringTheSeal) {
    signIn(server.registerAccount("alice@acme.com"));
    const KeySet keys = await(client->generateKeys({{"A", "bob@acme.com"}}, "a.csv", true));
    client->setSessionToken(QStringLiteral("expired-meanwhile"));
    const Json layers = Json::array({{{"field", "A"}, {"path", keys.child[0].path.toStdString()}}});
    const Json permissions = buildLayeredPermissions({{keys.child[0].path, "bob@acme.com"}}, "", {});
    EXPECT_TRUE(await(client->validatePermissionsAndLayers(permissions, layers)).isSuccess());
    client->setSessionToken(QStringLiteral("expired-again"));
    DocumentRegistration reg;
    reg.checksum = randomChecksum();
    reg.masterPublicKey = keys.master.publicKey;
    reg.masterPrivateKey = keys.master.privateKey;
    reg.documentId = keys.documentId;
    reg.permissions = permissions;
    reg.layers = layers;
    EXPECT_EQ(await(client->registerDocument(reg)).message, "Registration successful");
    EXPECT_EQ(server.countRequests("POST /api/v1/auth/token-refresh"), 2);
}

// A report adds two entries, "message" and then "expired", so sizes of 2, 4 and 6 mean one, two
// and three reports. A report is due again after a different token is set, or after a clear even
// when the same token comes back.
TEST_F(ApiAgainstServer, ALostSessionIsReportedOncePerToken) {
    QStringList calls;
    client->setSessionExpiryMessageHook([&] { calls << "message"; });
    client->setOnSessionExpired([&] { calls << "expired"; });
    client->setSessionToken(QStringLiteral("dead"));  // and no refresh token stored

    await(client->getGroups());
    EXPECT_EQ(calls, (QStringList{"message", "expired"}));
    await(client->getGroups());
    client->setSessionToken(QStringLiteral("dead"));  // the same token does not re-arm
    await(client->getGroups());
    EXPECT_EQ(calls.size(), 2);

    client->clearSessionToken();
    client->setSessionToken(QStringLiteral("dead"));  // set after a clear re-arms
    await(client->getGroups());
    EXPECT_EQ(calls.size(), 4);
    client->setSessionToken(QStringLiteral("other"));
    await(client->getShortcuts());
    EXPECT_EQ(calls.size(), 6);
}

TEST_F(ApiAgainstServer, SignOutDuringARefreshDropsItsResult) {
    const auto alice = server.registerAccount("alice@acme.com");
    signIn(alice);
    // The refresh is under way as soon as the call returns its task; clearing the session before
    // awaiting it places the sign-out in the middle. The result must be dropped in full: nothing
    // stored, no session token brought back, and `false` given.
    auto refresh = client->refreshToken();
    client->clearSessionToken();
    EXPECT_FALSE(await(std::move(refresh)));
    EXPECT_TRUE(server.waitForRequests("POST /api/v1/auth/token-refresh 200", 1));  // answered, then dropped
    EXPECT_EQ(stored(pref::kAccessToken), alice.accessToken);
    EXPECT_EQ(stored(pref::kRefreshToken), alice.refreshToken);
    EXPECT_EQ(client->sessionToken(), std::nullopt);
}

// A relay between client and server swallows chosen refresh requests. The client sends two
// refreshes in both cases; how many reach the server differs, which is why the relay and the
// server are counted separately.
TEST_F(ApiAgainstServer, ARefreshLostOnTheWayIsAskedOnceMoreAndNeverEndsTheSignIn) {
    using Fate = AnswerDroppingRelay::Fate;
    struct Case {
        const char* name;
        std::function<Fate(int)> fate;  // of the refresh sent after `earlier` others
        bool answered;                  // the call got its answer
        int refreshesAtServer;
    };
    const Case cases[] = {
        {"the first lost", [](int earlier) { return earlier == 0 ? Fate::dropRequest : Fate::pass; }, true, 1},
        {"both lost", [](int) { return Fate::dropRequest; }, false, 0},
    };
    for (const Case& c : cases) {
        AnswerDroppingRelay relay(server.port(), [&c](const AnswerDroppingRelay::Seen& request, int earlier) {
            return request.path == "/api/v1/auth/token-refresh" ? c.fate(earlier) : Fate::pass;
        });
        client = std::make_unique<TresselApiClient>(relay.apiUrl());
        int expiries = 0;
        client->setOnSessionExpired([&] { ++expiries; });
        const auto account = server.registerAccount(QString::fromLatin1(c.name).replace(' ', '-') + "@acme.com");
        signIn(account);
        client->setSessionToken(QStringLiteral("stale-access-token"));
        const int before = server.countRequests("POST /api/v1/auth/token-refresh");

        // sendAuthenticated gives the raw reply. getGroups() would turn an unanswered call into an
        // empty list and hide the difference under test.
        const HttpReply reply = await(client->sendAuthenticated("groups", client->request("GET", "/groups")));
        EXPECT_EQ(reply.answered(), c.answered) << c.name;
        EXPECT_EQ(relay.count("POST /api/v1/auth/token-refresh"), 2) << c.name;
        EXPECT_EQ(expiries, 0) << c.name;
        for (const auto& seen : relay.requests()) {
            if (seen.path == "/api/v1/auth/token-refresh") {
                EXPECT_EQ(Json::parse(seen.body.toStdString())["refresh_token"], account.refreshToken.toStdString())
                    << c.name;
            }
        }
        if (c.answered) {
            EXPECT_EQ(reply.status, 200) << c.name;
            EXPECT_TRUE(server.waitForRequests("POST /api/v1/auth/token-refresh 200", before + 1)) << c.name;
            EXPECT_NE(stored(pref::kRefreshToken), account.refreshToken) << c.name;
        } else {
            EXPECT_EQ(stored(pref::kRefreshToken), account.refreshToken) << c.name;  // still the sign-in's own
        }
        EXPECT_EQ(server.countRequests("POST /api/v1/auth/token-refresh"), before + c.refreshesAtServer) << c.name;
    }
}

// ---- sharing, version and notifications ----

TEST_F(ApiAgainstServer, ShortcutsAreSavedAndReadBackWithGroupNames) {
    signIn(server.registerAccount("alice@acme.com"));
    // The name "Finance" and the key path "ignored" are given on purpose: neither comes back from
    // the server. The created shortcut shows the bare id, "Group g-fin", and the readable name
    // returns only when getShortcuts is handed a map from id to name.
    const Shortcut team{std::nullopt, "Team", {PermissionEntry::group("g-fin", QStringLiteral("Finance")),
                                               PermissionEntry::email("*@acme.com", "-", {"ignored"})}};
    const auto created = await(client->createShortcut(team));
    ASSERT_TRUE(created.has_value());
    EXPECT_TRUE(created->id.has_value());
    EXPECT_EQ(created->permissionsJson[0].displayName(), "Group g-fin");
    EXPECT_TRUE(created->permissionsJson[1].keyPath().isEmpty());

    const QList<Shortcut> all = await(client->getShortcuts({{"g-fin", "Finance"}}));
    ASSERT_EQ(all.size(), 1);
    EXPECT_EQ(all[0].shortcutName, "Team");
    EXPECT_EQ(all[0].permissionsJson[0].displayName(), "Finance");
    EXPECT_EQ(all[0].permissionsJson[1].displayName(), "Everyone at acme.com");
}

TEST_F(ApiAgainstServer, VersionCheckReadsThePlatformsRecord) {
    const auto info = await(client->checkAppVersion());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->version, "1.4.0");
    EXPECT_EQ(info->buildNumber, 40);
    EXPECT_TRUE(info->isCritical);

    LocalServer bare;
    ASSERT_TRUE(bare.start());
    // The temporary client lives until the end of the full expression, so it is still there while
    // await runs. A server started without the fixture's setup has no version record, which reads
    // as no value rather than as an error.
    EXPECT_FALSE(await(TresselApiClient(bare.apiUrl()).checkAppVersion()).has_value());
}

TEST_F(ApiAgainstServer, NotificationsOfAnOpenedDocument) {
    const auto alice = server.registerAccount("alice@acme.com");
    const auto bob = server.registerAccount("bob@acme.com");
    signIn(alice);
    const KeySet keys = await(client->generateKeys({}, "memo.txt", true));
    DocumentRegistration reg;
    reg.checksum = randomChecksum();
    reg.masterPublicKey = keys.master.publicKey;
    reg.masterPrivateKey = keys.master.privateKey;
    reg.documentId = keys.documentId;
    reg.permissions = buildLayeredPermissions({}, "bob@acme.com", {});
    ASSERT_TRUE(await(client->registerDocument(reg)).isSuccess());
    client->setSessionToken(bob.accessToken);
    // Releasing the keys to bob is what gives alice her notification, so this has to succeed
    // before the pending list is read.
    ASSERT_TRUE(awaitKeys(client->getDerivedKeys(reg.checksum, bob.email)).isSuccess());

    // Asked past the client, because the client's calls need the event id and only this list gives
    // it.
    const auto pending = server.call("GET", "/api/v1/notifications/pending", nullptr, alice.accessToken);
    ASSERT_EQ(pending.body["notifications"].size(), 1u);
    const QString eventId = QString::fromStdString(pending.body["notifications"][0]["id"].get<std::string>());

    client->setSessionToken(alice.accessToken);
    const auto details = await(client->fetchNotificationDetails(eventId));
    ASSERT_TRUE(details.has_value());
    EXPECT_EQ(details->type, "document_opened");
    EXPECT_EQ(details->title, "Document opened");
    EXPECT_EQ(await(client->markNotificationRead(eventId)).message, "Notification marked as read");
    EXPECT_FALSE(await(client->fetchNotificationDetails(eventId)).has_value());  // no longer pending
    EXPECT_EQ(await(client->markNotificationRead("0000")).error, "Notification not found");

    // An event id that could change the path is refused before anything is sent.
    const int before = server.requestLog().size();
    EXPECT_EQ(await(client->markNotificationRead("a b")).error, "Failed to mark notification read");
    EXPECT_FALSE(await(client->fetchNotificationDetails("")).has_value());
    EXPECT_EQ(server.requestLog().size(), before);
}

TEST_F(ApiAgainstServer, RemovingTheDeviceTokenWithAnExplicitTokenIsSentOnce) {
    const auto alice = server.registerAccount("alice@acme.com");
    signIn(alice);
    EXPECT_EQ(await(client->removeDeviceToken("device-1")).message, "Device token removed");
    EXPECT_EQ(await(client->removeDeviceToken("device-1", alice.accessToken)).message, "Device token removed");
    // A token passed explicitly is used as it is: its 401 is final, with no refresh and no resend
    // even though alice's stored refresh token would work. A resend would make the request count
    // below 4 instead of 3.
    const ApiResponse refused = await(client->removeDeviceToken("device-1", QStringLiteral("closed-session")));
    EXPECT_EQ(refused.error, "Invalid or expired token");
    ASSERT_TRUE(server.waitForRequests("DELETE /api/v1/notifications/device-token", 3));
    EXPECT_EQ(server.countRequests("DELETE /api/v1/notifications/device-token"), 3);
    EXPECT_EQ(server.countRequests("POST /api/v1/auth/token-refresh"), 0);
}
