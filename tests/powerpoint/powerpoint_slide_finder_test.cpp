/*
 * Checks how a presentation's slide list becomes SlideInfo entries with titles, and which failures
 * stop the listing. Most tests build a deck in memory with PptxBuilder, extend or damage it, and
 * pass the bytes to findSlidesIn; one writes the deck to disk and goes through the asynchronous
 * findSlides. A slide list that cannot be read raises PptxSlideListException, while one unreadable
 * slide only loses its title. The last test follows that exception into PptxDuziException, which
 * carries a code, a message and part names.
 */
#include "powerpoint/powerpoint_slide_finder.h"
#include "powerpoint/pptx_duzi_exception.h"
#include "support/async.h"
#include "support/pptx_builder.h"
#include "support/qt_text.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tressel;
using tressel::test::pptxRelationship;
using tressel::test::pptxSlideXml;
using tressel::test::PptxBuilder;
using tressel::test::str;

namespace {

std::vector<std::string> titlesOf(const QList<SlideInfo>& slides) {
    std::vector<std::string> titles;
    for (const SlideInfo& slide : slides) {
        // The marker keeps a slide without a title value apart from one whose title is an empty
        // string.
        titles.push_back(str(slide.title.value_or("<none>")));
    }
    return titles;
}

std::pair<std::string, std::optional<std::string>> listFailure(const QByteArray& deck) {
    try {
        PowerPointSlideFinder().findSlidesIn(deck);
    } catch (const PptxSlideListException& e) {
        return {str(e.message()), e.part() ? std::optional<std::string>(str(*e.part())) : std::nullopt};
    }
    return {"<none>", std::nullopt};
}

}  // namespace

TEST(PowerPointSlideFinder, ListsSlidesInOrderWithTitles) {
    PptxBuilder b = PptxBuilder::withSlides({"  Quarterly \n\n  results  ", "", "x", "y"});
    // The first shape holds only white space, so the title has to come from the second.
    b.set("ppt/slides/slide2.xml", pptxSlideXml({" \t", "Second shape"}));
    b.set("ppt/slides/slide3.xml", pptxSlideXml({}));
    // The fallback title is built from the file name: intro.xml has no slide number and gives
    // "Untitled Slide", while slide007.xml gives "Slide 007" with its zeros kept.
    b.relationship("ppt/_rels/presentation.xml.rels", pptxRelationship("rId104", "slide", "slides/intro.xml"));
    b.relationship("ppt/_rels/presentation.xml.rels", pptxRelationship("rId105", "slide", "slides/slide007.xml"));
    b.add("ppt/slides/slide007.xml", pptxSlideXml({}));
    // An unfinished tag makes this slide unreadable. Entry 8 still lists it, but as "Untitled
    // Slide" and not as "Slide 4", unlike the readable but empty slide3.xml, which becomes "Slide
    // 3".
    b.set("ppt/slides/slide4.xml", "<p:sld");
    b.add("ppt/slides/intro.xml", pptxSlideXml({}));
    // rId104 and rId101 each appear twice: a repeated entry is listed again and not merged, hence
    // eight results from fewer slide files.
    b.slideList("<p:sldId id='1' r:id='rId101'/><p:sldId id='2' r:id='rId102'/><p:sldId id='3' r:id='rId103'/>"
                "<p:sldId id='4' r:id='rId104'/><p:sldId id='5' r:id='rId105'/><p:sldId id='6' r:id='rId104'/>"
                "<p:sldId id='7' r:id='rId101'/><p:sldId id='8' r:id='rId9'/>");
    b.relationship("ppt/_rels/presentation.xml.rels", pptxRelationship("rId9", "slide", "slides/slide4.xml"));
    const QList<SlideInfo> slides = PowerPointSlideFinder().findSlidesIn(b.build());
    ASSERT_EQ(slides.size(), 8);
    EXPECT_EQ(titlesOf(slides), (std::vector<std::string>{"Quarterly results", "Second shape", "Slide 3",
                                                          "Untitled Slide", "Slide 007", "Untitled Slide",
                                                          "Quarterly results", "Untitled Slide"}));
    EXPECT_EQ(slides[1].path, "slides/slide2.xml");
    EXPECT_EQ(slides[1].rId, "rId102");
    // The index is the position in the slide list counted from 1, even for a slide that was
    // already listed as entry 1.
    EXPECT_EQ(slides[6].index, 7);
}

TEST(PowerPointSlideFinder, CutsLongTitlesOutsideSurrogatePairs) {
    const QString fifty(50, QLatin1Char('a'));
    EXPECT_EQ(shortenedSlideTitle(fifty), fifty);
    // 50 characters pass unchanged; at 51 the title is cut to 47 plus three dots, which makes 50
    // again.
    EXPECT_EQ(shortenedSlideTitle(fifty + "b"), QString(47, QLatin1Char('a')) + "...");
    // The emoji takes two UTF-16 units, at offsets 46 and 47, so a plain cut after 47 units would
    // keep only its first half. The whole pair is dropped instead, leaving 46 letters and the
    // dots.
    const QString emoji = QString(46, QLatin1Char('a')) + QStringLiteral("\U0001F600") + QString(10, QLatin1Char('c'));
    const QString cut = shortenedSlideTitle(emoji);
    EXPECT_EQ(cut, QString(46, QLatin1Char('a')) + "...");
    // Half a surrogate pair does not survive conversion to UTF-8 and back, so equality here shows
    // that none was left.
    EXPECT_EQ(QString::fromUtf8(cut.toUtf8()), cut);
}

TEST(PowerPointSlideFinder, TakesTextOnlyFromShapeBodies) {
    PptxBuilder b = PptxBuilder::withSlides({"x"});
    // Text in a graphic frame is passed over even though it comes first, a shape nested in a group
    // counts, and the CDATA section joins the text around it.
    b.set("ppt/slides/slide1.xml",
          pptxSlideXml({}, "<p:graphicFrame><a:t>table text</a:t></p:graphicFrame>"
                           "<p:grpSp><p:sp><p:txBody><a:p><a:r><a:t>In <![CDATA[a]]> group</a:t></a:r></a:p>"
                           "</p:txBody></p:sp></p:grpSp>"));
    EXPECT_EQ(titlesOf(PowerPointSlideFinder().findSlidesIn(b.build())), std::vector<std::string>{"In a group"});
}

TEST(PowerPointSlideFinder, FailsWhenTheSlideListCannotBeRead) {
    const QString rels = "ppt/_rels/presentation.xml.rels";
    const QString presentation = "ppt/presentation.xml";
    using Failure = std::pair<std::string, std::optional<std::string>>;
    // Each deck breaks one step of the reading: the archive, the presentation part (missing,
    // unclosed, invalid UTF-8, wrong checksum), its relationships, and last an r:id that no
    // relationship defines. Only the archive failure has no part to name.
    const std::vector<std::pair<QByteArray, Failure>> cases = {
        {"not a zip", {"the presentation cannot be read", std::nullopt}},
        {PptxBuilder::withSlides({"a"}).remove(presentation).build(),
         {"Invalid .pptx file: ppt/presentation.xml not found", "ppt/presentation.xml"}},
        {PptxBuilder::withSlides({"a"}).set(presentation, "<p:presentation>").build(),
         {"ppt/presentation.xml cannot be read", "ppt/presentation.xml"}},
        {PptxBuilder::withSlides({"a"}).set(presentation, "<a>\xC3</a>").build(),
         {"ppt/presentation.xml cannot be read", "ppt/presentation.xml"}},
        {PptxBuilder::withSlides({"a"}).corruptCrc(presentation).build(),
         {"ppt/presentation.xml cannot be read", "ppt/presentation.xml"}},
        {PptxBuilder::withSlides({}).remove(rels).build(),
         {"Invalid .pptx file: ppt/_rels/presentation.xml.rels not found", "ppt/_rels/presentation.xml.rels"}},
        {PptxBuilder::withSlides({"a"}).set(rels, "x").build(),
         {"ppt/_rels/presentation.xml.rels cannot be read", "ppt/_rels/presentation.xml.rels"}},
        {PptxBuilder::withSlides({"a"}).slideList("<p:sldId id='1' r:id='rId7'/>").build(),
         {"Unresolved slide relationship: no Target for r:id \"rId7\" in ppt/_rels/presentation.xml.rels",
          "ppt/_rels/presentation.xml.rels"}},
    };
    for (const auto& [deck, failure] : cases) {
        EXPECT_EQ(listFailure(deck), failure) << failure.first;
    }
    // A deck without slides is a valid result, an empty list, and must not be confused with the
    // failures above.
    EXPECT_TRUE(PowerPointSlideFinder().findSlidesIn(PptxBuilder::withSlides({}).build()).isEmpty());
}

TEST(PowerPointSlideFinder, ReadsOnlyTheEntriesItNeeds) {
    // A damaged picture that no slide list step reads does not matter.
    PptxBuilder b = PptxBuilder::withSlides({"Title"});
    // With a wrong checksum, reading this entry would fail, as it does for the presentation part
    // in the test above.
    b.add("ppt/media/broken.png", QByteArray(1000, 'x')).corruptCrc("ppt/media/broken.png");
    EXPECT_EQ(titlesOf(PowerPointSlideFinder().findSlidesIn(b.build())), std::vector<std::string>{"Title"});
}

TEST(PowerPointSlideFinder, LaterRelationshipOfOneIdWins) {
    PptxBuilder b = PptxBuilder::withSlides({"One", "Two"});
    // rId101 now has two targets and the later one is used. PptxPartGraph is stricter: its
    // slidePartsInOrder refuses an id that names two relationships.
    b.relationship("ppt/_rels/presentation.xml.rels", pptxRelationship("rId101", "slide", "slides/slide2.xml"));
    EXPECT_EQ(PowerPointSlideFinder().findSlidesIn(b.build()).first().path, "slides/slide2.xml");
}

TEST(PowerPointSlideFinder, FindsSlidesOfAFileInAWorker) {
    QTemporaryDir dir;
    const QString path = dir.filePath("deck.pptx");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(PptxBuilder::withSlides({"One", "Two"}).build());
    // Closing flushes the buffered bytes, so the worker finds the complete deck on disk.
    file.close();
    const QList<SlideInfo> slides = tressel::test::await(PowerPointSlideFinder().findSlides(path));
    EXPECT_EQ(titlesOf(slides), (std::vector<std::string>{"One", "Two"}));
    // Handlers are tried in order, so FormatError has to stand before std::exception to be told
    // apart from the expected error.
    try {
        tressel::test::await(PowerPointSlideFinder().findSlides(dir.filePath("missing.pptx")));
        ADD_FAILURE() << "a missing file was listed";
    } catch (const FormatError&) {
        ADD_FAILURE() << "a missing file is not a format error";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "File not found: " + str(dir.filePath("missing.pptx")));
    }
}

TEST(PptxDuziException, PrintsMessageAndPartsAndTurnsListFailuresIntoRefusals) {
    EXPECT_EQ(str(PptxDuziException("pptx_malformed_package", "M").toString()), "M");
    EXPECT_EQ(str(PptxDuziException("pptx_malformed_package", "M", {"a", "b"}).toString()), "M\n  - a\n  - b");
    // The list failure's message is kept behind a prefix and its part becomes the only entry of
    // parts; without a part the list stays empty.
    const PptxDuziException named = _unreadablePresentation(PptxSlideListException("x cannot be read", "x"));
    EXPECT_EQ(named.message(), "Malformed pptx package: x cannot be read");
    EXPECT_EQ(named.parts(), QStringList{"x"});
    EXPECT_TRUE(_unreadablePresentation(PptxSlideListException("y", std::nullopt)).parts().isEmpty());
    // For another kind of exception the text is replaced by a general sentence, so "boom" does not
    // reach the message.
    const PptxDuziException other = _unreadablePresentation(XmlPartRefusal("p is not well-formed XML: boom"));
    EXPECT_EQ(other.message(), "Malformed pptx package: the presentation is not readable");
    EXPECT_TRUE(other.parts().isEmpty());
    try {
        parsePptxXmlPart("ppt/slides/slide1.xml", "<a><b></a>");
        ADD_FAILURE();
    } catch (const PptxDuziException& e) {
        EXPECT_EQ(str(e.toString()), "ppt/slides/slide1.xml is not readable XML\n  - ppt/slides/slide1.xml");
        EXPECT_EQ(e.code(), "pptx_malformed_package");
    }
}
