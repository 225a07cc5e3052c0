// The Word viewer against a scripted web view and page, on a clock the test
// moves: how it boots, when it falls back and what it then shows, its
// outcomes, marking through the adjuster, and hiding the web view.
#include "viewers/docx_rendered_viewer.h"

#include "shell/route_observer.h"
#include "support/async.h"
#include "support/screens.h"
#include "viewer_fixture.h"
#include "scripted_web_view.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include <nlohmann/json.hpp>

namespace tressel {
namespace {

using test::Gate;
using test::ScriptedWebView;
using test::WebViewLedger;

// 23 characters: "Alpha" is [0,5), "beta" [6,10), the line end 10, "gamma" [11,16), the tab 16 and
// "delta" [17,22). The ranges, the totals in page messages and the length in the constructor's
// error text are written against these numbers, so a change here means changing them too.
const QString kFlat = QStringLiteral("Alpha beta\ngamma\tdelta\n");

// The page's report that it has drawn the document. The viewer shows it only when `total` equals
// the length of the flat text; the 42 comes back as renderMs in the outcome. `arg` fills the
// lowest-numbered marker first, so the total has to be given before the shapes.
QString rendered(qsizetype total, int droppedShapes = 0) {
    return QStringLiteral(R"({"type":"rendered","ms":42,"textNodes":4,"alignedNodes":4,"unalignedNodes":0,)"
                          R"("total":%1,"droppedShapes":%2})")
        .arg(total)
        .arg(droppedShapes);
}
// Built with the JSON library and not from a pattern, because the selected text may hold line
// breaks and tabs, which must be escaped to stay valid JSON.
QString selection(int start, int end, const QString& text) {
    return QString::fromStdString(
        nlohmann::json{{"type", "selection"}, {"start", start}, {"end", end}, {"text", text.toStdString()}}.dump());
}
const QString kReady = QStringLiteral(R"({"type":"ready","libraryVersion":"0.4.1"})");

// Fixture that stands in for everything around the viewer. The callbacks made by inputs() read the
// fields below when they are called, not when they are made, so a test scripts the probe, the page
// and the adjuster by setting fields first and then opening the viewer. What happened is read back
// from the ledger, the lines, the created sections and the outcome count.
class DocxViewerTest : public test::ViewerWindow {
public:
    // The controller gets the same text that inputs() passes as plainText; the viewer's
    // constructor throws when the two differ.
    void SetUp() override {
        ViewerWindow::SetUp();
        controller.initialize(kFlat);
        QObject::connect(&notifier, &DocxViewerOutcomeNotifier::changed, [this] { ++outcomes; });
    }
    // The viewer goes before the base class takes its window down, and while the controller and
    // notifier it points to are still alive. A test that already deleted it leaves the pointer
    // null, and deleting null does nothing.
    void TearDown() override {
        delete viewer.data();
        ViewerWindow::TearDown();
    }

    // A complete set of inputs with which the viewer boots and can be shown; tests change single
    // fields of it. The callbacks capture the fixture, so the viewer must not outlive it.
    DocxRenderedViewerInputs inputs() {
        DocxRenderedViewerInputs in;
        in.controller = &controller;
        in.bytes = QByteArray("PK docx");
        in.plainText = kFlat;
        in.onSelectionCreated = [this](const TextRedaction& section) { created << section; };
        in.selectionAdjuster = [this](int start, int end) { return adjust(start, end); };
        in.availabilityProbe = [this]() { return probe(); };
        // The viewer owns the view it is given. The fixture keeps only a guarded pointer, through
        // which tests send page messages and which turns null when the view is destroyed.
        in.webViewFactory = [this]() {
            auto view = std::make_unique<ScriptedWebView>(ledger);
            web = view.get();
            return std::unique_ptr<TresselWebView>(std::move(view));
        };
        in.outcomeNotifier = &notifier;
        in.clock = clock;
        in.pageSource = [this]() { return pageSource(); };
        in.diagnostics = [this](const QString& line) { lines << line; };
        return in;
    }

    // `change` is applied to the ready-made inputs before the viewer is built, so it can override
    // any of them. The round of events lets the asynchronous boot run as far as the scripted
    // answers allow: with the defaults it stops at awaitingReady, with a closed gate earlier.
    DocxRenderedViewer* open(const std::function<void(DocxRenderedViewerInputs&)>& change = {}) {
        DocxRenderedViewerInputs in = inputs();
        if (change) {
            change(in);
        }
        viewer = place(new DocxRenderedViewer(std::move(in)));
        QApplication::processEvents();
        return viewer;
    }

    // Plays the page's part in the order the viewer needs: ready, then a rendered report with the
    // full length. A failed ASSERT leaves only this helper, so the calling test would still go on.
    void openShown(int droppedShapes = 0) {
        open();
        web->send(kReady);
        web->send(rendered(kFlat.size(), droppedShapes));
        ASSERT_EQ(viewer->state(), DocxViewerState::shown);
    }

    // Selects [start, end) in the page and presses the mark button.
    void mark(int start, int end) {
        // The text sent is the very slice of the flat text, so the viewer's comparison passes.
        // With adjusterGate set this returns while the adjuster is still waiting; without it the
        // round of events carries the mark to its end.
        web->send(selection(start, end, kFlat.mid(start, end - start)));
        ASSERT_TRUE(viewer->markButton()->isEnabled());
        QTest::mouseClick(viewer->markButton(), Qt::LeftButton);
        QApplication::processEvents();
    }

    // Empty when the viewer shows no such label.
    QString banner() const {
        const QStringList texts = labels(viewer, QStringLiteral("docx-viewer-fallback-banner"));
        return texts.isEmpty() ? QString() : texts.first();
    }

    // Answers in a fixed order: it waits at the gate if there is one, then throws if told to, else
    // gives `availability`. The gate is copied to a local because the fixture may reset its own
    // pointer while this coroutine is suspended, and the gate must outlive the wait.
    QCoro::Task<WebViewAvailability> probe() {
        if (probeGate) {
            auto gate = probeGate;
            auto waiting = gate->wait();
            co_await std::move(waiting);
        }
        if (probeThrows) {
            throw std::runtime_error(probeThrows->toStdString());
        }
        co_return availability;
    }
    QCoro::Task<QString> pageSource() {
        if (pageThrows) {
            throw std::runtime_error(pageThrows->toStdString());
        }
        co_return QStringLiteral("<html>viewer</html>");
    }
    // The call is recorded before the gate and the answer counted after it, so a test can tell a
    // call that is still waiting from one that has run on. Without an `adjuster` function the
    // range comes back unchanged; a function may widen it, decline with nullopt or throw.
    QCoro::Task<std::optional<TextRange>> adjust(int start, int end) {
        adjusterCalls << TextRange{start, end};
        if (adjusterGate) {
            auto gate = adjusterGate;
            auto waiting = gate->wait();
            co_await std::move(waiting);
        }
        ++adjusterAnswered;
        if (adjuster) {
            co_return adjuster(start, end);
        }
        co_return TextRange{start, end};
    }

    TextRedactionController controller;
    // Keeps its last value from one viewer to the next within a test, so the count of changes, not
    // the value alone, shows that a new outcome was published.
    DocxViewerOutcomeNotifier notifier;
    int outcomes = 0;
    QStringList lines;
    QList<TextRedaction> created;
    // Shared with the scripted views and kept by the fixture, so the counts of created and
    // disposed views can still be read after a view is gone.
    std::shared_ptr<WebViewLedger> ledger = std::make_shared<WebViewLedger>();
    QPointer<ScriptedWebView> web;
    QPointer<DocxRenderedViewer> viewer;

    WebViewAvailability availability = WebViewAvailable{};
    std::optional<QString> probeThrows;
    std::shared_ptr<Gate> probeGate;
    std::optional<QString> pageThrows;
    QList<TextRange> adjusterCalls;
    std::shared_ptr<Gate> adjusterGate;
    // Lets a test wait for an answer that the viewer is expected to throw away, which leaves no
    // other trace to wait for.
    int adjusterAnswered = 0;
    std::function<std::optional<TextRange>(int, int)> adjuster;
};

// One row of the fallback table. `arrange` runs before the viewer is built and may change the
// fixture or the inputs; `drive` runs once it has booted and plays the page, the view or the
// clock. Either may be empty.
struct FallbackCase {
    const char* name;
    std::function<void(DocxViewerTest&, DocxRenderedViewerInputs&)> arrange;
    std::function<void(DocxViewerTest&)> drive;
    WebViewFallbackReason reason;
    QString line;  // the line the cause wrote, "" when it writes none of its own
    int elapsedMs = 0;
    int outcomes = 1;  // 2 when the document was shown first
};

// Runs every row through the same checks: state, reason, banner, published outcome, log lines,
// disposal of the web view, and quiet afterwards. A new cause needs only a new row, as long as
// whatever it scripts is reset at the top of the loop.
TEST_F(DocxViewerTest, EveryCauseFallsBackOnceWithItsBannerAndOutcome) {
    const QString flatLength = QString::number(kFlat.size());
    // elapsedMs is time on the scripted clock, so it stays 0 in rows that do not move it. The
    // navigation row also expects the logged address without its query and fragment:
    // "/a?token=1#part" appears as "/a".
    const std::vector<FallbackCase> cases = {
        {"fields", [](auto&, auto& in) { in.bodyFieldResults = 1; }, {}, WebViewFallbackReason::fieldsPresent,
         "docx viewer: 1 body field result(s) would be drawn from the original bytes"},
        {"fields and opaque runs",
         [](auto&, auto& in) {
             // With both counts set the reason has to be fieldsPresent: fields take precedence
             // over opaque runs.
             in.bodyFieldResults = 2;
             in.bodyOpaqueTextRuns = 3;
         },
         {}, WebViewFallbackReason::fieldsPresent,
         "docx viewer: 2 body field result(s) would be drawn from the original bytes"},
        {"opaque runs", [](auto&, auto& in) { in.bodyOpaqueTextRuns = 1; }, {},
         WebViewFallbackReason::opaqueTextPresent,
         "docx viewer: 1 body opaque run(s) would be drawn as text from the original bytes"},
        {"unsupported platform", [](auto& t, auto&) { t.availability = WebViewUnsupportedPlatform{}; }, {},
         WebViewFallbackReason::unsupportedPlatform, ""},
        {"missing runtime",
         [](auto& t, auto&) { t.availability = WebViewMissingRuntime{QStringLiteral("no engine module")}; }, {},
         WebViewFallbackReason::missingRuntime, "docx viewer: web view runtime missing: no engine module"},
        {"probe throws", [](auto& t, auto&) { t.probeThrows = QStringLiteral("probe broke"); }, {},
         WebViewFallbackReason::webviewInitFailed, "docx viewer: availability probe threw: probe broke"},
        {"probe hangs", [](auto& t, auto&) { t.probeGate = std::make_shared<Gate>(); },
         [](auto& t) { t.clock->advance(std::chrono::seconds(10)); }, WebViewFallbackReason::webviewInitFailed,
         "docx viewer: host did not come up within 0:00:10.000000", 10000},
        {"initialize throws", [](auto& t, auto&) { t.ledger->initializeThrows = QStringLiteral("no GPU"); }, {},
         WebViewFallbackReason::webviewInitFailed, "docx viewer: web view initialize threw: no GPU"},
        {"page asset missing", [](auto& t, auto&) { t.pageThrows = QStringLiteral("not bundled"); }, {},
         WebViewFallbackReason::webviewInitFailed, "docx viewer: viewer html load threw: not bundled"},
        {"page load throws", [](auto& t, auto&) { t.ledger->loadThrows = QStringLiteral("load broke"); }, {},
         WebViewFallbackReason::webviewInitFailed, "docx viewer: loadPage threw: load broke"},
        {"view closes", {}, [](auto& t) { emit t.web->closed(); }, WebViewFallbackReason::webviewInitFailed,
         "docx viewer: messages stream closed"},
        {"no ready", {},
         [](auto& t) {
             // Pins the wait for the page to exactly 5000 ms: at 4999 the viewer still waits, and
             // one more millisecond makes it fall back.
             t.clock->advance(std::chrono::milliseconds(4999));
             ASSERT_EQ(t.viewer->state(), DocxViewerState::awaitingReady);
             t.clock->advance(std::chrono::milliseconds(1));
         },
         WebViewFallbackReason::pageTimeout, "", 5000},
        {"no rendered", {},
         [](auto& t) {
             // Ready arrives at time 0, so the render limit and the elapsed time are both 20
             // seconds: 19 seconds still render, the next one ends it.
             t.web->send(kReady);
             t.clock->advance(std::chrono::seconds(19));
             ASSERT_EQ(t.viewer->state(), DocxViewerState::rendering);
             t.clock->advance(std::chrono::seconds(1));
         },
         WebViewFallbackReason::renderTimeout, "", 20000},
        {"render failed", {},
         [](auto& t) {
             t.web->send(kReady);
             t.web->send(QStringLiteral(R"({"type":"renderFailed","reason":"bad\nzip"})"));
         },
         WebViewFallbackReason::renderFailed, "docx viewer: page render failed: bad\\u000azip"},
        {"render message cannot be posted", [](auto& t, auto&) { t.ledger->postThrows = QStringLiteral("gone"); },
         [](auto& t) { t.web->send(kReady); }, WebViewFallbackReason::renderFailed,
         "docx viewer: post render threw: gone"},
        {"total one short", {},
         [](auto& t) {
             // A page that reports success is still checked: 22 aligned characters against 23
             // would leave offsets that do not fit the flat text.
             t.web->send(kReady);
             t.web->send(rendered(kFlat.size() - 1));
         },
         WebViewFallbackReason::alignmentFailed,
         QStringLiteral("docx viewer: page aligned %1 characters, not %2").arg(kFlat.size() - 1).arg(kFlat.size())},
        {"alignment incomplete", {},
         [](auto& t) {
             // The numbers go into the log line as they come: 3 of 23 consumed, first mismatch at
             // 4.
             t.web->send(kReady);
             t.web->send(QStringLiteral(
                 R"({"type":"alignmentFailed","reason":"incomplete","consumed":3,"total":23,"firstMismatchAt":4})"));
         },
         WebViewFallbackReason::alignmentFailed,
         QStringLiteral("docx viewer: alignment incomplete — consumed 3/23, first mismatch at 4")},
        {"alignment ambiguous", {},
         [](auto& t) {
             // The same message with another reason word must give a fallback reason of its own.
             t.web->send(kReady);
             t.web->send(QStringLiteral(
                 R"({"type":"alignmentFailed","reason":"ambiguous","consumed":3,"total":23,"firstMismatchAt":4})"));
         },
         WebViewFallbackReason::alignmentAmbiguous, ""},
        {"navigation", {},
         [](auto& t) { emit t.web->urlChanged(QStringLiteral("https://example.com/a?token=1#part")); },
         WebViewFallbackReason::navigationAttempt,
         "docx viewer: page navigated to https://example.com/a; falling back"},
        {"download", {}, [](auto& t) { emit t.web->downloadAttempt(); }, WebViewFallbackReason::navigationAttempt,
         "docx viewer: page attempted a download; falling back"},
        {"ready twice", {},
         [](auto& t) {
             // A page says ready once. A second ready is out of turn and is treated like a page
             // that navigated away.
             t.web->send(kReady);
             t.web->send(kReady);
         },
         WebViewFallbackReason::navigationAttempt, ""},
        {"rendered again while shown", {},
         [](auto& t) {
             // The second report is valid in itself and has the right total; it is refused because
             // the viewer is already shown. The outcomes are then shown and fallback, hence 2.
             t.web->send(kReady);
             t.web->send(rendered(kFlat.size()));
             t.web->send(rendered(kFlat.size()));
         },
         WebViewFallbackReason::navigationAttempt, "", 0, 2},
        {"render failed while shown", {},
         [](auto& t) {
             // A failure reported after the document was shown still replaces it with the text
             // view, under the page's own reason.
             t.web->send(kReady);
             t.web->send(rendered(kFlat.size()));
             t.web->send(QStringLiteral(R"({"type":"renderFailed","reason":"lost"})"));
         },
         WebViewFallbackReason::renderFailed, "docx viewer: page render failed: lost", 0, 2},
        {"web view cannot be hidden", {},
         [](auto& t) {
             // The failure is switched on only after the document is shown, so that it strikes
             // when marking hides the view for the adjuster.
             t.web->send(kReady);
             t.web->send(rendered(kFlat.size()));
             t.ledger->setVisibleThrows = QStringLiteral("no surface");
             t.mark(0, 5);
         },
         WebViewFallbackReason::renderFailed, "docx viewer: host setVisible(false) failed: no surface", 0, 2},
    };
    for (const FallbackCase& c : cases) {
        SCOPED_TRACE(c.name);
        *ledger = WebViewLedger{};
        // What one row scripted must not reach the next. The ledger is overwritten in place, which
        // clears both its counts and the failures it was told to raise.
        availability = WebViewAvailable{};
        probeThrows.reset();
        probeGate.reset();
        pageThrows.reset();
        lines.clear();
        outcomes = 0;
        open([&](DocxRenderedViewerInputs& in) {
            if (c.arrange) {
                c.arrange(*this, in);
            }
        });
        if (c.drive) {
            c.drive(*this);
        }
        // Lets work that `drive` set going finish before the state is read.
        QApplication::processEvents();

        EXPECT_EQ(viewer->state(), DocxViewerState::fallback);
        EXPECT_EQ(viewer->fallbackReason(), c.reason);
        // Fields have a sentence of their own, since there the rendered view is avoided on
        // purpose; the other reasons share one sentence with the wire name in brackets.
        EXPECT_EQ(banner(), c.reason == WebViewFallbackReason::fieldsPresent
                                ? QStringLiteral("This document contains fields (such as page numbers or dates), so "
                                                 "it is shown as plain text for marking.")
                                : QStringLiteral("Rendered view unavailable (") + wire(c.reason) +
                                      QStringLiteral("). Showing the document as text."));
        ASSERT_NE(viewer->fallbackView(), nullptr);
        EXPECT_TRUE(viewer->fallbackView()->isVisible());
        ASSERT_TRUE(notifier.value().has_value());
        EXPECT_EQ(notifier.value()->state, DocxViewerState::fallback);
        EXPECT_EQ(notifier.value()->reason, c.reason);
        EXPECT_EQ(notifier.value()->elapsedMs, c.elapsedMs);
        EXPECT_EQ(outcomes, c.outcomes);
        // The summary has to come last, after any line the cause itself wrote.
        EXPECT_EQ(lines.last(), QStringLiteral("docx viewer: fallback reason=%1 elapsedMs=%2")
                                    .arg(wire(c.reason))
                                    .arg(c.elapsedMs));
        if (!c.line.isEmpty()) {
            EXPECT_TRUE(lines.contains(c.line)) << lines.join(QLatin1Char('\n')).toStdString();
        }
        // Falling back destroys the web view while the viewer lives on. Rows that never made one
        // hold as 0 == 0.
        EXPECT_EQ(ledger->disposed, ledger->created);
        const bool fieldsOrRuns = c.reason == WebViewFallbackReason::fieldsPresent ||
                                  c.reason == WebViewFallbackReason::opaqueTextPresent;
        EXPECT_LE(ledger->created, 1);
        // Both counts are known from the inputs, so the viewer has to decide before it makes a web
        // view at all.
        if (fieldsOrRuns) {
            EXPECT_EQ(ledger->created, 0);
        }
        // Nothing runs on afterwards: no timer is left, no later event counts.
        EXPECT_EQ(clock->activeTimers(), 0);
        // The pointer is null when the view was destroyed or none was made in this row; only a
        // view that still exists can send late events.
        if (web) {
            web->send(kReady);
            emit web->urlChanged(QStringLiteral("https://example.com/later"));
        }
        // Further than the longest limit in the table, 20 seconds, so a timer left behind would
        // fire here and raise the count.
        clock->advance(std::chrono::seconds(60));
        EXPECT_EQ(outcomes, c.outcomes);
        // The name is a plain C string, so it is wrapped to compare the characters and not the
        // pointers. The two pictures cover the two wordings of the banner.
        if (std::string(c.name) == "fields") {
            test::saveScreen(window.get(), QStringLiteral("docx_viewer_fallback_fields"));
        }
        if (std::string(c.name) == "no rendered") {
            test::saveScreen(window.get(), QStringLiteral("docx_viewer_fallback_render_timeout"));
        }
        delete viewer.data();
    }
}

// A reason handed in with the inputs skips the boot: no web view, no outcome and no log line, only
// the banner and the text view. The rest checks that this text view is a working one.
TEST_F(DocxViewerTest, AGivenFallbackReasonShowsAtOnceAndPublishesNothing) {
    open([](DocxRenderedViewerInputs& in) { in.initialFallbackReason = WebViewFallbackReason::renderTimeout; });
    EXPECT_EQ(viewer->state(), DocxViewerState::fallback);
    EXPECT_EQ(banner(), QStringLiteral("Rendered view unavailable (render_timeout). Showing the document as text."));
    EXPECT_EQ(ledger->created, 0);
    EXPECT_EQ(outcomes, 0);
    EXPECT_FALSE(notifier.value().has_value());
    EXPECT_TRUE(lines.isEmpty()) << lines.join(QLatin1Char('\n')).toStdString();
    // The fallback marks over the same controller.
    viewer->fallbackView()->select(0, 5);
    test::await(viewer->fallbackView()->markSelection());
    // The section lands in the viewer's own controller and is announced once through
    // onSelectionCreated.
    EXPECT_EQ(controller.redactions().size(), 1);
    EXPECT_EQ(created.size(), 1);
}

// Follows one document from boot to shown and checks what goes to the page at each step. Messages
// that come too early, cannot be parsed or have no use in the current state are logged and dropped
// without a fallback.
TEST_F(DocxViewerTest, ShowsTheRenderedDocumentAndKeepsThePageHighlightsInStep) {
    open();
    EXPECT_EQ(viewer->state(), DocxViewerState::awaitingReady);
    EXPECT_EQ(ledger->pages, QStringList{QStringLiteral("<html>viewer</html>")});
    web->send(QStringLiteral(R"({"type":"selection","start":0,"end":5,"text":"Alpha"})"));
    EXPECT_TRUE(lines.contains(QStringLiteral("docx viewer: ignored BridgeSelection before ready")));
    web->send(QStringLiteral("{not json"));
    EXPECT_EQ(lines.last(), QStringLiteral("docx viewer: dropped malformed page message"));

    // 300 ms before ready and 200 ms after it make the 500 of the outcome, which is counted from
    // the opening and not from ready. The 42 beside it is the page's own figure.
    clock->advance(std::chrono::milliseconds(300));
    web->send(kReady);
    EXPECT_EQ(viewer->state(), DocxViewerState::rendering);
    EXPECT_TRUE(lines.contains(QStringLiteral("docx viewer: page ready (docx-preview 0.4.1)")));
    // Nothing is posted before ready; the document then goes out as a single message with the
    // bytes in Base64 and the flat text the page has to align with.
    ASSERT_EQ(ledger->postedTypes(), QStringList{QStringLiteral("render")});
    const auto render = nlohmann::ordered_json::parse(ledger->posts.first().toStdString());
    EXPECT_EQ(render["docBase64"], QByteArray("PK docx").toBase64().toStdString());
    EXPECT_EQ(QString::fromStdString(render["plainText"].get<std::string>()), kFlat);
    EXPECT_EQ(render["breakPages"], true);

    clock->advance(std::chrono::milliseconds(200));
    // The three dropped shapes do not stop the document from being shown; they only bring up the
    // notice and a log line.
    web->send(rendered(kFlat.size(), 3));
    EXPECT_EQ(viewer->state(), DocxViewerState::shown);
    EXPECT_EQ(notifier.value(), (DocxViewerOutcome{DocxViewerState::shown, 500, std::nullopt, 42}));
    EXPECT_EQ(notifier.value()->toString(),
              QStringLiteral("DocxViewerOutcome(state: DocxViewerState.shown, reason: null, elapsedMs: 500, renderMs: 42)"));
    EXPECT_TRUE(lines.contains(QStringLiteral("docx viewer: shown elapsedMs=500 renderMs=42")));
    EXPECT_TRUE(lines.contains(QStringLiteral("docx viewer: page art not shown (3 shapes)")));
    EXPECT_EQ(labels(viewer, QStringLiteral("docx-viewer-art-notice")).size(), 1);
    EXPECT_TRUE(viewer->findChild<QLabel*>(QStringLiteral("docx-viewer-art-notice"))->isVisible());
    // Highlights are sent as soon as the document is shown, even with no sections yet, so the page
    // starts from the controller's list.
    EXPECT_EQ(ledger->postedTypes(), (QStringList{QStringLiteral("render"), QStringLiteral("setHighlights")}));
    EXPECT_EQ(ledger->posts.last(), QStringLiteral(R"({"type":"setHighlights","ranges":[]})"));

    // Every change of the sections sends the whole list again.
    controller.addRedaction(11, 16);
    EXPECT_EQ(ledger->posts.last(), QStringLiteral(R"({"type":"setHighlights","ranges":[{"id":1,"start":11,"end":16}]})"));
    EXPECT_EQ(labels(viewer, QStringLiteral("docx-viewer-count")), QStringList{QStringLiteral("1 MARKED")});
    controller.clear();
    EXPECT_EQ(ledger->posts.last(), QStringLiteral(R"({"type":"setHighlights","ranges":[]})"));

    web->send(QStringLiteral(R"({"type":"collection"})"));
    EXPECT_EQ(lines.last(), QStringLiteral("docx viewer: ignored BridgeCollection while shown"));
    // The highlight changes and the ignored messages published nothing further.
    EXPECT_EQ(outcomes, 1);
    test::saveScreen(window.get(), QStringLiteral("docx_viewer_shown_scripted"));
}

// One row of the marking table: a selection sent by the page, the adjuster's reply to it and what
// has to come of it. `throws` takes the place of `adjuster`.
struct MarkCase {
    const char* name;
    std::function<std::optional<TextRange>(int, int)> adjuster;  // empty: the range unchanged
    bool throws = false;
    int start = 6;
    int end = 10;
    QString pageText;  // "" : the flat text of the range
    bool adjusterCalled = true;
    std::optional<TextRange> section;  // the section made, or none
    QString bar = {};                  // "" : no bar
    QString line = {};                 // "" : none of its own
};

// Two checks guard a mark. The page's text must match the flat text of the range before the
// adjuster is asked, and the adjusted range must then hold the whole selection and stay inside the
// text. Failing either gives the refusal message and no section.
TEST_F(DocxViewerTest, MarksThroughTheAdjusterAndRefusesWhatDoesNotHoldThePagesRange) {
    const QString refusal = QStringLiteral("That selection can't be marked. Please select again.");
    // For the selection [6,10), [0,23) is accepted, as it only widens. [7,10) and [7,11) lose the
    // character at 6, and [6,24) runs past 23. Declining is no error, so it shows no message. The
    // row across the line end sends two breaks where the flat text has one and must still match.
    const std::vector<MarkCase> cases = {
        {"unchanged", {}, false, 6, 10, {}, true, TextRange{6, 10}, QStringLiteral("Section 1 created")},
        {"across a line end and a tab", {}, false, 6, 19, QStringLiteral("beta\n\ngamma\tde"),
         true, TextRange{6, 19}, QStringLiteral("Section 1 created")},
        {"widened to the whole text", [](int, int) { return TextRange{0, int(kFlat.size())}; }, false, 6, 10, {},
         true, TextRange{0, int(kFlat.size())}, QStringLiteral("Section 1 created")},
        {"declined", [](int, int) { return std::optional<TextRange>(); }, false, 6, 10, {}, true, std::nullopt, {}},
        {"narrowed", [](int, int) { return TextRange{7, 10}; }, false, 6, 10, {}, true, std::nullopt, refusal,
         "docx viewer: adjusted range [7,10) does not hold [6,10) within the flat text; refused"},
        {"moved", [](int, int) { return TextRange{7, 11}; }, false, 6, 10, {}, true, std::nullopt, refusal},
        {"past the end", [](int, int) { return TextRange{6, int(kFlat.size()) + 1}; }, false, 6, 10, {}, true,
         std::nullopt, refusal},
        {"adjuster fails", {}, true, 6, 10, {}, true, std::nullopt, refusal,
         "docx viewer: selection adjuster threw: link lookup failed"},
        {"page text differs", {}, false, 6, 10, QStringLiteral("bets"), false, std::nullopt, refusal,
         "docx viewer: selection [6,10) does not match the flat text; refused"},
    };
    for (const MarkCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the sections and their numbering afresh, so the rows that make a section can
        // expect "Section 1".
        controller.initialize(kFlat);
        *ledger = WebViewLedger{};
        created.clear();
        adjusterCalls.clear();
        lines.clear();
        adjuster = c.adjuster;
        // The exception leaves through the adjuster's coroutine, so the viewer meets it where it
        // awaits the answer.
        if (c.throws) {
            adjuster = [](int, int) -> std::optional<TextRange> { throw std::runtime_error("link lookup failed"); };
        }
        openShown();
        // Opening has already posted the document and an empty highlight list; only what is sent
        // after this point belongs to the mark.
        const int before = int(ledger->posts.size());
        const QString text = c.pageText.isEmpty() ? kFlat.mid(c.start, c.end - c.start) : c.pageText;
        web->send(selection(c.start, c.end, text));
        ASSERT_TRUE(viewer->markButton()->isEnabled());
        EXPECT_EQ(viewer->markButton()->text(), QStringLiteral("Mark selected text"));
        QTest::mouseClick(viewer->markButton(), Qt::LeftButton);
        QApplication::processEvents();

        EXPECT_EQ(adjusterCalls.size(), c.adjusterCalled ? 1 : 0);
        if (c.adjusterCalled && !adjusterCalls.isEmpty()) {
            EXPECT_EQ(adjusterCalls.first(), (TextRange{c.start, c.end}));
        }
        EXPECT_EQ(messages->currentText(), c.bar);
        const QStringList posted = ledger->postedTypes().mid(before);
        if (c.section) {
            ASSERT_EQ(controller.redactions().size(), 1);
            EXPECT_EQ(controller.redactions().first().startOffset(), c.section->start);
            EXPECT_EQ(controller.redactions().first().endOffset(), c.section->end);
            ASSERT_EQ(created.size(), 1);
            EXPECT_EQ(created.first(), controller.redactions().first());
            // The page hears of the new highlight before the selection is cleared.
            EXPECT_EQ(posted, (QStringList{QStringLiteral("setHighlights"), QStringLiteral("clearSelection")}));
        } else {
            // A refused or declined selection is cleared on the page as well, so page and viewer
            // agree that nothing is selected.
            EXPECT_TRUE(controller.redactions().isEmpty());
            EXPECT_TRUE(created.isEmpty());
            EXPECT_EQ(posted, QStringList{QStringLiteral("clearSelection")});
        }
        EXPECT_FALSE(viewer->pendingSelection().has_value());
        EXPECT_FALSE(viewer->markButton()->isEnabled());
        EXPECT_EQ(viewer->markButton()->text(), QStringLiteral("Select text to mark"));
        if (!c.line.isEmpty()) {
            EXPECT_TRUE(lines.contains(c.line)) << lines.join(QLatin1Char('\n')).toStdString();
        }
        EXPECT_EQ(viewer->state(), DocxViewerState::shown);
        delete viewer.data();
        clock->advance(std::chrono::seconds(5));  // the bar goes
    }
}

// Sections 1 [0,5) and 2 [6,10) are made and section 1 is removed. [3,8) then overlaps section 2
// and is refused, while [0,5) is free again and becomes section 3, because numbers are not given
// out twice.
TEST_F(DocxViewerTest, AnOverlapKeepsTheSelectionAndTheMessageNamesTheNewSection) {
    openShown();
    mark(0, 5);
    EXPECT_EQ(messages->currentText(), QStringLiteral("Section 1 created"));
    clock->advance(std::chrono::seconds(2));
    mark(6, 10);
    clock->advance(std::chrono::seconds(2));
    controller.removeRedaction(1);
    mark(3, 8);
    EXPECT_EQ(messages->currentText(), QStringLiteral("Selection overlaps with an existing redaction"));
    // Unlike the refusals above, an overlap leaves the selection and the button as they were, so
    // the user can still act on it.
    ASSERT_TRUE(viewer->pendingSelection().has_value());
    EXPECT_EQ(viewer->pendingSelection()->start, 3);
    EXPECT_TRUE(viewer->markButton()->isEnabled());
    clock->advance(std::chrono::seconds(3));
    mark(0, 5);
    // The list is ordered by position and not by number: section 3 starts at 0, before section 2
    // at 6.
    EXPECT_EQ(controller.redactions().first().section(), 3);
    EXPECT_EQ(messages->currentText(), QStringLiteral("Section 3 created"));
    // The page takes the selection away again.
    web->send(selection(11, 16, QStringLiteral("gamma")));
    EXPECT_TRUE(viewer->pendingSelection().has_value());
    web->send(QStringLiteral(R"({"type":"selectionCleared"})"));
    EXPECT_FALSE(viewer->pendingSelection().has_value());
    clock->advance(std::chrono::seconds(3));
    // The user sees the general refusal; the page's reason goes to the log only, with its line
    // break escaped.
    web->send(QStringLiteral(R"({"type":"selectionRefused","reason":"split\ncell"})"));
    EXPECT_EQ(messages->currentText(), QStringLiteral("That selection can't be marked. Please select again."));
    EXPECT_TRUE(lines.contains(QStringLiteral("docx viewer: page refused selection: split\\u000acell")));
}

// The adjuster may take its time, so the viewer must hold still meanwhile: the view is hidden, the
// button is off and selections from the page are dropped. The gate keeps the adjuster waiting so
// that this state can be examined.
TEST_F(DocxViewerTest, WhileTheAdjusterRunsTheViewIsHiddenAndNewSelectionsAreIgnored) {
    adjusterGate = std::make_shared<Gate>();
    openShown();
    mark(0, 5);
    EXPECT_TRUE(viewer->isAdjusting());
    EXPECT_FALSE(viewer->markButton()->isEnabled());
    EXPECT_EQ(ledger->visibilities, QList<bool>{false});
    EXPECT_FALSE(viewer->findChild<QWidget*>(QStringLiteral("docx-viewer-webview-visibility"))->isVisible());
    web->send(selection(11, 16, QStringLiteral("gamma")));
    EXPECT_EQ(lines.last(), QStringLiteral("docx viewer: ignored selection while adjusting"));

    adjusterGate->open();
    // The answer comes back through the event loop, so the test has to turn it until the viewer
    // has taken it.
    ASSERT_TRUE(test::spinUntil([&] { return !viewer->isAdjusting(); }));
    EXPECT_EQ(ledger->visibilities, (QList<bool>{false, true}));
    EXPECT_TRUE(viewer->findChild<QWidget*>(QStringLiteral("docx-viewer-webview-visibility"))->isVisible());
    ASSERT_EQ(controller.redactions().size(), 1);
    EXPECT_EQ(controller.redactions().first().endOffset(), 5);  // the range taken when the button was pressed

    // A fallback while the adjuster runs drops its answer.
    adjusterGate = std::make_shared<Gate>();
    // The first gate is open for good, so the second mark waits at a new one.
    clock->advance(std::chrono::seconds(2));
    mark(6, 10);
    web->send(QStringLiteral(R"({"type":"renderFailed","reason":"lost"})"));
    EXPECT_EQ(viewer->state(), DocxViewerState::fallback);
    adjusterGate->open();
    // One answer came from the first mark and this is the second. The viewer no longer reacts to
    // it, so only the fixture's count shows that it was given; the extra round of events gives a
    // wrongly kept answer time to do harm.
    ASSERT_TRUE(test::spinUntil([&] { return adjusterAnswered == 2; }));
    QApplication::processEvents();
    EXPECT_EQ(controller.redactions().size(), 1);
    EXPECT_EQ(created.size(), 1);
    EXPECT_EQ(outcomes, 2);
}

// Two things can cover the web view, a dialog above it and a running adjuster, and it comes back
// only when both have ended. The ledger notes changes, so a second cover on a hidden view must not
// add another entry.
TEST_F(DocxViewerTest, ADialogAboveHidesTheViewAndBothCoveringsMustEnd) {
    adjusterGate = std::make_shared<Gate>();
    openShown();
    auto* dialog = new QDialog(window.get());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    QApplication::processEvents();
    EXPECT_FALSE(viewer->webViewWanted());
    EXPECT_EQ(ledger->visibilities, QList<bool>{false});

    // The adjuster also hides it; closing the dialog first is not enough.
    mark(0, 5);
    EXPECT_EQ(ledger->visibilities, QList<bool>{false});
    dialog->close();
    QApplication::processEvents();
    EXPECT_FALSE(viewer->webViewWanted());
    EXPECT_EQ(ledger->visibilities, QList<bool>{false});
    // With the dialog already closed, the end of the adjuster removes the last cover and the view
    // is shown exactly once.
    adjusterGate->open();
    ASSERT_TRUE(test::spinUntil([&] { return !viewer->isAdjusting(); }));
    EXPECT_TRUE(viewer->webViewWanted());
    EXPECT_EQ(ledger->visibilities, (QList<bool>{false, true}));
}

// Deletes the viewer while its boot is suspended in the web view's initialize. When that later
// completes, the boot must not go on to load the page, publish an outcome or write a fallback
// line.
TEST_F(DocxViewerTest, RemovalDuringBootDisposesTheViewAndRecordsNothing) {
    ledger->initializeGate = std::make_shared<Gate>();
    open();
    EXPECT_EQ(viewer->state(), DocxViewerState::initializing);
    EXPECT_EQ(ledger->created, 1);
    EXPECT_NE(viewer->findChild<QWidget*>(QStringLiteral("docx-viewer-preparing")), nullptr);
    delete viewer.data();
    EXPECT_EQ(ledger->disposed, 1);
    ledger->initializeGate->open();
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_TRUE(ledger->pages.isEmpty());
    EXPECT_EQ(outcomes, 0);
    EXPECT_TRUE(lines.filter(QStringLiteral("fallback")).isEmpty());
    // Beyond the 10 seconds allowed for the host, so a start-up timer that survived the viewer
    // would show itself as an outcome.
    clock->advance(std::chrono::seconds(30));
    EXPECT_EQ(outcomes, 0);
}

// The viewer is built directly and not through open(), because the constructor itself has to
// throw. Both lengths stand in the message, 5 for "Alpha" and 23 for the controller's text.
TEST_F(DocxViewerTest, RefusesAPlainTextThatIsNotTheControllers) {
    DocxRenderedViewerInputs in = inputs();
    in.plainText = QStringLiteral("Alpha");
    try {
        DocxRenderedViewer refused(std::move(in));
        FAIL() << "no error";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(),
                     "plainText must be the text the controller was initialised with: plainText is 5 characters, "
                     "controller.originalText is 23. Every offset this viewer produces indexes into that text.");
    }
}

// There are two written forms: toString() gives the type and enumerator, wire() the name with
// underscores. An outcome's text mixes them, the state in the first form and the reason in the
// second, and writes null for a value that is not set.
TEST(DocxViewerNames, TextFormsOfStatesReasonsAndOutcomes) {
    EXPECT_EQ(toString(DocxViewerState::awaitingReady), QStringLiteral("DocxViewerState.awaitingReady"));
    EXPECT_EQ(toString(WebViewFallbackReason::webviewInitFailed), QStringLiteral("WebViewFallbackReason.webviewInitFailed"));
    EXPECT_EQ(wire(WebViewFallbackReason::opaqueTextPresent), QStringLiteral("opaque_text_present"));
    EXPECT_EQ((DocxViewerOutcome{DocxViewerState::fallback, 7, WebViewFallbackReason::pageTimeout, std::nullopt}).toString(),
              QStringLiteral("DocxViewerOutcome(state: DocxViewerState.fallback, reason: page_timeout, elapsedMs: 7, "
                             "renderMs: null)"));
}

}  // namespace
}  // namespace tressel
