/*
 * Checks how XML parts are decoded, refused and written, along with the helpers for counting
 * bytes, showing names and paths, and naming parts. The bytes of a part are decoded to text,
 * checked and parsed into a tree, then written back; the tests follow that path and compare either
 * the refusal text or the bytes written. Two later tests hold a shared way of working, writing in
 * pieces and checking beside the parse, to the plain way. These run under a WorkMeter, so that the
 * steps charged must agree as well as the results.
 */
#include "office/byte_count.h"
#include "office/xml_part.h"
#include "word/word_xml_part.h"
#include "word/docx_duzi_exception.h"
#include "word/word_part_names.h"

#include "foundation/work_meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

using namespace tressel;

namespace {

// Writes the byte order mark and then each UTF-16 unit in the chosen byte order. It works on
// units, not characters, so a lone surrogate passes through unchanged, which the tests of refusals
// rely on.
QByteArray utf16(const QString& text, bool littleEndian) {
    QByteArray bytes = littleEndian ? QByteArray("\xFF\xFE", 2) : QByteArray("\xFE\xFF", 2);
    for (QChar c : text) {
        const char low = char(c.unicode() & 0xFF);
        const char high = char(c.unicode() >> 8);
        bytes.append(littleEndian ? low : high).append(littleEndian ? high : low);
    }
    return bytes;
}

// The one detail line of the refusal parseXmlPart gives, or "" when it parses.
QString refusalOf(const QByteArray& bytes) {
    try {
        parseXmlPart(bytes, QStringLiteral("word/x.xml"));
        return QString();
    } catch (const DocxDuziException& error) {
        EXPECT_EQ(error.code(), "docx_unsupported_feature");
        EXPECT_EQ(error.message(), "Not a valid .docx document");
        EXPECT_EQ(error.details().size(), 1);
        // value gives an empty string when the list has no entry, so a failed count above is
        // reported without an access out of range.
        return error.details().value(0);
    }
}

}  // namespace

TEST(XmlPart, DecodesByteOrderMarksAndStrictUtf8) {
    // The second character lies beyond U+FFFF and takes a surrogate pair, so the order of units
    // matters as well as the order of bytes.
    const QString text = QStringLiteral("<a>\u00e9\U0001F600</a>");
    EXPECT_EQ(decodeXmlPart(utf16(text, true)).label, "UTF-16LE");
    EXPECT_EQ(decodeXmlPart(utf16(text, true)).text, text);
    EXPECT_EQ(decodeXmlPart(utf16(text, false)).label, "UTF-16BE");
    EXPECT_EQ(decodeXmlPart(utf16(text, false)).text, text);
    // Decoding removes one mark; a second one stays in the text as U+FEFF.
    EXPECT_EQ(decodeXmlPart("\xEF\xBB\xBF\xEF\xBB\xBF<a/>").text, QStringLiteral("\uFEFF<a/>"));
    // The extra byte leaves half a unit at the end, which is an error and is not dropped silently.
    EXPECT_THROW(decodeXmlPart(utf16(text, true).append('x')), XmlPartFormatError);
    // In order: a slash written too long in two bytes and in three, a surrogate, a value above
    // U+10FFFF, a byte UTF-8 does not use, and a sequence cut off after good text. A lenient
    // decoder would let some of these through.
    for (const char* bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "ab\xE2\x82"}) {
        EXPECT_THROW(decodeXmlPartBytes(QByteArray(bad)), XmlPartFormatError) << bad;
    }
}

TEST(XmlPart, EncodingDeclarationMustAgreeWithTheBytes) {
    const QString declared16 = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>");
    // UTF-16 without a byte order agrees with either mark; the next case names the order and
    // contradicts the mark.
    EXPECT_EQ(refusalOf(utf16(declared16, true)), "");
    EXPECT_EQ(refusalOf(utf16(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16BE\"?><a/>"), true)),
              "word/x.xml declares encoding=\"UTF-16BE\" but its bytes are UTF-16LE, which readers would "
              "decode differently");
    // The encoding name is compared without regard to case.
    EXPECT_EQ(refusalOf("<?xml version='1.0' encoding='utf-8'?><a/>"), "");
    EXPECT_EQ(refusalOf("<?xml version='1.0'?><a/>"), "");
    // The bytes are fine as UTF-8, but the name lacks its hyphen and is not accepted as a synonym.
    EXPECT_TRUE(refusalOf("<?xml version='1.0' encoding='UTF8'?><a/>").contains("declares encoding=\"UTF8\""));
    // All the bytes are ASCII and would read the same in both encodings; the declaration alone is
    // enough for a refusal.
    EXPECT_TRUE(refusalOf("<?xml version='1.0' encoding='ISO-8859-1'?><a/>").contains("bytes are UTF-8"));
    EXPECT_EQ(refusalOf(utf16(declared16, true).append('x')), "word/x.xml is not valid UTF-8 or UTF-16 text");
    // C3 opens a two-byte sequence and "<" cannot continue it.
    EXPECT_EQ(refusalOf("<a>\xC3</a>"), "word/x.xml is not valid UTF-8 or UTF-16 text");

    const XmlDocument bom = parseXmlPart("\xEF\xBB\xBF<a>x</a>", "p");
    EXPECT_STREQ(bom->document_element().child_value(), "x");
    // A second mark is passed over as well, a third is text before the root.
    const XmlDocument twice = parseXmlPart("\xEF\xBB\xBF\xEF\xBB\xBF<a>x</a>", "p");
    EXPECT_STREQ(twice->document_element().child_value(), "x");
    EXPECT_NE(refusalOf("\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF<a/>"), "");
}

TEST(XmlPart, RefusesWhatAConformingParserRefuses) {
    const QString prefix = QStringLiteral("word/x.xml is not well-formed XML: ");
    // pugixml alone accepts several of these, such as repeated attributes and unbound prefixes, so
    // the refusals cannot be left to it. In the second case p:x and q:x are written differently
    // but both mean x in namespace u. An entity is refused even when the DOCTYPE declares it, and
    // the last case fails because a declaration may stand just at the very start.
    for (const char* bad : {
             "<a x='1' x='2'/>",
             "<a xmlns:p='u' xmlns:q='u' p:x='1' q:x='2'/>",
             "<p:a/>",
             "<a q:x='1'/>",
             "<a/><b/>",
             "<a/>text",
             "",
             "<a>&foo;</a>",
             "<a>&#1;</a>",
             "<a>\x01</a>",
             "<a><b></a>",
             "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
             " <?xml version='1.0'?><a/>",
         }) {
        EXPECT_TRUE(refusalOf(QByteArray(bad)).startsWith(prefix)) << bad << " -> "
                                                                  << refusalOf(QByteArray(bad)).toStdString();
    }
    // An unpaired surrogate survives decoding but is not an XML character.
    EXPECT_TRUE(refusalOf(utf16(QStringLiteral("<a>") + QChar(0xD800) + QStringLiteral("</a>"), true))
                    .startsWith(prefix));

    QByteArray deep;
    // Counting up to and including the limit gives kMaxXmlDepth + 1 levels, one more than is
    // allowed.
    for (int i = 0; i <= kMaxXmlDepth; ++i) {
        deep.append("<a>");
    }
    for (int i = 0; i <= kMaxXmlDepth; ++i) {
        deep.append("</a>");
    }
    EXPECT_TRUE(refusalOf(deep).contains("nest"));
}

TEST(XmlPart, KeepsEveryNodeAndWritesTheCompactRootBehindTheFixedDeclaration) {
    const QByteArray source =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- outside -->\n"
        "<w:document xmlns:w=\"urn:w\" b=\"q&quot;&amp;&lt;&#10;&#9;&#13;\" a=\"2\">\n"
        "  <w:t xml:space=\"preserve\"> a &amp; b &lt;c&gt; &#13;</w:t><![CDATA[x<y]]><!--c--><?pi data?><e/>\n"
        "</w:document>";
    const XmlDocument document = parseXmlPart(source, "p");
    const QByteArray written = serializeXmlPart(*document);
    // The source's own declaration is replaced by the fixed one, with standalone added, and the
    // comment before the root is left out.
    EXPECT_TRUE(written.startsWith(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document xmlns:w=\"urn:w\" b=\""));
    EXPECT_FALSE(written.contains("outside"));
    EXPECT_TRUE(written.contains("<![CDATA[x<y]]><!--c--><?pi data?><e/>\n</w:document>"));

    // Reading the written part back gives the same tree, whitespace and
    // escaped characters included.
    const XmlDocument again = parseXmlPart(written, "p");
    // Writing what was just read gives the same bytes again, so a part does not drift when it is
    // saved repeatedly.
    EXPECT_EQ(serializeXmlPart(*again), written);
    const pugi::xml_node root = again->document_element();
    // The line break, tab and carriage return survive because they are written as character
    // references; as plain characters in an attribute, a parser would turn them into spaces.
    EXPECT_STREQ(root.attribute("b").value(), "q\"&<\n\t\r");
    // Attributes keep the order of the source: b stays ahead of a and is not sorted after it.
    EXPECT_STREQ(root.first_attribute().next_attribute().name(), "b");
    // The carriage return in text needs a reference too, or the next parser would read it as a
    // line feed.
    EXPECT_STREQ(root.child("w:t").child_value(), " a & b <c> \r");
    // Text that is nothing but white space is kept as a node of its own.
    EXPECT_STREQ(root.first_child().value(), "\n  ");

    // A CDATA section holding "]]>" is written as two sections.
    pugi::xml_document cdata;
    cdata.append_child("a").append_child(pugi::node_cdata).set_value("x]]>y]]>");
    // Each "]]>" is cut between the brackets and the ">". With two of them the text falls into
    // three sections: "x]]", ">y]]" and ">".
    EXPECT_TRUE(serializeXmlPart(cdata).endsWith("<a><![CDATA[x]]]]><![CDATA[>y]]]]><![CDATA[>]]></a>"));

    pugi::xml_document empty;
    // A comment at the top level is a node but not a root element.
    empty.append_child(pugi::node_comment).set_value("only");
    try {
        serializeXmlPart(empty);
        FAIL();
    } catch (const DocxDuziException& error) {
        EXPECT_EQ(error.details(), QStringList({"an XML part was left with no root element and cannot be written"}));
    }
}

// The writer walks the tree without recursing: a tree far deeper than any
// call stack could follow is written whole, closing tags in order.
TEST(XmlPart, WritesATreeOfAnyDepth) {
    constexpr int depth = 1000000;
    pugi::xml_document document;
    pugi::xml_node node = document.append_child("r");
    for (int i = 1; i < depth; ++i) {
        node = node.append_child("e");
    }
    node.append_child(pugi::node_pcdata).set_value("a<b");
    // The s element goes beside the innermost e, so the writer must close that e, write a sibling
    // and then climb back through the remaining levels.
    node.parent().append_child("s").append_attribute("v").set_value("\"");
    const QByteArray written = serializeXmlPart(document);
    // The root and depth - 1 nested e elements make up the depth. The innermost is spelled out
    // with its text, which leaves depth - 2 to repeat on each side.
    const QByteArray expected = kXmlPartDeclaration + "<r>" + QByteArray("<e>").repeated(depth - 2) + "<e>a&lt;b</e>" +
                                "<s v=\"&quot;\"/>" + QByteArray("</e>").repeated(depth - 2) + "</r>";
    EXPECT_EQ(written.size(), expected.size());
    // Compared as a truth value, so that a failure does not print megabytes of markup.
    EXPECT_TRUE(written == expected);
}

TEST(XmlPart, ParseXmlBytesKeepsRefusalsAndNamesOtherFailures) {
    try {
        parseXmlBytes("<a", "word/y.xml");
        FAIL();
    } catch (const DocxDuziException& error) {
        // The name passed in opens the message, so the user can see which part is broken.
        EXPECT_TRUE(error.details().value(0).startsWith("word/y.xml is not well-formed XML: "));
    }
}

TEST(XmlPart, CountsAByteAtEveryOffsetAndBesideEveryOtherByte) {
    // Every length up to three words, the byte at each offset, beside the
    // bytes that differ from it in one bit (and the high ones a word-wise
    // count could carry into its neighbour).
    for (const char byte : {'<', '\0', '\x80', '\xFF'}) {
        for (const char other : {char(byte ^ 1), char(byte ^ 0x80), '\x7F', '\xFF', '\0'}) {
            // With both bytes the same there is nothing to tell apart, and the expected counts
            // would not hold.
            if (other == byte) {
                continue;
            }
            // 24 bytes are three words of eight. For size 0 the inner loop does not run, and the
            // check after it covers the empty input.
            for (int size = 0; size <= 24; ++size) {
                for (int at = 0; at < size; ++at) {
                    QByteArray bytes(size, other);
                    bytes[at] = byte;
                    EXPECT_EQ(countOfByte(bytes, byte), 1) << int(byte) << " " << int(other) << " " << size;
                    // The reverse case, with one miss among hits: a count of size - 1 shows that
                    // neighbouring hits do not disturb each other.
                    bytes.fill(byte);
                    bytes[at] = other;
                    EXPECT_EQ(countOfByte(bytes, byte), size - 1) << int(byte) << " " << int(other) << " " << size;
                }
                EXPECT_EQ(countOfByte(QByteArray(size, other), byte), 0);
            }
        }
    }
}

TEST(XmlPart, DisplayNamesAndElementPaths) {
    const XmlDocument document = parseXmlPart(
        "<x:document xmlns:x='http://schemas.openxmlformats.org/wordprocessingml/2006/main' xmlns:o='urn:o'>"
        "<x:body><x:p/><o:p/><x:p/><x:p><x:r/><x:r/></x:p><o:q o:a='1' b='2'/><plain/></x:body></x:document>",
        "p");
    const pugi::xml_node body = document->document_element().child("x:body");
    const pugi::xml_node third = body.child("x:p").next_sibling("x:p").next_sibling("x:p");
    // The first of several siblings with one name gets no number. The prefix shown is w although
    // the document writes x, because it comes from the namespace.
    EXPECT_EQ(pathOf(body.child("x:p")), "w:document/w:body/w:p");
    // The number counts siblings of the same resolved name: o:p stands between the paragraphs and
    // is passed over, which makes this the third w:p and not the fourth.
    EXPECT_EQ(pathOf(third.last_child()), "w:document/w:body/w:p[3]/w:r[2]");
    // A namespace without a known prefix is spelled out, since the prefix written in the document
    // would say nothing by itself.
    EXPECT_EQ(displayName(body.child("o:q")), "q (namespace urn:o)");
    EXPECT_EQ(displayName(body.child("plain")), "plain");
    EXPECT_EQ(displayAttributeName(body.child("o:q"), body.child("o:q").attribute("o:a")), "a (namespace urn:o)");
    EXPECT_EQ(displayAttributeName(body.child("o:q"), body.child("o:q").attribute("b")), "b");

    // A namespace that looks like a placeholder stays as it stands.
    const XmlDocument percent = parseXmlPart("<r xmlns='urn:%1'><e/><e/></r>", "p");
    EXPECT_EQ(pathOf(percent->document_element().last_child()),
              "r (namespace urn:%1)/e (namespace urn:%1)[2]");
}

TEST(XmlPart, BlankText) {
    EXPECT_TRUE(isBlankText(QStringLiteral("\u00a0\t")));
    EXPECT_TRUE(isBlankText(QStringLiteral("")));
    // Next line, line separator, ideographic space, byte order mark and hair space all count as
    // blank.
    EXPECT_TRUE(isBlankText(QStringLiteral("\u0085\u2028\u3000\ufeff\u200a")));
    // The zero-width space does not count as blank, so text holding one is content even though
    // nothing shows.
    EXPECT_FALSE(isBlankText(QStringLiteral(" \u200b ")));
    EXPECT_FALSE(isBlankText(QStringLiteral(" x ")));
}

TEST(PartNames, ResolvesTargetsAndNamesRelationshipsParts) {
    // The first ".." uses up "word" and the second would climb above the root of the package, so
    // there is no target.
    EXPECT_EQ(resolveOpcTarget("word/", "../../x.xml"), std::nullopt);
    // A leading slash starts from the root of the package, and the base folder plays no part.
    EXPECT_EQ(resolveOpcTarget("word/", "/word/document.xml"), QString("word/document.xml"));
    EXPECT_EQ(resolveOpcTarget("", "/word/document.xml"), QString("word/document.xml"));
    // Single dots and empty segments are dropped.
    EXPECT_EQ(resolveOpcTarget("", "word/./a//b.xml"), QString("word/a/b.xml"));
    // Percent escapes and letter case are kept as written, so a caller looking up the part must
    // allow for both.
    EXPECT_EQ(resolveOpcTarget("word/", "../customXml/Item%201.XML"), QString("customXml/Item%201.XML"));
    EXPECT_EQ(resolveOpcTarget("word/", "./"), QString("word"));
    // Climbing exactly to the root leaves no name, and that is no part either.
    EXPECT_EQ(resolveOpcTarget("word/", ".."), std::nullopt);

    EXPECT_EQ(relsPathFor("word/theme/theme1.xml"), QString("word/theme/_rels/theme1.xml.rels"));
    EXPECT_EQ(relsPathFor("word/settings.xml"), QString("word/_rels/settings.xml.rels"));
    EXPECT_EQ(relsPathFor("[Content_Types].xml"), QString("_rels/[Content_Types].xml.rels"));
    // A relationships part has no relationships part of its own, so the answer is none and not a
    // nested path.
    EXPECT_EQ(relsPathFor("word/_rels/document.xml.rels"), std::nullopt);
}

TEST(PartNames, CanonicalSiblingAndSingletonNames) {
    // The numbering starts at 1.
    EXPECT_FALSE(isCanonicalSiblingPart(reltype::header, "word/header0.xml"));
    EXPECT_TRUE(isCanonicalSiblingPart(reltype::header, "word/header12.xml"));
    EXPECT_FALSE(isCanonicalSiblingPart(reltype::header, "word/footer1.xml"));
    EXPECT_TRUE(isCanonicalSiblingPart(reltype::footer, "word/footer1.xml"));
    // In many regular expressions "$" also matches before a final line break, so the pattern must
    // be anchored to the true end of the text.
    EXPECT_FALSE(isCanonicalSiblingPart(reltype::footer, "word/footer1.xml\n"));
    EXPECT_TRUE(isCanonicalSiblingPart(reltype::footnotes, "word/footnotes.xml"));
    // Notes parts take no number, unlike headers and footers.
    EXPECT_FALSE(isCanonicalSiblingPart(reltype::endnotes, "word/endnotes2.xml"));
    // Styles are not covered here; they belong to the table of singleton types checked below.
    EXPECT_FALSE(isCanonicalSiblingPart(reltype::styles, "word/styles.xml"));

    // A fatal check, because last and first below need a list that is not empty.
    ASSERT_EQ(singletonSiblingTypes().size(), 6);
    EXPECT_EQ(singletonSiblingTypes().last().relationshipType, reltype::theme);
    EXPECT_TRUE(singletonSiblingTypes().last().partName.match("word/theme/theme1.xml").hasMatch());
    EXPECT_FALSE(singletonSiblingTypes().last().partName.match("word/theme/theme0.xml").hasMatch());
    EXPECT_TRUE(singletonSiblingTypes().first().partName.match("word/styles2.xml").hasMatch());
}

// Namespace declarations are read in one pass whatever their number: 100,000
// prefixes in scope (250 on each of 400 nested elements) over 300,000
// elements that name the outermost one, and a prefix bound twice to one
// namespace still tells two attributes of one name apart.
TEST(XmlPart, ReadsManyNamespaceDeclarationsInOnePass) {
    QByteArray xml;
    for (int level = 0; level < 400; ++level) {
        // Each level takes its name from p0_0, declared on the outermost element, so at depth the
        // search has to get past all the nearer declarations.
        xml += "<p0_0:e";
        for (int i = 0; i < 250; ++i) {
            xml += " xmlns:p" + QByteArray::number(level) + "_" + QByteArray::number(i) + "=\"urn:p\"";
        }
        xml += ">";
    }
    xml += QByteArray("<p0_0:x/>").repeated(300'000);
    xml += QByteArray("</p0_0:e>").repeated(400);
    const XmlDocument document = readXmlPart(xml, QStringLiteral("big.xml"));
    EXPECT_TRUE(document->document_element());
    // Both prefixes are bound to urn:p, so x:b and y:b are the same attribute given twice, and the
    // part is refused.
    EXPECT_THROW(readXmlPart("<a xmlns:x=\"urn:p\" xmlns:y=\"urn:p\" x:b=\"1\" y:b=\"2\"/>", QStringLiteral("a.xml")),
                 XmlPartRefusal);
}

namespace {

// Documents whose largest element holds many children in different mixes,
// one too small to share, and one whose largest element is not its last.
std::vector<std::pair<const char*, QByteArray>> piecewiseDocuments() {
    std::vector<std::pair<const char*, QByteArray>> documents;
    QByteArray body;
    for (int i = 0; i < 2100; ++i) {
        body += QByteArray("<w:p w:a=\"q&quot;&#10;&lt;") + QByteArray::number(i) +
                "\"><w:r><w:t xml:space=\"preserve\"> a&amp;b&#13; </w:t></w:r><w:r/></w:p>\n";
        // True for i = 7, 507, 1007, 1507 and 2007. It puts a comment, a CDATA section and an
        // instruction between paragraphs, so that pieces also have to deal with children that are
        // not elements.
        if (i % 500 == 7) {
            body += "<!-- note --><![CDATA[x]]>]]&gt;<?pi here?>";
        }
    }
    const QByteArray open = "<w:document xmlns:w=\"urn:w\" xmlns:x=\"urn:x\"><w:background w:c=\"1\"/>";
    // This copies body, and it must come before the next document, whose replace changes body
    // itself.
    documents.push_back({"body among siblings", open + "<w:body>" + body + "<w:sectPr/></w:body><x:tail>t</x:tail></w:document>"});
    // The prefix is stripped because this root does not declare w, and the part would otherwise be
    // refused.
    documents.push_back({"largest child first", "<r>" + QByteArray("<list>") + body.replace("w:", "") + "</list><a/><b>x</b></r>"});
    QByteArray mixed = "<r><s>";
    for (int i = 0; i < 3000; ++i) {
        // One child in three is an element. Two texts in a row are parsed as one node unless a
        // comment falls between them.
        mixed += i % 3 == 0 ? QByteArray("<e/>") : QByteArray("text ") + QByteArray::number(i);
        if (i % 7 == 0) {
            mixed += "<!--c-->";
        }
    }
    documents.push_back({"mostly text children", mixed + "</s></r>"});
    documents.push_back({"too small to share", "<r><s><a/><b x=\"1\">t</b></s></r>"});
    documents.push_back({"childless root", "<r a=\"&lt;\"/>"});
    return documents;
}

// Gathers the elements in document order, a parent before its children, from node on through its
// later siblings. The internal pointer identifies a node, since pugi::xml_node is just a handle.
// The recursion goes as deep as the tree, so it suits shallow documents.
void collectElements(pugi::xml_node node, std::vector<pugi::xml_node_struct*>& into) {
    for (pugi::xml_node e = node; e; e = e.next_sibling()) {
        if (e.type() == pugi::node_element) {
            into.push_back(e.internal_object());
            collectElements(e.first_child(), into);
        }
    }
}

}  // namespace

TEST(XmlPart, WritesInPiecesWhatItWritesWhole) {
    for (const auto& [name, bytes] : piecewiseDocuments()) {
        SCOPED_TRACE(name);
        const XmlDocument document = parseXmlPart(QByteArray(kXmlPartDeclaration) + bytes, QStringLiteral("x.xml"));
        const QByteArray whole = writeXmlPart(*document);
        std::vector<pugi::xml_node_struct*> all;
        collectElements(document->document_element(), all);
        std::unordered_map<pugi::xml_node_struct*, size_t> indexOf;
        // The position in document order, used below to check the order within each piece.
        for (size_t i = 0; i < all.size(); ++i) {
            indexOf[all[i]] = i;
        }
        // One piece is the plain case, and eight are more than the small documents can fill.
        for (int pieces : {1, 2, 3, 8}) {
            SCOPED_TRACE(pieces);
            // One list for each piece, sized beforehand: a visitor appends to its own list and the
            // outer vector never grows, so pieces running at the same time need no lock.
            std::vector<std::vector<pugi::xml_node_struct*>> seen(static_cast<size_t>(pieces));
            std::vector<pugi::xml_node> firsts(static_cast<size_t>(pieces));
            // Each visitor charges a step an element: the helpers' steps end
            // on the caller's meter.
            WorkMeter meter(1'000'000, "test");
            const WorkMeter::Use use(meter);
            const QByteArray written =
                writeXmlPartInPieces(*document, pieces, [&](int piece, pugi::xml_node first) -> XmlPieceVisitor {
                    firsts[size_t(piece)] = first;
                    auto* into = &seen[size_t(piece)];
                    // The pointer is captured by value because the local variable is gone once the
                    // factory returns; the list it points to outlives the call.
                    return [into](pugi::xml_node e) {
                        chargeWork();
                        into->push_back(e.internal_object());
                    };
                });
            EXPECT_EQ(written, whole);
            // Exactly one step for each element: no helper's steps are lost or counted twice, and
            // the writer adds none of its own.
            EXPECT_EQ(meter.used(), all.size());
            EXPECT_EQ(firsts[0], document->document_element());
            // Every element visited once, each piece in document order.
            std::vector<pugi::xml_node_struct*> visited;
            for (size_t piece = 0; piece < seen.size(); ++piece) {
                std::vector<size_t> order;
                for (pugi::xml_node_struct* e : seen[piece]) {
                    // at throws for an element that is not in the tree, so a stray visit cannot go
                    // unnoticed.
                    order.push_back(indexOf.at(e));
                }
                EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
                visited.insert(visited.end(), seen[piece].begin(), seen[piece].end());
            }
            std::sort(visited.begin(), visited.end());
            std::vector<pugi::xml_node_struct*> expected = all;
            std::sort(expected.begin(), expected.end());
            // Both lists are sorted by pointer, so an element left out or visited twice makes them
            // differ, whichever piece it fell to.
            EXPECT_EQ(visited, expected);
        }
    }
}

TEST(XmlPart, ReadsAPartBesideItsQuickCheckAsAlone) {
    // Parts the quick check vouches for, valid parts it leaves to the full
    // check, and parts either refuses: read with the check beside the parse
    // or before it, each ends with the same tree or the same refusal, and
    // charges the same steps.
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"plain", "<r xmlns:a=\"urn:a\" xmlns:b=\"urn:b\"><a:x b:y=\"1\">t&amp;u</a:x><![CDATA[c]]></r>"},
        {"a name beyond ASCII", "<r><\xC3\xA9l\xC3\xA9ment/></r>"},
        {"the xml prefix declared", "<r xmlns:xml=\"http://www.w3.org/XML/1998/namespace\"><x xml:lang=\"en\"/></r>"},
        {"an unbound prefix", "<r><p:x/></r>"},
        {"an attribute twice by namespace", "<r xmlns:a=\"urn:a\" xmlns:b=\"urn:a\"><x a:k=\"1\" b:k=\"2\"/></r>"},
        {"an unclosed element", "<r><x></r>"},
        {"a declaration of another encoding", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><r/>"},
    };
    struct Outcome {
        QByteArray written;
        QString refusal;
        WorkMeter::Steps steps = 0;
        bool operator==(const Outcome&) const = default;
    };
    // Reads and writes one part under a meter of its own. besideFrom is the size from which the
    // check runs beside the parse: 0 takes in all inputs, and 1 << 30 none of these.
    auto read = [](const QByteArray& bytes, std::size_t besideFrom) {
        const XmlParseBesideCheckFromForTesting beside(besideFrom);
        Outcome outcome;
        WorkMeter meter(1'000'000, "test read");
        const WorkMeter::Use use(meter);
        try {
            outcome.written = writeXmlPart(*readXmlPart(bytes, QStringLiteral("x.xml")));
        } catch (const XmlPartRefusal& refusal) {
            outcome.refusal = refusal.detail();
        }
        // Taken after the catch, so that the steps of a refused read are compared too. A refusal
        // leaves written empty.
        outcome.steps = meter.used();
        return outcome;
    };
    for (const auto& [name, bytes] : cases) {
        const Outcome alone = read(bytes, std::size_t(1) << 30);
        EXPECT_EQ(read(bytes, 0), alone) << name;
        // Without this, two counts of zero would agree and the comparison of steps would prove
        // nothing.
        EXPECT_GT(alone.steps, 0u) << name;
    }
    // The indexes here and below depend on the order of cases: 1 is the name beyond ASCII and 3
    // the unbound prefix. Comparing the two ways would not show that both wrongly refuse or both
    // wrongly accept.
    EXPECT_TRUE(read(cases[1].second, 0).refusal.isEmpty()) << "a valid part the quick check leaves still reads";
    EXPECT_FALSE(read(cases[3].second, 0).refusal.isEmpty()) << "a part pugixml parses but the check refuses";
}
