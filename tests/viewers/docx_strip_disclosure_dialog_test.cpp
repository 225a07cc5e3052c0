// The Word disclosure dialog and the grouped text of a Word refusal.
#include "viewers/docx_strip_disclosure_dialog.h"

#include "services/layered_tasks.h"
#include "support/async.h"
#include "support/docx_builder.h"
#include "support/screens.h"
#include "viewer_fixture.h"

#include <QScrollArea>
#include <QScrollBar>

namespace tressel {
namespace docx_strip_disclosure_dialog_tests {
namespace {

using Kind = DisclosureLine::Kind;

// Short builders for expected lines. The pixel count has meaning only for a gap, so headings and
// bullets set it to 0 and a gap leaves its text empty.
DisclosureLine gap(int pixels) { return {Kind::gap, {}, pixels}; }
DisclosureLine heading(const QString& text) { return {Kind::heading, text, 0}; }
DisclosureLine bullet(const QString& text) { return {Kind::bullet, text, 0}; }

// The three section headings, spelled out in full so that a change of wording in the dialog fails
// here. They serve both the line lists and the label checks on the open dialog.
const QString kRemoved = "These are removed from the baked copy first, and are not recoverable from it:";
const QString kKept = QString::fromUtf8("These are kept exactly as they are \xE2\x80\x94 your selections do not cover them:");
const QString kLost = "One thing is lost for good:";

// Turns a line list into text, so a failed comparison shows readable rows: gap(12) prints as "[gap
// 12]", a heading starts with "# " and a bullet with "* ". Comparing these strings checks kind,
// order, wording and gap size together.
std::string describe(const QList<DisclosureLine>& lines) {
    std::string out;
    for (const DisclosureLine& line : lines) {
        out += line.kind == Kind::gap ? "[gap " + std::to_string(line.gap) + "]\n"
                                      : (line.kind == Kind::heading ? "# " : "* ") + line.text.toStdString() + "\n";
    }
    return out;
}

// Starts from no facts, which needs no dialog, then sets one fact at a time, so each must be
// enough by itself. The fifth argument, for what lies inside the selections, may be left out, as
// the first calls do.
TEST(DocxDisclosure, WarrantedByAnyFact) {
    EXPECT_FALSE(DocxStripDisclosureDialog::isWarranted(0, {}, 0, {}));
    EXPECT_TRUE(DocxStripDisclosureDialog::isWarranted(1, {}, 0, {}));
    EXPECT_TRUE(DocxStripDisclosureDialog::isWarranted(0, {"word/header1.xml"}, 0, {}));
    EXPECT_TRUE(DocxStripDisclosureDialog::isWarranted(0, {}, 1, {}));
    EXPECT_TRUE(DocxStripDisclosureDialog::isWarranted(0, {}, 0, {"comments"}));
    EXPECT_TRUE(DocxStripDisclosureDialog::isWarranted(0, {}, 0, {}, {"1 picture inside the selected passages"}));
}

TEST(DocxDisclosure, SectionsLinesAndGaps) {
    // Shared by two cases: the singular wording used when the shape count is exactly 1.
    const QString oneShape = "1 shape, text box or diagram is not redactable and passes through unchanged";
    // The facts are, in order: content controls that lose their labels, parts that pass through
    // unchanged, the shape count, what is removed, and what lies inside the selections. Sections
    // come out as removed, kept, lost, and one without facts is absent. A heading is followed by
    // gap(6), and a later section is preceded by gap(12). The lost section has that gap(12) even
    // when it stands alone, as the first plural case shows. Counts also change the verb: 1
    // "control that spans", 2 "controls that span".
    const struct {
        const char* name;
        DocxDisclosure facts;
        QList<DisclosureLine> lines;
    } cases[] = {
        {"nothing", {0, {}, 0, {}, {}}, {}},
        {"only labels lost, plural",
         {2, {}, 0, {}, {}},
         {gap(12), heading(kLost), gap(6),
          bullet("labels removed from 2 content controls that span more than one section")}},
        {"one shape", {0, {}, 1, {}, {}}, {heading(kKept), gap(6), bullet(oneShape)}},
        {"every section, singular",
         {1, {"word/footer1.xml"}, 1, {"Comments", "Revision history"}, {}},
         {heading(kRemoved), gap(6), bullet("Comments"), bullet("Revision history"), gap(12), heading(kKept), gap(6),
          bullet("word/footer1.xml is not redactable in this version and passes through unchanged"), bullet(oneShape),
          gap(12), heading(kLost), gap(6),
          bullet("labels removed from 1 content control that spans more than one section")}},
        {"stripped and plural shapes",
         {0, {}, 3, {"Comments"}, {}},
         {heading(kRemoved), gap(6), bullet("Comments"), gap(12), heading(kKept), gap(6),
          bullet("3 shapes, text boxes or diagrams are not redactable and pass through unchanged")}},
        {"what the selections hold comes first among what is kept",
         {0, {"word/footnotes.xml"}, 0, {}, {"1 footnote inside the selected passages stays visible to every reader"}},
         {heading(kKept), gap(6), bullet("1 footnote inside the selected passages stays visible to every reader"),
          bullet("word/footnotes.xml is not redactable in this version and passes through unchanged")}},
    };
    // Lists are compared through describe, and the case name is added to the output because the
    // facts themselves are not printed.
    for (const auto& c : cases) {
        EXPECT_EQ(describe(DocxStripDisclosureDialog::lines(c.facts)), describe(c.lines)) << c.name;
    }
}

TEST(DocxDisclosure, GroupedRefusalText) {
    const QString message = "This document contains features that cannot be safely redacted yet";
    // These build detail lines in the form the grouping recognises. In a group the leading
    // "unsupported element" is taken off, so the line for "a" shows as "a in word/document.xml"; a
    // line left on its own keeps its full text.
    auto element = [](const QString& name) { return "unsupported element " + name + " in word/document.xml"; };
    auto attribute = [](const QString& name) { return "unsupported attribute " + name + " in word/document.xml"; };
    // A single unsupported part stays as its full sentence, as the last bullet of the interleaved
    // case shows.
    const QString part = "unsupported part: word/people.xml \u2014 Tressel redacts documents whose parts it has "
                         "reviewed, and this one is not among them";
    const QString dash = "    \u2013 ";
    // Grouping starts at two details of one kind. Up to three are listed, and the rest are only
    // counted: four elements give a, b, c and "and 1 more". A group stands where its first member
    // stood, so in the interleaved case the attributes, first seen second, come before the
    // elements, and "second other line" follows both groups although it arrived between their
    // members.
    const struct {
        const char* name;
        QStringList details;
        QString text;
    } cases[] = {
        {"no details", {}, message},
        {"one element reads as it came", {element("w:foo")}, message + ":\n\u2022 " + element("w:foo")},
        {"three elements, all listed",
         {element("a"), element("b"), element("c")},
         message + ":\n\u2022 3 unsupported elements, including:\n" + dash + "a in word/document.xml\n" + dash +
             "b in word/document.xml\n" + dash + "c in word/document.xml"},
        {"four elements, one more",
         {element("a"), element("b"), element("c"), element("d")},
         message + ":\n\u2022 4 unsupported elements, including:\n" + dash + "a in word/document.xml\n" + dash +
             "b in word/document.xml\n" + dash + "c in word/document.xml\n" + dash + "and 1 more"},
        {"interleaved kinds keep their first places",
         {"first other line", attribute("x"), element("a"), "second other line", attribute("y"), element("b"), part},
         message + ":\n\u2022 first other line\n\u2022 2 unsupported attributes, including:\n" + dash +
             "x in word/document.xml\n" + dash + "y in word/document.xml\n\u2022 2 unsupported elements, including:\n" +
             dash + "a in word/document.xml\n" + dash + "b in word/document.xml\n\u2022 second other line\n\u2022 " +
             part},
    };
    for (const auto& c : cases) {
        // The details go in as the exception's list, the same way a real refusal would carry them,
        // and the heading message comes from the exception too.
        const DocxDuziException error("docx_unsupported_feature", message, c.details);
        EXPECT_EQ(describeDocxBlockerGrouped(error).toStdString(), c.text.toStdString()) << c.name;
    }
    // Several unsupported parts fold into one line before the grouping.
    const DocxDuziException parts(
        "docx_unsupported_feature", message,
        {part, QString(part).replace("people.xml", "x.xml"), element("a"), element("b")});
    // Only the start is compared, so the wording after the two part names is left open. The second
    // part was made from a copy, because replace edits a QString in place and would otherwise have
    // changed the first.
    EXPECT_TRUE(describeDocxBlockerGrouped(parts).startsWith(message + ":\n\u2022 unsupported parts: word/people.xml, "
                                                                       "word/x.xml"));
    // Folding the parts must not disturb the other details: the two elements after them still form
    // their own group.
    EXPECT_TRUE(describeDocxBlockerGrouped(parts).contains("\n\u2022 2 unsupported elements, including:\n"));
}

// Adds nothing to the viewer window fixture; it gives these tests their own suite name and a type
// for the close callbacks to take.
class DisclosureDialog : public test::ViewerWindow {};

// Each way of closing the dialog runs against a fresh one. Only the continue button may answer
// true; cancel, a click outside and Escape must all count as a no.
TEST_F(DisclosureDialog, ShowsTheFactsAndAnswersOnlyContinueWithTrue) {
    const struct {
        const char* name;
        std::function<void(DisclosureDialog*)> close;
        bool answer;
    } cases[] = {
        {"continue", [](DisclosureDialog* t) { t->press("disclosure_continue"); }, true},
        {"cancel", [](DisclosureDialog* t) { t->press("disclosure_cancel"); }, false},
        {"outside", [](DisclosureDialog* t) { t->clickOutside(); }, false},
        {"escape", [](DisclosureDialog* t) { QTest::keyClick(t->dialog(), Qt::Key_Escape); }, false},
    };
    for (const auto& c : cases) {
        // The call returns while the dialog is still open and hands back a pending answer, which
        // lets the contents be checked before anything closes it.
        auto answer = DocxStripDisclosureDialog::show(window.get(), 2, {"word/footer1.xml"}, 1,
                                                      {"Comments and their replies", "Tracked changes"}, {});
        // ASSERT stops here if no dialog opened, because the lines below dereference it.
        ASSERT_NE(dialog(), nullptr) << c.name;
        EXPECT_EQ(dialog()->titleLabel()->text(), "Before baking this document");
        EXPECT_EQ(labels(dialog(), "disclosure_heading"), (QStringList{kRemoved, kKept, kLost}));
        // Five bullets: two removed items, one part, one shape line and one line for the two
        // content controls, since a count gives one line and not one per item.
        EXPECT_EQ(labels(dialog(), "disclosure_bullet").size(), 5);
        EXPECT_EQ(dialog()->findChild<QWidget*>("disclosure_column")->width(), 480);
        // One picture is enough, as all four cases show the same facts. The name is made a
        // std::string because comparing two char pointers would compare addresses.
        if (std::string(c.name) == "continue") {
            test::saveScreen(window.get(), "docx_strip_disclosure_dialog");
        }
        // The dialog has to be closed before the answer is awaited, since closing is what settles
        // it.
        c.close(this);
        EXPECT_EQ(test::await(std::move(answer)), c.answer) << c.name;
    }
}

// Forty removed items are far more than fit at once. The card must stay within the dialog's area
// and the list must scroll, or the buttons could be pushed out of reach.
TEST_F(DisclosureDialog, ALongListScrollsInsideTheWindow) {
    QStringList carriers;
    for (int i = 1; i <= 40; ++i) {
        carriers << "Carrier number " + QString::number(i);
    }
    // Uses build instead of show, as the test needs the dialog itself to measure and no answer
    // from it.
    BarrierDialog* open = DocxStripDisclosureDialog::build(window.get(), {0, {}, 0, carriers, {}});
    open->open();
    // Lets pending layout and show events run first; geometry and scroll bar visibility read
    // before that could be out of date.
    QApplication::processEvents();
    auto* scroll = open->findChild<QScrollArea*>("disclosure_scroll");
    EXPECT_TRUE(open->rect().contains(open->card()->geometry()));
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
    // Ends the dialog by hand, since no button is pressed in this test.
    open->finish(BarrierDialog::dismissed);
}

TEST_F(DisclosureDialog, ATextBoxFoundByTheWordEngineIsListed) {
    // One visible paragraph, then one with a text box inside a shape. The shape, the text box and
    // the paragraph within it are nested, and together they must count as one opaque subtree, not
    // several.
    const QString body =
        "<w:p><w:r><w:t>Visible body text</w:t></w:r></w:p>"
        "<w:p><w:r><w:pict><v:shape id=\"box\" style=\"width:120pt;height:40pt\"><v:textbox><w:txbxContent><w:p><w:r>"
        "<w:t>inside the box</w:t></w:r></w:p></w:txbxContent></v:textbox></v:shape></w:pict></w:r></w:p>";
    const QByteArray bytes = test::DocxBuilder::minimal(body).build();
    // Runs the real analysis on a built document, so this test ties the engine's counts to the
    // dialog's wording instead of using made-up facts.
    const DocxAnalysisRecord analysis = test::await(analyzeDocxInBackground(bytes));
    EXPECT_EQ(analysis.opaqueSubtrees, 1);
    // The same analysis values are passed to isWarranted and then to show, so the check covers the
    // very facts the dialog displays.
    ASSERT_TRUE(DocxStripDisclosureDialog::isWarranted(0, analysis.notRedactableStores, analysis.opaqueSubtrees,
                                                       analysis.strippedCarriers));
    auto answer = DocxStripDisclosureDialog::show(window.get(), 0, analysis.notRedactableStores,
                                                  analysis.opaqueSubtrees, analysis.strippedCarriers, {});
    ASSERT_NE(dialog(), nullptr);
    // Looks for the one line instead of comparing the full list, so other bullets the analysis may
    // add do not matter here.
    EXPECT_TRUE(labels(dialog(), "disclosure_bullet")
                    .contains("1 shape, text box or diagram is not redactable and passes through unchanged"));
    press("disclosure_continue");
    EXPECT_TRUE(test::await(std::move(answer)));
}

// A shape drawn between the words of a passage: the Word engine's plan names
// it, and the dialog lists it before the seal.
TEST_F(DisclosureDialog, AShapeInsideAPassageIsListed) {
    // Three runs: "alpha ", a rectangle, then "secret". The preserve attribute keeps the trailing
    // space, which the offsets below depend on.
    const QString body =
        "<w:p><w:r><w:t xml:space=\"preserve\">alpha </w:t></w:r>"
        "<w:r><w:pict><v:rect style=\"width:20pt;height:20pt\"/></w:pict></w:r>"
        "<w:r><w:t>secret</w:t></w:r></w:p>";
    const QByteArray bytes = test::DocxBuilder::minimal(body).build();
    // The redaction covers 0 to 12: six characters of "alpha " and six of "secret". The shape
    // between them adds no characters, so the range spans it without showing it in the text.
    const DocxRedactionPlanRecord plan = test::await(planDocxRedactionInBackground(
        bytes, {TextRedaction(1, 0, 12, QStringLiteral("alpha secret"), QStringLiteral("Layer A"))}));
    const QString line = "1 shape inside the selected passages stays visible to every reader";
    EXPECT_EQ(plan.insideSelections, QStringList{line});
    // Every other fact is empty or 0, so the plan's line alone must open the kept section: exactly
    // one heading and one bullet, with the plan's sentence shown word for word.
    auto answer = DocxStripDisclosureDialog::show(window.get(), 0, {}, 0, {}, plan.insideSelections);
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(labels(dialog(), "disclosure_heading"), QStringList{kKept});
    EXPECT_EQ(labels(dialog(), "disclosure_bullet"), QStringList{line});
    // Cancelling here, after the previous test continued, checks that a dialog opened only by such
    // a line can still be refused.
    press("disclosure_cancel");
    EXPECT_FALSE(test::await(std::move(answer)));
}

}  // namespace
}  // namespace docx_strip_disclosure_dialog_tests
}  // namespace tressel
