#include "powerpoint/powerpoint_preview_renderer.h"
#include "support/async.h"
#include "support/libreoffice.h"
#include "support/pptx_builder.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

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

// Past the drawing a deck may ask for, no preview at all, before any slide
// is drawn: too many different slides, or too many pixels of tall ones (the
// caps themselves are far above real decks, so drawing up to them is not a
// unit test's work).
TEST(PowerPointPreviewRenderer, RefusesADeckPastItsDrawingCaps) {
    const struct {
        const char* what;
        int slides;
        QByteArray size;
    } cases[] = {
        {"two hundred and one slides", 201, {}},
        {"9 slides 16,320 pixels high", 9, "<p:sldSz cx=\"537882\" cy=\"9144000\"/>"},
    };
    for (const auto& c : cases) {
        QString ids;
        for (int n = 1; n <= c.slides; ++n) {
            ids += listing(n, 1);
        }
        EXPECT_FALSE(renderDeck(relisted(PptxBuilder::withSlides(titles(c.slides)), ids, c.size))) << c.what;
    }
}

namespace {

// `count` copies of `xml`.
QString times(const QString& xml, int count) {
    QString all;
    all.reserve(xml.size() * count);
    for (int i = 0; i < count; ++i) {
        all += xml;
    }
    return all;
}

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

// The size of the parts a deck's previews read as XML.
qint64 xmlBytes(const PptxBuilder& b, const QStringList& parts) {
    qint64 bytes = 0;
    for (const QString& part : parts) {
        bytes += b.bytesOf(part).size();
    }
    return bytes;
}

}  // namespace

// The work inside slides is counted as it is done, and a deck that asks for
// more than one limit allows gives no preview: each row draws a deck whose
// work is known, once with the limit at that work and once one below it.
TEST(PowerPointPreviewRenderer, CountsTheWorkInsideSlidesAgainstItsLimits) {
    const QString frameless = QStringLiteral("<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"s\"/><p:cNvSpPr/><p:nvPr/>"
                                             "</p:nvSpPr><p:spPr/></p:sp>");
    const QString whole = shape("rect", solid("<a:srgbClr val=\"FF0000\"/>"), 0, 0, 9144000, 5143500);
    const QString text = shape("rect", {}, 0, 0, 9144000, 914400,
                               "<p:txBody><a:bodyPr/><a:p><a:r><a:t>" + QString(1000, QLatin1Char('w')) +
                                   "</a:t></a:r></a:p></p:txBody>");
    const QString picture = QStringLiteral("<p:pic><p:nvPicPr><p:cNvPr id=\"4\" name=\"p\"/><p:cNvPicPr/><p:nvPr/>"
                                           "</p:nvPicPr><p:blipFill><a:blip r:embed=\"rId7\"/></p:blipFill>"
                                           "<p:spPr>%1</p:spPr></p:pic>")
                                .arg(frame(0, 0, 914400, 914400));
    QString nested;  // SmartArt groups 400 deep, a shape at the bottom
    for (int i = 0; i < 400; ++i) {
        nested += "<dsp:grpSp><dsp:grpSpPr/>";
    }
    nested += shape("rect", solid("<a:srgbClr val=\"00FF00\"/>"), 0, 0, 914400, 914400, {}, "dsp");
    for (int i = 0; i < 400; ++i) {
        nested += "</dsp:grpSp>";
    }
    PptxBuilder pictures = deckWith(times(picture, 3));
    pictures.set("ppt/media/blue.png", png(QColor(0, 0, 255), 100, 100));
    pictures.relationship("ppt/slides/_rels/slide1.xml.rels", pptxRelationship("rId7", "image", "../media/blue.png"));
    // One drawing shown by fifty frames is read once.
    const PptxBuilder smartArt = withSmartArt(deckWith(times(kSmartArtFrame, 50)),
                                              shape("rect", solid("<a:srgbClr val=\"FF0000\"/>"), 0, 0, 9144000,
                                                    5143500, {}, "dsp"));
    const qint64 smartArtXml =
        xmlBytes(smartArt, {"ppt/presentation.xml", "ppt/_rels/presentation.xml.rels", "ppt/slides/slide1.xml",
                            "ppt/slides/_rels/slide1.xml.rels", "ppt/slideLayouts/slideLayout1.xml",
                            "ppt/slideLayouts/_rels/slideLayout1.xml.rels", "ppt/slideMasters/slideMaster1.xml",
                            "ppt/slideMasters/_rels/slideMaster1.xml.rels", "ppt/theme/theme1.xml",
                            "ppt/diagrams/data1.xml", "ppt/diagrams/drawing1.xml"});
    const struct {
        const char* what;
        QByteArray deck;
        qint64 PowerPointPreviewLimits::*limit;
        qint64 work;
    } cases[] = {
        {"5,000 shapes without a frame", deckWith(times(frameless, 5000)).build(), &PowerPointPreviewLimits::items, 5000},
        {"a run of 1,000 characters: a shape, a paragraph and a run", deckWith(text).build(),
         &PowerPointPreviewLimits::items, 3},
        {"the same run's characters", deckWith(text).build(), &PowerPointPreviewLimits::characters, 1000},
        {"three fills of the whole slide", deckWith(times(whole, 3)).build(), &PowerPointPreviewLimits::paintedPixels,
         3 * 960 * 540},
        {"three pictures of 100 x 100 decoded", pictures.build(), &PowerPointPreviewLimits::decodedPixels, 30000},
        {"SmartArt 400 groups deep: the frame, the groups and the shape",
         withSmartArt(deckWith(kSmartArtFrame), nested).build(), &PowerPointPreviewLimits::items, 402},
        {"fifty SmartArt frames of one drawing", smartArt.build(), &PowerPointPreviewLimits::xmlBytes, smartArtXml},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PowerPointPreviewLimits limits;
        limits.*c.limit = c.work;
        EXPECT_TRUE(PowerPointPreviewRenderer::renderBytes(c.deck, limits));
        limits.*c.limit = c.work - 1;
        EXPECT_FALSE(PowerPointPreviewRenderer::renderBytes(c.deck, limits));
    }
}
