// Word selections of the layered editor (links taken in whole, fields
// refused) and the confirmations before a layered Word or workbook duzi.
#include "workbench/layered_word_selection.h"

#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_test_support.h"
#include "support/async.h"
#include "support/temp_files.h"
#include "support/docx_builder.h"
#include "support/pptx_builder.h"
#include "support/screens.h"
#include "viewers/docx_strip_disclosure_dialog.h"
#include "viewers/viewer_fixture.h"
#include "viewers/viewers_test_support.h"
#include "word/docx_duzi_exception.h"

#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

#include <stdexcept>

namespace tressel {
namespace {

DocxHyperlinkSpan link(const QString& text, qsizetype start, qsizetype end) {
    return {text, end, start};
}

TEST(DocxLinkSnapping, WidensToWholeLinksAndNamesThem) {
    const QList<DocxHyperlinkSpan> one{link("alpha", 10, 20)};
    // The second link starts at 18, inside the first one, which ends at 20. A selection that
    // touches only one of them can therefore be widened into the other.
    const QList<DocxHyperlinkSpan> two{link("a", 10, 20), link("b", 18, 25)};
    // The expected value lists the new start, the new end and the names of the links that forced
    // the widening. A link the selection already covers whole is not named, and one that merely
    // touches an edge is left alone, since the end of a range lies just past its last character.
    const struct {
        const char* name;
        QList<DocxHyperlinkSpan> links;
        qsizetype start, end;
        DocxLinkSnap expected;
    } cases[] = {
        {"cuts the link's tail", one, 15, 30, {10, 30, {"alpha"}}},
        {"inside the link", one, 12, 18, {10, 20, {"alpha"}}},
        {"covers the link exactly", one, 10, 20, {10, 20, {}}},
        {"covers the link and more", one, 5, 25, {5, 25, {}}},
        {"ends where the link starts", one, 0, 10, {0, 10, {}}},
        {"starts where the link ends", one, 20, 30, {20, 30, {}}},
        {"two overlapping links", two, 19, 22, {10, 25, {"a", "b"}}},
        // The second link widens the range back into the first one, which the
        // pass had already skipped: only a further pass takes it in.
        {"reached by a later pass", two, 22, 24, {10, 25, {"a", "b"}}},
        {"no links", {}, 3, 4, {3, 4, {}}},
    };
    // For the range 22..24 the first link, 10..20, does not overlap, but the second, 18..25, does
    // and widens the range to 18..25. That now cuts the first link, so the result is 10..25. The
    // names still come out as "a", "b", in the order of the list and not in the order of
    // discovery.
    for (const auto& c : cases) {
        EXPECT_EQ(snapDocxSelectionToLinks(c.links, c.start, c.end), c.expected) << c.name;
    }
}

TEST(DocxFieldCover, SinglePositionsOnlyStrictlyInsideAndSpansByOverlap) {
    // A field whose start and end are equal has no length, so the ordinary overlap test does not
    // fit it. It counts as covered only when start < 5 < end: 3..8 covers it, while 5..8 and 3..5
    // only touch it.
    const QList<DocxTextSpan> point{{5, 5}};
    // A field with a length is covered as soon as one character is shared, that is when start < 48
    // and end > 40. So 30..41 reaches its first character, 47..60 its last one, and 30..40 and
    // 48..50 stay just outside.
    const QList<DocxTextSpan> result{{40, 48}};
    const struct {
        QList<DocxTextSpan> fields;
        qsizetype start, end;
        bool covers;
    } cases[] = {
        {point, 3, 8, true}, {point, 5, 8, false}, {point, 3, 5, false}, {point, 6, 9, false},
        {result, 30, 41, true}, {result, 47, 60, true}, {result, 42, 44, true},
        {result, 30, 40, false}, {result, 48, 50, false}, {{}, 0, 100, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(coversDocxField(c.fields, c.start, c.end), c.covers) << c.start << ".." << c.end;
    }
}

TEST(DocxLinkSnapping, QuestionNamesEveryLinkQuoted) {
    // One name gives the singular "link", several give "links". The names are parted by commas
    // with "and" before the last alone, and the question puts the same phrase into its sentence.
    EXPECT_EQ(docxLinkSnapQuestion({"Terms"}),
              "Links can only be redacted whole. Extend your selection to the entire link 'Terms'?");
    EXPECT_EQ(docxLinkPhrase({"a", "b"}), "the entire links 'a' and 'b'");
    EXPECT_EQ(docxLinkPhrase({"a", "b", "c"}), "the entire links 'a', 'b' and 'c'");
}

// What the adjuster asked of its screen.
struct PromptLog {
    QList<QStringList> asked;
    int notices = 0;
    bool answer = true;
    bool throws = false;

    // Both callbacks hold a pointer to this log, so the log has to outlive the adjustment that
    // uses them. The tests keep it in a local and await the result before it goes.
    DocxSelectionPrompts prompts() {
        // This lambda is a coroutine whose captures stay in the closure object, so the prompts
        // must exist until its task ends. The list is a by-value parameter and is kept by the
        // coroutine itself.
        return {[this](QStringList links) -> QCoro::Task<bool> {
                    // The question is recorded before the prompt can fail, so a broken dialog
                    // still shows up as asked.
                    asked.append(links);
                    if (throws) {
                        // Thrown inside a coroutine, the exception is kept in the task and
                        // surfaces where the adjuster awaits the answer, not at the call.
                        throw std::runtime_error("dialog broke");
                    }
                    co_return answer;
                },
                [this] { ++notices; }};
    }
};

TEST(DocxSelectionAdjuster, AsksBeforeWideningAndRefusesFields) {
    // A link at 10..20 and one at 35..45; a field result at 40..48 that a
    // selection 30..38 reaches only through the second link.
    DocxAnalysisRecord analysis;
    analysis.hyperlinkSpans = {link("Terms", 10, 20), link("Index", 35, 45)};
    // The second field has no length and lies at 60, so the selection 55..65 encloses it without
    // any link being involved.
    analysis.fieldSpans = {{40, 48}, {60, 60}};
    using Range = std::optional<TextRange>;
    // The asked and notices columns show the order of the checks. For 30..38 the link at 35..45
    // widens the range to 30..45, which overlaps the field at 40..48; the user gets the notice and
    // is never asked about a widening that would be refused anyway. A declined widening yields no
    // range at all, not the original 15..30.
    const struct {
        const char* name;
        int start, end;
        bool answer;
        Range expected;
        QList<QStringList> asked;
        int notices;
    } cases[] = {
        {"widened after Continue", 15, 30, true, TextRange{10, 30}, {{"Terms"}}, 0},
        {"declined widening", 15, 30, false, std::nullopt, {{"Terms"}}, 0},
        {"exact cover asks nothing", 10, 20, true, TextRange{10, 20}, {}, 0},
        {"field reached by widening", 30, 38, true, std::nullopt, {}, 1},
        {"field at one position", 55, 65, true, std::nullopt, {}, 1},
        {"plain text", 21, 30, true, TextRange{21, 30}, {}, 0},
    };
    for (const auto& c : cases) {
        // A fresh log for every case keeps the questions and notices of one selection out of the
        // counts of the next.
        PromptLog prompts;
        prompts.answer = c.answer;
        const Range adjusted =
            test::await(adjustDocxSelection(std::make_shared<const DocxAnalysisRecord>(analysis), c.start, c.end, prompts.prompts()));
        EXPECT_EQ(adjusted, c.expected) << c.name;
        EXPECT_EQ(prompts.asked, c.asked) << c.name;
        EXPECT_EQ(prompts.notices, c.notices) << c.name;
    }

    // Without an analysis the range stays; a failing prompt refuses the
    // selection and is logged, never thrown.
    PromptLog none;
    // The range 15..30 would cut the first link, so getting it back unchanged shows that no links
    // are considered without an analysis. The outer parentheses keep the comma inside the braces
    // from splitting the macro's arguments.
    EXPECT_EQ(test::await(adjustDocxSelection(nullptr, 15, 30, none.prompts())), (TextRange{15, 30}));
    EXPECT_TRUE(none.asked.isEmpty());
    test::RecordedLog log;
    PromptLog broken;
    // The same range needs a widening with this analysis, so the prompt is certain to be reached
    // and to throw.
    broken.throws = true;
    EXPECT_EQ(test::await(adjustDocxSelection(std::make_shared<const DocxAnalysisRecord>(analysis), 15, 30, broken.prompts(), log.log)),
              std::nullopt);
    // One failing prompt leaves one error in the log, which is the only trace of it besides the
    // refused selection.
    ASSERT_EQ(log.errors.size(), 1);
}

class LinkSnapDialog : public test::ViewerWindow {};

TEST_F(LinkSnapDialog, ContinueWidensCancelAndOutsideDecline) {
    // The task is kept instead of being awaited at once, because it ends only when the dialog is
    // answered. The dialog is already open when the call returns, so the test can inspect it and
    // press its buttons first.
    auto answer = confirmDocxLinkSnap(window.get(), {"Terms", "Index"});
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->titleLabel()->text(), "Extend the selection?");
    EXPECT_EQ(labels(dialog(), "docx_link_snap_question"),
              QStringList{"Links can only be redacted whole. Extend your selection to the entire links 'Terms' and "
                          "'Index'?"});
    test::saveScreen(window.get(), "layered_docx_link_snap_dialog");
    press("docx_link_snap_continue");
    // A task can be moved but not copied, hence the move into await.
    EXPECT_TRUE(test::await(std::move(answer)));

    auto cancelled = confirmDocxLinkSnap(window.get(), {"Terms"});
    press("docx_link_snap_cancel");
    EXPECT_FALSE(test::await(std::move(cancelled)));
    auto dismissed = confirmDocxLinkSnap(window.get(), {"Terms"});
    // A click beside the dialog answers the question with no, the same as Cancel, so dismissing it
    // can never widen a selection.
    clickOutside();
    EXPECT_FALSE(test::await(std::move(dismissed)));
}

// Scripted workers and dialogs of the confirmations, with what they were
// asked.
struct ScriptedConfirmations {
    // By default the plan is an empty record: no labels lost and nothing inside the passages to
    // tell of. A test replaces the function to return other figures, to throw or to act on the
    // window in the middle of planning.
    std::function<DocxRedactionPlanRecord()> plan = [] { return DocxRedactionPlanRecord{}; };
    bool dialogAnswer = true;
    int docxDialogs = 0;
    int xlsxDialogs = 0;
    int uncoveredDialogs = 0;
    QStringList shownInside;  // what the Word dialog was given of the selections' insides
    QByteArray plannedBytes;
    test::RecordedLog log;

    // The callbacks and the log pointer all refer to this object, so it must stay in place until
    // the confirmation has been awaited. Ports taken from it also keep writing to it when a test
    // replaces one of them.
    LayeredConfirmationPorts ports() {
        LayeredConfirmationPorts ports;
        // The bytes are kept before the plan runs, so they are on record even when the plan
        // throws. An exception from the plan reaches the confirmation at its await, as one from a
        // real worker would.
        ports.planDocx = [this](QByteArray bytes, QList<TextRedaction>) -> QCoro::Task<DocxRedactionPlanRecord> {
            plannedBytes = bytes;
            co_return plan();
        };
        // Of everything the dialog is given, only the last list is kept for the checks; the
        // counter tells whether it was opened at all.
        ports.showDocxDisclosure = [this](QWidget*, int, QStringList, int, QStringList,
                                          QStringList inside) -> QCoro::Task<bool> {
            ++docxDialogs;
            shownInside = inside;
            co_return dialogAnswer;
        };
        ports.showXlsxAudit = [this](QWidget*, std::vector<TaintedCell>, std::vector<std::pair<QString, QString>>,
                                     QStringList) -> QCoro::Task<bool> {
            ++xlsxDialogs;
            co_return dialogAnswer;
        };
        // This dialog writes to the same list as the Word one. The two stay distinguishable by
        // their counters.
        ports.showUncovered = [this](QWidget*, QStringList inside) -> QCoro::Task<bool> {
            ++uncoveredDialogs;
            shownInside = inside;
            co_return dialogAnswer;
        };
        ports.log = &log.log;
        return ports;
    }
};

class PreDuziConfirmations : public test::ViewerWindow {};

TEST_F(PreDuziConfirmations, WordPlanDecidesWhetherToAsk) {
    // The bytes are no real document. That does no harm here because the scripted plan never
    // parses them; they only have to arrive unchanged.
    const QByteArray bytes("analysed bytes");
    DocxAnalysisRecord quiet;
    DocxAnalysisRecord stripped;
    stripped.strippedCarriers = {"Comments"};
    // Any one of the three sources is enough for the dialog: a lost label from the plan, a
    // stripped carrier from the analysis or a line about the passages' insides. The first row
    // answers no and still proceeds, which shows that the answer is not consulted when there is
    // nothing to disclose.
    const struct {
        const char* name;
        DocxAnalysisRecord analysis;
        int labelsLost;
        QStringList inside;
        bool answer;
        bool proceeds;
        int dialogs;
    } cases[] = {
        {"nothing to disclose", quiet, 0, {}, false, true, 0},
        {"a lost label, confirmed", quiet, 1, {}, true, true, 1},
        {"stripped carriers, declined", stripped, 0, {}, false, false, 1},
        {"a picture inside a passage, declined", quiet, 0,
         {"1 picture inside the selected passages stays visible to every reader"}, false, false, 1},
    };
    for (const auto& c : cases) {
        ScriptedConfirmations script;
        // The plan reads the current case by reference, which holds because the confirmation is
        // awaited within the same turn.
        script.plan = [&] { return DocxRedactionPlanRecord{c.labelsLost, 0, c.inside, {}}; };
        script.dialogAnswer = c.answer;
        const LayeredDuziConfirmation answer = test::await(
            confirmDocxRedaction(window.get(), bytes, std::make_shared<const DocxAnalysisRecord>(c.analysis), {}, script.ports()));
        EXPECT_EQ(answer.proceed, c.proceeds) << c.name;
        // Declining is a decision and not a failure, so it stops the duzi without a text for the
        // failure card.
        EXPECT_EQ(answer.loadError, std::nullopt) << c.name;
        EXPECT_EQ(script.docxDialogs, c.dialogs) << c.name;
        EXPECT_EQ(script.shownInside, c.inside) << c.name;
        // The planner has to work on the very bytes that were handed in, since a plan made from
        // other content would not describe this document.
        EXPECT_EQ(script.plannedBytes, bytes) << c.name;
    }
}

TEST_F(PreDuziConfirmations, WordRefusalsAndFailuresGoToTheFailureCard) {
    // The refusal carries two separate blockers. The expected text is made by the same grouping
    // function as the real one, so this test checks the routing of the message and not its
    // wording.
    const DocxDuziException refusal(docx::unsupportedFeature, "This document uses features that cannot be redacted",
                                    {"unsupported element w:foo", "unsupported element w:bar"});
    // A refusal by the engine is an expected outcome: its own explanation is shown and a warning
    // logged. Missing bytes and unexpected exceptions get the fixed text and an error. In the
    // first row the plan would succeed, so the refusal there comes from the missing bytes alone.
    const struct {
        const char* name;
        std::optional<QByteArray> bytes;
        // The functions that only throw spell out their return type. Without it they would be
        // deduced to return void and would not convert to this function type.
        std::function<DocxRedactionPlanRecord()> plan;
        QString loadError;
        int warnings, errors;
    } cases[] = {
        {"no bytes", std::nullopt, [] { return DocxRedactionPlanRecord{}; }, kLayeredFileUnreadable, 0, 1},
        {"engine refusal", QByteArray("x"), [&]() -> DocxRedactionPlanRecord { throw refusal; },
         describeDocxBlockerGrouped(refusal), 1, 0},
        {"other failure", QByteArray("x"),
         []() -> DocxRedactionPlanRecord { throw std::runtime_error("worker died"); }, kLayeredFileUnreadable, 0, 1},
    };
    for (const auto& c : cases) {
        ScriptedConfirmations script;
        script.plan = c.plan;
        const LayeredDuziConfirmation answer =
            test::await(confirmDocxRedaction(window.get(), c.bytes, nullptr, {}, script.ports()));
        EXPECT_FALSE(answer.proceed) << c.name;
        EXPECT_EQ(answer.loadError, c.loadError) << c.name;
        EXPECT_EQ(script.log.warnings.size(), c.warnings) << c.name;
        EXPECT_EQ(script.log.errors.size(), c.errors) << c.name;
    }

    // A page that is gone by the end of the plan shows nothing and goes on
    // with nothing.
    ScriptedConfirmations gone;
    // Hiding the window from within the plan puts the change exactly between the planning and the
    // dialog. The plan reports one lost label, which would open the dialog if the page were still
    // there.
    gone.plan = [this] {
        window->hide();
        return DocxRedactionPlanRecord{1, 0, {}, {}};
    };
    const LayeredDuziConfirmation answer =
        test::await(confirmDocxRedaction(window.get(), QByteArray("x"), nullptr, {}, gone.ports()));
    EXPECT_FALSE(answer.proceed);
    // No error is reported either: with the page gone there is nothing left to show a failure card
    // on.
    EXPECT_EQ(answer.loadError, std::nullopt);
    EXPECT_EQ(gone.docxDialogs, 0);
}

TEST_F(PreDuziConfirmations, RealWordDocumentWithNothingToDiscloseAsksNothing) {
    const QByteArray bytes =
        test::DocxBuilder::minimal("<w:p><w:r><w:t xml:space=\"preserve\">Salary 100 and more</w:t></w:r></w:p>")
            .build();
    const DocxAnalysisRecord analysis = test::await(analyzeDocxInBackground(bytes));
    // "Salary 100" is ten characters long, so the section runs from 0 to 10 and carries the same
    // ten characters, taken from the analysed text.
    const QList<TextRedaction> sections{TextRedaction(1, 0, 10, analysis.plainText.left(10), QString("salary"))};
    ScriptedConfirmations script;
    // Only the planner is replaced; the dialogs stay scripted, so an unexpected question would be
    // counted instead of waiting for a click.
    LayeredConfirmationPorts ports = script.ports();
    ports.planDocx = {};  // the real engine
    const LayeredDuziConfirmation answer =
        test::await(confirmDocxRedaction(window.get(), bytes, std::make_shared<const DocxAnalysisRecord>(analysis), sections, ports));
    EXPECT_TRUE(answer.proceed) << answer.loadError.value_or("").toStdString();
    EXPECT_EQ(script.docxDialogs, 0);
}

// The cell has no type attribute, which in a worksheet means a number, so the value must be
// numeric text. Text cells have to be written as inline strings, as the header below is.
QString cell(const QString& address, const QString& value) {
    return QStringLiteral("<c r=\"%1\"><v>%2</v></c>").arg(address, value);
}

TEST_F(PreDuziConfirmations, WorkbookAnalysedFromAFreshReadWithTheRealEngine) {
    QTemporaryDir dir;
    const QString header = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Item</t></is></c></row>";
    // Column B is the selected one in these workbooks. Here nothing but plain numbers surrounds
    // it, so no other cell depends on it.
    const QByteArray plain =
        test::oneSheetWorkbook(header + "<row r=\"2\">" + cell("A2", "4") + cell("B2", "7") + "</row>", "Budget");
    // C2 lies outside the selected column but is computed from it and keeps its result, 7 * 2 =
    // 14. Anyone who can read 14 and the formula can work out the 7.
    const QByteArray tainted = test::oneSheetWorkbook(
        header + "<row r=\"2\">" + cell("B2", "7") + "<c r=\"C2\"><f>B2*2</f><v>14</v></c></row>", "Budget");
    // D7 draws on both B7 and C7, 2 * 3 = 6. Selecting both columns makes it depend on two fields
    // at once, which is refused before any question is asked.
    const QByteArray twoFields = test::oneSheetWorkbook(
        header + "<row r=\"7\">" + cell("B7", "2") + cell("C7", "3") + "<c r=\"D7\"><f>B7*C7</f><v>6</v></c></row>",
        "Budget");

    // Nothing tainted: no dialog, and the request carries the bytes read.
    ScriptedConfirmations quiet;
    const QString plainPath = test::writeTestFile(dir, "plain.xlsx", plain);
    LayeredDuziConfirmation answer =
        test::await(confirmXlsxRedaction(window.get(), plainPath, {"Budget!B"}, quiet.ports()));
    EXPECT_TRUE(answer.proceed);
    // The bytes that were analysed are passed on with the answer, so a later change of the file on
    // disk cannot part the analysis from the content it was made for.
    EXPECT_EQ(answer.preReadContent, plain);
    EXPECT_EQ(quiet.xlsxDialogs, 0);

    // A tainted formula: the audit dialog decides.
    for (const bool agreed : {true, false}) {
        ScriptedConfirmations asked;
        asked.dialogAnswer = agreed;
        answer = test::await(
            confirmXlsxRedaction(window.get(), test::writeTestFile(dir, "tainted.xlsx", tainted), {"Budget!B"}, asked.ports()));
        EXPECT_EQ(asked.xlsxDialogs, 1);
        EXPECT_EQ(answer.proceed, agreed);
        // Content comes along only with a yes; after a declined audit the list of bytes is empty.
        EXPECT_EQ(answer.preReadContent.isEmpty(), !agreed);
    }

    // A formula over two selected columns: the engine's refusal, as a warning.
    ScriptedConfirmations refused;
    answer = test::await(confirmXlsxRedaction(window.get(), test::writeTestFile(dir, "two.xlsx", twoFields),
                                              {"Budget!B", "Budget!C"}, refused.ports()));
    EXPECT_FALSE(answer.proceed);
    ASSERT_TRUE(answer.loadError.has_value());
    EXPECT_TRUE(answer.loadError->startsWith("A formula depends on more than one protected field"))
        << answer.loadError->toStdString();
    EXPECT_EQ(refused.log.warnings.size(), 1);
    // The user is not asked to confirm something the engine will not do.
    EXPECT_EQ(refused.xlsxDialogs, 0);

    // A file that cannot be read: the fixed text, as an error.
    ScriptedConfirmations missing;
    answer = test::await(
        confirmXlsxRedaction(window.get(), dir.filePath("missing.xlsx"), {"Budget!B"}, missing.ports()));
    // The path was never written, so the read itself fails, and that ends in the fixed text as for
    // a Word document without bytes.
    EXPECT_EQ(answer.loadError, kLayeredFileUnreadable);
    EXPECT_EQ(missing.log.errors.size(), 1);
}

// Every other layered type asks the same question of its engine: a deck
// whose selected slide shares a picture with a slide left in the deck is
// named in the dialog, which decides; a deck that shares nothing and a PDF
// ask nothing; a deck the engine refuses stops with its words.
TEST_F(PreDuziConfirmations, OtherTypesNameWhatTheirSelectionLeavesReadable) {
    QTemporaryDir dir;
    test::PptxBuilder sharing = test::PptxBuilder::withSlides({"One", "Two"});
    sharing.set("ppt/media/shared.png", "shared picture");
    // Both slides point at the same picture, so redacting slide 2 cannot take it away from slide
    // 1. The id may be the same twice, since relationship ids count only within the part they
    // belong to.
    for (const char* slide : {"slide1", "slide2"}) {
        sharing.relationship(QStringLiteral("ppt/slides/_rels/%1.xml.rels").arg(QLatin1String(slide)),
                             test::pptxRelationship("rId9", "image", "../media/shared.png"));
    }
    const QString sharingPath = test::writeTestFile(dir, "sharing.pptx", sharing.build());
    const QString line = QStringLiteral("1 picture on the selected slides stays visible to every reader");
    const QString plainPath =
        test::writeTestFile(dir, "plain.pptx", test::PptxBuilder::withSlides({"One", "Two"}).build());
    // The answer column is false in the rows that ask nothing, and these still proceed, so an
    // unexpected question would change the outcome as well as the count.
    const struct {
        const char* name;
        QString path;
        QString type;
        bool answer;
        bool proceeds;
        QStringList shown;
    } cases[] = {
        {"a shared picture, confirmed", sharingPath, "pptx", true, true, {line}},
        {"a shared picture, declined", sharingPath, "pptx", false, false, {line}},
        {"nothing shared", plainPath, "pptx", false, true, {}},
        {"a PDF's page, not even read", dir.filePath("absent.pdf"), "pdf", false, true, {}},
    };
    for (const auto& c : cases) {
        ScriptedConfirmations script;
        script.dialogAnswer = c.answer;
        const LayeredDuziConfirmation answer =
            test::await(confirmUncoveredInSelection(window.get(), c.path, c.type, {"Slide 2: Two"}, script.ports()));
        EXPECT_EQ(answer.proceed, c.proceeds) << c.name;
        EXPECT_EQ(answer.loadError, std::nullopt) << c.name;
        // The number of dialogs follows from the lines expected in it: an empty list means that no
        // dialog opens, anything else that exactly one does.
        EXPECT_EQ(script.uncoveredDialogs, c.shown.isEmpty() ? 0 : 1) << c.name;
        EXPECT_EQ(script.shownInside, c.shown) << c.name;
    }

    // A deck the engine cannot read: its refusal, as a warning; a file that
    // is not there: the fixed text, as an error.
    ScriptedConfirmations refused;
    // A presentation is a zip package, so these bytes fail as soon as the engine opens them. The
    // file itself can be read, which is why the outcome is the engine's refusal and not the
    // unreadable-file text.
    LayeredDuziConfirmation answer = test::await(confirmUncoveredInSelection(
        window.get(), test::writeTestFile(dir, "broken.pptx", "not a zip"), "pptx", {"Slide 1"}, refused.ports()));
    EXPECT_FALSE(answer.proceed);
    EXPECT_TRUE(answer.loadError.value_or("").contains("not a readable presentation"))
        << answer.loadError.value_or("").toStdString();
    EXPECT_EQ(refused.log.warnings.size(), 1);
    ScriptedConfirmations missing;
    answer = test::await(
        confirmUncoveredInSelection(window.get(), dir.filePath("missing.pptx"), "pptx", {"Slide 1"}, missing.ports()));
    EXPECT_EQ(answer.loadError, kLayeredFileUnreadable);
    EXPECT_EQ(missing.log.errors.size(), 1);
    // Neither counter can be negative, so a sum of zero means that neither failure opened a
    // dialog.
    EXPECT_EQ(refused.uncoveredDialogs + missing.uncoveredDialogs, 0);
}

}  // namespace
}  // namespace tressel
