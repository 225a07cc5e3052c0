#pragma once

// Restores the field-level tokens in a text: each token becomes the value that
// one of the candidate keys opens, or "[REDACTED]" when none does. A value
// sealed as written in its file takes the place of its token and the double
// quotes around it, as it is; a value sealed as text is escaped for the
// token's setting.
#include "sealing/shared/decrypter.h"

#include <QStringList>

namespace tressel::shared {

// Where the tokens of a text stand, which decides how a restored text value
// is escaped so that the result stays well-formed.
enum class TokenSetting {
    PlainText,   // put in as it is
    CsvCell,     // quoted (with doubled quotes) when it holds a comma, quote or line break
    JsonString,  // escaped as the inside of a JSON string
};

class LayeredDecrypter : public Decrypter {
public:
    using Decrypter::Decrypter;

    // Bytes the streamed reader reads per step.
    static constexpr qint64 kDefaultBlockSize = 65536;

    // The text with every token replaced, as UTF-8.
    QByteArray layeredDecrypt(const QString& text, const QStringList& keys,
                              TokenSetting setting = TokenSetting::PlainText);
    // The same over UTF-8 bytes as they are (a leading byte-order mark stays).
    QByteArray layeredDecryptUtf8(QByteArrayView text, const QStringList& keys,
                                  TokenSetting setting = TokenSetting::PlainText);

    // The same from file to file in bounded memory (one block plus a short
    // carry; only a start delimiter without an end holds back more). Gives
    // the in-memory result for any block size. True when the whole output
    // was written; false, with no output, when the input is missing,
    // unreadable or not UTF-8, or the output cannot be written.
    bool layeredDecryptStream(const QString& inputPath, const QStringList& keys, const QString& outputPath,
                              TokenSetting setting = TokenSetting::PlainText,
                              qint64 blockSize = kDefaultBlockSize);

    // How many tokens of the last pass no key opened (each became "[REDACTED]").
    qint64 redactedValues() const { return redactedValues_; }

private:
    class Scanner;
    // A token's value, and whether it is a value as written in its file
    // (put in as it is, in place of the token and the quotes around it).
    struct Restored {
        QByteArray bytes;
        bool written = false;
    };
    Restored restore(QByteArrayView hex, const QStringList& keys);
    qint64 redactedValues_ = 0;
};

}  // namespace tressel::shared
