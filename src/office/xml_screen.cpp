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

namespace tressel {

int utf8SequenceLength(const unsigned char* p, std::ptrdiff_t i, std::ptrdiff_t size) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
        return 1;
    }
    auto continuation = [&](std::ptrdiff_t at) { return at < size && (p[at] & 0xC0) == 0x80; };
    if (lead >= 0xC2 && lead <= 0xDF) {
        return continuation(i + 1) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(i + 1) || !continuation(i + 2)) {
            return 0;
        }
        const unsigned char second = p[i + 1];
        if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0)) {
            return 0;
        }
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) {
            return 0;
        }
        const unsigned char second = p[i + 1];
        if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second >= 0x90)) {
            return 0;
        }
        return 4;
    }
    return 0;
}

namespace {

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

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

constexpr std::array<ByteClass, 256> kByteClasses = byteClasses();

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

constexpr std::array<unsigned char, 256> kAsciiClasses = asciiClasses();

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

constexpr std::uint64_t kXmlKey = packedName("xml");
constexpr std::uint64_t kXmlnsKey = packedName("xmlns");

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

bool isAllowedCodePoint(unsigned long c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// The code point of the well-formed UTF-8 sequence of `length` bytes at `p`.
char32_t codePoint(const unsigned char* p, int length) {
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
bool inRanges(const XmlNameRange (&ranges)[N], char32_t c) {
    const auto* it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                      [](char32_t value, const XmlNameRange& range) { return value < range.first; });
    return it != std::begin(ranges) && c <= (it - 1)->last;
}

// Any character Unicode counts as white space (what a declaration left to
// others may be followed by).
bool isUnicodeSpace(char32_t c) {
    return (c >= 0x9 && c <= 0xD) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view localOf(std::string_view name) {
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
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
std::string quotedName(std::string_view name) {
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

// One pass over the text. In the quick form (`Plain`) it only vouches: any
// rare form ends it with false. In the full form it accepts every
// well-formed document and records the first fault of any other.
template <bool Plain>
class XmlCheck {
public:
    XmlCheck(std::string_view text, const XmlCheckRules& rules)
        : begin_(text.data()),
          p_(text.data()),
          end_(text.data() + text.size()),
          rules_(rules),
          maxDepth_(size_t(std::max(rules.maxDepth, 0))),
          maxAttributes_(size_t(std::max(rules.maxAttributes, 0))) {}

    bool run() {
        if (size_t(end_ - begin_) > std::numeric_limits<std::uint32_t>::max()) {
            return fail("the part is too large to be checked");  // parts are capped far below
        }
        // Readers pass over one more byte-order mark after the one the caller
        // took off; the quick form leaves it to the full check.
        if (!plain_ && startsWith("\xEF\xBB\xBF")) {
            p_ += 3;
        }
        if (startsWith("<?xml") && p_ + 5 < end_ && declarationFollows()) {
            const bool read = rules_.declarationUnread && !plain_ ? skipDeclaration() : declaration();
            if (!read) {
                return false;
            }
        }
        if (!miscellany()) {
            return false;
        }
        if (p_ == end_) {
            return fail("the part holds no element");
        }
        if (*p_ != '<') {
            return fail("text stands before the root element");
        }
        if (!element() || !miscellany()) {
            return false;
        }
        return p_ == end_ || fail("content follows the root element");
    }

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

private:
    // A declaration in scope, in the order met (undone as its element
    // ends); each prefix's own declarations stack in `scopes_`.
    struct Binding {
        std::string_view prefix;  // "" for the default namespace
        size_t depth;
    };
    // A namespace is compared by its number: one number per distinct URI,
    // given once when a declaration is read.
    using UriId = std::uint32_t;
    static constexpr UriId kNoUri = 0;
    static constexpr UriId kXmlUri = 1;

    struct Attribute {
        std::string_view name;
        std::string_view value;
        UriId uri = kNoUri;  // of a prefixed attribute
        size_t prefixSize = 0;  // before the colon; 0 without one

        std::string_view prefix() const { return name.substr(0, prefixSize); }
        // A namespace declaration: "xmlns" or "xmlns:..." (told from the
        // prefix's length, with no scan of the name).
        bool declares() const {
            return prefixSize == 0 ? sameName(name, "xmlns") : prefixSize == 5 && sameName(prefix(), "xmlns");
        }
    };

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

    [[gnu::cold, gnu::noinline]] bool failMismatch(const char* tag, std::string_view name) {
        return failAt(tag, "end tag " + quotedName(name) + " does not match start tag " + quotedName(open_.back()));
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

    // The namespace `prefix` is bound to here, or kNoUri.
    // The last few answers are kept until a declaration comes into or goes
    // out of scope: most names of a part use one or two prefixes declared
    // once at its root.
    // `key` is packedName(prefix).
    UriId boundUri(std::string_view prefix, std::uint64_t key) {
        for (const BoundAnswer& answer : boundAnswers_) {
            if (answer.valid && (key != 0 ? answer.key == key : sameName(answer.prefix, prefix))) {
                return answer.uri;
            }
        }
        const auto it = scopes_.find(prefix);
        const UriId uri = it == scopes_.end() || it->second.empty() ? kNoUri : it->second.back();
        boundAnswers_[nextBoundAnswer_] = {prefix, key, uri, true};
        nextBoundAnswer_ = (nextBoundAnswer_ + 1) % boundAnswers_.size();
        return uri;
    }

    void forgetBoundAnswers() {
        for (BoundAnswer& answer : boundAnswers_) {
            answer.valid = false;
        }
    }

    UriId uriId(std::string_view uri) {
        chargeWork(uri.size() / 64 + 1);
        return uriIds_.try_emplace(uri, UriId(uriIds_.size() + 2)).first->second;
    }

    // A namespace name as it is compared: references replaced and white
    // space (a line end of two characters included) made one space each.
    // The text itself when there is nothing to replace.
    [[gnu::noinline]] std::string_view normalizedValue(std::string_view value) {
        if (value.find_first_of("&\t\n\r") == std::string_view::npos) {
            return value;
        }
        std::string out;
        out.reserve(value.size());
        for (size_t i = 0; i < value.size(); ++i) {
            const char c = value[i];
            if (c == '\r') {
                if (i + 1 < value.size() && value[i + 1] == '\n') {
                    ++i;
                }
                out += ' ';
            } else if (c == '\t' || c == '\n') {
                out += ' ';
            } else if (c != '&') {
                out += c;
            } else {
                // Checked already: a predefined entity or a character reference.
                const size_t semicolon = value.find(';', i);
                const std::string_view body = value.substr(i + 1, semicolon - i - 1);
                i = semicolon;
                if (body[0] != '#') {
                    out += body == "amp" ? '&' : body == "lt" ? '<' : body == "gt" ? '>' : body == "quot" ? '"' : '\'';
                    continue;
                }
                const bool hex = body.size() > 1 && body[1] == 'x';
                unsigned long c32 = 0;
                for (char d : body.substr(hex ? 2 : 1)) {
                    const unsigned digit = d <= '9' ? unsigned(d - '0') : unsigned((d | 0x20) - 'a' + 10);
                    c32 = std::min(c32 * (hex ? 16 : 10) + digit, 0x110000ul);
                }
                appendUtf8(out, char32_t(c32));
            }
        }
        normalized_.push_back(std::move(out));
        return normalized_.back();
    }

    static void appendUtf8(std::string& out, char32_t c) {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }

    void unbindBelow(size_t depth) {
        while (!bindings_.empty() && bindings_.back().depth > depth) {
            forgetBoundAnswers();
            scopes_[bindings_.back().prefix].pop_back();
            bindings_.pop_back();
        }
    }

    // The first key met twice among `keys`, or nothing: pairs for a few,
    // sorted for many.
    template <typename Key>
    static std::optional<size_t> repeatedKey(const std::vector<std::pair<Key, size_t>>& keys,
                                             std::vector<std::pair<Key, size_t>>& scratch) {
        if (keys.size() <= 16) {
            for (size_t i = 0; i < keys.size(); ++i) {
                for (size_t j = 0; j < i; ++j) {
                    if (keys[i].first == keys[j].first) {
                        return keys[i].second;
                    }
                }
            }
            return std::nullopt;
        }
        scratch = keys;
        std::sort(scratch.begin(), scratch.end());
        const auto it = std::adjacent_find(scratch.begin(), scratch.end(),
                                           [](const auto& a, const auto& b) { return a.first == b.first; });
        return it == scratch.end() ? std::nullopt : std::optional<size_t>((it + 1)->second);
    }

    // Without namespaces only the names matter: no name twice. An element
    // may carry any number of attributes here, each kept in 8 bytes and
    // compared in pairs when they are a few, sorted when they are many.
    [[gnu::noinline]] bool checkNamesOnly(const char* tag) {
        const auto view = [this](const NameRef& ref) { return std::string_view(begin_ + ref.at, ref.size); };
        std::optional<NameRef> twice;
        if (names_.size() <= 16) {
            for (size_t i = 0; i < names_.size() && !twice; ++i) {
                for (size_t j = 0; j < i; ++j) {
                    if (view(names_[i]) == view(names_[j])) {
                        twice = names_[i];
                        break;
                    }
                }
            }
        } else {
            std::sort(names_.begin(), names_.end(),
                      [&view](const NameRef& a, const NameRef& b) { return view(a) < view(b); });
            const auto it = std::adjacent_find(names_.begin(), names_.end(),
                                               [&view](const NameRef& a, const NameRef& b) { return view(a) == view(b); });
            if (it != names_.end()) {
                twice = *it;
            }
        }
        return !twice || failTwice(tag, view(*twice));
    }

    // The namespace declarations of a start tag, then the prefixes it uses.
    bool checkNames(std::string_view elementName, size_t elementPrefixSize, size_t depth, const char* tag) {
        if (!namespaces()) {
            return checkNamesOnly(tag);
        }
        if (attributes_.size() <= 16) {
            // A few: compared in pairs. One name twice is a prefix declared
            // twice (a fault of its own) or an attribute given twice.
            for (size_t i = 0; i < attributes_.size(); ++i) {
                for (size_t j = 0; j < i; ++j) {
                    if (sameName(attributes_[i].name, attributes_[j].name)) {
                        return attributes_[i].declares()
                                   ? failAt(tag, "an element declares one namespace prefix twice", false)
                                   : plain_ ? false
                                            : failTwice(tag, attributes_[i].name);
                    }
                }
            }
            return declareAndResolve(elementName, elementPrefixSize, depth, tag);
        }
        return checkManyNames(elementName, elementPrefixSize, depth, tag);
    }

    // The names of a start tag with many attributes, sorted.
    [[gnu::noinline]] bool checkManyNames(std::string_view elementName, size_t elementPrefixSize, size_t depth,
                                          const char* tag) {
        // Declaring one prefix twice is a fault of its own.
        keys_.clear();
        for (size_t i = 0; i < attributes_.size(); ++i) {
            if (attributes_[i].declares()) {
                keys_.emplace_back(attributes_[i].name, i);
            }
        }
        if (repeatedKey(keys_, keyScratch_)) {
            return failAt(tag, "an element declares one namespace prefix twice", false);
        }
        keys_.clear();
        for (size_t i = 0; i < attributes_.size(); ++i) {
            if (!attributes_[i].declares()) {
                keys_.emplace_back(attributes_[i].name, i);
            }
        }
        if (const std::optional<size_t> twice = repeatedKey(keys_, keyScratch_)) {
            return plain_ ? false : failTwice(tag, attributes_[*twice].name);
        }
        return declareAndResolve(elementName, elementPrefixSize, depth, tag);
    }

    // The declarations of a start tag whose names are all different, then
    // the prefixes it uses.
    bool declareAndResolve(std::string_view elementName, size_t elementPrefixSize, size_t depth, const char* tag) {
        if (declarations_ && !declare(depth, tag)) {
            return false;
        }
        const std::string_view elementPrefix = elementName.substr(0, elementPrefixSize);
        const std::uint64_t elementKey = packedName(elementPrefix);
        if (plain_ && ((elementPrefixSize == 0 && sameName(elementName, "xmlns")) || elementKey == kXmlKey)) {
            return false;
        }
        if (elementKey == kXmlnsKey ||
            (elementPrefixSize != 0 && elementKey != kXmlKey && boundUri(elementPrefix, elementKey) == kNoUri)) {
            return plain_ ? false : failUndeclared(tag, elementPrefix);
        }
        size_t prefixed = 0;
        for (Attribute& attribute : attributes_) {
            if (attribute.prefixSize == 0) {
                continue;
            }
            const std::string_view prefix = attribute.prefix();
            const std::uint64_t key = packedName(prefix);
            if (key == kXmlnsKey) {
                continue;
            }
            if (key == kXmlKey) {
                attribute.uri = kXmlUri;
            } else {
                attribute.uri = boundUri(prefix, key);
                if (attribute.uri == kNoUri) {
                    return plain_ ? false : failUndeclared(tag, prefix);
                }
            }
            ++prefixed;
        }
        return prefixed < 2 || expandedNamesDiffer(tag);
    }

    // The namespace declarations of a start tag, brought into scope.
    [[gnu::noinline]] bool declare(size_t depth, const char* tag) {
        for (const Attribute& attribute : attributes_) {
            if (!attribute.declares()) {
                continue;
            }
            const bool isDefault = attribute.prefixSize == 0;
            const std::string_view prefix = isDefault ? std::string_view() : localOf(attribute.name);
            if (plain_) {
                // Declarations of the xml prefix and namespace names to be
                // normalized are left to the full check.
                if (prefix == "xml" || attribute.value.find_first_of("&\t\n\r") != std::string_view::npos) {
                    return false;
                }
            }
            const std::string_view uri = normalizedValue(attribute.value);
            if (prefix == "xml" && uri == kXmlNamespace) {
                continue;  // bound from the start
            }
            if (prefix == "xml" || prefix == "xmlns" || (!isDefault && uri.empty()) || uri == kXmlNamespace ||
                uri == kXmlnsNamespace) {
                return plain_ ? false : failAt(tag, "an unlawful namespace declaration " + quotedName(attribute.name));
            }
            forgetBoundAnswers();
            bindings_.push_back({prefix, depth});
            scopes_[prefix].push_back(uriId(uri));
        }
        return true;
    }

    // Two prefixes bound to one namespace may not name one attribute twice.
    [[gnu::noinline]] bool expandedNamesDiffer(const char* tag) {
        expanded_.clear();
        for (size_t i = 0; i < attributes_.size(); ++i) {
            if (attributes_[i].uri != kNoUri) {
                expanded_.emplace_back(std::pair(attributes_[i].uri, localOf(attributes_[i].name)), i);
            }
        }
        if (const std::optional<size_t> twice = repeatedKey(expanded_, expandedScratch_)) {
            return plain_ ? false : failTwice(tag, attributes_[*twice].name);
        }
        return true;
    }

    // A start tag; `empty` tells whether it also ends the element.
    bool startTag(bool& empty) {
        const char* tag = p_;
        ++p_;  // '<'
        size_t prefixSize = 0;
        const std::string_view name = qualifiedName(false, prefixSize);
        if (name.empty()) {
            return fail("a malformed element name");
        }
        attributes_.clear();
        names_.clear();
        declarations_ = false;
        while (true) {
            const bool space = skipSpace();
            if (p_ == end_) {
                return fail("the part ends inside a start tag");
            }
            if (*p_ == '>') {
                ++p_;
                empty = false;
                break;
            }
            if (*p_ == '/' && next() == '>') {
                p_ += 2;
                empty = true;
                break;
            }
            Attribute attribute;
            if (!space) {
                return fail("a start tag is malformed");
            }
            attribute.name = qualifiedName(true, attribute.prefixSize);
            if (attribute.name.empty()) {
                return fail("a malformed attribute name");
            }
            skipSpace();
            if (!expect('=')) {
                return fail("an attribute without '='");
            }
            skipSpace();
            if (!quotedValue(attribute.value)) {
                return false;
            }
            if (namespaces()) {
                declarations_ = declarations_ || attribute.declares();
                attributes_.push_back(attribute);
            } else {
                names_.push_back({std::uint32_t(attribute.name.data() - begin_), std::uint32_t(attribute.name.size())});
            }
            if (maxAttributes_ > 0 && attributes_.size() + names_.size() > maxAttributes_) {
                return failAt(tag, "an element carries more than " + std::to_string(maxAttributes_) + " attributes",
                              false);
            }
        }
        const size_t depth = open_.size() + 1;
        if (depth > maxDepth_) {
            return failAt(tag, "elements nest more than " + std::to_string(maxDepth_) + " levels deep", false);
        }
        if (!checkNames(name, prefixSize, depth, tag)) {
            return false;
        }
        if (empty) {
            unbindBelow(depth - 1);
        } else {
            open_.push_back(name);
        }
        return true;
    }

    bool endTag() {
        const char* tag = p_;
        p_ += 2;  // "</"
        if (plain_) {
            // The quick form only asks whether the open element's name is
            // written here: whatever else follows it can only be a fault,
            // which '>' not following finds.
            const std::string_view open = open_.back();
            if (size_t(end_ - p_) < open.size() || !sameName(std::string_view(p_, open.size()), open)) {
                return false;
            }
            p_ += open.size();
            skipSpace();
            if (!expect('>')) {
                return false;
            }
            open_.pop_back();
            unbindBelow(open_.size());
            return true;
        }
        size_t prefixSize = 0;
        const std::string_view name = qualifiedName(false, prefixSize);
        skipSpace();
        if (!sameName(name, open_.back())) {
            return plain_ ? false : failMismatch(tag, name);
        }
        if (!expect('>')) {
            return fail("a malformed end tag");
        }
        open_.pop_back();
        unbindBelow(open_.size());
        return true;
    }

    // The root element and everything in it.
    bool element() {
        bool empty = false;
        if (!startTag(empty)) {
            return false;
        }
        while (!open_.empty()) {
            if (p_ < end_ && kByteClasses[static_cast<unsigned char>(*p_)] == plainByte) {
                p_ = plainTextEnd(p_ + 1, end_);
            }
            if (p_ == end_) {
                return fail("the part ends before its root element is closed");
            }
            switch (kByteClasses[static_cast<unsigned char>(*p_)]) {
            case plainByte:
                continue;
            case multiByte:
                if (!character()) {
                    return false;
                }
                continue;
            case invalidByte:
                return fail("a character XML does not allow");
            case markupByte:
                break;
            }
            const char c = *p_;
            if (c == '"' || c == '\'') {
                ++p_;
            } else if (c == ']') {
                if (startsWith("]]>")) {
                    return fail("']]>' in text");
                }
                ++p_;
            } else if (c == '&') {
                if (!reference()) {
                    return false;
                }
            } else if (next() == '/') {
                if (!endTag()) {
                    return false;
                }
            } else if (next() == '?') {
                if (!processingInstruction()) {
                    return false;
                }
            } else if (next() != '!') {
                if (!startTag(empty)) {
                    return false;
                }
            } else if (startsWith("<!--")) {
                if (!comment()) {
                    return false;
                }
            } else if (startsWith("<![CDATA[")) {
                p_ += 9;
                if (!charactersUntil("]]>", "the part ends inside a CDATA section")) {
                    return false;
                }
            } else if (startsWith("<!DOCTYPE")) {
                return documentTypeDeclaration();
            } else {
                return fail("a declaration inside the root element");
            }
        }
        return true;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    const XmlCheckRules rules_;
    static constexpr bool plain_ = Plain;
    size_t maxDepth_;
    size_t maxAttributes_;
    std::vector<std::string_view> open_;
    std::vector<Binding> bindings_;
    std::unordered_map<std::string_view, std::vector<UriId>> scopes_;
    struct BoundAnswer {
        std::string_view prefix;
        std::uint64_t key = 0;  // packedName(prefix)
        UriId uri = kNoUri;
        bool valid = false;
    };
    std::array<BoundAnswer, 4> boundAnswers_{};
    size_t nextBoundAnswer_ = 0;
    std::unordered_map<std::string_view, UriId> uriIds_;
    std::deque<std::string> normalized_;
    std::vector<Attribute> attributes_;
    bool declarations_ = false;  // whether attributes_ holds a namespace declaration
    // An attribute's name by its place in the text.
    struct NameRef {
        std::uint32_t at;
        std::uint32_t size;
    };
    std::vector<NameRef> names_;
    std::vector<std::pair<std::string_view, size_t>> keys_, keyScratch_;
    std::vector<std::pair<std::pair<UriId, std::string_view>, size_t>> expanded_, expandedScratch_;
    bool fault_ = false;
    const char* faultAt_ = nullptr;
    std::string faultMessage_;
    bool faultColumn_ = true;
};

}  // namespace

bool isPlainWellFormedXml(std::string_view utf8, int maxDepth) {
    XmlCheckRules rules;
    rules.maxDepth = maxDepth;
    rules.maxAttributes = kMaxXmlAttributes;
    return XmlCheck<true>(utf8, rules).run();
}

std::string XmlFault::text() const {
    return message + " (line " + std::to_string(line) + (showColumn ? ", column " + std::to_string(column) : "") +
           ")";
}

std::optional<XmlFault> xmlWellFormednessFault(std::string_view utf8, const XmlCheckRules& rules) {
    XmlCheck<false> check(utf8, rules);
    if (check.run()) {
        return std::nullopt;
    }
    return check.fault();
}

}  // namespace tressel
