/*
 * Follows a page thumbnail from its render request to the removal of its picture file.
 * ManualRenderer keeps requests pending until a test calls finish() or fail() with their index, so
 * a test decides what happens in between; spinUntil then waits for the loading state to end and
 * shownKind() tells which picture or fallback came out. A thumbnail owns its file in
 * ThumbnailFolder, so the tests check the file's name, its lifetime and the folder's count. The
 * last test uses the real helper program instead.
 */
#include "viewers/pdf_page_thumbnail.h"

#include "pdf/pdf_test_documents.h"
#include "support/async.h"
#include "support/screens.h"
#include "viewers/viewers_test_support.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <limits>

namespace tressel {
namespace {

using test::ManualRenderer;
using test::RecordedLog;
using test::spinUntil;

// QBuffer writes into bytes itself, so the encoded picture is complete when save() returns and
// nothing has to be copied out.
QByteArray png(int width, int height, QColor color) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Each call makes a new layout object. Two results with the same sizes are still different
// documents to PdfPathThumbnailSource, which the tests use to force a change.
PdfDocumentHandle a4Document(int pages) {
    auto layout = std::make_shared<PdfPageLayout>();
    for (int i = 0; i < pages; ++i) {
        layout->pageSizes.append(QSizeF(595, 842));
    }
    return layout;
}

TEST(ThumbnailSource, EqualityAndHash) {
    const PdfDocumentHandle document = a4Document(1);
    const auto slides = std::make_shared<const QList<QByteArray>>(QList<QByteArray>{"a"});
    const auto lookalike = std::make_shared<const QList<QByteArray>>(QList<QByteArray>{"a"});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        PdfThumbnailSource a;
        PdfThumbnailSource b;
        bool equal;
    };
    // Paths and ratios compare by value, documents and slide lists by object identity, so contents
    // that merely look alike are unequal. A ratio that is not a number makes a source unequal even
    // to itself, as NaN equals nothing.
    const Case cases[] = {
        {"same path, same document", PdfPathThumbnailSource{"a.pdf", document}, PdfPathThumbnailSource{"a.pdf", document},
         true},
        {"same path, another document", PdfPathThumbnailSource{"a.pdf", document},
         PdfPathThumbnailSource{"a.pdf", a4Document(1)}, false},
        {"another path", PdfPathThumbnailSource{"a.pdf", document}, PdfPathThumbnailSource{"b.pdf", document}, false},
        {"same slide list", PowerPointThumbnailSource{slides, 1.5}, PowerPointThumbnailSource{slides, 1.5}, true},
        {"equal-looking slide list", PowerPointThumbnailSource{slides, 1.5}, PowerPointThumbnailSource{lookalike, 1.5},
         false},
        {"another ratio", PowerPointThumbnailSource{slides, 1.5}, PowerPointThumbnailSource{slides, 1.6}, false},
        {"ratio not a number", PowerPointThumbnailSource{slides, nan}, PowerPointThumbnailSource{slides, nan}, false},
        {"unavailable", PowerPointThumbnailUnavailable{}, PowerPointThumbnailUnavailable{}, true},
        {"kinds differ", PowerPointThumbnailUnavailable{}, PdfPathThumbnailSource{"a.pdf", {}}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.what;
        // Equal sources must have equal hashes, or a hashed container would miss them. Unequal
        // ones may collide, so nothing is asked of them.
        if (c.equal) {
            EXPECT_EQ(qHash(c.a), qHash(c.b)) << c.what;
        }
    }
}

TEST(PDFPageThumbnail, PageChangeRendersAgainAndRemovesTheOldPicture) {
    auto renderer = std::make_shared<ManualRenderer>();
    const PdfThumbnailSource source = PdfPathThumbnailSource{"/docs/report.pdf", a4Document(5)};
    // The request goes out without the widget being shown or events being processed. The index
    // counts from 0 and reaches the renderer unchanged: 2 is the third of five pages.
    PDFPageThumbnail thumbnail(source, 2, {}, {renderer});
    thumbnail.resize(160, 200);
    EXPECT_TRUE(thumbnail.isLoading());
    EXPECT_EQ(thumbnail.shownKind(), "loading");
    ASSERT_EQ(renderer->requests.size(), 1);
    EXPECT_EQ(renderer->requests[0].page, 2);
    EXPECT_EQ(renderer->requests[0].dpi, 100);
    EXPECT_EQ(renderer->requests[0].pdf, "/docs/report.pdf");

    // The picture goes to a random-named file in the private folder.
    const QString first = renderer->requests[0].output;
    EXPECT_EQ(QFileInfo(first).absolutePath(), ThumbnailFolder::path());
    EXPECT_TRUE(QFileInfo(first).fileName().startsWith("pdf_thumb_2_"));
    struct stat folder {};
    ASSERT_EQ(stat(ThumbnailFolder::path().toLocal8Bit().constData(), &folder), 0);
    // The mask keeps the permission bits and drops the file type. 0700 lets the owner alone list
    // or open the pictures, which matters because they show the user's documents.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    renderer->finish(0);
    ASSERT_TRUE(spinUntil([&] { return !thumbnail.isLoading(); }));
    EXPECT_EQ(thumbnail.thumbnailFile(), first);
    EXPECT_EQ(thumbnail.shownKind(), "picture");
    test::saveScreen(&thumbnail, "thumbnail_pdf_page");

    // An equal source and the same index: nothing renders again.
    thumbnail.setInputs(source, 2);
    // The request count is the proof: a repeated call with equal inputs must neither start a
    // render nor drop the picture on show.
    EXPECT_EQ(renderer->requests.size(), 1);

    thumbnail.setInputs(source, 3);
    ASSERT_EQ(renderer->requests.size(), 2);
    EXPECT_TRUE(QFile::exists(first));  // removed once the new preparation ends
    // finish() takes the request's position in the list, so 1 is the render for page index 3.
    renderer->finish(1);
    ASSERT_TRUE(spinUntil([&] { return !thumbnail.isLoading(); }));
    EXPECT_FALSE(QFile::exists(first));
    EXPECT_EQ(thumbnail.thumbnailFile(), renderer->requests[1].output);

    // Another document object for the same path is a change.
    thumbnail.setInputs(PdfPathThumbnailSource{"/docs/report.pdf", a4Document(5)}, 3);
    // The index and path are unchanged and the sizes match, so the new document object alone
    // causes this third request. Its picture then replaces the second one, whose file goes the
    // same way as the first.
    EXPECT_EQ(renderer->requests.size(), 3);
    renderer->finish(2);
    ASSERT_TRUE(spinUntil([&] { return !thumbnail.isLoading(); }));
    EXPECT_FALSE(QFile::exists(renderer->requests[1].output));
}

TEST(PDFPageThumbnail, ARenderThatOutlivesItsThumbnailDeletesItsOwnPicture) {
    auto renderer = std::make_shared<ManualRenderer>();
    const int before = ThumbnailFolder::fileCount();
    // Held by pointer so that the test can destroy the thumbnail at a chosen moment, here while
    // its render is still pending.
    auto thumbnail = std::make_unique<PDFPageThumbnail>(PdfPathThumbnailSource{"/docs/a.pdf", a4Document(1)}, 0,
                                                        std::function<void()>{}, PDFPageThumbnail::Services{renderer});
    ASSERT_EQ(renderer->requests.size(), 1);
    const QString output = renderer->requests[0].output;
    // From here no widget is left to remove the picture, so the clean-up has to belong to the
    // render and not depend on the thumbnail.
    thumbnail.reset();
    renderer->finish(0);
    ASSERT_TRUE(spinUntil([&] { return !QFile::exists(output); }));
    // The count also catches a file left under some other name than the requested one.
    EXPECT_EQ(ThumbnailFolder::fileCount(), before);

    // A shown picture is removed with its thumbnail, at once.
    thumbnail = std::make_unique<PDFPageThumbnail>(PdfPathThumbnailSource{"/docs/a.pdf", a4Document(1)}, 0,
                                                   std::function<void()>{}, PDFPageThumbnail::Services{renderer});
    // The renderer is shared by both halves of the test, so the second thumbnail's request has
    // index 1.
    renderer->finish(1);
    ASSERT_TRUE(spinUntil([&] { return !thumbnail->isLoading(); }));
    ASSERT_TRUE(QFile::exists(renderer->requests[1].output));
    thumbnail.reset();
    // Checked without waiting: for a picture already on show, the destructor itself deletes the
    // file.
    EXPECT_FALSE(QFile::exists(renderer->requests[1].output));
}

TEST(PDFPageThumbnail, FailuresFallBackAndLeaveNoFile) {
    struct Case {
        const char* what;
        bool fails;
        QByteArray bytes;
        const char* logStart;
    };
    // The first case fails in the helper, the second after it, when the delivered bytes turn out
    // not to be a picture. The start of the message tells them apart; only the start is compared
    // because the decoding error has further text.
    const Case cases[] = {
        {"helper fails", true, {}, "Error generating thumbnail: Tool failed with exit code 1"},
        {"picture cannot be decoded", false, "not a png", "Error rendering thumbnail: "},
    };
    for (const Case& c : cases) {
        auto renderer = std::make_shared<ManualRenderer>();
        // Declared before the thumbnail, which is given a pointer to its log, so the log is
        // destroyed after it.
        RecordedLog recorded;
        PDFPageThumbnail thumbnail(PdfPathThumbnailSource{"/docs/a.pdf", a4Document(1)}, 0, {},
                                   {renderer, &recorded.log});
        // Set before finish(), since these bytes become the picture that the finished render
        // delivers.
        renderer->requests[0].bytes = c.bytes;
        if (c.fails) {
            renderer->fail(0);
        } else {
            renderer->finish(0);
        }
        ASSERT_TRUE(spinUntil([&] { return !thumbnail.isLoading(); })) << c.what;
        EXPECT_EQ(thumbnail.shownKind(), "schematic") << c.what;
        // Exactly one entry: a failure must be reported, but not a second time when the thumbnail
        // falls back.
        ASSERT_EQ(recorded.errors.size(), 1) << c.what;
        EXPECT_TRUE(recorded.errors[0].startsWith(c.logStart)) << recorded.errors[0].toStdString();
        if (c.fails) {
            EXPECT_FALSE(QFile::exists(renderer->requests[0].output)) << c.what;
        }
    }
}

TEST(PDFPageThumbnail, SchematicPageWhenTheHelperIsMissing) {
    auto renderer = std::make_shared<ManualRenderer>();
    renderer->available = false;
    PDFPageThumbnail thumbnail(PdfPathThumbnailSource{"/docs/a.pdf", a4Document(3)}, 1, {}, {renderer});
    thumbnail.resize(200, 200);
    ASSERT_TRUE(spinUntil([&] { return !thumbnail.isLoading(); }));
    // An unavailable helper is noticed beforehand: no request is made, and the page is drawn from
    // the open document instead.
    EXPECT_TRUE(renderer->requests.isEmpty());
    EXPECT_EQ(thumbnail.shownKind(), "schematic");
    test::saveScreen(&thumbnail, "thumbnail_schematic_page");

    auto* preview = thumbnail.findChild<TextBasedPdfPreview*>();
    ASSERT_NE(preview, nullptr);
    // The area is square and the page upright, so the height is the limit: 595 / 842 * 200 gives a
    // width of about 141.3, with about 29.3 left free on each side.
    const SchematicPageLayout layout = preview->layoutFor(QSizeF(200, 200));
    EXPECT_DOUBLE_EQ(layout.pageBox.height(), 200);
    EXPECT_NEAR(layout.pageBox.width() / 200, 0.707, 0.001);
    EXPECT_NEAR(layout.pageBox.center().x(), 100, 1e-9);
    EXPECT_DOUBLE_EQ(layout.band.height(), 20);
    EXPECT_DOUBLE_EQ(layout.band.width(), layout.pageBox.width());
    ASSERT_EQ(layout.bars.size(), 1);
    EXPECT_TRUE(layout.bars[0].heading);
    EXPECT_DOUBLE_EQ(layout.bars[0].rect.height(), 8);
    // Text starts 4 below the band, and the page number ends 4 above the page's lower edge, at 196
    // of 200.
    EXPECT_DOUBLE_EQ(layout.bars[0].rect.top(), layout.band.bottom() + 4);
    EXPECT_DOUBLE_EQ(layout.number.bottom(), 196);
}

TEST(PDFPageThumbnail, SchematicBarsFollowTheLines) {
    const QString text = QStringLiteral("TITLE IN CAPITALS\n\nshort line\n") +
                         QStringLiteral("a body line that is long enough to be text\n") +
                         QStringLiteral("abcdefghij klmnopqrst uvwxyzab");
    // The page's shape, 842 / 595 or about 1.415, is wider than the area's 400 / 300 or about
    // 1.333. The width is therefore the limit, and the page is about 282.7 high.
    const SchematicPageLayout layout = schematicPageLayout(QSizeF(400, 300), QSizeF(842, 595), text);
    // Landscape in a wider area: full width.
    EXPECT_DOUBLE_EQ(layout.pageBox.width(), 400);
    // Five lines give four bars, because the blank one leaves only a gap.
    ASSERT_EQ(layout.bars.size(), 4);
    EXPECT_TRUE(layout.bars[0].heading);
    EXPECT_TRUE(layout.bars[1].heading);  // fewer than 20 characters
    EXPECT_FALSE(layout.bars[2].heading);
    EXPECT_DOUBLE_EQ(layout.bars[2].rect.width(), 400);  // over 40 characters: full width
    // This line has 30 characters, so its bar is 300 * 30 / 40 = 225 wide. The line before has 42,
    // past the 40 at which a bar takes the full 400.
    EXPECT_DOUBLE_EQ(layout.bars[3].rect.width(), 300.0 * 30 / 40);
    EXPECT_DOUBLE_EQ(layout.bars[1].rect.top(), layout.bars[0].rect.bottom() + 4 + 4 + 4);  // gap of the blank line
    QStringList many;
    for (int i = 0; i < 20; ++i) many.append("LINE");
    // Twenty lines give fifteen bars: the count is capped, so a long page cannot fill the small
    // picture without end.
    EXPECT_EQ(schematicPageLayout(QSizeF(400, 300), QSizeF(842, 595), many.join('\n')).bars.size(), 15);
}

TEST(PDFPageThumbnail, SlidesUnavailableDecksAndLabels) {
    auto renderer = std::make_shared<ManualRenderer>();
    // The two slides differ in colour, so the screenshot shows whether index 1 picked the second
    // one.
    const auto slides = std::make_shared<const QList<QByteArray>>(
        QList<QByteArray>{png(160, 90, QColor(0xE89350)), png(160, 90, QColor(0x336699))});

    PDFPageThumbnail slide(PowerPointThumbnailSource{slides, 16.0 / 9.0}, 1, {}, {renderer});
    slide.resize(200, 130);
    ASSERT_TRUE(spinUntil([&] { return !slide.isLoading(); }));
    EXPECT_TRUE(slide.hasSlideImage());
    EXPECT_EQ(slide.shownKind(), "slide");
    test::saveScreen(&slide, "thumbnail_slide");

    PDFPageThumbnail unavailable(PowerPointThumbnailUnavailable{}, 4, {}, {renderer});
    unavailable.resize(200, 130);
    ASSERT_TRUE(spinUntil([&] { return !unavailable.isLoading(); }));
    EXPECT_EQ(unavailable.shownKind(), "unavailable");
    EXPECT_EQ(unavailable.findChild<QLabel*>("thumbnail-unavailable-title")->text(), "Preview unavailable");
    // The index counts from 0 and the label from 1, so index 4 reads "Slide 5".
    EXPECT_EQ(unavailable.findChild<QLabel*>("thumbnail-unavailable-slide")->text(), "Slide 5");
    test::saveScreen(&unavailable, "thumbnail_slide_unavailable");

    // A slide the previews stopped short of (an empty picture in the list):
    // its own card, saying why, at the panel's size and a narrow one.
    const auto partly = std::make_shared<const QList<QByteArray>>(QList<QByteArray>{png(160, 90, QColor(0xE89350)), {}});
    for (const QSize size : {QSize(200, 130), QSize(140, 100)}) {
        PDFPageThumbnail notDrawn(PowerPointThumbnailSource{partly, 16.0 / 9.0}, 1, {}, {renderer});
        notDrawn.resize(size);
        ASSERT_TRUE(spinUntil([&] { return !notDrawn.isLoading(); }));
        // Three similar states stay apart: an empty picture in the list is "not-drawn", an index
        // past the list's end is "label", and a deck without any previews is "unavailable".
        EXPECT_EQ(notDrawn.shownKind(), "not-drawn");
        EXPECT_EQ(notDrawn.findChild<QLabel*>("thumbnail-unavailable-title")->text(), "Preview not drawn");
        EXPECT_EQ(notDrawn.findChild<QLabel*>("thumbnail-unavailable-slide")->text(), "Slide 2");
        EXPECT_EQ(notDrawn.findChild<QLabel*>("thumbnail-unavailable-note")->text(), "Past the preview work limit");
        test::saveScreen(&notDrawn, QStringLiteral("thumbnail_slide_not_drawn_%1").arg(size.width()));
    }

    // A slide index beyond the list, and a PDF without an open document and
    // no helper: the plain label.
    PDFPageThumbnail beyond(PowerPointThumbnailSource{slides, 16.0 / 9.0}, 7, {}, {renderer});
    ASSERT_TRUE(spinUntil([&] { return !beyond.isLoading(); }));
    EXPECT_EQ(beyond.shownKind(), "label");
    EXPECT_EQ(beyond.findChild<QLabel*>("thumbnail-label")->text(), "Slide 8");
    // None of the slide thumbnails above turned to the renderer; their pictures come from the
    // list, and a missing one does not fall back to the PDF helper.
    EXPECT_TRUE(renderer->requests.isEmpty());

    // Declared before the thumbnail, whose callback refers to it, so the counter outlives the
    // widget.
    int taps = 0;
    PDFPageThumbnail tapped(PowerPointThumbnailUnavailable{}, 0, [&] { ++taps; }, {renderer});
    tapped.resize(100, 80);
    tapped.show();
    QTest::mouseClick(&tapped, Qt::LeftButton, {}, QPoint(50, 40));
    EXPECT_EQ(taps, 1);
}

TEST(PDFPageThumbnail, RealHelperRendersThePage) {
    QTemporaryDir dir;
    const QString pdf = dir.filePath("two.pdf");
    {
        // The block closes the file, which writes out buffered bytes, before the helper and the
        // layout reader open it.
        QFile file(pdf);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(test::makePdf(2));
    }
    auto renderer = std::make_shared<HelperThumbnailRenderer>(QStringLiteral(TRESSEL_BIN_DIR "/tressel_pdf/tressel_pdf"));
    // Without this check a missing program would surface later as a schematic page, which hides
    // the cause.
    ASSERT_TRUE(renderer->isAvailable());
    auto document = test::await(openPdfPageLayout(pdf));
    ASSERT_EQ(document->pageSizes.size(), 2);
    const int before = ThumbnailFolder::fileCount();
    QString shown;
    {
        // Index 1 is the second and last page. The inner block ends the thumbnail's life so that
        // the removal can be checked after it.
        PDFPageThumbnail thumbnail(PdfPathThumbnailSource{pdf, document}, 1, {}, {renderer});
        thumbnail.resize(170, 220);
        ASSERT_TRUE(spinUntil([&] { return !thumbnail.isLoading(); }, 60000));
        EXPECT_EQ(thumbnail.shownKind(), "picture");
        ASSERT_TRUE(thumbnail.thumbnailFile().has_value());
        shown = *thumbnail.thumbnailFile();
        // Read from disk while the thumbnail lives, to show that the helper wrote a real picture.
        // The path is kept in shown because the file is gone after the block.
        EXPECT_FALSE(QImage(shown).isNull());
        test::saveScreen(&thumbnail, "thumbnail_pdf_helper_page");
    }
    EXPECT_FALSE(QFile::exists(shown));
    EXPECT_EQ(ThumbnailFolder::fileCount(), before);
}

}  // namespace
}  // namespace tressel
