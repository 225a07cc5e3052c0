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
};

}  // namespace tressel
