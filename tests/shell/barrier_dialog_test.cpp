// The modal dialog of the screens and the message bars they show.
#include "shell/barrier_dialog.h"
#include "shell/root_view.h"
#include "shell/route_observer.h"
#include "shell/snack_bar.h"
#include "shell/theme.h"
#include "support/async.h"
#include "support/manual_clock.h"
#include "support/screens.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace tressel {
namespace {

// Opens BarrierDialog and MessageArea on a real 640 by 480 window and checks what they answer and
// show. Each test gets its own window from SetUp. The dialog tests build a two-button dialog with
// makeDialog, start it with exec or open, close it by some route and, where exec was used, await
// the answer. The message bar tests put a MessageArea on the same window and move a ManualClock by
// hand, so durations pass without real waiting. The route observer and MessageArea::instance() are
// reached globally, so some tests also check that they are back to null.
class Barrier : public ::testing::Test {
protected:
    void SetUp() override {
        AppTheme::apply(*qApp);
        window = std::make_unique<QWidget>();
        window->resize(640, 480);
        window->setProperty("surface", QStringLiteral("scaffold"));
        window->setAttribute(Qt::WA_StyledBackground);
        window->show();
    }

    // The window is passed as parent and the tests never delete the returned pointer. Cancel
    // answers 0 and Delete answers 1, so a test can tell from the number which button was pressed.
    BarrierDialog* makeDialog() {
        auto* dialog = new BarrierDialog(window.get(), "sample_dialog", "Delete Section?");
        dialog->content()->addWidget(new QLabel("Are you sure?"));
        dialog->setContentWidth(320);
        dialog->addAction("Cancel", "sample_cancel", DialogAction::text, 0);
        dialog->addAction("Delete", "sample_delete", DialogAction::destructive, 1);
        return dialog;
    }

    // Held by unique_ptr so that a test can destroy the window halfway through, while a dialog is
    // still open on it.
    std::unique_ptr<QWidget> window;
};

TEST_F(Barrier, EveryWayOfClosingGivesItsAnswerOnce) {
    const struct {
        const char* name;
        // Closes the dialog the way a user would. The outside click goes to the dialog widget
        // itself at (5, 5), a corner that the card does not cover.
        std::function<void(BarrierDialog*)> close;
        int answer;
    } cases[] = {
        {"confirm", [](BarrierDialog* d) { QTest::mouseClick(d->findChild<QPushButton*>("sample_delete"), Qt::LeftButton); }, 1},
        {"cancel", [](BarrierDialog* d) { QTest::mouseClick(d->findChild<QPushButton*>("sample_cancel"), Qt::LeftButton); }, 0},
        {"outside", [](BarrierDialog* d) { QTest::mouseClick(d, Qt::LeftButton, {}, QPoint(5, 5)); }, BarrierDialog::dismissed},
        {"escape", [](BarrierDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, BarrierDialog::dismissed},
        // Enter never confirms a destructive step: it presses "Cancel".
        {"enter", [](BarrierDialog* d) { QTest::keyClick(d, Qt::Key_Return); }, 0},
    };
    for (const auto& c : cases) {
        BarrierDialog* dialog = makeDialog();
        int answers = 0;
        // Counts emissions separately from the awaited value: a second finished signal would leave
        // the answer unchanged but raise this count to 2.
        QObject::connect(dialog, &BarrierDialog::finished, [&answers](int) { ++answers; });
        // exec() returns something to await and does not block, so the test can go on clicking
        // while the answer is pending.
        auto answer = dialog->exec();
        ASSERT_EQ(BarrierDialog::topmost(window.get()), dialog) << c.name;
        // A click on the card itself answers nothing.
        QTest::mouseClick(dialog, Qt::LeftButton, {}, dialog->card()->geometry().center());
        EXPECT_FALSE(dialog->isFinished()) << c.name;
        c.close(dialog);
        // 7 belongs to neither button, so a late result that replaced the first one would show up
        // in the awaited value.
        dialog->finish(7);  // later answers do not count
        EXPECT_EQ(test::await(std::move(answer)), c.answer) << c.name;
        EXPECT_EQ(answers, 1) << c.name;
        EXPECT_EQ(BarrierDialog::topmost(window.get()), nullptr) << c.name;
        // Lets queued events run before the next case builds its dialog on the same window.
        QApplication::processEvents();
    }
}

TEST_F(Barrier, AnOpenDialogCoversThePageBelowUntilItCloses) {
    QWidget* page = new QWidget(window.get());
    int covered = 0;
    int uncovered = 0;
    // The first callback runs when a layer comes over the page, the second when it goes. Both
    // write to locals of this test, hence the unsubscribe at the end.
    const int id = docxViewerRouteObserver().subscribe(page, {[&] { ++covered; }, [&] { ++uncovered; }});
    BarrierDialog* first = makeDialog();
    auto firstAnswer = first->exec();
    EXPECT_EQ(docxViewerRouteObserver().top(), first);
    EXPECT_EQ(covered, 1);
    // Closed from outside (like any other layer) with a result.
    completeOwningRoute(first->card(), QVariant(1));
    // The QVariant handed to the route comes out of exec() as the plain int 1, just as if a button
    // had answered.
    EXPECT_EQ(test::await(std::move(firstAnswer)), 1);
    EXPECT_EQ(uncovered, 1);

    BarrierDialog* second = makeDialog();
    auto secondAnswer = second->exec();
    EXPECT_EQ(covered, 2);
    // An empty QVariant carries no number, so the waiter gets the dismissed answer instead.
    docxViewerRouteObserver().close(second, QVariant());
    EXPECT_EQ(test::await(std::move(secondAnswer)), BarrierDialog::dismissed);
    EXPECT_EQ(uncovered, 2);
    EXPECT_EQ(docxViewerRouteObserver().top(), nullptr);
    docxViewerRouteObserver().unsubscribe(id);
}

TEST_F(Barrier, AWindowThatGoesAwayAnswersItsWaiter) {
    BarrierDialog* dialog = makeDialog();
    auto answer = dialog->exec();
    test::saveScreen(window.get(), "barrier_dialog");
    // Destroys the window with the dialog open. The dialog pointer must not be used after this;
    // only the separately held answer is.
    window.reset();
    EXPECT_EQ(test::await(std::move(answer)), BarrierDialog::dismissed);
    EXPECT_EQ(docxViewerRouteObserver().top(), nullptr);
}

TEST_F(Barrier, TheCardStaysInsideASmallWindow) {
    BarrierDialog* dialog = makeDialog();
    auto* scroll = new QScrollArea;
    // Eighty lines of text are far taller than the 300 pixels the window is about to get, so a
    // card that grew with its content would stick out.
    scroll->setWidget(new QLabel(QString("line\n").repeated(80)));
    dialog->content()->addWidget(scroll);
    dialog->open();
    window->resize(400, 300);
    // The dialog was opened at the old size; the checks below need the resize to have been worked
    // through first.
    QApplication::processEvents();
    EXPECT_EQ(dialog->geometry(), window->rect());
    EXPECT_TRUE(dialog->rect().contains(dialog->card()->geometry()));
    dialog->finish(BarrierDialog::dismissed);
}

TEST_F(Barrier, BarsShowOnlyForAScreenOnScreenAndAsPlainText) {
    auto clock = std::make_shared<test::ManualClock>();
    // On the heap so that it can be deleted before the test ends, to see how showSnackBar behaves
    // without an area.
    auto* area = new MessageArea(clock, window.get());
    // On the stack although it has a parent: it is destroyed before the fixture's window and
    // leaves the parent's child list by itself, so it is not deleted twice.
    QWidget screen(window.get());
    screen.show();
    EXPECT_TRUE(showSnackBar(&screen, "<b>Payroll</b> deleted", barColor::refusal, std::chrono::seconds(2)));
    EXPECT_EQ(area->currentText(), "<b>Payroll</b> deleted");
    EXPECT_EQ(area->findChild<QLabel*>("snack_bar_text")->textFormat(), Qt::PlainText);
    // The bar lasts 2 s: at 1999 ms it still stands, and the one millisecond after that reaches
    // 2000 and clears it.
    clock->advance(std::chrono::milliseconds(1999));
    EXPECT_EQ(area->currentText(), "<b>Payroll</b> deleted");
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(area->currentText(), "");

    screen.hide();
    EXPECT_FALSE(showSnackBar(&screen, "Section 1 created", barColor::accent, std::chrono::seconds(1)));
    EXPECT_EQ(area->currentText(), "");
    delete area;
    EXPECT_EQ(MessageArea::instance(), nullptr);
    // With the screen visible again, the missing area is the only reason left for the false below.
    screen.show();
    EXPECT_FALSE(showSnackBar(&screen, "Section 1 created", barColor::accent, std::chrono::seconds(1)));
}

TEST_F(Barrier, ABarActionRunsOnceTheBarHasClosed) {
    auto clock = std::make_shared<test::ManualClock>();
    MessageArea area(clock, window.get());
    QStringList seen;
    // The action records the text showing at the moment it runs, which makes the order of closing
    // and calling visible.
    area.show({"Could not open", barColor::error, std::chrono::seconds(4), "Try again",
               [&] { seen << area.currentText(); }, "retry_button"});
    // Waits behind the first bar. It has a button label but no callback and no object name, so its
    // button is found under "snack_bar_action".
    area.show({"Next", barColor::warning, std::chrono::seconds(4), "OK"});
    auto* retry = area.findChild<QPushButton*>("retry_button");
    ASSERT_NE(retry, nullptr);
    retry->click();
    // The bar had closed and the next one stood when the action ran.
    EXPECT_EQ(seen, QStringList{"Next"});
    EXPECT_EQ(area.findChild<QPushButton*>("retry_button"), nullptr);
    area.findChild<QPushButton*>("snack_bar_action")->click();
    // Pressing OK only closes the bar; the first bar's action is not run a second time.
    EXPECT_EQ(seen.size(), 1);
    EXPECT_EQ(area.currentText(), "");
}

}  // namespace
}  // namespace tressel
