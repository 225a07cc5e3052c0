#include "excel/xlsx_sheet_windows.h"

#include "excel/xlsx_written_xml.h"
#include "excel/xlsx_work.h"
#include "excel/xlsx_xml_part.h"
#include "foundation/work_meter.h"
#include "office/office_namespaces.h"
#include "office/xml_screen.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace tressel {

namespace {

constexpr size_t npos = std::string_view::npos;

enum class Markup { Text, Start, Empty, End, Other, Bad, More };

struct Token {
    Markup kind = Markup::Bad;
    size_t end = 0;         // one past its last byte
    std::string_view name;  // of a start, empty or end tag
};

// The text or markup at `at` in text as pugixml writes it: attribute values
// in double quotes hold no double quote, text holds no '<', comments,
// processing instructions and character data run to their fixed ends.
// Markup or text that runs to the end of `text` is More unless `atEnd` (the
// text then ends there): it may go on in what comes next.
Token tokenAt(std::string_view text, size_t at, bool atEnd) {
    const Token cutShort{atEnd ? Markup::Bad : Markup::More, 0, {}};
    if (text[at] != '<') {
        const size_t next = text.find('<', at);
        if (next == npos && !atEnd) {
            return cutShort;
        }
        return {Markup::Text, next == npos ? text.size() : next, {}};
    }
    const std::string_view rest = text.substr(at);
    if (rest.size() < 2) {
        return cutShort;
    }
    if (rest[1] == '/') {
        const size_t close = rest.find('>');
        if (close == npos) {
            return cutShort;
        }
        return {Markup::End, at + close + 1, rest.substr(2, close - 2)};
    }
    if (rest[1] == '!' || rest[1] == '?') {
        std::string_view open;
        std::string_view close;
        if (rest.starts_with("<!--")) {
            open = "<!--";
            close = "-->";
        } else if (rest.starts_with("<![CDATA[")) {
            open = "<![CDATA[";
            close = "]]>";
        } else if (rest[1] == '?') {
            open = "<?";
            close = "?>";
        } else if (rest.size() < 9 && !atEnd) {
            return cutShort;
        } else {
            return {};
        }
        const size_t found = rest.find(close, open.size());
        if (found == npos) {
            return cutShort;
        }
        return {Markup::Other, at + found + close.size(), {}};
    }
    size_t i = 1;
    while (i < rest.size() && rest[i] != '>') {
        if (rest[i] == '"') {
            i = rest.find('"', i + 1);
            if (i == npos) {
                return cutShort;
            }
        }
        ++i;
    }
    if (i >= rest.size()) {
        return cutShort;
    }
    // The name runs to the first blank, '/' or '>' (looked for a byte at a
    // time: a search for any of a set is a library call per byte).
    size_t nameEnd = 1;
    while (rest[nameEnd] != ' ' && rest[nameEnd] != '/' && rest[nameEnd] != '>') {
        ++nameEnd;
    }
    return {rest[i - 1] == '/' ? Markup::Empty : Markup::Start, at + i + 1, rest.substr(1, nameEnd - 1)};
}

bool declaresUtf8Only(const pugi::xml_document& document) {
    for (pugi::xml_node node : document.children()) {
        if (node.type() != pugi::node_declaration) {
            continue;
        }
        const pugi::xml_attribute encoding = node.attribute("encoding");
        const std::string_view name = encoding.value();
        return !encoding || (name.size() == 5 && (name[0] | 0x20) == 'u' && (name[1] | 0x20) == 't' &&
                             (name[2] | 0x20) == 'f' && name[3] == '-' && name[4] == '8');
    }
    return true;
}

// Byte classes of the one-pass reading.
enum : unsigned char {
    kNameStart = 1,  // a name may begin with it: ASCII letters and '_'
    kNameChar = 2,   // a name may hold it: those, digits, '-' and '.'
    kTextPlain = 4,  // text holds it as itself: ASCII from ' ' on but for '&', '<' and '>', and tab and line feed
    kValuePlain = 8, // an attribute value holds it as itself: ASCII from ' ' on but for '&', '<' and '"'
};

constexpr std::array<unsigned char, 256> kByteClass = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0x20; c < 0x80; ++c) {
        table[size_t(c)] |= kTextPlain | kValuePlain;
    }
    table['\t'] |= kTextPlain;
    table['\n'] |= kTextPlain;
    for (const char c : {'&', '<', '>'}) {
        table[size_t(c)] &= ~kTextPlain;
    }
    for (const char c : {'&', '<', '"'}) {
        table[size_t(c)] &= ~kValuePlain;
    }
    for (int c = 'a'; c <= 'z'; ++c) {
        table[size_t(c)] |= kNameStart | kNameChar;
        table[size_t(c - 'a' + 'A')] |= kNameStart | kNameChar;
    }
    table['_'] |= kNameStart | kNameChar;
    for (int c = '0'; c <= '9'; ++c) {
        table[size_t(c)] |= kNameChar;
    }
    table['-'] |= kNameChar;
    table['.'] |= kNameChar;
    return table;
}();

bool isClass(char c, unsigned char wanted) {
    return (kByteClass[static_cast<unsigned char>(c)] & wanted) != 0;
}

// The deepest nesting the one-pass reading takes (a worksheet's cells lie
// five deep); deeper windows are read as a tree.
constexpr size_t kWrittenDepth = 32;
// The most attributes of one element it takes.
constexpr size_t kWrittenAttributes = 32;
// The most prefixes the root element may declare for it.
constexpr size_t kWrittenPrefixes = 32;

// One pass over a window's text as pugixml writes it: see WrittenReading.
// Any byte outside the narrow form it knows makes it give up (false), never
// refuse: the window is then read as a tree.
class WrittenScan {
public:
    WrittenScan(WrittenReading reading, std::string_view mark, int childDepth, const std::vector<std::string>& prefixes,
                std::vector<WrittenNode>& out)
        : reading_(reading), mark_(mark), childDepth_(size_t(childDepth)), prefixes_(prefixes), out_(out) {}

    // `text` from `from` on, inside the `depth` elements named `open`, runs to
    // the end of the root element and no further.
    bool run(std::string_view text, size_t from, const std::string_view* open, size_t depth) {
        const char* p = text.data() + from;
        end_ = text.data() + text.size();
        depth_ = depth;
        for (size_t i = 0; i < depth; ++i) {
            names_[i] = open[i];
        }
        bool justOpened = false;  // the last markup was the start tag of the innermost element
        while (p < end_) {
            if (*p != '<') {
                const auto* next = static_cast<const char*>(std::memchr(p, '<', size_t(end_ - p)));
                const char* const q = next ? next : end_;
                if (depth_ == 0 || !text_(p, q)) {
                    return false;
                }
                p = q;
                justOpened = false;
                continue;
            }
            if (end_ - p < 2) {
                return false;
            }
            if (p[1] == '/') {
                // pugixml writes an element without children as an empty tag.
                if (depth_ == 0 || justOpened) {
                    return false;
                }
                const std::string_view name = names_[depth_ - 1];
                if (size_t(end_ - p) < name.size() + 3 || std::memcmp(p + 2, name.data(), name.size()) != 0 ||
                    p[2 + name.size()] != '>') {
                    return false;
                }
                p += name.size() + 3;
                closed(p);
                --depth_;
                if (depth_ == 0 && p != end_) {
                    return false;
                }
                justOpened = false;
                continue;
            }
            if (depth_ == 0 || depth_ >= kWrittenDepth) {
                return false;
            }
            const char* const tag = p;
            const char* colon = nullptr;
            const char* const nameEnd = readName(p + 1, colon);
            if (!nameEnd) {
                return false;
            }
            const std::string_view name(p + 1, size_t(nameEnd - p - 1));
            if (colon) {
                const std::string_view prefix(p + 1, size_t(colon - p - 1));
                if (prefix == "xml" || !bound(prefix)) {
                    return false;
                }
            }
            p = nameEnd;
            size_t count = 0;
            while (p < end_ && *p == ' ') {
                ++p;
                const char* attributeColon = nullptr;
                const char* const attributeEnd = readName(p, attributeColon);
                if (!attributeEnd || end_ - attributeEnd < 2 || attributeEnd[0] != '=' || attributeEnd[1] != '"' ||
                    count == kWrittenAttributes) {
                    return false;
                }
                const std::string_view attribute(p, size_t(attributeEnd - p));
                std::string_view local = attribute;
                if (attributeColon) {
                    const std::string_view prefix(p, size_t(attributeColon - p));
                    if (prefix == "xmlns" || (prefix != "xml" && !bound(prefix))) {
                        return false;
                    }
                    local = std::string_view(attributeColon + 1, size_t(attributeEnd - attributeColon - 1));
                } else if (attribute == "xmlns") {
                    return false;
                }
                // No attribute twice; two prefixed ones of one local name
                // might share a namespace: left to the full reading.
                for (size_t i = 0; i < count; ++i) {
                    if (attributes_[i].name == attribute ||
                        (attributeColon && attributes_[i].prefixed && attributes_[i].local == local)) {
                        return false;
                    }
                }
                const char* const value = attributeEnd + 2;
                const char* const valueEnd = value_(value);
                if (!valueEnd) {
                    return false;
                }
                attributes_[count++] = {attribute, local, std::string_view(value, size_t(valueEnd - value)),
                                        attributeColon != nullptr};
                p = valueEnd + 1;
            }
            if (p == end_) {
                return false;
            }
            bool empty = false;
            if (*p == '/') {
                if (end_ - p < 2 || p[1] != '>') {
                    return false;
                }
                empty = true;
                p += 2;
            } else if (*p == '>') {
                ++p;
            } else {
                return false;
            }
            if (!opened(tag, p, name, count, empty)) {
                return false;
            }
            if (!empty) {
                names_[depth_++] = name;
            }
            justOpened = !empty;
        }
        return depth_ == 0;
    }

private:
    struct Attribute {
        std::string_view name;
        std::string_view local;
        std::string_view value;  // as written
        bool prefixed = false;
    };

    // A name of ASCII letters, digits, '_', '-' and '.', not beginning with
    // a digit, '-' or '.', with at most one colon between two such: its end.
    const char* readName(const char* p, const char*& colon) const {
        colon = nullptr;
        if (p == end_ || !isClass(*p, kNameStart)) {
            return nullptr;
        }
        ++p;
        while (p < end_) {
            if (isClass(*p, kNameChar)) {
                ++p;
            } else if (*p == ':' && !colon && end_ - p > 1 && isClass(p[1], kNameStart)) {
                colon = p;
                p += 2;
            } else {
                break;
            }
        }
        return p;
    }

    bool bound(std::string_view prefix) const {
        for (const std::string& declared : prefixes_) {
            if (declared == prefix) {
                return true;
            }
        }
        return false;
    }

    // A character beyond ASCII at `p`, strict UTF-8 of a character XML
    // allows: its length, or 0.
    int wide(const char* p) const {
        const auto* bytes = reinterpret_cast<const unsigned char*>(p);
        const int length = utf8SequenceLength(bytes, 0, end_ - p);
        if (length == 3 && bytes[0] == 0xEF && bytes[1] == 0xBF && (bytes[2] == 0xBE || bytes[2] == 0xBF)) {
            return 0;  // U+FFFE, U+FFFF
        }
        return length;
    }

    // The character a reference pugixml writes in text stands for, and its
    // length; 0 for any other.
    static size_t textReference(const char* p, const char* end, char& meant) {
        const std::string_view rest(p, size_t(std::min<std::ptrdiff_t>(end - p, 6)));
        if (rest.starts_with("&amp;")) {
            meant = '&';
            return 5;
        }
        if (rest.starts_with("&lt;")) {
            meant = '<';
            return 4;
        }
        if (rest.starts_with("&gt;")) {
            meant = '>';
            return 4;
        }
        return 0;
    }

    // Text [p, q), followed by markup or the window's end.
    bool text_(const char* p, const char* q) {
        const char* const from = p;
        while (p < q) {
            if (isClass(*p, kTextPlain)) {
                ++p;
            } else if (*p == '&') {
                char meant = 0;
                const size_t length = textReference(p, q, meant);
                if (length == 0) {
                    return false;
                }
                p += length;
            } else if (static_cast<unsigned char>(*p) >= 0x80) {
                const int length = wide(p);
                if (length == 0 || length > q - p) {
                    return false;
                }
                p += length;
            } else {
                return false;  // '>', a carriage return or another control character
            }
        }
        if (reading_ == WrittenReading::Children && depth_ == childDepth_) {
            out_.push_back({std::string_view(from, size_t(q - from)), {}, {}, false, false});
        } else if (inCell_ && textDepth_ == depth_ && same_) {
            // The text of a `t` element of a cell, compared with the mark.
            for (p = from; p < q && same_;) {
                char meant = *p;
                const size_t length = *p == '&' ? textReference(p, q, meant) : 1;
                same_ = matched_ < mark_.size() && mark_[matched_] == meant;
                ++matched_;
                p += length;
            }
        }
        return true;
    }

    // An attribute value from `p`: where its closing quote lies, or null.
    const char* value_(const char* p) const {
        while (p < end_) {
            if (isClass(*p, kValuePlain)) {
                ++p;
            } else if (*p == '"') {
                return p;
            } else if (*p == '&') {
                const std::string_view rest(p, size_t(std::min<std::ptrdiff_t>(end_ - p, 6)));
                size_t length = 0;
                for (const std::string_view reference : {"&amp;", "&lt;", "&quot;", "&#09;", "&#10;", "&#13;"}) {
                    if (rest.starts_with(reference)) {
                        length = reference.size();
                        break;
                    }
                }
                if (length == 0) {
                    return nullptr;
                }
                p += length;
            } else if (static_cast<unsigned char>(*p) >= 0x80) {
                const int length = wide(p);
                if (length == 0) {
                    return nullptr;
                }
                p += length;
            } else {
                return nullptr;  // '<' or a control character
            }
        }
        return nullptr;
    }

    const Attribute* attribute(size_t count, std::string_view name) const {
        for (size_t i = 0; i < count; ++i) {
            if (attributes_[i].name == name) {
                return &attributes_[i];
            }
        }
        return nullptr;
    }

    // The address an element's `r` attribute gives; false when it holds a
    // reference (read by the full reading).
    bool address(size_t count, std::string_view& value, bool& has) const {
        const Attribute* r = attribute(count, "r");
        has = r != nullptr;
        value = has ? r->value : std::string_view();
        return value.find('&') == std::string_view::npos;
    }

    // The start tag [tag, p) of `name` has been read, below the `depth_`
    // elements open; an empty tag ends the element too.
    bool opened(const char* tag, const char* p, std::string_view name, size_t count, bool empty) {
        if (reading_ == WrittenReading::Children) {
            if (depth_ == childDepth_) {
                child_ = {std::string_view(tag, 0), name, {}, false, false};
                if (!address(count, child_.address, child_.hasAddress)) {
                    return false;
                }
                childStart_ = tag;
                if (empty) {
                    child_.bytes = std::string_view(tag, size_t(p - tag));
                    out_.push_back(child_);
                }
            }
            return true;
        }
        if (name == "c") {
            if (inCell_) {
                return false;  // a cell inside a cell: left to the full reading
            }
            if (empty) {
                return true;  // no `is` child: not a stand-in
            }
            const Attribute* type = attribute(count, "t");
            inlineType_ = type && type->value == "inlineStr";
            cell_ = {std::string_view(tag, 0), name, {}, false, false};
            if (!address(count, cell_.address, cell_.hasAddress)) {
                return false;
            }
            inCell_ = true;
            cellStart_ = tag;
            cellDepth_ = depth_ + 1;
            valueChild_ = false;
            inlineChild_ = false;
            textDepth_ = 0;
            matched_ = 0;
            same_ = true;
            return true;
        }
        if (!inCell_) {
            return true;
        }
        if (depth_ == cellDepth_) {
            valueChild_ = valueChild_ || name == "f" || name == "v";
            inlineChild_ = inlineChild_ || name == "is";
        }
        if (name == "t") {
            if (textDepth_ != 0) {
                return false;  // text inside text: left to the full reading
            }
            textDepth_ = empty ? 0 : depth_ + 1;
        }
        return true;
    }

    // The innermost element ends at `p`.
    void closed(const char* p) {
        if (reading_ == WrittenReading::Children) {
            if (depth_ == childDepth_ + 1) {
                child_.bytes = std::string_view(childStart_, size_t(p - childStart_));
                out_.push_back(child_);
            }
            return;
        }
        if (!inCell_) {
            return;
        }
        if (depth_ == textDepth_) {
            textDepth_ = 0;
        } else if (depth_ == cellDepth_) {
            inCell_ = false;
            if (inlineType_ && inlineChild_ && !valueChild_) {
                cell_.bytes = std::string_view(cellStart_, size_t(p - cellStart_));
                cell_.marked = same_ && matched_ == mark_.size();
                out_.push_back(cell_);
            }
        }
    }

    WrittenReading reading_;
    std::string_view mark_;
    size_t childDepth_;
    const std::vector<std::string>& prefixes_;
    std::vector<WrittenNode>& out_;
    const char* end_ = nullptr;
    size_t depth_ = 0;
    std::array<std::string_view, kWrittenDepth> names_;
    std::array<Attribute, kWrittenAttributes> attributes_;
    // The child of the windowed parent being read.
    WrittenNode child_;
    const char* childStart_ = nullptr;
    // The cell being read.
    bool inCell_ = false;
    WrittenNode cell_;
    const char* cellStart_ = nullptr;
    size_t cellDepth_ = 0;
    bool inlineType_ = false;
    bool valueChild_ = false;   // it has an `f` or `v` child
    bool inlineChild_ = false;  // it has an `is` child
    size_t textDepth_ = 0;      // of the `t` element open in it
    size_t matched_ = 0;
    bool same_ = true;
};

// The prefixes the attributes of a start tag as pugixml writes it declare
// (`<name a="v" xmlns:p="u">`); false when it is not in that form.
bool declaredPrefixes(std::string_view tag, std::vector<std::string>& prefixes) {
    size_t at = tag.find_first_of(" />");
    while (at != npos && at < tag.size() && tag[at] == ' ') {
        const size_t equals = tag.find("=\"", at);
        if (equals == npos) {
            return false;
        }
        const std::string_view name = tag.substr(at + 1, equals - at - 1);
        const size_t close = tag.find('"', equals + 2);
        if (close == npos) {
            return false;
        }
        if (name.starts_with("xmlns:")) {
            prefixes.emplace_back(name.substr(6));
        } else if (name.find("xmlns") != npos) {
            if (name != "xmlns") {
                return false;
            }
        }
        at = close + 1;
    }
    return at != npos && at < tag.size() && (tag[at] == '>' || tag[at] == '/');
}

}  // namespace

std::int64_t sheetWindowBytes() {
    return TestingOverride<std::int64_t, SheetWindowTag>::current(kSheetWindowBytes);
}

std::int64_t sheetInflateChunkBytes() {
    return TestingOverride<std::int64_t, SheetInflateChunkTag>::current(kSheetInflateChunkBytes);
}

std::optional<size_t> SheetWindow::sheetOffsetOf(std::string_view inWindow) const {
    const size_t from = size_t(inWindow.data() - text.data());
    if (inWindow.data() < text.data() || from < ownedFrom || from + inWindow.size() > ownedTo) {
        return std::nullopt;
    }
    return from < openingSize ? from : from - openingSize + sheetOffset;
}

std::optional<std::string_view> SheetWindow::inSheet(std::string_view inWindow) const {
    const std::optional<size_t> at = sheetOffsetOf(inWindow);
    if (!at) {
        return std::nullopt;
    }
    return sheet.substr(*at, inWindow.size());
}

SheetWindowFeed::SheetWindowFeed(std::int64_t windowBytes, std::int64_t maxWindowBytes, bool screened,
                                 std::function<bool(const SheetWindow&)> visit, WindowedChildren children,
                                 WrittenReading reading, std::string_view mark)
    : windowBytes_(windowBytes),
      maxWindowBytes_(maxWindowBytes),
      screened_(screened),
      visit_(std::move(visit)),
      childDepth_(children == WindowedChildren::Root ? 1 : 2),
      containerName_(children == WindowedChildren::DefinedNames ? "definedNames" : "sheetData"),
      reading_(reading),
      mark_(mark) {}

SheetWindowFeed::~SheetWindowFeed() = default;

bool SheetWindowFeed::fail() {
    phase_ = Phase::Failed;
    std::string().swap(buffer_);
    std::string().swap(text_);
    std::vector<WrittenNode>().swap(nodes_);
    return false;
}

void SheetWindowFeed::prepareWrittenReading() {
    readInOnePass_ = false;
    prefixes_.clear();
    if (reading_ == WrittenReading::Tree) {
        return;
    }
    // The windowed children see the root's declarations alone; the
    // elements the pass looks for are not the ones it begins inside.
    std::vector<std::string> declared;
    if (!declaredPrefixes(rootTag_, declared) || declared.size() > kWrittenPrefixes) {
        return;
    }
    std::vector<std::string> parents;
    if (childDepth_ == 2 && (!declaredPrefixes(containerTag_, parents) || !parents.empty())) {
        return;
    }
    for (const std::string_view name : {std::string_view(rootName_), std::string_view(sheetDataName_)}) {
        if (name == "c" || name == "t") {
            return;
        }
    }
    prefixes_ = std::move(declared);
    readInOnePass_ = true;
}

bool SheetWindowFeed::feed(std::string_view piece) {
    if (phase_ == Phase::Failed) {
        return false;
    }
    buffer_.append(piece);
    if (!started_) {
        // A byte-order mark is not the sheet's text.
        constexpr std::string_view kMark = "\xEF\xBB\xBF";
        if (screened_ && buffer_.size() < kMark.size() && std::string_view(kMark).starts_with(buffer_)) {
            return true;
        }
        if (screened_ && std::string_view(buffer_).starts_with(kMark)) {
            buffer_.erase(0, kMark.size());
            skipped_ = kMark.size();
        }
        started_ = true;
    }
    if (buffer_.size() < retryAt_) {
        // Markup cut short is read again later, but held no further than
        // the window that takes it may go.
        return buffer_.size() <= heldAtMost_ || fail();
    }
    return advance(false);
}

bool SheetWindowFeed::finish() {
    if (phase_ == Phase::Failed) {
        return false;
    }
    started_ = true;
    if (!advance(true)) {
        return false;
    }
    if (phase_ != Phase::Tail || childrenEnd_ + bufferAt_ == openingBytes_) {
        return fail();
    }
    const std::string tail = buffer_.substr(childrenEnd_);
    if (!readWindow(rowsFrom_, childrenEnd_, tail, true)) {
        return false;
    }
    std::string().swap(buffer_);
    return true;
}

bool SheetWindowFeed::advance(bool atEnd) {
    while (phase_ != Phase::Tail && scan_ < buffer_.size()) {
        const Token token = tokenAt(buffer_, scan_, atEnd);
        if (token.kind == Markup::Bad) {
            return fail();
        }
        if (token.kind == Markup::More) {
            // Read again once what is unread has doubled: markup that runs
            // across many pieces is read a bounded number of times over.
            retryAt_ = buffer_.size() + std::max<size_t>(buffer_.size() - scan_, 1);
            // The window that takes it would pass the most read as one tree.
            const size_t from = phase_ == Phase::Opening ? 0 : cut_.value_or(rowsFrom_);
            const size_t opening = phase_ == Phase::Opening ? 0 : windowOpening().size();
            if (std::int64_t(buffer_.size() - from + opening) > maxWindowBytes_) {
                return fail();
            }
            heldAtMost_ = from + size_t(maxWindowBytes_) - opening;
            return true;
        }
        if (phase_ == Phase::Opening) {
            // The opening: up to the end of the start tag of sheetData, a
            // child of the root element.
            switch (token.kind) {
            case Markup::Empty:
                if (depth_ == 0) {
                    return fail();
                }
                break;
            case Markup::Start:
                if (depth_ == 0) {
                    rootName_ = token.name;
                    rootTag_ = buffer_.substr(scan_, token.end - scan_);
                } else if (depth_ == 1 && childDepth_ == 2 && writtenLocal(token.name) == containerName_) {
                    sheetDataName_ = token.name;
                    containerTag_ = buffer_.substr(scan_, token.end - scan_);
                }
                ++depth_;
                break;
            case Markup::End:
                if (--depth_ <= 0) {
                    return fail();
                }
                break;
            default:
                break;
            }
            scan_ = token.end;
            if (std::int64_t(scan_) > maxWindowBytes_) {
                // An opening longer than a window may be, however its pieces
                // are cut.
                return fail();
            }
            if (depth_ == childDepth_ && (childDepth_ == 1 || !sheetDataName_.empty())) {
                opening_ = buffer_.substr(0, scan_);
                if (std::int64_t(opening_.size()) > maxWindowBytes_) {
                    return fail();
                }
                openingBytes_ = opening_.size();
                // The first window holds the whole opening; every later one
                // only the start tags its children sit in, the root's (its
                // namespaces) and the windowed children's parent's. So the
                // opening is held and parsed once, whatever it holds. A
                // window at least as large as those tags keeps the parsing
                // linear in the sheet however long they are.
                std::string().swap(shortOpening_);
                shortOpening_.append(rootTag_).append(containerTag_);
                prepareWrittenReading();
                std::string().swap(rootTag_);
                std::string().swap(containerTag_);
                windowBytes_ = std::max(windowBytes_, std::int64_t(shortOpening_.size()));
                // The opening is held in `opening_` alone from here on.
                buffer_.erase(0, scan_);
                bufferAt_ += scan_;
                scan_ = 0;
                retryAt_ = 0;
                rowsFrom_ = 0;
                phase_ = Phase::Rows;
            }
            continue;
        }
        // Between sheetData's children: a window ends after the child that
        // takes it past its bytes, unless that child is the last.
        if (cut_) {
            if (token.kind == Markup::End && depth_ == childDepth_) {
                cut_.reset();
            } else {
                const size_t cut = *cut_;
                cut_.reset();
                if (!readWindow(rowsFrom_, cut, closing(), false)) {
                    return false;
                }
                rowsFrom_ = cut;
                // The bytes before the window go once they are most of
                // what is held: each byte is moved a bounded number of times.
                if (cut >= buffer_.size() / 2) {
                    buffer_.erase(0, cut);
                    bufferAt_ += cut;
                    scan_ -= cut;
                    rowsFrom_ = 0;
                    retryAt_ = 0;
                }
                continue;
            }
        }
        if (token.kind == Markup::Start) {
            ++depth_;
        } else if (token.kind == Markup::End && --depth_ == childDepth_ - 1) {
            childrenEnd_ = scan_;
            phase_ = Phase::Tail;
            break;
        }
        scan_ = token.end;
        if (std::int64_t(scan_ - rowsFrom_ + windowOpening().size()) > maxWindowBytes_) {
            return fail();
        }
        if (depth_ == childDepth_ && std::int64_t(scan_ - rowsFrom_) >= windowBytes_) {
            cut_ = scan_;
        }
    }
    if (phase_ == Phase::Tail && std::int64_t(buffer_.size() - rowsFrom_ + windowOpening().size()) > maxWindowBytes_) {
        return fail();
    }
    return true;
}

const std::string& SheetWindowFeed::windowOpening() const {
    return windows_ == 0 ? opening_ : shortOpening_;
}

std::string SheetWindowFeed::closing() const {
    return childDepth_ == 1 ? "</" + rootName_ + ">" : "</" + sheetDataName_ + "></" + rootName_ + ">";
}

bool SheetWindowFeed::readWindow(size_t rowsFrom, size_t rowsTo, std::string_view tail, bool last) {
    const bool first = windows_ == 0;
    const std::string& opening = windowOpening();
    const std::string_view rows = std::string_view(buffer_).substr(rowsFrom, rowsTo - rowsFrom);
    if (std::int64_t(opening.size() + rows.size() + tail.size()) > maxWindowBytes_) {
        return fail();
    }
    const size_t openingSize = opening.size();
    ++windows_;
    if (first) {
        // The whole opening is the first window's own; no later one reads
        // it, so the window takes it over.
        text_ = std::move(opening_);
        std::string().swap(opening_);
    } else {
        text_.clear();
    }
    text_.reserve(openingSize + rows.size() + tail.size());
    text_.append(first ? std::string_view() : std::string_view(opening)).append(rows).append(tail);
    if (screened_) {
        // What the window holds of the sheet's own bytes is charged once.
        chargeXmlBytes(qint64((first ? openingSize + skipped_ : 0) + rows.size() + (last ? tail.size() : 0)));
    }
    if (!first && readInOnePass_) {
        nodes_.clear();
        const std::array<std::string_view, 2> open{rootName_, sheetDataName_};
        WrittenScan scan(reading_, mark_, childDepth_, prefixes_, nodes_);
        if (scan.run(text_, openingSize, open.data(), size_t(childDepth_))) {
            SheetWindow window;
            window.nodes = &nodes_;
            window.text = text_;
            window.sheet = sheet_;
            window.openingSize = openingSize;
            window.ownedFrom = openingSize;
            window.ownedTo = last ? text_.size() : openingSize + rows.size();
            window.sheetOffset = bufferAt_ + rowsFrom;
            return visit_(window) || fail();
        }
        nodes_.clear();
    }
    if (screened_) {
        try {
            screenXlsxText(text_);
        } catch (const XlsxPartError& error) {
            if (error.kind() == XlsxPartError::Kind::NotUtf8) {
                throw;
            }
            return fail();
        }
    }
    pugi::xml_document document;
    if (!document.load_buffer(text_.data(), text_.size(), kXlsxPartParseOptions, pugi::encoding_utf8) ||
        (first && !declaresUtf8Only(document))) {
        return fail();
    }
    // The check against pugixml's writing and the visit each read the
    // whole window, side by side; what the visit made of a window that
    // fails the check is not used (false says so).
    std::future<bool> written = std::async(std::launch::async, [&document, this, meter = WorkMeter::current()] {
        std::optional<WorkMeter::Use> use;
        if (meter) {
            use.emplace(*meter);
        }
        return writesExactly(document, text_);
    });
    SheetWindow window;
    window.document = &document;
    window.text = text_;
    window.sheet = sheet_;
    window.openingSize = openingSize;
    window.ownedFrom = first ? 0 : openingSize;
    window.ownedTo = last ? text_.size() : openingSize + rows.size();
    window.sheetOffset = bufferAt_ + rowsFrom;
    bool visited = false;
    try {
        visited = visit_(window);
    } catch (...) {
        written.wait();
        throw;
    }
    if (!written.get() || !visited) {
        return fail();
    }
    return true;
}

bool forEachSheetWindow(std::string_view sheet, std::int64_t windowBytes, std::int64_t maxWindowBytes,
                        const std::function<bool(const SheetWindow&)>& visit) {
    return forEachSheetWindow(sheet, windowBytes, maxWindowBytes, visit, WindowedChildren::SheetData, false);
}

bool forEachSheetWindow(std::string_view sheet, std::int64_t windowBytes, std::int64_t maxWindowBytes,
                        const std::function<bool(const SheetWindow&)>& visit, WindowedChildren children,
                        bool screened, WrittenReading reading, std::string_view mark) {
    SheetWindowFeed feed(windowBytes, maxWindowBytes, screened, visit, children, reading, mark);
    feed.sheet_ = sheet;
    return feed.feed(sheet) && feed.finish();
}

SheetWindowFit::SheetWindowFit(std::int64_t windowBytes, std::int64_t maxWindowBytes, std::int64_t closingBytes)
    : windowBytes_(windowBytes), maxWindowBytes_(maxWindowBytes), closingBytes_(closingBytes) {}

bool SheetWindowFit::within(std::int64_t bytes) {
    largest_ = std::max(largest_, bytes);
    return bytes <= maxWindowBytes_;
}

bool SheetWindowFit::opening(std::int64_t bytes) {
    opening_ = bytes;
    // Each window repeats the opening, and is at least as large.
    windowBytes_ = std::max(windowBytes_, bytes);
    return within(bytes);
}

bool SheetWindowFit::child(std::int64_t bytes) {
    children_ = true;
    if (cut_) {
        if (!within(opening_ + run_ + closingBytes_)) {
            return false;
        }
        run_ = 0;
        cut_ = false;
    }
    run_ += bytes;
    cut_ = run_ >= windowBytes_;
    return within(opening_ + run_);
}

bool SheetWindowFit::tail(std::int64_t bytes) {
    if (!children_) {
        largest_ = std::max(largest_, opening_ + bytes);
        return opening_ + bytes <= maxWindowBytes_;
    }
    return within(opening_ + run_ + bytes);
}

}  // namespace tressel
