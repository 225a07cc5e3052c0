#pragma once

// Reading and writing one XML part of an Office package, and the display
// names, element paths and blank test that every offender line uses. The
// strict reader and the writer (readXmlPart, writeXmlPart) are the core that
// every Office engine shares: they refuse with a neutral XmlPartRefusal that
// each engine words as its own refusal (the Word engine's wrappers are in
// word/word_xml_part.h).

#include "foundation/testing_override.h"
#include "office/xml_walk.h"
#include "sealing/format_error.h"

#include <QByteArray>
#include <QString>

#include <pugixml.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tressel {

// A part's bytes are not text in the encoding they claim: UTF-16 with an odd
// byte count, or malformed UTF-8.
class XmlPartFormatError : public FormatError {
public:
    using FormatError::FormatError;
};

// A part that the strict reader or the writer refuses; `detail()` names the
// part and the fault (the parser's message), for an engine's own refusal.
class XmlPartRefusal : public FormatError {
public:
    explicit XmlPartRefusal(const QString& detail) : FormatError(detail.toStdString()), detail_(detail) {}
    const QString& detail() const { return detail_; }

private:
    QString detail_;
};

struct DecodedXmlPart {
    QString label;  // "UTF-8", "UTF-16LE" or "UTF-16BE"
    QString text;   // without a byte-order mark
};

// UTF-16 when the bytes begin with a byte-order mark, otherwise strict UTF-8
// (one leading U+FEFF dropped). Throws XmlPartFormatError.
DecodedXmlPart decodeXmlPart(const QByteArray& bytes);

// The text of decodeXmlPart; its failures pass through.
QString decodeXmlPartBytes(const QByteArray& bytes);

// Whether a declared encoding (nothing when none is declared) agrees with the
// detected label.
bool xmlEncodingDeclarationAgrees(const std::optional<QString>& declared, const QString& label);

using XmlDocument = std::unique_ptr<pugi::xml_document>;

// Elements nested deeper than this are refused when a part is read.
inline constexpr int kMaxXmlDepth = 512;

// A part with more `<` than this is refused before it is parsed, which bounds
// the parsed tree's memory (a page of a long document holds a few thousand).
inline constexpr qsizetype kMaxXmlTags = 4'000'000;

// Decodes, checks and parses one XML part; `partName` serves only in refusal
// texts. The input must be namespace-well-formed XML: duplicate attributes,
// undeclared prefixes, a second root, characters XML does not allow, entity
// references other than the predefined ones, a document type declaration and
// nesting deeper than kMaxXmlDepth are refused with an XmlPartRefusal.
XmlDocument readXmlPart(const QByteArray& bytes, const QString& partName);

// From how many bytes on a part is parsed while a helper thread runs its
// quick check (1 MiB); tests move it to read small parts both ways.
struct XmlParseBesideCheckTag;
using XmlParseBesideCheckFromForTesting = TestingOverride<std::size_t, XmlParseBesideCheckTag>::Scope;

// The fixed declaration followed directly by the document's root element in
// compact form, UTF-8 without a byte-order mark, calling `onElement` for every
// element as it is written (in document order). Nodes outside the root are not
// written; a document without a root element is refused with an XmlPartRefusal.
QByteArray writeXmlPart(const pugi::xml_document& document,
                        const std::function<void(pugi::xml_node)>& onElement = {});

// What writeXmlPart writes, byte for byte, written by up to `pieces` threads:
// the children of the root's largest child element (a Word body, a sheet's
// rows) are cut into that many runs of siblings, the first written on the
// caller's thread with the rest of the part, each other on a helper thread.
// `visitorFor(piece, first)` is asked once for each piece, on the thread that
// writes it, with the first node it writes (piece 0: the root, the frame
// around the others and the first run); the visitor it gives is called for
// every element of that piece in document order. Work the visitors charge on
// helper threads is counted there and charged to the caller's meter once they
// are done. A part too small to share is written whole, all as piece 0.
//
// With `unused`, the namespace declarations nothing uses are left out as the
// part is written (see UnusedDeclarationsLeftOut); the tree is not changed.
using XmlPieceVisitor = std::function<void(pugi::xml_node)>;
struct UnusedDeclarationsLeftOut;
QByteArray writeXmlPartInPieces(const pugi::xml_document& document, int pieces,
                                const std::function<XmlPieceVisitor(int piece, pugi::xml_node first)>& visitorFor,
                                const UnusedDeclarationsLeftOut* unused = nullptr);

// Namespace declarations a writer leaves out: each one that nothing in its
// scope uses (no element or attribute name written with its prefix, no
// markup-compatibility attribute of the elements naming it), except inside
// the subtrees whose roots `keptUnder` holds for, which keep every
// declaration (what they use still counts for the declarations above them).
// Each piece learns what its elements use as it writes them; a start tag
// whose declarations wait on its subtree is written once that is done.
struct UnusedDeclarationsLeftOut {
    std::function<bool(pugi::xml_node)> keptUnder;
    // When not empty, `keptUnder` is asked only of elements with one of
    // these local names (no other can root such a subtree).
    std::vector<std::string> keptUnderLocalNames;
};

// The size of what writeXmlPart would write, measured without writing it;
// refused as writeXmlPart refuses.
qint64 writtenXmlPartSize(const pugi::xml_document& document);

// The declaration every written part begins with.
inline const QByteArray kXmlPartDeclaration =
    QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>");

// Calls `visit` for `root` (when it is an element) and every element below
// it, in document order, without recursion on the depth of the tree.
template <typename Visit>
void forEachXmlElement(pugi::xml_node root, Visit&& visit) {
    if (root.type() == pugi::node_element) {
        visit(root);
    }
    struct Walker : pugi::xml_tree_walker {
        explicit Walker(Visit& v) : visit_(v) {}
        bool for_each(pugi::xml_node& node) override {
            if (node.type() == pugi::node_element) {
                visit_(node);
            }
            return true;
        }
        Visit& visit_;
    } walker(visit);
    root.traverse(walker);
}

// Whether nothing is left of `text` once white space (including no-break and
// other Unicode spaces and U+FEFF) is removed from both ends.
bool isBlankText(const QString& text);

// The display name of an element: "w:p" for a known namespace whatever prefix
// the document writes, the name as written when it has no namespace, else
// "p (namespace <uri>)".
QString displayName(pugi::xml_node element);

// The display name of an attribute of `element`, by the same rule.
QString displayAttributeName(pugi::xml_node element, pugi::xml_attribute attribute);

// The element path from the root: w:document/w:body/w:p[3]/w:r[2] (the n-th
// sibling of one display name gets "[n]" when n > 1).
QString pathOf(pugi::xml_node element);

}  // namespace tressel
