/*
 * A cursor moves forward over the bytes, and the grammar routines either consume their construct
 * and return true or return false, which ends the whole check with a refusal. Nesting is held in
 * an explicit stack of open element names, not in recursion, so deep input does not use up the
 * call stack. Start tags push namespace bindings and the end of an element undoes them, so
 * prefixes are resolved against what is in scope at that point. Names, values and map keys are
 * views into the input text, which must therefore stay unchanged while the check runs.
 */
#include "word/word_xml_screen.h"

#include "foundation/work_meter.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tressel {

// The caller ensures i < size, since the lead byte is read without a check; the bytes after it are
// checked against `size`.
int utf8SequenceLength(const unsigned char* p, std::ptrdiff_t i, std::ptrdiff_t size) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
        return 1;
    }
    auto continuation = [&](std::ptrdiff_t at) { return at < size && (p[at] & 0xC0) == 0x80; };
    // Leads 0xC0 and 0xC1 are left out because they could only encode values below 0x80 in an
    // overlong form.
    if (lead >= 0xC2 && lead <= 0xDF) {
        return continuation(i + 1) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(i + 1) || !continuation(i + 2)) {
            return 0;
        }
        const unsigned char second = p[i + 1];
        // The second byte settles both limits: E0 9F BF would be U+07FF, which fits in two bytes,
        // and ED A0 80 would be U+D800, a surrogate.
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
        // F0 8F BF BF would be U+FFFF, which fits in three bytes, and F4 90 80 80 would be
        // U+110000, past the last code point.
        if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second >= 0x90)) {
            return 0;
        }
        return 4;
    }
    return 0;
}

namespace {

// Neither of these two namespaces may be the value of a declaration; checkNames refuses both.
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

// Index this with the byte as unsigned char: a plain char may be negative from 0x80 up.
constexpr std::array<ByteClass, 256> kByteClasses = byteClasses();

constexpr bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The colon is not a name character here; qualifiedName handles it, so that it can count the
// parts.
constexpr bool isNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

constexpr bool isNameChar(char c) {
    return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Tests the number a character reference yields, whereas raw characters go through character().
// For example, &#x9; passes, while &#0; and &#xD800; do not.
bool isAllowedCodePoint(unsigned long c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Splits at the first colon, which is the only one in a name from qualifiedName. Without a colon
// the prefix is empty and localOf returns the whole name.
std::string_view prefixOf(std::string_view name) {
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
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

// One object checks one text once: run() uses up the cursor and nothing resets the state.
class PlainXmlCheck {
public:
    // `maxDepth` must not be negative, because it is compared as a size_t.
    PlainXmlCheck(std::string_view text, int maxDepth)
        : p_(text.data()), end_(text.data() + text.size()), maxDepth_(size_t(maxDepth)) {}

    bool run() {
        // White space must follow "<?xml" for it to be the declaration; "<?xml-stylesheet" is left
        // to miscellany() as an ordinary processing instruction. "<?xml?>" goes there too and is
        // refused for its target.
        if (startsWith("<?xml") && p_ + 5 < end_ && isSpace(p_[5]) && !declaration()) {
            return false;
        }
        if (!miscellany()) {
            return false;
        }
        // A document type declaration fails here as well: startTag finds no name after "<" when
        // '!' follows.
        if (!startsWith("<") || !element()) {
            return false;
        }
        // miscellany() also returns true when it stops at something it does not know, so the end
        // test is what refuses trailing text or a second root.
        return miscellany() && p_ == end_;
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
    // uriId numbers from 2 upwards, so a declared namespace cannot collide with these two.
    static constexpr UriId kXmlUri = 1;

    struct Attribute {
        std::string_view name;
        std::string_view value;
        UriId uri = kNoUri;  // of a prefixed attribute
    };

    // The length is compared first, so the view never reaches past the end.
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

    // The result tells whether there was any space, for the places where the grammar demands some.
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

    // One character that XML allows, of any length; false when it is not
    // allowed or not well-formed UTF-8.
    bool character() {
        // The caller must have checked that p_ is before the end.
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c < 0x80) {
            if (kByteClasses[c] == invalidByte) {
                return false;
            }
            ++p_;
            return true;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(p_);
        const int length = utf8SequenceLength(bytes, 0, end_ - p_);
        if (length == 0) {
            return false;
        }
        // U+FFFE and U+FFFF are not XML characters.
        if (length == 3 && c == 0xEF && bytes[1] == 0xBF && (bytes[2] == 0xBE || bytes[2] == 0xBF)) {
            return false;
        }
        p_ += length;
        return true;
    }

    // Characters up to and including `terminator`.
    bool charactersUntil(std::string_view terminator) {
        while (p_ < end_) {
            // The terminator is tested before the character, so an empty body works; comparing its
            // first byte first spares most positions the longer comparison.
            if (*p_ == terminator.front() && startsWith(terminator)) {
                p_ += terminator.size();
                return true;
            }
            if (!character()) {
                return false;
            }
        }
        return false;
    }

    // A name of ASCII name characters, with at most one colon between two
    // non-empty parts; empty when there is none.
    std::string_view qualifiedName() {
        // For "w:p" the first round reads "w" and steps over the colon, and the second reads "p".
        // ":p", "w:" and "a:b:c" give an empty result with the cursor possibly moved on, so
        // callers must then fail and not retry.
        const char* from = p_;
        for (int part = 0; part < 2; ++part) {
            if (p_ == end_ || !isNameStart(*p_)) {
                return {};
            }
            while (p_ < end_ && isNameChar(*p_)) {
                ++p_;
            }
            if (p_ == end_ || *p_ != ':') {
                break;
            }
            if (part == 1) {
                return {};  // a second colon
            }
            ++p_;
        }
        return {from, size_t(p_ - from)};
    }

    // '&' and the rest of a predefined entity or a character reference.
    bool reference() {
        ++p_;
        if (p_ < end_ && *p_ == '#') {
            ++p_;
            // Only a lower-case 'x' marks a hexadecimal reference, as XML requires.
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
                // Eight digits at most keep `value` within 32 bits: the largest is FFFFFFFF. A
                // reference padded with more zeros is simply not vouched for.
                if (digit < 0 || digits >= 8) {
                    return false;
                }
                value = value * (hex ? 16 : 10) + unsigned(digit);
            }
            // The loop stops at ';' or at the end of the text, and expect tells which. "&#x41;"
            // gives 4 * 16 + 1 = 65 and passes; "&#;" has no digits and fails.
            return digits > 0 && expect(';') && isAllowedCodePoint(value);
        }
        // The semicolon is part of each entry, so "&ampx;" does not match "amp;".
        for (std::string_view entity : {"amp;", "lt;", "gt;", "quot;", "apos;"}) {
            if (expect(entity)) {
                return true;
            }
        }
        return false;
    }

    bool comment() {
        p_ += 4;  // "<!--"
        while (p_ < end_) {
            // Two hyphens may stand only in the closing "-->". Both "<!-- a -- b -->" and a
            // comment ending in "--->" are refused.
            if (*p_ == '-' && startsWith("--")) {
                return expect("-->");
            }
            if (!character()) {
                return false;
            }
        }
        return false;
    }

    bool processingInstruction() {
        p_ += 2;  // "<?"
        const std::string_view target = qualifiedName();
        // A target may hold no colon under the namespace rules, and "xml" in any letter case is
        // reserved. The whole target is compared, so "xml-stylesheet" passes.
        if (target.empty() || target.find(':') != std::string_view::npos || equalsIgnoringAsciiCase(target, "xml")) {
            return false;
        }
        if (expect("?>")) {
            return true;
        }
        // Data must be set apart from the target by white space; only a bare target may be
        // followed directly by "?>".
        return skipSpace() && charactersUntil("?>");
    }

    // The value is handed back as written, with its references checked but not expanded. Callers
    // therefore compare spelling, not meaning.
    bool quotedValue(std::string_view& value) {
        if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) {
            return false;
        }
        const char quote = *p_++;
        const char* from = p_;
        while (p_ < end_ && *p_ != quote) {
            if (kByteClasses[static_cast<unsigned char>(*p_)] == plainByte) {
                ++p_;
            } else if (*p_ == '<') {
                // A literal '<' is not allowed in an attribute value; "&lt;" takes the reference
                // branch.
                return false;
            } else if (*p_ == '&') {
                if (!reference()) {
                    return false;
                }
            } else if (!character()) {
                return false;
            }
        }
        if (p_ == end_) {
            return false;
        }
        value = std::string_view(from, size_t(p_ - from));
        ++p_;
        return true;
    }

    // The comma expressions drop the result of skipSpace, since white space around '=' is
    // optional.
    bool pseudoAttribute(std::string_view name, std::string_view& value) {
        return expect(name) && (skipSpace(), expect('=')) && (skipSpace(), quotedValue(value));
    }

    bool declaration() {
        p_ += 5;  // "<?xml"
        std::string_view value;
        if (!skipSpace() || !pseudoAttribute("version", value) || value != "1.0") {
            return false;
        }
        // `space` carries over to the next pseudo-attribute, which must be preceded by white
        // space. Without it both branches are skipped and the final "?>" test fails. The fixed
        // order of the branches is the order XML prescribes.
        bool space = skipSpace();
        if (space && startsWith("encoding")) {
            if (!pseudoAttribute("encoding", value) || !equalsIgnoringAsciiCase(value, "UTF-8")) {
                return false;
            }
            space = skipSpace();
        }
        if (space && startsWith("standalone")) {
            if (!pseudoAttribute("standalone", value) || (value != "yes" && value != "no")) {
                return false;
            }
            skipSpace();
        }
        return expect("?>");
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
            } else {
                return true;
            }
        }
    }

    // The namespace `prefix` is bound to here, or kNoUri.
    UriId boundUri(std::string_view prefix) const {
        // The innermost declaration is at the back. A prefix whose declarations have all ended
        // keeps an empty stack in the map, which counts as unbound.
        const auto it = scopes_.find(prefix);
        return it == scopes_.end() || it->second.empty() ? kNoUri : it->second.back();
    }

    UriId uriId(std::string_view uri) {
        // Hashing takes time in the length of the URI, so the amount charged grows with it: 40
        // bytes charge 1, 130 bytes charge 3.
        chargeWork(uri.size() / 64 + 1);
        // The candidate number is computed before the insertion, so the first URI gets 2. A URI
        // met before keeps its old number, even after the element that declared it has ended.
        return uriIds_.try_emplace(uri, UriId(uriIds_.size() + 2)).first->second;
    }

    void unbindBelow(size_t depth) {
        // Bindings are stored in order of depth, so the deepest are at the back. Both stacks are
        // popped in step: unbindBelow(1) drops what a child at depth 2 declared and keeps the
        // root's.
        while (!bindings_.empty() && bindings_.back().depth > depth) {
            scopes_[bindings_.back().prefix].pop_back();
            bindings_.pop_back();
        }
    }

    // The namespace declarations of a start tag, then the prefixes it uses.
    bool checkNames(std::string_view elementName, size_t depth) {
        // Comparing in pairs stays affordable because startTag has capped the count: 256
        // attributes make 32640 comparisons. This also rules out one tag declaring the same prefix
        // twice.
        for (size_t i = 0; i < attributes_.size(); ++i) {
            for (size_t j = 0; j < i; ++j) {
                if (attributes_[i].name == attributes_[j].name) {
                    return false;
                }
            }
        }
        // Declarations are entered before any prefix is looked up, because a tag may use a prefix
        // ahead of its declaration, as in <a:b a:c="1" xmlns:a="u">.
        for (const Attribute& attribute : attributes_) {
            const bool isDefault = attribute.name == "xmlns";
            if (!isDefault && prefixOf(attribute.name) != "xmlns") {
                continue;
            }
            const std::string_view prefix = isDefault ? std::string_view() : localOf(attribute.name);
            // xmlns="" is allowed and takes away the default namespace, but a prefix may not be
            // bound to an empty name. A value with '&' is refused because values are unexpanded,
            // and two spellings of one namespace would get different numbers.
            if (prefix == "xml" || prefix == "xmlns" || (!isDefault && attribute.value.empty()) ||
                attribute.value.find('&') != std::string_view::npos || attribute.value == kXmlNamespace ||
                attribute.value == kXmlnsNamespace) {
                return false;
            }
            bindings_.push_back({prefix, depth});
            scopes_[prefix].push_back(uriId(attribute.value));
        }
        const std::string_view elementPrefix = prefixOf(elementName);
        // An element without a prefix needs no lookup, as it is valid with or without a default
        // namespace.
        if (elementName == "xmlns" || elementPrefix == "xmlns" || elementPrefix == "xml" ||
            (!elementPrefix.empty() && boundUri(elementPrefix) == kNoUri)) {
            return false;
        }
        for (Attribute& attribute : attributes_) {
            const std::string_view prefix = prefixOf(attribute.name);
            // The default namespace does not apply to attributes, so an unprefixed one keeps
            // kNoUri and stays out of the comparison below.
            if (prefix.empty() || prefix == "xmlns") {
                continue;
            }
            // The xml prefix is bound without being declared, so looking it up in `scopes_` would
            // find nothing.
            if (prefix == "xml") {
                attribute.uri = kXmlUri;
                continue;
            }
            const UriId uri = boundUri(prefix);
            if (uri == kNoUri) {
                return false;
            }
            attribute.uri = uri;
        }
        // Two prefixes bound to one namespace may not name one attribute twice.
        for (size_t i = 0; i < attributes_.size(); ++i) {
            for (size_t j = 0; j < i; ++j) {
                const Attribute& a = attributes_[i];
                const Attribute& b = attributes_[j];
                // With a and b both bound to "u", a:x and b:x clash although their names differ;
                // a:x and a plain x do not.
                if (a.uri != kNoUri && a.uri == b.uri && localOf(a.name) == localOf(b.name)) {
                    return false;
                }
            }
        }
        return true;
    }

    // A start tag; `empty` tells whether it also ends the element.
    bool startTag(bool& empty) {
        ++p_;  // '<'
        const std::string_view name = qualifiedName();
        if (name.empty()) {
            return false;
        }
        attributes_.clear();
        while (true) {
            // Space is optional before '>' or "/>" but required before an attribute, so it is
            // remembered until the next byte shows which follows. This refuses a="1"b="2".
            const bool space = skipSpace();
            if (p_ == end_) {
                return false;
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
            attribute.name = qualifiedName();
            if (!space || attribute.name.empty()) {
                return false;
            }
            skipSpace();
            if (!expect('=')) {
                return false;
            }
            skipSpace();
            if (!quotedValue(attribute.value)) {
                return false;
            }
            attributes_.push_back(attribute);
            // Counted while reading, so that a tag over the cap is refused before checkNames
            // starts its pairwise comparisons.
            if (attributes_.size() > size_t(kMaxXmlAttributes)) {
                return false;
            }
        }
        // The root has depth 1. The element is not yet on `open_`, hence the added one.
        const size_t depth = open_.size() + 1;
        if (depth > maxDepth_ || !checkNames(name, depth)) {
            return false;
        }
        if (empty) {
            // An empty element never enters `open_` and has no end tag, so its bindings are undone
            // here; otherwise its siblings would see them.
            unbindBelow(depth - 1);
        } else {
            open_.push_back(name);
        }
        return true;
    }

    bool endTag() {
        p_ += 2;  // "</"
        const std::string_view name = qualifiedName();
        skipSpace();
        // The emptiness test must come before back(). Names are compared as written, prefix
        // included, as XML requires of a tag pair.
        if (open_.empty() || name != open_.back() || !expect('>')) {
            return false;
        }
        open_.pop_back();
        // After the pop, the size of `open_` is the parent's depth, so just the bindings of the
        // ended element go.
        unbindBelow(open_.size());
        return true;
    }

    // The root element and everything in it.
    bool element() {
        bool empty = false;
        if (!startTag(empty)) {
            return false;
        }
        // The loop ends as soon as the root closes, leaving what follows to run(). A root written
        // as <a/> leaves `open_` empty and skips the loop.
        while (!open_.empty()) {
            while (p_ < end_ && kByteClasses[static_cast<unsigned char>(*p_)] == plainByte) {
                ++p_;
            }
            if (p_ == end_) {
                // The text ran out with elements still open.
                return false;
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
                return false;
            case markupByte:
                // Leaves only the switch, to go on to the markup below; the `continue` cases go
                // back to the outer loop.
                break;
            }
            const char c = *p_;
            if (c == '"' || c == '\'') {
                ++p_;
            } else if (c == ']') {
                // Stepping over one bracket at a time also catches "]]]>": the first ']' passes,
                // then "]]>" is found.
                if (startsWith("]]>")) {
                    return false;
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
                // A '<' as the very last byte comes here too, since next() gives '\0', and fails
                // for want of a name. `empty` is not needed, as `open_` already shows whether the
                // element stayed open.
                if (!startTag(empty)) {
                    return false;
                }
            } else if (startsWith("<!--")) {
                if (!comment()) {
                    return false;
                }
            } else if (startsWith("<![CDATA[")) {
                // '<' and '&' are plain characters within CDATA, so just the allowed characters
                // and the terminator are checked.
                p_ += 9;
                if (!charactersUntil("]]>")) {
                    return false;
                }
            } else {
                return false;  // a declaration inside the root
            }
        }
        return true;
    }

    const char* p_;
    const char* end_;
    size_t maxDepth_;
    // The names of the elements now open, outermost first; its size is the current depth.
    std::vector<std::string_view> open_;
    // The undo list for `scopes_`: each entry here matches one number on the stack of its prefix,
    // so the two must be pushed and popped together.
    std::vector<Binding> bindings_;
    std::unordered_map<std::string_view, std::vector<UriId>> scopes_;
    std::unordered_map<std::string_view, UriId> uriIds_;
    // Holds the attributes of the current start tag only; it is a member so that its storage is
    // reused from tag to tag.
    std::vector<Attribute> attributes_;
};

}  // namespace

// An empty text gives false, and so does one with its byte-order mark still in front, because
// neither has '<' where the root must start.
bool isPlainWellFormedXml(std::string_view utf8, int maxDepth) {
    return PlainXmlCheck(utf8, maxDepth).run();
}

}  // namespace tressel
