// keepTabOrder: the controls of a part built anew take their places in the
// window's Tab order where the screen shows them, after the control before
// them, however deep that control lies and wherever the part sits.
#include "shell/keyboard_focus.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace tressel {
namespace {

// The window's Tab stops as Tab reaches them, from the window on.
QStringList tabStops(QWidget* window) {
    QStringList names;
    for (QWidget* w = window->nextInFocusChain(); w && w != window; w = w->nextInFocusChain()) {
        if ((w->focusPolicy() & Qt::TabFocus) && !w->objectName().isEmpty()) {
            names << w->objectName();
        }
    }
    return names;
}

QPushButton* button(const char* name, QWidget* parent = nullptr) {
    auto* b = new QPushButton(QString::fromLatin1(name), parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setFocusPolicy(Qt::StrongFocus);
    return b;
}

// A window: a header (two buttons, the second deep inside a row that ends
// in a label), a slot for the part, and a footer with one button. The part
// is made after the footer, as a rebuilt part is: a, b, then the footer's z,
// then the part's controls, until keepTabOrder puts them in place.
struct Screen {
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    QVBoxLayout* column = new QVBoxLayout(window.get());
    QWidget* part = nullptr;

    explicit Screen(bool withHeader) {
        if (withHeader) {
            auto* header = new QWidget;
            auto* row = new QHBoxLayout(header);
            row->addWidget(button("a"));
            auto* deep = new QWidget;
            auto* inner = new QVBoxLayout(deep);
            inner->addWidget(button("b"));
            inner->addWidget(new QLabel(QStringLiteral("not a stop")));
            row->addWidget(deep);
            row->addWidget(new QLabel(QStringLiteral("nor this")));
            column->addWidget(header);
        }
        auto* footer = new QWidget;
        (new QHBoxLayout(footer))->addWidget(button("z"));
        column->addWidget(footer);
    }

    // The part: a row of c and d in a nested layout, then the field e, and
    // f placed by hand (after what the layouts hold); g's keys go to e.
    void buildPart() {
        part = new QWidget;
        auto* parts = new QVBoxLayout(part);
        auto* row = new QHBoxLayout;
        row->addWidget(button("c"));
        row->addWidget(button("d"));
        parts->addLayout(row);
        auto* field = new QLineEdit;
        field->setObjectName(QStringLiteral("e"));
        parts->addWidget(field);
        QPushButton* proxied = button("g");
        proxied->setFocusProxy(field);
        parts->addWidget(proxied);
        button("f", part)->setGeometry(0, 0, 10, 10);
        column->insertWidget(column->count() - 1, part);
    }
};

TEST(KeepTabOrder, APartBuiltAnewTakesItsPlaceOnTheScreen) {
    struct Case {
        const char* what;
        bool withHeader;
        QStringList order;
    };
    const Case cases[] = {
        // After b, the last stop of the header's rows, before the footer.
        {"after a deep control", true, {"a", "b", "c", "d", "e", "f", "z"}},
        // Nothing before it: the part's controls keep their own order.
        {"first on the screen", false, {"c", "d", "e", "f"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Screen screen(c.withHeader);
        screen.buildPart();
        keepTabOrder(screen.part);
        QStringList stops = tabStops(screen.window.get());
        stops.removeAll(QStringLiteral("g"));  // its keys go to e
        if (!c.withHeader) {
            stops.removeAll(QStringLiteral("z"));
        }
        EXPECT_EQ(stops, c.order);
    }
}

// Rebuilt again and again (a list whose rows are made as the arrows reach
// them): every time the same order, nothing before the part moved.
TEST(KeepTabOrder, APartRebuiltKeepsTheSameOrder) {
    Screen screen(true);
    for (int i = 0; i < 3; ++i) {
        if (screen.part) {
            delete screen.part;
        }
        screen.buildPart();
        keepTabOrder(screen.part);
        QStringList stops = tabStops(screen.window.get());
        stops.removeAll(QStringLiteral("g"));
        EXPECT_EQ(stops, QStringList({"a", "b", "c", "d", "e", "f", "z"})) << i;
    }
}

}  // namespace
}  // namespace tressel
