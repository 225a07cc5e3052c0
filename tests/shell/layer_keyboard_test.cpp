// Where the keyboard goes as cards and dialogs come and go over a page, with
// the window active and with no window active in Qt's eyes (no window
// manager: the keys still arrive and go to the control the window keeps the
// focus on). Keys are sent to the window as the platform delivers them; the
// test puts the focus somewhere only to set the scene.
#include "shell/alert_overlay.h"
#include "shell/barrier_dialog.h"
#include "shell/dialog_return.h"
#include "shell/overlay_surface.h"
#include "shell/route_observer.h"
#include "shell/theme.h"
#include "support/manual_clock.h"
#include "support/screens.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tressel {
namespace layer_keyboard_tests {
namespace {

using namespace tressel::test;

enum class Activity { active, inactive };

const char* name(Activity a) { return a == Activity::active ? "active" : "inactive"; }

class LayerKeys : public ::testing::Test {
protected:
    void SetUp() override {
        // An inactive window stays so: the time after which Qt would be told
        // it is the active one passes on a clock of the test's own, not
        // whenever a step takes long on a loaded machine.
        setDialogWindowReturn({activationClock, [](QWidget*) {}, std::chrono::milliseconds(150)});
        AppTheme::apply(*qApp);
        window = new QWidget;
        window->resize(720, 560);
        window->setProperty("surface", QStringLiteral("scaffold"));
        window->setAttribute(Qt::WA_StyledBackground);
        auto* column = new QVBoxLayout(window);
        field = new QLineEdit;
        field->setObjectName(QStringLiteral("page_field"));
        column->addWidget(field);
        pad = new QPushButton(QStringLiteral("Choose a file"));
        pad->setObjectName(QStringLiteral("page_pad"));
        setButtonKind(pad, ButtonKind::primary);
        QObject::connect(pad, &QPushButton::clicked, [this] { ++padPresses; });
        column->addWidget(pad);
        auto* footer = new QPushButton(QStringLiteral("Support"));
        footer->setObjectName(QStringLiteral("page_footer_link"));
        setButtonKind(footer, ButtonKind::link);
        column->addWidget(footer);
        column->addStretch();
        window->show();
        QApplication::setActiveWindow(window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    }
    void TearDown() override {
        delete window;
        setDialogWindowReturn({});
    }

    // The window as Qt sees it when no window manager hands it the focus.
    void setActivity(Activity a) {
        if (a == Activity::inactive) {
            QApplication::setActiveWindow(nullptr);
            QApplication::processEvents();
        }
    }

    // A key as the platform delivers it: to the window, which hands it to
    // the control it keeps the focus on.
    void key(Qt::Key k) {
        QTest::keyClick(window->windowHandle(), k);
        QApplication::processEvents();
    }
    void type(const QString& text) {
        for (const QChar c : text) {
            QTest::keyClick(window->windowHandle(), c.toLatin1());
        }
        QApplication::processEvents();
    }
    QString keeper() const {
        QWidget* w = window->focusWidget();
        return w ? w->objectName() : QStringLiteral("(none)");
    }

    // A result card on a surface of its own; its dismissal closes it.
    OverlaySurface* card(const QString& title) {
        auto holder = std::make_shared<QPointer<OverlaySurface>>();
        AlertOverlay* overlay = AlertOverlay::info(title, QStringLiteral("Something happened."), [holder] {
            if (*holder) {
                (*holder)->close();
            }
        });
        overlay->setObjectName(title);
        *holder = OverlaySurface::open(window, overlay);
        QApplication::processEvents();
        return *holder;
    }

    std::shared_ptr<ManualClock> activationClock = std::make_shared<ManualClock>();
    QWidget* window = nullptr;
    QLineEdit* field = nullptr;
    QPushButton* pad = nullptr;
    int padPresses = 0;
};

// A card closed by Escape gives the keys back to the control that had them
// before it came; Space then presses it.
TEST_F(LayerKeys, ClosingCardGivesTheKeysBackWhereTheyWere) {
    for (Activity a : {Activity::active, Activity::inactive}) {
        SCOPED_TRACE(name(a));
        padPresses = 0;
        pad->setFocus(Qt::TabFocusReason);
        setActivity(a);
        QPointer<OverlaySurface> surface = card(QStringLiteral("first_card"));
        EXPECT_TRUE(surface->isAncestorOf(window->focusWidget()));
        key(Qt::Key_Escape);
        EXPECT_TRUE(!surface || surface->isClosed());
        EXPECT_EQ(keeper(), QStringLiteral("page_pad"));
        key(Qt::Key_Space);
        EXPECT_EQ(padPresses, 1);
        if (a == Activity::active) {
            saveScreen(window, QStringLiteral("layer_keys_back_on_pad"));
        }
        QApplication::setActiveWindow(window);
    }
}

// Two cards stacked: closing the top one hands the keys to the one below,
// whatever order its hiding and its leaving the layers take; closing that
// one hands them back to the page.
TEST_F(LayerKeys, StackedCardsHandTheKeysDown) {
    for (Activity a : {Activity::active, Activity::inactive}) {
        SCOPED_TRACE(name(a));
        field->setFocus(Qt::TabFocusReason);
        setActivity(a);
        QPointer<OverlaySurface> lower = card(QStringLiteral("lower_card"));
        QPointer<OverlaySurface> upper = card(QStringLiteral("upper_card"));
        key(Qt::Key_Escape);
        ASSERT_TRUE(!upper || upper->isClosed());
        ASSERT_TRUE(lower && !lower->isClosed());
        EXPECT_TRUE(lower->isAncestorOf(window->focusWidget())) << keeper().toStdString();
        key(Qt::Key_Return);
        EXPECT_TRUE(!lower || lower->isClosed());
        EXPECT_EQ(keeper(), QStringLiteral("page_field"));
        type(QStringLiteral("ok"));
        EXPECT_EQ(field->text(), QStringLiteral("ok"));
        field->clear();
        QApplication::setActiveWindow(window);
    }
}

// A dialog closed from below a prompt that opened over it (a lease that ran
// out under the About card) leaves the keys with the prompt.
TEST_F(LayerKeys, LayerClosedBelowTheTopLeavesTheKeysOnTop) {
    for (Activity a : {Activity::active, Activity::inactive}) {
        SCOPED_TRACE(name(a));
        pad->setFocus(Qt::TabFocusReason);
        setActivity(a);
        auto* about = new BarrierDialog(window, QStringLiteral("about_dialog"), QStringLiteral("About"));
        about->addAction(QStringLiteral("OK"), QStringLiteral("about_ok"), DialogAction::confirm, 1);
        about->open();
        auto* prompt = new QWidget;
        auto* digits = new QLineEdit(prompt);
        digits->setObjectName(QStringLiteral("prompt_digits"));
        prompt->setFocusProxy(digits);
        QPointer<OverlaySurface> surface = OverlaySurface::open(window, prompt);
        QApplication::processEvents();
        about->finish(1);
        QApplication::processEvents();
        type(QStringLiteral("1234"));
        EXPECT_EQ(digits->text(), QStringLiteral("1234"));
        surface->close();
        QApplication::processEvents();
        EXPECT_EQ(keeper(), QStringLiteral("page_pad"));
        QApplication::setActiveWindow(window);
    }
}

// A control of the page that took the focus while a card lies over it (the
// page made anew under the card in a window Qt did not see as active) does
// not take the keys: they go to the card.
TEST_F(LayerKeys, KeysMeantForThePageGoToTheTopLayer) {
    setActivity(Activity::inactive);
    QPointer<OverlaySurface> surface = card(QStringLiteral("refusal_card"));
    field->setFocus(Qt::OtherFocusReason);
    type(QStringLiteral("x"));
    EXPECT_EQ(field->text(), QString());
    key(Qt::Key_Escape);
    EXPECT_TRUE(!surface || surface->isClosed());
}

// A focused push button presses on Enter as on Space, on a page and in a
// dialog drawn in the window; Enter elsewhere in the dialog still presses its
// default action.
TEST_F(LayerKeys, FocusedButtonPressesOnEnter) {
    for (Qt::Key k : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        padPresses = 0;
        pad->setFocus(Qt::TabFocusReason);
        key(k);
        EXPECT_EQ(padPresses, 1) << k;
    }
    const struct {
        const char* focus;  // the dialog's control that has the keys
        int answer;
    } cases[] = {{"dialog_cancel", 0}, {"dialog_ok", 1}, {"dialog_name", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.focus);
        auto* dialog = new BarrierDialog(window, QStringLiteral("question_dialog"), QStringLiteral("Question"));
        auto* nameField = new QLineEdit;
        nameField->setObjectName(QStringLiteral("dialog_name"));
        dialog->content()->addWidget(nameField);
        dialog->addAction(QStringLiteral("Cancel"), QStringLiteral("dialog_cancel"), DialogAction::text, 0);
        dialog->setDefaultAction(
            dialog->addAction(QStringLiteral("OK"), QStringLiteral("dialog_ok"), DialogAction::confirm, 1));
        int answer = -2;
        QObject::connect(dialog, &BarrierDialog::finished, [&answer](int a) { answer = a; });
        dialog->open();
        QApplication::processEvents();
        // The dialog's first field has the keys when it opens.
        EXPECT_EQ(keeper(), QStringLiteral("dialog_name"));
        dialog->findChild<QWidget*>(QLatin1String(c.focus))->setFocus(Qt::TabFocusReason);
        key(Qt::Key_Return);
        EXPECT_EQ(answer, c.answer);
    }
}

}  // namespace
}  // namespace layer_keyboard_tests
}  // namespace tressel
