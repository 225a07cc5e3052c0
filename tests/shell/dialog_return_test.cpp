// After a dialog window closes, the window below it draws its focus again:
// the file dialog of the desktop picked with Enter, cancelled with Escape,
// closed by the window manager, and a dialog of the application. The
// platform is played as an X server without a window manager that drops the
// request to activate the window (a request older than the dialog's going):
// the keys still reach the window, and Qt must still take it for active, or
// no ring, border or field frame shows where they land.
#include "foundation/file_picker.h"
#include "shell/dialog_return.h"
#include "shell/real_file_picker.h"
#include "shell/route_observer.h"
#include "shell/theme.h"
#include "support/async.h"
#include "support/manual_clock.h"
#include "support/screens.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace tressel {
namespace {

using namespace std::chrono_literals;

// Whether a 2-px band along the widget's edge shows the focus colour.
bool edgeShowsFocus(QWidget* w) {
    const QImage picture = w->window()->grab(QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size())).toImage();
    int marked = 0;
    int total = 0;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            if (x >= 2 && y >= 2 && x < picture.width() - 2 && y < picture.height() - 2) {
                continue;
            }
            ++total;
            const QColor c = picture.pixelColor(x, y);
            const QColor f = QColor::fromRgba(palette::focus);
            marked += std::abs(c.red() - f.red()) + std::abs(c.green() - f.green()) + std::abs(c.blue() - f.blue()) < 60;
        }
    }
    return total > 0 && marked * 4 >= total;
}

class DialogReturn : public ::testing::Test {
protected:
    void SetUp() override {
        AppTheme::apply(*qApp);
        docxViewerRouteObserver();  // follows dialog windows, as from the application's start
        setDialogWindowReturn({clock, [this](QWidget*) { ++activationRequests; }, 150ms});
        window = new QWidget;
        window->setObjectName(QStringLiteral("page_window"));
        window->resize(640, 420);
        window->setProperty("surface", QStringLiteral("scaffold"));
        window->setAttribute(Qt::WA_StyledBackground);
        auto* column = new QVBoxLayout(window);
        field = new QLineEdit;
        field->setObjectName(QStringLiteral("page_field"));
        column->addWidget(field);
        button = new QPushButton(QStringLiteral("Choose a file"));
        setButtonKind(button, ButtonKind::secondary);
        column->addWidget(button);
        column->addStretch();
        window->show();
        QApplication::setActiveWindow(window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        file = folder.filePath(QStringLiteral("notes.txt"));
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("notes");
    }
    void TearDown() override {
        delete window;
        setDialogWindowReturn({});
    }

    QFileDialog* openDialog() {
        QFileDialog* dialog = nullptr;
        test::spinUntil([&] {
            dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            return dialog && dialog->isVisible();
        });
        return dialog;
    }

    // What the platform does when the dialog has gone: no window is active,
    // the keys still reach the window below.
    void platformLeavesNoWindowActive() {
        QApplication::processEvents();
        QApplication::setActiveWindow(nullptr);
        QApplication::processEvents();
    }

    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    int activationRequests = 0;
    QWidget* window = nullptr;
    QLineEdit* field = nullptr;
    QPushButton* button = nullptr;
    QTemporaryDir folder;
    QString file;
};

TEST_F(DialogReturn, TheWindowBelowDrawsItsFocusWhicheverWayTheFileDialogClosed) {
    const struct {
        const char* name;
        std::function<void(QFileDialog*, const QString&)> close;
        bool picks;
    } cases[] = {
        {"Enter on the typed name",
         [](QFileDialog* d, const QString& path) {
             auto* name = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
             name->setText(path);
             QTest::keyClick(name, Qt::Key_Return);
         },
         true},
        {"Escape", [](QFileDialog* d, const QString&) { QTest::keyClick(d, Qt::Key_Escape); }, false},
        {"the window manager's close", [](QFileDialog* d, const QString&) { d->close(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        field->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(field->hasFocus());
        RealFilePicker picker;
        auto picking = picker.pickSingle();
        QFileDialog* dialog = openDialog();
        ASSERT_NE(dialog, nullptr);
        // The dialog belongs to the window, so it is modal to it and the
        // keyboard has somewhere to go back to.
        EXPECT_EQ(dialog->parentWidget(), window);
        c.close(dialog, file);
        const std::optional<Picked> picked = test::await(std::move(picking));
        EXPECT_EQ(picked.has_value(), c.picks);
        platformLeavesNoWindowActive();
        EXPECT_FALSE(field->hasFocus());

        clock->advance(0ms);
        EXPECT_EQ(activationRequests, 1);  // asked at once
        activationRequests = 0;
        clock->advance(150ms);
        EXPECT_EQ(QApplication::activeWindow(), window);
        EXPECT_EQ(window->focusWidget(), field);
        EXPECT_TRUE(field->hasFocus());
        EXPECT_TRUE(edgeShowsFocus(field));
        clock->advance(600ms);
    }
    test::saveScreen(window, QStringLiteral("dialog_return_field_focus"));
}

// A window that took the keyboard on its own (a window manager handed it
// back) is left alone, and so is another dialog that came meanwhile.
TEST_F(DialogReturn, NothingIsForcedWhenAWindowHoldsTheKeyboard) {
    button->setFocus(Qt::TabFocusReason);
    auto* dialog = new QDialog(window);
    dialog->show();
    QApplication::setActiveWindow(dialog);
    dialog->hide();
    QApplication::setActiveWindow(window);  // handed back by the platform
    clock->advance(0ms);
    EXPECT_EQ(activationRequests, 0);
    clock->advance(1s);
    EXPECT_EQ(QApplication::activeWindow(), window);
    EXPECT_TRUE(button->hasFocus());
    EXPECT_TRUE(edgeShowsFocus(button));

    auto* next = new QDialog(window);
    next->setModal(true);
    dialog->show();
    dialog->hide();
    next->show();  // the next dialog came before the check
    platformLeavesNoWindowActive();
    QApplication::setActiveWindow(next);
    clock->advance(1s);
    EXPECT_EQ(QApplication::activeWindow(), next);
    next->hide();
    delete next;
    delete dialog;
}

}  // namespace
}  // namespace tressel
