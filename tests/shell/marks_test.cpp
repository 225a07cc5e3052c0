// The brand marks' geometry and the theme's colours, and pictures of them.
#include "shell/marks.h"
#include "shell/theme.h"
#include "support/screens.h"

#include <QApplication>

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

TEST(Theme, ScaffoldAndCardsDifferByOneStepInGreen) {
    EXPECT_EQ(qGreen(palette::scaffold) - qGreen(palette::paper), 1);
    EXPECT_EQ(qRed(palette::scaffold), qRed(palette::paper));
    EXPECT_EQ(qBlue(palette::scaffold), qBlue(palette::paper));
    const QString css = AppTheme::styleSheet();
    EXPECT_TRUE(css.contains(QStringLiteral("2px solid #ac3700")));
    EXPECT_FALSE(css.contains(QLatin1Char('%')));
}

TEST(Marks, Pictures) {
    AppTheme::apply(*qApp);
    QWidget page;
    page.setProperty("surface", QStringLiteral("scaffold"));
    page.setAttribute(Qt::WA_StyledBackground);
    page.resize(480, 320);
    auto* backdrop = new ZiraduBackdrop({0.0, 0.3, 0.55}, {0.7, 0.25, 0.0}, &page);
    Q_UNUSED(backdrop);
    auto* shield = new SkeletalShield(120, QColor::fromRgba(palette::ink), &page);
    shield->move(40, 100);
    auto* logo = new Logo(120, &page);
    logo->move(220, 100);
    test::saveScreen(&page, QStringLiteral("marks"));
}

}  // namespace
}  // namespace tressel
