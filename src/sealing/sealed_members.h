#pragma once

// What a reader's keys say about the sealed members of one layered package
// (a Word document's sections, a workbook's column fragments, a deck's slide
// bundles). The keys an opener is given for a package's members are the
// child keys the server released for them, and each child key seals at
// least one member. So a member that no key opens is a missing permission
// only while every key opens some member: a key that opens none of them
// means the member sealed under it was changed, cut short, replaced or
// removed after it was sealed, and the package is damaged. The judgement
// rests on the keys alone, never on a list inside the package that whoever
// changed the package could change too.
//
// One ledger per open: every member the package is seen to seal (by its
// own list, or by the stand-ins its redacted copy shows) is either opened
// through `open`, or told as shut through `shut` (missing, not a regular
// file, or opened by no key).
//
// Some members share their key with others (the values of one CSV column,
// or of one JSON member name, are sealed under that field's one key): such
// members are told with their group, and once a key opens one member of a
// group, a member of the same group it does not open is damage whatever the
// other keys say. A key seals one group only: a member that opens with the
// key of another group (a value moved from one column to another) does not
// open, and is damage. Where a key may seal no member at all (a field whose
// values are all empty), a key that opens nothing proves nothing: the
// ledger is then made with KeysMaySealNothing and judges by the groups
// alone.

#include "sealing/decrypter.h"
#include "sealing/duzi_exception.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <QHash>
#include <QPair>

#include <functional>
#include <optional>
#include <vector>

namespace tressel {

class SealedMembers {
public:
    // `keys` as the opener was given them: repeated keys and texts that are
    // no 32-byte hexadecimal key are left out of the judgement.
    enum class Premise { EveryKeySealsAMember, KeysMaySealNothing };
    explicit SealedMembers(const QStringList& keys, Premise premise = Premise::EveryKeySealsAMember);

    // The key of a member of a group of members sealed under one key.
    using Group = std::optional<quint64>;
    // One try of one key on a member: its plaintext when the key opens it.
    using Attempt = std::function<std::optional<QByteArray>(const QString& key)>;

    // The plaintext of `sealed` under the first key (in order) that opens
    // it, marking that key as one that opens a member; nothing when none
    // does (the caller tells the member as shut).
    std::optional<QByteArray> open(const Decrypter& decrypter, const QByteArray& sealed);
    // NoFile: no file where the package may have sealed a member, though
    // nothing it carries says it did (a stand-in its sender's own copy may
    // already have shown): named as missing, but never taken for damage
    // before the members that are sealed and shut. Moved: a member of one
    // group that opens with the key of another. Unreadable: a member that
    // opens but does not hold what its seal wrote (text that is not UTF-8).
    // Those two are damage whatever the other keys say.
    enum class Shut { NoKeyOpensIt, Broken, Missing, NoFile, Moved, Unreadable };

    // What became of a member tried with the keys: its plaintext, or how it
    // stays shut (NoKeyOpensIt or Moved).
    struct Opening {
        std::optional<QByteArray> plaintext;
        Shut how = Shut::NoKeyOpensIt;
    };
    // `open` below, decrypting over `sealed` (Decrypter::tryDecryptInPlace):
    // for a caller that drops the sealed bytes once they open. When no key
    // opens them, `sealed` is as it was (for `shut`).
    Opening openInPlace(const Decrypter& decrypter, QByteArray& sealed, Group group, const QString& part,
                        const QString& what);
    // The same through the caller's own reader, for a member of `group`,
    // `part` and `what` naming it as `shut` does. Which group a key seals is
    // judged once every member is told: the group where it opened the most
    // members (on a tie the first), as a group's key is the one that opened
    // the most of its members; the members a key opened elsewhere, or a
    // group's members another key opened, are then named as moved (the
    // ledger names them: the caller tells none of them). Until then a member
    // that opens with the key of another group than the key first opened, or
    // in a group another key opened first, stays shut as Moved: either way
    // the package is damaged.
    Opening open(const Attempt& attempt, Group group, const QString& part, const QString& what);
    // The key the caller tried itself opened a member of `group`: false (and
    // the key counted as one that opens a member) when the key opened
    // another group's member first, or the group's first member opened with
    // another key. The caller tells such a member as Moved.
    bool opened(const QString& key, Group group = std::nullopt);
    // A member no key opened: `part` its file in the package
    // ("encrypted_sections/section_2.enc"), or empty when only what it held
    // can be named; `what` what it holds ("Section 2").
    void shut(const QString& part, const QString& what, Shut how, Group group = std::nullopt);
    // The same for the bytes no key opened: Broken when they are not the
    // shape any seal writes (cut short, or no sealed container at all).
    void shut(const QString& part, const QString& what, const QByteArray& sealed, Group group = std::nullopt);
    // How bytes no key opened are told: NoKeyOpensIt, or Broken when they
    // are not the shape any seal writes.
    static Shut shapeOf(const QByteArray& sealed);

    // The keys the judgement counts.
    const QStringList& keys() const { return keys_; }

    // The lines that name the damage, one per shut member (or one for all of
    // them when fewer of the keys open nothing than members stay shut, but
    // those missing or broken, which are damaged whatever the keys, when
    // there are as many as keys that open nothing); empty when every member
    // opened or every key opened a member.
    QStringList damage() const;

    // The most shut members of no group the ledger keeps by name, and the
    // most of each group; past them it counts.
    static constexpr qsizetype kKeptAtMost = 4096;
    static constexpr qsizetype kKeptPerGroup = 16;
    // The most groups it tells apart; members of any further group count
    // as members of no group.
    static constexpr qsizetype kGroupsAtMost = 4096;

private:
    struct ShutMember {
        QString part;
        QString what;
        Shut how;
        Group group;
        // When it was told, among the members named as moved.
        qint64 order = 0;
    };
    struct GroupState {
        // The key (its index) that opened a member of the group; -1 while none.
        qsizetype openedBy = -1;
        qint64 shut = 0;
        // The keys whose openings in it are counted (`Pair`).
        qsizetype keys = 0;
    };
    // The members one key opened in one group through `open`: how many, when
    // the first was told, and the first of them by name.
    struct Pair {
        qint64 opens = 0;
        qint64 first = 0;
        std::vector<ShutMember> named;
    };
    // The names the pairs keep in all, and the keys counted in one group;
    // past them a member is only counted.
    static constexpr qsizetype kPairNamesAtMost = 4 * kKeptAtMost;
    static constexpr qsizetype kPairsPerGroup = kKeptPerGroup;
    Group knownGroup(Group group);
    // `opened` for the key at `at`; when `part` and `what` are given
    // (`open`), the opening is counted by its pair under that name.
    bool tie(qsizetype at, Group group, const QString* part, const QString* what);
    // The members named as moved by the pairs judged, in the order told,
    // and how many there are in all.
    std::vector<ShutMember> movedByPairs(qint64& count) const;
    // The lines of the members judged by the keys (all but the spoiled).
    QStringList judged() const;
    QStringList keys_;
    Premise premise_;
    std::vector<bool> used_;
    // The shut members kept by name, in the order told.
    std::vector<ShutMember> shut_;
    // Shut members of no group past kKeptAtMost: counted, not named.
    qint64 unkept_ = 0;
    qint64 keptUngrouped_ = 0;
    QHash<quint64, GroupState> groups_;
    // The group each key opened a member of (by the key's index).
    QHash<qsizetype, quint64> groupOfKey_;
    // Members moved or unreadable: damage whatever the keys say; the first
    // kKeptAtMost named, all counted.
    std::vector<ShutMember> spoiled_;
    qint64 spoiledCount_ = 0;
    // The openings through `open`, by key (its index) and group.
    QHash<QPair<qsizetype, quint64>, Pair> pairs_;
    qsizetype pairNames_ = 0;
    // Openings held shut as moved whose pair the ledger could not count.
    qint64 uncounted_ = 0;
    qint64 told_ = 0;
};

// The refusal of an opener whose sealed members the keys held say are
// damaged (`damage()` as its details), for the openers that have no refusal
// of their own (field values, text sections, PDF pages). `what` names the
// file: "This encrypted <what> could not be opened".
class SealedMembersDamaged : public DuziException {
public:
    SealedMembersDamaged(const QString& what, const QStringList& damage);
};

}  // namespace tressel
