#include "office/xml_part.h"
#include "word/word_xml_part.h"
#include "support/docx_builder.h"
#include "support/qt_text.h"
#include "word/admission/word_field_cache.h"
#include "word/docx_duzi_exception.h"

#include <gtest/gtest.h>

using tressel::clearFieldCaches;
using tressel::FieldCacheResult;
using tressel::parseXmlPart;
using tressel::serializeXmlPart;
using tressel::test::documentXml;
using tressel::test::str;

namespace {

struct Cleared {
    FieldCacheResult counts;
    QString body;  // the body's content after clearing
};

int elementsBelow(pugi::xml_node root) {
    int count = 0;
    tressel::forEachXmlElement(root, [&count](pugi::xml_node) { ++count; });
    return count;
}

// Clears the fields of a main document around `body`. Every element that
// goes is shown to the caller first, with what it holds (the strip keeps
// count of the bookmarks it takes away so).
Cleared clearBody(const QString& body, bool hadOffenders = false) {
    auto doc = parseXmlPart(documentXml(body), QStringLiteral("word/document.xml"));
    const int before = elementsBelow(doc->document_element());
    int shown = 0;
    Cleared c{clearFieldCaches(*doc, QStringLiteral("word/document.xml"), hadOffenders,
                               [&shown](pugi::xml_node e) { shown += elementsBelow(e); }),
              {}};
    EXPECT_EQ(before - elementsBelow(doc->document_element()), shown) << body.toStdString();
    const QString xml = QString::fromUtf8(serializeXmlPart(*doc));
    const qsizetype from = xml.indexOf(QLatin1String("<w:body>")) + 8;
    c.body = xml.mid(from, xml.lastIndexOf(QLatin1String("</w:body>")) - from);
    return c;
}

const QString begin = QStringLiteral("<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>");
const QString dirtyBegin = QStringLiteral("<w:r><w:fldChar w:fldCharType=\"begin\" w:dirty=\"true\"/></w:r>");
const QString instr = QStringLiteral("<w:r><w:instrText>PAGE</w:instrText></w:r>");
const QString separate = QStringLiteral("<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>");
const QString end = QStringLiteral("<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>");
// The same field markup inside one run, and run properties.
const QString beginChar = QStringLiteral("<w:fldChar w:fldCharType=\"begin\"/>");
const QString dirtyBeginChar = QStringLiteral("<w:fldChar w:fldCharType=\"begin\" w:dirty=\"true\"/>");
const QString instrText = QStringLiteral("<w:instrText>PAGE</w:instrText>");
const QString separateChar = QStringLiteral("<w:fldChar w:fldCharType=\"separate\"/>");
const QString endChar = QStringLiteral("<w:fldChar w:fldCharType=\"end\"/>");
const QString bold = QStringLiteral("<w:rPr><w:b/></w:rPr>");

}  // namespace

TEST(WordFieldCache, RemovesTheRunsOfAResultAcrossParagraphsAndMarksTheFieldDirty) {
    const Cleared c = clearBody("<w:p>" + begin + instr + separate + "<w:r><w:t>1</w:t></w:r></w:p>"
                                "<w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr><w:r><w:t>2</w:t></w:r>"
                                "<w:r><w:t>3</w:t></w:r>" + end + "<w:r><w:t>after</w:t></w:r></w:p>");
    EXPECT_EQ(c.counts.cleared, 1);
    EXPECT_EQ(c.counts.changes, 2);
    EXPECT_EQ(c.counts.drewText, 1);
    EXPECT_EQ(str(c.body), str("<w:p>" + dirtyBegin + instr + separate + "</w:p><w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr>" +
                          end + "<w:r><w:t>after</w:t></w:r></w:p>"));
}

TEST(WordFieldCache, CountsWhatWasClearedAndWhatDrewText) {
    struct Case {
        QString body;
        int cleared, changes, drewText;
        QString after;
    };
    const Case cases[] = {
        {"<w:p><w:fldSimple w:instr=\"PAGE\"/></w:p>", 0, 1, 0,
         "<w:p><w:fldSimple w:instr=\"PAGE\" w:dirty=\"true\"/></w:p>"},
        {"<w:p><w:fldSimple w:instr=\"PAGE\" w:dirty=\"true\"><w:r><w:t>4</w:t></w:r></w:fldSimple></w:p>", 1, 1, 1,
         "<w:p><w:fldSimple w:instr=\"PAGE\" w:dirty=\"true\"/></w:p>"},
        {"<w:p><w:fldSimple w:instr=\"PAGE\" w:dirty=\"false\"/></w:p>", 0, 1, 0,
         "<w:p><w:fldSimple w:instr=\"PAGE\" w:dirty=\"true\"/></w:p>"},
        {"<w:p><w:fldSimple w:instr=\"PAGE\" w:dirty=\"true\"/></w:p>", 0, 0, 0,
         "<w:p><w:fldSimple w:instr=\"PAGE\" w:dirty=\"true\"/></w:p>"},
        {"<w:p>" + begin + instr + end + "</w:p>", 0, 1, 0, "<w:p>" + dirtyBegin + instr + end + "</w:p>"},
        {"<w:p>" + begin + instr + separate + "<w:r><w:tab/></w:r>" + end + "</w:p>", 1, 2, 1,
         "<w:p>" + dirtyBegin + instr + separate + end + "</w:p>"},
        {"<w:p>" + begin + instr + separate + "<w:r><w:t></w:t><w:t/></w:r>" + end + "</w:p>", 1, 2, 0,
         "<w:p>" + dirtyBegin + instr + separate + end + "</w:p>"},
        // The result also holds what the runs of its separator and end hold
        // between the two, but the runs' properties: a field in one run, one
        // whose result shares the separator's run, one whose result runs on
        // from there into the end's run, and text before the end in its run.
        {"<w:p><w:r><w:t>p. </w:t>" + beginChar + instrText + separateChar + "<w:t>3</w:t><w:sym w:char=\"F04A\"/>" +
             endChar + "<w:t> of 9</w:t></w:r></w:p>",
         1, 2, 1,
         "<w:p><w:r><w:t>p. </w:t>" + dirtyBeginChar + instrText + separateChar + endChar + "<w:t> of 9</w:t></w:r></w:p>"},
        {"<w:p><w:r>" + bold + beginChar + instrText + separateChar + "<w:t>3</w:t><w:tab/></w:r>" + end + "</w:p>", 1, 2,
         1, "<w:p><w:r>" + bold + dirtyBeginChar + instrText + separateChar + "</w:r>" + end + "</w:p>"},
        {"<w:p><w:r>" + beginChar + instrText + separateChar + "<w:t>1</w:t></w:r><w:r><w:t>2</w:t></w:r></w:p>"
             "<w:p><w:r>" + bold + "<w:br/><w:t>3</w:t>" + endChar + "<w:t>after</w:t></w:r></w:p>",
         1, 2, 1,
         "<w:p><w:r>" + dirtyBeginChar + instrText + separateChar + "</w:r></w:p><w:p><w:r>" + bold + endChar +
             "<w:t>after</w:t></w:r></w:p>"},
        {"<w:p>" + begin + instr + separate + "<w:r>" + bold + "<w:t>5</w:t>" + endChar + "</w:r></w:p>", 1, 2, 1,
         "<w:p>" + dirtyBegin + instr + separate + "<w:r>" + bold + endChar + "</w:r></w:p>"},
        // A field in one run with nothing between its separator and end.
        {"<w:p><w:r>" + beginChar + instrText + separateChar + endChar + "</w:r></w:p>", 0, 1, 0,
         "<w:p><w:r>" + dirtyBeginChar + instrText + separateChar + endChar + "</w:r></w:p>"},
    };
    for (const Case& k : cases) {
        const Cleared c = clearBody(k.body);
        EXPECT_EQ(c.counts.cleared, k.cleared) << k.body.toStdString();
        EXPECT_EQ(c.counts.changes, k.changes) << k.body.toStdString();
        EXPECT_EQ(c.counts.drewText, k.drewText) << k.body.toStdString();
        EXPECT_EQ(str(c.body), str(k.after)) << k.body.toStdString();
    }
}

// A crafted part may nest runs in the run that holds a field's separator, the
// field's own start among them: the result starts after the separator, so
// the start stays and is marked (it was removed with the result, then marked
// where it had been freed).
TEST(WordFieldCache, TheResultStartsAfterTheSeparatorNotAtItsRun) {
    const QString separator = QStringLiteral("<w:fldChar w:fldCharType=\"separate\"/>");
    const Cleared c = clearBody("<w:p><w:r><w:t>before</w:t>" + begin + instr + separator +
                                "</w:r><w:r><w:t>7</w:t></w:r>" + end + "</w:p>");
    EXPECT_EQ(c.counts.cleared, 1);
    EXPECT_EQ(c.counts.drewText, 1);
    EXPECT_EQ(str(c.body), str("<w:p><w:r><w:t>before</w:t>" + dirtyBegin + instr + separator + "</w:r>" + end + "</w:p>"));
}

TEST(WordFieldCache, LeavesPartsWithFieldOffendersUntouched) {
    const QString clean = "<w:p><w:fldSimple w:instr=\"PAGE\"><w:r><w:t>1</w:t></w:r></w:fldSimple></w:p>";
    const Cleared before = clearBody(clean, true);
    EXPECT_EQ(before.counts.changes, 0);
    EXPECT_EQ(str(before.body), str(clean));

    const QString broken = "<w:p>" + begin + instr + separate + "<w:r><w:t>1</w:t></w:r></w:p>";
    const Cleared now = clearBody(broken);
    EXPECT_EQ(now.counts.changes, 0);
    EXPECT_EQ(str(now.body), str(broken));
}

TEST(WordFieldCache, RefusesToMarkAFieldWhereNothingBindsWordprocessingML) {
    auto doc = parseXmlPart("<p xmlns:x=\"urn:x\"><fldSimple instr=\"PAGE\"/></p>", QStringLiteral("word/x.xml"));
    try {
        tressel::markFieldDirty(doc->document_element().first_child());
        ADD_FAILURE();
    } catch (const tressel::DocxDuziException& e) {
        EXPECT_EQ(str(e.code()), "docx_unsupported_feature");
        EXPECT_EQ(str(e.message()), "This document contains features that cannot be safely redacted yet");
        EXPECT_EQ(tressel::test::strs(e.details()),
                  std::vector<std::string>({"a field at p/fldSimple sits under markup that binds WordprocessingML to "
                                            "no prefix and no default namespace"}));
    }
}

TEST(WordFieldCache, DeclaresAFreshPrefixWhereWordprocessingMLIsTheDefaultNamespace) {
    auto doc = parseXmlPart(
        "<document xmlns=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" xmlns:w=\"urn:other\">"
        "<body><p><fldSimple instr=\"PAGE\"/><fldSimple instr=\"NUMPAGES\" dirty=\"0\"/></p></body></document>",
        QStringLiteral("word/document.xml"));
    const FieldCacheResult counts = clearFieldCaches(*doc, QStringLiteral("word/document.xml"), false);
    EXPECT_EQ(counts.changes, 2);
    EXPECT_EQ(serializeXmlPart(*doc).split('>').mid(1).join('>').toStdString(),
              "<document xmlns=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" xmlns:w=\"urn:other\">"
              "<body><p><fldSimple instr=\"PAGE\" xmlns:w1=\"http://schemas.openxmlformats.org/wordprocessingml/2006/"
              "main\" w1:dirty=\"true\"/><fldSimple instr=\"NUMPAGES\" dirty=\"true\"/></p></body></document>");
}

// The clearing marks fields scope by scope (the prefixes are worked out once
// for each element that declares namespaces); each mark must be the one the
// field alone would get, wherever its scope and whatever the fields before it
// declared.
TEST(WordFieldCache, MarksEachFieldAsItAloneWouldBeMarkedInEveryScope) {
    const std::string main = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
    const std::string field = "<fldSimple instr=\"PAGE\"/>";
    const std::vector<std::string> documents = {
        // w bound at the root, rebound below, another prefix bound to it in a paragraph.
        "<w:document xmlns:w=\"" + main + "\"><w:body><w:p><w:fldSimple w:instr=\"PAGE\"/></w:p>"
            "<w:p xmlns:v=\"" + main + "\"><v:fldSimple v:instr=\"PAGE\"/><w:fldSimple w:instr=\"PAGE\"/></w:p>"
            "<w:p><w:fldSimple w:instr=\"PAGE\"/></w:p></w:body></w:document>",
        // Only the default namespace: each field declares a fresh prefix of its own, two in one scope.
        "<document xmlns=\"" + main + "\" xmlns:w=\"urn:other\"><body><p>" + field + field + "</p>"
            "<p xmlns:w1=\"urn:x\">" + field + "</p><p xmlns:z=\"" + main + "\">" + field + "</p></body></document>",
    };
    for (const std::string& xml : documents) {
        const QByteArray bytes = QByteArray::fromStdString(xml);
        auto cleared = parseXmlPart(bytes, QStringLiteral("word/document.xml"));
        clearFieldCaches(*cleared, QStringLiteral("word/document.xml"), false);
        auto alone = parseXmlPart(bytes, QStringLiteral("word/document.xml"));
        for (const tressel::FieldSpan& span : tressel::parseFields(*alone, QStringLiteral("word/document.xml")).fields) {
            tressel::markFieldDirty(span.begin);
        }
        EXPECT_EQ(serializeXmlPart(*cleared).toStdString(), serializeXmlPart(*alone).toStdString()) << xml;
    }
}
