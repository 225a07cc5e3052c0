// A server that takes the connection and never answers: a seal and an open
// give up after their time-out, in words, instead of waiting for ever.
#include "services/decrypt_service.h"
#include "services/duzi_service.h"
#include "services/services_fixture.h"
#include "support/scripted_responder.h"

namespace tressel {
namespace unanswered_server_tests {
namespace {

using namespace std::chrono_literals;
using test::await;

class UnansweredServer : public test::ServicesAgainstServer {};

TEST_F(UnansweredServer, ASealAndAnOpenGiveUpInWordsAfterTheKeyTimeOut) {
    // A file sealed while the server still answers.
    DuziService first(workingFolder, writeInput("notes.txt", "notes"), alice.email);
    const QString sealed = await(first.duziFile("bob@example.com", {}, {}, "3600", std::nullopt, NoCover{}, "", {}));

    // Then a server that never answers, with the key time-out lowered.
    test::ScriptedResponder silent([](const auto&) { return test::ScriptedResponder::Response::neverAnswer(); });
    TresselApiClient unanswered(silent.apiUrl());
    unanswered.setTimeouts({.standard = 200ms, .signOut = 200ms, .keys = 300ms});
    KeyRing::useClient(&unanswered);
    const QString words = QStringLiteral("The server did not answer within 300 milliseconds. Try again.");

    unanswered.setSessionToken(bob.accessToken);
    DecryptService opening(workingFolder, sealed, bob.email);
    EXPECT_TRUE(await(opening.decryptFile({})).isEmpty());
    EXPECT_TRUE(opening.formattedError().startsWith(words)) << opening.formattedError().toStdString();
    EXPECT_TRUE(QDir(workingFolder + "/opened").entryList(QDir::Files).isEmpty());

    unanswered.setSessionToken(alice.accessToken);
    DuziService second(workingFolder, writeInput("more.txt", "more"), alice.email);
    EXPECT_EQ(test::failureOf(second.duziFile("bob@example.com", {}, {}, "3600", std::nullopt, NoCover{}, "", {})),
              words.toStdString());
    KeyRing::useClient(client.get());
    EXPECT_EQ(silent.count("/api/v1/get_keys"), 1);
    EXPECT_EQ(silent.count("/api/v1/generate_keys_new"), 1);
    EXPECT_EQ(QDir(workingFolder + "/baked").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QFileInfo(sealed).fileName()});
}

}  // namespace
}  // namespace unanswered_server_tests
}  // namespace tressel
