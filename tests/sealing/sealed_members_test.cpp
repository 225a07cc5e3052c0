// The ledger of what the keys held open in a package: members that share
// their field's key, the two premises, and a ledger that stays bounded
// however many members stay shut.
#include "sealing/sealed_members.h"

#include "sealing/baker.h"
#include "sealing/decrypter.h"

#include "support/key_sets.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace tressel {
namespace sealed_members_tests {
namespace {

using test::testKey;
using Shut = SealedMembers::Shut;

// QString::arg replaces every occurrence of the lowest-numbered marker, so one call fills both
// places: damagedLine(2) reads "value 2 (row 2) is damaged: ...". The names match the ones
// shutValue passes to the ledger below.
QString damagedLine(int n) {
    return QStringLiteral("value %1 (row %1) is damaged: the key you hold for it does not open it, so it was changed "
                          "or cut short after it was sealed")
        .arg(n);
}

// Plays a list of events into a fresh ledger for each case and compares the whole damage list, so
// an extra line fails a case just as a missing one does.
TEST(SealedMembers, MembersOfOneKeyAreJudgedTogetherAndTheLedgerStaysBounded) {
    using Premise = SealedMembers::Premise;
    // Reports a member that no held key opened. The group number says which members share one key,
    // and that is what lets the ledger judge a shut member by its neighbours.
    const auto shutValue = [](SealedMembers& members, int n, quint64 group) {
        members.shut(QStringLiteral("value %1").arg(n), QStringLiteral("row %1").arg(n), Shut::NoKeyOpensIt, group);
    };
    struct Case {
        const char* what;
        Premise premise;
        // The events of the case, in order. The ledger is passed in rather than captured because
        // it is built later, with the premise of the case.
        std::function<void(SealedMembers&)> tell;
        QStringList damage;
    };
    const std::vector<Case> cases = {
        {"a value its neighbour's key does not open", Premise::KeysMaySealNothing,
         [&](SealedMembers& m) {
             // Key 1 has opened a member of group 1, so a shut member of that same group should
             // have opened with it and counts as damaged.
             m.opened(testKey('1'), 1);
             shutValue(m, 2, 1);
         },
         {damagedLine(2)}},
        {"values of a field whose key is not held", Premise::KeysMaySealNothing,
         [&](SealedMembers& m) {
             // Group 2 has no opened member. Under this premise key 2 may simply belong to nothing
             // here, so the two shut values are taken as sealed with a key that is not held.
             m.opened(testKey('1'), 1);
             shutValue(m, 2, 2);
             shutValue(m, 3, 2);
         },
         {}},
        {"a key that opens nothing, where a key may seal nothing", Premise::KeysMaySealNothing,
         [&](SealedMembers& m) { shutValue(m, 1, 1); }, {}},
        {"a key that opens nothing, where every key seals a member: its group's every member", Premise::EveryKeySealsAMember,
         [&](SealedMembers& m) {
             // The same events as two cases above, judged by the other premise: key 2 must seal
             // something and has opened nothing, so the shut members of group 2 are named.
             m.opened(testKey('1'), 1);
             shutValue(m, 2, 2);
             shutValue(m, 3, 2);
         },
         {damagedLine(2), damagedLine(3)}},
        {"after more shut values of a field not held than the ledger names", Premise::KeysMaySealNothing,
         [&](SealedMembers& m) {
             // Reports 100 more shut values than the ledger keeps. The later value of group 1 must
             // still be named, so the flood from group 9 may not crowd it out.
             for (int n = 1; n <= SealedMembers::kKeptAtMost + 100; ++n) {
                 shutValue(m, n, 9);
             }
             m.opened(testKey('1'), 1);
             shutValue(m, 99999, 1);
         },
         {damagedLine(99999)}},
        {"a key that opens only members of its own group", Premise::KeysMaySealNothing,
         [&](SealedMembers& m) {
             // Opening a second member of the same group with the same key is accepted again; the
             // binding of key to group is not used up.
             EXPECT_TRUE(m.opened(testKey('1'), 1));
             EXPECT_TRUE(m.opened(testKey('1'), 1));
             EXPECT_TRUE(m.opened(testKey('2'), 2));
         },
         {}},
        {"a member that opens with another group's key, or its group's member with another key",
         Premise::KeysMaySealNothing,
         [&](SealedMembers& m) {
             // The first opening ties key 1 to group 1. After that, key 1 is refused for group 2
             // and key 2 is refused for group 1.
             EXPECT_TRUE(m.opened(testKey('1'), 1));
             EXPECT_FALSE(m.opened(testKey('1'), 2));
             EXPECT_FALSE(m.opened(testKey('2'), 1));
             // The two refusals above add no damage by themselves: the expected list holds just
             // the one line that this call reports.
             m.shut(QStringLiteral("value 2"), QStringLiteral("row 2"), Shut::Moved, 2);
         },
         {QStringLiteral("value 2 (row 2) is damaged: it opens only with the key of another field, so it was moved "
                         "there after it was sealed")}},
        {"members opened in place, each with its group", Premise::EveryKeySealsAMember,
         [&](SealedMembers& m) {
             QByteArray first = Baker().duziData("one", testKey('1'));
             const SealedMembers::Opening opened =
                 m.openInPlace(Decrypter(), first, 1, QStringLiteral("value 1"), QStringLiteral("row 1"));
             EXPECT_EQ(opened.plaintext, QByteArray("one"));
             QByteArray second = Baker().duziData("two", testKey('2'));
             // Sealed with key 2 but presented as a member of group 1, which key 1 already holds.
             // The bytes do open, yet no plaintext is handed out.
             const SealedMembers::Opening moved =
                 m.openInPlace(Decrypter(), second, 1, QStringLiteral("value 2"), QStringLiteral("row 2"));
             EXPECT_EQ(moved.plaintext, std::nullopt);
             EXPECT_EQ(moved.how, Shut::Moved);  // named by the ledger, not by the caller
             // Key 3 is not among the two keys the ledger was built with, so nothing opens this
             // value.
             QByteArray unopened = Baker().duziData("three", testKey('3'));
             const QByteArray sealed = unopened;
             const SealedMembers::Opening shut =
                 m.openInPlace(Decrypter(), unopened, 1, QStringLiteral("value 3"), QStringLiteral("row 3"));
             EXPECT_EQ(shut.how, Shut::NoKeyOpensIt);
             EXPECT_EQ(unopened, sealed);  // as it was, for the caller to tell
             // Unlike the moved value, a value that no key opens is reported by the caller, here
             // under the same name and group.
             shutValue(m, 3, 1);
         },
         {QStringLiteral("value 2 (row 2) is damaged: it opens only with the key of another field, so it was moved "
                         "there after it was sealed"),
          damagedLine(3)}},
        {"every value of one field moved among another's: only they are named, though their key opened no other",
         Premise::KeysMaySealNothing,
         [&](SealedMembers& m) {
             const auto opensWith = [](char key) {
                 // The key is captured by value because the returned callable outlives the
                 // parameter of opensWith.
                 return [key](const QString& tried) {
                     return tried == testKey(key) ? std::optional<QByteArray>("v") : std::nullopt;
                 };
             };
             // This first opening decides that group 1 belongs to key 2. Value 2 then opens with
             // key 1 and is refused as moved, although key 1 has opened nothing else.
             EXPECT_TRUE(m.open(opensWith('2'), 1, QStringLiteral("value 1"), QStringLiteral("row 1")).plaintext);
             EXPECT_FALSE(m.open(opensWith('1'), 1, QStringLiteral("value 2"), QStringLiteral("row 2")).plaintext);
             EXPECT_TRUE(m.open(opensWith('2'), 1, QStringLiteral("value 3"), QStringLiteral("row 3")).plaintext);
         },
         {QStringLiteral("value 2 (row 2) is damaged: it opens only with the key of another field, so it was moved "
                         "there after it was sealed")}},
        {"a member that opens and does not hold what was sealed, whatever the keys", Premise::EveryKeySealsAMember,
         [&](SealedMembers& m) {
             // Both keys open something, without a group, so the premise is met and the unreadable
             // member is the sole damage left to name.
             m.opened(testKey('1'));
             m.opened(testKey('2'));
             m.shut(QStringLiteral("value 3"), QStringLiteral("row 3"), Shut::Unreadable);
         },
         {QStringLiteral("value 3 (row 3) is damaged: it opens, but what it holds is not the text that was sealed")}},
        {"more damaged values than a refusal names", Premise::KeysMaySealNothing,
         [&](SealedMembers& m) {
             m.opened(testKey('1'), 1);
             // Thirty damaged values give ten named lines and one closing line that counts the
             // other 30 - 10 = 20.
             for (int n = 1; n <= 30; ++n) {
                 shutValue(m, n, 1);
             }
         },
         [] {
             QStringList lines;
             for (int n = 1; n <= 10; ++n) {
                 lines.append(damagedLine(n));
             }
             lines.append(QStringLiteral("20 more sealed parts are damaged the same way"));
             return lines;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new ledger for each case, because bindings of keys to groups would otherwise carry
        // over into the next one.
        SealedMembers members({testKey('1'), testKey('2')}, c.premise);
        c.tell(members);
        EXPECT_EQ(members.damage(), c.damage);
    }
}

}  // namespace
}  // namespace sealed_members_tests
}  // namespace tressel
