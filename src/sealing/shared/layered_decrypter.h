#pragma once

// Restores the field-level tokens in a text: each token becomes the value that
// one of the candidate keys opens, or "[REDACTED]" when none does. A value
// sealed as written in its file takes the place of its token and the double
// quotes around it, as it is; a value sealed as text is escaped for the
// token's setting.
//
// Each pass keeps a ledger of the tokens no key opened (SealedMembers): a
// token whose key the reader holds and which that key does not open is
// damage, not a value the reader may not see. The values of one CSV column,
// or of one JSON member name, are sealed under that field's one key, so the
// key that opens one of them must open them all; a marked section of a text
// has a key of its own. `damage()` says what the last pass found; the
// opener refuses the file with it.
#include "sealing/sealed_members.h"
#include "sealing/shared/engine_decrypter.h"

#include <QStringList>

#include <optional>

namespace tressel::shared {

// Where the tokens of a text stand, which decides how a restored text value
// is escaped so that the result stays well-formed.
enum class TokenSetting {
    PlainText,   // put in as it is
    CsvCell,     // quoted (with doubled quotes) when it holds a comma, quote or line break
    JsonString,  // escaped as the inside of a JSON string
};

class LayeredDecrypter : public EngineDecrypter {
public:
    using EngineDecrypter::EngineDecrypter;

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

    // The tokens of the last pass that are damaged by what the keys held say
    // (SealedMembers::damage: the token's number, its line and, in a CSV
    // file, its column, in a JSON file, its member name); empty when none.
    QStringList damage() const { return members_ ? members_->damage() : QStringList(); }

private:
    class Scanner;
    class Places;
    void begin(const QStringList& keys, TokenSetting setting);
    // A token's value, and whether it is a value as written in its file
    // (put in as it is, in place of the token and the quotes around it).
    struct Restored {
        QByteArray bytes;
        bool written = false;
    };
    Restored restore(QByteArrayView hex, const Places& place);
    qint64 redactedValues_ = 0;
    qint64 tokens_ = 0;
    std::optional<SealedMembers> members_;
};

}  // namespace tressel::shared
