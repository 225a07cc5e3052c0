// A real deck and a real PDF, listed by the page finder and shown in the
// page grid with pictures from the slide preview renderer and the PDF helper.
#include "viewers/layered_page_view.h"
#include "viewers/lazy_tile_area.h"
#include "viewers/page_finder.h"
#include "viewers/pdf_page_thumbnail.h"

#include "pdf/pdf_test_documents.h"
#include "powerpoint/powerpoint_preview_renderer.h"
#include "support/async.h"
#include "support/pptx_builder.h"
#include "support/screens.h"

#include <QApplication>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tressel {
namespace layered_pages_end_to_end_tests {
namespace {

using test::await;
using test::spinUntil;

// Page 19 below also belongs to "gone", an id with no entry here, so the grid has to show a layer
// it was given no colour for.
const LayerColors kColors = {{kBasicAccessLayerId, QColor(0xE89350)}, {"board", QColor(0x2F6FDE)}};

// The QFile destructor flushes and closes the file on return, so the path can go straight to
// another reader, even another process.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

// A filled rectangle of a slide, in EMU.
QString box(const char* color, qint64 x, qint64 y, qint64 cx, qint64 cy) {
    // An inch is 914400 EMU. Each arg() call fills the lowest-numbered marker left, so the calls
    // have to stay in the order x, y, cx, cy, color.
    return QStringLiteral("<p:sp><p:nvSpPr><p:cNvPr id=\"9\" name=\"s\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr>"
                          "<a:xfrm><a:off x=\"%1\" y=\"%2\"/><a:ext cx=\"%3\" cy=\"%4\"/></a:xfrm>"
                          "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:solidFill><a:srgbClr val=\"%5\"/>"
                          "</a:solidFill></p:spPr></p:sp>")
        .arg(x)
        .arg(y)
        .arg(cx)
        .arg(cy)
        .arg(QLatin1String(color));
}

// An empty list counts as not ready: all_of is true on an empty range, so a wait would otherwise
// end before the first tile exists.
bool allPictures(const LayeredPageView& view, const QString& kind) {
    const QList<PDFPageThumbnail*> live = view.liveThumbnails();
    return !live.isEmpty() && std::all_of(live.begin(), live.end(), [&](PDFPageThumbnail* t) {
        return !t->isLoading() && t->shownKind() == kind;
    });
}

// The custom layer "board" is the active one, not Basic Access. The callback drops its map because
// this test clicks nothing.
LayeredItemInputs inputsFor(const QStringList& items, LayerMemberships memberships) {
    return {items, QStringLiteral("board"), false, std::move(memberships), kColors, [](LayerMemberships) {}};
}

TEST(LayeredPagesEndToEnd, DeckWithSlidePicturesAndPdfWithHelperPictures) {
    QTemporaryDir dir;
    // Three slides, each with a title and a coloured block of its own.
    test::PptxBuilder deck = test::PptxBuilder::withSlides({"Welcome", "Numbers", "Next steps"});
    const char* colors[] = {"E89350", "2F6FDE", "1E9E5A"};
    const QStringList titles{"Welcome", "Numbers", "Next steps"};
    for (int i = 0; i < 3; ++i) {
        // The loop counts from 0 and the slide parts from 1, so titles[0] and colors[0] go into
        // slide1.xml.
        deck.set(QStringLiteral("ppt/slides/slide%1.xml").arg(i + 1),
                 test::pptxSlideXml({titles[i]}, box(colors[i], 914400, 1500000, 7315200, 3000000)));
    }
    const QString deckPath = writeFile(dir, "deck.pptx", deck.build());
    const QStringList slideItems = await(PageFinder().select(deckPath, "pptx"));
    ASSERT_EQ(slideItems, QStringList({"Slide 1: Welcome", "Slide 2: Numbers", "Slide 3: Next steps"}));
    const std::optional<PowerPointPreviewDocument> previews = await(PowerPointPreviewRenderer::render(deckPath));
    ASSERT_TRUE(previews.has_value());
    ASSERT_EQ(previews->slides.size(), 3);
    // The list is put behind one shared pointer because two slide sources are equal only when they
    // share the same list object, not when their pictures match.
    const PdfThumbnailSource slides =
        PowerPointThumbnailSource{std::make_shared<const QList<QByteArray>>(previews->slides), previews->aspectRatio};

    LayeredPageView slideView(inputsFor(slideItems, {{"Slide 2: Numbers", {"board"}}}), slides);
    slideView.resize(1000, 420);
    slideView.show();
    QApplication::processEvents();
    ASSERT_TRUE(spinUntil([&] { return allPictures(slideView, "slide"); }));
    // At this width the grid has four columns, so the three slides share one row and all of them
    // are live.
    EXPECT_EQ(slideView.liveThumbnails().size(), 3);
    test::saveScreen(&slideView, "layered_pages_deck_end_to_end");

    // Twenty pages through the real helper program.
    const QString pdfPath = writeFile(dir, "twenty.pdf", test::makePdf(20));
    const QStringList pageItems = await(PageFinder().select(pdfPath, "pdf"));
    ASSERT_EQ(pageItems.size(), 20);
    const PdfDocumentHandle document = await(openPdfPageLayout(pdfPath));
    auto renderer =
        std::make_shared<HelperThumbnailRenderer>(QStringLiteral(TRESSEL_BIN_DIR "/tressel_pdf/tressel_pdf"));
    // Counted before the view exists, so pictures that were already in the folder do not disturb
    // the checks below.
    const int filesBefore = ThumbnailFolder::fileCount();
    {
        // The inner block destroys the view before the final count. With four columns, Page 19
        // falls in the last of five rows, so its two dots appear in the second screenshot.
        LayeredPageView pdfView(inputsFor(pageItems, {{"Page 1", {"board"}}, {"Page 19", {"board", "gone"}}}),
                                PdfPathThumbnailSource{pdfPath, document}, {renderer});
        pdfView.resize(1000, 700);
        pdfView.show();
        QApplication::processEvents();
        ASSERT_TRUE(spinUntil([&] { return allPictures(pdfView, "picture"); }, 120000));
        // A PDF tile about 235 wide at a ratio of 0.76 is about 309 high, so five rows need over
        // 1500 pixels and cannot all be live in a window of 700.
        EXPECT_LT(pdfView.liveThumbnails().size(), 20);
        test::saveScreen(&pdfView, "layered_pages_pdf_end_to_end_top");

        QScrollBar* bar = pdfView.scrollArea()->verticalScrollBar();
        bar->setValue(bar->maximum());
        // Gives the grid a turn to swap its tiles, so that the next wait looks at the pages now in
        // view.
        QApplication::processEvents();
        ASSERT_TRUE(spinUntil([&] { return allPictures(pdfView, "picture"); }, 120000));
        test::saveScreen(&pdfView, "layered_pages_pdf_end_to_end_bottom");
        EXPECT_LE(ThumbnailFolder::fileCount() - filesBefore, pdfView.liveThumbnails().size());
    }
    // Renders overtaken by the scroll delete their own pictures when they end.
    EXPECT_TRUE(spinUntil([&] { return ThumbnailFolder::fileCount() == filesBefore; }, 120000));
}

}  // namespace
}  // namespace layered_pages_end_to_end_tests
}  // namespace tressel
