#include "office/office_namespaces.h"
#include "office/xml_part.h"
#include "support/qt_text.h"
#include "word/docx_duzi_exception.h"
#include "word/layered/word_name_writer.h"
#include "foundation/work_meter.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace tressel;
using tressel::test::str;

namespace word_name_writer_tests {
namespace {

const QString kW = QStringLiteral("http://schemas.openxmlformats.org/wordprocessingml/2006/main");
const QString kW14 = QStringLiteral("http://schemas.microsoft.com/office/word/2010/wordml");
const QString kMc = QStringLiteral("http://schemas.openxmlformats.org/markup-compatibility/2006");

XmlDocument parse(const QByteArray& xml) {
    auto document = std::make_unique<pugi::xml_document>();
    EXPECT_TRUE(document->load_buffer(xml.constData(), size_t(xml.size())));
    return document;
}

WordNameWriter writerFor(const pugi::xml_document& document) {
    const pugi::xml_node root = document.document_element();
    return WordNameWriter(*WordPrefixes::resolve(root), inScopeBindings(root));
}

pugi::xml_node find(const pugi::xml_document& document, const char* id) {
    return document.find_node([&](pugi::xml_node n) {
        return std::string(n.attribute("id").value()) == id || std::string(n.attribute("xml:id").value()) == id;
    });
}

std::string detailOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const DocxDuziException& e) {
        EXPECT_EQ(str(e.message()), "This document contains features that cannot be safely redacted yet");
        return str(e.details().value(0));
    }
    return "<none>";
}

// Every element and attribute name under `element` (declarations aside)
// resolves where it stands; the resolved names in document order.
std::vector<std::string> resolvedNames(pugi::xml_node element) {
    std::vector<std::string> names;
    for (pugi::xml_node node = element; node;) {
        const QName name = qnameOfElement(node);
        names.push_back(str(name.namespaceUri().value_or("?") + " " + name.local()));
        for (pugi::xml_attribute attribute : node.attributes()) {
            if (isNamespaceDeclaration(attribute)) {
                continue;
            }
            const auto qname = qnameOfAttribute(node, attribute);
            names.push_back(qname ? str("@" + qname->namespaceUri().value_or("") + " " + qname->local()) : "@?");
        }
        pugi::xml_node next = node.first_child();
        while (next && next.type() != pugi::node_element) {
            next = next.next_sibling();
        }
        if (!next) {
            for (pugi::xml_node up = node; up && up != element && !next; up = up.parent()) {
                for (next = up.next_sibling(); next && next.type() != pugi::node_element; next = next.next_sibling()) {
                }
            }
        }
        node = next;
    }
    return names;
}

}  // namespace

TEST(WordNameWriter, NewElementsAndAttributesUnderADefaultMainNamespace) {
    const auto document = parse("<document xmlns=\"" + kW.toUtf8() + "\" xmlns:w=\"urn:taken\"><body><p/></body></document>");
    const WordNameWriter writer = writerFor(*document);
    EXPECT_FALSE(writer.wordPrefix());
    EXPECT_EQ(str(writer.attributePrefix()), "w1");
    EXPECT_TRUE(writer.declaresAttributePrefix());

    const pugi::xml_node paragraph = document->child("document").child("body").child("p");
    pugi::xml_node color = writer.w(paragraph, "color");
    writer.setW(color, "val", "000000");
    writer.setW(color, "themeColor", "text1");
    EXPECT_EQ(str(color.name()), "color");
    std::vector<std::string> attributes;
    for (pugi::xml_attribute a : color.attributes()) {
        attributes.push_back(std::string(a.name()) + "=" + a.value());
    }
    EXPECT_EQ(attributes, (std::vector<std::string>{"xmlns:w1=" + str(kW), "w1:val=000000", "w1:themeColor=text1"}));
    EXPECT_EQ(resolvedNames(color), (std::vector<std::string>{str(kW) + " color", "@" + str(kW) + " val",
                                                               "@" + str(kW) + " themeColor"}));
}

TEST(WordNameWriter, TextNodesPreserveOnlyEdgeWhitespace) {
    const auto document = parse("<w:p xmlns:w=\"" + kW.toUtf8() + "\"/>");
    const WordNameWriter writer = writerFor(*document);
    struct Case {
        QString text;
        bool preserve;
    };
    for (const Case& c : {Case{" lead", true}, Case{"trail\t", true}, Case{"a b", false}, Case{"", false},
                          Case{QStringLiteral("\u00a0nbsp"), false}, Case{"\nx", true}, Case{"x\r", true}}) {
        const pugi::xml_node t = writer.textNode(document->first_child(), c.text);
        EXPECT_EQ(str(t.name()), "w:t");
        EXPECT_EQ(std::string(t.attribute("xml:space").value()), c.preserve ? "preserve" : "") << str(c.text);
        EXPECT_EQ(str(WordNameWriter::needsPreserve(c.text) ? "y" : "n"), c.preserve ? "y" : "n");
        EXPECT_EQ(QString::fromUtf8(t.text().get()), c.text);
    }
}

TEST(WordNameWriter, RespellsCopiesForTheirNewScope) {
    const auto document = parse(
        "<w:document xmlns:w=\"" + kW.toUtf8() + "\" xmlns:w14=\"" + kW14.toUtf8() + "\" xmlns:mc=\"" + kMc.toUtf8() +
        "\" xmlns:x=\"urn:x\"><w:body>"
        "<w:p id=\"same\" xmlns:w14=\"" + kW14.toUtf8() + "\"/>"
        "<w:p id=\"rebound\" xmlns:w14=\"urn:other\"/>"
        "<w:p id=\"xElsewhere\" xmlns:x=\"urn:elsewhere\" xmlns:y=\"urn:x\"/>"
        "<w:p><w:r xml:id=\"run\" w:rsidR=\"00AB\"><w:rPr mc:Ignorable=\"w14\" xml:space=\"preserve\"><w:b/>"
        "<w14:textOutline w14:w=\"9525\"><w14:solidFill/>text</w14:textOutline></w:rPr><w:t>gone</w:t></w:r></w:p>"
        "<w:p><w:r xml:id=\"foreign\"><w:rPr><x:thing/></w:rPr></w:r>"
        "<w:r xml:id=\"bare\"><w:rPr><w:b val=\"1\"/></w:rPr></w:r>"
        "<w:r xml:id=\"twice\"><w:rPr/><w:rPr/></w:r></w:p>"
        "</w:body></w:document>");
    const WordNameWriter writer = writerFor(*document);
    const pugi::xml_node run = find(*document, "run");

    const pugi::xml_node same = find(*document, "same");
    const pugi::xml_node shell = writer.respelledShell(run, same, same);
    EXPECT_EQ(str(shell.name()), "w:r");
    const pugi::xml_node properties = shell.first_child();
    EXPECT_FALSE(properties.attribute("mc:Ignorable"));
    EXPECT_STREQ(properties.attribute("xml:space").value(), "preserve");
    EXPECT_FALSE(properties.child("w:t")) << "a shell holds the run's formatting only";
    const pugi::xml_node outline = properties.child("w14:textOutline");
    ASSERT_TRUE(outline);
    EXPECT_FALSE(outline.attribute("xmlns:w14"));
    EXPECT_TRUE(outline.text().empty()) << "text is dropped unless kept";
    EXPECT_EQ(resolvedNames(shell),
              (std::vector<std::string>{str(kW) + " r", "@http://www.w3.org/XML/1998/namespace id", "@" + str(kW) + " rsidR", str(kW) + " rPr",
                                        "@http://www.w3.org/XML/1998/namespace space", str(kW) + " b",
                                        str(kW14) + " textOutline", "@" + str(kW14) + " w", str(kW14) + " solidFill"}));

    const pugi::xml_node rebound = find(*document, "rebound");
    const pugi::xml_node moved = writer.respelled(run.child("w:rPr"), rebound, rebound, true, true);
    const pugi::xml_node movedOutline = moved.child("w141:textOutline");
    ASSERT_TRUE(movedOutline);
    EXPECT_EQ(str(fromXml(movedOutline.attribute("xmlns:w141").value())), str(kW14));
    EXPECT_EQ(str(fromXml(movedOutline.text().get())), "text");
    EXPECT_EQ(resolvedNames(moved),
              (std::vector<std::string>{str(kW) + " rPr", "@http://www.w3.org/XML/1998/namespace space", str(kW) + " b",
                                        str(kW14) + " textOutline", "@" + str(kW14) + " w", str(kW14) + " solidFill"}));

    const std::string usesNamespace =
        "a selected run's formatting uses a namespace Tressel does not write, so its redaction bar cannot be built";
    const std::string outside = "a selected run's formatting carries a name outside any namespace Tressel can write, "
                                "so its redaction bar cannot be built";
    const pugi::xml_node foreign = find(*document, "foreign");
    EXPECT_EQ(detailOf([&] { writer.respelledShell(foreign, foreign.parent(), foreign.parent()); }), "<none>");
    const pugi::xml_node elsewhere = find(*document, "xElsewhere");
    EXPECT_EQ(detailOf([&] { writer.respelledShell(foreign, elsewhere, elsewhere); }), usesNamespace);
    const pugi::xml_node bare = find(*document, "bare");
    EXPECT_EQ(detailOf([&] { writer.respelledShell(bare, same, same); }), outside);
    const pugi::xml_node twice = find(*document, "twice");
    EXPECT_EQ(detailOf([&] { writer.respelledShell(twice, same, same); }),
              "a `w:r` carries more than one `w:rPr`, and only one of them can be read — the others would ride out "
              "of the redaction unseen");
    const auto unbound = parse("<w:r xmlns:w=\"" + kW.toUtf8() + "\"><w:rPr><q:b xmlns:q=\"urn:q\"/></w:rPr></w:r>");
    const pugi::xml_node unboundRun = unbound->first_child();
    EXPECT_EQ(detailOf([&] { writerFor(*unbound).respelledShell(unboundRun, unboundRun, unboundRun); }),
              usesNamespace);
}

TEST(WordNameWriter, RootPrefixesPutTheCanonicalOneFirst) {
    const auto document = parse("<w:document xmlns:zz=\"" + kW.toUtf8() + "\" xmlns:w=\"" + kW.toUtf8() +
                                "\" xmlns:a1=\"" + kW.toUtf8() + "\" xmlns:b=\"" + kW14.toUtf8() + "\"/>");
    const WordNameWriter writer = writerFor(*document);
    EXPECT_EQ(test::strs(writer.rootPrefixesFor(kW)), (std::vector<std::string>{"w", "a1", "zz"}));
    EXPECT_EQ(test::strs(writer.rootPrefixesFor(kW14)), (std::vector<std::string>{"b"}));
    EXPECT_EQ(str(canonicalWordPrefixOf(kW14).value()), "w14");
    EXPECT_FALSE(canonicalWordPrefixOf(kMc));
}

TEST(WordNameWriter, AnchorsNewElementsToTheScopeTheyStandFor) {
    const auto document = parse("<w:document xmlns:w=\"" + kW.toUtf8() +
                                "\"><w:body><w:p id=\"kept\"/><w:p id=\"rebound\" xmlns:w=\"urn:other\"/></w:body>"
                                "</w:document>");
    const WordNameWriter writer = writerFor(*document);
    const pugi::xml_node body = document->child("w:document").child("w:body");

    pugi::xml_node plain = writer.w(body, "bookmarkStart");
    writer.anchorWordPrefixes(plain, find(*document, "kept"));
    EXPECT_FALSE(plain.first_attribute());

    const pugi::xml_node rebound = find(*document, "rebound");
    pugi::xml_node anchored = writer.w(rebound, "bookmarkStart");
    writer.anchorWordPrefixes(anchored, rebound);
    writer.anchorWordPrefixes(anchored, rebound);
    writer.setW(anchored, "id", "7");
    EXPECT_EQ(resolvedNames(anchored), (std::vector<std::string>{str(kW) + " bookmarkStart", "@" + str(kW) + " id"}));
    EXPECT_EQ(std::distance(anchored.attributes_begin(), anchored.attributes_end()), 2);
}

// A writer that remembers its lookups writes what one that walks writes, and
// charges the same steps: over a root of many declarations, scopes that
// rebind the prefixes in turn, and the same run respelled from each scope
// twice (the second time from what was remembered).
TEST(WordNameWriter, RememberedLookupsWriteAndChargeAsTheWalk) {
    QByteArray many;
    for (int i = 0; i < 40; ++i) {
        many += " xmlns:n" + QByteArray::number(i) + "=\"urn:n" + QByteArray::number(i) + "\"";
    }
    const auto document = parse(
        "<w:document" + many + " xmlns:w=\"" + kW.toUtf8() + "\" xmlns:w14=\"" + kW14.toUtf8() + "\" xmlns:mc=\"" +
        kMc.toUtf8() + "\"><w:body>"
        "<w:p id=\"plain\"><w:r xml:id=\"r1\" w:rsidR=\"1\"><w:rPr mc:Ignorable=\"w14\"><w:b/><w:sz w:val=\"20\"/>"
        "<w14:glow w14:rad=\"1\"><w14:srgbClr w14:val=\"FF0000\"/></w14:glow></w:rPr><w:t>a</w:t></w:r></w:p>"
        "<w:p id=\"rebound\" xmlns:w14=\"urn:other\"><w:r xml:id=\"r2\"><w:rPr><w:i/></w:rPr></w:r></w:p>"
        "<w:p id=\"default\" xmlns=\"" + kW.toUtf8() + "\"><r xml:id=\"r3\"><rPr><b w:val=\"0\"/><color w:val=\"00FF00\"/>"
        "</rPr></r></w:p>"
        "<w:p id=\"inner\"><w:r xml:id=\"r4\" xmlns:w=\"" + kW.toUtf8() + "\"><w:rPr xmlns:mc=\"urn:not-mc\">"
        "<w:u w:val=\"single\" mc:keep=\"1\"/></w:rPr></w:r></w:p>"
        "</w:body></w:document>");
    const char* runs[] = {"r1", "r2", "r3", "r4"};
    const char* scopes[] = {"plain", "rebound", "default", "inner"};
    struct Written {
        std::vector<std::string> xml;
        WorkMeter::Steps steps = 0;
    };
    auto respellAll = [&](const WordNameWriter& writer) {
        Written written;
        pugi::xml_document out;
        WorkMeter meter(1'000'000, "test");
        const WorkMeter::Use use(meter);
        for (int round = 0; round < 2; ++round) {
            for (const char* scopeId : scopes) {
                const pugi::xml_node scope = find(*document, scopeId);
                for (const char* runId : runs) {
                    const pugi::xml_node run = find(*document, runId);
                    std::ostringstream printed;
                    const std::string answer = detailOf([&] {
                        const pugi::xml_node copy = writer.respelled(run, scope, out, true, true);
                        writer.anchorWordPrefixes(copy, run);
                        copy.print(printed, "", pugi::format_raw);
                    });
                    written.xml.push_back(std::string(scopeId) + " " + runId + ": " + printed.str() + answer);
                }
            }
        }
        written.steps = meter.used();
        return written;
    };
    const Written walked = respellAll(writerFor(*document));
    const WordNameWriter remembering = writerFor(*document);
    remembering.rememberLookups(std::make_shared<RememberedLookups>());
    const Written remembered = respellAll(remembering);
    EXPECT_EQ(remembered.xml, walked.xml);
    EXPECT_EQ(remembered.steps, walked.steps);
    EXPECT_GT(walked.steps, 0u) << "the root's declarations make the walks cost steps";
    remembering.forgetLookups();
    EXPECT_EQ(respellAll(remembering).xml, walked.xml);
}

}  // namespace word_name_writer_tests
