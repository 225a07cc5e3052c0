#include "sealing/shared/layered_decrypter.h"

#include "foundation/quoted_input.h"
#include "foundation/utf8_validator.h"
#include "sealing/field_token.h"
#include "sealing/shared/quiet_hex_coding.h"
#include "sealing/shared/private_output.h"
#include "sealing/shared/stream_pipeline.h"

#include <QFile>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>

namespace tressel::shared {

namespace {

const QByteArrayView kStart(kFieldTokenStart, kFieldTokenDelimiterLength);
const QByteArrayView kEnd(kFieldTokenEnd, kFieldTokenDelimiterLength);

QByteArray escaped(const QByteArray& value, TokenSetting setting) {
    switch (setting) {
    case TokenSetting::PlainText:
        return value;
    case TokenSetting::CsvCell:
        if (value.contains(',') || value.contains('"') || value.contains('\r') || value.contains('\n')) {
            QByteArray quoted = value;
            quoted.replace("\"", "\"\"");
            return '"' + quoted + '"';
        }
        return value;
    case TokenSetting::JsonString: {
        const std::string json = nlohmann::json(value.toStdString()).dump();
        return QByteArray(json.data() + 1, static_cast<qsizetype>(json.size()) - 2);
    }
    }
    return value;
}

// The length of the longest ending of `text` (8 characters down to 1) that
// begins the start delimiter.
qsizetype trailingDelimiterPrefixLength(QByteArrayView text) {
    for (qsizetype n = kFieldTokenDelimiterLength - 1; n > 0; --n) {
        if (text.size() >= n && text.last(n) == kStart.first(n)) {
            return n;
        }
    }
    return 0;
}

}  // namespace

// Where the text read so far stands, fed every byte once in order: its
// line, and for a CSV file the row and column (quoted cells as the field
// seal reads them, the header's names kept, bounded), for a JSON file the
// member name the next value belongs to (as a hash of its written form, and
// its first bytes for naming it). No more than a few hundred bytes per
// header column and one name are held.
class LayeredDecrypter::Places {
public:
    explicit Places(TokenSetting setting) : setting_(setting) {}

    void feed(QByteArrayView bytes) {
        if (setting_ == TokenSetting::PlainText) {
            return;
        }
        for (const char c : bytes) {
            if (setting_ == TokenSetting::CsvCell) {
                csv(c);
            } else if (setting_ == TokenSetting::JsonString) {
                json(c);
            }
        }
    }

    // The key group of a token that stands here: its CSV column (below the
    // header), or its JSON member name.
    SealedMembers::Group group() const {
        if (setting_ == TokenSetting::CsvCell) {
            return row_ > 0 ? SealedMembers::Group(quint64(column_)) : std::nullopt;
        }
        return setting_ == TokenSetting::JsonString ? member_ : std::nullopt;
    }

    // What a token stands for: a marked section of a text, a field's value.
    QString kind() const {
        return setting_ == TokenSetting::PlainText ? QStringLiteral("section") : QStringLiteral("field value");
    }

    // The lines of the text as it is given out (restored values and all),
    // so that a line is where the reader would see the value.
    void countLines(QByteArrayView written) { line_ += written.count('\n'); }

    // "line 4", "row 3, column \"ssn\"" (the header is row 1), "line 7,
    // member \"ssn\"".
    QString where() const {
        if (setting_ == TokenSetting::CsvCell) {
            const bool named = column_ < qint64(header_.size()) && !header_[qsizetype(column_)].isEmpty();
            return QStringLiteral("row %1, ").arg(row_ + 1) +
                   (named ? QStringLiteral("column \"%1\"").arg(quotedInput(header_[qsizetype(column_)]))
                          : QStringLiteral("column %1").arg(column_ + 1));
        }
        QString text = QStringLiteral("line %1").arg(line_);
        if (setting_ == TokenSetting::JsonString && member_) {
            text += QStringLiteral(", member \"%1\"").arg(quotedInput(QString::fromUtf8(memberHead_)));
        }
        return text;
    }

private:
    static constexpr qsizetype kHeaderColumns = 1024;
    static constexpr qsizetype kNameBytes = 256;
    static constexpr quint64 kHashStart = 14695981039346656037ull;
    static constexpr quint64 kHashStep = 1099511628211ull;

    void csv(char c) {
        if (quoted_) {
            if (!quoteSeen_) {
                if (c == '"') {
                    quoteSeen_ = true;
                } else {
                    headerByte(c);
                }
                return;
            }
            quoteSeen_ = false;
            if (c == '"') {
                headerByte(c);
                return;
            }
            quoted_ = false;
        }
        if (c == '"' && cellEmpty_) {
            quoted_ = true;
        } else if (c == ',') {
            endCell();
            ++column_;
        } else if (c == '\n') {
            endCell();
            ++row_;
            column_ = 0;
        } else {
            cellEmpty_ = false;
            headerByte(c);
        }
    }

    void headerByte(char c) {
        if (row_ == 0 && cell_.size() < kNameBytes) {
            cell_.append(c);
        }
    }

    void endCell() {
        if (row_ == 0 && header_.size() < kHeaderColumns) {
            header_.append(QString::fromUtf8(cell_).trimmed().remove(QChar(0xFEFF)));
        }
        cell_.clear();
        cellEmpty_ = true;
    }

    // Member names are told apart as the field seal reads them: with their
    // escapes decoded ("n\\u006fte" is "note").
    void json(char c) {
        if (inString_) {
            jsonStringByte(c);
            return;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            return;
        }
        if (c == ':' && afterString_) {
            member_ = hash_;
            memberHead_ = head_;
        }
        afterString_ = false;
        if (c == '"') {
            inString_ = true;
            hash_ = kHashStart;
            head_.clear();
            high_ = 0;
        }
    }

    void jsonStringByte(char c) {
        if (unicodeLeft_ > 0) {
            const int digit = QByteArrayView("0123456789abcdef").indexOf(char(c | 0x20));
            unicode_ = unicode_ * 16 + char32_t(std::max(digit, 0));
            if (--unicodeLeft_ == 0) {
                codeUnit(unicode_);
            }
            return;
        }
        if (escaped_) {
            escaped_ = false;
            switch (c) {
            case 'u': unicodeLeft_ = 4; unicode_ = 0; return;
            case 'b': nameByte('\b'); return;
            case 'f': nameByte('\f'); return;
            case 'n': nameByte('\n'); return;
            case 'r': nameByte('\r'); return;
            case 't': nameByte('\t'); return;
            default: nameByte(c); return;
            }
        }
        if (c == '\\') {
            escaped_ = true;
        } else if (c == '"') {
            inString_ = false;
            afterString_ = true;
        } else {
            nameByte(c);
        }
    }

    // A UTF-16 code unit of an escape, as the UTF-8 bytes of its character
    // (a surrogate pair as one).
    void codeUnit(char32_t unit) {
        if (unit >= 0xD800 && unit < 0xDC00) {
            high_ = unit;
            return;
        }
        char32_t point = unit;
        if (unit >= 0xDC00 && unit < 0xE000 && high_ != 0) {
            point = 0x10000 + ((high_ - 0xD800) << 10) + (unit - 0xDC00);
        }
        high_ = 0;
        const QByteArray bytes = QString::fromUcs4(&point, 1).toUtf8();
        for (const char b : bytes) {
            nameByte(b);
        }
    }

    void nameByte(char c) {
        hash_ = (hash_ ^ quint8(c)) * kHashStep;
        if (head_.size() < kNameBytes) {
            head_.append(c);
        }
    }

    TokenSetting setting_;
    qint64 line_ = 1;
    // CSV
    bool quoted_ = false;
    bool quoteSeen_ = false;
    bool cellEmpty_ = true;
    qint64 row_ = 0;
    qint64 column_ = 0;
    QByteArray cell_;
    QStringList header_;
    // JSON
    bool inString_ = false;
    bool escaped_ = false;
    bool afterString_ = false;
    int unicodeLeft_ = 0;
    char32_t unicode_ = 0;
    char32_t high_ = 0;
    quint64 hash_ = kHashStart;
    QByteArray head_;
    SealedMembers::Group member_;
    QByteArray memberHead_;
};

// Finds the tokens of a text given block by block. Only text whose meaning cannot
// change with what follows is given out: a start delimiter without its end,
// or an ending that could begin one, stays in the carry.
class LayeredDecrypter::Scanner {
public:
    Scanner(LayeredDecrypter& owner, TokenSetting setting) : owner_(owner), setting_(setting), places_(setting) {}

    // Adds `block` and returns the text that is final.
    QByteArray feed(QByteArrayView block) {
        carry_.append(block);
        return scan(false);
    }

    // Everything that is left.
    QByteArray finish() { return scan(true); }

private:
    QByteArray scan(bool atEnd) {
        QByteArray out;
        qsizetype cursor = 0;
        qsizetype pendingStart = -1;
        bool endMissing = false;
        for (;;) {
            const qsizetype start = carry_.indexOf(kStart, cursor);
            if (start < 0) {
                break;
            }
            // The carry may begin with a start (after a held-back quote) whose end was already looked for.
            const qsizetype from = start == searchedStart_ && searched_ > 0
                                       ? std::max<qsizetype>(start + kStart.size(), searched_ - kEnd.size() + 1)
                                       : start + kStart.size();
            const qsizetype end = carry_.indexOf(kEnd, from);
            // A token is final once the byte after it is known (a quote there may belong to it).
            if (end < 0 || (!atEnd && end + kEnd.size() == carry_.size())) {
                pendingStart = start;
                endMissing = end < 0;
                searchedStart_ = start > cursor && carry_[start - 1] == '"' ? 1 : 0;
                break;
            }
            places_.feed(QByteArrayView(carry_).sliced(cursor, start - cursor));
            places_.countLines(QByteArrayView(carry_).sliced(cursor, start - cursor));
            const Restored value = owner_.restore(
                QByteArrayView(carry_).sliced(start + kStart.size(), end - start - kStart.size()), places_);
            qsizetype before = start;
            qsizetype after = end + kEnd.size();
            if (value.written && start > cursor && carry_[start - 1] == '"' && after < carry_.size() &&
                carry_[after] == '"') {
                --before;
                ++after;
            }
            places_.feed(QByteArrayView(carry_).sliced(start, after - start));
            const QByteArray restored = value.written ? value.bytes : escaped(value.bytes, setting_);
            out.append(QByteArrayView(carry_).sliced(cursor, before - cursor));
            out.append(restored);
            places_.countLines(restored);
            cursor = after;
            searched_ = 0;
        }
        qsizetype keep = carry_.size();
        if (atEnd) {
            keep = carry_.size();
        } else if (pendingStart >= 0) {
            keep = pendingStart - searchedStart_;
        } else {
            keep = carry_.size() - trailingDelimiterPrefixLength(QByteArrayView(carry_).sliced(cursor));
            // A quote just before where a token may begin stays too.
            if (keep > cursor && carry_[keep - 1] == '"') {
                --keep;
            }
        }
        out.append(QByteArrayView(carry_).sliced(cursor, keep - cursor));
        places_.feed(QByteArrayView(carry_).sliced(cursor, keep - cursor));
        places_.countLines(QByteArrayView(carry_).sliced(cursor, keep - cursor));
        carry_.remove(0, keep);
        searched_ = pendingStart >= 0 && !atEnd && endMissing ? carry_.size() : 0;
        return out;
    }

    LayeredDecrypter& owner_;
    TokenSetting setting_;
    Places places_;
    QByteArray carry_;
    // Bytes of a carry whose start delimiter (at searchedStart_, after a held-back
    // quote or not) was already searched for its end.
    qsizetype searched_ = 0;
    qsizetype searchedStart_ = 0;
};

void LayeredDecrypter::begin(const QStringList& keys, TokenSetting setting) {
    redactedValues_ = 0;
    tokens_ = 0;
    // A field's key seals no value when all of them are empty, so a key
    // that opens nothing proves nothing there; each marked section of a text
    // is sealed, under a key of its own.
    members_.emplace(keys, setting == TokenSetting::PlainText ? SealedMembers::Premise::EveryKeySealsAMember
                                                              : SealedMembers::Premise::KeysMaySealNothing);
}

LayeredDecrypter::Restored LayeredDecrypter::restore(QByteArrayView hex, const Places& place) {
    ++tokens_;
    QByteArray container;
    try {
        container = QuietHexCoding::fromHex(QString::fromLatin1(hex));
    } catch (const std::exception&) {
        container.clear();
    }
    const SealedMembers::Group group = place.group();
    const QString part = QStringLiteral("%1 %2").arg(place.kind()).arg(tokens_);
    SealedMembers::Opening opening;
    if (!container.isEmpty()) {
        opening = members_->open([&](const QString& key) { return tryDecrypt(container, key); }, group);
    }
    std::optional<QByteArray>& plain = opening.plaintext;
    if (!plain) {
        // Judged with every other member: a token of no sealed shape as
        // broken, one that opens only under another field's key as moved.
        if (opening.how == SealedMembers::Shut::Moved) {
            members_->shut(part, place.where(), opening.how, group);
        } else {
            members_->shut(part, place.where(), container, group);
        }
        ++redactedValues_;
        return {QByteArray(kRedactedValue), false};
    }
    const bool written = plain->startsWith(kWrittenValueMark);
    if (written) {
        plain->remove(0, 1);
    }
    if (Utf8Validator::isValid(*plain)) {
        return {std::move(*plain), written};
    }
    // Its key opens it, and it is not what a seal writes: damage, not a value withheld.
    members_->shut(part, place.where(), SealedMembers::Shut::Unreadable, group);
    ++redactedValues_;
    return {QByteArray(kRedactedValue), false};
}

QByteArray LayeredDecrypter::layeredDecrypt(const QString& text, const QStringList& keys, TokenSetting setting) {
    return layeredDecryptUtf8(text.toUtf8(), keys, setting);
}

QByteArray LayeredDecrypter::layeredDecryptUtf8(QByteArrayView text, const QStringList& keys, TokenSetting setting) {
    begin(keys, setting);
    Scanner scanner(*this, setting);
    QByteArray out = scanner.feed(text);
    out.append(scanner.finish());
    return out;
}

bool LayeredDecrypter::layeredDecryptStream(const QString& inputPath, const QStringList& keys,
                                            const QString& outputPath, TokenSetting setting, qint64 blockSize) {
    begin(keys, setting);
    int fd = -1;
    try {
        fd = openRegularFileForReading(inputPath);
    } catch (const std::runtime_error&) {
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    try {
        // The read ends at its bound: a file that grows while it is read is refused.
        const ReadBound bound(fd, inputPath);
        qint64 total = 0;
        // Each byte is read once; the result becomes the output only when whole.
        PrivateOutput output(outputPath);
        Scanner scanner(*this, setting);
        Utf8Validator validator;
        QByteArray block(std::max<qint64>(blockSize, 1), Qt::Uninitialized);
        auto write = [&](const QByteArray& text) { writeFully(output.fd(), text.constData(), text.size(), outputPath); };
        for (;;) {
            const qint64 n = readFullyAt(fd, block.data(), block.size(), total, inputPath);
            total += n;
            bound.check(total);
            if (n == 0) {
                break;
            }
            const QByteArrayView bytes(block.constData(), n);
            if (!validator.feed(bytes)) {
                return false;
            }
            write(scanner.feed(bytes));
        }
        if (!validator.finish()) {
            return false;
        }
        write(scanner.finish());
        output.commit();
        return true;
    } catch (const std::runtime_error& failure) {
        // No room stays no room: the pass in memory would write as much again.
        if (isOutOfSpace(failure)) {
            throw;
        }
        return false;
    }
}

}  // namespace tressel::shared
