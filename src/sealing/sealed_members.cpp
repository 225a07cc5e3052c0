#include "sealing/sealed_members.h"

#include "sealing/hex_coding.h"
#include "sealing/shared/sealed_container.h"

#include <QSet>

#include <exception>

namespace tressel {

namespace {

bool isKey(const QString& key) {
    try {
        return HexCoding::fromHex(key).size() == shared::SealedContainer::kKeySize;
    } catch (const std::exception&) {
        return false;
    }
}

// The most shut members one line names before it counts the rest.
constexpr qsizetype kNamedAtMost = 10;

}  // namespace

SealedMembers::SealedMembers(const QStringList& keys) {
    QSet<QString> seen;
    for (const QString& key : keys) {
        if (!seen.contains(key) && isKey(key)) {
            seen.insert(key);
            keys_.append(key);
        }
    }
    used_.assign(size_t(keys_.size()), false);
}

std::optional<QByteArray> SealedMembers::open(const Decrypter& decrypter, const QByteArray& sealed) {
    for (qsizetype i = 0; i < keys_.size(); ++i) {
        if (std::optional<QByteArray> plaintext = decrypter.tryDecrypt(sealed, keys_[i])) {
            used_[size_t(i)] = true;
            return plaintext;
        }
    }
    return std::nullopt;
}

std::optional<QByteArray> SealedMembers::openInPlace(const Decrypter& decrypter, QByteArray& sealed) {
    for (qsizetype i = 0; i < keys_.size(); ++i) {
        if (std::optional<QByteArray> plaintext = decrypter.tryDecryptInPlace(sealed, keys_[i])) {
            used_[size_t(i)] = true;
            return plaintext;
        }
    }
    return std::nullopt;
}

void SealedMembers::opened(const QString& key) {
    const qsizetype at = keys_.indexOf(key);
    if (at >= 0) {
        used_[size_t(at)] = true;
    }
}

void SealedMembers::shut(const QString& part, const QString& what, Shut how) {
    shut_.push_back({part, what, how});
}

void SealedMembers::shut(const QString& part, const QString& what, const QByteArray& sealed) {
    using shared::SealedContainer;
    const qsizetype ciphertext = sealed.size() - SealedContainer::kHeaderSize;
    const bool shaped = SealedContainer::inspect(QByteArrayView(sealed).first(
                            std::min(sealed.size(), SealedContainer::kHeaderSize))) == SealedContainer::Problem::None &&
                        ciphertext > 0 && ciphertext % 16 == 0;
    shut(part, what, shaped ? Shut::NoKeyOpensIt : Shut::Broken);
}

QStringList SealedMembers::damage() const {
    qsizetype idle = 0;
    for (bool used : used_) {
        idle += used ? 0 : 1;
    }
    if (idle == 0 || shut_.empty()) {
        return {};
    }
    QStringList lines;
    std::vector<ShutMember> damaged;
    for (const ShutMember& member : shut_) {
        if (member.how == Shut::Broken || member.how == Shut::Missing) {
            damaged.push_back(member);
        }
    }
    if (qsizetype(shut_.size()) <= idle || qsizetype(damaged.size()) >= idle) {
        // As many keys open nothing as members stay shut: each is the one
        // its key was issued for. Or as many are missing or broken as keys
        // open nothing: those are the ones.
        for (const ShutMember& member : qsizetype(shut_.size()) <= idle ? shut_ : damaged) {
            lines.append(member.how == Shut::Missing || member.how == Shut::NoFile
                             ? (member.part.isEmpty()
                                    ? QStringLiteral("the file is missing %1, though you hold its key").arg(member.what)
                                    : QStringLiteral("the file is missing its %1 (%2), though you hold its key")
                                          .arg(member.part, member.what))
                             : QStringLiteral("%1 (%2) is damaged: the key you hold for it does not open it, so it was "
                                              "changed or cut short after it was sealed")
                                   .arg(member.part, member.what));
        }
        return lines;
    }
    QStringList named;
    for (const ShutMember& member : shut_) {
        if (named.size() == kNamedAtMost) {
            named.append(QStringLiteral("%1 more").arg(qsizetype(shut_.size()) - kNamedAtMost));
            break;
        }
        const QString missing =
            member.how == Shut::Missing || member.how == Shut::NoFile ? QStringLiteral(", missing") : QString();
        named.append(member.part.isEmpty() ? member.what + missing
                                           : QStringLiteral("%1 (%2%3)").arg(member.part, member.what, missing));
    }
    lines.append((idle == 1 ? QStringLiteral("a key you hold opens none of the sealed parts, so one of those no key "
                                             "opens was changed, cut short or removed after it was sealed: ")
                            : QStringLiteral("%1 keys you hold open none of the sealed parts, so %1 of those no key "
                                             "opens were changed, cut short or removed after they were sealed: ")
                                  .arg(idle)) +
                 named.join(QStringLiteral(", ")));
    return lines;
}

}  // namespace tressel
