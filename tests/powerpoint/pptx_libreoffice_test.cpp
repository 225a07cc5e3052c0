// A deck made by LibreOffice Impress (data/libreoffice/make.sh): what the
// part graph and the slide finder meet in a file made by real presentation
// software.
#include "powerpoint/powerpoint_slide_finder.h"
#include "powerpoint/pptx_part_graph.h"
#include "support/libreoffice.h"
#include "support/qt_text.h"

#include <gtest/gtest.h>

using namespace tressel;

TEST(PptxLibreOffice, TheGraphBuildsAndTheSlidesListWithTheirTitles) {
    const QByteArray deck = tressel::test::libreOfficeDeck();
    ASSERT_FALSE(deck.isEmpty());
    const PptxPartGraph graph = PptxPartGraph::fromArchive(PptxArchive::open(deck));
    const QStringList slides = graph.slidePartsInOrder();
    ASSERT_EQ(slides.size(), 3);
    const QList<SlideInfo> listed = PowerPointSlideFinder().findSlidesIn(deck);
    std::vector<std::string> titles;
    for (const SlideInfo& slide : listed) {
        titles.push_back(tressel::test::str(slide.title.value_or("")));
        EXPECT_EQ(resolveSlidePartPathIn([&](const QString& n) { return graph.entryNames().contains(n); }, slide.path),
                  slides[slide.index - 1]);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Quarterly results", "Secret roadmap", "Questions"}));
    // Each slide's picture and notes travel with it alone.
    const QStringList exclusive = graph.exclusive(slides[1], {slides[1]});
    EXPECT_TRUE(std::any_of(exclusive.begin(), exclusive.end(), [](const QString& n) { return n.startsWith("ppt/media/"); }))
        << exclusive.join(", ").toStdString();
    EXPECT_TRUE(std::any_of(exclusive.begin(), exclusive.end(),
                            [](const QString& n) { return n.startsWith("ppt/notesSlides/"); }))
        << exclusive.join(", ").toStdString();
}
