/*
 * Tries the held keys on sealed members, records which key opened what, and at the end words the
 * damage those records prove. Openings through a group pass `tie`, which binds keys to groups and
 * counts each key and group pair. Members that stay shut are filed by `shut` as spoiled, grouped
 * or ungrouped. `damage` must come after every member is told, since it settles the pairs first
 * and then lets `judged` weigh idle keys against shut members. Names are capped throughout while
 * the counts run on, so the "more" lines stay exact.
 */
#include "sealing/sealed_members.h"

#include "sealing/shared/quiet_hex_coding.h"
#include "sealing/shared/sealed_container.h"

#include <QSet>

#include <algorithm>

#include <exception>

namespace tressel {

namespace {

bool isKey(const QString& key) {
    try {
        // Quiet: a text that is no key is only not a key, and is never logged.
        return shared::QuietHexCoding::fromHex(key).size() == shared::SealedContainer::kKeySize;
    } catch (const std::exception&) {
        return false;
    }
}

// The most shut members one line names before it counts the rest.
constexpr qsizetype kNamedAtMost = 10;

}  // namespace

// Keeps the order given, because `open` tries keys in that order. A key's index here is its
// identity in `used_`, `groupOfKey_` and `pairs_`, so `keys_` must not change afterwards.
SealedMembers::SealedMembers(const QStringList& keys, Premise premise) : premise_(premise) {
    QSet<QString> seen;
    for (const QString& key : keys) {
        if (!seen.contains(key) && isKey(key)) {
            seen.insert(key);
            keys_.append(key);
        }
    }
    used_.assign(size_t(keys_.size()), false);
}

// Marks the key as used but ties it to no group, so an opening here has no part in the judgement
// of moved members.
std::optional<QByteArray> SealedMembers::open(const Decrypter& decrypter, const QByteArray& sealed) {
    for (qsizetype i = 0; i < keys_.size(); ++i) {
        if (std::optional<QByteArray> plaintext = decrypter.tryDecrypt(sealed, keys_[i])) {
            used_[size_t(i)] = true;
            return plaintext;
        }
    }
    return std::nullopt;
}

SealedMembers::Opening SealedMembers::openInPlace(const Decrypter& decrypter, QByteArray& sealed, Group group,
                                                  const QString& part, const QString& what) {
    const Attempt attempt = [&](const QString& key) { return decrypter.tryDecryptInPlace(sealed, key); };
    return open(attempt, group, part, what);
}

// Stops at the first key that opens the member, even when `tie` refuses it: the plaintext is then
// dropped and later keys are not tried. `how` means nothing beside a plaintext.
SealedMembers::Opening SealedMembers::open(const Attempt& attempt, Group group, const QString& part,
                                           const QString& what) {
    for (qsizetype i = 0; i < keys_.size(); ++i) {
        if (std::optional<QByteArray> plaintext = attempt(keys_[i])) {
            if (!tie(i, group, &part, &what)) {
                return {std::nullopt, Shut::Moved};
            }
            return {std::move(plaintext), Shut::NoKeyOpensIt};
        }
    }
    return {std::nullopt, Shut::NoKeyOpensIt};
}

// A key the constructor left out has no index and gives true, as there is nothing to judge it by.
// The null names make `tie` skip the counting by pairs.
bool SealedMembers::opened(const QString& key, Group group) {
    const qsizetype at = keys_.indexOf(key);
    return at < 0 || tie(at, group, nullptr, nullptr);
}

bool SealedMembers::tie(qsizetype at, Group group, const QString* part, const QString* what) {
    // Set before any group check, so a key that opens only a moved member still does not count as
    // idle in `judged`.
    used_[size_t(at)] = true;
    const Group known = knownGroup(group);
    if (!known) {
        return true;
    }
    GroupState& state = groups_[*known];
    const auto keyGroup = groupOfKey_.constFind(at);
    // True only while neither side is bound elsewhere. If key 0 opened group 7 first, its opening
    // in group 8 gives false and leaves group 8 unbound, so key 1 can still claim it. If key 1
    // opens a member of group 7, that gives false too, and key 1 stays free.
    const bool first =
        !((state.openedBy >= 0 && state.openedBy != at) || (keyGroup != groupOfKey_.constEnd() && *keyGroup != *known));
    if (first) {
        state.openedBy = at;
        groupOfKey_.insert(at, *known);
    }
    if (part == nullptr || what == nullptr) {
        return first;
    }
    // `shut` draws on the same counter for spoiled members, which lets `damage` merge both lists
    // into the order told.
    const qint64 order = ++told_;
    const QPair<qsizetype, quint64> key(at, *known);
    auto pair = pairs_.find(key);
    if (pair == pairs_.end()) {
        // With sixteen keys counted in a group, a seventeenth gets no pair. Its refused openings
        // go to `uncounted_`, which `movedByPairs` adds to the count without names.
        if (state.keys >= kPairsPerGroup) {
            // Only a group already opened by that many keys: held shut.
            uncounted_ += first ? 0 : 1;
            return first;
        }
        ++state.keys;
        pair = pairs_.insert(key, Pair{0, order, {}});
    }
    ++pair->opens;
    // Names are kept for rightful openings too, because which pairs are moved is known only once
    // all are counted. Past either cap `opens` still grows.
    if (qsizetype(pair->named.size()) < kNamedAtMost && pairNames_ < kPairNamesAtMost) {
        ++pairNames_;
        pair->named.push_back({*part, *what, Shut::Moved, known, order});
    }
    return first;
}

// Only a pair that is best for both its key and its group is rightful; the members of every other
// pair are moved. Say key 0 opened 3 members in group 7 and 2 in group 8, and key 1 opened 4 in
// group 7. Group 7 goes to key 1, while key 0's best is still group 7, so both of key 0's pairs
// are moved and count 5. This can overrule what `tie` answered earlier.
std::vector<SealedMembers::ShutMember> SealedMembers::movedByPairs(qint64& count) const {
    // Each key's group: where it opened the most members, on a tie the one
    // it opened first; each group's key the same way.
    struct Best {
        qint64 opens = -1;
        qint64 first = 0;
        quint64 group = 0;
        qsizetype key = -1;
    };
    QHash<qsizetype, Best> groupOfKey;
    QHash<quint64, Best> keyOfGroup;
    const auto better = [](const Best& best, const Pair& pair) {
        // No two pairs share a `first`, as `tie` raises `told_` for each opening it counts, so the
        // outcome does not hang on the hash's iteration order.
        return pair.opens > best.opens || (pair.opens == best.opens && pair.first < best.first);
    };
    for (auto it = pairs_.constBegin(); it != pairs_.constEnd(); ++it) {
        const Best candidate{it->opens, it->first, it.key().second, it.key().first};
        if (Best& best = groupOfKey[it.key().first]; better(best, *it)) {
            best = candidate;
        }
        if (Best& best = keyOfGroup[it.key().second]; better(best, *it)) {
            best = candidate;
        }
    }
    count = uncounted_;
    std::vector<ShutMember> moved;
    for (auto it = pairs_.constBegin(); it != pairs_.constEnd(); ++it) {
        const auto [key, group] = it.key();
        if (groupOfKey.value(key).group == group && keyOfGroup.value(group).key == key) {
            continue;
        }
        count += it->opens;
        moved.insert(moved.end(), it->named.begin(), it->named.end());
    }
    // The hash yields pairs in no set order; sorting restores the order in which the members were
    // told.
    std::sort(moved.begin(), moved.end(), [](const ShutMember& a, const ShutMember& b) { return a.order < b.order; });
    return moved;
}

// Makes the group's state on first sight, whether an opening or a shut member brings it. At the
// cap new groups get nothing, while those already known are still found.
SealedMembers::Group SealedMembers::knownGroup(Group group) {
    if (!group) {
        return std::nullopt;
    }
    if (!groups_.contains(*group)) {
        if (groups_.size() >= kGroupsAtMost) {
            return std::nullopt;
        }
        groups_.insert(*group, GroupState());
    }
    return group;
}

void SealedMembers::shut(const QString& part, const QString& what, Shut how, Group group) {
    // These two never reach `shut_` or a group's count, so `judged` does not see them and `damage`
    // names them itself.
    if (how == Shut::Moved || how == Shut::Unreadable) {
        const qint64 order = ++told_;
        if (++spoiledCount_ <= kKeptAtMost) {
            spoiled_.push_back({part, what, how, group, order});
        }
        return;
    }
    if (const Group known = knownGroup(group)) {
        GroupState& state = groups_[*known];
        // Raised before the comparison, so the seventeenth shut member of a group is counted but
        // not named. `judged` takes its totals from this count, not from `shut_`.
        if (++state.shut <= kKeptPerGroup) {
            shut_.push_back({part, what, how, known});
        }
        return;
    }
    if (keptUngrouped_ >= kKeptAtMost) {
        ++unkept_;
        return;
    }
    ++keptUngrouped_;
    shut_.push_back({part, what, how, std::nullopt});
}

// The header is cut to what is there, so short or empty input is never read past its end; its
// ciphertext size is then zero or negative and it is Broken. A header with 32 bytes after it can
// pass, one with 40 cannot. A cut that leaves whole 16-byte blocks still reads as NoKeyOpensIt.
SealedMembers::Shut SealedMembers::shapeOf(const QByteArray& sealed) {
    using shared::SealedContainer;
    const qsizetype ciphertext = sealed.size() - SealedContainer::kHeaderSize;
    const bool shaped = SealedContainer::inspect(QByteArrayView(sealed).first(
                            std::min(sealed.size(), SealedContainer::kHeaderSize))) == SealedContainer::Problem::None &&
                        ciphertext > 0 && ciphertext % 16 == 0;
    return shaped ? Shut::NoKeyOpensIt : Shut::Broken;
}

void SealedMembers::shut(const QString& part, const QString& what, const QByteArray& sealed, Group group) {
    shut(part, what, shapeOf(sealed), group);
}

namespace {

// `arg(part, what)` fills both places in one pass, so a "%2" inside a member's name stays plain
// text. Chained calls would replace it.
QString damagedLine(const QString& part, const QString& what, SealedMembers::Shut how) {
    using Shut = SealedMembers::Shut;
    if (how == Shut::Missing || how == Shut::NoFile) {
        return part.isEmpty() ? QStringLiteral("the file is missing %1, though you hold its key").arg(what)
                              : QStringLiteral("the file is missing its %1 (%2), though you hold its key").arg(part, what);
    }
    if (how == Shut::Moved) {
        return QStringLiteral("%1 (%2) is damaged: it opens only with the key of another field, so it was moved "
                              "there after it was sealed")
            .arg(part, what);
    }
    if (how == Shut::Unreadable) {
        return QStringLiteral("%1 (%2) is damaged: it opens, but what it holds is not the text that was sealed")
            .arg(part, what);
    }
    return QStringLiteral("%1 (%2) is damaged: the key you hold for it does not open it, so it was changed or cut "
                          "short after it was sealed")
        .arg(part, what);
}

}  // namespace

QStringList SealedMembers::damage() const {
    qint64 movedCount = 0;
    std::vector<ShutMember> spoiled = movedByPairs(movedCount);
    spoiled.insert(spoiled.end(), spoiled_.begin(), spoiled_.end());
    std::stable_sort(spoiled.begin(), spoiled.end(),
                     [](const ShutMember& a, const ShutMember& b) { return a.order < b.order; });
    QStringList lines;
    for (const ShutMember& member : spoiled) {
        if (lines.size() == kNamedAtMost) {
            break;
        }
        lines.append(damagedLine(member.part, member.what, member.how));
    }
    // With 3 spoiled and 12 moved members, ten lines name members and this one says 5 more.
    if (spoiledCount_ + movedCount > lines.size()) {
        lines.append(QStringLiteral("%1 more sealed parts are damaged the same way")
                         .arg(spoiledCount_ + movedCount - lines.size()));
    }
    return lines + judged();
}

// Judges in two steps. Shut members of a group some key has opened are damage at once. The others
// are damage only if some key opened nothing, and how many such keys there are decides whether
// members can be named for certain or only as candidates.
QStringList SealedMembers::judged() const {
    QStringList lines;
    // A member of a group whose key opened another member of it: its key is
    // held, and it does not open this one.
    const auto certain = [this](const ShutMember& member) {
        return member.group && groups_.value(*member.group).openedBy >= 0;
    };
    qint64 certainCount = 0;
    // Sums the groups' full counts, as `shut_` holds at most sixteen names of each.
    for (auto it = groups_.constBegin(); it != groups_.constEnd(); ++it) {
        certainCount += it->openedBy >= 0 ? it->shut : 0;
    }
    std::vector<const ShutMember*> rest;
    for (const ShutMember& member : shut_) {
        if (!certain(member)) {
            rest.push_back(&member);
        } else if (lines.size() < kNamedAtMost) {
            lines.append(damagedLine(member.part, member.what, member.how));
        }
    }
    if (certainCount > lines.size()) {
        lines.append(QStringLiteral("%1 more sealed parts are damaged the same way").arg(certainCount - lines.size()));
    }
    if (premise_ == Premise::KeysMaySealNothing) {
        return lines;
    }
    qsizetype idle = 0;
    for (bool used : used_) {
        idle += used ? 0 : 1;
    }
    // When every key opened something, what stays shut is sealed under keys the reader does not
    // hold, which is no damage.
    if (idle == 0 || (rest.empty() && unkept_ == 0)) {
        return lines;
    }
    // What stays shut, counted by key: a member of no group is sealed under
    // a key of its own, the members of a group under one key.
    qint64 units = keptUngrouped_ + unkept_;
    qint64 total = keptUngrouped_ + unkept_;
    for (auto it = groups_.constBegin(); it != groups_.constEnd(); ++it) {
        if (it->openedBy < 0 && it->shut > 0) {
            ++units;
            total += it->shut;
        }
    }
    std::vector<const ShutMember*> damaged;
    for (const ShutMember* member : rest) {
        // NoFile is left out, since nothing in the package proves that such a member was ever
        // sealed.
        if (member->how == Shut::Broken || member->how == Shut::Missing) {
            damaged.push_back(member);
        }
    }
    // With one idle key, one Broken member and two ungrouped ones no key opens, units are 3 but
    // `damaged` is 1, so only the Broken one is named.
    if (units <= idle || qsizetype(damaged.size()) >= idle) {
        // As many keys open nothing as members stay shut: each is the one
        // its key was issued for. Or as many are missing or broken as keys
        // open nothing: those are the ones.
        const bool all = units <= idle;
        const std::vector<const ShutMember*>& named = all ? rest : damaged;
        // Allows a line for each idle key even when there are more than ten.
        const qsizetype most = std::max<qsizetype>(idle, kNamedAtMost);
        qsizetype told = 0;
        for (; told < qsizetype(named.size()) && told < most; ++told) {
            lines.append(damagedLine(named[size_t(told)]->part, named[size_t(told)]->what, named[size_t(told)]->how));
        }
        const qint64 unnamed = (all ? total : qint64(named.size())) - told;
        if (unnamed > 0) {
            lines.append(QStringLiteral("%1 more sealed parts are damaged the same way").arg(unnamed));
        }
        return lines;
    }
    // Fewer keys are idle than units stay shut, so no single member can be blamed; one line lists
    // them all as candidates.
    QStringList named;
    for (const ShutMember* member : rest) {
        if (named.size() == kNamedAtMost) {
            break;
        }
        const QString missing =
            member->how == Shut::Missing || member->how == Shut::NoFile ? QStringLiteral(", missing") : QString();
        named.append(member->part.isEmpty() ? member->what + missing
                                            : QStringLiteral("%1 (%2%3)").arg(member->part, member->what, missing));
    }
    if (total > named.size()) {
        named.append(QStringLiteral("%1 more").arg(total - named.size()));
    }
    // The count is filled in before the names are joined on, so a "%1" in a name is not replaced.
    lines.append((idle == 1 ? QStringLiteral("a key you hold opens none of the sealed parts, so one of those no key "
                                             "opens was changed, cut short or removed after it was sealed: ")
                            : QStringLiteral("%1 keys you hold open none of the sealed parts, so %1 of those no key "
                                             "opens were changed, cut short or removed after they were sealed: ")
                                  .arg(idle)) +
                 named.join(QStringLiteral(", ")));
    return lines;
}

SealedMembersDamaged::SealedMembersDamaged(const QString& what, const QStringList& damage)
    : DuziException(QStringLiteral("sealed_members_damaged"),
                    QStringLiteral("This encrypted %1 could not be opened").arg(what), damage) {}

}  // namespace tressel
