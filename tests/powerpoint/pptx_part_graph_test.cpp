/*
 * Checks the graph of parts and relationships that PptxPartGraph builds from an archive, and the
 * questions asked of it: the slides in order, what a deck keeps once slides are selected, and what
 * belongs to the selected slides alone. Decks come from PptxBuilder and pass through graphOf.
 * Ambiguous names and unreadable relationship parts are refused while the graph is built, but a
 * bad slide list only when slidePartsInOrder is called. The tests capture refusals with refusalOf
 * and compare message and parts.
 */
#include "powerpoint/pptx_duzi_exception.h"
#include "powerpoint/pptx_part_graph.h"
#include "support/pptx_builder.h"
#include "support/qt_text.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tressel;
using tressel::test::pptxRelationship;
using tressel::test::PptxBuilder;
using tressel::test::str;
using tressel::test::strs;

namespace pptx_part_graph_tests {
namespace {

// Opening the archive and building the graph happen in one call, so a refusal from either step
// reaches the caller's refusalOf.
PptxPartGraph graphOf(const PptxBuilder& builder) {
    return PptxPartGraph::fromArchive(PptxArchive::open(builder.build()));
}

// The refusal's message and parts, or "<none>".
std::pair<std::string, std::vector<std::string>> refusalOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const PptxDuziException& e) {
        // The code is checked here for every refusal, which is why the cases below list only
        // message and parts.
        EXPECT_EQ(e.code(), "pptx_malformed_package");
        return {str(e.message()), strs(e.parts())};
    }
    return {"<none>", {}};
}

// Sorts a copy, so that comparisons of keep and exclusive depend on which names are present and
// not on the order of the walk.
std::vector<std::string> sorted(const QStringList& names) {
    std::vector<std::string> out = strs(names);
    std::sort(out.begin(), out.end());
    return out;
}

// Three slides, one master and its layout and theme, a notes master; slide 2
// links its own picture and notes slide; slides 1 and 2 share a picture.
PptxBuilder workedExample() {
    PptxBuilder b = PptxBuilder::withSlides({"One", "Two", "Three"});
    // The presentation itself links the notes master, so that part stays reachable when slide 2
    // and its notes are taken away.
    b.relationship("ppt/_rels/presentation.xml.rels",
                   pptxRelationship("rId3", "notesMaster", "notesMasters/notesMaster1.xml"));
    b.set("ppt/notesMasters/notesMaster1.xml", "<p:notesMaster xmlns:p='urn:p'/>");
    b.set("ppt/notesMasters/_rels/notesMaster1.xml.rels",
          tressel::test::pptxRelsXml(pptxRelationship("rId1", "theme", "../theme/theme1.xml")));
    b.set("ppt/media/image2.png", "png2");
    b.set("ppt/media/shared.png", "shared");
    b.relationship("ppt/slides/_rels/slide2.xml.rels", pptxRelationship("rId2", "image", "../media/image2.png"));
    b.relationship("ppt/slides/_rels/slide2.xml.rels",
                   pptxRelationship("rId3", "notesSlide", "../notesSlides/notesSlide2.xml"));
    b.relationship("ppt/slides/_rels/slide1.xml.rels", pptxRelationship("rId2", "image", "../media/shared.png"));
    b.relationship("ppt/slides/_rels/slide2.xml.rels", pptxRelationship("rId4", "image", "../media/shared.png"));
    b.set("ppt/notesSlides/notesSlide2.xml", "<p:notes xmlns:p='urn:p'/>");
    // The notes slide links back to slide 2, which makes a cycle; the walk must not visit a part
    // twice or it would never end.
    b.set("ppt/notesSlides/_rels/notesSlide2.xml.rels",
          tressel::test::pptxRelsXml(pptxRelationship("rId1", "notesMaster", "../notesMasters/notesMaster1.xml") +
                                 pptxRelationship("rId2", "slide", "../slides/slide2.xml")));
    return b;
}

}  // namespace

TEST(PptxPartGraph, WorkedExampleKeepsWhatTheDeckStillReachesAndSealsTheRest) {
    const PptxPartGraph graph = graphOf(workedExample());
    EXPECT_EQ(strs(graph.slidePartsInOrder()),
              (std::vector<std::string>{"ppt/slides/slide1.xml", "ppt/slides/slide2.xml", "ppt/slides/slide3.xml"}));
    // With slide 2 selected, keep holds what the package still reaches without passing through
    // that slide. The slide and its own relationship part are absent, while shared.png remains
    // because slide 1 links it.
    const QStringList slide2{"ppt/slides/slide2.xml"};
    EXPECT_EQ(sorted(graph.keep(slide2)),
              sorted({"[Content_Types].xml", "_rels/.rels", "ppt/presentation.xml", "ppt/_rels/presentation.xml.rels",
                      "ppt/slides/slide1.xml", "ppt/slides/_rels/slide1.xml.rels", "ppt/slides/slide3.xml",
                      "ppt/slides/_rels/slide3.xml.rels", "ppt/slideMasters/slideMaster1.xml",
                      "ppt/slideMasters/_rels/slideMaster1.xml.rels", "ppt/slideLayouts/slideLayout1.xml",
                      "ppt/slideLayouts/_rels/slideLayout1.xml.rels", "ppt/theme/theme1.xml",
                      "ppt/notesMasters/notesMaster1.xml", "ppt/notesMasters/_rels/notesMaster1.xml.rels",
                      "ppt/media/shared.png"}));
    // exclusive lists what slide 2 reaches minus what keep holds. It also leaves out the slide
    // itself and slide2.xml.rels, so a caller has to handle those two separately.
    EXPECT_EQ(sorted(graph.exclusive("ppt/slides/slide2.xml", slide2)),
              sorted({"ppt/media/image2.png", "ppt/notesSlides/notesSlide2.xml",
                      "ppt/notesSlides/_rels/notesSlide2.xml.rels"}));
    // Selecting both slides removes the last link that kept shared.png. It then appears in the
    // exclusive list of each slide, so those lists may overlap and must not be treated as a
    // partition.
    const QStringList both{"ppt/slides/slide1.xml", "ppt/slides/slide2.xml"};
    EXPECT_EQ(sorted(graph.exclusive("ppt/slides/slide1.xml", both)), sorted({"ppt/media/shared.png"}));
    EXPECT_EQ(sorted(graph.exclusive("ppt/slides/slide2.xml", both)),
              sorted({"ppt/media/image2.png", "ppt/media/shared.png", "ppt/notesSlides/notesSlide2.xml",
                      "ppt/notesSlides/_rels/notesSlide2.xml.rels"}));
    EXPECT_FALSE(graph.keep(both).contains("ppt/media/shared.png"));
}

TEST(PptxPartGraph, ResolvesTargetsThroughCaseAndPercentEncoding) {
    PptxBuilder b = PptxBuilder::withSlides({"One"});
    // The two names differ by a space and so are distinct parts; each target below must find its
    // own one.
    b.set("ppt/media/image1.png", "a").set("ppt/media/image 1.png", "b");
    // The target differs from the stored name only in letter case, and the result carries the
    // stored spelling.
    b.relationship("ppt/slides/_rels/slide1.xml.rels", pptxRelationship("rId2", "image", "../media/Image1.PNG"));
    b.relationship("ppt/slides/_rels/slide1.xml.rels", pptxRelationship("rId3", "image", "../media/image%201.png"));
    b.relationship("ppt/slides/_rels/slide1.xml.rels", pptxRelationship("rId4", "image", "../media/gone.png#x"));
    b.relationship("ppt/slides/_rels/slide1.xml.rels", pptxRelationship("rId5", "hyperlink", "http://x/", true));
    const PptxPartGraph graph = graphOf(b);
    const QList<PptxRelationship> rels = graph.relsOf("ppt/slides/slide1.xml");
    // The builder gives the slide one relationship of its own, so the four added here sit at
    // positions 1 to 4 in the order they were added.
    ASSERT_EQ(rels.size(), 5);
    EXPECT_EQ(rels[1].targetPart, QString("ppt/media/image1.png"));
    EXPECT_EQ(rels[2].targetPart, QString("ppt/media/image 1.png"));
    // A missing part still gets a targetPart, with the fragment "#x" removed, so callers have to
    // look at resolved before using the name.
    EXPECT_FALSE(rels[3].resolved);
    EXPECT_EQ(rels[3].targetPart, QString("ppt/media/gone.png"));
    // An external target names nothing in the package: it has no targetPart and is not counted as
    // dangling.
    EXPECT_FALSE(rels[4].targetPart);
    // Dangling targets are recorded with the relationship part they stand in and the Target text
    // as written, fragment included.
    EXPECT_EQ(graph.danglingTargets(),
              (QSet<std::pair<QString, QString>>{{"ppt/slides/_rels/slide1.xml.rels", "../media/gone.png#x"}}));
    // A dangling relationship of a slide is no refusal of the slide list.
    EXPECT_EQ(graph.slidePartsInOrder().size(), 1);
}

TEST(PptxPartGraph, RefusesNamesWithTwoReadings) {
    // Builds a new deck on each call, so the damage of one case does not carry over to the next.
    const auto base = [] { return PptxBuilder::withSlides({"One"}); };
    const QString twins = QStringLiteral("The presentation holds two parts whose names differ only in letter case or "
                                         "percent-encoding (%1 and %2); part names compare equal under both, so "
                                         "neither can be chosen");
    struct Case {
        PptxBuilder deck;
        std::string message;
        std::vector<std::string> parts;
    };
    std::vector<Case> cases;
    // Stored names are compared without regard to letter case, folder names included, so these two
    // entries would answer to the same target.
    cases.push_back({base().add("ppt/media/a.png", "1").add("PPT/media/A.png", "2"),
                     str(twins.arg("ppt/media/a.png", "PPT/media/A.png")), {"ppt/media/a.png", "PPT/media/A.png"}});
    // This pair meets only when both rules apply: %41 decodes to A, which then equals a without
    // regard to case.
    cases.push_back({base().add("ppt/media/%41.png", "1").add("ppt/media/a.png", "2"),
                     str(twins.arg("ppt/media/%41.png", "ppt/media/a.png")), {"ppt/media/%41.png", "ppt/media/a.png"}});
    // %2541 decodes to %41, which is the first name as it is spelled. Comparing only fully decoded
    // or only raw names would miss this pair.
    cases.push_back({base().add("ppt/media/%41.png", "1").add("ppt/media/%2541.png", "2"),
                     str(twins.arg("ppt/media/%41.png", "ppt/media/%2541.png")),
                     {"ppt/media/%41.png", "ppt/media/%2541.png"}});
    // Identical names have their own message, and the name is reported once instead of twice.
    cases.push_back({base().add("ppt/media/a.png", "1").add("ppt/media/a.png", "2"),
                     "The presentation holds two parts named ppt/media/a.png; neither can be chosen",
                     {"ppt/media/a.png"}});
    {
        // The target can be read as an entry whose name ends in "#x" or as a.png with the fragment
        // x. Both entries exist, so the relationship is refused, although the two names are no
        // twins of each other.
        PptxBuilder hash = base().add("ppt/media/a.png", "1").add("ppt/media/a.png#x", "2");
        hash.relationship("ppt/slides/_rels/slide1.xml.rels", pptxRelationship("rId9", "image", "../media/a.png#x"));
        cases.push_back({hash,
                         "Relationship rId9 in ppt/slides/_rels/slide1.xml.rels (Target \"../media/a.png#x\") names 2 "
                         "different parts (ppt/media/a.png, ppt/media/a.png#x); whichever were chosen, the other would "
                         "be left unprotected",
                         {"ppt/media/a.png", "ppt/media/a.png#x"}});
    }
    {
        PptxBuilder lower = base();
        // TargetMode is compared with exact case: "internal" is refused and not taken for
        // Internal.
        lower.relationship("ppt/slides/_rels/slide1.xml.rels",
                           "<Relationship Id=\"rId9\" Type=\"t\" Target=\"x\" TargetMode=\"internal\"/>");
        cases.push_back({lower,
                         "Relationship rId9 in ppt/slides/_rels/slide1.xml.rels has TargetMode \"internal\", which is "
                         "neither Internal nor External",
                         {"ppt/slides/_rels/slide1.xml.rels"}});
    }
    {
        PptxBuilder noType = base();
        // Type is required even though Id and Target are there; the message names the relationship
        // part and not the id.
        noType.relationship("ppt/slides/_rels/slide1.xml.rels", "<Relationship Id=\"rId9\" Target=\"x\"/>");
        cases.push_back({noType, "A relationship in ppt/slides/_rels/slide1.xml.rels has no Type attribute",
                         {"ppt/slides/_rels/slide1.xml.rels"}});
    }
    cases.push_back({base().add("ppt/media/[0].piece", "x"),
                     "ppt/media/[0].piece is one piece of a part stored in pieces (OPC interleaving); pieces are not "
                     "reassembled, so that part could be neither found nor sealed",
                     {"ppt/media/[0].piece"}});
    // This entry can be read but not parsed, while the next case has a wrong checksum and fails
    // before any parsing. The two messages keep these causes apart.
    cases.push_back({base().set("ppt/slides/_rels/slide1.xml.rels", "<Relationships"),
                     "ppt/slides/_rels/slide1.xml.rels is not readable XML", {"ppt/slides/_rels/slide1.xml.rels"}});
    cases.push_back({base().corruptCrc("ppt/slides/_rels/slide1.xml.rels"),
                     "ppt/slides/_rels/slide1.xml.rels cannot be read from the package",
                     {"ppt/slides/_rels/slide1.xml.rels"}});
    for (const Case& c : cases) {
        // Building the graph is enough to raise the refusal; no slide or part has to be asked for.
        const auto [message, parts] = refusalOf([&] { graphOf(c.deck); });
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(parts, c.parts) << c.message;
    }
    // A folder entry is no part, and no twin of anything.
    EXPECT_NO_THROW(graphOf(base().add("ppt/", {}, PptxBuilder::Kind::Folder)));
}

TEST(PptxPartGraph, RefusalsQuoteLongNamesCut) {
    // Entry names may be tens of thousands of characters: the refusal quotes
    // each cut to 200 characters.
    const QString longName = "ppt/media/" + QString(60000, QLatin1Char('a'));
    // Differs from longName only in the case of the first folder, so the pair meets the refusal
    // for twin names, whose message quotes both.
    const QString upper = "PPT/media/" + QString(60000, QLatin1Char('a'));
    for (const PptxBuilder& deck : {PptxBuilder::withSlides({"One"}).add(longName, "1").add(upper, "2"),
                                    PptxBuilder::withSlides({"One"}).add("/" + longName, "1")}) {
        const auto [message, parts] = refusalOf([&] { (void)graphOf(deck); });
        // Two quotes of at most 200 characters and the fixed sentence stay below 700 bytes, where
        // uncut names would give over 120000.
        EXPECT_LT(message.size(), 700u) << message.substr(0, 300);
        EXPECT_NE(message.find("aaa\u2026"), std::string::npos) << message.substr(0, 300);
        ASSERT_FALSE(parts.empty());
        for (const std::string& part : parts) {
            // The limit counts UTF-16 units, so the string is converted back first: in UTF-8 the
            // ellipsis alone takes three bytes and would distort the size.
            EXPECT_LE(QString::fromStdString(part).size(), 200) << part.substr(0, 300);
        }
    }
}

TEST(PptxPartGraph, RefusesSlideListsThatNameNoSlide) {
    // Takes the r:id, or the word "missing" when the entry has none, and then the reason. The
    // position counts from 1.
    const QString prefix = QStringLiteral("Slide position 1 in ppt/presentation.xml (r:id %1) %2");
    const std::vector<std::pair<QString, std::string>> cases = {
        {"<p:sldId id=\"256\"/>", str(prefix.arg("missing", "has no r:id, so it names no slide"))},
        {"<p:sldId id=\"256\" r:id=\"rId7\"/>",
         str(prefix.arg("rId7", "has no relationship in ppt/_rels/presentation.xml.rels"))},
        {"<p:sldId id=\"256\" r:id=\"rId2\"/>",
         str(prefix.arg("rId2", "names a relationship of type "
                                "http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme, not a "
                                "slide"))},
        {"<p:sldId id=\"256\" r:id=\"rId8\"/>", str(prefix.arg("rId8", "targets \"http://x/s.xml\" outside the package"))},
        {"<p:sldId id=\"256\" r:id=\"rId9\"/>",
         str(prefix.arg("rId9", "targets \"slides/gone.xml\" in ppt/_rels/presentation.xml.rels, which names no part"))},
        {"<p:sldId id=\"256\" r:id=\"rId6\"/>",
         str(prefix.arg("rId6", "names 2 relationships in ppt/_rels/presentation.xml.rels"))},
    };
    for (const auto& [list, message] : cases) {
        PptxBuilder b = PptxBuilder::withSlides({"One"});
        // All these faulty relationships are in the deck of every case, and the list decides which
        // one is met. Those it does not name cause no refusal.
        b.relationship("ppt/_rels/presentation.xml.rels", pptxRelationship("rId8", "slide", "http://x/s.xml", true));
        b.relationship("ppt/_rels/presentation.xml.rels", pptxRelationship("rId9", "slide", "slides/gone.xml"));
        // Both copies have the same target, yet the id is still refused: what counts is the number
        // of relationships, not whether they disagree.
        b.relationship("ppt/_rels/presentation.xml.rels", pptxRelationship("rId6", "slide", "slides/slide1.xml"));
        b.relationship("ppt/_rels/presentation.xml.rels", pptxRelationship("rId6", "slide", "slides/slide1.xml"));
        b.slideList(list);
        // Built outside refusalOf on purpose for this check: duplicate ids and missing targets
        // must not stop the graph, only the reading of the slide list.
        const PptxPartGraph graph = graphOf(b);
        const auto [got, parts] = refusalOf([&] { graph.slidePartsInOrder(); });
        EXPECT_EQ(got, message);
        // The relationship part is reported in each case, even where the entry in
        // ppt/presentation.xml lacks its r:id.
        EXPECT_EQ(parts, std::vector<std::string>{"ppt/_rels/presentation.xml.rels"});
    }
    // The Strict namespace is accepted; the Transitional id wins when both are there.
    PptxBuilder strict = PptxBuilder::withSlides({"One", "Two"});
    // The first entry has only the Strict id rId102 and gives slide 2. The second has that same id
    // plus r:id rId101 and gives slide 1, so the result runs 2, 1.
    strict.slideList("<p:sldId xmlns:s=\"http://purl.oclc.org/ooxml/officeDocument/relationships\" s:id=\"rId102\"/>"
                     "<p:sldId xmlns:s=\"http://purl.oclc.org/ooxml/officeDocument/relationships\" s:id=\"rId102\" "
                     "r:id=\"rId101\"/>");
    EXPECT_EQ(strs(graphOf(strict).slidePartsInOrder()),
              (std::vector<std::string>{"ppt/slides/slide2.xml", "ppt/slides/slide1.xml"}));
    const auto [none, noneParts] = refusalOf([&] { graphOf(PptxBuilder::withSlides({"One"}).remove("ppt/presentation.xml")).slidePartsInOrder(); });
    EXPECT_EQ(none, "The presentation has no ppt/presentation.xml, so it lists no slides");
}

TEST(PptxPartGraph, ExclusiveRefusesACallerThatNamesNoSelectedSlide) {
    const PptxPartGraph graph = graphOf(workedExample());
    // The slide asked about has to be among the selected ones; otherwise keep would still reach it
    // and the answer would mean nothing.
    const auto [notSelected, parts1] =
        refusalOf([&] { graph.exclusive("ppt/slides/slide1.xml", {"ppt/slides/slide2.xml"}); });
    EXPECT_EQ(notSelected, "exclusive was called for ppt/slides/slide1.xml, which the selected slide parts "
                           "{ppt/slides/slide2.xml} do not hold as spelled; this is a caller bug: the slide sealed "
                           "must be one of those selected");
    // Slide 1 is selected correctly here, but the second name has the wrong case. Relationship
    // targets are matched without regard to case, whereas selected slides must be spelled as
    // slidePartsInOrder gives them. Only the offending name is reported.
    const auto [unlisted, parts2] =
        refusalOf([&] { graph.exclusive("ppt/slides/slide1.xml", {"ppt/slides/slide1.xml", "PPT/slides/slide2.xml"}); });
    EXPECT_EQ(unlisted, "exclusive was called with selected slide parts {PPT/slides/slide2.xml}, which the "
                        "presentation does not list as slides (it lists {ppt/slides/slide1.xml, ppt/slides/slide2.xml, "
                        "ppt/slides/slide3.xml}); this is a caller bug: a selected slide is named as slidePartsInOrder "
                        "spells it");
    EXPECT_EQ(parts2, std::vector<std::string>{"PPT/slides/slide2.xml"});
}

TEST(PptxPartGraph, KeepWithoutPackageRelationshipsHoldsOnlyTheContentTypes) {
    // The walk starts from the package relationships, so without them nothing is reached, not even
    // the presentation. The content types part is kept regardless of any link.
    const PptxPartGraph graph = graphOf(PptxBuilder::withSlides({"One"}).remove("_rels/.rels"));
    EXPECT_EQ(strs(graph.keep({})), std::vector<std::string>{"[Content_Types].xml"});
}

TEST(PptxPartGraph, WalksLongChainsWithoutRecursion) {
    PptxBuilder b = PptxBuilder::withSlides({"One"});
    // Long enough that one nested call per link would risk running out of stack.
    const int length = 5000;
    b.relationship("ppt/slides/_rels/slide1.xml.rels", pptxRelationship("rId9", "x", "../chain/p0.xml"));
    for (int i = 0; i < length; ++i) {
        b.add(QStringLiteral("ppt/chain/p%1.xml").arg(i), "<x/>");
        // Each part links the next, and the last one, p4999.xml, points to p5000.xml, which does
        // not exist. That dangling end adds nothing to the result.
        b.add(QStringLiteral("ppt/chain/_rels/p%1.xml.rels").arg(i),
              tressel::test::pptxRelsXml(pptxRelationship("r", "x", QStringLiteral("p%1.xml").arg(i + 1))));
    }
    const PptxPartGraph graph = graphOf(b);
    // 5000 parts and their 5000 relationship parts give 10000 names. The slide itself is not
    // counted, nor are parts that the rest of the deck still reaches.
    EXPECT_EQ(graph.exclusive("ppt/slides/slide1.xml", {"ppt/slides/slide1.xml"}).size(), 2 * length);
}

}  // namespace pptx_part_graph_tests
