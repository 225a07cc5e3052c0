// What the selected slides show that their seal leaves in the deck: the parts
// they, or the parts sealed with them, link to and a slide left in the deck
// also uses, counted once each by kind; the deck's design is not counted.
#include "powerpoint/pptx_selection_contents.h"
#include "support/pptx_builder.h"
#include "support/qt_text.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tressel;
using tressel::test::pptxRelationship;
using tressel::test::PptxBuilder;
using tressel::test::str;

namespace pptx_selection_contents_tests {
namespace {

// Targets in a slide's .rels are relative to ppt/slides, so the added "../" makes "media/own.png"
// mean ppt/media/own.png. Links on one slide need different ids.
void link(PptxBuilder& deck, int slide, const QString& id, const QString& type, const QString& target) {
    deck.relationship(QStringLiteral("ppt/slides/_rels/slide%1.xml.rels").arg(slide),
                      pptxRelationship(id, type, "../" + target));
}

// Slides 2 and 3 are selected and slide 1 stays behind, so a part is expected in the line when
// slide 1 also reaches it. A case with an empty line expects nothing to be reported.
TEST(PptxSelectionContents, CountsWhatTheSelectedSlidesShareWithTheDeckLeftBehind) {
    const struct {
        const char* name;
        std::function<void(PptxBuilder&)> add;
        QString line;
    } cases[] = {
        {"nothing but the layout every slide uses", [](PptxBuilder&) {}, {}},
        {"a picture of slide 2 alone", [](PptxBuilder& d) { link(d, 2, "rId9", "image", "media/own.png"); }, {}},
        {"a picture slides 2 and 3 share, both selected",
         [](PptxBuilder& d) {
             // Both users of this picture are selected, so no slide left in the deck needs it and
             // it is not reported.
             link(d, 2, "rId9", "image", "media/both.png");
             link(d, 3, "rId9", "image", "media/both.png");
         },
         {}},
        {"a picture and a chart slide 1 uses too, each linked twice",
         [](PptxBuilder& d) {
             for (int slide : {1, 2}) {
                 link(d, slide, "rId9", "image", "media/shared.png");
                 link(d, slide, "rId8", "chart", "charts/chart1.xml");
             }
             // This third link makes the picture reachable from both selected slides, yet it must
             // still count as 1 picture.
             link(d, 3, "rId9", "image", "media/shared.png");
         },
         "1 picture and 1 chart on the selected slides stay visible to every reader"},
        {"a workbook that slide 2's own chart embeds and slide 1's chart too",
         [](PptxBuilder& d) {
             // Each chart belongs to one slide, so chart2 can be sealed with slide 2 and is not
             // reported. The workbook behind both charts is still needed by slide 1's chart, so
             // the search has to follow links of parts, not just those of slides.
             link(d, 2, "rId8", "chart", "charts/chart2.xml");
             link(d, 1, "rId8", "chart", "charts/chart1.xml");
             for (const char* chart : {"chart1", "chart2"}) {
                 d.relationship(QStringLiteral("ppt/charts/_rels/%1.xml.rels").arg(QLatin1String(chart)),
                                pptxRelationship("rId1", "package", "../embeddings/data.xlsx"));
             }
         },
         "1 embedded object on the selected slides stays visible to every reader"},
        {"a diagram, a video and tags shared with slide 1",
         [](PptxBuilder& d) {
             // The data and layout parts together give 1 diagram, not 2. The tags part has no kind
             // of its own and falls under "other linked part".
             for (int slide : {1, 2}) {
                 link(d, slide, "rId5", "diagramData", "diagrams/data1.xml");
                 link(d, slide, "rId6", "diagramLayout", "diagrams/layout1.xml");
                 link(d, slide, "rId7", "video", "media/clip.mp4");
                 link(d, slide, "rId8", "tags", "tags/tag1.xml");
             }
         },
         "1 media file, 1 diagram and 1 other linked part on the selected slides stay visible to every reader"},
        {"a link to slide 1, a slide left in the deck",
         [](PptxBuilder& d) { link(d, 2, "rId9", "slide", "slides/slide1.xml"); }, {}},
    };
    for (const auto& c : cases) {
        PptxBuilder deck = PptxBuilder::withSlides({"One", "Two", "Three"});
        c.add(deck);
        // Every case gets the same parts with the same content, linked or not. The differences
        // between the expected lines therefore come from the relationships alone, and the kinds
        // cannot be read from the bytes.
        for (const QString& part : {QStringLiteral("ppt/media/own.png"), QStringLiteral("ppt/media/both.png"),
                                    QStringLiteral("ppt/media/shared.png"), QStringLiteral("ppt/charts/chart1.xml"),
                                    QStringLiteral("ppt/charts/chart2.xml"), QStringLiteral("ppt/embeddings/data.xlsx"),
                                    QStringLiteral("ppt/diagrams/data1.xml"), QStringLiteral("ppt/diagrams/layout1.xml"),
                                    QStringLiteral("ppt/media/clip.mp4"), QStringLiteral("ppt/tags/tag1.xml")}) {
            deck.set(part, "bytes");
        }
        // A label selects its slide with or without the title after the number. The deck has three
        // slides, so "Slide 9" matches none and must neither fail nor add to the counts.
        const UncoveredItems items = uncoveredOnSelectedSlides(deck.build(), {"Slide 2: Two", "Slide 3", "Slide 9"});
        EXPECT_EQ(str(items.line(kOnSelectedSlides)), str(c.line)) << c.name;
    }
}

}  // namespace
}  // namespace pptx_selection_contents_tests
