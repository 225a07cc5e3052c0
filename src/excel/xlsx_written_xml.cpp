#include "excel/xlsx_written_xml.h"

#include "foundation/large_buffer.h"

#include <cstring>

namespace tressel {

namespace {

constexpr unsigned kWriteFlags = pugi::format_raw | pugi::format_no_declaration;

// Compares what pugixml writes with the expected bytes as it goes, keeping
// nothing.
struct ComparingWriter : pugi::xml_writer {
    ComparingWriter(const char* expected, size_t size) : at(expected), left(size) {}
    void write(const void* data, size_t size) override {
        if (!same) {
            return;
        }
        if (size > left || std::memcmp(at, data, size) != 0) {
            same = false;
            return;
        }
        at += size;
        left -= size;
    }
    const char* at;
    size_t left;
    bool same = true;
};

struct StringWriter : pugi::xml_writer {
    explicit StringWriter(std::string& target) : out(target) {}
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
    std::string& out;
};

// Where the element starting at `start` ends (one past its last byte), in
// text as pugixml writes it: attribute values in double quotes hold no
// double quote, text holds no '<', and comments, processing instructions
// and character data run to their fixed ends. npos when the text does not
// follow that form.
size_t writtenElementEnd(std::string_view text, size_t start) {
    constexpr size_t none = std::string_view::npos;
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* at = begin + start;
    size_t depth = 0;
    while (at < end) {
        if (*at != '<') {
            at = static_cast<const char*>(std::memchr(at, '<', size_t(end - at)));
            if (!at) {
                return none;
            }
        }
        if (end - at < 2) {
            return none;
        }
        if (at[1] == '/') {
            const auto* close = static_cast<const char*>(std::memchr(at, '>', size_t(end - at)));
            if (!close || depth == 0) {
                return none;
            }
            at = close + 1;
            if (--depth == 0) {
                return size_t(at - begin);
            }
            continue;
        }
        if (at[1] == '!' || at[1] == '?') {
            const std::string_view rest(at, size_t(end - at));
            std::string_view close;
            if (rest.starts_with("<!--")) {
                close = "-->";
            } else if (rest.starts_with("<![CDATA[")) {
                close = "]]>";
            } else if (rest.starts_with("<?")) {
                close = "?>";
            }
            const size_t found = close.empty() ? none : rest.find(close, 2);
            if (found == none || depth == 0) {
                return none;
            }
            at += found + close.size();
            continue;
        }
        // A start tag: up to the '>' outside its quoted values.
        const char* tag = at + 1;
        while (tag < end && *tag != '>') {
            if (*tag == '"') {
                tag = static_cast<const char*>(std::memchr(tag + 1, '"', size_t(end - tag - 1)));
                if (!tag) {
                    return none;
                }
            }
            ++tag;
        }
        if (tag == end) {
            return none;
        }
        at = tag + 1;
        if (tag[-1] != '/') {
            ++depth;
        } else if (depth == 0) {
            return size_t(at - begin);
        }
    }
    return none;
}

}  // namespace

std::optional<std::string_view> writtenAsParsed(const pugi::xml_document& document, const QByteArray& source) {
    const qsizetype skip = source.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    const std::string_view text(source.constData() + skip, size_t(source.size() - skip));
    if (!writesExactly(document, text)) {
        return std::nullopt;
    }
    return text;
}

bool writesExactly(const pugi::xml_document& document, std::string_view text) {
    ComparingWriter writer(text.data(), text.size());
    document.save(writer, "", kWriteFlags, pugi::encoding_utf8);
    return writer.same && writer.left == 0;
}

std::string_view writtenElement(pugi::xml_node element, std::string_view text) {
    if (element.type() != pugi::node_element) {
        return {};
    }
    // The parser leaves names where they stand in its copy of the text, so
    // the name's offset there is its offset in `text`; the '<' precedes it.
    const std::ptrdiff_t nameAt = element.offset_debug();
    const std::string_view name = element.name();
    if (nameAt < 1 || size_t(nameAt) + name.size() > text.size() || text[size_t(nameAt) - 1] != '<' ||
        text.substr(size_t(nameAt), name.size()) != name) {
        return {};
    }
    const size_t start = size_t(nameAt) - 1;
    const size_t end = writtenElementEnd(text, start);
    if (end == std::string_view::npos) {
        return {};
    }
    return text.substr(start, end - start);
}

void appendWritten(std::string& out, pugi::xml_node node) {
    StringWriter writer(out);
    node.print(writer, "", kWriteFlags, pugi::encoding_utf8);
}

QByteArray writeDocument(const pugi::xml_document& document, qsizetype sizeHint) {
    std::string out;
    out.reserve(size_t(sizeHint));
    StringWriter writer(out);
    document.save(writer, "", kWriteFlags, pugi::encoding_utf8);
    QByteArray bytes = uninitializedLargeBuffer(qsizetype(out.size()));
    std::memcpy(bytes.data(), out.data(), out.size());
    return bytes;
}

}  // namespace tressel
