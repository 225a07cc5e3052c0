#include "excel/xlsx_xml_writer.h"

#include "office/xml_part.h"

#include <gtest/gtest.h>

#include <string>

namespace tressel {
namespace xlsx_xml_writer_tests {
namespace {

XmlDocument parsed(const std::string& xml) {
    auto document = std::make_unique<pugi::xml_document>();
    const pugi::xml_parse_result result =
        document->load_buffer(xml.data(), xml.size(), pugi::parse_full | pugi::parse_ws_pcdata, pugi::encoding_utf8);
    EXPECT_TRUE(result) << xml;
    return document;
}

QByteArray written(pugi::xml_node root, bool dropNamespaceDeclarations, qsizetype expected) {
    ByteSink out(expected);
    out.put(std::string_view(kXmlPartDeclaration.constData(), size_t(kXmlPartDeclaration.size())));
    writeXmlTree(out, root, dropNamespaceDeclarations);
    return out.take();
}

// The writer gives exactly what writeXmlPart gives, whatever the sink's
// first size (growing from nothing, from too little, or not at all).
TEST(XlsxXmlWriter, WritesAsWriteXmlPart) {
    const std::string cases[] = {
        "<a/>",
        "<a x=\"1\" y='two'><b/><c>text</c></a>",
        "<a t=\"&amp; &lt; &gt; &quot; ' &#9; &#10; &#13;\">&amp; &lt; &gt; \" ' \t &#13;\n</a>",
        "<a><![CDATA[one ]]]]><![CDATA[> two <b>]]></a>",
        "<a><!-- note --><?pi some data?><?bare?><b>\n  <c/>\n</b></a>",
        "<x:a xmlns:x=\"urn:x\" xmlns=\"urn:d\"><x:b x:k=\"v\"><c xmlns=\"urn:e\">caf\xc3\xa9 \xe2\x82\xac</c></x:b></x:a>",
        "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><f>A1&amp;\"x\"</f><v/></c>"
        "</row></sheetData></worksheet>",
    };
    for (const std::string& xml : cases) {
        const XmlDocument document = parsed(xml);
        const QByteArray expected = writeXmlPart(*document);
        for (const qsizetype size : {qsizetype(0), qsizetype(8), qsizetype(1) << 16}) {
            EXPECT_EQ(written(document->document_element(), false, size), expected) << xml << " from " << size;
        }
    }
}

// Without namespace declarations: as writeXmlPart writes a copy whose xmlns
// attributes were removed, on every element below the root too.
TEST(XlsxXmlWriter, LeavesOutNamespaceDeclarationsWhenAsked) {
    const XmlDocument document =
        parsed("<x:a xmlns:x=\"urn:x\" xmlns=\"urn:d\" k=\"1\"><b xmlns=\"urn:e\" xmlns:y=\"urn:y\"/><xmlnsx/></x:a>");
    EXPECT_EQ(written(document->document_element(), true, 0),
              kXmlPartDeclaration + "<x:a k=\"1\"><b/><xmlnsx/></x:a>");
}

// The replacing callback writes an element in its own way and its subtree
// is passed over; the elements after it are written as usual.
TEST(XlsxXmlWriter, ReplacedElementsArePassedOver) {
    const XmlDocument document = parsed("<a><b><c>1</c></b><b><c>2</c></b><d/></a>");
    ByteSink out;
    int replaced = 0;
    writeXmlTree(out, document->document_element(), false, [&](pugi::xml_node node, ByteSink& sink) {
        if (std::string_view(node.name()) != "b" || replaced++ > 0) {
            return false;
        }
        sink.put("<gone/>");
        return true;
    });
    EXPECT_EQ(out.take(), QByteArray("<a><gone/><b><c>2</c></b><d/></a>"));
}

}  // namespace
}  // namespace xlsx_xml_writer_tests
}  // namespace tressel
