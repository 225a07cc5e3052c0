// The workbook part reader: well-formed and namespace-well-formed XML with
// its declaration read, and the shapes of many declarations
// or attributes decided in one pass.

#include "excel/xlsx_xml_part.h"
#include "support/qt_text.h"

#include <gtest/gtest.h>

#include <optional>

using namespace tressel;
using tressel::test::numberedCopies;

namespace {

// The kind of refusal parseXlsxPart gives, or nothing when it reads the part.
std::optional<XlsxPartError::Kind> refusalOf(const QByteArray& bytes) {
    try {
        parseXlsxPart(bytes);
        return std::nullopt;
    } catch (const XlsxPartError& error) {
        return error.kind();
    }
}

}  // namespace

TEST(XlsxXmlPart, ReadsWithNamespacesAndRefusesMalformedXml) {
    using Kind = XlsxPartError::Kind;
    const struct {
        QByteArray xml;
        std::optional<Kind> refusal;
    } cases[] = {
        {"<worksheet><sheetData/></worksheet>", std::nullopt},
        {"\xEF\xBB\xBF<a/>", std::nullopt},
        // Odd but valid.
        {"<x:worksheet xmlns:x='u'><x:c \xC3\xA9='1' xml:space='preserve'>&#00065;</x:c></x:worksheet>", std::nullopt},
        {"<a><![CDATA[<&]]><!-- c --><?pi x?></a>", std::nullopt},
        {"<?xml version='1.0' encoding='utf-8' standalone='no'?><a/>", std::nullopt},
        // Namespaces are read as every Office engine reads them: an
        // undeclared prefix, an empty declaration, two prefixes of one
        // namespace naming one attribute are malformed.
        {"<p:a q:x='1'/>", Kind::Malformed},
        {"<a xmlns:p=''/>", Kind::Malformed},
        {"<a xmlns:p='u' xmlns:q='u' p:x='1' q:x='2'/>", Kind::Malformed},
        {"<a xmlns='http://www.w3.org/XML/1998/namespace'/>", Kind::Malformed},
        // So is the declaration: its version, one encoding, UTF-8.
        {"<?xml version='1.1' encoding='latin-1' what='?'?><a/>", Kind::Malformed},
        {"<?xml version='1.0' encoding='latin-1'?><a/>", Kind::Malformed},
        {"<?xml version='1.0' encoding='UTF-8' encoding='UTF-8'?><a/>", Kind::Malformed},
        {"<?xml version='1.0'<a/>", Kind::Malformed},
        // Malformed.
        {"<a x='1' x='2'/>", Kind::Malformed},
        {"<a xmlns:p='u' xmlns:p='u'/>", Kind::Malformed},
        {"<!DOCTYPE a><a/>", Kind::Malformed},
        {"<a>&e;</a>", Kind::Malformed},
        {"<a>\x01</a>", Kind::Malformed},
        {"<a></b>", Kind::Malformed},
        {"<a:b:c/>", Kind::Malformed},
        {"<a/><b/>", Kind::Malformed},
        {QByteArray("<a>").repeated(513) + QByteArray("</a>").repeated(513), Kind::Malformed},
        {"<a>\xC3</a>", Kind::NotUtf8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusalOf(c.xml), c.refusal) << c.xml.left(120).toStdString();
    }
}

// Any number of declarations or attributes on one element, or declarations
// spread over the depth: read, and a name given twice among thousands found.
TEST(XlsxXmlPart, ManyDeclarationsAndAttributesInOnePass) {
    const QByteArray cells = numberedCopies("<c r='A%'><v>%</v></c>", 2000);
    EXPECT_EQ(refusalOf("<worksheet" + numberedCopies(" xmlns:p%='urn:%'", 5000) + ">" + cells + "</worksheet>"),
              std::nullopt);
    EXPECT_EQ(refusalOf("<worksheet" + numberedCopies(" a%='1'", 5000) + " a4321='2'/>"),
              XlsxPartError::Kind::Malformed);
    QByteArray nested;
    for (int level = 0; level < 100; ++level) {
        nested += "<e" + numberedCopies((" xmlns:q" + QByteArray::number(level) + "_%='urn:%'").constData(), 100) + ">";
    }
    EXPECT_EQ(refusalOf("<worksheet>" + nested + cells + QByteArray("</e>").repeated(100) + "</worksheet>"),
              std::nullopt);
}
