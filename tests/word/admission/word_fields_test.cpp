#include "support/docx_builder.h"
#include "support/qt_text.h"
#include "word/admission/word_fields.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>

using tressel::FieldScan;
using tressel::parseFields;
using tressel::test::documentXml;
using tressel::test::str;
using tressel::test::strs;

namespace {

std::unique_ptr<pugi::xml_document> load(const QByteArray& xml) {
    auto doc = std::make_unique<pugi::xml_document>();
    const auto result = doc->load_buffer(xml.constData(), static_cast<size_t>(xml.size()),
                                         pugi::parse_full | pugi::parse_ws_pcdata);
    EXPECT_TRUE(result) << result.description();
    return doc;
}

QString complexField(const QString& instruction, const QString& result = QStringLiteral("<w:r><w:t>1</w:t></w:r>")) {
    return QStringLiteral("<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>"
                          "<w:r><w:instrText xml:space=\"preserve\">%1</w:instrText></w:r>"
                          "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>%2"
                          "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>")
        .arg(instruction, result);
}

struct Scanned {
    std::unique_ptr<pugi::xml_document> doc;
    FieldScan scan;
};

Scanned scanBody(const QString& body) {
    Scanned s{load(documentXml(body)), {}};
    s.scan = parseFields(*s.doc, QStringLiteral("word/document.xml"));
    return s;
}

}  // namespace

TEST(WordFields, PairsSimpleAndComplexFieldsInCompletionOrder) {
    const auto s = scanBody(QStringLiteral("<w:p>") + complexField(QStringLiteral(" PAGE \\* MERGEFORMAT ")) +
                            "<w:fldSimple w:instr=\"NUMPAGES\"><w:r><w:t>3</w:t></w:r></w:fldSimple></w:p>"
                            "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>"
                            "<w:r><w:instrText>DATE \\@ \"HH:mm\"</w:instrText></w:r>"
                            "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>");
    EXPECT_TRUE(s.scan.offenders.isEmpty()) << s.scan.offenders.join('\n').toStdString();
    ASSERT_EQ(s.scan.fields.size(), 3);
    EXPECT_FALSE(s.scan.fields[0].simple);
    EXPECT_STREQ(s.scan.fields[0].begin.attribute("w:fldCharType").value(), "begin");
    EXPECT_STREQ(s.scan.fields[0].separate.attribute("w:fldCharType").value(), "separate");
    EXPECT_STREQ(s.scan.fields[0].end.attribute("w:fldCharType").value(), "end");
    EXPECT_TRUE(s.scan.fields[1].simple);
    EXPECT_EQ(s.scan.fields[1].begin, s.scan.fields[1].end);
    EXPECT_FALSE(s.scan.fields[2].separate);
}

TEST(WordFields, ChecksInstructionsOfCompletedFields) {
    const auto s = scanBody(QStringLiteral("<w:p>") + complexField(QStringLiteral("HYPERLINK \"http://x\"")) +
                            complexField(QStringLiteral("  \t ")) + complexField(QStringLiteral("date \\l")) +
                            "<w:fldSimple w:instr=\"PAGE \\# &quot;$#,##0&quot;\"/></w:p>");
    EXPECT_EQ(s.scan.fields.size(), 4);
    const QString at = "the field at w:document/w:body/w:p/w:r";
    EXPECT_EQ(strs(s.scan.offenders),
              strs(QStringList({at + "/w:fldChar in word/document.xml: field type `HYPERLINK` is not supported",
                           at + "[6]/w:fldChar in word/document.xml: field instruction empty",
                           at + "[11]/w:fldChar in word/document.xml: the `DATE` field carries switches Tressel does not support",
                           "the field at w:document/w:body/w:p/w:fldSimple in word/document.xml: the `PAGE` field "
                           "carries switches Tressel does not support"})));
}

TEST(WordFields, ARepeatedInstructionIsCheckedForEveryField) {
    // The same instructions again, as written and written otherwise: each
    // field gets its own line.
    const auto s = scanBody(QStringLiteral("<w:p>") + complexField(QStringLiteral("date \\l")) +
                            complexField(QStringLiteral(" DATE \\l ")) + complexField(QStringLiteral("date \\l")) +
                            complexField(QStringLiteral("REF x")) + complexField(QStringLiteral("REF x")) +
                            complexField(QStringLiteral("PAGE")) + complexField(QStringLiteral(" ")) +
                            complexField(QStringLiteral(" ")) + "</w:p>");
    EXPECT_EQ(s.scan.fields.size(), 8);
    const QString at = "the field at w:document/w:body/w:p/w:r";
    const QString switches = " in word/document.xml: the `DATE` field carries switches Tressel does not support";
    EXPECT_EQ(strs(s.scan.offenders),
              strs(QStringList({at + "/w:fldChar" + switches, at + "[6]/w:fldChar" + switches,
                                at + "[11]/w:fldChar" + switches,
                                at + "[16]/w:fldChar in word/document.xml: field type `REF` is not supported",
                                at + "[21]/w:fldChar in word/document.xml: field type `REF` is not supported",
                                at + "[31]/w:fldChar in word/document.xml: field instruction empty",
                                at + "[36]/w:fldChar in word/document.xml: field instruction empty"})));
}

TEST(WordFields, ReportsBrokenFieldStructure) {
    struct Case {
        const char* body;
        QStringList offenders;
        int fields;
    };
    const Case cases[] = {
        {"<w:p><w:r><w:fldChar w:fldCharType=\"separate\"/><w:fldChar w:fldCharType=\"end\"/>"
         "<w:instrText>PAGE</w:instrText><w:fldChar/></w:r></w:p>",
         {"the field separator at w:document/w:body/w:p/w:r/w:fldChar in word/document.xml has no matching field begin",
          "the field end at w:document/w:body/w:p/w:r/w:fldChar[2] in word/document.xml has no matching field begin",
          "instruction text outside a field at w:document/w:body/w:p/w:r/w:instrText in word/document.xml",
          "the `w:fldChar` at w:document/w:body/w:p/w:r/w:fldChar[3] in word/document.xml has no readable "
          "`w:fldCharType`"},
         0},
        {"<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/><w:instrText>PAGE</w:instrText>"
         "<w:fldChar w:fldCharType=\"separate\"/><w:fldChar w:fldCharType=\"separate\"/></w:r></w:p>",
         {"a second field separator at w:document/w:body/w:p/w:r/w:fldChar[3] in word/document.xml — a field group "
          "has one",
          "unterminated field at w:document/w:body/w:p/w:r/w:fldChar in word/document.xml — it opens but never ends "
          "in this part"},
         0},
        // A nested field yields no span; the field around it still completes.
        {"<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/><w:instrText>PAGE</w:instrText>"
         "<w:fldChar w:fldCharType=\"begin\"/><w:instrText>PAGE</w:instrText><w:fldChar w:fldCharType=\"end\"/>"
         "<w:fldChar w:fldCharType=\"end\"/></w:r></w:p>",
         {"nested field at w:document/w:body/w:p/w:r/w:fldChar[2] in word/document.xml"},
         1},
        {"<w:p><w:fldSimple w:instr=\"PAGE\"><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r></w:fldSimple></w:p>",
         {"nested field at w:document/w:body/w:p/w:fldSimple/w:r/w:fldChar in word/document.xml"},
         1},
        {"<w:p><w:r><w:pict><w:fldChar w:fldCharType=\"begin\"/></w:pict></w:r></w:p>",
         {"the field control `w:fldChar` at w:document/w:body/w:p/w:r/w:pict/w:fldChar in word/document.xml sits "
          "inside opaque content — a text box, a `w:pict` or an `mc:AlternateContent` passes through this redaction "
          "untouched, so a field there is neither redactable nor safe to rewrite"},
         0},
        // A field that begins in a text box and goes on after it.
        {"<w:txbxContent><w:p><w:r><w:fldChar w:fldCharType=\"begin\"/><w:instrText>PAGE</w:instrText></w:r></w:p>"
         "</w:txbxContent><w:p><w:r><w:fldChar w:fldCharType=\"separate\"/><w:fldChar w:fldCharType=\"end\"/></w:r>"
         "</w:p>",
         {"the field at w:document/w:body/w:txbxContent/w:p/w:r/w:fldChar in word/document.xml opens in "
          "`w:txbxContent` and its separator is in `w:body` — a field opens and closes inside one story",
          "the field at w:document/w:body/w:txbxContent/w:p/w:r/w:fldChar in word/document.xml opens in "
          "`w:txbxContent` and its end is in `w:body` — a field opens and closes inside one story"},
         0},
        {"<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/><w:instrText>PAGE</w:instrText>"
         "<w:fldChar w:fldCharType=\"separate\"/></w:r><x:shape xmlns:x=\"urn:x\"><w:r/></x:shape>"
         "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>",
         {"unsupported element `shape (namespace urn:x)` inside a field's cached result at "
          "w:document/w:body/w:p/shape (namespace urn:x) in word/document.xml"},
         1},
        {"<w:p><w:r><w:fldChar w:fldCharType=\"begin\" w:fldLock=\"true\"/><w:instrText>PAGE</w:instrText>"
         "<w:fldChar w:fldCharType=\"end\"/></w:r><w:fldSimple w:instr=\"PAGE\" w:fldLock=\"0\"/></w:p>",
         {"the field at w:document/w:body/w:p/w:r/w:fldChar in word/document.xml is locked (`w:fldLock`) — Tressel "
          "clears a field's cached result and relies on Word recomputing it, which a locked field does not do"},
         2},
        // A type's text is read as text: one leading byte order mark is no part of it.
        {"<w:p><w:r><w:fldChar w:fldCharType=\"&#xFEFF;begin\"/><w:instrText>PAGE</w:instrText>"
         "<w:fldChar w:fldCharType=\"&#xFEFF;&#xFEFF;end\"/><w:fldChar w:fldCharType=\"end&#xFEFF;\"/>"
         "<w:fldChar w:fldCharType=\"end\"/></w:r></w:p>",
         {"the `w:fldChar` at w:document/w:body/w:p/w:r/w:fldChar[2] in word/document.xml has no readable "
          "`w:fldCharType`",
          "the `w:fldChar` at w:document/w:body/w:p/w:r/w:fldChar[3] in word/document.xml has no readable "
          "`w:fldCharType`"},
         1},
    };
    for (const Case& c : cases) {
        const auto s = scanBody(QString::fromUtf8(c.body));
        EXPECT_EQ(strs(s.scan.offenders), strs(c.offenders)) << c.body << "\n" << s.scan.offenders.join('\n').toStdString();
        EXPECT_EQ(s.scan.fields.size(), c.fields) << c.body;
    }
}

TEST(WordFields, ATextBoxInACachedResultBreaksTheField) {
    const QString textBox =
        "<w:r><w:drawing><wp:anchor><a:graphic><a:graphicData uri=\"http://schemas.microsoft.com/office/word/2010/"
        "wordprocessingShape\"><w:txbxContent><w:p><w:r><w:t>box</w:t></w:r></w:p></w:txbxContent>"
        "</a:graphicData></a:graphic></wp:anchor></w:drawing></w:r>";
    const auto s = scanBody(QStringLiteral("<w:p>") + complexField(QStringLiteral("PAGE"), textBox) + "</w:p>");
    ASSERT_EQ(s.scan.offenders.size(), 3) << s.scan.offenders.join('\n').toStdString();
    EXPECT_EQ(str(s.scan.offenders[0]),
              "`w:drawing` inside a field's cached result at w:document/w:body/w:p/w:r[4]/w:drawing in "
              "word/document.xml — that region holds text and nothing else");
    EXPECT_EQ(str(s.scan.offenders[1]),
              "unterminated field at w:document/w:body/w:p/w:r/w:fldChar in word/document.xml — it opens but never "
              "ends in its own story");
    EXPECT_EQ(str(s.scan.offenders[2]),
              "the field end at w:document/w:body/w:p/w:r[5]/w:fldChar in word/document.xml has no matching field "
              "begin");
    EXPECT_TRUE(s.scan.fields.isEmpty());
}

TEST(WordFields, RegionOffencesAreOnePerFieldAndCapped) {
    const QString hyperlink = "<w:hyperlink><w:r><w:t>a</w:t></w:r><w:r><w:t>b</w:t></w:r></w:hyperlink>";
    const auto one = scanBody(QStringLiteral("<w:p>") + complexField(QStringLiteral("PAGE"), hyperlink + hyperlink) +
                              "</w:p>");
    EXPECT_EQ(strs(one.scan.offenders),
              strs(QStringList({"`w:hyperlink` inside a field's cached result at w:document/w:body/w:p/w:hyperlink in "
                           "word/document.xml — a field group holds runs and paragraph breaks, and this version will "
                           "not carry anything else out of a redaction"})));
    EXPECT_EQ(one.scan.fields.size(), 1);

    QString many;
    for (int i = 0; i < 30; ++i) {
        many += QStringLiteral("<w:p>") + complexField(QStringLiteral("PAGE"), hyperlink) + "</w:p>";
    }
    const auto capped = scanBody(many);
    EXPECT_EQ(capped.scan.offenders.size(), 20);
    EXPECT_EQ(capped.scan.fields.size(), 30);

    const auto instruction = scanBody(
        "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:t>x</w:t></w:r>"
        "<w:r><w:instrText>PAGE</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>");
    EXPECT_EQ(strs(instruction.scan.offenders),
              strs(QStringList({"`w:t` inside a field's instruction at w:document/w:body/w:p/w:r[2]/w:t in "
                           "word/document.xml — that region holds instruction text and nothing else"})));
}

TEST(WordFields, AFieldEndingOutsideEveryStoryNamesThePart) {
    const auto doc = load(
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r>"
        "<w:fldChar w:fldCharType=\"begin\"/><w:instrText>PAGE</w:instrText></w:r></w:p></w:body>"
        "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:document>");
    const FieldScan scan = parseFields(*doc);
    EXPECT_EQ(strs(scan.offenders),
              strs(QStringList({"the field at w:document/w:body/w:p/w:r/w:fldChar in the document opens in `w:body` and "
                                "its end is in the part — a field opens and closes inside one story"})));
    EXPECT_TRUE(scan.fields.isEmpty());
}

TEST(WordFields, NamesResolveByNamespaceNotByPrefix) {
    const auto doc = load(
        "<x:document xmlns:x=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><x:body><x:p>"
        "<x:r><x:fldChar x:fldCharType=\"begin\"/><x:instrText>PAGE</x:instrText><x:fldChar x:fldCharType=\"end\"/>"
        "</x:r><w:fldChar xmlns:w=\"urn:other\" w:fldCharType=\"end\"/></x:p></x:body></x:document>");
    const FieldScan scan = parseFields(*doc);
    EXPECT_EQ(scan.fields.size(), 1);
    EXPECT_TRUE(scan.offenders.isEmpty()) << scan.offenders.join('\n').toStdString();
}

TEST(WordFields, AWalkThatKnowsDepthsFindsWhatTheScanFinds) {
    // FieldScanner::visitInWalk, fed by a walk in document order, against
    // parseFields on the same parts.
    const QString bodies[] = {
        QStringLiteral("<w:p>") + complexField(QStringLiteral("PAGE")) + "</w:p><w:tbl><w:tr><w:tc><w:p>" +
            complexField(QStringLiteral("NUMPAGES")) + "</w:p></w:tc></w:tr></w:tbl>",
        QStringLiteral("<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>PAGE</w:instrText>"
                       "</w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r></w:p><w:p><w:hyperlink><w:r><w:t>1"
                       "</w:t></w:r></w:hyperlink><w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>"),
        QStringLiteral("<w:txbxContent><w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r></w:p></w:txbxContent>"
                       "<w:p><w:fldSimple w:instr=\"PAGE\"><w:r><w:fldChar w:fldCharType=\"end\"/></w:r>"
                       "</w:fldSimple><w:r><w:pict><w:instrText>x</w:instrText></w:pict></w:r></w:p>"),
    };
    for (const QString& body : bodies) {
        SCOPED_TRACE(body.toStdString());
        const auto doc = load(documentXml(body));
        const FieldScan expected = parseFields(*doc, QStringLiteral("word/document.xml"));
        tressel::FieldScanner scanner(QStringLiteral("word/document.xml"));
        struct Walker : pugi::xml_tree_walker {
            tressel::FieldScanner* scanner;
            bool for_each(pugi::xml_node& node) override {
                if (node.type() == pugi::node_element) {
                    const char* colon = std::strchr(node.name(), ':');
                    scanner->visitInWalk(node, colon ? colon + 1 : node.name(), std::size_t(depth()));
                }
                return true;
            }
        } walker;
        walker.scanner = &scanner;
        doc->traverse(walker);
        const FieldScan walked = scanner.finish();
        EXPECT_EQ(strs(walked.offenders), strs(expected.offenders));
        ASSERT_EQ(walked.fields.size(), expected.fields.size());
        for (qsizetype i = 0; i < walked.fields.size(); ++i) {
            EXPECT_EQ(walked.fields[i].begin, expected.fields[i].begin);
            EXPECT_EQ(walked.fields[i].separate, expected.fields[i].separate);
            EXPECT_EQ(walked.fields[i].end, expected.fields[i].end);
        }
    }
}
