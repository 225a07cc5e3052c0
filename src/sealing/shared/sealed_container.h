#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <algorithm>

namespace tressel::shared {

// The bytes of a sealed container:
//   "TRVK" | version 1 | 16-byte IV | 32-byte HMAC-SHA256 tag | ciphertext
// The tag covers the IV followed by the ciphertext (AES-256-CBC, PKCS#7);
// one 32-byte key serves both. The ciphertext runs to the end of the data.
struct SealedContainer {
    static constexpr char kMagic[] = "TRVK";
    static constexpr qsizetype kMagicSize = 4;
    static constexpr char kVersion = 1;
    static constexpr qsizetype kVersionOffset = 4;
    static constexpr qsizetype kIvOffset = 5;
    static constexpr qsizetype kIvSize = 16;
    static constexpr qsizetype kTagOffset = 21;
    static constexpr qsizetype kTagSize = 32;
    static constexpr qsizetype kHeaderSize = 53;
    static constexpr qsizetype kKeySize = 32;

    // Why data is not a container this version can open.
    enum class Problem { None, NotAContainer, TooShort, UnsupportedVersion };

    // Views into the data parsed (nothing is copied): valid while that
    // array lives unchanged.
    QByteArrayView iv;
    QByteArrayView tag;
    QByteArrayView ciphertext;

    // Checks, in this order: the data begins with the magic, holds a whole
    // header, and carries version 1. On success fills `container` with views
    // into `data`.
    static Problem parse(const QByteArray& data, SealedContainer& container) {
        const Problem problem = inspect(QByteArrayView(data).first(std::min(data.size(), kHeaderSize)));
        if (problem != Problem::None) {
            return problem;
        }
        const QByteArrayView bytes(data);
        container.iv = bytes.sliced(kIvOffset, kIvSize);
        container.tag = bytes.sliced(kTagOffset, kTagSize);
        container.ciphertext = bytes.sliced(kHeaderSize);
        return Problem::None;
    }
    // Views into a temporary would not outlive the call.
    static Problem parse(QByteArray&& data, SealedContainer& container) = delete;

    // The same checks on the first bytes of data (at most a header's worth):
    // whether the data can be a container this version opens.
    static Problem inspect(QByteArrayView head) {
        if (head.size() < kMagicSize || !head.startsWith(QByteArrayView(kMagic, kMagicSize))) {
            return Problem::NotAContainer;
        }
        if (head.size() < kHeaderSize) {
            return Problem::TooShort;
        }
        if (head[kVersionOffset] != kVersion) {
            return Problem::UnsupportedVersion;
        }
        return Problem::None;
    }

    // The header as a writer puts it before the ciphertext.
    static QByteArray header(const QByteArray& iv, const QByteArray& tag) {
        QByteArray out;
        out.reserve(kHeaderSize);
        out.append(kMagic, kMagicSize);
        out.append(kVersion);
        out.append(iv);
        out.append(tag);
        return out;
    }

    // The bytes the tag covers, as one array (for a writer that holds them
    // apart; readers tag them where they lie, `container_opening.h`).
    static QByteArray authenticated(const QByteArray& iv, const QByteArray& ciphertext) { return iv + ciphertext; }
};

}  // namespace tressel::shared
