#include "office/office_namespaces.h"
#include "word/word_xml_part.h"
#include "sealing/text_redaction.h"
#include "support/docx_builder.h"
#include "support/qt_text.h"
#include "word/docx_duzi_exception.h"
#include "word/layered/word_redaction.h"
#include "word/layered/word_redaction_pass.h"
#include "word/layered/word_text_mapping.h"
#include "foundation/work_meter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace tressel;
using tressel::test::documentXml;
using tressel::test::str;

namespace word_redaction_tests {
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

TEST(WordRedaction, InPlaceRewritesTheTreeItselfExactlyAsTheCopy) {
    struct Case {
        const char* name;
        QByteArray body;
        std::vector<std::pair<QString, QString>> selections;  // section, text
    };
    const std::vector<Case> cases = {
        {"inside a run", "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Hello world</w:t></w:r></w:p>",
         {{"Section 1", "world"}}},
        {"across runs, paragraphs and a content control",
         "<w:p><w:r><w:t>alpha </w:t></w:r><w:r><w:rPr><w:i/></w:rPr><w:t>beta gamma</w:t></w:r></w:p>"
         "<w:sdt><w:sdtPr><w:alias w:val=\"A\"/><w:tag w:val=\"T\"/></w:sdtPr><w:sdtContent><w:p><w:r>"
         "<w:t>delta</w:t><w:tab/><w:t>epsilon</w:t></w:r></w:p></w:sdtContent></w:sdt>"
         "<w:p><w:r><w:t>zeta eta</w:t></w:r></w:p>",
         {{"Section 1", "habet"}, {"Section 2", "delta"}, {"Section 1", "zeta e"}}},
    };
    for (const Case& c : cases) {
        const QByteArray xml = documentXml(c.body);
        const auto source = parse(xml);
        QList<WordSelection> selections;
        for (const auto& [section, text] : c.selections) {
            selections.append(select(*source, section, text));
        }
        const auto copied = redactDocument(*source, *WordTextMapper::extract(*source), selections, {});

        auto owned = parse(xml);
        const pugi::xml_document* tree = owned.get();
        auto mapping = WordTextMapper::extract(*owned);
        const auto inPlace = redactDocumentInPlace(std::move(owned), std::move(mapping), selections, {});

        EXPECT_EQ(inPlace.redacted.get(), tree) << c.name << ": the tree handed over is the one rewritten";
        EXPECT_EQ(serializeXmlPart(*inPlace.redacted), serializeXmlPart(*copied.redacted)) << c.name;
        ASSERT_EQ(inPlace.fragments.size(), copied.fragments.size()) << c.name;
        for (qsizetype i = 0; i < copied.fragments.size(); ++i) {
            EXPECT_EQ(compactJsonBytes(inPlace.fragments[i].toJson()), compactJsonBytes(copied.fragments[i].toJson()))
                << c.name;
        }
        EXPECT_EQ(inPlace.barRuns.size(), copied.barRuns.size()) << c.name;
    }
}

TEST(WordRedaction, WalksTakenAheadGiveThePassWhatItWalksItself) {
    // The formatting check and the largest bookmark id, walked ahead of the
    // pass on their own meters, end the pass as its own walks would: the same
    // bytes, the same refusal and the same steps, under every budget.
    struct Case {
        const char* name;
        QByteArray body;
    };
    const QByteArray wideFormatting = "<w:rPr><w:rFonts w:ascii=\"" + QByteArray(70 * 1024, 'F') + "\"/></w:rPr>";
    const std::vector<Case> cases = {
        {"bookmarks with large ids",
         "<w:p><w:bookmarkStart w:id=\"4000000000\" w:name=\"a\"/><w:r><w:rPr><w:b/></w:rPr><w:t>Hello world</w:t>"
         "</w:r><w:bookmarkEnd w:id=\"4000000000\"/></w:p><w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr>"
         "<w:bookmarkStart w:id=\"7\" w:name=\"b\"/><w:r><w:t>second line</w:t></w:r><w:bookmarkEnd w:id=\"7\"/></w:p>"},
        {"formatting past the cap", "<w:p><w:r><w:t>Hello </w:t></w:r><w:r>" + wideFormatting +
                                        "<w:t>world</w:t></w:r></w:p>"},
    };
    // What one pass ends with: the redacted main document or the refusal, and the steps taken.
    struct Outcome {
        QByteArray written;
        std::string refusal;
        WorkMeter::Steps steps = 0;
        bool operator==(const Outcome&) const = default;
    };
    auto pass = [](const QByteArray& xml, WorkMeter::Steps budget, bool ahead) {
        auto owned = parse(xml);
        const QList<WordSelection> selections = {select(*owned, "Section 1", "world")};
        auto mapping = WordTextMapper::extract(*owned);
        Outcome outcome;
        WorkMeter meter(budget, "test seal");
        {
            const WorkMeter::Use use(meter);
            try {
                WordPassPrelude prelude;
                if (ahead) {
                    prelude = walkPassPrelude(*owned, meter.remaining(), meter.operation());
                }
                const auto result = redactDocumentInPlace(std::move(owned), std::move(mapping), selections, {},
                                                          ahead ? &prelude : nullptr);
                outcome.written = serializeXmlPart(*result.redacted);
            } catch (const DocxDuziException& e) {
                outcome.refusal = str(e.details().join(QLatin1Char('\n')));
            } catch (const WorkLimitExceeded& e) {
                outcome.refusal = e.what();
            }
        }
        outcome.steps = meter.used();
        return outcome;
    };
    for (const Case& c : cases) {
        const QByteArray xml = documentXml(c.body);
        const Outcome whole = pass(xml, 1'000'000, false);
        EXPECT_EQ(pass(xml, 1'000'000, true), whole) << c.name;
        for (WorkMeter::Steps budget : {WorkMeter::Steps(3), whole.steps / 2, whole.steps - 1, whole.steps}) {
            EXPECT_EQ(pass(xml, budget, true), pass(xml, budget, false)) << c.name << " under " << budget << " steps";
        }
    }
    EXPECT_NE(pass(documentXml(cases[0].body), 1'000'000, true).written.indexOf("w:id=\"4000000001\""), -1)
        << "the pass numbers its bookmarks past the largest id walked ahead";
    EXPECT_NE(pass(documentXml(cases[1].body), 1'000'000, true).refusal.find("64 KiB of XML"), std::string::npos);
}

TEST(WordRedaction, FormattingCheckResolvesPrefixesAsAPlainLookupWould) {
    // The formatting check remembers, along its walk, where each prefix is
    // declared: its verdict and its steps are those of a walk that looks
    // every name up from the element to the root, whatever the scopes.
    auto plainCheck = [](const pugi::xml_document& document) {
        qint64 paragraph = 0;
        for (pugi::xml_node node = document.document_element(); node;) {
            chargeWork();
            bool enter = true;
            const std::string_view local = writtenLocal(node.name());
            if ((local == "rPr" || local == "pPr") && isWordElement(node)) {
                enter = false;
                if (word_redaction::xmlBytesOf(node, 65536) > 65536) {
                    throw std::runtime_error("paragraph " + std::to_string(paragraph));
                }
            } else if (local == "p" && isWordElement(node)) {
                ++paragraph;
            }
            if (enter && node.first_child()) {
                node = node.first_child();
                continue;
            }
            while (node && !node.next_sibling()) {
                node = node.parent();
            }
            node = node ? node.next_sibling() : node;
        }
    };
    const QByteArray wide = QByteArray(70 * 1024, 'F');
    // Forty declarations on the root, as Word writes them, so that each
    // lookup that reaches it charges steps.
    QByteArray declarations;
    for (int i = 0; i < 40; ++i) {
        declarations += " xmlns:x" + QByteArray::number(i) + "=\"urn:x" + QByteArray::number(i) + "\"";
    }
    const QByteArray w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
    auto document = [&](const QByteArray& rootDeclarations, const QByteArray& body) {
        return "<w:document" + declarations + rootDeclarations + "><w:body>" + body + "</w:body></w:document>";
    };
    const QByteArray run = "<w:r><w:rPr><w:b/></w:rPr><w:t>text</w:t></w:r>";
    const QByteArray wideRun = "<w:r><w:rPr><w:rFonts w:ascii=\"" + wide + "\"/></w:rPr><w:t>text</w:t></w:r>";
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"plain", document(" xmlns:w=\"" + w + "\"", "<w:p>" + run + run + "</w:p><w:p>" + run + "</w:p>")},
        {"past the cap in the third paragraph",
         document(" xmlns:w=\"" + w + "\"", "<w:p>" + run + "</w:p><w:p/><w:p>" + run + wideRun + "</w:p>")},
        {"w rebound in a paragraph: its wide formatting is not Word's",
         document(" xmlns:w=\"" + w + "\"", "<w:p>" + run + "</w:p><w:p xmlns:w=\"urn:other\">" + wideRun +
                                                "</w:p><w:p>" + run + "</w:p>")},
        {"w declared only on a paragraph",
         document("", "<w:p xmlns:w=\"" + w + "\">" + run + wideRun + "</w:p>")},
        {"default namespace, then a prefix, then undeclared",
         "<document xmlns=\"" + w + "\"" + declarations + " xmlns:v=\"" + w + "\"><body><p><r><rPr><b/></rPr></r>"
         "<v:r><v:rPr><v:b/></v:rPr></v:r></p><p xmlns=\"\"><r><rPr><b/></rPr></r></p>"
         "<v:p><v:pPr><v:jc/></v:pPr></v:p></body></document>"},
        {"deep nesting with declarations on the way",
         document(" xmlns:w=\"" + w + "\"",
                  "<w:tbl xmlns:a=\"urn:a\"><w:tr><w:tc xmlns:b=\"urn:b\"><w:p>" + run +
                      "<w:hyperlink><w:r><w:rPr><w:i/></w:rPr></w:r></w:hyperlink></w:p></w:tc></w:tr></w:tbl><w:p>" +
                      run + "</w:p>")},
    };
    struct Outcome {
        std::string refusal;
        WorkMeter::Steps steps = 0;
    };
    auto run_ = [](const std::function<void()>& check) {
        Outcome outcome;
        WorkMeter meter(10'000'000, "test seal");
        {
            const WorkMeter::Use use(meter);
            try {
                check();
            } catch (const DocxDuziException& e) {
                outcome.refusal = str(e.details().join(QLatin1Char('\n')));
            } catch (const std::runtime_error& e) {
                outcome.refusal = e.what();
            }
        }
        outcome.steps = meter.used();
        return outcome;
    };
    for (const auto& [name, xml] : cases) {
        // Read as pugixml reads it: one case leaves a prefix of the root undeclared.
        const auto tree = std::make_unique<pugi::xml_document>();
        ASSERT_TRUE(tree->load_buffer(xml.constData(), size_t(xml.size()))) << name;
        const Outcome plain = run_([&] { plainCheck(*tree); });
        const Outcome remembered = run_([&] { word_redaction::checkFormattingSizes(*tree); });
        EXPECT_EQ(remembered.steps, plain.steps) << name;
        EXPECT_EQ(remembered.refusal.empty(), plain.refusal.empty()) << name << ": " << remembered.refusal;
        if (!plain.refusal.empty()) {
            EXPECT_NE(remembered.refusal.find(plain.refusal + " of the main document"), std::string::npos)
                << name << ": " << remembered.refusal;
        }
    }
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

TEST(WordRedaction, BarsCountCharactersAndKeepBreaks) {
    struct Case {
        const char* name;
        QString paragraph;
        QString selected;  // whole flat text of the paragraph when empty
        std::string expectedBody;
    };
    const std::string black = "<w:noProof w:val=\"true\"/><w:color w:val=\"000000\"/><w:highlight w:val=\"black\"/>"
                              "<w:u w:val=\"none\"/>";
    auto bar = [&](int n, const std::string& props = {}) {
        return "<w:r><w:rPr>" + props + black + "</w:rPr><w:t>" + bars(n) + "</w:t></w:r>";
    };
    auto pair = [](const std::string& inner) {
        return "<w:bookmarkStart w:id=\"1\" w:name=\"_trSection1_0\"/>" + inner + "<w:bookmarkEnd w:id=\"1\"/>";
    };
    const Case cases[] = {
        {"combining accent and tabs", QStringLiteral("<w:r><w:t>e\u0301</w:t><w:tab/><w:tab/></w:r>"), {},
         "<w:p>" + pair(bar(3)) + "</w:p>"},
        {"a page break is kept between bars", "<w:r><w:t>ab</w:t><w:br w:type=\"page\"/><w:t>c</w:t></w:r>", {},
         "<w:p>" + pair(bar(2) + "<w:r><w:rPr>" + black + "</w:rPr><w:br w:type=\"page\"/></w:r>" + bar(1)) + "</w:p>"},
        {"neighbours with equal properties merge",
         "<w:r><w:rPr><w:b/></w:rPr><w:t>ab</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>cd</w:t></w:r>", {},
         "<w:p>" + pair(bar(4, "<w:b/>")) + "</w:p>"},
        {"bold and plain stay apart", "<w:r><w:rPr><w:b/></w:rPr><w:t>ab</w:t></w:r><w:r><w:t>cd</w:t></w:r>", {},
         "<w:p>" + pair(bar(2, "<w:b/>") + bar(2)) + "</w:p>"},
        {"equal properties beyond ASCII merge",
         QStringLiteral("<w:r><w:rPr><w:rFonts w:ascii=\"S\u00e9ance\"/></w:rPr><w:t>ab</w:t></w:r>"
                        "<w:r><w:rPr><w:rFonts w:ascii=\"S\u00e9ance\"/></w:rPr><w:t>cd</w:t></w:r>"),
         {}, "<w:p>" + pair(bar(4, "<w:rFonts w:ascii=\"S\xc3\xa9" "ance\"/>")) + "</w:p>"},
        {"properties beyond ASCII and their ASCII look-alike stay apart",
         QStringLiteral("<w:r><w:rPr><w:rFonts w:ascii=\"S\u00e9ance\"/></w:rPr><w:t>ab</w:t></w:r>"
                        "<w:r><w:rPr><w:rFonts w:ascii=\"Seance\"/></w:rPr><w:t>cd</w:t></w:r>"),
         {},
         "<w:p>" + pair(bar(2, "<w:rFonts w:ascii=\"S\xc3\xa9" "ance\"/>") + bar(2, "<w:rFonts w:ascii=\"Seance\"/>")) +
             "</w:p>"},
        {"attributes written in another order merge",
         "<w:r><w:rPr><w:rFonts w:ascii=\"A\" w:hAnsi=\"B\"/></w:rPr><w:t>ab</w:t></w:r>"
         "<w:r><w:rPr><w:rFonts w:hAnsi=\"B\" w:ascii=\"A\"/></w:rPr><w:t>cd</w:t></w:r>",
         {}, "<w:p>" + pair(bar(4, "<w:rFonts w:ascii=\"A\" w:hAnsi=\"B\"/>")) + "</w:p>"},
        {"bar properties are forced black and ordered",
         "<w:r><w:rPr><w:lang w:val=\"de-DE\"/><w:u w:val=\"double\"/><w:highlight w:val=\"yellow\"/>"
         "<w:color w:val=\"FF0000\"/><w:rStyle w:val=\"S\"/></w:rPr><w:t>ab</w:t></w:r>",
         {},
         "<w:p>" + pair("<w:r><w:rPr><w:rStyle w:val=\"S\"/>" + black + "<w:lang w:val=\"de-DE\"/></w:rPr><w:t>" +
                        bars(2) + "</w:t></w:r>") +
             "</w:p>"},
        {"a rendered page break stays, in a run of its own, before the pair",
         "<w:r><w:rPr><w:i/></w:rPr><w:t>ab</w:t><w:lastRenderedPageBreak/><w:t>cd</w:t></w:r>", {},
         "<w:p><w:r><w:rPr><w:i/></w:rPr><w:lastRenderedPageBreak/></w:r>" + pair(bar(4, "<w:i/>")) + "</w:p>"},
    };
    for (const Case& c : cases) {
        const auto document = parse(documentXml("<w:p>" + c.paragraph + "</w:p>"));
        const QString flat = WordTextMapper::extract(*document)->flatText();
        const QString selected = c.selected.isEmpty() ? flat.chopped(1) : c.selected;
        const auto result = redactDocument(*document, {select(*document, "Section 1", selected)}, {});
        EXPECT_EQ(bodyOf(*result.redacted), c.expectedBody) << c.name;
    }

    const auto carriage = parse(documentXml("<w:p><w:r><w:t>a</w:t><w:cr w:type=\"page\"/></w:r></w:p>"));
    EXPECT_EQ(detailsOf([&] { redactDocument(*carriage, {{"Section 1", 0, 2, "a\n"}}, {}); }),
              std::vector<std::string>{"a selected `w:cr` carries a `w:type` that is not one of its fixed values, so "
                                       "Tressel cannot keep the break without carrying markup from the redacted run"});
}

TEST(WordRedaction, BookmarkIdsFollowTheLargestAndNeverWrap) {
    const QString marks = "<w:bookmarkStart w:id=\"0\" w:name=\"a\"/><w:bookmarkEnd w:id=\"0\"/>"
                          "<w:bookmarkStart w:id=\"%1\" w:name=\"b\"/><w:bookmarkEnd w:id=\"%1\"/>";
    auto redactWith = [&](const QString& largest) {
        const auto document =
            parse(documentXml("<w:p>" + marks.arg(largest) + "<w:r><w:t>one</w:t></w:r></w:p><w:p><w:r><w:t>two</w:t>"
                              "</w:r></w:p>"));
        return bodyOf(*redactDocument(*document,
                                      {select(*document, "Section 2", "two"), select(*document, "Section 1", "one")},
                                      {})
                           .redacted);
    };
    const std::string body = redactWith("7");
    EXPECT_NE(body.find("w:id=\"8\" w:name=\"_trSection1_0\""), std::string::npos) << body;
    EXPECT_NE(body.find("w:id=\"9\" w:name=\"_trSection2_0\""), std::string::npos) << body;
    EXPECT_NE(redactWith(" 0x10 ").find("w:id=\"17\" w:name=\"_trSection1_0\""), std::string::npos);
    EXPECT_NE(redactWith("9223372036854775805").find("w:id=\"9223372036854775807\""), std::string::npos);
    EXPECT_EQ(detailsOf([&] { redactWith("9223372036854775806"); }),
              std::vector<std::string>{"the document's bookmark ids run up to 9223372036854775806, which leaves no room "
                                       "to number the redaction's 2 bookmarks"});
    EXPECT_FALSE(detailsOf([&] { redactWith("0xFFFFFFFFFFFFFFFF"); }).empty());
}

TEST(WordRedaction, RangesKeepDocumentOrderAcrossSectionsAndParagraphs) {
    const auto document = parse(documentXml("<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>aa bb cc dd</w:t></w:r></w:p>"
                                            "<w:p><w:r><w:t>ee ff</w:t></w:r></w:p>"));
    // Section 2 twice across both paragraphs, Section 1 in between, listed out of order.
    const auto result = redactDocument(*document,
                                       {select(*document, "Section 2", "dd\nee"), select(*document, "Section 1", "bb"),
                                        select(*document, "Section 2", "aa")},
                                       {});
    const std::string body = bodyOf(*result.redacted);
    const std::string b = "<w:rPr><w:b/></w:rPr>";
    EXPECT_EQ(body.substr(0, body.find("</w:p>") + 6),
              "<w:p><w:bookmarkStart w:id=\"1\" w:name=\"_trSection2_0\"/><w:r><w:rPr><w:b/><w:noProof w:val=\"true\"/>"
              "<w:color w:val=\"000000\"/><w:highlight w:val=\"black\"/><w:u w:val=\"none\"/></w:rPr><w:t>" +
                  bars(2) + "</w:t></w:r><w:bookmarkEnd w:id=\"1\"/><w:r>" + b +
                  "<w:t xml:space=\"preserve\"> </w:t></w:r><w:bookmarkStart w:id=\"2\" w:name=\"_trSection1_0\"/>"
                  "<w:r><w:rPr><w:b/><w:noProof w:val=\"true\"/><w:color w:val=\"000000\"/><w:highlight "
                  "w:val=\"black\"/><w:u w:val=\"none\"/></w:rPr><w:t>" +
                  bars(2) + "</w:t></w:r><w:bookmarkEnd w:id=\"2\"/><w:r>" + b +
                  "<w:t xml:space=\"preserve\"> cc </w:t></w:r><w:bookmarkStart w:id=\"3\" "
                  "w:name=\"_trSection2_1\"/><w:r><w:rPr><w:b/><w:noProof w:val=\"true\"/><w:color w:val=\"000000\"/>"
                  "<w:highlight w:val=\"black\"/><w:u w:val=\"none\"/></w:rPr><w:t>" +
                  bars(2) + "</w:t></w:r><w:bookmarkEnd w:id=\"3\"/></w:p>");
    EXPECT_NE(body.find("<w:bookmarkStart w:id=\"4\" w:name=\"_trSection2_2\"/>"), std::string::npos);
    ASSERT_EQ(result.fragments.size(), 2);
    EXPECT_EQ(str(result.fragments[0].section), "Section 2") << "order of first appearance in the caller's list";
    ASSERT_EQ(result.fragments[0].ranges.size(), 3);
    EXPECT_EQ(str(result.fragments[0].ranges[2].bookmark), "_trSection2_2");
    EXPECT_EQ(str(result.fragments[1].section), "Section 1");
    // Two sections share the run: the shells are written for the run's own scope.
    EXPECT_NE(result.fragments[1].ranges[0].runsXml.indexOf("<w:t>bb</w:t>"), -1);
}

TEST(WordRedaction, FragmentsCarryWhatTheyNeedAndNothingMore) {
    const QByteArray xml =
        "<w:document xmlns:w=\"" + kW.toUtf8() +
        "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
        "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
        "xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\" xmlns:tr=\"urn:mine\" "
        "xmlns:unused=\"urn:unused\"><w:body>"
        "<w:p><w:r><w:rPr mc:Ignorable=\"w14\"><w:b/></w:rPr><w:t>plain</w:t></w:r></w:p>"
        "<w:p><w:hyperlink r:id=\"rId5\"><w:r><w:t>link</w:t></w:r></w:hyperlink>"
        "<w:hyperlink r:id=\"rId5\"><w:r><w:t>again</w:t></w:r></w:hyperlink></w:p>"
        "<w:p><w:hyperlink r:id=\"rId9\"><w:r><w:t>lost</w:t></w:r></w:hyperlink></w:p>"
        "</w:body></w:document>";
    const auto document = parse(xml);
    const WordRelationships rels = {{"rId5", {"https://example.com", "External"}}};
    const auto result = redactDocument(
        *document, {select(*document, "Section 1", "plain"), select(*document, "Section 2", "linkagain")}, rels);
    const QString plain = result.fragments[0].ranges[0].runsXml;
    EXPECT_EQ(str(plain), "<tr1:runs xmlns:tr1=\"urn:tressel:docx-fragment:1\" xmlns:w=\"" + str(kW) +
                              "\"><w:r><w:rPr><w:b/></w:rPr><w:t>plain</w:t></w:r></tr1:runs>");
    const WordFragmentRange& link = result.fragments[1].ranges[0];
    EXPECT_EQ(link.rels, (QList<WordFragmentRel>{{"rId5", "https://example.com", "External"}}));
    EXPECT_NE(link.runsXml.indexOf("xmlns:r="), -1);
    const std::string body = bodyOf(*result.redacted);
    EXPECT_EQ(body.find("hyperlink"), body.rfind("hyperlink", body.find("lost"))) << "only the unselected link stays";
    EXPECT_EQ(body.find("w:hyperlink r:id=\"rId5\""), std::string::npos);

    EXPECT_EQ(detailsOf([&] { redactDocument(*document, {select(*document, "Section 1", "lost")}, rels); }),
              std::vector<std::string>{"the link relationship `rId9` is missing from `word/_rels/document.xml.rels`, "
                                       "so Tressel cannot seal where it points"});
}

TEST(WordRedaction, ContentControlLabelsTravelOnlyWithOneSection) {
    const QString control = "<w:sdt><w:sdtPr><w:alias w:val=\"Name\"/><w:tag/></w:sdtPr><w:sdtContent>"
                            "<w:p><w:r><w:t>aa bb</w:t></w:r></w:p></w:sdtContent></w:sdt><w:p><w:r><w:t>cc</w:t></w:r>"
                            "</w:p>";
    const auto document = parse(documentXml(control));
    const auto one = redactDocument(
        *document, {select(*document, "Section 1", "aa"), select(*document, "Section 1", "bb")}, {});
    ASSERT_EQ(one.fragments[0].ranges.size(), 2);
    for (const WordFragmentRange& range : one.fragments[0].ranges) {
        EXPECT_EQ(range.sdtLabels, (WordSdtLabels{QStringLiteral("Name"), QString("")}));
    }
    EXPECT_EQ(bodyOf(*one.redacted).find("w:alias"), std::string::npos);
    EXPECT_EQ(bodyOf(*one.redacted).find("w:tag"), std::string::npos);

    const QList<WordSelection> shared = {select(*document, "Section 1", "aa"), select(*document, "Section 2", "bb"),
                                         select(*document, "Section 3", "cc")};
    const auto two = redactDocument(*document, shared, {});
    EXPECT_FALSE(two.fragments[0].ranges[0].sdtLabels);
    EXPECT_FALSE(two.fragments[1].ranges[0].sdtLabels);
    EXPECT_FALSE(two.fragments[2].ranges[0].sdtLabels);
    EXPECT_EQ(bodyOf(*two.redacted).find("w:alias"), std::string::npos);
    const auto plan = planRedaction(*document, shared, {});
    EXPECT_EQ(plan.droppedLabelControls, 1);
    EXPECT_EQ(plan.sealedLabelControls, 0);
}

TEST(WordRedaction, SelectionsAndLinkRelationshipsFromTheirSources) {
    EXPECT_EQ(str(WordSelection{"Section 2", 10, 25, "x"}.toString()), "Section 2[10,25)");
    const QList<WordSelection> selections = selectionsOf({TextRedaction(3, 1, 4, "abc", QStringLiteral("Layer"))});
    EXPECT_EQ(selections, (QList<WordSelection>{{"Section 3", 1, 4, "abc"}}));

    const QByteArray rels = test::relsXml(test::relationship("rId1", "hyperlink", "https://a.example", true) +
                                          test::relationship("rId2", "hyperlink", "#inside") +
                                          test::relationship("rId3", "styles", "styles.xml") +
                                          test::relationship("rId1", "hyperlink", "https://b.example", true));
    pugi::xml_document parsed;
    ASSERT_TRUE(parsed.load_buffer(rels.constData(), size_t(rels.size())));
    const WordRelationships map = parseHyperlinkRelationships(parsed);
    EXPECT_EQ(map.size(), 2);
    EXPECT_EQ(str(map.value("rId1").target), "https://b.example");
    EXPECT_EQ(str(map.value("rId1").targetMode), "External");
    EXPECT_EQ(str(map.value("rId2").targetMode), "Internal");
}

// The prefixes a fragment's copies name, found in one walk, are those the
// general search finds: through element and attribute names, past a copy or
// a descendant that declares the prefix for itself, and back out of it.
TEST(WordRedaction, PrefixesWrittenInCopiesAreThoseTheGeneralSearchFinds) {
    const NamespaceBindings bindings{{std::nullopt, QStringLiteral("urn:default")}, {QStringLiteral("w"), QStringLiteral("urn:w")},
                                     {QStringLiteral("w14"), QStringLiteral("urn:w14")}, {QStringLiteral("r"), QStringLiteral("urn:r")},
                                     {QStringLiteral("xml"), QStringLiteral("http://www.w3.org/XML/1998/namespace")},
                                     {QStringLiteral("b"), QStringLiteral("urn:b")}};
    struct Case {
        const char* name;
        const char* copies;  // the holder's children
        std::vector<std::string> used;
    };
    const Case cases[] = {
        {"element and attribute prefixes", "<w:r w:rsidR=\"1\"><w:rPr><w:b/></w:rPr></w:r><w:r r:id=\"x\"/>", {"w", "r"}},
        {"unprefixed names take the default", "<r><rPr/></r>", {""}},
        {"a copy declaring its own prefix", "<w14:x xmlns:w14=\"urn:other\"><w14:y/></w14:x>", {}},
        {"declared below, used beside", "<w:r><w:x xmlns:b=\"urn:b2\"><b:y/></w:x><b:z/></w:r>", {"w", "b"}},
        {"declared below only", "<w:r><w:x xmlns:b=\"urn:b2\"><b:y><b:q/></b:y></w:x><w:t/></w:r>", {"w"}},
        {"a default declared below", "<w:r><x xmlns=\"urn:d\"><y/></x></w:r>", {"w"}},
        {"xml attributes", "<w:t xml:space=\"preserve\"/>", {"w", "xml"}},
        {"deep nesting", "<w:a><w:b><w:c><w:d w14:v=\"1\"/></w:c></w:b></w:a>", {"w", "w14"}},
    };
    for (const Case& c : cases) {
        pugi::xml_document document;
        ASSERT_TRUE(document.load_string((std::string("<holder>") + c.copies + "</holder>").c_str())) << c.name;
        std::vector<pugi::xml_node> copies;
        for (pugi::xml_node child : document.first_child().children()) {
            copies.push_back(child);
        }
        const QList<NamespaceBindings::Key> general =
            prefixesNamedBy(QList<pugi::xml_node>(copies.begin(), copies.end()), bindings);
        const auto written = word_redaction::writtenPrefixesOf(copies, bindings);
        ASSERT_TRUE(written.has_value()) << c.name;
        EXPECT_EQ(*written, general) << c.name;
        std::vector<std::string> names;
        for (const auto& key : *written) {
            names.push_back(str(key.value_or(QString())));
        }
        std::vector<std::string> expected = c.used;
        EXPECT_EQ(names, expected) << c.name;
    }
    pugi::xml_document compatibility;
    ASSERT_TRUE(compatibility.load_string("<holder><w:r mc:Ignorable=\"w14\"/></holder>"));
    EXPECT_FALSE(word_redaction::writtenPrefixesOf({compatibility.first_child().first_child()}, bindings))
        << "an attribute that names prefixes is left to the general search";
}

}  // namespace word_redaction_tests
