#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace tressel {

class LogService;

// The application's in-memory reader of sealed containers over the calling
// thread's TresselCrypto; the Word, Excel and PowerPoint openers build on it.
class Decrypter {
public:
    explicit Decrypter(const LogService* log = nullptr) : log_(log) {}
    virtual ~Decrypter() = default;

    // Tries `keys` in order and returns the first plaintext; nothing when no
    // key opens the data or there are none. A raised failure ends the search.
    std::optional<QByteArray> decrypt(const QByteArray& sealed, const QStringList& keys) const;

    // The plaintext of `sealed` under `key`, or nothing when the data is not
    // a container of a known version, the key text is not a 32-byte
    // hexadecimal key, or the tag does not match (a wrong key or changed
    // data). Raises only when the cryptography fails after the tag matched.
    std::optional<QByteArray> tryDecrypt(const QByteArray& sealed, const QString& key) const;

    // The same for a caller that no longer needs the sealed bytes once they
    // open: when the tag matches, the plaintext is decrypted over `sealed`'s
    // own array, which the answer takes (`sealed` is left empty from then on,
    // also when the cryptography fails); when nothing opens, `sealed` is as it
    // was. Opening then holds the container once, not twice.
    std::optional<QByteArray> tryDecryptInPlace(QByteArray& sealed, const QString& key) const;

private:
    const LogService& log() const;
    std::optional<QByteArray> open(const QByteArray& sealed, const QString& key, QByteArray* inPlace) const;

    const LogService* log_;
};

}  // namespace tressel
