#include "sealing/shared/layered_decrypter.h"

#include "foundation/utf8_validator.h"
#include "sealing/field_token.h"
#include "sealing/shared/hex_coding.h"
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

// Finds the tokens of a text given block by block. Only text whose meaning cannot
// change with what follows is given out: a start delimiter without its end,
// or an ending that could begin one, stays in the carry.
class LayeredDecrypter::Scanner {
public:
    Scanner(LayeredDecrypter& owner, const QStringList& keys, TokenSetting setting)
        : owner_(owner), keys_(keys), setting_(setting) {}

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
            const Restored value = owner_.restore(
                QByteArrayView(carry_).sliced(start + kStart.size(), end - start - kStart.size()), keys_);
            qsizetype before = start;
            qsizetype after = end + kEnd.size();
            if (value.written && start > cursor && carry_[start - 1] == '"' && after < carry_.size() &&
                carry_[after] == '"') {
                --before;
                ++after;
            }
            out.append(QByteArrayView(carry_).sliced(cursor, before - cursor));
            out.append(value.written ? value.bytes : escaped(value.bytes, setting_));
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
        carry_.remove(0, keep);
        searched_ = pendingStart >= 0 && !atEnd && endMissing ? carry_.size() : 0;
        return out;
    }

    LayeredDecrypter& owner_;
    const QStringList& keys_;
    TokenSetting setting_;
    QByteArray carry_;
    // Bytes of a carry whose start delimiter (at searchedStart_, after a held-back
    // quote or not) was already searched for its end.
    qsizetype searched_ = 0;
    qsizetype searchedStart_ = 0;
};

LayeredDecrypter::Restored LayeredDecrypter::restore(QByteArrayView hex, const QStringList& keys) {
    QByteArray container;
    try {
        container = HexCoding::fromHex(QString::fromLatin1(hex));
    } catch (const std::exception&) {
        ++redactedValues_;
        return {QByteArray(kRedactedValue), false};
    }
    for (const QString& key : keys) {
        std::optional<QByteArray> plain = tryDecrypt(container, key);
        if (!plain) {
            continue;
        }
        if (plain->startsWith(kWrittenValueMark)) {
            plain->remove(0, 1);
            if (Utf8Validator::isValid(*plain)) {
                return {std::move(*plain), true};
            }
        } else if (Utf8Validator::isValid(*plain)) {
            return {std::move(*plain), false};
        }
    }
    ++redactedValues_;
    return {QByteArray(kRedactedValue), false};
}

QByteArray LayeredDecrypter::layeredDecrypt(const QString& text, const QStringList& keys, TokenSetting setting) {
    return layeredDecryptUtf8(text.toUtf8(), keys, setting);
}

QByteArray LayeredDecrypter::layeredDecryptUtf8(QByteArrayView text, const QStringList& keys, TokenSetting setting) {
    redactedValues_ = 0;
    Scanner scanner(*this, keys, setting);
    QByteArray out = scanner.feed(text);
    out.append(scanner.finish());
    return out;
}

bool LayeredDecrypter::layeredDecryptStream(const QString& inputPath, const QStringList& keys,
                                            const QString& outputPath, TokenSetting setting, qint64 blockSize) {
    redactedValues_ = 0;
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
        Scanner scanner(*this, keys, setting);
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
