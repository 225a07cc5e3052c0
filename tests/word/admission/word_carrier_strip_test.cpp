/*
 * Builds small .docx packages, parses them with WordPackage, and checks what the parse takes out,
 * what it reports about that, and what it refuses. Markup goes through DocxBuilder into
 * WordPackage::parse; a test then reads the parts and stripReport() of the result, or the
 * exception turned into a value by refusalOf. Expected texts are compared whole and in order, so a
 * changed word or a changed order of report lines fails here. The last two tests deal with
 * findings gathered before the strip, on fields and bookmarks, which must still give the right
 * verdict afterwards.
 */
#include "support/docx_builder.h"
#include "support/qt_text.h"
#include "word/docx_duzi_exception.h"
#include "word/word_package.h"

#include <gtest/gtest.h>

using tressel::DocxDuziException;
using tressel::WordPackage;
using tressel::test::contentTypesXml;
using tressel::test::DocxBuilder;
using tressel::test::relationship;
using tressel::test::relsXml;
using tressel::test::storyXml;
using tressel::test::str;
using tressel::test::strs;

namespace word_carrier_strip_tests {
namespace {

using Lines = std::vector<std::string>;

// The outcome of a parse as a plain value, so that a table can hold the expected one next to its
// input.
struct Refusal {
    std::string message;
    Lines details;
};

// Parses the package for its exception alone and drops a successful result. Other exception types
// are not caught and fail the test that called.
Refusal refusalOf(const DocxBuilder& builder) {
    try {
        WordPackage::parse(builder.build());
    } catch (const DocxDuziException& e) {
        // Checked for each refusal, so even the case whose message is "Not a valid .docx document"
        // has to carry this code.
        EXPECT_EQ(str(e.code()), "docx_unsupported_feature");
        return {str(e.message()), strs(e.details())};
    }
    // A marker in the place of the message lets an unexpected success show up as an ordinary
    // mismatch, with the expected message beside it.
    return {"<admitted>", {}};
}

// The message shared by most refusals below; what sets them apart is in the details.
const std::string kCannot = "This document contains features that cannot be safely redacted yet";

// The body of a stripped main document, as written.
std::string bodyOf(const WordPackage& package) {
    const QByteArray xml = package.partBytes("word/document.xml");
    // The 8 is the length of "<w:body>", so the cut starts right after the tag. The tag must be
    // written without attributes for the search to find it.
    const qsizetype from = xml.indexOf("<w:body>") + 8;
    return xml.mid(from, xml.lastIndexOf("</w:body>") - from).toStdString();
}

// Mixes settings that have to go with one that has to stay, w:zoom. The two w:docVar entries give
// the count in the report, and rId1 is the relationship that the test adds in the settings' own
// relationships part.
const char* const kSettingsXml =
    "<w:settings xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
    "<w:zoom w:percent=\"100\"/><w:attachedTemplate r:id=\"rId1\"/>"
    "<w:docVars><w:docVar w:name=\"a\" w:val=\"1\"/><w:docVar w:name=\"b\" w:val=\"2\"/></w:docVars>"
    "<w:rsids><w:rsidRoot w:val=\"00A1\"/></w:rsids></w:settings>";

}  // namespace

// Puts carriers of many kinds into one package, some nested in their own kind, and checks the
// report, the remaining parts and the rewritten bytes together. The nesting matters for the
// counts: an insertion inside another counts separately, a deletion inside another does not.
TEST(WordCarrierStrip, StripsEveryCarrierAndDisclosesItInOrder) {
    DocxBuilder b = DocxBuilder::minimal(
        "<w:p w:rsidR=\"00A1\" w:rsidRDefault=\"00A2\">"
        "<w:pPr><w:pPrChange w:id=\"1\"><w:pPr/></w:pPrChange><w:rPr><w:ins w:id=\"2\"/></w:rPr></w:pPr>"
        "<w:bookmarkStart w:id=\"10\" w:name=\"_trSection1\"/>"
        "<w:ins w:id=\"3\"><w:ins w:id=\"4\"><w:r><w:t>new</w:t></w:r></w:ins></w:ins>"
        "<w:del w:id=\"5\"><w:del w:id=\"6\"><w:r><w:delText>old</w:delText></w:r></w:del></w:del>"
        "<w:commentRangeStart w:id=\"0\"/><w:proofErr w:type=\"spellStart\"/>"
        "<w:r><w:rPr><w:rPrChange w:id=\"7\"><w:rPr/></w:rPrChange></w:rPr><w:lastRenderedPageBreak/><w:t>text</w:t></w:r>"
        "<w:commentRangeEnd w:id=\"0\"/><w:r><w:commentReference w:id=\"0\"/></w:r>"
        "<w:fldSimple w:instr=\"PAGE\"><w:r><w:t>1</w:t></w:r></w:fldSimple>"
        "<w:bookmarkEnd w:id=\"10\"/></w:p>"
        "<w:tbl><w:tblPr><w:tblCaption w:val=\"c\"/><w:tblDescription w:val=\"d\"/></w:tblPr><w:tblGrid/>"
        "<w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl>"
        "<w:p><w:r><mc:AlternateContent><mc:Choice Requires=\"w14\"/><mc:Fallback><w:pict/></mc:Fallback>"
        "</mc:AlternateContent><mc:AlternateContent><mc:Choice Requires=\"w14\"/><mc:Fallback><w:drawing/>"
        "</mc:Fallback></mc:AlternateContent></w:r></w:p>");
    // rId1 and rId2 lead to parts that stay, rId3 to rId6 to parts that are dropped, so the
    // relationships have to be filtered one by one. The comments part has a relationships part of
    // its own that points at another dropped part. Content types are declared for dropped and kept
    // parts alike, to see that just the former lose their entry.
    b.set("[Content_Types].xml",
          contentTypesXml("<Override PartName=\"/word/comments.xml\" ContentType=\"c\"/>"
                          "<Override PartName=\"/docProps/custom.xml\" ContentType=\"c\"/>"
                          "<Override PartName=\"/customXml/itemProps1.xml\" ContentType=\"c\"/>"
                          "<Override PartName=\"/word/settings.xml\" ContentType=\"c\"/>"))
        .documentRelationship(relationship("rId1", "header", "header1.xml") +
                              relationship("rId2", "settings", "settings.xml") +
                              relationship("rId3", "comments", "comments.xml") +
                              relationship("rId4", "http://schemas.microsoft.com/office/2011/relationships/"
                                                   "commentsExtended", "commentsExtended.xml") +
                              relationship("rId5", "customXml", "../customXml/item1.xml") +
                              relationship("rId6", "glossaryDocument", "glossary/document.xml"))
        .add("word/header1.xml", storyXml("w:hdr", "<w:p><w:ins w:id=\"8\"><w:r><w:t>h</w:t></w:r></w:ins></w:p>"))
        .add("word/comments.xml", storyXml("w:comments", "<w:comment w:id=\"0\"/><w:comment w:id=\"1\"/>"))
        .add("word/commentsExtended.xml", "<x/>")
        .add("word/_rels/comments.xml.rels", relsXml(relationship("rId1", "x", "commentsExtended.xml")))
        .add("word/settings.xml", kSettingsXml)
        .add("word/_rels/settings.xml.rels",
             relsXml(relationship("rId1", "attachedTemplate", "file:///C:/Normal.dotm", true)))
        .add("docProps/app.xml",
             "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
             "<Application>W</Application><HeadingPairs/><TitlesOfParts/></Properties>")
        .add("docProps/custom.xml", "<x/>")
        .add("customXml/item1.xml", "<x/>")
        .add("customXml/itemProps1.xml", "<x/>")
        .add("customXml/_rels/item1.xml.rels", "<x/>")
        .add("docMetadata/LabelInfo.xml", "<x/>")
        .add("word/glossary/document.xml", "<x/>")
        .add("docProps/thumbnail.jpeg", "jpeg")
        .add("[trash]/0000.dat", "x")
        .add("word/customizations.xml", "<x/>");
    const WordPackage package = WordPackage::parse(b.build());
    const auto& report = package.stripReport();

    // The 4 insertions are ids 2, 3 and 4 in the body and 8 in the header. Deletion 6 lies inside
    // deletion 5 and goes with it, hence 1. The formatting records are ids 1 and 7. Comments are
    // counted from the comments part, which has two, although the body refers to id 0 alone. The
    // custom XML store counts once for its three files.
    EXPECT_EQ(strs(report.strippedCarriers),
              Lines({"tracked insertion accepted (4)", "tracked deletion removed (1)",
                     "formatting revision records removed (2)", "comments removed (2)",
                     "table captions and descriptions removed (2)", "cached field results removed (1)",
                     "revision identifiers removed", "stale redaction anchors removed (1)",
                     "document variables removed (2)", "attached template reference removed",
                     "document property heading and hyperlink caches removed", "custom document properties removed",
                     "custom XML data stores removed (1)", "sensitivity label metadata removed",
                     "glossary building blocks removed", "document thumbnail removed"}));
    // Longer than the list of carriers suggests: [trash]/0000.dat and word/customizations.xml are
    // dropped without a line of their own above.
    EXPECT_EQ(strs(report.excludedParts),
              Lines({"word/comments.xml", "word/commentsExtended.xml", "docProps/custom.xml", "customXml/item1.xml",
                     "customXml/itemProps1.xml", "customXml/_rels/item1.xml.rels", "docMetadata/LabelInfo.xml",
                     "word/glossary/document.xml", "docProps/thumbnail.jpeg", "[trash]/0000.dat",
                     "word/customizations.xml"}));
    // These names come sorted, as keys of the map, unlike the part names below, which keep the
    // order of the package.
    EXPECT_EQ(strs(report.rewrittenParts.keys()),
              Lines({"[Content_Types].xml", "docProps/app.xml", "word/_rels/comments.xml.rels",
                     "word/_rels/document.xml.rels", "word/_rels/settings.xml.rels", "word/document.xml",
                     "word/header1.xml", "word/settings.xml"}));
    // The 20 parts that went in are these 9 and the 11 excluded ones. The relationships part of
    // the comments stays even though word/comments.xml is gone; it is emptied instead, as checked
    // further down.
    EXPECT_EQ(strs(package.partNames()),
              Lines({"[Content_Types].xml", "_rels/.rels", "word/document.xml", "word/_rels/document.xml.rels",
                     "word/header1.xml", "word/_rels/comments.xml.rels", "word/settings.xml",
                     "word/_rels/settings.xml.rels", "docProps/app.xml"}));
    EXPECT_EQ(report.bodyFieldResults, 1);
    EXPECT_EQ(report.bodyOpaqueTextRuns, 1);
    // The header comes before the main document here, so the order is neither alphabetical nor
    // that of the package.
    EXPECT_EQ(strs(report.trackedChangeParts), Lines({"word/header1.xml", "word/document.xml"}));
    // The one field in the body is well formed before the strip, so the early scan has nothing to
    // record.
    EXPECT_TRUE(report.preStripFieldParts.isEmpty());

    // Accepted insertions lose both wrappers and keep their run, while the deletion goes with its
    // content. The run that held the comment reference stays behind empty. The simple field loses
    // its cached "1" and is marked dirty, which tells Word to work the result out again. Spelling
    // marks and rendered page breaks vanish without a line in the report, and the
    // mc:AlternateContent blocks come through unchanged.
    EXPECT_EQ(bodyOf(package),
              "<w:p><w:pPr><w:rPr/></w:pPr><w:r><w:t>new</w:t></w:r><w:r><w:rPr/><w:t>text</w:t></w:r><w:r/>"
              "<w:fldSimple w:instr=\"PAGE\" w:dirty=\"true\"/></w:p>"
              "<w:tbl><w:tblPr/><w:tblGrid/><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl>"
              "<w:p><w:r><mc:AlternateContent><mc:Choice Requires=\"w14\"/><mc:Fallback><w:pict/></mc:Fallback>"
              "</mc:AlternateContent><mc:AlternateContent><mc:Choice Requires=\"w14\"/><mc:Fallback><w:drawing/>"
              "</mc:Fallback></mc:AlternateContent></w:r></w:p>");
    const QByteArray rels = package.partBytes("word/_rels/document.xml.rels");
    EXPECT_TRUE(rels.contains("Id=\"rId1\"") && rels.contains("Id=\"rId2\""));
    // A relationship left behind here would point at a part that the package no longer has.
    EXPECT_FALSE(rels.contains("rId3") || rels.contains("rId4") || rels.contains("rId5") || rels.contains("rId6"));
    // The space after the name matters: without it the search would also hit the root element,
    // Relationships, which is still there.
    EXPECT_FALSE(package.partBytes("word/_rels/settings.xml.rels").contains("<Relationship "));
    EXPECT_FALSE(package.partBytes("word/_rels/comments.xml.rels").contains("<Relationship "));
    const QByteArray settings = package.partBytes("word/settings.xml");
    EXPECT_TRUE(settings.contains("<w:zoom w:percent=\"100\"/>"));
    EXPECT_FALSE(settings.contains("docVar") || settings.contains("attachedTemplate") || settings.contains("rsid"));
    const QByteArray types = package.partBytes("[Content_Types].xml");
    EXPECT_TRUE(types.contains("/word/settings.xml") && types.contains("/word/document.xml"));
    // Short fragments catch several entries at once: "custom" covers both docProps/custom.xml and
    // the customXml folder.
    EXPECT_FALSE(types.contains("comments") || types.contains("custom") || types.contains("itemProps"));
    // The whole text is compared, which shows that the two caches went and that nothing else was
    // added or lost.
    EXPECT_EQ(package.partBytes("docProps/app.xml").toStdString(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Properties xmlns=\"http://schemas."
              "openxmlformats.org/officeDocument/2006/extended-properties\"><Application>W</Application></Properties>");
}

// Gathers the edge cases of counting and rewriting, each in a package of its own so that its
// report holds nothing else.
TEST(WordCarrierStrip, SmallerStrips) {
    // Comment anchors without a comments part count by their ids.
    const WordPackage anchors = WordPackage::parse(
        DocxBuilder::minimal("<w:p><w:commentRangeStart w:id=\"4\"/><w:r><w:t>x</w:t></w:r>"
                             "<w:r><w:commentReference w:id=\"4\"/></w:r><w:commentRangeEnd/></w:p>")
            .build());
    // The range start and the reference share id 4 and so count as one comment. The range end has
    // no id; it is removed as well but adds nothing to the count.
    EXPECT_EQ(strs(anchors.stripReport().strippedCarriers), Lines({"comments removed (1)"}));
    EXPECT_EQ(bodyOf(anchors), "<w:p><w:r><w:t>x</w:t></w:r><w:r/></w:p>");

    // A comments part that does not parse is excluded all the same, and its
    // comments are counted by their anchors.
    const WordPackage unreadable = WordPackage::parse(
        DocxBuilder::minimal("<w:p><w:commentRangeStart w:id=\"4\"/><w:commentRangeStart w:id=\"5\"/></w:p>")
            .add("word/comments.xml", "<w:comments")
            .build());
    // No comment can be read from the broken part, so the number comes from the two different ids,
    // 4 and 5, in the body.
    EXPECT_EQ(strs(unreadable.stripReport().strippedCarriers), Lines({"comments removed (2)"}));
    EXPECT_EQ(strs(unreadable.stripReport().excludedParts), Lines({"word/comments.xml"}));

    // An empty w:docVars is removed from the tree but causes no rewrite.
    const QByteArray emptyVars = "<w:settings xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/"
                                 "main\"><w:docVars/></w:settings>";
    const WordPackage vars = WordPackage::parse(DocxBuilder::minimal().add("word/settings.xml", emptyVars).build());
    EXPECT_TRUE(vars.stripReport().strippedCarriers.isEmpty());
    // Equal bytes show that the part was handed through and not written again from its tree, which
    // could differ in form.
    EXPECT_EQ(vars.partBytes("word/settings.xml"), emptyVars);

    // Markup that broke a field only inside a tracked insertion keeps the
    // field's result and the offender lines found before the strip.
    const WordPackage fields = WordPackage::parse(
        DocxBuilder::minimal("<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>PAGE</w:instrText>"
                             "</w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:ins w:id=\"1\"><w:r><w:t>7</w:t>"
                             "</w:r></w:ins><w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>")
            .build());
    const auto& report = fields.stripReport();
    // In the source the w:ins stands between the field's separator and its end, where it does not
    // belong. Once the insertion is accepted its run would look like a proper result, so this
    // finding can be made only before the strip.
    EXPECT_EQ(strs(report.preStripFieldParts), Lines({"word/document.xml"}));
    EXPECT_EQ(strs(report.preStripFieldOffenders.value("word/document.xml")),
              Lines({"`w:ins` inside a field's cached result at w:document/w:body/w:p/w:ins in word/document.xml — a "
                     "field group holds runs and paragraph breaks, and this version will not carry anything else out "
                     "of a redaction"}));
    EXPECT_EQ(strs(report.trackedChangeParts), Lines({"word/document.xml"}));
    EXPECT_EQ(strs(report.strippedCarriers), Lines({"tracked insertion accepted (1)"}));
    // The 7 stays because the early scan found the field broken; a result is cleared only for a
    // field which that scan could follow.
    EXPECT_NE(bodyOf(fields).find("<w:t>7</w:t>"), std::string::npos);
}

// Guards against an inner element being removed a second time after its outer one has already
// taken it away, in the body and in the relationships.
TEST(WordCarrierStrip, RemovesElementsNestedInOthersItRemovesOnce) {
    // A sound anchor inside another one, and a dropped relationship inside
    // another dropped one: each inner element goes with its outer one.
    DocxBuilder b = DocxBuilder::minimal(
        "<w:p><w:bookmarkStart w:id=\"1\" w:name=\"_trSectionA\"><w:bookmarkStart w:id=\"2\" "
        "w:name=\"_trSectionB\"/><w:bookmarkEnd w:id=\"2\"/></w:bookmarkStart><w:bookmarkEnd w:id=\"1\">"
        "<w:bookmarkStart w:id=\"3\" w:name=\"_trSectionC\"/><w:bookmarkEnd w:id=\"3\"/></w:bookmarkEnd>"
        "<w:r><w:t>x</w:t></w:r></w:p>");
    b.documentRelationship("<Relationship Id=\"rId9\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                           "relationships/comments\" Target=\"comments.xml\">" +
                           relationship("rId8", "customXml", "../customXml/item1.xml") + "</Relationship>" +
                           relationship("rId7", "styles", "styles.xml"))
        .add("word/comments.xml", storyXml("w:comments", ""))
        .add("customXml/item1.xml", "<x/>");
    const WordPackage package = WordPackage::parse(b.build());
    // The nested anchors still count one by one, A, B and C making 3. The comments part is a
    // dropped relationship's target but holds no comment, so no line about comments appears.
    EXPECT_EQ(strs(package.stripReport().strippedCarriers),
              Lines({"stale redaction anchors removed (3)", "custom XML data stores removed (1)"}));
    EXPECT_EQ(bodyOf(package), "<w:p><w:r><w:t>x</w:t></w:r></w:p>");
    const QByteArray rels = package.partBytes("word/_rels/document.xml.rels");
    // The surviving rId7 stands after the nested pair, so it also shows that the removal stopped
    // at the end of the outer element.
    EXPECT_TRUE(rels.contains("rId7"));
    EXPECT_FALSE(rels.contains("rId8") || rels.contains("rId9"));
}

// Collects the inputs that end in a refusal, with the full detail lines expected. Several cases
// hold more than one fault, to show that faults are gathered into one exception and do not stop at
// the first.
TEST(WordCarrierStrip, RefusesWhatItCannotStripSafely) {
    // Puts the markup under test into a header tied to the main document by rId1, since faults
    // there are reported with the name of their part.
    auto withHeader = [](const QString& body, const QString& header) {
        return DocxBuilder::minimal(body)
            .documentRelationship(relationship("rId1", "header", "header1.xml"))
            .add("word/header1.xml", storyXml("w:hdr", header));
    };
    struct Case {
        DocxBuilder builder;
        Refusal refusal;
    };
    // Repeated faults are merged by kind: two w:moveFrom elements give one line. A missing id is
    // written as "null" in an anchor's message but gets a sentence of its own for an ordinary
    // bookmark. Relationship targets are resolved from the word folder before they are judged, so
    // "document.xml" becomes word/document.xml and "../_rels/.rels" becomes _rels/.rels.
    const Case cases[] = {
        {DocxBuilder::minimal("<w:p><w:moveFrom w:id=\"1\"/><w:moveFrom w:id=\"2\"/><w:moveTo w:id=\"3\"/></w:p>"),
         {kCannot,
          {"tracked move: `w:moveFrom` — accepting or rejecting a move is ambiguous, so Tressel will not guess. Accept "
           "or reject the tracked changes in Word, then duzi again",
           "tracked move: `w:moveTo` — accepting or rejecting a move is ambiguous, so Tressel will not guess. Accept "
           "or reject the tracked changes in Word, then duzi again"}}},
        {DocxBuilder::minimal("<w:tbl><w:tr><w:trPr><w:ins w:id=\"1\"/></w:trPr></w:tr></w:tbl>"),
         {kCannot,
          {"revision-marked table row: `w:trPr` contains `w:ins`. Accept or reject the tracked changes in Word, then "
           "duzi again"}}},
        {DocxBuilder::minimal("<w:p><w:bookmarkStart w:id=\"1\" w:name=\"_trSection1\"/></w:p>"
                              "<w:p><w:bookmarkEnd w:id=\"1\"/></w:p>"
                              "<w:p><w:bookmarkStart w:name=\"_trSection2\"/><w:bookmarkEnd w:id=\"9\"/></w:p>"),
         {kCannot,
          {"malformed Tressel redaction anchor `_trSection1`: its `w:bookmarkEnd` is not a sibling of its "
           "`w:bookmarkStart`",
           "malformed Tressel redaction anchor `_trSection2`: expected exactly one `w:bookmarkEnd` with "
           "`w:id=\"null\"`, found 0",
           "unpaired `w:bookmarkEnd` with `w:id=\"9\"`: no `w:bookmarkStart` carries that id"}}},
        {DocxBuilder::minimal("<w:p><w:bookmarkStart w:id=\"1\" w:name=\"_trSection1\"/><w:bookmarkStart w:id=\"1\" "
                              "w:name=\"x\"/><w:bookmarkEnd w:id=\"1\"/></w:p>"),
         {kCannot,
          {"malformed Tressel redaction anchor `_trSection1`: `w:id=\"1\"` is carried by 2 `w:bookmarkStart` "
           "elements, and an anchor has exactly one"}}},
        // Names and ids that look like placeholders are written as they stand.
        {DocxBuilder::minimal("<w:p><w:bookmarkStart w:id=\"%2\" w:name=\"_trSection%1\"/><w:bookmarkStart "
                              "w:id=\"%2\" w:name=\"x\"/><w:bookmarkEnd w:id=\"%2\"/>"
                              "<w:bookmarkStart w:id=\"7\" w:name=\"_trSection%2\"/></w:p>"),
         {kCannot,
          {"malformed Tressel redaction anchor `_trSection%1`: `w:id=\"%2\"` is carried by 2 `w:bookmarkStart` "
           "elements, and an anchor has exactly one",
           "malformed Tressel redaction anchor `_trSection%2`: expected exactly one `w:bookmarkEnd` with "
           "`w:id=\"7\"`, found 0"}}},
        {withHeader("<w:p/>", "<w:p><w:bookmarkStart w:id=\"1\" w:name=\"b%1\"/><w:bookmarkStart w:id=\"%1\"/>"
                              "<w:bookmarkStart w:id=\"%1\"/><w:bookmarkEnd w:id=\"%1\"/></w:p>"),
         {kCannot,
          {"bookmark `b%1`: expected exactly one `w:bookmarkEnd` with `w:id=\"1\"`, found 0 (in word/header1.xml)",
           "a bookmark: `w:id=\"%1\"` is carried by 2 `w:bookmarkStart` elements, and a bookmark has exactly one "
           "(in word/header1.xml)"}}},
        {withHeader("<w:p/>", "<w:p><w:bookmarkEnd w:id=\"3\"/></w:p>"),
         {kCannot,
          {"unpaired `w:bookmarkEnd` with `w:id=\"3\"`: no `w:bookmarkStart` carries that id (in word/header1.xml)"}}},
        {DocxBuilder::minimal("<w:p><w:bookmarkStart w:id=\"1\" w:name=\"kept\"/><w:bookmarkStart w:name=\"n\"/>"
                              "<w:bookmarkEnd/></w:p>"),
         {kCannot,
          {"bookmark `kept`: expected exactly one `w:bookmarkEnd` with `w:id=\"1\"`, found 0 (in word/document.xml)",
           "bookmark `n` has a `w:bookmarkStart` with no `w:id` (in word/document.xml)",
           "a `w:bookmarkEnd` has no `w:id` (in word/document.xml)"}}},
        {DocxBuilder::minimal().documentRelationship(relationship("rId1", "x", "document.xml") +
                                                     relationship("rId2", "x", "/[Content_Types].xml") +
                                                     "<Relationship Type=\"x\" Target=\"../_rels/.rels\"/>"),
         {kCannot,
          {"relationship `rId1` in word/_rels/document.xml.rels targets the main document part (word/document.xml) — "
           "no relationship of that part may name it",
           "relationship `rId2` in word/_rels/document.xml.rels targets the content-type stream, which is not a part "
           "([Content_Types].xml) — no relationship of that part may name it",
           "relationship `(no Id)` in word/_rels/document.xml.rels targets a relationships part (_rels/.rels) — no "
           "relationship of that part may name it"}}},
        {DocxBuilder::minimal()
             .documentRelationship(relationship("rId1", "header", "header1.xml"))
             .add("word/header1.xml", storyXml("w:ftr", "")),
         {"Not a valid .docx document",
          {"word/header1.xml: the root element is `w:ftr`, not `w:hdr` in the WordprocessingML main namespace"}}},
    };
    // No trace is needed to find a failing case, as the printed details name the element or part
    // concerned.
    for (const Case& c : cases) {
        const Refusal r = refusalOf(c.builder);
        EXPECT_EQ(r.message, c.refusal.message);
        EXPECT_EQ(r.details, c.refusal.details);
    }
}

// The order of work matters here: an anchor sitting in a field's instruction or result breaks the
// field in the first scan, and removing the anchor afterwards must not make that field count as
// sound.
TEST(WordCarrierStrip, StaleAnchorsKeepTheFieldScanTakenBeforeTheStrip) {
    // Each case's anchor pair is stale; what the field scan taken before the
    // strip found must still hold once the anchors are gone.
    const std::string begin = "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>PAGE</w:instrText>"
                              "</w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>";
    const std::string end = "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";
    // The 7 is the cached result, and the last check of the loop looks for it to see whether the
    // field was cleared.
    const std::string result = "<w:r><w:t>7</w:t></w:r>";
    const std::string start = "<w:bookmarkStart w:id=\"1\" w:name=\"_trSection1_0\"/>";
    const std::string stop = "<w:bookmarkEnd w:id=\"1\"/>";
    // The expected outcome has three parts that do not follow from one another: how many results
    // were cleared, whether the scan counted as clean, and whether offender lines were kept. The
    // last case has an unclean scan without any offender.
    struct Case {
        std::string what;
        std::string body;
        int cleared;
        bool scanClean;
        bool offenders;
    };
    const Case cases[] = {
        {"around a field", "<w:p>" + start + begin + result + end + stop + "</w:p>", 1, true, false},
        {"inside a simple field", "<w:p><w:fldSimple w:instr=\"PAGE\">" + start + result + stop + "</w:fldSimple></w:p>",
         1, true, false},
        {"inside a field's result", "<w:p>" + begin + start + result + stop + end + "</w:p>", 0, false, true},
        {"inside a field's instruction",
         "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>" + start + stop +
             "<w:r><w:instrText>PAGE</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" + result +
             end + "</w:p>",
         0, false, true},
        // An anchor holding a field takes it along: nothing is left to clear.
        {"holding a field",
         "<w:p><w:bookmarkStart w:id=\"1\" w:name=\"_trSection1_0\"><w:fldSimple w:instr=\"PAGE\">" + result +
             "</w:fldSimple></w:bookmarkStart>" + stop + "<w:r><w:t>x</w:t></w:r></w:p>",
         0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const WordPackage package = WordPackage::parse(DocxBuilder::minimal(QString::fromStdString(c.body)).build());
        const auto& report = package.stripReport();
        // Looks for one line and not for the whole list, because the cases that clear a field
        // report that too.
        EXPECT_TRUE(report.strippedCarriers.contains(QStringLiteral("stale redaction anchors removed (1)")));
        EXPECT_EQ(report.bodyFieldResults, c.cleared);
        EXPECT_EQ(report.mainFieldScanClean, c.scanClean);
        EXPECT_EQ(!report.preStripFieldOffenders.value("word/document.xml").isEmpty(), c.offenders);
        const std::string body = bodyOf(package);
        EXPECT_EQ(body.find("_trSection"), std::string::npos);
        // The cached 7 survives exactly where offenders were recorded. Elsewhere it was cleared,
        // or, in the last case, removed along with the anchor that held the field.
        EXPECT_EQ(body.find("<w:t>7</w:t>") != std::string::npos, c.offenders);
    }
}

// The bookmarks of a story the strip changed are the ones its survey found
// less those inside what its passes took away; a walk of the stripped tree
// (or its writer) finds the same, so the verdict is the walk's. Each case
// hides bookmarks in something a pass removes, in the main document (read
// both ways: written, and left unwritten) and in a header (always written).
TEST(WordCarrierStrip, BookmarksLeftByThePassesAreTheOnesOfTheStrippedTree) {
    // One ordinary bookmark, id 5, split into its halves so that a case can place each half inside
    // or outside the element that gets removed. It has no anchor name, so the strip does not
    // remove it for its own sake.
    const std::string start5 = "<w:bookmarkStart w:id=\"5\" w:name=\"b\"/>";
    const std::string end5 = "<w:bookmarkEnd w:id=\"5\"/>";
    const std::string run = "<w:r><w:t>x</w:t></w:r>";
    // Here admitted means that the halves still match after the strip: both left, or both gone.
    struct Case {
        std::string body;
        bool admitted;
        bool mainOnly = false;  // stale redaction anchors are looked for in the main document only
    };
    // In the first case the deletion takes the end and leaves the start alone, so the document is
    // refused; in the second it takes both and the document is admitted. An accepted insertion
    // keeps its content, so a start inside it still meets an end outside. The two cases with a
    // revision identifier lose just an attribute, which changes the story without touching a
    // bookmark.
    const std::vector<Case> cases = {
        {"<w:p>" + start5 + "<w:del w:id=\"1\">" + run + end5 + "</w:del></w:p>", false},
        {"<w:p><w:del w:id=\"1\">" + start5 + run + end5 + "</w:del>" + run + "</w:p>", true},
        {"<w:p><w:ins w:id=\"1\">" + start5 + run + "</w:ins>" + end5 + "</w:p>", true},
        {"<w:p>" + start5 + "<w:r><w:rPr><w:rPrChange w:id=\"1\">" + end5 + "</w:rPrChange></w:rPr></w:r></w:p>",
         false},
        {"<w:p><w:proofErr w:type=\"spellStart\">" + start5 + "</w:proofErr>" + run + end5 + "</w:p>", false},
        {"<w:p><w:commentRangeStart w:id=\"0\">" + start5 + end5 + "</w:commentRangeStart>" + run + "</w:p>", true},
        {"<w:p><w:fldSimple w:instr=\"PAGE\">" + start5 + run + "</w:fldSimple>" + end5 + "</w:p>", false},
        {"<w:p><w:fldSimple w:instr=\"PAGE\">" + start5 + run + end5 + "</w:fldSimple></w:p>", true},
        {"<w:p><w:bookmarkStart w:id=\"1\" w:name=\"_trSection1_0\">" + start5 +
             "</w:bookmarkStart><w:bookmarkEnd w:id=\"1\"/>" + run + end5 + "</w:p>",
         false, true},
        {"<w:p w:rsidR=\"00A1\">" + start5 + run + "</w:p>", false},
        {"<w:p w:rsidR=\"00A1\">" + start5 + run + end5 + "</w:p>", true},
    };
    for (const Case& c : cases) {
        const QString body = QString::fromStdString(c.body);
        for (const bool inHeader : {false, true}) {
            // In a header the anchor would not be removed, so the bookmark inside it would stay
            // and the expected verdict would not apply.
            if (inHeader && c.mainOnly) {
                continue;
            }
            const DocxBuilder builder =
                inHeader ? DocxBuilder::minimal("<w:p/>")
                               .documentRelationship(relationship("rId1", "header", "header1.xml"))
                               .add("word/header1.xml", storyXml("w:hdr", body))
                         : DocxBuilder::minimal(body);
            // The verdict must not depend on whether the main document is written during the parse
            // or left until someone asks for it.
            for (const auto mode : {WordPackage::MainDocumentBytes::Written, WordPackage::MainDocumentBytes::OnRequest}) {
                // Like refusalOf, but it passes the mode on and leaves the exception's code
                // unchecked. It is called twice on the same input, once for each way of finding
                // the bookmarks.
                auto verdict = [&] {
                    try {
                        WordPackage::parse(builder.build(), {}, mode);
                    } catch (const DocxDuziException& e) {
                        return Refusal{str(e.message()), strs(e.details())};
                    }
                    return Refusal{"<admitted>", {}};
                };
                const Refusal fromPasses = verdict();
                Refusal fromTree;
                {
                    // The switch lives just as long as this inner block, so the first parse of the
                    // next round runs without it again.
                    const tressel::StripBookmarksFromTreeForTesting walkTheTree(true);
                    fromTree = verdict();
                }
                SCOPED_TRACE(c.body + (inHeader ? " in a header" : ""));
                // The message is checked against the table first, since two verdicts that agree
                // could still both be wrong. The details have no expected text here; it is enough
                // that both ways give the same lines.
                EXPECT_EQ(fromPasses.message, c.admitted ? "<admitted>" : kCannot);
                EXPECT_EQ(fromPasses.message, fromTree.message);
                EXPECT_EQ(fromPasses.details, fromTree.details);
            }
        }
    }
}

}  // namespace word_carrier_strip_tests
