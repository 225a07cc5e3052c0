// The plain-text marking view: offsets into the flat text, the button, the
// messages and the selection adjuster.
#include "viewers/text_redaction_viewer.h"

#include "support/async.h"
#include "support/screens.h"
#include "support/signal_gate.h"
#include "viewer_fixture.h"

#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include <qcoro/qcorosignal.h>

#include <stdexcept>

namespace tressel {
namespace {

using namespace std::chrono_literals;

// These tests mark sections in a text viewer by setting a selection and running the marking,
// either directly or through the button. The viewer may first hand the range to an adjuster, then
// adds the section to the controller, reports it through the callback that fills the created list,
// and shows a message. Offsets sent to the controller must index the original string unchanged,
// line breaks included. Messages run on the fixture's clock, so a test moves it forward before it
// expects an empty bar.
class MarkingView : public test::ViewerWindow {
protected:
    TextRedactionViewer* makeViewer(TextRedactionViewer::SelectionAdjuster adjuster = {}) {
        return place(new TextRedactionViewer(
            &controller, [this](const TextRedaction& section) { created.append(section); }, std::move(adjuster)));
    }

    // Selects `needle` where the text control shows it, found through the
    // control's own document (its positions, not the flat text's).
    static void selectShown(TextRedactionViewer* viewer, const QString& needle, bool backwards = false) {
        // The search gives a null cursor when the text is absent. The assertion then ends only
        // this helper, and the viewer keeps its earlier selection.
        const QTextCursor found = viewer->textControl()->document()->find(needle);
        ASSERT_FALSE(found.isNull()) << needle.toStdString();
        if (backwards) {
            // The first argument is the anchor and the second the caret, so swapping them imitates
            // a drag from right to left.
            viewer->select(found.selectionEnd(), found.selectionStart());
        } else {
            viewer->select(found.selectionStart(), found.selectionEnd());
        }
    }

    // Waits for the marking to finish, so its results can be checked on the following line.
    void mark(TextRedactionViewer* viewer) { test::await(viewer->markSelection()); }

    std::string barColour() const { return messages->styleSheet().toStdString(); }

    TextRedactionController controller;
    QList<TextRedaction> created;
};

TEST_F(MarkingView, OffsetsIndexTheFlatTextWhateverItsLineBreaks) {
    // Each text puts something before MARK that could shift the offsets: a two-unit line break, a
    // lone return, a Unicode separator or surrogate pairs. In the second text MARK starts at 16.
    // Counting each "\r\n" as one character would give 14.
    const QString cases[] = {
        "plain text with MARK inside",
        "one\r\ntwo\r\nthree MARK\r\nfour",
        "lone\rcarriage\rreturns MARK\r",
        "a line\u2028separator MARK\u2029after",
        QString::fromUtf8("faces \xF0\x9F\x98\x80\xF0\x9F\x98\x80 then MARK \xF0\x9F\x98\x80"),
        QString::fromUtf8("mixed\r\n\xF0\x9F\x98\x80\r\u2028\r\nMARK\r\n"),
    };
    TextRedactionViewer* viewer = makeViewer();
    for (const QString& text : cases) {
        for (const bool backwards : {false, true}) {
            SCOPED_TRACE(text.toStdString() + (backwards ? " (backwards)" : ""));
            controller.initialize(text);
            // A QTextDocument counts its closing paragraph mark, hence the minus one. Equal sizes
            // mean that each code unit of the text has its own position in the control.
            EXPECT_EQ(viewer->textControl()->document()->characterCount() - 1, text.size());
            selectShown(viewer, "MARK", backwards);
            mark(viewer);
            const QList<TextRedaction> sections = controller.redactions();
            ASSERT_EQ(sections.size(), 1);
            EXPECT_EQ(sections[0].startOffset(), text.indexOf("MARK"));
            EXPECT_EQ(sections[0].endOffset(), text.indexOf("MARK") + 4);
            EXPECT_EQ(sections[0].originalText(), "MARK");
            // A range that holds a surrogate pair and line breaks stays whole.
            const qsizetype from = text.indexOf("MARK") > 6 ? 2 : 0;
            // The range ends where MARK begins, so it touches the first section without
            // overlapping it. In the last text it runs from 2 to 13, across a surrogate pair and
            // several kinds of break.
            viewer->select(int(from), int(text.indexOf("MARK")));
            mark(viewer);
            ASSERT_EQ(controller.redactions().size(), 2);
            // The newer section is at index 0, because the list follows the order of the text and
            // not the order of creation.
            EXPECT_EQ(controller.redactions()[0].originalText(), text.mid(from, text.indexOf("MARK") - from));
        }
    }
}

TEST_F(MarkingView, MarkingFollowsTheSelectionAndNamesTheNewSection) {
    TextRedactionViewer* viewer = makeViewer();
    EXPECT_EQ(viewer->countLabel()->text(), "0 MARKED");
    EXPECT_EQ(viewer->markButton()->text(), "Select text to mark");
    EXPECT_FALSE(viewer->markButton()->isEnabled());
    controller.initialize("alpha beta gamma delta epsilon");

    viewer->select(6, 6);  // a caret alone
    EXPECT_FALSE(viewer->markButton()->isEnabled());
    viewer->select(10, 6);
    // The selection is reported as it was made, with the anchor first. Only the marking puts the
    // two ends in order.
    EXPECT_EQ(viewer->selection(), std::make_pair(10, 6));
    EXPECT_TRUE(viewer->markButton()->isEnabled());
    EXPECT_EQ(viewer->markButton()->text(), "Mark selected text");
    QTest::mouseClick(viewer->markButton(), Qt::LeftButton);
    // The click starts the marking without waiting for it, so events are run until the callback
    // has fired.
    ASSERT_TRUE(test::spinUntil([&] { return created.size() == 1; }));
    EXPECT_EQ(created[0].originalText(), "beta");
    EXPECT_EQ(viewer->countLabel()->text(), "1 MARKED");
    EXPECT_EQ(viewer->markButton()->text(), "Select text to mark");
    // A successful marking clears the selection, which also returns the button to its first text.
    EXPECT_FALSE(viewer->selection().has_value());
    EXPECT_EQ(messages->currentText(), "Section 1 created");
    EXPECT_NE(barColour().find("#e89350"), std::string::npos);
    EXPECT_EQ(clock->startedDelays().back(), 1000ms);
    clock->advance(1000ms);

    // The section is drawn highlighted in medium weight; its neighbours are not.
    QTextCursor inside(viewer->textControl()->document());
    // A cursor's format is that of the character before it. Position 8 therefore reads index 7,
    // inside "beta" (6 to 10), and position 12 reads index 11, the first letter of "gamma".
    inside.setPosition(8);
    EXPECT_EQ(inside.charFormat().background().color().rgba(), TextRedactionViewer::highlight);
    EXPECT_EQ(inside.charFormat().fontWeight(), QFont::Medium);
    inside.setPosition(12);
    EXPECT_NE(inside.charFormat().background().color().rgba(), TextRedactionViewer::highlight);

    // Over a section: refused, nothing added, the selection kept for another try.
    viewer->select(8, 12);
    mark(viewer);
    EXPECT_EQ(controller.redactions().size(), 1);
    EXPECT_EQ(messages->currentText(), "Selection overlaps with an existing redaction");
    EXPECT_NE(barColour().find("#ac3700"), std::string::npos);
    EXPECT_EQ(clock->startedDelays().back(), 2000ms);
    EXPECT_TRUE(viewer->markButton()->isEnabled());
    clock->advance(2000ms);

    // Touching a section is fine.
    viewer->select(10, 16);
    mark(viewer);
    ASSERT_EQ(controller.redactions().size(), 2);
    EXPECT_EQ(messages->currentText(), "Section 2 created");
    clock->advance(1000ms);

    // After section 1 goes, the next one is number 3 and the message says so.
    controller.removeRedaction(1);
    viewer->select(17, 22);
    mark(viewer);
    EXPECT_EQ(created.last().section(), 3);
    EXPECT_EQ(messages->currentText(), "Section 3 created");
    // The label counts the sections that exist, two here, while the newest one carries the number
    // 3.
    EXPECT_EQ(viewer->countLabel()->text(), "2 MARKED");
}

// An adjuster that waits until the test opens its gate.
struct GatedAdjuster {
    test::SignalGate gate;
    int calls = 0;
    std::function<std::optional<TextRange>(int, int)> answer;

    TextRedactionViewer::SelectionAdjuster adjuster() {
        // The returned function keeps a pointer to this object, so the object must outlive the
        // viewer that holds the function and any marking still waiting in it.
        return [this](int start, int end) -> QCoro::Task<std::optional<TextRange>> {
            // Counted before the wait, so a test can tell that the adjuster was entered while the
            // gate is still shut.
            ++calls;
            // A signal is not stored for later listeners, so the gate may be opened only after the
            // marking has reached this wait.
            co_await qCoro(&gate, &test::SignalGate::opened);
            co_return answer(start, end);
        };
    }
    void open() { gate.open(); }
};

TEST_F(MarkingView, TheAdjusterIsAwaitedAndMayWidenDeclineOrFail) {
    // The first answer turns 6 to 10 into 4 to 12, which reads "a beta g". Declining is silent,
    // while an exception is caught by the viewer and becomes a message. Neither of those two adds
    // a section.
    const struct {
        const char* name;
        std::function<std::optional<TextRange>(int, int)> answer;
        std::optional<QString> marked;
        QString message;
    } cases[] = {
        {"widens", [](int s, int e) { return TextRange{s - 2, e + 2}; }, QString("a beta g"), "Section 1 created"},
        {"declines", [](int, int) { return std::nullopt; }, std::nullopt, ""},
        {"fails", [](int, int) -> std::optional<TextRange> { throw std::runtime_error("mapping broke"); },
         std::nullopt, "That selection can't be marked. Please select again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatedAdjuster gated;
        gated.answer = c.answer;
        controller.initialize("alpha beta gamma");
        auto* viewer = makeViewer(gated.adjuster());
        viewer->select(6, 10);
        QTest::mouseClick(viewer->markButton(), Qt::LeftButton);
        // The press reaches the adjuster before it returns, so no events need to run first. The
        // test stops here otherwise, since everything below depends on a marking that is waiting.
        ASSERT_EQ(gated.calls, 1);
        EXPECT_TRUE(viewer->isAdjusting());
        // The selection still exists at this point. The button is disabled because an adjustment
        // is running.
        EXPECT_FALSE(viewer->markButton()->isEnabled());
        EXPECT_EQ(viewer->markButton()->text(), "Select text to mark");
        // A second press while adjusting starts nothing.
        test::await(viewer->markSelection());
        EXPECT_EQ(gated.calls, 1);

        gated.open();
        ASSERT_TRUE(test::spinUntil([&] { return !viewer->isAdjusting(); }));
        if (c.marked) {
            ASSERT_EQ(controller.redactions().size(), 1);
            EXPECT_EQ(controller.redactions()[0].originalText(), *c.marked);
        } else {
            EXPECT_TRUE(controller.redactions().isEmpty());
            EXPECT_TRUE(viewer->markButton()->isEnabled());  // the selection stays
        }
        EXPECT_EQ(messages->currentText(), c.message);
        // Lets the message run out, since the declining case expects an empty bar and would
        // otherwise find the text of the case before it.
        clock->advance(2000ms);
        // The viewer goes before the gated adjuster that its function points to, which is
        // destroyed at the end of this pass.
        delete viewer;
    }
}

TEST_F(MarkingView, AViewRemovedWhileAdjustingAddsNothing) {
    GatedAdjuster gated;
    // The answer is a valid range, so if nothing is added it is because the view is gone.
    gated.answer = [](int s, int e) { return TextRange{s, e}; };
    controller.initialize("alpha beta gamma");
    auto* viewer = makeViewer(gated.adjuster());
    viewer->select(0, 5);
    // The task starts at once and stops at the gate, so the viewer is deleted in the middle of a
    // marking.
    auto marking = viewer->markSelection();
    delete viewer;
    gated.open();
    // The resumed marking is followed to its end, which shows that it finishes without its viewer
    // and adds or reports nothing.
    test::await(std::move(marking));
    EXPECT_TRUE(controller.redactions().isEmpty());
    EXPECT_EQ(messages->currentText(), "");
}

TEST_F(MarkingView, TwoSectionsOnScreen) {
    TextRedactionViewer* viewer = makeViewer();
    const QString text =
        "Employee record\r\n\r\nName: Dana Whitfield\r\nSocial Security Number: 078-05-1120\r\n"
        "Salary: 84,500 per year\r\nStart date: 3 March 2021\r\n\r\nNotes: relocation approved; "
        "badge reissued after the office move.";
    controller.initialize(text);
    for (const QString& needle : {QString("078-05-1120"), QString("84,500 per year")}) {
        // Positions found in the original string go straight to the viewer, with no correction for
        // the "\r\n" breaks ahead of them.
        viewer->select(int(text.indexOf(needle)), int(text.indexOf(needle) + needle.size()));
        mark(viewer);
    }
    // This third range is selected but not marked, so the saved screen shows a live selection
    // beside the two highlights.
    viewer->select(int(text.indexOf("relocation")), int(text.indexOf("approved") + 8));
    ASSERT_EQ(controller.redactions().size(), 2);
    // Two sections were created, each with a message of 1000 ms, so the clock is moved twice to
    // leave the bar empty for the picture.
    clock->advance(1000ms);
    clock->advance(1000ms);
    EXPECT_EQ(messages->currentText(), "");
    // QFontInfo describes the font actually in use, not the one asked for, so a proportional
    // substitute would fail here.
    EXPECT_TRUE(QFontInfo(viewer->textControl()->document()->defaultFont()).fixedPitch());
    test::saveScreen(window.get(), "text_redaction_viewer");
}

}  // namespace
}  // namespace tressel
