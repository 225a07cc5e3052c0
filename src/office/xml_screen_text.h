#pragma once

// The text of a part as the XML check (office/xml_screen.cpp) reads it: its
// characters, names, references, comments, processing instructions and XML
// declaration, read forward once, with the first fault met; the check of
// elements and namespaces is built on it. Included by the check only.

#include "office/office_namespaces.h"
#include "office/xml_screen.h"

#include "foundation/work_meter.h"
#include "office/xml_name_chars.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tressel::xml_screen {

inline constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
inline constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

// What one byte can be in text: a character needing no further look, the end
// of plain text ('<', '&', ']', a quote), the start of a multi-byte
// character, or a character XML does not allow.
enum ByteClass : unsigned char { plainByte, markupByte, multiByte, invalidByte };

constexpr std::array<ByteClass, 256> byteClasses() {
    std::array<ByteClass, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        if (c >= 0x80) {
            classes[size_t(c)] = multiByte;
        } else if (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) {
            classes[size_t(c)] = invalidByte;
        } else if (c == '<' || c == '&' || c == ']' || c == '"' || c == '\'') {
            classes[size_t(c)] = markupByte;
        } else {
            classes[size_t(c)] = plainByte;
        }
    }
    return classes;
}

inline constexpr std::array<ByteClass, 256> kByteClasses = byteClasses();

// What an ASCII byte is to names and white space, one bit each (a table
// lookup a byte on the hot paths instead of a chain of comparisons).
enum : unsigned char { nameStartBit = 1, nameCharBit = 2, spaceBit = 4 };

constexpr std::array<unsigned char, 256> asciiClasses() {
    std::array<unsigned char, 256> classes{};
    for (int c = 0; c < 128; ++c) {
        unsigned char bits = 0;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
            bits |= nameStartBit | nameCharBit;
        } else if ((c >= '0' && c <= '9') || c == '-' || c == '.') {
            bits |= nameCharBit;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            bits |= spaceBit;
        }
        classes[size_t(c)] = bits;
    }
    return classes;
}

inline constexpr std::array<unsigned char, 256> kAsciiClasses = asciiClasses();

constexpr bool isSpace(char c) {
    return (kAsciiClasses[static_cast<unsigned char>(c)] & spaceBit) != 0;
}

constexpr bool isNameStart(char c) {
    return (kAsciiClasses[static_cast<unsigned char>(c)] & nameStartBit) != 0;
}

constexpr bool isNameChar(char c) {
    return (kAsciiClasses[static_cast<unsigned char>(c)] & nameCharBit) != 0;
}

// Whether two names of one length are the same, compared in place (names are
// short: a loop of its own beats a call to memcmp).
inline bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// A name of one to seven bytes as one number (its length and its bytes),
// compared in one step; 0 for any other name.
constexpr std::uint64_t packedName(std::string_view name) {
    if (name.empty() || name.size() > 7) {
        return 0;
    }
    std::uint64_t key = name.size();
    for (size_t i = 0; i < name.size(); ++i) {
        key |= std::uint64_t(static_cast<unsigned char>(name[i])) << (8 * (i + 1));
    }
    return key;
}

inline constexpr std::uint64_t kXmlKey = packedName("xml");
inline constexpr std::uint64_t kXmlnsKey = packedName("xmlns");

// The first byte from `p` on that is not plain text: sixteen bytes a step
// where the processor allows. (Tab, line feed and carriage return stop the
// wide step too; the caller steps over them.)
inline const char* plainTextEnd(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i below = _mm_set1_epi8(0x20);  // signed: also every byte from 0x80 on
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i amp = _mm_set1_epi8('&');
    const __m128i bracket = _mm_set1_epi8(']');
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i apostrophe = _mm_set1_epi8('\'');
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i stops = _mm_or_si128(
            _mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpeq_epi8(v, lt)),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, bracket)),
                         _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, apostrophe))));
        const int mask = _mm_movemask_epi8(stops);
        if (mask != 0) {
            return p + __builtin_ctz(unsigned(mask));
        }
        p += 16;
    }
#endif
    while (p < end && kByteClasses[static_cast<unsigned char>(*p)] == plainByte) {
        ++p;
    }
    return p;
}

inline bool isAllowedCodePoint(unsigned long c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// The code point of the well-formed UTF-8 sequence of `length` bytes at `p`.
inline char32_t codePoint(const unsigned char* p, int length) {
    switch (length) {
    case 1: return p[0];
    case 2: return char32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F);
    case 3: return char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    default:
        return char32_t(p[0] & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
               (p[3] & 0x3F);
    }
}

template <size_t N>
inline bool inRanges(const XmlNameRange (&ranges)[N], char32_t c) {
    const auto* it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                      [](char32_t value, const XmlNameRange& range) { return value < range.first; });
    return it != std::begin(ranges) && c <= (it - 1)->last;
}

// Any character Unicode counts as white space (what a declaration left to
// others may be followed by).
inline bool isUnicodeSpace(char32_t c) {
    return (c >= 0x9 && c <= 0xD) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] + 32) : a[i];
        const char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] + 32) : b[i];
        if (x != y) {
            return false;
        }
    }
    return true;
}

// A name from the input for a fault message, in quotes and cut short.
inline std::string quotedName(std::string_view name) {
    constexpr size_t kShown = 80;
    if (name.size() <= kShown) {
        return "'" + std::string(name) + "'";
    }
    size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return "'" + std::string(name.substr(0, cut)) + "\xE2\x80\xA6'";
}

// The text read forward, in the quick form (`Plain`) or the full one (see
// XmlCheck): what is read is stepped over; a fault is recorded, the first
// one only, and read as false.
template <bool Plain>
class XmlText {
public:
    XmlText(std::string_view text, const XmlCheckRules& rules)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), rules_(rules) {}


    // The first fault, once run() gave false (full form only).
    XmlFault fault() const {
        XmlFault fault;
        const char* at = fault_ ? faultAt_ : p_;
        fault.message = fault_ ? faultMessage_ : std::string("malformed XML");
        fault.showColumn = faultColumn_;
        const std::string_view before(begin_, size_t(at - begin_));
        fault.line = size_t(std::count(before.begin(), before.end(), '\n')) + 1;
        const size_t lineStart = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
        fault.column = 1;
        for (size_t i = lineStart; i < before.size(); ++i) {
            if ((static_cast<unsigned char>(before[i]) & 0xC0) != 0x80) {
                ++fault.column;
            }
        }
        return fault;
    }

protected:
    // Records the first fault (full form only); always false.
    [[gnu::cold, gnu::noinline]] bool failAt(const char* at, std::string message, bool showColumn = true) {
        if (!plain_ && !fault_) {
            fault_ = true;
            faultAt_ = at;
            faultMessage_ = std::move(message);
            faultColumn_ = showColumn;
        }
        return false;
    }
    [[gnu::cold, gnu::noinline]] bool fail(const char* message) { return plain_ ? false : failAt(p_, message); }

    [[gnu::cold, gnu::noinline]] bool failTwice(const char* tag, std::string_view name) {
        return failAt(tag, "attribute " + quotedName(name) + " is given twice");
    }
    [[gnu::cold, gnu::noinline]] bool failUndeclared(const char* tag, std::string_view prefix) {
        return failAt(tag, "namespace prefix " + quotedName(prefix) + " is not declared");
    }


    // Whether prefixes are resolved (the quick form always resolves them).
    bool namespaces() const { return rules_.namespaces || plain_; }

    bool startsWith(std::string_view text) const {
        return size_t(end_ - p_) >= text.size() && std::string_view(p_, text.size()) == text;
    }

    // The byte after the current one; '\0' at the end.
    char next() const { return p_ + 1 < end_ ? p_[1] : '\0'; }

    bool expect(char c) {
        if (p_ == end_ || *p_ != c) {
            return false;
        }
        ++p_;
        return true;
    }

    bool skipSpace() {
        const char* from = p_;
        while (p_ < end_ && isSpace(*p_)) {
            ++p_;
        }
        return p_ != from;
    }

    bool expect(std::string_view text) {
        if (!startsWith(text)) {
            return false;
        }
        p_ += text.size();
        return true;
    }

    // Whether "<?xml" at the start is the XML declaration rather than a
    // processing instruction whose target begins so.
    bool declarationFollows() const {
        if (isSpace(p_[5])) {
            return true;
        }
        if (!rules_.declarationUnread || plain_) {
            return false;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(p_ + 5);
        const int length = utf8SequenceLength(bytes, 0, end_ - (p_ + 5));
        return length > 0 && isUnicodeSpace(codePoint(bytes, length));
    }

    // One character that XML allows, of any length; false when it is not
    // allowed or not well-formed UTF-8.
    bool character() {
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c < 0x80) {
            if (kByteClasses[c] == invalidByte) {
                return fail("a character XML does not allow");
            }
            ++p_;
            return true;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(p_);
        const int length = utf8SequenceLength(bytes, 0, end_ - p_);
        if (length == 0) {
            return fail("malformed UTF-8");
        }
        // U+FFFE and U+FFFF are not XML characters.
        if (length == 3 && c == 0xEF && bytes[1] == 0xBF && (bytes[2] == 0xBE || bytes[2] == 0xBF)) {
            return fail("a character XML does not allow");
        }
        p_ += length;
        return true;
    }

    // Characters up to and including `terminator`.
    bool charactersUntil(std::string_view terminator, const char* unterminated) {
        while (p_ < end_) {
            if (*p_ == terminator.front() && startsWith(terminator)) {
                p_ += terminator.size();
                return true;
            }
            if (!character()) {
                return false;
            }
        }
        return fail(unterminated);
    }

    // How strictly a name's characters beyond ASCII are held.
    enum class NameRule {
        start,     // a name start character
        continues, // a name character
        any,       // any character XML allows (attribute names: parts have always been read so)
    };

    // A character beyond ASCII at p_ that `rule` allows, stepped over.
    [[gnu::noinline]] bool nonAsciiNameCharacter(NameRule rule) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(p_);
        const int length = utf8SequenceLength(bytes, 0, end_ - p_);
        if (length == 0) {
            return false;
        }
        const char32_t c = codePoint(bytes, length);
        const bool allowed = rule == NameRule::start       ? inRanges(kXmlNameStartRanges, c)
                             : rule == NameRule::continues ? inRanges(kXmlNameRanges, c)
                                                           : isAllowedCodePoint(c) && c != 0xFFFE && c != 0xFFFF;
        if (!allowed) {
            return false;
        }
        p_ += length;
        return true;
    }

    // One part of a name (no colon): a name start character (any name
    // character when `anyStart`), then name characters; beyond ASCII,
    // `lenient` takes any character. The quick form knows ASCII names only.
    [[gnu::always_inline]] bool namePart(bool anyStart, bool lenient = false) {
        if (p_ == end_) {
            return false;
        }
        if (static_cast<unsigned char>(*p_) < 0x80) {
            if (!(anyStart ? isNameChar(*p_) : isNameStart(*p_))) {
                return false;
            }
            ++p_;
        } else if (plain_ ||
                   !nonAsciiNameCharacter(lenient ? NameRule::any : anyStart ? NameRule::continues : NameRule::start)) {
            return false;
        }
        while (true) {
            while (p_ < end_ && isNameChar(*p_)) {
                ++p_;
            }
            if (plain_ || p_ == end_ || static_cast<unsigned char>(*p_) < 0x80 ||
                !nonAsciiNameCharacter(lenient ? NameRule::any : NameRule::continues)) {
                return true;
            }
        }
    }

    // A name with at most one colon between two non-empty parts; empty
    // when there is none. An attribute's name is held to ASCII name
    // characters only (where parts have always been read so): beyond
    // ASCII it takes any character, and its local part may begin with any
    // name character.
    // `prefixSize` is given the length before the colon (0 without one).
    [[gnu::always_inline]] std::string_view qualifiedName(bool attribute, size_t& prefixSize) {
        const char* from = p_;
        prefixSize = 0;
        if (!namePart(false, attribute)) {
            return {};
        }
        if (p_ < end_ && *p_ == ':') {
            prefixSize = size_t(p_ - from);
            ++p_;
            if (!namePart(attribute, attribute) || (p_ < end_ && *p_ == ':')) {
                return {};
            }
        }
        return {from, size_t(p_ - from)};
    }

    // '&' and the rest of a predefined entity or a character reference.
    bool reference() {
        ++p_;
        if (p_ < end_ && *p_ == '#') {
            ++p_;
            const bool hex = p_ < end_ && *p_ == 'x';
            if (hex) {
                ++p_;
            }
            unsigned long value = 0;
            int digits = 0;
            for (; p_ < end_ && *p_ != ';'; ++p_, ++digits) {
                const char c = *p_;
                int digit = -1;
                if (c >= '0' && c <= '9') {
                    digit = c - '0';
                } else if (hex && c >= 'a' && c <= 'f') {
                    digit = c - 'a' + 10;
                } else if (hex && c >= 'A' && c <= 'F') {
                    digit = c - 'A' + 10;
                }
                if (digit < 0 || (plain_ && digits >= 8)) {
                    return fail("a malformed character reference");
                }
                // Leading zeros are lawful; a value past the last character
                // stays past it.
                value = std::min(value * (hex ? 16 : 10) + unsigned(digit), 0x110000ul);
            }
            if (digits == 0 || !expect(';') || !isAllowedCodePoint(value)) {
                return fail("an invalid character reference");
            }
            return true;
        }
        // Each predefined entity is told by its first letter.
        switch (p_ < end_ ? *p_ : '\0') {
        case 'a':
            if (expect("amp;") || expect("apos;")) {
                return true;
            }
            break;
        case 'l':
            if (expect("lt;")) {
                return true;
            }
            break;
        case 'g':
            if (expect("gt;")) {
                return true;
            }
            break;
        case 'q':
            if (expect("quot;")) {
                return true;
            }
            break;
        default:
            break;
        }
        return fail("a reference to an entity that is not declared, or a malformed one");
    }

    bool comment() {
        p_ += 4;  // "<!--"
        while (p_ < end_) {
            if (*p_ == '-' && startsWith("--")) {
                return expect("-->") || fail("'--' inside a comment");
            }
            if (!character()) {
                return false;
            }
        }
        return fail("the part ends inside a comment");
    }

    bool processingInstruction() {
        p_ += 2;  // "<?"
        const char* from = p_;
        if (!namePart(false)) {
            return fail("a processing instruction without a valid target");
        }
        const std::string_view target(from, size_t(p_ - from));
        if (equalsIgnoringAsciiCase(target, "xml")) {
            return failAt(from, "an XML declaration that is not at the start of the part");
        }
        if (expect("?>")) {
            return true;
        }
        if (!skipSpace()) {
            return fail("a malformed processing instruction");
        }
        return charactersUntil("?>", "the part ends inside a processing instruction");
    }

    bool quotedValue(std::string_view& value) {
        if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) {
            return fail("an attribute value without quotes");
        }
        const char quote = *p_++;
        const char* from = p_;
        while (p_ < end_ && *p_ != quote) {
            if (kByteClasses[static_cast<unsigned char>(*p_)] == plainByte) {
                ++p_;
            } else if (*p_ == '<') {
                return fail("'<' in an attribute value");
            } else if (*p_ == '&') {
                if (!reference()) {
                    return false;
                }
            } else if (!character()) {
                return false;
            }
        }
        if (p_ == end_) {
            return fail("the part ends inside an attribute value");
        }
        value = std::string_view(from, size_t(p_ - from));
        ++p_;
        return true;
    }

    bool pseudoAttribute(std::string_view name, std::string_view& value) {
        return expect(name) && (skipSpace(), expect('=')) && (skipSpace(), quotedValue(value));
    }

    static bool isEncodingName(std::string_view name) {
        if (name.empty() || !((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
            return false;
        }
        return std::all_of(name.begin(), name.end(), isNameChar);
    }

    bool declaration() {
        p_ += 5;  // "<?xml"
        std::string_view value;
        if (!skipSpace() || !pseudoAttribute("version", value)) {
            return fail("a malformed XML declaration");
        }
        if (value != "1.0") {
            return fail("an XML version other than 1.0");
        }
        bool space = skipSpace();
        if (space && startsWith("encoding")) {
            if (!pseudoAttribute("encoding", value)) {
                return fail("a malformed XML declaration");
            }
            if (plain_ ? !equalsIgnoringAsciiCase(value, "UTF-8") : !isEncodingName(value)) {
                return fail("an invalid encoding name");
            }
            space = skipSpace();
        }
        if (space && startsWith("standalone")) {
            if (!pseudoAttribute("standalone", value) || (value != "yes" && value != "no")) {
                return fail("a malformed standalone declaration");
            }
            skipSpace();
        }
        return expect("?>") || fail("a malformed XML declaration");
    }

    // A declaration whose contents others judge: only its end is sought.
    bool skipDeclaration() {
        const std::string_view rest(p_, size_t(end_ - p_));
        const size_t close = rest.find("?>", 5);
        if (close == std::string_view::npos) {
            return fail("the XML declaration is not closed");
        }
        p_ += close + 2;
        return true;
    }

    bool documentTypeDeclaration() {
        return failAt(p_, "a document type declaration is not accepted", false);
    }

    // White space, comments and processing instructions outside the root.
    bool miscellany() {
        while (true) {
            skipSpace();
            if (startsWith("<!--")) {
                if (!comment()) {
                    return false;
                }
            } else if (startsWith("<?")) {
                if (!processingInstruction()) {
                    return false;
                }
            } else if (startsWith("<!DOCTYPE")) {
                return documentTypeDeclaration();
            } else {
                return true;
            }
        }
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    const XmlCheckRules rules_;
    static constexpr bool plain_ = Plain;
    bool fault_ = false;
    const char* faultAt_ = nullptr;
    std::string faultMessage_;
    bool faultColumn_ = true;
};

}  // namespace tressel::xml_screen
