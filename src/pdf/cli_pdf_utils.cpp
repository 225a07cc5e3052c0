/*
 * Searches a PDF's raw bytes for a stream whose data begins with "TRVK". For each "stream" keyword
 * it goes back to the dictionary before it, works out where the data ends, inflates the data if
 * the dictionary asks for that, and tests the first bytes. A candidate that fails a step is passed
 * over and the search continues. The public lookups all go through extractEmbeddedVoviAttachment,
 * which turns exceptions into an empty answer, whereas inflateBounded throws to its caller.
 */
#include "pdf/cli_pdf_utils.h"

#include "pdf/pdf_characters.h"

#include <QString>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

namespace tressel {

namespace {

// The scanner's own console logger: one whole line per message on standard
// output, apart from the application log.
class CliLogger {
public:
    static CliLogger& instance() {
        static CliLogger logger;
        return logger;
    }

    void warn(const std::string& message) {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::fprintf(stdout, "[WARN] %s\n", message.c_str());
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Positions before the start or too near the end answer false, which lets dictionaryStart step
// backwards without checks of its own.
bool startsAt(const QByteArray& bytes, qsizetype at, const char* text, qsizetype length) {
    return at >= 0 && at + length <= bytes.size() && std::memcmp(bytes.constData() + at, text, size_t(length)) == 0;
}

// Skips white space from `at`; returns the first position that is not.
qsizetype skipSpace(const QByteArray& text, qsizetype at) {
    while (at < text.size() && isPdfWhite(text[at])) {
        ++at;
    }
    return at;
}

// Skips digits from `at`; returns the first position that is not one.
qsizetype skipDigits(const QByteArray& text, qsizetype at) {
    while (at < text.size() && isDigit(text[at])) {
        ++at;
    }
    return at;
}

// The direct integer after the first "/Length" that is followed by white
// space and digits; an indirect reference ("12 0 R") counts as no length.
std::optional<std::int64_t> directLength(const QByteArray& dictionary) {
    qsizetype from = 0;
    while (true) {
        const qsizetype key = dictionary.indexOf("/Length", from);
        if (key < 0) {
            return std::nullopt;
        }
        from = key + 1;
        const qsizetype afterKey = key + 7;
        const qsizetype numberStart = skipSpace(dictionary, afterKey);
        // Longer keys that begin the same way are passed over here: in "/Length1 12 /Length 40"
        // the first match is followed by "1" and not by white space, so the answer is 40.
        if (numberStart == afterKey) {
            continue;
        }
        const qsizetype numberEnd = skipDigits(dictionary, numberStart);
        if (numberEnd == numberStart) {
            continue;
        }
        // An indirect reference: integer, space, integer, space, "R".
        const qsizetype genStart = skipSpace(dictionary, numberEnd);
        // In "12 0 R" the scan passes 12, then 0, and meets the R. That ends the search without
        // trying later keys, and the caller looks for "endstream" instead.
        if (genStart > numberEnd) {
            const qsizetype genEnd = skipDigits(dictionary, genStart);
            if (genEnd > genStart) {
                const qsizetype rAt = skipSpace(dictionary, genEnd);
                if (rAt > genEnd && rAt < dictionary.size() && dictionary[rAt] == 'R') {
                    return std::nullopt;
                }
            }
        }
        // Any 18-digit number fits in 64 bits. A longer one is answered with the largest value,
        // which exceeds what is left of the file, so the caller passes the stream over.
        if (numberEnd - numberStart > 18) {
            return std::numeric_limits<std::int64_t>::max();
        }
        return dictionary.mid(numberStart, numberEnd - numberStart).toLongLong();
    }
}

// The start of the dictionary whose closing ">>" begins at `close`, or -1.
qsizetype dictionaryStart(const QByteArray& bytes, qsizetype close) {
    // Walks backwards counting nesting. For "<< /A << >> >>" the depth goes to 1 at the last ">>",
    // to 2 at the inner one and back to 1 at the inner "<<", so the outer "<<" is the one
    // returned.
    int depth = 0;
    qsizetype at = close;
    while (at >= 0) {
        if (startsAt(bytes, at, ">>", 2)) {
            ++depth;
            // Steps over both characters, so that ">>>>" counts as two closings; a step of one
            // would count three.
            at -= 2;
        } else if (startsAt(bytes, at, "<<", 2)) {
            if (depth == 1) {
                return at;
            }
            --depth;
            at -= 2;
        } else {
            at -= 1;
        }
    }
    return -1;
}

std::optional<QByteArray> sealedStreamData(const QByteArray& bytes) {
    qsizetype from = 0;
    while (true) {
        const qsizetype keyword = bytes.indexOf("stream", from);
        if (keyword < 0) {
            return std::nullopt;
        }
        // Moved on before any check, so that each `continue` below leads to a later match and the
        // loop comes to an end.
        from = keyword + 1;
        qsizetype dataStart = keyword + 6;
        // The keyword must be followed by LF or CR LF; a CR alone is not accepted.
        if (dataStart < bytes.size() && bytes[dataStart] == '\r') {
            ++dataStart;
        }
        if (dataStart >= bytes.size() || bytes[dataStart] != '\n') {
            continue;
        }
        ++dataStart;

        const qsizetype close = bytes.lastIndexOf(">>", keyword);
        if (close < 0) {
            continue;
        }
        const qsizetype open = dictionaryStart(bytes, close);
        if (open < 0) {
            continue;
        }
        const QByteArray dictionary = bytes.mid(open, close + 2 - open);

        qsizetype dataEnd = 0;
        if (const auto length = directLength(dictionary)) {
            // Compared with what remains, not added to `dataStart`, because the length may be the
            // largest 64-bit value and the sum would overflow.
            if (*length > bytes.size() - dataStart) {
                continue;
            }
            dataEnd = dataStart + qsizetype(*length);
        } else {
            const qsizetype end = bytes.indexOf("endstream", dataStart);
            if (end < 0 || end <= dataStart) {
                continue;
            }
            // Exactly one end-of-line marker precedes "endstream"; bytes
            // before it are data, whatever they are.
            dataEnd = end;
            // The pair is tested first so that CR LF goes as one marker; testing single characters
            // first would leave the CR in the data.
            if (dataEnd - dataStart >= 2 && bytes[dataEnd - 2] == '\r' && bytes[dataEnd - 1] == '\n') {
                dataEnd -= 2;
            } else if (dataEnd > dataStart && (bytes[dataEnd - 1] == '\r' || bytes[dataEnd - 1] == '\n')) {
                --dataEnd;
            }
        }
        if (dataEnd > bytes.size() || dataEnd <= dataStart) {
            continue;
        }

        QByteArray data = bytes.mid(dataStart, dataEnd - dataStart);
        // This searches the dictionary's text, so the name also counts when it stands inside a
        // filter array.
        if (dictionary.contains("/FlateDecode")) {
            try {
                data = CliPdfUtils::inflateBounded(data);
            } catch (const std::exception& error) {
                CliLogger::instance().warn(std::string("CLI PDF wrapper stream marked FlateDecode failed to inflate: ") +
                                           error.what());
                continue;
            }
        }
        if (data.size() >= 4 && data.startsWith("TRVK")) {
            return data;
        }
    }
}

}  // namespace

// The total is checked before the bytes are appended, so the buffer never grows past the limit.
// Reaching the limit exactly is allowed.
void BoundedByteCollector::add(const char* data, std::int64_t length) {
    total_ += length;
    if (total_ > limit_) {
        throw std::runtime_error("Inflated PDF stream exceeds limit: " + std::to_string(total_) + " bytes");
    }
    buffer_.append(data, qsizetype(length));
}

QByteArray CliPdfUtils::inflateBounded(const QByteArray& compressed, std::int64_t limit) {
    // Zeroed fields select zlib's own allocator and leave avail_in at 0, which makes the first
    // round below load input.
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        throw std::runtime_error("zlib could not be initialised");
    }
    // Releases the decoder on every way out, including the exceptions thrown below and by the
    // collector.
    struct Ender {
        z_stream* s;
        ~Ender() { inflateEnd(s); }
    } ender{&stream};

    BoundedByteCollector collector(limit);
    constexpr uInt kChunk = 1 << 16;
    char out[kChunk];
    qsizetype offset = 0;
    while (true) {
        if (stream.avail_in == 0 && offset < compressed.size()) {
            // zlib's input count is 32 bits wide, so larger input is handed over at most 1 GiB at
            // a time.
            const qsizetype take = std::min<qsizetype>(compressed.size() - offset, 1 << 30);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.constData() + offset));
            stream.avail_in = uInt(take);
            offset += take;
        }
        stream.next_out = reinterpret_cast<Bytef*>(out);
        stream.avail_out = kChunk;
        const int status = inflate(&stream, Z_NO_FLUSH);
        // Z_BUF_ERROR only says that no progress was possible this round; whether the input is
        // really cut short is decided at the end of the loop.
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            throw std::runtime_error(std::string("invalid compressed data: ") + (stream.msg ? stream.msg : "zlib error"));
        }
        const uInt produced = kChunk - stream.avail_out;
        if (produced > 0) {
            collector.add(out, produced);
        }
        if (status == Z_STREAM_END) {
            break;
        }
        // Nothing came out and no input is left, so another round could not differ. Without this
        // test truncated data would loop for ever; empty input ends here too.
        if (produced == 0 && stream.avail_in == 0 && offset >= compressed.size()) {
            throw std::runtime_error("compressed data ends too early");
        }
    }
    return collector.takeBytes();
}

// Callers cannot tell "nothing found" from "the search failed", as both come back empty.
std::optional<CliWrapperVoviAttachment> CliPdfUtils::extractEmbeddedVoviAttachment(const QByteArray& bytes) {
    try {
        if (auto data = sealedStreamData(bytes)) {
            return CliWrapperVoviAttachment{std::move(*data)};
        }
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<QByteArray> CliPdfUtils::extractEmbeddedVovi(const QByteArray& bytes) {
    if (auto attachment = extractEmbeddedVoviAttachment(bytes)) {
        return std::move(attachment->bytes);
    }
    return std::nullopt;
}

// This does the whole extraction and drops the data, so a caller that also wants the bytes does
// better to call extractEmbeddedVovi once.
bool CliPdfUtils::isWrapperPdf(const QByteArray& bytes) { return extractEmbeddedVovi(bytes).has_value(); }

}  // namespace tressel
