#include "powerpoint/preview/preview_svg.h"

#include "powerpoint/preview/preview_budget.h"

#include <zlib.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace tressel::preview {

namespace {

// One pass over an SVG's bytes, fed in pieces.
class SvgScan {
public:
    void feed(const char* data, qsizetype size) {
        // "dasharray" and its numbers may span two pieces: the end of the
        // last piece is looked at again (a pattern read twice changes no
        // minimum; one cut short only reads shorter).
        QByteArray window = tail_;
        window.append(data, size);
        findDashPatterns(window);
        tail_ = window.right(kTail);
        for (qsizetype i = 0; i < size; ++i) {
            step(data[i]);
        }
    }

    SvgShape shape() {
        endNumber();
        return shape_;
    }

private:
    static constexpr qsizetype kTail = 512;

    void step(char c) {
        if (afterLess_ && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
            ++shape_.elements;
        }
        afterLess_ = c == '<';
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        if (inHex_) {
            // A colour ("#336699") holds no coordinate.
            if (digit || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) {
                return;
            }
            inHex_ = false;
        }
        if (!inNumber_) {
            // Digits inside a name ("path1234", a picture's base64) are no
            // number; a path command ("L30") is one letter.
            if (letter || (digit && wordRun_ >= 2 && !commandsOnly_)) {
                if (letter) {
                    commandsOnly_ = (wordRun_ == 0 || commandsOnly_) && isPathCommand(c);
                }
                wordRun_ = std::min(wordRun_ + 1, 2);
                return;
            }
            wordRun_ = 0;
            if (c == '#') {
                inHex_ = true;
                return;
            }
            if (c == '/') {
                // A path or an address ("www.w3.org/2000/svg") holds no
                // coordinate.
                wordRun_ = 2;
                commandsOnly_ = false;
                return;
            }
            if (digit) {
                inNumber_ = true;
                integer_ = c - '0';
                inFraction_ = false;
                inExponent_ = false;
                exponent_ = 0;
                exponentNegative_ = false;
                exponentSign_ = false;
            }
            return;
        }
        if (digit) {
            if (inExponent_) {
                exponent_ = std::min(exponent_ * 10 + (c - '0'), 100000);
                exponentSign_ = false;
            } else if (!inFraction_) {
                integer_ = std::min(integer_ * 10 + (c - '0'), 1e300);
            }
            return;
        }
        if (c == '.' && !inFraction_ && !inExponent_) {
            inFraction_ = true;
            return;
        }
        if ((c == 'e' || c == 'E') && !inExponent_) {
            inExponent_ = true;
            exponentSign_ = true;
            return;
        }
        if ((c == '-' || c == '+') && inExponent_ && exponentSign_ && exponent_ == 0) {
            exponentNegative_ = c == '-';
            exponentSign_ = false;
            return;
        }
        endNumber();
        wordRun_ = letter ? 1 : 0;
        commandsOnly_ = letter && isPathCommand(c);
        inHex_ = c == '#';
    }

    static bool isPathCommand(char c) {
        return std::strchr("MmZzLlHhVvCcSsQqTtAa", c) != nullptr && c != 0;
    }

    // The number's magnitude is below its integer part plus one, times its
    // exponent.
    void endNumber() {
        if (!inNumber_) {
            return;
        }
        inNumber_ = false;
        ++shape_.numbers;
        const int power = std::min(exponentNegative_ ? -exponent_ : exponent_, 300);
        shape_.largest = std::max(shape_.largest, std::min((integer_ + 1) * std::pow(10.0, power), 1e300));
    }

    void findDashPatterns(const QByteArray& window) {
        static const QByteArray keyword = QByteArrayLiteral("dasharray");
        for (qsizetype at = window.indexOf(keyword); at >= 0; at = window.indexOf(keyword, at + 1)) {
            qsizetype i = at + keyword.size();
            const qsizetype end = std::min(window.size(), i + 256);
            while (i < end && (window[i] == '=' || window[i] == '"' || window[i] == '\'' || window[i] == ':' ||
                               std::isspace(static_cast<unsigned char>(window[i])))) {
                ++i;
            }
            // The numbers of the pattern, separated by commas or blanks; a
            // pattern of zeros, "none" or anything else draws no dashes.
            const std::string text = window.mid(i, end - i).toStdString();
            const char* cursor = text.c_str();
            double sum = 0;
            for (;;) {
                while (*cursor == ',' || std::isspace(static_cast<unsigned char>(*cursor))) {
                    ++cursor;
                }
                char* after = nullptr;
                const double value = std::strtod(cursor, &after);
                if (after == cursor || !std::isfinite(value)) {
                    break;
                }
                sum += std::abs(value);
                cursor = after;
                while (std::isalpha(static_cast<unsigned char>(*cursor)) || *cursor == '%') {
                    ++cursor;  // a unit
                }
            }
            if (sum > 0) {
                shape_.shortestDash = std::min(shape_.shortestDash.value_or(sum), sum);
            }
        }
    }

    SvgShape shape_;
    QByteArray tail_;
    bool afterLess_ = false;
    bool inNumber_ = false;
    bool inHex_ = false;
    int wordRun_ = 0;            // letters in a row, counted to 2
    bool commandsOnly_ = false;  // every one of them a path command
    bool inFraction_ = false;
    bool inExponent_ = false;
    bool exponentSign_ = false;
    bool exponentNegative_ = false;
    double integer_ = 0;
    int exponent_ = 0;
};

}  // namespace

SvgShape svgShapeOf(const QByteArray& bytes, Budget& budget) {
    SvgScan scan;
    if (!bytes.startsWith("\x1f\x8b")) {
        scan.feed(bytes.constData(), bytes.size());
        return scan.shape();
    }
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        fail(QStringLiteral("a gzipped SVG picture cannot be read"));
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
    stream.avail_in = uInt(std::min<qsizetype>(bytes.size(), std::numeric_limits<uInt>::max()));
    std::vector<char> chunk(64 * 1024);
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        stream.avail_out = uInt(chunk.size());
        status = inflate(&stream, Z_NO_FLUSH);
        const qsizetype produced = qsizetype(chunk.size() - stream.avail_out);
        try {
            budget.xml(produced);
        } catch (...) {
            inflateEnd(&stream);
            throw;
        }
        scan.feed(chunk.data(), produced);
        if (status == Z_BUF_ERROR && produced > 0) {
            status = Z_OK;
        }
    }
    inflateEnd(&stream);
    return scan.shape();
}

double svgDrawSteps(const SvgShape& shape, const QSize& size) {
    return double(shape.elements) * std::hypot(size.width(), size.height()) * weight::svgElementPixel +
           shape.dashes() * weight::svgDash + double(size.width()) * size.height() * weight::paintedPixel;
}

}  // namespace tressel::preview
