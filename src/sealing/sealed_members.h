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

#include "sealing/decrypter.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace tressel {

class SealedMembers {
public:
    // `keys` as the opener was given them: repeated keys and texts that are
    // no 32-byte hexadecimal key are left out of the judgement.
    explicit SealedMembers(const QStringList& keys);

    // The plaintext of `sealed` under the first key (in order) that opens
    // it, marking that key as one that opens a member; nothing when none
    // does (the caller tells the member as shut).
    std::optional<QByteArray> open(const Decrypter& decrypter, const QByteArray& sealed);
    // The same, decrypting over `sealed` (Decrypter::tryDecryptInPlace): for a
    // caller that drops the sealed bytes once they open. When no key opens
    // them, `sealed` is as it was (for `shut`).
    std::optional<QByteArray> openInPlace(const Decrypter& decrypter, QByteArray& sealed);
    // The same with the key the caller tried itself.
    void opened(const QString& key);

    // NoFile: no file where the package may have sealed a member, though
    // nothing it carries says it did (a stand-in its sender's own copy may
    // already have shown): named as missing, but never taken for damage
    // before the members that are sealed and shut.
    enum class Shut { NoKeyOpensIt, Broken, Missing, NoFile };
    // A member no key opened: `part` its file in the package
    // ("encrypted_sections/section_2.enc"), or empty when only what it held
    // can be named; `what` what it holds ("Section 2").
    void shut(const QString& part, const QString& what, Shut how);
    // The same for the bytes no key opened: Broken when they are not the
    // shape any seal writes (cut short, or no sealed container at all).
    void shut(const QString& part, const QString& what, const QByteArray& sealed);

    // The keys the judgement counts.
    const QStringList& keys() const { return keys_; }

    // The lines that name the damage, one per shut member (or one for all of
    // them when fewer of the keys open nothing than members stay shut, but
    // those missing or broken, which are damaged whatever the keys, when
    // there are as many as keys that open nothing); empty when every member
    // opened or every key opened a member.
    QStringList damage() const;

private:
    struct ShutMember {
        QString part;
        QString what;
        Shut how;
    };
    QStringList keys_;
    std::vector<bool> used_;
    std::vector<ShutMember> shut_;
};

}  // namespace tressel
