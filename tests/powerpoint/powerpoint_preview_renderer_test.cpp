#include "foundation/work_meter.h"
#include "powerpoint/powerpoint_preview_renderer.h"
#include "support/async.h"
#include "support/libreoffice.h"
#include "support/pptx_builder.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>

#include <zlib.h>

#include <atomic>

#include <gtest/gtest.h>

using namespace tressel;
using tressel::test::pptxRelationship;
using tressel::test::pptxRelsXml;
using tressel::test::pptxSlideXml;
using tressel::test::PptxBuilder;

namespace {

constexpr double kEmu16x9 = 960.0 / 9144000.0;  // the builder's deck is 9144000 x 5143500

QString frame(qint64 x, qint64 y, qint64 cx, qint64 cy) {
    return QStringLiteral("<a:xfrm><a:off x=\"%1\" y=\"%2\"/><a:ext cx=\"%3\" cy=\"%4\"/></a:xfrm>")
        .arg(x).arg(y).arg(cx).arg(cy);
}

// A shape of the PresentationML prefix `p` (or a SmartArt drawing's).
QString shape(const QString& geometry, const QString& fill, qint64 x, qint64 y, qint64 cx, qint64 cy,
              const QString& extra = {}, const QString& p = QStringLiteral("p")) {
    return QStringLiteral("<%5:sp><%5:nvSpPr><%5:cNvPr id=\"9\" name=\"s\"/><%5:cNvSpPr/><%5:nvPr/></%5:nvSpPr>"
                          "<%5:spPr>%1<a:prstGeom prst=\"%2\"><a:avLst/></a:prstGeom>%3</%5:spPr>%4</%5:sp>")
        .arg(frame(x, y, cx, cy), geometry, fill, extra, p);
}

QString solid(const QString& color) {
    return "<a:solidFill>" + color + "</a:solidFill>";
}

QByteArray png(const QColor& color, int width = 2, int height = 2) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

const char* const kTheme =
    "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" name=\"T\"><a:themeElements>"
    "<a:clrScheme name=\"C\"><a:dk1><a:sysClr val=\"windowText\" lastClr=\"000000\"/></a:dk1>"
    "<a:lt1><a:srgbClr val=\"FFFFFF\"/></a:lt1><a:accent1><a:srgbClr val=\"00C000\"/></a:accent1>"
    "<a:accent2><a:srgbClr val=\"0000F0\"/></a:accent2></a:clrScheme></a:themeElements></a:theme>";

// One slide holding `shapes` (and no title text), with a theme that has colours.
PptxBuilder deckWith(const QString& shapes) {
    PptxBuilder b = PptxBuilder::withSlides({"x"});
    b.set("ppt/slides/slide1.xml", pptxSlideXml({}, shapes));
    b.set("ppt/theme/theme1.xml", kTheme);
    return b;
}

std::optional<PowerPointPreviewDocument> renderDeck(const QByteArray& deck) {
    return PowerPointPreviewRenderer::renderBytes(deck);
}

QImage firstSlide(const QByteArray& deck) {
    const std::optional<PowerPointPreviewDocument> document = renderDeck(deck);
    EXPECT_TRUE(document);
    if (!document || document->slides.isEmpty()) {
        return {};
    }
    return QImage::fromData(document->slides.first(), "PNG");
}

QPoint at(double xEmu, double yEmu) {
    return QPoint(int(xEmu * kEmu16x9), int(yEmu * kEmu16x9));
}

// The box of non-white pixels inside `area`.
QRect inkBox(const QImage& image, const QRect& area) {
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (image.pixelColor(x, y) != QColor(Qt::white)) {
                box = box.united(QRect(x, y, 1, 1));
            }
        }
    }
    return box;
}

}  // namespace

TEST(PowerPointPreviewRenderer, SizesFollowTheSlideSize) {
    const struct {
        const char* size;
        int height;
        double ratio;
    } cases[] = {{"<p:sldSz cx=\"12192000\" cy=\"6858000\"/>", 540, 16.0 / 9},
                 {"<p:sldSz cx=\"9144000\" cy=\"6858000\"/>", 720, 4.0 / 3},
                 {"", 540, 16.0 / 9}};
    for (const auto& c : cases) {
        PptxBuilder b = deckWith({});
        QByteArray presentation = b.bytesOf("ppt/presentation.xml");
        presentation.replace("<p:sldSz cx=\"9144000\" cy=\"5143500\"/>", c.size);
        b.set("ppt/presentation.xml", presentation);
        const std::optional<PowerPointPreviewDocument> document = renderDeck(b.build());
        ASSERT_TRUE(document) << c.size;
        EXPECT_NEAR(document->aspectRatio, c.ratio, 1e-9);
        const QImage image = QImage::fromData(document->slides.first(), "PNG");
        EXPECT_EQ(image.size(), QSize(960, c.height));
        EXPECT_EQ(image.pixelColor(5, 5), QColor(Qt::white));
    }
}

TEST(PowerPointPreviewRenderer, FillsShapesWithTheirColoursAndGeometry) {
    const QString shapes =
        shape("rect", solid("<a:srgbClr val=\"FF0000\"/>"), 457200, 457200, 1828800, 914400) +
        shape("rect", solid("<a:schemeClr val=\"accent1\"/>"), 2743200, 457200, 1828800, 914400) +
        shape("rect", solid("<a:srgbClr val=\"0000FF\"><a:alpha val=\"50000\"/></a:srgbClr>"), 5029200, 457200, 1828800, 914400) +
        shape("roundRect", solid("<a:schemeClr val=\"accent2\"/>"), 457200, 2286000, 1828800, 914400) +
        shape("ellipse", solid("<a:srgbClr val=\"00FFFF\"/>"), 2743200, 2286000, 1828800, 914400) +
        shape("rect", solid("<a:schemeClr val=\"phClr\"/>"), 5029200, 2286000, 1828800, 914400) +
        "<p:grpSp>" + shape("rect", solid("<a:srgbClr val=\"FF0000\"/>"), 457200, 4000000, 900000, 900000) + "</p:grpSp>";
    const QImage image = firstSlide(deckWith(shapes).build());
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.pixelColor(at(457200 + 914400, 457200 + 457200)), QColor(255, 0, 0));
    EXPECT_EQ(image.pixelColor(at(2743200 + 914400, 457200 + 457200)), QColor(0, 0xC0, 0));
    const QColor half = image.pixelColor(at(5029200 + 914400, 457200 + 457200));
    EXPECT_NEAR(half.red(), 127, 2);
    EXPECT_EQ(half.blue(), 255);
    // A rounded rectangle leaves its corner pixel white but fills 8 pixels in.
    const QPoint corner = at(457200, 2286000);
    EXPECT_EQ(image.pixelColor(corner + QPoint(1, 1)), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(corner + QPoint(8, 8)), QColor(0, 0, 0xF0));
    EXPECT_EQ(image.pixelColor(at(457200 + 914400, 2286000 + 457200)), QColor(0, 0, 0xF0));
    // An ellipse fills its centre, not its frame's corner.
    EXPECT_EQ(image.pixelColor(at(2743200 + 914400, 2286000 + 457200)), QColor(0, 255, 255));
    EXPECT_EQ(image.pixelColor(at(2743200, 2286000) + QPoint(3, 3)), QColor(Qt::white));
    // A placeholder colour resolves to nothing; a group is not drawn.
    EXPECT_EQ(image.pixelColor(at(5029200 + 914400, 2286000 + 457200)), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(at(457200 + 450000, 4000000 + 450000)), QColor(Qt::white));
}

TEST(PowerPointPreviewRenderer, DrawsPicturesAndBackgroundsStretched) {
    PptxBuilder b = deckWith(QStringLiteral("<p:pic><p:nvPicPr><p:cNvPr id=\"4\" name=\"p\"/><p:cNvPicPr/><p:nvPr/>"
                                            "</p:nvPicPr><p:blipFill><a:blip r:embed=\"rId7\"/></p:blipFill><p:spPr>%1"
                                            "</p:spPr></p:pic>")
                                 .arg(frame(914400, 914400, 2743200, 1828800)));
    QByteArray slide = b.bytesOf("ppt/slides/slide1.xml");
    slide.replace("<p:cSld>", "<p:cSld><p:bg><p:bgPr><a:blipFill><a:blip r:embed=\"rId8\"/></a:blipFill></p:bgPr></p:bg>");
    b.set("ppt/slides/slide1.xml", slide);
    b.set("ppt/media/blue.png", png(QColor(0, 0, 255)));
    b.set("ppt/media/yellow.png", png(QColor(255, 255, 0), 3, 1));
    b.relationship("ppt/slides/_rels/slide1.xml.rels", pptxRelationship("rId7", "image", "../media/blue.png"));
    b.relationship("ppt/slides/_rels/slide1.xml.rels", pptxRelationship("rId8", "image", "../media/yellow.png"));
    const QImage image = firstSlide(b.build());
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.pixelColor(at(914400 + 1371600, 914400 + 914400)), QColor(0, 0, 255));
    EXPECT_EQ(image.pixelColor(5, 5), QColor(255, 255, 0));
    EXPECT_EQ(image.pixelColor(955, 535), QColor(255, 255, 0));
}

TEST(PowerPointPreviewRenderer, LaysTextOutInItsFrameByAnchor) {
    auto box = [](const QString& anchor) {
        const QString text = QStringLiteral("<p:txBody><a:bodyPr anchor=\"%1\"/><a:p><a:r><a:rPr sz=\"2400\"/>"
                                            "<a:t>Hello world</a:t></a:r></a:p></p:txBody>")
                                 .arg(anchor);
        const QImage image = firstSlide(deckWith(shape("rect", {}, 914400, 914400, 3657600, 2743200, text)).build());
        return inkBox(image, QRect(at(914400, 914400), at(914400 + 3657600, 914400 + 2743200)));
    };
    const QRect top = box("t");
    const QRect middle = box("ctr");
    const QRect bottom = box("b");
    ASSERT_FALSE(top.isEmpty());
    const int frameTop = at(914400, 914400).y();
    const int frameBottom = at(914400, 914400 + 2743200).y();
    EXPECT_LT(top.top() - frameTop, 20);
    EXPECT_LT(frameBottom - bottom.bottom(), 20);
    EXPECT_NEAR((middle.top() + middle.bottom()) / 2.0, (frameTop + frameBottom) / 2.0, 10);
    EXPECT_GE(top.left(), at(914400, 0).x() + 5);
    // 24 pixels of text are about 24 pixels tall.
    EXPECT_GT(top.height(), 12);
    EXPECT_LT(top.height(), 40);
    // A frame narrower than its insets draws no text.
    const QString narrow = "<p:txBody><a:bodyPr/><a:p><a:r><a:t>Hidden</a:t></a:r></a:p></p:txBody>";
    const QImage image = firstSlide(deckWith(shape("rect", {}, 914400, 914400, 100000, 914400, narrow)).build());
    EXPECT_TRUE(inkBox(image, image.rect()).isEmpty());
}

TEST(PowerPointPreviewRenderer, DrawsSmartArtThroughItsSavedDrawing) {
    PptxBuilder b = deckWith(QStringLiteral(
        "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"5\" name=\"d\"/><p:cNvGraphicFramePr/><p:nvPr/>"
        "</p:nvGraphicFramePr><p:xfrm><a:off x=\"914400\" y=\"914400\"/><a:ext cx=\"3657600\" cy=\"1828800\"/></p:xfrm>"
        "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\">"
        "<dgm:relIds xmlns:dgm=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\" r:dm=\"rId20\" "
        "r:lo=\"rId21\" r:qs=\"rId22\" r:cs=\"rId23\"/></a:graphicData></a:graphic></p:graphicFrame>"));
    b.set("ppt/diagrams/data1.xml", "<dgm:dataModel xmlns:dgm=\"urn:dgm\"><dgm:extLst><a:ext xmlns:a=\"urn:a\">"
                                    "<dsp:dataModelExt xmlns:dsp=\"urn:dsp\" relId=\"rId24\"/></a:ext></dgm:extLst>"
                                    "</dgm:dataModel>");
    b.set("ppt/diagrams/drawing1.xml",
          QString("<dsp:drawing xmlns:dsp=\"urn:dsp\" xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\">"
                  "<dsp:spTree><dsp:grpSpPr/>" +
                  shape("rect", solid("<a:srgbClr val=\"800080\"/>"), 0, 0, 914400, 914400, {}, "dsp") +
                  "</dsp:spTree></dsp:drawing>")
              .toUtf8());
    b.relationship("ppt/slides/_rels/slide1.xml.rels", pptxRelationship("rId20", "diagramData", "../diagrams/data1.xml"));
    b.relationship("ppt/slides/_rels/slide1.xml.rels",
                   pptxRelationship("rId24", "http://schemas.microsoft.com/office/2007/relationships/diagramDrawing",
                                    "../diagrams/drawing1.xml"));
    const QImage image = firstSlide(b.build());
    ASSERT_FALSE(image.isNull());
    // The drawing's shape sits at the frame's origin.
    EXPECT_EQ(image.pixelColor(at(914400 + 457200, 914400 + 457200)), QColor(0x80, 0, 0x80));
    EXPECT_EQ(image.pixelColor(at(914400 + 2743200, 914400 + 457200)), QColor(Qt::white));
    // Without its saved drawing the frame draws nothing, and the slide still renders.
    b.remove("ppt/diagrams/drawing1.xml");
    const QImage without = firstSlide(b.build());
    EXPECT_EQ(without.pixelColor(at(914400 + 457200, 914400 + 457200)), QColor(Qt::white));
}

TEST(PowerPointPreviewRenderer, GivesNothingRatherThanPartOfADeck) {
    EXPECT_FALSE(renderDeck(PptxBuilder::withSlides({}).build()));
    EXPECT_FALSE(renderDeck("not a zip"));
    PptxBuilder emf = deckWith(QStringLiteral("<p:pic><p:blipFill><a:blip r:embed=\"rId7\"/></p:blipFill><p:spPr>%1"
                                              "</p:spPr></p:pic>")
                                   .arg(frame(0, 0, 914400, 914400)));
    emf.set("ppt/media/image.emf", "\x01\x00\x00\x00 not a picture Qt reads");
    emf.relationship("ppt/slides/_rels/slide1.xml.rels", pptxRelationship("rId7", "image", "../media/image.emf"));
    EXPECT_FALSE(renderDeck(emf.build()));
    EXPECT_FALSE(renderDeck(PptxBuilder::withSlides({"a"}).set("ppt/slides/slide1.xml", "<p:sld xmlns:p='urn:p'/>").build()));
    PptxBuilder huge = deckWith({});
    QByteArray presentation = huge.bytesOf("ppt/presentation.xml");
    presentation.replace("cx=\"9144000\" cy=\"5143500\"", "cx=\"1\" cy=\"9144000\"");
    EXPECT_FALSE(renderDeck(huge.set("ppt/presentation.xml", presentation).build()));
    presentation.replace("cx=\"1\"", "cx=\"0\"");
    EXPECT_FALSE(renderDeck(huge.set("ppt/presentation.xml", presentation).build()));
}

TEST(PowerPointPreviewRenderer, RendersAFileInAWorkerAndTheLibreOfficeDeck) {
    const QByteArray deck = tressel::test::libreOfficeDeck();
    ASSERT_FALSE(deck.isEmpty());
    QTemporaryDir dir;
    QFile file(dir.filePath("deck.pptx"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(deck);
    file.close();
    const std::optional<PowerPointPreviewDocument> document =
        tressel::test::await(PowerPointPreviewRenderer::render(dir.filePath("deck.pptx")));
    ASSERT_TRUE(document);
    ASSERT_EQ(document->slides.size(), 3);
    const QImage first = QImage::fromData(document->slides.first(), "PNG");
    EXPECT_EQ(first.width(), 960);
    EXPECT_FALSE(inkBox(first, first.rect()).isEmpty());
    EXPECT_FALSE(tressel::test::await(PowerPointPreviewRenderer::render(dir.filePath("missing.pptx"))));
}

namespace {

// The deck's slide list replaced by `slideIds`, its size by `size` when given.
QByteArray relisted(PptxBuilder b, const QString& slideIds, const QByteArray& size = {}) {
    QByteArray presentation = b.bytesOf("ppt/presentation.xml");
    const qsizetype from = presentation.indexOf("<p:sldIdLst>") + qsizetype(strlen("<p:sldIdLst>"));
    presentation.replace(from, presentation.indexOf("</p:sldIdLst>") - from, slideIds.toUtf8());
    if (!size.isEmpty()) {
        presentation.replace("<p:sldSz cx=\"9144000\" cy=\"5143500\"/>", size);
    }
    return b.set("ppt/presentation.xml", presentation).build();
}

QString listing(int slide, int times) {
    QString ids;
    for (int i = 0; i < times; ++i) {
        ids += QStringLiteral("<p:sldId id=\"%1\" r:id=\"rId%2\"/>").arg(256 + i).arg(100 + slide);
    }
    return ids;
}

// `count` copies of `xml`.
QString times(const QString& xml, int count) {
    QString all;
    all.reserve(xml.size() * count);
    for (int i = 0; i < count; ++i) {
        all += xml;
    }
    return all;
}

// A text box over the slide whose one paragraph alternates Latin and Hebrew
// letters at 4000 points, where a line holds one letter: `runs` runs of one
// letter each, or one run of as many letters (`oneRun`); centred, or below
// the slide (laid out, not painted). Qt lays such a paragraph out in as many
// pieces as it has letters, and walks them again for each line it breaks.
QString alternatingScripts(int letters, bool oneRun, bool below = false) {
    const auto letter = [](int i) { return i % 2 ? QStringLiteral("\u05D0") : QStringLiteral("a"); };
    const QString properties = QStringLiteral("<a:rPr lang=\"he-IL\" sz=\"400000\"/>");
    QString paragraph;
    if (oneRun) {
        QString text;
        for (int i = 0; i < letters; ++i) {
            text += letter(i);
        }
        paragraph = "<a:r>" + properties + "<a:t>" + text + "</a:t></a:r>";
    } else {
        for (int i = 0; i < letters; ++i) {
            paragraph += "<a:r>" + properties + "<a:t>" + letter(i) + "</a:t></a:r>";
        }
    }
    return QStringLiteral("<p:sp><p:nvSpPr><p:cNvPr id=\"3\" name=\"t\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr>"
                          "<p:spPr>%1<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr>"
                          "<p:txBody><a:bodyPr anchor=\"%3\"/><a:p>%2</a:p></p:txBody></p:sp>")
        .arg(frame(0, below ? 6000000 : 0, 9144000, 5143500), paragraph, QLatin1String(below ? "t" : "ctr"));
}

QStringList titles(int count) {
    QStringList titles;
    for (int n = 1; n <= count; ++n) {
        titles.append(QStringLiteral("Slide %1").arg(n));
    }
    return titles;
}

}  // namespace

// A slide listed again is drawn once and shown at every listing; the
// listing itself stays as the deck gives it.
TEST(PowerPointPreviewRenderer, DrawsASlideListedManyTimesOnce) {
    const std::optional<PowerPointPreviewDocument> repeated =
        renderDeck(relisted(PptxBuilder::withSlides({"one"}), listing(1, 5000)));
    ASSERT_TRUE(repeated);
    ASSERT_EQ(repeated->slides.size(), 5000);
    for (const QByteArray& slide : repeated->slides) {
        ASSERT_EQ(slide.constData(), repeated->slides.first().constData());
    }
    EXPECT_EQ(QImage::fromData(repeated->slides.last(), "PNG").size(), QSize(960, 540));

    PptxBuilder two = PptxBuilder::withSlides({"one", "two"});
    two.set("ppt/slides/slide2.xml",
            pptxSlideXml({}, shape("rect", solid("<a:srgbClr val=\"FF0000\"/>"), 0, 0, 914400, 914400)));
    const std::optional<PowerPointPreviewDocument> mixed =
        renderDeck(relisted(two, listing(1, 1) + listing(2, 1) + listing(1, 1)));
    ASSERT_TRUE(mixed);
    ASSERT_EQ(mixed->slides.size(), 3);
    EXPECT_EQ(mixed->slides[0].constData(), mixed->slides[2].constData());
    EXPECT_NE(mixed->slides[0], mixed->slides[1]);
}

// Past what one run may spend, the slides that fit are drawn and the rest
// get a stand-in (an empty picture), never nothing; a smaller slide after a
// large one is still drawn. The budget is lowered to what the first slides
// cost rather than drawing hundreds of them.
TEST(PowerPointPreviewRenderer, DrawsTheSlidesThatFitAndStandsInForTheRest) {
    // Five slides; the third shows a 2000 x 2000 picture in place of its
    // title, which does not fit in a budget of what five and a half plain
    // slides cost.
    PptxBuilder five = PptxBuilder::withSlides(titles(5));
    five.set("ppt/slides/slide3.xml",
             pptxSlideXml({}, "<p:pic><p:nvPicPr><p:cNvPr id=\"4\" name=\"p\"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr>"
                              "<p:blipFill><a:blip r:embed=\"rId7\"/></p:blipFill><p:spPr>" +
                                  frame(0, 0, 914400, 914400) + "</p:spPr></p:pic>"));
    five.set("ppt/media/large.png", png(QColor(0, 0, 255), 2000, 2000));
    five.relationship("ppt/slides/_rels/slide3.xml.rels", pptxRelationship("rId7", "image", "../media/large.png"));
    const QByteArray deck = five.build();
    const std::optional<PowerPointPreviewDocument> all = renderDeck(deck);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->notDrawn, 0);
    const std::optional<PowerPointPreviewDocument> plain = renderDeck(PptxBuilder::withSlides(titles(5)).build());
    ASSERT_TRUE(plain);
    WorkMeter::BudgetForTesting budget(plain->workSteps + plain->workSteps / 10);
    const std::optional<PowerPointPreviewDocument> some = renderDeck(deck);
    ASSERT_TRUE(some);
    ASSERT_EQ(some->slides.size(), 5);
    for (int i : {0, 1, 3, 4}) {
        EXPECT_EQ(some->slides[i], all->slides[i]) << i;
        EXPECT_FALSE(some->slides[i].isEmpty()) << i;
    }
    EXPECT_TRUE(some->slides[2].isEmpty());
    EXPECT_EQ(some->notDrawn, 1);
    EXPECT_LE(some->workSteps, plain->workSteps + plain->workSteps / 10);
}

namespace {

// A SmartArt frame over the whole slide whose saved drawing is
// ppt/diagrams/drawing1.xml (through data1.xml), and the parts it names.
const QString kSmartArtFrame = QStringLiteral(
    "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"5\" name=\"d\"/><p:cNvGraphicFramePr/><p:nvPr/>"
    "</p:nvGraphicFramePr><p:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"9144000\" cy=\"5143500\"/></p:xfrm>"
    "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\">"
    "<dgm:relIds xmlns:dgm=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\" r:dm=\"rId20\"/>"
    "</a:graphicData></a:graphic></p:graphicFrame>");

PptxBuilder withSmartArt(PptxBuilder b, const QString& tree) {
    b.set("ppt/diagrams/data1.xml", "<dgm:dataModel xmlns:dgm=\"urn:dgm\"><dgm:extLst><a:ext xmlns:a=\"urn:a\">"
                                    "<dsp:dataModelExt xmlns:dsp=\"urn:dsp\" relId=\"rId24\"/></a:ext></dgm:extLst>"
                                    "</dgm:dataModel>");
    b.set("ppt/diagrams/drawing1.xml",
          ("<dsp:drawing xmlns:dsp=\"urn:dsp\" xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\">"
           "<dsp:spTree><dsp:grpSpPr/>" + tree + "</dsp:spTree></dsp:drawing>")
              .toUtf8());
    b.relationship("ppt/slides/_rels/slide1.xml.rels", pptxRelationship("rId20", "diagramData", "../diagrams/data1.xml"));
    b.relationship("ppt/slides/_rels/slide1.xml.rels",
                   pptxRelationship("rId24", "http://schemas.microsoft.com/office/2007/relationships/diagramDrawing",
                                    "../diagrams/drawing1.xml"));
    return b;
}

}  // namespace

namespace {

// A picture frame showing the part of relationship `id` at `cx` x `cy` EMU.
QString pictureFrame(const QString& id, qint64 cx, qint64 cy) {
    return QStringLiteral("<p:pic><p:nvPicPr><p:cNvPr id=\"4\" name=\"p\"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr>"
                          "<p:blipFill><a:blip r:embed=\"%1\"/></p:blipFill><p:spPr>%2</p:spPr></p:pic>")
        .arg(id, frame(0, 0, cx, cy));
}

// One slide showing `frames`, whose pictures are `pictures` (relationship
// rId<7+i> to ppt/media/<name>).
PptxBuilder pictureDeck(const QString& frames, const std::vector<std::pair<QString, QByteArray>>& pictures) {
    PptxBuilder b = deckWith(frames);
    for (size_t i = 0; i < pictures.size(); ++i) {
        b.set("ppt/media/" + pictures[i].first, pictures[i].second);
        b.relationship("ppt/slides/_rels/slide1.xml.rels",
                       pptxRelationship(QStringLiteral("rId%1").arg(7 + i), "image", "../media/" + pictures[i].first));
    }
    return b;
}

QByteArray jpeg(int width, int height, bool progressive) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(0x336699));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(progressive);
    writer.write(image);
    return bytes;
}

// The same JPEG declaring `width` x `height` in its frame header.
QByteArray declaring(QByteArray jpegBytes, int width, int height) {
    for (qsizetype i = 2; i + 9 < jpegBytes.size(); ++i) {
        const uchar marker = uchar(jpegBytes[i + 1]);
        if (uchar(jpegBytes[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
            jpegBytes[i + 5] = char(height >> 8);
            jpegBytes[i + 6] = char(height & 0xFF);
            jpegBytes[i + 7] = char(width >> 8);
            jpegBytes[i + 8] = char(width & 0xFF);
            break;
        }
    }
    return jpegBytes;
}

// An SVG drawing of `circles` dashed circles.
QByteArray dashedCircles(int circles) {
    QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\" viewBox=\"0 0 100 100\">";
    for (int i = 0; i < circles; ++i) {
        svg += QStringLiteral("<circle cx=\"50\" cy=\"50\" r=\"%1\" fill=\"none\" stroke=\"#000\" "
                              "stroke-dasharray=\"1,1\"/>")
                   .arg(5 + i % 40)
                   .toUtf8();
    }
    return svg + "</svg>";
}

// An SVG drawing of one polyline of `points` points zigzagging across it,
// dashed by `pattern` (none: solid).
QByteArray dashedPolyline(int points, const char* pattern) {
    QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\" viewBox=\"0 0 100 100\">"
                     "<polyline fill=\"none\" stroke=\"#000\"";
    if (pattern) {
        svg += QByteArray(" stroke-dasharray=\"") + pattern + "\"";
    }
    svg += " points=\"";
    for (int i = 0; i < points; ++i) {
        svg += QByteArray::number(i % 2 ? 100 : 0) + "," + QByteArray::number(i % 100) + " ";
    }
    return svg + "\"/></svg>";
}

std::uint64_t stepsOf(const QByteArray& deck) {
    const std::optional<PowerPointPreviewDocument> document = renderDeck(deck);
    EXPECT_TRUE(document);
    return document ? document->workSteps : 0;
}

}  // namespace

// The work inside slides is charged as it is done, each charge before the
// work it pays for: with the budget at what a deck cost its slide is drawn,
// one step below it the slide gets a stand-in. Each row also compares its
// deck with a neighbour to show what is charged per unit of work.
TEST(PowerPointPreviewRenderer, ChargesTheWorkInsideSlidesBeforeDoingIt) {
    const QString frameless = QStringLiteral("<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"s\"/><p:cNvSpPr/><p:nvPr/>"
                                             "</p:nvSpPr><p:spPr/></p:sp>");
    const QString whole = shape("rect", solid("<a:srgbClr val=\"FF0000\"/>"), 0, 0, 9144000, 5143500);
    // Below the slide: laid out, not painted.
    const auto run = [](int characters) {
        return shape("rect", {}, 0, 6000000, 9144000, 914400,
                     "<p:txBody><a:bodyPr/><a:p><a:r><a:t>" + QString(characters, QLatin1Char('w')) +
                         "</a:t></a:r></a:p></p:txBody>");
    };
    QString nested;  // SmartArt groups 400 deep, a shape at the bottom
    for (int i = 0; i < 400; ++i) {
        nested += "<dsp:grpSp><dsp:grpSpPr/>";
    }
    nested += shape("rect", solid("<a:srgbClr val=\"00FF00\"/>"), 0, 0, 914400, 914400, {}, "dsp");
    for (int i = 0; i < 400; ++i) {
        nested += "</dsp:grpSp>";
    }
    const QByteArray blue = png(QColor(0, 0, 255), 100, 100);
    const QString oneFrame = pictureFrame("rId7", 914400, 914400);
    QString svgFrames;  // one drawing at twenty sizes
    for (int i = 1; i <= 20; ++i) {
        svgFrames += pictureFrame("rId7", 91440 * i, 91440 * i);
    }
    const QByteArray base = deckWith({}).build();
    const struct {
        const char* what;
        QByteArray deck;
        QByteArray neighbour;  // the same with less of the row's work
        double atLeast;        // times the neighbour's extra steps over the blank deck
    } cases[] = {
        {"5,000 shapes without a frame, beside 500", deckWith(times(frameless, 5000)).build(),
         deckWith(times(frameless, 500)).build(), 9},
        {"a run of 10,000 characters, beside 1,000", deckWith(run(10000)).build(), deckWith(run(1000)).build(), 9},
        // Ten times the letters are ten times the lines, each walking ten
        // times the pieces.
        {"1,000 runs alternating Latin and Hebrew at 4000 pt, beside 100",
         deckWith(alternatingScripts(1000, false, true)).build(), deckWith(alternatingScripts(100, false, true)).build(),
         30},
        {"1,000 letters alternating Latin and Hebrew in one run at 4000 pt, beside 100",
         deckWith(alternatingScripts(1000, true, true)).build(), deckWith(alternatingScripts(100, true, true)).build(),
         30},
        {"three fills of the whole slide, beside one", deckWith(times(whole, 3)).build(), deckWith(whole).build(), 2.9},
        {"SmartArt 400 groups deep", withSmartArt(deckWith(kSmartArtFrame), nested).build(),
         withSmartArt(deckWith(kSmartArtFrame), {}).build(), 1.0},
        {"one picture shown three times is decoded once, beside three pictures",
         pictureDeck(times(oneFrame, 3), {{"blue.png", blue}}).build(),
         pictureDeck(oneFrame + pictureFrame("rId8", 914400, 914400) + pictureFrame("rId9", 914400, 914400),
                     {{"blue.png", blue}, {"blue2.png", blue}, {"blue3.png", blue}})
             .build(),
         0.0},
        {"an SVG of 100 dashed circles at twenty sizes, beside 10 circles",
         pictureDeck(svgFrames, {{"circles.svg", dashedCircles(100)}}).build(),
         pictureDeck(svgFrames, {{"circles.svg", dashedCircles(10)}}).build(), 5},
        // A dashed outline is cut into dashes in the drawing's units, at
        // any size it is drawn.
        {"a polyline of 2,000 dashed points, beside 200",
         pictureDeck(oneFrame, {{"line.svg", dashedPolyline(2000, "1,1")}}).build(),
         pictureDeck(oneFrame, {{"line.svg", dashedPolyline(200, "1,1")}}).build(), 8},
        {"a polyline dashed ten times finer, beside its dashes",
         pictureDeck(oneFrame, {{"line.svg", dashedPolyline(200, "0.1 0.1")}}).build(),
         pictureDeck(oneFrame, {{"line.svg", dashedPolyline(200, "1 1")}}).build(), 9},
        {"a dashed polyline, beside the same solid",
         pictureDeck(oneFrame, {{"line.svg", dashedPolyline(200, "1,1")}}).build(),
         pictureDeck(oneFrame, {{"line.svg", dashedPolyline(200, nullptr)}}).build(), 9},
    };
    const std::uint64_t blank = stepsOf(base);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t steps = stepsOf(c.deck);
        const std::uint64_t neighbour = stepsOf(c.neighbour);
        if (c.atLeast > 0) {
            EXPECT_GE(double(steps - blank), c.atLeast * double(neighbour - blank));
        } else {
            EXPECT_LT(steps, neighbour);
        }
        for (const std::uint64_t budget : {steps, steps - 1}) {
            WorkMeter::BudgetForTesting lowered(budget);
            const std::optional<PowerPointPreviewDocument> document = renderDeck(c.deck);
            ASSERT_TRUE(document);
            EXPECT_EQ(document->notDrawn, budget == steps ? 0 : 1);
            EXPECT_EQ(document->slides.first().isEmpty(), budget != steps);
        }
    }
}

// A JPEG drawn smaller than it is is decoded at about the size drawn and
// charged for the pixels built and its compressed bytes, not for every pixel
// it holds: a deck of phone photographs gets a preview per slide.
TEST(PowerPointPreviewRenderer, ChargesAPhotoDrawnSmallForThePixelsItBuilds) {
    const QByteArray photo = jpeg(3200, 3200, false);
    const std::uint64_t blank = stepsOf(deckWith({}).build());
    // An inch of the slide: under a hundred pixels of the preview.
    const std::uint64_t small =
        stepsOf(pictureDeck(pictureFrame("rId7", 914400, 914400), {{"photo.jpeg", photo}}).build());
    EXPECT_LT(double(small - blank), 3200.0 * 3200 * 2) << "charged for every pixel the photo holds";
    EXPECT_GT(double(small - blank), double(photo.size()) * 8) << "its compressed bytes are read whatever the size";
}

// A deck of distinct photographs, each filling its slide, gets a preview per
// slide within a budget that full-size decoding would pass at half of them:
// each photo is charged (and decoded, ahead of its turn on a helper thread)
// at the size drawn, and each slide shows its own photo.
TEST(PowerPointPreviewRenderer, ADeckOfDistinctPhotosGetsAPreviewPerSlide) {
    constexpr int kSlides = 6;
    constexpr int kWidth = 2400;
    constexpr int kHeight = 1800;
    PptxBuilder deck = PptxBuilder::withSlides(titles(kSlides));
    QList<QColor> colours;
    for (int n = 1; n <= kSlides; ++n) {
        const QColor colour = QColor::fromHsv(n * 50, 200, 200);
        colours.append(colour);
        QImage image(kWidth, kHeight, QImage::Format_RGB32);
        image.fill(colour);
        QByteArray photo;
        QBuffer buffer(&photo);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter(&buffer, "jpeg").write(image);
        const QString slide = QStringLiteral("ppt/slides/slide%1.xml").arg(n);
        deck.set(slide, pptxSlideXml({}, pictureFrame("rId7", 9144000, 5143500)));
        deck.set(QStringLiteral("ppt/media/photo%1.jpeg").arg(n), photo);
        deck.relationship(QStringLiteral("ppt/slides/_rels/slide%1.xml.rels").arg(n),
                          pptxRelationship("rId7", "image", QStringLiteral("../media/photo%1.jpeg").arg(n)));
    }
    const QByteArray bytes = deck.build();
    const std::uint64_t plain = stepsOf(PptxBuilder::withSlides(titles(kSlides)).build());
    const std::uint64_t fullSize = std::uint64_t(kWidth) * kHeight * 24;
    WorkMeter::BudgetForTesting budget(plain + kSlides * fullSize / 2);
    const std::optional<PowerPointPreviewDocument> document = renderDeck(bytes);
    ASSERT_TRUE(document);
    ASSERT_EQ(document->slides.size(), kSlides);
    EXPECT_EQ(document->notDrawn, 0);
    for (int i = 0; i < kSlides; ++i) {
        const QImage preview = QImage::fromData(document->slides[i], "PNG");
        ASSERT_FALSE(preview.isNull()) << i;
        const QColor shown = preview.pixelColor(preview.width() / 2, preview.height() / 2);
        EXPECT_LE(std::abs(shown.hue() - colours[i].hue()), 4) << i;
    }
}

// The processor time of a run is the backstop for work no weight foresaw:
// past it, every slide still to draw gets a stand-in, as past the budget.
TEST(PowerPointPreviewRenderer, StandsInForEverySlidePastTheRunsProcessorTime) {
    const QByteArray deck = PptxBuilder::withSlides(titles(3)).build();
    {
        const PowerPointPreviewCpuLimitForTesting::Scope spent(std::chrono::nanoseconds(0));
        const std::optional<PowerPointPreviewDocument> none = renderDeck(deck);
        ASSERT_TRUE(none);
        EXPECT_EQ(none->slides.size(), 3);
        EXPECT_EQ(none->notDrawn, 3);
    }
    const PowerPointPreviewCpuLimitForTesting::Scope ample(std::chrono::hours(1));
    const std::optional<PowerPointPreviewDocument> all = renderDeck(deck);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->notDrawn, 0);
}

// What the decoder would be asked to hold, and text past what a slide can
// show, are bounded before the work: a JPEG declaring 20000 x 20000 pixels
// (progressive: the decoder would keep every coefficient) gets its slide a
// stand-in without being decoded; a run of 999,000 characters is laid out
// as far as a slide can show it.
TEST(PowerPointPreviewRenderer, BoundsPicturesAndTextBeforeTheirWork) {
    for (const bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        const QByteArray small = jpeg(64, 64, progressive);
        const std::optional<PowerPointPreviewDocument> fine =
            renderDeck(pictureDeck(pictureFrame("rId7", 914400, 914400), {{"photo.jpeg", small}}).build());
        ASSERT_TRUE(fine);
        EXPECT_EQ(fine->notDrawn, 0);
        const std::optional<PowerPointPreviewDocument> huge = renderDeck(
            pictureDeck(pictureFrame("rId7", 914400, 914400), {{"photo.jpeg", declaring(small, 20000, 20000)}}).build());
        ASSERT_TRUE(huge);
        EXPECT_EQ(huge->notDrawn, 1);
    }
    const auto run = [](int characters) {
        return shape("rect", {}, 0, 0, 9144000, 5143500,
                     "<p:txBody><a:bodyPr/><a:p><a:r><a:t>" + QString(characters, QLatin1Char('w')) +
                         "</a:t></a:r></a:p></p:txBody>");
    };
    const std::optional<PowerPointPreviewDocument> longRun = renderDeck(deckWith(run(999000)).build());
    const std::optional<PowerPointPreviewDocument> slideFull = renderDeck(deckWith(run(20000)).build());
    ASSERT_TRUE(longRun);
    ASSERT_TRUE(slideFull);
    EXPECT_EQ(longRun->notDrawn, 0);
    EXPECT_EQ(longRun->slides.first(), slideFull->slides.first());
    EXPECT_LT(longRun->workSteps, 2 * slideFull->workSteps);
}

// A JPEG's scans are charged from its markers before it is decoded: each
// scan visits every block of its components whatever size is built, so a
// picture of 2,000 near-empty scans (which would keep the decoder seconds
// for every 100 of them) gets a stand-in before it is read, and one of 40
// pays for all but the few an ordinary progressive picture has.
TEST(PowerPointPreviewRenderer, ChargesEveryScanOfAJpegBeforeDecodingIt) {
    const QByteArray plain = jpeg(2000, 2000, true);
    // The last scan (the luma's last refinement, coefficients 1 to 63),
    // said again `times` times before the end of the picture.
    const auto rescanned = [&](int times) {
        const qsizetype end = plain.size() - 2;
        const qsizetype last = plain.lastIndexOf("\xFF\xDA", end);
        return plain.first(end) + plain.mid(last, end - last).repeated(times) + "\xFF\xD9";
    };
    const auto render = [](const QByteArray& picture) {
        return renderDeck(pictureDeck(pictureFrame("rId7", 914400, 914400), {{"photo.jpeg", picture}}).build());
    };
    const std::optional<PowerPointPreviewDocument> once = render(plain);
    const std::optional<PowerPointPreviewDocument> forty = render(rescanned(40));
    const std::optional<PowerPointPreviewDocument> many = render(rescanned(2000));
    ASSERT_TRUE(once && forty && many);
    EXPECT_EQ(once->notDrawn, 0);
    EXPECT_EQ(forty->notDrawn, 0);
    EXPECT_FALSE(forty->slides.first().isEmpty());
    const double perScan = 250.0 * 250 * 63 * 2;  // luma blocks x coefficients x steps
    EXPECT_GE(double(forty->workSteps - once->workSteps), 30 * perScan);
    EXPECT_EQ(many->notDrawn, 1);
    // A stray byte before the frame header, which the decoder passes over,
    // stops nothing of the count.
    QByteArray stray = rescanned(40);
    stray.insert(stray.indexOf("\xFF\xC2"), '\x42');
    const std::optional<PowerPointPreviewDocument> strayForty = render(stray);
    ASSERT_TRUE(strayForty);
    EXPECT_GE(double(strayForty->workSteps - once->workSteps), 30 * perScan);
}

namespace {

const char* const kSvgOpen = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                             "width=\"100\" height=\"100\" viewBox=\"0 0 100 100\">";

// `circles` small circles in a group, drawn through `levels` groups each of
// which draws the one below `repeats` times (a <use> of a group of <use>s:
// the repeats multiply, circles x repeats ^ levels in all).
QByteArray repeatedCircles(int circles, int levels, int repeats) {
    QByteArray svg = QByteArray(kSvgOpen) + "<defs><g id=\"l0\">";
    for (int i = 0; i < circles; ++i) {
        svg += QStringLiteral("<circle cx=\"%1\" cy=\"%2\" r=\"3\" fill=\"#336699\"/>").arg(i % 100).arg(i * 7 % 100).toUtf8();
    }
    svg += "</g>";
    for (int level = 1; level <= levels; ++level) {
        svg += QStringLiteral("<g id=\"l%1\">").arg(level).toUtf8();
        for (int i = 0; i < repeats; ++i) {
            svg += QStringLiteral("<use xlink:href=\"#l%1\" x=\"%2\"/>").arg(level - 1).arg(i % 10).toUtf8();
        }
        svg += "</g>";
    }
    return svg + QStringLiteral("</defs><use xlink:href=\"#l%1\"/></svg>").arg(levels).toUtf8();
}

QByteArray gzipped(const QByteArray& bytes) {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    QByteArray out(qsizetype(deflateBound(&stream, uLong(bytes.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
    stream.avail_in = uInt(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// A red square over the whole drawing, after `padding` bytes of a comment.
QByteArray redSquare(qsizetype padding = 0) {
    return QByteArray(kSvgOpen) + "<!--" + QByteArray(padding, ' ') +
           "--><rect x=\"0\" y=\"0\" width=\"100\" height=\"100\" fill=\"#ff0000\"/></svg>";
}

}  // namespace

// A <use> draws what it names again, with the <use>s inside it: each repeat
// is charged, nested ones multiplied, counted without expanding them. A
// drawing of 2^300 repeats made by 600 <use>s gets a stand-in before it is
// drawn. One whose <use>s come back to what holds them (some drawings never
// end it) gets a stand-in before the drawing is handed it, costing less than
// the same picture with the reference pointing nowhere, which is drawn; a
// chain of 200 <use>s, each of the one before, is drawn.
TEST(PowerPointPreviewRenderer, ChargesEachRepeatAUseDraws) {
    const QString oneFrame = pictureFrame("rId7", 914400, 914400);
    const auto deckOf = [&](const QByteArray& svg) { return pictureDeck(oneFrame, {{"use.svg", svg}}).build(); };
    const std::uint64_t blank = stepsOf(deckOf(repeatedCircles(30, 0, 0)));
    const std::uint64_t once = stepsOf(deckOf(repeatedCircles(30, 1, 20)));
    const std::uint64_t twice = stepsOf(deckOf(repeatedCircles(30, 2, 20)));
    EXPECT_GE(double(twice - blank), 15.0 * double(once - blank)) << "the repeats of the second level multiply";

    const QByteArray exponential = deckOf(repeatedCircles(300, 300, 2));
    const std::optional<PowerPointPreviewDocument> refused = renderDeck(exponential);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->notDrawn, 1);
    EXPECT_LT(refused->workSteps, 2 * twice) << "refused before it is drawn";

    const QByteArray red = "<rect width=\"100\" height=\"100\" fill=\"#ff0000\"/>";
    // "@" stands for the reference that closes the cycle; "#z" names nothing.
    struct Case {
        const char* name;
        QByteArray body;
    };
    const std::vector<Case> cycles = {
        {"a <use> of itself", red + "<use id=\"a\" xlink:href=\"@a\"/>"},
        {"two <use>s of each other", red + "<use id=\"a\" xlink:href=\"#b\"/><use id=\"b\" xlink:href=\"@a\"/>"},
        {"a <use> of a group around it", "<g id=\"a\">" + red + "<g><g><use xlink:href=\"@a\"/></g></g></g>"},
        {"through groups and a <use> of the outermost",
         "<g id=\"a\">" + red + "<use xlink:href=\"#b\"/></g><g id=\"b\"><g id=\"c\"><use xlink:href=\"#d\"/>"
                                  "</g></g><g id=\"d\"><use href=\"@a\"/></g>"},
        {"a group named by xml:id beside its id", "<g xml:id=\"x\" id=\"a\">" + red + "<use xlink:href=\"@a\"/></g>"},
        {"a reference with blanks around it", "<g id=\"a\">" + red + "<use xlink:href=\" @a \"/></g>"},
    };
    for (const Case& cycle : cycles) {
        SCOPED_TRACE(cycle.name);
        QByteArray closed = QByteArray(kSvgOpen) + cycle.body + "</svg>";
        QByteArray open = closed;
        closed.replace("@a", "#a");
        open.replace("@a", "#z");
        const std::optional<PowerPointPreviewDocument> cyclic = renderDeck(deckOf(closed));
        const std::optional<PowerPointPreviewDocument> drawn = renderDeck(deckOf(open));
        ASSERT_TRUE(cyclic && drawn);
        EXPECT_EQ(cyclic->notDrawn, 1);
        EXPECT_TRUE(cyclic->slides.first().isEmpty());
        EXPECT_EQ(drawn->notDrawn, 0);
        EXPECT_EQ(QImage::fromData(drawn->slides.first(), "PNG").pixelColor(at(457200, 457200)), QColor(Qt::red));
        EXPECT_LT(cyclic->workSteps, drawn->workSteps) << "refused before the drawing read it";
    }

    // A red square drawn through 200 <use>s, each of the one before, named
    // in the reverse order of the chain.
    QByteArray chain = QByteArray(kSvgOpen) + "<defs>";
    for (int link = 200; link >= 1; --link) {
        chain += QStringLiteral("<use id=\"u%1\" xlink:href=\"#u%2\"/>").arg(link).arg(link - 1).toUtf8();
    }
    chain += "<rect id=\"u0\" width=\"100\" height=\"100\" fill=\"#ff0000\"/></defs><use xlink:href=\"#u200\"/></svg>";
    const std::optional<PowerPointPreviewDocument> deep = renderDeck(deckOf(chain));
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->notDrawn, 0);
    EXPECT_EQ(QImage::fromData(deep->slides.first(), "PNG").pixelColor(at(457200, 457200)), QColor(Qt::red));
}

// A processor clock that moves a second at each reading, and the slides a
// deck leaves undrawn within `limit` of it (the readings counted from 0).
struct SecondPerReading {
    std::atomic<std::int64_t> readings{0};
    PowerPointPreviewCpuClockForTesting::Scope clock{
        [this] { return std::chrono::nanoseconds(std::chrono::seconds(++readings)); }};

    qsizetype notDrawn(const QByteArray& deck, std::chrono::seconds limit) {
        readings = 0;
        const PowerPointPreviewCpuLimitForTesting::Scope spent(limit);
        const std::optional<PowerPointPreviewDocument> document = renderDeck(deck);
        EXPECT_TRUE(document);
        return document ? document->notDrawn : -1;
    }
};

// The processor time of the run is checked between any two things a drawing
// paints, not only between slides: a drawing of 3,000 circles that starts
// within the time is ended part-way once it is spent, and its slide gets a
// stand-in. The test's clock moves a second at each reading, so the same
// deck with one circle, which reads it as often until it draws, shows where
// the drawing starts.
TEST(PowerPointPreviewRenderer, EndsADrawingPartWayWhenTheProcessorTimeIsSpent) {
    const QString oneFrame = pictureFrame("rId7", 914400, 914400);
    const QByteArray small = pictureDeck(oneFrame, {{"c.svg", repeatedCircles(1, 0, 0)}}).build();
    const QByteArray large = pictureDeck(oneFrame, {{"c.svg", repeatedCircles(3000, 0, 0)}}).build();
    SecondPerReading clock;
    std::atomic<std::int64_t>& readings = clock.readings;
    const auto render = [&](const QByteArray& deck, std::chrono::seconds limit) { return clock.notDrawn(deck, limit); };
    EXPECT_EQ(render(small, std::chrono::hours(100)), 0);
    const std::int64_t smallReadings = readings.load();
    EXPECT_EQ(render(large, std::chrono::hours(100)), 0);
    EXPECT_GT(readings.load(), smallReadings + 2900) << "each circle checks the time before it is painted";
    const auto limit = std::chrono::seconds(smallReadings + 5);
    EXPECT_EQ(render(small, limit), 0);
    EXPECT_EQ(render(large, limit), 1);
    EXPECT_LT(readings.load(), smallReadings + 100) << "the drawing went on past the time";
    EXPECT_GT(readings.load(), smallReadings + 5) << "ended before the drawing started";
}

// Laying text out is paid for line by line, and the run's processor time is
// looked at before each line: a 5 KB deck whose one text box holds 5,000
// runs alternating Latin and Hebrew at 4000 points (laid out whole, it kept
// the previews busy for tens of seconds) is refused by the steps of its
// lines, and a paragraph of 5,000 such letters in one run, started within
// the processor time (the test's clock moves a second at each reading), is
// ended a few lines past it rather than laid out whole.
TEST(PowerPointPreviewRenderer, ChargesTextLayoutLineByLine) {
    const QByteArray runs = deckWith(alternatingScripts(5000, false)).build();
    EXPECT_LT(runs.size(), 6 * 1024);
    {
        // Its letters, runs and one page of paint cost about 70 million.
        WorkMeter::BudgetForTesting lowered(300'000'000);
        const std::optional<PowerPointPreviewDocument> refused = renderDeck(runs);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->notDrawn, 1);
    }
    const QByteArray one = deckWith(alternatingScripts(1, true)).build();
    const QByteArray letters = deckWith(alternatingScripts(5000, true)).build();
    SecondPerReading clock;
    std::atomic<std::int64_t>& readings = clock.readings;
    const auto render = [&](const QByteArray& deck, std::chrono::seconds limit) { return clock.notDrawn(deck, limit); };
    EXPECT_EQ(render(one, std::chrono::hours(100)), 0);
    const std::int64_t oneReadings = readings.load();
    const auto limit = std::chrono::seconds(oneReadings + 5);
    EXPECT_EQ(render(one, limit), 0);
    EXPECT_EQ(render(letters, limit), 1);
    EXPECT_LT(readings.load(), oneReadings + 50) << "the layout went on past the time";
}

// A gzipped SVG is inflated a piece at a time, each piece charged before it
// is inflated, and refused once it passes the cap, inflated no further: one
// that inflates to forty times the cap costs less than one within it, which
// is drawn as it shows.
TEST(PowerPointPreviewRenderer, RefusesAGzippedPictureAsItPassesTheCap) {
    constexpr qint64 kCap = 256 * 1024;
    const PowerPointPreviewSvgBytesForTesting::Scope cap(kCap);
    const QString whole = pictureFrame("rId7", 9144000, 5143500);
    const auto deckOf = [&](const QByteArray& svgz) { return pictureDeck(whole, {{"p.svgz", svgz}}).build(); };
    const std::optional<PowerPointPreviewDocument> fits = renderDeck(deckOf(gzipped(redSquare(kCap - 1000))));
    const std::optional<PowerPointPreviewDocument> past = renderDeck(deckOf(gzipped(redSquare(40 * kCap))));
    ASSERT_TRUE(fits);
    ASSERT_TRUE(past);
    EXPECT_EQ(fits->notDrawn, 0);
    EXPECT_EQ(QImage::fromData(fits->slides.first(), "PNG").pixelColor(480, 270), QColor(Qt::red));
    EXPECT_EQ(past->notDrawn, 1);
    EXPECT_LT(past->workSteps, fits->workSteps);
}

// What a drawing would read from outside the picture, and a drawing that
// holds more elements than previews read or draws them deeper than they
// draw, get a stand-in; a plain drawing is drawn as it shows.
TEST(PowerPointPreviewRenderer, StandsInForDrawingsThatReachOutsideOrHoldTooMuch) {
    const QString whole = pictureFrame("rId7", 9144000, 5143500);
    const auto notDrawn = [&](const QByteArray& svg) {
        const std::optional<PowerPointPreviewDocument> document = renderDeck(pictureDeck(whole, {{"p.svg", svg}}).build());
        EXPECT_TRUE(document);
        return document ? document->notDrawn : -1;
    };
    EXPECT_EQ(notDrawn(redSquare()), 0);
    EXPECT_EQ(notDrawn(QByteArray(kSvgOpen) + "<image xlink:href=\"/etc/passwd\" width=\"10\" height=\"10\"/></svg>"), 1);
    EXPECT_EQ(notDrawn(QByteArray(kSvgOpen) + times(QStringLiteral("<g/>"), 500'001).toUtf8() + "</svg>"), 1);
    // Drawn one inside another past 2,000 deep (the drawing recurses through
    // them): nested groups, and a chain of <use>s of a few elements each.
    EXPECT_EQ(notDrawn(QByteArray(kSvgOpen) + times(QStringLiteral("<g>"), 1990).toUtf8() +
                       times(QStringLiteral("</g>"), 1990).toUtf8() + "</svg>"),
              0);
    EXPECT_EQ(notDrawn(QByteArray(kSvgOpen) + times(QStringLiteral("<g>"), 2001).toUtf8() +
                       times(QStringLiteral("</g>"), 2001).toUtf8() + "</svg>"),
              1);
    EXPECT_EQ(notDrawn(repeatedCircles(1, 1100, 1)), 1);
}
