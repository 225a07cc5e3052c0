#pragma once

#include <QByteArray>
#include <QString>

namespace tressel {

// The application's one-shot sealing writer over the calling thread's
// TresselCrypto. Stateless; the PDF, text and PowerPoint bakers build on it.
class Baker {
public:
    virtual ~Baker() = default;

    // The sealed container of `data` under `key` (64 hexadecimal digits):
    // "TRVK", version 1, a fresh 16-byte IV, the HMAC-SHA256 tag over IV and
    // ciphertext, then the AES-256-CBC ciphertext. Throws FormatError for key
    // text that is not hexadecimal, std::invalid_argument for a key that is
    // not 32 bytes or empty data, std::runtime_error when the cryptography
    // fails. Nothing is written anywhere.
    QByteArray duziData(const QByteArray& data, const QString& key) const;

    // The same container made in place, for a writer that puts a large
    // whole together in one array and should not hold it twice: `buffer`
    // holds the plain bytes from `kHeaderRoom` on, `size` of them, and room
    // for `kPaddingRoom` bytes after them. Answers the buffer holding the
    // sealed container, as duziData gives it, and nothing else; the same
    // refusals. A buffer without that room is std::invalid_argument.
    static constexpr qsizetype kHeaderRoom = 53;
    static constexpr qsizetype kPaddingRoom = 16;
    QByteArray duziInPlace(QByteArray buffer, qsizetype size, const QString& key) const;
};

}  // namespace tressel
