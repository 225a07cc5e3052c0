/*
 * Builds whole packages in memory, parses them and runs the preflight, which either returns a
 * report of what it admitted or throws with a list of refusal lines. The tests start from a
 * minimal or a full package, change one or more parts, and compare either the report or the
 * complete list from refusalOf. The lists are compared as a whole, so the order of the checks and
 * the absence of further lines are tested along with the wording. A single defect often gives
 * several lines, since a part that is not admitted is also reported by the relationships that
 * target it.
 */
#include "support/docx_builder.h"
#include "support/qt_text.h"
#include "word/docx_duzi_exception.h"
#include "word/word_package.h"
#include "word/admission/word_preflight.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tressel::DocxDuziException;
using tressel::runPreflight;
using tressel::WordPackage;
using tressel::test::DocxBuilder;
using tressel::test::relationship;
using tressel::test::relsXml;
using tressel::test::storyXml;
using tressel::test::str;
using tressel::test::strs;

namespace word_preflight_tests {
namespace {

using Lines = std::vector<std::string>;

// The %1 takes the relationship id of the image. The uri names the picture namespace, so the
// drawing is an inline picture whose reference is checked as a picture reference and not as an
// opaque shape.
const QString kPicture =
    "<w:r><w:drawing><wp:inline><a:graphic><a:graphicData "
    "uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic><pic:blipFill><a:blip r:embed=\"%1\"/>"
    "</pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";

// Uses footnote 1, the hyperlink rId6, the picture rId4 and the shape image rId7, which have to
// match the parts and relationships set up in fullPackage. It is built from kPicture during static
// initialisation, so it must stay below that constant in this file.
const QString kBody = "<w:p><w:r><w:t>Hello</w:t></w:r><w:r><w:footnoteReference w:id=\"1\"/></w:r>"
                      "<w:hyperlink r:id=\"rId6\"><w:r><w:t>link</w:t></w:r></w:hyperlink>" +
                      kPicture.arg("rId4") +
                      "<w:r><w:pict><v:shape><v:imagedata r:id=\"rId7\"/></v:shape></w:pict></w:r></w:p>";

// The separator needs no reference, but note 1 does. A body other than kBody has to reference it
// as well, or the note check adds a line as soon as the footnotes part is admitted.
const QByteArray kFootnotes = storyXml(
    "w:footnotes", "<w:footnote w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/></w:r></w:p></w:footnote>"
                   "<w:footnote w:id=\"1\"><w:p><w:r><w:footnoteRef/></w:r><w:r><w:t>note</w:t></w:r></w:p>"
                   "</w:footnote>");

// A package with one part of every admitted kind.
DocxBuilder fullPackage(const QString& body = kBody) {
    DocxBuilder b = DocxBuilder::minimal(body);
    // The ids are tied to kBody and to the tests, which look up rId4, rId6 and rId7 by name and
    // expect rId6 at index 5. The upper-case extension of image2.PNG checks that an image part is
    // recognised whatever the case of its extension.
    b.documentRelationship(relationship("rId1", "styles", "styles.xml"))
        .documentRelationship(relationship("rId2", "header", "header1.xml"))
        .documentRelationship(relationship("rId3", "footnotes", "footnotes.xml"))
        .documentRelationship(relationship("rId4", "image", "media/image1.png"))
        .documentRelationship(relationship("rId5", "theme", "theme/theme1.xml"))
        .documentRelationship(relationship("rId6", "hyperlink", "https://example.com/", true))
        .documentRelationship(relationship("rId7", "image", "media/image2.PNG"))
        .documentRelationship(relationship("rId8", "footer", "footer1.xml"));
    // The order of these calls shows up in the expected part lists, where footer1.xml comes before
    // footnotes.xml although its relationship comes later. The core properties get no document
    // relationship here and are admitted without one.
    b.set("word/styles.xml", storyXml("w:styles", ""))
        .set("word/header1.xml", storyXml("w:hdr", "<w:p><w:r><w:t>head</w:t></w:r></w:p>"))
        .set("word/footer1.xml", storyXml("w:ftr", "<w:p/>"))
        .set("word/footnotes.xml", kFootnotes)
        .set("word/media/image1.png", "png")
        .set("word/media/image2.PNG", "png")
        .set("word/theme/theme1.xml",
             "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" name=\"t\"/>")
        .set("docProps/core.xml", "<cp:coreProperties xmlns:cp=\"urn:cp\"/>");
    return b;
}

// Gives the detail lines of a refusal, or an empty list when the preflight accepts the package.
// Parsing happens outside the try block, so a package that cannot even be parsed fails the test
// with its exception and is not mistaken for a refusal.
Lines refusalOf(const DocxBuilder& builder) {
    const WordPackage package = WordPackage::parse(builder.build());
    try {
        runPreflight(package);
    } catch (const DocxDuziException& e) {
        // Code and message are the same for every refusal tested here, so they are checked once in
        // the helper. EXPECT is needed because ASSERT returns without a value and cannot be used
        // in a function that returns one.
        EXPECT_EQ(str(e.code()), "docx_unsupported_feature");
        EXPECT_EQ(str(e.message()), "This document contains features that cannot be safely redacted yet");
        return strs(e.details());
    }
    // Reached when nothing was thrown. A test that expects lines then fails on the comparison with
    // an empty list.
    return {};
}

// Must repeat the wording of the preflight exactly, since the result is compared as a whole line.
std::string unsupportedPart(const std::string& name) {
    return "unsupported part: " + name +
           " — Tressel redacts documents whose parts it has reviewed, and this one is not among them";
}

}  // namespace

TEST(Preflight, AdmitsACleanPackageWithItsReport) {
    const WordPackage package = WordPackage::parse(fullPackage().build());
    const tressel::PreflightReport report = runPreflight(package);
    // Admission covers the whole package and keeps its part order, with the content types and the
    // relationships parts included.
    EXPECT_EQ(strs(report.admittedParts()), strs(package.partNames()));
    EXPECT_EQ(strs(report.admittedParts()),
              (Lines{"[Content_Types].xml", "_rels/.rels", "word/document.xml", "word/_rels/document.xml.rels",
                     "word/styles.xml", "word/header1.xml", "word/footer1.xml", "word/footnotes.xml",
                     "word/media/image1.png", "word/media/image2.PNG", "word/theme/theme1.xml", "docProps/core.xml"}));
    // The stories match the order of their relationships rId2, rId3 and rId8, not the part order,
    // in which the footer precedes the footnotes. The size is asserted first because the next
    // lines index into the list.
    ASSERT_EQ(report.storyDocuments().size(), 3);
    EXPECT_EQ(str(report.storyDocuments()[0].partName), "word/header1.xml");
    EXPECT_EQ(str(report.storyDocuments()[1].partName), "word/footnotes.xml");
    EXPECT_EQ(str(report.storyDocuments()[2].partName), "word/footer1.xml");
    // The main document is not one of the stories, and a name that is not a story gives a null
    // pointer.
    EXPECT_EQ(report.storyDocument("word/document.xml"), nullptr);
    ASSERT_NE(report.storyDocument("word/header1.xml"), nullptr);
    EXPECT_STREQ(report.storyDocument("word/header1.xml")->document_element().name(), "w:hdr");
    // This is the w:pict of kBody. The inline picture in the same paragraph does not add to the
    // count.
    EXPECT_EQ(report.opaqueSubtrees(), 1);
    ASSERT_EQ(report.relationships().size(), 2);
    EXPECT_EQ(str(report.relationships()[0].partName), "_rels/.rels");
    // Looked up by the name of the relationships part itself, not by the part it belongs to.
    const auto* documentRels = report.relationshipsOf("word/_rels/document.xml.rels");
    ASSERT_NE(documentRels, nullptr);
    // Guards the at(5) calls below, which read the sixth relationship, the external hyperlink
    // rId6.
    ASSERT_EQ(documentRels->size(), 8);
    EXPECT_EQ(str(documentRels->at(5).id), "rId6");
    EXPECT_EQ(documentRels->at(5).targetMode, QStringLiteral("External"));
}

// The same comment is caught twice, once by the walk, which names its place, and once by the count
// of inert nodes, which names the part.
TEST(Preflight, ACommentInTheBodyGivesTheWalkLineAndTheInertLine) {
    EXPECT_EQ(refusalOf(DocxBuilder::minimal("<w:p/><!-- secret -->")),
              (Lines{"unsupported XML node (comment) inside `w:body` at w:document/w:body in word/document.xml",
                     "word/document.xml holds an XML comment (1), which carries text no reader shows and Tressel "
                     "cannot redact"}));
}

TEST(Preflight, ABrokenDocumentRelationshipsPartAdmitsNoSiblings) {
    // The body is a bare paragraph, so it adds no undeclared ids or picture references of its own
    // to the expected lines.
    DocxBuilder b = fullPackage("<w:p/>");
    // One attribute that does not belong is enough to drop the whole relationships part, including
    // its otherwise readable rId1.
    b.set("word/_rels/document.xml.rels",
          relsXml("<Relationship xml:lang=\"en\" Id=\"rId1\" Type=\"t\" Target=\"styles.xml\"/>"));
    // Without relationships nothing leads to the sibling parts, so they are refused in package
    // order. The core properties are not among them, as their admission does not hang on this
    // part. The unreferenced footnote 1 gives no line either, because the footnotes part was never
    // admitted.
    EXPECT_EQ(refusalOf(b),
              (Lines{"word/_rels/document.xml.rels: Relationships/Relationship carries the attribute `xml:lang`, which "
                     "a `Relationship` never does",
                     unsupportedPart("word/styles.xml"), unsupportedPart("word/header1.xml"),
                     unsupportedPart("word/footer1.xml"), unsupportedPart("word/footnotes.xml"),
                     unsupportedPart("word/media/image1.png"), unsupportedPart("word/media/image2.PNG"),
                     unsupportedPart("word/theme/theme1.xml")}));
}

TEST(Preflight, EveryCheckReportsInItsOrder) {
    // Puts four defects into the body: an unknown element, a picture that names the header
    // relationship rId2, a hyperlink with the undeclared rId99, and the missing reference to
    // footnote 1.
    DocxBuilder b = fullPackage("<w:p><w:r><w:t>x</w:t></w:r><w:bogus/>" + kPicture.arg("rId2") +
                                "<w:hyperlink r:id=\"rId99\"><w:r><w:t>y</w:t></w:r></w:hyperlink></w:p>");
    // Adds a second styles part, an external image, a header whose name does not qualify, a part
    // nothing declares, and a comment after the root of the application properties.
    b.documentRelationship(relationship("rId9", "styles", "styles2.xml"))
        .documentRelationship(relationship("rId10", "image", "http://example.com/a.png", true))
        .documentRelationship(relationship("rId11", "header", "header0.xml"))
        .set("word/styles2.xml", storyXml("w:styles", ""))
        .set("word/extra.xml", "<x/>")
        .set("docProps/app.xml", "<Properties xmlns=\"urn:app\"/><!-- note -->");
    // The lines come in the order of the checks: sibling parts, the walk of the body, notes,
    // picture references, unsupported parts, undeclared ids, relationship targets, then structure
    // and inert nodes. The two images are present and declared, yet they are refused, because an
    // image is admitted through a picture that names it and this body no longer does. The part
    // header0.xml is not in the package at all, but its name is refused before its absence
    // matters.
    EXPECT_EQ(refusalOf(b),
              (Lines{
                  "non-canonical header part: word/header0.xml",
                  "this document declares more than one styles part (word/styles.xml and word/styles2.xml) — Tressel "
                  "admits one of each",
                  "unsupported element `w:bogus` at w:document/w:body/w:p/w:bogus in word/document.xml",
                  "footnote `1` in word/footnotes.xml is not referenced from anywhere in this document — its text "
                  "would travel into the redacted file with nothing pointing at it",
                  "a picture reference in word/document.xml names `rId2`, which is a `header` relationship — a "
                  "picture may name an image, and its companion layer an image or an HD Photo",
                  unsupportedPart("word/media/image1.png"),
                  unsupportedPart("word/media/image2.PNG"),
                  unsupportedPart("word/styles2.xml"),
                  unsupportedPart("word/extra.xml"),
                  "word/document.xml references relationship `rId99`, which its relationships part does not declare",
                  "relationship `rId4` in word/_rels/document.xml.rels targets word/media/image1.png, which is not an "
                  "admitted part",
                  "relationship `rId7` in word/_rels/document.xml.rels targets word/media/image2.PNG, which is not an "
                  "admitted part",
                  "relationship `rId9` in word/_rels/document.xml.rels targets word/styles2.xml, which is not an "
                  "admitted part",
                  "External relationship `rId10` in word/_rels/document.xml.rels is not a hyperlink — a linked picture "
                  "or object keeps content outside this document",
                  "relationship `rId11` in word/_rels/document.xml.rels targets word/header0.xml, which is not an "
                  "admitted part",
                  "docProps/app.xml holds a comment outside its root element",
                  "docProps/app.xml holds an XML comment (1), which carries text no reader shows and Tressel cannot "
                  "redact",
              }));
}

// The inserted run stands between the separate and end marks, which makes it part of the cached
// result of the field. The walk line is kept, and a closing line tells the user that the cause was
// a tracked change.
TEST(Preflight, FieldsBrokenOnlyByRemovedTrackedChangesKeepTheirLines) {
    const Lines lines = refusalOf(DocxBuilder::minimal(
        "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>PAGE</w:instrText></w:r><w:r>"
        "<w:fldChar w:fldCharType=\"separate\"/></w:r><w:ins w:id=\"1\"><w:r><w:t>7</w:t></w:r></w:ins><w:r>"
        "<w:fldChar w:fldCharType=\"end\"/></w:r></w:p>"));
    EXPECT_EQ(lines, (Lines{"`w:ins` inside a field's cached result at w:document/w:body/w:p/w:ins in word/document.xml"
                            " — a field group holds runs and paragraph breaks, and this version will not carry anything "
                            "else out of a redaction",
                            "word/document.xml: the markup above was inside a tracked change this pass removed — "
                            "accept or reject the tracked changes in Word, then duzi again"}));
}

TEST(Preflight, StoryPartsAreWalkedAndCheckedForInertNodes) {
    DocxBuilder b = fullPackage();
    // The three comments share one paragraph and therefore one path, so their walk lines are
    // identical and can be folded into one. The inert-node line carries its own count of 3.
    b.set("word/header1.xml", storyXml("w:hdr", "<w:p><!--a--><!--b--><!--c--></w:p>"));
    const std::string walkLine = "unsupported XML node (comment) inside `w:p` at w:hdr/w:p in word/header1.xml";
    // The walk's three identical lines are said once with their count.
    EXPECT_EQ(refusalOf(b), (Lines{walkLine + " (3 times)",
                                   "word/header1.xml holds an XML comment (3), which carries text no reader shows and "
                                   "Tressel cannot redact"}));
}

// Each case pairs a package with its complete list of lines. A target that fails its own check
// usually returns near the end of the list, where the relationship that names it is reported for
// pointing at a part that is not admitted. A part missing from the package gets no
// unsupported-part line, since that check lists parts that are present.
TEST(Preflight, ReferencesIntoThePackage) {
    // The shape counterpart of kPicture, with the relationship id in %1. Its references follow the
    // wider rule for shapes, which may name images and diagram parts.
    const QString pict = "<w:p><w:r><w:pict><v:shape><v:imagedata r:id=\"%1\"/></v:shape></w:pict></w:r></w:p>";
    struct Case {
        const char* name;
        DocxBuilder builder;
        Lines lines;
    };
    // Some results turn on the path. An image has to lie directly in word/media, so
    // media/sub/a.png is refused. Theme targets resolve from word/theme, so ../media/fill.jpeg
    // becomes word/media/fill.jpeg, which is admitted and gives no line, while ../x.xml becomes
    // word/x.xml. In element paths the first paragraph has no index and the second is w:p[2]. The
    // name header12.xml qualifies as a header, so it is reported as missing, whereas footer1.xml
    // named by a header relationship is refused for its name although the part exists.
    const std::vector<Case> cases = {
        {"a picture whose target is not an image part",
         DocxBuilder::minimal("<w:p>" + kPicture.arg("rId1") + "</w:p>")
             .documentRelationship(relationship("rId1", "image", "media/sub/a.png"))
             .set("word/media/sub/a.png", "png"),
         {"a picture reference in word/document.xml names `rId1`, whose target word/media/sub/a.png is not an image "
          "part",
          unsupportedPart("word/media/sub/a.png"),
          "relationship `rId1` in word/_rels/document.xml.rels targets word/media/sub/a.png, which is not an admitted "
          "part"}},
        {"a picture whose image is missing",
         DocxBuilder::minimal("<w:p>" + kPicture.arg("rId1") + "</w:p>")
             .documentRelationship(relationship("rId1", "image", "media/a.png")),
         {"missing part: word/media/a.png, named by an inline picture",
          "relationship `rId1` in word/_rels/document.xml.rels targets word/media/a.png, which is not an admitted "
          "part"}},
        {"a shape naming data content, one naming a non-image, one naming a missing diagram",
         DocxBuilder::minimal(pict.arg("rId1") + pict.arg("rId2") + pict.arg("rId3"))
             .documentRelationship(relationship("rId1", "oleObject", "embeddings/a.bin"))
             .documentRelationship(relationship("rId2", "image", "media/a.pdf"))
             .documentRelationship(relationship("rId3", "diagramData", "diagrams/data1.xml")),
         {"the w:pict at w:document/w:body/w:p/w:r/w:pict in word/document.xml references a `oleObject` relationship "
          "— a shape may carry a picture or a diagram, never data content",
          "the w:pict at w:document/w:body/w:p[2]/w:r/w:pict in word/document.xml references `rId2`, whose target "
          "word/media/a.pdf is neither an image nor a diagram part",
          "missing part: word/diagrams/data1.xml, named by a shape or diagram",
          "relationship `rId1` in word/_rels/document.xml.rels targets word/embeddings/a.bin, which is not an "
          "admitted part",
          "relationship `rId2` in word/_rels/document.xml.rels targets word/media/a.pdf, which is not an admitted "
          "part",
          "relationship `rId3` in word/_rels/document.xml.rels targets word/diagrams/data1.xml, which is not an "
          "admitted part"}},
        {"a theme with a fill image, a non-image target and another relationship",
         DocxBuilder::minimal()
             .documentRelationship(relationship("rId1", "theme", "theme/theme1.xml"))
             .set("word/theme/theme1.xml", "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"/>")
             .set("word/theme/_rels/theme1.xml.rels",
                  relsXml(relationship("a", "image", "../media/fill.jpeg") + relationship("b", "image", "../x.xml") +
                          relationship("c", "styles", "../styles.xml")))
             .set("word/media/fill.jpeg", "jpeg"),
         {"the theme part word/theme/theme1.xml references `b`, whose target word/x.xml is not an image part",
          "the theme part word/theme/theme1.xml declares a `styles` relationship `c` — a theme may reference only its "
          "background-fill image",
          "relationship `b` in word/theme/_rels/theme1.xml.rels targets word/x.xml, which is not an admitted part",
          "relationship `c` in word/theme/_rels/theme1.xml.rels targets word/styles.xml, which is not an admitted "
          "part"}},
        {"external and missing siblings",
         DocxBuilder::minimal()
             .documentRelationship(relationship("rId1", "header", "http://example.com/h.xml", true))
             .documentRelationship(relationship("rId2", "settings", "http://example.com/s.xml", true))
             .documentRelationship(relationship("rId3", "header", "header12.xml"))
             .documentRelationship(relationship("rId4", "numbering", "numbering.xml")),
         {"the header relationship `rId1` is External — that part is not inside this file",
          "missing part: word/header12.xml, named by relationship `rId3`",
          "the settings relationship `rId2` is External — that part is not inside this file",
          "missing part: word/numbering.xml, named by relationship `rId4`",
          "External relationship `rId1` in word/_rels/document.xml.rels is not a hyperlink — a linked picture or "
          "object keeps content outside this document",
          "External relationship `rId2` in word/_rels/document.xml.rels is not a hyperlink — a linked picture or "
          "object keeps content outside this document",
          "relationship `rId3` in word/_rels/document.xml.rels targets word/header12.xml, which is not an admitted "
          "part",
          "relationship `rId4` in word/_rels/document.xml.rels targets word/numbering.xml, which is not an admitted "
          "part"}},
        {"a header relationship naming a footer part",
         DocxBuilder::minimal()
             .documentRelationship(relationship("rId1", "header", "footer1.xml"))
             .set("word/footer1.xml", storyXml("w:ftr", "<w:p/>")),
         {"non-canonical header part: word/footer1.xml", unsupportedPart("word/footer1.xml"),
          "relationship `rId1` in word/_rels/document.xml.rels targets word/footer1.xml, which is not an admitted "
          "part"}},
        {"a relationships part outside a _rels folder",
         DocxBuilder::minimal().set("word/document.xml.rels", relsXml("")),
         {"word/document.xml.rels is named like a relationships part but does not sit in a `_rels/` folder, so it "
          "belongs to nothing",
          unsupportedPart("word/document.xml.rels")}},
    };
    for (const Case& c : cases) {
        // A failed comparison prints the case name and lets the remaining cases run.
        EXPECT_EQ(refusalOf(c.builder), c.lines) << c.name;
    }
}

TEST(Preflight, TheAdmittedWebSettingsPartHoldsOneRootAndNothingBeside) {
    // The part is admitted through its relationship, so there is no unsupported-part line. What is
    // left is the processing instruction before the root, which both the structure check and the
    // inert-node count report, as they do for the document properties.
    const DocxBuilder b =
        DocxBuilder::minimal()
            .documentRelationship(relationship("rId1", "webSettings", "webSettings.xml"))
            .set("word/webSettings.xml", "<?x y?><w:webSettings xmlns:w=\"http://schemas.openxmlformats.org/"
                                         "wordprocessingml/2006/main\"/>");
    EXPECT_EQ(refusalOf(b), (Lines{"word/webSettings.xml holds a processing instruction outside its root element",
                                   "word/webSettings.xml holds a processing instruction (1), which carries text no "
                                   "reader shows and Tressel cannot redact"}));
}

TEST(Preflight, InertNodesOfTheMainDocumentAreCountedInTheBytesItWillBeWrittenFrom) {
    auto withCommentBeforeRoot = [](const QString& body) {
        QByteArray xml = tressel::test::documentXml(body);
        // Places the comment after the XML declaration and directly before the root start tag,
        // which keeps the part well formed.
        xml.insert(xml.indexOf("<w:document"), "<!--c-->");
        return DocxBuilder::minimal().set("word/document.xml", xml);
    };
    // The walk gives this line in both cases below. What differs is whether the inert-node count
    // adds a second one.
    const std::string outside = "unsupported XML node (comment) outside the root element of word/document.xml";
    // Read as it was written: the comment is in the part's bytes.
    EXPECT_EQ(refusalOf(withCommentBeforeRoot("<w:p/>")),
              (Lines{outside, "word/document.xml holds an XML comment (1), which carries text no reader shows and "
                              "Tressel cannot redact"}));
    // Rewritten by the strip: the written part holds its root alone.
    EXPECT_EQ(refusalOf(withCommentBeforeRoot("<w:p><w:ins w:id=\"1\"><w:r><w:t>x</w:t></w:r></w:ins></w:p>")),
              Lines{outside});
}

TEST(Preflight, APartThatCannotBeReadDropsOutButStaysAdmitted) {
    // The part is admitted but its bytes are not a part the reader accepts: the inert-node step gives the
    // reader's line, and the part is neither unsupported nor a reason to stop the other checks.
    for (const char* name : {"word/theme/theme1.xml", "word/styles.xml"}) {
        // The unknown element in a second paragraph shows that the walk of the main document still
        // runs when another part cannot be read. Keeping kBody in front leaves every reference
        // satisfied, so no further lines appear.
        DocxBuilder b = fullPackage(kBody + "<w:p><w:bogus/></w:p>");
        // The relationship to the part stays as it was, and only the bytes change to something
        // with a document type declaration, which the reader refuses.
        b.set(name, "<!DOCTYPE x><x/>");
        const Lines lines = refusalOf(b);
        // The lines below index into the list, so the count is asserted first. A failure here
        // leaves the whole test, including the pass for the second part name.
        ASSERT_EQ(lines.size(), 2u) << name;
        EXPECT_EQ(lines[0], "unsupported element `w:bogus` at w:document/w:body/w:p[2]/w:bogus in word/document.xml");
        // Calling rfind with position 0 tests whether the line begins with the text. The reason
        // after the colon comes from the reader and is deliberately left out of the comparison.
        EXPECT_EQ(lines[1].rfind(std::string(name) + " is not well-formed XML: ", 0), 0u) << lines[1];
    }
}

TEST(Preflight, APictureLayerMayNameAnHdPhotoAndThePictureItselfMayNot) {
    // Given as a full type, unlike the short names used elsewhere. The refusal line names just its
    // last segment, hdphoto.
    const QString hdphoto = "http://schemas.microsoft.com/office/2007/relationships/hdphoto";
    // The %1 is the picture itself and %2 the layer nested in its extension list, so swapping the
    // two arguments swaps the roles of the same two relationships.
    const QString layered =
        "<w:p><w:r><w:drawing><wp:inline><a:graphic><a:graphicData "
        "uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic><pic:blipFill><a:blip "
        "r:embed=\"%1\"><a:extLst><a:ext uri=\"{BEBA8EAE-BF5A-486C-A8C5-ECC9F3942E4B}\"><a14:imgProps "
        "xmlns:a14=\"http://schemas.microsoft.com/office/drawing/2010/main\"><a14:imgLayer r:embed=\"%2\"/>"
        "</a14:imgProps></a:ext></a:extLst></a:blip></pic:blipFill></pic:pic></a:graphicData></a:graphic>"
        "</wp:inline></w:drawing></w:r></w:p>";
    // Relationships and parts stay the same for both bodies, so the outcome depends only on which
    // id stands in which place.
    auto package = [&](const QString& body) {
        return DocxBuilder::minimal(body)
            .documentRelationship(relationship("rId1", "image", "media/image1.png"))
            .documentRelationship(relationship("rId2", hdphoto, "media/hdphoto1.wdp"))
            .set("word/media/image1.png", "png")
            .set("word/media/hdphoto1.wdp", "wdp");
    };
    const WordPackage admitted = WordPackage::parse(package(layered.arg("rId1", "rId2")).build());
    const tressel::PreflightReport report = runPreflight(admitted);
    // The HD Photo part is admitted because the layer names it, with no other reference to it in
    // the body.
    EXPECT_EQ(strs(report.admittedParts()), strs(admitted.partNames()));
    // With the ids swapped the picture names the HD Photo and is refused, so that part is not
    // admitted and its relationship is reported as well. The layer now names an ordinary image,
    // which is allowed, so image1.png gives no line.
    EXPECT_EQ(refusalOf(package(layered.arg("rId2", "rId1"))),
              (Lines{"a picture reference in word/document.xml names `rId2`, which is a `hdphoto` relationship — a "
                     "picture may name an image, and its companion layer an image or an HD Photo",
                     unsupportedPart("word/media/hdphoto1.wdp"),
                     "relationship `rId2` in word/_rels/document.xml.rels targets word/media/hdphoto1.wdp, which is "
                     "not an admitted part"}));
}

TEST(Preflight, ADiagramAdmitsItsPartsThroughTheShapesReferences) {
    // The four attributes of relIds name the data, layout, style and colour parts. They sit inside
    // an opaque drawing, so these parts can be admitted only by following the ids found within the
    // shape.
    const QString diagram =
        "<w:p><w:r><w:drawing><wp:inline><a:graphic><a:graphicData "
        "uri=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\"><dgm:relIds "
        "xmlns:dgm=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\" r:dm=\"rId1\" r:lo=\"rId2\" "
        "r:qs=\"rId3\" r:cs=\"rId4\"/></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>";
    DocxBuilder b = DocxBuilder::minimal(diagram);
    b.documentRelationship(relationship("rId1", "diagramData", "diagrams/data1.xml"))
        .documentRelationship(relationship("rId2", "diagramLayout", "diagrams/layout1.xml"))
        .documentRelationship(relationship("rId3", "diagramQuickStyle", "diagrams/quickStyle1.xml"))
        .documentRelationship(relationship("rId4", "diagramColors", "diagrams/colors1.xml"));
    for (const char* name : {"word/diagrams/data1.xml", "word/diagrams/layout1.xml", "word/diagrams/quickStyle1.xml",
                             "word/diagrams/colors1.xml"}) {
        // The content hardly matters as long as it is well-formed and holds no inert nodes,
        // because these parts are admitted by reference.
        b.set(name, "<x/>");
    }
    const WordPackage package = WordPackage::parse(b.build());
    const tressel::PreflightReport report = runPreflight(package);
    // If one of the four ids were not followed, its part would be missing from the admitted list
    // and the run would already have been refused.
    EXPECT_EQ(strs(report.admittedParts()), strs(package.partNames()));
    // The diagram drawing counts as one subtree, however many parts it names.
    EXPECT_EQ(report.opaqueSubtrees(), 1);

    // A comment in an admitted diagram part is an inert node.
    DocxBuilder commented = b;
    // Changes a copy, so b still holds the clean data part for the last case.
    commented.set("word/diagrams/data1.xml", "<x><!--c--></x>");
    // The comment lies inside the root, so the inert-node count is the only check that speaks.
    // Being part of a diagram does not exempt a part from it.
    EXPECT_EQ(refusalOf(commented), Lines{"word/diagrams/data1.xml holds an XML comment (1), which carries text no "
                                          "reader shows and Tressel cannot redact"});
    // An id inside the shape that nothing declares is an undeclared reference, and the part it no longer
    // reaches is not admitted.
    b.set("word/document.xml", tressel::test::documentXml(QString(diagram).replace("rId4", "rId9")));
    // Only the id in the shape changed from rId4 to rId9. The relationship rId4 and the colours
    // part are still there, so one changed id gives three lines: the part nothing reaches, the
    // undeclared rId9, and rId4 pointing at a part that is not admitted.
    EXPECT_EQ(refusalOf(b),
              (Lines{unsupportedPart("word/diagrams/colors1.xml"),
                     "word/document.xml references relationship `rId9`, which its relationships part does not "
                     "declare",
                     "relationship `rId4` in word/_rels/document.xml.rels targets word/diagrams/colors1.xml, which is "
                     "not an admitted part"}));
}

}  // namespace word_preflight_tests
