// The instance channel: a real second launch of the runner against a channel
// listening here, refusals of bad requests, stale sockets and private folders.
#include "services/file_handler_service.h"
#include "services/single_instance_channel.h"
#include "support/async.h"

#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tressel {
namespace single_instance_channel_tests {
namespace {

using Json = nlohmann::ordered_json;

// Each test gets its own runtime folder, and with it its own socket and lock, so neither an
// application running on the desktop nor another test can answer in its place.
class SingleInstanceChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime_.isValid());
        savedRuntime_ = qgetenv("XDG_RUNTIME_DIR");
        // Must come before the path is computed, since defaultSocketPath places the socket below
        // this folder. The variable belongs to the whole process, which is why the former value is
        // kept and put back afterwards.
        qputenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit());
        socketPath_ = SingleInstanceChannel::defaultSocketPath(EnvConfig::buildEnvironment());
        ASSERT_TRUE(socketPath_.startsWith(runtime_.path())) << socketPath_.toStdString();
    }
    void TearDown() override { qputenv("XDG_RUNTIME_DIR", savedRuntime_); }

    // Runs the runner as a second launch and gives its exit code (-1: it did not end).
    int launchRunner(const QStringList& arguments) {
        QProcess runner;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_RUNTIME_DIR", runtime_.path());
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        runner.setProcessEnvironment(environment);
        runner.start(QStringLiteral(TRESSEL_BIN_DIR "/tressel"), arguments);
        // A runner that could not start gives -1, like one that hangs or crashes, so a test that
        // expects 0 fails in each of these cases.
        if (!runner.waitForStarted(10000)) {
            return -1;
        }
        // The channel that has to answer the runner lives in this same process, so events must
        // keep being handled while waiting. A blocking wait would leave the runner without its
        // answer.
        test::spinUntil([&] { return runner.state() == QProcess::NotRunning; }, 30000);
        if (runner.state() != QProcess::NotRunning) {
            runner.kill();
            runner.waitForFinished();
            return -1;
        }
        // The exit code means something only after a normal exit, so a crash is turned into -1.
        return runner.exitStatus() == QProcess::NormalExit ? runner.exitCode() : -1;
    }

    // Sends raw bytes on one connection and gives the answer line ("" when none).
    QByteArray exchange(const QByteArray& bytes) {
        QLocalSocket socket;
        socket.connectToServer(socketPath_);
        if (!socket.waitForConnected(2000)) {
            // This text is not JSON, so a caller that parses the answer fails at once instead of
            // taking it for an empty reply.
            return "<no connection>";
        }
        socket.write(bytes);
        // Ends on a complete line or when the channel closes the connection, whichever comes
        // first. The answering channel runs in this process, so it needs the events handled here.
        test::spinUntil([&] { return socket.canReadLine() || socket.state() == QLocalSocket::UnconnectedState; });
        return socket.readLine().trimmed();
    }

    QTemporaryDir runtime_;
    QByteArray savedRuntime_;
    QString socketPath_;
};

// The two kinds of hand-over take different ways: a file ends up in the state service that
// FileHandlerService connects to the channel, while a link leaves the channel as a signal. Each
// step checks that the other way stayed untouched.
TEST_F(SingleInstanceChannelTest, SecondLaunchHandsItsFileToTheRunningInstanceAndExits) {
    FileStateService state;
    SingleInstanceChannel channel(socketPath_);
    ASSERT_TRUE(channel.listen());
    FileHandlerService::initialize(channel, state);
    QSignalSpy links(&channel, &SingleInstanceChannel::linkReceived);

    EXPECT_EQ(launchRunner({"--file-path", "/home/u/Documents/plan.vovi"}), 0);
    EXPECT_EQ(state.pendingFile(), "/home/u/Documents/plan.vovi");
    EXPECT_EQ(links.count(), 0);

    EXPECT_EQ(launchRunner({"--url", "tresselapp://magic-link-login?token=abc"}), 0);
    ASSERT_EQ(links.count(), 1);
    EXPECT_EQ(links.at(0).at(0).toString(), "tresselapp://magic-link-login?token=abc");
    // The link did not replace or clear the file that was already pending.
    EXPECT_EQ(state.pendingFile(), "/home/u/Documents/plan.vovi");

    // A launch with nothing to hand over only finds the instance.
    EXPECT_EQ(launchRunner({}), 0);
    EXPECT_EQ(links.count(), 1);
}

// Sends each bad request on a connection of its own and expects a specific error code back. The
// spy catches even a change that is undone later, which looking at the pending file alone would
// miss.
TEST_F(SingleInstanceChannelTest, BadRequestsAreRefusedAndSetNothing) {
    FileStateService state;
    SingleInstanceChannel channel(socketPath_);
    ASSERT_TRUE(channel.listen());
    FileHandlerService::initialize(channel, state);
    QSignalSpy changes(&state, &FileStateService::changed);

    // The path alone already has the length of the cap, so with the JSON around it the request is
    // certain to exceed it.
    const QByteArray longPath(SingleInstanceChannel::maxRequestBytes, 'a');
    struct Case {
        const char* name;
        QByteArray request;
        const char* errorCode;
    };
    // The line end stands in an ordinary literal after the raw one, because inside a raw string
    // the backslash and the n would be sent as two characters. The last case has no line end at
    // all: the channel must refuse by size alone and not wait for the rest of the line.
    const Case cases[] = {
        {"not JSON", "{open the file\n", "malformed"},
        {"not an object", "[\"openFile\"]\n", "malformed"},
        {"no method", R"({"channel":"com.tressel.file_open","arguments":"/a.vovi"})" "\n", "malformed"},
        {"unknown channel", R"({"channel":"other","method":"openFile","arguments":"/a.vovi"})" "\n", "unknown_channel"},
        {"wrong argument", R"({"channel":"com.tressel.file_open","method":"openFile","arguments":5})" "\n",
         "INVALID_ARGUMENT"},
        {"over the cap", R"({"channel":"com.tressel.file_open","method":"openFile","arguments":")" + longPath + "\"}\n",
         "too_large"},
        {"over the cap, no line end", QByteArray(SingleInstanceChannel::maxRequestBytes + 10, ' '), "too_large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With exceptions turned off, an unreadable answer becomes a discarded value, which the
        // next check reports under the name of the case.
        const Json answer = Json::parse(exchange(c.request).toStdString(), nullptr, false);
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer["error"].value("code", ""), c.errorCode);
    }
    EXPECT_EQ(changes.count(), 0);
    EXPECT_FALSE(state.pendingFile().has_value());

    // The same channel still accepts a proper request after all the refusals, so a bad one does
    // not stop it.
    const QByteArray good = R"({"channel":"com.tressel.file_open","method":"openFile","arguments":"/a.vovi"})" "\n";
    EXPECT_EQ(exchange(good), R"({"result":null})");
    EXPECT_EQ(state.pendingFile(), "/a.vovi");
}

TEST_F(SingleInstanceChannelTest, AStaleSocketIsRemovedAndALiveOneIsKept) {
    // A socket file whose instance is gone: bound, never closed properly.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socketPath_);
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    // Binding creates the socket file and closing the descriptor leaves it there. Nobody listens
    // on it, so it looks like what a crashed instance leaves behind.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(QFile::exists(socketPath_));
    EXPECT_EQ(SingleInstanceChannel::forward(socketPath_, "com.tressel.file_open", "openFile", "/a.vovi").outcome,
              SingleInstanceChannel::Outcome::noInstance);

    // The first channel can listen although the dead file is in its place. The second meets a live
    // socket at the same path and must fail without taking it away from the first.
    SingleInstanceChannel first(socketPath_);
    ASSERT_TRUE(first.listen());
    SingleInstanceChannel second(socketPath_);
    EXPECT_FALSE(second.listen());
    EXPECT_TRUE(first.isListening());
}

// An empty result from claimOrForward means that the caller is to start as the instance; a value
// means that another one holds the claim and tells how the hand-over went. Claiming and listening
// are separate steps, and the test looks at the time between them.
TEST_F(SingleInstanceChannelTest, OneLaunchClaimsTheInstanceAndTheOthersWaitForIt) {
    const Json file = "/home/u/plan.vovi";
    const QString fileChannel = QLatin1String(FileHandlerService::channelName);
    {
        // A holder that ended leaves the lock free.
        SingleInstanceChannel ended(socketPath_);
        // The claim goes with the object at the end of this block, so the next channel can take
        // it.
        ASSERT_TRUE(ended.claim());
    }
    SingleInstanceChannel first(socketPath_);
    EXPECT_FALSE(first.claimOrForward(fileChannel, "openFile", file).has_value());
    EXPECT_TRUE(first.isClaimed());
    EXPECT_FALSE(first.isListening());

    // While the holder does not listen yet, a launch waits for it and gives
    // up only when the time runs out; it claims nothing.
    SingleInstanceChannel waiting(socketPath_);
    // The short limit keeps the test quick. The holder is claimed but silent, so the wait runs its
    // full length and ends with noInstance.
    const auto unanswered = waiting.claimOrForward(fileChannel, "openFile", file, std::chrono::milliseconds(60));
    ASSERT_TRUE(unanswered.has_value());
    EXPECT_EQ(unanswered->outcome, SingleInstanceChannel::Outcome::noInstance);
    EXPECT_FALSE(waiting.isClaimed());
    // Without the claim a channel may not listen, even while no one else is listening yet.
    EXPECT_FALSE(waiting.listen());

    // Once it listens, it is the instance (launches hand their calls over
    // to it: the tests that start the runner).
    ASSERT_TRUE(first.listen());
    EXPECT_FALSE(waiting.listen());

    // Without a private folder there is no channel: every launch starts.
    SingleInstanceChannel noChannel{QString()};
    EXPECT_FALSE(noChannel.claimOrForward(fileChannel, "openFile", file).has_value());
    EXPECT_FALSE(noChannel.listen());
}

TEST_F(SingleInstanceChannelTest, TwoLaunchesAtOnceLeaveOneInstance) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Home, settings and data all point into the temporary folder, so the launched applications do
    // not touch the user's own files.
    environment.insert("HOME", runtime_.path());
    environment.insert("XDG_RUNTIME_DIR", runtime_.path());
    environment.insert("XDG_CONFIG_HOME", runtime_.filePath(".config"));
    environment.insert("XDG_DATA_HOME", runtime_.filePath(".local/share"));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess launches[2];
    for (QProcess& launch : launches) {
        launch.setProcessEnvironment(environment);
        launch.setStandardOutputFile(QProcess::nullDevice());
        launch.setStandardErrorFile(QProcess::nullDevice());
    }
    // Starting has its own loop, and the waiting comes after it, so that the two processes overlap
    // as much as possible.
    for (QProcess& launch : launches) {
        launch.start(QStringLiteral(TRESSEL_BIN_DIR "/tressel"), {});
    }
    for (QProcess& launch : launches) {
        ASSERT_TRUE(launch.waitForStarted(10000));
    }
    const auto ended = [&] {
        return launches[0].state() == QProcess::NotRunning || launches[1].state() == QProcess::NotRunning;
    };
    test::spinUntil(ended, 30000);
    ASSERT_TRUE(ended());
    // Either launch may win the race, so the roles are read from the outcome: the one that ended
    // handed over, the other is the instance.
    QProcess& handedOver = launches[0].state() == QProcess::NotRunning ? launches[0] : launches[1];
    QProcess& instance = &handedOver == &launches[0] ? launches[1] : launches[0];
    EXPECT_EQ(handedOver.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(handedOver.exitCode(), 0);
    EXPECT_EQ(instance.state(), QProcess::Running);
    // The one left is the instance: it holds the lock and answers.
    SingleInstanceChannel late(socketPath_);
    // A third claimant in this process must find the claim taken and get its call through to the
    // survivor.
    const auto answer = late.claimOrForward(QLatin1String(FileHandlerService::channelName), "launch", Json());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->outcome, SingleInstanceChannel::Outcome::delivered);
    EXPECT_EQ(instance.state(), QProcess::Running);
    // The instance would go on running, so the test ends it and waits before the temporary folder
    // is removed.
    instance.kill();
    instance.waitForFinished();
}

TEST_F(SingleInstanceChannelTest, ARuntimeFolderOthersCanEnterIsNotUsed) {
    // Mode 0755 lets other users enter the folder. The path is computed while it is open like
    // this, and the private mode is put back straight afterwards.
    ASSERT_EQ(::chmod(QFile::encodeName(runtime_.path()).constData(), 0755), 0);
    const QString path = SingleInstanceChannel::defaultSocketPath(EnvConfig::buildEnvironment());
    ::chmod(QFile::encodeName(runtime_.path()).constData(), 0700);
    ASSERT_FALSE(path.isEmpty());
    EXPECT_FALSE(path.startsWith(runtime_.path()));
    // Looks at the entry itself: lstat does not follow a symbolic link, so a link to a private
    // folder elsewhere would not pass for one.
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(QFileInfo(path).path()).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());
    // The mask keeps the bits of group and others. A folder with mode 0700 gives 0, one with 0755
    // would give 055.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace
}  // namespace single_instance_channel_tests
}  // namespace tressel
