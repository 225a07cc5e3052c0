#include "support/docx_builder.h"
#include "support/qt_text.h"
#include "word/docx_duzi_exception.h"
#include "word/layered/word_redaction.h"
#include "word/layered/word_text_mapping.h"
#include "word/word_namespaces.h"
#include "word/word_xml_part.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace tressel;
using tressel::test::documentXml;
using tressel::test::str;

namespace {

const QString kW = QStringLiteral("http://schemas.openxmlformats.org/wordprocessingml/2006/main");
const std::string kBar = "x\xe2\x80\x8b";  // x and ZERO WIDTH SPACE

std::string bars(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += kBar;
    }
    return text;
}

XmlDocument parse(const QByteArray& xml) { return parseXmlPart(xml, QStringLiteral("word/document.xml")); }

std::string raw(pugi::xml_node node) {
    struct Writer : pugi::xml_writer {
        std::string text;
        void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
    } writer;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        child.print(writer, "", pugi::format_raw);
    }
    return writer.text;
}

std::string bodyOf(const pugi::xml_document& document) {
    return raw(document.document_element().first_child());
}

// The selection of `text` (its first occurrence) in the flat text of `document`.
WordSelection select(const pugi::xml_document& document, const QString& section, const QString& text, int from = 0) {
    const QString flat = WordTextMapper::extract(document)->flatText();
    const qsizetype at = flat.indexOf(text, from);
    EXPECT_GE(at, 0) << str(text);
    return {section, at, at + text.size(), text};
}

std::vector<std::string> detailsOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const DocxDuziException& e) {
        EXPECT_EQ(str(e.code()), "docx_unsupported_feature");
        EXPECT_EQ(str(e.message()), "This document contains features that cannot be safely redacted yet");
        return test::strs(e.details());
    }
    return {};
}

// Every element and attribute name under `root` resolves to a namespace;
// the names that do not, written as they stand.
std::vector<std::string> unresolved(pugi::xml_node root) {
    std::vector<std::string> names;
    struct Walker : pugi::xml_tree_walker {
        std::vector<std::string>* names;
        bool for_each(pugi::xml_node& node) override {
            if (node.type() != pugi::node_element) {
                return true;
            }
            if (!qnameOfElement(node).namespaceUri()) {
                names->push_back(node.name());
            }
            for (pugi::xml_attribute a : node.attributes()) {
                const std::string_view prefix = writtenPrefix(a.name());
                if (!isNamespaceDeclaration(a) && !prefix.empty() && !qnameOfAttribute(node, a)) {
                    names->push_back(a.name());
                }
            }
            return true;
        }
    } walker;
    walker.names = &names;
    root.traverse(walker);
    return names;
}

}  // namespace

TEST(WordRedaction, HelloWorldBecomesBarsBetweenABookmarkPair) {
    const auto document = parse(documentXml("<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Hello world</w:t></w:r></w:p>"));
    const QByteArray before = serializeXmlPart(*document);
    const auto result = redactDocument(*document, {select(*document, "Section 1", "world")}, {});
    EXPECT_EQ(bodyOf(*result.redacted),
              "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Hello </w:t></w:r>"
              "<w:bookmarkStart w:id=\"1\" w:name=\"_trSection1_0\"/><w:r><w:rPr><w:b/><w:noProof w:val=\"true\"/>"
              "<w:color w:val=\"000000\"/><w:highlight w:val=\"black\"/><w:u w:val=\"none\"/></w:rPr><w:t>" +
                  bars(5) + "</w:t></w:r><w:bookmarkEnd w:id=\"1\"/></w:p>");
    ASSERT_EQ(result.fragments.size(), 1);
    EXPECT_EQ(str(result.fragments[0].section), "Section 1");
    ASSERT_EQ(result.fragments[0].ranges.size(), 1);
    const WordFragmentRange& range = result.fragments[0].ranges[0];
    EXPECT_EQ(str(range.bookmark), "_trSection1_0");
    EXPECT_EQ(str(range.runsXml), "<tr:runs xmlns:tr=\"urn:tressel:docx-fragment:1\" xmlns:w=\"" + str(kW) +
                                      "\"><w:r><w:rPr><w:b/></w:rPr><w:t>world</w:t></w:r></tr:runs>");
    EXPECT_TRUE(range.rels.isEmpty());
    EXPECT_FALSE(range.sdtLabels);
    EXPECT_EQ(result.barRuns.size(), 1);
    EXPECT_FALSE(result.redacted->child("tressel-workshop"));
    EXPECT_EQ(serializeXmlPart(*document), before) << "the input is never changed";
}

TEST(WordRedaction, InputStaysUnchangedForPlansAndRefusals) {
    const auto document = parse(documentXml("<w:sdt><w:sdtPr><w:alias w:val=\"A\"/><w:tag w:val=\"T\"/></w:sdtPr>"
                                            "<w:sdtContent><w:p><w:r><w:t>one two</w:t></w:r></w:p></w:sdtContent>"
                                            "</w:sdt>"));
    const QByteArray before = serializeXmlPart(*document);
    const auto plan = planRedaction(*document, {select(*document, "Section 1", "one")}, {});
    EXPECT_EQ(plan.sealedLabelControls, 1);
    EXPECT_EQ(plan.droppedLabelControls, 0);
    EXPECT_FALSE(detailsOf([&] {
                     redactDocument(*document, {{"Section 1", 0, 3, "bad"}}, {});
                 }).empty());
    redactDocument(*document, {select(*document, "Section 1", "one"), select(*document, "Section 2", "two")}, {});
    EXPECT_EQ(serializeXmlPart(*document), before);
}

TEST(WordRedaction, PlanningRefusals) {
    const auto document = parse(documentXml("<w:p><w:r><w:t>alpha beta gamma</w:t></w:r></w:p><w:p/>"));
    const auto a = select(*document, "Section 1", "alpha");
    const auto b = select(*document, "Section 2", "beta");
    struct Case {
        const char* name;
        QList<WordSelection> selections;
        std::vector<std::string> details;
    };
    const std::string overlap12 = "the selections for Section 1 and Section 2 overlap — each character can belong to "
                                  "only one section";
    auto changed = [](const char* section, int start, int end) {
        return "the selection for " + std::string(section) +
               " no longer covers the text it was made over — characters " + std::to_string(start) + "–" +
               std::to_string(end) +
               " of this document are not what was selected, so the document changed between the selection and the "
               "duzi; select the text again";
    };
    auto empty = [](const char* section) {
        return "the selection for " + std::string(section) +
               " contains no redactable text — it covers only a paragraph, row or cell break";
    };
    const Case cases[] = {
        {"touching is fine", {{"Section 1", 0, 6, "alpha "}, {"Section 2", 6, 10, "beta"}}, {}},
        {"one character of overlap", {{"Section 2", 5, 10, " beta"}, {"Section 1", 0, 6, "alpha "}}, {overlap12}},
        {"first overlapping pair only",
         {{"Section 1", 0, 6, "alpha "}, {"Section 2", 5, 10, " beta"}, {"Section 3", 9, 12, "a g"}},
         {overlap12}},
        {"text changed, all in caller order",
         {{"Section 2", 6, 10, "BETA"}, {"Section 1", 0, 5, "Alpha"}},
         {changed("Section 2", 6, 10), changed("Section 1", 0, 5)}},
        {"only a paragraph end", {{"Section 3", 16, 17, "\n"}, {"Section 4", 17, 18, "\n"}},
         {empty("Section 3"), empty("Section 4")}},
        {"a second selection with text saves the section", {{"Section 3", 16, 17, "\n"}, {"Section 3", 0, 5, "alpha"}},
         {}},
        {"section zero", {{"Section 0", 0, 5, "alpha"}},
         {"section name `Section 0` is not of the form `Section <N>`"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detailsOf([&] { redactDocument(*document, c.selections, {}); }), c.details) << c.name;
    }
    (void)a;
    (void)b;

    const auto foreign = parse("<x:document xmlns:x=\"urn:x\"><x:body/></x:document>");
    EXPECT_EQ(detailsOf([&] { redactDocument(*foreign, {}, {}); }),
              std::vector<std::string>{"the document does not bind the WordprocessingML namespace, so it is not a "
                                       "Word document Tressel can redact"});
}

TEST(WordRedaction, UnusualPrefixBindingsStillResolve) {
    // Only the default namespace: unprefixed elements, a fresh attribute prefix declared where used.
    const auto unprefixed = parse("<document xmlns=\"" + kW.toUtf8() + "\" xmlns:w=\"urn:taken\"><body><p><r><rPr><b/>"
                                  "</rPr><t>Hello world</t></r></p></body></document>");
    const auto result = redactDocument(*unprefixed, {select(*unprefixed, "Section 1", "world")}, {});
    const std::string body = bodyOf(*result.redacted);
    EXPECT_NE(body.find("<bookmarkStart xmlns:w1=\"" + str(kW) + "\" w1:id=\"1\" w1:name=\"_trSection1_0\"/>"),
              std::string::npos)
        << body;
    EXPECT_TRUE(unresolved(result.redacted->document_element()).empty());
    const auto fragment = parse(result.fragments[0].ranges[0].runsXml.toUtf8());
    EXPECT_TRUE(unresolved(fragment->document_element()).empty());

    // "w" rebound in one paragraph: the root's other main-namespace prefix writes everything.
    const QByteArray rebound = "<w:document xmlns:w=\"" + kW.toUtf8() + "\" xmlns:m=\"" + kW.toUtf8() +
                               "\"><w:body><m:p xmlns:w=\"urn:other\"><m:r><m:t>abc</m:t></m:r></m:p></w:body>"
                               "</w:document>";
    const auto reboundDocument = parse(rebound);
    const auto second = redactDocument(*reboundDocument, {{"Section 1", 1, 2, "b"}}, {});
    const std::string secondBody = bodyOf(*second.redacted);
    EXPECT_NE(secondBody.find("<m:bookmarkStart m:id=\"1\" m:name=\"_trSection1_0\"/>"), std::string::npos)
        << secondBody;
    EXPECT_TRUE(unresolved(second.redacted->document_element()).empty());

    // And when that prefix is rebound in the container too, the pass refuses.
    const QByteArray both = "<w:document xmlns:w=\"" + kW.toUtf8() + "\" xmlns:m=\"" + kW.toUtf8() +
                            "\"><w:body><k:p xmlns:w=\"urn:other\" xmlns:m=\"urn:other\" xmlns:k=\"" + kW.toUtf8() +
                            "\"><k:r><k:t>abc</k:t></k:r></k:p></w:body></w:document>";
    const auto bothDocument = parse(both);
    EXPECT_EQ(detailsOf([&] { redactDocument(*bothDocument, {{"Section 1", 1, 2, "b"}}, {}); }),
              std::vector<std::string>{"the `m` prefix is rebound inside this document, so Tressel cannot write the "
                                       "redaction bars and bookmarks where the redaction needs them"});
}
