#pragma once

// Writing parsed XML straight into one byte array, in exactly the form of
// writeXmlPart (word/word_xml_part.h): compact, attribute values and text
// escaped the same way, an element without children as an empty tag. The
// redaction writes its large parts with it: a worksheet is written from its
// parsed tree with the redacted cells' placeholders put in on the way,
// rather than edited in place and written again.

#include <QByteArray>

#include <pugixml.hpp>

#include <cstring>
#include <string_view>

namespace tressel {

// A byte array written front to back. The first array is asked for at the
// expected size (faulted in at once when large); a part that outgrows it is
// moved once into a larger one.
class ByteSink {
public:
    explicit ByteSink(qsizetype expected = 0);
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;

    void put(std::string_view piece) {
        if (qsizetype(piece.size()) > end_ - at_) {
            grow(qsizetype(piece.size()));
        }
        if (!piece.empty()) {
            std::memcpy(at_, piece.data(), piece.size());
            at_ += piece.size();
        }
    }
    void put(const char* text) { put(std::string_view(text)); }
    void put(char c) {
        if (at_ == end_) {
            grow(1);
        }
        *at_++ = c;
    }
    // `text` with the characters that must not stand as they are replaced by
    // references (in attribute values also quotes, line feeds and tabs).
    void putEscaped(const char* text, bool attribute);
    void putEscaped(std::string_view text, bool attribute);
    // Character data as a CDATA section; "]]>" is split across two.
    void putCdata(const char* text);

    qsizetype size() const { return qsizetype(at_ - begin_); }
    // The bytes written; the sink is empty afterwards.
    QByteArray take();

private:
    void grow(qsizetype needed);

    QByteArray bytes_;
    char* begin_ = nullptr;
    char* at_ = nullptr;
    char* end_ = nullptr;
};

namespace xml_writer {

// A node other than an element, as writeXmlPart writes it.
void writeLeaf(ByteSink& out, pugi::xml_node node);

// An element's start tag; `dropNamespaceDeclarations` leaves out its xmlns
// attributes. `empty`: written as an empty tag.
void writeStartTag(ByteSink& out, pugi::xml_node element, bool dropNamespaceDeclarations, bool empty);

inline void writeEndTag(ByteSink& out, pugi::xml_node element) {
    out.put("</");
    out.put(element.name());
    out.put('>');
}

}  // namespace xml_writer

// Writes `root` and everything below it in document order, walking the tree
// by its own links (no recursion). `replace(element, out)` is asked first for
// every element: when it returns true it has written that element (and what
// it holds) itself, and the element's subtree is passed over.
template <typename Replace>
void writeXmlTree(ByteSink& out, pugi::xml_node root, bool dropNamespaceDeclarations, Replace&& replace) {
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

inline void writeXmlTree(ByteSink& out, pugi::xml_node root, bool dropNamespaceDeclarations = false) {
    writeXmlTree(out, root, dropNamespaceDeclarations, [](pugi::xml_node, ByteSink&) { return false; });
}

}  // namespace tressel
