// The pending file and the method table of the runner's channel.
#include "services/file_handler_service.h"
#include "services/file_state_service.h"
#include "services/launch_arguments.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tressel {
namespace file_handler_service_tests {
namespace {

using Json = nlohmann::ordered_json;

// A repeated set of the same path must still notify, so the four calls below give four entries,
// with /a.vovi heard twice. A setter that skipped equal values would fail here.
TEST(FileStateService, EverySetAndClearNotifiesEvenForTheSamePath) {
    FileStateService state;
    QStringList heard;
    QObject::connect(&state, &FileStateService::changed, [&] { heard << state.pendingFile().value_or("<none>"); });
    state.setPendingFile("/a.vovi");
    state.setPendingFile("/a.vovi");
    state.setPendingFile("/b.vovi");
    state.clearPendingFile();
    EXPECT_EQ(heard, QStringList({"/a.vovi", "/a.vovi", "/b.vovi", "<none>"}));
    EXPECT_FALSE(state.pendingFile().has_value());
}

TEST(FileHandlerService, MethodTable) {
    struct Case {
        const char* method;
        Json arguments;
        bool ok;
        // An empty optional means the call leaves the earlier pending file alone, not that it
        // clears it.
        std::optional<QString> pending;
    };
    // openFile takes a bare string, while onFileReceived takes an object whose filePath is a
    // string; the other shapes tried for them are errors. File URLs are turned into local paths,
    // so %20 becomes a space and the localhost host is dropped. A URL naming another host, an
    // openUrl string and an unknown method all succeed without touching the state.
    const Case cases[] = {
        {"openFile", "/home/u/report.vovi", true, "/home/u/report.vovi"},
        {"onFileReceived", Json{{"filePath", "/home/u/report.vovi"}}, true, "/home/u/report.vovi"},
        {"openFile", "/home/u/cover.vovi.pdf", true, "/home/u/cover.vovi.pdf"},
        {"openFile", "/home/u/LOUD.VOVI", true, "/home/u/LOUD.VOVI"},
        {"openFile", "file:///home/u/with%20space.vovi", true, "/home/u/with space.vovi"},
        {"openFile", "file://localhost/home/u/a.vovi", true, "/home/u/a.vovi"},
        {"openFile", "file://elsewhere/share/a.vovi", true, std::nullopt},
        {"openUrl", "tresselapp://login", true, std::nullopt},
        {"somethingElse", "/home/u/a.vovi", true, std::nullopt},
        {"openFile", 42, false, std::nullopt},
        {"openFile", nullptr, false, std::nullopt},
        {"onFileReceived", "/home/u/a.vovi", false, std::nullopt},
        {"onFileReceived", Json{{"filePath", 7}}, false, std::nullopt},
        {"onFileReceived", Json{{"path", "/a.vovi"}}, false, std::nullopt},
        {"openUrl", Json::array(), false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.arguments.dump());
        FileStateService state;
        // Seeding a path before the spy exists keeps this first notification out of the count, and
        // makes an unwanted overwrite or clear visible.
        state.setPendingFile("/earlier.vovi");
        QSignalSpy heard(&state, &FileStateService::changed);
        const MethodCallResult result = FileHandlerService::handleMethodCall(c.method, c.arguments, state);
        EXPECT_EQ(result.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(result.errorCode.value_or(""), "INVALID_ARGUMENT");
        }
        EXPECT_EQ(state.pendingFile(), c.pending.value_or("/earlier.vovi"));
        EXPECT_EQ(heard.count(), c.pending ? 1 : 0);
    }
}

TEST(FileHandlerService, TwoQuickArrivalsAreBothHeardAndTheSecondStays) {
    FileStateService state;
    QStringList heard;
    // Dereferencing without a check relies on this test never clearing the pending file.
    QObject::connect(&state, &FileStateService::changed, [&] { heard << *state.pendingFile(); });
    FileHandlerService::handleMethodCall("openFile", "/one.vovi", state);
    FileHandlerService::handleMethodCall("onFileReceived", Json{{"filePath", "/two.vovi"}}, state);
    EXPECT_EQ(heard, QStringList({"/one.vovi", "/two.vovi"}));
    EXPECT_EQ(state.pendingFile(), "/two.vovi");
}

TEST(LaunchArguments, FirstFilePathWinsElseFirstUrl) {
    struct Case {
        QStringList arguments;
        std::optional<QString> file;
        std::optional<QString> url;
    };
    // A path beats a URL in either order, and the first of two paths wins. The word after
    // --file-path is taken as its value even when it starts with dashes. A trailing --file-path
    // with no value yields no file and also suppresses the URL given before it.
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt},
        {{"--file-path", "/a.vovi", "--url", "tresselapp://login"}, "/a.vovi", std::nullopt},
        {{"--url", "tresselapp://login", "--file-path", "/a.vovi"}, "/a.vovi", std::nullopt},
        {{"--url", "tresselapp://x", "--file-path"}, std::nullopt, std::nullopt},
        {{"--url"}, std::nullopt, std::nullopt},
        {{"--file-path", "/one.vovi", "--file-path", "/two.vovi"}, "/one.vovi", std::nullopt},
        {{"--file-path", "--odd-name.vovi"}, "--odd-name.vovi", std::nullopt},
        {{"--url", "tresselapp://sso-complete#access_token=x"}, std::nullopt, "tresselapp://sso-complete#access_token=x"},
        {{"/stray/arg.vovi"}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const LaunchArguments parsed = LaunchArguments::parse(c.arguments);
        // Whole optionals are compared, so an absent value and an empty string count as different
        // results.
        EXPECT_EQ(parsed.filePath, c.file);
        EXPECT_EQ(parsed.url, c.url);
    }
}

}  // namespace
}  // namespace file_handler_service_tests
}  // namespace tressel
