// The area-marking screen: loading and its failure, pages, marking mode and
// its keys, undo and clear, the output choice and summary, and the duzi
// hand-off.
#include "shell/barrier_dialog.h"
#include "viewers/pdf_redaction_screen.h"

#include "pdf/pdf_test_documents.h"
#include "shell/page_layer.h"
#include "support/async.h"
#include "support/screens.h"
#include "viewers/viewer_fixture.h"
#include "viewers/viewers_test_support.h"

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace tressel {
namespace {

using test::spinUntil;

// Tests use x as a tag to tell areas apart; the other measures are the same for each area.
RedactionArea areaAt(int page, double x) {
    RedactionArea area;
    area.page = page;
    area.x = x;
    area.y = 10;
    area.width = 50;
    area.height = 20;
    return area;
}

// Reduces a list to its x tags, so one comparison checks both which areas are left and their
// order.
QList<double> xs(const QList<RedactionArea>& areas) {
    QList<double> out;
    for (const RedactionArea& area : areas) {
        out << area.x;
    }
    return out;
}

class PdfRedactionScreenTest : public test::ViewerWindow {
public:
    void SetUp() override {
        ViewerWindow::SetUp();
        window->resize(1000, 760);
        renderer = std::make_shared<test::ManualRenderer>();
        path = writeFile(QStringLiteral("Report.pdf"), test::makePdf(3));
    }

    // Replaces a file of the same name. The file closes when out leaves scope, so the bytes are
    // written before the caller uses the path.
    QString writeFile(const QString& name, const QByteArray& bytes) {
        const QString file = dir.filePath(name);
        QFile out(file);
        out.open(QIODevice::WriteOnly);
        out.write(bytes);
        return file;
    }

    PdfRedactionScreen::Inputs inputsFor(const QString& file) {
        PdfRedactionScreen::Inputs inputs;
        inputs.file = file;
        // Stands in for the receiver of the areas. It reads answer at the moment of the call, so a
        // test can go from refusal to success on the same screen.
        inputs.onDuzi = [this](PdfRedactionSubmission submission) -> QCoro::Task<bool> {
            submissions.append(submission);
            co_return answer;
        };
        inputs.onBack = [this] { ++backs; };
        inputs.permissions = {PermissionEntry::email(QStringLiteral("bob@example.com"))};
        return inputs;
    }

    // Returns once loading has ended. With a loaded PDF it also completes the held renders and
    // waits for the page picture; after a load failure there is no page to wait for, so that part
    // is skipped.
    PdfRedactionScreen* open(PdfRedactionScreen::Inputs inputs, bool waitForPage = true) {
        auto* screen = place(new PdfRedactionScreen(std::move(inputs), {renderer, &log.log}));
        EXPECT_TRUE(spinUntil([&] { return !screen->isLoading(); }));
        if (waitForPage && !screen->loadError()) {
            finishRenders();
            EXPECT_TRUE(spinUntil([&] { return screen->pageView()->shown() == PdfPageView::Shown::page; }));
        }
        return screen;
    }

    // Completes the renders still held. The isRunning check skips those finished earlier, so tests
    // can call this after each page turn. Reading size() on each pass also covers requests added
    // while the loop runs.
    void finishRenders() {
        for (qsizetype i = 0; i < renderer->requests.size(); ++i) {
            if (renderer->requests[i].gate->future().isRunning()) {
                renderer->finish(i);
            }
        }
        QApplication::processEvents();
    }

    template <typename W>
    static W* child(const QWidget* root, const char* key) {
        // A missing child is reported with EXPECT and not ASSERT, because GoogleTest's fatal
        // checks can't be used in a function that returns a value.
        W* found = root->findChild<W*>(QString::fromLatin1(key));
        EXPECT_NE(found, nullptr) << key;
        return found;
    }

    static QString text(const QWidget* root, const char* key) {
        auto* label = child<QLabel>(root, key);
        return label ? label->text() : QString();
    }

    // Builds the event by hand so that the auto-repeat flag can be set, and sends it straight to
    // the screen, whatever widget has the focus.
    static void key(QWidget* screen, Qt::Key k, Qt::KeyboardModifiers modifiers, bool repeat = false) {
        QKeyEvent event(QEvent::KeyPress, k, modifiers, QString(), repeat);
        QApplication::sendEvent(screen, &event);
    }

    QTemporaryDir dir;
    QString path;
    std::shared_ptr<test::ManualRenderer> renderer;
    test::RecordedLog log;
    QList<PdfRedactionSubmission> submissions;
    bool answer = false;
    int backs = 0;
};

// Marking is on when the screen opens, which is why the first Ctrl+S further down turns it off.
// The same sideways drag is then tried in both modes.
TEST_F(PdfRedactionScreenTest, PagesAndMarkingFromAnEmptyStart) {
    PdfRedactionScreen* screen = open(inputsFor(path));
    EXPECT_EQ(screen->pageCount(), 3);
    EXPECT_EQ(screen->pageSizes(), QList<QSizeF>(3, QSizeF(612, 792)));
    EXPECT_EQ(text(screen, "pdf_page_label"), QStringLiteral("PAGE 1 OF 3"));
    EXPECT_EQ(text(screen, "pdf_marked_count"), QStringLiteral("0 MARKED"));
    EXPECT_EQ(text(screen, "pdf_redaction_title"), QStringLiteral("Protect PDF areas"));
    EXPECT_EQ(text(screen, "pdf_mark_first"), QStringLiteral("Mark at least one area before baking."));
    EXPECT_EQ(screen->findChildren<QPushButton*>(QStringLiteral("pdf_duzi_button")).size(), 1);
    EXPECT_FALSE(child<QPushButton>(screen, "pdf_duzi_button")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(screen, "pdf_clear_button")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(screen, "pdf_previous_page_button")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(screen, "pdf_next_page_button")->isEnabled());
    test::saveScreen(window.get(), "pdf_redaction_screen_empty");

    // Three areas drawn with the pointer: two on page 2, one on page 3.
    QTest::mouseClick(child<QPushButton>(screen, "pdf_next_page_button"), Qt::LeftButton);
    finishRenders();
    ASSERT_TRUE(spinUntil([&] { return screen->pageView()->shown() == PdfPageView::Shown::page; }));
    EXPECT_EQ(screen->pageView()->pageIndex(), 1);
    RedactionOverlay* overlay = screen->pageView()->overlay();
    // The page's top left corner inside the overlay. Drags are given relative to it, so they land
    // on the page whatever margin the fitting leaves.
    const QPoint origin = pageGeometry::imageOffset(overlay->size(), overlay->displaySize()).toPoint();
    auto drag = [&](QPoint from, QPoint to) {
        QTest::mousePress(overlay, Qt::LeftButton, {}, origin + from);
        QTest::mouseMove(overlay, origin + to);
        QTest::mouseRelease(overlay, Qt::LeftButton, {}, origin + to);
    };
    drag({20, 20}, {120, 60});
    drag({20, 100}, {200, 130});
    EXPECT_EQ(screen->allRedactions().size(), 2);
    EXPECT_EQ(overlay->redactions().size(), 2);
    QTest::mouseClick(child<QPushButton>(screen, "pdf_next_page_button"), Qt::LeftButton);
    finishRenders();
    ASSERT_TRUE(spinUntil([&] { return screen->pageView()->shown() == PdfPageView::Shown::page; }));
    EXPECT_FALSE(child<QPushButton>(screen, "pdf_next_page_button")->isEnabled());
    overlay = screen->pageView()->overlay();
    drag({40, 40}, {140, 90});
    EXPECT_EQ(text(screen, "pdf_marked_count"), QStringLiteral("3 MARKED"));
    EXPECT_TRUE(child<QPushButton>(screen, "pdf_duzi_button")->isEnabled());
    EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("pdf_mark_first")), nullptr);
    test::saveScreen(window.get(), "pdf_redaction_screen_three_areas");

    // Browsing: a drag turns the page and draws nothing.
    key(screen, Qt::Key_S, Qt::ControlModifier);
    EXPECT_FALSE(screen->drawMode());
    overlay = screen->pageView()->overlay();
    QTest::mousePress(overlay, Qt::LeftButton, {}, QPoint(100, 100));
    QTest::mouseRelease(overlay, Qt::LeftButton, {}, QPoint(300, 110));
    // Dragging 200 pixels to the right goes back one page, from index 2 to 1; the 10 pixels
    // downwards do not prevent it.
    EXPECT_EQ(screen->currentPage(), 1);
    EXPECT_EQ(screen->allRedactions().size(), 3);
    // Marking: buttons only.
    key(screen, Qt::Key_S, Qt::MetaModifier);
    EXPECT_TRUE(screen->drawMode());
    finishRenders();
    overlay = screen->pageView()->overlay();
    QTest::mousePress(overlay, Qt::LeftButton, {}, QPoint(100, 100));
    QTest::mouseRelease(overlay, Qt::LeftButton, {}, QPoint(300, 110));
    EXPECT_EQ(screen->currentPage(), 1);
}

// An area marked with the keyboard alone: the page takes the keys, the
// arrows move the outline, Shift and the arrows size it, Enter marks it;
// the outline never leaves the page.
TEST_F(PdfRedactionScreenTest, AnAreaMarkedByKeyboard) {
    PdfRedactionScreen* screen = open(inputsFor(path));
    // Qt gives keyboard focus only within the active window, and the outline appears when the
    // overlay gets the focus, so this has to come before setFocus.
    QApplication::setActiveWindow(window.get());
    RedactionOverlay* overlay = screen->pageView()->overlay();
    EXPECT_FALSE(overlay->keyboardOutline());
    overlay->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(overlay->keyboardOutline());
    const RedactionArea start = *overlay->keyboardOutline();
    // The outline starts in the middle of the page's width: 40 % of 612 is 244.8, its width is 20
    // % or 122.4, and 244.8 points remain on the right.
    EXPECT_NEAR(start.x, 612 * 0.4, 0.01);
    EXPECT_NEAR(start.width, 612 * 0.2, 0.01);
    // A key press is a step of 2 % of the page: 612 * 0.02 = 12.24 points across, 792 * 0.02 =
    // 15.84 down. Plain arrows move the outline; with Shift, Right adds 12.24 to the width and Up
    // takes 15.84 off the height.
    QTest::keyClick(overlay, Qt::Key_Right);
    QTest::keyClick(overlay, Qt::Key_Down);
    QTest::keyClick(overlay, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(overlay, Qt::Key_Up, Qt::ShiftModifier);
    const RedactionArea moved = *overlay->keyboardOutline();
    EXPECT_NEAR(moved.x, start.x + 612 * 0.02, 0.01);
    EXPECT_NEAR(moved.y, start.y + 792 * 0.02, 0.01);
    EXPECT_NEAR(moved.width, start.width + 612 * 0.02, 0.01);
    EXPECT_NEAR(moved.height, start.height - 792 * 0.02, 0.01);
    test::saveScreen(window.get(), "pdf_redaction_screen_keyboard_outline");
    QTest::keyClick(overlay, Qt::Key_Return);
    ASSERT_EQ(screen->allRedactions().size(), 1);
    EXPECT_NEAR(screen->allRedactions()[0].x, moved.x, 0.01);
    EXPECT_EQ(screen->allRedactions()[0].page, 0);
    // Enter again, or held, marks nothing more where the area already is;
    // the outline moved on, Enter marks the new place.
    QTest::keyClick(overlay, Qt::Key_Return);
    QTest::keyClick(overlay, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(screen->allRedactions().size(), 1);
    QTest::keyClick(overlay, Qt::Key_Left);
    QTest::keyClick(overlay, Qt::Key_Return);
    QTest::keyClick(overlay, Qt::Key_Return);
    ASSERT_EQ(screen->allRedactions().size(), 2);
    // One step left of the first area: 257.04 - 12.24 = 244.8. The second Return there adds no
    // duplicate.
    EXPECT_NEAR(screen->allRedactions()[1].x, moved.x - 612 * 0.02, 0.01);
    QTest::keyClick(overlay, Qt::Key_Z, Qt::ControlModifier);
    ASSERT_EQ(screen->allRedactions().size(), 1);
    // Held against the edge: it stays on the page.
    for (int i = 0; i < 60; ++i) {
        // Twenty steps of 12.24 already cover the 244.8 points to the left edge, and sixty of
        // 15.84 make 950.4, more than the page's height, so both limits are reached before the
        // loop ends.
        QTest::keyClick(overlay, Qt::Key_Left);
        QTest::keyClick(overlay, Qt::Key_Down, Qt::ShiftModifier);
    }
    const RedactionArea edge = *overlay->keyboardOutline();
    EXPECT_EQ(edge.x, 0);
    EXPECT_LE(edge.y + edge.height, 792 + 0.01);
    // The screen's own keys still reach it from the page.
    QTest::keyClick(overlay, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(screen->allRedactions().isEmpty());
}

// Control or Meta works only as the single modifier held; adding Shift, holding both, Alt or no
// modifier does nothing. Repeats of a held key count as further presses.
TEST_F(PdfRedactionScreenTest, KeysNeedExactlyTheirModifierAndRepeat) {
    PdfRedactionScreen* screen = open(inputsFor(path));
    struct Case {
        Qt::KeyboardModifiers modifiers;
        bool repeat;
        bool toggles;
    };
    const Case cases[] = {{Qt::ControlModifier, false, true},
                          {Qt::MetaModifier, false, true},
                          {Qt::ControlModifier, true, true},
                          {Qt::ControlModifier | Qt::ShiftModifier, false, false},
                          {Qt::ControlModifier | Qt::MetaModifier, false, false},
                          {Qt::AltModifier, false, false},
                          {Qt::NoModifier, false, false}};
    for (const Case& c : cases) {
        const bool before = screen->drawMode();
        key(screen, Qt::Key_S, c.modifiers, c.repeat);
        EXPECT_EQ(screen->drawMode() != before, c.toggles) << int(c.modifiers);
    }
    for (const Case& c : cases) {
        // Each case needs an empty list to start from. Where the key leaves the area in place, the
        // undo below removes it for the next case.
        screen->addRedaction(0, areaAt(0, 1));
        key(screen, Qt::Key_Z, c.modifiers, c.repeat);
        EXPECT_EQ(screen->allRedactions().isEmpty(), c.toggles) << int(c.modifiers);
        if (!c.toggles) {
            screen->undo();
        }
    }
}

TEST_F(PdfRedactionScreenTest, UndoAndClearFollowTheHistory) {
    PdfRedactionScreen* screen = open(inputsFor(path));
    screen->addRedaction(0, areaAt(0, 1));  // A
    screen->addRedaction(0, areaAt(0, 2));  // B
    screen->addRedaction(2, areaAt(2, 3));  // C
    key(screen, Qt::Key_Z, Qt::ControlModifier);
    key(screen, Qt::Key_Z, Qt::ControlModifier);
    // After undoing C and B only A is left. Page 2 has lost its last area and must drop out of the
    // list, not stay as an empty entry.
    ASSERT_EQ(screen->redactionsByPage().size(), 1);
    EXPECT_EQ(screen->redactionsByPage()[0].first, 0);
    screen->addRedaction(2, areaAt(2, 4));  // D
    EXPECT_EQ(xs(screen->allRedactions()), QList<double>({1, 4}));

    // Clear, then undo: everything and the history come back.
    screen->addRedaction(1, areaAt(1, 5));
    QTest::mouseClick(child<QPushButton>(screen, "pdf_clear_button"), Qt::LeftButton);
    EXPECT_TRUE(screen->allRedactions().isEmpty());
    EXPECT_EQ(messages->currentText(), QStringLiteral("All marked areas cleared."));
    // Nothing is marked now, but undo must stay available because the cleared set can still be
    // brought back.
    EXPECT_TRUE(child<QPushButton>(screen, "pdf_undo_button")->isEnabled());
    key(screen, Qt::Key_Z, Qt::ControlModifier);
    // The list follows the order of marking, not the page number: 4 is on page 2 and comes before
    // 5 on page 1.
    EXPECT_EQ(xs(screen->allRedactions()), QList<double>({1, 4, 5}));
    // The three history entries are back too, so the next undo removes only the last area, 5, and
    // not the restored set as a whole.
    EXPECT_EQ(screen->historySize(), 3);
    key(screen, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(xs(screen->allRedactions()), QList<double>({1, 4}));
    // The bar's action no longer restores a set that came back already.
    auto* action = messages->findChild<QPushButton*>(QStringLiteral("snack_bar_action"));
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->text(), QStringLiteral("Undo"));
    // The bar is still up although the key has already restored the set. Its button must do
    // nothing now, or 5 would come back.
    QTest::mouseClick(action, Qt::LeftButton);
    EXPECT_EQ(xs(screen->allRedactions()), QList<double>({1, 4}));

    // Clear, then the bar's Undo restores.
    screen->clearAll();
    action = messages->findChild<QPushButton*>(QStringLiteral("snack_bar_action"));
    QTest::mouseClick(action, Qt::LeftButton);
    EXPECT_EQ(xs(screen->allRedactions()), QList<double>({1, 4}));

    // Clear, then draw: the bar goes and the cleared set is lost.
    screen->clearAll();
    screen->addRedaction(0, areaAt(0, 9));
    EXPECT_TRUE(messages->currentText().isEmpty());
    EXPECT_FALSE(screen->holdsClearedRedactions());
    key(screen, Qt::Key_Z, Qt::ControlModifier);
    // The first undo takes away 9. The second must change nothing, because the cleared 1 and 4
    // were given up when 9 was added.
    key(screen, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(screen->allRedactions().isEmpty());
    EXPECT_FALSE(child<QPushButton>(screen, "pdf_undo_button")->isEnabled());
}

// The count in backs shows whether the callback really ran: 1 after the first click with nothing
// marked, still 1 after the cancel, 2 after the confirmation.
TEST_F(PdfRedactionScreenTest, LeavingWithMarkedAreasAsksFirst) {
    PdfRedactionScreen* screen = open(inputsFor(path));
    // Nothing marked: back at once.
    QTest::mouseClick(child<QPushButton>(screen, "pdf_back_button"), Qt::LeftButton);
    EXPECT_EQ(backs, 1);
    screen->addRedaction(0, areaAt(0, 1));
    screen->addRedaction(1, areaAt(1, 2));
    // Cancelled: the areas stay and the screen with them.
    QTest::mouseClick(child<QPushButton>(screen, "pdf_back_button"), Qt::LeftButton);
    auto* question = screen->window()->findChild<QLabel*>(QStringLiteral("pdf_leave_text"));
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->text(), QStringLiteral("The 2 areas you marked are not kept when you leave this screen."));
    QTest::mouseClick(BarrierDialog::topmost(screen)->findChild<QPushButton*>(QStringLiteral("pdf_leave_cancel")),
                      Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(backs, 1);
    EXPECT_EQ(screen->allRedactions().size(), 2);
    // Agreed: back.
    QTest::mouseClick(child<QPushButton>(screen, "pdf_back_button"), Qt::LeftButton);
    ASSERT_NE(BarrierDialog::topmost(screen), nullptr);
    QTest::mouseClick(BarrierDialog::topmost(screen)->findChild<QPushButton*>(QStringLiteral("pdf_leave_confirm")),
                      Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return backs == 2; }));
}

TEST_F(PdfRedactionScreenTest, DerivedTexts) {
    // The numbers are seconds: 120 / 60 gives 2 minutes and 1209600 / 86400 gives 14 days, while
    // exactly one day, one week or 30 days has its own wording. Text that is no number and
    // negative values come back unchanged.
    const std::pair<const char*, const char*> ttls[] = {
        {"*", "Never"},           {"45", "45 seconds"},      {"120", "2 minutes"}, {"3600", "1 hours"},
        {"86400", "In 1 day"},    {"604800", "In 1 week"},   {"2592000", "In 1 month"},
        {"1209600", "In 14 days"}, {"abc", "abc"},  {"-60", "-60"}};
    for (const auto& [ttl, shown] : ttls) {
        EXPECT_EQ(PdfRedactionScreen::formatTTL(ttl), QString::fromUtf8(shown)) << ttl;
    }
    // The ending is recognised in capitals too and cut off first, then written back in small
    // letters, so the result is not Report.PDF.vovi.pdf. A name without the ending is used whole.
    EXPECT_EQ(PdfRedactionScreen::outputFileName("Report.PDF", PdfRedactionFormat::dudIvivd), "Report.vovi.pdf");
    EXPECT_EQ(PdfRedactionScreen::outputFileName("Report.PDF", PdfRedactionFormat::fullyBaked), "Report.pdf.vovi");
    EXPECT_EQ(PdfRedactionScreen::outputFileName("notes", PdfRedactionFormat::dudIvivd), "notes.vovi.pdf");
    EXPECT_EQ(PdfRedactionScreen::formatHeader(""), "<empty>");
    EXPECT_EQ(PdfRedactionScreen::formatHeader("he"), "68 65");
    // Only the first four bytes are printed. The length 6 is given because the data starts with a
    // zero byte, where a plain C string would end.
    EXPECT_EQ(PdfRedactionScreen::formatHeader(QByteArray("\x00\xff%PDF", 6)), "00 ff 25 50");
    EXPECT_TRUE(PdfRedactionScreen::looksLikePdf("%PDF-1.7"));
    EXPECT_FALSE(PdfRedactionScreen::looksLikePdf("%PD"));
}

TEST_F(PdfRedactionScreenTest, SummaryNamesOpenersFormatAndOutput) {
    PdfRedactionScreen::Inputs inputs = inputsFor(path);
    inputs.file = dir.filePath("Report.pdf");
    inputs.displayName = QStringLiteral("Report.PDF");
    // The group listed twice must show once among the openers, and the address given with a minus
    // goes to the blocked list instead.
    inputs.permissions = {PermissionEntry::group("g1", QStringLiteral("Board")),
                          PermissionEntry::email("eve@example.com", "-"),
                          PermissionEntry::group("g1", QStringLiteral("Board"))};
    inputs.ttl = QStringLiteral("1209600");
    inputs.serveAfter = QStringLiteral("2027-01-05 09:30");
    window->resize(1400, 900);
    PdfRedactionScreen* screen = open(inputs);
    EXPECT_EQ(text(screen, "pdf_fact_openers"), QStringLiteral("Board"));
    EXPECT_EQ(text(screen, "pdf_fact_blocked"), QStringLiteral("eve@example.com"));
    EXPECT_EQ(text(screen, "pdf_policy_expires"), QStringLiteral("In 14 days"));
    EXPECT_EQ(text(screen, "pdf_policy_serve_after"), QStringLiteral("2027-01-05 09:30"));
    // No choice has been made yet, so this is the fully baked default; the click below switches
    // the format, and the name and title must follow.
    EXPECT_EQ(text(screen, "pdf_policy_output"), QStringLiteral("Report.pdf.vovi"));
    QTest::mouseClick(child<QPushButton>(screen, "pdf_format_readable"), Qt::LeftButton);
    EXPECT_EQ(screen->selectedFormat(), PdfRedactionFormat::dudIvivd);
    EXPECT_EQ(text(screen, "pdf_policy_output"), QStringLiteral("Report.vovi.pdf"));
    EXPECT_EQ(text(screen, "pdf_output_title"), QStringLiteral("One file, two views"));
    EXPECT_EQ(child<QPushButton>(screen, "pdf_duzi_button")->text(), QStringLiteral("Dudiviv PDF"));
    test::saveScreen(window.get(), "pdf_redaction_screen_summary_wide");

    // An empty permission list names the owner as the only opener, and the blocked label is then
    // not created at all.
    PdfRedactionScreen::Inputs ownerOnly = inputsFor(path);
    ownerOnly.permissions = {};
    ownerOnly.onChangeFile = [] {};
    PdfRedactionScreen* second = open(ownerOnly);
    EXPECT_EQ(text(second, "pdf_fact_openers"), QStringLiteral("Owner only"));
    EXPECT_EQ(second->findChild<QLabel*>(QStringLiteral("pdf_fact_blocked")), nullptr);
    EXPECT_EQ(text(second, "pdf_file_name"), QStringLiteral("Report.pdf"));
}

TEST_F(PdfRedactionScreenTest, FromTheWorkbenchTheOutputIsFixedToTheReadableCopy) {
    PdfRedactionScreen::Inputs inputs = inputsFor(path);
    // Setting a format up front is what removes the choice: the output panel is not built, the
    // title changes and a later call to selectFormat has no effect.
    inputs.initialFormat = PdfRedactionFormat::dudIvivd;
    window->resize(1400, 800);
    PdfRedactionScreen* screen = open(inputs);
    EXPECT_EQ(screen->findChild<QWidget*>(QStringLiteral("pdf_output_panel")), nullptr);
    EXPECT_EQ(text(screen, "pdf_redaction_title"), QStringLiteral("Mark areas to hide"));
    const auto duziButtons = screen->findChildren<QPushButton*>(QStringLiteral("pdf_duzi_button"));
    ASSERT_EQ(duziButtons.size(), 1);
    EXPECT_EQ(duziButtons[0]->text(), QStringLiteral("Dudiviv PDF"));
    EXPECT_EQ(screen->selectedFormat(), PdfRedactionFormat::dudIvivd);
    screen->selectFormat(PdfRedactionFormat::fullyBaked);
    EXPECT_EQ(screen->selectedFormat(), PdfRedactionFormat::dudIvivd);
}

// The screen is pushed as a page instead of opened with the helper, because the test needs the
// value it closes with. While the push is waiting, result stays empty.
TEST_F(PdfRedactionScreenTest, DuziHandsOverTheAreasAndClosesOnlyOnSuccess) {
    PdfRedactionScreen::Inputs inputs = inputsFor(path);
    QList<PermissionEntry> callerList = inputs.permissions;
    auto* screen = new PdfRedactionScreen(inputs, {renderer, &log.log});
    std::optional<QVariant> result;
    // Kept in a variable because the coroutine reaches its captures through this lambda object,
    // which must therefore live until the push has ended.
    auto pushing = [&]() -> QCoro::Task<void> { result = co_await PageLayer::push(window.get(), screen); };
    auto running = pushing();
    ASSERT_TRUE(spinUntil([&] { return !screen->isLoading(); }));
    finishRenders();

    // Nothing marked: a bar, no hand-off.
    test::await(screen->duzi());
    // The button is disabled while nothing is marked, so the call above goes to duzi directly to
    // reach its own check.
    EXPECT_TRUE(submissions.isEmpty());
    EXPECT_EQ(messages->currentText(), QStringLiteral("Please mark at least one area to redact"));

    messages->dismiss();
    screen->addRedaction(2, areaAt(2, 7));
    screen->addRedaction(0, areaAt(0, 8));
    answer = false;
    QTest::mouseClick(screen->findChild<QPushButton*>(QStringLiteral("pdf_duzi_button")), Qt::LeftButton);
    // The submission is recorded before the screen has dealt with the answer, so the test also
    // waits until baking is over.
    ASSERT_TRUE(spinUntil([&] { return submissions.size() == 1 && !screen->isBaking(); }));
    // Page 2 was marked before page 0, and the areas are handed over in that order: 7, then 8.
    EXPECT_EQ(xs(submissions[0].redactions()), QList<double>({7, 8}));
    EXPECT_EQ(submissions[0].permissions(), callerList);
    EXPECT_EQ(submissions[0].selectedFormat(), PdfRedactionFormat::fullyBaked);
    // A refusal must keep the areas and leave the page open, so the user can try again without
    // marking anew.
    EXPECT_EQ(screen->allRedactions().size(), 2);
    EXPECT_EQ(messages->currentText(), PdfRedactionScreen::kDuziFailure);
    EXPECT_FALSE(result.has_value());

    answer = true;
    // Turns null when the screen is destroyed, which lets the test ask about it after closing
    // without a dangling pointer.
    QPointer<PdfRedactionScreen> guard(screen);
    QTest::mouseClick(screen->findChild<QPushButton*>(QStringLiteral("pdf_duzi_button")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, QVariant(true));
    EXPECT_FALSE(guard->isVisible());
    // Closing hides the screen first and leaves its deletion to a posted event. Sending the
    // DeferredDelete events here makes that happen now, so the guard must be null afterwards.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
}

TEST_F(PdfRedactionScreenTest, NotAPdfShowsTheFailureViewAndNamesTheHeader) {
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* header;
    };
    // The header text is the file's first four bytes in hex: h, e, l, l are 68 65 6c 6c. An empty
    // file has none and must give the placeholder, not an empty field.
    const Case cases[] = {{"notes.pdf", "hello, not a PDF", "68 65 6c 6c"}, {"empty.pdf", "", "<empty>"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log belongs to the fixture and would still hold the previous case's error, which
        // would break the count of 1 below.
        log.errors.clear();
        const QString file = writeFile(c.name, c.bytes);
        int changes = 0;
        PdfRedactionScreen::Inputs inputs = inputsFor(file);
        inputs.onChangeFile = [&changes] { ++changes; };
        PdfRedactionScreen* screen = open(inputs);
        ASSERT_TRUE(screen->loadError().has_value());
        EXPECT_EQ(text(screen, "pdf_load_failure_title"), QStringLiteral("This PDF couldn't be prepared"));
        ASSERT_EQ(log.errors.size(), 1);
        EXPECT_EQ(log.errors[0], QStringLiteral("Failed to load PDF for redaction: Selected file is not a readable "
                                                "PDF. Path: %1; header: %2")
                                     .arg(file, QString::fromLatin1(c.header)));
        auto* other = child<QPushButton>(screen, "pdf_failure_change_button");
        EXPECT_EQ(other->text(), QStringLiteral("Change file"));
        QTest::mouseClick(other, Qt::LeftButton);
        EXPECT_EQ(changes, 1);
        if (c.bytes.isEmpty()) {
            test::saveScreen(window.get(), "pdf_redaction_screen_failure");
            // Retry with the file mended: the pages come.
            QFile mend(file);
            mend.open(QIODevice::WriteOnly);
            mend.write(test::makePdf(2));
            // Closed before the retry, since buffered bytes might not be in the file yet when the
            // screen reads it again.
            mend.close();
            // Added while the failure view is showing, to prove that a reload keeps the marked
            // areas.
            screen->addRedaction(0, areaAt(0, 3));
            QTest::mouseClick(child<QPushButton>(screen, "pdf_retry_button"), Qt::LeftButton);
            ASSERT_TRUE(spinUntil([&] { return !screen->isLoading() && !screen->loadError(); }));
            EXPECT_EQ(screen->pageCount(), 2);
            EXPECT_EQ(screen->allRedactions().size(), 1);
        }
        // Deleted inside the loop, before changes goes out of scope, because the callback given to
        // the screen refers to it.
        delete screen;
    }
}

}  // namespace
}  // namespace tressel
