// The page view of the area-marking screen: fitting and mapping, drags that
// become areas, and the page picture's life (helper, in-process fallback,
// failures, stale renders).
#include "viewers/pdf_page_view.h"

#include "pdf/pdf_test_documents.h"
#include "support/async.h"
#include "support/screens.h"
#include "viewers/viewers_test_support.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace tressel {
namespace {

using test::await;
using test::spinUntil;

// Each render leaves an empty picture file behind.
class EmptyFileRenderer : public ThumbnailRenderer {
public:
    // A test that retries waits on this count, because the view shows the same failure before and
    // after the second attempt.
    int renders = 0;
    bool isAvailable() const override { return true; }
    // The file is created with zero bytes and the task ends normally, so the view is told of a
    // finished render whose picture holds nothing.
    QCoro::Task<void> renderPageToPng(int, QString, QString output, int) override {
        ++renders;
        QFile file(output);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        co_return;
    }
};

// One row of the drag table, filled by position, so the order of these fields matters. An empty
// area means that the drag yields nothing.
struct Drag {
    const char* name;
    QSizeF canvas;
    QSizeF page;
    QPointF from;
    QPointF to;
    std::optional<QRectF> area;  // x, y, width, height in points
};

// A 612 x 792 page on a 500 x 396 canvas is scaled by min(500/612, 396/792) = 0.5 to 306 x 396 and
// centred, so it starts at x = 97. The point (107, 10) becomes ((107 - 97) / 0.5, 10 / 0.5) = (20,
// 20) and (157, 110) becomes (120, 220), an area of 100 x 200.
TEST(PdfPageGeometry, DragsBecomeAreasInPagePoints) {
    const QSizeF letter(612, 792);
    const QSizeF fitted(500, 396);
    const QSizeF small(200, 200);
    const QSizeF roomy(800, 600);
    // Points off the page move to its edge before the area is measured: (10, -30) becomes the
    // page's corner and (480, 500) becomes (612, 792). A drag wholly to the left has both x values
    // at 0, so no width and no area. Both sides must be longer than five points.
    const Drag cases[] = {
        {"shrunk page", fitted, letter, {107, 10}, {157, 110}, QRectF(20, 20, 100, 200)},
        {"reverse drag", fitted, letter, {157, 110}, {107, 10}, QRectF(20, 20, 100, 200)},
        {"starts above and left of the page", fitted, letter, {10, -30}, {107, 10}, QRectF(0, 0, 20, 20)},
        {"ends beyond the page", fitted, letter, {353, 386}, {480, 500}, QRectF(512, 772, 100, 20)},
        {"small page one to one", roomy, small, {310, 210}, {360, 290}, QRectF(10, 10, 50, 80)},
        {"exactly five points", roomy, small, {310, 210}, {315, 215}, std::nullopt},
        {"five points wide only", roomy, small, {310, 210}, {315, 260}, std::nullopt},
        {"just over five points", roomy, small, {310, 210}, {315.01, 215.01}, QRectF(10, 10, 5.01, 5.01)},
        {"entirely outside", fitted, letter, {0, 0}, {90, 300}, std::nullopt},
    };
    for (const Drag& drag : cases) {
        SCOPED_TRACE(drag.name);
        const auto area = pageGeometry::areaFromDrag(2, drag.from, drag.to, drag.canvas, drag.page);
        ASSERT_EQ(area.has_value(), drag.area.has_value());
        if (!area) {
            continue;
        }
        EXPECT_EQ(area->page, 2);
        EXPECT_NEAR(area->x, drag.area->x(), 1e-6);
        EXPECT_NEAR(area->y, drag.area->y(), 1e-6);
        EXPECT_NEAR(area->width, drag.area->width(), 1e-6);
        EXPECT_NEAR(area->height, drag.area->height(), 1e-6);
        EXPECT_LE(area->x + area->width, drag.page.width() + 1e-9);
        EXPECT_LE(area->y + area->height, drag.page.height() + 1e-9);
    }
}

// A page smaller than the canvas keeps its size and is centred: ((800 - 200) / 2, (600 - 200) / 2)
// = (300, 200). The last check reverses the first drag row: 20 * 0.5 + 97 = 107 across and 20 *
// 0.5 = 10 down.
TEST(PdfPageGeometry, FitsWithoutEnlargingAndMapsBack) {
    EXPECT_EQ(pageGeometry::displaySize({500, 396}, {612, 792}), QSizeF(306, 396));
    EXPECT_EQ(pageGeometry::imageOffset({500, 396}, {306, 396}), QPointF(97, 0));
    EXPECT_EQ(pageGeometry::displaySize({800, 600}, {200, 200}), QSizeF(200, 200));
    EXPECT_EQ(pageGeometry::imageOffset({800, 600}, {200, 200}), QPointF(300, 200));
    RedactionArea area;
    area.x = 20;
    area.y = 20;
    area.width = 100;
    area.height = 200;
    EXPECT_EQ(pageGeometry::pdfToScreenRect(area, {500, 396}, {306, 396}, {612, 792}), QRectF(107, 10, 50, 100));
}

class PdfPageViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        renderer = std::make_shared<test::ManualRenderer>();
        // The count covers the folder as a whole, so tests compare with this starting value
        // instead of expecting zero.
        filesBefore = ThumbnailFolder::fileCount();
    }

    // The size is the canvas of the geometry rows, so their pixel positions hold here too. When
    // this returns, the first render has been asked for and is request 0.
    std::unique_ptr<PdfPageView> makeView(PdfPageView::Inputs inputs, std::shared_ptr<ThumbnailRenderer> use = {}) {
        auto view = std::make_unique<PdfPageView>(std::move(inputs),
                                                  PdfPageView::Services{use ? use : renderer, &log.log});
        view->resize(500, 396);
        view->show();
        QApplication::processEvents();
        return view;
    }

    static QPushButton* retryButton(QWidget* view) {
        return view->findChild<QPushButton*>(QStringLiteral("pdf_preview_retry_button"));
    }

    std::shared_ptr<test::ManualRenderer> renderer;
    test::RecordedLog log;
    int filesBefore = 0;
};

TEST_F(PdfPageViewTest, DragsInMarkingModeAddAreasAndBrowsingDrawsNothing) {
    QList<RedactionArea> added;
    PdfPageView::Inputs inputs;
    inputs.filePath = QStringLiteral("/nowhere/report.pdf");
    inputs.pageIndex = 1;
    inputs.onRedactionAdded = [&](const RedactionArea& area) { added.append(area); };
    auto view = makeView(inputs);
    ASSERT_EQ(renderer->requests.size(), 1);
    EXPECT_EQ(renderer->requests[0].dpi, 150);
    EXPECT_EQ(renderer->requests[0].page, 1);
    renderer->finish(0);
    ASSERT_TRUE(spinUntil([&] { return view->shown() == PdfPageView::Shown::page; }));

    RedactionOverlay* overlay = view->overlay();
    ASSERT_EQ(overlay->size(), QSize(500, 396));
    // The same pixels as the first geometry row, so the area must again be 20, 20, 100, 200.
    QTest::mousePress(overlay, Qt::LeftButton, {}, QPoint(107, 10));
    QTest::mouseMove(overlay, QPoint(130, 60));
    EXPECT_TRUE(overlay->isDragging());
    QTest::mouseRelease(overlay, Qt::LeftButton, {}, QPoint(157, 110));
    ASSERT_EQ(added.size(), 1);
    EXPECT_EQ(added[0].page, 1);
    EXPECT_DOUBLE_EQ(added[0].x, 20);
    EXPECT_DOUBLE_EQ(added[0].y, 20);
    EXPECT_DOUBLE_EQ(added[0].width, 100);
    EXPECT_DOUBLE_EQ(added[0].height, 200);
    EXPECT_FALSE(overlay->isDragging());

    view->setRedactions(added);
    test::saveScreen(view.get(), "pdf_page_view_one_area");
    // On screen the area covers x 107 to 157 and y 10 to 110, so (130, 60) lies inside it and
    // (300, 300) on the page but outside it.
    const QImage drawn = overlay->grab().toImage();
    EXPECT_LT(qGray(drawn.pixel(130, 60)), 40);   // the area: 70 % black over the page
    EXPECT_GT(qGray(drawn.pixel(300, 300)), 80);  // the page around it

    view->setDrawMode(false);
    // In marking mode this drag would give 200 x 400 points, far over the five-point limit, so
    // only browsing mode explains a list that does not grow.
    QTest::mousePress(overlay, Qt::LeftButton, {}, QPoint(200, 100));
    QTest::mouseRelease(overlay, Qt::LeftButton, {}, QPoint(300, 300));
    EXPECT_EQ(added.size(), 1);
}

TEST_F(PdfPageViewTest, EmptyHelperPictureShowsTheFailureAndRetryDrawsAgain) {
    auto empty = std::make_shared<EmptyFileRenderer>();
    PdfPageView::Inputs inputs;
    inputs.filePath = QStringLiteral("/nowhere/report.pdf");
    auto view = makeView(inputs, empty);
    ASSERT_TRUE(spinUntil([&] { return view->shown() == PdfPageView::Shown::failure; }));
    EXPECT_EQ(view->failureText(),
              QStringLiteral("Tressel couldn't draw this page preview. Your PDF has not been changed."));
    auto* text = view->findChild<QLabel*>(QStringLiteral("pdf_preview_failure_text"));
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->isVisible());
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    ASSERT_NE(retryButton(view.get()), nullptr);
    EXPECT_EQ(retryButton(view.get())->text(), QStringLiteral("Retry page"));
    ASSERT_EQ(log.errors.size(), 1);
    EXPECT_TRUE(log.errors[0].startsWith("Failed to render PDF page 0: PDF renderer did not produce a preview image"))
        << log.errors[0].toStdString();
    EXPECT_EQ(ThumbnailFolder::fileCount(), filesBefore);  // the empty picture is gone
    test::saveScreen(view.get(), "pdf_page_view_failure");

    QTest::mouseClick(retryButton(view.get()), Qt::LeftButton);
    // The failure from the first attempt is still showing, so the count is needed to prove that
    // the retry ran.
    ASSERT_TRUE(spinUntil([&] { return empty->renders == 2 && view->shown() == PdfPageView::Shown::failure; }));
}

TEST_F(PdfPageViewTest, StaleRendersAreDroppedAndPicturesRemoved) {
    PdfPageView::Inputs inputs;
    inputs.filePath = QStringLiteral("/nowhere/report.pdf");
    auto view = makeView(inputs);
    ASSERT_EQ(renderer->requests.size(), 1);
    auto retry = view->renderPage();  // a newer render while the first is under way
    ASSERT_EQ(renderer->requests.size(), 2);
    // The older render finishes first. Its picture must be deleted and the view must stay in
    // loading, because it now waits for request 1.
    renderer->finish(0);
    ASSERT_TRUE(spinUntil([&] { return !QFileInfo::exists(renderer->requests[0].output); }));
    EXPECT_EQ(view->shown(), PdfPageView::Shown::loading);

    renderer->finish(1);
    ASSERT_TRUE(spinUntil([&] { return view->shown() == PdfPageView::Shown::page; }));
    const QString shown = *view->imageFile();
    EXPECT_EQ(shown, renderer->requests[1].output);
    EXPECT_TRUE(QFileInfo(shown).fileName().startsWith("pdf_preview_0_2_"));
    EXPECT_TRUE(QFileInfo::exists(shown));

    // A failing retry is shown; the earlier picture is already gone.
    auto again = view->renderPage();
    // Checked without running the event loop: renderPage must delete the old picture before it
    // returns, not when a new one arrives.
    EXPECT_FALSE(QFileInfo::exists(shown));
    renderer->fail(2);
    ASSERT_TRUE(spinUntil([&] { return view->shown() == PdfPageView::Shown::failure; }));

    // A render in flight when the view goes away removes its own picture.
    auto last = view->renderPage();
    view.reset();
    // Request 3 is the fourth render of this view. The fixture still holds the renderer, so the
    // render can finish after the view is gone.
    renderer->finish(3);
    ASSERT_TRUE(spinUntil([&] { return ThumbnailFolder::fileCount() == filesBefore; }));
}

TEST_F(PdfPageViewTest, UndecodablePictureShowsTheDisplayFailure) {
    PdfPageView::Inputs inputs;
    inputs.filePath = QStringLiteral("/nowhere/report.pdf");
    auto view = makeView(inputs);
    // Set before finish, so the render itself succeeds and only decoding fails. That case has its
    // own wording: display instead of draw.
    renderer->requests[0].bytes = "not a picture";
    renderer->finish(0);
    ASSERT_TRUE(spinUntil([&] { return view->shown() == PdfPageView::Shown::failure; }));
    EXPECT_EQ(view->failureText(),
              QStringLiteral("Tressel couldn't display this page preview. Your PDF has not been changed."));
    // After a failed decode the view still holds the file and removes it when destroyed. The path
    // is copied first, while the view exists.
    const QString file = *view->imageFile();
    view.reset();
    EXPECT_FALSE(QFileInfo::exists(file));
}

TEST_F(PdfPageViewTest, WithoutTheHelperThePageIsDrawnInProcessAtTwoPixelsPerPoint) {
    renderer->available = false;
    // The pages differ in size so that the picture tells which one was drawn: page 1 gives 300 * 2
    // by 150 * 2 = 600 x 300, page 0 would give 400 x 200.
    const PdfRasterHandle document = await(PdfRasterDocument::open(test::sizedPdf({{200, 100}, {300, 150}})));
    ASSERT_EQ(document->pageCount(), 2);
    PdfPageView::Inputs inputs;
    inputs.document = document;
    inputs.pageIndex = 1;
    inputs.pageSize = QSizeF(300, 150);
    auto view = makeView(inputs);
    ASSERT_TRUE(spinUntil([&] { return view->shown() == PdfPageView::Shown::page; }));
    EXPECT_TRUE(renderer->requests.isEmpty());
    EXPECT_EQ(QImage(*view->imageFile()).size(), QSize(600, 300));
    // Drawing in process is logged once as a warning and does not count as an error.
    EXPECT_EQ(log.warnings.size(), 1);
    EXPECT_TRUE(log.errors.isEmpty());
    test::saveScreen(view.get(), "pdf_page_view_in_process");
}

}  // namespace
}  // namespace tressel
