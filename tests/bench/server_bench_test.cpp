// The server's load, soak and fault run at a small scale: the same driver
// the bench runs at a large one (bench/server_bench.cpp), its promises
// checked here and its speed left to the bench.
#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tressel {
namespace {

using Json = nlohmann::ordered_json;

TEST(ServerBench, UnderLoadFaultsAndAttackTheServerKeepsItsWord) {
    QTemporaryDir temporary;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), temporary.path());
    QProcess driver;
    driver.setProcessEnvironment(environment);
    // 6 clients of 3 rounds, 3 kills, a 32 MiB body, 100 idle peers, a key request of 3,000 fields.
    driver.start(QStringLiteral(TRESSEL_BIN_DIR "/tressel_server_bench"), {"6", "3", "3", "32", "100", "3000"});
    ASSERT_TRUE(driver.waitForStarted(30000));
    ASSERT_TRUE(driver.waitForFinished(300000)) << "the driver hangs";
    const QByteArray out = driver.readAllStandardOutput();
    ASSERT_EQ(driver.exitCode(), 0) << out.toStdString() << driver.readAllStandardError().toStdString();
    const Json figures = Json::parse(out.toStdString(), nullptr, false);
    ASSERT_TRUE(figures.is_object()) << out.toStdString();

    EXPECT_EQ(figures["load"]["failures"], 0) << out.toStdString();
    EXPECT_EQ(figures["load"]["requests"], 6 * 3 * 3);
    EXPECT_EQ(figures["sign_out"]["events_before"], 1);
    EXPECT_EQ(figures["sign_out"]["events_after_sign_out"], 0);
    EXPECT_GE(figures["sign_out"]["socket_closed_ms"], 0);
    if (!figures["full_disk"].contains("skipped")) {
        EXPECT_EQ(figures["full_disk"]["acknowledged_unsaved"], 0) << out.toStdString();
        EXPECT_GT(figures["full_disk"]["disk_full_answers"], 0);
        EXPECT_EQ(figures["full_disk"]["other_failures"], 0);
    }
    EXPECT_EQ(figures["large_body"]["honest"], "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(figures["large_body"]["folded"], "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(figures["large_body"]["doubled"], "HTTP/1.1 400 Bad Request");
    EXPECT_LT(figures["large_body"]["server_peak_mib"], 256);
    EXPECT_EQ(figures["large_request"]["status"], 200);
    EXPECT_EQ(figures["large_request"]["children"], 3000);
    EXPECT_LT(figures["idle_peers"]["others_answered_max_ms"], 1e9);  // every request of this address answered
    EXPECT_EQ(figures["kills"]["kills"], 3);
    EXPECT_GT(figures["kills"]["acknowledged"], 0);
    EXPECT_EQ(figures["kills"]["acknowledged_lost"], 0);
    EXPECT_EQ(figures["kills"]["integrity_check"], "ok");
}

}  // namespace
}  // namespace tressel
