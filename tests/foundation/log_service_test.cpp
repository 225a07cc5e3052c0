#include "foundation/log_service.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using tressel::AppErrorHandler;
using tressel::LogService;

namespace {

struct Recorder {
    std::vector<LogService::Event> events;
    LogService::Sink sink() {
        return [this](const LogService::Event& e) { events.push_back(e); };
    }
};

}  // namespace

TEST(LogService, ShippedBuildRecordsNothingAtAnyLevel) {
    Recorder rec;
    LogService shipped(false, rec.sink());
    shipped.d("debug");
    shipped.i("info");
    shipped.w("warning", std::runtime_error("boom"));
    shipped.e("error", QStringLiteral("bad"));
    EXPECT_TRUE(rec.events.empty());
}

TEST(LogService, DevelopmentBuildRecordsLevelsAndOptionalErrors) {
    Recorder rec;
    LogService dev(true, rec.sink());
    dev.d("a");
    dev.i("b");
    dev.w("c");
    dev.e("d", std::runtime_error("cause"));
    ASSERT_EQ(rec.events.size(), 4u);
    EXPECT_EQ(rec.events[0].level, LogService::Level::Debug);
    EXPECT_EQ(rec.events[1].level, LogService::Level::Info);
    EXPECT_EQ(rec.events[2].level, LogService::Level::Warning);
    EXPECT_FALSE(rec.events[2].error.has_value());
    EXPECT_EQ(rec.events[3].level, LogService::Level::Error);
    EXPECT_EQ(rec.events[3].error.value(), QStringLiteral("cause"));
    EXPECT_FALSE(LogService::format(rec.events[2]).contains("error:"));
    EXPECT_TRUE(LogService::format(rec.events[3]).contains("cause"));
}

TEST(LogService, ASinkThatThrowsNeverReachesTheCaller) {
    LogService dev(true, [](const LogService::Event&) { throw std::runtime_error("sink broke"); });
    EXPECT_NO_THROW(dev.e("x"));
}

TEST(LogService, UrisWithParametersAreRedacted) {
    struct Case { const char* uri; const char* logged; };
    const Case cases[] = {
        {"tresselapp://sso-complete?token=abc#access_token=xyz",
         "tresselapp://sso-complete (parameters redacted)"},
        {"https://api.example.com/api/v1/get_keys?id=1", "https://api.example.com/api/v1/get_keys (parameters redacted)"},
        {"https://api.example.com/path#frag", "https://api.example.com/path (parameters redacted)"},
        {"https://api.example.com/plain", "https://api.example.com/plain"},
        {"https://ann:hunter2@api.example.com:8443/plain", "https://api.example.com:8443/plain"},
        {"https://token-abc@api.example.com/p?x=1", "https://api.example.com/p (parameters redacted)"},
        {"file:///home/ann/Tressel/a.vovi", "file:///home/ann/Tressel/a.vovi"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tressel::redactedUri(QUrl(QString::fromUtf8(c.uri))), QString::fromUtf8(c.logged)) << c.uri;
    }
}

TEST(AppErrorHandler, PresentsFirstThenLogsAtErrorLevel) {
    Recorder rec;
    LogService dev(true, rec.sink());
    std::vector<QString> order;
    AppErrorHandler handler(dev, [&](const AppErrorHandler::FrameworkErrorDetails& d) {
        order.push_back("presented");
        EXPECT_TRUE(rec.events.empty());
        EXPECT_EQ(d.exception, QStringLiteral("layout overflow"));
    });
    handler.handleFrameworkError({QStringLiteral("layout overflow"), QStringLiteral("painting")});
    ASSERT_EQ(order.size(), 1u);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].level, LogService::Level::Error);
    EXPECT_TRUE(rec.events[0].message.endsWith("layout overflow"));
    EXPECT_EQ(rec.events[0].error.value(), QStringLiteral("layout overflow"));
}
