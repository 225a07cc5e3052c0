#include "excel/xlsx_xml_writer.h"

#include "foundation/large_buffer.h"
#include "word/word_namespaces.h"

#include <algorithm>
#include <array>

namespace tressel {

namespace {

// For each byte: 0 when it stands as it is, 1 when it is replaced in text
// and attribute values, 2 when only in attribute values.
constexpr std::array<unsigned char, 256> kEscapeClass = [] {
    std::array<unsigned char, 256> table{};
    for (const unsigned char c : {'&', '<', '>', '\r'}) {
        table[c] = 1;
    }
    for (const unsigned char c : {'"', '\n', '\t'}) {
        table[c] = 2;
    }
    return table;
}();

std::string_view referenceFor(char c) {
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\r': return "&#13;";
    case '"': return "&quot;";
    case '\n': return "&#10;";
    case '\t': return "&#9;";
    default: return {};
    }
}

}  // namespace

ByteSink::ByteSink(qsizetype expected) {
    if (expected > 0) {
        bytes_ = uninitializedLargeBuffer(expected);
        begin_ = bytes_.data();
        at_ = begin_;
        end_ = begin_ + bytes_.size();
    }
}

void ByteSink::grow(qsizetype needed) {
    const qsizetype used = size();
    const qsizetype capacity = std::max({qsizetype(4096), used + needed, qsizetype(end_ - begin_) * 2});
    QByteArray larger = uninitializedLargeBuffer(capacity);
    if (used > 0) {
        std::memcpy(larger.data(), begin_, size_t(used));
    }
    bytes_ = std::move(larger);
    begin_ = bytes_.data();
    at_ = begin_ + used;
    end_ = begin_ + bytes_.size();
}

void ByteSink::putEscaped(const char* text, bool attribute) {
    const unsigned char limit = attribute ? 2 : 1;
    const char* run = text;
    for (const char* c = text;; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        if (byte == 0) {
            put(std::string_view(run, size_t(c - run)));
            return;
        }
        const unsigned char kind = kEscapeClass[byte];
        if (kind != 0 && kind <= limit) {
            put(std::string_view(run, size_t(c - run)));
            put(referenceFor(*c));
            run = c + 1;
        }
    }
}

void ByteSink::putEscaped(std::string_view text, bool attribute) {
    const unsigned char limit = attribute ? 2 : 1;
    const char* run = text.data();
    const char* const end = text.data() + text.size();
    for (const char* c = run; c != end; ++c) {
        const unsigned char kind = kEscapeClass[static_cast<unsigned char>(*c)];
        if (kind != 0 && kind <= limit) {
            put(std::string_view(run, size_t(c - run)));
            put(referenceFor(*c));
            run = c + 1;
        }
    }
    put(std::string_view(run, size_t(end - run)));
}

void ByteSink::putCdata(const char* text) {
    put("<![CDATA[");
    std::string_view rest(text);
    for (size_t at = rest.find("]]>"); at != std::string_view::npos; at = rest.find("]]>")) {
        put(rest.substr(0, at));
        put("]]]]><![CDATA[>");
        rest.remove_prefix(at + 3);
    }
    put(rest);
    put("]]>");
}

QByteArray ByteSink::take() {
    QByteArray bytes = std::move(bytes_);
    bytes.resize(size());
    begin_ = at_ = end_ = nullptr;
    return bytes;
}

namespace xml_writer {

void writeLeaf(ByteSink& out, pugi::xml_node node) {
    switch (node.type()) {
    case pugi::node_pcdata:
        out.putEscaped(node.value(), false);
        return;
    case pugi::node_cdata:
        out.putCdata(node.value());
        return;
    case pugi::node_comment:
        out.put("<!--");
        out.put(node.value());
        out.put("-->");
        return;
    case pugi::node_pi:
        out.put("<?");
        out.put(node.name());
        if (*node.value()) {
            out.put(' ');
            out.put(node.value());
        }
        out.put("?>");
        return;
    default:
        return;
    }
}

void writeStartTag(ByteSink& out, pugi::xml_node element, bool dropNamespaceDeclarations, bool empty) {
    out.put('<');
    out.put(element.name());
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute; attribute = attribute.next_attribute()) {
        if (dropNamespaceDeclarations && isNamespaceDeclaration(attribute)) {
            continue;
        }
        out.put(' ');
        out.put(attribute.name());
        out.put("=\"");
        out.putEscaped(attribute.value(), true);
        out.put('"');
    }
    out.put(empty ? "/>" : ">");
}

}  // namespace xml_writer

}  // namespace tressel
