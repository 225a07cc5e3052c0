#include "word/word_xml_part.h"
#include "support/docx_builder.h"
#include "support/qt_text.h"
#include "word/docx_duzi_exception.h"
#include "word/layered/word_text_mapping.h"

#include <gtest/gtest.h>

#include "foundation/work_meter.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using tressel::DocxDuziException;
using tressel::SelectedSpan;
using tressel::WordTextMapper;
using tressel::WordTextMapping;
using tressel::WordTextUnit;
using tressel::WordTokenKind;
using tressel::test::documentXml;
using tressel::test::str;

namespace word_text_mapping_tests {
namespace {

struct Mapped {
    tressel::XmlDocument document;
    std::unique_ptr<WordTextMapping> mapping;
};

Mapped mapXml(const QByteArray& xml) {
    Mapped mapped{tressel::parseXmlPart(xml, QStringLiteral("word/document.xml")), nullptr};
    mapped.mapping = WordTextMapper::extract(*mapped.document);
    return mapped;
}

Mapped mapBody(const QString& body) { return mapXml(documentXml(body)); }

// The one detail line of a refusal of `action`, or "<none>".
template <typename Action>
std::string refusalOf(Action action) {
    try {
        action();
    } catch (const DocxDuziException& e) {
        EXPECT_EQ(str(e.code()), "docx_unsupported_feature");
        EXPECT_EQ(str(e.message()), "This document contains features that cannot be safely redacted yet");
        EXPECT_EQ(e.details().size(), 1);
        return str(e.details().value(0));
    }
    return "<none>";
}

QString run(const QString& text) { return QStringLiteral("<w:r><w:t>%1</w:t></w:r>").arg(text); }
QString para(const QString& inner) { return QStringLiteral("<w:p>%1</w:p>").arg(inner); }

const QString kPageField = QStringLiteral(
    "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText xml:space=\"preserve\"> PAGE "
    "</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>3</w:t></w:r>"
    "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>");

}  // namespace

TEST(WordTextMapping, FlatTextOfEachKindOfContent) {
    struct Case {
        const char* name;
        QString body;
        QString flat;
    };
    const Case cases[] = {
        {"paragraphs", para(run("Hello")) + para(run("World")) + "<w:p/>", "Hello\nWorld\n\n"},
        {"trimmed text", para("<w:r><w:t> x </w:t></w:r>"), "x\n"},
        {"preserved text", para("<w:r><w:t xml:space=\"preserve\"> x </w:t></w:r>"), " x \n"},
        {"no-break space stays", para(QStringLiteral("<w:r><w:t>\u00a0x</w:t></w:r>")), QStringLiteral("\u00a0x\n")},
        {"tokens", para("<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:cr/><w:noBreakHyphen/></w:r>"),
         QStringLiteral("a\tb\n\n\u2011\n")},
        {"symbols", para("<w:r><w:sym w:font=\"Symbol\" w:char=\"F0B7\"/><w:sym w:char=\"1F600\"/></w:r>"),
         QStringLiteral("\uf0b7\U0001F600\n")},
        {"table", "<w:tbl><w:tblPr/><w:tr><w:tc>" + para(run("A")) + "</w:tc><w:tc>" + para(run("B")) +
                      "</w:tc></w:tr></w:tbl>",
         "A\n\tB\n\n"},
        {"cells in a content control",
         "<w:tbl><w:tr><w:tc>" + para(run("A")) + "</w:tc><w:sdt><w:sdtContent><w:tc>" + para(run("B")) +
             "</w:tc></w:sdtContent></w:sdt></w:tr><w:sdt><w:sdtContent><w:tr><w:tc>" + para(run("C")) +
             "</w:tc></w:tr></w:sdtContent></w:sdt></w:tbl>",
         "A\n\tB\n\nC\n\n"},
        {"content controls", "<w:sdt><w:sdtContent>" + para("<w:sdt><w:sdtContent>" + run("in") +
                                                              "</w:sdtContent></w:sdt>" + run("out")) +
                                 "</w:sdtContent></w:sdt>",
         "inout\n"},
        {"instruction and result", para(run("p") + kPageField), "p3\n"},
        {"link and other markup",
         para("<w:hyperlink r:id=\"rId1\">" + run("link") + "</w:hyperlink><w:bookmarkStart w:id=\"1\" w:name=\"b\"/>"
              "<w:r><w:rPr><w:b/></w:rPr><w:softHyphen/><w:t>x</w:t></w:r>"
              "<v:shape><w:r><w:t>hidden</w:t></w:r></v:shape>"),
         "linkx\n"},
        {"a paragraph that binds w elsewhere",
         para(run("a")) + "<w:p xmlns:w=\"urn:other\"><w:r><w:t>b</w:t></w:r></w:p>", "a\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(str(mapBody(c.body).mapping->flatText()), str(c.flat)) << c.name;
    }
    // The main namespace as the default namespace reads the same.
    const auto unprefixed = mapXml(
        "<document xmlns=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><body><p><r><t>a</t><tab/>"
        "</r></p></body></document>");
    EXPECT_EQ(str(unprefixed.mapping->flatText()), "a\t\n");
}

TEST(WordTextMapping, UnitsGroupsLinksAndFields) {
    const auto mapped = mapBody(para("<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/></w:r>" + kPageField) +
                                para("<w:hyperlink r:id=\"rId1\">" + run("go") + "</w:hyperlink>"
                                     "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>PAGE</w:instrText>"
                                     "</w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r>"
                                     "<w:fldSimple w:instr=\"NUMPAGES\">" + run("9") + "</w:fldSimple>"));
    const WordTextMapping& m = *mapped.mapping;
    EXPECT_EQ(str(m.flatText()), "a\tb\n3\ngo9\n");
    const auto& units = m.units();
    ASSERT_EQ(units.size(), 7u);
    EXPECT_EQ(units[0].kind, WordTextUnit::Kind::Text);
    EXPECT_EQ(units[1].kind, WordTextUnit::Kind::Token);
    EXPECT_EQ(units[1].tokenKind, WordTokenKind::Barred);
    EXPECT_EQ(units[3].tokenKind, WordTokenKind::Structural);
    EXPECT_EQ(units[0].group, units[2].group);
    EXPECT_EQ(units[0].run, units[2].run);
    EXPECT_EQ(units[4].kind, WordTextUnit::Kind::FieldText);
    EXPECT_FALSE(units[4].element);
    EXPECT_NE(units[5].container, units[0].container);
    EXPECT_EQ(str(units[5].container.name()), "w:p");
    EXPECT_EQ(units[6].kind, WordTextUnit::Kind::FieldText);
    ASSERT_EQ(m.hyperlinks().size(), 1);
    EXPECT_EQ(m.hyperlinks()[0].start, 6);
    EXPECT_EQ(m.hyperlinks()[0].end, 8);
    EXPECT_EQ(str(m.hyperlinks()[0].displayText), "go");
    ASSERT_EQ(m.fields().size(), 3);
    EXPECT_EQ(m.fields()[0].start, 4);  // the PAGE result "3"
    EXPECT_EQ(m.fields()[0].end, 5);
    EXPECT_EQ(m.fields()[1].start, 8);  // no result: an empty span
    EXPECT_EQ(m.fields()[1].end, 8);
    EXPECT_EQ(m.fields()[2].start, 8);  // the simple field
    EXPECT_EQ(m.fields()[2].end, 9);
}

TEST(WordTextMapping, RefusesWhatItCannotRead) {
    const std::string twoOf = "a `%1` carries more than one `w:%2`, and only one of them can be read — the others "
                              "would ride out of the redaction unseen";
    auto twoOfText = [&](const char* owner, const char* name) {
        return str(QString::fromStdString(twoOf).arg(owner, name));
    };
    const std::string sym = "a `w:sym` symbol has no readable `w:char` code point, so Tressel cannot tell what it "
                            "puts on the page";
    struct Case {
        QByteArray xml;
        std::string refusal;
    };
    const Case cases[] = {
        {documentXml(para("<w:r><w:sym w:char=\"110000\"/></w:r>")), sym},
        {documentXml(para("<w:r><w:sym w:font=\"Symbol\"/></w:r>")), sym},
        {documentXml(para("<w:r><w:sym w:char=\"0x41\"/></w:r>")), sym},
        {documentXml(para("<w:r><w:sym w:char=\"\"/></w:r>")), sym},
        {documentXml("<w:sdt><w:sdtContent/><w:sdtContent/></w:sdt>"), twoOfText("w:sdt", "sdtContent")},
        {QByteArray("<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body/>"
                    "<w:body/></w:document>"),
         twoOfText("w:document", "body")},
        {QByteArray("<x:document xmlns:x=\"urn:x\" xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/"
                    "main\"><w:body/><w:body/></x:document>"),
         twoOfText("x:document", "body")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusalOf([&] { mapXml(c.xml); }), c.refusal) << c.xml.toStdString();
    }
    // Two bodies of another namespace are no concern; no body maps to nothing.
    EXPECT_EQ(str(mapXml("<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                         "xmlns:x=\"urn:x\"><x:body/><x:body/></w:document>")
                      .mapping->flatText()),
              "");
}

TEST(WordTextMapping, ResolvesSelectionsOrRefusesThem) {
    // "ab", a field result "3" at 2, "cd"; a link "go" at 6..8; "x"; an empty
    // field at 9; "e" and a combining acute at 9..11; an emoji at 11..13.
    const auto mapped = mapBody(
        para(run("ab") + kPageField + run("cd")) +
        para("<w:hyperlink r:id=\"rId1\">" + run("go") + "</w:hyperlink>" + run("x") +
             "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r>" +
             run(QStringLiteral("e\u0301\U0001F600"))));
    const WordTextMapping& m = *mapped.mapping;
    ASSERT_EQ(str(m.flatText()), str(QStringLiteral("ab3cd\ngox") + QStringLiteral("e\u0301\U0001F600\n")));
    const std::string field = "the selection covers a field result, which Tressel cannot redact — Word rewrites it "
                              "on every refresh; select the text around it instead";
    const std::string link = "the selection covers only part of the link `go` — a link is redacted whole";
    auto splits = [](int at) {
        return "the selection begins or ends at character " + std::to_string(at) +
               ", which splits a character in two — select whole characters";
    };
    struct Case {
        qsizetype start;
        qsizetype end;
        std::string refusal;  // "<none>" when accepted
    };
    const Case cases[] = {
        {1, 3, field},        {2, 3, field},   {2, 2 + 0, "<none>"}, {0, 2, "<none>"}, {3, 5, "<none>"},
        {0, 5, field},        {7, 9, link},    {5, 7, link},          {6, 8, "<none>"}, {5, 9, "<none>"},
        {8, 11, field},       {9, 11, "<none>"}, {8, 9, "<none>"},     {9, 10, splits(10)},
        {12, 13, splits(12)}, {11, 13, "<none>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusalOf([&] { m.resolveSelection(c.start, c.end); }), c.refusal) << c.start << ".." << c.end;
    }
    for (auto [start, end] : {std::pair<qsizetype, qsizetype>{-1, 2}, {3, 2}, {0, 15}}) {
        try {
            m.resolveSelection(start, end);
            ADD_FAILURE() << start << ".." << end;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "selection (" + std::to_string(start) + ", " + std::to_string(end) +
                                                 ") is not a range within 0..14");
        }
    }
}

TEST(WordTextMapping, SelectionsBecomeRangesPerGroup) {
    const auto mapped = mapBody(para(run("Hello") + "<w:bookmarkStart w:id=\"1\" w:name=\"b\"/>" +
                                     "<w:r><w:t>big</w:t><w:tab/></w:r>") +
                                para(run("World")) + "<w:p/>" + para(run("end")));
    const WordTextMapping& m = *mapped.mapping;
    ASSERT_EQ(str(m.flatText()), "Hellobig\t\nWorld\n\nend\n");

    const auto inOne = m.resolveSelection(1, 7);  // "ellobi": two groups around the bookmark
    ASSERT_EQ(inOne.size(), 2);
    EXPECT_EQ(inOne[0].container, inOne[1].container);
    ASSERT_EQ(inOne[0].spans.size(), 1);
    EXPECT_EQ(inOne[0].spans[0].kind, SelectedSpan::Kind::Text);
    EXPECT_EQ(inOne[0].spans[0].from, 1);
    EXPECT_EQ(inOne[0].spans[0].to, 5);
    EXPECT_EQ(inOne[1].spans[0].from, 0);
    EXPECT_EQ(inOne[1].spans[0].to, 2);

    const auto across = m.resolveSelection(7, 12);  // "g", tab, LF, "Wo"
    ASSERT_EQ(across.size(), 2);
    EXPECT_NE(across[0].container, across[1].container);
    ASSERT_EQ(across[0].spans.size(), 2);
    EXPECT_EQ(across[0].spans[1].kind, SelectedSpan::Kind::Token);
    EXPECT_EQ(str(across[0].spans[1].element.name()), "w:tab");
    EXPECT_EQ(across[1].spans[0].to, 2);

    EXPECT_TRUE(m.resolveSelection(15, 17).isEmpty());  // separators only
}

TEST(WordTextMapping, OnlyTheFieldsTheScannerPairedCount) {
    // A field nested in another's result is not paired by the field scanner
    // (the admission refuses it): the outer result, inner field included, is
    // one field result.
    const auto mapped = mapBody(para(
        run("a") +
        "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>REF x</w:instrText></w:r>"
        "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" +
        kPageField + run("tail") + "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>" + run("b")));
    const WordTextMapping& m = *mapped.mapping;
    ASSERT_EQ(str(m.flatText()), "a3tailb\n");
    EXPECT_NE(refusalOf([&] { m.resolveSelection(3, 5); }), "<none>");
    EXPECT_EQ(refusalOf([&] { m.resolveSelection(6, 7); }), "<none>");
    ASSERT_EQ(m.fields().size(), 1);
    EXPECT_EQ(m.fields()[0].start, 1);
    EXPECT_EQ(m.fields()[0].end, 6);
}

TEST(WordTextMapping, DeepNestingDoesNotDeepenTheCallStack) {
    // Read directly (the part reader caps nesting lower); the walk keeps its
    // own stack.
    constexpr int depth = 100000;
    QByteArray xml = "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
    for (int i = 0; i < depth; ++i) {
        xml += "<w:sdt><w:sdtContent>";
    }
    xml += "<w:p><w:r><w:t>deep</w:t></w:r></w:p>";
    for (int i = 0; i < depth; ++i) {
        xml += "</w:sdtContent></w:sdt>";
    }
    xml += "</w:body></w:document>";
    pugi::xml_document document;
    ASSERT_TRUE(document.load_buffer(xml.constData(), size_t(xml.size())));
    EXPECT_EQ(str(WordTextMapper::extract(document)->flatText()), "deep\n");
}

// Every cut of a w:t's effective text, read in place, is the same text as
// the cut of the text decoded whole: trimming, CDATA beside text, characters
// of two and four bytes (and two UTF-16 units), preserved spaces.
TEST(WordEffectiveText, CutsInPlaceAsTheWholeTextCutsWhole) {
    const char* const cases[] = {
        "<w:t>plain</w:t>",
        "<w:t>  \t trimmed both ends \n</w:t>",
        "<w:t xml:space=\"preserve\">  kept  </w:t>",
        "<w:t>caf\u00e9 \U0001F44D\U0001F3FD \u4e2d\u6587</w:t>",
        "<w:t> a<![CDATA[ \U0001F1E9\U0001F1EA b]]>c\u00e9 <![CDATA[  ]]></w:t>",
        "<w:t>   </w:t>",
        "<w:t/>",
    };
    for (const char* xml : cases) {
        SCOPED_TRACE(xml);
        const Mapped mapped = mapBody(QStringLiteral("<w:p><w:r>%1</w:r></w:p>").arg(QString::fromUtf8(xml)));
        const pugi::xml_node t = mapped.document->document_element().first_child().first_child().first_child().first_child();
        ASSERT_STREQ(t.name(), "w:t");
        const QString whole = WordTextMapper::effectiveTextOf(t);
        const tressel::WordEffectiveText text(t);
        ASSERT_EQ(text.size(), whole.size());
        for (qsizetype from = 0; from <= whole.size(); ++from) {
            for (qsizetype to = from; to <= whole.size(); ++to) {
                if (whole.mid(from, to - from).isValidUtf16()) {
                    std::string storage;
                    const std::string_view utf8 = text.utf8(from, to, storage);
                    EXPECT_EQ(QString::fromUtf8(utf8.data(), qsizetype(utf8.size())), whole.mid(from, to - from))
                        << from << ".." << to;
                    EXPECT_EQ(text.mid(from, to), whole.mid(from, to - from)) << from << ".." << to;
                }
            }
        }
    }
}

// A mapping carried over to a copy of its document is the copy's own mapping.
TEST(WordTextMapping, CarriedOverToACopyMapsTheCopy) {
    const Mapped mapped = mapBody(
        "<w:p><w:r><w:t>one</w:t><w:tab/><w:t>two</w:t></w:r><w:hyperlink w:anchor=\"a\"><w:r><w:t>link</w:t></w:r>"
        "</w:hyperlink></w:p><w:tbl><w:tr><w:tc><w:p><w:sdt><w:sdtContent><w:r><w:t>cell</w:t></w:r></w:sdtContent>"
        "</w:sdt></w:p></w:tc></w:tr></w:tbl>");
    pugi::xml_document copy;
    copy.reset(*mapped.document);
    const auto carried = WordTextMapper::retarget(*mapped.mapping, *mapped.document, copy);
    const auto own = WordTextMapper::extract(copy);
    EXPECT_EQ(carried->flatText(), own->flatText());
    EXPECT_EQ(carried->flatText().constData(), mapped.mapping->flatText().constData());
    ASSERT_EQ(carried->units().size(), own->units().size());
    for (size_t i = 0; i < own->units().size(); ++i) {
        const WordTextUnit& a = carried->units()[i];
        const WordTextUnit& b = own->units()[i];
        EXPECT_TRUE(a.start == b.start && a.end == b.end && a.kind == b.kind && a.group == b.group) << i;
        EXPECT_TRUE(a.container == b.container && a.run == b.run && a.element == b.element) << i;
    }
    EXPECT_EQ(carried->resolveSelection(1, 7).front().spans.size(), own->resolveSelection(1, 7).front().spans.size());
}

TEST(WordTextMapping, WalkBesideTheFieldScanMapsAsAfterIt) {
    // The walk beside the field scan takes each field character's mark from
    // its type and is kept only where the scan agrees: for every kind of
    // field markup, well formed or not, the mapping, refusal and steps are
    // those of the walk after the scan.
    const QString begin = QStringLiteral("<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>");
    const QString separate = QStringLiteral("<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>");
    const QString end = QStringLiteral("<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>");
    auto instruction = [](const QString& text) { return QStringLiteral("<w:r><w:instrText>%1</w:instrText></w:r>").arg(text); };
    const std::vector<std::pair<const char*, QString>> cases = {
        {"one field", para(run("a") + kPageField + run("b"))},
        {"a field in another's instruction",
         para(begin + instruction("IF ") + kPageField + instruction(" = 1 x y") + separate + run("x") + end)},
        {"a field in another's result", para(begin + instruction("REF a") + separate + kPageField + end + run("z"))},
        {"a field across paragraphs", para(run("p") + begin + instruction("PAGE") + separate + run("4")) +
                                          para(run("5") + end + run("q"))},
        {"a field without a result", para(begin + instruction("PAGE") + end + run("r"))},
        {"a simple field", para("<w:fldSimple w:instr=\"PAGE\">" + run("7") + "</w:fldSimple>" + run("s"))},
        {"a field in a link and a control",
         para("<w:hyperlink w:anchor=\"x\">" + run("go ") + kPageField + "</w:hyperlink>") +
             "<w:sdt><w:sdtPr><w:alias w:val=\"A\"/></w:sdtPr><w:sdtContent>" + para(kPageField + run("c")) +
             "</w:sdtContent></w:sdt>"},
        {"an unknown type", para(run("a") + "<w:r><w:fldChar w:fldCharType=\"bogus\"/></w:r>" + run("b"))},
        {"a field that never ends", para(run("a") + begin + instruction("PAGE") + separate + run("9"))},
        {"an end without a beginning", para(run("a") + separate + run("b") + end + run("c"))},
        {"an unreadable symbol after a field", para(kPageField + "<w:r><w:sym w:char=\"zz\"/></w:r>")},
    };
    struct Outcome {
        std::string text;
        std::vector<std::pair<qsizetype, qsizetype>> fields;
        std::vector<std::pair<qsizetype, qsizetype>> links;
        std::vector<std::tuple<int, qsizetype, qsizetype, pugi::xml_node_struct*, pugi::xml_node_struct*, int>> units;
        std::string refusal;
        tressel::WorkMeter::Steps steps = 0;
        std::string handedOn;  // the last text given to the caller as a walk ended
        bool operator==(const Outcome&) const = default;
    };
    auto map = [](const pugi::xml_document& document, bool serial) {
        std::optional<tressel::SerialFieldScanForTesting> scope;
        if (serial) {
            scope.emplace(true);
        }
        Outcome outcome;
        tressel::WorkMeter meter(1'000'000, "test mapping");
        {
            const tressel::WorkMeter::Use use(meter);
            try {
                const auto mapping = WordTextMapper::extract(
                    document, WordTextMapper::Extent::Full,
                    [&outcome](const QString& text) { outcome.handedOn = str(text); });
                outcome.text = str(mapping->flatText());
                for (const auto& field : mapping->fields()) {
                    outcome.fields.emplace_back(field.start, field.end);
                }
                for (const auto& link : mapping->hyperlinks()) {
                    outcome.links.emplace_back(link.start, link.end);
                }
                for (const WordTextUnit& unit : mapping->units()) {
                    outcome.units.emplace_back(int(unit.kind), unit.start, unit.end, unit.run.internal_object(),
                                               unit.element.internal_object(), unit.group);
                }
            } catch (const DocxDuziException& e) {
                outcome.refusal = str(e.details().join(QLatin1Char('\n')));
                outcome.handedOn.clear();  // means nothing for a refused mapping
            }
        }
        outcome.steps = meter.used();
        return outcome;
    };
    for (const auto& [name, body] : cases) {
        const auto document = tressel::parseXmlPart(documentXml(body), QStringLiteral("word/document.xml"));
        const Outcome after = map(*document, true);
        EXPECT_EQ(map(*document, false), after) << name;
        EXPECT_GT(after.steps, 0u) << name;
        EXPECT_EQ(after.handedOn, after.text) << name;
    }
}

// The walk reads a w:t's text where it lies: the flat text holds what the
// whole cut of WordEffectiveText gives, charged as that cut charges, for
// text of every shape, well-formed UTF-8 or not (the tree is loaded here
// without the part reader's check).
TEST(WordTextMapping, TextReadInPlaceAsItsWholeCut) {
    const std::string longText = std::string(3000, 'a') + "\xc3\xa9\xf0\x9f\x98\x80" + std::string(2500, ' ') + "z";
    const std::string cases[] = {
        "<w:t>plain</w:t>",
        "<w:t> \t trimmed \r\n</w:t>",
        "<w:t xml:space=\"preserve\">  kept  </w:t>",
        "<w:t>caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd ok</w:t>",
        "<w:t>\xef\xbb\xbf" "bom \xef\xbf\xbf \xef\xbf\xbe \xee\x80\x80</w:t>",
        "<w:t>\xef\xbb\xbf\xef\xbb\xbf" "two boms, one \xef\xbb\xbf" "within</w:t>",
        "<w:t>exactly eight!</w:t>",
        "<w:t> a<![CDATA[ b ]]> c </w:t>",
        "<w:t><![CDATA[ only cdata ]]></w:t>",
        "<w:t>   </w:t>",
        "<w:t/>",
        "<w:t>" + longText + "</w:t>",
        "<w:t>" + longText + longText + "</w:t>",
        "<w:t xml:space=\"preserve\">" + std::string(4096, 'x') + "</w:t>",
        "<w:t>broken \xc3( and \xed\xa0\x80 and \xc0\xaf</w:t>",
        "<w:t>cut at the end \xe2\x82</w:t>",
        "<w:t>\x80 starts with a continuation</w:t>",
    };
    auto load = [](const std::string& t) {
        const std::string xml = "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                                "<w:body><w:p><w:r>" + t + "</w:r></w:p></w:body></w:document>";
        auto document = std::make_unique<pugi::xml_document>();
        EXPECT_TRUE(document->load_buffer(xml.data(), xml.size(), pugi::parse_full | pugi::parse_ws_pcdata,
                                          pugi::encoding_utf8));
        return document;
    };
    auto stepsOf = [](auto&& work) {
        tressel::WorkMeter meter(1'000'000, "test mapping");
        const tressel::WorkMeter::Use use(meter);
        work();
        return meter.used();
    };
    const auto empty = load("<w:t/>");
    const auto emptySteps = stepsOf([&] { WordTextMapper::extract(*empty); });
    for (const std::string& t : cases) {
        SCOPED_TRACE(t.substr(0, 60));
        const auto document = load(t);
        const pugi::xml_node text = document->child("w:document").child("w:body").child("w:p").child("w:r").child("w:t");
        QString whole;
        const auto wholeSteps = stepsOf([&] { whole = WordTextMapper::effectiveTextOf(text); });
        for (const auto extent : {WordTextMapper::Extent::Full, WordTextMapper::Extent::FlatText}) {
            std::unique_ptr<WordTextMapping> mapping;
            const auto steps = stepsOf([&] { mapping = WordTextMapper::extract(*document, extent); });
            EXPECT_EQ(mapping->flatText(), whole + QLatin1Char('\n'));
            EXPECT_EQ(steps, emptySteps + wholeSteps);
        }
    }
}

// The flat text alone is the full mapping's flat text, walked, charged and
// refused alike, for every kind of content the walk reads.
TEST(WordTextMapping, FlatTextAloneAsTheFullMappingGivesIt) {
    const QString begin = QStringLiteral("<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>");
    const QString separate = QStringLiteral("<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>");
    const QString end = QStringLiteral("<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>");
    auto instruction = [](const QString& text) {
        return QStringLiteral("<w:r><w:instrText>%1</w:instrText></w:r>").arg(text);
    };
    const std::vector<std::pair<const char*, QString>> cases = {
        {"fields", para(run("a") + kPageField + run("b")) +
                       para(begin + instruction("PAGE") + separate + run("4")) + para(run("5") + end + run("q")) +
                       para(begin + instruction("REF a") + separate + kPageField + end + run("z")) +
                       para("<w:fldSimple w:instr=\"PAGE\">" + run("7") + "</w:fldSimple>" + run("s"))},
        {"an unfinished field", para(run("a") + begin + instruction("PAGE") + separate + run("9"))},
        {"links and controls",
         para("<w:hyperlink w:anchor=\"x\">" + run("go ") + kPageField + "</w:hyperlink>" +
              "<w:sdt><w:sdtContent>" + run("inline") + "</w:sdtContent></w:sdt>") +
             "<w:sdt><w:sdtContent>" + para(run("block")) + "</w:sdtContent></w:sdt>" +
             "<w:tbl><w:tr><w:tc>" + para(run("A")) + "</w:tc><w:sdt><w:sdtContent><w:tc>" + para(run("B")) +
             "</w:tc></w:sdtContent></w:sdt></w:tr></w:tbl>"},
        {"tokens", para("<w:r><w:t>a</w:t><w:tab/><w:br/><w:cr/><w:noBreakHyphen/><w:softHyphen/>"
                        "<w:sym w:char=\"F0B7\"/><w:t xml:space=\"preserve\"> b </w:t></w:r>")},
        {"notes and drawings", para(run("x") + "<w:r><w:footnoteReference w:id=\"1\"/></w:r>" +
                                    "<w:r><w:drawing/><w:t>beside</w:t></w:r>" + run("y"))},
        {"tracked changes",
         para("<w:ins w:id=\"1\">" + run("added") + "</w:ins><w:del w:id=\"2\"><w:r><w:delText>gone</w:delText>"
              "</w:r></w:del>" + run("kept"))},
        {"an unreadable symbol", para(run("a") + "<w:r><w:sym w:char=\"zz\"/></w:r>")},
        {"two contents", "<w:sdt><w:sdtContent/><w:sdtContent/></w:sdt>"},
    };
    struct Outcome {
        std::string text;
        std::string refusal;
        tressel::WorkMeter::Steps steps = 0;
        bool operator==(const Outcome&) const = default;
    };
    auto map = [](const pugi::xml_document& document, WordTextMapper::Extent extent) {
        Outcome outcome;
        tressel::WorkMeter meter(1'000'000, "test mapping");
        {
            const tressel::WorkMeter::Use use(meter);
            try {
                const auto mapping = WordTextMapper::extract(document, extent);
                outcome.text = str(mapping->flatText());
                if (extent == WordTextMapper::Extent::FlatText) {
                    EXPECT_TRUE(mapping->units().empty() && mapping->fields().isEmpty() &&
                                mapping->hyperlinks().isEmpty());
                }
            } catch (const DocxDuziException& e) {
                outcome.refusal = str(e.details().join(QLatin1Char('\n')));
            }
        }
        outcome.steps = meter.used();
        return outcome;
    };
    for (const auto& [name, body] : cases) {
        const auto document = tressel::parseXmlPart(documentXml(body), QStringLiteral("word/document.xml"));
        const Outcome full = map(*document, WordTextMapper::Extent::Full);
        EXPECT_EQ(map(*document, WordTextMapper::Extent::FlatText), full) << name;
        EXPECT_GT(full.steps, 0u) << name;
    }
}

}  // namespace word_text_mapping_tests
