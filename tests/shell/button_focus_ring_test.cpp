// The keyboard focus ring of the window's buttons: a 2-px line in the focus
// colour along the button's edge, around its label. Taking the focus changes
// nothing inside the ring (no frame drawn over the text, the text neither
// moved nor cut), for every kind of button the screens use, also one that
// brings a style sheet of its own.
#include "shell/theme.h"
#include "support/screens.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tressel {
namespace button_focus_ring_tests {
namespace {

using namespace tressel::test;

int changedPixels(const QImage& a, const QImage& b, const QRect& area) {
    int changed = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor p = a.pixelColor(x, y);
            const QColor q = b.pixelColor(x, y);
            if (std::abs(p.red() - q.red()) > 24 || std::abs(p.green() - q.green()) > 24 ||
                std::abs(p.blue() - q.blue()) > 24) {
                ++changed;
            }
        }
    }
    return changed;
}

TEST(ButtonFocusRing, EveryKindOfButtonIsRingedAroundItsLabel) {
    AppTheme::apply(*qApp);
    QWidget window;
    window.setProperty("surface", QStringLiteral("paper"));
    window.setAttribute(Qt::WA_StyledBackground);
    auto* row = new QHBoxLayout(&window);
    row->setSpacing(16);
    row->setContentsMargins(24, 24, 24, 24);
    auto* start = new QLineEdit;
    row->addWidget(start);
    struct Case {
        const char* name;
        QAbstractButton* button;
    };
    std::vector<Case> cases;
    const std::pair<const char*, ButtonKind> kinds[] = {
        {"primary", ButtonKind::primary}, {"primaryCompact", ButtonKind::primaryCompact},
        {"secondary", ButtonKind::secondary}, {"link", ButtonKind::link},
        {"linkDanger", ButtonKind::linkDanger}, {"text", ButtonKind::text},
    };
    for (const auto& [name, kind] : kinds) {
        auto* button = new QPushButton(QStringLiteral("Baked folder"));
        setButtonKind(button, kind);
        cases.push_back({name, button});
    }
    // A button with a sheet of its own (the drop pad's folder button).
    auto* own = new QPushButton(QStringLiteral("Baked folder"));
    own->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-weight: 600; padding: 8px 12px; }")
                           .arg(cssColor(palette::accent)));
    own->setFocusPolicy(Qt::TabFocus);
    cases.push_back({"own sheet", own});
    auto* tool = new QToolButton;
    tool->setText(QStringLiteral("Add"));
    tool->setFocusPolicy(Qt::TabFocus);
    cases.push_back({"tool button", tool});
    for (const Case& c : cases) {
        row->addWidget(c.button);
    }
    window.resize(1300, 120);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    start->setFocus();

    const QColor ring = QColor::fromRgba(palette::focus);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage unfocused = c.button->grab().toImage();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), c.button);
        const QImage focused = c.button->grab().toImage();
        if (std::string(c.name) == "own sheet") {
            saveScreen(&window, QStringLiteral("button_focus_ring"));
            focused.save(screensFolder() + QStringLiteral("/button_focus_ring_close.png"));
        }
        ASSERT_EQ(focused.size(), unfocused.size());
        EXPECT_EQ(changedPixels(focused, unfocused, focused.rect().adjusted(3, 3, -3, -3)), 0);
        // The ring is there, in the focus colour, on each side.
        const int w = focused.width();
        const int h = focused.height();
        for (const QPoint edge : {QPoint(w / 2, 0), QPoint(w / 2, h - 1), QPoint(0, h / 2), QPoint(w - 1, h / 2)}) {
            EXPECT_EQ(focused.pixelColor(edge).rgb(), ring.rgb()) << edge.x() << "," << edge.y();
        }
    }
}

}  // namespace
}  // namespace button_focus_ring_tests
}  // namespace tressel
