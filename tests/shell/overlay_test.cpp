// The overlay surface, the progress card and the result cards.
#include "shell/alert_overlay.h"
#include "shell/motion.h"
#include "shell/file_share.h"
#include "shell/overlay_surface.h"
#include "shell/progress_overlay.h"
#include "shell/theme.h"
#include "support/async.h"
#include "support/screens.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tressel {
namespace {

using Op = ProgressOverlayOperation;

// The test framework builds a new fixture for each test, so each starts with its own shown window
// and no surface left over from another test.
class Overlay : public ::testing::Test {
protected:
    void SetUp() override {
        AppTheme::apply(*qApp);
        window.resize(720, 560);
        window.setProperty("surface", QStringLiteral("scaffold"));
        // Asks Qt to paint the style sheet background on this plain widget, so the saved pictures
        // show the page colour that the theme gives to the "surface" property.
        window.setAttribute(Qt::WA_StyledBackground);
        window.show();
    }
    // A member, so it goes with the fixture, after the locals of a test body.
    QWidget window;
};

// Finds labels by object name at any depth. Break characters are dropped, so tests can compare
// file names as they were given, although the labels hold them with break opportunities inside.
QStringList texts(QWidget* root, const QString& key) {
    QStringList out;
    for (QLabel* l : root->findChildren<QLabel*>(key)) {
        out << QString(l->text()).remove(QChar(0x200B));  // break opportunities in file names
    }
    return out;
}

// A break may follow a dot, an underscore, a hyphen or a slash, but not when that sign ends the
// name: "report.pdf.duzi" gets two breaks, "ends." gets none.
TEST(BreakableFileName, BreaksAfterSeparatorsOnly) {
    const struct {
        const char* name;
        const char* shown;  // "|" marks a break opportunity
    } cases[] = {
        {"report.pdf.duzi", "report.|pdf.|duzi"},
        {"Q3_board-minutes_final.docx", "Q3_|board-|minutes_|final.|docx"},
        {"a/b", "a/|b"},
        {"plain", "plain"},
        {"ends.", "ends."},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(breakableFileName(QString::fromUtf8(c.name)),
                  QString::fromUtf8(c.shown).replace(QLatin1Char('|'), QChar(0x200B)))
            << c.name;
    }
}

TEST(ProgressPhase, StatusFollowsOperationAndUnroundedProgress) {
    const struct {
        Op op;
        double p;
        const char* text;
    } cases[] = {
        {Op::duzi, 0.699, "ENCRYPTING LOCALLY \u00B7 70%"},
        {Op::duzi, 0.70, "REGISTERING OPENERS \u00B7 70%"},
        {Op::duzi, 0.94, "SAVING OUTPUT \u00B7 94%"},
        {Op::duzi, 1.0, "SAVING OUTPUT \u00B7 100%"},
        {Op::duzi, std::nan(""), "ENCRYPTING LOCALLY \u00B7 0%"},
        {Op::duzi, 1.7, "SAVING OUTPUT \u00B7 100%"},
        {Op::duzi, -0.2, "ENCRYPTING LOCALLY \u00B7 0%"},
        {Op::duzi, 0.005, "ENCRYPTING LOCALLY \u00B7 1%"},
        {Op::dudiviv, 0.339, "PREPARING SAFE COPY \u00B7 34%"},
        {Op::dudiviv, 0.34, "SEALING ORIGINAL \u00B7 34%"},
        {Op::dudiviv, 0.78, "REGISTERING OPENERS \u00B7 78%"},
        {Op::open, 0.349, "CHECKING PERMISSIONS \u00B7 35%"},
        {Op::open, 0.35, "DECRYPTING LOCALLY \u00B7 35%"},
        {Op::working, 0.99, "WORKING \u00B7 99%"},
        {Op::working, std::numeric_limits<double>::infinity(), "WORKING \u00B7 0%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(progressStatusText(c.op, c.p), QString::fromUtf8(c.text)) << c.p;
    }
    // The handoff line depends on the operation alone: opening a file ends in the viewer, sealing
    // one ends in Tressel itself.
    EXPECT_EQ(progressHandoffText(Op::open), "No taps needed. Your file viewer opens next.");
    EXPECT_EQ(progressHandoffText(Op::dudiviv), "No action needed. Keep Tressel open.");
}

TEST_F(Overlay, ProgressReachesTheCardUntilItIsReplaced) {
    ProgressOverlayController controller;
    auto* card = new ProgressOverlay("Baking report.pdf", "Sealing your file for the chosen openers.", &controller,
                                     Op::duzi);
    OverlaySurface* surface = OverlaySurface::open(&window, card);
    EXPECT_TRUE(OverlaySurface::hosts(card));
    // From the interface thread the report takes effect during the call; the status is read next
    // without any events being processed.
    controller.setProgress(0.42);
    EXPECT_EQ(card->statusText(), QString::fromUtf8("ENCRYPTING LOCALLY \u00B7 42%"));
    test::saveScreen(&window, "overlay_progress_duzi");
    controller.setProgress(0.81);
    test::saveScreen(&window, "overlay_progress_duzi_registering");

    // A report from a worker thread arrives on the interface thread.
    std::thread worker([&] { controller.setProgress(0.96); });
    // Joining proves that the report was made, not that it has arrived. Delivery to the card needs
    // the event loop, which the wait below keeps running.
    worker.join();
    ASSERT_TRUE(test::spinUntil([&] { return card->progress() == 0.96; }));

    surface->present(AlertOverlay::info("Saved", "Your settings were saved.", [surface] { surface->close(); }));
    QApplication::processEvents();
    // Processing events by hand leaves objects marked for later deletion alive, so their deletion
    // is sent explicitly. Only then is the replaced progress card gone and the controller without
    // a listener.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(controller.hasListener());
    controller.setProgress(0.5);  // dropped, no card listens

    // Closing twice must be harmless, and a card presented after closing is dropped. The count
    // stays at 1 for the "Saved" card, so the card the surface was opened with is not counted. As
    // the pointer is used after closing, closing may not delete the surface on the spot.
    surface->close();
    surface->close();
    surface->present(AlertOverlay::info("Late", "Dropped", {}));
    EXPECT_EQ(surface->presentedCount(), 1);
}

TEST_F(Overlay, OpenProgressCardPicture) {
    ProgressOverlayController controller;
    auto* card = new ProgressOverlay("Opening contract.docx", "Checking who may open this file.", &controller, Op::open);
    OverlaySurface::open(&window, card);
    controller.setProgress(0.2);
    test::saveScreen(&window, "overlay_progress_open");
    // The hint comes from the operation given to the card, not from its title or message.
    EXPECT_EQ(texts(&window, "progress_handoff"), QStringList{"No taps needed. Your file viewer opens next."});
}

TEST_F(Overlay, ClosingASurfaceLeavesAWidgetOpenedAboveIt) {
    OverlaySurface* surface = OverlaySurface::open(&window, new QLabel("first"));
    // Created after the surface as its sibling, so it lies above it. A child added to a window
    // already on screen stays hidden until shown.
    auto* later = new QWidget(&window);
    later->show();
    surface->close();
    EXPECT_TRUE(surface->isClosed());
    EXPECT_TRUE(later->isVisible());
}

// What the callbacks of one run leave behind for the checks after it.
struct ShowRun {
    bool taskSawPaintedCard = false;
    int dismissals = 0;
    // Turns null once the surface is deleted, so the checks can accept both a closed surface and
    // one already gone.
    QPointer<OverlaySurface> surface;
    QStringList errors;
};

TEST_F(Overlay, ShowRunsTheTaskAfterTheFirstFrameAndHandsOverTheSurface) {
    ProgressOverlayController controller;
    ShowRun run;
    // Kept in a named variable because a coroutine lambda reads its captures from the lambda
    // object, which has to live until the coroutine has finished.
    std::function<QCoro::Task<int>()> task = [&]() -> QCoro::Task<int> {
        auto* card = window.findChild<ProgressOverlay*>();
        // Read as the task's first step: work that keeps the interface thread busy from the start
        // would otherwise run before the user has seen any card.
        run.taskSawPaintedCard = card && card->hasPainted();
        controller.setProgress(0.5);
        // The value is handed to the success callback, which puts it into the receipt as "Result
        // 7".
        co_return 7;
    };
    ProgressOverlay::Options<int> options;
    options.controller = &controller;
    options.title = "Baking";
    options.message = "Sealing";
    options.operation = Op::duzi;
    options.onSuccess = [&](int value, OverlaySurface* surface) -> QCoro::Task<void> {
        run.surface = surface;
        AlertOverlay::DuziReceiptArgs args;
        args.title = "Baked";
        args.message = QStringLiteral("Result %1").arg(value);
        args.bakedFile = "/tmp/out/report.pdf.duzi";
        // Presenting a card here is what keeps the surface open after the run; from then on the
        // card's own callback has to close it.
        surface->present(AlertOverlay::duziReceipt(args, [&run, surface] {
            ++run.dismissals;
            surface->close();
        }));
        co_return;
    };
    options.onError = [](std::exception_ptr, OverlaySurface*) -> QCoro::Task<void> { co_return; };
    // Waits for the whole run, so the locals captured by reference above outlive each callback
    // that uses them.
    EXPECT_EQ(test::await(ProgressOverlay::show<int>(&window, task, options)), ProgressOutcome::succeeded);
    EXPECT_TRUE(run.taskSawPaintedCard);
    ASSERT_TRUE(run.surface);
    EXPECT_FALSE(run.surface->isClosed());
    auto* done = window.findChild<QPushButton*>("duzi_success_ok_button");
    ASSERT_TRUE(done);
    QTest::mouseClick(done, Qt::LeftButton);
    // A second press on the same button, before any deferred deletion is sent, must not dismiss
    // again; the count below stays at 1.
    done->click();
    EXPECT_EQ(run.dismissals, 1);
    EXPECT_TRUE(!run.surface || run.surface->isClosed());
}

// The surface stays open after a run only if a callback presented a card. A success callback that
// throws turns the run into a failure and its error goes to the error callback; an error callback
// that throws still yields the failed outcome and a closed surface, and its exception does not
// leave the run.
TEST_F(Overlay, ShowClosesTheSurfaceWhenNoCardWasPresented) {
    const struct {
        bool taskFails;
        bool successFails;
        bool errorPresents;
        bool errorFails;
        ProgressOutcome outcome;
        bool surfaceOpen;
    } cases[] = {
        {false, false, false, false, ProgressOutcome::succeeded, false},
        {true, false, true, false, ProgressOutcome::failed, true},
        {true, false, false, true, ProgressOutcome::failed, false},
        {false, true, false, false, ProgressOutcome::failed, false},
    };
    for (const auto& c : cases) {
        ProgressOverlayController controller;
        // Filled by whichever callback runs last. It may be null after the run, as a closed
        // surface can already be deleted.
        QPointer<OverlaySurface> seen;
        QString errorText;
        std::function<QCoro::Task<void>()> task = [&]() -> QCoro::Task<void> {
            if (c.taskFails) {
                throw std::runtime_error("task broke");
            }
            // Also what makes the lambda a coroutine, so the exception above is stored in the task
            // and surfaces when that is awaited, not at the call.
            co_return;
        };
        ProgressOverlay::Options<void> options;
        options.controller = &controller;
        options.title = "Working";
        options.message = "Please wait";
        options.onSuccess = [&](OverlaySurface* surface) -> QCoro::Task<void> {
            seen = surface;
            if (c.successFails) {
                throw std::runtime_error("callback broke");
            }
            co_return;
        };
        options.onError = [&](std::exception_ptr error, OverlaySurface* surface) -> QCoro::Task<void> {
            seen = surface;
            try {
                // The message inside an exception pointer can only be read by throwing it again
                // and catching it.
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                errorText = e.what();
            }
            if (c.errorFails) {
                throw std::runtime_error("error callback broke");
            }
            if (c.errorPresents) {
                surface->present(AlertOverlay::error("Could not bake", errorText, [surface] { surface->close(); }));
            }
            co_return;
        };
        EXPECT_EQ(test::await(ProgressOverlay::show<void>(&window, task, options)), c.outcome);
        // A deleted surface and a closed one both count as not open.
        EXPECT_EQ(seen && !seen->isClosed(), c.surfaceOpen);
        if (c.successFails) {
            // Shows which error arrived: that of the success callback, since the task itself did
            // not fail in this case.
            EXPECT_EQ(errorText, "callback broke");
        }
        if (c.surfaceOpen) {
            test::saveScreen(&window, "overlay_error_card");
            // Leaves the window without an open surface for the next case.
            seen->close();
        }
    }
}

// A kept surface is used again only while it is open, still shows its progress card and belongs to
// the same operation. In the other cases the second run opens a surface of its own, and the kept
// one plays no part in it.
TEST_F(Overlay, ShowRunsOnAKeptSurfaceUnderItsRestartedCard) {
    // A first run leaves its surface open at 100 %; the second is handed that
    // surface in the state of each case.
    enum class Before { kept, closed, cardPresented, otherOperation };
    const struct {
        const char* name;
        Before before;
        bool secondKeepsOpen;
        bool reused;
        bool surfaceOpenAfter;
    } cases[] = {
        {"kept: the same card, restarted", Before::kept, true, true, true},
        {"kept, then closed by the last run", Before::kept, false, true, false},
        {"closed meanwhile: a new surface", Before::closed, false, false, false},
        {"a result card on it: a new surface", Before::cardPresented, false, false, false},
        {"another operation: a new surface", Before::otherOperation, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgressOverlayController controller;
        QPointer<OverlaySurface> kept;
        ProgressOverlay::Options<void> first;
        first.controller = &controller;
        first.title = "Baking file";
        first.message = "Sealing a.txt";
        first.operation = Op::duzi;
        // Without this the surface would close after the run, because the success callback
        // presents no card.
        first.keepOpenOnSuccess = true;
        first.onSuccess = [&](OverlaySurface* surface) -> QCoro::Task<void> {
            kept = surface;
            co_return;
        };
        std::function<QCoro::Task<void>()> fill = [&]() -> QCoro::Task<void> {
            // Full progress gives the restart something to undo: the second run must begin at 0,
            // which a card left as it was would not show.
            controller.setProgress(1.0);
            co_return;
        };
        EXPECT_EQ(test::await(ProgressOverlay::show<void>(&window, fill, first)), ProgressOutcome::succeeded);
        ASSERT_TRUE(kept && !kept->isClosed());
        QPointer<ProgressOverlay> firstCard = qobject_cast<ProgressOverlay*>(kept->card());
        ASSERT_TRUE(firstCard);
        EXPECT_EQ(firstCard->progress(), 1.0);
        switch (c.before) {
        case Before::closed:
            kept->close();
            break;
        case Before::cardPresented:
            kept->present(AlertOverlay::info("Saved", "Done", {}));
            break;
        // The kept surface needs no change in the other two cases; the one with another operation
        // differs only in the options of the second run.
        default:
            break;
        }

        ProgressOverlay* seenCard = nullptr;
        // Starts below the valid range, so a task that found no card cannot pass for one that
        // found a card reset to 0.
        double progressAtStart = -1;
        QString titleAtStart;
        QString statusAtStart;
        std::function<QCoro::Task<void>()> second = [&]() -> QCoro::Task<void> {
            // A visible card other than the first wins, because the first may still be a child of
            // the window when a new surface lies over it. The first card is taken only if no other
            // is showing.
            for (ProgressOverlay* card : window.findChildren<ProgressOverlay*>()) {
                if (card->isVisible() && card != firstCard) {
                    seenCard = card;
                }
            }
            if (!seenCard && firstCard && firstCard->isVisible()) {
                seenCard = firstCard;
            }
            progressAtStart = seenCard ? seenCard->progress() : -1;
            titleAtStart = seenCard ? texts(seenCard, "progress_title").value(0) : QString();
            statusAtStart = seenCard ? seenCard->statusText() : QString();
            // Checked on the same card after the run, which proves that the controller now drives
            // the card that was seen, restarted or new.
            controller.setProgress(0.3);
            co_return;
        };
        ProgressOverlay::Options<void> next;
        next.controller = &controller;
        next.title = "Baking b.txt";
        next.message = "Sealing b.txt";
        next.operation = c.before == Before::otherOperation ? Op::open : Op::duzi;
        // Handed over in each case, even when closed or showing a result, so the decision to use
        // it or to open another is left to the run.
        next.surface = kept;
        next.keepOpenOnSuccess = c.secondKeepsOpen;
        QPointer<OverlaySurface> handed;
        next.onSuccess = [&](OverlaySurface* surface) -> QCoro::Task<void> {
            // The surface the run really used: equal to the kept one if that was taken again, a
            // different one otherwise.
            handed = surface;
            co_return;
        };
        EXPECT_EQ(test::await(ProgressOverlay::show<void>(&window, second, next)), ProgressOutcome::succeeded);
        ASSERT_NE(seenCard, nullptr);
        EXPECT_EQ(seenCard == firstCard.data(), c.reused);
        EXPECT_EQ(handed.data() == kept.data(), c.reused);
        EXPECT_EQ(progressAtStart, 0.0);
        EXPECT_EQ(titleAtStart, "Baking b.txt");
        // The status must match a new card of the second operation at 0, so neither the figure nor
        // the phase of the first run may linger.
        EXPECT_EQ(statusAtStart, progressStatusText(next.operation, 0));
        EXPECT_EQ(seenCard->progress(), 0.3);
        EXPECT_EQ(handed && !handed->isClosed(), c.surfaceOpenAfter);
        if (c.before == Before::kept) {
            // The restarted card reads as a new one.
            EXPECT_EQ(texts(seenCard, "progress_message"), QStringList{"Sealing b.txt"});
            // Using the surface again must not stack a second one over it.
            EXPECT_EQ(window.findChildren<OverlaySurface*>().size(), 1);
        }
        // Both entries are the same surface when it was used again; it is then closed twice, which
        // a surface has to accept.
        for (QPointer<OverlaySurface> s : {kept, handed}) {
            if (s) {
                s->close();
            }
        }
        QApplication::processEvents();
        // Closed surfaces stay children of the window until their deferred deletion is sent; the
        // check that none is left would fail without it.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(window.findChildren<OverlaySurface*>().isEmpty());
    }
}

// Shortens the receipt tests: "Done" does nothing, and without a share argument the card gets an
// empty one.
AlertOverlay* receipt(AlertOverlay::DuziReceiptArgs args, AlertOverlay::Share share = {}) {
    return AlertOverlay::duziReceipt(std::move(args), [] {}, std::move(share));
}

TEST_F(Overlay, DuziReceiptShowsLedgerAndOutputActions) {
    AlertOverlay::DuziReceiptArgs args;
    args.title = "Baked";
    args.message = "Only the people listed can open it.";
    args.bakedFile = "/tmp/baked/report.pdf.duzi";
    // One opener of each kind: "*" reads "Everyone", "*@example.org" reads "Everyone at
    // example.org", and a plain address loses the spaces around it.
    args.openers = {"*", "*@example.org", "  ana@example.org "};
    args.expiry = "31 Dec 2026, 18:00";
    args.availableFrom = "15 Dec 2026, 09:00";
    auto* card = receipt(args);
    OverlaySurface::open(&window, card);
    // With a single baked file the heading is its name and the given title "Baked" is not used
    // there; the receipt for a folder further down does show it.
    EXPECT_EQ(texts(card, "alert_title"), QStringList{"report.pdf.duzi"});
    EXPECT_EQ(texts(card, "opener_chip"), (QStringList{"Everyone", "Everyone at example.org", "ana@example.org"}));
    EXPECT_EQ(texts(card, "receipt_row_label"), (QStringList{"OPENABLE BY", "EXPIRES", "SERVES AFTER"}));
    EXPECT_TRUE(card->findChild<QPushButton*>("share_baked_file_button"));
    test::saveScreen(&window, "overlay_duzi_receipt_file");

    // A folder in place of a file: nothing to share, so no share button, and a ledger with just
    // the rows that have a value.
    AlertOverlay::DuziReceiptArgs only;
    only.title = "Baked";
    only.message = "Three files were sealed.";
    only.bakedDirectory = "/tmp/baked";
    only.expiry = "tomorrow";
    auto* multi = receipt(only);
    EXPECT_EQ(texts(multi, "alert_title"), QStringList{"Baked"});
    EXPECT_EQ(texts(multi, "receipt_row_label"), QStringList{"EXPIRES"});
    EXPECT_FALSE(multi->findChild<QPushButton*>("share_baked_file_button"));
    QStringList buttons;
    for (auto* b : multi->findChildren<QPushButton*>("folder_button")) {
        buttons << b->text();
    }
    EXPECT_EQ(buttons, QStringList{"Open Baked folder"});
    // This card is never put on a surface, so it gets its size by hand for the picture and is
    // deleted by the test.
    multi->resize(720, 560);
    test::saveScreen(multi, "overlay_duzi_receipt_folder");
    delete multi;

    AlertOverlay::DuziReceiptArgs bare = only;
    // The expiry was the last value of the ledger; with no row left the ledger is not built at
    // all.
    bare.expiry.reset();
    auto* plain = receipt(bare);
    EXPECT_FALSE(plain->findChild<QWidget*>("duzi_receipt_ledger"));
    delete plain;

    // First both a file and a folder, then neither. The receipt refuses either by throwing before
    // it returns a card, so there is nothing to delete.
    for (bool both : {true, false}) {
        AlertOverlay::DuziReceiptArgs bad;
        if (both) {
            bad.bakedFile = "a";
            bad.bakedDirectory = "b";
        }
        try {
            receipt(bad);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "A duzi receipt needs exactly one baked file or directory");
        }
    }
}

TEST_F(Overlay, FailedActionsShowInlineAndTheShareTextReplacesTheFolderText) {
    AlertOverlay::DuziReceiptArgs args;
    args.title = "Baked";
    args.message = "Sealed.";
    args.bakedFile = "/nowhere/at/all/report.pdf.duzi";
    bool shared = false;
    QRect origin;
    auto* card = receipt(args, [&](QString, QRect rect) -> QCoro::Task<void> {
        shared = true;
        // The button's area is recorded before the throw, so the test can check both what the
        // callback received and how its failure is shown.
        origin = rect;
        throw std::runtime_error("no composer");
        // Not reached, but it makes the lambda a coroutine; without it the exception would leave
        // the call itself, not the task.
        co_return;
    });
    OverlaySurface::open(&window, card);
    QApplication::processEvents();
    card->findChild<QPushButton*>("folder_button")->click();  // the real opener: the folder is missing
    EXPECT_EQ(card->actionError(),
              "Tressel could not open that folder. You can still find the output in your Tressel folder.");
    auto* share = card->findChild<QPushButton*>("share_baked_file_button");
    share->click();
    ASSERT_TRUE(test::spinUntil([&] { return shared; }));
    // The area handed to the callback has the size of the button that was pressed, so a share
    // sheet can be anchored to it.
    EXPECT_EQ(origin.size(), share->size());
    // The card holds one action error at a time: the text of the failed share takes the place of
    // the folder text.
    EXPECT_EQ(card->actionError(),
              "Tressel could not open the share sheet. The baked file is still saved in your Baked folder.");
    test::saveScreen(&window, "overlay_duzi_receipt_action_error");
}

// An unknown viewer result is worded like a refusal, so the card claims a handover only when it is
// known to have happened.
TEST_F(Overlay, OpenedAndDeniedStates) {
    const struct {
        std::optional<bool> viewer;
        const char* heading;
    } cases[] = {{true, "Handed to your viewer."}, {false, "No viewer accepted the file."},
                 {std::nullopt, "No viewer accepted the file."}};
    for (const auto& c : cases) {
        auto* card = AlertOverlay::openReceipt("Opened for ana@example.org.", "/tmp/opened/contract.docx", c.viewer, [] {});
        EXPECT_EQ(texts(card, "opened_title"), QStringList{c.heading});
        EXPECT_EQ(texts(card, "opened_file_name"), QStringList{"contract.docx"});
        EXPECT_TRUE(card->findChild<QWidget*>("opened_state_surface"));
        // Holds only for a value that is present and true; comparing with true, not testing for a
        // value, keeps the false case out.
        if (c.viewer == true) {
            OverlaySurface::open(&window, card);
            test::saveScreen(&window, "overlay_open_receipt");
        } else {
            // A card that was not put on a surface has no parent, so the test has to delete it.
            delete card;
        }
    }
    AlertOverlayContent denied;
    denied.kind = AlertOverlayContent::Kind::denied;
    denied.title = "Access denied";
    denied.message = "You are not on the list of openers.";
    auto* noPath = new AlertOverlay(denied, [] {});
    // Without a path there is no file label at all, not an empty one; with a path the label shows
    // the last part only.
    EXPECT_FALSE(noPath->findChild<QLabel*>("denied_file_name"));
    delete noPath;
    denied.path = "/home/ana/contract.docx.duzi";
    auto* withPath = new AlertOverlay(denied, [] {});
    EXPECT_EQ(texts(withPath, "denied_file_name"), QStringList{"contract.docx.duzi"});
    withPath->resize(720, 560);
    test::saveScreen(withPath, "overlay_denied");
    delete withPath;
}

TEST_F(Overlay, StandaloneCardDismissesOnceOnOutsideClickOrDone) {
    int dismissed = 0;
    auto* card = AlertOverlay::info("Nothing to open", "Pick a sealed file first.", [&] { ++dismissed; });
    // No surface here: the card is a direct child of the window and fills it, so it has to handle
    // clicks beside its face itself.
    card->setParent(&window);
    card->resize(window.size());
    card->show();
    test::saveScreen(&window, "overlay_info_standalone");
    // The point lies in the corner of the card widget, outside its centred face, and so counts as
    // a click outside. That dismisses the card, and pressing "Done" afterwards must not dismiss it
    // again.
    QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(3, 3));
    card->findChild<QPushButton*>("duzi_success_ok_button")->click();
    EXPECT_EQ(dismissed, 1);
}

// A page that counts how often it is painted.
class CountedPage : public QWidget {
public:
    using QWidget::QWidget;
    int paints = 0;

protected:
    // Draws nothing; it only counts, so a difference between two readings tells how often the page
    // was asked to repaint.
    void paintEvent(QPaintEvent*) override { ++paints; }
};

// Short tasks change the progress card many times a second: while the scrim
// fades in and afterwards, those changes repaint the card alone, never the
// page below the surface, and never move the card.
// Keys go to the window as the desktop delivers them; the test moves no
// focus itself. A result card on a surface takes them even when the focus
// lands on the page below after the card was shown: when the window is
// activated again (after a dialog window closed) or when a page widget asks
// for the focus. Enter on the card is its "Done"; on a focused button of the
// card, that button.
TEST_F(Overlay, TheTopCardKeepsTheKeyboardAndEnterOrEscapeCloseIt) {
    // Stands for a widget of the page below that competes with the card for the keyboard.
    auto* field = new QLineEdit(&window);
    field->setGeometry(10, 10, 200, 28);
    field->show();
    window.activateWindow();
    // Focus and key delivery depend on an active window, so the test cannot go on without one.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const auto press = [&](Qt::Key key) {
        // Sent to the window, not to a widget, so Qt's own focus decides who gets the key, and a
        // card that lost the focus would miss it.
        QTest::keyClick(window.windowHandle(), key);
        QApplication::processEvents();
    };
    const struct {
        const char* name;
        std::function<void()> takeFocus;
        Qt::Key key;
    } cases[] = {
        {"window activated again", [&] {
             // A dialog window had the keyboard; once it has gone, the
             // window is activated again and gives the focus back to the
             // page's own widget.
             QDialog dialog(&window);
             dialog.show();
             dialog.activateWindow();
             // An assertion inside a lambda ends that lambda only; the test body goes on with its
             // own checks.
             ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
             // Set while the dialog is active, so the field becomes the widget that the window
             // gives the focus back to when it is activated again.
             field->setFocus();
             dialog.hide();
             window.activateWindow();
             ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
         }, Qt::Key_Escape},
        {"page widget asks for the focus", [&] { field->setFocus(); }, Qt::Key_Return},
        {"nothing moved", [] {}, Qt::Key_Enter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int dismissed = 0;
        // Declared apart from its assignment because the card's callback captures it by reference
        // and reads it only on dismissal, when the surface is known.
        QPointer<OverlaySurface> surface;
        surface = OverlaySurface::open(&window, AlertOverlay::error("Not a sealed Tressel file", "notes.vovi", [&] {
            ++dismissed;
            surface->close();
        }));
        QApplication::processEvents();
        c.takeFocus();
        QApplication::processEvents();
        // Whatever moved the focus, it must be inside the surface again once events have run,
        // before any key is pressed.
        EXPECT_TRUE(surface->isAncestorOf(QApplication::focusWidget()));
        press(c.key);
        EXPECT_EQ(dismissed, 1);
        EXPECT_TRUE(!surface || surface->isClosed());
        EXPECT_TRUE(field->text().isEmpty());
        QApplication::processEvents();
    }

    // Enter on a focused button of the card presses that button.
    int dismissed = 0;
    int folderOpened = 0;
    QPointer<OverlaySurface> surface;
    auto* receipt = AlertOverlay::openReceipt("a.txt was handed to your default viewer.", "/tmp/opened/a.txt", true,
                                              [&] {
                                                  ++dismissed;
                                                  surface->close();
                                              });
    // Replaces the real folder opener, so pressing the folder button is counted and no file
    // manager starts.
    receipt->setFolderOpener([&](QString) -> QCoro::Task<void> {
        ++folderOpened;
        co_return;
    });
    surface = OverlaySurface::open(&window, receipt);
    QApplication::processEvents();
    // Tab moves to some button of the card; the checks below hold whichever it is.
    QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
    auto* focusedButton = qobject_cast<QPushButton*>(QApplication::focusWidget());
    ASSERT_NE(focusedButton, nullptr);
    press(Qt::Key_Return);
    // Exactly one action may follow. If the folder button had the focus, the folder count is 1 and
    // the card still stands, so Escape closes it next; if it was "Done", the card is already gone.
    // Both ways end with one dismissal.
    EXPECT_EQ(folderOpened + dismissed, 1);
    if (surface && !surface->isClosed()) {
        press(Qt::Key_Escape);
    }
    EXPECT_EQ(dismissed, 1);
}

TEST_F(Overlay, AChangingProgressCardLeavesThePageBelowAlone) {
    // The fade clock is shared by the whole program, so it is set back in a destructor, which also
    // runs when an assertion ends the test early.
    struct ManualFades {
        ManualFades() { motion::setFadeClock(motion::FadeClock::manual); }
        ~ManualFades() { motion::setFadeClock(motion::FadeClock::instant); }
    } manual;
    auto* page = new CountedPage(&window);
    page->resize(window.size());
    page->show();
    ProgressOverlayController controller;
    auto* card = new ProgressOverlay("Baking file", "Sealing your files.", &controller, Op::duzi);
    OverlaySurface* surface = OverlaySurface::open(&window, card);
    // The page has to be painted at least once before counting starts, or its first paint would be
    // taken for one caused by the card.
    ASSERT_TRUE(test::spinUntil([&] { return card->isVisible() && page->paints > 0; }));
    QApplication::processEvents();
    auto* paper = card->findChild<QWidget*>("progress_card");
    const QRect placed = paper->geometry();
    // Returns how often the page was painted during the reports. Events are processed after each
    // value, so every change gets its chance to repaint and none is merged with the next.
    const auto changeProgress = [&](std::initializer_list<double> values) {
        const int before = page->paints;
        for (const double p : values) {
            controller.setProgress(p);
            QApplication::processEvents();
        }
        return page->paints - before;
    };

    // Fading in, the page is drawn from its picture, whatever the card does
    // (phases cross-fade too); only the card's face is drawn through a fade.
    EXPECT_TRUE(surface->testAttribute(Qt::WA_OpaquePaintEvent));
    EXPECT_NE(paper->graphicsEffect(), nullptr);
    // The fade effect sits on the card's face alone; on the whole card it would also cover the
    // area around the face.
    EXPECT_EQ(card->graphicsEffect(), nullptr);
    // The values cross all three phases and then fall back to the first, so the status text
    // changes its wording several times while the page stays unpainted.
    EXPECT_EQ(changeProgress({0.05, 0.31, 0.72, 0.8, 0.95, 1.0, 0.12}), 0);
    EXPECT_EQ(card->statusText(), QString::fromUtf8("ENCRYPTING LOCALLY \u00B7 12%"));
    const auto statusIsOpaque = [&] {
        return card->findChild<QLabel*>("progress_status_label")->testAttribute(Qt::WA_OpaquePaintEvent);
    };
    // An opaque status line would be painted past the card's fade.
    EXPECT_FALSE(statusIsOpaque());

    // Faded in, new figures within a phase touch the status line alone.
    motion::advanceFades(motion::standardDuration);
    QApplication::processEvents();
    // With the fade over, the surface no longer covers the page with its picture, so the page
    // shows through live.
    EXPECT_FALSE(surface->testAttribute(Qt::WA_OpaquePaintEvent));
    EXPECT_EQ(paper->graphicsEffect(), nullptr);
    // All values lie below 0.70 and stay in one phase. The page is live now, so it is the opaque
    // status line that keeps a repaint from reaching it.
    EXPECT_EQ(changeProgress({0.15, 0.2, 0.33, 0.5, 0.69}), 0);
    EXPECT_TRUE(statusIsOpaque());
    EXPECT_EQ(card->statusText(), QString::fromUtf8("ENCRYPTING LOCALLY \u00B7 69%"));
    // Neither the longer figures nor the change of phases may have moved or resized the card's
    // face.
    EXPECT_EQ(paper->geometry(), placed);
    surface->close();

    // A window resized during the fade shows its page live at once.
    surface = OverlaySurface::open(&window, new ProgressOverlay("Baking file", "", &controller, Op::duzi));
    EXPECT_TRUE(surface->testAttribute(Qt::WA_OpaquePaintEvent));
    // The picture was taken at the old size. No events are processed before the checks, so the
    // resize itself has to drop the picture and fit the surface to the window.
    window.resize(700, 540);
    EXPECT_FALSE(surface->testAttribute(Qt::WA_OpaquePaintEvent));
    EXPECT_EQ(surface->size(), window.size());
    surface->close();

    // A page with a view composed apart from the widgets (a native window
    // here) is never drawn from a picture.
    auto* native = new QWidget(page);
    // The native widget sits inside the page, not beside it, so the surface has to look below its
    // direct siblings to find it.
    native->setAttribute(Qt::WA_NativeWindow);
    surface = OverlaySurface::open(&window, new ProgressOverlay("Baking file", "", &controller, Op::duzi));
    EXPECT_FALSE(surface->testAttribute(Qt::WA_OpaquePaintEvent));
    surface->close();
}

// Reports that come faster than frames are drawn show the latest figure once
// a frame has passed; a figure after a quiet frame shows at once.
TEST_F(Overlay, TheStatusLineTakesANewFigureAtMostOnceAFrame) {
    struct ManualFades {
        ManualFades() { motion::setFadeClock(motion::FadeClock::manual); }
        ~ManualFades() { motion::setFadeClock(motion::FadeClock::instant); }
    } manual;
    ProgressOverlayController controller;
    auto* card = new ProgressOverlay("Baking file", "", &controller, Op::duzi);
    OverlaySurface* surface = OverlaySurface::open(&window, card);
    // Reads the label itself, which may lag behind the card's own status text; the test compares
    // the two.
    const auto shown = [&] { return card->findChild<QLabel*>("progress_status_label")->text(); };
    const auto status = [](const char* figure) {
        return QString::fromUtf8("ENCRYPTING LOCALLY \u00B7 ") + QLatin1String(figure);
    };
    EXPECT_EQ(shown(), status("0%"));

    controller.setProgress(0.31);
    controller.setProgress(0.35);
    EXPECT_EQ(card->statusText(), status("35%"));
    // Both reports fell within one frame: the card knows 35%, the label still reads 0%, and 31% is
    // never shown.
    EXPECT_EQ(shown(), status("0%"));
    motion::advanceFades(motion::milliseconds(16));
    EXPECT_EQ(shown(), status("35%"));

    // A frame without a report ends the waiting, so the next figure needs no further frame to
    // show.
    motion::advanceFades(motion::milliseconds(16));
    controller.setProgress(0.4);
    EXPECT_EQ(shown(), status("40%"));

    // A new phase: the one line changes its text at once; nothing is drawn
    // fading across it.
    controller.setProgress(0.41);
    // The 41% is still waiting for its frame when 0.9 starts the registering phase. The new phase
    // does not wait: the label takes the latest text at once and 41% is skipped.
    controller.setProgress(0.9);
    EXPECT_FALSE(shown().startsWith(QStringLiteral("ENCRYPTING"))) << shown().toStdString();
    EXPECT_EQ(shown(), card->statusText());
    EXPECT_EQ(card->findChildren<QLabel*>("progress_status_label").size(), 1);
    auto* host = card->findChild<MotionCrossFade*>("progress_status");
    ASSERT_NE(host, nullptr);
    // No earlier line is fading out, so two texts never lie over each other.
    EXPECT_EQ(host->leavingCount(), 0);
    surface->close();
}

// Figures that come faster than the bar's move lasts: the bar keeps up with
// them (never behind the figure shown one move earlier) and, once the figure
// stands, shows exactly it one move later.
TEST_F(Overlay, TheBarKeepsUpWithTheFigure) {
    struct ManualFades {
        ManualFades() { motion::setFadeClock(motion::FadeClock::manual); }
        ~ManualFades() { motion::setFadeClock(motion::FadeClock::instant); }
    } manual;
    ProgressOverlayController controller;
    auto* card = new ProgressOverlay("Opening report.pdf.vovi", "", &controller, Op::open);
    OverlaySurface* surface = OverlaySurface::open(&window, card);
    // Ends the surface's own fade first, so the frames counted below move the bar alone.
    motion::advanceFades(motion::standardDuration);
    auto* bar = card->findChild<QProgressBar*>();
    ASSERT_NE(bar, nullptr);
    const motion::milliseconds frame(16);
    // The division drops the remainder and yields whole frames: a move of 200 ms, for example,
    // would count as 12.
    const int framesPerMove = static_cast<int>(motion::standardDuration / frame);
    std::vector<int> figures;  // per frame, in thousandths
    for (int step = 1; step <= 61; ++step) {
        controller.setProgress(step / 100.0);
        figures.push_back(step * 10);
        motion::advanceFades(frame);
        // Index of the figure reported one move ago. With 12 frames to a move, step 13 gives 13 -
        // 1 - 12 = 0, so the bar must have reached the first figure, 10. In the earlier steps the
        // index is negative and there is nothing to compare with.
        const int earlier = static_cast<int>(figures.size()) - 1 - framesPerMove;
        if (earlier >= 0) {
            EXPECT_GE(bar->value(), figures[earlier]) << "after " << step << " reports";
        }
        // The bar may trail the latest report but must not run ahead of it.
        EXPECT_LE(bar->value(), figures.back());
    }
    EXPECT_EQ(card->statusText(), QString::fromUtf8("DECRYPTING LOCALLY \u00B7 61%"));
    motion::advanceFades(motion::standardDuration);
    // The bar counts in thousandths, so 0.61 is 610 exactly, without a remainder from the moves
    // that were cut short.
    EXPECT_EQ(bar->value(), 610);

    // A figure after a quiet spell moves the bar there in one move.
    controller.setProgress(0.8);
    motion::advanceFades(motion::standardDuration / 2);
    // Halfway through, the bar has to be strictly between the two figures: it neither waits nor
    // jumps.
    EXPECT_GT(bar->value(), 610);
    EXPECT_LT(bar->value(), 800);
    motion::advanceFades(motion::standardDuration / 2);
    EXPECT_EQ(bar->value(), 800);
    for (const QSize size : {QSize(1100, 800), QSize(1440, 900)}) {
        window.resize(size);
        // Lets the layout settle at the new size before the picture is taken.
        QApplication::processEvents();
        test::saveScreen(&window, QStringLiteral("progress_card_bar_%1x%2").arg(size.width()).arg(size.height()));
    }
    surface->close();
}

TEST(FileShare, ParamsAndAnchors) {
    const auto params = securedFileShareParams("/tmp/a.duzi", QRect(1, 2, 3, 4));
    EXPECT_EQ(params.files, QStringList{"/tmp/a.duzi"});
    EXPECT_EQ(params.subject, "Tressel secured file");
    QWidget window;
    window.resize(400, 300);
    auto* zero = new QWidget(&window);
    zero->resize(0, 0);
    // A widget without an area cannot anchor anything, so the origin falls back to a single pixel
    // at the centre of its window: (199, 149) for 400 by 300.
    EXPECT_EQ(sharePositionOriginFor(zero), QRect(window.rect().center(), QSize(1, 1)));
}

TEST(FileShare, FailsWhenNoComposerAnswers) {
    const QByteArray path = qgetenv("PATH");
    QTemporaryDir empty;
    // The search path points to an empty folder, so no program can be found by name and sharing
    // has to report a failure.
    qputenv("PATH", empty.path().toUtf8());
    // An expectation, not an assertion, so that the line restoring the search path is reached even
    // when it fails; the environment is shared with the tests that follow.
    EXPECT_FALSE(test::failureOf(shareSecuredFile("/tmp/a.duzi", QRect())).empty());
    qputenv("PATH", path);
}

}  // namespace
}  // namespace tressel
