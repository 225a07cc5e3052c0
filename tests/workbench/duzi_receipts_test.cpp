// The texts of a duzi receipt and the serve-after date sent to the server.
#include "workbench/duzi_receipts.h"

#include <QTimeZone>

#include <gtest/gtest.h>

namespace tressel {
namespace {

// Checks how a receipt words its expiry, its serve-after date and its list of openers, plus the
// date string that goes to the server. Each test feeds plain values to free functions and compares
// whole strings, so a change of wording, rounding or order shows up here. The tests share no state
// and can run in any order.
TEST(DuziReceipts, ExpiryTexts) {
    // Values sit on both sides of each unit change, and partial units are cut off, not rounded: 90
    // seconds reads "1 minutes" and 172799, one second short of two days, still "In 1 day".
    const std::vector<std::pair<QString, QString>> cases = {
        {"*", "Never"},
        {"0", "0 seconds"},
        {"59", "59 seconds"},
        {"60", "1 minutes"},
        {"90", "1 minutes"},
        {"3599", "59 minutes"},
        {"3600", "1 hours"},
        {"86399", "23 hours"},
        {"86400", "In 1 day"},
        {"172799", "In 1 day"},
        {"604800", "In 1 week"},
        {"1209600", "In 14 days"},
        {"2592000", "In 1 month"},
        {"31536000", "In 365 days"},
        // Not a whole number of seconds: shown as it is.
        {"soon", "soon"},
        {"1.5", "1.5"},
        {"-60", "-60"},
        {" 60", " 60"},
        {"", ""},
    };
    for (const auto& [ttl, expected] : cases) {
        EXPECT_EQ(formatReceiptExpiry(ttl), expected) << ttl.toStdString();
    }
}

TEST(DuziReceipts, AvailableFromAndTheDateSentToTheServer) {
    EXPECT_EQ(formatReceiptAvailableFrom(std::nullopt), "Right away");
    EXPECT_EQ(formatOpenableDateForAPI(std::nullopt), std::nullopt);
    // An invalid QDateTime counts as no date, just like an empty optional.
    EXPECT_EQ(formatOpenableDateForAPI(QDateTime()), std::nullopt);

    // Seconds are dropped, so 23:59:59 shows as 23:59, and a year below 1000 gets no leading zero.
    const std::vector<std::pair<QDateTime, QString>> shown = {
        {QDateTime(QDate(2027, 3, 4), QTime(5, 6), Qt::LocalTime), "2027-03-04 05:06"},
        {QDateTime(QDate(2030, 12, 31), QTime(23, 59, 59), Qt::LocalTime), "2030-12-31 23:59"},
        {QDateTime(QDate(987, 1, 2), QTime(0, 0), Qt::LocalTime), "987-01-02 00:00"},
    };
    for (const auto& [at, expected] : shown) {
        EXPECT_EQ(formatReceiptAvailableFrom(at), expected) << expected.toStdString();
    }
    // A time held in another zone is shown in local time.
    const QDateTime utc(QDate(2030, 5, 1), QTime(12, 30), Qt::UTC);
    // The expected text is computed because it depends on the time zone of the machine running the
    // test.
    EXPECT_EQ(formatReceiptAvailableFrom(utc), utc.toLocalTime().toString("yyyy-MM-dd HH:mm"));

    // The server gets the same instant in UTC, ending "Z".
    EXPECT_EQ(formatOpenableDateForAPI(utc), "2030-05-01T12:30:00.000Z");
    const QDateTime local(QDate(2030, 5, 1), QTime(9, 15), Qt::LocalTime);
    const QString sent = *formatOpenableDateForAPI(local);
    EXPECT_TRUE(sent.endsWith('Z')) << sent.toStdString();
    // QDateTime compares instants, so the parsed UTC value equals the local one whatever the zone.
    EXPECT_EQ(QDateTime::fromString(sent, Qt::ISODateWithMs), local);
    // 7200 seconds east of UTC turns 14:30 into 12:30 UTC.
    const QDateTime offset(QDate(2030, 5, 1), QTime(14, 30), QTimeZone(7200));
    EXPECT_EQ(formatOpenableDateForAPI(offset), "2030-05-01T12:30:00.000Z");
}

TEST(DuziReceipts, OpenersInOrderOnceEachWithTheOwnerOnlyWhenNothingElse) {
    const PermissionEntry bob = PermissionEntry::email("bob@corp.example");
    const PermissionEntry blocked = PermissionEntry::email("eve@corp.example", "-");
    const PermissionEntry team = PermissionEntry::group("g1", QString("Finance"));
    const PermissionEntry blankName("+", QString("  "), std::nullopt, {}, "  ");
    const QString owner = "  ann@corp.example ";
    struct Case {
        const char* name;
        QList<PermissionEntry> entries;
        QStringList texts;
        QStringList expected;
    };
    // In the first case bob comes from a rule and again from a text but keeps only his first
    // place; eve is blocked and left out, and empty pieces between commas vanish.
    const std::vector<Case> cases = {
        {"grant rules, then texts, each once", {bob, blocked, team},
         {"carol@corp.example, bob@corp.example", "*@corp.example , , *"},
         {"bob@corp.example", "Finance", "carol@corp.example", "Everyone at corp.example", "Everyone"}},
        {"no rule and an empty text: the owner", {}, {""}, {"ann@corp.example"}},
        {"only a block rule: the owner", {blocked}, {}, {"ann@corp.example"}},
        {"a blank display name is dropped", {blankName}, {" , "}, {"ann@corp.example"}},
        {"a text alone", {}, {"dave@x.org,dave@x.org"}, {"dave@x.org"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(receiptOpeners(c.entries, c.texts, owner), c.expected) << c.name;
    }
    // A blank owner yields an empty list, not one blank opener.
    EXPECT_EQ(receiptOpeners({}, {}, "  "), QStringList());
}

}  // namespace
}  // namespace tressel
