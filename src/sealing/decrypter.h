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

private:
    const LogService& log() const;

    const LogService* log_;
};

}  // namespace tressel
