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
        for (;;) {
            const qsizetype start = carry_.indexOf(kStart, cursor);
            if (start < 0) {
                break;
            }
            // The carry may begin with a start whose end was already looked for.
            const qsizetype from =
                start == 0 && searched_ > 0 ? std::max<qsizetype>(kStart.size(), searched_ - kEnd.size() + 1)
                                            : start + kStart.size();
            const qsizetype end = carry_.indexOf(kEnd, from);
            if (end < 0) {
                pendingStart = start;
                break;
            }
            out.append(QByteArrayView(carry_).sliced(cursor, start - cursor));
            out.append(escaped(owner_.restore(QByteArrayView(carry_).sliced(start + kStart.size(),
                                                                           end - start - kStart.size()),
                                              keys_),
                               setting_));
            cursor = end + kEnd.size();
            searched_ = 0;
        }
        qsizetype keep = carry_.size();
        if (atEnd) {
            keep = carry_.size();
        } else if (pendingStart >= 0) {
            keep = pendingStart;
        } else {
            keep = carry_.size() - trailingDelimiterPrefixLength(QByteArrayView(carry_).sliced(cursor));
        }
        out.append(QByteArrayView(carry_).sliced(cursor, keep - cursor));
        carry_.remove(0, keep);
        searched_ = pendingStart >= 0 && !atEnd ? carry_.size() : 0;
        return out;
    }

    LayeredDecrypter& owner_;
    const QStringList& keys_;
    TokenSetting setting_;
    QByteArray carry_;
    // Bytes of a carry that begins with a start delimiter already searched for its end.
    qsizetype searched_ = 0;
};

QByteArray LayeredDecrypter::restore(QByteArrayView hex, const QStringList& keys) {
    QByteArray container;
    try {
        container = HexCoding::fromHex(QString::fromLatin1(hex));
    } catch (const std::exception&) {
        ++redactedValues_;
        return kRedactedValue;
    }
    for (const QString& key : keys) {
        const std::optional<QByteArray> plain = tryDecrypt(container, key);
        if (plain && Utf8Validator::isValid(*plain)) {
            return *plain;
        }
    }
    ++redactedValues_;
    return kRedactedValue;
}

QByteArray LayeredDecrypter::layeredDecrypt(const QString& text, const QStringList& keys, TokenSetting setting) {
    redactedValues_ = 0;
    Scanner scanner(*this, keys, setting);
    QByteArray out = scanner.feed(text.toUtf8());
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
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace tressel::shared
