#pragma once

// The one writer of parsed XML for every Office part we write: compact,
// attribute values and text escaped the same way, an element without
// children as an empty tag, CDATA, comments and processing instructions as
// parsed. Generic over where the bytes go: a sink with put(std::string_view)
// and put(char) (writeXmlPart's per-thread scratch array, the Excel
// redaction's ByteSink).

#include "office/office_namespaces.h"

#include <pugixml.hpp>

#include <array>
#include <string_view>

namespace tressel::xml_writer {

namespace detail {

// For each byte: 0 when it stands as it is, 1 when it is replaced in text
// and attribute values, 2 when only in attribute values.
inline constexpr std::array<unsigned char, 256> kEscapeClass = [] {
    std::array<unsigned char, 256> table{};
    for (const unsigned char c : {'&', '<', '>', '\r'}) {
        table[c] = 1;
    }
    for (const unsigned char c : {'"', '\n', '\t'}) {
        table[c] = 2;
    }
    return table;
}();

inline std::string_view referenceFor(char c) {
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

}  // namespace detail

// `text` with the characters that must not stand as they are replaced by
// references (in attribute values also quotes, line feeds and tabs); the
// runs between them are copied whole.
template <typename Sink>
void putEscaped(Sink& out, std::string_view text, bool attribute) {
    const unsigned char limit = attribute ? 2 : 1;
    const char* run = text.data();
    const char* const end = text.data() + text.size();
    for (const char* c = run; c != end; ++c) {
        const unsigned char kind = detail::kEscapeClass[static_cast<unsigned char>(*c)];
        if (kind != 0 && kind <= limit) {
            out.put(std::string_view(run, size_t(c - run)));
            out.put(detail::referenceFor(*c));
            run = c + 1;
        }
    }
    out.put(std::string_view(run, size_t(end - run)));
}

// The same for a text that ends at its first zero byte.
template <typename Sink>
void putEscaped(Sink& out, const char* text, bool attribute) {
    const unsigned char limit = attribute ? 2 : 1;
    const char* run = text;
    for (const char* c = text;; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        if (byte == 0) {
            out.put(std::string_view(run, size_t(c - run)));
            return;
        }
        const unsigned char kind = detail::kEscapeClass[byte];
        if (kind != 0 && kind <= limit) {
            out.put(std::string_view(run, size_t(c - run)));
            out.put(detail::referenceFor(*c));
            run = c + 1;
        }
    }
}

// Character data as a CDATA section; "]]>" cannot stand inside one and is
// split across two.
template <typename Sink>
void putCdata(Sink& out, const char* text) {
    out.put(std::string_view("<![CDATA["));
    std::string_view rest(text);
    for (size_t at = rest.find("]]>"); at != std::string_view::npos; at = rest.find("]]>")) {
        out.put(rest.substr(0, at));
        out.put(std::string_view("]]]]><![CDATA[>"));
        rest.remove_prefix(at + 3);
    }
    out.put(rest);
    out.put(std::string_view("]]>"));
}

// A node other than an element.
template <typename Sink>
void writeLeaf(Sink& out, pugi::xml_node node) {
    switch (node.type()) {
    case pugi::node_pcdata:
        putEscaped(out, node.value(), false);
        return;
    case pugi::node_cdata:
        putCdata(out, node.value());
        return;
    case pugi::node_comment:
        out.put(std::string_view("<!--"));
        out.put(std::string_view(node.value()));
        out.put(std::string_view("-->"));
        return;
    case pugi::node_pi:
        out.put(std::string_view("<?"));
        out.put(std::string_view(node.name()));
        if (*node.value()) {
            out.put(' ');
            out.put(std::string_view(node.value()));
        }
        out.put(std::string_view("?>"));
        return;
    default:
        return;
    }
}

// An element's start tag; `dropNamespaceDeclarations` leaves out its xmlns
// attributes. `empty`: written as an empty tag.
template <typename Sink>
void writeStartTag(Sink& out, pugi::xml_node element, bool dropNamespaceDeclarations, bool empty) {
    out.put('<');
    out.put(std::string_view(element.name()));
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute; attribute = attribute.next_attribute()) {
        if (dropNamespaceDeclarations && isNamespaceDeclaration(attribute)) {
            continue;
        }
        out.put(' ');
        out.put(std::string_view(attribute.name()));
        out.put(std::string_view("=\""));
        putEscaped(out, attribute.value(), true);
        out.put('"');
    }
    out.put(std::string_view(empty ? "/>" : ">"));
}

template <typename Sink>
void writeEndTag(Sink& out, pugi::xml_node element) {
    out.put(std::string_view("</"));
    out.put(std::string_view(element.name()));
    out.put('>');
}

}  // namespace tressel::xml_writer

namespace tressel {

// Writes `root` and everything below it in document order, walking the tree
// by its own links (no recursion, so no depth limit of its own).
// `replace(element, out)` is asked first for every element: when it returns
// true it has written that element (and what it holds) itself, and the
// element's subtree is passed over.
template <typename Sink, typename Replace>
void writeXmlTree(Sink& out, pugi::xml_node root, bool dropNamespaceDeclarations, Replace&& replace) {
    pugi::xml_node node = root;
    for (;;) {
        bool descend = false;
        if (node.type() == pugi::node_element) {
            if (!replace(node, out)) {
                pugi::xml_node child = node.first_child();
                xml_writer::writeStartTag(out, node, dropNamespaceDeclarations, !child);
                descend = bool(child);
            }
        } else {
            xml_writer::writeLeaf(out, node);
        }
        if (descend) {
            node = node.first_child();
            continue;
        }
        for (;;) {
            if (node == root) {
                return;
            }
            if (pugi::xml_node next = node.next_sibling()) {
                node = next;
                break;
            }
            node = node.parent();
            xml_writer::writeEndTag(out, node);
        }
    }
}

template <typename Sink>
void writeXmlTree(Sink& out, pugi::xml_node root, bool dropNamespaceDeclarations = false) {
    writeXmlTree(out, root, dropNamespaceDeclarations, [](pugi::xml_node, Sink&) { return false; });
}

}  // namespace tressel
