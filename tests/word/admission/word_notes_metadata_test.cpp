/*
 * Feeds small XML snippets to the note checks and the metadata checks and compares the refusal
 * lines that come back, wording and order included. The note tests go through noteLines, which
 * parses a body, a footnotes part and optionally an endnotes part and hands them over as one list
 * of walked documents. The metadata tests parse a single part and let the checks append to a list
 * of offenders, so the order of the calls decides the order of the expected lines.
 */
#include "word/word_xml_part.h"
#include "support/docx_builder.h"
#include "support/qt_text.h"
#include "word/admission/word_metadata.h"
#include "word/admission/word_notes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tressel::parseXmlPart;
using tressel::refuseInertNodes;
using tressel::unreferencedNoteOffenders;
using tressel::validateMetadataStructure;
using tressel::WalkedDocument;
using tressel::XmlDocument;
using tressel::test::documentXml;
using tressel::test::storyXml;
using tressel::test::strs;

namespace word_notes_metadata_tests {
namespace {

using Lines = std::vector<std::string>;

// The parsed trees stay owned by keep, while walked carries only the pointers taken with get(), so
// keep has to live until the offenders have been turned into strings.
Lines noteLines(const QString& body, const QString& footnotes, const QString& endnotes = {}) {
    std::vector<XmlDocument> keep;
    QList<WalkedDocument> walked;
    auto add = [&](const QString& name, const QByteArray& xml) {
        keep.push_back(parseXmlPart(xml, name));
        walked.append({name, keep.back().get()});
    };
    add(QStringLiteral("word/document.xml"), documentXml(body));
    add(QStringLiteral("word/footnotes.xml"), storyXml("w:footnotes", footnotes));
    // An empty endnotes argument leaves that part out altogether, whereas an empty footnotes
    // argument still gives a footnotes part with no notes in it.
    if (!endnotes.isEmpty()) {
        add(QStringLiteral("word/endnotes.xml"), storyXml("w:endnotes", endnotes));
    }
    return strs(unreferencedNoteOffenders(walked));
}

// An empty type leaves the w:type attribute out, so note("1", kText) is a footnote that carries
// w:id and no stated type.
QString note(const QString& id, const QString& inner, const QString& kind = "footnote", const QString& type = {}) {
    const QString typeAttr = type.isEmpty() ? QString() : " w:type=\"" + type + "\"";
    return "<w:" + kind + typeAttr + " w:id=\"" + id + "\">" + inner + "</w:" + kind + ">";
}

const QString kText = "<w:p><w:r><w:t>x</w:t></w:r></w:p>";

}  // namespace

TEST(Notes, NormalNotesMustBeReferencedFromOutsideTheNotes) {
    // This reference stands in the body, so it covers note 1 in the first two cases. In the second
    // case note 2 states the type normal and is held to the same rule as a note without a type.
    const QString reference = "<w:p><w:r><w:footnoteReference w:id=\"1\"/></w:r></w:p>";
    EXPECT_EQ(noteLines(reference, note("1", kText)), Lines{});
    // Note 2 is referenced only from inside note 1.
    EXPECT_EQ(noteLines(reference, note("1", "<w:p><w:r><w:footnoteReference w:id=\"2\"/></w:r></w:p>") +
                                       note("2", kText, "footnote", "normal") + "<w:footnote>" + kText +
                                       "</w:footnote>"),
              (Lines{"footnote `2` in word/footnotes.xml is not referenced from anywhere in this document — its text "
                     "would travel into the redacted file with nothing pointing at it",
                     "a footnote in word/footnotes.xml has no `w:id`, so nothing can reference it and nothing can "
                     "show it"}));
    // One body reference covers both endnotes with id 3, so the repeat is all that is left to
    // report, and it gives one line.
    EXPECT_EQ(noteLines("<w:p><w:r><w:endnoteReference w:id=\"3\"/></w:r></w:p>", {},
                        note("3", kText, "endnote") + note("3", kText, "endnote")),
              Lines{"word/endnotes.xml declares endnote `3` twice"});
}

TEST(Notes, SeparatorNotesHoldNothingButTheMark) {
    // Paragraph and run properties around the mark do not count as content.
    const QString separator = "<w:p><w:pPr><w:spacing w:after=\"0\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr>"
                              "<w:separator/></w:r></w:p>";
    // The empty body references neither -1 nor 0, and their types excuse them from the rule that a
    // note must be referenced.
    EXPECT_EQ(noteLines({}, note("-1", separator, "footnote", "separator") +
                                note("0", "<w:p><w:r><w:continuationSeparator/></w:r></w:p>", "footnote",
                                     "continuationSeparator")),
              Lines{});
    // A single w:t next to the mark in the same run is enough to make the note carry content.
    EXPECT_EQ(noteLines({}, note("-1", "<w:p><w:r><w:separator/><w:t>x</w:t></w:r></w:p>", "footnote", "separator")),
              Lines{"the `separator` footnote `-1` in word/footnotes.xml carries content — a note of that type is "
                    "drawn by the layout and holds a separator or nothing at all"});
}

TEST(Metadata, OneRootAndNothingBesideIt) {
    // Both checks append to the same list, structure first, so a comment beside the root gives a
    // line from each of them.
    auto lines = [](const QByteArray& xml) {
        QStringList offenders;
        const XmlDocument document = parseXmlPart(xml, QStringLiteral("docProps/core.xml"));
        validateMetadataStructure(*document, QStringLiteral("docProps/core.xml"), offenders);
        refuseInertNodes(*document, QStringLiteral("docProps/core.xml"), offenders);
        return strs(offenders);
    };
    // Neither the XML declaration nor the line breaks around the root are offenders.
    EXPECT_EQ(lines("<?xml version=\"1.0\"?>\n<cp:coreProperties xmlns:cp=\"urn:cp\"/>\n"), Lines{});
    // The structure check speaks of c and z, which lie outside the root. The second check counts
    // over the whole part, so c and d make 2 comments, and x and z make 2 processing instructions.
    EXPECT_EQ(lines("<?xml version=\"1.0\"?><!-- c --><root><!-- d --><?x y?></root><?z?>"),
              (Lines{"docProps/core.xml holds a comment outside its root element",
                     "docProps/core.xml holds a processing instruction outside its root element",
                     "docProps/core.xml holds an XML comment (2), which carries text no reader shows and Tressel "
                     "cannot redact",
                     "docProps/core.xml holds a processing instruction (2), which carries text no reader shows and "
                     "Tressel cannot redact"}));
}

TEST(Metadata, InertNodesOfTheRootElementOnly) {
    // Comments a and d lie beside the root, b and c inside it.
    const XmlDocument document = parseXmlPart("<!--a--><w:hdr xmlns:w=\"urn:w\"><!--b--><!--c--></w:hdr><!--d-->",
                                              QStringLiteral("word/header1.xml"));
    QStringList all;
    QStringList rootOnly;
    refuseInertNodes(*document, QStringLiteral("word/header1.xml"), all);
    // The last argument narrows the count to what lies under the root, so b and c give 2 where the
    // call above counts 4.
    refuseInertNodes(*document, QStringLiteral("word/header1.xml"), rootOnly, true);
    EXPECT_EQ(strs(all), Lines{"word/header1.xml holds an XML comment (4), which carries text no reader shows and "
                               "Tressel cannot redact"});
    EXPECT_EQ(strs(rootOnly), Lines{"word/header1.xml holds an XML comment (2), which carries text no reader shows "
                                    "and Tressel cannot redact"});
}

}  // namespace word_notes_metadata_tests
