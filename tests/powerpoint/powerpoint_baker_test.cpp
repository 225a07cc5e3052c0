/*
 * Exercises the in-memory steps of PowerPointBaker one at a time, along with the fixed blank slide
 * that stands in for a sealed one. Each test feeds a small hand-written XML part or a PptxBuilder
 * deck to one baker method and compares the bytes, entries or text that come back. Refusals are
 * run through refusalOf, so the full wording a user reads is pinned in most cases. The tests share
 * only constants and can run in any order.
 */
#include "powerpoint/powerpoint_baker.h"
#include "powerpoint/pptx_blank_slide.h"
#include "powerpoint/pptx_duzi_exception.h"
#include "support/pptx_builder.h"
#include "support/qt_text.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

using namespace tressel;
using tressel::test::pptxRelationship;
using tressel::test::pptxRelsXml;
using tressel::test::PptxBuilder;
using tressel::test::str;

namespace powerpoint_baker_tests {
namespace {

std::string refusalOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const PptxDuziException& e) {
        return str(describeRefusal(e));
    }
    return "<none>";
}

const char* const kP14 = "http://schemas.microsoft.com/office/powerpoint/2010/main";

}  // namespace

TEST(PptxBlankSlide, IsTheFixedPartByteForByte) {
    const QByteArray& blank = pptxBlankSlide();
    // The plain counts narrow down a mismatch that the hash can only report. If a checkout turned
    // the 59 line feeds into CRLF, the size would be 1738 + 59 = 1797 and the carriage return
    // check would fail too.
    EXPECT_EQ(blank.size(), 1738);
    EXPECT_EQ(blank.count('\n'), 59);
    EXPECT_FALSE(blank.contains('\r'));
    EXPECT_EQ(QCryptographicHash::hash(blank, QCryptographicHash::Sha256).toHex(),
              "173e3d47d4b70ebd67bc7aaad9af8260b5e802b6511199d7d9ec82ee300efeb4");
    // It parses, and its shapes are the table's.
    const XmlDocument document = parsePptxXmlPart("blank", blank);
    // pugixml returns a null node for a child that does not exist, and a null node has empty
    // attributes and text, so a changed structure fails the comparisons below instead of crashing.
    const pugi::xml_node sp = document->document_element().child("p:cSld").child("p:spTree").child("p:sp");
    EXPECT_STREQ(sp.child("p:nvSpPr").child("p:cNvPr").attribute("name").value(), "Redacted Content");
    EXPECT_STREQ(sp.child("p:spPr").child("a:xfrm").child("a:off").attribute("x").value(), "2057400");
    EXPECT_STREQ(sp.child("p:txBody").child("a:p").child("a:r").child("a:t").text().get(), "[REDACTED]");
    // The second paragraph is reached as the next a:p sibling of the first. The sz attribute
    // counts hundredths of a point, so 2800 is 28 points.
    EXPECT_STREQ(sp.child("p:txBody").child("a:p").next_sibling("a:p").child("a:r").child("a:rPr").attribute("sz").value(),
                 "2800");
}

TEST(PowerPointBaker, LoadsDecksAndRefusesWhatIsNotOne) {
    const PowerPointBaker baker;
    EXPECT_EQ(refusalOf([&] { baker.loadPptxBytes("junk", "source.pptx"); }),
              "source.pptx is not a readable presentation: it cannot be read as a .pptx package:\n• source.pptx");
    // The deck does hold a content types part, but under a lower-case name. It is refused all the
    // same, so the lookup of [Content_Types].xml minds case.
    const QByteArray lower = PptxBuilder::withSlides({"a"})
                                 .remove("[Content_Types].xml")
                                 .add("[content_types].xml", "<Types/>")
                                 .build();
    EXPECT_EQ(refusalOf([&] { baker.loadPptxBytes(lower, "original.pptx"); }),
              "original.pptx is not a readable presentation: it has no [Content_Types].xml:\n• [Content_Types].xml");
    // A one-slide deck from the builder has 11 parts. The cap check below builds on that number:
    // 11 + 20,000 added parts give the 20,011 in its message.
    EXPECT_EQ(baker.loadPptxBytes(PptxBuilder::withSlides({"a"}).build(), "x").entries().size(), 11u);

    // A deck past a cap of the read is said to be too large, with the cap and what to do.
    PptxBuilder crowded = PptxBuilder::withSlides({"a"});
    for (int i = 0; i < 20000; ++i) {
        crowded.add(QStringLiteral("x/%1").arg(i), "x");
    }
    EXPECT_EQ(refusalOf([&] { baker.loadPptxBytes(crowded.build(), "deck.pptx"); }),
              "deck.pptx is larger than Tressel reads: it holds 20,011 parts, and Tressel reads at most 20,000 "
              "(remove what the deck does not need, or seal the whole file):\n• deck.pptx");
}

TEST(PowerPointBaker, EditsPartsByNameIntoANewDeck) {
    const PowerPointBaker baker;
    const PptxArchive deck = PptxArchive::fromEntries({{"a", "1"}, {"b", "2"}, {"c", "3"}});
    const PptxArchive copy = baker.editParts(deck);
    ASSERT_EQ(copy.entries().size(), 3u);
    // The arguments are replacements, additions and removals, in that order; each list may be left
    // out, as the plain copy above does.
    const PptxArchive edited = baker.editParts(deck, {{"b", "two"}}, {{"z", "26"}, {"d", "4"}}, {"a"});
    std::vector<std::pair<std::string, std::string>> entries;
    for (const PptxEntry& entry : edited.entries()) {
        entries.emplace_back(str(entry.name), edited.read(entry).toStdString());
    }
    // A replaced part keeps its place, a removed one closes the gap, and additions go to the end
    // in the order given, not sorted: a, b, c becomes b, c, z, d.
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"b", "two"}, {"c", "3"}, {"z", "26"}, {"d", "4"}}));
    // Editing builds a new archive; the source deck still reads its old "2" for b.
    EXPECT_EQ(deck.read(deck.entries()[1]), "2");
    // Replacing and removing the same part in one call is a caller's mistake rather than a fault
    // of the deck, so it surfaces as std::invalid_argument and not as a refusal.
    EXPECT_THROW(baker.editParts(deck, {{"b", "x"}}, {}, {"b"}), std::invalid_argument);
    EXPECT_EQ(refusalOf([&] { baker.editParts(deck, {{"y", "x"}}); }),
              "y is not in the package, so it cannot be replaced:\n• y");
    EXPECT_EQ(refusalOf([&] { baker.editParts(deck, {}, {}, {"y"}); }),
              "y is not in the package, so it cannot be removed:\n• y");
    EXPECT_EQ(refusalOf([&] { baker.editParts(deck, {}, {{"a", "x"}}); }),
              "a is already in the package, so it cannot be added:\n• a");
}

TEST(PowerPointBaker, ContentTypeOverridesFoldCaseAndEscapes) {
    const PowerPointBaker baker;
    const QByteArray types =
        "<Types xmlns=\"urn:ct\"><Default Extension=\"png\" ContentType=\"image/png\"/>"
        "<Override PartName=\"/PPT/media/Image%201.png\" ContentType=\"image/x\"/>"
        "<Override PartName=\"/ppt/slides/slide1.xml\" ContentType=\"s\"/></Types>";
    // The name asked for has no leading slash, is in lower case and has a plain space, yet it
    // matches /PPT/media/Image%201.png once the slash is dropped, %20 is decoded and case is
    // folded.
    const QList<PptxContentTypeOverride> found = baker.contentTypeOverridesFor(types, {"ppt/media/image 1.png"});
    ASSERT_EQ(found.size(), 1);
    // The override comes back spelled as the XML has it, not in its folded form, so it can be put
    // back exactly.
    EXPECT_EQ(found[0], (PptxContentTypeOverride{"/PPT/media/Image%201.png", "image/x"}));
    EXPECT_EQ(baker.removeContentTypeOverrides(types, {"ppt/media/image 1.png"}),
              kXmlPartDeclaration + "<Types xmlns=\"urn:ct\"><Default Extension=\"png\" ContentType=\"image/png\"/>"
                                    "<Override PartName=\"/ppt/slides/slide1.xml\" ContentType=\"s\"/></Types>");
    // Of the three overrides asked for, the image one is already there with the same type and
    // /ppt/a.xml is given twice, so just one element is added: 2 + 1 = 3.
    const QByteArray added = baker.addContentTypeOverrides(
        types, {{"/ppt/media/image 1.png", "image/x"}, {"/ppt/a.xml", "t"}, {"/ppt/a.xml", "t"}});
    EXPECT_EQ(added.count("<Override"), 3);
    EXPECT_TRUE(added.contains("<Override PartName=\"/ppt/a.xml\" ContentType=\"t\"/></Types>"));
    // The same part under another content type cannot be merged, as a part has one type. The
    // message quotes both spellings of the name and both types.
    EXPECT_EQ(refusalOf([&] { baker.addContentTypeOverrides(types, {{"/ppt/slides/SLIDE1.xml", "other"}}); }),
              "[Content_Types].xml already has an Override for /ppt/slides/slide1.xml with ContentType \"s\", so "
              "/ppt/slides/SLIDE1.xml cannot be restored as \"other\":\n• /ppt/slides/SLIDE1.xml");
    // The new element takes the prefix of the root. Without it, the element would fall outside the
    // content types namespace and readers would ignore it.
    const QByteArray prefixed = baker.addContentTypeOverrides("<c:Types xmlns:c=\"urn:ct\"/>", {{"/a", "t"}});
    EXPECT_TRUE(prefixed.contains("<c:Override PartName=\"/a\" ContentType=\"t\"/>"));
}

TEST(PowerPointBaker, ASealedSlideKeepsOnlyItsLayoutLink) {
    const PowerPointBaker baker;
    const QString name = "ppt/slides/_rels/slide1.xml.rels";
    const QByteArray rels = pptxRelsXml(pptxRelationship("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml") +
                                        pptxRelationship("rId2", "notesSlide", "../notesSlides/notesSlide1.xml") +
                                        pptxRelationship("rId3", "image", "../media/image1.png"));
    // The kept relationship retains its Id, type and target; the notes and image links would
    // otherwise point at parts a sealed slide must not reveal.
    EXPECT_EQ(baker.layoutOnlyRels(rels, name),
              kXmlPartDeclaration +
                  "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                  "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                  "relationships/slideLayout\" Target=\"../slideLayouts/slideLayout1.xml\"/></Relationships>");
    const QString layout = pptxRelationship("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml");
    EXPECT_EQ(refusalOf([&] { baker.layoutOnlyRels(pptxRelsXml(layout + layout), name); }),
              str(name + " has 2 slideLayout relationships; a redacted slide keeps exactly one, to its layout:\n• " + name));
    QString lower = layout;
    // TargetMode is matched with case, so "internal" is refused rather than read as Internal.
    lower.replace("/>", " TargetMode=\"internal\"/>");
    EXPECT_EQ(refusalOf([&] { baker.layoutOnlyRels(pptxRelsXml(lower), name); }),
              str(name + " gives its slideLayout relationship TargetMode \"internal\", which is neither Internal nor "
                         "External:\n• " + name));
}

TEST(PowerPointBaker, SectionsOfOnlySealedSlidesAreRelabelled) {
    const PowerPointBaker baker;
    const QByteArray presentation = QByteArray(
        "<p:presentation xmlns:p=\"urn:p\" xmlns:r=\"urn:r\"><p:sldIdLst><p:sldId id=\"256\" r:id=\"a\"/>"
        "<p:sldId id=\"257\" r:id=\"b\"/><p:sldId id=\"258\" r:id=\"c\"/></p:sldIdLst><p:extLst><p:ext>"
        "<x:sectionLst xmlns:x=\"") + kP14 + "\">"
        "<x:section name=\"Intro\" id=\"{1}\"><x:sldIdLst><x:sldId id=\"256\"/><x:sldId id=\"257\"/></x:sldIdLst></x:section>"
        "<x:section name=\"Mixed\" id=\"{2}\"><x:sldIdLst><x:sldId id=\"258\"/></x:sldIdLst></x:section>"
        "<x:section name=\"Empty\" id=\"{3}\"/></x:sectionLst></p:ext></p:extLst></p:presentation>";
    // Slide ids map to positions through sldIdLst: 256 is slide 1, 257 slide 2, 258 slide 3. Intro
    // holds slides 1 and 2, both sealed, so it is relabelled; Mixed holds the open slide 3. Empty
    // has no slides and keeps its name.
    const std::optional<QByteArray> renamed = baker.redactSectionNames(presentation, {1, 2});
    ASSERT_TRUE(renamed);
    EXPECT_TRUE(renamed->contains("name=\"[REDACTED]\" id=\"{1}\""));
    EXPECT_TRUE(renamed->contains("name=\"Mixed\""));
    EXPECT_TRUE(renamed->contains("name=\"Empty\""));
    // Now Mixed is wholly sealed, while Intro still shows slide 2 and keeps its name. The order of
    // the sealed positions does not matter.
    const std::optional<QByteArray> mixed = baker.redactSectionNames(presentation, {3, 1});
    ASSERT_TRUE(mixed);
    EXPECT_TRUE(mixed->contains("name=\"Intro\""));
    EXPECT_TRUE(mixed->contains("name=\"[REDACTED]\" id=\"{2}\""));
    // An empty optional means nothing had to change: the one section that qualifies already
    // carries the label.
    EXPECT_FALSE(baker.redactSectionNames(*renamed, {1, 2}));
    EXPECT_EQ(baker.customShowNames("<p:presentation xmlns:p=\"urn:p\"><p:custShowLst><p:custShow name=\"A\"/>"
                                    "<p:custShow/></p:custShowLst></p:presentation>"),
              (QStringList{"A", "(unnamed)"}));
    // With one id at two positions, a section's slide id could not be tied to a single slide, so
    // the deck is refused.
    const QByteArray twice = "<p:presentation xmlns:p=\"urn:p\"><p:sldIdLst><p:sldId id=\"256\"/><p:sldId id=\"256\"/>"
                             "</p:sldIdLst></p:presentation>";
    EXPECT_TRUE(refusalOf([&] { baker.redactSectionNames(twice, {1}); })
                    .starts_with("ppt/presentation.xml lists slide id 256 twice (positions 1 and 2)"));
}

TEST(PowerPointBaker, StripsTitlesFromTheProperties) {
    const PowerPointBaker baker;
    // HeadingPairs goes together with TitlesOfParts, since its counts describe that list; the
    // slide count stays.
    const QByteArray app = baker.stripAppTitles(
        "<Properties xmlns=\"urn:app\"><Slides>3</Slides><HeadingPairs><v/></HeadingPairs>"
        "<TitlesOfParts><v>Secret</v></TitlesOfParts></Properties>");
    EXPECT_EQ(app, kXmlPartDeclaration + "<Properties xmlns=\"urn:app\"><Slides>3</Slides></Properties>");
    // The title is found by its Dublin Core namespace, here bound to the unusual prefix d. The
    // o:title element shares only the local name and is left alone.
    const QByteArray core = baker.blankCoreTitle(
        "<cp:coreProperties xmlns:cp=\"urn:cp\" xmlns:d=\"http://purl.org/dc/elements/1.1/\" xmlns:o=\"urn:o\">"
        "<d:title>Secret plan</d:title><o:title>kept</o:title><d:creator>A</d:creator></cp:coreProperties>");
    EXPECT_TRUE(core.contains("<d:title/>"));
    EXPECT_TRUE(core.contains("<o:title>kept</o:title>"));
    EXPECT_TRUE(core.contains("<d:creator>A</d:creator>"));
}

}  // namespace powerpoint_baker_tests
