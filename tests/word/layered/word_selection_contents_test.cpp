// What lies inside a selected Word passage beside its text: the confirmation
// names each kind, and the copy a reader without the key gets still holds
// what it names.
#include "office/package_zip.h"
#include "sealing/baker.h"
#include "sealing/decrypter.h"
#include "sealing/selection_coverage.h"
#include "sealing/text_redaction.h"
#include "support/async.h"
#include "support/docx_builder.h"
#include "support/key_sets.h"
#include "support/qt_text.h"
#include "word/docx_duzi_exception.h"
#include "word/layered/word_layered_baker.h"
#include "word/layered/word_selection_contents.h"
#include "word/layered/word_text_mapping.h"

#include <gtest/gtest.h>

using namespace tressel;
using tressel::test::DocxBuilder;
using tressel::test::keySetFor;
using tressel::test::relationship;
using tressel::test::str;
using tressel::test::testKey;

namespace word_selection_contents_tests {
namespace {

QString run(const QString& text) {
    return QStringLiteral("<w:r><w:t xml:space=\"preserve\">%1</w:t></w:r>").arg(text);
}

// An inline picture of word/media/image1.png, described when `description`
// is given.
QString picture(const QString& description = {}) {
    const QString descr = description.isEmpty() ? QString() : QStringLiteral(" descr=\"%1\"").arg(description);
    return QStringLiteral(
               "<w:r><w:drawing><wp:inline><wp:extent cx=\"914400\" cy=\"914400\"/>"
               "<wp:docPr id=\"1\" name=\"Picture 1\"%1/><a:graphic>"
               "<a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic>"
               "<pic:blipFill><a:blip r:embed=\"rIdPicture\"/></pic:blipFill></pic:pic></a:graphicData>"
               "</a:graphic></wp:inline></w:drawing></w:r>")
        .arg(descr);
}

// An anchored DrawingML text box with its VML fallback, as Word writes one.
QString drawingTextBox(const QString& text) {
    const QString content =
        QStringLiteral("<w:txbxContent><w:p><w:r><w:t>%1</w:t></w:r></w:p></w:txbxContent>").arg(text);
    return QStringLiteral(
               "<w:r><mc:AlternateContent "
               "xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\">"
               "<mc:Choice Requires=\"wps\"><w:drawing><wp:anchor><wp:docPr id=\"2\" name=\"Text Box 2\"/>"
               "<a:graphic><a:graphicData "
               "uri=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\"><wps:wsp><wps:txbx>%1"
               "</wps:txbx></wps:wsp></a:graphicData></a:graphic></wp:anchor></w:drawing></mc:Choice>"
               "<mc:Fallback><w:pict><v:shape><v:textbox>%1</v:textbox></v:shape></w:pict></mc:Fallback>"
               "</mc:AlternateContent></w:r>")
        .arg(content);
}

QString vmlTextBox(const QString& text) {
    return QStringLiteral(
               "<w:r><w:pict><v:shape id=\"box\" style=\"width:120pt;height:40pt\"><v:textbox><w:txbxContent>"
               "<w:p><w:r><w:t>%1</w:t></w:r></w:p></w:txbxContent></v:textbox></v:shape></w:pict></w:r>")
        .arg(text);
}

QString vmlShape() {
    return QStringLiteral("<w:r><w:pict><v:rect style=\"width:20pt;height:20pt\"/></w:pict></w:r>");
}

QString footnoteReference() { return QStringLiteral("<w:r><w:footnoteReference w:id=\"1\"/></w:r>"); }
QString endnoteReference() { return QStringLiteral("<w:r><w:endnoteReference w:id=\"1\"/></w:r>"); }

QString para(const QString& inner) { return QStringLiteral("<w:p>") + inner + QStringLiteral("</w:p>"); }

// A package around `body` with the picture and the notes it refers to.
QByteArray package(const QString& body) {
    DocxBuilder builder = DocxBuilder::minimal(body);
    if (body.contains(QStringLiteral("rIdPicture"))) {
        builder.documentRelationship(relationship("rIdPicture", "image", "media/image1.png"))
            .set("[Content_Types].xml",
                 test::contentTypesXml(QStringLiteral("<Default Extension=\"png\" ContentType=\"image/png\"/>")))
            .set("word/media/image1.png", "png");
    }
    if (body.contains(QStringLiteral("footnoteReference"))) {
        builder.documentRelationship(relationship("rIdFootnotes", "footnotes", "footnotes.xml"))
            .set("word/footnotes.xml",
                 test::storyXml("w:footnotes",
                                "<w:footnote w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/></w:r></w:p>"
                                "</w:footnote><w:footnote w:id=\"1\"><w:p><w:r><w:footnoteRef/></w:r>"
                                "<w:r><w:t>footnote words</w:t></w:r></w:p></w:footnote>"));
    }
    if (body.contains(QStringLiteral("endnoteReference"))) {
        builder.documentRelationship(relationship("rIdEndnotes", "endnotes", "endnotes.xml"))
            .set("word/endnotes.xml",
                 test::storyXml("w:endnotes",
                                "<w:endnote w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/></w:r></w:p>"
                                "</w:endnote><w:endnote w:id=\"1\"><w:p><w:r><w:endnoteRef/></w:r>"
                                "<w:r><w:t>endnote words</w:t></w:r></w:p></w:endnote>"));
    }
    return builder.build();
}

// The analysis of `bytes`; a refusal fails the test with its lines.
DocxDuziAnalysis analysed(const QByteArray& bytes) {
    try {
        return WordLayeredBaker::analyze(bytes);
    } catch (const DocxDuziException& refusal) {
        ADD_FAILURE() << str(refusal.message()) << ": " << str(refusal.details().join(QStringLiteral("; ")));
        throw;
    }
}

// Every entry of the archive, inflated, one after the other.
QByteArray everyEntryOf(const QByteArray& archive) {
    QByteArray all;
    for (const ZipEntry& entry : readZipEntries(archive)) {
        all += entry.bytes;
    }
    return all;
}

}  // namespace

// A table of passages, each holding one kind (or none, or one beside it
// rather than inside): the plan's line names what lies between the first and
// the last selected character, and the copy a reader without the key is
// handed still holds every thing so named, while the selected text is gone.
TEST(WordSelectionContents, TheConfirmationNamesWhatTheCopyStillHolds) {
    const QString words = QStringLiteral("alpha secret");
    const struct {
        const char* name;
        QString body;
        QString line;              // empty: nothing to name
        QStringList copyStillHas;  // what the line speaks of, found in the copy without the key
    } cases[] = {
        {"text alone", para(run("alpha ") + run("secret") + run(" after")), {}, {}},
        {"a described picture between the runs",
         para(run("alpha ") + picture("photo caption") + run("secret") + run(" after")),
         "1 picture and 1 description (alternative text) inside the selected passages stay visible to every reader",
         {"photo caption", "word/media/image1.png"}},
        {"a picture without a description",
         para(run("alpha ") + picture() + run("secret")),
         "1 picture inside the selected passages stays visible to every reader", {"word/media/image1.png"}},
        {"a footnote reference",
         para(run("alpha ") + footnoteReference() + run("secret")),
         "1 footnote inside the selected passages stays visible to every reader", {"footnote words"}},
        {"an endnote reference",
         para(run("alpha ") + endnoteReference() + run("secret")),
         "1 endnote inside the selected passages stays visible to every reader", {"endnote words"}},
        {"an anchored text box with its fallback counted once",
         para(run("alpha ") + drawingTextBox("boxed words") + run("secret")),
         "1 text box inside the selected passages stays visible to every reader", {"boxed words"}},
        {"a VML text box", para(run("alpha ") + vmlTextBox("boxed words") + run("secret")),
         "1 text box inside the selected passages stays visible to every reader", {"boxed words"}},
        {"a shape", para(run("alpha ") + vmlShape() + run("secret")),
         "1 shape inside the selected passages stays visible to every reader", {"v:rect"}},
        {"a paragraph of its own inside a passage of two paragraphs",
         para(run("alpha ")) + para(picture()) + para(footnoteReference() + run("secret")),
         "1 picture and 1 footnote inside the selected passages stay visible to every reader",
         {"word/media/image1.png", "footnote words"}},
        {"beside the passage, not inside it",
         para(picture("photo caption") + run("alpha ") + run("secret") + footnoteReference() + run(" after")), {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray bytes = package(c.body);
        const QString flat = analysed(bytes).mapping->flatText();
        const qsizetype start = flat.indexOf(QStringLiteral("alpha"));
        const qsizetype end = flat.indexOf(QStringLiteral("secret")) + 6;
        ASSERT_GE(start, 0);
        ASSERT_GT(end, start);
        const QList<TextRedaction> redactions = {
            TextRedaction(1, int(start), int(end), flat.mid(start, end - start), QStringLiteral("Layer A"))};
        const DocxRedactionPlan plan = WordLayeredBaker::plan(bytes, redactions);
        EXPECT_EQ(str(plan.uncovered.line(kInsideSelectedPassages)), str(c.line));

        const WordLayeredBaker baker(
            [](const QByteArray& data, const QString& key) { return Baker().duziData(data, key); });
        const QByteArray sealed =
            test::await(baker.duziLayeredDocx("Report.docx", bytes, keySetFor({"Layer A"}), redactions));
        const auto outer = Decrypter().decrypt(sealed, {testKey('f')});
        ASSERT_TRUE(outer);
        const QByteArray copy = readZipEntries(*outer).at(0).bytes;
        QByteArray names;
        for (const ZipEntry& entry : readZipEntries(copy)) {
            names += entry.name.toUtf8() + '\n';
        }
        const QByteArray held = everyEntryOf(copy) + names;
        for (const QString& thing : c.copyStillHas) {
            EXPECT_TRUE(held.contains(thing.toUtf8())) << str(thing);
        }
        EXPECT_FALSE(held.contains("secret")) << "the selected text stays sealed";
    }
}

// Overlapping passages count what they share once; passages that meet take
// in what lies at their seam; a passage that ends on a run's text leaves what
// follows that run outside.
TEST(WordSelectionContents, PassagesTogetherCountEachThingOnce) {
    const QByteArray bytes =
        package(para(run("one ") + picture() + run("two ") + footnoteReference() + run("three ") + vmlShape() +
                     run("four")));
    const DocxDuziAnalysis analysis = analysed(bytes);
    const QString flat = analysis.mapping->flatText();
    const auto at = [&](const char* text) { return qsizetype(flat.indexOf(QString::fromLatin1(text))); };
    const auto selection = [](int section, qsizetype from, qsizetype to) {
        return WordSelection{QStringLiteral("Section %1").arg(section), from, to, {}};
    };
    const struct {
        const char* name;
        QList<WordSelection> selections;
        QString line;
    } cases[] = {
        {"two overlapping over one picture",
         {selection(1, at("one"), at("two") + 3), selection(2, at("one") + 1, at("three"))},
         "1 picture inside the selected passages stays visible to every reader"},
        {"passages that meet at the picture",
         {selection(1, at("one"), at("two")), selection(2, at("two"), at("two") + 3)},
         "1 picture inside the selected passages stays visible to every reader"},
        {"passages apart, each ending on text", {selection(1, at("one"), at("one") + 3),
                                                  selection(2, at("two"), at("two") + 3)}, {}},
        {"the whole text", {selection(1, at("one"), at("four") + 4)},
         "1 picture, 1 shape and 1 footnote inside the selected passages stay visible to every reader"},
        {"the whole text twice", {selection(1, at("one"), at("four") + 4), selection(2, at("one"), at("four") + 4)},
         "1 picture, 1 shape and 1 footnote inside the selected passages stay visible to every reader"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(str(uncoveredInsideSelections(*analysis.mapping, c.selections).line(kInsideSelectedPassages)),
                  str(c.line))
            << c.name;
    }
}

}  // namespace word_selection_contents_tests
