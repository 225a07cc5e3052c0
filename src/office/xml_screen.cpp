#include "office/xml_screen.h"

#include "office/xml_screen_text.h"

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

using namespace xml_screen;

// One pass over the text. In the quick form (`Plain`) it only vouches: any
// rare form ends it with false. In the full form it accepts every
// well-formed document and records the first fault of any other.
template <bool Plain>
class XmlCheck : public XmlText<Plain> {
    using Base = XmlText<Plain>;
    using Base::begin_;
    using Base::p_;
    using Base::end_;
    using Base::rules_;
    using Base::plain_;
    using Base::failAt;
    using Base::fail;
    using Base::failTwice;
    using Base::failUndeclared;
    using Base::namespaces;
    using Base::startsWith;
    using Base::next;
    using Base::expect;
    using Base::skipSpace;
    using Base::declarationFollows;
    using Base::character;
    using Base::charactersUntil;
    using Base::nonAsciiNameCharacter;
    using Base::namePart;
    using Base::qualifiedName;
    using Base::reference;
    using Base::comment;
    using Base::processingInstruction;
    using Base::quotedValue;
    using Base::pseudoAttribute;
    using Base::isEncodingName;
    using Base::declaration;
    using Base::skipDeclaration;
    using Base::documentTypeDeclaration;
    using Base::miscellany;
    using NameRule = typename Base::NameRule;

public:
    XmlCheck(std::string_view text, const XmlCheckRules& rules)
        : Base(text, rules),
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

    using Base::fault;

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

    [[gnu::cold, gnu::noinline]] bool failMismatch(const char* tag, std::string_view name) {
        return failAt(tag, "end tag " + quotedName(name) + " does not match start tag " + quotedName(open_.back()));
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
            const std::string_view prefix = isDefault ? std::string_view() : writtenLocal(attribute.name);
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
                expanded_.emplace_back(std::pair(attributes_[i].uri, writtenLocal(attributes_[i].name)), i);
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
