// The brand marks' geometry and the theme's colours, and pictures of them.
#include "shell/marks.h"
#include "shell/theme.h"
#include "support/screens.h"

#include <QApplication>
#include <QtMath>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tressel {
namespace {

TEST(SkeletalShield, ScalesIntoItsBoxAtTheLeftEdgeCentredVertically) {
    const QTransform t = shieldTransform(QSizeF(38, 38));
    EXPECT_NEAR(t.m11(), 0.7865, 0.0001);
    const QRectF outline = t.map(shieldPaths().outline).boundingRect();
    EXPECT_NEAR(outline.left(), 1.64, 0.02);
    EXPECT_NEAR(outline.right(), 36.43, 0.02);
    EXPECT_NEAR(outline.top(), 1.96, 0.02);
    EXPECT_NEAR(outline.bottom(), 36.05, 0.02);

    // Wider than tall: still at the left edge, centred vertically.
    const QRectF wide = shieldTransform(QSizeF(100, 38)).map(shieldPaths().outline).boundingRect();
    EXPECT_NEAR(wide.left(), 1.64, 0.02);
    EXPECT_NEAR(wide.top(), 1.96, 0.02);

    // The band keeps between its crest and the notch's bottom.
    const QRectF band = shieldPaths().band.boundingRect();
    EXPECT_NEAR(band.top(), 196.785, 0.01);
    EXPECT_NEAR(band.bottom(), 209.73, 0.01);
    EXPECT_NEAR(band.left(), 283.926, 0.01);
    EXPECT_NEAR(band.right(), 328.078, 0.01);
}

TEST(ZiraduBackdrop, GridTilesFromOutsideTheLeftEdgeAndFadesOut) {
    const QList<QPointF> centres = ZiraduBackdrop::cellCentres(QSizeF(200, 100));
    ASSERT_FALSE(centres.isEmpty());
    EXPECT_NEAR(centres.first().x(), -48.497, 0.001);
    EXPECT_EQ(centres.first().y(), 0.0);
    const auto secondRow = std::find_if(centres.begin(), centres.end(), [](const QPointF& p) { return p.y() == 42.0; });
    ASSERT_NE(secondRow, centres.end());
    EXPECT_NEAR(secondRow->x(), -24.249, 0.001);

    const QImage image = ZiraduBackdrop::render(QSize(300, 1000), {0.0, 0.55, 0.85}, {0.5, 0.18, 0.0});
    int visibleAbove = 0;
    for (int y = 0; y < 1000; ++y) {
        for (int x = 0; x < 300; ++x) {
            const int alpha = qAlpha(image.pixel(x, y));
            if (y >= 850) {
                ASSERT_EQ(alpha, 0) << "grid shows at y " << y;
            } else if (alpha > 0) {
                ++visibleAbove;
            }
        }
    }
    EXPECT_GT(visibleAbove, 0);
}

// The grid's geometry as its public centres give it: the first two rows'
// heights and the width of a cell (the distance between neighbours in a row).
struct GridGeometry {
    double rowStep = 0;
    double cellWidth = 0;
};

GridGeometry gridGeometryOf(const QList<QPointF>& centres) {
    GridGeometry grid;
    for (qsizetype i = 1; i < centres.size(); ++i) {
        if (centres[i].y() != centres[0].y()) {
            grid.rowStep = centres[i].y() - centres[0].y();
            break;
        }
        if (grid.cellWidth == 0) {
            grid.cellWidth = centres[i].x() - centres[i - 1].x();
        }
    }
    return grid;
}

// The pixel that holds `point`, when the picture holds it.
std::optional<QPoint> pixelAt(const QImage& image, QPointF point) {
    const QPoint pixel(qFloor(point.x()), qFloor(point.y()));
    if (!image.rect().contains(pixel)) {
        return std::nullopt;
    }
    return pixel;
}

// The backdrop strokes a few rows and copies the rest of the grid down,
// leaving out what the fade clears. Whatever the size: each cell's inside is
// empty and the edge it shares with its right neighbour is drawn wherever
// the fade leaves alpha; under an even fade the picture repeats every two
// rows (rows two apart are the same cells); under a fade that falls, no pixel
// is stronger than the one two rows above it.
TEST(ZiraduBackdrop, EveryCellIsDrawnAtEverySize) {
    struct Case {
        QList<double> stops;
        QList<double> alphas;
        double clearFrom;  // the share of the height from which the fade leaves nothing
        QList<QSize> sizes;
    };
    const QList<Case> cases = {
        {{0.0, 1.0}, {0.5, 0.5}, 2.0, {{1100, 800}, {1923, 1081}, {251, 253}, {90, 225}, {1, 1}}},
        {{0.0, 0.3, 0.55}, {0.7, 0.25, 0.0}, 0.55, {{1100, 800}, {1440, 900}, {1923, 1081}, {300, 120}}},
        {{0.0, 0.55, 0.85}, {0.5, 0.18, 0.0}, 0.85, {{1100, 800}, {640, 2500}, {251, 253}}},
        {{0.0, 1.0}, {0.5, 0.2}, 2.0, {{1100, 800}, {777, 1601}, {90, 225}}},
    };
    for (const Case& c : cases) {
        for (const QSize size : c.sizes) {
            SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()) + " fading to " +
                         std::to_string(c.alphas.last()));
            const QImage image = ZiraduBackdrop::render(size, c.stops, c.alphas);
            ASSERT_EQ(image.size(), size);
            const QList<QPointF> centres = ZiraduBackdrop::cellCentres(QSizeF(size));
            // The grid is the same at every size; a picture one pixel high
            // holds a single row of it.
            const GridGeometry grid = gridGeometryOf(ZiraduBackdrop::cellCentres(QSizeF(400, 400)));
            ASSERT_GT(grid.rowStep, 0);
            ASSERT_GT(grid.cellWidth, 0);
            // Up to a little above where the fade ends (its last few
            // hundredths leave too little alpha to show a stroke).
            const double visibleTo = std::min(c.clearFrom - 0.03, 1.0) * size.height();
            for (const QPointF& centre : centres) {
                if (const std::optional<QPoint> inside = pixelAt(image, centre)) {
                    EXPECT_EQ(qAlpha(image.pixel(*inside)), 0) << "inside the cell at " << centre.x() << "," << centre.y();
                }
                const std::optional<QPoint> edge = pixelAt(image, centre + QPointF(grid.cellWidth / 2, 0));
                if (edge && edge->y() < visibleTo) {
                    EXPECT_GT(qAlpha(image.pixel(*edge)), 0) << "the edge right of " << centre.x() << "," << centre.y();
                }
            }
            const int period = int(std::lround(2 * grid.rowStep));
            const bool even = c.alphas.first() == c.alphas.last();
            for (int y = 0; y + period < size.height(); ++y) {
                for (int x = 0; x < size.width(); ++x) {
                    const int above = qAlpha(image.pixel(x, y));
                    const int below = qAlpha(image.pixel(x, y + period));
                    if (even) {
                        ASSERT_EQ(below, above) << "at " << x << "," << y + period;
                    } else {
                        ASSERT_LE(below, above) << "at " << x << "," << y + period;
                    }
                }
            }
        }
    }
}

TEST(Theme, ScaffoldAndCardsDifferByOneStepInGreen) {
    EXPECT_EQ(qGreen(palette::scaffold) - qGreen(palette::paper), 1);
    EXPECT_EQ(qRed(palette::scaffold), qRed(palette::paper));
    EXPECT_EQ(qBlue(palette::scaffold), qBlue(palette::paper));
    const QString css = AppTheme::styleSheet();
    EXPECT_TRUE(css.contains(QStringLiteral("2px solid #ac3700")));
    EXPECT_FALSE(css.contains(QLatin1Char('%')));
}

// What the picture of the marks must show: the skeletal shield as ink strokes
// on the page, the logo as an accent shield carrying white strokes, and the
// backdrop's grid at the top fading out before the bottom.
TEST(Marks, PictureShowsEachMarkWhereItStands) {
    AppTheme::apply(*qApp);
    QWidget page;
    page.setProperty("surface", QStringLiteral("scaffold"));
    page.setAttribute(Qt::WA_StyledBackground);
    page.resize(480, 320);
    new ZiraduBackdrop({0.0, 0.3, 0.55}, {0.7, 0.25, 0.0}, &page);
    const QRect shieldBox(40, 100, 120, 120);
    auto* shield = new SkeletalShield(shieldBox.width(), QColor::fromRgba(palette::ink), &page);
    shield->move(shieldBox.topLeft());
    const QRect logoBox(220, 100, 120, 120);
    auto* logo = new Logo(logoBox.width(), &page);
    logo->move(logoBox.topLeft());
    test::saveScreen(&page, QStringLiteral("marks"));
    const QImage picture = page.grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(picture.size(), QSize(480, 320));

    const auto near = [](QRgb a, QRgb b, int tolerance) {
        return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
               std::abs(qBlue(a) - qBlue(b)) <= tolerance;
    };
    const auto count = [&](const QRect& box, auto&& test) {
        int n = 0;
        for (int y = box.top(); y <= box.bottom(); ++y) {
            for (int x = box.left(); x <= box.right(); ++x) {
                n += test(picture.pixel(x, y)) ? 1 : 0;
            }
        }
        return n;
    };
    const auto isInk = [&](QRgb c) { return near(c, palette::ink, 40); };
    const auto isAccent = [&](QRgb c) { return near(c, palette::accent, 24); };
    const auto isWhite = [&](QRgb c) { return near(c, 0xFFFFFFFF, 8); };
    const auto isScaffold = [&](QRgb c) { return near(c, palette::scaffold, 0); };

    // The skeletal shield: thin ink strokes, the page showing between them.
    const int shieldInk = count(shieldBox, isInk);
    EXPECT_GT(shieldInk, 300);
    EXPECT_LT(shieldInk, shieldBox.width() * shieldBox.height() / 4);
    EXPECT_EQ(count(shieldBox, isAccent), 0);

    // The logo: mostly accent, with white strokes inside it, no ink.
    EXPECT_GT(count(logoBox, isAccent), logoBox.width() * logoBox.height() / 3);
    EXPECT_GT(count(logoBox, isWhite), 150);
    EXPECT_EQ(count(logoBox, isInk), 0);

    // The grid shows near the top, away from the marks, and is gone below
    // 55 % of the height, where only the page's own colour stands.
    const QRect top(0, 0, 480, 90);
    EXPECT_GT(count(top, [&](QRgb c) { return !isScaffold(c); }), 200);
    for (const QRect& bottom : {QRect(0, 230, 480, 90), QRect(350, 180, 130, 140), QRect(0, 180, 40, 140)}) {
        EXPECT_EQ(count(bottom, [&](QRgb c) { return !isScaffold(c); }), 0)
            << bottom.x() << "," << bottom.y() << " " << bottom.width() << "x" << bottom.height();
    }
}

}  // namespace
}  // namespace tressel
